// Locks and condition variables under wine: zul_mutex against SRWLOCK and
// std::mutex, uncontended and contended by 2 and 4 threads, and a ping-pong
// between two threads through two zul_cond against std::condition_variable.
// Run by scripts/bench windows sync.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "sync_bench_common.h"

int wmain() {
    static SRWLOCK srw = SRWLOCK_INIT;
    const zul_bench::PlatformLock platform{"SRWLOCK",
                                           [](void *p) { AcquireSRWLockExclusive(static_cast<PSRWLOCK>(p)); },
                                           [](void *p) { ReleaseSRWLockExclusive(static_cast<PSRWLOCK>(p)); }, &srw};
    zul_bench::report_all(platform);
    return 0;
}
