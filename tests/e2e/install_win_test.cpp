// The manager on a real installation: a Home laid out from nothing and
// carrying its own manager, names that other commands take first, copies replaced or removed while they run, files that
// are not ours, a registry saved with a byte-order mark, leftovers of killed writers, and a lock wait that ends even
// when the clock fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <zul/errors.h>
#include <zul/time.h>

#include "cli.h"
#include "files.h"
#include "fs/file_calls_win.h"
#include "lock.h"
#include "os/clock_internal.h"
#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::EnvironmentValue;
using kiv_test::names_in;
using kiv_test::read_bytes;
using kiv_test::utf8;
using kiv_test::wide;
using kiv_test::write_file;
using Home = kiv_test::ToolsHome;

constexpr const char *kEmptyRegistry = "{\n  \"commands\": {}\n}\n";

TEST(Install, InitLaysOutAHomeThatCarriesItsOwnManager) {
    Home home("Init");
    const fs::path &root = home.root;
    EnvironmentValue no_home(L"KIV_HOME", nullptr);
    // From no folder at all.
    EXPECT_EQ(kiv_test::run(kiv_test::tools_exe(), {L"--home", (root / "fresh").wstring(), L"init"}).status, 0u);
    EXPECT_EQ(read_bytes(root / "fresh" / "data" / "cli-tools" / "state.json"), kEmptyRegistry);
    auto o = kiv_test::run(kiv_test::tools_exe(), {L"--home", root.wstring(), L"init"});
    ASSERT_EQ(o.status, 0u) << o.err;
    const fs::path data = root / "data" / "cli-tools";
    EXPECT_EQ(read_bytes(data / "state.json"), kEmptyRegistry);
    EXPECT_TRUE(fs::is_directory(data / "forwarders"));
    EXPECT_TRUE(read_bytes(data / "bin" / "kiv-forward.exe") == kiv_test::forwarder_bytes());
    EXPECT_TRUE(read_bytes(data / "bin" / "kiv-tools.exe") == read_bytes(kiv_test::tools_exe()));
    EXPECT_NE(o.out.find("created " + utf8((data / "state.json").wstring())), std::string::npos) << o.out;

    // The Home's own manager finds its Home by where it sits, and installs
    // the Home's own forwarder.
    const std::wstring own = (data / "bin" / "kiv-tools.exe").wstring();
    o = kiv_test::run(own, {L"add", L"hello", L"tools/x.exe", L"--", L"--exit", L"3"});
    ASSERT_EQ(o.status, 0u) << o.err;
    const kiv_test::Outcome ran = home.forward("hello");
    EXPECT_EQ(ran.status, 3u) << ran.err;

    // Again on a valid registry: the registry stays, the programs are current.
    const std::string registry = home.registry();
    o = kiv_test::run(own, {L"init"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(home.registry(), registry);
    EXPECT_NE(o.out.find("kept " + utf8(home.registry_path().wstring()) + " with its 1 commands"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("kiv-forward.exe is up to date"), std::string::npos) << o.out;

    // A newer release's init brings them up to date.
    kiv_test::write_other_build(data / "bin" / "kiv-forward.exe");
    o = kiv_test::run(kiv_test::tools_exe(), {L"--home", root.wstring(), L"init"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_TRUE(read_bytes(data / "bin" / "kiv-forward.exe") == kiv_test::forwarder_bytes());

    // On a broken registry it changes nothing.
    write_file(home.registry_path(), "{\"commands\": ");
    fs::remove(data / "bin" / "kiv-forward.exe");
    o = kiv_test::run(kiv_test::tools_exe(), {L"--home", root.wstring(), L"init"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_NE(o.err.find("; nothing changed"), std::string::npos) << o.err;
    EXPECT_EQ(home.registry(), "{\"commands\": ");
    EXPECT_FALSE(fs::exists(data / "bin" / "kiv-forward.exe"));
}

// A command named like a cmd.exe built-in or a PowerShell alias, or like a
// program in a directory before the forwarders on PATH, is not what a user
// typing its name gets: check says so, without failing for it.
TEST(Install, CheckWarnsOfShadowedNames) {
    Home home("Shadowed");
    const fs::path earlier = home.root / "earlier";
    write_file(earlier / "mytool.bat", "@echo off\r\n");
    for (const char *name : {"dir", "sort", "mytool", "unique"})
        ASSERT_EQ(home.tools({"add", name, "tools/x.exe"}).status, 0u);
    EnvironmentValue path(L"PATH", (earlier.wstring() + L";" + home.forwarders().wstring() + L";C:\\windows").c_str());
    EnvironmentValue pathext(L"PATHEXT", L".COM;.EXE;.BAT;.CMD");
    auto o = home.tools({"check"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(o.out, "4 commands checked, no problems\n"
                     "dir: shadowed by a cmd.exe built-in command, and by a PowerShell alias of Get-ChildItem\n"
                     "sort: shadowed by a PowerShell alias of Sort-Object\n"
                     "mytool: shadowed by " +
                         utf8((earlier / "mytool.bat").wstring()) + "\n");
    o = home.tools({"check", "--json", "mytool"});
    EXPECT_NE(o.out.find("\"shadowed\": [\n    {\n      \"name\": \"mytool\",\n      \"by\": [\n"), std::string::npos)
        << o.out;
}

// Windows refuses to overwrite or delete a running program's file: the
// manager moves a running copy aside and goes on, and a later run deletes it.
TEST(Install, CopiesInUseAreMovedAsideAndDeletedLater) {
    Home home("InUse");
    for (const char *name : {"sleeper", "other"}) ASSERT_EQ(home.tools({"add", name, "tools/x.exe"}).status, 0u);

    {
        // Its command runs once it has printed its process id.
        kiv_test::Running running(home.copy("sleeper").wstring(), {L"--sleep", L"2000", L"--exit", L"7"}, "pid: ");
        ASSERT_TRUE(running.ok) << running.out;
        auto o = home.tools({"remove", "sleeper"});
        EXPECT_EQ(o.status, 0u) << o.err;
        EXPECT_FALSE(fs::exists(home.copy("sleeper")));
        EXPECT_EQ(running.finish(), 7u) << "the running command finished with its own status";
    }
    EXPECT_EQ(home.tools({"sync"}).status, 0u);
    EXPECT_EQ(names_in(home.forwarders()), std::vector<std::string>{"other.exe"}) << "nothing left behind";

    // A newer release of the forwarder while a copy runs.
    ASSERT_EQ(home.tools({"add", "sleeper", "tools/x.exe"}).status, 0u);
    const fs::path newer = home.root / "kit" / "kiv-forward.exe";
    kiv_test::write_other_build(newer);
    {
        kiv_test::Running running(home.copy("sleeper").wstring(), {L"--sleep", L"2000", L"--exit", L"5"}, "pid: ");
        ASSERT_TRUE(running.ok) << running.out;
        const auto o = home.tools({"--forwarder", utf8(newer.wstring()), "sync"});
        EXPECT_EQ(o.status, 0u) << o.err;
        for (const char *name : {"sleeper", "other"})
            EXPECT_TRUE(read_bytes(home.copy(name)) == read_bytes(newer)) << name;
        EXPECT_EQ(running.finish(), 5u);
    }
    EXPECT_EQ(home.tools({"sync"}).status, 0u);
    EXPECT_EQ(names_in(home.forwarders()), (std::vector<std::string>{"other.exe", "sleeper.exe"}));
}

// What earlier runs moved aside is deleted only by a manager that holds the
// writers' lock: another writer may have just made .replaced for a copy it
// is about to move there.
TEST(Install, ProgramsMovedAsideAreDeletedOnlyUnderTheLock) {
    Home home("Sweep");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    const fs::path aside = home.forwarders() / ".replaced" / "gone.exe.0123456789abcdef.old";
    write_file(aside, "a copy that ran when it was replaced");
    const fs::path lock = home.registry_path().parent_path() / "state.lock";
    HANDLE held = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"list"}, {"check"}, {"which", "hello"}})
        EXPECT_EQ(home.tools(args).status, 0u) << args[0];
    EXPECT_EQ(home.tools({"--wait", "0.1", "sync"}).status, 1u) << "the lock is held";
    EXPECT_TRUE(fs::exists(aside));
    CloseHandle(held);
    EXPECT_EQ(home.tools({"sync"}).status, 0u);
    EXPECT_FALSE(fs::exists(aside.parent_path()));
}

// A .replaced that is a link is never followed: what it points at is kept,
// by every command that sweeps, and check names the link. (Under wine, which
// cannot make links and follows the host's, the host makes them.)
TEST(Install, AReplacedDirectoryThatIsALinkIsNeverFollowed) {
    // Links go without what they point at, before and after.
    const fs::path homes = kiv_test::test_directory() / "tools-homes";
    const fs::path elsewhere = homes / "SweepLink-elsewhere";
    auto clean_up = [&] {
        zul_test::remove_tree((homes / "SweepLink").wstring());
        zul_test::remove_tree(elsewhere.wstring());
        return !fs::exists(homes / "SweepLink") && !fs::exists(elsewhere);
    };
    ASSERT_TRUE(clean_up());
    Home home("SweepLink");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    write_file(elsewhere / "keep.txt", "not the manager's");
    const fs::path link = home.forwarders() / ".replaced";
    std::string why;
    if (!zul_test::make_links({{link.wstring(), elsewhere.wstring(), true}}, &why)) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(link / "keep.txt"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"sync"}, {"add", "other", "tools/x.exe"}, {"remove", "other"}}) {
        const kiv_test::Outcome o = home.tools(args);
        EXPECT_EQ(o.status, 0u) << args[0] << ": " << o.err;
        EXPECT_NE(o.out.find("kept " + utf8(link.wstring()) + ": is a link, which the manager never follows"),
                  std::string::npos)
            << args[0] << ": " << o.out;
        EXPECT_EQ(read_bytes(elsewhere / "keep.txt"), "not the manager's") << args[0];
    }
    kiv_test::Outcome o = home.tools({"check"});
    EXPECT_EQ(o.status, 0u);
    EXPECT_NE(o.out.find(utf8(link.wstring()) + ": a link, which the manager never follows"), std::string::npos)
        << o.out;
    zul_test::remove_tree(link.wstring());
    ASSERT_FALSE(fs::exists(link));

    // A link in a real .replaced: deleted as a link (Windows), or kept where
    // the system follows it (wine); what it points at stays either way.
    fs::create_directories(link);
    const fs::path entry = link / "hello.exe.0123456789abcdef.old";
    ASSERT_TRUE(zul_test::make_links({{entry.wstring(), (elsewhere / "keep.txt").wstring(), false}}, &why)) << why;
    o = home.tools({"sync"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(read_bytes(elsewhere / "keep.txt"), "not the manager's") << o.out;
    EXPECT_TRUE(clean_up());
}

// Tells wine to take a program's version.dll from beside it first, as
// Windows does, for programs of one file name (wine's own is taken
// otherwise); does nothing on Windows.
struct VersionDllBesideProgram {
    std::wstring key;
    explicit VersionDllBesideProgram(const std::wstring &file_name)
        : key(L"Software\\Wine\\AppDefaults\\" + file_name + L"\\DllOverrides") {
        const wchar_t order[] = L"native,builtin";
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"version", REG_SZ, order, sizeof order);
    }
    ~VersionDllBesideProgram() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
};

// A version.dll planted beside a copy of kiv-tools.exe (in an unpacked
// archive, in the forwarder directory) never runs: the manager reads version
// resources through the system's own.
TEST(Install, ALibraryPlantedBesideTheManagerNeverRuns) {
    const fs::path kit = kiv_test::test_directory() / "planted-kit";
    fs::remove_all(kit);
    const std::wstring file_name = L"planted-kiv-tools.exe";
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::tools_exe(), kit / file_name));
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), kit / "kiv-forward.exe"));
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_PLANTED_VERSION_DLL), kit / "version.dll"));
    const VersionDllBesideProgram search_as_windows(file_name);
    Home home("Planted");
    const std::wstring tools = (kit / file_name).wstring();
    // remove reads the copy's version resource before it deletes it.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"add", "hello", "tools/x.exe"}, {"remove", "hello"}})
        EXPECT_EQ(kiv_test::run(tools, home.home_args(args)).status, 0u) << args[0];
    EXPECT_FALSE(fs::exists(kit / "version.ran")) << "the planted library ran";
}

// What Windows shows of a junction: its own attributes, a directory and a
// reparse point. Here the real directory .replaced is made to look so,
// through the manager's calls.
std::wstring g_junction;

uint32_t junction_attributes(const wchar_t *path) {
    const DWORD a = GetFileAttributesW(path);
    return _wcsicmp(path, g_junction.c_str()) == 0 ? a | FILE_ATTRIBUTE_REPARSE_POINT : a;
}

TEST(Install, AReplacedJunctionIsNeverFollowed) {
    Home home("SweepJunction");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    const fs::path junction = home.forwarders() / ".replaced";
    write_file(junction / "keep.txt", "behind the junction");
    g_junction = junction.wstring();
    kiv_tools::EntryCalls calls = kiv_tools::set_entry_calls({});
    const kiv_tools::EntryCalls saved = calls;
    calls.attributes = junction_attributes;
    kiv_tools::set_entry_calls(calls);
    kiv_tools::Invocation invocation;
    invocation.own_program = utf8(kiv_test::tools_exe());
    kiv_tools::Output sync;
    const int status = kiv_tools::run_tools({"--home", utf8(home.root.wstring()), "sync"}, invocation, sync);
    kiv_tools::set_entry_calls(saved);
    EXPECT_EQ(status, 0) << sync.err;
    EXPECT_NE(sync.out.find("is a link, which the manager never follows"), std::string::npos) << sync.out;
    EXPECT_EQ(read_bytes(junction / "keep.txt"), "behind the junction");
    zul_clear_error();
}

// The copy's name, into which moves fail as Windows fails them while the copy
// runs; only the old copy, coming back from .replaced, gets in.
std::wstring g_running_copy;

BOOL WINAPI refuse_moves_into_running_copy(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (_wcsicmp(to, g_running_copy.c_str()) == 0 && !std::wcsstr(from, L"\\.replaced\\")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return MoveFileExW(from, to, flags);
}

// A running copy is replaced by writing the new bytes beside it first; when
// the new copy then cannot take the name, the old one is put back, so the
// command is never left missing. (The manager runs in this process, with
// the failure made by its rename call.)
TEST(Install, AReplacementThatFailsPutsTheOldCopyBack) {
    Home home("Replace");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    const std::string before = read_bytes(home.copy("hello"));
    const fs::path newer = home.root / "kit" / "kiv-forward.exe";
    kiv_test::write_other_build(newer);
    kiv_tools::Invocation invocation;
    invocation.own_program = utf8(kiv_test::tools_exe());
    const std::vector<std::string> sync = {"--home", utf8(home.root.wstring()), "--forwarder", utf8(newer.wstring()),
                                           "sync"};
    g_running_copy = home.copy("hello").wstring();
    const zul::detail::FileCalls saved = zul::detail::file_calls;
    zul::detail::file_calls.move_file = refuse_moves_into_running_copy;
    kiv_tools::Output failed;
    const int status = kiv_tools::run_tools(sync, invocation, failed);
    zul::detail::file_calls = saved;
    EXPECT_EQ(status, 1) << failed.out;
    EXPECT_TRUE(read_bytes(home.copy("hello")) == before) << "the old copy is back: " << failed.err;
    for (const std::string &name : names_in(home.forwarders()))
        EXPECT_EQ(name.rfind(".zul-", 0), std::string::npos) << "the new bytes are not left behind: " << name;

    kiv_tools::Output done;
    EXPECT_EQ(kiv_tools::run_tools(sync, invocation, done), 0) << done.err;
    EXPECT_TRUE(read_bytes(home.copy("hello")) == read_bytes(newer));
    zul_clear_error();
}

// A file under a command's name that is no forwarder is somebody's own
// program: add refuses to take its place, sync and remove keep it.
TEST(Install, AProgramThatIsNotAForwarderIsNeverOverwritten) {
    Home home("Foreign");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    write_file(home.copy("mine"), "somebody's own program");
    const std::string registry = home.registry();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"add", "mine", "tools/x.exe"}, {"add", "--force", "mine", "tools/x.exe"}}) {
        const auto o = home.tools(args);
        EXPECT_EQ(o.status, 1u);
        EXPECT_NE(o.err.find("not a copy of the forwarder; it is kept"), std::string::npos) << o.err;
        EXPECT_EQ(home.registry(), registry);
    }
    write_file(home.registry_path(), R"({"commands":{"mine":{"target":"tools/x.exe"}}})");
    EXPECT_EQ(home.tools({"sync"}).status, 1u);
    EXPECT_EQ(home.tools({"remove", "mine"}).status, 0u);
    EXPECT_EQ(read_bytes(home.copy("mine")), "somebody's own program");
}

// A file under a command's name that the manager cannot read (one over its
// read limit, one that another program holds open without sharing; on
// Windows also one that its access list closes) is not provably ours: add,
// sync and remove never write, move or delete it, and check says so.
TEST(Install, AProgramThatCannotBeReadIsNeverOverwritten) {
    Home home("Unreadable");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    // A sparse file just over the read limit of 256 MiB.
    const fs::path big = home.copy("big");
    HANDLE h = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    size.QuadPart = (LONGLONG{256} << 20) + 1;
    EXPECT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);
    auto unchanged = [&] { return fs::exists(big) && fs::file_size(big) == static_cast<uintmax_t>(size.QuadPart); };
    write_file(home.copy("held"), "somebody's program, open in an editor");
    HANDLE held = CreateFileW(home.copy("held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const std::string registry = home.registry();
    for (const char *name : {"big", "held"}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"add", name, "tools/x.exe"}, {"add", "--force", name, "tools/x.exe"}}) {
            const auto o = home.tools(args);
            EXPECT_EQ(o.status, 1u) << name;
            EXPECT_EQ(o.err.rfind("kiv-tools: " + utf8(home.copy(name).wstring()) +
                                      ": cannot be read to tell whether it is a copy of the forwarder (",
                                  0),
                      0u)
                << o.err;
            EXPECT_NE(o.err.find("; it is kept, and the registry is left as it is\n"), std::string::npos) << o.err;
            EXPECT_EQ(home.registry(), registry) << name;
        }
    }
    EXPECT_TRUE(unchanged());

    write_file(home.registry_path(),
               R"({"commands":{"big":{"target":"tools/x.exe"},"held":{"target":"tools/x.exe"}}})");
    auto o = home.tools({"sync"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_NE(o.err.find(utf8(big.wstring()) + ": cannot be read to tell whether it is a copy of the forwarder"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(unchanged());
    o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_NE(o.out.find("big: Forwarder copy cannot be read: " + utf8(big.wstring()) + " ("), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("held: Forwarder copy cannot be read: " + utf8(home.copy("held").wstring()) + " ("),
              std::string::npos)
        << o.out;
    for (const char *name : {"big", "held"}) {
        o = home.tools({"remove", name});
        EXPECT_EQ(o.status, 0u) << o.err;
        EXPECT_NE(o.out.find("kept " + utf8(home.copy(name).wstring()) + ": cannot be compared with the forwarder"),
                  std::string::npos)
            << o.out;
    }
    CloseHandle(held);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(read_bytes(home.copy("held")), "somebody's program, open in an editor");
}

TEST(Install, AByteOrderMarkIsReportedAndSyncRemovesIt) {
    Home home("Bom");
    const std::string json = "{\"commands\": {\"hello\": {\"target\": \"tools/x.exe\"}}}\r\n";
    write_file(home.registry_path(), "\xEF\xBB\xBF" + json);
    fs::create_directories(home.forwarders());
    ASSERT_TRUE(CopyFileW(kiv_test::forwarder_exe().c_str(), home.copy("hello").c_str(), FALSE));
    EXPECT_EQ(home.forward("hello").status, 126u) << "the forwarder refuses the mark";
    auto o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out, utf8(home.registry_path().wstring()) +
                         ":1:1: the registry begins with a byte-order mark, which the forwarder refuses; "
                         "`kiv-tools sync` removes it\n");
    o = home.tools({"sync"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(home.registry(), json) << "every other byte kept";
    EXPECT_EQ(home.forward("hello").status, 0u);
}

void make_old(const fs::path &path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= 2ull * 3600 * 10000000; // two hours ago
    const FILETIME then{t.LowPart, t.HighPart};
    SetFileTime(h, nullptr, nullptr, &then);
    CloseHandle(h);
}

TEST(Install, SyncDeletesStaleTemporariesAndKeepsFreshOnes) {
    Home home("Leftovers");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    const fs::path stale_registry = home.registry_path().parent_path() / ".zul-write-0123456789abcdef.tmp";
    const fs::path stale_copy = home.forwarders() / ".zul-copy-0123456789abcdef.tmp";
    const fs::path fresh = home.registry_path().parent_path() / ".zul-write-fedcba9876543210.tmp";
    for (const fs::path &p : {stale_registry, stale_copy, fresh}) write_file(p, "half");
    make_old(stale_registry);
    make_old(stale_copy);
    auto o = home.tools({"check"});
    EXPECT_EQ(o.status, 0u) << "leftovers are no problem of the commands";
    for (const fs::path &p : {stale_registry, stale_copy})
        EXPECT_NE(o.out.find(utf8(p.wstring()) + ": left behind by an interrupted write"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(utf8(fresh.wstring())), std::string::npos) << "a writer may still be at work on it";
    o = home.tools({"sync"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_FALSE(fs::exists(stale_registry));
    EXPECT_FALSE(fs::exists(stale_copy));
    EXPECT_TRUE(fs::exists(fresh));
}

// A forwarder directory that cannot be listed may hold copies of any
// command: check and sync say so rather than see none. (The manager runs in
// this process, its listing call refused as Windows refuses a directory
// without the right to list it.)
TEST(Install, AForwarderDirectoryThatCannotBeListedIsAProblem) {
    Home home("Unlisted");
    ASSERT_EQ(home.tools({"add", "hello", "tools/x.exe"}).status, 0u);
    const kiv_tools::FindFirstCall saved = kiv_tools::set_find_first([](const wchar_t *, void *) -> void * {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    });
    kiv_tools::Invocation invocation;
    invocation.own_program = utf8(kiv_test::tools_exe());
    kiv_tools::Output check, sync;
    const int checked = kiv_tools::run_tools({"--home", utf8(home.root.wstring()), "check"}, invocation, check);
    const int synced = kiv_tools::run_tools({"--home", utf8(home.root.wstring()), "sync"}, invocation, sync);
    kiv_tools::set_find_first(saved);
    EXPECT_EQ(checked, 1) << check.out;
    EXPECT_NE(check.out.find("Cannot list the forwarder copies"), std::string::npos) << check.out;
    EXPECT_EQ(synced, 1) << sync.out;
    EXPECT_NE(sync.err.find(kiv_test::with_reason("cannot list the directory", ERROR_ACCESS_DENIED)), std::string::npos)
        << sync.err;
    zul_clear_error();
}

bool broken_counter(int64_t *) { return false; }

// Another manager holds the lock and the clock cannot be read: the wait still
// ends.
TEST(Install, TheLockWaitEndsWhenTheClockFails) {
    Home home("Clock");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const fs::path lock = home.registry_path().parent_path() / "state.lock";
    HANDLE held = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    zul_monotonic_now(); // the frequency is read once, before the counter breaks
    const zul::detail::ClockCalls saved = zul::detail::clock_set_calls({nullptr, broken_counter});
    std::string error;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        kiv_tools::Lock lock_file;
        error = kiv_tools::describe(lock_file.acquire(utf8(lock.wstring()), 300));
        done = true;
    });
    // A wait that never ends would hold the whole run: give up on it here.
    for (int i = 0; i < 1000 && !done; ++i) Sleep(10);
    const bool ended = done;
    zul::detail::clock_set_calls(saved);
    CloseHandle(held);
    if (!ended) {
        ADD_FAILURE() << "the lock wait did not end";
        std::fflush(stdout);
        ExitProcess(1);
    }
    waiter.join();
    EXPECT_NE(error.find("gave up waiting after 0.3 s"), std::string::npos) << error;
    zul_clear_error();
}

} // namespace
