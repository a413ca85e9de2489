// The child's command line in UTF-16: cmd.exe's own for the shell, else the
// first word and the quoted arguments (a batch program's by cmd.exe's rules).
#include <cstring>
#include <cwchar>

#include "process_command_line.h"
#include "process_spawn_win.h"

namespace zul::detail {

bool build_command_line(Launch &launch, const zul_process_config *config) {
    CommandLine line;
    bool ok = true;
    if (config->target == ZUL_PROCESS_SHELL) {
        ok = append_quoted(line, "cmd.exe") && line.append(" /D /S /C \"", 10) &&
             line.append(config->command, std::strlen(config->command)) && line.append("\"", 1);
    } else {
        const char *first = config->argv0 ? config->argv0 : config->program;
        const size_t plen = std::wcslen(launch.program.get());
        // cmd.exe re-parses a batch program's command line by rules of its own.
        const bool batch = is_batch_program(reinterpret_cast<const uint16_t *>(launch.program.get()), plen);
        ok = batch ? append_batch_word(line, first) : append_first_word(line, first);
        for (uint64_t i = 0; ok && i < config->arg_count; ++i) {
            ok = line.append(" ", 1) &&
                 (batch ? append_batch_word(line, config->args[i]) : append_quoted(line, config->args[i]));
        }
    }
    if (ok) launch.line = zul::to_wide(line.data);
    if (ok && launch.line.get()) return true;
    if (!zul_last_error()) {
        process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_COMMAND, "spawn.command", "process command is not valid UTF-8");
    }
    return false;
}

} // namespace zul::detail
