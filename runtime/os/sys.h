// The platform seam of the os modules (environment, clocks, locks, condition
// variables, threads): one implementation per platform, sys_win.cpp and
// sys_posix.cpp. Functions return raw results and native codes; the modules
// build the error records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/prim.h"
#include "core/win_codes.h"

namespace zul::detail::sys {

inline constexpr uint32_t kInfinite = 0xffffffffu; // INFINITE

// The calling thread's native error (GetLastError; errno elsewhere).
uint32_t last_native();
void set_last_native(uint32_t code);

// Environment, with the contract of GetEnvironmentVariableW: the size needed
// (terminator included) when the buffer is too small, the length read (no
// terminator) when it fits, 0 with the native error win::kEnvvarNotFound when absent and 0
// with the native error 0 when empty. A null value removes the variable.
uint32_t env_get(const uint16_t *name, uint16_t *buffer, uint32_t size);
bool env_set(const uint16_t *name, const uint16_t *value);

// The high-resolution counter behind the monotonic clock.
bool counter_frequency(int64_t *out);
bool counter_read(int64_t *out);

// Wall clock: 100-nanosecond units since 1601-01-01 UTC, from the most
// precise call the system offers.
uint64_t system_time_100ns();

// A condition variable over a prim::Lock held exclusively. Zero bytes are a
// valid Windows condition variable; elsewhere cond_init must run.
struct Cond {
    alignas(8) unsigned char storage[48];
};
void cond_init(Cond *cond);
void cond_fini(Cond *cond);
void cond_wake(Cond *cond, bool all);
// Sleeps with the lock released; ms is kInfinite or a count of milliseconds.
// 0: woken (perhaps spuriously); win::kTimeout: timed out; else the native error.
uint32_t cond_sleep(Cond *cond, prim::Lock *lock, uint32_t ms);

bool try_lock(prim::Lock *lock);

// The 32-bit id of the calling thread, never 0.
uint32_t thread_id32();

// Starts entry(arg) on a new thread; returns 0 and the handle and id, or the
// native error. The handle is released with thread_close.
using ThreadEntry = uint32_t (*)(void *arg);
uint32_t thread_start(size_t stack_size, ThreadEntry entry, void *arg, void **handle, uint64_t *id);
void thread_close(void *handle);

} // namespace zul::detail::sys
