// Calendar time over arbitrary times, offsets and units. The input draws two
// times (anywhere in the range, near the Unix epoch, near either end, or one
// near the other), an offset, an amount and a unit, and checks:
// - split at any offset in range succeeds with every field in its range, and
//   make of those fields gives the same time back; an offset out of range is
//   refused; the next day splits to the next date;
// - diff of the fixed units is the exact quotient, truncated towards zero,
//   and fails exactly when that does not fit; add is the exact sum, refused
//   exactly when that leaves the range; add(t, diff(t, u)) never passes u and
//   one unit more does (or leaves the range);
// - months, quarters and years count calendar months and ignore days and
//   times of day (January 31 to February 1 is one month), so the same holds
//   of the months the result lands in: add(t, diff(t, u)) lands in a month
//   (year) that does not pass u's, and one unit more passes it; the time of
//   day stays, the day is clamped to the new month, and add is refused only
//   when the new month's year is not wholly inside the range;
// - diff(t, add(t, k)) is k whenever the add succeeds;
// - week, month and year ranges contain the time, and Unix milliseconds go
//   there and back.
#include <cstdint>

#include <fuzzer/FuzzedDataProvider.h>
#include <zul/calendar.h>
#include <zul/errors.h>

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

constexpr int64_t kDay = 86400000;
constexpr int64_t kUnixEpoch = 62135596800000;
constexpr int64_t kUnitMs[] = {1, 1000, 60000, 3600000, kDay, 7 * kDay};

using i128 = __int128;

int64_t draw_time(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<int64_t>();
    case 1:
        return kUnixEpoch + static_cast<int64_t>(in.ConsumeIntegral<int32_t>()) * 1000 + in.ConsumeIntegral<int16_t>();
    case 2: {
        const auto back = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40);
        return in.ConsumeBool() ? INT64_MAX - back : INT64_MIN + back;
    }
    default: // midnight of some day, give or take a little
        return in.ConsumeIntegralInRange<int64_t>(-106751991167, 106751991166) * kDay + in.ConsumeIntegral<int8_t>();
    }
}

void expect_reason(uint32_t reason) {
    const zul_error *e = zul_last_error();
    if (!e || zul_error_code(e) != ZUL_OUT_OF_RANGE || zul_error_reason(e) != reason) fail();
    zul_clear_error();
}

int32_t days_in(int64_t year, int32_t month) {
    const int32_t n = zul_days_in_month(year, month);
    if (n < 28 || n > 31) fail();
    return n;
}

bool in_range(const zul_time_parts &p) {
    return p.year != 0 && p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= days_in(p.year, p.month) &&
           p.hour >= 0 && p.hour < 24 && p.minute >= 0 && p.minute < 60 && p.second >= 0 && p.second < 60 &&
           p.millisecond >= 0 && p.millisecond < 1000 && p.weekday >= 0 && p.weekday < 7 && p.day_of_year >= 1 &&
           p.day_of_year <= zul_days_in_year(p.year) && p.reserved == -1;
}

// Astronomical years, so that months count on across the year before 1.
int64_t astro(int64_t year) { return year < 0 ? year + 1 : year; }

zul_time_parts utc(zul_time t) {
    zul_time_parts p{};
    if (!zul_time_split_utc(t, &p) || !in_range(p)) fail();
    return p;
}

// Months since the start of year 0 (1 BC), or years, of the UTC date.
i128 month_index(zul_time t) {
    const zul_time_parts p = utc(t);
    return i128{astro(p.year)} * 12 + (p.month - 1);
}
i128 year_index(zul_time t) { return astro(utc(t).year); }

void check_split(zul_time t, int32_t offset) {
    zul_time_parts p{};
    const bool offset_ok = offset >= -86399 && offset <= 86399;
    if (!zul_time_split(t, offset, &p)) {
        if (offset_ok) fail();
        expect_reason(ZUL_CALENDAR_FIELD);
        return;
    }
    if (!offset_ok || !in_range(p) || p.utc_offset != offset) fail();
    p.weekday = 5; // ignored by make
    p.day_of_year = 400;
    p.reserved = 9;
    zul_time back = 0;
    if (!zul_time_make(&p, &back) || back != t) fail();

    // The same moment one day on: the next calendar date, the same clock.
    if (t > INT64_MAX - kDay) return;
    zul_time_parts q{};
    if (!zul_time_split(t + kDay, offset, &q)) fail();
    int64_t year = p.year;
    int32_t month = p.month, day = p.day + 1;
    if (day > days_in(p.year, p.month)) {
        day = 1;
        if (++month > 12) {
            month = 1;
            year = year == -1 ? 1 : year + 1;
        }
    }
    if (q.year != year || q.month != month || q.day != day || q.hour != p.hour || q.minute != p.minute ||
        q.second != p.second || q.millisecond != p.millisecond)
        fail();
    zul_time_parts r{};
    if (!zul_time_split(t, offset, &r)) fail();
    if (q.weekday != (r.weekday + 1) % 7) fail();
    if (q.day_of_year != (day == 1 && month == 1 ? 1 : r.day_of_year + 1)) fail();
}

i128 months_per(zul_time_unit unit) { return unit == ZUL_UNIT_MONTH ? 1 : unit == ZUL_UNIT_QUARTER ? 3 : 12; }

// add(t, amount, unit), checked against what it must give: for the fixed
// units the exact sum, refused exactly when that leaves the range; for the
// calendar units the month amount × (1, 3 or 12) on, the time of day kept,
// the day clamped, and refused only when the new month's year is not wholly
// inside the range.
bool shift(zul_time t, int64_t amount, zul_time_unit unit, zul_time &r) {
    const bool ok = zul_time_add(t, amount, unit, &r);
    if (unit <= ZUL_UNIT_WEEK) {
        const i128 exact = i128{t} + i128{amount} * kUnitMs[unit];
        const bool fits = exact >= INT64_MIN && exact <= INT64_MAX;
        if (ok != fits || (ok && r != exact)) fail();
        if (!ok) expect_reason(ZUL_CALENDAR_RANGE);
        return ok;
    }
    const i128 target = month_index(t) + i128{amount} * months_per(unit);
    const i128 year = target >= 0 ? target / 12 : -((-target + 11) / 12);
    if (!ok) {
        if (year > year_index(INT64_MIN) && year < year_index(INT64_MAX)) fail();
        expect_reason(ZUL_CALENDAR_RANGE);
        return false;
    }
    const zul_time_parts from = utc(t), to = utc(r);
    if (to.hour != from.hour || to.minute != from.minute || to.second != from.second ||
        to.millisecond != from.millisecond)
        fail();
    const int32_t length = days_in(to.year, to.month);
    if (to.day != (from.day < length ? from.day : length)) fail();
    if (month_index(r) != target) fail();
    return true;
}

// For fixed units: the result lies on t's side of u, one unit more passes u.
void check_fixed(zul_time t, zul_time u, zul_time_unit unit) {
    const i128 exact = (i128{u} - i128{t}) / kUnitMs[unit]; // truncates towards zero
    int64_t d = 0;
    if (!zul_time_diff(t, u, unit, &d)) {
        if (exact >= INT64_MIN && exact <= INT64_MAX) fail();
        expect_reason(ZUL_CALENDAR_RANGE);
        return;
    }
    if (d != exact) fail();
    zul_time r = 0;
    if (!shift(t, d, unit, r)) fail(); // between t and u
    const int64_t step = t <= u ? 1 : -1;
    if (t <= u ? r > u : r < u) fail();
    zul_time next = 0;
    if ((d == INT64_MAX && step > 0) || (d == INT64_MIN && step < 0)) return;
    if (shift(t, d + step, unit, next) && (t <= u ? next <= u : next >= u)) fail();
}

// The months (or years) a calendar shift lands in.
i128 landing(zul_time t, int64_t amount, zul_time_unit unit, bool &ok) {
    zul_time r = 0;
    ok = shift(t, amount, unit, r);
    if (!ok) return 0;
    return unit == ZUL_UNIT_YEAR ? year_index(r) : month_index(r);
}

void check_calendar(zul_time t, zul_time u, zul_time_unit unit) {
    int64_t d = 0;
    if (!zul_time_diff(t, u, unit, &d)) fail(); // the years of any two times fit
    const i128 span = unit == ZUL_UNIT_YEAR ? year_index(u) - year_index(t) : month_index(u) - month_index(t);
    if (d != (unit == ZUL_UNIT_QUARTER ? span / 3 : span)) fail();
    const i128 target = unit == ZUL_UNIT_YEAR ? year_index(u) : month_index(u);
    const bool forward = span >= 0;
    bool ok = false;
    const i128 at = landing(t, d, unit, ok);
    if (ok && (forward ? at > target : at < target)) fail();
    const i128 beyond = landing(t, forward ? d + 1 : d - 1, unit, ok);
    if (ok && (forward ? beyond <= target : beyond >= target)) fail();
}

void check_round_trip(zul_time t, int64_t amount, zul_time_unit unit) {
    zul_time r = 0;
    if (!shift(t, amount, unit, r)) return;
    int64_t back = 0;
    if (!zul_time_diff(t, r, unit, &back)) fail();
    // A month shift clamps the day, so diff of whole months ignores it.
    if (back != amount) fail();
}

void check_ranges(zul_time t, int32_t first_weekday) {
    zul_time start = 0, end = 0;
    if (zul_time_week_range(t, first_weekday, &start, &end)) {
        if (start > t || t >= end || end - start != 7 * kDay || utc(start).weekday != first_weekday) fail();
    } else {
        expect_reason(ZUL_CALENDAR_RANGE);
    }
    if (zul_time_month_range(t, &start, &end)) {
        const zul_time_parts p = utc(start);
        if (start > t || t >= end || p.day != 1 || month_index(end) != month_index(start) + 1) fail();
    } else {
        expect_reason(ZUL_CALENDAR_RANGE);
    }
    if (zul_time_year_range(t, &start, &end)) {
        const zul_time_parts p = utc(start);
        if (start > t || t >= end || p.month != 1 || p.day != 1 || year_index(end) != year_index(start) + 1) fail();
    } else {
        expect_reason(ZUL_CALENDAR_RANGE);
    }
    int64_t iso_year = 0;
    int32_t week = 0, weekday = 0;
    if (zul_time_iso_week(t, &iso_year, &week, &weekday)) {
        if (week < 1 || week > 53 || weekday < 1 || weekday > 7 || weekday % 7 != utc(t).weekday) fail();
        const int64_t gap = astro(iso_year) - astro(utc(t).year);
        if (gap < -1 || gap > 1) fail();
    } else {
        expect_reason(ZUL_CALENDAR_RANGE);
    }
    int64_t ms = 0;
    if (zul_time_to_unix_ms(t, &ms)) {
        zul_time back = 0;
        if (!zul_time_from_unix_ms(ms, &back) || back != t) fail();
    } else {
        expect_reason(ZUL_CALENDAR_RANGE);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const zul_time t = draw_time(in);
    zul_time u = 0;
    if (in.ConsumeBool() ||
        __builtin_add_overflow(t, in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), int64_t{1} << 40), &u))
        u = draw_time(in);
    const int32_t offset =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-86399, 86399) : in.ConsumeIntegral<int32_t>();
    const auto unit = in.ConsumeIntegralInRange<zul_time_unit>(0, ZUL_UNIT_YEAR);
    const int64_t amount =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-100000, 100000) : in.ConsumeIntegral<int64_t>();
    const int32_t first_weekday = in.ConsumeIntegralInRange<int32_t>(0, 6);
    zul_clear_error();

    check_split(t, offset);
    check_split(u, offset);
    if (unit <= ZUL_UNIT_WEEK) {
        check_fixed(t, u, unit);
    } else {
        check_calendar(t, u, unit);
    }
    check_round_trip(t, amount, unit);
    check_ranges(t, first_weekday);
    if (zul_last_error()) fail(); // every failure above was expected and cleared
    return 0;
}
