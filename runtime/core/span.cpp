// Byte span operations: views, exact and ASCII case-insensitive comparison
// and search (memory scans for short needles, Horspool for long ones),
// splitting, trimming and the builders of exact-sized owned texts.
#include <cstring>
#include <initializer_list>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/span.h>

#include "ascii.h"

namespace {

// Searches, compares, trims and splits byte spans given as pointer and length, and builds new
// texts from them. The public functions refuse bad arguments by raising an error and returning a
// neutral result; the search helpers below them assume valid spans. Returned views point into the
// caller's bytes and own nothing, while builders work out the size first, fill one allocated block
// and hand it to the caller. Operations with output parameters or buffers compare address ranges
// beforehand, because an output lying on its input could change bytes still to be read. No state
// is shared between calls.
constexpr size_t kNpos = ZUL_SPAN_NPOS;
constexpr zul_span kEmpty{nullptr, 0};

// A null pointer is valid only with length 0, which is why code below tests the pointer before
// adding an offset to it.
inline bool valid(zul_span s) { return s.data || !s.len; }

inline unsigned char byte_at(const char *p, size_t i) { return static_cast<unsigned char>(p[i]); }

using zul::detail::ascii_lower;

inline bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Subtracts the lower address from the higher, so no end address is computed that could wrap. With
// a at 100 for 8 bytes and b at 104, 4 < 8 reports an overlap; b at 108 merely touches a and gives
// false. Null or empty ranges overlap nothing.
bool overlaps(const void *a, size_t a_len, const void *b, size_t b_len) {
    if (!a || !b || !a_len || !b_len) return false;
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x >= y ? x - y < b_len : y - x < a_len;
}

bool equal_nocase(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (ascii_lower(byte_at(a, i)) != ascii_lower(byte_at(b, i))) return false;
    return true;
}

inline bool same_bytes(const char *a, const char *b, size_t n, bool nocase) {
    // An empty valid span may hold a null pointer, which memcmp must not receive even for zero
    // bytes.
    return nocase ? equal_nocase(a, b, n) : (n == 0 || std::memcmp(a, b, n) == 0);
}

// 256 marks, one per byte value.
struct ByteSet {
    bool marked[256] = {};
    // The set's bytes are not read again once the marks exist. Duplicates mark the same entry, and
    // an empty set marks nothing.
    explicit ByteSet(zul_span set) {
        for (size_t i = 0; i < set.len; ++i) marked[byte_at(set.data, i)] = true;
    }
    bool has(char c) const { return marked[static_cast<unsigned char>(c)]; }
};

// ---- Searching over valid spans -------------------------------------------

size_t horspool(zul_span text, zul_span needle, size_t start, bool nocase) {
    // Needs 1 <= m <= n - start, which find_in has established; without it n - m or m - 1 could
    // wrap.
    const size_t n = text.len, m = needle.len;
    size_t shift[256];
    for (size_t &s : shift) s = m;
    // Stores the distance from a byte's last place in the needle to the needle's end. The final
    // byte is left out, so no shift is 0 and the search moves on. For "abcdefgh", a gets 7, g gets
    // 1 and h keeps the default 8.
    for (size_t i = 1; i < m; ++i) {
        const unsigned char c = byte_at(needle.data, i - 1);
        shift[nocase ? ascii_lower(c) : c] = m - i;
    }
    const unsigned char last = nocase ? ascii_lower(byte_at(needle.data, m - 1)) : byte_at(needle.data, m - 1);
    for (size_t p = start; p <= n - m;) {
        unsigned char c = byte_at(text.data, p + m - 1);
        if (nocase) c = ascii_lower(c);
        if (c == last && same_bytes(text.data + p, needle.data, m - 1, nocase)) return p;
        // Stops when the shift would carry p past n - m, the last possible start. Testing before
        // adding also keeps p from overflowing.
        if (n - m - p < shift[c]) break;
        p += shift[c];
    }
    return kNpos;
}

size_t find_in(zul_span text, zul_span needle, size_t start, bool nocase) {
    const size_t n = text.len, m = needle.len;
    if (start > n) return kNpos;
    // An empty needle matches wherever the search starts, even at the very end of the text.
    if (m == 0) return start;
    // Subtracting, once start <= n is known, avoids the sum start + m, which could wrap.
    if (n - start < m) return kNpos;
    if (m > 7) return horspool(text, needle, start, nocase);
    if (nocase) {
        for (size_t p = start; p <= n - m; ++p)
            if (equal_nocase(text.data + p, needle.data, m)) return p;
        return kNpos;
    }
    const size_t last_start = n - m;
    for (size_t p = start; p <= last_start;) {
        // The window ends at last_start, so a hit leaves room for the whole needle and the memcmp
        // below stays inside the text.
        const void *hit = std::memchr(text.data + p, needle.data[0], last_start - p + 1);
        if (!hit) return kNpos;
        const auto at = static_cast<size_t>(static_cast<const char *>(hit) - text.data);
        if (std::memcmp(text.data + at + 1, needle.data + 1, m - 1) == 0) return at;
        p = at + 1;
    }
    return kNpos;
}

size_t rfind_in(zul_span text, zul_span needle, bool nocase) {
    const size_t n = text.len, m = needle.len;
    if (m == 0) return n;
    if (n < m) return kNpos;
    // The decrement sits in the condition, so the body sees p from n - m down to 0 and the loop
    // ends although p is unsigned.
    for (size_t p = n - m + 1; p-- > 0;)
        if (same_bytes(text.data + p, needle.data, m, nocase)) return p;
    return kNpos;
}

size_t find_any_in(zul_span text, zul_span set, size_t start) {
    if (set.len == 0 || start > text.len) return kNpos;
    if (start == text.len) return kNpos;
    if (set.len == 1) {
        const void *hit = std::memchr(text.data + start, set.data[0], text.len - start);
        return hit ? static_cast<size_t>(static_cast<const char *>(hit) - text.data) : kNpos;
    }
    const ByteSet marks(set);
    for (size_t p = start; p < text.len; ++p)
        if (marks.has(text.data[p])) return p;
    return kNpos;
}

size_t count_in(zul_span text, zul_span needle, bool nocase) {
    // find_in would report an empty needle at the same place again and again, and the loop below
    // would not end.
    if (needle.len == 0) return 0;
    size_t count = 0;
    for (size_t p = 0;;) {
        const size_t at = find_in(text, needle, p, nocase);
        if (at == kNpos) return count;
        ++count;
        // Continues behind the match, so occurrences do not overlap: "aa" counts 2 in "aaaa", at 0
        // and 2.
        p = at + needle.len;
    }
}

// ---- Owned texts ------------------------------------------------------------

// A block for `len` bytes and the terminator; len may not be SIZE_MAX.
char *allocate_text(size_t len) {
    // Here len + 1 would wrap to 0 and the terminator would land outside the block.
    if (len == SIZE_MAX) {
        zul_raise_size_overflow();
        return nullptr;
    }
    auto *text = static_cast<char *>(zul_malloc(len + 1));
    if (text) text[len] = '\0';
    return text;
}

// Returns the position behind the copied bytes so that calls can be chained. It writes no
// terminator; allocate_text has already placed that.
inline char *put(char *p, zul_span s) {
    if (s.len) std::memcpy(p, s.data, s.len);
    return p + s.len;
}

// Fills len bytes with the pattern from its first byte, doubling the filled
// part with each copy.
void fill_pattern(char *dst, size_t len, zul_span pattern) {
    // The pattern may be empty only when len is 0, or the loop below would make no progress. pad
    // replaces an empty fill, and repeating an empty text asks for 0 bytes.
    if (!len) return;
    size_t filled = pattern.len < len ? pattern.len : len;
    std::memcpy(dst, pattern.data, filled);
    // For "ab" and 7 bytes, filled goes 2, 4, 7. Until the last copy it is a multiple of the
    // pattern's length, so each copy starts in step with the pattern.
    while (filled < len) {
        const size_t chunk = filled < len - filled ? filled : len - filled;
        std::memcpy(dst + filled, dst, chunk);
        filled += chunk;
    }
}

// a is taken by value, so sum may be the same variable: the join adds up its total this way. On
// overflow sum keeps its old value.
bool checked_add(size_t a, size_t b, size_t &sum) {
    if (a > SIZE_MAX - b) return false;
    sum = a + b;
    return true;
}

char *refuse_text() {
    zul_raise_invalid_argument();
    return nullptr;
}

char *copy_mapped(zul_span text, unsigned char (*map)(unsigned char)) {
    if (!valid(text)) return refuse_text();
    char *copy = zul_strndup(text.data, text.len);
    if (copy)
        for (size_t i = 0; i < text.len; ++i) copy[i] = static_cast<char>(map(byte_at(copy, i)));
    return copy;
}

unsigned char to_lower_byte(unsigned char c) { return ascii_lower(c); }
// In ASCII a small letter lies 32 above its capital: 'a' is 97, 'A' is 65. Bytes from 128 up pass
// through unchanged.
unsigned char to_upper_byte(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

void reverse_bytes(char *p, size_t n) {
    // j is one past the right-hand byte, so n = 0 needs no guard. With n = 5 the swaps are 0-4 and
    // 1-3, and the middle byte stays.
    for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
        const char t = p[i];
        p[i] = p[j - 1];
        p[j - 1] = t;
    }
}

// The checks of the buffer forms of mapping and reversal.
bool check_into(zul_span text, const char *buffer, size_t capacity) {
    if (!valid(text) || !buffer) {
        zul_raise_invalid_argument();
        return false;
    }
    if (text.len == SIZE_MAX) {
        zul_raise_size_overflow();
        return false;
    }
    // The terminator takes a byte too: a text of 5 needs a capacity of at least 6.
    if (capacity <= text.len) {
        zul_raise_index();
        return false;
    }
    // The same start is allowed, since mapping and reversal work in place. A shifted overlap is
    // refused, as a write could hit text not yet read.
    if (buffer != text.data && overlaps(buffer, text.len + 1, text.data, text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    return true;
}

bool map_into(zul_span text, char *buffer, size_t capacity, unsigned char (*map)(unsigned char)) {
    if (!check_into(text, buffer, capacity)) return false;
    for (size_t i = 0; i < text.len; ++i) buffer[i] = static_cast<char>(map(byte_at(text.data, i)));
    buffer[text.len] = '\0';
    return true;
}

enum class Side { Left, Right, Center };

char *pad(zul_span text, size_t width, zul_span fill, Side side) {
    if (!valid(text) || !valid(fill)) return refuse_text();
    if (fill.len == 0) fill = zul_span{" ", 1};
    // Padding does not shorten: a text that already fills the width is copied whole.
    if (text.len >= width) return zul_strndup(text.data, text.len);
    char *out = allocate_text(width);
    if (!out) return nullptr;
    const size_t d = width - text.len;
    // Side names where the fill goes, not the text. When centring, an odd byte goes to the right:
    // "abc" at width 8 has d = 5, with 2 bytes before and 3 after.
    const size_t before = side == Side::Left ? d : side == Side::Right ? 0 : d / 2;
    fill_pattern(out, before, fill);
    put(out + before, text);
    // The right-hand fill starts again at the pattern's first byte instead of carrying on from the
    // left-hand part.
    fill_pattern(out + before + text.len, d - before, fill);
    return out;
}

// The output checks of the split and strip operations: no output may overlap
// an input or another output.
bool check_outputs(zul_span a, zul_span b, zul_span *first, zul_span *second) {
    const size_t size = sizeof(zul_span);
    // The inputs are passed by value, so an output may be the very variable that held the text.
    // What is refused is writing over the bytes it points to. Null outputs are skipped.
    for (zul_span *out : {first, second}) {
        if (out && (overlaps(out, size, a.data, a.len) || overlaps(out, size, b.data, b.len))) return false;
    }
    return !(first && second && overlaps(first, size, second, size));
}

bool split(zul_span text, zul_span separator, zul_span *before, zul_span *after, bool from_right) {
    // Must come before the outputs are cleared, since clearing one that lies on the text would
    // destroy it. After this refusal the outputs are untouched; after the later one they are
    // empty.
    if (!check_outputs(text, separator, before, after)) {
        zul_raise_invalid_argument();
        return false;
    }
    if (before) *before = kEmpty;
    if (after) *after = kEmpty;
    if (!valid(text) || !valid(separator)) {
        zul_raise_invalid_argument();
        return false;
    }
    // An empty separator is found at 0 from the left and at text.len from the right, so one part
    // is empty and the other is the whole text.
    const size_t at = from_right ? rfind_in(text, separator, false) : find_in(text, separator, 0, false);
    // Without a separator the whole text counts as the part before it and the other part stays
    // empty. The result is false, but no error is raised.
    if (at == kNpos) {
        if (before) *before = text;
        return false;
    }
    // For "a=b=c" and "=", the search from the left gives at = 1 and the parts "a" and "b=c"; from
    // the right it gives 3, "a=b" and "c".
    if (before) *before = zul_span{text.data, at};
    const size_t rest = at + separator.len;
    if (after) *after = zul_span{text.data ? text.data + rest : nullptr, text.len - rest};
    return true;
}

} // namespace

// ---- Views -------------------------------------------------------------------

zul_span zul_span_make(const char *data, size_t len) { return zul_span{data, len}; }

bool zul_span_valid(zul_span span) {
    if (valid(span)) return true;
    zul_raise_invalid_argument();
    return false;
}

zul_span zul_span_sub(zul_span span, size_t start, size_t count) {
    if (!zul_span_valid(span)) return kEmpty;
    // Values out of range are clamped, not refused. In a span of 5, start 3 and count 10 give 2
    // bytes, and start 9 gives an empty view at the end.
    const size_t from = start < span.len ? start : span.len;
    const size_t left = span.len - from;
    return zul_span{span.data ? span.data + from : nullptr, count < left ? count : left};
}

namespace {

// A text that is dropped whole leaves an empty view pointing to its end, not a null one.
template <typename Drop> zul_span trim_start_by(zul_span s, Drop drop) {
    size_t i = 0;
    while (i < s.len && drop(s.data[i])) ++i;
    return zul_span{s.data ? s.data + i : nullptr, s.len - i};
}

template <typename Drop> zul_span trim_end_by(zul_span s, Drop drop) {
    size_t n = s.len;
    while (n > 0 && drop(s.data[n - 1])) --n;
    return zul_span{s.data, n};
}

auto space() {
    return [](char c) { return is_space(static_cast<unsigned char>(c)); };
}

} // namespace

zul_span zul_span_trim_start(zul_span span) {
    if (!zul_span_valid(span)) return kEmpty;
    return trim_start_by(span, space());
}

zul_span zul_span_trim_end(zul_span span) {
    if (!zul_span_valid(span)) return kEmpty;
    return trim_end_by(span, space());
}

zul_span zul_span_trim(zul_span span) {
    if (!zul_span_valid(span)) return kEmpty;
    // The start is trimmed first, so a text of nothing but spaces is already empty when
    // trim_end_by sees it.
    return trim_end_by(trim_start_by(span, space()), space());
}

zul_span zul_span_trim_start_any(zul_span span, zul_span set) {
    if (!valid(span) || !valid(set)) {
        zul_raise_invalid_argument();
        return kEmpty;
    }
    // With an empty set there is nothing to drop and the span comes back unchanged.
    const ByteSet marks(set);
    return trim_start_by(span, [&marks](char c) { return marks.has(c); });
}

zul_span zul_span_trim_end_any(zul_span span, zul_span set) {
    if (!valid(span) || !valid(set)) {
        zul_raise_invalid_argument();
        return kEmpty;
    }
    const ByteSet marks(set);
    return trim_end_by(span, [&marks](char c) { return marks.has(c); });
}

zul_span zul_span_trim_any(zul_span span, zul_span set) {
    if (!valid(span) || !valid(set)) {
        zul_raise_invalid_argument();
        return kEmpty;
    }
    const ByteSet marks(set);
    const auto drop = [&marks](char c) { return marks.has(c); };
    return trim_end_by(trim_start_by(span, drop), drop);
}

// ---- Comparisons and tests ---------------------------------------------------

namespace {

bool both_valid(zul_span a, zul_span b) {
    if (valid(a) && valid(b)) return true;
    zul_raise_invalid_argument();
    return false;
}

} // namespace

// A mismatch and an invalid argument both give false; only the raised error tells them apart.
bool zul_span_equal(zul_span a, zul_span b) {
    return both_valid(a, b) && a.len == b.len && same_bytes(a.data, b.data, a.len, false);
}

bool zul_span_equal_nocase(zul_span a, zul_span b) {
    return both_valid(a, b) && a.len == b.len && equal_nocase(a.data, b.data, a.len);
}

// Orders by unsigned byte value, then by length, so "ab" comes before "abc". Use only the sign of
// the result, since memcmp's value is passed on as it is. Invalid spans give 0, the same as
// equality, besides raising an error.
int zul_span_compare(zul_span a, zul_span b) {
    if (!both_valid(a, b)) return 0;
    const size_t n = a.len < b.len ? a.len : b.len;
    if (n) {
        const int r = std::memcmp(a.data, b.data, n);
        if (r) return r;
    }
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

int zul_span_compare_nocase(zul_span a, zul_span b) {
    if (!both_valid(a, b)) return 0;
    const size_t n = a.len < b.len ? a.len : b.len;
    for (size_t i = 0; i < n; ++i) {
        // Order follows the lower-case forms, which matters for bytes between the two alphabets:
        // '_' (95) sorts before 'Z', taken here as 'z' (122), though zul_span_compare puts 'Z'
        // (90) first.
        const unsigned char x = ascii_lower(byte_at(a.data, i)), y = ascii_lower(byte_at(b.data, i));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

bool zul_span_starts_with(zul_span text, zul_span prefix) {
    return both_valid(text, prefix) && prefix.len <= text.len && same_bytes(text.data, prefix.data, prefix.len, false);
}

bool zul_span_ends_with(zul_span text, zul_span suffix) {
    // The length test must come first, as text.len - suffix.len would wrap for a longer suffix.
    return both_valid(text, suffix) && suffix.len <= text.len &&
           same_bytes(text.data + (text.len - suffix.len), suffix.data, suffix.len, false);
}

bool zul_span_starts_with_nocase(zul_span text, zul_span prefix) {
    return both_valid(text, prefix) && prefix.len <= text.len && equal_nocase(text.data, prefix.data, prefix.len);
}

bool zul_span_ends_with_nocase(zul_span text, zul_span suffix) {
    return both_valid(text, suffix) && suffix.len <= text.len &&
           equal_nocase(text.data + (text.len - suffix.len), suffix.data, suffix.len);
}

// An empty needle is contained in every valid text, because the search finds it at 0.
bool zul_span_contains(zul_span text, zul_span needle) { return zul_span_find(text, needle, 0) != kNpos; }

bool zul_span_contains_nocase(zul_span text, zul_span needle) { return zul_span_find_nocase(text, needle, 0) != kNpos; }

// Unlike an empty needle, an empty set gives false: there is no byte to look for.
bool zul_span_contains_any(zul_span text, zul_span set) { return zul_span_find_any(text, set, 0) != kNpos; }

// ---- Searching ---------------------------------------------------------------

size_t zul_span_find(zul_span text, zul_span needle, size_t start) {
    // The offset counts from the beginning of text, also when start is not 0. A start past the end
    // gives kNpos without raising an error.
    return both_valid(text, needle) ? find_in(text, needle, start, false) : kNpos;
}

size_t zul_span_find_nocase(zul_span text, zul_span needle, size_t start) {
    return both_valid(text, needle) ? find_in(text, needle, start, true) : kNpos;
}

size_t zul_span_rfind(zul_span text, zul_span needle) {
    return both_valid(text, needle) ? rfind_in(text, needle, false) : kNpos;
}

size_t zul_span_rfind_nocase(zul_span text, zul_span needle) {
    return both_valid(text, needle) ? rfind_in(text, needle, true) : kNpos;
}

size_t zul_span_find_any(zul_span text, zul_span set, size_t start) {
    return both_valid(text, set) ? find_any_in(text, set, start) : kNpos;
}

size_t zul_span_count(zul_span text, zul_span needle) {
    return both_valid(text, needle) ? count_in(text, needle, false) : 0;
}

size_t zul_span_count_nocase(zul_span text, zul_span needle) {
    return both_valid(text, needle) ? count_in(text, needle, true) : 0;
}

// ---- Splitting and stripping -------------------------------------------------

bool zul_span_split_once(zul_span text, zul_span separator, zul_span *before, zul_span *after) {
    return split(text, separator, before, after, false);
}

bool zul_span_rsplit_once(zul_span text, zul_span separator, zul_span *before, zul_span *after) {
    return split(text, separator, before, after, true);
}

bool zul_span_strip_prefix(zul_span text, zul_span prefix, zul_span *rest) {
    if (!check_outputs(text, prefix, rest, nullptr)) {
        zul_raise_invalid_argument();
        return false;
    }
    if (rest) *rest = kEmpty;
    if (!both_valid(text, prefix)) return false;
    const bool found = prefix.len <= text.len && same_bytes(text.data, prefix.data, prefix.len, false);
    // Without the prefix, rest receives the whole text, so a caller can go on with rest either
    // way. A null rest turns the call into a mere test.
    if (rest) *rest = found ? zul_span{text.data ? text.data + prefix.len : nullptr, text.len - prefix.len} : text;
    return found;
}

bool zul_span_strip_suffix(zul_span text, zul_span suffix, zul_span *rest) {
    if (!check_outputs(text, suffix, rest, nullptr)) {
        zul_raise_invalid_argument();
        return false;
    }
    if (rest) *rest = kEmpty;
    if (!both_valid(text, suffix)) return false;
    const bool found =
        suffix.len <= text.len && same_bytes(text.data + (text.len - suffix.len), suffix.data, suffix.len, false);
    // Only the length shrinks: "main.cpp" without ".cpp" is the same pointer with 4 bytes.
    if (rest) *rest = found ? zul_span{text.data, text.len - suffix.len} : text;
    return found;
}

// ---- Builders ----------------------------------------------------------------

char *zul_span_concat(zul_span first, zul_span second) {
    if (!valid(first) || !valid(second)) return refuse_text();
    size_t total = 0;
    if (!checked_add(first.len, second.len, total)) {
        zul_raise_size_overflow();
        return nullptr;
    }
    char *out = allocate_text(total);
    if (out) put(put(out, first), second);
    return out;
}

char *zul_span_join(zul_span separator, const zul_span *items, size_t count) {
    return zul_span_join_len(separator, items, count, nullptr);
}

char *zul_span_join_len(zul_span separator, const zul_span *items, size_t count, size_t *out_len) {
    // With spans of 16 bytes, 2^60 of them would take 2^64 bytes. Below this limit count * sizeof
    // *items does not wrap.
    constexpr size_t kMaxCount = size_t{1} << 60;
    if (out_len) {
        const size_t cell = sizeof *out_len;
        bool overlap = overlaps(out_len, cell, separator.data, separator.len);
        if (items && count < kMaxCount) {
            overlap = overlap || overlaps(out_len, cell, items, count * sizeof *items);
            // The bytes behind the items matter as well: *out_len is zeroed before they are
            // copied, which would alter a text it lies on.
            for (size_t i = 0; i < count && !overlap; ++i)
                overlap = overlaps(out_len, cell, items[i].data, items[i].len);
        }
        if (overlap) return refuse_text();
        *out_len = 0;
    }
    if (count >= kMaxCount) {
        zul_raise_size_overflow();
        return nullptr;
    }
    if (!valid(separator) || (!items && count)) return refuse_text();
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!valid(items[i])) return refuse_text();
        // A separator is added for each item but the first. Items of 2, 3 and 4 bytes with a
        // separator of 2 make 9 + 4 = 13.
        if (!checked_add(total, items[i].len, total) || (i && !checked_add(total, separator.len, total))) {
            zul_raise_size_overflow();
            return nullptr;
        }
    }
    char *out = allocate_text(total);
    if (!out) return nullptr;
    char *p = out;
    for (size_t i = 0; i < count; ++i) {
        if (i) p = put(p, separator);
        p = put(p, items[i]);
    }
    // Written last, so a failure after the overlap check leaves the 0 stored above.
    if (out_len) *out_len = total;
    return out;
}

char *zul_span_insert(zul_span text, size_t position, zul_span insertion) {
    if (!valid(text) || !valid(insertion)) return refuse_text();
    size_t total = 0;
    if (!checked_add(text.len, insertion.len, total)) {
        zul_raise_size_overflow();
        return nullptr;
    }
    char *out = allocate_text(total);
    if (!out) return nullptr;
    // A position past the end is clamped, which turns the insertion into an append.
    const size_t at = position < text.len ? position : text.len;
    char *p = put(out, zul_span{text.data, at});
    p = put(p, insertion);
    put(p, zul_span{text.data ? text.data + at : nullptr, text.len - at});
    return out;
}

char *zul_span_erase(zul_span text, size_t start, size_t count) {
    if (!valid(text)) return refuse_text();
    const size_t from = start < text.len ? start : text.len;
    // Comparing with what is left avoids the sum start + count, which could wrap. For 10 bytes,
    // start 8 and count 5 remove 2.
    const size_t gone = count < text.len - from ? count : text.len - from;
    char *out = allocate_text(text.len - gone);
    if (!out) return nullptr;
    char *p = put(out, zul_span{text.data, from});
    put(p, zul_span{text.data ? text.data + from + gone : nullptr, text.len - from - gone});
    return out;
}

char *zul_span_repeat(zul_span text, size_t times) {
    if (!valid(text)) return refuse_text();
    // The division shows whether the product would wrap before it is formed, and the test of
    // text.len keeps the divisor from being 0.
    if (text.len && times > SIZE_MAX / text.len) {
        zul_raise_size_overflow();
        return nullptr;
    }
    const size_t total = text.len * times;
    char *out = allocate_text(total);
    if (out) fill_pattern(out, total, text);
    return out;
}

char *zul_span_replace_all(zul_span text, zul_span needle, zul_span replacement, size_t *out_len) {
    if (out_len) {
        const size_t cell = sizeof *out_len;
        if (overlaps(out_len, cell, text.data, text.len) || overlaps(out_len, cell, needle.data, needle.len) ||
            overlaps(out_len, cell, replacement.data, replacement.len))
            return refuse_text();
        *out_len = 0;
    }
    if (!valid(text) || !valid(needle) || !valid(replacement)) return refuse_text();
    const size_t n = text.len, m = needle.len, r = replacement.len;
    if (m == 0) {
        // An empty needle replaces nothing, so the result is a plain copy.
        char *copy = zul_strndup(text.data, n);
        if (copy && out_len) *out_len = n;
        return copy;
    }
    const size_t k = count_in(text, needle, false);
    size_t total;
    if (r > m) {
        // Asks whether k * (r - m) exceeds the room left above n, by division so that the test
        // itself cannot overflow. Testing k first avoids dividing by 0.
        if (k && (r - m > (SIZE_MAX - n) / k)) {
            zul_raise_size_overflow();
            return nullptr;
        }
        // Replacing "," by "; " in "a,b,c" has n = 5, k = 2 and r - m = 1, so total is 7.
        total = n + k * (r - m);
    } else {
        total = n - k * (m - r); // every occurrence lies inside the text
    }
    char *out = allocate_text(total);
    if (!out) return nullptr;
    char *p = out;
    size_t from = 0;
    for (size_t i = 0; i < k; ++i) {
        // Repeats the walk of count_in, from the end of one match to the next, and so finds the
        // same k places; kNpos cannot occur. If the two walks differed, the copies would no longer
        // fit the block sized from k.
        const size_t at = find_in(text, needle, from, false);
        p = put(p, zul_span{text.data + from, at - from});
        p = put(p, replacement);
        from = at + m;
    }
    put(p, zul_span{text.data + from, n - from});
    if (out_len) *out_len = total;
    return out;
}

char *zul_span_to_lower(zul_span text) { return copy_mapped(text, to_lower_byte); }

char *zul_span_to_upper(zul_span text) { return copy_mapped(text, to_upper_byte); }

char *zul_span_reverse(zul_span text) {
    if (!valid(text)) return refuse_text();
    char *copy = zul_strndup(text.data, text.len);
    if (copy) reverse_bytes(copy, text.len);
    return copy;
}

char *zul_span_remove_bytes(zul_span text, zul_span set) {
    if (!valid(text) || !valid(set)) return refuse_text();
    if (text.len == SIZE_MAX) {
        zul_raise_size_overflow();
        return nullptr;
    }
    const ByteSet marks(set);
    size_t kept = 0;
    // Counts with the same marks that the copying loop uses, so the block has exactly the size
    // that loop fills.
    for (size_t i = 0; i < text.len; ++i)
        if (!marks.has(text.data[i])) ++kept;
    char *out = allocate_text(kept);
    if (!out) return nullptr;
    char *p = out;
    for (size_t i = 0; i < text.len; ++i)
        if (!marks.has(text.data[i])) *p++ = text.data[i];
    return out;
}

char *zul_span_pad_left(zul_span text, size_t width, zul_span fill) { return pad(text, width, fill, Side::Left); }

char *zul_span_pad_right(zul_span text, size_t width, zul_span fill) { return pad(text, width, fill, Side::Right); }

char *zul_span_pad_center(zul_span text, size_t width, zul_span fill) { return pad(text, width, fill, Side::Center); }

// ---- Into a caller's buffer --------------------------------------------------

bool zul_span_to_lower_into(zul_span text, char *buffer, size_t capacity) {
    return map_into(text, buffer, capacity, to_lower_byte);
}

bool zul_span_to_upper_into(zul_span text, char *buffer, size_t capacity) {
    return map_into(text, buffer, capacity, to_upper_byte);
}

bool zul_span_reverse_into(zul_span text, char *buffer, size_t capacity) {
    if (!check_into(text, buffer, capacity)) return false;
    // buffer may be the text itself, and memcpy does not permit overlapping ranges.
    if (text.len) std::memmove(buffer, text.data, text.len);
    reverse_bytes(buffer, text.len);
    buffer[text.len] = '\0';
    return true;
}

bool zul_span_remove_bytes_into(zul_span text, zul_span set, char *buffer, size_t capacity, size_t *out_len) {
    if (!out_len || (!buffer && capacity) || !valid(text) || !valid(set) ||
        overlaps(out_len, sizeof *out_len, text.data, text.len) ||
        overlaps(out_len, sizeof *out_len, set.data, set.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    // The set is not read after this line, so buffer may overlap it.
    const ByteSet marks(set);
    size_t kept = 0;
    for (size_t i = 0; i < text.len; ++i)
        if (!marks.has(text.data[i])) ++kept;
    // A null buffer asks for the size. kept leaves out the terminator, so the caller must then
    // provide kept + 1 bytes: "a-b-c" without "-" reports 3 and needs 4.
    if (!buffer) {
        *out_len = kept;
        return true;
    }
    // Waits until now because the range to be written, the kept bytes and a terminator, is known
    // only after the count.
    if (overlaps(out_len, sizeof *out_len, buffer, kept + 1)) {
        zul_raise_invalid_argument();
        return false;
    }
    // The length is reported on this failure too, so the caller can come back with a buffer of
    // kept + 1 bytes.
    if (kept >= capacity) {
        *out_len = kept;
        zul_raise_index();
        return false;
    }
    if (buffer != text.data && overlaps(buffer, kept + 1, text.data, text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    // Compacting forwards is safe in place: the write position never passes
    // the read position.
    size_t w = 0;
    for (size_t i = 0; i < text.len; ++i)
        if (!marks.has(text.data[i])) buffer[w++] = text.data[i];
    // Must follow the loop: when working in place, this position may hold text that the loop has
    // yet to read.
    buffer[kept] = '\0';
    *out_len = kept;
    return true;
}
