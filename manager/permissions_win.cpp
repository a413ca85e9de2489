// A path's access list read and written through the system's security
// calls, as SDDL text; the names of principals.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <utility>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "permissions.h"

namespace kiv_tools {

namespace {

// Returns a Windows error code and fills sddl only on success. The owner is read along with the
// list because foreign_writers and protected_dacl judge the entries against it.
unsigned long system_read(const wchar_t *path, std::wstring &sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    const DWORD error =
        GetNamedSecurityInfoW(path, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return error;
    LPWSTR text = nullptr;
    const bool converted =
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr);
    // The error code is taken before the LocalFree calls, which may overwrite it.
    const DWORD conversion_error = converted ? 0 : GetLastError();
    if (converted) sddl = text;
    LocalFree(text);
    LocalFree(descriptor);
    return conversion_error;
}

unsigned long system_write(const wchar_t *path, const wchar_t *dacl_sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl_sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into descriptor and is no copy, so descriptor may be freed only after
    // SetNamedSecurityInfoW has used it. The owner is not among the parts set and stays as it is.
    DWORD error = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ? 0 : GetLastError();
    // Protected: nothing the folder above grants reaches it any more; what
    // it holds takes the new entries from it.
    if (!error)
        error = SetNamedSecurityInfoW(const_cast<wchar_t *>(path), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      dacl, nullptr);
    LocalFree(descriptor);
    return error;
}

// Shared by every read and write in the process and not locked, so it should be replaced only
// while no other thread is using it.
SecurityCalls g_calls{system_read, system_write};

// release() gives up the converted text and take_text frees it once copied. Units that are not
// valid Unicode are replaced, so a strange account name still yields something to print.
std::string narrow(const std::wstring &text) {
    return take_text(zul::from_wide(text.c_str(), text.size(), ZUL_UNICODE_REPLACE).release());
}

} // namespace

// Handing the returned calls back in restores the earlier state.
SecurityCalls set_security_calls(const SecurityCalls &calls) { return std::exchange(g_calls, calls); }

Problem read_security(const std::string &path, std::string &sddl) {
    sddl.clear();
    const zul::Owned<wchar_t> wide = zul::to_wide(path.c_str());
    if (!wide) return runtime_failure(path);
    std::wstring text;
    // A nonzero code becomes the Problem's cause through system_reason; sddl was cleared above, so
    // no older text is left in it on failure.
    if (const unsigned long error = g_calls.read(wide.get(), text))
        return {path, "cannot read its access list", "", system_reason(error)};
    sddl = narrow(text);
    return {};
}

Problem write_protected_dacl(const std::string &path, const std::string &dacl) {
    const zul::Owned<wchar_t> wide = zul::to_wide(path.c_str());
    const zul::Owned<wchar_t> text = zul::to_wide(dacl.c_str());
    if (!wide || !text) return runtime_failure(path);
    if (const unsigned long error = g_calls.write(wide.get(), text.get()))
        return {path, "cannot change its access list", "", system_reason(error)};
    return {};
}

// The built-in table answers first, so "S-1-1-0" is "Everyone" whatever language the system uses.
// Other SIDs are looked up in the system, and each failure falls back to the SID text, so there is
// always something to show.
std::string principal_name(const std::string &sid) {
    const std::string known = well_known_name(sid);
    if (known != sid && known.rfind("S-1-", 0) != 0) return known;
    const zul::Owned<wchar_t> text = zul::to_wide(known.c_str());
    PSID binary = nullptr;
    if (!text || !ConvertStringSidToSidW(text.get(), &binary)) {
        // A failed to_wide may have left a runtime error; the fallback makes it meaningless, so it
        // must not remain for a later failure to pick up.
        zul_clear_error();
        return known;
    }
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    std::string found = known;
    // The lookup fails for an account that no longer exists or a name beyond the 256 units, and
    // found then keeps the SID. On success domain_size is the length without the terminator, so 0
    // means no domain and no backslash is written.
    if (LookupAccountSidW(nullptr, binary, name, &name_size, domain, &domain_size, &use))
        found = (domain_size ? narrow(domain) + "\\" : std::string()) + narrow(name);
    LocalFree(binary);
    return found;
}

namespace {

// The names of those besides the owners whom the list lets change the path.
Problem writer_names(const std::string &path, const std::string &sddl, std::vector<std::string> &names) {
    // Names are appended and not cleared first, so callers pass an empty list. An unreadable list
    // is a Problem with its text as the detail, never an empty answer.
    std::vector<std::string> sids;
    if (!foreign_writers(sddl, sids)) return {path, "has an access list this does not read", sddl, ""};
    for (const std::string &sid : sids) names.push_back(principal_name(sid));
    return {};
}

} // namespace

// Reads the list, computes the protected one, writes it and reads it back. cut is filled only
// after that check passes; on any Problem it stays empty, even though the path's list may already
// have been changed.
Problem protect_path(const std::string &path, std::vector<std::string> &cut) {
    cut.clear();
    std::string sddl;
    if (Problem p = read_security(path, sddl)) return p;
    std::vector<std::string> sids;
    const std::string dacl = protected_dacl(sddl, &sids);
    if (dacl.empty()) return {path, "has an access list this does not read", sddl, ""};
    if (Problem p = write_protected_dacl(path, dacl)) return p;
    // The system may take the list and keep another (a file system without
    // access lists, wine's mapping to mode bits, which lets a folder under a
    // folder everyone may write inherit that): only the list read back says
    // whether the path is protected now.
    std::string after;
    if (Problem p = read_security(path, after)) return p;
    std::vector<std::string> writers;
    if (Problem p = writer_names(path, after, writers)) return p;
    // Writers that remain fail the call although the write itself reported success, and the
    // message names them.
    if (!writers.empty()) {
        std::string names;
        for (const std::string &name : writers) names += (names.empty() ? "" : ", ") + name;
        return {path, "still lets others change it after its access list was changed", names, ""};
    }
    for (const std::string &sid : sids) cut.push_back(principal_name(sid));
    return {};
}

// False covers three cases: nobody else can write, the path is absent, or the list could not be
// read. Only *problem tells the last apart, so a caller passing null cannot see it.
bool writable_by_others(const std::string &path, Writable &found, Problem *problem) {
    found = Writable{path, {}};
    std::string sddl;
    if (Problem p = read_security(path, sddl)) {
        // Absence is checked only after the read has failed, so a path that exists costs no extra
        // call.
        if (GetFileAttributesW(zul::to_wide(path.c_str()).get()) == INVALID_FILE_ATTRIBUTES) {
            zul_clear_error();
            return false; // not there: nothing to write
        }
        if (problem) *problem = p;
        return false;
    }
    if (Problem p = writer_names(path, sddl, found.principals)) {
        if (problem) *problem = p;
        return false;
    }
    return !found.principals.empty();
}

} // namespace kiv_tools
