// Helpers shared by the runtime's modules: atomic views of plain C words, lock
// guards, sanitizer annotations and the descriptor-building raise helper.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/sync.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZUL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUL_ASAN 1
#endif
#endif
#ifndef ZUL_ASAN
#define ZUL_ASAN 0
#endif

#if ZUL_ASAN
#include <sanitizer/asan_interface.h>
#define ZUL_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define ZUL_NO_SANITIZE_ADDRESS
#endif

namespace zul::detail {

// The public records keep plain 32-bit words so that C can see them; inside,
// every access goes through an atomic view.
template <typename T> inline std::atomic_ref<T> atomic(T &word) { return std::atomic_ref<T>(word); }

class SpinGuard {
  public:
    explicit SpinGuard(zul_spinlock &lock) : lock_(lock) { zul_spin_lock(&lock_); }
    ~SpinGuard() { zul_spin_unlock(&lock_); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

  private:
    zul_spinlock &lock_;
};

inline void asan_poison(const void *p, size_t n) {
#if ZUL_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

inline void asan_unpoison(const void *p, size_t n) {
#if ZUL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Takes the last error aside for the length of a scope and puts it back
// (dropping whatever was raised meanwhile), so a clean-up cannot hide the
// failure that made it necessary.
class KeepError {
  public:
    KeepError() : saved_(zul_error_take()) {}
    ~KeepError() { zul_error_release(zul_error_swap(saved_)); }
    KeepError(const KeepError &) = delete;
    KeepError &operator=(const KeepError &) = delete;

  private:
    zul_error *saved_;
};

// A shared entry of the process-wide reference gate for one scope. Reference
// counts of shared records (values, errors, processes) change only inside
// shared entries, so that an exclusive holder sees them still; failing to
// leave would wedge every later count change, so it aborts.
class Gate {
  public:
    Gate() : entered_(zul_gate_enter(&ticket_)) {}
    ~Gate() {
        if (entered_ && !zul_gate_leave(&ticket_)) std::abort();
    }
    bool entered() const { return entered_; }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

  private:
    zul_gate_ticket ticket_{};
    bool entered_;
};

// Describes one module error (no cause).
inline zul_error_cinfo describe(const char *domain, zul_code code, uint32_t reason, const char *operation,
                                const char *message, const char *detail = nullptr, uint32_t native = 0) {
    zul_error_cinfo info{};
    info.code = code;
    info.reason = reason;
    info.native = native;
    info.domain = domain;
    info.operation = operation;
    info.message = message;
    info.detail = detail;
    return info;
}

// Builds and raises one module error; each module wraps this in its own
// private raise function that fixes the domain.
inline void raise_in(const char *domain, zul_code code, uint32_t reason, const char *operation, const char *message,
                     const char *detail = nullptr, uint32_t native = 0) {
    const zul_error_cinfo info = describe(domain, code, reason, operation, message, detail, native);
    zul_raise_info(&info);
}

// A record flag of the runtime's own: the record's block ends with numbers
// that the module which raised it reads back (the JSON reader's position),
// so they are kept once as numbers and never parsed back from a text.
constexpr uint32_t kErrorNumbers = 0x2;
static_assert(!(kErrorNumbers & ZUL_ERROR_STATIC));

// Raises the described error keeping count numbers in the record.
void raise_with_numbers(const zul_error_cinfo &info, const uint64_t *numbers, size_t count);
// The numbers a record keeps and their count; null and 0 for any other record.
const uint64_t *error_numbers(const zul_error *error, size_t *count);

} // namespace zul::detail
