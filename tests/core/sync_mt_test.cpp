// Concurrency of the spine: racing first use of the per-thread slots, the
// gate under several threads, blocks freed on other threads, and caches and
// last errors released when a thread ends. Also run under ThreadSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/sync.h>

#include "core/alloc_internal.h"

namespace {

constexpr int kThreads = 6;

// Starts all threads at once and joins them.
template <typename F> void race(int threads, F &&body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            body(i);
        });
    go.store(true, std::memory_order_release);
    for (auto &t : pool) t.join();
}

TEST(SyncMt, FirstUseOfTheSlotsRacesSafely) {
    std::atomic<int> ok{0};
    race(kThreads, [&](int i) {
        // Heap records left behind are released by the slot destructor when
        // the thread ends; LeakSanitizer checks that.
        zul_raise_new(ZUL_NOT_FOUND, "zul.test", static_cast<uint32_t>(i), "mine");
        void *p = zul_malloc(24);
        if (zul_error_reason(zul_last_error()) == static_cast<uint32_t>(i) && p) ok.fetch_add(1);
        zul_free(p);
    });
    EXPECT_EQ(ok.load(), kThreads);
    EXPECT_EQ(zul_last_error(), nullptr) << "other threads' errors stay theirs";
}

TEST(SyncMt, SharedRecordCountedFromManyThreadsWhileExclusiveIsTried) {
    zul_error *shared = zul_error_new(ZUL_NOT_FOUND, "zul.test", 1, "shared");
    constexpr int kWanted = 20;
    std::atomic<int> exclusive_wins{0};
    std::atomic<int> workers_done{0};
    race(kThreads, [&](int i) {
        if (i == 0) {
            // Exclusive entry never waits: keep trying while the others work.
            while (exclusive_wins.load() < kWanted && workers_done.load() < kThreads - 1) {
                zul_gate_ticket t{};
                if (!zul_gate_try_exclusive(&t)) {
                    std::this_thread::yield();
                    continue;
                }
                // No shared entry of another thread is open now: the count
                // cannot move under us.
                const int32_t seen = shared->refcount;
                std::this_thread::yield();
                EXPECT_EQ(shared->refcount, seen);
                exclusive_wins.fetch_add(1);
                EXPECT_TRUE(zul_gate_leave(&t));
            }
            return;
        }
        for (int n = 0; n < 20000 && (n < 2000 || exclusive_wins.load() < kWanted); ++n) {
            ASSERT_EQ(zul_error_retain(shared), shared);
            zul_error_release(shared);
            if (n % 64 == 0) std::this_thread::yield();
        }
        workers_done.fetch_add(1);
    });
    EXPECT_EQ(shared->refcount, 1);
    EXPECT_GT(exclusive_wins.load(), 0);
    zul_error_release(shared);
}

TEST(SyncMt, LeavingAnotherThreadsTicketFails) {
    zul_gate_ticket ticket{};
    ASSERT_TRUE(zul_gate_enter(&ticket));
    bool left = true;
    zul_code code = 0;
    std::thread([&] {
        left = zul_gate_leave(&ticket);
        code = zul_error_code(zul_last_error());
    }).join();
    EXPECT_FALSE(left);
    EXPECT_EQ(code, ZUL_INVALID_STATE);
    EXPECT_TRUE(zul_gate_leave(&ticket));
}

TEST(SyncMt, BlocksFreedOnAnotherThread) {
    constexpr int kBlocks = 4000;
    std::vector<std::atomic<unsigned char *>> handoff(kBlocks);
    race(2, [&](int i) {
        if (i == 0) {
            for (int n = 0; n < kBlocks; ++n) {
                const size_t size = static_cast<size_t>(1 + (n * 37) % 1500);
                auto *p = static_cast<unsigned char *>(zul_malloc(size));
                p[0] = static_cast<unsigned char>(n);
                p[size - 1] = static_cast<unsigned char>(n);
                handoff[static_cast<size_t>(n)].store(p, std::memory_order_release);
            }
            return;
        }
        for (int n = 0; n < kBlocks; ++n) {
            unsigned char *p;
            while (!(p = handoff[static_cast<size_t>(n)].load(std::memory_order_acquire))) std::this_thread::yield();
            EXPECT_EQ(p[0], static_cast<unsigned char>(n));
            zul_free(p);
        }
    });
    EXPECT_EQ(zul_last_error(), nullptr);
    std::vector<void *> again;
    for (int n = 0; n < 200; ++n) again.push_back(zul_malloc(64));
    for (void *p : again) zul_free(p);
    EXPECT_EQ(zul_last_error(), nullptr);
}

TEST(SyncMt, EndingThreadHandsItsCacheBack) {
    constexpr size_t kClass = 50; // used by nothing else in this program
    const size_t size = (kClass + 1) * 16;
    uint32_t cached = 0, shared_before_exit = 0;
    std::thread([&] {
        std::vector<void *> blocks;
        for (int i = 0; i < 20; ++i) blocks.push_back(zul_malloc(size));
        for (void *p : blocks) zul_free(p);
        cached = zul::detail::alloc_cached_count(kClass);
        shared_before_exit = zul::detail::alloc_shared_count(kClass);
    }).join();
    EXPECT_GE(cached, 16u);
    EXPECT_EQ(zul::detail::alloc_shared_count(kClass), shared_before_exit + cached);
}

} // namespace
