// The process configuration record: its defaults and the checks that come
// before anything is made for a spawn.
#include <cstring>

#include <zul/process.h>

#include "core/internal.h"
#include "process_internal.h"

namespace zul::detail {

// The caller picks the code here. The header defaults native to 0, so a check that fails before
// any system call has no system error to pass on.
void process_raise(zul_code code, uint32_t reason, const char *operation, const char *message, uint32_t native) {
    raise_in("zul.process", code, reason, operation, message, nullptr, native);
}

// The code is derived from the native error. Note that native comes before message here, the
// reverse of process_raise.
void process_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message) {
    raise_in("zul.process", zul_native_to_code(native), reason, operation, message, nullptr, native);
}

namespace {

// Held as an integer because a constexpr cannot hold a reinterpret_cast pointer. Within this
// unnamed namespace it hides the pointer constant of the same name in process_internal.h; after
// the namespace closes, the bare name would be ambiguous.
constexpr uintptr_t kInvalidHandle = ~uintptr_t{0};

// Relies on the numeric order of the modes: highest is the last one the stream accepts. The handle
// is looked at only in ZUL_STDIO_HANDLE mode, so a leftover value under another mode does no harm.
bool stream_ok(zul_stdio_mode mode, void *handle, zul_stdio_mode highest) {
    if (mode > highest) return false;
    return mode != ZUL_STDIO_HANDLE || reinterpret_cast<uintptr_t>(handle) != kInvalidHandle;
}

// An equals sign ends the name in an environment entry, so a name such as "A=B" would be read back
// as the variable A.
bool env_name_ok(const char *name) { return name && name[0] != '\0' && !std::strchr(name, '='); }

// The checks in their order, in groups, so that the plain spawn takes those
// that apply to its one form and none of the others.

bool check_present(const zul_process_config *c) {
    // Has to run first, since the other checks dereference c without testing it.
    if (c) return true;
    process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "spawn", "process config is null");
    return false;
}

// Once the target is known to be one of two values, each needs its own text, and null and empty
// count the same. The text of the other target is not looked at.
bool check_target(const zul_process_config *c) {
    if (c->target != ZUL_PROCESS_DIRECT && c->target != ZUL_PROCESS_SHELL) {
        process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_CONFIG, "spawn.target", "process target is invalid");
        return false;
    }
    if (c->target == ZUL_PROCESS_DIRECT && (!c->program || !c->program[0])) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_COMMAND, "spawn.program",
                      "direct process requires a program");
        return false;
    }
    if (c->target == ZUL_PROCESS_SHELL && (!c->command || !c->command[0])) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_COMMAND, "spawn.command", "shell process requires a command");
        return false;
    }
    return true;
}

// An array may be null as long as its count is 0. Each element is tested as well, so that later
// steps can read the texts without their own null checks.
bool check_words_and_environment(const zul_process_config *c) {
    if (c->arg_count > 0 && !c->args) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_COMMAND, "spawn.args", "process argument array is null");
        return false;
    }
    for (uint64_t i = 0; i < c->arg_count; ++i) {
        if (!c->args[i]) {
            process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_COMMAND, "spawn.args", "process argument is null");
            return false;
        }
    }
    // A null tail is reported as null whatever the target; the message about the direct target
    // appears only when a tail was given, for example with a shell target.
    if (c->command_tail_len > 0 && (!c->command_tail || c->target != ZUL_PROCESS_DIRECT)) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_COMMAND, "spawn.tail",
                      c->command_tail ? "process command tail needs a direct target" : "process command tail is null");
        return false;
    }
    if (c->env_count > 0 && !c->env) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_ENVIRONMENT, "spawn.environment",
                      "process environment array is null");
        return false;
    }
    // Only names are checked. A null value is legal and removes the variable from the child's
    // environment.
    for (uint64_t i = 0; i < c->env_count; ++i) {
        if (!env_name_ok(c->env[i].name)) {
            process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_ENVIRONMENT, "spawn.environment",
                          "process environment name is invalid");
            return false;
        }
    }
    return true;
}

// Applies only when through_shell is set. The defaults from zul_process_config_init do not pass as
// they stand: new_group starts at 1 and must be cleared, while inherit_env must stay set.
bool check_shell_start(const zul_process_config *c) {
    if (c->through_shell && (c->target != ZUL_PROCESS_DIRECT || c->env_count || !c->inherit_env || c->new_group ||
                             c->new_console || c->terminal || c->stdin_mode != ZUL_STDIO_INHERIT ||
                             c->stdout_mode != ZUL_STDIO_INHERIT || c->stderr_mode != ZUL_STDIO_INHERIT)) {
        process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_CONFIG, "spawn.shell",
                      "a process started through the shell takes only a program, its words and a folder");
        return false;
    }
    return true;
}

// Standard error alone may use modes up to ZUL_STDIO_STDOUT; the other two streams stop at
// ZUL_STDIO_HANDLE.
bool check_streams_and_console(const zul_process_config *c) {
    if (!stream_ok(c->stdin_mode, c->stdin_handle, ZUL_STDIO_HANDLE) ||
        !stream_ok(c->stdout_mode, c->stdout_handle, ZUL_STDIO_HANDLE) ||
        !stream_ok(c->stderr_mode, c->stderr_handle, ZUL_STDIO_STDOUT)) {
        process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_CONFIG, "spawn.stdio",
                      "process standard stream config is invalid");
        return false;
    }
    if (c->new_console && c->hidden) {
        process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_CONFIG, "spawn.console",
                      "new console and hidden window are mutually exclusive");
        return false;
    }
    // A set terminal flag fails on every branch, which only choose the error: 0 columns give
    // ZUL_OUT_OF_RANGE, while 120 by 30 gives ZUL_UNSUPPORTED.
    if (c->terminal) {
        if (c->new_console || c->hidden) {
            process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_TERMINAL, "spawn.terminal",
                          "terminal cannot use new-console or hidden-window mode");
        } else if (c->terminal_columns < 1 || c->terminal_columns > 32767 || c->terminal_rows < 1 ||
                   c->terminal_rows > 32767) {
            process_raise(ZUL_OUT_OF_RANGE, ZUL_PROCESS_R_TERMINAL, "spawn.terminal",
                          "terminal dimensions must be between 1 and 32767");
        } else {
            process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_TERMINAL, "spawn.terminal",
                          "process terminal support is not selected");
        }
        return false;
    }
    return true;
}

// The one form of the plain spawn: a direct target whose program is a path,
// the caller's streams and group, no window of its own, no terminal, and
// the caller as its waiter.
bool plain_form(const zul_process_config *c) {
    // The null test must precede process_program_is_path, which reads the text. An empty program
    // is no path, so it fails here too. caller_waits is required because zul_process_spawn_plain
    // starts no wait thread.
    if (c->target == ZUL_PROCESS_DIRECT && c->program && process_program_is_path(c->program) &&
        c->stdin_mode == ZUL_STDIO_INHERIT && c->stdout_mode == ZUL_STDIO_INHERIT &&
        c->stderr_mode == ZUL_STDIO_INHERIT && !c->new_group && !c->new_console && !c->hidden && !c->terminal &&
        c->caller_waits)
        return true;
    process_raise(
        ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_CONFIG, "spawn.plain",
        "the plain spawn takes only a program path, the caller's streams, group and console, and caller_waits");
    return false;
}

} // namespace

// The chain stops at the first failure, so one error is raised and later checks may rely on
// earlier ones.
bool process_config_check(const zul_process_config *c) {
    return check_present(c) && check_target(c) && check_words_and_environment(c) && check_shell_start(c) &&
           check_streams_and_console(c);
}

// plain_form already demands a direct target with a path, inherited streams and no console or
// terminal, so check_target and check_streams_and_console are left out.
bool process_plain_config_check(const zul_process_config *c) {
    return check_present(c) && plain_form(c) && check_words_and_environment(c) && check_shell_start(c);
}

// The program must not be null. "bin/tool" and "C:tool" are paths, "tool" is not. Testing
// program[0] first keeps the read of program[1] inside the text when it is empty.
bool process_program_is_path(const char *program) {
    return std::strpbrk(program, "\\/") || (program[0] && program[1] == ':');
}

} // namespace zul::detail

using namespace zul::detail;

// Everything not set below is zero or null. The result is not yet ready to spawn: check_target
// refuses it until a program is filled in.
bool zul_process_config_init(zul_process_config *config) {
    if (!config) {
        process_raise(ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_NULL, "config.init", "process config output is null");
        return false;
    }
    std::memset(config, 0, sizeof *config);
    config->target = ZUL_PROCESS_DIRECT;
    config->inherit_env = 1;
    // Both the plain spawn and a start through the shell refuse this default, so their callers
    // must clear it.
    config->new_group = 1;
    config->terminal_columns = 120;
    config->terminal_rows = 30;
    return true;
}

// The command pointer is stored, not copied, so the text must outlive the spawn. A null or empty
// command is accepted here and refused by check_target.
bool zul_process_config_init_shell(zul_process_config *config, const char *command) {
    if (!zul_process_config_init(config)) return false;
    config->target = ZUL_PROCESS_SHELL;
    config->command = command;
    return true;
}
