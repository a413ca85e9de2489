// Strict and replacing conversion between UTF-8, UTF-16 and UTF-32, single
// code points, navigation and the stream validator.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zul/memory.h>
#include <zul/unicode.h>

#include "test_support.h"

namespace {

using zul_test::CleanError;
using U16 = std::u16string;

// These spans only borrow the storage of their argument, so a temporary string may be passed only
// if the span is used within the same full expression, as the tests here do. The helpers below
// build on them: to16 and to8 convert, copy the result and free it, while expect_ill_formed and
// expect_static inspect the last recorded error.
zul_span sp(const std::string &s) { return zul_span{s.data(), s.size()}; }
zul_utf16_span sp16(const std::vector<uint16_t> &s) { return zul_utf16_span{s.data(), s.size()}; }
zul_utf32_span sp32(const std::vector<uint32_t> &s) { return zul_utf32_span{s.data(), s.size()}; }

// Reads the last recorded error, so it has to run after the failing call and before anything
// clears it. The detail holds the position as text, such as "offset=1", counted in units of the
// input encoding.
void expect_ill_formed(const char *operation, const char *detail) {
    const zul_error *e = zul_last_error();
    // Without an error this leaves the helper before the pointer is used; the calling test still
    // continues.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zul_error_code(e), ZUL_INVALID_VALUE);
    EXPECT_STREQ(zul_error_domain(e), "zul.unicode");
    EXPECT_EQ(zul_error_reason(e), ZUL_UNICODE_ILL_FORMED);
    EXPECT_STREQ(zul_error_operation(e), operation);
    EXPECT_STREQ(zul_error_message(e), "invalid Unicode encoding");
    EXPECT_STREQ(zul_error_detail(e), detail);
}

// Used for refused arguments and out-of-range positions. The flag is tested by mask, so other
// flags may be set as well.
void expect_static(zul_code code) {
    ASSERT_NE(zul_last_error(), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), code);
    EXPECT_EQ(zul_last_error()->flags & ZUL_ERROR_STATIC, ZUL_ERROR_STATIC);
}

std::vector<uint16_t> to16(const std::string &s, zul_unicode_mode mode = ZUL_UNICODE_STRICT) {
    // The odd starting value shows whether the call wrote the count: a failed conversion must set
    // it to 0, not leave 99.
    size_t n = 99;
    uint16_t *w = zul_utf8_to_utf16(sp(s), mode, &n);
    if (!w) {
        EXPECT_EQ(n, 0u);
        return {0xFFFF, 0xFFFF, 0xFFFF}; // never a valid result of a conversion
    }
    // The terminator sits just past the reported count and is not part of it.
    EXPECT_EQ(w[n], 0);
    std::vector<uint16_t> r(w, w + n);
    zul_free(w);
    return r;
}

// A null result comes back as the text "<null>", so a failing case can be compared in one line and
// its error checked afterwards.
std::string to8(const std::vector<uint16_t> &s, zul_unicode_mode mode = ZUL_UNICODE_STRICT) {
    size_t n = 99;
    char *u = zul_utf16_to_utf8(sp16(s), mode, &n);
    if (!u) return "<null>";
    EXPECT_EQ(u[n], '\0');
    std::string r(u, n);
    zul_free(u);
    return r;
}

TEST(UnicodeConvert, WellFormedTextRoundTripsThroughAllThreeEncodings) {
    CleanError clean;
    // The explicit length 3 keeps the zero byte; without it the string would end after "a".
    const std::string text = std::string("a\0b", 3) +
                             "\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF" +
                             std::string(100, 'x') + "\xEF\xBF\xBF";
    const std::vector<uint16_t> w = to16(text);
    EXPECT_EQ(w[0], 'a');
    EXPECT_EQ(w[1], 0);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits are 0x3D, giving D83D, and its lower ten
    // are 0x200, giving DE00.
    EXPECT_EQ(w[6], 0xD83D);
    EXPECT_EQ(w[7], 0xDE00);
    EXPECT_EQ(w[8], 0xDBFF);
    EXPECT_EQ(w[9], 0xDFFF);
    // The part before the run of x holds six single units and two surrogate pairs, which makes 10;
    // U+FFFF at the end adds one more.
    EXPECT_EQ(w.size(), 10u + 100u + 1u);
    EXPECT_EQ(to8(w), text);

    size_t n32 = 0;
    uint32_t *u32 = zul_utf8_to_utf32(sp(text), ZUL_UNICODE_STRICT, &n32);
    ASSERT_NE(u32, nullptr);
    // Each surrogate pair is one code point here, so the first 10 units shrink to 8.
    EXPECT_EQ(n32, 8u + 100u + 1u);
    EXPECT_EQ(u32[6], 0x1F600u);
    EXPECT_EQ(u32[7], 0x10FFFFu);
    size_t n = 0;
    char *back = zul_utf32_to_utf8(zul_utf32_span{u32, n32}, ZUL_UNICODE_STRICT, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, n), text);
    // From here n is reused: it is the UTF-16 length until the next call reads it through the span
    // and then overwrites it with the UTF-32 length.
    uint16_t *w2 = zul_utf32_to_utf16(zul_utf32_span{u32, n32}, ZUL_UNICODE_STRICT, &n);
    ASSERT_NE(w2, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(w2, w2 + n), w);
    uint32_t *u32b = zul_utf16_to_utf32(zul_utf16_span{w2, n}, ZUL_UNICODE_STRICT, &n);
    ASSERT_NE(u32b, nullptr);
    EXPECT_EQ(n, n32);
    EXPECT_EQ(std::memcmp(u32, u32b, n * 4), 0);
    EXPECT_EQ(zul_last_error(), nullptr);
    zul_free(u32);
    zul_free(u32b);
    zul_free(back);
    zul_free(w2);
}

TEST(UnicodeConvert, EmptyInputGivesOwnedTerminator) {
    CleanError clean;
    size_t n = 7;
    // A null pointer with length 0 counts as empty text, not as a bad argument. The result is
    // still a buffer of its own, holding just the terminator, and has to be freed.
    uint16_t *w = zul_utf8_to_utf16(zul_span{nullptr, 0}, ZUL_UNICODE_STRICT, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(w[0], 0);
    zul_free(w);
    n = 7;
    w = zul_utf8_to_utf16_cstr(nullptr, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(w[0], 0);
    zul_free(w);
    // The count pointer is optional, and a null string is treated as empty.
    char *u = zul_utf16_to_utf8_cstr(nullptr, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u[0], '\0');
    zul_free(u);
}

TEST(UnicodeConvert, CstrFormsStopAtTheTerminator) {
    CleanError clean;
    size_t n = 0;
    uint16_t *w = zul_utf8_to_utf16_cstr("h\xC3\xA9llo", &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 5u);
    char *u = zul_utf16_to_utf8_cstr(w, &n);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "h\xC3\xA9llo");
    // Six bytes for five code points, since U+00E9 takes two bytes.
    EXPECT_EQ(n, 6u);
    zul_free(w);
    zul_free(u);
    // C0 80 is an overlong form of zero. It is neither accepted nor taken for the end of the
    // string, and the error points at the C0 byte.
    EXPECT_EQ(zul_utf8_to_utf16_cstr("a\xC0\x80", &n), nullptr);
    expect_ill_formed("utf8_to_utf16", "offset=1");
}

// An empty replaced list means that the replacing conversion is not checked for that case.
struct IllFormed8 {
    std::string bytes;
    const char *strict_detail;
    std::vector<uint16_t> replaced;
};

// One U+FFFD stands for each longest run that could still begin a valid sequence. E2 82 is such a
// run and gives one, while E0 cannot be followed by 80, so E0 80 80 gives three. F1 80 80 E1 80 C0
// splits into F1 80 80, E1 80 and C0, also three.
TEST(UnicodeConvert, IllFormedUtf8FailsStrictAndIsReplacedByMaximalSubparts) {
    const IllFormed8 cases[] = {
        {"\xC0\x80", "offset=0", {0xFFFD, 0xFFFD}},
        {"\xE0\x80\x80", "offset=0", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xED\xA0\x80", "offset=0", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xF4\x90\x80\x80", "offset=0", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xF5\x80\x80\x80", "offset=0", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xE2\x82", "offset=0", {0xFFFD}},
        {"\xE2\x82\x41", "offset=0", {0xFFFD, 'A'}},
        {"\x61\xFF\x62", "offset=1", {'a', 0xFFFD, 'b'}},
        {"abc\xF0\x9F\x98", "offset=3", {'a', 'b', 'c', 0xFFFD}},
        {"\xF1\x80\x80\xE1\x80\xC0", "offset=0", {0xFFFD, 0xFFFD, 0xFFFD}},
        {std::string(40, 'z') + "\x80", "offset=40", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        CleanError clean;
        size_t n = 5;
        EXPECT_EQ(zul_utf8_to_utf16(sp(c.bytes), ZUL_UNICODE_STRICT, &n), nullptr);
        EXPECT_EQ(n, 0u);
        expect_ill_formed("utf8_to_utf16", c.strict_detail);
        // Cleared so that the null check further down proves that the replacing conversion records
        // no error.
        zul_clear_error();
        if (!c.replaced.empty()) {
            EXPECT_EQ(to16(c.bytes, ZUL_UNICODE_REPLACE), c.replaced);
        }
        EXPECT_EQ(zul_last_error(), nullptr);
        int64_t offset = 0;
        EXPECT_FALSE(zul_utf8_validate(sp(c.bytes), &offset));
        // The validator must find the same position that the strict conversion put into its error
        // detail.
        EXPECT_EQ("offset=" + std::to_string(offset), c.strict_detail);
        EXPECT_EQ(zul_utf8_count(sp(c.bytes)), -1);
        // Validation and counting report ill-formed text through their return values alone and
        // leave the last error untouched.
        EXPECT_EQ(zul_last_error(), nullptr);
    }
}

TEST(UnicodeConvert, IllFormedUtf16AndUtf32CountTheirOwnUnits) {
    CleanError clean;
    // A high surrogate without a low one after it is reported at its own position, not at the unit
    // that follows.
    EXPECT_EQ(to8({0xD800, 'A'}), "<null>");
    expect_ill_formed("utf16_to_utf8", "offset=0");
    EXPECT_EQ(to8({'x', 'y', 0xDC00}), "<null>");
    expect_ill_formed("utf16_to_utf8", "offset=2");
    EXPECT_EQ(to8({'x', 0xD83D}), "<null>");
    expect_ill_formed("utf16_to_utf8", "offset=1");
    // The literal is split because the A would otherwise be read as a further digit of the hex
    // escape.
    EXPECT_EQ(to8({0xD800, 'A'}, ZUL_UNICODE_REPLACE), "\xEF\xBF\xBD"
                                                       "A");
    EXPECT_EQ(to8({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    // The halves are in the wrong order, so they form no pair and each is replaced separately.
    EXPECT_EQ(to8({0xDC00, 0xD800}, ZUL_UNICODE_REPLACE), "\xEF\xBF\xBD\xEF\xBF\xBD");

    const std::vector<uint32_t> bad32 = {'a', 'b', 'c', 0xD800};
    EXPECT_EQ(zul_utf32_to_utf16(sp32(bad32), ZUL_UNICODE_STRICT, nullptr), nullptr);
    expect_ill_formed("utf32_to_utf16", "offset=3");
    // The first value above the last code point, 0x10FFFF.
    const std::vector<uint32_t> big = {0x110000};
    EXPECT_EQ(zul_utf32_to_utf8(sp32(big), ZUL_UNICODE_STRICT, nullptr), nullptr);
    expect_ill_formed("utf32_to_utf8", "offset=0");
    int64_t off = 0;
    EXPECT_FALSE(zul_utf32_validate(sp32(bad32), &off));
    EXPECT_EQ(off, 3);
    EXPECT_FALSE(zul_utf16_validate(sp16({'a', 0xDBFF}), &off));
    EXPECT_EQ(off, 1);
    // The offset still holds 1 from the call before, so reading -1 shows that success writes it
    // too.
    EXPECT_TRUE(zul_utf16_validate(sp16({'a', 0xDBFF, 0xDFFF}), &off));
    EXPECT_EQ(off, -1);
    EXPECT_EQ(zul_utf16_count(sp16({'a', 0xDBFF, 0xDFFF})), 2);
}

TEST(UnicodeConvert, BufferFormMeasuresStopsOnWholeCodePointsAndRefusesOverlap) {
    CleanError clean;
    // Seven bytes: two letters, one four-byte sequence and a last letter, split off so that the c
    // does not extend the hex escape.
    const std::string text = "ab\xF0\x9F\x98\x80"
                             "c";
    // A null buffer with capacity 0 only measures. The result is 2 + 2 + 1 = 5 units, with the
    // whole input consumed.
    zul_transcode_result r = zul_utf8_to_utf16_into(sp(text), nullptr, 0, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_OK);
    EXPECT_EQ(r.output_count, 5u);
    EXPECT_EQ(r.input_offset, text.size());
    // The largest value means that there is no error position.
    EXPECT_EQ(r.error_offset, UINT64_MAX);

    uint16_t buf[8] = {};
    r = zul_utf8_to_utf16_into(sp(text), buf, 4, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_SHORT_BUFFER);
    EXPECT_EQ(r.output_count, 4u);
    // Two letters and the four-byte sequence were consumed, so a caller could continue from byte 6
    // with the remaining c.
    EXPECT_EQ(r.input_offset, 6u);
    // A short buffer is an ordinary outcome told by the status, so no error is recorded.
    EXPECT_EQ(zul_last_error(), nullptr);
    r = zul_utf8_to_utf16_into(sp(text), buf, 3, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_SHORT_BUFFER);
    EXPECT_EQ(r.output_count, 2u); // the surrogate pair does not fit whole
    EXPECT_EQ(r.input_offset, 2u);
    const std::string ascii(40, 'q');
    r = zul_utf8_to_utf16_into(sp(ascii), buf, 8, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_SHORT_BUFFER);
    EXPECT_EQ(r.output_count, 8u);
    EXPECT_EQ(zul_last_error(), nullptr);

    char out8[16];
    const std::vector<uint16_t> w = {'a', 0xD83D, 0xDE00};
    // After the a, three bytes are left but the next code point needs four, so the conversion
    // stops with one byte written.
    auto r8 = zul_utf16_to_utf8_into(sp16(w), out8, 4, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r8.status, (uint32_t)ZUL_TRANSCODE_SHORT_BUFFER);
    EXPECT_EQ(r8.output_count, 1u);
    EXPECT_EQ(r8.input_offset, 1u);

    const std::string bad = "ab\xFF";
    // The valid start is still converted and counted: both letters are written before the failure
    // at byte 2.
    r = zul_utf8_to_utf16_into(sp(bad), buf, 8, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_FAILED);
    EXPECT_EQ(r.error_offset, 2u);
    EXPECT_EQ(r.input_offset, 2u);
    EXPECT_EQ(r.output_count, 2u);
    expect_ill_formed("utf8_to_utf16", "offset=2");

    struct Refused {
        zul_span text;
        uint16_t *out;
        size_t cap;
        zul_unicode_mode mode;
    };
    char raw[32] = "abcdefgh";
    // In order: a null input with a length, a mode value that is not accepted, a null output with
    // a capacity, and an output that begins inside its own input. Each is refused before anything
    // is consumed or written.
    const Refused refused[] = {
        {zul_span{nullptr, 3}, buf, 8, ZUL_UNICODE_STRICT},
        {sp(text), buf, 8, 2},
        {sp(text), nullptr, 4, ZUL_UNICODE_STRICT},
        {zul_span{raw, 8}, reinterpret_cast<uint16_t *>(raw + 4), 4, ZUL_UNICODE_STRICT},
    };
    for (const auto &c : refused) {
        // Cleared in each round so that the error checked below comes from this call and not from
        // the previous case.
        zul_clear_error();
        r = zul_utf8_to_utf16_into(c.text, c.out, c.cap, c.mode);
        EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_FAILED);
        EXPECT_EQ(r.input_offset, 0u);
        EXPECT_EQ(r.output_count, 0u);
        EXPECT_EQ(r.error_offset, 0u);
        expect_static(ZUL_INVALID_ARGUMENT);
    }
    // With 64-bit sizes this length is 2^63 units, and doubling it to bytes wraps to 0. It has to
    // be refused before any unit is read, because w holds only three.
    r = zul_utf16_to_utf8_into(zul_utf16_span{w.data(), SIZE_MAX / 2 + 1}, out8, 4, ZUL_UNICODE_STRICT);
    EXPECT_EQ(r.status, (uint32_t)ZUL_TRANSCODE_OVERFLOW);
    EXPECT_EQ(r.error_offset, UINT64_MAX);
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_UNICODE_OVERFLOW);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "Unicode conversion size overflow");
}

TEST(UnicodeConvert, AllocatingFormRefusesCountOverlappingInput) {
    CleanError clean;
    // The alignment makes raw + 8 a proper address for the size_t that is laid over bytes 8 to 15
    // of the input.
    alignas(8) char raw[32] = "abcdefghijklmnop";
    auto *count = reinterpret_cast<size_t *>(raw + 8);
    EXPECT_EQ(zul_utf8_to_utf16(zul_span{raw, 16}, ZUL_UNICODE_STRICT, count), nullptr);
    expect_static(ZUL_INVALID_ARGUMENT);
    // A failed conversion normally sets the count to 0. Here that would overwrite the second half
    // of the text, so the unchanged bytes show that the count was left alone.
    EXPECT_EQ(std::string(raw, 16), "abcdefghijklmnop");
    EXPECT_EQ(zul_utf8_to_utf16(zul_span{raw, 1}, 5, nullptr), nullptr);
    expect_static(ZUL_INVALID_ARGUMENT);
}

TEST(UnicodeCodePoint, EncodeDecodeAndScalarValues) {
    CleanError clean;
    // A four-byte sequence fills this buffer completely, so the encoded form has no terminator and
    // needs the returned length.
    char out[4];
    // Apart from 0 and 0xFFFD, these are the edges of each encoded length: 0x7F is the last value
    // in one byte, 0x80 the first in two, 0x800 the first in three and 0x10000 the first in four.
    const struct {
        uint32_t cp;
        std::string utf8;
    } ok[] = {{0, std::string(1, '\0')},
              {0x7F, "\x7F"},
              {0x80, "\xC2\x80"},
              {0x7FF, "\xDF\xBF"},
              {0x800, "\xE0\xA0\x80"},
              {0xFFFD, "\xEF\xBF\xBD"},
              {0x10000, "\xF0\x90\x80\x80"},
              {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const auto &c : ok) {
        const size_t n = zul_utf8_encode(c.cp, out);
        EXPECT_EQ(std::string(out, n), c.utf8);
        // Starts at 1 so that decoding U+0000 must really store its result.
        uint32_t cp = 1;
        size_t used = 0;
        EXPECT_EQ(zul_utf8_decode(sp(c.utf8), &cp, &used), (uint32_t)ZUL_DECODE_OK);
        EXPECT_EQ(cp, c.cp);
        EXPECT_EQ(used, c.utf8.size());
    }
    // Both ends of the surrogate range, the first value past the last code point, and the largest
    // 32-bit value. For such a value the encoders return 0 and record an error.
    for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
        zul_clear_error();
        EXPECT_FALSE(zul_unicode_is_scalar(bad));
        EXPECT_EQ(zul_utf8_encode(bad, out), 0u);
        expect_ill_formed("utf8_encode", "offset=0");
        uint16_t w[2];
        EXPECT_EQ(zul_utf16_encode(bad, w), 0u);
        expect_ill_formed("utf16_encode", "offset=0");
    }
    EXPECT_EQ(zul_utf8_encode('a', nullptr), 0u);
    expect_static(ZUL_INVALID_ARGUMENT);
    uint16_t w[2];
    EXPECT_EQ(zul_utf16_encode(0x1F600, w), 2u);
    EXPECT_EQ(w[0], 0xD83D);
    EXPECT_EQ(w[1], 0xDE00);

    uint32_t cp = 9;
    size_t used = 9;
    // Empty input is incomplete, not invalid, since more bytes could still make a code point.
    EXPECT_EQ(zul_utf8_decode(zul_span{nullptr, 0}, &cp, &used), (uint32_t)ZUL_DECODE_INCOMPLETE);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(zul_utf8_decode(sp("\xF0\x9F\x98"), &cp, &used), (uint32_t)ZUL_DECODE_INCOMPLETE);
    EXPECT_EQ(used, 3u);
    // The count covers F0 9F only, so decoding can go on at the 0x41, which is a valid character
    // by itself.
    EXPECT_EQ(zul_utf8_decode(sp("\xF0\x9F\x41"), &cp, &used), (uint32_t)ZUL_DECODE_INVALID);
    EXPECT_EQ(used, 2u);
    // ED A0 would begin a surrogate, so no further byte can complete it. It is invalid at once,
    // and only the ED is consumed.
    EXPECT_EQ(zul_utf8_decode(sp("\xED\xA0"), &cp, &used), (uint32_t)ZUL_DECODE_INVALID);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(zul_utf16_decode(sp16({0xD83D}), &cp, &used), (uint32_t)ZUL_DECODE_INCOMPLETE);
    EXPECT_EQ(used, 1u);
    // A bad argument returns the same status as bad text; the recorded error tells them apart.
    EXPECT_EQ(zul_utf8_decode(sp("a"), nullptr, &used), (uint32_t)ZUL_DECODE_INVALID);
    expect_static(ZUL_INVALID_ARGUMENT);
    // Both results would be stored over the same memory, so the call is refused.
    alignas(8) uint32_t pair[2];
    EXPECT_EQ(zul_utf8_decode(sp("a"), &pair[0], reinterpret_cast<size_t *>(pair)), (uint32_t)ZUL_DECODE_INVALID);
}

TEST(UnicodeNavigate, OffsetIndexAtAndSlice) {
    CleanError clean;
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
    // Byte offset of each code point, followed by 11, the length of the text. The end counts as a
    // position in both directions, so offset 5 and index 11 succeed.
    const int64_t offsets[] = {0, 1, 3, 6, 10, 11};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(zul_utf8_offset(sp(text), i), offsets[i]);
        EXPECT_EQ(zul_utf8_index(sp(text), size_t(offsets[i])), int64_t(i));
    }
    EXPECT_EQ(zul_last_error(), nullptr);
    EXPECT_EQ(zul_utf8_offset(sp(text), 6), -1);
    expect_static(ZUL_OUT_OF_RANGE);
    zul_clear_error();
    // Byte 2 is the second byte of the code point that starts at 1, so it has no index.
    EXPECT_EQ(zul_utf8_index(sp(text), 2), -1);
    expect_static(ZUL_OUT_OF_RANGE);
    zul_clear_error();
    EXPECT_EQ(zul_utf8_index(sp(text), 12), -1);
    expect_static(ZUL_OUT_OF_RANGE);
    // The scan meets the bad byte before it reaches code point 3, so the error is about the
    // encoding and not the range.
    EXPECT_EQ(zul_utf8_offset(sp("ab\xFFx"), 3), -1);
    expect_ill_formed("utf8-offset", "offset=2");
    EXPECT_EQ(zul_utf8_index(sp("ab\xFFx"), 4), -1);
    expect_ill_formed("utf8-index", "offset=2");

    uint32_t cp = 0;
    EXPECT_TRUE(zul_utf8_at(sp(text), 3, &cp));
    EXPECT_EQ(cp, 0x1F600u);
    // Position 5 is the end: zul_utf8_offset accepts it, but there is no code point to read. The
    // output is set to 0.
    EXPECT_FALSE(zul_utf8_at(sp(text), 5, &cp));
    expect_static(ZUL_OUT_OF_RANGE);
    EXPECT_EQ(cp, 0u);
    EXPECT_FALSE(zul_utf8_at(sp("a\xC0"), 1, &cp));
    expect_ill_formed("utf8-at", "offset=1");

    zul_span s{};
    EXPECT_TRUE(zul_utf8_slice(sp(text), 1, 2, &s));
    EXPECT_EQ(std::string(s.data, s.len), "\xC3\xA9\xE2\x82\xAC");
    // The largest count means up to the end and must not overflow when combined with the start.
    // From byte 3 that leaves 11 - 3 = 8 bytes.
    EXPECT_TRUE(zul_utf8_slice(sp(text), 2, SIZE_MAX, &s));
    // The slice points into the original text and copies nothing, so it is usable only as long as
    // that text lives.
    EXPECT_EQ(s.data, text.data() + 3);
    EXPECT_EQ(s.len, 8u);
    const std::string abc = "abc";
    // A start beyond the end gives an empty slice at the end, whereas zul_utf8_offset fails for
    // such a position.
    EXPECT_TRUE(zul_utf8_slice(sp(abc), 10, 1, &s));
    EXPECT_EQ(s.data, abc.data() + 3);
    EXPECT_EQ(s.len, 0u);
    EXPECT_TRUE(zul_utf8_slice(zul_span{nullptr, 0}, 0, 1, &s));
    EXPECT_EQ(s.data, nullptr);
    EXPECT_FALSE(zul_utf8_slice(sp("a\xFF"), 0, SIZE_MAX, &s));
    expect_ill_formed("utf8-slice", "offset=1");
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.len, 0u);
    EXPECT_TRUE(zul_utf8_slice(sp("a\xFF"), 0, 1, &s)); // stops before the bad byte
}

// The feed result is 0 when the text so far ends on a whole code point, 1 when a sequence is still
// open, 2 on an error and 4 when the running total would overflow.
TEST(UnicodeStream, ChunksAgreeWithWholeTextValidation) {
    CleanError clean;
    zul_utf8_state st;
    zul_utf8_state_init(&st);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\xE2"), false), 1);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\x82\xAC"), false), 0);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp(""), true), 0);

    zul_utf8_state_init(&st);
    // Marking the chunk as the last one turns the open sequence into an error, placed where that
    // sequence began.
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\xE2"), true), 2);
    EXPECT_EQ(zul_utf8_state_error_offset(&st), 0);

    zul_utf8_state_init(&st);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\x41\xE2"), false), 1);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\x41"), false), 2);
    // The offset counts from the start of the stream: the failure shows up in the second chunk,
    // but the broken sequence began at byte 1 of the first.
    EXPECT_EQ(zul_utf8_state_error_offset(&st), 1);
    // An error is final. Later chunks return 2 again and the first offset is kept until the state
    // is initialised anew.
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("abc"), false), 2);
    EXPECT_EQ(zul_utf8_state_error_offset(&st), 1);
    EXPECT_EQ(zul_last_error(), nullptr);

    // A four-byte sequence spread over three chunks, then an error later on.
    zul_utf8_state_init(&st);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("xx\xF0"), false), 1);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\x9F"), false), 1);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\x98\x80yy\xC3"), false), 1);
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("\xA9zz\xED\xA0\x80"), false), 2);
    // Two x, four bytes of the split sequence, two y, two bytes for C3 A9 and two z make 12, which
    // is where ED stands.
    EXPECT_EQ(zul_utf8_state_error_offset(&st), 12);

    EXPECT_EQ(zul_utf8_state_error_offset(nullptr), -1);
    EXPECT_EQ(zul_utf8_state_feed(nullptr, sp("a"), false), 2);
    expect_static(ZUL_INVALID_ARGUMENT);
    zul_utf8_state_init(&st);
    // At most three bytes can be waiting, because a fourth completes the longest sequence. A state
    // that claims four is refused.
    st.pending_count = 4;
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("a"), false), 2);
    zul_utf8_state_init(&st);
    st.total = UINT64_MAX - 1;
    // Adding two bytes to this total would pass the 64-bit limit. The reported offset is the total
    // before the chunk, and the state then stays failed.
    EXPECT_EQ(zul_utf8_state_feed(&st, sp("ab"), false), 4);
    EXPECT_EQ(zul_utf8_state_error_offset(&st), int64_t(UINT64_MAX - 1));
    EXPECT_EQ(zul_utf8_state_feed(&st, sp(""), false), 2);
}

TEST(UnicodeDuplicate, CopiesWithoutValidation) {
    CleanError clean;
    // A lone high surrogate would fail a strict conversion, but duplication copies the units as
    // they are.
    const std::vector<uint16_t> w = {0xD800, 'a'};
    uint16_t *copy = zul_utf16_dup(sp16(w));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], 0xD800);
    // The copy gets a terminator of its own, which is what lets zul_utf16_length measure it on the
    // next line.
    EXPECT_EQ(copy[2], 0);
    EXPECT_EQ(zul_utf16_length(copy), 2u);
    uint16_t *again = zul_utf16_dup_cstr(copy);
    EXPECT_EQ(zul_utf16_length(again), 2u);
    zul_free(copy);
    zul_free(again);
    EXPECT_EQ(zul_utf16_length(nullptr), 0u);
    EXPECT_EQ(zul_utf32_dup(zul_utf32_span{nullptr, 1}), nullptr);
    expect_static(ZUL_INVALID_ARGUMENT);
    // The units alone would fit, but one more for the terminator makes the byte size wrap to 0.
    // The pointer merely has to be non-null, since the request must be refused before any unit is
    // read.
    EXPECT_EQ(zul_utf32_dup(zul_utf32_span{reinterpret_cast<const uint32_t *>(&w), SIZE_MAX / 4}), nullptr);
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "utf32-duplicate");
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_UNICODE_OVERFLOW);
}

} // namespace
