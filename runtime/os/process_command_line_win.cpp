// The child's command line in UTF-16, as CreateProcessW takes it, for the
// program the launch resolved (a batch program's by cmd.exe's rules).
#include <cwchar>

#include "process_command_line.h"
#include "process_spawn_win.h"

namespace zul::detail {

bool build_command_line(Launch &launch, const zul_process_config *config) {
    const wchar_t *program = launch.program.get();
    const bool batch = config->target == ZUL_PROCESS_DIRECT &&
                       is_batch_program(reinterpret_cast<const uint16_t *>(program), std::wcslen(program));
    size_t units = 0;
    launch.line = Wide(reinterpret_cast<wchar_t *>(child_command_line(config, batch, &units, &launch.first_units)));
    return launch.line.get() != nullptr;
}

} // namespace zul::detail
