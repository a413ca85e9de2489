// Copies of the built forwarder running their commands: the child's argument
// vector, limits, the depth guard, exit codes, the program that was checked,
// batch targets, the Job around the tree, Ctrl+C and the console handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zul/errors.h>
#include <zul/process.h>

#include "harness.h"
#include "kiv.h"
#include "real_windows.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::alive;
using kiv_test::copy_program;
using kiv_test::end;
using kiv_test::gone_within;
using kiv_test::utf8;
using kiv_test::write_file;

constexpr const char *kForwarders = "data/cli-tools/forwarders";

std::string json_string(const std::string &text) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

fs::path test_root() { return kiv_test::test_directory() / "launch-homes"; }

// A Home with the command "tool": the forwarder copy, the echo target at
// tools/x.exe, and a registry entry with the given "args" JSON (none when
// empty).
struct Home {
    fs::path root;
    fs::path forwarder;
    explicit Home(const std::string &label, const std::string &args_json = "",
                  const std::string &target = "tools/x.exe") {
        root = test_root() / label;
        fs::remove_all(root);
        forwarder = (root / kForwarders / "tool.exe").make_preferred();
        EXPECT_TRUE(copy_program(kiv_test::forwarder_exe(), forwarder));
        EXPECT_TRUE(copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), root / "tools" / "x.exe"));
        std::string entry = "{\"target\":" + json_string(target);
        if (!args_json.empty()) entry += ",\"args\":" + args_json;
        write_file(root / "data/cli-tools/state.json", "{\"commands\":{\"tool\":" + entry + "}}}");
    }
    kiv_test::Outcome run(const std::vector<std::wstring> &args) const {
        return kiv_test::run(forwarder.wstring(), args);
    }
};

std::string json_array(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

// The argument lines the echo target printed, [1] onwards.
std::vector<std::string> received(const std::string &text) {
    const std::string out = kiv_test::unix_lines(text);
    std::vector<std::string> args;
    size_t pos = 0;
    for (int i = 1;; ++i) {
        const std::string tag = "  [" + std::to_string(i) + "] ";
        pos = out.find(tag, pos);
        if (pos == std::string::npos) break;
        pos += tag.size();
        // An argument may hold line feeds: it runs to the next tag or the depth line.
        size_t end = out.find("\n  [" + std::to_string(i + 1) + "] ", pos);
        if (end == std::string::npos) end = out.rfind("\ndepth: ");
        args.push_back(out.substr(pos, end - pos));
    }
    return args;
}

std::string depth_seen(const std::string &text) {
    const std::string out = kiv_test::unix_lines(text);
    const size_t at = out.rfind("depth: ");
    return at == std::string::npos ? "?" : out.substr(at + 7, out.find('\n', at) - at - 7);
}

TEST(ForwardedLaunch, PrefixThenOwnArgumentsByteForByte) {
    const std::vector<std::string> tricky = {
        "",          "two words",  "quote\"inside",     "back\\slash\\",           "a\\\"b",       "%PATH%", "^&|<>()",
        "tab\there", "line\nfeed", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80 beyond", "trailing\\\\",
    };
    Home home("tricky", json_array(tricky));
    std::vector<std::wstring> own;
    for (const std::string &t : tricky) own.push_back(kiv_test::wide(t));
    const kiv_test::Outcome o = home.run(own);
    ASSERT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0u);
    std::vector<std::string> expected = tricky;
    expected.insert(expected.end(), tricky.begin(), tricky.end());
    EXPECT_EQ(received(o.out), expected);
}

TEST(ForwardedLaunch, PrefixAndOwnInOrder) {
    Home with("order", "[\"-m\",\"tool\"]");
    kiv_test::Outcome o = with.run({L"x", L"y"});
    EXPECT_EQ(received(o.out), (std::vector<std::string>{"-m", "tool", "x", "y"}));
    Home without("no-args");
    o = without.run({L"x", L"y"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(received(o.out), (std::vector<std::string>{"x", "y"}));
}

TEST(ForwardedLaunch, Limits) {
    const std::string bad = "kiv: Invalid command argument prefix: tools/x.exe\n";
    const std::vector<std::string> p64(64, "p"), p65(65, "p");
    {
        // A program takes the caller's words as typed, however many.
        Home h("p64", json_array(p64));
        EXPECT_EQ(h.run({}).status, 0u);
        const kiv_test::Outcome all = h.run(std::vector<std::wstring>(2000, L"a"));
        EXPECT_EQ(all.status, 0u) << all.err;
        EXPECT_EQ(received(all.out).size(), 2064u);
    }
    {
        // A batch program's words are passed one by one, at most 1024 in all.
        Home h("p64-batch", json_array(p64), "tools/run.cmd");
        write_file(h.root / "tools/run.cmd", "@exit /b 3\r\n");
        const kiv_test::Outcome all = h.run(std::vector<std::wstring>(960, L"a"));
        EXPECT_EQ(all.status, 3u) << all.err;
        const kiv_test::Outcome over = h.run(std::vector<std::wstring>(961, L"a"));
        EXPECT_EQ(over.err, "kiv: Invalid command argument prefix: tools/run.cmd\n");
        EXPECT_EQ(over.status, 126u);
        Home bare("batch-1025", "", "tools/run.cmd");
        write_file(bare.root / "tools/run.cmd", "@exit /b 3\r\n");
        EXPECT_EQ(bare.run(std::vector<std::wstring>(1024, L"a")).status, 3u);
        const kiv_test::Outcome many = bare.run(std::vector<std::wstring>(1025, L"a"));
        EXPECT_EQ(many.err, "kiv: Too many command arguments\n");
        EXPECT_EQ(many.status, 126u);
    }
    {
        Home h("p65", json_array(p65));
        const kiv_test::Outcome o = h.run({});
        EXPECT_EQ(o.err, bad) << "no Cause line: nothing in the runtime failed";
        EXPECT_EQ(o.status, 126u);
    }
    {
        // Two-byte characters keep the command line within what a process takes.
        std::string big;
        for (int i = 0; i < 16384; ++i) big += "\xC3\xA9";
        Home fits("prefix-32768", json_array({big}));
        const kiv_test::Outcome o = fits.run({});
        EXPECT_EQ(o.status, 0u) << o.err;
        ASSERT_EQ(received(o.out).size(), 1u);
        EXPECT_EQ(received(o.out)[0], big);
        Home over("prefix-32769", json_array({big + "x"}));
        EXPECT_EQ(over.run({}).err, bad);
    }
    const struct {
        const char *args, *cause;
    } refused[] = {{"null", ""},
                   {"{}", ""},
                   {"[1]", "kiv: Cause: value has an incompatible type\n"},
                   {"[\"a\",null]", "kiv: Cause: value has an incompatible type\n"}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.args);
        Home h("bad-args", r.args);
        const kiv_test::Outcome o = h.run({});
        EXPECT_EQ(o.err, bad + r.cause);
        EXPECT_EQ(o.status, 126u);
    }
    {
        // A batch program's words go through UTF-8 and must be valid.
        Home h("surrogate", "", "tools/run.cmd");
        write_file(h.root / "tools/run.cmd", "@exit /b 3\r\n");
        const kiv_test::Outcome o = h.run({L"fine", std::wstring(L"half") + wchar_t(0xD800)});
        EXPECT_EQ(o.err, "kiv: Invalid Unicode argument or out of memory: tools/run.cmd\n");
        EXPECT_EQ(o.status, 126u);
    }
}

struct DepthScope {
    explicit DepthScope(const wchar_t *value) { SetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", value); }
    ~DepthScope() { SetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", nullptr); }
};

TEST(ForwardedLaunch, DepthGuard) {
    Home h("depth");
    const struct {
        const wchar_t *set;
        const char *child;
    } accepted[] = {{nullptr, "1"}, {L"", "1"}, {L"0", "1"}, {L"3", "4"}, {L"03", "4"}};
    for (const auto &c : accepted) {
        DepthScope depth(c.set);
        const kiv_test::Outcome o = h.run({});
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(depth_seen(o.out), c.child);
    }
    for (const wchar_t *refused : {L"4", L"99", L"100", L"-1", L"a", L" 1", L"1 "}) {
        DepthScope depth(refused);
        const kiv_test::Outcome o = h.run({});
        EXPECT_EQ(o.err, "kiv: Recursive command forwarding refused: tools/x.exe\n") << utf8(refused);
        EXPECT_EQ(o.status, 126u);
        EXPECT_EQ(o.out, "");
    }
    // A depth that cannot be read (not UTF-16) counts as 0.
    DepthScope unreadable(L"\xD800");
    const kiv_test::Outcome o = h.run({});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(depth_seen(o.out), "1");
}

// Five Homes, each inside the one before, whose commands forward to the next
// one's forwarder: the fifth forwarder sees depth 4 and stops the chain.
TEST(ForwardedLaunch, ChainsOfForwardersStop) {
    const fs::path top = test_root() / "chain";
    fs::remove_all(top);
    fs::path home = top;
    const std::string next = "h/data/cli-tools/forwarders/tool.exe";
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(copy_program(kiv_test::forwarder_exe(), home / kForwarders / "tool.exe"));
        write_file(home / "data/cli-tools/state.json",
                   "{\"commands\":{\"tool\":{\"target\":" + json_string(next) + "}}}");
        home /= "h";
    }
    ASSERT_TRUE(copy_program(kiv_test::forwarder_exe(), home / kForwarders / "tool.exe"));
    const kiv_test::Outcome o = kiv_test::run((top / kForwarders / "tool.exe").make_preferred().wstring(), {});
    EXPECT_EQ(o.err, "kiv: Recursive command forwarding refused: " + next + "\n");
    EXPECT_EQ(o.status, 126u);
}

TEST(ForwardedLaunch, ExitCodesPassThrough) {
    Home h("exit-codes");
    for (const wchar_t *code : {L"0", L"3", L"255", L"256", L"300", L"0x80000000", L"0xC0000005"}) {
        const kiv_test::Outcome o = h.run({L"--exit", code});
        EXPECT_EQ(o.status, static_cast<DWORD>(std::wcstoul(code, nullptr, 0))) << utf8(code);
        EXPECT_EQ(o.err, "");
    }
}

// The checked file is the one started: an extensionless target beside an
// .exe of the same stem (here a forwarder copy, which would complain).
TEST(ForwardedLaunch, ExtensionlessTargetRunsItself) {
    Home h("extensionless", "", "tools/x");
    ASSERT_TRUE(copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), h.root / "tools" / "x"));
    ASSERT_TRUE(copy_program(kiv_test::forwarder_exe(), h.root / "tools" / "x.exe"));
    const kiv_test::Outcome o = h.run({L"--exit", L"5"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 5u);
    EXPECT_NE(o.out.find("target received"), std::string::npos);
}

// A launch the system refuses: the Cause line says why, with the system's
// own number and text (Windows says "%1 is not a valid Win32 application.",
// wine "Bad EXE format for %1."). The first line stays as it was.
TEST(ForwardedLaunch, ACauseFromTheSystemSaysWhy) {
    Home h("not-a-program", "", "tools/bad.exe");
    write_file(h.root / "tools/bad.exe", "this is no program");
    const kiv_test::Outcome o = h.run({});
    EXPECT_EQ(o.status, 126u);
    EXPECT_EQ(o.err, "kiv: Cannot start command program: tools/bad.exe\nkiv: Cause: " +
                         kiv_test::with_reason("process could not be started", ERROR_BAD_EXE_FORMAT) + "\n");
}

TEST(ForwardedLaunch, BatchTargets) {
    Home h("batch", "", "tools/run.cmd");
    write_file(h.root / "tools/run.cmd", "@echo off\r\necho 1=[%1]\r\necho 2=[%2]\r\nexit /b 7\r\n");
    kiv_test::Outcome o = h.run({L"plain", L"words"});
    EXPECT_EQ(o.status, 7u) << o.err;
    EXPECT_NE(o.out.find("1=[plain]"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("2=[words]"), std::string::npos) << o.out;

    o = h.run({L"x&echo INJECTED", L"a|b"});
    EXPECT_EQ(o.status, 7u) << o.err;
    EXPECT_NE(o.out.find("1=[\"x&echo INJECTED\"]"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("\nINJECTED"), std::string::npos) << o.out;

    for (const wchar_t *refused : {L"say \"hi\"", L"%PATH%", L"wow!"}) {
        o = h.run({refused});
        EXPECT_EQ(o.err, "kiv: Cannot start command program: tools/run.cmd\n"
                         "kiv: Cause: batch program arguments cannot be passed safely\n");
        EXPECT_EQ(o.status, 126u);
        EXPECT_EQ(o.out, "");
    }
}

DWORD number_after(const std::string &out, const std::string &tag) {
    const size_t at = out.find(tag);
    return at == std::string::npos ? 0 : static_cast<DWORD>(std::strtoul(out.c_str() + at + tag.size(), nullptr, 10));
}

TEST(ForwardedJob, GrandchildOfANormalEndSurvives) {
    Home h("grandchild-survives");
    const std::wstring echo = (h.root / "tools" / "x.exe").make_preferred().wstring();
    const kiv_test::Outcome o = h.run({L"--spawn", echo, L"--exit", L"9"});
    EXPECT_EQ(o.status, 9u) << o.err;
    const DWORD grandchild = number_after(o.out, "spawned ");
    ASSERT_NE(grandchild, 0u) << o.out;
    EXPECT_TRUE(alive(grandchild)) << "the released Job must not end what the child left running";
    end(grandchild);
}

// Starts the Home's forwarder with the given arguments, its output and error
// into one pipe whose read end comes back.
bool start_forwarder(const Home &h, const std::wstring &arguments, PROCESS_INFORMATION &pi, HANDLE &read) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"tool " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const bool started =
        CreateProcessW(h.forwarder.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write);
    if (!started) CloseHandle(read);
    return started;
}

// A forwarder ended from outside takes the child's whole tree with it.
TEST(ForwardedJob, KilledForwarderEndsTheTree) {
    Home h("killed");
    const std::wstring echo = (h.root / "tools" / "x.exe").make_preferred().wstring();
    HANDLE read = nullptr;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start_forwarder(h, L"--spawn " + kiv_test::quote_argument(echo) + L" --sleep 60000", pi, read));
    std::string out;
    char buffer[512];
    DWORD n = 0;
    while (number_after(out, "spawned ") == 0 && ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n)
        out.append(buffer, n);
    const DWORD child = number_after(out, "pid: ");
    const DWORD grandchild = number_after(out, "spawned ");
    ASSERT_NE(child, 0u) << out;
    ASSERT_NE(grandchild, 0u) << out;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    EXPECT_TRUE(gone_within(child, 5000)) << "kill on close ends the child";
    EXPECT_TRUE(gone_within(grandchild, 5000)) << "and the grandchild";
    end(child);
    end(grandchild);
    CloseHandle(read);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(ForwardedJob, HelpersMayBreakAway) {
    Home h("breakaway");
    const std::wstring echo = (h.root / "tools" / "x.exe").make_preferred().wstring();
    const kiv_test::Outcome o = h.run({L"--spawn-breakaway", echo, L"--exit", L"4"});
    EXPECT_EQ(o.status, 4u) << o.err;
    const DWORD helper = number_after(o.out, "spawned ");
    EXPECT_NE(helper, 0u) << "a helper that asks to leave the Job may: " << o.out;
    end(helper);
}

TEST(ForwardedInterrupt, ConsoleHandler) {
    // No command is running: a close, logoff or shutdown has nothing to wait for.
    const struct {
        unsigned long event;
        bool handled; // the forwarder keeps running
        bool marked;  // the Job stays armed
    } events[] = {{0, true, true},   {1, true, true},  {2, false, true}, {3, false, false},
                  {4, false, false}, {5, false, true}, {6, false, true}, {7, false, false}};
    for (const auto &e : events) {
        kiv_interrupt_pending = 0;
        EXPECT_EQ(kiv_console_handler(e.event) != 0, e.handled) << e.event;
        EXPECT_EQ(kiv_interrupt_pending, e.marked ? 1u : 0u) << e.event;
    }
    kiv_interrupt_pending = 0;
}

zul_process *start_echo(const std::vector<const char *> &args) {
    const std::string echo = kiv_test::utf8(kiv_test::built(KIV_ECHO_TARGET_EXE));
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = echo.c_str();
    c.args = args.data();
    c.arg_count = args.size();
    c.new_group = 0;
    c.stdout_mode = ZUL_STDIO_NULL;
    return zul_process_spawn(&c);
}

// At a close the command gets the event too and may take its time over it:
// the handler lets it end before the forwarder ends, and with it the Job.
TEST(ForwardedInterrupt, CloseLetsTheCommandEndFirst) {
    zul_process *child = start_echo({"--sleep", "700"});
    ASSERT_NE(child, nullptr) << zul_error_message(zul_last_error());
    kiv::watch_command(child);
    EXPECT_EQ(kiv_console_handler(CTRL_CLOSE_EVENT), FALSE);
    EXPECT_EQ(zul_process_state(child), 1u) << "the command ended before the handler gave the forwarder up";
    kiv::watch_command(nullptr);
    zul_process_release(child);
    kiv_interrupt_pending = 0;
}

// ... but not for longer than Windows allows a process to take over a close.
TEST(ForwardedInterrupt, CloseWaitsOnlySoLong) {
    zul_process *child = start_echo({"--sleep", "60000"});
    ASSERT_NE(child, nullptr) << zul_error_message(zul_last_error());
    kiv::watch_command(child);
    EXPECT_EQ(kiv_console_handler(CTRL_SHUTDOWN_EVENT), FALSE);
    EXPECT_EQ(zul_process_state(child), 0u);
    kiv::watch_command(nullptr);
    zul_process_kill(child);
    zul_process_release(child);
    kiv_interrupt_pending = 0;
}

// Reads the pipe to its end into out, under lock, on a thread of its own.
std::thread collect(HANDLE read, std::string &out, std::mutex &lock) {
    return std::thread([read, &out, &lock] {
        char buffer[512];
        DWORD n = 0;
        while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n) {
            std::lock_guard<std::mutex> hold(lock);
            out.append(buffer, n);
        }
    });
}

// A run of the Home's command "--spawn ECHO" plus `arguments`: once the
// command has said "ready", interrupt() acts; the forwarder then has 30
// seconds to end. What came out, the forwarder's status, and the process the
// command left running (ended by now, whatever the test found).
struct Interrupted {
    bool ready = false;
    bool ended = false;
    DWORD status = 0;
    std::string text;
    DWORD grandchild = 0;
    bool grandchild_gone = false;
};

Interrupted interrupt_run(const Home &h, const std::wstring &arguments, const std::function<bool()> &interrupt) {
    Interrupted r;
    const std::wstring echo = (h.root / "tools" / "x.exe").make_preferred().wstring();
    HANDLE read = nullptr;
    PROCESS_INFORMATION pi{};
    if (!start_forwarder(h, L"--spawn " + kiv_test::quote_argument(echo) + L" " + arguments, pi, read)) {
        ADD_FAILURE() << "cannot start the forwarder: error " << GetLastError();
        return r;
    }
    std::string out;
    std::mutex lock;
    std::thread reader = collect(read, out, lock);
    const auto seen = [&](const char *what) {
        std::lock_guard<std::mutex> hold(lock);
        return out.find(what) != std::string::npos;
    };
    for (int i = 0; i < 3000 && !r.ready && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; ++i) {
        r.ready = seen("ready");
        if (!r.ready) Sleep(10);
    }
    if (r.ready) r.ended = interrupt() && WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
    if (!r.ended) TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    reader.join();
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(read);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.text = kiv_test::unix_lines(out);
    r.grandchild = number_after(r.text, "spawned ");
    r.grandchild_gone = r.grandchild && gone_within(r.grandchild, 5000);
    if (r.grandchild) end(r.grandchild);
    return r;
}

// A console gives Ctrl+C to every process attached to it; under wine a
// SIGINT arrives at a Windows process's handlers as Ctrl+C, so one sent to the
// forwarder and to its command stands in for the key. The command sees Ctrl+C
// itself (not a Break made of it), starts with Ctrl+C enabled (no process
// group of its own), the forwarder exits with its status, and what the command
// left running ends with the forwarder.
TEST(ForwardedInterrupt, CtrlCReachesTheCommandItself) {
    if (!zul_test::under_wine())
        GTEST_SKIP() << "the host's SIGINT stands in for the key under wine only; on Windows "
                        "CtrlCAndCtrlBreakInAConsoleOfItsOwn presses them";
    Home h("interrupt");
    // Both command lines carry the marker; the grandchild's does not.
    const std::string marker = "kiv-interrupt-" + std::to_string(GetCurrentProcessId());
    // The pattern's brackets keep the shell's own command line from matching.
    const std::string pattern = marker.substr(0, marker.size() - 1) + "[" + marker.back() + "]";
    const Interrupted r = interrupt_run(h, L"--wait-interrupt 30000 " + kiv_test::wide(marker), [&] {
        return kiv_test::host_shell("for p in /proc/[0-9]*; do grep -qa '" + pattern +
                                        "' $p/cmdline 2>/dev/null && kill -INT ${p#/proc/}; done",
                                    [] { return true; });
    });
    ASSERT_TRUE(r.ready) << r.text;
    EXPECT_TRUE(r.ended) << "the interrupt ended the run: " << r.text;
    EXPECT_NE(r.text.find("event: ctrl-c\n"), std::string::npos) << r.text;
    EXPECT_EQ(r.status, 42u) << "the forwarder lived on and passed the command's own status on: " << r.text;
    EXPECT_EQ(number_after(r.text, "console flags: ") & 1, 0u) << "Ctrl+C is enabled in the command: " << r.text;
    ASSERT_NE(r.grandchild, 0u) << r.text;
    EXPECT_TRUE(r.grandchild_gone) << "after an interrupt the armed Job ends what the command left";
}

// On Windows the keys themselves: Ctrl+C and Ctrl+Break, generated by
// GenerateConsoleCtrlEvent in a console of the test's own that the forwarder
// and its command share, reach the command as the key that was pressed; the
// forwarder lives on, passes the command's status on, and what the command
// left running ends with it.
TEST(ForwardedInterrupt, CtrlCAndCtrlBreakInAConsoleOfItsOwn) {
    ZUL_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent reaches no other process there");
    const struct {
        DWORD event;
        const char *name;
        DWORD status;
    } keys[] = {{CTRL_C_EVENT, "ctrl-c", 42}, {CTRL_BREAK_EVENT, "ctrl-break", 43}};
    zul_test::OwnConsole console;
    ASSERT_TRUE(console.made) << "AllocConsole failed: Windows error " << console.error;
    for (const auto &key : keys) {
        SCOPED_TRACE(key.name);
        Home h(std::string("console-") + key.name);
        DWORD sent = 0;
        const Interrupted r = interrupt_run(h, L"--wait-interrupt 30000", [&] {
            const bool ok = GenerateConsoleCtrlEvent(key.event, 0);
            sent = ok ? 0 : GetLastError();
            return ok;
        });
        ASSERT_TRUE(r.ready) << "the command never said it was ready: " << r.text;
        EXPECT_EQ(sent, 0u) << "GenerateConsoleCtrlEvent failed";
        EXPECT_TRUE(r.ended) << "the forwarder was still running 30 s after " << key.name << "; it printed: " << r.text;
        EXPECT_NE(r.text.find(std::string("event: ") + key.name + "\n"), std::string::npos)
            << "what the command was told: " << r.text;
        EXPECT_EQ(r.status, key.status) << "the forwarder passes the command's status on: " << r.text;
        EXPECT_EQ(number_after(r.text, "console flags: ") & 1, 0u) << "Ctrl+C is enabled in the command: " << r.text;
        ASSERT_NE(r.grandchild, 0u) << r.text;
        EXPECT_TRUE(r.grandchild_gone) << "after " << key.name << " the armed Job ends what the command left";
    }
}

// On Windows a console that closes: the forwarder and its command run in a
// pseudoconsole of the test's, which the test closes as a terminal closes a
// tab. Both get the close event; the command's handling (1.5 s here) runs to
// its end before the forwarder ends, and with it the Job.
TEST(ForwardedInterrupt, AClosingConsoleLetsTheCommandFinishItsHandling) {
    ZUL_SKIP_UNDER_WINE("its consoles send no close event to the programs in them");
    using CreatePseudoConsoleFn = HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, void **);
    using ClosePseudoConsoleFn = void(WINAPI *)(void *);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto create_console = reinterpret_cast<CreatePseudoConsoleFn>(
        reinterpret_cast<void *>(GetProcAddress(kernel, "CreatePseudoConsole")));
    const auto close_console =
        reinterpret_cast<ClosePseudoConsoleFn>(reinterpret_cast<void *>(GetProcAddress(kernel, "ClosePseudoConsole")));
    if (!create_console || !close_console)
        GTEST_SKIP() << "this Windows has no pseudoconsoles (Windows 10 1809 and later have them)";

    Home h("console-close");
    const std::wstring handled = (h.root / "handled.txt").make_preferred().wstring();
    HANDLE console_in = nullptr, feed = nullptr, console_out = nullptr, shown = nullptr;
    ASSERT_TRUE(CreatePipe(&console_in, &feed, nullptr, 0) && CreatePipe(&shown, &console_out, nullptr, 0));
    void *console = nullptr;
    const HRESULT made = create_console(COORD{80, 25}, console_in, console_out, 0, &console);
    CloseHandle(console_in);
    CloseHandle(console_out);
    ASSERT_EQ(made, S_OK) << "CreatePseudoConsole failed";
    // What the console draws must be read, or it stops when its pipe is full.
    std::thread drawn([&] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(shown, buffer, sizeof buffer, &n, nullptr) && n) {
        }
    });

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
    constexpr DWORD_PTR kPseudoConsole = 0x00020016; // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
    ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, kPseudoConsole, console, sizeof console, nullptr, nullptr));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = write;
    si.StartupInfo.hStdError = write;
    si.lpAttributeList = list;
    const std::wstring echo = (h.root / "tools" / "x.exe").make_preferred().wstring();
    std::wstring line = L"tool --spawn " + kiv_test::quote_argument(echo) + L" --close-handling 1500 " +
                        kiv_test::quote_argument(handled);
    PROCESS_INFORMATION pi{};
    const bool started = CreateProcessW(h.forwarder.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD start_error = GetLastError();
    CloseHandle(write);
    DeleteProcThreadAttributeList(list);
    std::string out;
    std::mutex lock;
    std::thread reader = collect(read, out, lock);
    const auto text = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return kiv_test::unix_lines(out);
    };
    bool ready = false;
    for (int i = 0; started && i < 3000 && !ready && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; ++i) {
        ready = text().find("ready") != std::string::npos;
        if (!ready) Sleep(10);
    }
    // Closing may wait for the programs in the console to end.
    std::thread closing([&] { close_console(console); });
    const bool ended = started && WaitForSingleObject(pi.hProcess, 15000) == WAIT_OBJECT_0;
    if (started && !ended) TerminateProcess(pi.hProcess, 1);
    closing.join();
    drawn.join();
    CloseHandle(feed);
    CloseHandle(shown);
    if (started) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    reader.join();
    CloseHandle(read);
    ASSERT_TRUE(started) << "cannot start the forwarder in a pseudoconsole: Windows error " << start_error;
    ASSERT_TRUE(ready) << "the command never said it was ready: " << text();
    EXPECT_TRUE(ended) << "the forwarder was still running 15 s after its console closed: " << text();
    const DWORD command = number_after(text(), "pid: ");
    EXPECT_TRUE(command && gone_within(command, 5000)) << "the command ended with its console";
    std::ifstream file{fs::path(handled)};
    std::string written;
    std::getline(file, written);
    EXPECT_EQ(written, "handled") << "the command's close handling was cut short; it printed: " << text();
    if (command) end(command);
    if (const DWORD grandchild = number_after(text(), "spawned ")) end(grandchild);
}

} // namespace
