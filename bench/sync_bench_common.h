// The lock and condition-variable measurements shared by the native and the
// Windows benchmark programs: plain timing loops, best of several batches.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <zul/thread.h>

namespace zul_bench {

inline double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nanoseconds per call, best of five batches of a million.
template <typename F> double pairs(F f) {
    constexpr int kCalls = 1000000;
    double best = 1e9;
    for (int batch = 0; batch < 5; ++batch) {
        const double start = seconds();
        for (int i = 0; i < kCalls; ++i) f();
        best = std::min(best, (seconds() - start) / kCalls * 1e9);
    }
    return best;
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

// Prints every measurement beside the platform's own lock (measured by the caller).
inline void report_all(double t_platform, const char *platform_name) {
    zul_mutex zm;
    zul_mutex_init(&zm);
    const double t_zul = pairs([&] {
        zul_mutex_lock(&zm);
        zul_mutex_unlock(&zm);
    });
    std::mutex sm;
    const double t_std = pairs([&] {
        sm.lock();
        sm.unlock();
    });
    zul_mutex_fini(&zm);
    double pp_zul = 1e9, pp_std = 1e9;
    for (int i = 0; i < 3; ++i) {
        pp_zul = std::min(pp_zul, ping_pong_zul());
        pp_std = std::min(pp_std, ping_pong_std());
    }
    std::printf("%-40s %10s\n", "uncontended lock + unlock", "ns");
    std::printf("%-40s %10.2f\n", "zul_mutex", t_zul);
    std::printf("%-40s %10.2f\n", "std::mutex", t_std);
    std::printf("%-40s %10.2f\n", platform_name, t_platform);
    std::printf("\n%-40s %10s\n", "ping-pong through two condition variables", "us/round trip");
    std::printf("%-40s %10.2f\n", "zul_cond", pp_zul);
    std::printf("%-40s %10.2f\n", "std::condition_variable", pp_std);
    std::printf("\nzul / std::mutex: %.2f, zul / %s: %.2f, zul_cond / std::condition_variable: %.2f\n", t_zul / t_std,
                platform_name, t_zul / t_platform, pp_zul / pp_std);
}

} // namespace zul_bench
