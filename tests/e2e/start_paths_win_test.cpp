// The forwarder started through other spellings of its own path (the device
// namespace, 8.3 short names), and its command started under the ordinary
// path of exactly the file that was checked. Wine always tells a program its
// ordinary long path, so the spellings come in through the path module's
// replaceable calls; the command's start goes through the launch's.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/process.h>

#include "entry_run.h"
#include "fs/file_calls_win.h"
#include "fs/path_calls_win.h"
#include "harness.h"
#include "kiv.h"
#include "os/process_win.h"
#include "real_windows.h"
#include "resolve.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::utf8;

// A Home whose command `name` runs the echo target at tools/x.exe.
struct Home {
    fs::path root;
    fs::path forwarder;
    Home(const std::string &label, const std::string &name = "tool", const std::string &target = "tools/x.exe") {
        root = kiv_test::test_directory() / "start-paths" / label;
        clear();
        forwarder = (root / "data" / "cli-tools" / "forwarders" / (name + ".exe")).make_preferred();
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), forwarder));
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), root / "tools" / "x.exe"));
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE),
                                           root / "data" / "cli-tools" / "bin" / "x.exe"));
        std::string escaped;
        for (char c : target) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        kiv_test::write_file(root / "data" / "cli-tools" / "state.json",
                             "{\"commands\":{\"" + name + "\":{\"target\":\"" + escaped + "\"}}}");
    }
    // A run may leave a link behind, which goes without what it points at.
    void clear() const { zul_test::remove_tree(root.wstring()); }
    std::string path() const { return utf8(forwarder.wstring()); }
};

// What the path module's calls see and answer while a test runs.
struct PathFake {
    std::wstring module;      // the module path to tell; empty: the real one
    DWORD long_error = 0;     // GetLongPathNameW fails with this
    std::wstring fail_suffix; // opens of paths ending so fail ...
    DWORD open_error = 0;     // ... with this
    std::vector<std::wstring> opened;
    std::mutex lock;
};
PathFake *g_fake = nullptr;

DWORD WINAPI fake_module_file_name(HMODULE module, LPWSTR buffer, DWORD size) {
    if (g_fake->module.empty()) return GetModuleFileNameW(module, buffer, size);
    const std::wstring &path = g_fake->module;
    if (path.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

DWORD WINAPI fake_long_path_name(LPCWSTR path, LPWSTR buffer, DWORD size) {
    if (g_fake->long_error) {
        SetLastError(g_fake->long_error);
        return 0;
    }
    return GetLongPathNameW(path, buffer, size);
}

HANDLE WINAPI fake_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE template_file) {
    const std::wstring name(path);
    {
        std::lock_guard<std::mutex> hold(g_fake->lock);
        g_fake->opened.push_back(name);
    }
    const std::wstring &suffix = g_fake->fail_suffix;
    if (!suffix.empty() && name.size() >= suffix.size() && name.ends_with(suffix)) {
        SetLastError(g_fake->open_error);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path, access, share, security, disposition, flags, template_file);
}

// Puts the fake in for the life of the guard.
// The path module's calls and the file module's open for metadata (the
// forwarder's look at its own file), replaced together.
struct FakePaths {
    PathFake fake;
    zul::detail::PathCalls saved;
    zul::detail::CreateFileFn saved_stat_open;
    FakePaths() {
        g_fake = &fake;
        saved = zul::detail::path_set_calls({fake_module_file_name, fake_long_path_name, fake_create_file});
        saved_stat_open = std::exchange(zul::detail::file_metadata_open, fake_create_file);
    }
    ~FakePaths() {
        zul::detail::file_metadata_open = saved_stat_open;
        zul::detail::path_set_calls(saved);
        g_fake = nullptr;
    }
};

std::wstring device_form(const fs::path &path) { return L"\\\\?\\" + path.wstring(); }

struct Resolved {
    bool ok = false;
    std::string message;
    std::string physical_target;
    std::string command;
};

Resolved resolve_running() {
    kiv::Resolution r;
    Resolved out;
    out.ok = kiv::resolve(r);
    out.message = r.message ? r.message : "";
    out.physical_target = r.physical_target ? r.physical_target.get() : "";
    out.command = r.command_name ? r.command_name.get() : "";
    kiv::release(r);
    zul_clear_error();
    return out;
}

// Started through "\\?\C:\...", a forwarder sees its Home in that form, where
// Windows takes "/" and "." literally: the registry's targets and the Home's
// tool directories must still be found, and a spelling of a tool directory
// that passes the byte test must still be caught.
TEST(StartPaths, DeviceNamespaceModulePath) {
    const struct {
        const char *target;
        bool ok;
    } rows[] = {
        {"tools/x.exe", true},
        {"./tools/./x.exe", true},
        {"tools/sub/../x.exe", true},
        {"data/cli-tools\\bin/x.exe", false},
        {"data\\cli-tools/./bin/x.exe", false},
    };
    for (const auto &row : rows) {
        Home home("device", "tool", row.target);
        FakePaths paths;
        paths.fake.module = device_form(home.forwarder);
        const Resolved r = resolve_running();
        EXPECT_EQ(r.ok, row.ok) << row.target << ": " << r.message;
        if (row.ok) {
            EXPECT_TRUE(r.physical_target.ends_with("\\tools\\x.exe")) << r.physical_target;
        } else {
            EXPECT_EQ(r.message, kiv::kEscapes) << row.target;
        }
        for (const std::wstring &opened : paths.fake.opened)
            EXPECT_EQ(opened.find(L'/'), std::wstring::npos) << row.target << ": " << utf8(opened);
    }
}

// Only "file not found" and "path not found" say that a tool directory (or a
// manager's copy not installed yet) is absent; any other failure of the look
// could hide the target there, and fails the resolution.
TEST(StartPaths, LookupsThatFailOtherwiseThanAbsentFailClosed) {
    Home home("fail-closed");
    const struct {
        const wchar_t *suffix;
        DWORD error;
        bool self_may_be_absent;
        bool ok;
    } rows[] = {
        {L"\\data\\cli-tools\\bin", ERROR_FILE_NOT_FOUND, false, true},
        {L"\\data\\cli-tools\\bin", ERROR_PATH_NOT_FOUND, false, true},
        {L"\\data\\cli-tools\\bin", ERROR_INVALID_NAME, false, false},
        {L"\\data\\cli-tools\\bin", ERROR_ACCESS_DENIED, false, false},
        {L"\\data\\cli-tools\\forwarders", ERROR_INVALID_NAME, false, false},
        {L"\\forwarders\\tool.exe", ERROR_FILE_NOT_FOUND, true, true},
        {L"\\forwarders\\tool.exe", ERROR_INVALID_NAME, true, false},
        {L"\\forwarders\\tool.exe", ERROR_BAD_NETPATH, true, false},
    };
    for (const auto &row : rows) {
        FakePaths paths;
        paths.fake.fail_suffix = row.suffix;
        paths.fake.open_error = row.error;
        kiv::Resolution r;
        r.self_may_be_absent = row.self_may_be_absent;
        const std::string forwarder = home.path();
        const bool ok = kiv::locate_at(r, zul_strndup(forwarder.data(), forwarder.size())) && kiv::read_registry(r) &&
                        kiv::find_commands(r) && kiv::resolve_entry(r);
        EXPECT_EQ(ok, row.ok) << utf8(row.suffix) << " " << row.error;
        if (!row.ok) {
            EXPECT_STREQ(r.message, kiv::kMissing) << utf8(row.suffix) << " " << row.error;
            EXPECT_EQ(zul_error_native(zul_last_error()), row.error) << "the failed look is the Cause";
        }
        kiv::release(r);
        zul_clear_error();
    }
}

// Called by its 8.3 short name, a forwarder is told that name; its command is
// the one of its long name. A path without a long form is used as it is.
TEST(StartPaths, ShortModulePath) {
    Home home("short", "clang-format-tool");
    wchar_t short_form[MAX_PATH];
    const DWORD n = GetShortPathNameW(home.forwarder.c_str(), short_form, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    if (home.forwarder.wstring() == short_form) GTEST_SKIP() << "this volume gives no short names";
    FakePaths paths;
    paths.fake.module = short_form;
    Resolved r = resolve_running();
    EXPECT_TRUE(r.ok) << utf8(short_form) << ": " << r.message;
    EXPECT_EQ(r.command, "clang-format-tool");

    paths.fake.long_error = ERROR_ACCESS_DENIED; // a directory on the way cannot be listed
    r = resolve_running();
    EXPECT_EQ(r.message, kiv::kInvalidName) << "the short stem is the command name then";
    paths.fake.module = home.forwarder.wstring();
    r = resolve_running();
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.command, "clang-format-tool");
}

// The entry procedure runs in this process, its module path and the start of
// its command replaced; standard output and error go to pipes for the time of
// the run, and the command inherits them.
struct EntryRun {
    int status = -1;
    std::string out;
    std::string err;
};

EntryRun run_entry(std::vector<std::wstring> args) {
    EntryRun result;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        ADD_FAILURE() << "cannot make a pipe";
        return result;
    }
    const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE), saved_err = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, out_write);
    SetStdHandle(STD_ERROR_HANDLE, err_write);
    std::thread out_reader([&] { kiv_test::drain(out_read, result.out); });
    std::thread err_reader([&] { kiv_test::drain(err_read, result.err); });
    std::vector<wchar_t *> argv;
    for (std::wstring &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    result.status = kiv_forward_main(static_cast<int>(args.size()), argv.data());
    kiv_test::end_forwarder_run();
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    SetStdHandle(STD_ERROR_HANDLE, saved_err);
    CloseHandle(out_write);
    CloseHandle(err_write);
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    zul_clear_error();
    return result;
}

// What the launch asked CreateProcessW for, and a step to take just before.
struct CreateSeen {
    std::wstring application;
    std::wstring command_line;
    std::function<void()> before;
};
CreateSeen *g_create = nullptr;

BOOL WINAPI seen_create_process(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process,
                                LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    g_create->application = application ? application : L"";
    g_create->command_line = command_line ? command_line : L"";
    if (g_create->before) g_create->before();
    return CreateProcessW(application, command_line, process, thread, inherit, flags, environment, directory, startup,
                          info);
}

struct SeeCreate {
    CreateSeen seen;
    zul::detail::LaunchCalls saved;
    SeeCreate() {
        g_create = &seen;
        zul::detail::LaunchCalls calls = zul::detail::launch_calls();
        calls.create_process = seen_create_process;
        saved = zul::detail::launch_set_calls(calls);
    }
    ~SeeCreate() {
        zul::detail::launch_set_calls(saved);
        g_create = nullptr;
    }
};

// Windows tells a process the path it was started by: a command started
// through its "\\?\" physical path would see that form as its own. It is
// started under the ordinary form, which is also its first word.
TEST(StartPaths, CommandStartsUnderTheOrdinaryPath) {
    Home home("ordinary");
    FakePaths paths;
    paths.fake.module = device_form(home.forwarder);
    SeeCreate create;
    const EntryRun run = run_entry({L"tool", L"--exit", L"5"});
    EXPECT_EQ(run.status, 5) << run.err;
    const std::wstring expected = (home.root / "tools" / "x.exe").make_preferred().wstring();
    EXPECT_EQ(utf8(create.seen.application), utf8(expected));
    EXPECT_TRUE(create.seen.command_line.starts_with(expected + L" ")) << utf8(create.seen.command_line);
}

// The command's directory is swapped for a link to a program outside the Home
// between the check and the start (under wine the host makes the link; wine
// cannot): the program the child was made from is not the checked file, and
// the child is ended before it runs.
TEST(StartPaths, ADirectorySwappedForALinkStartsNothing) {
    Home home("swap");
    const fs::path outside = kiv_test::test_directory() / "start-paths" / "swap-outside";
    EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), outside / "x.exe"));
    const fs::path tools = home.root / "tools";
    const fs::path checked = home.root / "tools-checked";
    SeeCreate create;
    bool swapped = false;
    std::string why;
    create.seen.before = [&] {
        swapped = MoveFileW(tools.c_str(), checked.c_str()) &&
                  zul_test::make_links({{tools.wstring(), outside.wstring(), true}}, &why);
    };
    FakePaths paths;
    paths.fake.module = home.forwarder.wstring();
    const EntryRun run = run_entry({L"tool", L"--exit", L"5"});
    if (!swapped && !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(swapped) << "the directory could not be moved aside: error " << GetLastError();
    EXPECT_EQ(run.status, KIV_EXIT_FAILURE);
    EXPECT_EQ(
        kiv_test::unix_lines(run.err),
        "kiv: Command target escapes kiv Home: tools/x.exe\nkiv: Cause: process image is not the checked program\n");
    EXPECT_EQ(run.out, "") << "the program outside the Home never ran";
}

// On Windows a program is told the path it was started by: started through
// "\\?\C:\...", the forwarder finds its Home, registry and command as
// through the ordinary path, still refuses a spelling of a tool directory,
// and its command sees its ordinary path as its own.
TEST(StartPaths, StartedThroughTheDeviceNamespace) {
    ZUL_SKIP_UNDER_WINE("it tells a program its ordinary long path whatever path started it "
                        "(DeviceNamespaceModulePath stands the form in)");
    const struct {
        const char *label;
        const char *target;
        bool ok;
    } rows[] = {
        {"plain", "tools/x.exe", true},
        {"dots", "./tools/./x.exe", true},
        {"dot-dot", "tools/sub/../x.exe", true},
        {"bin", "data/cli-tools\\bin/x.exe", false},
        {"bin-dot", "data\\cli-tools/./bin/x.exe", false},
    };
    for (const auto &row : rows) {
        Home home(std::string("device-started-") + row.label, "tool", row.target);
        const kiv_test::Outcome o = kiv_test::run(device_form(home.forwarder), {L"--exit", L"5"}, L"tool");
        const std::string started = utf8(device_form(home.forwarder));
        if (row.ok) {
            EXPECT_EQ(o.status, 5u) << row.target << ", started as " << started << ": " << o.err;
            const std::string own = utf8((home.root / "tools" / "x.exe").make_preferred().wstring());
            EXPECT_NE(kiv_test::unix_lines(o.out).find("  [0] " + own + "\n"), std::string::npos)
                << "the command's first word is its ordinary path: " << o.out;
        } else {
            EXPECT_EQ(o.status, 126u) << row.target << ": " << o.out;
            EXPECT_EQ(o.err.rfind(std::string("kiv: ") + kiv::kEscapes, 0), 0u) << row.target << ": " << o.err;
        }
    }
}

// On Windows a program started by its 8.3 short name is told that name: the
// forwarder finds its command by its long name.
TEST(StartPaths, StartedByItsShortName) {
    ZUL_SKIP_UNDER_WINE("it tells a program its long path whatever path started it (ShortModulePath stands the "
                        "short name in)");
    Home home("short-started", "clang-format-tool");
    wchar_t short_form[MAX_PATH];
    const DWORD n = GetShortPathNameW(home.forwarder.c_str(), short_form, MAX_PATH);
    ASSERT_GT(n, 0u) << "GetShortPathNameW failed: error " << GetLastError();
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    if (home.forwarder.filename().wstring() == fs::path(short_form).filename().wstring())
        GTEST_SKIP() << "the volume of " << home.path()
                     << " makes no 8.3 names (fsutil 8dot3name query shows the setting; it is often off but for the "
                        "system drive)";
    const kiv_test::Outcome o = kiv_test::run(short_form, {L"--exit", L"6"});
    EXPECT_EQ(o.status, 6u) << "started as " << utf8(short_form) << ": " << o.err;
    EXPECT_EQ(o.err, "");
}

} // namespace
