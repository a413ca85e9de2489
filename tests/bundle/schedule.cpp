// The scheduler: one queue under one lock, workers that take the first test
// whose locks are free.
#include "schedule.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kiv_bundle {

void run_scheduled(const std::vector<const TestEntry *> &tests, unsigned jobs, const std::function<void(size_t)> &run,
                   const std::function<bool()> &stop) {
    // Guards everything declared below it up to running and serial_running; a worker touches these
    // only while holding it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> taken(tests.size(), false);
    size_t remaining = tests.size();
    std::set<std::string> held;
    unsigned running = 0;
    bool serial_running = false;

    // The first test not taken that may start now; tests.size() when none may.
    const auto next = [&]() -> size_t {
        // A running serial test blocks every start. In turn, a serial test waits until nothing
        // runs, and later tests may overtake it meanwhile.
        if (serial_running) return tests.size();
        for (size_t i = 0; i < tests.size(); ++i) {
            if (taken[i]) continue;
            const TestEntry &t = *tests[i];
            if (t.serial && running > 0) continue;
            bool free = true;
            for (const std::string &l : t.locks) free = free && !held.count(l);
            if (free) return i;
        }
        return tests.size();
    };

    const auto worker = [&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            size_t i = tests.size();
            // Polled as well: stop() changes without a notice.
            while (!(remaining == 0 || stop() || (i = next()) < tests.size()))
                changed.wait_for(hold, std::chrono::milliseconds(200));
            if (remaining == 0 || stop()) return;
            // The test and its locks are claimed before the mutex is released, so no other worker
            // can pick the same test or one that shares a lock.
            taken[i] = true;
            --remaining;
            ++running;
            const TestEntry &t = *tests[i];
            for (const std::string &l : t.locks) held.insert(l);
            serial_running = serial_running || t.serial;
            // Released for the run itself; otherwise only one test could run at a time.
            hold.unlock();
            run(i);
            hold.lock();
            for (const std::string &l : t.locks) held.erase(l);
            if (t.serial) serial_running = false;
            --running;
            // Wakes all workers, since the end of one test may free several locks, or be the last
            // thing a serial test waited for.
            changed.notify_all();
        }
    };

    std::vector<std::thread> workers;
    // Zero jobs still gives one worker, without which no test would run.
    for (unsigned j = 0; j < (jobs ? jobs : 1); ++j) workers.emplace_back(worker);
    for (std::thread &w : workers) w.join();
}

} // namespace kiv_bundle
