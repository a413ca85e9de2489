// Spin locks, one-time words, reference counters and the reference gate on
// one thread (the racing cases are in sync_mt_test.cpp).
#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/sync.h>

#include "test_support.h"

namespace {

// Drives the counters, one-time words, spin lock and gate from a single thread, so each outcome is
// fixed and no call has to wait for another thread. The locks, words and tickets are
// zero-initialised locals of each test, but the gate itself and the last error lie outside them
// and carry over from call to call. So a ticket that was entered is left again before its test
// ends, nested entries before the exclusive one that holds them.
class Sync : public ::testing::Test {
    zul_test::CleanError clean_;
};

TEST_F(Sync, RefCountersStayInTheLiveRange) {
    struct Case {
        int32_t start;
        int32_t inc, after_inc;
        int32_t dec, after_dec;
    };
    // Each row is a start value, then the result and the stored value after one increment and
    // after one decrement. From 0x7fffffff an increment returns -1 and leaves the counter alone,
    // while a decrement gives 0x7ffffffe; from 0 or -5 both are refused, so a dead counter is not
    // revived.
    const Case cases[] = {
        {1, 2, 2, 0, 0},
        {0x7ffffffe, 0x7fffffff, 0x7fffffff, 0x7ffffffd, 0x7ffffffd},
        {0x7fffffff, -1, 0x7fffffff, 0x7ffffffe, 0x7ffffffe},
        {0, -1, 0, -1, 0},
        {-5, -1, -5, -1, -5},
    };
    for (const Case &c : cases) {
        int32_t counter = c.start;
        EXPECT_EQ(zul_ref_increment(&counter), c.inc) << c.start;
        EXPECT_EQ(counter, c.after_inc) << c.start;
        counter = c.start;
        EXPECT_EQ(zul_ref_decrement(&counter), c.dec) << c.start;
        EXPECT_EQ(counter, c.after_dec) << c.start;
        counter = c.start;
        EXPECT_EQ(zul_ref_increment_gated(&counter), c.inc) << c.start;
    }
    EXPECT_EQ(zul_ref_increment(nullptr), -1);
    EXPECT_EQ(zul_ref_decrement(nullptr), -1);
    EXPECT_EQ(zul_ref_increment_gated(nullptr), -1);
    EXPECT_EQ(zul_ref_decrement_gated(nullptr), -1);
}

TEST_F(Sync, OnceRunsSetupOnceAndAFailureIsFinal) {
    // One count for both words: good adds 1 and bad's failing setup adds 1, so 2 at the end shows
    // that bad did not run succeed.
    int runs = 0;
    auto succeed = [](void *c) {
        ++*static_cast<int *>(c);
        return true;
    };
    auto fail = [](void *c) {
        ++*static_cast<int *>(c);
        return false;
    };
    zul_once good{};
    EXPECT_TRUE(zul_once_run(&good, succeed, &runs));
    EXPECT_TRUE(zul_once_run(&good, succeed, &runs));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(good.state, uint32_t{ZUL_ONCE_READY});
    zul_once bad{};
    EXPECT_FALSE(zul_once_run(&bad, fail, &runs));
    EXPECT_FALSE(zul_once_run(&bad, succeed, &runs));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(bad.state, uint32_t{ZUL_ONCE_FAILED});
}

TEST_F(Sync, SpinLockTryFailsWhileHeld) {
    zul_spinlock lock{};
    zul_spin_lock(&lock);
    EXPECT_FALSE(zul_spin_try_lock(&lock));
    zul_spin_unlock(&lock);
    EXPECT_TRUE(zul_spin_try_lock(&lock));
    zul_spin_unlock(&lock);
}

TEST_F(Sync, GateRefusesMisusedTickets) {
    EXPECT_FALSE(zul_gate_enter(nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_gate_leave(nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);

    zul_gate_ticket used{};
    // Set by hand, without entering: a ticket that already carries a mode is refused.
    used.mode = ZUL_GATE_SHARED;
    EXPECT_FALSE(zul_gate_enter(&used));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);

    zul_gate_ticket closed{};
    EXPECT_FALSE(zul_gate_leave(&closed));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);

    zul_gate_ticket t{};
    ASSERT_TRUE(zul_gate_enter(&t));
    EXPECT_EQ(t.self, &t);
    EXPECT_EQ(t.mode, uint32_t{ZUL_GATE_SHARED});
    EXPECT_TRUE(zul_gate_leave(&t));
    EXPECT_EQ(t.self, nullptr);
    // The closed ticket's ZUL_INVALID_STATE may still be recorded; once it is cleared, the last
    // check can pass only on the second leave's own error.
    zul_clear_error();
    EXPECT_FALSE(zul_gate_leave(&t)); // leaving twice
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
}

TEST_F(Sync, SharedHolderCannotTakeTheGateExclusively) {
    zul_gate_ticket shared{};
    ASSERT_TRUE(zul_gate_enter(&shared));
    zul_gate_ticket exclusive{};
    EXPECT_FALSE(zul_gate_try_exclusive(&exclusive));
    EXPECT_EQ(zul_last_error(), nullptr) << "a busy gate is not an error";
    EXPECT_TRUE(zul_gate_leave(&shared));
    // The refused try left this ticket unused, so it serves again once the shared entry is gone.
    EXPECT_TRUE(zul_gate_try_exclusive(&exclusive));
    EXPECT_TRUE(zul_gate_leave(&exclusive));
}

TEST_F(Sync, ExclusiveHolderNestsItsOwnEntries) {
    zul_gate_ticket exclusive{};
    ASSERT_TRUE(zul_gate_try_exclusive(&exclusive));
    // Retain and release still work: they enter nested under our ownership.
    zul_error *e = zul_error_new(ZUL_NOT_FOUND, "zul.test", 1, "e");
    EXPECT_EQ(zul_error_retain(e), e);
    zul_error_release(e);
    EXPECT_EQ(e->refcount, 1);

    zul_gate_ticket nested{};
    ASSERT_TRUE(zul_gate_enter(&nested));
    EXPECT_EQ(nested.mode, uint32_t{ZUL_GATE_NESTED});
    // Counts open entries only: those made by the retain and release above are closed again, so
    // this is 1.
    EXPECT_EQ(exclusive.nested, 1u);
    EXPECT_FALSE(zul_gate_leave(&exclusive)) << "a nested entry is still open";
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    zul_clear_error();
    EXPECT_TRUE(zul_gate_leave(&nested));
    // The refused leave kept the ticket open, so it can still close the gate here.
    EXPECT_TRUE(zul_gate_leave(&exclusive));
    zul_error_release(e);
}

} // namespace
