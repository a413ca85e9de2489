// Calendar time: the fixed points of the calendar (day 0, the Unix and file
// time epochs, the year before 1), field checks with their messages, month
// arithmetic across year and era boundaries, ISO weeks and ranges, and every
// overflow boundary of add, diff and the Unix conversions.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <zul/calendar.h>
#include <zul/errors.h>

#include "test_support.h"

namespace {

constexpr int64_t kDay = 86400000;
// 719162 days from 0001-01-01 to 1970-01-01, times 86400000 milliseconds.
constexpr zul_time kUnixEpoch = 62135596800000;

// The helpers work on the library's last error. expect_error clears it after checking, so each
// expected failure is checked right after the call that caused it, before another call can replace
// it.
class Calendar : public ::testing::Test {
  protected:
    // The code is the same for bad fields and for overflow, so the reason has to tell them apart.
    // Operation and message are compared letter by letter, which makes their wording part of what
    // is tested.
    void expect_error(uint32_t reason, const char *operation, const char *message) {
        const zul_error *e = zul_last_error();
        EXPECT_EQ(zul_error_code(e), ZUL_OUT_OF_RANGE) << zul_test::describe_last_error();
        EXPECT_EQ(zul_error_reason(e), reason);
        EXPECT_STREQ(zul_error_domain(e), "zul.time");
        EXPECT_STREQ(zul_error_operation(e), operation);
        EXPECT_STREQ(zul_error_message(e), message);
        zul_clear_error();
    }
    void expect_range(const char *operation) {
        expect_error(ZUL_CALENDAR_RANGE, operation, "time value is outside the representable range");
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A refused date is reported with its fields and the test goes on.
    static zul_time at(int64_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0, int32_t ms = 0) {
        zul_time t = 0;
        EXPECT_TRUE(zul_time_from_fields(y, mo, d, h, mi, s, ms, &t)) << y << "-" << mo << "-" << d;
        return t;
    }
    // Comparing times as text makes a failure show calendar fields instead of two long millisecond
    // counts. The year is printed with its sign, so the last day of 1 BC starts with "-1-12-31".
    static std::string text(zul_time t) {
        zul_time_parts p{};
        if (!zul_time_split_utc(t, &p)) return "?";
        char buf[80];
        std::snprintf(buf, sizeof buf, "%lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(p.year), p.month,
                      p.day, p.hour, p.minute, p.second, p.millisecond);
        return buf;
    }
    zul_test::CleanError clean_;
};

TEST_F(Calendar, FixedPoints) {
    EXPECT_EQ(at(1, 1, 1), 0);
    EXPECT_EQ(at(1970, 1, 1), kUnixEpoch);
    EXPECT_EQ(zul_time_to_unix(kUnixEpoch), 0);
    EXPECT_EQ(at(1601, 1, 1), 50491123200000) << "the file time epoch";

    zul_time_parts p{};
    ASSERT_TRUE(zul_time_split_utc(0, &p));
    EXPECT_EQ(p.weekday, 1) << "day 0 is a Monday";
    EXPECT_EQ(p.day_of_year, 1);
    EXPECT_EQ(p.reserved, -1);

    // One millisecond before day 0, where rounding toward zero would wrongly land in day 0.
    ASSERT_TRUE(zul_time_split_utc(-1, &p));
    EXPECT_EQ(text(-1), "-1-12-31 23:59:59.999");
    EXPECT_EQ(p.weekday, 0);
    EXPECT_EQ(p.day_of_year, 366) << "1 BC is a leap year";
    EXPECT_EQ(at(-1, 12, 31, 23, 59, 59, 999), -1);
    EXPECT_EQ(zul_time_year(-1), -1);
    EXPECT_EQ(zul_time_day_of_month(-1), 31);
    EXPECT_EQ(zul_time_day_of_year(-1), 366);
    EXPECT_EQ(zul_time_of_day(-1), kDay - 1);
    // Date part and time of day have to add up to the time again: -86400000 + 86399999 = -1.
    EXPECT_EQ(zul_time_date_part(-1), -kDay);
}

TEST_F(Calendar, LeapYearsAndMonthLengths) {
    struct Case {
        int64_t year;
        bool leap;
    };
    // Without a year zero, a negative year is a leap year when the year plus one passes the usual
    // rule: -1 counts as 0, -5 as -4 and -401 as -400, while -101 counts as -100 and fails the
    // century rule.
    for (const Case &c : {Case{1900, false}, Case{2100, false}, Case{2000, true}, Case{2024, true}, Case{-1, true},
                          Case{-5, true}, Case{-2, false}, Case{-101, false}, Case{-401, true}, Case{4, true}}) {
        EXPECT_EQ(zul_is_leap_year(c.year), c.leap) << c.year;
        EXPECT_EQ(zul_days_in_year(c.year), c.leap ? 366 : 365) << c.year;
        EXPECT_EQ(zul_days_in_month(c.year, 2), c.leap ? 29 : 28) << c.year;
    }
    EXPECT_EQ(zul_days_in_month(2023, 4), 30);
    EXPECT_EQ(zul_days_in_month(2023, 12), 31);
    // False is also the answer for a common year, so only the error tells the two apart.
    EXPECT_FALSE(zul_is_leap_year(0));
    expect_error(ZUL_CALENDAR_FIELD, "leap-year", "the civil calendar has no year zero");
    EXPECT_EQ(zul_days_in_year(0), 0);
    // The operation is still "leap-year", although the caller asked for the days in a year.
    expect_error(ZUL_CALENDAR_FIELD, "leap-year", "the civil calendar has no year zero");
    // Here year zero is an invalid argument, like a month outside 1 to 12, and not the
    // out-of-range error of the two calls above.
    for (const auto &[year, month] : {std::pair<int64_t, int32_t>{0, 1}, {2020, 0}, {2020, 13}}) {
        EXPECT_EQ(zul_days_in_month(year, month), 0);
        EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
        zul_clear_error();
    }
}

TEST_F(Calendar, MakeChecksFieldsInOrder) {
    const char *field = "date or time component is outside its valid range";
    const char *offset = "UTC offset is outside the supported range";
    struct Case {
        zul_time_parts parts;
        const char *message;
    };
    // The first two cases share the bad offset 86400. Year 0 is reported before it, but month 13
    // only after it, so the order is year, offset, then the other fields. The remaining cases have
    // a single bad value each, several of them just past their limit, such as hour 24 or
    // millisecond 1000.
    const Case cases[] = {
        {{0, 1, 1, 0, 0, 0, 0, 86400, 0, 0, 0}, field}, // year 0 before the offset
        {{2020, 13, 1, 0, 0, 0, 0, 86400, 0, 0, 0}, offset}, {{2020, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, field},
        {{2021, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, field},      {{2020, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, field},
        {{2020, 1, 1, 0, -1, 0, 0, 0, 0, 0, 0}, field},      {{2020, 1, 1, 0, 0, 60, 0, 0, 0, 0, 0}, field},
        {{2020, 1, 1, 0, 0, 0, 1000, 0, 0, 0, 0}, field},    {{2020, 1, 1, 0, 0, 0, 0, -86400, 0, 0, 0}, offset},
    };
    for (const Case &c : cases) {
        zul_time t = 0;
        EXPECT_FALSE(zul_time_make(&c.parts, &t));
        expect_error(ZUL_CALENDAR_FIELD, "make", c.message);
    }
    // Offsets move the moment: 00:30 at +01:00 is 23:30 UTC the day before.
    zul_time_parts p{2020, 3, 1, 0, 30, 0, 0, 3600, 0, 0, 0};
    zul_time t = 0;
    ASSERT_TRUE(zul_time_make(&p, &t));
    EXPECT_EQ(text(t), "2020-02-29 23:30:00.000");
    // Splitting at the same offset has to give back the local fields, 00:30 on 1 March, and not
    // the UTC ones.
    ASSERT_TRUE(zul_time_split(t, 3600, &p));
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 0);
    EXPECT_EQ(p.minute, 30);
    EXPECT_EQ(p.utc_offset, 3600);
    EXPECT_FALSE(zul_time_split(t, 86400, &p));
    expect_error(ZUL_CALENDAR_FIELD, "split", offset);
    EXPECT_FALSE(zul_time_split_utc(t, nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

TEST_F(Calendar, ExtremesSplitAndMakeBack) {
    for (zul_time t : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1}) {
        for (int32_t offset : {-86399, 0, 86399}) {
            zul_time_parts p{};
            // At the largest time with offset 86399 the local time no longer fits in 64 bits, and
            // likewise at the smallest with -86399. The fields must still come out right and lead
            // back to the same moment.
            ASSERT_TRUE(zul_time_split(t, offset, &p)) << t;
            zul_time back = 0;
            ASSERT_TRUE(zul_time_make(&p, &back)) << t << " at " << offset;
            EXPECT_EQ(back, t);
        }
    }
    zul_time_parts p{};
    ASSERT_TRUE(zul_time_split_utc(INT64_MAX, &p));
    // The largest time ends in second 55.807, so 56 is still a valid field and the failure has to
    // come from the range, not from the field check.
    ++p.second;
    zul_time t = 0;
    EXPECT_FALSE(zul_time_make(&p, &t));
    expect_range("make");
    // The 0 returned on failure is also the valid date part of day 0, so the error has to be
    // checked as well.
    EXPECT_EQ(zul_time_date_part(INT64_MIN), 0) << "its midnight lies before the smallest time";
    expect_range("date-part");
}

TEST_F(Calendar, CalendarUnits) {
    struct Case {
        zul_time from;
        int64_t amount;
        zul_time_unit unit;
        zul_time to;
    };
    // Month-based units keep the time of day and clamp the day: 30 November plus a quarter would
    // be 30 February and becomes the 29th in 2024. From -2000, 48000 months or 4000 years lead to
    // 2001 and not 2000, because year zero is skipped.
    const Case cases[] = {
        {at(2024, 1, 31, 10, 20, 30, 400), 1, ZUL_UNIT_MONTH, at(2024, 2, 29, 10, 20, 30, 400)},
        {at(2023, 1, 31, 10, 20, 30, 400), 1, ZUL_UNIT_MONTH, at(2023, 2, 28, 10, 20, 30, 400)},
        {at(2023, 11, 30), 1, ZUL_UNIT_QUARTER, at(2024, 2, 29)},
        {at(2024, 2, 29), -1, ZUL_UNIT_YEAR, at(2023, 2, 28)},
        // Across the missing year zero, and January of 1 BC back a month.
        {at(1, 3, 15), -3, ZUL_UNIT_MONTH, at(-1, 12, 15)},
        {at(-1, 1, 15), -1, ZUL_UNIT_MONTH, at(-2, 12, 15)},
        {at(-1, 12, 31), 1, ZUL_UNIT_DAY, at(1, 1, 1)},
        {at(1970, 1, 1), -1, ZUL_UNIT_DAY, at(1969, 12, 31)},
        {at(-2000, 6, 1), 4000 * 12, ZUL_UNIT_MONTH, at(2001, 6, 1)},
    };
    for (const Case &c : cases) {
        zul_time t = 0;
        ASSERT_TRUE(zul_time_add(c.from, c.amount, c.unit, &t)) << text(c.from);
        EXPECT_EQ(text(t), text(c.to)) << text(c.from) << " + " << c.amount << " unit " << c.unit;
    }

    struct Diff {
        zul_time a, b;
        zul_time_unit unit;
        int64_t result;
    };
    // Months, quarters and years count the calendar borders crossed, so 31 January to 1 February
    // is already one month, while 1 January to 31 December is only three quarters. Days and weeks
    // count whole elapsed lengths, cut toward zero: a day short of one millisecond gives 0 in
    // either direction.
    const Diff diffs[] = {
        {at(2023, 1, 31), at(2023, 2, 1), ZUL_UNIT_MONTH, 1},
        {at(2023, 2, 1), at(2023, 1, 31), ZUL_UNIT_MONTH, -1},
        {at(2023, 1, 1), at(2023, 12, 31), ZUL_UNIT_QUARTER, 3},
        {at(2023, 12, 31), at(2023, 1, 1), ZUL_UNIT_QUARTER, -3},
        {at(2023, 12, 31), at(2024, 1, 1), ZUL_UNIT_YEAR, 1},
        {at(-1, 6, 1), at(1, 6, 1), ZUL_UNIT_YEAR, 1},
        {at(2023, 1, 1), at(2023, 1, 1, 23, 59), ZUL_UNIT_DAY, 0},
        {at(2023, 1, 2), at(2023, 1, 1, 0, 0, 0, 1), ZUL_UNIT_DAY, 0},
        {at(2023, 1, 2), at(2023, 1, 1), ZUL_UNIT_DAY, -1},
        {at(2023, 1, 1), at(2023, 1, 15), ZUL_UNIT_WEEK, 2},
    };
    for (const Diff &d : diffs) {
        // No case expects 99, so a result that was not written shows up.
        int64_t n = 99;
        ASSERT_TRUE(zul_time_diff(d.a, d.b, d.unit, &n));
        EXPECT_EQ(n, d.result) << text(d.a) << " to " << text(d.b) << " unit " << d.unit;
    }
    zul_time t = 0;
    EXPECT_FALSE(zul_time_add(0, 1, 9, &t));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

TEST_F(Calendar, AddAndDiffOverflowAtTheExtremes) {
    // Indexed by the unit's number, so units 0 to 5 must stay in the order millisecond, second,
    // minute, hour, day, week.
    const int64_t lengths[] = {1, 1000, 60000, 3600000, kDay, 7 * kDay};
    for (zul_time_unit unit = 0; unit < 6; ++unit) {
        const int64_t l = lengths[unit];
        zul_time t = 0;
        // The last start from which one step still fits lands exactly on the largest time; a start
        // one millisecond later must fail. The calls with -1 mirror this at the lower end.
        EXPECT_TRUE(zul_time_add(INT64_MAX - l, 1, unit, &t)) << unit;
        EXPECT_EQ(t, INT64_MAX);
        EXPECT_FALSE(zul_time_add(INT64_MAX - l + 1, 1, unit, &t)) << unit;
        expect_range("add");
        EXPECT_TRUE(zul_time_add(INT64_MIN + l, -1, unit, &t)) << unit;
        EXPECT_EQ(t, INT64_MIN);
        EXPECT_FALSE(zul_time_add(INT64_MIN + l - 1, -1, unit, &t)) << unit;
        expect_range("add");
        // Shifts across the whole range, from both ends.
        const int64_t steps = INT64_MAX / l;
        // steps * l is at most INT64_MAX, so the expected values cannot overflow themselves: from
        // the smallest time the sum stays below 0, and from the largest the difference stays at 0
        // or above.
        EXPECT_TRUE(zul_time_add(INT64_MIN, steps, unit, &t)) << unit;
        EXPECT_EQ(t, INT64_MIN + steps * l);
        EXPECT_TRUE(zul_time_add(INT64_MAX, -steps, unit, &t)) << unit;
        EXPECT_EQ(t, INT64_MAX - steps * l);
        // Milliseconds are left out because INT64_MIN of them from 0 is exactly the smallest time,
        // which is checked after the loop.
        if (unit > 0) {
            EXPECT_FALSE(zul_time_add(0, INT64_MIN, unit, &t)) << unit;
            expect_range("add");
        }
    }
    zul_time t = 0;
    EXPECT_TRUE(zul_time_add(0, INT64_MIN, ZUL_UNIT_MILLISECOND, &t));
    EXPECT_EQ(t, INT64_MIN);
    // An extreme amount is fine as long as the sum fits: -1 + INT64_MAX is INT64_MAX - 1. With
    // INT64_MIN the same start falls one below the range.
    EXPECT_TRUE(zul_time_add(-1, INT64_MAX, ZUL_UNIT_MILLISECOND, &t));
    EXPECT_EQ(t, INT64_MAX - 1);
    EXPECT_FALSE(zul_time_add(-1, INT64_MIN, ZUL_UNIT_MILLISECOND, &t));
    expect_range("add");
    EXPECT_TRUE(zul_time_add(INT64_MAX, 0, ZUL_UNIT_WEEK, &t));
    EXPECT_EQ(t, INT64_MAX);
    for (zul_time_unit unit : {ZUL_UNIT_MONTH, ZUL_UNIT_QUARTER, ZUL_UNIT_YEAR}) {
        // Three months to a quarter or twelve to a year take these amounts beyond 64 bits, so they
        // have to end in the range error and not wrap around to a plausible date.
        EXPECT_FALSE(zul_time_add(0, INT64_MAX, unit, &t)) << unit;
        expect_range("add");
        EXPECT_FALSE(zul_time_add(0, INT64_MIN, unit, &t)) << unit;
        expect_range("add");
    }
    EXPECT_FALSE(zul_time_add(INT64_MAX, 1, ZUL_UNIT_MONTH, &t));
    expect_range("add");
    EXPECT_TRUE(zul_time_add(INT64_MAX, -1, ZUL_UNIT_YEAR, &t));

    int64_t n = 0;
    EXPECT_TRUE(zul_time_diff(0, INT64_MIN, ZUL_UNIT_MILLISECOND, &n));
    EXPECT_EQ(n, INT64_MIN);
    // The whole range spans 2^64 - 1 milliseconds, about twice what the signed result can hold, so
    // it fails in both directions.
    EXPECT_FALSE(zul_time_diff(INT64_MIN, INT64_MAX, ZUL_UNIT_MILLISECOND, &n));
    expect_range("date-diff");
    EXPECT_FALSE(zul_time_diff(INT64_MAX, INT64_MIN, ZUL_UNIT_MILLISECOND, &n));
    expect_range("date-diff");
    // In seconds the same span fits again, so the distance must not be limited to signed 64 bits
    // before it is divided by the unit.
    EXPECT_TRUE(zul_time_diff(INT64_MAX, INT64_MIN, ZUL_UNIT_SECOND, &n));
    EXPECT_EQ(n, -static_cast<int64_t>(UINT64_MAX / 1000));
    EXPECT_TRUE(zul_time_diff(INT64_MIN, INT64_MAX, ZUL_UNIT_YEAR, &n));
    // 2^64 milliseconds are about 584.5 million years.
    EXPECT_GT(n, 584000000);
}

TEST_F(Calendar, ComparisonsAcrossTheWholeRange) {
    // The tolerance is inclusive: a distance of exactly INT64_MAX is still near.
    EXPECT_TRUE(zul_time_near(0, INT64_MAX, INT64_MAX));
    EXPECT_FALSE(zul_time_near(-1, INT64_MAX, INT64_MAX)) << "the distance is 2^63";
    EXPECT_FALSE(zul_time_near(INT64_MIN, INT64_MAX, INT64_MAX));
    EXPECT_TRUE(zul_time_near(INT64_MAX, INT64_MAX - 5, 5));
    // A negative tolerance refuses even two equal times.
    EXPECT_FALSE(zul_time_near(7, 7, -1));
    // Both ends belong to the range, so a range of a single moment contains that moment.
    EXPECT_TRUE(zul_time_in_range(5, 5, 5));
    EXPECT_FALSE(zul_time_in_range(4, 5, 9));
    EXPECT_TRUE(zul_time_overlaps(0, 10, 10, 20)) << "touching intervals";
    EXPECT_FALSE(zul_time_overlaps(0, 10, 11, 20));
    EXPECT_FALSE(zul_time_overlaps(10, 0, 0, 20)) << "a reversed interval";
    EXPECT_TRUE(zul_time_same_day(at(2023, 5, 1), at(2023, 5, 1, 23, 59, 59, 999)));
    // One millisecond apart but on two sides of midnight; rounding toward zero would put both in
    // day 0.
    EXPECT_FALSE(zul_time_same_day(-1, 0));
    EXPECT_TRUE(zul_time_same_month(at(2023, 5, 1), at(2023, 5, 31)));
    // The same month number in another year does not count.
    EXPECT_FALSE(zul_time_same_month(at(2023, 5, 1), at(2022, 5, 1)));
    EXPECT_TRUE(zul_time_same_year(at(2023, 1, 1), at(2023, 12, 31)));
    EXPECT_FALSE(zul_time_same_year(-1, 0));
}

TEST_F(Calendar, WeeksMonthsAndYears) {
    int64_t iso_year = 0;
    int32_t week = 0, weekday = 0;
    // A Sunday that still belongs to the last week of the year before. The Monday 2024-12-30 below
    // is the opposite case, already in week 1 of 2025.
    ASSERT_TRUE(zul_time_iso_week(at(2021, 1, 3), &iso_year, &week, &weekday));
    EXPECT_EQ(iso_year, 2020);
    EXPECT_EQ(week, 53);
    EXPECT_EQ(weekday, 7);
    ASSERT_TRUE(zul_time_iso_week(at(2024, 12, 30), &iso_year, &week, nullptr));
    EXPECT_EQ(iso_year, 2025);
    EXPECT_EQ(week, 1);
    ASSERT_TRUE(zul_time_iso_week(0, nullptr, &week, &weekday));
    EXPECT_EQ(week, 1);
    EXPECT_EQ(weekday, 1);
    // The calls above leave out the weekday or the year with a null pointer, but with all three
    // null there is nothing to return and the call is refused.
    EXPECT_FALSE(zul_time_iso_week(0, nullptr, nullptr, nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    zul_clear_error();

    const zul_time sunday = at(2023, 10, 15, 13, 0);
    zul_time start = 0, end = 0;
    // The second argument is the weekday a week starts on, numbered from Sunday 0 to Saturday 6.
    // For this Sunday, a Monday start goes back six days to the 9th, while a Sunday start stays on
    // the 15th. The end is the start of the next week.
    ASSERT_TRUE(zul_time_week_range(sunday, 1, &start, &end));
    EXPECT_EQ(start, at(2023, 10, 9));
    EXPECT_EQ(end, start + 7 * kDay);
    ASSERT_TRUE(zul_time_week_range(sunday, 0, &start, nullptr));
    EXPECT_EQ(start, at(2023, 10, 15));
    EXPECT_FALSE(zul_time_week_range(sunday, 7, &start, &end));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    zul_clear_error();
    // The week containing the largest time ends beyond the range, so its end cannot be given.
    EXPECT_FALSE(zul_time_week_range(INT64_MAX, 1, &start, &end));
    expect_range("week-range");

    ASSERT_TRUE(zul_time_month_range(at(2024, 2, 10, 5), &start, &end));
    EXPECT_EQ(start, at(2024, 2, 1));
    EXPECT_EQ(end, at(2024, 3, 1));
    ASSERT_TRUE(zul_time_year_range(-1, &start, &end));
    EXPECT_EQ(start, at(-1, 1, 1));
    // Year -1 ends where year 1 begins, at time 0, with no year zero between them.
    EXPECT_EQ(end, 0);
    EXPECT_FALSE(zul_time_year_range(INT64_MAX, &start, &end));
    // The failure carries the operation "add", not a name of its own for the year range.
    expect_range("add");
}

TEST_F(Calendar, UnixTime) {
    zul_time t = 0;
    ASSERT_TRUE(zul_time_from_unix(-1, &t));
    EXPECT_EQ(t, kUnixEpoch - 1000);
    ASSERT_TRUE(zul_time_from_unix32(INT32_MIN, &t));
    EXPECT_EQ(zul_time_to_unix(t), INT32_MIN);
    ASSERT_TRUE(zul_time_from_unix_ms(-1, &t));
    EXPECT_EQ(t, kUnixEpoch - 1);
    // One millisecond before the epoch belongs to second -1; rounding toward zero would give 0.
    EXPECT_EQ(zul_time_to_unix(t), -1) << "rounded down";
    // INT64_MIN / 1000 is cut toward zero and drops a remainder of 808 milliseconds, so one more
    // second is taken off to round down.
    EXPECT_EQ(zul_time_to_unix(INT64_MIN), INT64_MIN / 1000 - 1 - 62135596800);

    // The largest second whose millisecond count fits, and one more.
    const int64_t last = INT64_MAX / 1000 - 62135596800;
    ASSERT_TRUE(zul_time_from_unix(last, &t));
    EXPECT_EQ(zul_time_to_unix(t), last);
    EXPECT_FALSE(zul_time_from_unix(last + 1, &t));
    expect_range("from-unix");
    EXPECT_FALSE(zul_time_from_unix(INT64_MIN, &t));
    expect_range("from-unix");
    // Adding the epoch lands exactly on the largest time, and one millisecond more has to fail.
    EXPECT_TRUE(zul_time_from_unix_ms(INT64_MAX - kUnixEpoch, &t));
    EXPECT_EQ(t, INT64_MAX);
    EXPECT_FALSE(zul_time_from_unix_ms(INT64_MAX - kUnixEpoch + 1, &t));
    expect_range("from-unix-ms");

    int64_t ms = 0;
    // Going to Unix time subtracts the epoch, so here the lower end is the one that overflows.
    ASSERT_TRUE(zul_time_to_unix_ms(INT64_MIN + kUnixEpoch, &ms));
    EXPECT_EQ(ms, INT64_MIN);
    EXPECT_FALSE(zul_time_to_unix_ms(INT64_MIN + kUnixEpoch - 1, &ms));
    expect_range("to-unix-ms");
    int32_t s32 = 0;
    // The extra 999 milliseconds stay within the last second that fits and are rounded away.
    ASSERT_TRUE(zul_time_to_unix32(kUnixEpoch + int64_t{INT32_MAX} * 1000 + 999, &s32));
    EXPECT_EQ(s32, INT32_MAX);
    EXPECT_FALSE(zul_time_to_unix32(kUnixEpoch + (int64_t{INT32_MAX} + 1) * 1000, &s32));
    expect_range("to-unix32");
    // One millisecond before the smallest 32-bit second rounds down to INT32_MIN - 1 and fails;
    // rounding toward zero would let it pass.
    EXPECT_FALSE(zul_time_to_unix32(kUnixEpoch + int64_t{INT32_MIN} * 1000 - 1, &s32));
    expect_range("to-unix32");
}

} // namespace
