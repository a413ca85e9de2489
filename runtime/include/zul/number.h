/* Number text: strict parsing and writing of 64-bit integers in bases 2 to 36,
   correctly rounded double parsing and shortest round-trip double writing. */
#ifndef ZUL_NUMBER_H
#define ZUL_NUMBER_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* Reasons of the "zul.number" errors. */
enum {
    ZUL_NUMBER_ARGUMENT = 1201, /* a call's own argument: base 1, flags 8, a prefix asked for base 10 */
    ZUL_NUMBER_TEXT = 1202,     /* text that is no number of its kind: "", "-1" for an unsigned, "1_" */
    ZUL_NUMBER_RANGE = 1203     /* a number its destination cannot hold: "18446744073709551616" */
};

/* Parse flags. Integers accept TRIM, PREFIX and SEPARATORS; doubles accept
   TRIM, SEPARATORS and SPECIAL. */
enum {
    ZUL_PARSE_TRIM = 1,       /* ignore white space (bytes 9 to 13 and 32) at both ends */
    ZUL_PARSE_PREFIX = 2,     /* integers: accept 0b, 0o or 0x (either case) */
    ZUL_PARSE_SEPARATORS = 4, /* accept a single "_" between digits */
    ZUL_PARSE_SPECIAL = 8     /* doubles: accept inf, infinity and nan (any case) */
};

/* Write flags. Integers accept UPPER, PREFIX and PLUS; doubles BARE_INTEGER. */
enum {
    ZUL_WRITE_UPPER = 1,       /* upper-case digits and prefix letter */
    ZUL_WRITE_PREFIX = 2,      /* 0b, 0o or 0x; bases 2, 8 and 16 only */
    ZUL_WRITE_PLUS = 4,        /* "+" before a non-negative value */
    ZUL_WRITE_BARE_INTEGER = 1 /* doubles: no ".0" after integral values, zero as 0 */
};

/* The whole text must be the number. Base 0 means 10, or the base of an
   accepted prefix. On failure *out is left untouched. */
bool zul_parse_int(zul_span text, uint32_t base, uint32_t flags, int64_t *out);
bool zul_parse_uint(zul_span text, uint32_t base, uint32_t flags, uint64_t *out);
/* Correctly rounded to nearest, ties to even. */
bool zul_parse_double(zul_span text, uint32_t flags, double *out);

/* With a null buffer (capacity 0) only *out_len is stored. With a buffer the
   text and a NUL must fit in capacity; otherwise *out_len receives the
   needed length (without NUL) and the index error is raised. */
bool zul_format_int(int64_t value, uint32_t base, char *buffer, size_t capacity, size_t *out_len, uint32_t flags);
bool zul_format_uint(uint64_t value, uint32_t base, char *buffer, size_t capacity, size_t *out_len, uint32_t flags);
/* Shortest text that reads back as the same double, nearest to the exact
   value among those, laid out as ECMAScript writes numbers. */
bool zul_format_double(double value, char *buffer, size_t capacity, size_t *out_len, uint32_t flags);

/* The same into an owned string (release with zul_free); null on failure. */
char *zul_int_to_text(int64_t value, uint32_t base, uint32_t flags);
char *zul_uint_to_text(uint64_t value, uint32_t base, uint32_t flags);
char *zul_double_to_text(double value, uint32_t flags);

ZUL_END_DECLS

#endif
