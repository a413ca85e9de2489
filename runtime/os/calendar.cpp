// Calendar time: day numbers to and from proleptic Gregorian dates by 400-year
// eras counted from March (so the leap day ends a year), calendar arithmetic,
// ISO weeks and Unix time, all in checked 64-bit integers.
#include <optional>

#include <zul/calendar.h>
#include <zul/errors.h>

#include "core/internal.h"

namespace {

// A time is a signed count of milliseconds from day 0, 0001-01-01 UTC, and nearly every function
// splits it with floored division into a day number and a time of day. Day numbers become dates
// with astronomical years inside; civil years, which skip zero, appear only at the edges. The
// helpers report overflow as nullopt or false without raising, and the exported functions raise
// the error under their own operation name.
constexpr int64_t kDayMs = 86400000;
constexpr int64_t kWeekMs = 7 * kDayMs;
constexpr int64_t kMaxOffset = 86399;
constexpr int64_t kUnixEpochSeconds = 62135596800;
constexpr int64_t kUnixEpochMs = kUnixEpochSeconds * 1000;
constexpr int64_t kLargest = INT64_MAX;
constexpr int64_t kSmallest = INT64_MIN;
// Lengths of the fixed units, in milliseconds.
constexpr int64_t kUnitMs[] = {1, 1000, 60000, 3600000, kDayMs, kWeekMs};
// Units below this count index kUnitMs and the rest, less 6, index kMonthsPerUnit, so both tables
// must follow the order of the unit values.
constexpr uint32_t kFixedUnits = 6;
constexpr int64_t kMonthsPerUnit[] = {1, 3, 12}; // month, quarter, year

const char *const kOffsetMessage = "UTC offset is outside the supported range";
const char *const kFieldMessage = "date or time component is outside its valid range";
const char *const kRangeMessage = "time value is outside the representable range";

void time_raise(uint32_t reason, const char *operation, const char *message) {
    zul::detail::raise_in("zul.time", ZUL_OUT_OF_RANGE, reason, operation, message);
}

void raise_range(const char *operation) { time_raise(ZUL_CALENDAR_RANGE, operation, kRangeMessage); }

// Shared by the leap-year test and the year length, so both report the operation as "leap-year".
void raise_year_zero() { time_raise(ZUL_CALENDAR_FIELD, "leap-year", "the civil calendar has no year zero"); }

// ---- Checked and floored arithmetic ------------------------------------------------

std::optional<int64_t> add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<int64_t> sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::optional<int64_t> mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Rounds toward negative infinity, where C++ division truncates: one millisecond before the epoch,
// -1 / 86400000, gives day -1 instead of 0. floor_mod pairs with it and gives 86399999, the last
// millisecond of that day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Distance between two times as an unsigned magnitude: it does not fit a
// signed 64-bit value when the times lie on both sides of the epoch.
uint64_t distance(int64_t a, int64_t b) {
    // Unsigned subtraction wraps modulo 2^64, so larger minus smaller is exact even from INT64_MIN
    // to INT64_MAX.
    return a <= b ? static_cast<uint64_t>(b) - static_cast<uint64_t>(a)
                  : static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
}

// ---- Years, months and days ----------------------------------------------------------

// Astronomical years count 1 BC as 0; civil years have no zero.
int64_t astronomical(int64_t year) { return year < 0 ? year + 1 : year; }
// Inverse of astronomical: 0 becomes -1 (1 BC) and 1 stays 1.
int64_t civil(int64_t astro) { return astro <= 0 ? astro - 1 : astro; }

// Needs an astronomical year: 1 BC is 0 here and so a leap year, while its civil number -1 would
// fail the test. The remainders are only compared with zero, so negative years work too.
bool leap(int64_t astro) { return astro % 4 == 0 && (astro % 100 != 0 || astro % 400 == 0); }

constexpr int32_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The month must already be 1 to 12, as it indexes the table.
int32_t month_days(int64_t astro, int32_t month) { return month == 2 && leap(astro) ? 29 : kMonthDays[month - 1]; }

// Day number of a valid date (astronomical year), or nothing on overflow.
std::optional<int64_t> days_from_date(int64_t astro, int32_t month, int32_t day) {
    // January and February count as the end of the previous March-based year.
    const int64_t y = astro - (month <= 2 ? 1 : 0); // astro is never the smallest value
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    // Months from March repeat the lengths 31, 30, 31, 30, 31, which sum to 153; the division
    // gives the days before month mp: 0, 31, 61, 92, 122, 153.
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    // yoe is 0 to 399, so no 400-year term is needed: that leap day is the last day of the era,
    // doe 146096.
    const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    const auto base = mul(era, 146097);
    if (!base) return std::nullopt;
    // 306 days lie between 1 March of year 0 and day 0. For 2000-03-01, era is 5 and doe is 0,
    // giving 5 * 146097 - 306 = 730179.
    const auto days = add(*base, doe - 306);
    return days;
}

// The year is astronomical; convert it with civil before handing it out.
struct Date {
    int64_t astro;
    int32_t month;
    int32_t day;
};

// Any day number of a zul_time (at most about 1.07e11 days either way, plus
// one for an offset) is far inside the range where this cannot overflow.
Date date_from_days(int64_t n) {
    // Undoes the 306-day shift of days_from_date, so that eras start on 1 March again.
    const int64_t z = n + 306;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters only on the era's
    // final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of days_from_date: day 30 gives 152 / 153 = 0 (March) and day 31
    // gives 157 / 153 = 1 (April).
    const int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    return Date{400 * era + yoe + (month <= 2 ? 1 : 0), month, day};
}

int64_t day_number(zul_time t) { return floor_div(t, kDayMs); }

Date utc_date(zul_time t) { return date_from_days(day_number(t)); }

// days × 86400000 + ms (0 <= ms < 86400000) without an intermediate that
// overflows when only the sum fits.
std::optional<int64_t> time_of(int64_t days, int64_t ms) {
    if (days >= 0) {
        const auto base = mul(days, kDayMs);
        return base ? add(*base, ms) : std::nullopt;
    }
    // Multiplies one day less and takes that day off last. INT64_MIN lies in day -106751991168,
    // whose midnight is out of range, but the next midnight, -9223372036828800000, fits. Here base
    // is at most 0 and ms is not negative, so their plain sum cannot overflow.
    const auto base = mul(days + 1, kDayMs);
    return base ? sub(*base + ms, kDayMs) : std::nullopt;
}

// One comparison covers both ends, since a negative value turns into a huge unsigned one: month 0
// arrives as -1, becomes 4294967295 and fails.
bool field_ok(int32_t value, uint32_t limit) { return static_cast<uint32_t>(value) < limit; }

// Outcome of make_time, which raises nothing itself, so that add_time can turn any failure into
// its own range error.
enum class Made { kOk, kOffset, kField, kRange };

// Writes out only on kOk.
Made make_time(const zul_time_parts &p, zul_time &out) {
    // Must come before the conversion, which would leave 0 unchanged and so take it for 1 BC.
    if (p.year == 0) return Made::kField;
    if (p.utc_offset < -kMaxOffset || p.utc_offset > kMaxOffset) return Made::kOffset;
    const int64_t astro = astronomical(p.year);
    // The month is tested before the day because month_days indexes its table with it.
    if (!field_ok(p.month - 1, 12) || !field_ok(p.day - 1, static_cast<uint32_t>(month_days(astro, p.month))) ||
        !field_ok(p.hour, 24) || !field_ok(p.minute, 60) || !field_ok(p.second, 60) || !field_ok(p.millisecond, 1000))
        return Made::kField;
    auto days = days_from_date(astro, p.month, p.day);
    if (!days) return Made::kRange;
    // The offset in seconds is local time minus UTC, so it is subtracted. The sum may leave the
    // day by one either way: midnight at offset 3600 gives -3600000, which the next step turns
    // into the previous day at 82800000 ms.
    const int64_t ms = p.hour * int64_t{3600000} + p.minute * int64_t{60000} + p.second * int64_t{1000} +
                       p.millisecond - p.utc_offset * int64_t{1000};
    days = add(*days, floor_div(ms, kDayMs));
    if (!days) return Made::kRange;
    const auto t = time_of(*days, floor_mod(ms, kDayMs));
    if (!t) return Made::kRange;
    out = *t;
    return Made::kOk;
}

// Raises a failed make under the operation that asked for it.
bool made(Made m, const char *operation) {
    switch (m) {
    case Made::kOk: return true;
    case Made::kOffset: time_raise(ZUL_CALENDAR_FIELD, operation, kOffsetMessage); return false;
    case Made::kField: time_raise(ZUL_CALENDAR_FIELD, operation, kFieldMessage); return false;
    case Made::kRange: raise_range(operation); return false;
    }
    return false;
}

bool split_time(zul_time t, int32_t offset, zul_time_parts &out) {
    if (offset < -kMaxOffset || offset > kMaxOffset) {
        time_raise(ZUL_CALENDAR_FIELD, "split", kOffsetMessage);
        return false;
    }
    // The offset is added to the time of day and not to t, which could overflow near the ends of
    // the range. The carry of -1, 0 or 1 days then goes into the day number.
    const int64_t shifted = floor_mod(t, kDayMs) + offset * int64_t{1000};
    const int64_t days = day_number(t) + floor_div(shifted, kDayMs);
    const int64_t ms = floor_mod(shifted, kDayMs);
    const Date d = date_from_days(days);
    const auto january = days_from_date(d.astro, 1, 1);
    if (!january) {
        raise_range("split");
        return false;
    }
    out.year = civil(d.astro);
    out.month = d.month;
    out.day = d.day;
    out.hour = static_cast<int32_t>(ms / 3600000);
    out.minute = static_cast<int32_t>((ms / 1000 % 3600) / 60);
    out.second = static_cast<int32_t>(ms / 1000 % 60);
    out.millisecond = static_cast<int32_t>(ms % 1000);
    out.utc_offset = offset;
    // Day 0 was a Monday, so adding 1 makes Sunday 0 and Monday 1. Day 719162, 1970-01-01, gives
    // 4, a Thursday.
    out.weekday = static_cast<int32_t>(floor_mod(days + 1, 7));
    out.day_of_year = static_cast<int32_t>(days - *january + 1);
    out.reserved = -1;
    return true;
}

bool add_time(zul_time t, int64_t k, zul_time_unit unit, zul_time &out) {
    if (unit < kFixedUnits) {
        const auto length = static_cast<uint64_t>(kUnitMs[unit]);
        // Room to the end of the range in the direction of the shift, and the
        // size of the shift, both as unsigned magnitudes.
        const uint64_t room = k >= 0 ? static_cast<uint64_t>(kLargest) - static_cast<uint64_t>(t)
                                     : static_cast<uint64_t>(t) - static_cast<uint64_t>(kSmallest);
        // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 has no
        // signed form.
        const uint64_t steps = k >= 0 ? static_cast<uint64_t>(k) : uint64_t{0} - static_cast<uint64_t>(k);
        // Dividing the room avoids the product steps * length, which could itself overflow.
        if (room / length < steps) return false;
        // The sum fits, so the wrapping unsigned sum is the exact result.
        out = static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(k) * length);
        return true;
    }
    // Months, quarters and years have no fixed length, so they are shifted on a count of months
    // and the time of day is kept.
    const auto months = mul(k, kMonthsPerUnit[unit - kFixedUnits]);
    if (!months) return false;
    zul_time_parts p{};
    split_time(t, 0, p);
    // Astronomical years make the month count continuous across the missing year zero: January of
    // year 1 is month 12, and one month earlier is 11, December of 1 BC.
    const auto base = mul(astronomical(p.year), 12);
    const auto total = base ? add(*base + (p.month - 1), *months) : std::nullopt;
    if (!total) return false;
    const int64_t astro = floor_div(*total, 12);
    p.year = civil(astro);
    p.month = static_cast<int32_t>(floor_mod(*total, 12) + 1);
    // A day past the end of the new month becomes its last day: 2024-01-31 plus one month is
    // 2024-02-29. Adding a month back therefore need not return to the starting day.
    if (p.day > month_days(astro, p.month)) p.day = month_days(astro, p.month);
    p.utc_offset = 0;
    return make_time(p, out) == Made::kOk;
}

// Gives b minus a. Fixed units count whole elapsed units, with the fraction dropped toward zero.
bool diff_time(zul_time a, zul_time b, zul_time_unit unit, int64_t &out) {
    if (unit < kFixedUnits) {
        const uint64_t whole = distance(a, b) / static_cast<uint64_t>(kUnitMs[unit]);
        if (a > b) {
            // A magnitude of exactly 2^63 is allowed here, because its negation is INT64_MIN; the
            // positive branch stops one lower.
            if (whole > uint64_t{1} << 63) return false;
            out = static_cast<int64_t>(uint64_t{0} - whole);
        } else {
            if (whole > static_cast<uint64_t>(kLargest)) return false;
            out = static_cast<int64_t>(whole);
        }
        return true;
    }
    // Calendar units compare only the year and month fields: 2023-12-31 to 2024-01-01 is one year
    // and also one month.
    const Date da = utc_date(a), db = utc_date(b);
    const auto years = sub(db.astro, da.astro);
    if (!years) return false;
    if (unit == ZUL_UNIT_YEAR) {
        out = *years;
        return true;
    }
    const auto scaled = mul(*years, 12);
    const auto months = scaled ? add(*scaled, db.month - da.month) : std::nullopt;
    if (!months) return false;
    // Quarters are a third of the month difference, truncated toward zero.
    out = unit == ZUL_UNIT_QUARTER ? *months / 3 : *months;
    return true;
}

// The week's first day: weekday w of day n, counted back to the first weekday.
int64_t week_start_day(int64_t n, int32_t first) { return n - floor_mod(floor_mod(n + 1, 7) - first, 7); }

// Renumbers Sunday 0 to Saturday 6 as Monday 1 to Sunday 7.
int32_t iso_weekday(int64_t n) { return static_cast<int32_t>(floor_mod(floor_mod(n + 1, 7) + 6, 7) + 1); }

bool valid_unit(zul_time_unit unit) { return unit <= ZUL_UNIT_YEAR; }

// Returns false so that callers can raise and leave in one statement.
bool invalid_argument() {
    zul_raise_invalid_argument();
    return false;
}

} // namespace

extern "C" {

bool zul_time_make(const zul_time_parts *parts, zul_time *out) {
    if (!parts || !out) return invalid_argument();
    return made(make_time(*parts, *out), "make");
}

bool zul_time_from_fields(int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                          int32_t millisecond, zul_time *out) {
    // Zeroing the parts leaves the UTC offset at 0, so the fields are read as UTC.
    zul_time_parts p{};
    p.year = year;
    p.month = month;
    p.day = day;
    p.hour = hour;
    p.minute = minute;
    p.second = second;
    p.millisecond = millisecond;
    return zul_time_make(&p, out);
}

bool zul_time_from_date(int64_t year, int32_t month, int32_t day, zul_time *out) {
    return zul_time_from_fields(year, month, day, 0, 0, 0, 0, out);
}

bool zul_time_split(zul_time time, int32_t utc_offset, zul_time_parts *out) {
    if (!out) return invalid_argument();
    return split_time(time, utc_offset, *out);
}

bool zul_time_split_utc(zul_time time, zul_time_parts *out) { return zul_time_split(time, 0, out); }

bool zul_time_add(zul_time time, int64_t amount, zul_time_unit unit, zul_time *out) {
    // The unit must be checked before add_time, which indexes its tables with it. On failure the
    // output keeps its old value.
    if (!out || !valid_unit(unit)) return invalid_argument();
    if (!add_time(time, amount, unit, *out)) {
        raise_range("add");
        return false;
    }
    return true;
}

bool zul_time_diff(zul_time a, zul_time b, zul_time_unit unit, int64_t *out) {
    if (!out || !valid_unit(unit)) return invalid_argument();
    if (!diff_time(a, b, unit, *out)) {
        raise_range("date-diff");
        return false;
    }
    return true;
}

zul_time zul_time_date_part(zul_time time) {
    // Fails only in the lowest, partial day of the range, whose midnight lies below INT64_MIN. The
    // 0 returned then is also a real midnight, so the raised error tells the cases apart.
    const auto t = mul(day_number(time), kDayMs);
    if (!t) {
        raise_range("date-part");
        return 0;
    }
    return *t;
}

int32_t zul_time_of_day(zul_time time) { return static_cast<int32_t>(floor_mod(time, kDayMs)); }

bool zul_time_same_day(zul_time a, zul_time b) { return day_number(a) == day_number(b); }

bool zul_time_same_month(zul_time a, zul_time b) {
    const Date da = utc_date(a), db = utc_date(b);
    return da.astro == db.astro && da.month == db.month;
}

bool zul_time_same_year(zul_time a, zul_time b) { return utc_date(a).astro == utc_date(b).astro; }

bool zul_time_in_range(zul_time time, zul_time low, zul_time high) { return low <= time && time <= high; }

bool zul_time_near(zul_time a, zul_time b, int64_t tolerance) {
    // A negative tolerance matches nothing, not even equal times; the test must precede the cast
    // to unsigned.
    return tolerance >= 0 && distance(a, b) <= static_cast<uint64_t>(tolerance);
}

bool zul_time_overlaps(zul_time start_a, zul_time end_a, zul_time start_b, zul_time end_b) {
    // Both intervals include their ends, so touching ones overlap; an interval with its end before
    // its start overlaps nothing.
    return start_a <= end_a && start_b <= end_b && end_b >= start_a && end_a >= start_b;
}

int64_t zul_time_year(zul_time time) { return civil(utc_date(time).astro); }

int32_t zul_time_day_of_month(zul_time time) { return utc_date(time).day; }

int32_t zul_time_day_of_year(zul_time time) {
    const int64_t n = day_number(time);
    // January 1 of any year that a zul_time reaches is a representable day.
    return static_cast<int32_t>(n - *days_from_date(date_from_days(n).astro, 1, 1) + 1);
}

int32_t zul_days_in_month(int64_t year, int32_t month) {
    if (year == 0 || !field_ok(month - 1, 12)) {
        zul_raise_invalid_argument();
        return 0;
    }
    return month_days(astronomical(year), month);
}

int32_t zul_days_in_year(int64_t year) {
    if (year == 0) {
        raise_year_zero();
        return 0;
    }
    return leap(astronomical(year)) ? 366 : 365;
}

bool zul_is_leap_year(int64_t year) {
    // The false returned for year 0 comes with an error raised, unlike the false of a common year.
    if (year == 0) {
        raise_year_zero();
        return false;
    }
    return leap(astronomical(year));
}

bool zul_time_iso_week(zul_time time, int64_t *iso_year, int32_t *week, int32_t *iso_weekday_out) {
    if (!iso_year && !week && !iso_weekday_out) return invalid_argument();
    const int64_t n = day_number(time);
    const int32_t w = iso_weekday(n);
    // An ISO week belongs to the year that holds its Thursday. Friday 2021-01-01 has w = 5, so its
    // Thursday is 2020-12-31 and the ISO year is 2020.
    const int64_t year = date_from_days(n + 4 - w).astro; // the year of the week's Thursday
    const auto j = days_from_date(year, 1, 4);
    if (!j) {
        raise_range("iso-week");
        return false;
    }
    // Week 1 starts on the Monday on or before January 4.
    const int64_t monday = *j - (iso_weekday(*j) - 1);
    if (iso_year) *iso_year = civil(year);
    // For 2021-01-01, week 1 of 2020 starts on Monday 2019-12-30, 368 days earlier, and 368 / 7 +
    // 1 = 53.
    if (week) *week = static_cast<int32_t>((n - monday) / 7 + 1);
    if (iso_weekday_out) *iso_weekday_out = w;
    return true;
}

bool zul_time_week_range(zul_time time, int32_t first_weekday, zul_time *start, zul_time *end) {
    if ((!start && !end) || !field_ok(first_weekday, 7)) return invalid_argument();
    const auto t = mul(week_start_day(day_number(time), first_weekday), kDayMs);
    // The end must fit as well, even when the caller asks only for the start.
    if (!t || *t > kLargest - kWeekMs) {
        raise_range("week-range");
        return false;
    }
    if (start) *start = *t;
    // The end is exclusive: it is the first instant of the next week. The month and year ranges
    // follow the same rule.
    if (end) *end = *t + kWeekMs;
    return true;
}

bool zul_time_month_range(zul_time time, zul_time *start, zul_time *end) {
    if (!start && !end) return invalid_argument();
    const Date d = utc_date(time);
    zul_time first = 0, next = 0;
    // Both bounds are computed before either output is written, so a failure changes neither.
    // Errors carry the operation names "make" or "add" of the calls used here.
    if (!zul_time_from_date(civil(d.astro), d.month, 1, &first) || !zul_time_add(first, 1, ZUL_UNIT_MONTH, &next))
        return false;
    if (start) *start = first;
    if (end) *end = next;
    return true;
}

bool zul_time_year_range(zul_time time, zul_time *start, zul_time *end) {
    if (!start && !end) return invalid_argument();
    zul_time first = 0, next = 0;
    if (!zul_time_from_date(zul_time_year(time), 1, 1, &first) || !zul_time_add(first, 1, ZUL_UNIT_YEAR, &next))
        return false;
    if (start) *start = first;
    if (end) *end = next;
    return true;
}

bool zul_time_from_unix(int64_t seconds, zul_time *out) {
    if (!out) return invalid_argument();
    // Shifting the epoch can fit where scaling to milliseconds does not, so
    // both steps are checked.
    const auto shifted = add(seconds, kUnixEpochSeconds);
    const auto t = shifted ? mul(*shifted, 1000) : std::nullopt;
    if (!t) {
        raise_range("from-unix");
        return false;
    }
    *out = *t;
    return true;
}

// Every 32-bit value fits the range, so this fails only for a null output.
bool zul_time_from_unix32(int32_t seconds, zul_time *out) { return zul_time_from_unix(seconds, out); }

bool zul_time_from_unix_ms(int64_t milliseconds, zul_time *out) {
    if (!out) return invalid_argument();
    // Only the upper end needs a test, because the epoch shift is positive.
    if (milliseconds > kLargest - kUnixEpochMs) {
        raise_range("from-unix-ms");
        return false;
    }
    *out = milliseconds + kUnixEpochMs;
    return true;
}

// Floors, so one millisecond before the Unix epoch gives -1 and not 0. After the division by 1000
// the subtraction cannot overflow.
int64_t zul_time_to_unix(zul_time time) { return floor_div(time, 1000) - kUnixEpochSeconds; }

bool zul_time_to_unix32(zul_time time, int32_t *out) {
    if (!out) return invalid_argument();
    const int64_t seconds = zul_time_to_unix(time);
    if (seconds < INT32_MIN || seconds > INT32_MAX) {
        raise_range("to-unix32");
        return false;
    }
    *out = static_cast<int32_t>(seconds);
    return true;
}

bool zul_time_to_unix_ms(zul_time time, int64_t *out) {
    if (!out) return invalid_argument();
    // The mirror of zul_time_from_unix_ms: subtracting the epoch can only pass the lower end.
    if (time < kSmallest + kUnixEpochMs) {
        raise_range("to-unix-ms");
        return false;
    }
    *out = time - kUnixEpochMs;
    return true;
}

} // extern "C"
