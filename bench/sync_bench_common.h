// The lock and condition-variable measurements shared by the native and the
// Windows benchmark programs: plain timing loops in rounds that alternate
// zul and its peer, so that both see the same noise of a shared machine, and
// medians of the rounds.
//
// Uncontended pairs are measured twice: in a process with one thread, and
// again once a second thread exists. glibc drops the bus lock of its mutexes
// while a process has only ever had one thread (and zul's mutex does the
// same), so the two differ natively; under Windows they do not.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <ctime>
#endif

#include <zul/thread.h>

namespace zul_bench {

inline double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The calling thread's CPU time natively, so that a round is not charged for
// time spent descheduled; wall time under Windows, whose thread times move in
// steps of a scheduler tick.
inline double cpu_seconds() {
#if defined(_WIN32)
    return seconds();
#else
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Versus {
    double zul, peer, ratio; // medians: zul, the peer, and zul's time over the peer's per round
};

// Runs rounds of a and b in turn (which goes first alternates) and takes medians.
template <typename A, typename B> Versus versus(A a, B b, int rounds) {
    std::vector<double> ta, tb, ratio;
    a();
    b();
    for (int r = 0; r < rounds; ++r) {
        double x = 0, y = 0;
        if (r % 2 == 0) {
            x = a();
            y = b();
        } else {
            y = b();
            x = a();
        }
        ta.push_back(x);
        tb.push_back(y);
        ratio.push_back(x / y);
    }
    return {median(ta), median(tb), median(ratio)};
}

// Nanoseconds of CPU time per call of f in a batch of a million.
template <typename F> double batch_ns(F f) {
    constexpr int kCalls = 1000000;
    const double start = cpu_seconds();
    for (int i = 0; i < kCalls; ++i) f();
    return (cpu_seconds() - start) / kCalls * 1e9;
}

// Nanoseconds of wall time per lock and unlock when `threads` threads take
// turns incrementing one counter.
template <typename Lock, typename Unlock> double contended_ns(int threads, Lock lock, Unlock unlock) {
    constexpr int kPerThread = 100000;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    uint64_t counter = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                lock();
                ++counter;
                unlock();
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const double start = seconds();
    go.store(true);
    for (std::thread &t : pool) t.join();
    const double elapsed = seconds() - start;
    if (counter != static_cast<uint64_t>(threads) * kPerThread) std::printf("lost increments!\n");
    return elapsed / (static_cast<double>(threads) * kPerThread) * 1e9;
}

constexpr int kRoundTrips = 20000;

// Microseconds per round trip: the ball goes to the other thread and back.
inline double ping_pong_zul() {
    zul_mutex m;
    zul_cond to_b, to_a;
    zul_mutex_init(&m);
    zul_cond_init(&to_b);
    zul_cond_init(&to_a);
    int ball = 0; // even: A's turn, odd: B's turn
    std::thread b([&] {
        zul_mutex_lock(&m);
        for (int i = 0; i < kRoundTrips; ++i) {
            while (ball % 2 == 0) zul_cond_wait(&to_b, &m);
            ++ball;
            zul_cond_signal(&to_a);
        }
        zul_mutex_unlock(&m);
    });
    const double start = seconds();
    zul_mutex_lock(&m);
    for (int i = 0; i < kRoundTrips; ++i) {
        ++ball;
        zul_cond_signal(&to_b);
        while (ball % 2 == 1) zul_cond_wait(&to_a, &m);
    }
    zul_mutex_unlock(&m);
    const double elapsed = seconds() - start;
    b.join();
    zul_cond_fini(&to_b);
    zul_cond_fini(&to_a);
    zul_mutex_fini(&m);
    return elapsed / kRoundTrips * 1e6;
}

inline double ping_pong_std() {
    std::mutex m;
    std::condition_variable to_b, to_a;
    int ball = 0;
    std::thread b([&] {
        std::unique_lock<std::mutex> lock(m);
        for (int i = 0; i < kRoundTrips; ++i) {
            to_b.wait(lock, [&] { return ball % 2 == 1; });
            ++ball;
            to_a.notify_one();
        }
    });
    const double start = seconds();
    {
        std::unique_lock<std::mutex> lock(m);
        for (int i = 0; i < kRoundTrips; ++i) {
            ++ball;
            to_b.notify_one();
            to_a.wait(lock, [&] { return ball % 2 == 0; });
        }
    }
    const double elapsed = seconds() - start;
    b.join();
    return elapsed / kRoundTrips * 1e6;
}

inline void print_row(const char *what, const char *peer, const Versus &v, const char *unit) {
    std::printf("%-44s %9.2f %9.2f %7.2f  (%s: zul, %s)\n", what, v.zul, v.peer, v.ratio, unit, peer);
}

// The platform's own lock: a type with static lock() and unlock() and a name,
// so that its calls are as direct as zul's.
// Prints every measurement: zul against std::mutex and against the platform's
// own lock. Ratios are zul's time over the peer's (below 1: zul is faster).
template <typename Platform> void report_all() {
    constexpr int kRounds = 21;
    zul_mutex zm;
    zul_mutex_init(&zm);
    std::mutex sm;
    auto zul_pairs = [&] {
        return batch_ns([&] {
            zul_mutex_lock(&zm);
            zul_mutex_unlock(&zm);
        });
    };
    auto std_pairs = [&] {
        return batch_ns([&] {
            sm.lock();
            sm.unlock();
        });
    };
    auto platform_pairs = [&] {
        return batch_ns([&] {
            Platform::lock();
            Platform::unlock();
        });
    };
    std::printf("%-44s %9s %9s %7s\n", "median of 21 alternating rounds", "zul", "peer", "ratio");
    const Versus one_std = versus(zul_pairs, std_pairs, kRounds);
    const Versus one_platform = versus(zul_pairs, platform_pairs, kRounds);

    // A second thread that lives, asleep, until the end of the program.
    static std::mutex parked;
    static std::condition_variable park;
    static bool leave = false;
    std::thread sleeper([] {
        std::unique_lock<std::mutex> lock(parked);
        park.wait(lock, [] { return leave; });
    });
    const Versus two_std = versus(zul_pairs, std_pairs, kRounds);
    const Versus two_platform = versus(zul_pairs, platform_pairs, kRounds);
    print_row("uncontended lock + unlock, one thread", "std::mutex", one_std, "ns CPU");
    print_row("uncontended lock + unlock, one thread", Platform::kName, one_platform, "ns CPU");
    print_row("uncontended lock + unlock, two threads", "std::mutex", two_std, "ns CPU");
    print_row("uncontended lock + unlock, two threads", Platform::kName, two_platform, "ns CPU");
    zul_mutex_fini(&zm);

    // A contended round takes a few milliseconds, and on a loaded machine
    // one round of either contestant can take several times another (a
    // holder descheduled while others wait): 7 rounds left the median ratio
    // swinging between runs; 21 steady it at little cost.
    constexpr int kContendedRounds = 21;
    for (int threads : {2, 4}) {
        zul_mutex cm;
        zul_mutex_init(&cm);
        std::mutex csm;
        auto zul_run = [&] {
            return contended_ns(
                threads, [&] { zul_mutex_lock(&cm); }, [&] { zul_mutex_unlock(&cm); });
        };
        const Versus vs_std = versus(
            zul_run,
            [&] {
                return contended_ns(
                    threads, [&] { csm.lock(); }, [&] { csm.unlock(); });
            },
            kContendedRounds);
        const Versus vs_platform = versus(
            zul_run,
            [&] {
                return contended_ns(
                    threads, [] { Platform::lock(); }, [] { Platform::unlock(); });
            },
            kContendedRounds);
        char what[64];
        std::snprintf(what, sizeof what, "contended lock + unlock, %d threads", threads);
        print_row(what, "std::mutex", vs_std, "ns wall");
        print_row(what, Platform::kName, vs_platform, "ns wall");
        zul_mutex_fini(&cm);
    }

    const Versus pp = versus(ping_pong_zul, ping_pong_std, 7);
    print_row("ping-pong through two condition variables", "std::condition_variable", pp, "us wall");

    {
        std::lock_guard<std::mutex> lock(parked);
        leave = true;
    }
    park.notify_one();
    sleeper.join();
}

} // namespace zul_bench
