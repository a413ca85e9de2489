// POSIX side of the os seam, for the native builds: the C environment seen
// through the Windows contract, CLOCK_MONOTONIC and CLOCK_REALTIME, pthread
// condition variables on the monotonic clock, futexes, and detached pthreads.
#include "core/internal.h"
#include "sys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "core/win_codes.h"

namespace zul::detail::sys {

// Implements the seam on pthreads, POSIX clocks and futexes. Environment strings are converted
// between UTF-16 and UTF-8 on each call; env_get reports failure through errno, while sleeps and
// thread starts return the code itself. Timed condition sleeps read CLOCK_MONOTONIC, the clock
// cond_init selects, so a Cond has to pass through cond_init before its first sleep. A new thread
// receives its entry and argument in a heap block that it frees itself.
static_assert(sizeof(pthread_cond_t) <= sizeof(Cond));
static_assert(alignof(pthread_cond_t) <= alignof(Cond));

namespace {

pthread_mutex_t *mutex_of(prim::Lock *lock) { return reinterpret_cast<pthread_mutex_t *>(lock->storage); }
// The cast relies on the two assertions above: the storage must be large enough and aligned for
// the native type.
pthread_cond_t *cond_of(Cond *cond) { return reinterpret_cast<pthread_cond_t *>(cond->storage); }

// Native codes are Windows codes in the runtime's records; the few the os
// modules look at are mapped, the rest pass as they are.
using win::kNotEnoughMemory;

using Utf8 = zul::Owned<char>;

// A failed conversion as the system call would report it: out of memory as
// such, anything else as the given code.
int conversion_failure(int otherwise) {
    // Reads the error the failed conversion left on this thread, so call it before anything that
    // could raise another.
    return zul_error_code(zul_last_error()) == ZUL_NO_MEMORY ? static_cast<int>(kNotEnoughMemory) : otherwise;
}

} // namespace

uint32_t last_native() { return static_cast<uint32_t>(errno); }
void set_last_native(uint32_t code) { errno = static_cast<int>(code); }

uint32_t env_get(const uint16_t *name, uint16_t *buffer, uint32_t size) {
    Utf8 n{zul_utf16_to_utf8_cstr(name, nullptr)};
    if (!n.get()) {
        errno = conversion_failure(EINVAL);
        return 0;
    }
    const char *value = getenv(n.get());
    if (!value) {
        errno = static_cast<int>(win::kEnvvarNotFound);
        return 0;
    }
    size_t count = 0;
    uint16_t *wide = zul_utf8_to_utf16_cstr(value, &count);
    if (!wide) {
        errno = conversion_failure(EILSEQ);
        return 0;
    }
    uint32_t result = 0;
    if (count == 0) {
        // An empty value also returns 0, so errno must be 0 to tell it from an absent one.
        errno = 0;
    } else if (count + 1 > size) {
        // The terminator counts here but not in the length read: "abc" with size 3 returns 4 and
        // leaves the buffer alone, while size 4 copies four units and returns 3.
        result = static_cast<uint32_t>(count + 1);
    } else {
        for (size_t i = 0; i <= count; ++i) buffer[i] = wide[i];
        result = static_cast<uint32_t>(count);
    }
    zul_free(wide);
    return result;
}

bool env_set(const uint16_t *name, const uint16_t *value) {
    Utf8 n{zul_utf16_to_utf8_cstr(name, nullptr)};
    if (!n.get()) return false;
    if (!value) return unsetenv(n.get()) == 0;
    Utf8 v{zul_utf16_to_utf8_cstr(value, nullptr)};
    // The value is converted before the environment is touched, so a failed conversion leaves the
    // old value in place; the 1 lets setenv overwrite it.
    return v.get() && setenv(n.get(), v.get(), 1) == 0;
}

// Ticks are nanoseconds; this number and the multiplier in counter_read must change together.
bool counter_frequency(int64_t *out) {
    *out = 1000000000;
    return true;
}

bool counter_read(int64_t *out) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *out = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
}

uint64_t system_time_100ns() {
    constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull; // 1601-01-01 to 1970-01-01
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A second holds 10,000,000 units and the rest is rounded down: 1 s and 250 ns after the Unix
    // epoch adds 10,000,002.
    return kUnixEpochIn100ns + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

void cond_init(Cond *cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock that cond_sleep reads for its deadline; the default is CLOCK_REALTIME,
    // against which a monotonic time would be meaningless.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond_of(cond), &attr);
    pthread_condattr_destroy(&attr);
}

void cond_fini(Cond *cond) { pthread_cond_destroy(cond_of(cond)); }

void cond_wake(Cond *cond, bool all) {
    if (all) {
        pthread_cond_broadcast(cond_of(cond));
    } else {
        pthread_cond_signal(cond_of(cond));
    }
}

uint32_t cond_sleep(Cond *cond, prim::Lock *lock, uint32_t ms) {
    int rc = 0;
    if (ms == kInfinite) {
        rc = pthread_cond_wait(cond_of(cond), mutex_of(lock));
    } else {
        // pthread_cond_timedwait takes an absolute time, so the delay is added to now. With ms
        // 1500 and 700,000,000 ns on the clock, the sum is 1 s and 1,200,000,000 ns; the carry
        // makes it 2 s and 200,000,000 ns, since a nanosecond field of a full second or more is
        // rejected.
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_sec += static_cast<time_t>(ms / 1000);
        at.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
        if (at.tv_nsec >= 1000000000) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000;
        }
        rc = pthread_cond_timedwait(cond_of(cond), mutex_of(lock), &at);
    }
    // The pthread calls return their error instead of setting errno. After a wake or a time-out
    // the lock is held again.
    if (rc == 0) return 0;
    return rc == ETIMEDOUT ? win::kTimeout : static_cast<uint32_t>(rc);
}

bool try_lock(prim::Lock *lock) { return pthread_mutex_trylock(mutex_of(lock)) == 0; }

// Private futexes: the words live in one process, which spares the kernel
// the lookup of a shared mapping.
uint32_t address_wait(uint32_t *word, uint32_t expected, uint32_t ms) {
    // FUTEX_WAIT takes a relative time, unlike the condition wait above; a null pointer means no
    // limit.
    timespec relative{};
    timespec *timeout = nullptr;
    if (ms != kInfinite) {
        relative.tv_sec = static_cast<time_t>(ms / 1000);
        relative.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        timeout = &relative;
    }
    if (syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0) == 0) return 0;
    // A signal counts as a spurious wake, so a caller must look at its word again and work out the
    // time left itself.
    switch (errno) {
    case EAGAIN: // the word had changed
    case EINTR: return 0;
    case ETIMEDOUT: return win::kTimeout;
    default: return static_cast<uint32_t>(errno);
    }
}

void address_wake(uint32_t *word, bool all) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

constinit thread_local uint32_t t_thread_id = 0;

namespace {
constinit thread_local void *t_record = nullptr;
}

void *current_record() { return t_record; }
void set_current_record(void *record) { t_record = record; }

uint32_t thread_id32() {
    // Zero marks an id not fetched yet, so the system call runs once per thread and self_id can
    // read the word directly afterwards.
    if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_thread_id;
}

namespace {

struct Start {
    ThreadEntry entry;
    void *arg;
};

// Copies the block and frees it before the entry runs, so it is not held for the thread's whole
// life. The entry's return value goes no further; thread_entry stores it in the record.
void *trampoline(void *p) {
    Start start = *static_cast<Start *>(p);
    zul_free(p);
    start.entry(start.arg);
    return nullptr;
}

} // namespace

uint32_t thread_start(size_t stack_size, ThreadEntry entry, void *arg, void **handle, uint64_t *id) {
    auto *start = static_cast<Start *>(zul_malloc(sizeof(Start)));
    if (!start) return kNotEnoughMemory;
    *start = Start{entry, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const auto kMinStack = static_cast<size_t>(PTHREAD_STACK_MIN);
    // A size below the minimum would be refused, so it is raised to it; 0 keeps the system's
    // default.
    if (stack_size) pthread_attr_setstacksize(&attr, stack_size < kMinStack ? kMinStack : stack_size);
    pthread_t thread{};
    const int rc = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread started, so the block still belongs to this function. After a success it
        // belongs to the trampoline and must not be touched here.
        zul_free(start);
        return rc == EAGAIN ? kNotEnoughMemory : static_cast<uint32_t>(rc);
    }
    // Detached: the record's finished flag and condition are the join.
    *handle = nullptr;
    *id = static_cast<uint64_t>(thread);
    return 0;
}

void thread_close(void *) {}

} // namespace zul::detail::sys
