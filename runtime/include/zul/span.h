/* Byte span operations: views, comparisons (exact and ASCII case-insensitive),
   searching, splitting, trimming, and builders of new owned texts. Nothing
   here looks at character encodings: every test and mapping is per byte. */
#ifndef ZUL_SPAN_H
#define ZUL_SPAN_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

/* "Not found" for positions. */
#define ZUL_SPAN_NPOS SIZE_MAX

/* Views: borrowed from the argument. An invalid span raises invalid-argument
   and gives the empty span with a null pointer. */
zul_span zul_span_make(const char *data, size_t len);
bool zul_span_valid(zul_span span);
zul_span zul_span_sub(zul_span span, size_t start, size_t count);
zul_span zul_span_trim_start(zul_span span);
zul_span zul_span_trim_end(zul_span span);
zul_span zul_span_trim(zul_span span);
zul_span zul_span_trim_start_any(zul_span span, zul_span set);
zul_span zul_span_trim_end_any(zul_span span, zul_span set);
zul_span zul_span_trim_any(zul_span span, zul_span set);

/* Comparisons and tests; 0 or false after an invalid argument. */
bool zul_span_equal(zul_span a, zul_span b);
bool zul_span_equal_nocase(zul_span a, zul_span b);
int zul_span_compare(zul_span a, zul_span b);        /* only the sign is defined */
int zul_span_compare_nocase(zul_span a, zul_span b); /* -1, 0 or 1 */
bool zul_span_starts_with(zul_span text, zul_span prefix);
bool zul_span_ends_with(zul_span text, zul_span suffix);
bool zul_span_starts_with_nocase(zul_span text, zul_span prefix);
bool zul_span_ends_with_nocase(zul_span text, zul_span suffix);
bool zul_span_contains(zul_span text, zul_span needle);
bool zul_span_contains_nocase(zul_span text, zul_span needle);
bool zul_span_contains_any(zul_span text, zul_span set);

/* Searching: a position, or ZUL_SPAN_NPOS. */
size_t zul_span_find(zul_span text, zul_span needle, size_t start);
size_t zul_span_find_nocase(zul_span text, zul_span needle, size_t start);
size_t zul_span_rfind(zul_span text, zul_span needle);
size_t zul_span_rfind_nocase(zul_span text, zul_span needle);
size_t zul_span_find_any(zul_span text, zul_span set, size_t start);
/* Non-overlapping occurrences from the left; 0 for an empty needle. */
size_t zul_span_count(zul_span text, zul_span needle);
size_t zul_span_count_nocase(zul_span text, zul_span needle);

/* Splitting and stripping; every output is optional and cleared first. */
bool zul_span_split_once(zul_span text, zul_span separator, zul_span *before, zul_span *after);
bool zul_span_rsplit_once(zul_span text, zul_span separator, zul_span *before, zul_span *after);
bool zul_span_strip_prefix(zul_span text, zul_span prefix, zul_span *rest);
bool zul_span_strip_suffix(zul_span text, zul_span suffix, zul_span *rest);

/* Builders: owned NUL-terminated texts (release with zul_free); null on
   failure. */
char *zul_span_concat(zul_span first, zul_span second);
char *zul_span_join(zul_span separator, const zul_span *items, size_t count);
char *zul_span_join_len(zul_span separator, const zul_span *items, size_t count, size_t *out_len);
char *zul_span_insert(zul_span text, size_t position, zul_span insertion);
char *zul_span_erase(zul_span text, size_t start, size_t count);
char *zul_span_repeat(zul_span text, size_t times);
char *zul_span_replace_all(zul_span text, zul_span needle, zul_span replacement, size_t *out_len);
char *zul_span_to_lower(zul_span text);
char *zul_span_to_upper(zul_span text);
char *zul_span_reverse(zul_span text);
char *zul_span_remove_bytes(zul_span text, zul_span set);
/* Padded to width bytes with the fill pattern (a space when empty); a text
   at least width long is copied unchanged. */
char *zul_span_pad_left(zul_span text, size_t width, zul_span fill);
char *zul_span_pad_right(zul_span text, size_t width, zul_span fill);
char *zul_span_pad_center(zul_span text, size_t width, zul_span fill);

/* Into a caller's buffer with a terminator; the buffer may be the text itself. */
bool zul_span_to_lower_into(zul_span text, char *buffer, size_t capacity);
bool zul_span_to_upper_into(zul_span text, char *buffer, size_t capacity);
bool zul_span_reverse_into(zul_span text, char *buffer, size_t capacity);
/* A null buffer with capacity 0 only measures. */
bool zul_span_remove_bytes_into(zul_span text, zul_span set, char *buffer, size_t capacity, size_t *out_len);

ZUL_END_DECLS

#endif
