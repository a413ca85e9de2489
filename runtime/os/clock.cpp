// The monotonic clock, deadlines and their conversion to system waits, and
// the wall clock.
#include <cmath>
#include <limits>
#include <utility>

#include <zul/errors.h>
#include <zul/sync.h>
#include <zul/time.h>

#include "clock_internal.h"
#include "core/internal.h"
#include "core/prim.h"
#include "sys.h"

namespace zul::detail {
namespace {

ClockCalls g_calls{sys::counter_frequency, sys::counter_read};

// Read once; a failed read leaves the clock unavailable for the rest of the
// process's life.
constinit zul_once g_frequency_once{};
int64_t g_frequency = 0;

void raise_timer(uint32_t native) {
    raise_in("zul.time", ZUL_IO_FAILED, ZUL_TIME_TIMER, "timer", "monotonic timer is unavailable", nullptr, native);
}

void raise_timeout() {
    raise_in("zul.wait", ZUL_INVALID_ARGUMENT, ZUL_WAIT_TIMEOUT, "timeout",
             "invalid millisecond timeout or timer value");
}

bool read_frequency(void *) { return g_calls.frequency(&g_frequency) && g_frequency > 0; }

// 0 when the clock is unavailable.
int64_t frequency() { return zul_once_run(&g_frequency_once, read_frequency, nullptr) ? g_frequency : 0; }

} // namespace

ClockCalls clock_set_calls(const ClockCalls &calls) { return std::exchange(g_calls, calls); }

bool deadline_wait_ms(double deadline, uint32_t *ms) {
    const int64_t left = zul_deadline_remaining_ms(deadline);
    if (left < -1) return false;
    if (left == -1) {
        *ms = sys::kInfinite;
    } else {
        *ms = left > 0xfffffffe ? 0xfffffffeu : static_cast<uint32_t>(left);
    }
    return true;
}

} // namespace zul::detail

using namespace zul::detail;

double zul_monotonic_now(void) {
    const int64_t f = frequency();
    int64_t c = 0;
    if (f == 0 || !g_calls.counter(&c)) {
        raise_timer(sys::last_native());
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Whole seconds and the fraction apart, so the fraction stays exact for
    // counters far beyond 2^53 ticks.
    return static_cast<double>(c / f) + static_cast<double>(c % f) / static_cast<double>(f);
}

zul_deadline zul_deadline_after_ms(int64_t ms) {
    if (ms == -1) return std::numeric_limits<double>::infinity();
    if (ms < 0) {
        raise_timeout();
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double now = zul_monotonic_now();
    if (!std::isfinite(now)) return std::numeric_limits<double>::quiet_NaN();
    if (ms == 0) return now;
    const double span = static_cast<double>(ms % 1000) * 0.001 + static_cast<double>(ms / 1000);
    // One step up, so rounding can never put the deadline before the time asked for.
    return std::nextafter(now + span, std::numeric_limits<double>::infinity());
}

bool zul_deadline_check(zul_deadline deadline) {
    if (std::isnan(deadline) || deadline < 0) {
        raise_timeout();
        return false;
    }
    return true;
}

int64_t zul_deadline_remaining_ms(zul_deadline deadline) {
    if (deadline == std::numeric_limits<double>::infinity()) return -1;
    if (!zul_deadline_check(deadline)) return -2;
    const double left = deadline - zul_monotonic_now();
    if (!std::isfinite(left)) return -2;
    if (left <= 0) return 0;
    const double ms = std::ceil(left * 1000.0);
    if (ms >= 9.223372036854776e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(ms);
}

void zul_sleep_ms(uint32_t ms) { zul::detail::prim::sleep_ms(ms); }

zul_time zul_time_now(void) {
    constexpr int64_t kMsFrom1To1601 = 50491123200000;
    return static_cast<zul_time>(sys::system_time_100ns() / 10000u) + kMsFrom1To1601;
}
