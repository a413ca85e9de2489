// The native builds start no children: a spawn passes its checks and then
// reports that launching is not available. The supervision calls fail until a
// test puts its own in.
#include <cerrno>
#include <utility>

#include "core/win_codes.h"
#include "process_internal.h"
#include "sys.h"

namespace zul::detail {
namespace {

bool unavailable() {
    sys::set_last_native(win::kNotSupported);
    return false;
}

ProcessCalls g_calls{
    [](void *) { return unavailable(); },
    [](void *, uint32_t *) { return unavailable(); },
    [](void *, uint32_t) { return unavailable(); },
    [](void *, uint32_t) { return unavailable(); },
    [](uint32_t) { return unavailable(); },
    [](void *) { return true; },
    [](void *, void **) { return unavailable(); },
    [](void *, void *, uint32_t, uint32_t *) { return unavailable(); },
    [](void *, const void *, uint32_t, uint32_t *) { return unavailable(); },
    [](void *, uint32_t) { return unavailable() ? 0 : -1; },
};

} // namespace

ProcessCalls process_set_calls(const ProcessCalls &calls) { return std::exchange(g_calls, calls); }

const ProcessCalls &process_calls() { return g_calls; }

bool process_launch(const zul_process_config *config, Launched *) {
    // A command line handed on as it stands is a Windows notion: a POSIX
    // child receives an argument vector, never a line.
    if (config->command_tail_len > 0) {
        process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_COMMAND, "spawn.tail",
                      "process command tail is not supported on this platform");
        return false;
    }
    process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_LAUNCH, "spawn.exec",
                  "process launch is not available on this platform");
    return false;
}

bool process_launch_plain(const zul_process_config *config, Launched *out) { return process_launch(config, out); }

} // namespace zul::detail
