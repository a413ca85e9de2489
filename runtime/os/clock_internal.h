// The counter calls behind the monotonic clock, replaceable so that tests can
// make the clock fail.
#pragma once

#include <cstdint>

namespace zul::detail {

struct ClockCalls {
    bool (*frequency)(int64_t *out);
    bool (*counter)(int64_t *out);
};

// Swaps the calls in and returns the previous ones. The frequency is read
// once per process, so a replaced frequency call matters only before the
// first clock reading.
ClockCalls clock_set_calls(const ClockCalls &calls);

// Converts a deadline for one system wait (the pattern of every timed wait):
// false with the error raised when the deadline is invalid or the clock
// failed; otherwise *ms is 0 when it has passed, else the milliseconds for
// the system call (kInfinite, or the remainder capped at 0xfffffffe).
bool deadline_wait_ms(double deadline, uint32_t *ms);

} // namespace zul::detail
