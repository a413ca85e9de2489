// The file-system services of the manager: paths joined, directories made
// and listed, whole files read, published, copied, deleted and renamed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "problem.h"

namespace kiv_tools {

std::string join(const std::string &base, const std::string &relative);

// Creates the directory and its missing parents.
Problem make_directories(const std::string &path);

// What a directory holds directly.
struct Listed {
    std::string name;
    bool directory = false;
    bool link = false;       // a junction or a symbolic link (as the system shows it)
    int64_t age_seconds = 0; // since the last write
};
// An absent directory holds nothing; any other failure to list it is a
// problem, since a directory that cannot be looked at may hold anything.
Problem list_directory(const std::string &directory, std::vector<Listed> &listed);
// The names of the .exe files directly in a directory.
Problem exe_files(const std::string &directory, std::vector<std::string> &names);
std::vector<std::string> exe_names(const std::vector<Listed> &listed);
// The names of all files directly in a directory, as far as it can be listed.
std::vector<std::string> files_in(const std::string &directory);

// The system's listing call (FindFirstFileW), which tests replace: wine
// lists every directory to its owner. Returns the call it replaced.
using FindFirstCall = void *(*)(const wchar_t *pattern, void *found);
FindFirstCall set_find_first(FindFirstCall call);

// The whole file, up to a limit far above any forwarder copy.
Problem read_file(const std::string &path, std::string &bytes);
// The same, with no file there no problem: *present tells.
Problem read_file_if_present(const std::string &path, std::string &bytes, bool &present);
bool file_exists(const std::string &path);
bool is_directory(const std::string &path);
// Whether two paths name one existing file (by physical path).
bool same_file(const std::string &a, const std::string &b);

// The atomic publish and copy of the runtime, deletion and renaming, each a
// problem in the runtime's words. *in_use tells, when asked for, whether
// another user of the file was in the way (a program running from it, above
// all).
Problem publish_file(const std::string &path, const std::string &bytes);
Problem copy_file(const std::string &source, const std::string &target, bool *in_use = nullptr);
Problem delete_file(const std::string &path, bool *in_use = nullptr);
Problem rename_file(const std::string &source, const std::string &target, bool replace = false, bool *in_use = nullptr);
// Writes the bytes to a new temporary file (".zul-copy-*.tmp") in the
// directory; *path receives its name.
Problem write_temporary(const std::string &directory, const std::string &bytes, std::string &path);
// Removes an empty directory; false otherwise.
bool remove_directory(const std::string &path);

// What is at a path itself, a final link not followed: a junction or a
// symbolic link is a link. Wine shows a host link to a directory as a link,
// but one to a file as the file.
enum class EntryKind { absent, file, directory, link, unknown };
EntryKind entry_kind(const std::string &path);

// Deletes the entry `name` directly in `directory`, never what a link
// points at: the entry is opened without following reparse points and
// deleted only when the open holds that very entry (a link is deleted as a
// link). What the open finds elsewhere, as where the system follows the
// link after all (wine follows every host link), is kept, and so is a
// directory. *in_use as for delete_file.
Problem delete_entry(const std::string &directory, const std::string &name, bool *in_use = nullptr);

// The system's calls behind entry_kind and delete_entry, which tests
// replace to stand in what wine cannot make (a junction). Returns the calls
// it replaced.
struct EntryCalls {
    uint32_t (*attributes)(const wchar_t *path); // GetFileAttributesW
    void *(*open_entry)(const wchar_t *path);    // the entry itself, for deletion
};
EntryCalls set_entry_calls(const EntryCalls &calls);

} // namespace kiv_tools
