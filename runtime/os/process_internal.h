// Shared inside the process module: its raise functions, the checks that come
// before a spawn makes anything, the platform's launch, and the system calls
// of supervision, replaceable so that tests can fail them or stand in a fake
// child.
#pragma once

#include <zul/process.h>

namespace zul::detail {

void process_raise(zul_code code, uint32_t reason, const char *operation, const char *message, uint32_t native = 0);
void process_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message);

// The configuration checks in their order; the first that fails raises.
bool process_config_check(const zul_process_config *config);

inline void *const kInvalidHandle = reinterpret_cast<void *>(~uintptr_t{0});
inline bool handle_valid(void *h) { return h && h != kInvalidHandle; }

// What a launch hands to the record: the child, its Job (null without a
// group), its id and the parent's pipe ends (input, output, error; the
// invalid handle where a stream is not a pipe).
struct Launched {
    void *process = kInvalidHandle;
    void *job = nullptr;
    uint32_t pid = 0;
    void *pipes[3] = {kInvalidHandle, kInvalidHandle, kInvalidHandle};
};

// Starts the child described by a checked configuration; false with the
// error raised and nothing left behind.
bool process_launch(const zul_process_config *config, Launched *out);
// The same for a configuration that process_plain_config_check passed: the launch
// compiled for a program given by its path, with the caller's streams and in
// the caller's group, which links no search, no pipes and no Job of its own.
bool process_launch_plain(const zul_process_config *config, Launched *out);

// The checks of the plain spawn (zul_process_spawn_plain): its one form
// first, then those of process_config_check that apply to it, in their order.
bool process_plain_config_check(const zul_process_config *config);

// Whether a program names a file by its path (a separator or a drive), so
// that it is used as given, rather than a bare name to search for.
bool process_program_is_path(const char *program);

// The system calls of supervision. Each returns true on success; failures
// leave the native error for sys::last_native.
struct ProcessCalls {
    bool (*wait)(void *process);                      // until the child has ended
    bool (*exit_code)(void *process, uint32_t *code); // of an ended child
    bool (*terminate)(void *process, uint32_t code);
    bool (*terminate_job)(void *job, uint32_t code);
    bool (*interrupt)(uint32_t pid); // a break to the child's process group
    bool (*close)(void *handle);
    bool (*duplicate)(void *handle, void **out); // a private, non-inheritable copy
    bool (*read)(void *handle, void *buffer, uint32_t len, uint32_t *got);
    bool (*write)(void *handle, const void *buffer, uint32_t len, uint32_t *put);
    // Waits up to ms (kInfinite: no limit) for the child's end: 0 ended, 1
    // not yet, -1 failure.
    int (*wait_for)(void *process, uint32_t ms);
};

ProcessCalls process_set_calls(const ProcessCalls &calls);
const ProcessCalls &process_calls();

// Makes a record around a launched child and starts its wait thread, as the
// end of a spawn does; exposed so that tests can supervise a fake child.
zul_process *process_adopt(const Launched &launched, bool group, bool caller_waits = false);

} // namespace zul::detail
