// The file-system services of the manager: directories, the listing of the
// forwarder copies, whole files through the runtime's atomic publish and
// copy, and the writers' lock.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <utility>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/span.h>
#include <zul/time.h>
#include <zul/unicode.h>

#include "tools.h"

namespace kiv_tools {

namespace {

// Forwarder copies are small; a larger file is not one.
constexpr uint64_t kReadLimit = uint64_t{256} << 20;

// "" after success, else the message of the error the operation left.
std::string outcome(bool ok, bool *in_use = nullptr) {
    // Must come before the error is cleared below, since the answer is taken from the last error.
    // After success it is false.
    if (in_use) *in_use = !ok && zul_file_error_in_use(zul_last_error());
    if (ok) return "";
    std::string cause = last_cause();
    const char *detail = zul_error_detail(zul_last_error());
    if (detail[0]) cause += std::string(" (") + detail + ")";
    zul_clear_error();
    // A failure never yields an empty text, because callers take "" for success.
    return cause.empty() ? "failed" : cause;
}

} // namespace

bool file_exists(const std::string &path) { return zul_file_exists(path.c_str()); }

bool is_directory(const std::string &path) { return zul_file_is_directory(path.c_str()); }

// Compares the resolved paths without regard to case, so two spellings of one file match.
bool same_file(const std::string &a, const std::string &b) {
    const std::string real_a = take_text(zul_path_real(a.c_str()));
    const std::string real_b = take_text(zul_path_real(b.c_str()));
    zul_clear_error();
    // A path that does not resolve gives "". Without this test two missing files would count as
    // the same one; if only `b` is missing, the comparison itself fails.
    return !real_a.empty() &&
           zul_span_equal_nocase(zul_span_from_cstr(real_a.c_str()), zul_span_from_cstr(real_b.c_str()));
}

// Works from the top down: the call for the parent returns before this directory is created, and
// the first error ends the whole chain.
std::string make_directories(const std::string &path) {
    if (is_directory(path)) return "";
    const std::string up = take_text(zul_path_parent(path.c_str()));
    // Ends the recursion at a root, where there is no parent or the parent is the path itself.
    if (!up.empty() && up != path) {
        const std::string error = make_directories(up);
        if (!error.empty()) return error;
    }
    // Another process may create the directory between the check above and this call, so "already
    // exists" counts as success.
    if (CreateDirectoryW(zul::to_wide(path.c_str()).get(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return "";
    return path + ": cannot create the directory (" + system_reason(GetLastError()) + ")";
}

namespace {

void *find_first_file(const wchar_t *pattern, void *found) {
    return FindFirstFileW(pattern, static_cast<WIN32_FIND_DATAW *>(found));
}

FindFirstCall g_find_first = find_first_file;

} // namespace

// Returns the previous call, so that a test can put it back afterwards.
FindFirstCall set_find_first(FindFirstCall call) { return std::exchange(g_find_first, call); }

std::string list_directory(const std::string &directory, std::vector<Listed> &listed) {
    // Cleared first, so that an absent directory or an error leaves no entries from an earlier use
    // of the vector.
    listed.clear();
    WIN32_FIND_DATAW found;
    HANDLE search = g_find_first(zul::to_wide(join(directory, "*").c_str()).get(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // Kept at once, because later calls may overwrite the thread's last error before the
        // message is built.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "";
        return directory + ": cannot list the directory (" + system_reason(error) + ")";
    }
    FILETIME now_time{};
    GetSystemTimeAsFileTime(&now_time);
    // A FILETIME counts units of 100 ns in two 32-bit halves. They are joined as unsigned and then
    // made signed, so that a difference can be negative.
    auto ticks = [](const FILETIME &t) {
        return static_cast<int64_t>(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
    };
    const int64_t now = ticks(now_time);
    do {
        // Replacement keeps an entry whose name is not valid UTF-16 in the listing, with U+FFFD in
        // place of the bad unit.
        const std::string name =
            take_text(zul::from_wide(found.cFileName, wcslen(found.cFileName), ZUL_UNICODE_REPLACE).release());
        // In a do-while loop `continue` goes to the condition, so the search still advances.
        if (name == "." || name == "..") continue;
        // Ten million units make a second: a difference of 25,000,000 gives an age of 2. A file
        // stamped in the future can have a negative age.
        listed.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                          (now - ticks(found.ftLastWriteTime)) / 10000000});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return "";
}

std::string exe_files(const std::string &directory, std::vector<std::string> &names) {
    names.clear();
    std::vector<Listed> listed;
    const std::string error = list_directory(directory, listed);
    for (const Listed &entry : listed) {
        const std::string &name = entry.name;
        // The ending is matched in any case, so "Tool.EXE" is taken; a file named just ".exe" is
        // not, as nothing would be left for a name.
        if (!entry.directory && name.size() > 4 && lower(name.substr(name.size() - 4)) == ".exe") names.push_back(name);
    }
    return error;
}

std::vector<std::string> files_in(const std::string &directory) {
    std::vector<Listed> listed;
    // The error is dropped on purpose: a directory that cannot be listed yields no names. Callers
    // that must tell the two apart need `list_directory`.
    list_directory(directory, listed);
    std::vector<std::string> names;
    for (const Listed &entry : listed)
        if (!entry.directory) names.push_back(entry.name);
    return names;
}

// On failure `bytes` keeps its old content. The runtime's buffer is copied by its size, so NUL
// bytes inside the file survive, and is then freed here.
bool read_file(const std::string &path, std::string &bytes) {
    size_t size = 0;
    void *data = zul_file_read_all(path.c_str(), kReadLimit, &size);
    if (!data) return false;
    bytes.assign(static_cast<const char *>(data), size);
    zul_free(data);
    return true;
}

std::string publish_file(const std::string &path, const std::string &bytes) {
    return outcome(zul_file_publish(path.c_str(), zul_span{bytes.data(), bytes.size()}));
}

std::string copy_file(const std::string &source, const std::string &target, bool *in_use) {
    return outcome(zul_file_copy(source.c_str(), target.c_str(), true, true), in_use);
}

std::string delete_file(const std::string &path, bool *in_use) {
    return outcome(zul_file_delete(path.c_str()), in_use);
}

std::string rename_file(const std::string &source, const std::string &target) {
    return outcome(zul_file_rename(source.c_str(), target.c_str(), false));
}

// Windows refuses to remove a directory that still holds something, so this cannot take files with
// it.
bool remove_directory(const std::string &path) { return RemoveDirectoryW(zul::to_wide(path.c_str()).get()) != 0; }

Lock::~Lock() { zul_file_close(static_cast<zul_file *>(file_)); }

// Tries to open the file without sharing until that works, another kind of error occurs or the
// time is up. A wait of 0 still makes one attempt.
std::string Lock::acquire(const std::string &path, int64_t wait_ms) {
    const zul_deadline deadline = zul_deadline_after_ms(wait_ms);
    zul_clear_error(); // a failed clock is told by the remaining time below
    zul_file_options options;
    zul_file_options_init(&options);
    options.flags = ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE;
    options.share = 0; // nobody else may open it while we hold it
    DWORD pause = 5;
    int64_t slept = 0;
    for (;;) {
        zul_file *file = zul_file_open_ex(path.c_str(), &options);
        if (file) {
            // The open handle is the lock; it is held until the destructor closes it.
            file_ = file;
            return "";
        }
        // Only a file in use is worth waiting for. Any other failure, such as a denied access,
        // would not pass with time and is reported at once.
        if (zul_error_code(zul_last_error()) != ZUL_NO_CAPACITY) // held by another manager
            return path + ": cannot open the lock file (" + outcome(false) + ")";
        zul_clear_error();
        // With a clock that cannot be read, the pauses themselves measure the
        // wait, so that it ends all the same.
        int64_t left = zul_deadline_remaining_ms(deadline);
        zul_clear_error();
        // A negative remainder stands for an unreadable clock. With a wait of 100 ms the pauses 5,
        // 10, 20 and 40 add up to 75, so 25 are left.
        if (left < 0) left = slept < wait_ms ? wait_ms - slept : 0;
        // Checked after the failed attempt, so the file is tried once more after the last pause
        // before giving up.
        if (left == 0) {
            char waited[32];
            std::snprintf(waited, sizeof waited, "%.1f", static_cast<double>(wait_ms) / 1000);
            return path + ": another kiv-tools is changing this Home; gave up waiting after " + waited +
                   " s (--wait SECONDS waits longer)";
        }
        // Back off a little, so that many waiters do not wake together.
        const DWORD nap = left < static_cast<int64_t>(pause) ? static_cast<DWORD>(left) : pause;
        // The pause is cut to the time left, so that sleeping does not deliberately overrun the
        // wait.
        Sleep(nap);
        slept += nap;
        // The pauses run 5, 10, 20, 40, 80 and then 50 ms each, since doubling applies to values
        // below 50.
        pause = pause < 50 ? pause * 2 : 50;
    }
}

} // namespace kiv_tools
