// Integer and double text: parse flags, limits, exact error messages, the
// correctly rounded edge cases and the ECMAScript layout of written doubles.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <zul/memory.h>
#include <zul/number.h>

#include "test_support.h"

namespace {

using zul_test::CleanError;

// The span borrows the string's bytes, so a temporary passed here lives only until the end of the
// full expression that makes the call.
zul_span sp(const std::string &s) { return zul_span{s.data(), s.size()}; }

// Checks all five parts of the last error, so it must run directly after the failing call, before
// another library call can replace that error. The null check is an ASSERT, which leaves only this
// helper; the calling test goes on.
void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    const zul_error *e = zul_last_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zul_error_code(e), code);
    EXPECT_EQ(zul_error_reason(e), reason);
    EXPECT_STREQ(zul_error_domain(e), "zul.number");
    EXPECT_STREQ(zul_error_operation(e), operation);
    EXPECT_STREQ(zul_error_message(e), message);
}

// One row of the integer table. A null message selects the success path and makes value the
// expected result; otherwise value is ignored and the message also decides which code and reason
// are expected.
struct IntCase {
    const char *text;
    uint32_t base;
    uint32_t flags;
    int64_t value;       // when message is null
    const char *message; // expected failure
};

TEST(NumberParseInt, ValuesFlagsAndFailures) {
    // Base 0 takes the base from the prefix only when ZUL_PARSE_PREFIX is set: "-0x1F" then gives
    // -(1 * 16 + 15) = -31, while "0x1F" without the flag is read as decimal and stops at the x.
    // An explicit base must agree with the prefix. INT64_MIN is listed because its magnitude does
    // not fit int64_t, so it cannot be built as a positive int64_t and negated afterwards.
    const IntCase cases[] = {
        {"9223372036854775807", 10, 0, INT64_MAX, nullptr},
        {"-9223372036854775808", 10, 0, INT64_MIN, nullptr},
        {"+42", 0, 0, 42, nullptr},
        {"-0x1F", 0, ZUL_PARSE_PREFIX, -31, nullptr},
        {"0B101", 2, ZUL_PARSE_PREFIX, 5, nullptr},
        {"0o17", 0, ZUL_PARSE_PREFIX, 15, nullptr},
        {"0", 0, ZUL_PARSE_PREFIX, 0, nullptr},
        {"zZ", 36, 0, 35 * 36 + 35, nullptr},
        {"1_000", 10, ZUL_PARSE_SEPARATORS, 1000, nullptr},
        {" \t 17\r\n", 10, ZUL_PARSE_TRIM, 17, nullptr},
        {"9223372036854775808", 10, 0, 0, "integer text is outside the destination range"},
        {"-9223372036854775809", 10, 0, 0, "integer text is outside the destination range"},
        {"-0x1F", 10, ZUL_PARSE_PREFIX, 0, "integer prefix does not match the requested base"},
        {"0x1F", 0, 0, 0, "integer text contains a digit outside its base"},
        {"_1", 10, ZUL_PARSE_SEPARATORS, 0, "integer separator must appear between digits"},
        {"1__0", 10, ZUL_PARSE_SEPARATORS, 0, "integer separator must appear between digits"},
        {"10_", 10, ZUL_PARSE_SEPARATORS, 0, "integer text does not end with a digit"},
        {"1_0", 10, 0, 0, "integer text contains a digit outside its base"},
        {"", 10, 0, 0, "signed integer text is empty"},
        {"   ", 10, ZUL_PARSE_TRIM, 0, "signed integer text is empty"},
        {" 1", 10, 0, 0, "integer text contains a digit outside its base"},
        {"-", 10, 0, 0, "integer text does not end with a digit"},
        {"0x", 0, ZUL_PARSE_PREFIX, 0, "integer text does not end with a digit"},
        {"12", 8, 0, 10, nullptr},
        {"19", 8, 0, 0, "integer text contains a digit outside its base"},
        {"1", 1, 0, 0, "integer parse base must be zero or between 2 and 36"},
        {"1", 37, 0, 0, "integer parse base must be zero or between 2 and 36"},
        {"1", 10, ZUL_PARSE_SPECIAL, 0, "invalid integer parse flags"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CleanError clean;
        // No row expects 12345, so the value proves both that a success wrote the output and that
        // a failure left it alone.
        int64_t out = 12345;
        const bool ok = zul_parse_int(zul_span{c.text, std::strlen(c.text)}, c.base, c.flags, &out);
        if (!c.message) {
            EXPECT_TRUE(ok) << zul_test::describe_last_error();
            EXPECT_EQ(out, c.value);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, 12345); // untouched
        const std::string m = c.message;
        // The class of error is derived from the message text. The search is for "base must" and
        // not just "base", because two text errors also mention the base: the prefix mismatch and
        // the digit outside its base.
        const bool argument = m.find("base must") != std::string::npos || m.find("flags") != std::string::npos;
        const bool range = m.find("outside the destination") != std::string::npos;
        expect_error(argument ? ZUL_INVALID_VALUE
                     : range  ? ZUL_OUT_OF_RANGE
                              : ZUL_PROTOCOL,
                     argument ? ZUL_NUMBER_ARGUMENT
                     : range  ? ZUL_NUMBER_RANGE
                              : ZUL_NUMBER_TEXT,
                     "int-parse", c.message);
    }
}

TEST(NumberParseInt, UnsignedLimitsAndSign) {
    CleanError clean;
    uint64_t u = 0;
    EXPECT_TRUE(zul_parse_uint(sp("18446744073709551615"), 10, 0, &u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_TRUE(zul_parse_uint(sp("ffffffffffffffff"), 16, 0, &u));
    EXPECT_EQ(u, UINT64_MAX);
    // One more than UINT64_MAX, the smallest value that has to be refused.
    EXPECT_FALSE(zul_parse_uint(sp("18446744073709551616"), 10, 0, &u));
    expect_error(ZUL_OUT_OF_RANGE, ZUL_NUMBER_RANGE, "uint-parse", "integer text is outside the destination range");
    // Even a plus sign is refused here, while the signed parser accepts "+42".
    EXPECT_FALSE(zul_parse_uint(sp("+1"), 10, 0, &u));
    expect_error(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, "uint-parse", "unsigned integer text cannot contain a sign");
    EXPECT_FALSE(zul_parse_uint(sp(""), 10, 0, &u));
    expect_error(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, "uint-parse", "unsigned integer text is empty");
    EXPECT_FALSE(zul_parse_uint(sp("1"), 10, 0, nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // A null pointer with a non-zero length is an argument error and not empty text. The cast only
    // supplies a non-null output pointer, so that the span is the one bad argument.
    EXPECT_FALSE(zul_parse_int(zul_span{nullptr, 3}, 10, 0, reinterpret_cast<int64_t *>(&u)));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

// Copies the owned text and frees it before returning, so the checks can compare plain strings.
// "<null>" stands for a failed call and cannot be mistaken for digits; the error is still there
// for expect_error to inspect.
std::string write_int(int64_t v, uint32_t base, uint32_t flags) {
    char *t = zul_int_to_text(v, base, flags);
    if (!t) return "<null>";
    std::string s = t;
    zul_free(t);
    return s;
}

// The layout is sign, then prefix, then digits. ZUL_WRITE_UPPER changes the prefix letter as well
// as the digits, as in "-0XFF" and "0O10".
TEST(NumberWriteInt, SignPrefixDigits) {
    CleanError clean;
    EXPECT_EQ(write_int(-255, 16, ZUL_WRITE_PREFIX | ZUL_WRITE_UPPER), "-0XFF");
    EXPECT_EQ(write_int(255, 16, ZUL_WRITE_PLUS | ZUL_WRITE_PREFIX), "+0xff");
    EXPECT_EQ(write_int(5, 2, ZUL_WRITE_PREFIX), "0b101");
    EXPECT_EQ(write_int(8, 8, ZUL_WRITE_PREFIX | ZUL_WRITE_UPPER), "0O10");
    EXPECT_EQ(write_int(INT64_MIN, 10, 0), "-9223372036854775808");
    // The longest text a signed value can need: the magnitude 2^63 is a one followed by 63 zeros,
    // so there are 64 digits and the sign.
    EXPECT_EQ(write_int(INT64_MIN, 2, 0), "-1" + std::string(63, '0'));
    EXPECT_EQ(write_int(0, 10, ZUL_WRITE_PLUS), "+0");
    EXPECT_EQ(write_int(1295, 36, ZUL_WRITE_UPPER), "ZZ");
    char *u = zul_uint_to_text(UINT64_MAX, 10, 0);
    EXPECT_STREQ(u, "18446744073709551615");
    zul_free(u);

    EXPECT_EQ(write_int(1, 10, ZUL_WRITE_PREFIX), "<null>");
    expect_error(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, "int-write",
                 "integer prefix is only defined for base 2, 8 or 16");
    EXPECT_EQ(write_int(1, 1, 0), "<null>");
    expect_error(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, "int-write", "integer output base must be between 2 and 36");
    // The value 8 is passed as flags here, not as a base, and is refused as an unknown flag.
    EXPECT_EQ(write_int(1, 10, 8), "<null>");
    expect_error(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, "int-write", "invalid integer write flags");
}

TEST(NumberWriteInt, BufferMeasuresAndRefusesShortOrOverlapping) {
    CleanError clean;
    size_t len = 0;
    // A null buffer with capacity zero only measures. The length does not include the terminator,
    // so "-1234" reports 5 but needs a buffer of 6, which is why capacity 5 fails below and 6
    // succeeds.
    EXPECT_TRUE(zul_format_int(-1234, 10, nullptr, 0, &len, 0));
    EXPECT_EQ(len, 5u);
    // The filler shows that a refused call writes nothing, not even a shortened text.
    char buf[8] = "zzzzzzz";
    EXPECT_FALSE(zul_format_int(-1234, 10, buf, 5, &len, 0));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    EXPECT_STREQ(buf, "zzzzzzz");
    EXPECT_TRUE(zul_format_int(-1234, 10, buf, 6, &len, 0));
    EXPECT_STREQ(buf, "-1234");
    // With neither a buffer nor a length cell the call would have nowhere to put a result, so it
    // is refused and not treated as measuring.
    EXPECT_FALSE(zul_format_uint(1, 10, nullptr, 0, nullptr, 0));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_format_uint(1, 10, nullptr, 4, &len, 0));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // The length cell lies inside the buffer, at byte 8 of 16. Writing "1" and its terminator
    // would touch only bytes 0 and 1, so the refusal is based on the whole stated capacity and not
    // on the bytes actually needed. The alignment keeps cell + 8 a properly aligned size_t
    // address.
    alignas(8) char cell[16];
    EXPECT_FALSE(zul_format_uint(1, 10, cell, 16, reinterpret_cast<size_t *>(cell + 8), 0));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the odd start value is returned, so the caller's comparison fails as well.
double parse(const std::string &text, uint32_t flags = 0) {
    double d = -12345.5;
    EXPECT_TRUE(zul_parse_double(sp(text), flags, &d)) << text << ": " << zul_test::describe_last_error();
    return d;
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and makes NaN results
// comparable at all.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(NumberParseDouble, CorrectlyRoundedEdgeCases) {
    CleanError clean;
    EXPECT_EQ(parse("0.1"), 0.1);
    EXPECT_EQ(parse("2.2250738585072014e-308"), 2.2250738585072014e-308); // smallest normal
    EXPECT_EQ(parse("4.9406564584124654e-324"), std::bit_cast<double>(uint64_t{1}));
    // The smallest subnormal is 2^-1074, and half of it lies between the texts ending in 28 and
    // 27. The first must round up to bit pattern 1, the second down to zero.
    EXPECT_EQ(parse("2.4703282292062328e-324"), std::bit_cast<double>(uint64_t{1})); // just above half of it
    EXPECT_EQ(bits(parse("2.4703282292062327e-324")), 0u);
    EXPECT_EQ(parse("1.7976931348623157e308"), 1.7976931348623157e308);
    // Underflow is a success that yields zero and keeps the sign; only overflow is reported as a
    // range error.
    EXPECT_EQ(bits(parse("1e-400")), 0u);
    EXPECT_EQ(bits(parse("-1e-400")), bits(-0.0));
    EXPECT_EQ(bits(parse("-0")), bits(-0.0));
    // A zero significand stays zero whatever the exponent, so an exponent too long for any integer
    // type must neither wrap nor raise overflow.
    EXPECT_EQ(bits(parse("0e999999999999999999999999")), 0u);
    EXPECT_EQ(parse("5."), 5.0);
    EXPECT_EQ(parse(".5"), 0.5);
    EXPECT_EQ(parse("1_000.000_5e1_0", ZUL_PARSE_SEPARATORS), 1000.0005e10);
    EXPECT_EQ(parse("  -2.5E-3 ", ZUL_PARSE_TRIM), -2.5e-3);
    // 2^53 + 1 lies midway between 2^53 and 2^53 + 2 and goes down to the even significand. The
    // next line, 2^53 + 3, lies midway between 2^53 + 2 and 2^53 + 4 and goes up for the same
    // reason.
    EXPECT_EQ(parse("9007199254740993"), 9007199254740992.0); // tie to even
    EXPECT_EQ(parse("9007199254740995"), 9007199254740996.0);
    EXPECT_EQ(parse("0.000000000000000000000000000000000000000000001e45"), 1.0);
    // The 400 zeros and the exponent cancel out, so range can be judged only after the digit count
    // and the exponent are combined.
    EXPECT_EQ(parse("1" + std::string(400, '0') + "e-400"), 1.0);

    // 1 + 2^-52 + 2^-53 is halfway between two doubles: ties go to even.
    const std::string halfway = "1.00000000000000033306690738754696212708950042724609375";
    // The neighbours are 1 + 2^-52, whose significand is odd, and 1 + 2^-51, whose significand is
    // even, so the tie goes up.
    EXPECT_EQ(parse(halfway), 1.0000000000000004);
    const std::string low_half = "1.00000000000000011102230246251565404236316680908203125";
    EXPECT_EQ(parse(low_half), 1.0);
    // A single non-zero digit 800 places after the tie puts the value above halfway. A parser that
    // drops far digits would return 1.0 here; the next line shows that zeros alone leave the tie
    // as it was.
    EXPECT_EQ(parse(low_half + std::string(800, '0') + "1"), 1.0000000000000002);
    EXPECT_EQ(parse(low_half + std::string(800, '0')), 1.0);
    // This is 1 - 2^-54, midway between 1 - 2^-53 and 1.0, and the even neighbour is 1.0.
    const std::string below_one = "0.999999999999999944488848768742172978818416595458984375";
    EXPECT_EQ(parse(below_one), 1.0);
    EXPECT_EQ(parse(below_one + std::string(760, '0') + "1"), 1.0);
    // Replacing the final 5 with 4 and a long run of nines puts the value just under halfway, so
    // it must round down although it differs from the tie only far out.
    EXPECT_EQ(parse(below_one.substr(0, below_one.size() - 1) + "4" + std::string(760, '9')), 0.9999999999999999);
}

TEST(NumberParseDouble, SpecialWordsAndFailures) {
    CleanError clean;
    EXPECT_TRUE(std::isinf(parse("-Infinity", ZUL_PARSE_SPECIAL)));
    EXPECT_TRUE(std::signbit(parse("-inf", ZUL_PARSE_SPECIAL)));
    // The exact quiet NaN pattern is checked; a minus sign in the text sets only the top bit.
    EXPECT_EQ(bits(parse("NaN", ZUL_PARSE_SPECIAL)), 0x7ff8000000000000u);
    EXPECT_EQ(bits(parse("-nan", ZUL_PARSE_SPECIAL)), 0xfff8000000000000u);
    // Each row pins which check fires first. A word that is not accepted, whether because the flag
    // is missing ("inf") or because text follows it ("infx"), is reported as having no decimal
    // digit. Separators must stand between two digits of the same part, so "1e_5" fails while
    // "1e1_0" is accepted in the test above.
    const struct {
        const char *text;
        uint32_t flags;
        const char *message;
    } bad[] = {
        {"", 0, "floating-point text is empty"},
        {"-", 0, "floating-point sign is not followed by a value"},
        {".", 0, "floating-point text has no decimal digit"},
        {"inf", 0, "floating-point text has no decimal digit"},
        {"infx", ZUL_PARSE_SPECIAL, "floating-point text has no decimal digit"},
        {"1e", 0, "floating-point exponent has no valid digit"},
        {"1e+", 0, "floating-point exponent has no valid digit"},
        {"1e_5", ZUL_PARSE_SEPARATORS, "floating-point exponent has no valid digit"},
        {"1e5x", 0, "unexpected character after floating-point value"},
        {"1.5x", 0, "unexpected character after floating-point value"},
        {"1 ", 0, "unexpected character after floating-point value"},
        {" 1", 0, "floating-point text has no decimal digit"},
        {"1_0", 0, "invalid separator in floating-point integer part"},
        {"1__0", ZUL_PARSE_SEPARATORS, "invalid separator in floating-point integer part"},
        {"_1", ZUL_PARSE_SEPARATORS, "invalid separator in floating-point integer part"},
        {"1._5", ZUL_PARSE_SEPARATORS, "invalid separator in floating-point fraction"},
        {"1.5_", ZUL_PARSE_SEPARATORS, "invalid separator in floating-point fraction"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        double d = 7.0;
        EXPECT_FALSE(zul_parse_double(zul_span{c.text, std::strlen(c.text)}, c.flags, &d));
        EXPECT_EQ(d, 7.0);
        // Malformed double text carries ZUL_INVALID_VALUE, whereas malformed integer text carries
        // ZUL_PROTOCOL.
        expect_error(ZUL_INVALID_VALUE, ZUL_NUMBER_TEXT, "num-parse", c.message);
    }
    double d = 7.0;
    // The last text is one literal split in two: a one, ten zeros and e300, which is 1e310. Its
    // exponent alone is in range, so the digits have to be counted too.
    for (const char *big : {"1e309", "1.8e308", "123e99999999999999999999999",
                            "1"
                            "0000000000e300"}) {
        EXPECT_FALSE(zul_parse_double(zul_span{big, std::strlen(big)}, 0, &d)) << big;
        expect_error(ZUL_OUT_OF_RANGE, ZUL_NUMBER_RANGE, "num-parse", "floating-point value overflows double");
    }
    EXPECT_FALSE(zul_parse_double(sp("1"), ZUL_PARSE_PREFIX, &d));
    expect_error(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, "num-parse", "invalid floating-point parse flags");
    EXPECT_EQ(d, 7.0);
}

// As write_int does, copies and frees the owned text, with "<null>" for a failure.
std::string write(double v, uint32_t flags = 0) {
    char *t = zul_double_to_text(v, flags);
    if (!t) return "<null>";
    std::string s = t;
    zul_free(t);
    return s;
}

TEST(NumberWriteDouble, EcmaScriptLayout) {
    CleanError clean;
    // The text column is the default output, which adds ".0" to whole numbers written without an
    // exponent; the bare column is the output with ZUL_WRITE_BARE_INTEGER. The rows sit on both
    // sides of the layout limits: 1e20 is written in full and 1e21 with an exponent, 0.000001 in
    // full and 1e-7 with an exponent. The sign of a NaN is dropped, although the parser keeps it.
    const struct {
        double value;
        const char *text;
        const char *bare;
    } cases[] = {
        {1e21, "1e+21", "1e+21"},
        {1e20, "100000000000000000000.0", "100000000000000000000"},
        {1e-7, "1e-7", "1e-7"},
        {0.000001, "0.000001", "0.000001"},
        {0.1, "0.1", "0.1"},
        {std::bit_cast<double>(uint64_t{1}), "5e-324", "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {0.0, "0.0", "0"},
        {-0.0, "-0.0", "-0"},
        {-1.5, "-1.5", "-1.5"},
        {123.0, "123.0", "123"},
        {9007199254740991.0, "9007199254740991.0", "9007199254740991"},
        {9007199254740992.0, "9007199254740992.0", "9007199254740992"},
        {123456.789e3, "123456789.0", "123456789"},
        {1.5e-5, "0.000015", "0.000015"},
        {1.25e-6, "0.00000125", "0.00000125"},
        {1.25e-7, "1.25e-7", "1.25e-7"},
        {2.5e22, "2.5e+22", "2.5e+22"},
        {5e-324 * 3, "1.5e-323", "1.5e-323"},
        {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308"},
        {-INFINITY, "-inf", "-inf"},
        {INFINITY, "inf", "inf"},
        {-NAN, "nan", "nan"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(write(c.value), c.text);
        EXPECT_EQ(write(c.value, ZUL_WRITE_BARE_INTEGER), c.bare);
    }
    EXPECT_EQ(write(1.0, 2), "<null>");
    expect_error(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, "num-write", "invalid floating-point write flags");
    size_t len = 0;
    char buf[4];
    // "0.125" needs five characters and a terminator, so four bytes are refused, yet the needed
    // length is still reported and the caller can retry with a larger buffer.
    EXPECT_FALSE(zul_format_double(0.125, buf, sizeof buf, &len, 0));
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
}

} // namespace
