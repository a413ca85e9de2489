// Byte span operations: searching (short and Horspool paths, case-insensitive),
// comparisons, splitting, trimming, builders and the buffer forms.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <zul/memory.h>
#include <zul/span.h>

#include "test_support.h"

namespace {

using zul_test::CleanError;

// Measures up to the first zero byte, so text with embedded zeros has to go through the
// std::string overload. Both overloads only borrow the bytes.
zul_span sp(const char *s) { return zul_span{s, std::strlen(s)}; }
zul_span sp(const std::string &s) { return zul_span{s.data(), s.size()}; }
// The fallback keeps a null pointer, which an empty span may hold, out of the std::string
// constructor.
std::string str(zul_span s) { return std::string(s.data ? s.data : "", s.len); }

// Copies owned text and frees it, so results can be compared inline without leaking. "<null>"
// marks a failed call, which keeps it distinct from a valid empty text.
std::string take(char *owned) {
    if (!owned) return "<null>";
    std::string s = owned;
    zul_free(owned);
    return s;
}

// Expects an error that carries ZUL_ERROR_STATIC, then clears it so that the next check needs a
// new one.
void expect_static(zul_code code) {
    ASSERT_NE(zul_last_error(), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), code);
    EXPECT_EQ(zul_last_error()->flags & ZUL_ERROR_STATIC, ZUL_ERROR_STATIC);
    zul_clear_error();
}

// Uses std::string as the reference for random inputs. The fixed seed makes a failure repeatable,
// and comparing with npos directly requires ZUL_SPAN_NPOS to have the same value.
TEST(SpanSearch, FindAgreesWithStdStringOnBothPaths) {
    // Needles of 1 to 12 bytes cover the memory-scan and the Horspool paths.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        std::string text, needle;
        const size_t n = rng() % 60, m = 1 + rng() % 12;
        // Odd rounds use only "ab", which makes matches and near matches frequent; even rounds add
        // capitals, so that exact and case-insensitive searches give different answers.
        for (size_t k = 0; k < n; ++k) text += "abAB"[rng() % (i % 2 ? 2 : 4)];
        for (size_t k = 0; k < m; ++k) needle += "abAB"[rng() % 2];
        // The start runs from 0 to n + 1, which covers both the end of the text and one position
        // past it.
        const size_t start = rng() % (n + 2);
        const size_t want = start > n ? std::string::npos : text.find(needle, start);
        ASSERT_EQ(zul_span_find(sp(text), sp(needle), start), want) << text << " / " << needle << " @" << start;
        ASSERT_EQ(zul_span_rfind(sp(text), sp(needle)), text.rfind(needle));
        std::string lower_text = text;
        for (char &c : lower_text) c = static_cast<char>(std::tolower(c));
        std::string upper_needle = needle;
        for (char &c : upper_needle) c = static_cast<char>(std::toupper(c));
        // The needle is built in lower case, so searching the lowered text for it gives the
        // case-insensitive answer, while the function under test gets the original text and a
        // raised needle.
        const size_t want_nocase = start > n ? std::string::npos : lower_text.find(needle, start);
        ASSERT_EQ(zul_span_find_nocase(sp(text), sp(upper_needle), start), want_nocase) << text << " / " << needle;
        ASSERT_EQ(zul_span_rfind_nocase(sp(text), sp(upper_needle)), lower_text.rfind(needle));
    }
}

TEST(SpanSearch, EdgeCases) {
    CleanError clean;
    const zul_span abc = sp("abc");
    // An empty needle matches at every start up to and including the length, but not beyond it.
    EXPECT_EQ(zul_span_find(abc, sp(""), 0), 0u);
    EXPECT_EQ(zul_span_find(abc, sp(""), 3), 3u);
    EXPECT_EQ(zul_span_find(abc, sp(""), 4), ZUL_SPAN_NPOS);
    EXPECT_EQ(zul_span_rfind(abc, sp("")), 3u);
    // Counting resumes after each match, so "aa" occurs twice in "aaaa" and not three times. An
    // empty needle counts as zero even though find accepts it.
    EXPECT_EQ(zul_span_count(sp("aaaa"), sp("aa")), 2u);
    EXPECT_EQ(zul_span_count(sp("aaaa"), sp("")), 0u);
    EXPECT_EQ(zul_span_count_nocase(sp("xAbyaBz"), sp("ab")), 2u);
    EXPECT_EQ(zul_span_find_any(sp("hello, world"), sp(" ,"), 0), 5u);
    EXPECT_EQ(zul_span_find_any(sp("hello, world"), sp("w"), 6), 7u);
    EXPECT_EQ(zul_span_find_any(sp("hello"), sp(""), 0), ZUL_SPAN_NPOS);
    EXPECT_TRUE(zul_span_contains_any(sp("a-b"), sp("+-")));
    EXPECT_TRUE(zul_span_contains_nocase(sp("Hello World"), sp("O W")));
    // The match starts at the second zero byte, index 3, which shows that the search goes by
    // length and does not stop at a zero.
    EXPECT_EQ(zul_span_find(sp(std::string("a\0b\0c", 5)), sp(std::string("\0c", 2)), 0), 3u);
    EXPECT_EQ(zul_last_error(), nullptr); // nothing found raises nothing
}

TEST(SpanCompare, OrderAndCase) {
    CleanError clean;
    EXPECT_EQ(zul_span_compare_nocase(sp("ABC"), sp("abd")), -1);
    EXPECT_EQ(zul_span_compare_nocase(sp("abc"), sp("ABC")), 0);
    EXPECT_EQ(zul_span_compare_nocase(sp("abcd"), sp("ABC")), 1);
    EXPECT_EQ(zul_span_compare(sp("ab"), sp("abc")), -1);
    EXPECT_GT(zul_span_compare(sp("\xff"), sp("a")), 0); // unsigned bytes
    // A null pointer is valid when the length is zero and compares equal to any empty text.
    EXPECT_EQ(zul_span_compare(zul_span{nullptr, 0}, sp("")), 0);
    EXPECT_TRUE(zul_span_equal_nocase(sp("MiXeD"), sp("mixed")));
    EXPECT_FALSE(zul_span_equal(sp("MiXeD"), sp("mixed")));
    EXPECT_TRUE(zul_span_starts_with(sp("prefix"), sp("")));
    EXPECT_TRUE(zul_span_ends_with(sp("file.TXT"), sp(".TXT")));
    EXPECT_TRUE(zul_span_ends_with_nocase(sp("file.TXT"), sp(".txt")));
    EXPECT_TRUE(zul_span_starts_with_nocase(sp("HTTP/1.1"), sp("http")));
    EXPECT_FALSE(zul_span_starts_with(sp("ab"), sp("abc")));
}

TEST(SpanSplit, SplitStripAndTrim) {
    CleanError clean;
    zul_span before{}, after{};
    EXPECT_TRUE(zul_span_split_once(sp("key=value=x"), sp("="), &before, &after));
    EXPECT_EQ(str(before), "key");
    EXPECT_EQ(str(after), "value=x");
    EXPECT_TRUE(zul_span_rsplit_once(sp("key=value=x"), sp("="), &before, &after));
    EXPECT_EQ(str(before), "key=value");
    EXPECT_EQ(str(after), "x");
    // When the separator is missing, before receives the whole text and after is reset to a null
    // span, so the results of the previous split do not remain.
    EXPECT_FALSE(zul_span_split_once(sp("novalue"), sp("="), &before, &after));
    EXPECT_EQ(str(before), "novalue");
    EXPECT_EQ(after.data, nullptr);
    EXPECT_EQ(after.len, 0u);

    zul_span rest{};
    EXPECT_TRUE(zul_span_strip_prefix(sp("--flag"), sp("--"), &rest));
    EXPECT_EQ(str(rest), "flag");
    // On a mismatch the remainder is the unchanged input, so callers can go on with it without
    // looking at the result.
    EXPECT_FALSE(zul_span_strip_suffix(sp("name.txt"), sp(".exe"), &rest));
    EXPECT_EQ(str(rest), "name.txt");
    EXPECT_TRUE(zul_span_strip_suffix(sp("name.exe"), sp(".exe"), nullptr));

    const std::string blank = " \t\r\n\v\f ";
    const zul_span t = zul_span_trim(sp(blank));
    // An all-blank text trims to an empty span at the end of the input. The pointer still lies
    // within the original text and is not null.
    EXPECT_EQ(t.data, blank.data() + blank.size());
    EXPECT_EQ(t.len, 0u);
    EXPECT_EQ(str(zul_span_trim(sp("  x y \n"))), "x y");
    EXPECT_EQ(str(zul_span_trim_start(sp("  x "))), "x ");
    EXPECT_EQ(str(zul_span_trim_end(sp("  x "))), "  x");
    EXPECT_EQ(str(zul_span_trim_any(sp("--==x=-"), sp("=-"))), "x");
    EXPECT_EQ(str(zul_span_trim_any(sp("--x"), sp(""))), "--x");
    // A count past the end is cut to what remains, and a start past the end gives an empty span;
    // neither is an error.
    EXPECT_EQ(str(zul_span_sub(sp("abcdef"), 2, 100)), "cdef");
    EXPECT_EQ(str(zul_span_sub(sp("abcdef"), 9, 1)), "");
    EXPECT_EQ(zul_span_sub(zul_span{nullptr, 0}, 1, 1).data, nullptr);
}

TEST(SpanBuild, OwnedTexts) {
    CleanError clean;
    EXPECT_EQ(take(zul_span_concat(sp("ab"), sp("cd"))), "abcd");
    const zul_span parts[] = {sp("a"), sp("b"), sp("c")};
    size_t len = 9;
    EXPECT_EQ(take(zul_span_join_len(sp(","), parts, 3, &len)), "a,b,c");
    EXPECT_EQ(len, 5u);
    // Joining nothing returns an owned empty text, which leaves null to mean failure alone and
    // still has to be freed.
    char *empty = zul_span_join(sp(","), nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(take(empty), "");
    EXPECT_EQ(take(zul_span_insert(sp("held"), 2, sp("LLOWOR"))), "heLLOWORld");
    EXPECT_EQ(take(zul_span_insert(sp("ab"), 99, sp("!"))), "ab!");
    EXPECT_EQ(take(zul_span_erase(sp("abcdef"), 1, 3)), "aef");
    EXPECT_EQ(take(zul_span_erase(sp("abcdef"), 4, 100)), "abcd");
    EXPECT_EQ(take(zul_span_repeat(sp("abc"), 4)), "abcabcabcabc");
    EXPECT_EQ(take(zul_span_repeat(sp("abc"), 0)), "");
    // Replacement goes left to right without overlap, so "aaaa" holds two matches. The length cell
    // receives the length of the result.
    EXPECT_EQ(take(zul_span_replace_all(sp("aaaa"), sp("aa"), sp("b"), &len)), "bb");
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(take(zul_span_replace_all(sp("a.b.c"), sp("."), sp("::"), nullptr)), "a::b::c");
    EXPECT_EQ(take(zul_span_replace_all(sp("abc"), sp(""), sp("x"), nullptr)), "abc");
    EXPECT_EQ(take(zul_span_to_lower(sp("MiXeD 123"))), "mixed 123");
    EXPECT_EQ(take(zul_span_to_upper(sp("MiXeD 123"))), "MIXED 123");
    EXPECT_EQ(take(zul_span_reverse(sp("abc"))), "cba");
    EXPECT_EQ(take(zul_span_remove_bytes(sp("a-b_c-d"), sp("-_"))), "abcd");
    // Five bytes of padding are split two left and three right, the odd one going right, and the
    // fill pattern starts afresh on each side.
    EXPECT_EQ(take(zul_span_pad_center(sp("ab"), 7, sp("xy"))), "xyabxyx");
    // An empty fill falls back to spaces.
    EXPECT_EQ(take(zul_span_pad_left(sp("ab"), 5, sp(""))), "   ab");
    EXPECT_EQ(take(zul_span_pad_right(sp("ab"), 6, sp("123"))), "ab1231");
    EXPECT_EQ(take(zul_span_pad_left(sp("abcdef"), 3, sp("-"))), "abcdef");
    EXPECT_EQ(zul_last_error(), nullptr);

    // Two bytes times 2^63 is 2^64, which wraps to zero in a 64-bit size_t, so the product has to
    // be checked before allocating.
    EXPECT_EQ(zul_span_repeat(sp("ab"), SIZE_MAX / 2 + 1), nullptr);
    expect_static(ZUL_OUT_OF_RANGE);
    EXPECT_EQ(zul_span_pad_left(sp("ab"), SIZE_MAX, sp("-")), nullptr);
    expect_static(ZUL_OUT_OF_RANGE);
    // The claimed length is far larger than the literal, so the sum must be refused before any
    // byte is read. The huge part count below likewise has to fail before the loop leaves the
    // three-element array.
    EXPECT_EQ(zul_span_concat(zul_span{"x", SIZE_MAX}, sp("y")), nullptr);
    expect_static(ZUL_OUT_OF_RANGE);
    EXPECT_EQ(zul_span_join(sp(","), parts, size_t{1} << 60), nullptr);
    expect_static(ZUL_OUT_OF_RANGE);
    const zul_span bad_parts[] = {sp("a"), zul_span{nullptr, 1}};
    EXPECT_EQ(zul_span_join(sp(","), bad_parts, 2), nullptr);
    expect_static(ZUL_INVALID_ARGUMENT);
    // The length cell is the len field of the second part. Writing the result there would change
    // an input of the same call, so the overlap is refused.
    zul_span with_cell[2] = {sp("a"), sp("b")};
    EXPECT_EQ(zul_span_join_len(sp(","), with_cell, 2, reinterpret_cast<size_t *>(&with_cell[1].len)), nullptr);
    expect_static(ZUL_INVALID_ARGUMENT);
}

TEST(SpanBuild, BufferForms) {
    CleanError clean;
    char text[] = "Hello";
    char out[8];
    // Five letters need six bytes with the terminator, so capacity 5 is one short.
    EXPECT_FALSE(zul_span_to_upper_into(sp(text), out, 5));
    expect_static(ZUL_OUT_OF_RANGE);
    // Working in place is allowed when source and destination start at the same address.
    EXPECT_TRUE(zul_span_to_upper_into(zul_span{text, 5}, text, 6));
    EXPECT_STREQ(text, "HELLO");
    EXPECT_TRUE(zul_span_to_lower_into(sp("ABC"), out, 4));
    EXPECT_STREQ(out, "abc");
    EXPECT_TRUE(zul_span_reverse_into(zul_span{text, 5}, text, 6));
    EXPECT_STREQ(text, "OLLEH");
    // The destination starts one byte into the source, so writing would overwrite bytes that are
    // still to be read. Such partial overlap is refused.
    EXPECT_FALSE(zul_span_reverse_into(zul_span{text, 4}, text + 1, 5));
    expect_static(ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_span_to_lower_into(sp("x"), nullptr, 4));
    expect_static(ZUL_INVALID_ARGUMENT);

    size_t kept = 99;
    // A null buffer with capacity zero measures: three of the five bytes are kept. The next call
    // has room for those three but not for the terminator, and still reports the count.
    EXPECT_TRUE(zul_span_remove_bytes_into(sp("a,b,c"), sp(","), nullptr, 0, &kept));
    EXPECT_EQ(kept, 3u);
    EXPECT_FALSE(zul_span_remove_bytes_into(sp("a,b,c"), sp(","), out, 3, &kept));
    EXPECT_EQ(kept, 3u);
    expect_static(ZUL_OUT_OF_RANGE);
    char csv[] = "a,b,c";
    EXPECT_TRUE(zul_span_remove_bytes_into(zul_span{csv, 5}, sp(","), csv, 6, &kept));
    EXPECT_STREQ(csv, "abc");
    EXPECT_FALSE(zul_span_remove_bytes_into(sp("abc"), sp(","), nullptr, 4, &kept));
    expect_static(ZUL_INVALID_ARGUMENT);
}

TEST(SpanArguments, NullPointerWithLengthIsRefusedEverywhere) {
    CleanError clean;
    const zul_span bad{nullptr, 3};
    const zul_span ok = sp("abc");
    zul_span a{}, b{};
    size_t n = 0;
    char buf[8];
    // The argument is evaluated before the body runs, so the error examined is the one that call
    // raised. Clearing it afterwards makes every line below prove its own refusal.
    const auto refused = [](bool failed) {
        EXPECT_TRUE(failed);
        expect_static(ZUL_INVALID_ARGUMENT);
    };
    refused(!zul_span_valid(bad));
    refused(zul_span_sub(bad, 0, 1).data == nullptr);
    refused(zul_span_trim(bad).data == nullptr);
    refused(zul_span_trim_any(ok, bad).data == nullptr);
    refused(!zul_span_equal(bad, ok));
    // The value returned for a refused comparison is 0, the same as for equal texts, so only the
    // last error tells the two apart. The same holds for the searches that return ZUL_SPAN_NPOS
    // and for the count of zero.
    refused(zul_span_compare(ok, bad) == 0);
    refused(zul_span_compare_nocase(bad, ok) == 0);
    refused(!zul_span_starts_with(bad, ok));
    refused(!zul_span_ends_with_nocase(ok, bad));
    refused(!zul_span_contains(bad, ok));
    refused(zul_span_find(bad, ok, 0) == ZUL_SPAN_NPOS);
    refused(zul_span_rfind_nocase(ok, bad) == ZUL_SPAN_NPOS);
    refused(zul_span_find_any(bad, ok, 0) == ZUL_SPAN_NPOS);
    refused(zul_span_count(bad, ok) == 0);
    refused(!zul_span_split_once(bad, ok, &a, &b));
    refused(!zul_span_strip_prefix(ok, bad, &a));
    refused(zul_span_concat(ok, bad) == nullptr);
    refused(zul_span_insert(bad, 0, ok) == nullptr);
    refused(zul_span_erase(bad, 0, 1) == nullptr);
    refused(zul_span_repeat(bad, 2) == nullptr);
    refused(zul_span_replace_all(ok, bad, ok, &n) == nullptr);
    refused(zul_span_to_lower(bad) == nullptr);
    refused(zul_span_reverse(bad) == nullptr);
    refused(zul_span_remove_bytes(ok, bad) == nullptr);
    refused(zul_span_pad_center(bad, 9, ok) == nullptr);
    refused(!zul_span_to_upper_into(bad, buf, 8));
    refused(!zul_span_remove_bytes_into(bad, ok, buf, 8, &n));
    EXPECT_EQ(a.data, nullptr); // outputs stay cleared
    EXPECT_EQ(b.len, 0u);
}

} // namespace
