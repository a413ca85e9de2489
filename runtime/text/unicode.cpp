// Strict Unicode conversion: one decoder per encoding, one conversion core
// shared by the six encoding pairs, UTF-8 navigation and the chunked UTF-8
// stream validator.
#include <cstring>
#include <type_traits>

#include <zul/memory.h>
#include <zul/unicode.h>

#include "core/internal.h"
#include "utf8_leads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The code relies on this width: lengths are shifted by 63, compared with 1 << 62 and stored in
// 64-bit offsets.
static_assert(sizeof(size_t) == 8, "offsets and counts are 64-bit");

namespace {

using Byte = uint8_t;

// Marks "no offset". It is all ones, so converting it to int64_t gives the -1 that
// zul_utf8_state_error_offset returns.
constexpr uint64_t kNone = ~uint64_t{0};
// U+FFFD, written for each ill-formed piece in replace mode: three bytes in UTF-8, one unit in
// UTF-16 and UTF-32.
constexpr uint32_t kReplacement = 0xFFFD;

// ---- Errors ---------------------------------------------------------------

void raise_unicode(zul_code code, uint32_t reason, const char *operation, const char *message,
                   const char *detail = nullptr) {
    zul::detail::raise_in("zul.unicode", code, reason, operation, message, detail);
}

// Builds the detail text on the stack, so reporting needs no allocation here. The digits come out
// lowest first and are copied back in reverse: 120 is collected as 0, 2, 1.
void raise_ill_formed(const char *operation, uint64_t offset) {
    char detail[64] = "offset=";
    char digits[24];
    size_t n = 0;
    // The body runs at least once, so offset 0 still prints a digit.
    do {
        digits[n++] = static_cast<char>('0' + offset % 10);
        offset /= 10;
    } while (offset);
    // 7 is the length of "offset=". With at most 20 digits and the terminator the text fits in 64
    // bytes.
    size_t at = 7;
    while (n) detail[at++] = digits[--n];
    detail[at] = '\0';
    raise_unicode(ZUL_INVALID_VALUE, ZUL_UNICODE_ILL_FORMED, operation, "invalid Unicode encoding", detail);
}

void raise_overflow(const char *operation) {
    raise_unicode(ZUL_OUT_OF_RANGE, ZUL_UNICODE_OVERFLOW, operation, "Unicode conversion size overflow");
}

// True when the two byte ranges share a byte; empty or null ranges share none.
bool overlaps(const void *a, size_t a_len, const void *b, size_t b_len) {
    if (!a || !b || !a_len || !b_len) return false;
    // Compared as integers, because ordering pointers into unrelated objects is not defined by the
    // language.
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    // Uses only the distance between the starts, so no end address is computed that could wrap.
    // With a = 100 of 8 bytes and b = 104, the distance 4 is below 8 and they overlap.
    return x >= y ? x - y < b_len : y - x < a_len;
}

// ---- Decoding one code point ----------------------------------------------

struct Decoded {
    zul_decode_status status;
    uint32_t code_point;
    // Units to move past, also after a failure, where it is the size of the piece that one
    // replacement stands for. It is 0 only for empty input, so loops that add it always advance.
    size_t consumed;
};

// Per lead byte of 0x80 and above: the sequence length and the allowed range
// of the second byte (utf8_leads.h).
using zul::detail::utf8::Lead;
using zul::detail::utf8::lead_of;

// INCOMPLETE means the input ended while every byte so far was acceptable; INVALID means no
// further input could repair it. The stream validator depends on that difference, while the
// whole-text functions treat both as ill-formed.
inline Decoded decode(const Byte *p, size_t n) {
    if (n == 0) return {ZUL_DECODE_INCOMPLETE, 0, 0};
    const Byte b0 = p[0];
    if (b0 < 0x80) return {ZUL_DECODE_OK, b0, 1};
    const Lead lead = lead_of(b0);
    if (lead.length == 0) return {ZUL_DECODE_INVALID, 0, 1};
    if (n == 1) return {ZUL_DECODE_INCOMPLETE, 0, 1};
    const Byte b1 = p[1];
    // The narrowed range rejects overlong forms, surrogates and values above U+10FFFF at the
    // second byte. Only the lead is consumed, so the second byte is then decoded as a possible
    // start of its own.
    if (b1 < lead.lo || b1 > lead.hi) return {ZUL_DECODE_INVALID, 0, 1};
    // The mask keeps the payload bits of the lead. For E2 82 AC the length is 3 and the mask 0x0F:
    // 2 << 6 | 2 is 0x82, and the loop then adds 0x2C to reach 0x20AC.
    uint32_t cp = (uint32_t{b0} & (0xFFu >> (lead.length + 1))) << 6 | (b1 & 0x3Fu);
    for (size_t k = 2; k < lead.length; ++k) {
        // Everything up to the end belongs to the cut sequence, so F0 9F 98 at the end of a text
        // counts as one piece of 3.
        if (k >= n) return {ZUL_DECODE_INCOMPLETE, 0, n};
        // Stops before the offending byte: E2 82 41 consumes 2, and 41 is then read as the letter
        // A.
        if ((p[k] & 0xC0) != 0x80) return {ZUL_DECODE_INVALID, 0, k};
        cp = cp << 6 | (p[k] & 0x3Fu);
    }
    return {ZUL_DECODE_OK, cp, lead.length};
}

inline Decoded decode(const uint16_t *p, size_t n) {
    if (n == 0) return {ZUL_DECODE_INCOMPLETE, 0, 0};
    const uint32_t u = p[0];
    // The unsigned subtraction wraps for values below 0xD800, so one comparison excludes exactly
    // the surrogates D800 to DFFF.
    if (u - 0xD800u >= 0x800u) return {ZUL_DECODE_OK, u, 1};
    // A low surrogate cannot come first, whatever follows it.
    if (u >= 0xDC00u) return {ZUL_DECODE_INVALID, 0, 1};
    if (n == 1) return {ZUL_DECODE_INCOMPLETE, 0, 1};
    const uint32_t v = p[1];
    // Each half gives ten bits above 0x10000. D83D DE00 is (0x3D << 10) + 0x200 + 0x10000 =
    // 0x1F600.
    if (v - 0xDC00u < 0x400u) return {ZUL_DECODE_OK, ((u - 0xD800u) << 10) + (v - 0xDC00u) + 0x10000u, 2};
    // Only the high surrogate is consumed; the unit after it may be a good character.
    return {ZUL_DECODE_INVALID, 0, 1};
}

constexpr bool is_scalar(uint32_t v) { return v < 0xD800u || (v > 0xDFFFu && v <= 0x10FFFFu); }

// One unit is one code point, so INCOMPLETE arises only for empty input.
inline Decoded decode(const uint32_t *p, size_t n) {
    if (n == 0) return {ZUL_DECODE_INCOMPLETE, 0, 0};
    if (is_scalar(p[0])) return {ZUL_DECODE_OK, p[0], 1};
    return {ZUL_DECODE_INVALID, 0, 1};
}

// ---- Encoding one scalar value --------------------------------------------

template <typename D> constexpr size_t encoded_length(uint32_t cp) {
    // Must agree with encode() for every scalar value, as callers reserve and advance by this
    // count.
    if constexpr (std::is_same_v<D, Byte>) {
        return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    } else if constexpr (std::is_same_v<D, uint16_t>) {
        return cp < 0x10000 ? 1 : 2;
    } else {
        return 1;
    }
}

// Writes encoded_length<D>(cp) units with no checks. The caller must pass a scalar value and have
// made sure of the room.
template <typename D> inline void encode(uint32_t cp, D *out) {
    if constexpr (std::is_same_v<D, Byte>) {
        if (cp < 0x80) {
            out[0] = static_cast<Byte>(cp);
        } else if (cp < 0x800) {
            // For U+00E9 the upper bits are 3 and the lower six 0x29, giving C3 A9. The longer
            // forms split the value the same way, six bits per continuation byte.
            out[0] = static_cast<Byte>(0xC0 | cp >> 6);
            out[1] = static_cast<Byte>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[0] = static_cast<Byte>(0xE0 | cp >> 12);
            out[1] = static_cast<Byte>(0x80 | (cp >> 6 & 0x3F));
            out[2] = static_cast<Byte>(0x80 | (cp & 0x3F));
        } else {
            out[0] = static_cast<Byte>(0xF0 | cp >> 18);
            out[1] = static_cast<Byte>(0x80 | (cp >> 12 & 0x3F));
            out[2] = static_cast<Byte>(0x80 | (cp >> 6 & 0x3F));
            out[3] = static_cast<Byte>(0x80 | (cp & 0x3F));
        }
    } else if constexpr (std::is_same_v<D, uint16_t>) {
        if (cp < 0x10000) {
            out[0] = static_cast<uint16_t>(cp);
        } else {
            out[0] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
            // Subtracting 0x10000 does not change the low ten bits, so cp is used directly.
            // U+1F600 gives D83D DE00.
            out[1] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        }
    } else {
        out[0] = cp;
    }
}

// ---- ASCII runs -----------------------------------------------------------

// Length of the leading run of bytes below 0x80 among the first n.
inline size_t ascii_prefix(const Byte *s, size_t n) {
    size_t k = 0;
#if defined(__SSE2__)
    // The condition keeps each 16-byte load inside the input; the byte loop at the end handles
    // what remains.
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + k));
        // Collects the top bit of each byte, bit 0 for the first. The lowest set bit is therefore
        // the index of the first non-ASCII byte in the block.
        const int mask = _mm_movemask_epi8(v);
        if (mask) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#else
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, s + k, 8);
        // The word only shows that some byte is not ASCII. Leaving it to the byte loop finds which
        // one without depending on byte order.
        if (w & 0x8080808080808080ull) break;
    }
#endif
    while (k < n && s[k] < 0x80) ++k;
    return k;
}

// Copies (widening) the leading ASCII run of the first n bytes; returns its length.
template <typename D> inline size_t ascii_copy(const Byte *s, size_t n, D *out) {
    // Counts bytes read and units written alike, since each ASCII byte becomes one unit. The
    // caller must have room for n units at out.
    size_t k = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(D) <= 2) {
        const __m128i zero = _mm_setzero_si128();
        for (; k + 16 <= n; k += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + k));
            // A block with any non-ASCII byte is not stored; the loops below copy the ASCII bytes
            // in front of it.
            if (_mm_movemask_epi8(v)) break;
            if constexpr (sizeof(D) == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), v);
            } else {
                // Interleaving with zero bytes widens 8 bytes to 8 little-endian 16-bit units, so
                // one load needs two stores.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k + 8), _mm_unpackhi_epi8(v, zero));
            }
        }
    }
#endif
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, s + k, 8);
        if (w & 0x8080808080808080ull) break;
        for (size_t j = 0; j < 8; ++j) out[k + j] = static_cast<D>(s[k + j]);
    }
    for (; k < n && s[k] < 0x80; ++k) out[k] = static_cast<D>(s[k]);
    return k;
}

// UTF-8 to UTF-16 or UTF-32 where the output cannot run out (no buffer, or
// room for one unit per remaining byte, which is the most a byte can become):
// converts well-formed text with no capacity or overflow tests and stops at
// the first sequence it does not take, leaving it to the general loop.
template <typename D> void utf8_unbounded(const Byte *src, size_t len, D *out, size_t &i, size_t &o) {
    // i and o belong to the caller and move only past whole converted sequences, so on an early
    // return the general loop resumes at the sequence in question. Nothing is raised here.
    while (i < len) {
        const Byte b0 = src[i];
        if (b0 < 0x80) {
            const size_t run = out ? ascii_copy(src + i, len - i, out + o) : ascii_prefix(src + i, len - i);
            i += run;
            o += run;
            continue;
        }
        if (len - i < 4) return; // near the end the general decoder checks every bound
        const Lead lead = lead_of(b0);
        const Byte b1 = src[i + 1];
        if (lead.length == 0 || b1 < lead.lo || b1 > lead.hi) return;
        uint32_t cp;
        if (lead.length == 2) {
            cp = (b0 & 0x1Fu) << 6 | (b1 & 0x3Fu);
        } else if (lead.length == 3) {
            const Byte b2 = src[i + 2];
            if ((b2 & 0xC0) != 0x80) return;
            cp = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
        } else {
            const Byte b2 = src[i + 2], b3 = src[i + 3];
            if ((b2 & 0xC0) != 0x80 || (b3 & 0xC0) != 0x80) return;
            cp = (b0 & 0x07u) << 18 | (b1 & 0x3Fu) << 12 | (b2 & 0x3Fu) << 6 | (b3 & 0x3Fu);
        }
        // No room test is needed: a sequence never yields more units than it has bytes, so the
        // room promised on entry still covers the rest. Four bytes become at most two UTF-16
        // units.
        if (out) encode(cp, out + o);
        i += lead.length;
        o += encoded_length<D>(cp);
    }
}

// ---- The conversion core --------------------------------------------------

zul_transcode_result refused() {
    // For rejected arguments: every field but the status is zero, as no conversion began.
    zul_transcode_result r{};
    r.status = ZUL_TRANSCODE_FAILED;
    return r;
}

// in and out say how far the conversion got, in source and destination units, and both lie on a
// sequence boundary.
zul_transcode_result outcome(uint32_t status, size_t in, size_t out, uint64_t error_offset) {
    zul_transcode_result r{};
    r.status = status;
    r.input_offset = in;
    r.output_count = out;
    r.error_offset = error_offset;
    return r;
}

template <typename S, typename D>
zul_transcode_result transcode(const S *src, size_t len, D *out, size_t cap, zul_unicode_mode mode,
                               const char *operation) {
    // A null source is accepted with length 0, and a null out with capacity 0 asks for measuring
    // only. A capacity without a buffer is refused.
    if ((!src && len) || mode > ZUL_UNICODE_REPLACE || (cap && !out)) {
        zul_raise_invalid_argument();
        return refused();
    }
    // Must come before the overlap test, whose byte sizes would otherwise wrap.
    if (len > SIZE_MAX / sizeof(S) || (out && cap > SIZE_MAX / sizeof(D))) {
        raise_overflow(operation);
        return outcome(ZUL_TRANSCODE_OVERFLOW, 0, 0, kNone);
    }
    if (out && overlaps(src, len * sizeof(S), out, cap * sizeof(D))) {
        zul_raise_invalid_argument();
        return refused();
    }
    size_t i = 0, o = 0;
    while (i < len) {
        if constexpr (std::is_same_v<S, Byte> && !std::is_same_v<D, Byte>) {
            // Tested again on every pass, so after the general code has handled one bad sequence
            // the fast loop can take over again.
            if (!out || cap - o >= len - i) {
                utf8_unbounded(src, len, out, i, o);
                if (i == len) break;
            }
        }
        if constexpr (std::is_same_v<S, Byte>) {
            // A UTF-8 byte never becomes more than one unit, so an ASCII run
            // cannot overflow the output count.
            if (src[i] < 0x80) {
                size_t run;
                if (out) {
                    // Limited by both sides. Here the output may be shorter than the remaining
                    // input.
                    const size_t room = cap - o < len - i ? cap - o : len - i;
                    run = ascii_copy(src + i, room, out + o);
                } else {
                    run = ascii_prefix(src + i, len - i);
                }
                i += run;
                o += run;
                if (i == len) break;
                // The byte at i is ASCII, so an empty run can only mean that the output is full.
                if (run == 0) return outcome(ZUL_TRANSCODE_SHORT_BUFFER, i, o, kNone);
                // The buffer filled up inside the run; the next pass copies nothing and reports
                // it. Converting abc with capacity 2 stops with both offsets at 2. Otherwise the
                // byte at i is not ASCII and is decoded below.
                if (src[i] < 0x80) continue;
            }
        }
        const Decoded d = decode(src + i, len - i);
        uint32_t cp = d.code_point;
        // src is the whole text, so a sequence cut off at the end is as ill-formed as an invalid
        // one.
        if (d.status != ZUL_DECODE_OK) {
            if (mode == ZUL_UNICODE_STRICT) {
                raise_ill_formed(operation, i);
                return outcome(ZUL_TRANSCODE_FAILED, i, o, i);
            }
            // One replacement per piece that decode() consumed: E2 82 41 becomes U+FFFD and A in
            // replace mode.
            cp = kReplacement;
        }
        const size_t need = encoded_length<D>(cp);
        // When measuring there is no capacity to limit o, and UTF-16 or UTF-32 input can grow in
        // UTF-8.
        if (need > SIZE_MAX - o) {
            raise_overflow(operation);
            return outcome(ZUL_TRANSCODE_OVERFLOW, i, o, kNone);
        }
        if (out) {
            // Checked before anything is written, so a character is never split at the end of the
            // buffer.
            if (cap - o < need) return outcome(ZUL_TRANSCODE_SHORT_BUFFER, i, o, kNone);
            encode(cp, out + o);
        }
        i += d.consumed;
        o += need;
    }
    return outcome(ZUL_TRANSCODE_OK, len, o, kNone);
}

// Two passes: measure, then convert into an exact-sized block.
template <typename S, typename D>
D *transcode_owned(const S *src, size_t len, zul_unicode_mode mode, size_t *out_count, const char *operation) {
    // The overlap test below multiplies len by the unit size, so this has to be known to fit
    // first.
    if (len > SIZE_MAX / sizeof(S)) {
        raise_overflow(operation);
        return nullptr;
    }
    if (out_count) {
        // Clearing out_count would overwrite source text that has not been read yet.
        if (overlaps(out_count, sizeof *out_count, src, len * sizeof(S))) {
            zul_raise_invalid_argument();
            return nullptr;
        }
        *out_count = 0;
    }
    // Ill-formed input in strict mode already fails here, before any memory is allocated.
    const zul_transcode_result measured = transcode<S, D>(src, len, nullptr, 0, mode, operation);
    if (measured.status != ZUL_TRANSCODE_OK) return nullptr;
    const size_t count = measured.output_count;
    // The extra 1 leaves room for the terminator in the allocation size.
    if (count > SIZE_MAX / sizeof(D) - 1) {
        raise_overflow(operation);
        return nullptr;
    }
    // At least one unit is allocated, so empty input gives an empty terminated string and null is
    // left to mean failure. The caller owns the block.
    auto *block = static_cast<D *>(zul_malloc((count + 1) * sizeof(D)));
    if (!block) return nullptr;
    // The same input and mode give the same count, so the exact capacity is enough.
    if (transcode<S, D>(src, len, block, count, mode, operation).status != ZUL_TRANSCODE_OK) {
        zul_free(block);
        return nullptr;
    }
    block[count] = 0;
    // The count leaves out the terminator. Zero units inside the text are kept, so only the count
    // gives the true length then.
    if (out_count) *out_count = count;
    return block;
}

// Null counts as length 0, so the _cstr functions built on it treat a null pointer as empty text
// and return an allocated empty string.
template <typename U> size_t terminated_length(const U *text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The unsigned view matters: where char is signed, bytes of 0x80 and above would compare as
// negative.
const Byte *bytes(const char *p) { return reinterpret_cast<const Byte *>(p); }
Byte *bytes(char *p) { return reinterpret_cast<Byte *>(p); }
char *chars(Byte *p) { return reinterpret_cast<char *>(p); }

// Copies units without checking them, so ill-formed text is duplicated as it is.
template <typename U> U *duplicate(const U *text, size_t len, const char *operation) {
    if (!text && len) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (len > SIZE_MAX / sizeof(U) - 1) {
        raise_overflow(operation);
        return nullptr;
    }
    auto *copy = static_cast<U *>(zul_malloc((len + 1) * sizeof(U)));
    if (!copy) return nullptr;
    // memcpy must not be given a null pointer even for zero bytes, and text may be null here.
    if (len) std::memcpy(copy, text, len * sizeof(U));
    copy[len] = 0;
    return copy;
}

// Offset of the first sequence that does not decode as well-formed, or len.
template <typename S> size_t first_ill_formed(const S *s, size_t len) {
    // A sequence cut off at the end counts as ill-formed. A bad offset is always below len, so
    // returning len is unambiguous.
    size_t i = 0;
    while (i < len) {
        if constexpr (std::is_same_v<S, Byte>) {
            if (s[i] < 0x80) {
                i += ascii_prefix(s + i, len - i);
                continue;
            }
        }
        const Decoded d = decode(s + i, len - i);
        if (d.status != ZUL_DECODE_OK) return i;
        i += d.consumed;
    }
    return len;
}

// Ill-formed text is an answer, not an error: the result is false with the offset set and nothing
// raised. Only bad arguments raise. The offset counts units of S, and -1 means none was found.
template <typename S> bool validate(const S *s, size_t len, int64_t *out_offset) {
    if (!s && len) {
        zul_raise_invalid_argument();
        if (out_offset) *out_offset = 0;
        return false;
    }
    if (out_offset) {
        // Refused before the first store, which would change the very text to be checked.
        if (overlaps(out_offset, sizeof *out_offset, s, len * sizeof(S))) {
            zul_raise_invalid_argument();
            return false;
        }
        *out_offset = -1;
    }
    const size_t bad = first_ill_formed(s, len);
    if (bad == len) return true;
    if (out_offset) *out_offset = static_cast<int64_t>(bad);
    return false;
}

// Returns -1 both for ill-formed text, without raising, and for a null pointer with a length,
// which does raise.
template <typename S> int64_t count_code_points(const S *s, size_t len) {
    if (!s && len) {
        zul_raise_invalid_argument();
        return -1;
    }
    size_t i = 0;
    int64_t n = 0;
    while (i < len) {
        if constexpr (std::is_same_v<S, Byte>) {
            if (s[i] < 0x80) {
                const size_t run = ascii_prefix(s + i, len - i);
                i += run;
                n += static_cast<int64_t>(run);
                continue;
            }
        }
        const Decoded d = decode(s + i, len - i);
        if (d.status != ZUL_DECODE_OK) return -1;
        i += d.consumed;
        ++n;
    }
    return n;
}

template <typename S> zul_decode_status decode_first(const S *s, size_t len, uint32_t *out_cp, size_t *out_consumed) {
    const size_t text_bytes = len * sizeof(S);
    // Both results are cleared before the text is read, so neither may lie inside it, nor may they
    // share storage with each other.
    if ((!s && len) || !out_cp || overlaps(out_cp, sizeof *out_cp, s, text_bytes) ||
        (out_consumed && (overlaps(out_consumed, sizeof *out_consumed, s, text_bytes) ||
                          overlaps(out_consumed, sizeof *out_consumed, out_cp, sizeof *out_cp)))) {
        zul_raise_invalid_argument();
        return ZUL_DECODE_INVALID;
    }
    *out_cp = 0;
    if (out_consumed) *out_consumed = 0;
    // Empty text arrives here too and gives INCOMPLETE with nothing consumed.
    const Decoded d = decode(s, len);
    *out_cp = d.code_point;
    if (out_consumed) *out_consumed = d.consumed;
    return d.status;
}

// Byte offset of code point `index`, raising with `operation`; -1 on failure.
int64_t utf8_seek(const Byte *s, size_t len, size_t index, const char *operation) {
    // Walks from the start, so the cost grows with index. Only the sequences passed over are
    // checked, not the one at the result.
    size_t off = 0;
    for (size_t k = 0; k < index; ++k) {
        // The end itself is a valid result. In C3 A9 21, index 1 gives 2 and index 2 gives 3, the
        // length; index 3 raises.
        if (off >= len) {
            zul_raise_index();
            return -1;
        }
        if (s[off] < 0x80) {
            ++off;
            continue;
        }
        const Decoded d = decode(s + off, len - off);
        if (d.status != ZUL_DECODE_OK) {
            raise_ill_formed(operation, off);
            return -1;
        }
        off += d.consumed;
    }
    return static_cast<int64_t>(off);
}

} // namespace

// ---- Public interface -----------------------------------------------------

zul_utf16_span zul_utf16_span_make(const uint16_t *data, size_t len) { return zul_utf16_span{data, len}; }
zul_utf32_span zul_utf32_span_make(const uint32_t *data, size_t len) { return zul_utf32_span{data, len}; }

// The caller owns the returned block. mode decides whether ill-formed input fails or is replaced.
uint16_t *zul_utf8_to_utf16(zul_span text, zul_unicode_mode mode, size_t *out_count) {
    return transcode_owned<Byte, uint16_t>(bytes(text.data), text.len, mode, out_count, "utf8_to_utf16");
}
uint16_t *zul_utf8_to_utf16_cstr(const char *text, size_t *out_count) {
    return zul_utf8_to_utf16(zul_span{text, terminated_length(text)}, ZUL_UNICODE_STRICT, out_count);
}
// Unlike the allocating form this writes no terminator; the result's output_count is the only
// length.
zul_transcode_result zul_utf8_to_utf16_into(zul_span text, uint16_t *out, size_t capacity, zul_unicode_mode mode) {
    return transcode<Byte, uint16_t>(bytes(text.data), text.len, out, capacity, mode, "utf8_to_utf16");
}

uint32_t *zul_utf8_to_utf32(zul_span text, zul_unicode_mode mode, size_t *out_count) {
    return transcode_owned<Byte, uint32_t>(bytes(text.data), text.len, mode, out_count, "utf8_to_utf32");
}
uint32_t *zul_utf8_to_utf32_cstr(const char *text, size_t *out_count) {
    return zul_utf8_to_utf32(zul_span{text, terminated_length(text)}, ZUL_UNICODE_STRICT, out_count);
}
zul_transcode_result zul_utf8_to_utf32_into(zul_span text, uint32_t *out, size_t capacity, zul_unicode_mode mode) {
    return transcode<Byte, uint32_t>(bytes(text.data), text.len, out, capacity, mode, "utf8_to_utf32");
}

char *zul_utf16_to_utf8(zul_utf16_span text, zul_unicode_mode mode, size_t *out_count) {
    return chars(transcode_owned<uint16_t, Byte>(text.data, text.len, mode, out_count, "utf16_to_utf8"));
}
char *zul_utf16_to_utf8_cstr(const uint16_t *text, size_t *out_count) {
    return zul_utf16_to_utf8(zul_utf16_span{text, terminated_length(text)}, ZUL_UNICODE_STRICT, out_count);
}
zul_transcode_result zul_utf16_to_utf8_into(zul_utf16_span text, char *out, size_t capacity, zul_unicode_mode mode) {
    return transcode<uint16_t, Byte>(text.data, text.len, bytes(out), capacity, mode, "utf16_to_utf8");
}

uint32_t *zul_utf16_to_utf32(zul_utf16_span text, zul_unicode_mode mode, size_t *out_count) {
    return transcode_owned<uint16_t, uint32_t>(text.data, text.len, mode, out_count, "utf16_to_utf32");
}
uint32_t *zul_utf16_to_utf32_cstr(const uint16_t *text, size_t *out_count) {
    return zul_utf16_to_utf32(zul_utf16_span{text, terminated_length(text)}, ZUL_UNICODE_STRICT, out_count);
}
zul_transcode_result zul_utf16_to_utf32_into(zul_utf16_span text, uint32_t *out, size_t capacity,
                                             zul_unicode_mode mode) {
    return transcode<uint16_t, uint32_t>(text.data, text.len, out, capacity, mode, "utf16_to_utf32");
}

char *zul_utf32_to_utf8(zul_utf32_span text, zul_unicode_mode mode, size_t *out_count) {
    return chars(transcode_owned<uint32_t, Byte>(text.data, text.len, mode, out_count, "utf32_to_utf8"));
}
char *zul_utf32_to_utf8_cstr(const uint32_t *text, size_t *out_count) {
    return zul_utf32_to_utf8(zul_utf32_span{text, terminated_length(text)}, ZUL_UNICODE_STRICT, out_count);
}
zul_transcode_result zul_utf32_to_utf8_into(zul_utf32_span text, char *out, size_t capacity, zul_unicode_mode mode) {
    return transcode<uint32_t, Byte>(text.data, text.len, bytes(out), capacity, mode, "utf32_to_utf8");
}

uint16_t *zul_utf32_to_utf16(zul_utf32_span text, zul_unicode_mode mode, size_t *out_count) {
    return transcode_owned<uint32_t, uint16_t>(text.data, text.len, mode, out_count, "utf32_to_utf16");
}
uint16_t *zul_utf32_to_utf16_cstr(const uint32_t *text, size_t *out_count) {
    return zul_utf32_to_utf16(zul_utf32_span{text, terminated_length(text)}, ZUL_UNICODE_STRICT, out_count);
}
zul_transcode_result zul_utf32_to_utf16_into(zul_utf32_span text, uint16_t *out, size_t capacity,
                                             zul_unicode_mode mode) {
    return transcode<uint32_t, uint16_t>(text.data, text.len, out, capacity, mode, "utf32_to_utf16");
}

uint16_t *zul_utf16_dup(zul_utf16_span text) { return duplicate(text.data, text.len, "utf16-duplicate"); }
uint32_t *zul_utf32_dup(zul_utf32_span text) { return duplicate(text.data, text.len, "utf32-duplicate"); }
uint16_t *zul_utf16_dup_cstr(const uint16_t *text) {
    return duplicate(text, terminated_length(text), "utf16-duplicate");
}
uint32_t *zul_utf32_dup_cstr(const uint32_t *text) {
    return duplicate(text, terminated_length(text), "utf32-duplicate");
}
size_t zul_utf16_length(const uint16_t *text) { return terminated_length(text); }
size_t zul_utf32_length(const uint32_t *text) { return terminated_length(text); }

bool zul_unicode_is_scalar(uint32_t value) { return is_scalar(value); }

bool zul_utf8_validate(zul_span text, int64_t *out_offset) { return validate(bytes(text.data), text.len, out_offset); }
bool zul_utf16_validate(zul_utf16_span text, int64_t *out_offset) {
    // From this length on, the size in bytes would wrap and the offset would not fit in int64_t.
    if (text.len >> 63) {
        zul_raise_invalid_argument();
        return false;
    }
    return validate(text.data, text.len, out_offset);
}
bool zul_utf32_validate(zul_utf32_span text, int64_t *out_offset) {
    // 2^62 units of 4 bytes are 2^64 bytes, which would wrap to 0 in the overlap test.
    if (text.len >= (size_t{1} << 62)) {
        zul_raise_invalid_argument();
        return false;
    }
    return validate(text.data, text.len, out_offset);
}

int64_t zul_utf8_count(zul_span text) { return count_code_points(bytes(text.data), text.len); }
int64_t zul_utf16_count(zul_utf16_span text) {
    // Keeps the count, at most one per unit, within int64_t.
    if (text.len >> 63) {
        zul_raise_invalid_argument();
        return -1;
    }
    return count_code_points(text.data, text.len);
}

zul_decode_status zul_utf8_decode(zul_span text, uint32_t *out_code_point, size_t *out_consumed) {
    return decode_first(bytes(text.data), text.len, out_code_point, out_consumed);
}
zul_decode_status zul_utf16_decode(zul_utf16_span text, uint32_t *out_code_point, size_t *out_consumed) {
    if (text.len >> 63) {
        zul_raise_invalid_argument();
        return ZUL_DECODE_INVALID;
    }
    return decode_first(text.data, text.len, out_code_point, out_consumed);
}

// out needs room for up to four bytes, and no terminator is added. A return of 0 means an error
// was raised.
size_t zul_utf8_encode(uint32_t value, char *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return 0;
    }
    // encode() does not check its value and would write a surrogate as three ill-formed bytes.
    if (!is_scalar(value)) {
        raise_ill_formed("utf8_encode", 0);
        return 0;
    }
    encode(value, bytes(out));
    return encoded_length<Byte>(value);
}

// Writes one or two units, so out must have room for two when value is 0x10000 or more.
size_t zul_utf16_encode(uint32_t value, uint16_t *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return 0;
    }
    if (!is_scalar(value)) {
        raise_ill_formed("utf16_encode", 0);
        return 0;
    }
    encode(value, out);
    return encoded_length<uint16_t>(value);
}

int64_t zul_utf8_offset(zul_span text, size_t index) {
    if (!text.data && text.len) {
        zul_raise_invalid_argument();
        return -1;
    }
    // An index equal to the number of code points is accepted and gives the length of the text.
    return utf8_seek(bytes(text.data), text.len, index, "utf8-offset");
}

int64_t zul_utf8_index(zul_span text, size_t byte_offset) {
    if (!text.data && text.len) {
        zul_raise_invalid_argument();
        return -1;
    }
    // The end is a valid position and gives the number of code points in the text.
    if (byte_offset > text.len) {
        zul_raise_index();
        return -1;
    }
    const Byte *s = bytes(text.data);
    size_t off = 0;
    int64_t n = 0;
    while (off < byte_offset) {
        // Decodes against the whole rest of the text, not just up to byte_offset, so an offset
        // inside a good character is not mistaken for ill-formed text.
        const Decoded d = decode(s + off, text.len - off);
        if (d.status != ZUL_DECODE_OK) {
            raise_ill_formed("utf8-index", off);
            return -1;
        }
        // The offset falls inside this character: for C3 A9, offset 1 raises an index error.
        if (d.consumed > byte_offset - off) {
            zul_raise_index();
            return -1;
        }
        off += d.consumed;
        ++n;
    }
    return n;
}

bool zul_utf8_at(zul_span text, size_t index, uint32_t *out_code_point) {
    if ((!text.data && text.len) || !out_code_point ||
        overlaps(out_code_point, sizeof *out_code_point, text.data, text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    *out_code_point = 0;
    const Byte *s = bytes(text.data);
    const int64_t found = utf8_seek(s, text.len, index, "utf8-at");
    if (found < 0) return false;
    const auto off = static_cast<size_t>(found);
    // The seek accepts the end as a position, but there is no character to read there.
    if (off == text.len) {
        zul_raise_index();
        return false;
    }
    const Decoded d = decode(s + off, text.len - off);
    // The seek checked only what lies before this character, so it can still be ill-formed.
    if (d.status != ZUL_DECODE_OK) {
        raise_ill_formed("utf8-at", off);
        return false;
    }
    *out_code_point = d.code_point;
    return true;
}

// The result borrows from text and must not outlive it. start and count are in code points and are
// cut to the text, so a start past the end gives an empty slice.
bool zul_utf8_slice(zul_span text, size_t start, size_t count, zul_span *out) {
    if ((!text.data && text.len) || !out || overlaps(out, sizeof *out, text.data, text.len)) {
        zul_raise_invalid_argument();
        return false;
    }
    *out = zul_span{nullptr, 0};
    const Byte *s = bytes(text.data);
    size_t off = 0;
    // Moves one code point and raises on ill-formed text; the slice then fails with out already
    // set to the empty span.
    auto step = [&]() -> bool {
        const Decoded d = decode(s + off, text.len - off);
        if (d.status != ZUL_DECODE_OK) {
            raise_ill_formed("utf8-slice", off);
            return false;
        }
        off += d.consumed;
        return true;
    };
    for (size_t k = 0; k < start && off < text.len; ++k)
        if (!step()) return false;
    const size_t begin = off;
    // A count of SIZE_MAX means up to the end. For 61 C3 A9 62 with start 1 and count 1, begin is
    // 1 and the slice is 2 bytes. Text after the slice is not checked.
    for (size_t k = 0; off < text.len && (count == SIZE_MAX || k < count); ++k)
        if (!step()) return false;
    if (text.data) *out = zul_span{text.data + begin, off - begin};
    return true;
}

void zul_utf8_state_init(zul_utf8_state *state) {
    if (!state) {
        zul_raise_invalid_argument();
        return;
    }
    *state = zul_utf8_state{};
    // Zero would be a real stream offset, so both fields need the marker instead of the cleared
    // value.
    state->pending_start = kNone;
    state->error_offset = kNone;
}

int zul_utf8_state_feed(zul_utf8_state *state, zul_span chunk, bool final_chunk) {
    // The caller holds the state, so its fields are checked before use: between calls at most
    // three bytes wait, and their start cannot lie past the total.
    if (!state || (!chunk.data && chunk.len) || overlaps(state, sizeof *state, chunk.data, chunk.len) ||
        state->pending_count > 3 ||
        (state->pending_count > 0 && (state->pending_start == kNone || state->pending_start > state->total))) {
        zul_raise_invalid_argument();
        return 2;
    }
    // A failure is final: later chunks are not read and the first error offset is kept.
    if (state->failed) return 2;
    // Ill-formed input is reported by the return value 2 and the stored offset; no error is
    // raised.
    auto fail_at = [state](uint64_t offset) {
        state->failed = 1;
        state->error_offset = offset;
        return 2;
    };
    // Compared by subtraction, since the sum itself would wrap. This call returns 4, later ones 2.
    if (chunk.len > kNone - state->total) {
        state->failed = 1;
        state->error_offset = state->total;
        raise_overflow("utf8_state_feed");
        return 4;
    }
    // Stream offset of the chunk's first byte; adding pos to it gives offsets over all chunks.
    const uint64_t base = state->total;
    state->total += chunk.len;
    const Byte *s = bytes(chunk.data);
    size_t pos = 0;
    // Finishes a character begun in an earlier chunk, one byte at a time. With E2 82 waiting, AC
    // completes it. A sequence has at most four bytes, so four waiting bytes are never INCOMPLETE
    // and the buffer grows no further.
    while (state->pending_count) {
        const Decoded d = decode(state->pending, state->pending_count);
        if (d.status == ZUL_DECODE_OK) {
            state->pending_count = 0;
            state->pending_start = kNone;
        } else if (d.status == ZUL_DECODE_INVALID) {
            // The reported offset is where the sequence began, which may be in an earlier chunk.
            return fail_at(state->pending_start);
        } else if (pos == chunk.len) {
            // Running out of bytes is fine until the last chunk; an empty final chunk thus fails
            // if a character is still waiting.
            return final_chunk ? fail_at(state->pending_start) : 1;
        } else {
            state->pending[state->pending_count++] = s[pos++];
        }
    }
    while (pos < chunk.len) {
        if (s[pos] < 0x80) {
            pos += ascii_prefix(s + pos, chunk.len - pos);
            continue;
        }
        const Decoded d = decode(s + pos, chunk.len - pos);
        if (d.status == ZUL_DECODE_OK) {
            pos += d.consumed;
        } else if (d.status == ZUL_DECODE_INVALID) {
            return fail_at(base + pos);
        } else {
            // INCOMPLETE means that the sequence runs to the end of the chunk, so rest is at most
            // 3 and nothing remains to scan.
            const size_t rest = chunk.len - pos;
            state->pending_start = base + pos;
            std::memcpy(state->pending, s + pos, rest);
            state->pending_count = static_cast<uint8_t>(rest);
            break;
        }
    }
    if (!state->pending_count) return 0;
    // 1 tells the caller that a character is waiting for more bytes, 0 that the stream so far ends
    // on a boundary.
    return final_chunk ? fail_at(state->pending_start) : 1;
}

int64_t zul_utf8_state_error_offset(const zul_utf8_state *state) {
    // -1 stands for a null state as well as for a stream with no error so far.
    return state ? static_cast<int64_t>(state->error_offset) : -1;
}
