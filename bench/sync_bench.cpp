// Locks and condition variables, native: an uncontended lock/unlock pair of
// zul_mutex against std::mutex and pthread_mutex, and a ping-pong through two
// zul_cond against std::condition_variable. Plain timing loops (best of five
// batches) rather than Google Benchmark, so that the Windows program shares
// them. Run by scripts/bench sync_bench.
#include <pthread.h>

#include "sync_bench_common.h"

int main() {
    pthread_mutex_t pm = PTHREAD_MUTEX_INITIALIZER;
    const double t_pthread = zul_bench::pairs([&] {
        pthread_mutex_lock(&pm);
        pthread_mutex_unlock(&pm);
    });
    zul_bench::report_all(t_pthread, "pthread_mutex");
    return 0;
}
