// The platform seam of the os modules (environment, clocks, locks, condition
// variables, sleeping on an address, threads): one implementation per
// platform, sys_win.cpp and sys_posix.cpp. Functions return raw results and
// native codes; the modules build the error records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/prim.h"
#include "core/win_codes.h"

#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define ZUL_SINGLE_THREADED_FLAG 1
#else
#define ZUL_SINGLE_THREADED_FLAG 0
#endif

namespace zul::detail::sys {

// True while the process has had no second thread, as the C library tells
// (glibc sets its flag before it starts one); false where nobody tells.
// Inline, since the mutexes ask on every lock and unlock: glibc's own
// mutexes leave out the bus lock in such a process, and so may ours.
inline bool single_threaded() {
#if ZUL_SINGLE_THREADED_FLAG
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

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

// Sleeping on the address of a 32-bit word (WaitOnAddress from Windows 8 on,
// a futex elsewhere): sleeps while the word holds expected, until a wake on
// the same address or ms milliseconds (kInfinite: no limit). 0: woken, or the
// word had changed already (perhaps spuriously); win::kTimeout: the time
// passed; else the native error. The check of the word and the sleep are one
// step for wakers: a wake after the word changed cannot be missed.
uint32_t address_wait(uint32_t *word, uint32_t expected, uint32_t ms);
// Wakes one sleeper on the word's address, or all of them.
void address_wake(uint32_t *word, bool all);

// The 32-bit id of the calling thread, never 0.
uint32_t thread_id32();

#if !defined(_WIN32)
// The POSIX side keeps the id in a thread-local word, filled on first use;
// constant-initialised, so reading it needs no guard.
extern constinit thread_local uint32_t t_thread_id;
#endif

// thread_id32 inline where a thread-local word holds the id: the mutexes ask
// on every lock and unlock. (Windows reads it from the thread's own block in
// GetCurrentThreadId, where a C++ thread-local would cost a call anyway.)
inline uint32_t self_id() {
#if defined(_WIN32)
    return thread_id32();
#else
    const uint32_t id = t_thread_id;
    return id ? id : thread_id32();
#endif
}

// The record that the calling thread runs for (the zul_thread of a thread
// zul started), or null. Windows keeps it in a slot of the system rather than
// in a C++ thread_local, which this tool chain emulates through a threads
// library of its own (some 26 KiB in every program); the slot is taken at
// first use, and without one the record reads as null.
void *current_record();
void set_current_record(void *record);

// Starts entry(arg) on a new thread; returns 0 and the handle and id, or the
// native error. The handle is released with thread_close.
using ThreadEntry = uint32_t (*)(void *arg);
uint32_t thread_start(size_t stack_size, ThreadEntry entry, void *arg, void **handle, uint64_t *id);
void thread_close(void *handle);

} // namespace zul::detail::sys
