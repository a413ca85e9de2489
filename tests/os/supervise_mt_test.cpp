// Supervision of a stand-in child through replaced system calls, so that the
// record's two reference counts, its wait thread and the stop procedure run
// under the sanitizers: releases before and after the end, waits racing the
// end, stop levels, and a failing wait.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/process.h>

#include "core/alloc_internal.h"
#include "os/process_internal.h"
#include "os/process_record.h"
#include "os/sync_calls.h"
#include "os/sys.h"
#include "test_support.h"

namespace {

using zul::detail::Launched;
using zul::detail::ProcessCalls;

// A child that ends when told to; its handle is its address.
struct Fake {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    bool fail_wait = false;
    uint32_t code = 0;
    std::atomic<int> closes{0}; // the record closes its handles (this fake) when it is destroyed
    void end(uint32_t with) {
        std::lock_guard<std::mutex> lock(m);
        if (!ended) code = with;
        ended = true;
        cv.notify_all();
    }
};

std::atomic<int> g_interrupts{0};

ProcessCalls fake_calls() {
    ProcessCalls c{};
    c.wait = [](void *h) {
        auto *f = static_cast<Fake *>(h);
        std::unique_lock<std::mutex> lock(f->m);
        f->cv.wait(lock, [f] { return f->ended; });
        if (f->fail_wait) zul::detail::sys::set_last_native(6);
        return !f->fail_wait;
    };
    c.exit_code = [](void *h, uint32_t *code) {
        auto *f = static_cast<Fake *>(h);
        std::lock_guard<std::mutex> lock(f->m);
        *code = f->code;
        return true;
    };
    c.terminate = [](void *h, uint32_t code) {
        static_cast<Fake *>(h)->end(code);
        return true;
    };
    // The job handle is the same fake: its tree is the child alone.
    c.terminate_job = [](void *job, uint32_t code) {
        static_cast<Fake *>(job)->end(code);
        return true;
    };
    c.interrupt = [](uint32_t) {
        g_interrupts.fetch_add(1);
        return true;
    };
    c.close = [](void *h) {
        static_cast<Fake *>(h)->closes.fetch_add(1);
        return true;
    };
    return c;
}

struct WithFakes {
    ProcessCalls saved;
    WithFakes() : saved(zul::detail::process_set_calls(fake_calls())) {}
    ~WithFakes() { zul::detail::process_set_calls(saved); }
};

// The record may be destroyed by its wait thread just after the caller's
// last release; the fake must outlive that.
void await_destroyed(Fake &f, int handles) {
    for (int i = 0; i < 5000 && f.closes.load() < handles; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(f.closes.load(), handles);
}

zul_process *adopt(Fake &f, bool group = true) {
    Launched l;
    l.process = &f;
    l.job = group ? &f : nullptr;
    l.pid = 1234;
    return zul::detail::process_adopt(l, group);
}

TEST(Supervise, EndRecordedAndWaitersWoken) {
    zul_test::CleanError clean;
    WithFakes fakes;
    Fake f;
    zul_process *p = adopt(f);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zul_process_wait(p, 0), 1);
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (zul_process_wait(p, 30000) == 0) woke.fetch_add(1);
        });
    }
    EXPECT_TRUE(zul_process_interrupt(p));
    EXPECT_TRUE(zul_process_kill(p)); // ends the fake with 1
    EXPECT_TRUE(zul_process_interrupt(p)) << "after the end: nothing done, still true";
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woke.load(), 4);
    zul_exit_status st{};
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.outcome, ZUL_EXITED);
    EXPECT_EQ(st.exit_code, 1u);
    // The wait thread may record the end before or after the kill's level.
    EXPECT_TRUE(st.stop_level == ZUL_STOP_INTERRUPT || st.stop_level == ZUL_STOP_KILL) << st.stop_level;
    zul_process_release(p);
    await_destroyed(f, 2);
}

TEST(Supervise, ReleaseBeforeAndAfterTheEnd) {
    zul_test::CleanError clean;
    WithFakes fakes;
    std::vector<std::unique_ptr<Fake>> children;
    for (int round = 0; round < 50; ++round) {
        children.push_back(std::make_unique<Fake>());
        Fake &f = *children.back();
        zul_process *p = adopt(f);
        ASSERT_NE(p, nullptr);
        zul_process *extra = zul_process_retain(p);
        ASSERT_EQ(extra, p);
        std::thread ender([&f, round] { f.end(static_cast<uint32_t>(round)); });
        zul_process_release(p);
        if (round % 2) {
            EXPECT_EQ(zul_process_wait_forever(extra), 0);
            zul_exit_status st{};
            ASSERT_TRUE(zul_process_status(extra, &st));
            EXPECT_EQ(st.exit_code, static_cast<uint32_t>(round));
        }
        zul_process_release(extra); // the wait thread may still be running
        ender.join();
    }
    // Whichever of caller and wait thread ends last destroys the record,
    // which closes the child's handles: every record goes, none twice.
    for (auto &f : children) {
        for (int i = 0; i < 5000 && f->closes.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(f->closes.load(), 2) << "process and Job handle closed once each";
    }
}

TEST(Supervise, FailedWaitIsKeptForCallers) {
    zul_test::CleanError clean;
    WithFakes fakes;
    Fake f;
    f.fail_wait = true;
    zul_process *p = adopt(f);
    ASSERT_NE(p, nullptr);
    f.end(0);
    EXPECT_EQ(zul_process_wait_forever(p), -1);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process wait failed");
    EXPECT_EQ(zul_error_operation(zul_last_error()), std::string("wait"));
    zul_exit_status st{};
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.outcome, ZUL_WAIT_FAILED);
    EXPECT_EQ(st.exit_code, 0xFFFFFFFFu);
    zul_error *e = zul_process_error(p);
    ASSERT_NE(e, nullptr);
    zul_error_release(e);
    zul_process_release(p);
    await_destroyed(f, 2);
}

TEST(Supervise, KillTreeActsAfterTheEnd) {
    zul_test::CleanError clean;
    WithFakes fakes;
    Fake f;
    zul_process *p = adopt(f);
    ASSERT_NE(p, nullptr);
    f.end(7);
    ASSERT_EQ(zul_process_wait_forever(p), 0);
    EXPECT_TRUE(zul_process_kill_tree(p));
    zul_exit_status st{};
    ASSERT_TRUE(zul_process_status(p, &st));
    EXPECT_EQ(st.exit_code, 7u);
    EXPECT_EQ(st.stop_level, ZUL_STOP_NONE) << "the recorded status stays as it was";
    zul_process_release(p);
    await_destroyed(f, 2);

    Fake g;
    zul_process *q = adopt(g, false);
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(zul_process_interrupt(q));
    EXPECT_FALSE(zul_process_kill_tree(q));
    g.end(0);
    zul_process_wait_forever(q);
    zul_process_release(q);
    await_destroyed(g, 1);
}

// The child's end is recorded and broadcast while the record's waiter is
// between the end of its first system wait and its relock: the wait reports
// the end, not a time-out, whether the system wait ended early (as a capped
// or coarse system timer ends it) or only once the deadline had passed.
struct Gap {
    zul_process *record;
    Fake *child;
    bool past_deadline;
    std::atomic<int> waits{0};
};
Gap *g_gap = nullptr;

uint32_t end_child_in_gap(uint32_t *word, uint32_t expected, uint32_t ms) {
    Gap *g = g_gap;
    if (word != &g->record->changed.sequence || g->waits.fetch_add(1) != 0)
        return zul::detail::sys::address_wait(word, expected, ms);
    g->child->end(3);
    while (zul_process_state(g->record) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g->past_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(ms + 20));
    return zul::detail::win::kTimeout;
}

TEST(Supervise, EndRecordedAsTheSystemWaitEndsIsNoTimeOut) {
    zul_test::CleanError clean;
    for (const bool past_deadline : {false, true}) {
        SCOPED_TRACE(past_deadline ? "system wait ended after the deadline" : "system wait ended early");
        WithFakes fakes;
        Fake f;
        zul_process *p = adopt(f);
        ASSERT_NE(p, nullptr);
        Gap gap{p, &f, past_deadline};
        g_gap = &gap;
        const zul::detail::SyncCalls saved =
            zul::detail::sync_set_calls({end_child_in_gap, zul::detail::sys::address_wake});
        EXPECT_EQ(zul_process_wait(p, past_deadline ? 100 : 5000), 0);
        EXPECT_EQ(gap.waits.load(), 1) << "the end was seen without another wait";
        zul_exit_status st{};
        ASSERT_TRUE(zul_process_status(p, &st));
        EXPECT_EQ(st.exit_code, 3u);
        zul_process_release(p);
        await_destroyed(f, 2);
        zul::detail::sync_set_calls(saved);
    }
}

// Every allocation of the supervision record fails in turn, the wait
// thread's included; a failure still closes the child's handles.
TEST(Supervise, EachAllocationFailureIsReportedAndClosesTheHandles) {
    zul_test::CleanError clean;
    WithFakes fakes;
    const uint64_t walked = zul_test::walk_allocation_failures([] {
        const int64_t live = zul::detail::alloc_walk_live();
        Fake f;
        f.end(0);
        zul_process *p = adopt(f);
        if (p) zul_process_release(p);
        await_destroyed(f, 2);
        // After a success the wait thread frees the record just after it
        // closes the handles.
        for (int i = 0; p && i < 5000 && zul::detail::alloc_walk_live() != live; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return p != nullptr;
    });
    EXPECT_GT(walked, 0u);
}

} // namespace
