// Strict UTF-8 to UTF-16 checked against the platform's own converter
// (MultiByteToWideChar with MB_ERR_INVALID_CHARS) over a generated table of
// well-formed and ill-formed byte sequences.
#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

namespace {

// Both converters report in this one form: platform() and ours() each turn the same byte string
// into a Verdict, and expect_agree compares the two. When valid is false, units stays empty and is
// not compared.
struct Verdict {
    bool valid;
    std::vector<uint16_t> units;
};

// Converts in two passes: the first call gets no buffer and returns the number of UTF-16 units
// needed, the second fills a vector of that size. The explicit length lets zero bytes inside the
// text be converted like others, with no terminator counted.
Verdict platform(const std::string &bytes) {
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    // The platform call returns 0 on failure, and also for a zero length, so an empty string would
    // read as invalid here. The tests below pass at least one byte.
    if (n <= 0) return {false, {}};
    std::vector<uint16_t> units(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        reinterpret_cast<wchar_t *>(units.data()), n);
    return {true, units};
}

// A null result from the strict conversion becomes an invalid verdict, and the recorded error is
// cleared so that it does not outlive this call.
Verdict ours(const std::string &bytes) {
    size_t n = 0;
    uint16_t *w = zul_utf8_to_utf16(zul_span{bytes.data(), bytes.size()}, ZUL_UNICODE_STRICT, &n);
    if (!w) {
        zul_clear_error();
        return {false, {}};
    }
    // The units are copied out first because the buffer is released on the next line.
    Verdict v{true, std::vector<uint16_t>(w, w + n)};
    zul_free(w);
    return v;
}

std::string hex(const std::string &bytes) {
    std::string s;
    char b[4];
    // Reading each byte as unsigned keeps 0xFF at two digits; a sign-extended value would not fit
    // in b, which holds two digits, a space and the terminator.
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    return s;
}

// A failed ASSERT leaves only this function, so the calling loop goes on with its next input.
void expect_agree(const std::string &bytes) {
    const Verdict theirs = platform(bytes);
    const Verdict mine = ours(bytes);
    ASSERT_EQ(mine.valid, theirs.valid) << hex(bytes);
    if (mine.valid) {
        ASSERT_EQ(mine.units, theirs.units) << hex(bytes);
    }
}

// Bytes that stand for every class a decoder has to tell apart.
const unsigned char kInteresting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                      0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                      0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

TEST(UnicodeWindows, EveryOneAndTwoByteSequence) {
    for (int a = 0; a < 256; ++a) {
        expect_agree(std::string(1, static_cast<char>(a)));
        // The braces build a two-byte string; with parentheses the arguments would mean a count
        // and a fill character.
        for (int b = 0; b < 256; ++b) expect_agree(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
}

TEST(UnicodeWindows, ThreeAndFourByteSequencesOverInterestingBytes) {
    for (int lead = 0xC0; lead < 256; ++lead) {
        // The second byte runs through all 256 values because its permitted range depends on the
        // lead: E0 needs A0 to BF, while ED needs 80 to 9F.
        for (int b1 = 0; b1 < 256; ++b1) {
            for (unsigned char b2 : kInteresting) {
                const std::string three{static_cast<char>(lead), static_cast<char>(b1), static_cast<char>(b2)};
                expect_agree(three);
                if (lead < 0xF0 || lead > 0xF7) continue;
                for (unsigned char b3 : kInteresting) expect_agree(three + static_cast<char>(b3));
            }
        }
    }
}

TEST(UnicodeWindows, RandomMixturesOfWellFormedAndBrokenText) {
    // The fixed seed gives the same texts on every run.
    std::mt19937 rng(11);
    const char *pieces[] = {"a",
                            "\xC3\xA9",
                            "\xE2\x82\xAC",
                            "\xF0\x9F\x98\x80",
                            "\xEF\xBF\xBF",
                            "\xF4\x8F\xBF\xBF",
                            "\xED\x9F\xBF",
                            "\xEE\x80\x80",
                            "\x80",
                            "\xC0\xAF",
                            "\xED\xA0\x80",
                            "\xF4\x90\x80\x80",
                            "\xE2\x82",
                            "\xF0\x9F",
                            "\xFF"};
    for (int i = 0; i < 50000; ++i) {
        std::string text;
        const int count = 1 + static_cast<int>(rng() % 12);
        const bool clean = i % 2 == 0;
        // The first 8 pieces are well formed, so even rounds build valid text; keep broken pieces
        // after them. In odd rounds neighbours can join up: E2 82 followed by 80 is a valid
        // sequence.
        for (int k = 0; k < count; ++k) text += pieces[rng() % (clean ? 8 : std::size(pieces))];
        expect_agree(text);
    }
}

} // namespace
