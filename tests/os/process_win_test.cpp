// Launching and supervising real children under Windows: exact arguments,
// environment blocks, standard streams and inheritance, program search,
// batch programs, exit codes, stop requests, and every launch failure through
// the replaceable calls.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/file.h>
#include <zul/process.h>

#include "build_files_win.h"
#include "core/alloc_internal.h"
#include "fs/file_calls_win.h"
#include "os/process_internal.h"
#include "os/process_win.h"
#include "real_windows.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// UTF-8, as the runtime takes paths: the test may stand in a directory whose
// name is not ASCII.
std::string narrow(const std::wstring &w) {
    // A length of -1 makes the count include the terminating null, so the string is one shorter
    // than n: "é" gives n = 3 and a string of 2 bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    // n is 1 for an empty string and 0 on failure; both give an empty result. The second call also
    // writes the terminator, which lands on the null that std::string keeps after its last
    // character.
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Returns a reference to a static string, so the c_str() that child() stores in a configuration
// stays valid for the whole test run.
const std::string &child_exe() {
    static const std::string path = zul_test::build_file_utf8(ZUL_TEST_CHILD_EXE);
    return path;
}

// What run() brings back. It has already released the process, so the pointer only tells whether
// the spawn succeeded and must not be used again. The -2 in waited is none of the results the
// tests see from a wait (0 ended, 1 still running, -1 error), so a failed spawn cannot pass for a
// finished child.
struct ChildRun {
    zul_process *process = nullptr;
    int waited = -2;
    zul_exit_status status{};
    std::string out;
};

// Reads until the pipe breaks, which happens only once every write end is closed. The caller must
// therefore close its own write end first, or this blocks for ever.
std::string drain(HANDLE h) {
    std::string s;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n) s.append(buffer, n);
    return s;
}

// Spawns with standard output into a pipe of ours, reads it to the end and
// waits for the child.
ChildRun run(zul_process_config c) {
    // The configuration comes in by value, so the pipe handle set below does not reach the
    // caller's copy. Tests can change one configuration and run it again; with a reference, the
    // second run would find the closed handle of the first.
    ChildRun r;
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) return r;
    // Only the default is redirected. A test that chose another mode for standard output keeps it,
    // and out then stays empty.
    if (c.stdout_mode == ZUL_STDIO_INHERIT) {
        c.stdout_mode = ZUL_STDIO_HANDLE;
        c.stdout_handle = write;
    }
    r.process = zul_process_spawn(&c);
    // The child has its own copy of the write end by now. If this one stayed open, drain() would
    // not see the end of the output after the child exits.
    CloseHandle(write);
    if (r.process) {
        // Reading comes before waiting: a child that fills the pipe blocks until somebody reads,
        // so waiting first could hang both sides. The release comes last because the status is
        // read from the record.
        r.out = drain(read);
        r.waited = zul_process_wait_forever(r.process);
        zul_process_status(r.process, &r.status);
        zul_process_release(r.process);
    }
    CloseHandle(read);
    return r;
}

// The configuration borrows the vector's storage, so args must outlive it and must not grow after
// this call. Taking a non-const reference keeps a temporary vector from being passed.
zul_process_config child(std::vector<const char *> &args) {
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = child_exe().c_str();
    c.args = args.data();
    c.arg_count = args.size();
    return c;
}

// Splits at line feeds and drops one carriage return before each, so "1=[one]\r\n2=[two]\r\n"
// gives two entries. Text after the last line feed is left out.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1) {
        std::string line = text.substr(start, i - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul_test::expect_last_error("zul.process", code, reason, operation, message);
}

// Clears what an earlier run left under the same name before creating the folder. A missing folder
// is no failure of the removal, but failing to create one throws. Each test uses a name of its
// own, since the call wipes the folder.
fs::path temp_dir(const char *name) {
    fs::path dir = fs::temp_directory_path() / (std::string("zul-process-") + name);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

// Windows hands a child one command line, which the child's own runtime splits into words again,
// so the launch must quote what that splitting would change. The hard cases are backslashes before
// a quote or at the end of a quoted word, where a backslash stops being literal.
TEST(ProcessLaunch, ArgumentsArriveByteForByte) {
    zul_test::CleanError clean;
    const char *tricky[] = {
        "",
        "plain",
        "two words",
        "tab\there",
        "quote\"inside",
        "\"",
        "back\\slash",
        "a\\\"b",
        "end\\",
        "end\\\\",
        "run\\\\\\\"x",
        "cr\rnospace",
        "line\nfeed",
        "%PATH%",
        "^&|<>()",
        "\xC3\xA9t\xC3\xA9",
        "\xF0\x9F\x98\x80 beyond",
        "  ",
        "\\\\server\\share\\",
    };
    // "args" is the word that selects what the child does, and the child prints it back too, hence
    // the "[args]" line in the expected output.
    std::vector<const char *> args{"args"};
    args.insert(args.end(), std::begin(tricky), std::end(tricky));
    zul_process_config c = child(args);
    // argv0 replaces only the first word of the command line; the file that is started still comes
    // from program.
    c.argv0 = "first word";
    ChildRun r = run(c);
    ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
    EXPECT_EQ(r.status.exit_code, 0u);
    // Each line is "[arg]"; an argument with a line feed spans two lines.
    std::string expected = "[first word]\n[args]\n";
    for (const char *a : tricky) expected += std::string("[") + a + "]\n";
    // The raw text is compared instead of lines(), which would split "line\nfeed" in two and strip
    // carriage returns.
    EXPECT_EQ(r.out, expected);
}

// The first word of a command line is split without backslash escapes, so a double quote inside it
// cannot be expressed. The launch refuses it instead of starting a child with a changed name.
TEST(ProcessLaunch, ProgramNameWithAQuoteIsRefused) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"args"};
    zul_process_config c = child(args);
    c.argv0 = "bad\"name";
    EXPECT_EQ(zul_process_spawn(&c), nullptr);
    expect_error(ZUL_INVALID_VALUE, 3, "spawn.command", "process program name contains a double quote");
}

TEST(ProcessLaunch, EnvironmentBlock) {
    zul_test::CleanError clean;
    // The first variable should reach the child unchanged. The second is removed through an
    // override spelled in another case, which shows that names are matched without regard to case.
    SetEnvironmentVariableW(L"ZUL_PARENT_ONLY", L"kept");
    SetEnvironmentVariableW(L"Zul_Mixed", L"old");
    std::vector<const char *> args{"env"};
    zul_process_config c = child(args);
    // The changes apply in order, so the last one for a name decides: "ZUL_TWICE=first" gives way
    // to "zul_twice=second", and ZUL_GONE is set and then removed. Both the value and the spelling
    // come from the later entry.
    const zul_env_override overrides[] = {
        {"path", "C:\\only"}, {"ZUL_TWICE", "first"}, {"zul_twice", "second"},
        {"ZUL_GONE", "set"},  {"ZUL_GONE", nullptr},  {"ZUL_MIXED", nullptr},
    };
    c.env = overrides;
    c.env_count = std::size(overrides);
    ChildRun r = run(c);
    ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
    const std::vector<std::string> env = lines(r.out);
    // The equals sign must follow the name directly, so a longer name with the same start is not
    // counted. Counting, rather than finding one entry, shows that two spellings did not both
    // reach the child.
    auto count_named = [&](const std::string &name) {
        return std::count_if(env.begin(), env.end(), [&](const std::string &e) {
            return e.size() > name.size() && e[name.size()] == '=' &&
                   _strnicmp(e.c_str(), name.c_str(), name.size()) == 0;
        });
    };
    EXPECT_EQ(count_named("path"), 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "path=C:\\only"), env.end()) << "spelled as the override spells it";
    EXPECT_NE(std::find(env.begin(), env.end(), "zul_twice=second"), env.end()) << "the later change wins";
    EXPECT_EQ(count_named("ZUL_TWICE"), 1);
    EXPECT_EQ(count_named("ZUL_GONE"), 0) << "a later removal wins";
    EXPECT_EQ(count_named("ZUL_MIXED"), 0);
    EXPECT_NE(std::find(env.begin(), env.end(), "ZUL_PARENT_ONLY=kept"), env.end());
    // The system may add variables of its own to the child's view; ours keep
    // the case-insensitive order of the block. The test data's directory may
    // come from the caller (the test bundle's runner sets it).
    std::vector<std::string> ours;
    for (const std::string &e : env) {
        if (_strnicmp(e.c_str(), "ZUL_TESTDATA_DIR=", 17) == 0) continue;
        if (_strnicmp(e.c_str(), "zul_", 4) == 0 || _strnicmp(e.c_str(), "path=", 5) == 0) ours.push_back(e);
    }
    // Without regard to case, "path" comes before "zul_p…", and that before "zul_t…". By plain
    // byte values the capital Z (0x5A) would sort ZUL_PARENT_ONLY ahead of "path" (p is 0x70).
    EXPECT_EQ(ours, (std::vector<std::string>{"path=C:\\only", "ZUL_PARENT_ONLY=kept", "zul_twice=second"}));

    // The env pointer still refers to the overrides, but a count of 0 leaves them out, so the
    // child starts with neither the parent's variables nor any changes.
    c.inherit_env = 0;
    c.env_count = 0;
    r = run(c);
    ASSERT_EQ(r.waited, 0);
    // Wine may add a few variables of its own to a process started empty.
    for (const std::string &e : lines(r.out)) EXPECT_EQ(e.find("ZUL_PARENT_ONLY"), std::string::npos) << e;
    // A null value deletes the variable. The tests share one process, so these would otherwise be
    // inherited by the children of later tests.
    SetEnvironmentVariableW(L"ZUL_PARENT_ONLY", nullptr);
    SetEnvironmentVariableW(L"Zul_Mixed", nullptr);
}

TEST(ProcessLaunch, StandardStreams) {
    zul_test::CleanError clean;
    {
        std::vector<const char *> args{"stdio"};
        zul_process_config c = child(args);
        // run() has yet to replace standard output with its pipe. The mode refers to wherever
        // output finally goes, so both texts arrive in the one pipe.
        c.stderr_mode = ZUL_STDIO_STDOUT;
        ChildRun r = run(c);
        ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
        EXPECT_EQ(r.out, "outerr") << "error goes where output goes";
    }
    {
        std::vector<const char *> args{"echo"};
        zul_process_config c = child(args);
        // Reading from the null device ends at once, so the child has nothing to echo and exits
        // instead of waiting for input.
        c.stdin_mode = ZUL_STDIO_NULL;
        ChildRun r = run(c);
        ASSERT_EQ(r.waited, 0);
        EXPECT_EQ(r.out, "");
    }
    {
        // A closed standard input of the parent becomes the null device.
        HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
        std::vector<const char *> args{"echo"};
        ChildRun r = run(child(args));
        // Put back before the assertion, because a failing ASSERT returns from the test and would
        // leave the process without its standard input.
        SetStdHandle(STD_INPUT_HANDLE, saved);
        ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
        EXPECT_EQ(r.out, "");
    }
}

TEST(ProcessLaunch, OnlyTheStandardHandlesAreInherited) {
    zul_test::CleanError clean;
    // TRUE marks the event as inheritable. A launch that let the child inherit whatever is
    // inheritable would pass it on.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // An inherited handle has the same value in the child as in the parent, so passing the number
    // is enough for the child to try it.
    const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
    std::vector<const char *> args{"handle", value.c_str()};
    ChildRun r = run(child(args));
    CloseHandle(event);
    ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
    EXPECT_EQ(r.out, "unusable\n") << "an inheritable handle outside the list reached the child";
}

// copy_file throws when the target already exists, so the folder must be fresh, as temp_dir()
// leaves it.
void copy_child(const fs::path &to) { fs::copy_file(zul_test::build_file(ZUL_TEST_CHILD_EXE), to); }

// Three rules of the program search: a bare name is looked up on PATH and gets its extension, a
// name with a path is taken literally, and the current directory is not searched. PATH and the
// current directory belong to the whole process, so each is put back once it has served.
TEST(ProcessLaunch, ProgramSearch) {
    zul_test::CleanError clean;
    const fs::path dir = temp_dir("search");
    copy_child(dir / "tool.exe");
    fs::create_directory(dir / "probe.exe"); // a directory named like a program
    copy_child(dir / "plain.exe");
    // Large enough for the longest value an environment variable can have, 32767 characters and
    // the terminating null.
    wchar_t saved_path[32768];
    GetEnvironmentVariableW(L"PATH", saved_path, 32768);
    const std::wstring dir_w = dir.wstring();
    // The test's folder goes in front, so its tool.exe is found before any other program of that
    // name.
    SetEnvironmentVariableW(L"PATH", (dir_w + L";" + saved_path).c_str());

    std::vector<const char *> args{"exit", "9"};
    zul_process_config c = child(args);
    c.program = "tool";
    ChildRun r = run(c);
    EXPECT_EQ(r.waited, 0) << zul_test::describe_last_error();
    EXPECT_EQ(r.status.exit_code, 9u) << "a bare name finds tool.exe on PATH";

    // probe.exe exists on PATH only as a directory. The search has to pass over it and report that
    // nothing was found, not try to start it.
    c.program = "probe";
    EXPECT_EQ(zul_process_spawn(&c), nullptr);
    expect_error(ZUL_NOT_FOUND, 3, "spawn.command", "process program could not be resolved");

    // A path is used exactly as given: "plain" beside "plain.exe" is not started.
    const std::string plain = narrow(dir_w) + "\\plain";
    c.program = plain.c_str();
    // The record expected next is the same as the one "probe" has just left, so without this an
    // old error could satisfy the check.
    zul_clear_error();
    EXPECT_EQ(zul_process_spawn(&c), nullptr);
    expect_error(ZUL_NOT_FOUND, 3, "spawn.command", "process program could not be resolved");
    SetEnvironmentVariableW(L"PATH", saved_path);

    // A cmd.exe planted in the current directory is never the shell.
    const fs::path planted = temp_dir("planted");
    copy_child(planted / "cmd.exe");
    wchar_t saved_cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved_cwd);
    // The system's own program search includes the current directory, so the planted copy would be
    // found if the launch left the search to it.
    SetCurrentDirectoryW(planted.wstring().c_str());
    zul_process_config shell;
    zul_process_config_init_shell(&shell, "exit 7");
    ChildRun s = run(shell);
    std::vector<const char *> none{"exit", "8"};
    zul_process_config bare = child(none);
    // child() is used here only to fill in a configuration. The program and the arguments are both
    // replaced, so that the bare name "cmd" runs "exit 8".
    bare.program = "cmd";
    bare.args = nullptr;
    bare.arg_count = 0;
    const char *cmd_args[] = {"/c", "exit 8"};
    bare.args = cmd_args;
    bare.arg_count = 2;
    ChildRun b = run(bare);
    // Restored before the expectations, and before the folder is removed: Windows does not delete
    // a directory that is a process's current one.
    SetCurrentDirectoryW(saved_cwd);
    EXPECT_EQ(s.waited, 0) << zul_test::describe_last_error();
    EXPECT_EQ(s.status.exit_code, 7u) << "the system's cmd.exe ran, not the planted one (which exits 3)";
    EXPECT_EQ(b.waited, 0);
    EXPECT_EQ(b.status.exit_code, 8u) << "a bare name is not looked up in the current directory";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(planted, ec);
}

TEST(ProcessLaunch, BatchPrograms) {
    zul_test::CleanError clean;
    const fs::path dir = temp_dir("batch");
    {
        FILE *f = std::fopen((dir / "show.cmd").string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The script prints its words as cmd.exe hands them over, including any quotes around
        // them, and ends with a code of its own so that the exit code can be checked too.
        std::fputs("@echo off\r\necho 1=[%1]\r\necho 2=[%2]\r\necho 3=[%3]\r\nexit /b 5\r\n", f);
        std::fclose(f);
    }
    const std::string program = (dir / "show.cmd").string();
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = program.c_str();
    const char *plain[] = {"one", "two"};
    c.args = plain;
    c.arg_count = 2;
    ChildRun r = run(c);
    ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
    EXPECT_EQ(r.status.exit_code, 5u);
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"1=[one]", "2=[two]", "3=[]"}));

    // These characters mean something to cmd.exe outside quotes. If the first word were not
    // quoted, "&" would end the command and "INJECTED" would appear as a line of its own. The
    // quotes added by the launch remain in %1, which is why the expected text contains them.
    const char *special[] = {"x&echo INJECTED", "a b|c", "(^<>),;="};
    c.args = special;
    c.arg_count = 3;
    r = run(c);
    ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
    // Each arrives as one quoted word, and nothing else runs.
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"1=[\"x&echo INJECTED\"]", "2=[\"a b|c\"]", "3=[\"(^<>),;=\"]"}));

    // Quotes do not protect these from cmd.exe: a double quote ends the quoting, %PATH% is
    // expanded even inside it, "!" is special under delayed expansion, and a line break ends the
    // command. The launch refuses them instead of passing something else.
    for (const char *refused : {"say \"hi\"", "%PATH%", "wow!", "cr\rhere", "lf\nhere"}) {
        SCOPED_TRACE(refused);
        const char *one[] = {refused};
        c.args = one;
        c.arg_count = 1;
        // Each round expects the same record, so the previous one is cleared first.
        zul_clear_error();
        EXPECT_EQ(zul_process_spawn(&c), nullptr);
        expect_error(ZUL_UNSUPPORTED, 3, "spawn.command", "batch program arguments cannot be passed safely");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(ProcessSupervision, ExitCodesReadExactly) {
    zul_test::CleanError clean;
    // 256 would read as 0 if only the low 8 bits were kept. The last three have the top bit set
    // and would turn negative in a signed 32-bit number.
    for (const char *code : {"0", "1", "255", "256", "0xC0000005", "0xFFFFFFFF", "0x80000000"}) {
        SCOPED_TRACE(code);
        std::vector<const char *> args{"exit", code};
        ChildRun r = run(child(args));
        ASSERT_EQ(r.waited, 0) << zul_test::describe_last_error();
        EXPECT_EQ(r.status.outcome, ZUL_EXITED);
        // Base 0 lets stoul read both the decimal and the 0x spellings; unsigned long has 32 bits
        // on Windows, which just holds 0xFFFFFFFF.
        EXPECT_EQ(r.status.exit_code, static_cast<uint32_t>(std::stoul(code, nullptr, 0)));
        EXPECT_EQ(r.status.stop_level, ZUL_STOP_NONE);
    }
}

void waits_status_and_kill(uint8_t caller_waits);

TEST(ProcessSupervision, WaitsStatusAndKill) {
    for (const uint8_t caller_waits : {0, 1}) waits_status_and_kill(caller_waits);
}

// Without a wait thread the waits wait on the child themselves: two threads
// waiting at once both see its end and the one status, and an end that came
// before anybody asked is seen by the state, the status and a stop request.
TEST(ProcessSupervision, CallerWaitsWithoutAThread) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"exit", "7"};
    zul_process_config c = child(args);
    c.caller_waits = 1;
    zul_process *p = zul_process_spawn(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    int waited[2] = {-2, -2};
    // Each thread writes only its own element, and the results are read after join(), so they need
    // no lock. The record is released only when both waits are over.
    std::thread other([&] { waited[1] = zul_process_wait(p, 20000); });
    waited[0] = zul_process_wait_forever(p);
    other.join();
    EXPECT_EQ(waited[0], 0);
    EXPECT_EQ(waited[1], 0);
    zul_exit_status st{};
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.exit_code, 7u);
    zul_process_release(p);

    p = zul_process_spawn(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    // Waiting on the raw handle goes round the runtime's own waits. The child has ended, yet no
    // wait call has noted it, so the state below must find that out for itself.
    WaitForSingleObject(static_cast<HANDLE>(zul_process_handle(p)), INFINITE);
    EXPECT_EQ(zul_process_state(p), 1u) << "the end is seen without a wait";
    EXPECT_TRUE(zul_process_kill(p)) << "a stop request after the end succeeds without acting";
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.exit_code, 7u);
    // The kill came too late to do anything, so it must not appear in the status as a stop.
    EXPECT_EQ(st.stop_level, ZUL_STOP_NONE);
    EXPECT_EQ(zul_process_wait(p, 0), 0);
    zul_process_release(p);

    // The plain spawn makes the same record, in the caller's group.
    c.new_group = 0;
    // The configuration already names the program by its path and has caller_waits set. With the
    // group cleared it fits the one form the plain spawn accepts.
    p = zul_process_spawn_plain(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    EXPECT_EQ(zul_process_wait(p, 20000), 0);
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.exit_code, 7u);
    EXPECT_EQ(zul_last_error(), nullptr);
    zul_process_release(p);
}

// Runs the same life of a child for both ways of waiting: running, killed, ended, released. The
// calls must answer alike whether a wait thread or the caller notices the end.
void waits_status_and_kill(uint8_t caller_waits) {
    SCOPED_TRACE(caller_waits ? "the caller waits" : "a wait thread");
    zul_test::CleanError clean;
    // The sleep far outlasts the short waits below, so the child is certain to be running when its
    // state is asked for.
    std::vector<const char *> args{"sleep", "60000"};
    zul_process_config c = child(args);
    c.caller_waits = caller_waits;
    zul_process *p = zul_process_spawn(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    EXPECT_NE(zul_process_id(p), 0u);
    EXPECT_EQ(zul_process_state(p), 0u);
    // A result of 1 means that the time ran out with the child still running. A timeout of 0 asks
    // without waiting.
    EXPECT_EQ(zul_process_wait(p, 0), 1);
    EXPECT_EQ(zul_process_wait(p, 30), 1);
    zul_exit_status st{};
    // There is no status before the end: the call fails with a record instead of filling in a
    // partial one.
    EXPECT_FALSE(zul_process_status(p, &st));
    expect_error(ZUL_INVALID_STATE, 8, "status", "process is still running");

    ASSERT_TRUE(zul_process_kill(p)) << zul_test::describe_last_error();
    ASSERT_EQ(zul_process_wait(p, 10000), 0);
    ASSERT_TRUE(zul_process_status(p, &st));
    // 1 is the exit code that the kill gives the child; a sleep that ran to its end would have
    // taken a minute.
    EXPECT_EQ(st.exit_code, 1u);
    EXPECT_EQ(zul_process_state(p), 1u);
    EXPECT_TRUE(zul_process_kill(p)) << "a stop request after the end succeeds";
    EXPECT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(zul_process_error(p), nullptr);
    // retain gives back the same pointer with one more reference, so it takes two releases to let
    // go of the record.
    zul_process *second = zul_process_retain(p);
    EXPECT_EQ(second, p);
    zul_process_release(second);
    zul_process_release(p);

    // The wait has three outcomes, and a null process gives -1, which a caller cannot mistake for
    // ended (0) or still running (1).
    EXPECT_EQ(zul_process_wait(nullptr, 0), -1);
    expect_error(ZUL_INVALID_ARGUMENT, 1, "wait", "process is null");
    EXPECT_FALSE(zul_process_kill(nullptr));
    expect_error(ZUL_INVALID_ARGUMENT, 1, "stop", "process is null");
}

// On Windows the interrupt itself: a Ctrl+Break to the child's process group,
// in a console of the test's own, which the child handles and then exits.
TEST(ProcessSupervision, InterruptReachesTheChildsGroup) {
    ZUL_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent reaches no other process there");
    zul_test::CleanError clean;
    zul_test::OwnConsole console;
    ASSERT_TRUE(console.made) << "AllocConsole failed: Windows error " << console.error;
    std::vector<const char *> args{"wait-break"};
    zul_process_config c = child(args);
    // Windows sends a Ctrl+Break to a process group. With a group of its own the child gets it and
    // the test process does not.
    c.new_group = 1;
    c.stdout_mode = ZUL_STDIO_PIPE;
    zul_process *p = zul_process_spawn(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    std::string ready;
    char buffer[8];
    // Reads exactly the 6 bytes of "ready\n", however they are split: after "rea" it asks for 3
    // more. The request is at most 6, so the buffer of 8 is enough. Going on earlier would risk a
    // break that arrives before the child's handler exists.
    for (int64_t n; ready.size() < 6 && (n = zul_process_read(p, 1, buffer, 6 - ready.size())) > 0;)
        ready.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(ready, "ready\n") << "the child's handler is in place";
    EXPECT_TRUE(zul_process_interrupt(p)) << "Windows refused the break: " << zul_test::describe_last_error();
    EXPECT_EQ(zul_process_wait(p, 10000), 0) << "the child did not end after the break";
    zul_exit_status st{};
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.exit_code, 42u) << "1: the break never came; 0xC000013A: it came before the handler";
    // If the wait timed out, this ends the child so that none is left behind. After a normal end
    // it does nothing.
    zul_process_kill(p);
    zul_process_release(p);
}

// Without new_group the child has neither a group to send a break to nor a Job to end as a whole.
// Both requests are refused as unsupported, while a kill of the single process still works.
TEST(ProcessSupervision, WithoutAGroup) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"sleep", "60000"};
    zul_process_config c = child(args);
    c.new_group = 0;
    zul_process *p = zul_process_spawn(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    EXPECT_FALSE(zul_process_interrupt(p));
    expect_error(ZUL_UNSUPPORTED, 12, "interrupt", "Windows interrupt requires a process group");
    EXPECT_EQ(zul_error_native(zul_last_error()), 50u);
    EXPECT_FALSE(zul_process_kill_tree(p));
    expect_error(ZUL_UNSUPPORTED, 12, "kill.tree", "process was not created with a Windows Job");
    EXPECT_TRUE(zul_process_kill(p));
    EXPECT_EQ(zul_process_wait(p, 10000), 0);
    zul_process_release(p);
}

// Opening the process is not proof that it runs: an ended process can still be opened while
// somebody holds a handle to it. The wait of 0 tells the two apart. A process that cannot be
// opened counts as gone.
bool process_alive(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

// Ending a process takes effect a little after the request, so this polls 500 times with 10 ms
// between, about five seconds, and then looks once more.
bool wait_gone(DWORD pid) {
    for (int i = 0; i < 500 && process_alive(pid); ++i) Sleep(10);
    return !process_alive(pid);
}

// The child starts a grandchild and ends; a tree kill still ends the
// grandchild, which stayed in the child's Job.
TEST(ProcessSupervision, KillTreeAfterTheChildEnded) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"grandchild", child_exe().c_str()};
    zul_process_config c = child(args);
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    c.stdout_mode = ZUL_STDIO_HANDLE;
    c.stdout_handle = write;
    zul_process *p = zul_process_spawn(&c);
    CloseHandle(write);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    ASSERT_EQ(zul_process_wait(p, 20000), 0);
    char buffer[32] = {};
    DWORD n = 0;
    // One read is enough for a short decimal id. drain() would wait until every holder of the
    // write end is gone, and a grandchild that is still running may be one. The last byte of the
    // buffer stays 0 and ends the text for strtoul.
    ReadFile(read, buffer, sizeof buffer - 1, &n, nullptr);
    CloseHandle(read);
    const DWORD grandchild = static_cast<DWORD>(std::strtoul(buffer, nullptr, 10));
    ASSERT_NE(grandchild, 0u) << buffer;
    // The grandchild must be seen running first, or its absence after the tree kill would prove
    // nothing.
    EXPECT_TRUE(process_alive(grandchild));
    // The child's own end is already recorded, so the tree kill that follows may act on the Job
    // but must not rewrite this status.
    zul_exit_status before{};
    ASSERT_TRUE(zul_process_status(p, &before));
    EXPECT_TRUE(zul_process_kill_tree(p)) << zul_test::describe_last_error();
    EXPECT_TRUE(wait_gone(grandchild)) << "the grandchild was left running";
    zul_exit_status after{};
    ASSERT_TRUE(zul_process_status(p, &after));
    EXPECT_EQ(after.stop_level, before.stop_level) << "the recorded status stays";
    zul_process_release(p);
}

// Failure injection through the replaceable calls.
struct Injected {
    // Everything is static because the replaced calls are plain function pointers with no room for
    // a context. A value of 0 or false lets the real call through.
    static inline DWORD create_error = 0;
    static inline bool fail_assign = false;
    static inline bool fail_resume = false;
    static inline bool fail_image_name = false;
    // The test's own handle to the last child created. It stays usable after the launch has closed
    // its handles, so a test can see how a child it got no process for came to its end.
    static inline HANDLE captured = nullptr;
    static inline zul::detail::LaunchCalls real{};

    static BOOL WINAPI create(LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                              BOOL inherit, DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                              LPPROCESS_INFORMATION pi) {
        if (create_error) {
            SetLastError(create_error);
            return FALSE;
        }
        if (!real.create_process(app, line, pa, ta, inherit, flags, env, dir, si, pi)) return FALSE;
        // Replaces any handle captured before without closing it, so a test that launches several
        // times under one WithInjected has to close it between the launches.
        DuplicateHandle(GetCurrentProcess(), pi->hProcess, GetCurrentProcess(), &captured, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return TRUE;
    }
    static BOOL WINAPI assign(HANDLE job, HANDLE process) {
        if (fail_assign) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return real.assign_to_job(job, process);
    }
    static DWORD WINAPI resume(HANDLE thread) {
        if (fail_resume) {
            SetLastError(ERROR_INVALID_HANDLE);
            // This is the value ResumeThread returns on failure; 0 would mean that the thread had
            // not been suspended.
            return 0xFFFFFFFFu;
        }
        return real.resume_thread(thread);
    }
    static BOOL WINAPI image_name(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
        if (fail_image_name) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return real.image_name(process, flags, name, size);
    }
};

// Puts the Injected calls in place for one scope. The static settings outlive a test, so they are
// reset here, and starting from the current table keeps the calls that are not replaced. The
// settings must be changed after construction, or this reset undoes them.
struct WithInjected {
    WithInjected() {
        Injected::create_error = 0;
        Injected::fail_assign = Injected::fail_resume = Injected::fail_image_name = false;
        Injected::captured = nullptr;
        zul::detail::LaunchCalls calls = zul::detail::launch_calls();
        calls.create_process = Injected::create;
        calls.assign_to_job = Injected::assign;
        calls.resume_thread = Injected::resume;
        calls.image_name = Injected::image_name;
        // Setting a table returns the one it replaces. Injected passes calls on to that table, and
        // the destructor puts it back.
        Injected::real = zul::detail::launch_set_calls(calls);
    }
    ~WithInjected() {
        zul::detail::launch_set_calls(Injected::real);
        if (Injected::captured) CloseHandle(Injected::captured);
    }
};

TEST(ProcessLaunch, InjectedFailures) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"sleep", "60000"};
    zul_process_config c = child(args);
    {
        WithInjected inject;
        // The failure comes before any child exists, so there is nothing to end and only the error
        // is checked.
        Injected::create_error = ERROR_BAD_EXE_FORMAT;
        EXPECT_EQ(zul_process_spawn(&c), nullptr);
        expect_error(zul_native_to_code(ERROR_BAD_EXE_FORMAT), 6, "spawn.exec", "process could not be started");
        EXPECT_EQ(zul_error_native(zul_last_error()), static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
    }
    {
        WithInjected inject;
        Injected::fail_assign = true;
        EXPECT_EQ(zul_process_spawn(&c), nullptr);
        expect_error(ZUL_ACCESS_DENIED, 6, "spawn.group", "process could not enter its Job");
        ASSERT_NE(Injected::captured, nullptr);
        // The wait of 0 demands that the child be dead when the spawn returns, not some time
        // later.
        EXPECT_EQ(WaitForSingleObject(Injected::captured, 0), WAIT_OBJECT_0) << "the created child was ended";
        DWORD code = 0;
        GetExitCodeProcess(Injected::captured, &code);
        // The child's own work is a sleep of a minute, so a code of 1 at this point comes from the
        // launch ending it.
        EXPECT_EQ(code, 1u);
    }
    {
        WithInjected inject;
        Injected::fail_resume = true;
        EXPECT_EQ(zul_process_spawn(&c), nullptr);
        expect_error(zul_native_to_code(ERROR_INVALID_HANDLE), 6, "spawn.resume",
                     "process main thread could not resume");
        ASSERT_NE(Injected::captured, nullptr);
        EXPECT_EQ(WaitForSingleObject(Injected::captured, 0), WAIT_OBJECT_0) << "ended before the error came back";
        DWORD code = 0;
        GetExitCodeProcess(Injected::captured, &code);
        EXPECT_EQ(code, 1u);
    }
    {
        // A pending error from before the launch is neither replaced nor
        // mistaken for the launch's own.
        zul_raise_code(ZUL_NOT_FOUND);
        // The pointer itself is kept, so the comparison below would notice a new record even if it
        // held the same values.
        zul_error *pending = zul_last_error();
        std::vector<const char *> quick{"exit", "0"};
        zul_process_config ok = child(quick);
        zul_process *p = zul_process_spawn(&ok);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(zul_last_error(), pending) << "a launch that succeeds leaves the last error as it was";
        zul_process_wait_forever(p);
        zul_process_release(p);
    }
}

// With check_image a child runs only when it was made from the file of the
// given identity; otherwise, or when its image cannot be told, it is ended
// before it runs, with or without a group of its own.
TEST(ProcessLaunch, ImageCheck) {
    zul_test::CleanError clean;
    zul_file_metadata program{};
    ASSERT_TRUE(zul_file_stat_path(child_exe().c_str(), true, &program)) << zul_test::describe_last_error();
    // The volume and the index mean something only when this bit is set, and the rest of the test
    // compares them.
    ASSERT_TRUE(program.valid & ZUL_FILE_HAS_IDENTITY);
    std::vector<const char *> args{"exit", "3"};
    for (const uint8_t group : {0, 1}) {
        zul_process_config c = child(args);
        c.new_group = group;
        c.check_image = 1;
        c.image_volume_serial = program.volume_serial;
        c.image_file_index = program.file_index;
        {
            zul_process *p = zul_process_spawn(&c);
            ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
            ASSERT_EQ(zul_process_wait_forever(p), 0);
            zul_exit_status status{};
            ASSERT_TRUE(zul_process_status(p, &status));
            EXPECT_EQ(status.exit_code, 3u) << "the checked program ran";
            zul_process_release(p);
        }
        // The first row changes the expected index by 1, so the image is read and found to be
        // another file. The second keeps the index right and makes reading the image name fail,
        // which is reported with a different reason.
        const struct {
            uint64_t index_change;
            bool fail_image_name;
            zul_code code;
            uint32_t reason;
            const char *message;
        } refusals[] = {
            {1, false, ZUL_ACCESS_DENIED, ZUL_PROCESS_R_IMAGE, "process image is not the checked program"},
            {0, true, ZUL_ACCESS_DENIED, ZUL_PROCESS_R_LAUNCH, "process image name could not be read"},
        };
        for (const auto &r : refusals) {
            WithInjected inject;
            Injected::fail_image_name = r.fail_image_name;
            // Computed from the program's own index and not from the configuration's last value,
            // so the second row is back at the right identity.
            c.image_file_index = program.file_index + r.index_change;
            EXPECT_EQ(zul_process_spawn(&c), nullptr);
            expect_error(r.code, r.reason, "spawn.image", r.message);
            ASSERT_NE(Injected::captured, nullptr);
            EXPECT_EQ(WaitForSingleObject(Injected::captured, 0), WAIT_OBJECT_0) << "the created child was ended";
            DWORD code = 0;
            GetExitCodeProcess(Injected::captured, &code);
            // The child was asked to exit with 3. A code of 1 shows that it was ended before it
            // got that far.
            EXPECT_EQ(code, 1u) << "and never ran its own code";
            zul_clear_error();
        }
    }
}

// On ReFS the 64-bit file index is not unique; the 128-bit file ID is. A file
// system where two files share the low half of their IDs stands in through
// the call that reads IDs: the image check tells them apart.
BOOL WINAPI ids_share_their_low_half(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID out, DWORD size) {
    BY_HANDLE_FILE_INFORMATION info{};
    // Answers only the request for file IDs and fails for other kinds, or when the buffer is too
    // small for the result.
    if (type != FileIdInfo || size < sizeof(FILE_ID_INFO) || !GetFileInformationByHandle(file, &info)) return FALSE;
    FILE_ID_INFO id{};
    id.VolumeSerialNumber = 0x5EF5;
    // The low half is 7 for every file and the real index moves to the high half: files with the
    // indexes 100 and 200 become 7/100 and 7/200. Comparing low halves alone would take them for
    // one file.
    const uint64_t low = 7, high = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    std::memcpy(id.FileId.Identifier, &low, 8);
    std::memcpy(id.FileId.Identifier + 8, &high, 8);
    std::memcpy(out, &id, sizeof id);
    return TRUE;
}

// Asks the launch to start only the file of that identity.
void check_image_of(zul_process_config &c, const zul_file_metadata &file) {
    // The identity is the volume together with both halves of the file ID; leaving out the high
    // half would confuse files that share the low one.
    c.check_image = 1;
    c.image_volume_serial = file.volume_serial;
    c.image_file_index = file.file_index;
    c.image_file_index_high = file.file_index_high;
}

TEST(ProcessLaunch, ImageCheckComparesWholeFileIds) {
    zul_test::CleanError clean;
    const std::wstring built = zul_test::build_file(ZUL_TEST_CHILD_EXE);
    // A second copy with the same content but a file index of its own, so only its identity sets
    // it apart from the checked program. The FALSE in the copy below lets it overwrite one from an
    // earlier run.
    const std::wstring other = std::filesystem::path(built).parent_path() / L"other-child.exe";
    ASSERT_TRUE(CopyFileW(built.c_str(), other.c_str(), FALSE));
    // The pointer serves the whole process. Until it is put back only EXPECT is used, because a
    // failing ASSERT would leave the test with the replacement still in place.
    const zul::detail::FileInfoExFn saved = std::exchange(zul::detail::file_info_ex, ids_share_their_low_half);
    zul_file_metadata checked{}, started{};
    EXPECT_TRUE(zul_file_stat_path(child_exe().c_str(), true, &checked));
    EXPECT_TRUE(zul_file_stat_path(narrow(other).c_str(), true, &started));
    // This volume number comes from the replacement, so it confirms that the identities were
    // really read through it.
    EXPECT_EQ(checked.volume_serial, 0x5EF5u);
    EXPECT_EQ(checked.file_index, started.file_index) << "the low halves are the same";
    EXPECT_NE(checked.file_index_high, started.file_index_high);
    std::vector<const char *> args{"exit", "3"};
    zul_process_config c = child(args);
    const std::string other_utf8 = narrow(other);
    c.program = other_utf8.c_str();
    check_image_of(c, checked);
    EXPECT_EQ(zul_process_spawn(&c), nullptr) << "another file with the same low half is not the checked program";
    expect_error(ZUL_ACCESS_DENIED, ZUL_PROCESS_R_IMAGE, "spawn.image", "process image is not the checked program");
    // Only the high half changes, and the same launch now succeeds. The refusal before it can
    // therefore only have come from that half.
    c.image_file_index_high = started.file_index_high;
    zul_process *p = zul_process_spawn(&c);
    zul::detail::file_info_ex = saved;
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    EXPECT_EQ(zul_process_wait_forever(p), 0);
    zul_process_release(p);
}

// The image check reopens the child's image by the exact form of its name:
// an ordinary path would lose a folder's trailing dot and stop at 260
// characters, and so name another file or none. Wine starts no program from
// such folders and keeps trailing dots and spaces in ordinary paths, so the
// name the check opens comes in through the launch's calls, and the test
// sees what is opened.
std::wstring g_image;
// Globals, because the replacement lambdas must turn into plain function pointers and so cannot
// capture. Each case sets the name to report and clears the list of opened paths.
std::vector<std::wstring> g_opened;
TEST(ProcessLaunch, ImageCheckOpensTheExactName) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"exit", "5"};
    zul_process_config c = child(args);
    c.check_image = 1;
    // Starts at 7 characters and grows by 19 per folder: 292 after 15 folders is still under 300,
    // so a sixteenth brings it to 311, well past the 260 of an ordinary path.
    std::wstring deep = L"C:\\deep";
    while (deep.size() < 300) deep += L"\\a-long-folder-name";
    // A drive path gets "\\\\?\\" in front. For a network path the leading "\\\\" is replaced by
    // "\\\\?\\UNC\\", the exact form for shares.
    const struct {
        std::wstring image, opened;
    } cases[] = {
        {L"C:\\tools.\\x.exe", L"\\\\?\\C:\\tools.\\x.exe"},
        {L"C:\\tools \\x.exe", L"\\\\?\\C:\\tools \\x.exe"},
        {deep + L"\\x.exe", L"\\\\?\\" + deep + L"\\x.exe"},
        {L"\\\\server\\share\\x.exe", L"\\\\?\\UNC\\server\\share\\x.exe"},
    };
    for (const auto &k : cases) {
        WithInjected inject;
        // Begins again from the real table, so assigning to the Job and resuming stay real. Only
        // the creation is kept from Injected, which captures the child so that its handle is
        // closed with the scope.
        zul::detail::LaunchCalls calls = Injected::real;
        calls.create_process = Injected::create;
        calls.image_name = [](HANDLE, DWORD, LPWSTR name, PDWORD size) -> BOOL {
            // On entry size counts the whole buffer, the terminator included, so a name as long as
            // size does not fit. The insufficient-buffer error is how the real call answers then.
            // On success size becomes the length without the terminator.
            if (g_image.size() >= *size) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            g_image.copy(name, g_image.size());
            name[g_image.size()] = 0;
            *size = static_cast<DWORD>(g_image.size());
            return TRUE;
        };
        calls.open_file = [](LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) -> HANDLE {
            // Notes the path and then refuses to open it, so the spawn fails in each case and the
            // made-up images need not exist.
            g_opened.push_back(path);
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        };
        zul::detail::launch_set_calls(calls);
        g_image = k.image;
        g_opened.clear();
        EXPECT_EQ(zul_process_spawn(&c), nullptr);
        // Comparing the whole list also shows that the check opened one path only, with no second
        // try under an ordinary name.
        EXPECT_EQ(g_opened, std::vector<std::wstring>{k.opened}) << narrow(k.image);
        zul_clear_error();
    }
}

// On Windows the image check of children in folders whose names end in a dot
// and in a space, which only the "\\?\" form can name: the ordinary path
// of each names the folder without it, which holds another copy of the
// program here, so a check that opened that path would refuse the child.
TEST(ProcessLaunch, ImageCheckInFoldersEndingInADotOrASpace) {
    ZUL_SKIP_UNDER_WINE("it starts no program from such folders (ImageCheckOpensTheExactName sees the name opened)");
    zul_test::CleanError clean;
    // With this prefix Windows takes the rest of the path literally, so the trailing dot or space
    // survives in the calls below.
    const std::wstring dir = L"\\\\?\\" + temp_dir("trailing").wstring();
    const std::wstring built = zul_test::build_file(ZUL_TEST_CHILD_EXE);
    // The folder that "tools." and "tools " turn into when an ordinary path drops their last
    // character. Its x.exe is a separate file with an identity of its own.
    ASSERT_TRUE(CreateDirectoryW((dir + L"\\tools").c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(built.c_str(), (dir + L"\\tools\\x.exe").c_str(), FALSE));
    for (const wchar_t *folder : {L"\\tools.", L"\\tools "}) {
        const std::wstring program = dir + folder + L"\\x.exe";
        SCOPED_TRACE(narrow(program));
        ASSERT_TRUE(CreateDirectoryW((dir + folder).c_str(), nullptr)) << "error " << GetLastError();
        ASSERT_TRUE(CopyFileW(built.c_str(), program.c_str(), FALSE)) << "error " << GetLastError();
        zul_file_metadata checked{};
        ASSERT_TRUE(zul_file_stat_path(narrow(program).c_str(), true, &checked)) << zul_test::describe_last_error();
        std::vector<const char *> args{"exit", "5"};
        zul_process_config c = child(args);
        const std::string name = narrow(program);
        c.program = name.c_str();
        check_image_of(c, checked);
        zul_process *p = zul_process_spawn(&c);
        ASSERT_NE(p, nullptr) << "Windows started the child, the check refused it: " << zul_test::describe_last_error();
        EXPECT_EQ(zul_process_wait_forever(p), 0);
        zul_exit_status status{};
        EXPECT_TRUE(zul_process_status(p, &status));
        EXPECT_EQ(status.exit_code, 5u);
        zul_process_release(p);
        // Removed one by one through the exact names, since an ordinary path would reach the
        // folder "tools" instead. The wait above comes first because Windows does not delete the
        // image of a running program.
        DeleteFileW(program.c_str());
        RemoveDirectoryW((dir + folder).c_str());
    }
    DeleteFileW((dir + L"\\tools\\x.exe").c_str());
    RemoveDirectoryW((dir + L"\\tools").c_str());
}

// A created child that the launch must give up and that the system refuses
// to end: the launch returns instead of waiting for a child that stays
// suspended for ever.
bool g_waited = false;
TEST(ProcessLaunch, AChildThatCannotBeEndedIsNotWaitedFor) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"exit", "3"};
    zul_process_config c = child(args);
    c.check_image = 1; // no file has identity 0/0: the check fails
    // Captures the child, which the test has to end itself after the launch has given up on it.
    WithInjected inject;
    zul::detail::ProcessCalls calls = zul::detail::process_calls();
    // Stands for a system that refuses to end the child. The process calls are a table apart from
    // the launch calls that WithInjected replaces, so they are saved and put back separately.
    calls.terminate = [](void *, uint32_t) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    };
    // Only notes that it was called and returns at once. A real wait would hang here, since the
    // suspended child would not end.
    calls.wait = [](void *) { return g_waited = true; };
    g_waited = false;
    const zul::detail::ProcessCalls saved = zul::detail::process_set_calls(calls);
    EXPECT_EQ(zul_process_spawn(&c), nullptr);
    zul::detail::process_set_calls(saved);
    expect_error(ZUL_ACCESS_DENIED, ZUL_PROCESS_R_IMAGE, "spawn.image", "process image is not the checked program");
    EXPECT_FALSE(g_waited);
    ASSERT_NE(Injected::captured, nullptr);
    // The replaced call ended nothing, so the child still exists, suspended. It is ended here with
    // the real call, through the captured handle.
    TerminateProcess(Injected::captured, 1);
    WaitForSingleObject(Injected::captured, INFINITE);
}

// Open handles of this process, found by probing the values handles take
// (multiples of 4, the lowest free one first): GetProcessHandleCount answers
// 0 under wine.
int open_handles() {
    int open = 0;
    // Probes 4096 values, from 4 to 16384. A handle above that would not be counted, so the result
    // is meant for comparing two counts and not as an exact total.
    for (uintptr_t value = 4; value <= 4 * 4096; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
    }
    return open;
}

// Every allocation of a real launch fails in turn: the program searched for by
// its bare name beside this test, arguments that need quoting, an inherited
// environment with changes, a working directory and pipes. A failure leaves no
// child running and no block held; a success is read, waited for and
// released. No run leaves a handle open.
TEST(ProcessLaunch, EachAllocationFailureIsReportedAndLeavesNothing) {
    zul_test::CleanError clean;
    // The program is named below as a plain string, so this stops the test early if the built
    // child carries another name.
    ASSERT_EQ(fs::path(ZUL_TEST_CHILD_EXE).stem(), "zul-test-child");
    const std::string workdir = narrow(temp_dir("walk").wstring());
    std::vector<const char *> args{"args", "two words", "quote\"inside", "back\\slash\\"};
    zul_process_config c = child(args);
    c.program = "zul-test-child";
    c.argv0 = "first word";
    // The removal of PATH applies to the child's block. The launch must still find the program by
    // its bare name.
    const zul_env_override env[] = {{"ZUL_WALK", "1"}, {"PATH", nullptr}};
    c.env = env;
    c.env_count = std::size(env);
    c.workdir = workdir.c_str();
    c.stdin_mode = ZUL_STDIO_PIPE;
    c.stdout_mode = ZUL_STDIO_PIPE;
    c.stderr_mode = ZUL_STDIO_STDOUT;
    const std::string expected = "[first word]\n[args]\n[two words]\n[quote\"inside]\n[back\\slash\\]\n";

    WithInjected inject; // captures each child that was created
    auto spawn = [&] {
        // The number of live blocks before this launch. After a success the run waits until the
        // count is back at this value, so that a late release is not taken for a leak by the walk.
        const int64_t live = zul::detail::alloc_walk_live();
        zul_process *p = zul_process_spawn(&c);
        if (p) {
            std::string out;
            char buffer[256];
            // Standard output is read to its end before the wait, so the child cannot be stuck on
            // a full pipe.
            for (int64_t n; (n = zul_process_read(p, 1, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
            zul_exit_status status{};
            EXPECT_EQ(zul_process_wait_forever(p), 0) << zul_test::describe_last_error();
            EXPECT_TRUE(zul_process_status(p, &status));
            EXPECT_EQ(status.exit_code, 0u);
            EXPECT_EQ(out, expected);
            zul_process_release(p);
            // The wait thread frees the record just after the wait returns.
            for (int i = 0; i < 5000 && zul::detail::alloc_walk_live() != live; ++i) Sleep(1);
        } else if (Injected::captured) {
            EXPECT_EQ(WaitForSingleObject(Injected::captured, 0), WAIT_OBJECT_0) << "a created child was left running";
        }
        // Every run creates a child anew and would overwrite the last handle. Closing it here also
        // keeps the test's own handles out of the count that is compared at the end.
        if (Injected::captured) CloseHandle(Injected::captured);
        Injected::captured = nullptr;
        return p != nullptr;
    };
    // One launch without a failure comes first. It shows that the configuration works, and
    // anything the process opens once and keeps is then already part of the count taken next.
    ASSERT_TRUE(spawn()) << zul_test::describe_last_error();
    const int handles = open_handles();
    const uint64_t walked = zul_test::walk_allocation_failures(spawn);
    // Guards against a walk that ends too early: with only a few allocations tried, the launch's
    // own steps would not have been covered.
    EXPECT_GT(walked, 10u);
    EXPECT_EQ(open_handles(), handles) << "handles left open";
    std::error_code ec;
    fs::remove_all(workdir, ec);
}

TEST(ProcessSupervision, InjectedStopFailures) {
    zul_test::CleanError clean;
    std::vector<const char *> args{"sleep", "60000"};
    zul_process_config c = child(args);
    zul_process *p = zul_process_spawn(&c);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    zul::detail::ProcessCalls real = zul::detail::process_calls();
    zul::detail::ProcessCalls broken = real;
    // Each replacement fails with a different Windows error, so the code expected below also shows
    // which call was made: interrupt, terminate_job for the tree, terminate for the single
    // process.
    broken.interrupt = [](uint32_t) -> bool {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    };
    broken.terminate_job = [](void *, uint32_t) -> bool {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    };
    broken.terminate = [](void *, uint32_t) -> bool {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    };
    zul::detail::process_set_calls(broken);
    EXPECT_FALSE(zul_process_interrupt(p));
    expect_error(ZUL_INVALID_ARGUMENT, 12, "interrupt", "process interrupt failed");
    EXPECT_FALSE(zul_process_kill_tree(p));
    expect_error(ZUL_ACCESS_DENIED, 12, "kill.tree", "process tree kill failed");
    EXPECT_FALSE(zul_process_kill(p));
    expect_error(zul_native_to_code(ERROR_INVALID_HANDLE), 12, "kill", "process kill failed");
    // Put back before the real stop; otherwise the child would outlive the test.
    zul::detail::process_set_calls(real);

    // The three failed requests must not have marked the process as stopped: it can still be ended
    // for real, with the exit code 1 of a kill.
    ASSERT_TRUE(zul_process_kill_tree(p));
    ASSERT_EQ(zul_process_wait(p, 10000), 0);
    zul_exit_status st{};
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.exit_code, 1u);
    zul_process_release(p);
}

// The forwarder puts itself in a Job and then starts its child in a Job of
// the child's own: that needs nested Jobs (Windows 8 and later).
TEST(ProcessSupervision, NestedJobs) {
    zul_test::CleanError clean;
    HANDLE outer = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(outer, nullptr);
    // A process cannot leave a Job again, so the test process stays in this one for the rest of
    // its life, and the children it starts from here on begin inside it too.
    ASSERT_TRUE(AssignProcessToJobObject(outer, GetCurrentProcess())) << GetLastError();
    std::vector<const char *> args{"exit", "4"};
    ChildRun r = run(child(args));
    EXPECT_EQ(r.waited, 0) << zul_test::describe_last_error();
    EXPECT_EQ(r.status.exit_code, 4u);
    // Closes the handle only. No limit was set that ends the members of the Job on close, so the
    // test process runs on.
    CloseHandle(outer);
}

} // namespace
