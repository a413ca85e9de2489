// The monotonic clock, deadlines and their rounding, and the wall clock.
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/thread.h>
#include <zul/time.h>

#include "os/clock_internal.h"
#include "test_support.h"

namespace {

// Turns millisecond timeouts into absolute deadlines in seconds on the monotonic scale, and
// deadlines back into the milliseconds that remain. Infinity stands for "no limit" and pairs with
// -1 in both directions. Input that cannot be used gives NaN on the way to a deadline and -2 on
// the way back. The last test swaps the clock's shared call table and has to put it back, because
// later tests in the process read the same clock.
constexpr double kNever = std::numeric_limits<double>::infinity();

void expect_timeout_error() {
    const zul_error *e = zul_last_error();
    EXPECT_STREQ(zul_error_domain(e), "zul.wait");
    EXPECT_EQ(zul_error_code(e), ZUL_INVALID_ARGUMENT);
    EXPECT_STREQ(zul_error_message(e), "invalid millisecond timeout or timer value");
}

TEST(Clock, DeadlinesFromTimeouts) {
    zul_test::CleanError clean;
    EXPECT_EQ(zul_deadline_after_ms(-1), kNever);
    EXPECT_EQ(zul_deadline_remaining_ms(kNever), -1);
    EXPECT_EQ(zul_last_error(), nullptr);

    EXPECT_TRUE(std::isnan(zul_deadline_after_ms(-2)));
    expect_timeout_error();

    zul_clear_error();
    // Read before the deadline is made: that order is what lets a zero timeout be checked as "not
    // before now".
    const double now = zul_monotonic_now();
    const zul_deadline zero = zul_deadline_after_ms(0);
    EXPECT_GE(zero, now);
    EXPECT_EQ(zul_deadline_remaining_ms(zero), 0);
    EXPECT_EQ(zul_deadline_remaining_ms(0.0), 0);
    EXPECT_EQ(zul_deadline_remaining_ms(-0.0), 0) << "negative zero is a valid, passed deadline";

    // A deadline is never before the time asked for, and rounds up to whole ms.
    const double before = zul_monotonic_now();
    const zul_deadline d = zul_deadline_after_ms(1500);
    EXPECT_GE(d, before + 1.5);
    EXPECT_LE(zul_deadline_remaining_ms(d), 1500);
    EXPECT_GE(zul_deadline_remaining_ms(d), 1) << "a loaded machine may be slow, never early";
    // One microsecond is 0.001 ms and rounds up to 1. Rounding down would give 0, the answer for a
    // deadline that has passed.
    EXPECT_EQ(zul_deadline_remaining_ms(zul_monotonic_now() + 1e-6), 1);

    // Sixty days are 5,184,000,000 ms, more than 0xFFFFFFFE (4,294,967,294), so the result must
    // not be squeezed into 32 bits.
    EXPECT_GT(zul_deadline_remaining_ms(zul_deadline_after_ms(60ll * 86400 * 1000)), 0xFFFFFFFEll);
    // Too many milliseconds for an int64_t: the result stops at the maximum.
    EXPECT_EQ(zul_deadline_remaining_ms(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(zul_last_error(), nullptr);
}

TEST(Clock, InvalidDeadlines) {
    // The tiny -1e-300 shows that any value below zero is refused, however close, while -0.0
    // passes.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), -1.0, -1e-300}) {
        zul_test::CleanError clean;
        EXPECT_FALSE(zul_deadline_check(bad));
        expect_timeout_error();
        zul_clear_error();
        EXPECT_EQ(zul_deadline_remaining_ms(bad), -2);
    }
    EXPECT_TRUE(zul_deadline_check(kNever));
    EXPECT_TRUE(zul_deadline_check(-0.0));
}

TEST(Clock, MonotonicAdvancesWithRealTime) {
    const double a = zul_monotonic_now();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(30)) {
    }
    const double b = zul_monotonic_now();
    // The readings of a and b enclose the whole 30 ms loop; the bound leaves 1 ms for differences
    // between the two clocks.
    EXPECT_GE(b - a, 0.029);
    EXPECT_LT(b - a, 5.0);
}

TEST(Clock, WallClock) {
    // 1970-01-01T00:00:00 UTC is 62135596800000 ms after 0001-01-01.
    const auto unix_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const zul_time now = zul_time_now();
    EXPECT_NEAR(static_cast<double>(now - 62135596800000ll), static_cast<double>(unix_ms), 5000.0);
}

// A clock that cannot be read fails every finite wait; waits without a limit
// do not need it.
bool broken_counter(int64_t *) { return false; }

TEST(Clock, BrokenClockFailsFiniteWaits) {
    zul_test::CleanError clean;
    zul_monotonic_now(); // the frequency is read once, before the counter breaks
    zul::detail::ClockCalls saved = zul::detail::clock_set_calls({nullptr, broken_counter}); // frequency already cached

    EXPECT_TRUE(std::isnan(zul_monotonic_now()));
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.time");
    EXPECT_STREQ(zul_error_message(zul_last_error()), "monotonic timer is unavailable");
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_IO_FAILED);
    EXPECT_TRUE(std::isnan(zul_deadline_after_ms(25)));
    EXPECT_EQ(zul_deadline_remaining_ms(1.0), -2);
    EXPECT_EQ(zul_deadline_remaining_ms(kNever), -1);

    zul_mutex m;
    zul_cond c;
    zul_mutex_init(&m);
    zul_cond_init(&c);
    zul_mutex_lock(&m);
    // Cleared so that the error found after the waits must come from them.
    zul_clear_error();
    // No thread signals c, so these waits can end just because the clock fails.
    EXPECT_EQ(zul_cond_wait_until(&c, &m, 12345.0), -1);
    EXPECT_EQ(zul_cond_wait_ms(&c, &m, 25), -1);
    EXPECT_NE(zul_last_error(), nullptr);
    zul_mutex_unlock(&m);

    zul::detail::clock_set_calls(saved);
    EXPECT_FALSE(std::isnan(zul_monotonic_now()));
}

} // namespace
