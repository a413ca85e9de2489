// Locks and condition variables, native: zul_mutex against std::mutex and
// pthread_mutex, uncontended (in a process with one thread and with two) and
// contended by 2 and 4 threads, and a ping-pong through two zul_cond against
// std::condition_variable. Plain timing loops rather than Google Benchmark,
// so that the Windows program shares them. Run by scripts/bench sync_bench.
#include <pthread.h>

#include "sync_bench_common.h"

namespace {

struct Pthread {
    static constexpr const char *kName = "pthread_mutex";
    static inline pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    static void lock() { pthread_mutex_lock(&mutex); }
    static void unlock() { pthread_mutex_unlock(&mutex); }
};

} // namespace

int main() {
    zul_bench::report_all<Pthread>();
    return 0;
}
