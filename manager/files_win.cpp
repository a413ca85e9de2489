// The file-system services of the manager: directories, their listing, and
// whole files through the runtime's atomic publish and copy.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <utility>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/span.h>
#include <zul/unicode.h>

#include "files.h"
#include "registry.h"

namespace kiv_tools {

namespace {

// Forwarder copies are small; a larger file is not one.
constexpr uint64_t kReadLimit = uint64_t{256} << 20;

// Nothing after success, else the runtime's failure.
Problem outcome(bool ok, const std::string &subject, bool *in_use = nullptr) {
    // Worked out from the runtime's last error before runtime_failure is called, so the flag does
    // not depend on what that call leaves behind. After success it is false, whatever error was
    // recorded earlier.
    if (in_use) *in_use = !ok && zul_file_error_in_use(zul_last_error());
    return ok ? Problem{} : runtime_failure(subject);
}

} // namespace

// The second argument is what take_text gives when the runtime yields no text, so callers get a
// usable path even then: "a" and "b" become "a\b".
std::string join(const std::string &base, const std::string &relative) {
    return take_text(zul_path_join(base.c_str(), relative.c_str()), base + "\\" + relative);
}

bool file_exists(const std::string &path) { return zul_file_exists(path.c_str()); }

bool is_directory(const std::string &path) { return zul_file_is_directory(path.c_str()); }

bool same_file(const std::string &a, const std::string &b) {
    const std::string real_a = take_text(zul_path_real(a.c_str()));
    const std::string real_b = take_text(zul_path_real(b.c_str()));
    zul_clear_error(); // a path that is not there is no file of the other
    // Testing one side for empty is enough: two unresolved paths would otherwise compare equal,
    // while a single empty one already differs from the other in length.
    return !real_a.empty() &&
           zul_span_equal_nocase(zul_span{real_a.data(), real_a.size()}, zul_span{real_b.data(), real_b.size()});
}

// Works from the top down by recursion: for a\b\c with only a present, the call for a\b finds a
// and creates b, and then c is created. The first parent that fails ends it, and its problem names
// that parent, not the path asked for.
Problem make_directories(const std::string &path) {
    if (is_directory(path)) return {};
    const std::string up = take_text(zul_path_parent(path.c_str()));
    // Ends the recursion where there is nothing further up: no parent, or a parent equal to the
    // path itself.
    if (!up.empty() && up != path) {
        if (Problem p = make_directories(up)) return p;
    }
    // ERROR_ALREADY_EXISTS counts as success because another process may create the directory
    // between the check above and this call.
    if (CreateDirectoryW(zul::to_wide(path.c_str()).get(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return {};
    return {path, "cannot create the directory", "", system_reason(GetLastError())};
}

namespace {

void *find_first_file(const wchar_t *pattern, void *found) {
    return FindFirstFileW(pattern, static_cast<WIN32_FIND_DATAW *>(found));
}

FindFirstCall g_find_first = find_first_file;

} // namespace

FindFirstCall set_find_first(FindFirstCall call) { return std::exchange(g_find_first, call); }

Problem list_directory(const std::string &directory, std::vector<Listed> &listed) {
    // Emptied before anything can fail, so an absent or refused directory leaves no entries of an
    // earlier call. exe_files and files_in build their names from the list without looking at the
    // result first.
    listed.clear();
    WIN32_FIND_DATAW found;
    HANDLE search = g_find_first(zul::to_wide(join(directory, "*").c_str()).get(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return {directory, "cannot list the directory", "", system_reason(error)};
    }
    FILETIME now_time{};
    GetSystemTimeAsFileTime(&now_time);
    auto ticks = [](const FILETIME &t) {
        // FILETIME counts units of 100 nanoseconds in two 32-bit halves. They are joined as
        // unsigned, and made signed so that the subtraction below can go below zero.
        return static_cast<int64_t>(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
    };
    const int64_t now = ticks(now_time);
    do {
        const std::string name =
            take_text(zul::from_wide(found.cFileName, wcslen(found.cFileName), ZUL_UNICODE_REPLACE).release());
        // In a do-while, continue jumps to the condition, so FindNextFileW still moves on to the
        // next entry.
        if (name == "." || name == "..") continue;
        // Ten million ticks make a second and the division drops the rest: 25000000 ticks give 2.
        // A write time ahead of the clock by a second or more gives a negative age.
        listed.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                          (now - ticks(found.ftLastWriteTime)) / 10000000});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return {};
}

std::vector<std::string> exe_names(const std::vector<Listed> &listed) {
    std::vector<std::string> names;
    for (const Listed &entry : listed) {
        const std::string &name = entry.name;
        // More than four characters are required, so a file named just ".exe" is left out while
        // "a.exe" is taken. The name is added in its own spelling, since only the compared ending
        // goes through lower.
        if (!entry.directory && name.size() > 4 && lower(name.substr(name.size() - 4)) == ".exe") names.push_back(name);
    }
    return names;
}

Problem exe_files(const std::string &directory, std::vector<std::string> &names) {
    std::vector<Listed> listed;
    Problem p = list_directory(directory, listed);
    // Runs after a failed listing too; the list is empty then, so names is replaced with nothing
    // rather than left as it was.
    names = exe_names(listed);
    return p;
}

std::vector<std::string> files_in(const std::string &directory) {
    std::vector<Listed> listed;
    list_directory(directory, listed); // what cannot be listed shows nothing
    std::vector<std::string> names;
    for (const Listed &entry : listed)
        if (!entry.directory) names.push_back(entry.name);
    return names;
}

Problem read_file(const std::string &path, std::string &bytes) {
    size_t size = 0;
    void *data = zul_file_read_all(path.c_str(), kReadLimit, &size);
    // On failure bytes keeps what the caller had in it, since it is assigned only after the read
    // has succeeded.
    if (!data) return runtime_failure(path);
    bytes.assign(static_cast<const char *>(data), size);
    zul_free(data);
    return {};
}

Problem read_file_if_present(const std::string &path, std::string &bytes, bool &present) {
    size_t size = 0;
    void *data = zul_file_read_all(path.c_str(), kReadLimit, &size);
    // Only ZUL_NOT_FOUND means absent. A file that is there but cannot be read, or exceeds the
    // limit, counts as present and comes back as a problem, so a caller does not mistake it for a
    // missing one.
    present = data || zul_error_code(zul_last_error()) != ZUL_NOT_FOUND;
    if (!data) {
        if (present) return runtime_failure(path);
        // Absence is an ordinary answer here, so its error is cleared and not left for a later
        // look at the last error. bytes stays untouched.
        zul_clear_error();
        return {};
    }
    bytes.assign(static_cast<const char *>(data), size);
    zul_free(data);
    return {};
}

Problem publish_file(const std::string &path, const std::string &bytes) {
    return outcome(zul_file_publish(path.c_str(), zul_span{bytes.data(), bytes.size()}), path);
}

Problem copy_file(const std::string &source, const std::string &target, bool *in_use) {
    return outcome(zul_file_copy(source.c_str(), target.c_str(), true, true), target, in_use);
}

Problem delete_file(const std::string &path, bool *in_use) {
    return outcome(zul_file_delete(path.c_str()), path, in_use);
}

Problem rename_file(const std::string &source, const std::string &target, bool replace, bool *in_use) {
    return outcome(zul_file_rename(source.c_str(), target.c_str(), replace), target, in_use);
}

Problem write_temporary(const std::string &directory, const std::string &bytes, std::string &path) {
    char *name = nullptr;
    zul_file *file = zul_file_create_temp(directory.c_str(), ".zul-copy-", ".tmp", &name);
    path = take_text(name);
    if (!file) return runtime_failure(directory);
    const bool written = zul_file_write_full(file, bytes.data(), bytes.size(), nullptr);
    // The close stands first so that it happens even after a failed write; with the operands
    // swapped, the short circuit would leave the file open. Success needs both.
    if (zul_file_close(file) && written) return {};
    // The problem is taken before the clean-up, whose own outcome is dropped. path still holds the
    // name of the temporary file afterwards.
    Problem p = runtime_failure(path);
    zul_file_delete(path.c_str());
    zul_clear_error();
    return p;
}

bool remove_directory(const std::string &path) { return RemoveDirectoryW(zul::to_wide(path.c_str()).get()) != 0; }

namespace {

uint32_t entry_attributes(const wchar_t *path) { return GetFileAttributesW(path); }

void *open_entry(const wchar_t *path) {
    // Delete access, and the entry itself: a link opens as the link. Every
    // sharing mode, so that a reader does not keep the entry.
    return CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

EntryCalls g_entry_calls{entry_attributes, open_entry};

// A Windows error as the runtime words it, for a failure of the manager's
// own calls; *in_use when another user of the file was in the way.
Problem system_failure(const std::string &subject, const std::string &message, DWORD error, bool *in_use) {
    if (in_use) {
        // ZUL_NO_CAPACITY is also the code Lock::acquire waits on while another manager holds the
        // lock file.
        const zul_code code = zul_native_to_code(error);
        *in_use = code == ZUL_ACCESS_DENIED || code == ZUL_NO_CAPACITY;
    }
    return {subject, message, "", system_reason(error)};
}

// Closes a handle on every exit.
struct Closing {
    HANDLE h;
    ~Closing() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

} // namespace

// Swaps both calls at once, so a caller replacing one must also supply the other. Passing the
// returned pair back restores the earlier state.
EntryCalls set_entry_calls(const EntryCalls &calls) { return std::exchange(g_entry_calls, calls); }

EntryKind entry_kind(const std::string &path) {
    const zul::Owned<wchar_t> wide = zul::to_wide(path.c_str());
    if (!wide) {
        zul_clear_error();
        // A path that cannot be converted was never looked at, so it is unknown and not absent.
        return EntryKind::unknown;
    }
    const DWORD a = g_entry_calls.attributes(wide.get());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::absent : EntryKind::unknown;
    }
    // Tested before the directory bit because a junction carries both attributes and would
    // otherwise be reported as a directory.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    return a & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::directory : EntryKind::file;
}

Problem delete_entry(const std::string &directory, const std::string &name, bool *in_use) {
    // Cleared first, since several returns below do not set it: the flag then tells of a failed
    // open or a failed deletion, and nothing else.
    if (in_use) *in_use = false;
    const std::string path = join(directory, name);
    // Resolves links in the directory's own path, so that a directory reached through a junction
    // does not look like a followed link below. Only the last component is then in question.
    const std::string physical_dir = take_text(zul_path_real(directory.c_str()));
    if (physical_dir.empty()) return runtime_failure(directory);
    const zul::Owned<wchar_t> wide = zul::to_wide(path.c_str());
    if (!wide) return runtime_failure(path);
    // Every later step works on this handle and not on the path, so an entry swapped under the
    // same name after the open is not the one checked or deleted.
    const Closing entry{static_cast<HANDLE>(g_entry_calls.open_entry(wide.get()))};
    if (entry.h == INVALID_HANDLE_VALUE)
        return system_failure(path, "cannot open it to delete it", GetLastError(), in_use);
    // The open must hold the entry itself, found where it was listed: a
    // system that followed a link holds what the link points at.
    const zul::SizedText<wchar_t> final_path = zul::read_sized<wchar_t>([&](wchar_t *buffer, uint32_t size) {
        return static_cast<uint32_t>(
            GetFinalPathNameByHandleW(entry.h, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
    });
    if (!final_path.text) return system_failure(path, "cannot tell what it is", GetLastError(), nullptr);
    const std::string held = take_text(zul::from_wide(final_path.text.get(), final_path.length).release());
    // The name is appended unresolved, so a followed link shows as a different path. It should be
    // the long name, as listed: FILE_NAME_NORMALIZED expands a short one, which would then not
    // match.
    const std::string expected = join(physical_dir, name);
    if (!zul_span_equal_nocase(zul_span{held.data(), held.size()}, zul_span{expected.data(), expected.size()}))
        return {path, "leads elsewhere, and a link is never followed", held, ""};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry.h, FileAttributeTagInfo, &tag, sizeof tag))
        return system_failure(path, "cannot tell what it is", GetLastError(), nullptr);
    // A junction has both bits and passes, to be deleted as a link; a real directory has only the
    // first and is kept.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {path, "is a directory", "", ""};
    // This marks the entry for deletion. It goes away once the last handle to it is closed, ours
    // being closed by entry on return.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(entry.h, FileDispositionInfo, &disposition, sizeof disposition))
        return system_failure(path, "cannot delete it", GetLastError(), in_use);
    return {};
}

} // namespace kiv_tools
