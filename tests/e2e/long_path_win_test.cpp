// A kiv Home deeper than the 260 characters of the old path limit: the
// manager installs a command there, and the forwarder finds itself, its
// registry and its program there and runs it. The programs' manifest
// declares them long-path aware, so Windows allows such paths where long
// paths are enabled; this shows that nothing of our own stops at 260.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "real_windows.h"

namespace {

namespace fs = std::filesystem;

void remove_tree(const fs::path &top) { kiv_test::remove_tree(L"\\\\?\\" + top.wstring()); }

TEST(LongPaths, AHomeDeeperThan260CharactersRunsItsCommands) {
    // Wine (8.0) opens such a path but cannot name it: its
    // GetFinalPathNameByHandleW answers ERROR_MORE_DATA for any result beyond
    // MAX_PATH, whatever the buffer. Windows names it, where long paths are
    // enabled.
    ZUL_SKIP_UNDER_WINE("it cannot give the physical name of a path beyond MAX_PATH");
    using LongPathsEnabled = BOOLEAN(WINAPI *)();
    const auto enabled = reinterpret_cast<LongPathsEnabled>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled")));
    if (!enabled || !enabled())
        GTEST_SKIP() << "long paths are not enabled on this Windows (LongPathsEnabled under "
                        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem, Windows 10 1607 and later)";
    const fs::path top = kiv_test::test_directory() / "long-homes";
    remove_tree(top);
    fs::path home = top;
    for (char part = 'a'; part < 'g'; ++part) home /= std::string(48, part);
    ASSERT_GT(home.wstring().size(), 300u);
    fs::create_directories(home);
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), home / "tools" / "x.exe"));

    // The manager registers the command and installs its forwarder copy.
    const kiv_test::Outcome added = kiv_test::run(
        kiv_test::tools_exe(), {L"--home", home.wstring(), L"add", L"tool", L"tools/x.exe", L"--", L"--exit", L"7"});
    ASSERT_EQ(added.status, 0u) << added.out << added.err;

    const fs::path forwarder = (home / "data" / "cli-tools" / "forwarders" / "tool.exe").make_preferred();
    const kiv_test::Outcome o = kiv_test::run(forwarder.wstring(), {L"own"});
    EXPECT_EQ(o.status, 7u) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string out = kiv_test::unix_lines(o.out);
    EXPECT_NE(out.find("  [1] --exit\n  [2] 7\n  [3] own\n"), std::string::npos) << out;
    remove_tree(top);
}

} // namespace
