// Who may change a Home's files: from a path's security descriptor in SDDL
// text, the principals besides its owner, SYSTEM, Administrators and
// TrustedInstaller that may write to it, append to it, delete it (or what a
// folder holds), or change its access list or owner; and the access list
// that leaves only those able to change it, everyone else keeping read and
// execute. Anyone who can change a Home's registry or programs runs their
// code as the next user of a command.
#pragma once

#include <string>
#include <vector>

#include "problem.h"

namespace kiv_tools {

// The principals (their SIDs as the text writes them: "WD", "BU",
// "S-1-5-...") that the descriptor's access list lets change the object, in
// the order of its entries; "WD" (Everyone) for a descriptor without an
// access list. An entry that only passes on to what a folder will hold
// (inherit-only) grants nothing on the folder itself. False when the text is
// no descriptor this reads.
bool foreign_writers(const std::string &sddl, std::vector<std::string> &writers);

// The descriptor's access list made protected (nothing inherited from above)
// and explicit: the owner, SYSTEM and Administrators with full control,
// TrustedInstaller as it was, every other principal allowed only what it had
// of read and execute; for files and folders it holds too. "" when the text
// is no descriptor this reads. *changed receives the principals whose rights
// were cut.
std::string protected_dacl(const std::string &sddl, std::vector<std::string> *changed = nullptr);

// Whether the access list is protected: it takes nothing from the folder above.
bool dacl_protected(const std::string &sddl);

// A principal's name for people: "Everyone", "BUILTIN\Users", ...; the SID
// itself when it is none of the well-known ones (principal_name below asks
// the system).
std::string well_known_name(const std::string &sid);

// ---- Windows -----------------------------------------------------------

// The owner and access list of a path as SDDL text ("" and the problem when
// it cannot be read).
Problem read_security(const std::string &path, std::string &sddl);
// Puts a protected access list (SDDL "D:P...") on a path.
Problem write_protected_dacl(const std::string &path, const std::string &dacl);
// A principal's name, the system's account name where it knows one.
std::string principal_name(const std::string &sid);

// The system's calls behind read_security and write_protected_dacl, which
// tests replace to hand in any access list. Returns the calls it replaced.
struct SecurityCalls {
    // The path's owner and access list as SDDL; a Windows error code, 0 on success.
    unsigned long (*read)(const wchar_t *path, std::wstring &sddl);
    unsigned long (*write)(const wchar_t *path, const wchar_t *dacl_sddl);
};
SecurityCalls set_security_calls(const SecurityCalls &calls);

// Gives the path the protected access list (protected_dacl of its own);
// *cut receives the names of the principals whose rights were cut.
Problem protect_path(const std::string &path, std::vector<std::string> &cut);

// A finding of who may change a path: "PATH: writable by Everyone, BUILTIN\Users".
struct Writable {
    std::string path;
    std::vector<std::string> principals; // names
};
// The path's foreign writers; false with *problem when its access list
// cannot be read (a path that is absent is no finding: false, no problem).
bool writable_by_others(const std::string &path, Writable &found, Problem *problem);

} // namespace kiv_tools
