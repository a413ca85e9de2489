// Locks and condition variables, native: zul_mutex against std::mutex and
// pthread_mutex, uncontended (in a process with one thread and with two) and
// contended by 2 and 4 threads, and a ping-pong through two zul_cond against
// std::condition_variable. Plain timing loops rather than Google Benchmark,
// so that the Windows program shares them. Run by scripts/bench sync_bench.
#include <pthread.h>

#include "sync_bench_common.h"

int main() {
    static pthread_mutex_t pm = PTHREAD_MUTEX_INITIALIZER;
    const zul_bench::PlatformLock platform{
        "pthread_mutex", [](void *p) { pthread_mutex_lock(static_cast<pthread_mutex_t *>(p)); },
        [](void *p) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(p)); }, &pm};
    zul_bench::report_all(platform);
    return 0;
}
