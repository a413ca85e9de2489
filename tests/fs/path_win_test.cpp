// Path operations that ask Windows, checked against the Windows calls
// themselves: absolute paths against GetFullPathNameW, physical paths against
// GetFinalPathNameByHandleW, symbolic links, and the error records.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

#include "file_win_fixture.h"
#include "links_win.h"
#include "test_support.h"

namespace {

using zul_test::narrow;
using zul_test::widen;

// Takes over a string returned by the library: copies it, then frees it with zul_free, so callers
// never hold the raw pointer. A null becomes a text carrying the last error, which makes a failed
// comparison print the reason. It must wrap the call directly, before anything else can replace
// that error.
std::string own(char *p) {
    if (!p) return "<null: " + zul_test::describe_last_error() + ">";
    std::string s(p);
    zul_free(p);
    return s;
}

// What Windows says, with a fixed generous buffer.
std::string full_path_name(const std::string &path) {
    wchar_t buf[4096];
    // On success the count leaves out the terminator. When the buffer is too small the call
    // returns the size it needs instead, so a count of 4096 or more means the buffer holds no
    // usable result.
    const DWORD n = GetFullPathNameW(widen(path).c_str(), 4096, buf, nullptr);
    return n && n < 4096 ? narrow(std::wstring(buf, n)) : "<failed>";
}

// The expected value for zul_path_real: opens the path, which follows symbolic links, and asks
// Windows for the name of what was opened. Failures give marker texts that no real path equals.
std::string final_path_name(const std::string &path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory; without it the
    // directory cases would fail to open. Attribute access is enough for querying the name.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<failed to open>";
    wchar_t buf[4096];
    const DWORD n = GetFinalPathNameByHandleW(h, buf, 4096, 0);
    // Closed before the count is examined, so the handle is released whether or not the query
    // worked.
    CloseHandle(h);
    return n && n < 4096 ? narrow(std::wstring(buf, n)) : "<failed>";
}

// Brings a path Windows returned into the library's cleaned form, so that the two can be compared
// as plain strings even where Windows keeps a trailing separator.
std::string clean(const std::string &path) {
    return own(zul_path_clean(zul_span{path.data(), path.size()}, ZUL_PATH_WINDOWS));
}

// Every failure of an operation that asks Windows has the system reason.
void expect_error(zul_code code, const char *operation, const char *message, uint32_t native) {
    // Reads the last error of the library, so call it right after the failing operation. The
    // native code is checked separately because several system codes share one zul_code.
    zul_test::expect_last_error("zul.path", code, ZUL_PATH_R_SYSTEM, operation, message);
    EXPECT_EQ(zul_error_native(zul_last_error()), native);
}

// Works inside a fresh directory under the temporary directory, made the
// current directory for the test and removed afterwards.
class PathWin : public ::testing::Test {
  protected:
    zul_test::CleanError clean_;
    // The directory to return to in TearDown, and the test's own directory, which the tests also
    // use to build absolute paths.
    std::string saved_cwd, dir;

    void SetUp() override {
        saved_cwd = own(zul_path_cwd());
        const std::string temp = own(zul_path_temp());
        dir = temp + "\\zul-path-" + std::to_string(GetCurrentProcessId());
        // The name depends only on the process id, so a directory left by an earlier run may
        // already be there and is accepted. GetLastError is evaluated only when the creation
        // failed, straight after it.
        ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW(widen(dir + "\\Sub Dir").c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        HANDLE f = CreateFileW(widen(dir + "\\Sub Dir\\file.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                               nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        // The file was opened without sharing, so a handle kept open would make the deletion in
        // TearDown fail.
        CloseHandle(f);
        // Relative paths in the tests, such as "Sub Dir\file.txt", resolve against this directory.
        ASSERT_TRUE(zul_path_set_cwd(dir.c_str())) << zul_test::describe_last_error();
    }
    // The order matters: Windows does not remove a directory that is the current one of a process,
    // and RemoveDirectoryW takes only empty directories. So the test leaves first, then deletes
    // the file, the subdirectory and the directory.
    void TearDown() override {
        zul_path_set_cwd(saved_cwd.c_str());
        DeleteFileW(widen(dir + "\\Sub Dir\\file.txt").c_str());
        RemoveDirectoryW(widen(dir + "\\Sub Dir").c_str());
        RemoveDirectoryW(widen(dir).c_str());
    }
};

TEST_F(PathWin, AbsoluteAgreesWithGetFullPathName) {
    const char *cases[] = {
        "a\\b",
        "Sub Dir\\file.txt",
        "a/b\\c/",
        "a\\b\\\\",
        ".",
        "..",
        "..\\..\\x",
        "\\rooted\\x",
        "/rooted/../y",
        "C:x",
        "c:..\\x",
        "C:\\",
        "C:\\WINDOWS\\System32\\..\\.\\Fonts",
        "z:/tmp//x/",
        "\\\\srv\\sh\\x\\..\\y",
        "//srv/sh",
        "SUB DIR\\FILE.TXT",
        "\\\\?\\C:\\a\\..\\b",
    };
    for (const char *path : cases) {
        // Only the Windows side is passed through clean, so zul_path_absolute has to return a
        // cleaned path by itself. For example, "C:\WINDOWS\System32\..\.\Fonts" must give
        // "C:\WINDOWS\Fonts". The paths need not exist, and "SUB DIR\FILE.TXT" keeps its spelling,
        // because neither side looks up names on disk.
        EXPECT_EQ(own(zul_path_absolute(path)), clean(full_path_name(path))) << path;
    }
}

TEST_F(PathWin, AbsoluteOfEmptyIsTheCurrentDirectoryAsIs) {
    const std::string cwd = own(zul_path_cwd());
    EXPECT_EQ(own(zul_path_absolute("")), cwd);
    wchar_t buf[4096];
    const DWORD n = GetCurrentDirectoryW(4096, buf);
    EXPECT_EQ(cwd, narrow(std::wstring(buf, n)));
    // Null is an error, unlike the empty string above, which stands for the current directory.
    EXPECT_EQ(zul_path_absolute(nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

TEST_F(PathWin, RealAgreesWithGetFinalPathNameByHandle) {
    const std::string cases[] = {
        dir,
        dir + "\\",
        dir + "\\Sub Dir",
        dir + "/Sub Dir/file.txt",
        dir + "\\SUB DIR\\.\\..\\Sub Dir\\FILE.txt",
        "Sub Dir\\file.txt",
        ".",
    };
    for (const std::string &path : cases) {
        const std::string real = own(zul_path_real(path.c_str()));
        EXPECT_EQ(real, final_path_name(path)) << path;
        EXPECT_EQ(real.rfind("\\\\?\\", 0), 0u) << real;
    }
    // An absolute spelling and a relative one of the same directory must resolve to the same
    // string.
    EXPECT_EQ(own(zul_path_real(dir.c_str())), own(zul_path_real(".")));
}

TEST_F(PathWin, RealFailures) {
    EXPECT_EQ(zul_path_real(""), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
    EXPECT_EQ(zul_path_real(nullptr), nullptr);
    EXPECT_EQ(zul_path_real("no such file"), nullptr);
    expect_error(ZUL_NOT_FOUND, "real", "failed to open the path for resolution", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(zul_path_real("no such dir\\x"), nullptr);
    // A missing last component gives ERROR_FILE_NOT_FOUND, a missing directory before it gives
    // ERROR_PATH_NOT_FOUND. Both become ZUL_NOT_FOUND, and only the native code tells them apart.
    expect_error(ZUL_NOT_FOUND, "real", "failed to open the path for resolution", ERROR_PATH_NOT_FOUND);
    // A path that is not valid UTF-8 fails in the conversion.
    EXPECT_EQ(zul_path_real("bad\xC0\xAF"), nullptr);
    // The bytes C0 AF are an overlong form that UTF-8 forbids. The error keeps the domain of the
    // conversion, not "zul.path", so expect_error does not fit here.
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.unicode");
}

// The open file that a physical path was read from answers for the file's
// identity, the same file by any spelling, and nothing but stat.
TEST_F(PathWin, RealOpenHoldsTheResolvedFile) {
    zul_file *file = nullptr;
    const std::string real = own(zul_path_real_open((dir + "/Sub Dir/./file.txt").c_str(), &file));
    ASSERT_NE(file, nullptr) << zul_test::describe_last_error();
    EXPECT_EQ(real, own(zul_path_real((dir + "\\Sub Dir\\file.txt").c_str())));
    zul_file_metadata held{}, by_path{};
    ASSERT_TRUE(zul_file_stat(file, &held));
    ASSERT_TRUE(zul_file_stat_path(real.c_str(), true, &by_path));
    // The serial and index mean something only when this bit is set, so it is checked before they
    // are compared.
    EXPECT_TRUE(held.valid & ZUL_FILE_HAS_IDENTITY);
    EXPECT_EQ(held.volume_serial, by_path.volume_serial);
    EXPECT_EQ(held.file_index, by_path.file_index);
    char byte = 0;
    size_t got = 0;
    EXPECT_FALSE(zul_file_read(file, &byte, 1, &got)) << "the file object answers stat only";
    EXPECT_TRUE(zul_file_close(file));
    // The file argument is optional: with null the call just returns the path, as zul_path_real
    // does.
    EXPECT_EQ(own(zul_path_real_open(dir.c_str(), nullptr)), own(zul_path_real(dir.c_str())));
    // A non-null value that is never dereferenced. If the pointer is null afterwards, the failing
    // call must have written it.
    file = reinterpret_cast<zul_file *>(&byte);
    EXPECT_EQ(zul_path_real_open("no such file", &file), nullptr);
    EXPECT_EQ(file, nullptr) << "no file after a failure";
    expect_error(ZUL_NOT_FOUND, "real", "failed to open the path for resolution", ERROR_FILE_NOT_FOUND);
}

// The long form spells out every 8.3 name; a path without one stays as it is.
TEST_F(PathWin, LongFormOfShortNames) {
    const std::string path = dir + "\\Sub Dir\\file.txt";
    wchar_t short_form[MAX_PATH];
    const DWORD n = GetShortPathNameW(widen(path).c_str(), short_form, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    // "Sub Dir" contains a space, which an 8.3 name cannot have. If both forms were equal, the
    // next check would pass without expanding anything.
    EXPECT_NE(narrow(short_form), path) << "the test directory has names that need a short form";
    EXPECT_EQ(own(zul_path_long(narrow(short_form).c_str())), path);
    EXPECT_EQ(own(zul_path_long(path.c_str())), path);
    EXPECT_EQ(zul_path_long((dir + "\\no such file").c_str()), nullptr);
    expect_error(ZUL_NOT_FOUND, "long", "failed to query the long path", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(zul_path_long(""), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

// Links to a directory, to a file, to another link, by an absolute path, and
// to nothing, beside the test program.
TEST(PathWinLinks, RealFollowsSymbolicLinks) {
    zul_test::CleanError no_error;
    const std::string links = own(zul_path_app_dir()) + "\\path-links";
    const std::wstring at = widen(links);
    // A tree from an earlier run would make CreateDirectoryW and CREATE_NEW below fail, so it is
    // removed first.
    zul_test::remove_tree(at);
    ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr) && CreateDirectoryW((at + L"\\real").c_str(), nullptr) &&
                CreateDirectoryW((at + L"\\real\\sub").c_str(), nullptr));
    HANDLE file =
        CreateFileW((at + L"\\real\\sub\\file.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    std::string why;
    // Relative targets are resolved from the directory holding the link, so "chain" leads to
    // "dirlink" and from there to "real". Where links cannot be created the test is skipped with
    // the reason.
    if (!zul_test::make_links({{at + L"\\dirlink", L"real", true},
                               {at + L"\\filelink", L"real\\sub\\file.txt", false},
                               {at + L"\\chain", L"dirlink", true},
                               {at + L"\\abslink", at + L"\\real\\sub", true},
                               {at + L"\\dangling", L"missing", false}},
                              &why))
        GTEST_SKIP() << why;
    // The expected results come from paths without any link in them.
    const std::string real_dir = own(zul_path_real((links + "\\real").c_str()));
    const std::string real_file = own(zul_path_real((links + "\\real\\sub\\file.txt").c_str()));
    const std::pair<std::string, std::string> cases[] = {
        {links + "\\dirlink", real_dir},
        {links + "\\chain", real_dir},
        {links + "\\filelink", real_file},
        {links + "\\dirlink\\sub\\file.txt", real_file},
        {links + "\\abslink\\file.txt", real_file},
    };
    for (const auto &[path, want] : cases) {
        EXPECT_EQ(own(zul_path_real(path.c_str())), want) << path;
        // The second check compares with Windows itself, so a mistake shared by the link and
        // direct results would still show.
        EXPECT_EQ(own(zul_path_real(path.c_str())), final_path_name(path)) << path;
    }
    EXPECT_NE(real_dir.find("real"), std::string::npos);
    EXPECT_EQ(real_dir.find("dirlink"), std::string::npos);
    // The link itself exists; resolution fails because its target does not.
    EXPECT_EQ(zul_path_real((links + "\\dangling").c_str()), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_NOT_FOUND));
}

TEST_F(PathWin, CurrentDirectoryRoundTrip) {
    ASSERT_TRUE(zul_path_set_cwd("Sub Dir"));
    EXPECT_EQ(own(zul_path_cwd()), dir + "\\Sub Dir");
    // Shows that the change took effect for later calls: ".." from "Sub Dir" is the test directory
    // again.
    EXPECT_EQ(own(zul_path_absolute("..")), clean(dir));
    EXPECT_FALSE(zul_path_set_cwd("no such dir"));
    expect_error(ZUL_NOT_FOUND, "set-cwd", "failed to change the current directory", ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(zul_path_set_cwd(nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

TEST_F(PathWin, RelativeBetweenAbsolutePaths) {
    // The first argument is the base and the second the target, so going from "Sub Dir" to its
    // parent is "..".
    EXPECT_EQ(own(zul_path_relative("Sub Dir", dir.c_str())), "..");
    EXPECT_EQ(own(zul_path_relative(dir.c_str(), "Sub Dir\\file.txt")), "Sub Dir\\file.txt");
    // The drive and the shared directory match regardless of case: from C:\a\b one step up reaches
    // the common C:\a, then "c" follows.
    EXPECT_EQ(own(zul_path_relative("C:\\a\\b", "c:\\A\\c")), "..\\c");
    // No relative path leads from one drive to another, so this is an error rather than an
    // absolute result.
    EXPECT_EQ(zul_path_relative("C:\\a", "D:\\a"), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "paths have different roots");
    EXPECT_EQ(zul_path_relative(nullptr, "a"), nullptr);
}

TEST(PathWinLocations, ExecutableAppDirTempHome) {
    zul_test::CleanError no_error;
    const std::string exe = own(zul_path_executable());
    wchar_t buf[4096];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    EXPECT_EQ(exe, narrow(std::wstring(buf, n)));
    EXPECT_NE(exe.find("fs_path_win_test"), std::string::npos) << exe;
    EXPECT_EQ(own(zul_path_app_dir()), own(zul_path_parent(exe.c_str())));

    const std::string temp = own(zul_path_temp());
    wchar_t tbuf[4096];
    const DWORD tn = GetTempPathW(4096, tbuf);
    EXPECT_EQ(temp, clean(narrow(std::wstring(tbuf, tn))));
    // GetTempPathW ends its result with a backslash, which the library's form must drop.
    EXPECT_NE(temp.back(), '\\');

    wchar_t hbuf[4096];
    const DWORD hn = GetEnvironmentVariableW(L"USERPROFILE", hbuf, 4096);
    ASSERT_GT(hn, 0u);
    // Kept for the end of the test, since the changes below affect the environment of the whole
    // process.
    const std::wstring saved(hbuf, hn);
    EXPECT_EQ(own(zul_path_home()), narrow(saved));

    // A long value takes the growing path of the reading loop.
    const std::wstring longer = L"C:\\" + std::wstring(1000, L'h');
    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", longer.c_str()));
    // The value has 1003 characters, 3 for the root and 1000 for the name, and must come back
    // whole.
    EXPECT_EQ(own(zul_path_home()), narrow(longer));

    // A null value deletes the variable, which is a different case from the empty value set
    // further down.
    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", nullptr));
    EXPECT_EQ(zul_path_home(), nullptr);
    expect_error(ZUL_NOT_FOUND, "home", "the user profile directory is not available", ERROR_ENVVAR_NOT_FOUND);

    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", L""));
    EXPECT_EQ(zul_path_home(), nullptr);
    // The variable was read successfully here, so there is no system code to report and the native
    // value is 0.
    expect_error(ZUL_NOT_FOUND, "home", "the user profile directory is empty", 0);

    SetEnvironmentVariableW(L"USERPROFILE", saved.c_str());
}

} // namespace
