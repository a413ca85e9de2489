/* Clocks: the monotonic clock and its deadlines, which every timed wait of the
   runtime takes, and the wall clock. */
#ifndef ZUL_TIME_H
#define ZUL_TIME_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* An absolute point on the monotonic clock, in seconds. Positive infinity is
   the deadline that never comes; NaN and negative values are invalid; zero
   (either sign) has always passed. */
typedef double zul_deadline;

/* Reasons of the clock errors. */
enum {
    ZUL_TIME_TIMER = 7,  /* "zul.time": the performance counter cannot be read */
    ZUL_WAIT_TIMEOUT = 1 /* "zul.wait": a timeout of -5 ms, or a NaN or negative deadline */
};

/* Seconds since the origin of the performance counter; NaN after raising
   "monotonic timer is unavailable". */
double zul_monotonic_now(void);

/* The deadline ms milliseconds from now, never earlier: -1 is the deadline
   that never comes; other negative values raise the timeout error and give
   NaN, as does a failed clock. */
zul_deadline zul_deadline_after_ms(int64_t ms);

/* Whole milliseconds left, rounded up: -1 for the deadline that never comes,
   -2 for an invalid deadline or a failed clock, 0 once it has passed, else at
   least 1 (INT64_MAX at most). */
int64_t zul_deadline_remaining_ms(zul_deadline deadline);

/* True for a valid deadline (infinity and -0.0 included); false, after
   raising the timeout error, for NaN or a negative value. */
bool zul_deadline_check(zul_deadline deadline);

/* Sleeps the calling thread for at least ms milliseconds (the system's timer
   may round up). */
void zul_sleep_ms(uint32_t ms);

/* Milliseconds since 0001-01-01T00:00:00 UTC from the system's most precise
   wall clock. Cannot fail. */
zul_time zul_time_now(void);

ZUL_END_DECLS

#endif
