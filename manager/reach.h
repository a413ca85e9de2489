// Whether a user reaches the commands by typing their names: the forwarder
// directory on a PATH (any spelling of it), and the names that cmd.exe or
// PowerShell take before any program, or that a program in a directory
// earlier on PATH takes.
#pragma once

#include <string>
#include <vector>

namespace kiv_tools {

// The entries of a PATH value, split at each ";" outside double quotes (an
// entry that holds ";" is quoted, as Windows writes it) exactly as written:
// quotes and empty entries kept, so that joining them again gives the value
// back byte for byte.
std::vector<std::string> split_path_list(const std::string &value);
std::string join_path_list(const std::vector<std::string> &entries);
// A directory as a PATH entry: quoted when it holds ";".
std::string path_entry(const std::string &directory);
// The directory an entry names, its quotes taken out.
std::string unquoted(const std::string &entry);

// 1-based positions of the entries (expanded, quotes allowed) that name the
// directory: absolute paths only (".", "bin" or "C:bin" name wherever a
// program stands), the same lexically, ignoring case and trailing
// separators, or the same physical directory (short names, links and "\\?\"
// forms included).
std::vector<size_t> positions_in(const std::vector<std::string> &entries, const std::string &directory);

// A command that typing its name does not reach, and what takes it.
struct Shadowed {
    std::string name;
    std::vector<std::string> by;
};
std::string describe(const Shadowed &shadowed);

// The commands among `names` that a cmd.exe built-in, a default PowerShell
// alias, or a program (with an extension of PATHEXT) in a directory before
// the forwarder directory on this process's PATH takes first.
std::vector<Shadowed> shadowed_commands(const std::vector<std::string> &names, const std::string &forwarder_dir);

} // namespace kiv_tools
