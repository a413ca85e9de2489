/* Strict conversion between UTF-8, UTF-16 and UTF-32, single code points,
   UTF-8 navigation by code point and a chunked UTF-8 stream validator. */
#ifndef ZUL_UNICODE_H
#define ZUL_UNICODE_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* Borrowed UTF-16 / UTF-32 text; lengths count code units. A null pointer
   with length 0 is the empty text. */
typedef struct zul_utf16_span {
    const uint16_t *data;
    size_t len;
} zul_utf16_span;

typedef struct zul_utf32_span {
    const uint32_t *data;
    size_t len;
} zul_utf32_span;

/* Reasons of the "zul.unicode" errors. */
enum {
    ZUL_UNICODE_ILL_FORMED = 1, /* strict conversion of the UTF-8 bytes C0 80, or a lone surrogate D800 */
    ZUL_UNICODE_OVERFLOW = 2    /* a size that does not fit: SIZE_MAX / 2 + 1 UTF-16 units converted to UTF-8 */
};

typedef uint32_t zul_unicode_mode;
enum {
    ZUL_UNICODE_STRICT = 0, /* the first ill-formed sequence fails the conversion */
    ZUL_UNICODE_REPLACE = 1 /* each maximal ill-formed subpart becomes U+FFFD */
};

typedef uint32_t zul_decode_status;
enum {
    ZUL_DECODE_OK = 0,
    ZUL_DECODE_INCOMPLETE = 1, /* input ends inside a sequence that was well-formed so far, or is empty */
    ZUL_DECODE_INVALID = 2
};

enum {
    ZUL_TRANSCODE_OK = 0,
    ZUL_TRANSCODE_FAILED = 2,       /* error raised: bad arguments or ill-formed input */
    ZUL_TRANSCODE_SHORT_BUFFER = 3, /* output capacity used up; nothing raised */
    ZUL_TRANSCODE_OVERFLOW = 4      /* a size computation overflowed; error raised */
};

/* Outcome of a buffer conversion. Offsets and counts are in code units of
   their own encoding. error_offset is the start of the ill-formed sequence
   in strict mode, 0 when the arguments were refused, else all bits set. */
typedef struct zul_transcode_result {
    uint32_t status;
    uint64_t input_offset;
    uint64_t output_count;
    uint64_t error_offset;
} zul_transcode_result;

/* Chunked UTF-8 validation; caller-owned, set up by zul_utf8_state_init.
   pending_start and error_offset are all bits set when unused. */
typedef struct zul_utf8_state {
    uint8_t pending[4];
    uint64_t total;
    uint64_t pending_start;
    uint64_t error_offset;
    uint8_t pending_count;
    uint8_t failed;
} zul_utf8_state;

zul_utf16_span zul_utf16_span_make(const uint16_t *data, size_t len);
zul_utf32_span zul_utf32_span_make(const uint32_t *data, size_t len);

/* Conversions. The allocating forms return an exact-sized block from
   zul_malloc holding the converted units and one zero unit (release with
   zul_free) and store the unit count without the terminator in *out_count.
   The _cstr forms take zero-terminated input (null is empty) in strict mode.
   The _into forms write no terminator; a null buffer with capacity 0 measures. */
uint16_t *zul_utf8_to_utf16(zul_span text, zul_unicode_mode mode, size_t *out_count);
uint16_t *zul_utf8_to_utf16_cstr(const char *text, size_t *out_count);
zul_transcode_result zul_utf8_to_utf16_into(zul_span text, uint16_t *out, size_t capacity, zul_unicode_mode mode);

uint32_t *zul_utf8_to_utf32(zul_span text, zul_unicode_mode mode, size_t *out_count);
uint32_t *zul_utf8_to_utf32_cstr(const char *text, size_t *out_count);
zul_transcode_result zul_utf8_to_utf32_into(zul_span text, uint32_t *out, size_t capacity, zul_unicode_mode mode);

char *zul_utf16_to_utf8(zul_utf16_span text, zul_unicode_mode mode, size_t *out_count);
char *zul_utf16_to_utf8_cstr(const uint16_t *text, size_t *out_count);
zul_transcode_result zul_utf16_to_utf8_into(zul_utf16_span text, char *out, size_t capacity, zul_unicode_mode mode);

uint32_t *zul_utf16_to_utf32(zul_utf16_span text, zul_unicode_mode mode, size_t *out_count);
uint32_t *zul_utf16_to_utf32_cstr(const uint16_t *text, size_t *out_count);
zul_transcode_result zul_utf16_to_utf32_into(zul_utf16_span text, uint32_t *out, size_t capacity,
                                             zul_unicode_mode mode);

char *zul_utf32_to_utf8(zul_utf32_span text, zul_unicode_mode mode, size_t *out_count);
char *zul_utf32_to_utf8_cstr(const uint32_t *text, size_t *out_count);
zul_transcode_result zul_utf32_to_utf8_into(zul_utf32_span text, char *out, size_t capacity, zul_unicode_mode mode);

uint16_t *zul_utf32_to_utf16(zul_utf32_span text, zul_unicode_mode mode, size_t *out_count);
uint16_t *zul_utf32_to_utf16_cstr(const uint32_t *text, size_t *out_count);
zul_transcode_result zul_utf32_to_utf16_into(zul_utf32_span text, uint16_t *out, size_t capacity,
                                             zul_unicode_mode mode);

/* Copies without validation, with one zero unit appended. */
uint16_t *zul_utf16_dup(zul_utf16_span text);
uint32_t *zul_utf32_dup(zul_utf32_span text);
uint16_t *zul_utf16_dup_cstr(const uint16_t *text);
uint32_t *zul_utf32_dup_cstr(const uint32_t *text);
/* Units before the zero terminator; 0 for null. */
size_t zul_utf16_length(const uint16_t *text);
size_t zul_utf32_length(const uint32_t *text);

bool zul_unicode_is_scalar(uint32_t value);

/* True when well-formed; otherwise *out_offset (optional) receives the offset
   of the first ill-formed or incomplete sequence, else -1. */
bool zul_utf8_validate(zul_span text, int64_t *out_offset);
bool zul_utf16_validate(zul_utf16_span text, int64_t *out_offset);
bool zul_utf32_validate(zul_utf32_span text, int64_t *out_offset);

/* Number of code points, or -1 for ill-formed text. */
int64_t zul_utf8_count(zul_span text);
int64_t zul_utf16_count(zul_utf16_span text);

/* The first code point of the text. */
zul_decode_status zul_utf8_decode(zul_span text, uint32_t *out_code_point, size_t *out_consumed);
zul_decode_status zul_utf16_decode(zul_utf16_span text, uint32_t *out_code_point, size_t *out_consumed);

/* Units written (UTF-8: 1 to 4 into room for 4; UTF-16: 1 or 2 into room for
   2); 0 with an error for a value that is not a scalar value. */
size_t zul_utf8_encode(uint32_t value, char *out);
size_t zul_utf16_encode(uint32_t value, uint16_t *out);

/* Navigation by code point. */
int64_t zul_utf8_offset(zul_span text, size_t index);
int64_t zul_utf8_index(zul_span text, size_t byte_offset);
bool zul_utf8_at(zul_span text, size_t index, uint32_t *out_code_point);
/* count SIZE_MAX takes everything after start. */
bool zul_utf8_slice(zul_span text, size_t start, size_t count, zul_span *out);

/* Stream validation: feed returns 0 complete, 1 sequence pending, 2 ill-formed
   or refused, 4 total overflow. */
void zul_utf8_state_init(zul_utf8_state *state);
int zul_utf8_state_feed(zul_utf8_state *state, zul_span chunk, bool final_chunk);
int64_t zul_utf8_state_error_offset(const zul_utf8_state *state);

ZUL_END_DECLS

#if defined(__cplusplus) && defined(_WIN32)
#include <zul/memory.h>

namespace zul {

/* The UTF-16 copy of a UTF-8 text that a Windows call takes (strict); null,
   with the error raised, when the text is not well-formed UTF-8. */
inline Owned<wchar_t> to_wide(const char *text) {
    return Owned<wchar_t>(reinterpret_cast<wchar_t *>(zul_utf8_to_utf16_cstr(text, nullptr)));
}

/* A UTF-16 text that a Windows call gave, as owned UTF-8: strictly (null,
   with the error raised, for an unpaired surrogate), or with
   ZUL_UNICODE_REPLACE for texts only to be shown. */
inline Owned<char> from_wide(const wchar_t *text, size_t units, zul_unicode_mode mode = ZUL_UNICODE_STRICT) {
    return Owned<char>(
        zul_utf16_to_utf8(zul_utf16_span{reinterpret_cast<const uint16_t *>(text), units}, mode, nullptr));
}

} // namespace zul
#endif

#endif
