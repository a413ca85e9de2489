/* Calendar time: zul_time (milliseconds since 0001-01-01T00:00:00 UTC in the
   proleptic Gregorian calendar) to and from calendar fields at a fixed UTC
   offset, calendar arithmetic by units, ISO weeks, week, month and year
   ranges, and Unix time. Exact integer arithmetic; no leap seconds, no time
   zones other than a fixed offset. Years have no zero: the year before 1 is
   -1. Weekdays are 0 Sunday to 6 Saturday; day 0 (0001-01-01) is a Monday. */
#ifndef ZUL_CALENDAR_H
#define ZUL_CALENDAR_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* Reasons of the "zul.time" errors raised here (code ZUL_OUT_OF_RANGE). */
enum {
    /* A field, offset or year outside its range: month 13, second 60, an
       offset of 86400 seconds, year 0. */
    ZUL_CALENDAR_FIELD = 1,
    /* The result does not fit a zul_time (or the asked type): adding 300
       million years, splitting a time whose year start is out of reach. */
    ZUL_CALENDAR_RANGE = 2
};

typedef struct zul_time_parts {
    int64_t year;        /* not 0 */
    int32_t month;       /* 1 to 12 */
    int32_t day;         /* 1 to the length of the month */
    int32_t hour;        /* 0 to 23 */
    int32_t minute;      /* 0 to 59 */
    int32_t second;      /* 0 to 59 */
    int32_t millisecond; /* 0 to 999 */
    int32_t utc_offset;  /* seconds, -86399 to 86399 */
    int32_t weekday;     /* output only: 0 Sunday to 6 Saturday */
    int32_t day_of_year; /* output only: 1 to 366 */
    int32_t reserved;    /* output only: -1 after a split */
} zul_time_parts;

/* Units 0 to 5 are fixed lengths of time; months, quarters and years are
   calendar months in UTC. */
typedef uint32_t zul_time_unit;
enum {
    ZUL_UNIT_MILLISECOND = 0,
    ZUL_UNIT_SECOND = 1,
    ZUL_UNIT_MINUTE = 2,
    ZUL_UNIT_HOUR = 3,
    ZUL_UNIT_DAY = 4,
    ZUL_UNIT_WEEK = 5,
    ZUL_UNIT_MONTH = 6,
    ZUL_UNIT_QUARTER = 7,
    ZUL_UNIT_YEAR = 8
};

/* Operations with out-parameters return false on failure; a null output (or,
   where all are optional, all of them null), a unit or a weekday outside its
   range raise the static invalid-argument record. */

/* The time of the fields seen at their UTC offset (weekday, day of year and
   reserved are ignored). */
bool zul_time_make(const zul_time_parts *parts, zul_time *out);
bool zul_time_from_fields(int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                          int32_t millisecond, zul_time *out);
bool zul_time_from_date(int64_t year, int32_t month, int32_t day, zul_time *out);
/* The fields of the time seen at the offset (seconds east of UTC). */
bool zul_time_split(zul_time time, int32_t utc_offset, zul_time_parts *out);
bool zul_time_split_utc(zul_time time, zul_time_parts *out);

/* Months, quarters and years keep the time of day and clamp the day to the
   length of the new month (January 31 plus one month is February 28 or 29). */
bool zul_time_add(zul_time time, int64_t amount, zul_time_unit unit, zul_time *out);
/* b minus a. Units 0 to 5: whole units, truncated towards zero. Months and
   years: the difference of the UTC calendar fields alone (year and month, or
   year), ignoring days and times of day, so January 31 to February 1 is one
   month; quarters are those months divided by 3, truncated towards zero. */
bool zul_time_diff(zul_time a, zul_time b, zul_time_unit unit, int64_t *out);

/* Midnight UTC of the time's day; 0 after raising when that is out of range. */
zul_time zul_time_date_part(zul_time time);
/* Milliseconds since midnight UTC, 0 to 86399999. */
int32_t zul_time_of_day(zul_time time);
bool zul_time_same_day(zul_time a, zul_time b);
bool zul_time_same_month(zul_time a, zul_time b);
bool zul_time_same_year(zul_time a, zul_time b);
/* low <= time <= high. */
bool zul_time_in_range(zul_time time, zul_time low, zul_time high);
/* The distance between a and b is at most the tolerance (never for a
   negative tolerance). */
bool zul_time_near(zul_time a, zul_time b, int64_t tolerance);
/* Both intervals ordered (start <= end) and sharing at least one moment;
   intervals that only touch overlap. */
bool zul_time_overlaps(zul_time start_a, zul_time end_a, zul_time start_b, zul_time end_b);

/* UTC fields. */
int64_t zul_time_year(zul_time time);
int32_t zul_time_day_of_month(zul_time time);
int32_t zul_time_day_of_year(zul_time time);

/* 28 to 31; 0 with the invalid-argument record for a month outside 1..12 or
   year 0. */
int32_t zul_days_in_month(int64_t year, int32_t month);
/* 365 or 366; 0 with the year-zero error for year 0. */
int32_t zul_days_in_year(int64_t year);
/* False with the year-zero error for year 0. -1 (1 BC) is a leap year. */
bool zul_is_leap_year(int64_t year);

/* The ISO 8601 week date of the UTC day: the year of its week's Thursday
   (without a year zero, like every year here), week 1 to 53, weekday 1
   Monday to 7 Sunday. Each output optional. */
bool zul_time_iso_week(zul_time time, int64_t *iso_year, int32_t *week, int32_t *iso_weekday);
/* Midnight UTC of the week's first day (first_weekday 0 Sunday to 6
   Saturday) and seven days later. Each output optional. */
bool zul_time_week_range(zul_time time, int32_t first_weekday, zul_time *start, zul_time *end);
/* Start of the UTC month (year) and of the next one. Each output optional. */
bool zul_time_month_range(zul_time time, zul_time *start, zul_time *end);
bool zul_time_year_range(zul_time time, zul_time *start, zul_time *end);

/* Unix time: 1970-01-01T00:00:00 UTC is 62135596800000. */
bool zul_time_from_unix(int64_t seconds, zul_time *out);
bool zul_time_from_unix32(int32_t seconds, zul_time *out);
bool zul_time_from_unix_ms(int64_t milliseconds, zul_time *out);
/* Seconds, rounded down; cannot fail. */
int64_t zul_time_to_unix(zul_time time);
bool zul_time_to_unix32(zul_time time, int32_t *out);
bool zul_time_to_unix_ms(zul_time time, int64_t *out);

ZUL_END_DECLS

#endif
