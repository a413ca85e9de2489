// Locks and condition variables under wine: an uncontended lock/unlock pair of
// zul_mutex against SRWLOCK and std::mutex, and a ping-pong between two
// threads through two zul_cond against std::condition_variable. Run by
// scripts/bench windows sync.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "sync_bench_common.h"

int wmain() {
    SRWLOCK srw = SRWLOCK_INIT;
    const double t_srw = zul_bench::pairs([&] {
        AcquireSRWLockExclusive(&srw);
        ReleaseSRWLockExclusive(&srw);
    });
    zul_bench::report_all(t_srw, "SRWLOCK");
    return 0;
}
