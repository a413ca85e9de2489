// Calendar time against the standard library's civil calendar: every day
// from year -2000 to 3000 (fields, weekday, day of year, ISO week, month
// arithmetic) and random moments at random offsets. The standard calendar
// counts 1 BC as year 0; ISO weeks are derived from it by the ordinal day of
// each week's Thursday.
#include <chrono>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>
#include <zul/calendar.h>
#include <zul/errors.h>

namespace {

using namespace std::chrono;

// Milliseconds in a day.
constexpr int64_t kDay = 86400000;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kEpochDays = 719162;

// The civil calendar goes from -1 straight to 1, so years up to 0 move down by one: 0 becomes -1
// and -1999 becomes -2000.
int64_t civil_year(const year_month_day &d) {
    const int y = static_cast<int>(d.year());
    return y <= 0 ? y - 1 : y;
}

// sys_days counts from 1970-01-01; the shift makes 0001-01-01 day 0, the zero point of zul_time.
int64_t day_number(const sys_days &d) { return d.time_since_epoch().count() + kEpochDays; }

// The inverse of day_number, for turning a computed day back into standard fields.
sys_days from_day_number(int64_t n) { return sys_days{days{n - kEpochDays}}; }

TEST(CalendarCrosscheck, EveryDayFromMinus2000To3000) {
    const sys_days first{year{-1999} / January / 1}; // -2000 without a year zero
    const sys_days final_day{year{3000} / December / 31};
    int failures = 0;
    // The failure limit keeps one systematic mistake from reporting on well over a million days.
    for (sys_days d = first; d <= final_day && failures < 10; d += days{1}) {
        const year_month_day ymd{d};
        const int64_t n = day_number(d);
        const int64_t y = civil_year(ymd);
        const auto month = static_cast<int32_t>(static_cast<unsigned>(ymd.month()));
        const auto dom = static_cast<int32_t>(static_cast<unsigned>(ymd.day()));
        // Noon lies half a day from either midnight, so the split has to drop a real time of day,
        // and the month arithmetic below has to carry it along.
        const zul_time noon = n * kDay + kDay / 2;

        zul_time t = 0;
        ASSERT_TRUE(zul_time_from_date(y, month, dom, &t));
        zul_time_parts p{};
        ASSERT_TRUE(zul_time_split_utc(noon, &p));
        const sys_days january{ymd.year() / January / 1};
        // The difference counts from zero, so 1 January needs the added one.
        const auto doy = static_cast<int32_t>((d - january).count() + 1);
        const auto weekday_c = static_cast<int32_t>(weekday{d}.c_encoding());
        if (t != n * kDay || p.year != y || p.month != month || p.day != dom || p.weekday != weekday_c ||
            p.day_of_year != doy) {
            ADD_FAILURE() << "day " << n << ": " << p.year << "-" << p.month << "-" << p.day << " weekday " << p.weekday
                          << " day " << p.day_of_year << ", expected " << y << "-" << month << "-" << dom;
            ++failures;
        }

        // ISO week: the week's Thursday decides the year; its ordinal day the
        // week number.
        const auto iso_weekday = static_cast<int32_t>(weekday{d}.iso_encoding());
        // ISO weekdays run from Monday 1 to Sunday 7, so this moves by +3 to -3 days. Sunday
        // 2021-01-03 leads to Thursday 2020-12-31, which has 365 days before it in its year; 365 /
        // 7 + 1 gives week 53 of 2020.
        const sys_days thursday = d + days{4 - iso_weekday};
        const year_month_day tymd{thursday};
        const int64_t iso_year = civil_year(tymd);
        const auto week = static_cast<int32_t>((thursday - sys_days{tymd.year() / January / 1}).count() / 7 + 1);
        int64_t got_year = 0;
        int32_t got_week = 0, got_weekday = 0;
        ASSERT_TRUE(zul_time_iso_week(noon, &got_year, &got_week, &got_weekday));
        if (got_year != iso_year || got_week != week || got_weekday != iso_weekday) {
            ADD_FAILURE() << "ISO week of day " << n << ": " << got_year << "-W" << got_week << "-" << got_weekday
                          << ", expected " << iso_year << "-W" << week << "-" << iso_weekday;
            ++failures;
        }

        // Months ahead and back, the day clamped to the month's end.
        for (int32_t k : {-25, 13}) {
            // Adding months leaves the day number alone, so the date may not exist: 31 January
            // 2023 plus 13 months gives 31 February 2024, which the next line turns into the 29th.
            year_month_day moved = ymd + months{k};
            if (!moved.ok()) moved = moved.year() / moved.month() / std::chrono::last;
            zul_time shifted = 0;
            ASSERT_TRUE(zul_time_add(noon, k, ZUL_UNIT_MONTH, &shifted));
            if (shifted != day_number(sys_days{moved}) * kDay + kDay / 2) {
                ADD_FAILURE() << "day " << n << " plus " << k << " months";
                ++failures;
            }
        }
    }
}

TEST(CalendarCrosscheck, RandomMomentsAtRandomOffsets) {
    // The fixed seed repeats the same moments on every run, so a failure can be reproduced.
    std::mt19937_64 rng(16);
    // The standard calendar reaches years -32767 to 32767.
    const int64_t low = day_number(sys_days{year{-32000} / 1 / 1}) * kDay;
    const int64_t high = day_number(sys_days{year{32000} / 1 / 1}) * kDay;
    for (int i = 0; i < 200000; ++i) {
        const zul_time t = low + static_cast<int64_t>(rng() % static_cast<uint64_t>(high - low));
        // The remainder runs from 0 to 172798, which gives offsets from -86399 to 86399 seconds,
        // both ends included.
        const auto offset = static_cast<int32_t>(rng() % 172799) - 86399;
        zul_time_parts p{};
        ASSERT_TRUE(zul_time_split(t, offset, &p));
        const int64_t local = t + int64_t{offset} * 1000;
        // Division in C++ rounds toward zero, but days before day 0 must round down. For local =
        // -1 this gives day -1, and ms below becomes 86399999, the last millisecond of that day.
        const int64_t n = local >= 0 ? local / kDay : -((-local + kDay - 1) / kDay);
        const year_month_day ymd{from_day_number(n)};
        const int64_t ms = local - n * kDay;
        ASSERT_EQ(p.year, civil_year(ymd)) << t;
        ASSERT_EQ(p.month, static_cast<int32_t>(static_cast<unsigned>(ymd.month()))) << t;
        ASSERT_EQ(p.day, static_cast<int32_t>(static_cast<unsigned>(ymd.day()))) << t;
        ASSERT_EQ(int64_t{p.hour} * 3600000 + p.minute * 60000 + p.second * 1000 + p.millisecond, ms) << t;
        zul_time back = 0;
        // The fields hold local time, so coming back to t also proves that the split stored the
        // offset in p.
        ASSERT_TRUE(zul_time_make(&p, &back));
        ASSERT_EQ(back, t);

        const zul_time other = low + static_cast<int64_t>(rng() % static_cast<uint64_t>(high - low));
        int64_t diff = 0;
        ASSERT_TRUE(zul_time_diff(t, other, ZUL_UNIT_DAY, &diff));
        // The difference runs from the first time to the second and is cut toward zero, as the
        // division here does: 36 hours back is -1 day, not -2.
        ASSERT_EQ(diff, (other - t) / kDay);
    }
    // Anywhere in the range, splitting and making again is exact.
    for (int i = 0; i < 200000; ++i) {
        // These 64-bit values reach far beyond the years the standard calendar can hold, so only
        // the round trip is checked.
        const auto t = static_cast<zul_time>(rng());
        zul_time_parts p{};
        ASSERT_TRUE(zul_time_split_utc(t, &p));
        zul_time back = 0;
        ASSERT_TRUE(zul_time_make(&p, &back));
        ASSERT_EQ(back, t);
    }
}

} // namespace
