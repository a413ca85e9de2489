// The process configuration: defaults, and the checks before a spawn in their
// order, each with its exact record.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/process.h>

#include "os/process_internal.h"
#include "test_support.h"

namespace {

// The struct is initialised twice here, first for a direct process and then for the shell, and a
// null output is tried last. Other tests rely on these defaults: the new_group default of 1, for
// example, is why the cases below that go through the shell must clear it.
TEST(ProcessConfig, Defaults) {
    zul_process_config c;
    // With each byte at 0xAB, a field that init forgets reads as garbage. On fresh stack memory it
    // might hold 0 by chance, and the expectations of 0 and null below would then pass without
    // proving anything.
    std::memset(&c, 0xAB, sizeof c);
    ASSERT_TRUE(zul_process_config_init(&c));
    EXPECT_EQ(c.target, ZUL_PROCESS_DIRECT);
    EXPECT_EQ(c.program, nullptr);
    EXPECT_EQ(c.args, nullptr);
    EXPECT_EQ(c.arg_count, 0u);
    EXPECT_EQ(c.inherit_env, 1);
    EXPECT_EQ(c.new_group, 1);
    EXPECT_EQ(c.new_console, 0);
    EXPECT_EQ(c.hidden, 0);
    EXPECT_EQ(c.terminal, 0);
    EXPECT_EQ(c.terminal_columns, 120u);
    EXPECT_EQ(c.terminal_rows, 30u);
    EXPECT_EQ(c.stdin_mode, ZUL_STDIO_INHERIT);
    EXPECT_EQ(c.stderr_handle, nullptr);

    // The same struct is reused without being wiped, so target has to change from
    // ZUL_PROCESS_DIRECT to ZUL_PROCESS_SHELL by the call itself.
    ASSERT_TRUE(zul_process_config_init_shell(&c, "echo hi"));
    EXPECT_EQ(c.target, ZUL_PROCESS_SHELL);
    EXPECT_STREQ(c.command, "echo hi");

    zul_test::CleanError clean;
    EXPECT_FALSE(zul_process_config_init(nullptr));
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process config output is null");
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "config.init");
    EXPECT_FALSE(zul_process_config_init_shell(nullptr, "x"));
}

// Table test: each case starts from a valid direct configuration, changes it through edit, and
// compares the whole error record. The check is called directly, so nothing is spawned and "tool"
// need not exist.
TEST(ProcessConfig, ChecksInOrder) {
    // One array serves two outcomes: a count of 2 reaches the null at index 1, a count of 1 stops
    // before it. These arrays are static, so the lambdas can name them without a capture and the
    // pointers stored in the configuration stay valid.
    static const char *const kArgsWithNull[] = {"a", nullptr};
    // The name itself starts with an equals sign, the form in which Windows keeps the current
    // directory of each drive. The check refuses such a name in an override.
    static const zul_env_override kDriveEntry[] = {{"=C:", "C:\\"}};
    static const zul_env_override kEmptyName[] = {{"", "x"}};
    // A null value asks for the variable to be removed. It is a legal override, unlike an empty
    // name.
    static const zul_env_override kRemoval[] = {{"PATH", nullptr}};
    // All bits set is the value of INVALID_HANDLE_VALUE, written here without the Windows header.
    void *const invalid = reinterpret_cast<void *>(~uintptr_t{0});

    struct Case {
        const char *label;
        // A std::function rather than a plain function pointer, because the "invalid handle" case
        // captures a local variable.
        std::function<void(zul_process_config &)> edit;
        zul_code code; // 0: valid
        uint32_t reason;
        const char *operation;
        const char *message;
    };
    const Case cases[] = {
        {"program only", [](auto &) {}, 0, 0, nullptr, nullptr},
        {"bad target", [](auto &c) { c.target = 2; }, ZUL_INVALID_VALUE, 2, "spawn.target",
         "process target is invalid"},
        // The target wins over every later check.
        {"bad target, no program",
         [](auto &c) {
             // Two rules are broken at once. The missing program alone would give "spawn.program"
             // with reason 3; the expected "spawn.target" with reason 2 shows that the target is
             // looked at first.
             c.target = 7;
             c.program = nullptr;
         },
         ZUL_INVALID_VALUE, 2, "spawn.target", "process target is invalid"},
        {"no program", [](auto &c) { c.program = nullptr; }, ZUL_INVALID_ARGUMENT, 3, "spawn.program",
         "direct process requires a program"},
        {"empty program", [](auto &c) { c.program = ""; }, ZUL_INVALID_ARGUMENT, 3, "spawn.program",
         "direct process requires a program"},
        {"shell without command",
         [](auto &c) {
             // The loop has already set program to "tool", so this also shows that a program does
             // not stand in for the shell's command. An empty command is refused, not only a null
             // one.
             c.target = ZUL_PROCESS_SHELL;
             c.command = "";
         },
         ZUL_INVALID_ARGUMENT, 3, "spawn.command", "shell process requires a command"},
        {"count without array", [](auto &c) { c.arg_count = 1; }, ZUL_INVALID_ARGUMENT, 3, "spawn.args",
         "process argument array is null"},
        {"null argument",
         [](auto &c) {
             c.args = kArgsWithNull;
             c.arg_count = 2;
         },
         ZUL_INVALID_ARGUMENT, 3, "spawn.args", "process argument is null"},
        {"first argument only",
         [](auto &c) {
             // The count bounds the array, not a null at its end: with a count of 1 only "a" is
             // looked at and the configuration passes.
             c.args = kArgsWithNull;
             c.arg_count = 1;
         },
         0, 0, nullptr, nullptr},
        {"shell with a null argument",
         [](auto &c) {
             // A valid command gets the configuration past the command check, so the refusal must
             // come from the arguments, which are checked for the shell target as well.
             c.target = ZUL_PROCESS_SHELL;
             c.command = "dir";
             c.args = kArgsWithNull;
             c.arg_count = 2;
         },
         ZUL_INVALID_ARGUMENT, 3, "spawn.args", "process argument is null"},
        {"tail length without tail", [](auto &c) { c.command_tail_len = 1; }, ZUL_INVALID_ARGUMENT, 3, "spawn.tail",
         "process command tail is null"},
        {"tail for the shell",
         [](auto &c) {
             // Static, because the configuration keeps only the pointer and the check reads it
             // after this lambda has returned. The length of 2 counts 16-bit units, not bytes.
             static const uint16_t kTail[] = {' ', 'x'};
             c.target = ZUL_PROCESS_SHELL;
             c.command = "dir";
             c.command_tail = kTail;
             c.command_tail_len = 2;
         },
         ZUL_INVALID_ARGUMENT, 3, "spawn.tail", "process command tail needs a direct target"},
        {"env count without array", [](auto &c) { c.env_count = 1; }, ZUL_INVALID_ARGUMENT, 4, "spawn.environment",
         "process environment array is null"},
        {"through the shell",
         [](auto &c) {
             c.through_shell = 1;
             // The default of 1 would be refused by itself, as the case "through the shell in a
             // group of its own" shows. The two refusals that follow clear it too, so that the
             // environment or the pipe is the only fault left.
             c.new_group = 0;
         },
         0, 0, nullptr, nullptr},
        {"through the shell with changes to the environment",
         [](auto &c) {
             c.through_shell = 1;
             c.new_group = 0;
             // This same removal passes for an ordinary process in "removal passes"; only the
             // start through the shell makes it a fault.
             c.env = kRemoval;
             c.env_count = 1;
         },
         ZUL_INVALID_VALUE, 2, "spawn.shell",
         "a process started through the shell takes only a program, its words and a folder"},
        {"through the shell with a pipe",
         [](auto &c) {
             c.through_shell = 1;
             c.new_group = 0;
             c.stdout_mode = ZUL_STDIO_PIPE;
         },
         ZUL_INVALID_VALUE, 2, "spawn.shell",
         "a process started through the shell takes only a program, its words and a folder"},
        {"through the shell in a group of its own", [](auto &c) { c.through_shell = 1; }, ZUL_INVALID_VALUE, 2,
         "spawn.shell", "a process started through the shell takes only a program, its words and a folder"},
        {"drive entry name",
         [](auto &c) {
             c.env = kDriveEntry;
             c.env_count = 1;
         },
         ZUL_INVALID_VALUE, 4, "spawn.environment", "process environment name is invalid"},
        {"empty env name",
         [](auto &c) {
             c.env = kEmptyName;
             c.env_count = 1;
         },
         ZUL_INVALID_VALUE, 4, "spawn.environment", "process environment name is invalid"},
        {"removal passes",
         [](auto &c) {
             c.env = kRemoval;
             c.env_count = 1;
         },
         0, 0, nullptr, nullptr},
        {"stdin mode 4", [](auto &c) { c.stdin_mode = ZUL_STDIO_STDOUT; }, ZUL_INVALID_VALUE, 2, "spawn.stdio",
         "process standard stream config is invalid"},
        {"stdout mode 4", [](auto &c) { c.stdout_mode = ZUL_STDIO_STDOUT; }, ZUL_INVALID_VALUE, 2, "spawn.stdio",
         "process standard stream config is invalid"},
        {"stderr mode 4", [](auto &c) { c.stderr_mode = ZUL_STDIO_STDOUT; }, 0, 0, nullptr, nullptr},
        {"stderr mode 5", [](auto &c) { c.stderr_mode = 5; }, ZUL_INVALID_VALUE, 2, "spawn.stdio",
         "process standard stream config is invalid"},
        {"invalid handle",
         [invalid](auto &c) {
             c.stdout_mode = ZUL_STDIO_HANDLE;
             c.stdout_handle = invalid;
         },
         ZUL_INVALID_VALUE, 2, "spawn.stdio", "process standard stream config is invalid"},
        {"null handle passes here", [](auto &c) { c.stdin_mode = ZUL_STDIO_HANDLE; }, 0, 0, nullptr, nullptr},
        {"new console and hidden",
         [](auto &c) {
             c.new_console = 1;
             c.hidden = 1;
         },
         ZUL_INVALID_VALUE, 2, "spawn.console", "new console and hidden window are mutually exclusive"},
        {"terminal with hidden",
         [](auto &c) {
             // The record carries "spawn.terminal" and reason 14, not the "spawn.console" of the
             // case before: a hidden window together with a terminal is a fault of the terminal.
             c.terminal = 1;
             c.hidden = 1;
         },
         ZUL_INVALID_VALUE, 14, "spawn.terminal", "terminal cannot use new-console or hidden-window mode"},
        {"terminal 0 columns",
         [](auto &c) {
             c.terminal = 1;
             // 0 lies just below the lower bound of 1. The rows keep their default of 30, so the
             // columns alone are out of range.
             c.terminal_columns = 0;
         },
         ZUL_OUT_OF_RANGE, 14, "spawn.terminal", "terminal dimensions must be between 1 and 32767"},
        {"terminal 32768 rows",
         [](auto &c) {
             c.terminal = 1;
             // 32768 is one above the upper bound of 32767, the largest signed 16-bit number.
             c.terminal_rows = 32768;
         },
         ZUL_OUT_OF_RANGE, 14, "spawn.terminal", "terminal dimensions must be between 1 and 32767"},
        {"terminal 80x25",
         [](auto &c) {
             // Valid dimensions get as far as the ZUL_UNSUPPORTED refusal. Since 0 columns gives
             // ZUL_OUT_OF_RANGE instead, the range is checked before the support for terminals.
             c.terminal = 1;
             c.terminal_columns = 80;
             c.terminal_rows = 25;
         },
         ZUL_UNSUPPORTED, 14, "spawn.terminal", "process terminal support is not selected"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        zul_test::CleanError clean;
        zul_process_config c;
        zul_process_config_init(&c);
        // Init leaves program null, which a direct target does not allow. Setting it before the
        // edit makes the base valid, as the first case proves, so a refusal can only come from the
        // edit.
        c.program = "tool";
        k.edit(c);
        const bool ok = zul::detail::process_config_check(&c);
        if (k.code == 0) {
            EXPECT_TRUE(ok) << zul_test::describe_last_error();
            // A check that passes must leave no record behind, not merely return true.
            EXPECT_EQ(zul_last_error(), nullptr);
            continue;
        }
        // ASSERT leaves the whole test function, so a case that wrongly passes ends the table
        // here, before the lines below read a record that was not made.
        ASSERT_FALSE(ok);
        const zul_error *e = zul_last_error();
        EXPECT_STREQ(zul_error_domain(e), "zul.process");
        EXPECT_EQ(zul_error_code(e), k.code);
        EXPECT_EQ(zul_error_reason(e), k.reason);
        EXPECT_STREQ(zul_error_operation(e), k.operation);
        EXPECT_STREQ(zul_error_message(e), k.message);
        // The native code stays 0 because these refusals come from the check's own rules and not
        // from a failed system call.
        EXPECT_EQ(zul_error_native(e), 0u);
    }
    zul_test::CleanError clean;
    EXPECT_FALSE(zul::detail::process_config_check(nullptr));
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process config is null");
}

// The plain spawn refuses every form it is not compiled for before any other
// check, and lets the forwarder's own configuration (a program path,
// caller_waits, the shell's start too) through to the launch.
TEST(ProcessConfig, PlainSpawnTakesOneFormAlone) {
    // The table takes configurations that the full check accepts and sorts them by whether the
    // plain spawn takes their form. The part after the loop then shows which refusal wins when a
    // configuration has several faults.
    struct Case {
        const char *label;
        // A plain function pointer is enough here, since none of these lambdas captures anything.
        void (*edit)(zul_process_config &);
        bool plain; // passes the plain spawn's checks
    };
    const Case cases[] = {
        {"the forwarder's form", [](zul_process_config &) {}, true},
        {"through the shell", [](zul_process_config &c) { c.through_shell = 1; }, true},
        {"a drive-relative path", [](zul_process_config &c) { c.program = "C:tool.exe"; }, true},
        {"a bare name", [](zul_process_config &c) { c.program = "tool"; }, false},
        {"the shell target",
         [](zul_process_config &c) {
             c.target = ZUL_PROCESS_SHELL;
             c.command = "dir";
         },
         false},
        {"a pipe", [](zul_process_config &c) { c.stdout_mode = ZUL_STDIO_PIPE; }, false},
        {"standard error on standard output", [](zul_process_config &c) { c.stderr_mode = ZUL_STDIO_STDOUT; }, false},
        {"a group of its own", [](zul_process_config &c) { c.new_group = 1; }, false},
        {"a console of its own", [](zul_process_config &c) { c.new_console = 1; }, false},
        {"a hidden window", [](zul_process_config &c) { c.hidden = 1; }, false},
        {"a wait thread", [](zul_process_config &c) { c.caller_waits = 0; }, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        zul_test::CleanError clean;
        zul_process_config c;
        zul_process_config_init(&c);
        // The base needs all three settings: a bare name, a group of its own and a wait thread are
        // each refused by a case of the table. "C:tool.exe" passes without a slash, so a drive
        // prefix also makes a program path.
        c.program = "dir/tool.exe";
        c.new_group = 0;
        c.caller_waits = 1;
        k.edit(c);
        // Each case must first pass the full check. A refusal by the plain check then concerns the
        // form alone, not an invalid configuration.
        ASSERT_TRUE(zul::detail::process_config_check(&c)) << zul_test::describe_last_error();
        EXPECT_EQ(zul::detail::process_plain_config_check(&c), k.plain);
        if (k.plain) {
            // Accepted forms stop here and are not launched, as there is no dir/tool.exe to start.
            EXPECT_EQ(zul_last_error(), nullptr);
            continue;
        }
        EXPECT_EQ(zul_process_spawn_plain(&c), nullptr);
        const zul_error *e = zul_last_error();
        EXPECT_STREQ(zul_error_domain(e), "zul.process");
        EXPECT_EQ(zul_error_code(e), ZUL_INVALID_ARGUMENT);
        EXPECT_EQ(zul_error_reason(e), ZUL_PROCESS_R_CONFIG);
        EXPECT_STREQ(zul_error_operation(e), "spawn.plain");
    }
    // A form of its own is refused as such, whatever else is wrong; the
    // checks that apply to the plain form follow.
    zul_test::CleanError clean;
    EXPECT_EQ(zul_process_spawn_plain(nullptr), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process config is null");
    zul_process_config c;
    zul_process_config_init(&c);
    // The bare name, the default group and the terminal each rule out the plain form. The full
    // check would refuse the terminal under "spawn.terminal"; getting "spawn.plain" shows that the
    // form is judged first.
    c.program = "tool";
    c.terminal = 1;
    EXPECT_EQ(zul_process_spawn_plain(&c), nullptr);
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "spawn.plain");
    c.program = "dir/tool.exe";
    c.terminal = 0;
    c.new_group = 0;
    c.caller_waits = 1;
    // The form is plain again, so the missing argument array is now reported by the general check
    // with its own message.
    c.arg_count = 1;
    EXPECT_EQ(zul_process_spawn_plain(&c), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process argument array is null");
    // The count goes back to 0 so that one fault is left: a start through the shell that does not
    // inherit the environment.
    c.arg_count = 0;
    c.through_shell = 1;
    c.inherit_env = 0;
    EXPECT_EQ(zul_process_spawn_plain(&c), nullptr);
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "spawn.shell");
}

// Every allocation of the checks fails in turn, for a configuration that
// sets every part the checks look into (today they allocate nothing; a walk
// keeps any allocation they come to make honest).
TEST(ProcessConfig, EachAllocationFailureOfTheChecksIsReported) {
    zul_test::CleanError clean;
    // The arrays stand outside the lambda because the configuration only borrows them, and the
    // walk runs the lambda many times.
    const char *args[] = {"one", "two words"};
    // "A" and "a" differ only in case and "B" is a removal. The check accepts both: settling which
    // entry wins is left to the building of the block.
    const zul_env_override env[] = {{"A", "1"}, {"B", nullptr}, {"a", "2"}};
    zul_test::walk_allocation_failures([&] {
        // The configuration is built anew in each run, so no run depends on what an earlier one
        // left. The return value tells the walk whether this run succeeded.
        zul_process_config c;
        zul_process_config_init(&c);
        c.program = "tool";
        c.args = args;
        c.arg_count = 2;
        c.env = env;
        c.env_count = 3;
        c.workdir = "work";
        return zul::detail::process_config_check(&c);
    });
}

} // namespace
