// The platform seam of the core: every operating-system primitive the portable
// core needs, with one implementation per platform (prim_win.cpp, prim_posix.cpp).
// Functions return raw results; callers build error records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zul::detail::prim {

inline constexpr uint32_t kNoSlot = 0xffffffffu;

// Whether threads can run fibers, so that a fiber-local value may differ from
// one moment to the next on the same thread. Where they cannot, a C++
// thread_local may mirror a fiber-local slot's value.
#if defined(_WIN32)
inline constexpr bool kFibers = true;
#else
inline constexpr bool kFibers = false;
#endif

// Storage slots. A fiber-local slot runs its destructor for the value of each
// thread (fiber) that ends, and for every stored value when freed; a
// thread-local slot has no destructor. alloc returns kNoSlot on failure.
uint32_t slot_alloc(bool fiber_local, void (*destructor)(void *));
bool slot_free(bool fiber_local, uint32_t index);
void *slot_get(bool fiber_local, uint32_t index);
bool slot_set(bool fiber_local, uint32_t index, void *value);

// Makes the thread's native last error "invalid parameter".
void set_native_invalid_parameter();

// An exclusive lock that needs no initialisation beyond zero bytes (a slim
// reader/writer lock on Windows, a mutex elsewhere).
struct Lock {
    alignas(8) unsigned char storage[64];
};
void lock(Lock *lock);
void unlock(Lock *lock);

// The system's own text for a native error code, in UTF-8 on one line without
// a trailing line break, in English where the system has it: written into
// buffer with a terminator, its length returned; 0 where the system has no
// text for the code (or none that fits).
size_t native_error_text(uint32_t native, char *buffer, size_t capacity);

// Gives the rest of the time slice to another ready thread.
void yield();

// Sleeps the calling thread for at least ms milliseconds.
void sleep_ms(uint32_t ms);

// A number that identifies the calling thread while it runs; never 0.
uint64_t thread_id();

} // namespace zul::detail::prim
