// Integer text in bases 2 to 36 (strict parsing with optional prefix and
// separators, writing with sign and prefix) and the buffer and owned-string
// forms shared with the double writer.
#include <cstring>

#include <zul/memory.h>
#include <zul/number.h>

#include "internal.h"
#include "number_internal.h"

// Turns 64-bit integers into text and back, and hands out the text that write_double makes for
// doubles. Both integer parsers share parse_integer, which yields a magnitude and a sign, and they
// store a result only once it succeeds. The writers check their arguments, render into a stack
// array, then pass text and length either to deliver, which fills the caller's buffer, or to
// owned, which allocates a copy. Failed checks raise an error and come back as false or null.
void zul::detail::raise_number(zul_code code, uint32_t reason, const char *operation, const char *message) {
    raise_in("zul.number", code, reason, operation, message);
}

namespace {

using zul::detail::raise_number;

// Always returns false, so a check can raise and leave in a single return statement.
bool fail(zul_code code, uint32_t reason, const char *operation, const char *message) {
    raise_number(code, reason, operation, message);
    return false;
}

inline bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Larger than any accepted base, so the one test d >= base turns away both non-digits and digits
// too big for the base.
constexpr uint8_t kNoDigit = 0xFF;

// Indexed by byte value, so a char must be cast to unsigned char first. Both letter cases map to
// 10 to 35: 'f' and 'F' give 15.
constexpr struct DigitTable {
    uint8_t value[256];
    constexpr DigitTable() : value{} {
        for (auto &v : value) v = kNoDigit;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
    }
} kDigits;

// Reads the magnitude and sign; the caller applies them.
bool parse_integer(zul_span text, uint32_t base, uint32_t flags, bool is_signed, uint64_t &magnitude, bool &negative) {
    const char *op = is_signed ? "int-parse" : "uint-parse";
    if (flags >= 8) return fail(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, op, "invalid integer parse flags");
    const char *p = text.data;
    const char *end = p + text.len;
    if (flags & ZUL_PARSE_TRIM) {
        while (p < end && is_space(*p)) ++p;
        while (end > p && is_space(end[-1])) --end;
    }
    // Also stops a null span of length zero, and text that was all spaces, before *p is read.
    if (p == end)
        return fail(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, op,
                    is_signed ? "signed integer text is empty" : "unsigned integer text is empty");
    negative = false;
    if (*p == '+' || *p == '-') {
        // Any sign is refused here, even in "+5" or "-0".
        if (!is_signed) return fail(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, op, "unsigned integer text cannot contain a sign");
        negative = *p++ == '-';
    }
    // Zero passes because it means that the prefix decides, or decimal without one. The sign is
    // already consumed, so "-0x1f" is accepted while "0x-1f" fails at the digit lookup.
    if (base == 1 || base > 36)
        return fail(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, op, "integer parse base must be zero or between 2 and 36");
    // The length test keeps p[1] inside the text; a lone "0" goes on as an ordinary digit.
    if ((flags & ZUL_PARSE_PREFIX) && end - p >= 2 && p[0] == '0') {
        // Setting bit 0x20 folds upper case to lower, so "0X" works like "0x".
        const char letter = static_cast<char>(p[1] | 0x20);
        const uint32_t prefixed = letter == 'b' ? 2 : letter == 'o' ? 8 : letter == 'x' ? 16 : 0;
        if (prefixed) {
            if (base != 0 && base != prefixed)
                return fail(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, op, "integer prefix does not match the requested base");
            base = prefixed;
            p += 2;
        }
    }
    // A leading zero alone does not select octal: "010" with base 0 is ten.
    if (base == 0) base = 10;
    // A negative value may reach 2^63, one more than a positive one, because INT64_MIN has no
    // positive counterpart.
    const uint64_t limit = !is_signed ? UINT64_MAX : negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    // value * base + d <= limit  <=>  value < cutoff, or value == cutoff and d <= cutlim
    const uint64_t cutoff = limit / base;
    const uint64_t cutlim = limit % base;
    const bool separators = flags & ZUL_PARSE_SEPARATORS;
    uint64_t value = 0;
    bool any_digit = false, after_separator = false;
    for (; p < end; ++p) {
        // Without the flag, '_' falls through to the table and is refused as a non-digit. With it,
        // "_1" and "1__0" fail here, and "1_" fails after the loop.
        if (*p == '_' && separators) {
            if (!any_digit || after_separator)
                return fail(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, op, "integer separator must appear between digits");
            after_separator = true;
            continue;
        }
        const uint8_t d = kDigits.value[static_cast<unsigned char>(*p)];
        if (d >= base) return fail(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, op, "integer text contains a digit outside its base");
        // Tested before the multiplication, so value never wraps. For unsigned base 10, cutoff is
        // 1844674407370955161 and cutlim is 5: at that cutoff a final 5 fits and a 6 is out of
        // range.
        if (value > cutoff || (value == cutoff && d > cutlim))
            return fail(ZUL_OUT_OF_RANGE, ZUL_NUMBER_RANGE, op, "integer text is outside the destination range");
        value = value * base + d;
        any_digit = true;
        after_separator = false;
    }
    // Catches text with nothing after its sign or prefix, such as "+" or "0x".
    if (!any_digit || after_separator)
        return fail(ZUL_PROTOCOL, ZUL_NUMBER_TEXT, op, "integer text does not end with a digit");
    magnitude = value;
    return true;
}

// The pair for n starts at offset 2n: 42 is at offset 84.
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";
constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Sign, 64 binary digits and a two-byte prefix, with room to spare.
constexpr size_t kIntegerTextMax = 72;

// Has to pass before write_integer runs, which divides by base, indexes 36-character tables and
// knows prefix letters for three bases only.
bool check_write_flags(uint32_t base, uint32_t flags, const char *op) {
    if (flags >= 8) return fail(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, op, "invalid integer write flags");
    if (base < 2 || base > 36)
        return fail(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, op, "integer output base must be between 2 and 36");
    if ((flags & ZUL_WRITE_PREFIX) && base != 2 && base != 8 && base != 16)
        return fail(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, op, "integer prefix is only defined for base 2, 8 or 16");
    return true;
}

// Writes sign, prefix and digits into out and returns the length.
size_t write_integer(uint64_t magnitude, bool negative, uint32_t base, uint32_t flags, char *out) {
    char text[kIntegerTextMax];
    char *const end = text + sizeof text;
    // Digits come out lowest first, so the text is built backwards from the end; prefix and sign
    // therefore follow the digits in code but precede them in the result.
    char *p = end;
    if (base == 10) {
        // Two digits per division: 12345 stores "45", then "23", and leaves 1 for the single-digit
        // branch, which also writes "0" for zero.
        while (magnitude >= 100) {
            p -= 2;
            std::memcpy(p, kDigitPairs + (magnitude % 100) * 2, 2);
            magnitude /= 100;
        }
        if (magnitude >= 10) {
            p -= 2;
            std::memcpy(p, kDigitPairs + magnitude * 2, 2);
        } else {
            *--p = static_cast<char>('0' + magnitude);
        }
    } else {
        const char *digits = (flags & ZUL_WRITE_UPPER) ? kUpperDigits : kLowerDigits;
        // The body runs once even for zero, which gives "0" instead of no digits.
        do {
            *--p = digits[magnitude % base];
            magnitude /= base;
        } while (magnitude);
    }
    if (flags & ZUL_WRITE_PREFIX) {
        // ZUL_WRITE_UPPER changes the prefix letter as well as the digits: 31 in base 16 becomes
        // "0X1F".
        const char letter = base == 2 ? 'b' : base == 8 ? 'o' : 'x';
        *--p = (flags & ZUL_WRITE_UPPER) ? static_cast<char>(letter - 32) : letter;
        *--p = '0';
    }
    if (negative) {
        *--p = '-';
    } else if (flags & ZUL_WRITE_PLUS) {
        *--p = '+';
    }
    const auto len = static_cast<size_t>(end - p);
    std::memcpy(out, p, len);
    return len;
}

// Subtracting the lower address from the higher avoids computing an end address that could wrap.
// With a at 100 and b at 96 for 8 bytes, 4 < 8 reports an overlap. Empty or null ranges never
// overlap.
bool overlaps(const void *a, size_t a_len, const void *b, size_t b_len) {
    if (!a || !b || !a_len || !b_len) return false;
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x >= y ? x - y < b_len : y - x < a_len;
}

bool check_output(const char *buffer, size_t capacity, const size_t *out_len) {
    // A null buffer is accepted only with capacity zero, as a request for the length. out_len may
    // not lie inside the buffer, since deliver writes both.
    if (!out_len || (!buffer && capacity) || overlaps(buffer, capacity, out_len, sizeof *out_len)) {
        zul_raise_invalid_argument();
        return false;
    }
    return true;
}

// Stores the length before testing the capacity, so a caller whose buffer is too small still
// learns the size. The length leaves out the terminator: "255" reports 3 and needs a capacity of
// 4. On failure the buffer is left untouched.
bool deliver(const char *text, size_t len, char *buffer, size_t capacity, size_t *out_len) {
    *out_len = len;
    if (!buffer) return true;
    if (len >= capacity) {
        zul_raise_index();
        return false;
    }
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return true;
}

// Copies len bytes and adds the terminator; the caller takes over the allocation. A failed
// allocation is passed on as null.
char *owned(const char *text, size_t len) {
    auto *copy = static_cast<char *>(zul_malloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

uint64_t magnitude_of(int64_t value) {
    // Correct for the most negative value too: unsigned negation wraps.
    return value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

bool check_double_flags(uint32_t flags) {
    if (flags > 1)
        return fail(ZUL_INVALID_VALUE, ZUL_NUMBER_ARGUMENT, "num-write", "invalid floating-point write flags");
    return true;
}

} // namespace

bool zul_parse_int(zul_span text, uint32_t base, uint32_t flags, int64_t *out) {
    if (!out || (!text.data && text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    uint64_t magnitude = 0;
    bool negative = false;
    // parse_integer has already limited the magnitude to the range for its sign. For INT64_MIN it
    // is 2^63, and negating that as unsigned gives the same bits, which the cast turns into the
    // right value.
    if (!parse_integer(text, base, flags, true, magnitude, negative)) return false;
    *out = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool zul_parse_uint(zul_span text, uint32_t base, uint32_t flags, uint64_t *out) {
    if (!out || (!text.data && text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    uint64_t magnitude = 0;
    bool negative = false;
    if (!parse_integer(text, base, flags, false, magnitude, negative)) return false;
    *out = magnitude;
    return true;
}

bool zul_format_int(int64_t value, uint32_t base, char *buffer, size_t capacity, size_t *out_len, uint32_t flags) {
    // The output pointers are checked first, so a bad buffer is reported ahead of a bad base or
    // flag, and nothing is stored in either case.
    if (!check_output(buffer, capacity, out_len) || !check_write_flags(base, flags, "int-write")) return false;
    char text[kIntegerTextMax];
    const size_t len = write_integer(magnitude_of(value), value < 0, base, flags, text);
    return deliver(text, len, buffer, capacity, out_len);
}

bool zul_format_uint(uint64_t value, uint32_t base, char *buffer, size_t capacity, size_t *out_len, uint32_t flags) {
    if (!check_output(buffer, capacity, out_len) || !check_write_flags(base, flags, "uint-write")) return false;
    char text[kIntegerTextMax];
    const size_t len = write_integer(value, false, base, flags, text);
    return deliver(text, len, buffer, capacity, out_len);
}

bool zul_format_double(double value, char *buffer, size_t capacity, size_t *out_len, uint32_t flags) {
    if (!check_output(buffer, capacity, out_len) || !check_double_flags(flags)) return false;
    char text[zul::detail::kDoubleTextMax];
    const size_t len = zul::detail::write_double(value, flags == ZUL_WRITE_BARE_INTEGER, text);
    return deliver(text, len, buffer, capacity, out_len);
}

char *zul_int_to_text(int64_t value, uint32_t base, uint32_t flags) {
    if (!check_write_flags(base, flags, "int-write")) return nullptr;
    char text[kIntegerTextMax];
    // Both arguments are evaluated before owned starts, so write_integer has filled text by the
    // time it is copied.
    return owned(text, write_integer(magnitude_of(value), value < 0, base, flags, text));
}

char *zul_uint_to_text(uint64_t value, uint32_t base, uint32_t flags) {
    if (!check_write_flags(base, flags, "uint-write")) return nullptr;
    char text[kIntegerTextMax];
    return owned(text, write_integer(value, false, base, flags, text));
}

char *zul_double_to_text(double value, uint32_t flags) {
    if (!check_double_flags(flags)) return nullptr;
    // write_double adds no terminator and returns the length, which owned needs to size and end
    // the copy.
    char text[zul::detail::kDoubleTextMax];
    return owned(text, zul::detail::write_double(value, flags == ZUL_WRITE_BARE_INTEGER, text));
}
