// The manager and the user's PATH: added once, found in any spelling, quoted
// when it holds ";", taken off again, and left alone when it cannot be edited
// byte for byte; the manager found by name through it. Every test here changes the one user PATH of the wine
// prefix, so CTest runs them one at a time (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <zul/errors.h>

#include "cli.h"
#include "tools_home.h"

namespace {

using kiv_test::EnvironmentValue;
using kiv_test::names_in;
using kiv_test::read_bytes;
using kiv_test::utf8;
using kiv_test::write_file;
namespace fs = std::filesystem;
using Home = kiv_test::ToolsHome;
using kiv_test::UserPath;

} // namespace

TEST(Install, PathPutsTheForwardersOnTheUserPathAndTakesThemOff) {
    Home home("Path");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const std::wstring forwarders = home.forwarders().wstring();
    UserPath user;
    const std::wstring others = L"%USERPROFILE%\\bin;;C:\\first";
    user.set(others, REG_EXPAND_SZ);

    auto o = home.tools({"path"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_NE(o.out.find("your user PATH: not on it\n"), std::string::npos) << o.out;

    o = home.tools({"path", "--add"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(user.get(), std::make_pair(forwarders + L";" + others, DWORD{REG_EXPAND_SZ}));
    EXPECT_NE(o.out.find("your user PATH: entry 1 of 4\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("consoles that are already open keep their old PATH"), std::string::npos) << o.out;

    o = home.tools({"path", "--add"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(user.get().first, forwarders + L";" + others) << "one entry, however often it is added";
    EXPECT_NE(o.out.find("nothing changed"), std::string::npos) << o.out;

    // Other spellings of the directory count as the directory.
    std::wstring lower_case = forwarders;
    std::transform(lower_case.begin(), lower_case.end(), lower_case.begin(), ::towlower);
    user.set(forwarders + L";" + others + L";\"" + lower_case + L"\\\"", REG_EXPAND_SZ);
    o = home.tools({"path", "--json"});
    EXPECT_NE(o.out.find("\"positions\": [\n      1,\n      5\n    ],\n    \"type\": \"REG_EXPAND_SZ\""),
              std::string::npos)
        << o.out;
    o = home.tools({"path", "--remove"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(user.get(), std::make_pair(others, DWORD{REG_EXPAND_SZ})) << "every other entry as written";
    o = home.tools({"path", "--remove"});
    EXPECT_NE(o.out.find("nothing changed"), std::string::npos) << o.out;

    // A plain value stays plain; none at all becomes an expandable one.
    user.set(L"C:\\only", REG_SZ);
    EXPECT_EQ(home.tools({"path", "--add"}).status, 0u);
    EXPECT_EQ(user.get(), std::make_pair(forwarders + L";C:\\only", DWORD{REG_SZ}));
    user.clear();
    EXPECT_EQ(home.tools({"path", "--add"}).status, 0u);
    EXPECT_EQ(user.get(), std::make_pair(forwarders, DWORD{REG_EXPAND_SZ}));
    EXPECT_EQ(home.tools({"path", "--add", "--remove"}).status, 2u);
}

// After init and path --add, a new console finds the manager by name in the
// one directory on PATH, which holds no bare forwarder; the manager finds its
// Home from there, and its name is no command's. A file in its place that is
// no program of kiv is kept.
TEST(Install, TheManagerIsFoundByNameThroughTheOnePathEntry) {
    Home home("ByName");
    EnvironmentValue no_home(L"KIV_HOME", nullptr);
    write_file(home.forwarders() / "kiv-tools.exe", "somebody's own kiv-tools");
    auto o = home.tools({"init"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_NE(o.err.find("kiv-tools.exe: not a program of kiv, so it is kept"), std::string::npos) << o.err;
    EXPECT_EQ(read_bytes(home.forwarders() / "kiv-tools.exe"), "somebody's own kiv-tools");
    fs::remove(home.forwarders() / "kiv-tools.exe");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const fs::path bin = home.root / "data" / "cli-tools" / "bin";
    EXPECT_EQ(names_in(bin),
              (std::vector<std::string>{"kiv-forward-gui.exe", "kiv-forward.exe", "kiv-tools.exe", "x64"}));
    EXPECT_EQ(names_in(home.forwarders()), std::vector<std::string>{"kiv-tools.exe"});

    UserPath user;
    user.set(L"C:\\windows\\system32;C:\\windows", REG_EXPAND_SZ);
    ASSERT_EQ(home.tools({"path", "--add"}).status, 0u);
    const std::wstring cmd = L"C:\\windows\\system32\\cmd.exe";
    {
        EnvironmentValue path(L"PATH", user.get().first.c_str());
        o = kiv_test::run(cmd, {L"/c", L"kiv-tools add hello tools/x.exe"});
        EXPECT_EQ(o.status, 0u) << o.out << o.err;
        o = kiv_test::run(cmd, {L"/c", L"kiv-tools list"});
        EXPECT_EQ(o.status, 0u) << o.err;
        EXPECT_EQ(o.out, "NAME   KIND     TARGET       ARGS\nhello  console  tools/x.exe\n");
        for (const wchar_t *name : {L"kiv-tools", L"KIV-Tools"}) {
            o = kiv_test::run(cmd, {L"/c", std::wstring(L"kiv-tools add ") + name + L" tools/x.exe"});
            EXPECT_EQ(o.status, 1u) << o.out;
            EXPECT_NE(o.err.find("Reserved for the Home's own manager"), std::string::npos) << o.err;
        }
        o = kiv_test::run(cmd, {L"/c", L"kiv-tools remove kiv-tools"});
        EXPECT_NE(o.status, 0u);
        o = kiv_test::run(cmd, {L"/c", L"hello --exit 5"});
        EXPECT_EQ(o.status, 5u) << o.err;
    }
    EXPECT_EQ(home.tools({"sync"}).status, 0u);
    EXPECT_EQ(names_in(home.forwarders()), (std::vector<std::string>{"hello.exe", "kiv-tools.exe"}));
    EXPECT_EQ(home.tools({"check"}).out, "1 commands checked, no problems\n");
}

// A Home whose path holds ";" goes on PATH quoted, as Windows writes such an
// entry, and is found and taken off again by that spelling.
TEST(Install, AForwarderDirectoryWithASemicolonIsQuotedOnPath) {
    Home home("semi;colon");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const std::wstring forwarders = home.forwarders().wstring();
    UserPath user;
    user.set(L"C:\\first;\"C:\\a;b\"", REG_EXPAND_SZ);
    auto o = home.tools({"path", "--add"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(user.get().first, L"\"" + forwarders + L"\";C:\\first;\"C:\\a;b\"");
    EXPECT_NE(o.out.find("your user PATH: entry 1 of 3\n"), std::string::npos) << o.out;
    o = home.tools({"path", "--add"});
    EXPECT_NE(o.out.find("nothing changed"), std::string::npos) << o.out;
    o = home.tools({"path", "--remove"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(user.get().first, L"C:\\first;\"C:\\a;b\"");
}

// Only an absolute entry names the forwarder directory: ".", "..\\forwarders"
// or "Z:" (the current directory of a drive) name whatever directory a
// program stands in, so --remove run from the forwarder directory keeps them.
TEST(Install, OnlyAbsoluteEntriesNameTheForwarderDirectory) {
    Home home("Relative");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const std::wstring forwarders = home.forwarders().wstring();
    const std::wstring relative = L".;..\\forwarders;" + forwarders.substr(0, 2) + L";forwarders";
    UserPath user;
    user.set(relative + L";" + forwarders, REG_EXPAND_SZ);
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(forwarders.c_str()));
    kiv_tools::Invocation invocation;
    invocation.own_program = utf8(kiv_test::tools_exe());
    kiv_tools::Output shown, removed;
    const int show = kiv_tools::run_tools({"--home", utf8(home.root.wstring()), "path"}, invocation, shown);
    const int remove =
        kiv_tools::run_tools({"--home", utf8(home.root.wstring()), "path", "--remove"}, invocation, removed);
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(show, 0) << shown.err;
    EXPECT_NE(shown.out.find("your user PATH: entry 5 of 5\n"), std::string::npos) << shown.out;
    EXPECT_EQ(remove, 0) << removed.err;
    EXPECT_EQ(user.get().first, relative);
    zul_clear_error();
}

// A PATH that is not valid UTF-16 (an unpaired surrogate) cannot be edited
// byte for byte: --add and --remove change nothing and say why; showing it
// still works.
TEST(Install, APathThatIsNotValidUtf16IsLeftAlone) {
    Home home("Surrogate");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const std::wstring forwarders = home.forwarders().wstring();
    UserPath user;
    const std::wstring broken = std::wstring(L"C:\\odd") + wchar_t(0xD800) + L"name;C:\\first";
    for (const std::wstring &value : {broken, forwarders + L";" + broken}) {
        user.set(value, REG_EXPAND_SZ);
        for (const char *change : {"--add", "--remove"}) {
            const auto o = home.tools({"path", change});
            if (value == broken && std::string(change) == "--remove") continue; // nothing to take off
            EXPECT_EQ(o.status, 1u) << change << ": " << o.out;
            EXPECT_EQ(o.err.rfind("kiv-tools: your user PATH: is not valid UTF-16", 0), 0u) << o.err;
            EXPECT_NE(o.err.find("; nothing changed\n"), std::string::npos) << o.err;
            EXPECT_EQ(user.get().first, value) << change;
        }
    }
    const auto o = home.tools({"path"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_NE(o.out.find("your user PATH: entry 1 of 3\n"), std::string::npos) << o.out;
}
