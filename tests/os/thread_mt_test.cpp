// Mutexes, condition waits and threads: misuse refused with the right record,
// no lost wake-ups under deadlines, joins, and release before the end.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/thread.h>
#include <zul/time.h>

#include "os/sync_calls.h"
#include "os/sys.h"
#include "test_support.h"

namespace {

// Runs the mutex, condition and thread calls from the test's thread and from workers, and judges
// them by return value, by error code and by each worker's result. Workers make no assertions:
// they pack what they saw into the number they return, which the test reads after a join. Waits
// and joins answer 0 for a wake or a finished thread, 1 for a timeout and -1 for a refusal. Shared
// state mostly sits on the test's stack, so the workers must be joined before it is retired. One
// test swaps the runtime's system wait for its own and puts it back.
zul_code last_code() { return zul_error_code(zul_last_error()); }

TEST(Mutex, MisuseIsRefused) {
    zul_test::CleanError clean;
    zul_mutex m;
    ASSERT_TRUE(zul_mutex_init(&m));
    ASSERT_TRUE(zul_mutex_lock(&m));
    EXPECT_FALSE(zul_mutex_lock(&m)) << "no recursion, and no deadlock";
    EXPECT_EQ(last_code(), ZUL_INVALID_STATE);
    // Drops the record left by the refused lock; otherwise the null check after try_lock would
    // find that older error.
    zul_clear_error();
    EXPECT_FALSE(zul_mutex_try_lock(&m));
    EXPECT_EQ(zul_last_error(), nullptr) << "try_lock raises nothing";
    EXPECT_FALSE(zul_mutex_fini(&m)) << "a held mutex cannot be retired";
    EXPECT_EQ(last_code(), ZUL_INVALID_STATE);

    zul_thread *other = zul_thread_create(
        [](void *p) -> uint32_t {
            auto *mm = static_cast<zul_mutex *>(p);
            const bool unlocked = zul_mutex_unlock(mm);
            const bool tried = zul_mutex_try_lock(mm);
            // Bit 0 is the unlock, bit 1 the try_lock, bit 2 the error code. The wanted 4 means
            // both failed and the refusal was recorded; had the unlock succeeded, try_lock would
            // have taken the mutex and set bits 0 and 1 as well.
            return (unlocked ? 1u : 0u) | (tried ? 2u : 0u) | (last_code() == ZUL_INVALID_STATE ? 4u : 0u);
        },
        &m, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(zul_thread_join(other), 0);
    EXPECT_EQ(zul_thread_result(other), 4u) << "a foreign unlock fails and leaves the mutex held";
    zul_thread_release(other);

    // Still succeeds because the foreign unlock changed nothing; the second unlock then fails, as
    // nobody holds the mutex.
    ASSERT_TRUE(zul_mutex_unlock(&m));
    EXPECT_FALSE(zul_mutex_unlock(&m));
    ASSERT_TRUE(zul_mutex_fini(&m));
    EXPECT_FALSE(zul_mutex_lock(&m)) << "a retired mutex is in the wrong state";
    EXPECT_EQ(last_code(), ZUL_INVALID_STATE);
    EXPECT_FALSE(zul_mutex_lock(nullptr));
    EXPECT_EQ(last_code(), ZUL_INVALID_ARGUMENT);
    EXPECT_TRUE(zul_mutex_destroy(nullptr));
    EXPECT_TRUE(zul_cond_destroy(nullptr));

    zul_mutex *heap = zul_mutex_create();
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(zul_mutex_try_lock(heap));
    // A refused destroy must leave the mutex intact, since the next two lines still unlock it and
    // destroy it properly.
    EXPECT_FALSE(zul_mutex_destroy(heap));
    EXPECT_TRUE(zul_mutex_unlock(heap));
    EXPECT_TRUE(zul_mutex_destroy(heap));
}

// Threads that hold the mutex across a yield now and then, so that lockers
// exhaust their spinning and sleep: every increment of the plain counter
// survives (and ThreadSanitizer sees each unlock publish it).
struct Counter {
    zul_mutex m;
    uint64_t value = 0;
    static constexpr int kThreads = 4;
    static constexpr int kPerThread = 20000;
};

TEST(Mutex, ExcludesUnderContention) {
    Counter counter;
    ASSERT_TRUE(zul_mutex_init(&counter.m));
    zul_thread *threads[Counter::kThreads];
    for (zul_thread *&t : threads) {
        t = zul_thread_create(
            [](void *p) -> uint32_t {
                auto *c = static_cast<Counter *>(p);
                for (int i = 0; i < Counter::kPerThread; ++i) {
                    // The results 1 and 2 tell a failed lock from a failed unlock.
                    if (!zul_mutex_lock(&c->m)) return 1;
                    // Read and write are split around the yield to widen the window: if two
                    // threads got in together and both saw 10, both would store 11 and one
                    // increment would be lost.
                    const uint64_t seen = c->value;
                    // True for i = 0, 64, ... 19968, so each thread yields 313 times while holding
                    // the mutex.
                    if (i % 64 == 0) zul_thread_yield();
                    c->value = seen + 1;
                    if (!zul_mutex_unlock(&c->m)) return 2;
                }
                return 0;
            },
            &counter, 0);
        ASSERT_NE(t, nullptr);
    }
    for (zul_thread *t : threads) {
        // The limit of a minute turns a hang into a failed assertion.
        ASSERT_EQ(zul_thread_join_ms(t, 60000), 0);
        EXPECT_EQ(zul_thread_result(t), 0u);
        zul_thread_release(t);
    }
    EXPECT_EQ(counter.value, uint64_t{Counter::kThreads} * Counter::kPerThread);
    EXPECT_TRUE(zul_mutex_fini(&counter.m));
}

// Waiters without a deadline: a broadcast that reached fewer than all of
// them would leave a thread asleep, and its join would time out.
TEST(Cond, BroadcastWakesEveryWaiter) {
    // Both waiting and go are read and written only with m held.
    struct Shared {
        zul_mutex m;
        zul_cond c;
        int waiting = 0;
        bool go = false;
    } shared;
    zul_mutex_init(&shared.m);
    zul_cond_init(&shared.c);
    zul_thread *threads[4];
    for (zul_thread *&t : threads) {
        t = zul_thread_create(
            [](void *p) -> uint32_t {
                auto *s = static_cast<Shared *>(p);
                zul_mutex_lock(&s->m);
                // Counted with the mutex held, which is given up only inside the wait. When the
                // test reads 4 under the same mutex, every worker is therefore already waiting and
                // none can miss the broadcast.
                ++s->waiting;
                // A wake proves nothing by itself, so go is tested again after each one.
                while (!s->go)
                    if (zul_cond_wait(&s->c, &s->m) != 0) return 1;
                return zul_mutex_unlock(&s->m) ? 0u : 2u;
            },
            &shared, 0);
        ASSERT_NE(t, nullptr);
    }
    for (;;) {
        zul_mutex_lock(&shared.m);
        const bool all = shared.waiting == 4;
        if (all) {
            // Set before the broadcast and under the mutex, so that a woken thread finds it true
            // once it has the mutex back.
            shared.go = true;
            zul_cond_broadcast(&shared.c);
        }
        // Released on every round, or workers that have not yet counted themselves could never get
        // in.
        zul_mutex_unlock(&shared.m);
        if (all) break;
        zul_thread_yield();
    }
    for (zul_thread *t : threads) {
        ASSERT_EQ(zul_thread_join_ms(t, 60000), 0);
        EXPECT_EQ(zul_thread_result(t), 0u);
        zul_thread_release(t);
    }
    // Retired only after the joins, when no worker can still be inside a wait or an unlock.
    zul_cond_fini(&shared.c);
    zul_mutex_fini(&shared.m);
}

TEST(Cond, WaitChecks) {
    zul_test::CleanError clean;
    zul_mutex m;
    zul_cond c;
    zul_mutex_init(&m);
    zul_cond_init(&c);
    EXPECT_EQ(zul_cond_wait_ms(&c, &m, 10), -1) << "the mutex must be held";
    EXPECT_EQ(last_code(), ZUL_INVALID_STATE);
    zul_mutex_lock(&m);
    // NaN compares false with every clock reading, so such a deadline could never be seen to pass;
    // it is refused as an error, not treated as a timeout.
    EXPECT_EQ(zul_cond_wait_until(&c, &m, std::nan("")), -1);
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.wait");
    EXPECT_EQ(zul_cond_wait_until(&c, &m, 0.0), 1) << "a passed deadline returns at once";
    EXPECT_EQ(zul_cond_wait_ms(&c, &m, 0), 1);

    // A system wait that ends early is a spurious wake; the caller waits on.
    const double start = zul_monotonic_now();
    // Taken after start, so the deadline lies at least 25 ms beyond it and the elapsed time
    // checked below cannot fall short merely through the order of the two readings.
    const zul_deadline deadline = zul_deadline_after_ms(25);
    int r = 0;
    // The deadline is absolute and stays the same on each round, so spurious wakes do not lengthen
    // the total wait.
    while ((r = zul_cond_wait_until(&c, &m, deadline)) == 0) {
    }
    EXPECT_EQ(r, 1);
    EXPECT_GE(zul_monotonic_now() - start, 0.025) << "never times out before the clock has advanced";
    EXPECT_TRUE(zul_mutex_unlock(&m)) << "the waiter holds the mutex again after the wait";
    zul_cond_fini(&c);
    EXPECT_FALSE(zul_cond_signal(&c));
    EXPECT_EQ(last_code(), ZUL_INVALID_STATE);
    zul_mutex_fini(&m);
}

// A condition whose first system wait ends before the deadline, as a capped
// or coarse system timer ends it, optionally after another thread has
// changed the state and broadcast while the waiter was between that end and
// its relock. Every other wait is the system's.
struct EarlyEnd {
    zul_mutex m;
    zul_cond c;
    bool changed = false;
    bool change_in_gap = false;
    int waits = 0; // on the condition, counted under the mutex's protection
};
// The replacement wait has no context argument, so it finds the test's state through this pointer.
EarlyEnd *g_early = nullptr;
const zul::detail::SyncCalls g_system_calls{zul::detail::sys::address_wait, zul::detail::sys::address_wake};

// Stands in for the system wait. The first wait on the condition's word reports a timeout without
// sleeping; waits on other words, such as the mutex's, and later ones on the condition go to the
// system.
uint32_t end_early(uint32_t *word, uint32_t expected, uint32_t ms) {
    EarlyEnd *e = g_early;
    // The order of the tests matters: waits is raised only when the word is the condition's, so a
    // contended mutex does not use up the one early end. The first such wait sees 0 and goes on
    // below; the second sees 1 and is passed on.
    if (word != &e->c.sequence || e->waits++ != 0) return g_system_calls.wait(word, expected, ms);
    if (e->change_in_gap) {
        // Another thread can take the mutex here because the waiter gave it up before its system
        // wait; if it still held it, the join below would never return.
        std::thread changer([e] {
            zul_mutex_lock(&e->m);
            e->changed = true;
            zul_cond_broadcast(&e->c);
            zul_mutex_unlock(&e->m);
        });
        // Joined before returning, so the change and its broadcast are complete before the waiter
        // tries to relock.
        changer.join();
    }
    return zul::detail::win::kTimeout;
}

// An early end of the system wait is a wake for the caller to test its
// condition: a change made in that gap is seen at once, not slept through
// until the deadline, and without a change the caller's loop times out only
// once the deadline has passed.
TEST(Cond, SystemWaitEndingEarlyIsAWake) {
    zul_test::CleanError clean;
    for (const bool change_in_gap : {true, false}) {
        SCOPED_TRACE(change_in_gap ? "changed in the gap" : "nothing changed");
        EarlyEnd e;
        e.change_in_gap = change_in_gap;
        zul_mutex_init(&e.m);
        zul_cond_init(&e.c);
        // Set before the calls are swapped, as the replacement dereferences it on its first use.
        g_early = &e;
        const zul::detail::SyncCalls saved = zul::detail::sync_set_calls({end_early, g_system_calls.wake});

        zul_mutex_lock(&e.m);
        const double start = zul_monotonic_now();
        // The long deadline makes a missed change show: a waiter that slept through it would take
        // 5 s, well over the 2.5 s allowed below. With no change to find, 50 ms keeps the test
        // short.
        const zul_deadline deadline = zul_deadline_after_ms(change_in_gap ? 5000 : 50);
        int r = 0;
        // With a change, the first wait returns 0, changed ends the loop and r stays 0. Without
        // one, the early end also gives 0, the loop waits again, and r becomes 1 at the deadline.
        while (!e.changed && (r = zul_cond_wait_until(&e.c, &e.m, deadline)) == 0) {
        }
        const double waited = zul_monotonic_now() - start;
        zul_mutex_unlock(&e.m);
        // Put back before e goes out of scope, because g_early still points at it.
        zul::detail::sync_set_calls(saved);

        if (change_in_gap) {
            EXPECT_EQ(r, 0) << "woken in time";
            EXPECT_TRUE(e.changed);
            EXPECT_LT(waited, 2.5) << "the change was seen without sleeping until the deadline";
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_GE(waited, 0.05) << "timed out only at the deadline";
            EXPECT_GE(e.waits, 2) << "the caller waited again after the early end";
        }
        zul_cond_fini(&e.c);
        zul_mutex_fini(&e.m);
    }
}

// A bounded queue between producers and consumers that wait with short
// deadlines: every item arrives exactly once, and nobody sleeps through a
// wake-up (the deadlines keep a lost wake-up from hanging, so the test counts
// the items instead).
struct Queue {
    zul_mutex m;
    // Separate conditions, so that a signal meant for a consumer cannot be spent on waking a
    // producer.
    zul_cond not_empty, not_full;
    std::vector<int> items;
    int produced = 0, consumed_sum = 0, consumed = 0;
    // Tiny beside the 2000 items of each producer, so that both sides often have to wait.
    static constexpr size_t kCapacity = 4;
    static constexpr int kPerProducer = 2000;
};

uint32_t producer(void *p) {
    auto *q = static_cast<Queue *>(p);
    for (int i = 1; i <= Queue::kPerProducer; ++i) {
        zul_mutex_lock(&q->m);
        while (q->items.size() >= Queue::kCapacity) {
            // A wake and a timeout both lead back to the size test; only a refused wait ends the
            // thread, with result 1.
            if (zul_cond_wait_ms(&q->not_full, &q->m, 50) < 0) return 1;
        }
        q->items.push_back(i);
        zul_cond_signal(&q->not_empty);
        zul_mutex_unlock(&q->m);
    }
    return 0;
}

uint32_t consumer(void *p) {
    auto *q = static_cast<Queue *>(p);
    for (;;) {
        zul_mutex_lock(&q->m);
        while (q->items.empty()) {
            // An empty queue alone is not the end, since a producer may be between two items; the
            // consumer leaves only once all 4000 have been taken.
            if (q->consumed == 2 * Queue::kPerProducer) {
                zul_mutex_unlock(&q->m);
                return 0;
            }
            if (zul_cond_wait_until(&q->not_empty, &q->m, zul_deadline_after_ms(20)) < 0) return 1;
        }
        q->consumed_sum += q->items.front();
        q->items.erase(q->items.begin());
        ++q->consumed;
        zul_cond_signal(&q->not_full);
        // After the last item no producer will signal again, so the consumer that took it wakes
        // the other one to let it see the final count.
        if (q->consumed == 2 * Queue::kPerProducer) zul_cond_broadcast(&q->not_empty);
        zul_mutex_unlock(&q->m);
    }
}

TEST(Cond, ProducersAndConsumers) {
    Queue q;
    zul_mutex_init(&q.m);
    zul_cond_init(&q.not_empty);
    zul_cond_init(&q.not_full);
    zul_thread *threads[4] = {zul_thread_create(producer, &q, 0), zul_thread_create(producer, &q, 0),
                              zul_thread_create(consumer, &q, 0), zul_thread_create(consumer, &q, 0)};
    for (zul_thread *t : threads) {
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(zul_thread_join_ms(t, 60000), 0);
        EXPECT_EQ(zul_thread_result(t), 0u);
        zul_thread_release(t);
    }
    EXPECT_EQ(q.consumed, 2 * Queue::kPerProducer);
    // Each producer sends 1 to 2000, which sums to 2000 * 2001 / 2 = 2001000; two of them give
    // 4002000.
    EXPECT_EQ(q.consumed_sum, Queue::kPerProducer * (Queue::kPerProducer + 1));
    zul_cond_fini(&q.not_empty);
    zul_cond_fini(&q.not_full);
    zul_mutex_fini(&q.m);
}

TEST(Thread, JoinResultAndCurrent) {
    zul_test::CleanError clean;
    EXPECT_EQ(zul_thread_current(), nullptr) << "not a runtime thread";
    EXPECT_FALSE(zul_thread_should_stop());
    EXPECT_EQ(zul_thread_create(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(last_code(), ZUL_INVALID_ARGUMENT);

    std::atomic<int> gate{0};
    zul_thread *t = zul_thread_create(
        [](void *p) -> uint32_t {
            auto *g = static_cast<std::atomic<int> *>(p);
            zul_thread *self = zul_thread_current();
            // A self-join can never succeed, so even with a zero timeout it must answer -1 and not
            // the 1 of a thread still running.
            const bool self_join_refused = zul_thread_join_ms(self, 0) == -1 && last_code() == ZUL_INVALID_STATE;
            zul_raise_code(ZUL_NOT_FOUND); // cleared when the thread ends
            while (!zul_thread_should_stop()) zul_thread_yield();
            // Stored before the thread returns, so the test must read 1 after its join.
            g->store(1);
            // A nonzero marker cannot be mistaken for the 0 that a running thread's result gives.
            return self_join_refused ? 0xC0FFEEu : 1u;
        },
        &gate, 64 * 1024);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(zul_thread_id(t), 0u);
    EXPECT_EQ(zul_thread_join_ms(t, 20), 1) << "still running";
    // Zero is also a valid result, so the error record is what tells a thread that is still
    // running.
    EXPECT_EQ(zul_thread_result(t), 0u);
    EXPECT_EQ(last_code(), ZUL_INVALID_STATE);
    // Starts as true, so a poll that reports success without writing the answer fails the check.
    bool finished = true;
    if (zul_thread_poll_finished(t, &finished)) {
        EXPECT_FALSE(finished);
    }
    EXPECT_FALSE(zul_thread_is_finished(t));

    // Stopping is cooperative: the worker leaves its loop when it sees the request, and the join
    // below, which has no time limit, depends on that.
    EXPECT_TRUE(zul_thread_request_stop(t));
    EXPECT_TRUE(zul_thread_stop_requested(t));
    ASSERT_EQ(zul_thread_join(t), 0);
    EXPECT_EQ(gate.load(), 1);
    EXPECT_EQ(zul_thread_result(t), 0xC0FFEEu);
    EXPECT_TRUE(zul_thread_is_finished(t));
    EXPECT_EQ(zul_thread_join_ms(t, 0), 0) << "finished is final";

    // Retain returns the same handle with one more reference, hence the two releases; t must not
    // be used after the second.
    zul_thread *again = zul_thread_retain(t);
    EXPECT_EQ(again, t);
    zul_thread_release(again);
    zul_thread_release(t);
    zul_thread_release(nullptr);

    zul_clear_error();
    EXPECT_EQ(zul_thread_join(nullptr), -1);
    EXPECT_EQ(last_code(), ZUL_INVALID_ARGUMENT);
    EXPECT_EQ(zul_thread_retain(nullptr), nullptr);
    EXPECT_TRUE(zul_thread_is_finished(nullptr));
}

// Releasing the handle does not stop the thread; the thread frees its own
// record when it ends (ASan and TSan watch the record).
TEST(Thread, ReleasedBeforeItEnds) {
    // Static because these threads are never joined: one that outlived the test's function would
    // otherwise touch dead stack variables.
    static std::atomic<int> ran{0};
    static std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i) {
        zul_thread *t = zul_thread_create(
            [](void *) -> uint32_t {
                while (!go.load()) zul_thread_yield();
                ran.fetch_add(1);
                return 0;
            },
            nullptr, 0);
        ASSERT_NE(t, nullptr);
        // The gate is still closed, so each handle is certainly released while its thread is
        // running.
        zul_thread_release(t);
    }
    go.store(true);
    // With no handles left to join, the counter is polled, for at most 30 seconds.
    const double until = zul_monotonic_now() + 30;
    while (ran.load() < 16 && zul_monotonic_now() < until) zul_thread_yield();
    EXPECT_EQ(ran.load(), 16);
}

TEST(Thread, ManyJoiners) {
    static std::atomic<bool> go{false};
    zul_thread *target = zul_thread_create(
        [](void *) -> uint32_t {
            while (!go.load()) zul_thread_yield();
            return 7;
        },
        nullptr, 0);
    ASSERT_NE(target, nullptr);
    std::vector<zul_thread *> joiners;
    for (int i = 0; i < 4; ++i) {
        // Joiners get the bare pointer without a reference of their own, so the test keeps its
        // reference until all of them have been joined.
        joiners.push_back(zul_thread_create(
            [](void *p) -> uint32_t { return zul_thread_join(static_cast<zul_thread *>(p)) == 0 ? 0u : 1u; }, target,
            0));
        ASSERT_NE(joiners.back(), nullptr);
    }
    // Opened only after every joiner exists; one may start its join before or after the target
    // ends, and both must give 0.
    go.store(true);
    for (zul_thread *j : joiners) {
        ASSERT_EQ(zul_thread_join(j), 0);
        EXPECT_EQ(zul_thread_result(j), 0u);
        zul_thread_release(j);
    }
    EXPECT_EQ(zul_thread_result(target), 7u);
    zul_thread_release(target);
}

} // namespace
