// The registry of a Home as the forwarder reads it, commands resolved by the
// forwarder's own steps, the naming rule, and the document edits and text of
// the manager.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <zul/value.h>

#include "problem.h"
#include "resolve.h"

namespace kiv_tools {

// The naming rule of the forwarder; a registry key may hold a NUL byte,
// which no file name can.
bool valid_name(const std::string &name);
// The device a name stands for in every directory, or "" for an ordinary
// name: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9 (also with a
// superscript 1, 2 or 3), in any case and with any extension. No file can
// have such a name, so no forwarder copy either, and the forwarder's own
// rule does not know them.
std::string device_name(const std::string &name);
// The problem of a command that has one.
Problem device_name_problem(const std::string &name, const std::string &device);
// The Home's own manager stands in the forwarder directory as kiv-tools.exe,
// so no command can have its name.
bool manager_name(const std::string &name);
Problem manager_name_problem(const std::string &name);
// ASCII lower case, as the forwarder lowers its file name.
std::string lower(std::string text);

// A resolution of the forwarder's library whose values are released once, at
// the end of its scope.
struct ScopedResolution : kiv::Resolution {
    ScopedResolution() = default;
    ~ScopedResolution() { kiv::release(*this); }
    ScopedResolution(const ScopedResolution &) = delete;
    ScopedResolution &operator=(const ScopedResolution &) = delete;
};

// The registry of a Home as the forwarder reads it.
struct Registry {
    std::string home; // absolute
    std::string path; // state.json
    bool missing = false;
    std::string missing_cause; // why the file could not be opened
    // The file begins with a UTF-8 byte-order mark (Notepad and Windows
    // PowerShell 5.1 write one), which the forwarder refuses, and parses
    // without it: the text without the mark, byte for byte.
    bool byte_order_mark = false;
    std::string without_mark;
    ScopedResolution read; // the document, when it parsed
    zul_value *root() const { return read.registry.get(); }
    const zul_value *commands() const; // null when absent or not an object
};

// Reads and parses the registry; a registry that does not parse names its
// line and column. A missing file is no problem: `missing` is set and there
// is no document.
Problem load_registry(Registry &registry);

// What a command gets, as its forwarder copy finds it.
struct ResolvedCommand {
    std::string physical; // the program's physical path
    // Its own variables, expanded as a run here would expand them (PATH
    // with the entry's folders first), in the entry's order; none for an
    // entry without "env" and "path".
    std::vector<std::pair<std::string, std::string>> environment;
    std::string folder; // the folder it starts in (ordinary form), "" for the caller's
};

// Resolves a command the way its forwarder copy, a file `file_name` in the
// forwarder directory, would against this document (the same steps, the same
// messages and causes), and checks its prefix arguments as for a run without
// own arguments, and its own environment and folder. Without a problem
// *resolved receives what the command gets.
Problem resolve_command(const std::string &home, const zul_value *document, const std::string &name,
                        const std::string &file_name, ResolvedCommand *resolved = nullptr,
                        const kiv::FileQueries *queries = &kiv::kSystemQueries);

// The member of an object, or null (for a value that is no object, too);
// the last error stays as it was.
const zul_value *member(const zul_value *object, const std::string &name);
// The members of an object in order.
std::vector<std::pair<std::string, const zul_value *>> members(const zul_value *object);
// A copy of the object without one member, or null.
zul_value *without_member(const zul_value *object, const std::string &name);

// The document as the registry file holds it: indented, ending in a line
// feed; false when it cannot be written (the error raised).
bool registry_text(const zul_value *root, std::string &text);

} // namespace kiv_tools
