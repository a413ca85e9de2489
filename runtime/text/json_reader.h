// The JSON and TAVN syntax reader: one recursive-descent pass over the input
// in memory, events to a consumer, limits enforced as it goes, and the first
// failure reported through an error sink with its exact position. A template
// over the consumer: the public entry points hand events to a visitor
// function, the document builder takes them inline. And a template over
// what it can read at all (Syntax): a caller that reads only strict JSON
// compiles none of the rest.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/number.h>

#include "core/number_internal.h"
#include "utf8_leads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zul::detail::json {

inline constexpr uint64_t kUint64Max = UINT64_MAX;
inline constexpr uint64_t kInt64Limit = uint64_t{1} << 63;

using Byte = unsigned char;

// A scratch buffer for decoded strings; grows to at least 8 bytes, then by
// half its size plus 8.
class Scratch {
  public:
    Scratch() = default;
    ~Scratch() { zul_free(data_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    void clear() { len_ = 0; }
    // Appends n bytes; readable is how many bytes from bytes on may be read,
    // so that a short piece is copied as sixteen at once (the buffer keeps
    // sixteen bytes of room beyond what it holds) instead of by a call.
    bool append(const Byte *bytes, size_t n, size_t readable = 0) {
        if (n == 0) return true;
        if (n + kSlack > cap_ - len_ && !grow(n + kSlack)) return false;
        if (n <= kSlack && readable >= kSlack)
            std::memcpy(data_ + len_, bytes, kSlack);
        else
            std::memcpy(data_ + len_, bytes, n);
        len_ += n;
        return true;
    }
    // A decoded piece of at most four bytes, stored without a library call.
    bool put(const Byte *bytes, size_t n) {
        if (cap_ - len_ < kSlack && !grow(kSlack)) return false;
        std::memcpy(data_ + len_, bytes, 4);
        len_ += n;
        return true;
    }
    zul_span span() const {
        return zul_span{reinterpret_cast<const char *>(data_ ? data_ : reinterpret_cast<const Byte *>("")), len_};
    }

  private:
    static constexpr size_t kSlack = 16;
    bool grow(size_t need) {
        size_t cap = cap_;
        do {
            const size_t next = cap < 8 ? 8 : cap + cap / 2 + 8;
            if (next < cap) {
                zul_raise_size_overflow();
                return false;
            }
            cap = next;
        } while (cap - len_ < need);
        auto *grown = static_cast<Byte *>(zul_realloc(data_, cap));
        if (!grown) return false;
        data_ = grown;
        cap_ = cap;
        return true;
    }
    Byte *data_ = nullptr;
    size_t len_ = 0, cap_ = 0;
};

inline bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
inline bool is_name_start(Byte c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool is_name_byte(Byte c) { return is_name_start(c) || is_digit(c) || c == '-' || c == '.'; }

// The tables below span only the bytes that can be in them, from the first
// to the last; every other byte is out of range, and one unsigned
// comparison finds that.

// The value of each hex digit ('0' to 'f'), 0xFF for every other byte.
inline constexpr Byte kFirstHex = '0';
inline constexpr auto kHexDigits = [] {
    struct Table {
        Byte value['f' - kFirstHex + 1];
    } t{};
    for (int c = kFirstHex; c <= 'f'; ++c) {
        Byte v = 0xFF;
        if (c >= '0' && c <= '9') v = static_cast<Byte>(c - '0');
        if (c >= 'a' && c <= 'f') v = static_cast<Byte>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') v = static_cast<Byte>(c - 'A' + 10);
        t.value[c - kFirstHex] = v;
    }
    return t;
}();

inline uint32_t hex_value(Byte c) {
    const auto at = static_cast<Byte>(c - kFirstHex);
    return at < sizeof kHexDigits.value ? kHexDigits.value[at] : 0xFF;
}

// The byte that each one-byte escape ('"' to 't', after the backslash)
// stands for, 0 for every other byte.
inline constexpr Byte kFirstEscape = '"';
inline constexpr auto kEscapes = [] {
    struct Table {
        Byte value['t' - kFirstEscape + 1];
    } t{};
    t.value['"' - kFirstEscape] = 0x22;
    t.value['/' - kFirstEscape] = 0x2F;
    t.value['\\' - kFirstEscape] = 0x5C;
    t.value['b' - kFirstEscape] = 0x08;
    t.value['f' - kFirstEscape] = 0x0C;
    t.value['n' - kFirstEscape] = 0x0A;
    t.value['r' - kFirstEscape] = 0x0D;
    t.value['t' - kFirstEscape] = 0x09;
    return t;
}();

inline Byte escaped_byte(Byte c) {
    const auto at = static_cast<Byte>(c - kFirstEscape);
    return at < sizeof kEscapes.value ? kEscapes.value[at] : Byte{0};
}

// The value of four hex digits, or a negative number when one is not a digit.
inline int32_t hex4(const Byte *p) {
    const uint32_t a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
    if ((a | b | c | d) & 0xF0) return -1;
    return static_cast<int32_t>(a << 12 | b << 8 | c << 4 | d);
}

using utf8::Lead;
using utf8::lead_of;

// The length of the well-formed multi-byte sequence at p (whose first byte
// is 0x80 or above), or 0 when it is ill-formed or cut off by the end.
inline size_t utf8_sequence(const Byte *p, const Byte *end) {
    const Lead l = lead_of(*p);
    if (l.length == 0 || static_cast<size_t>(end - p) < l.length || p[1] < l.lo || p[1] > l.hi) return 0;
    if (l.length >= 3 && (p[2] & 0xC0) != 0x80) return 0;
    if (l.length == 4 && (p[3] & 0xC0) != 0x80) return 0;
    return l.length;
}

// The same for a sequence with at least four bytes after its start, split
// so that the step to the next sequence does not wait for the check: the
// length comes from the leading one bits of the first byte (a few cycles),
// and the check (a table read and the other bytes) runs beside it. length is
// what the first byte claims; the sequence is well-formed when the result is
// true.
inline bool utf8_sequence_ahead(const Byte *p, size_t &length) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    const auto n = static_cast<size_t>(__builtin_clz(~(w << 24)));
    length = n;
    static constexpr uint32_t kMask[9] = {0, 0, 0, 0x00C00000u, 0xC0C00000u, 0, 0, 0, 0};
    static constexpr uint32_t kWant[9] = {0, 0, 0, 0x00800000u, 0x80800000u, 0, 0, 0, 0};
    const Lead l = lead_of(static_cast<Byte>(w));
    const auto second = static_cast<Byte>(w >> 8);
    return l.length != 0 && static_cast<Byte>(second - l.lo) <= static_cast<Byte>(l.hi - l.lo) &&
           (w & kMask[n]) == kWant[n];
}

inline size_t encode_utf8(uint32_t cp, Byte *out) {
    if (cp < 0x80) {
        out[0] = static_cast<Byte>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<Byte>(0xC0 | (cp >> 6));
        out[1] = static_cast<Byte>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<Byte>(0xE0 | (cp >> 12));
        out[1] = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<Byte>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<Byte>(0xF0 | (cp >> 18));
    out[1] = static_cast<Byte>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<Byte>(0x80 | (cp & 0x3F));
    return 4;
}

// Bytes of a word below 0x20, equal to '"' or equal to '\\' (SWAR tests).
inline uint64_t special_bytes(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t q = w ^ (ones * '"');
    const uint64_t b = w ^ (ones * '\\');
    const uint64_t below = (w - ones * 0x20) & ~w;
    return (((q - ones) & ~q) | ((b - ones) & ~b) | below) & highs;
}

// ---- Digits, eight at a time ------------------------------------------------
// A little-endian word of input bytes: the first byte is the lowest.

inline uint64_t load8(const Byte *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// How many of the word's bytes, from the first, are decimal digits (0 to 8).
// A byte is a digit when its high nibble is 3 both as it is and with 6 added;
// a carry out of a non-digit byte only disturbs the bytes after it.
inline unsigned leading_digits(uint64_t w) {
    constexpr uint64_t highs = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    const uint64_t other = ((w & highs) ^ threes) | (((w + 0x0606060606060606ull) & highs) ^ threes);
    const uint64_t lows = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t marks = (((other & lows) + lows) | other) & ~lows;
    return marks ? static_cast<unsigned>(__builtin_ctzll(marks)) / 8 : 8;
}

// The value of eight digits already reduced to 0 to 9 per byte.
inline uint64_t combine_digits(uint64_t w) {
    w = w * 10 + (w >> 8);
    constexpr uint64_t mask = 0x000000FF000000FFull;
    return (((w & mask) * 0x000F424000000064ull) + (((w >> 16) & mask) * 0x0000271000000001ull)) >> 32;
}

inline constexpr uint64_t kZeros = 0x3030303030303030ull;

// The first byte at or after p that is not a digit.
inline const Byte *skip_digits(const Byte *p, const Byte *end) {
    while (end - p >= 8) {
        const unsigned n = leading_digits(load8(p));
        p += n;
        if (n < 8) return p;
    }
    while (p < end && is_digit(*p)) ++p;
    return p;
}

// The value of the n digits at d (n at most 19, so it cannot overflow),
// continuing from an earlier value; the input ends at end.
inline uint64_t digits_value(uint64_t value, const Byte *d, size_t n, const Byte *end) {
    static constexpr uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    for (; n >= 8; d += 8, n -= 8) value = value * 100000000 + combine_digits(load8(d) - kZeros);
    if (n == 0) return value;
    if (end - d >= 8) {
        // The bytes after the digits leave the word at the top; no borrow of
        // theirs reaches the digits below them.
        return value * kScale[n] + combine_digits((load8(d) - kZeros) << (8 * (8 - n)));
    }
    for (; n; ++d, --n) value = value * 10 + static_cast<unsigned>(*d - '0');
    return value;
}

// Decimals whose digits all fit one 64-bit word (at most 19 digits) are
// converted here from the digits already read; anything longer, or anything
// the fast algorithms cannot decide, goes to the number module's full parser.
inline bool short_decimal(uint64_t integer_part, size_t int_digits, const Byte *fraction, size_t fraction_digits,
                          const Byte *end, int64_t exponent, bool negative, double &out) {
    if (int_digits + fraction_digits > 19) return false;
    const uint64_t w = digits_value(integer_part, fraction, fraction_digits, end);
    return zul::detail::decimal_to_double(w, exponent - static_cast<int64_t>(fraction_digits), negative, out);
}

// What one instantiation of the reader can read. The options of a run
// choose within it; what an instantiation leaves out is refused as the
// options would refuse it, by the same code. The strict instantiation is the
// registry's: JSON alone, every number checked but no fraction converted.
struct Syntax {
    bool tavn = true;            // ZUL_SYNTAX_TAVN: tags, sets, integer maps
    bool comments = true;        // ZUL_READ_COMMENTS
    bool trailing_commas = true; // ZUL_READ_TRAILING_COMMAS
    bool big_integers = true;    // big_integers_as_float
    // false: a number with a fraction or an exponent is checked exactly as
    // its conversion would check it (it must fit a double), but not
    // converted; its value is NaN. For a reader whose caller never reads a
    // number's value, which then links no decimal-to-double conversion.
    bool float_values = true;
};
inline constexpr Syntax kEverySyntax{};
inline constexpr Syntax kStrictJson{false, false, false, false, false};

// Whether the decimal with the given significant digits (from the first
// non-zero one; "." may stand between them) and exponent of ten (the value
// is 0.DIGITS x 10^exponent) rounds to a finite double: below 2^1024 -
// 2^970, the point halfway between the largest double and 2^1024, which
// rounds (to even) to infinity. Its 309 digits decide exactly.
inline bool decimal_fits_double(const Byte *digits, const Byte *end, int64_t exponent) {
    static constexpr char kHalfway[] =
        "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641"
        "66928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669"
        "59622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
    static_assert(sizeof kHalfway - 1 == 309);
    if (digits == end || exponent < 309) return true;
    if (exponent > 309) return false;
    size_t i = 0;
    for (const Byte *p = digits; p < end; ++p) {
        if (*p == '.') continue;
        if (i == 309) return false; // the halfway point's digits, then more: above it
        if (*p != static_cast<Byte>(kHalfway[i])) return *p < static_cast<Byte>(kHalfway[i]);
        ++i;
    }
    return i < 309; // equal to the halfway point rounds up; a prefix of it is below
}

struct Key {
    uint32_t kind;
    uint64_t index;
    int64_t int_key;
    zul_span name;
};

// The consumer is a callable taking a const zul_text_event & and returning
// 0 (continue), 1 (stop) or anything else (failure; the consumer's own error
// stands, or when it left none the reader raises "text value visitor
// reported failure").
template <typename Consume, Syntax S = kEverySyntax> class Reader {
  public:
    Reader(zul_span input, const zul_read_options &options, Consume &consume, zul_text_error_sink sink,
           void *sink_context, bool decode)
        : begin_(reinterpret_cast<const Byte *>(input.data)), p_(begin_), end_(begin_ + input.len), line_start_(begin_),
          o_(options), consume_(consume), sink_(sink), sink_context_(sink_context), decode_(decode) {}

    int run() {
        const bool ok = skip_ws() && value(0, Key{ZUL_KEY_NONE, 0, 0, {}}) && skip_ws() &&
                        (p_ == end_ || syntax("unexpected bytes after root value"));
        if (stopped_) return 1;
        return ok ? 0 : -1;
    }

  private:
    // ---- Positions -------------------------------------------------------------------
    // The column is derived from where the current line starts, so the hot
    // loops only move the pointer.

    zul_text_position at(const Byte *where) const {
        return zul_text_position{static_cast<uint64_t>(where - begin_), line_,
                                 static_cast<uint64_t>(where - line_start_) + 1};
    }
    zul_text_position here() const { return at(p_); }

    // Consumes one byte that may be a line break.
    void consume_tracked() {
        const Byte c = *p_++;
        if (c == '\r') {
            ++line_;
            line_start_ = p_;
        } else if (c == '\n') {
            if (!(p_ - 1 > begin_ && p_[-2] == '\r')) ++line_;
            line_start_ = p_;
        }
    }

    // ---- Failures -------------------------------------------------------------------------

    bool fail_at(zul_code code, uint32_t cls, const char *message, const zul_text_position &where) {
        sink_(code, cls, message, &where, sink_context_);
        return false;
    }
    bool syntax(const char *message) { return fail_at(ZUL_PROTOCOL, ZUL_FAIL_SYNTAX, message, here()); }
    bool syntax_at(const char *message, const Byte *where) {
        return fail_at(ZUL_PROTOCOL, ZUL_FAIL_SYNTAX, message, at(where));
    }
    bool limit(const char *message) { return fail_at(ZUL_OUT_OF_RANGE, ZUL_FAIL_LIMIT, message, here()); }

    // ---- Events -----------------------------------------------------------------------------

    bool deliver(const zul_text_event &event) {
        const int result = consume_(event);
        if (result == 0) return true;
        if (result == 1) {
            stopped_ = true;
            return false;
        }
        if (!zul_last_error())
            fail_at(ZUL_INVALID_STATE, ZUL_FAIL_CONSUMER, "text value visitor reported failure", event.position);
        return false;
    }

    static zul_text_event make_event(uint32_t kind, const zul_text_position &where, uint64_t depth, const Key &key) {
        // Field by field rather than value-initialised, which compilers turn
        // into a string store whose start-up costs more than the rest of a
        // small value's reading.
        zul_text_event e;
        e.kind = kind;
        e.position = where;
        e.depth = depth;
        e.key_kind = key.kind;
        e.key.name = zul_span{nullptr, 0};
        if (key.kind == ZUL_KEY_INDEX)
            e.key.index = key.index;
        else if (key.kind == ZUL_KEY_INT)
            e.key.int_key = key.int_key;
        else if (key.kind == ZUL_KEY_NAME)
            e.key.name = key.name;
        e.number = zul_span{nullptr, 0};
        e.value.text = zul_span{nullptr, 0};
        e.payload = zul_span{nullptr, 0};
        return e;
    }

    // ---- Whitespace and comments ------------------------------------------------------------

    bool skip_ws() {
        for (;;) {
            while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) consume_tracked();
            if (!S.comments || !(o_.flags & ZUL_READ_COMMENTS) || end_ - p_ < 2 || *p_ != '/') return true;
            if (p_[1] == '/') {
                p_ += 2;
                while (p_ < end_ && *p_ != '\r' && *p_ != '\n') ++p_;
            } else if (p_[1] == '*') {
                p_ += 2;
                bool closed = false;
                while (end_ - p_ >= 2) {
                    if (p_[0] == '*' && p_[1] == '/') {
                        p_ += 2;
                        closed = true;
                        break;
                    }
                    consume_tracked();
                }
                if (!closed) return syntax("unterminated JSON comment");
            } else {
                return true;
            }
        }
    }

    // ---- Values --------------------------------------------------------------------------------

    bool keyword(const char *word, size_t n) const {
        return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0 &&
               (static_cast<size_t>(end_ - p_) == n || !is_name_byte(p_[n]));
    }

    bool value(uint64_t depth, const Key &key) {
        if (values_ == o_.max_values) return limit("JSON value count exceeds configured limit");
        if (p_ == end_) return syntax("expected JSON value");
        ++values_;
        const zul_text_position where = here();
        const Byte c = *p_;
        switch (c) {
        case '[':
        case '{':
            if (depth >= o_.max_depth) return limit("JSON nesting exceeds configured depth");
            return c == '[' ? sequence(depth, key, where, ZUL_TEXT_ARRAY_BEGIN)
                            : mapping(depth, key, where, ZUL_TEXT_OBJECT_BEGIN);
        case '"': {
            zul_span text{};
            if (!string(scratch_b_, text)) return false;
            zul_text_event e = make_event(ZUL_TEXT_STRING, where, depth, key);
            e.value.text = text;
            return deliver(e);
        }
        default: break;
        }
        if (c == '-' || is_digit(c)) {
            zul_text_event e = make_event(ZUL_TEXT_NULL, where, depth, key);
            return number(e) && deliver(e);
        }
        const struct {
            const char *word;
            size_t n;
            uint32_t kind;
            bool flag;
        } keywords[] = {
            {"null", 4, ZUL_TEXT_NULL, false}, {"true", 4, ZUL_TEXT_BOOL, true}, {"false", 5, ZUL_TEXT_BOOL, false}};
        for (const auto &k : keywords) {
            if (!keyword(k.word, k.n)) continue;
            p_ += k.n;
            zul_text_event e = make_event(k.kind, where, depth, key);
            if (k.kind == ZUL_TEXT_BOOL) e.value.flag = k.flag;
            return deliver(e);
        }
        if (S.tavn && o_.syntax == ZUL_SYNTAX_TAVN && is_name_start(c)) return tavn(depth, key, where);
        return syntax("unexpected byte where a value was required");
    }

    // Reads a number into the event (kind, value and number text).
    bool number(zul_text_event &e) {
        const Byte *start = p_;
        const bool negative = *p_ == '-';
        if (negative && ++p_ == end_) return syntax("invalid JSON number");
        uint64_t magnitude = 0;
        size_t int_digits = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && is_digit(*p_)) return syntax("invalid JSON number");
        } else if (is_digit(*p_)) {
            // Nineteen digits always fit; only a twentieth can overflow, and
            // any further digit does.
            const Byte *digits = p_;
            p_ = skip_digits(p_ + 1, end_);
            const size_t count = static_cast<size_t>(p_ - digits);
            int_digits = count;
            magnitude = digits_value(0, digits, count < 19 ? count : 19, end_);
            if (count == 20) {
                const unsigned d = static_cast<unsigned>(digits[19] - '0');
                if (magnitude > (kUint64Max - d) / 10)
                    overflow = true;
                else
                    magnitude = magnitude * 10 + d;
            } else if (count > 20) {
                overflow = true;
            }
        } else {
            return syntax("invalid JSON number");
        }
        bool integer = true;
        const Byte *fraction = nullptr;
        size_t fraction_digits = 0;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return syntax("invalid JSON number");
            fraction = p_;
            p_ = skip_digits(p_ + 1, end_);
            fraction_digits = static_cast<size_t>(p_ - fraction);
        }
        int64_t exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            const bool negative_exponent = p_ < end_ && *p_ == '-';
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return syntax("invalid JSON number");
            for (; p_ < end_ && is_digit(*p_); ++p_)
                if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
            if (negative_exponent) exponent = -exponent;
        }
        e.number = zul_span{reinterpret_cast<const char *>(start), static_cast<size_t>(p_ - start)};
        if (integer && !overflow) {
            if (!negative && magnitude >= kInt64Limit) {
                e.kind = ZUL_TEXT_UINT;
                e.value.u = magnitude;
                return true;
            }
            if (magnitude <= kInt64Limit - (negative ? 0 : 1)) {
                e.kind = ZUL_TEXT_INT;
                e.value.i = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
                return true;
            }
        }
        if (integer && (!S.big_integers || !o_.big_integers_as_float))
            return fail_at(ZUL_OUT_OF_RANGE, ZUL_FAIL_RANGE, "integer does not fit int64 or uint64", e.position);
        if constexpr (!S.float_values) {
            // The significant digits from the first non-zero one, and the
            // exponent that makes them 0.DIGITS x 10^exponent.
            const Byte *first = start + (negative ? 1 : 0);
            const Byte *digits_end = fraction ? fraction + fraction_digits : first + int_digits;
            while (first < digits_end && (*first == '0' || *first == '.')) ++first;
            const int64_t point = !fraction          ? digits_end - first
                                  : first < fraction ? fraction - 1 - first // first is before the "."
                                                     : fraction - first;    // after it, past zeros

            if (decimal_fits_double(first, digits_end, exponent + point)) {
                e.kind = ZUL_TEXT_FLOAT;
                e.value.f = __builtin_nan("");
                return true;
            }
            return fail_at(ZUL_OUT_OF_RANGE, ZUL_FAIL_RANGE, "number does not fit double", e.position);
        }
        double d = 0;
        if (short_decimal(magnitude, int_digits, fraction, fraction_digits, end_, exponent, negative, d) ||
            (zul_parse_double(e.number, 0, &d) && std::isfinite(d))) {
            e.kind = ZUL_TEXT_FLOAT;
            e.value.f = d;
            return true;
        }
        if (zul_error_code(zul_last_error()) == ZUL_NO_MEMORY) return false;
        zul_clear_error();
        return fail_at(ZUL_OUT_OF_RANGE, ZUL_FAIL_RANGE, "number does not fit double", e.position);
    }

    // Adds n decoded bytes to the string's length under the limit.
    bool count_decoded(uint64_t &length, uint64_t n) {
        if (n > o_.max_string_bytes - length) return limit("JSON string exceeds configured limit");
        length += n;
        return true;
    }

    bool read_hex4(uint32_t &out) {
        if (end_ - p_ < 4) return syntax("incomplete JSON Unicode escape");
        const int32_t v = hex4(p_);
        if (v < 0) return syntax("invalid JSON Unicode escape");
        p_ += 4;
        out = static_cast<uint32_t>(v);
        return true;
    }

    // Moves over a run of string bytes, up to a control byte, a quotation
    // mark, a backslash or the end, checking its UTF-8 as it goes: words of
    // eight plain ASCII bytes at a time, and each multi-byte sequence by the
    // table of first bytes. False at an ill-formed sequence, with the failure
    // reported at its first byte.
    // The first byte at or after p that is not plain ASCII inside a string:
    // a control byte, a quotation mark, a backslash or a byte of 0x80 and
    // above; or the end.
    const Byte *skip_plain(const Byte *p) const {
#if defined(__SSE2__)
        // As signed bytes, those below 0x20 and those of 0x80 and above are
        // both less than 0x20: one comparison finds them.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (end_ - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                              _mm_cmplt_epi8(v, space));
            if (const int mask = _mm_movemask_epi8(stop)) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        constexpr uint64_t kHighs = 0x8080808080808080ull;
        while (end_ - p >= 8) {
            const uint64_t w = load8(p);
            // The lowest marked byte is exact (a borrow only runs upwards
            // from a byte that is marked itself).
            if (const uint64_t stop = special_bytes(w) | (w & kHighs))
                return p + static_cast<unsigned>(__builtin_ctzll(stop)) / 8;
            p += 8;
        }
        while (p < end_ && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
        return p;
    }

    bool scan_run() {
        const Byte *p = p_;
        for (;;) {
            p = skip_plain(p);
            // A byte below 0x80 that stops the plain bytes ends the run.
            if (p == end_ || *p < 0x80) break;
            // Multi-byte sequences tend to follow one another (text in
            // another script): they are taken one after another here, and
            // the plain bytes resume at the next ASCII byte.
            do {
                size_t n = 0;
                const bool ok = end_ - p >= 4 ? utf8_sequence_ahead(p, n) : (n = utf8_sequence(p, end_)) != 0;
                if (!ok) {
                    p_ = p;
                    return fail_at(ZUL_INVALID_VALUE, ZUL_FAIL_SYNTAX, "string contains invalid UTF-8", at(p));
                }
                p += n;
            } while (p != end_ && *p >= 0x80);
        }
        p_ = p;
        return true;
    }

    // Decodes the escape after a backslash (p_ at the byte after it) into
    // decoded, its length into n, and moves past it.
    bool escape(Byte (&decoded)[4], size_t &n) {
        if (p_ == end_) return syntax("incomplete JSON escape");
        // A table rather than a switch: escapes of different kinds in a row
        // would mispredict the switch's indirect jump.
        if (const Byte simple = escaped_byte(*p_)) {
            decoded[0] = simple;
            n = 1;
            ++p_;
            return true;
        }
        if (*p_ != 'u') return syntax("invalid JSON escape");
        ++p_;
        uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || hex4(p_ + 2) < 0)
                return syntax("JSON high surrogate requires a low surrogate");
            const auto low = static_cast<uint32_t>(hex4(p_ + 2));
            p_ += 6;
            if (low < 0xDC00 || low > 0xDFFF) return syntax("invalid JSON low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return syntax("JSON low surrogate has no high surrogate");
        }
        n = encode_utf8(cp, decoded);
        return true;
    }

    // Reads a string; the text is a span of the input when it holds no
    // escape, else the scratch buffer's contents.
    bool string(Scratch &scratch, zul_span &text) {
        if (p_ == end_ || *p_ != '"') return syntax("expected JSON string");
        scratch.clear();
        ++p_;
        const Byte *content = p_;
        uint64_t length = 0;
        bool escaped = false;
        for (;;) {
            const Byte *run = p_;
            if (!scan_run()) return false;
            if (p_ > run) {
                const auto n = static_cast<size_t>(p_ - run);
                if (!count_decoded(length, n)) return false;
                if (escaped && decode_ && !scratch.append(run, n, static_cast<size_t>(end_ - run))) return false;
            }
            if (p_ == end_) return syntax("unterminated JSON string");
            const Byte c = *p_;
            if (c == '"') {
                ++p_;
                text = escaped
                           ? scratch.span()
                           : zul_span{reinterpret_cast<const char *>(content), static_cast<size_t>(p_ - 1 - content)};
                return true;
            }
            if (c < 0x20) return syntax("unescaped control byte in JSON string");
            // A backslash: from here on the text is decoded into the scratch
            // buffer. Escapes that follow one another are taken together.
            if (!escaped && decode_ &&
                !scratch.append(content, static_cast<size_t>(p_ - content), static_cast<size_t>(end_ - content)))
                return false;
            escaped = true;
            do {
                ++p_;
                Byte decoded[4] = {};
                size_t n = 0;
                if (!escape(decoded, n) || !count_decoded(length, n)) return false;
                if (decode_ && !scratch.put(decoded, n)) return false;
            } while (p_ != end_ && *p_ == '\\');
        }
    }

    // Arrays and TAVN sets.
    bool sequence(uint64_t depth, const Key &key, const zul_text_position &where, uint32_t begin_kind) {
        ++p_;
        if (!deliver(make_event(begin_kind, where, depth, key)) || !skip_ws()) return false;
        bool trailing = false;
        if (p_ == end_ || *p_ != ']') {
            for (uint64_t i = 0;; ++i) {
                if (i == o_.max_items) return limit("sequence exceeds configured item limit");
                const Key item{
                    begin_kind == ZUL_TEXT_ARRAY_BEGIN ? uint32_t{ZUL_KEY_INDEX} : uint32_t{ZUL_KEY_NONE}, i, 0, {}};
                if (!value(depth + 1, item) || !skip_ws()) return false;
                if (p_ == end_ || *p_ != ',') break;
                consume_tracked();
                if (!skip_ws()) return false;
                if (p_ < end_ && *p_ == ']') {
                    trailing = true;
                    break;
                }
            }
            if (p_ == end_ || *p_ != ']') return syntax("expected comma or end of sequence");
            if (trailing && (!S.trailing_commas || !(o_.flags & ZUL_READ_TRAILING_COMMAS)))
                return syntax("trailing comma is disabled");
        }
        const zul_text_position close = here();
        ++p_;
        return deliver(make_event(begin_kind + 1, close, depth, Key{ZUL_KEY_NONE, 0, 0, {}}));
    }

    // Objects and TAVN integer maps.
    bool mapping(uint64_t depth, const Key &key, const zul_text_position &where, uint32_t begin_kind) {
        const bool object = begin_kind == ZUL_TEXT_OBJECT_BEGIN;
        ++p_;
        if (!deliver(make_event(begin_kind, where, depth, key)) || !skip_ws()) return false;
        bool trailing = false;
        if (p_ == end_ || *p_ != '}') {
            for (uint64_t i = 0;; ++i) {
                if (i == o_.max_items) return limit("mapping exceeds configured item limit");
                Key member{};
                if (!S.tavn || object) {
                    member.kind = ZUL_KEY_NAME;
                    if (!string(scratch_a_, member.name)) return false;
                } else {
                    if (p_ == end_) return syntax("invalid JSON number");
                    zul_text_event k = make_event(ZUL_TEXT_NULL, here(), depth + 1, Key{});
                    if (!number(k)) return false;
                    if (k.kind != ZUL_TEXT_INT)
                        return fail_at(ZUL_INVALID_VALUE, ZUL_FAIL_RANGE, "integer map key must fit int64", k.position);
                    member.kind = ZUL_KEY_INT;
                    member.int_key = k.value.i;
                }
                if (!skip_ws()) return false;
                if (p_ == end_ || *p_ != ':') return syntax("expected colon after mapping key");
                ++p_;
                if (!skip_ws() || !value(depth + 1, member) || !skip_ws()) return false;
                if (p_ == end_ || *p_ != ',') break;
                consume_tracked();
                if (!skip_ws()) return false;
                if (p_ < end_ && *p_ == '}') {
                    trailing = true;
                    break;
                }
            }
            if (p_ == end_ || *p_ != '}') return syntax("expected comma or end of mapping");
            if (trailing && (!S.trailing_commas || !(o_.flags & ZUL_READ_TRAILING_COMMAS)))
                return syntax("trailing comma is disabled");
        }
        const zul_text_position close = here();
        ++p_;
        return deliver(make_event(begin_kind + 1, close, depth, Key{ZUL_KEY_NONE, 0, 0, {}}));
    }

    bool tavn(uint64_t depth, const Key &key, const zul_text_position &where) {
        const Byte *name = p_++;
        while (p_ < end_ && is_name_byte(*p_)) ++p_;
        if (p_ == end_) return syntax("expected TAVN tag payload");
        const size_t n = static_cast<size_t>(p_ - name);
        const bool is_set = n == 3 && std::memcmp(name, "set", 3) == 0 && *p_ == '[';
        const bool is_map = n == 6 && std::memcmp(name, "intmap", 6) == 0 && *p_ == '{';
        if (is_set || is_map) {
            if (depth >= o_.max_depth) return limit("TAVN nesting exceeds configured depth");
            return is_set ? sequence(depth, key, where, ZUL_TEXT_SET_BEGIN)
                          : mapping(depth, key, where, ZUL_TEXT_INT_MAP_BEGIN);
        }
        if (*p_ != '(') return syntax("expected TAVN tag payload");
        ++p_;
        zul_span payload{};
        if (!skip_ws() || !string(scratch_b_, payload) || !skip_ws()) return false;
        if (p_ == end_ || *p_ != ')') return syntax("expected end of TAVN tag payload");
        ++p_;
        zul_text_event e = make_event(ZUL_TEXT_TAG, where, depth, key);
        e.value.text = zul_span{reinterpret_cast<const char *>(name), n};
        e.payload = payload;
        return deliver(e);
    }

    const Byte *begin_, *p_, *end_;
    uint64_t line_ = 1;
    const Byte *line_start_;
    const zul_read_options o_;
    uint64_t values_ = 0;
    Scratch scratch_a_, scratch_b_;
    Consume &consume_;
    zul_text_error_sink sink_;
    void *sink_context_;
    bool decode_;
    bool stopped_ = false;
};

inline bool options_ok(const zul_read_options *o) {
    return o && o->syntax <= 1 && o->flags <= 3 && o->max_depth >= 1 && o->max_depth <= 256 && o->max_input_bytes &&
           o->max_string_bytes && o->max_values && o->max_items;
}

// Reads one document: refuses an invalid call (the invalid-argument record)
// and an input over the limit (through the sink), else runs the reader.
template <Syntax S = kEverySyntax, typename Consume>
int read_text(zul_span input, const zul_read_options *options, Consume &consume, zul_text_error_sink sink,
              void *sink_context, bool decode) {
    if (!options_ok(options) || (!input.data && input.len) || !sink) {
        zul_raise_invalid_argument();
        return -1;
    }
    if (input.len > options->max_input_bytes) {
        sink(ZUL_OUT_OF_RANGE, ZUL_FAIL_LIMIT, "input exceeds configured limit", nullptr, sink_context);
        return -1;
    }
    Reader<Consume, S> reader(input, *options, consume, sink, sink_context, decode);
    return reader.run();
}

} // namespace zul::detail::json
