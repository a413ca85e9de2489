// Locks and condition variables under wine: zul_mutex against SRWLOCK and
// std::mutex, uncontended and contended by 2 and 4 threads, and a ping-pong
// between two threads through two zul_cond against std::condition_variable.
// Run by scripts/bench windows sync.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "sync_bench_common.h"

namespace {

struct Srw {
    static constexpr const char *kName = "SRWLOCK";
    static inline SRWLOCK lock_word = SRWLOCK_INIT;
    static void lock() { AcquireSRWLockExclusive(&lock_word); }
    static void unlock() { ReleaseSRWLockExclusive(&lock_word); }
};

} // namespace

int wmain() {
    zul_bench::report_all<Srw>();
    return 0;
}
