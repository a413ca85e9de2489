// A fresh directory under the temporary directory for each test of the path
// and whole-file operations, with helpers to make and read files, and a guard
// that puts the replaceable Windows call table back.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

#include "fs/file_calls_win.h"

namespace zul_test {

// Converts in two passes: the first call has no output buffer and returns the number of UTF-16
// units, the second fills a string of that size. The length is passed explicitly, so no terminator
// is counted, and an empty input gives 0 and an empty string.
inline std::wstring widen(const std::string &s) {
    std::wstring w(
        static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
    return w;
}

inline std::string narrow(const std::wstring &w) {
    std::string s(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                                          nullptr, nullptr)),
                  '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), static_cast<int>(s.size()), nullptr,
                        nullptr);
    return s;
}

// Takes an owned runtime string ("" for null).
inline std::string own(char *p) {
    std::string s(p ? p : "");
    // The text has been copied into the string by now, so the runtime's buffer can go.
    zul_free(p);
    return s;
}

// The names in a directory, "." and ".." left out.
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(widen(dir + "\\*").c_str(), &found);
    // A directory that is missing or cannot be listed looks the same as an empty one, which lets
    // remove_tree run on a path that was never made.
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

// Removes a directory tree, read-only files included.
inline void remove_tree(const std::string &dir) {
    // The list is complete and its search handle closed before the first deletion, so removing
    // entries cannot disturb the enumeration.
    for (const std::string &name : list_dir(dir)) {
        const std::string p = dir + "\\" + name;
        const DWORD a = GetFileAttributesW(widen(p).c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so without the first check a failed query
        // would pass for a directory.
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
            remove_tree(p);
        } else {
            // DeleteFileW refuses a read-only file, so the attribute is cleared first.
            SetFileAttributesW(widen(p).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(widen(p).c_str());
        }
    }
    // Only an empty directory can be removed, hence the contents first.
    RemoveDirectoryW(widen(dir).c_str());
}

class FsDir : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        zul_clear_error();
        const std::string temp = own(zul_path_temp());
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = temp + "\\zul-fs-" + std::to_string(GetCurrentProcessId()) + "-" + info->name();
        // Process ids are reused, so a killed run may have left this very name behind, and
        // CreateDirectoryW fails on an existing directory.
        remove_tree(dir);
        ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr)) << GetLastError();
    }
    void TearDown() override {
        remove_tree(dir);
        zul_clear_error();
    }
    std::string path(const std::string &name) const { return dir + "\\" + name; }
    std::string make(const std::string &name, const std::string &bytes) const {
        // The stream is a temporary, flushed and closed at the end of this statement, so the file
        // is complete before its path is returned.
        std::ofstream(std::filesystem::path(widen(path(name))), std::ios::binary) << bytes;
        return path(name);
    }
    static std::string slurp(const std::string &p) {
        std::ifstream in(std::filesystem::path(widen(p)), std::ios::binary);
        // The marker keeps a missing file apart from an empty one, which gives "".
        if (!in) return "<missing>";
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Restores the replaceable Windows calls at the end of a scope.
class CallsSwap {
  public:
    CallsSwap() : saved_(zul::detail::file_calls), random_(zul::detail::random_generate_override) {}
    // Runs also when a failed ASSERT returns early from the test, so replaced calls do not reach
    // the next one.
    ~CallsSwap() {
        zul::detail::file_calls = saved_;
        zul::detail::random_generate_override = random_;
    }
    CallsSwap(const CallsSwap &) = delete;
    CallsSwap &operator=(const CallsSwap &) = delete;

  private:
    zul::detail::FileCalls saved_;
    zul::detail::GenRandomFn random_;
};

} // namespace zul_test
