// Double text checked against glibc's correctly rounded strtod and the
// standard library's from_chars / to_chars over large generated sets:
// random bit patterns, subnormals, exact halfway points and long digit strings.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <zul/number.h>

namespace {

// Feeds generated texts and doubles to the library and to two independent converters, one helper
// for reading and one for writing. Doubles are compared by their bits, which also tells -0 from 0.
// The generators use fixed seeds, so a failing input comes up again on the next run. A failed
// assertion leaves only the helper, and the calling loop goes on with the next input.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// Parses with all three and expects the same bits from each.
void expect_parse_agrees(const std::string &text) {
    // strtod sets errno on an error but does not reset it on success, so an old value would be
    // mistaken for an overflow.
    errno = 0;
    const double by_strtod = std::strtod(text.c_str(), nullptr);
    // ERANGE is also reported for underflow, so the infinite result is needed to tell the two
    // apart. On overflow the library must refuse the text and not return infinity.
    const bool overflow = errno == ERANGE && std::isinf(by_strtod);
    double by_from_chars = 0;
    std::from_chars(text.data(), text.data() + text.size(), by_from_chars);
    double ours = 0;
    const bool ok = zul_parse_double(zul_span{text.data(), text.size()}, 0, &ours);
    if (overflow) {
        EXPECT_FALSE(ok) << text;
        return;
    }
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(bits(ours), bits(by_strtod)) << text;
    // from_chars reports underflow to zero as out of range and leaves its
    // output alone, so only nonzero results are compared with it.
    if (by_strtod != 0) {
        ASSERT_EQ(bits(ours), bits(by_from_chars)) << text;
    }
}

// Canonical scientific form of a decimal text: significant digits without
// leading or trailing zeros, and the exponent of the first digit.
std::pair<std::string, int> canonical(const std::string &text) {
    std::string digits;
    int point = -1, exponent = 0;
    size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            point = static_cast<int>(digits.size());
        } else {
            digits += text[i];
        }
    }
    if (i < text.size()) exponent = std::atoi(text.c_str() + i + 1);
    if (point < 0) point = static_cast<int>(digits.size());
    // Zero has no such digit, and npos turns into -1 as an int. The result is an empty digit
    // string and an exponent of 1 for both "0" and "0e+00", so the two still compare equal.
    const size_t lead = digits.find_first_not_of('0');
    digits.erase(0, lead);
    point -= static_cast<int>(lead);
    digits.erase(digits.find_last_not_of('0') + 1);
    return {digits, point - 1 + exponent};
}

// Makes two separate checks: the text must read back to the same bits, and its digits must be
// those of to_chars, which writes the shortest text that reads back.
void expect_write_agrees(double v) {
    char ours[64];
    size_t len = 0;
    ASSERT_TRUE(zul_format_double(v, ours, sizeof ours, &len, 0));
    const std::string text(ours, len);
    double back = 0;
    ASSERT_TRUE(zul_parse_double(zul_span{ours, len}, 0, &back)) << text;
    ASSERT_EQ(bits(back), bits(v)) << text;
    char theirs[64];
    const auto r = std::to_chars(theirs, theirs + sizeof theirs, v, std::chars_format::scientific);
    ASSERT_EQ(canonical(text), canonical(std::string(theirs, r.ptr))) << text << " vs " << std::string(theirs, r.ptr);
}

// Draws from all bit patterns, which spreads the exponents evenly, and retries on infinities and
// NaNs. Those make up one pattern in 2048, so the loop ends quickly.
double random_finite(std::mt19937_64 &rng) {
    for (;;) {
        const double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) return d;
    }
}

TEST(NumberCrossCheck, RandomBitPatternsWriteShortestAndReadBack) {
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 300000; ++i) expect_write_agrees(random_finite(rng));
    for (uint64_t b = 1; b < 5000; ++b) expect_write_agrees(std::bit_cast<double>(b));            // tiny subnormals
    // Shifting by 12 leaves 52 bits, so the sign and exponent fields are zero.
    for (int i = 0; i < 50000; ++i) expect_write_agrees(std::bit_cast<double>(rng() >> 12));      // subnormals
    // At a power of two the gap to the next smaller double is half the gap to the next larger one,
    // which makes the shortest text harder to choose.
    for (int e = 1; e < 2047; ++e) expect_write_agrees(std::bit_cast<double>(uint64_t(e) << 52)); // powers of two
    for (int e = 1; e < 2047; ++e) expect_write_agrees(std::nextafter(std::bit_cast<double>(uint64_t(e) << 52), 0.0));
    for (int i = 0; i < 20000; ++i) expect_write_agrees(static_cast<double>(rng() >> (rng() % 64))); // integers
}

TEST(NumberCrossCheck, RandomDoublesParseBackFromSeveralPrecisions) {
    std::mt19937_64 rng(7);
    char buf[64];
    for (int i = 0; i < 200000; ++i) {
        const double d = random_finite(rng);
        // Gives 2 to 20 significant digits. Short texts may name a different double than d, so the
        // parsers are compared with each other and not with d.
        const int precision = 1 + static_cast<int>(rng() % 19);
        std::snprintf(buf, sizeof buf, "%.*e", precision, d);
        expect_parse_agrees(buf);
        std::snprintf(buf, sizeof buf, "%.17g", std::bit_cast<double>(rng() >> 12));
        expect_parse_agrees(buf);
    }
}

TEST(NumberCrossCheck, HalfwayPointsAndTheirNeighbours) {
    std::mt19937_64 rng(99);
    std::string text;
    text.resize(1000);
    for (int i = 0; i < 20000; ++i) {
        double d = std::fabs(random_finite(rng));
        if (i % 4 == 0) d = std::bit_cast<double>(rng() >> 12); // subnormal
        const double next = std::nextafter(d, INFINITY);
        if (!std::isfinite(next)) continue;
        // x86's 80-bit long double holds the exact midpoint of two doubles.
        const long double mid = (static_cast<long double>(d) + static_cast<long double>(next)) / 2;
        // 801 significant digits are enough to write the midpoint of two doubles exactly, so the
        // text is a true tie.
        const int n = std::snprintf(text.data(), text.size(), "%.800Le", mid);
        std::string exact(text.data(), static_cast<size_t>(n));
        expect_parse_agrees(exact);
        const size_t e = exact.find('e');
        expect_parse_agrees(exact.substr(0, e) + "1" + exact.substr(e)); // a hair above
        std::string below = exact.substr(0, e);
        while (below.back() == '0') below.pop_back();
        // Lowering the last nonzero digit and adding fifty nines gives a value just below the tie:
        // 2.5 becomes 2.4999 and so on.
        below.back() = static_cast<char>(below.back() - 1);
        expect_parse_agrees(below + std::string(50, '9') + exact.substr(e));
        // the midpoint cut to 17..25 digits
        for (int p : {16, 17, 20, 24}) {
            std::snprintf(text.data(), text.size(), "%.*Le", p, mid);
            expect_parse_agrees(text.c_str());
        }
    }
}

TEST(NumberCrossCheck, LongAndOddlyShapedDigitStrings) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 30000; ++i) {
        std::string s;
        const size_t len = 1 + rng() % (i % 10 == 0 ? 900 : 40);
        for (size_t k = 0; k < len; ++k) s += static_cast<char>('0' + rng() % 10);
        // The point may land at either end, which gives forms such as ".5" and "5.".
        if (rng() % 2) s.insert(rng() % (s.size() + 1), ".");
        if (rng() % 3 == 0) s = std::string(rng() % 30, '0') + s;
        // Exponents from -400 to 399 go past both ends of the range of a double, so overflow and
        // underflow to zero both occur.
        const int exponent = static_cast<int>(rng() % 800) - 400;
        s += "e" + std::to_string(exponent);
        if (s[0] == 'e' || s == ".e" + std::to_string(exponent)) continue;
        expect_parse_agrees(s);
    }
    for (int e = -350; e <= 310; ++e) {
        expect_parse_agrees("1e" + std::to_string(e));
        // Has more nines than a double can hold, so rounding carries through all the digits.
        expect_parse_agrees("9.999999999999999999999999e" + std::to_string(e));
        expect_parse_agrees("2.2250738585072011e" + std::to_string(e));
    }
}

} // namespace
