/* Shared vocabulary of every zul header: C linkage, the byte span, the version. */
#ifndef ZUL_BASE_H
#define ZUL_BASE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZUL_BEGIN_DECLS extern "C" {
#define ZUL_END_DECLS }
#else
#define ZUL_BEGIN_DECLS
#define ZUL_END_DECLS
#endif

ZUL_BEGIN_DECLS

/* A borrowed byte range, not NUL-terminated. Valid when data is non-null or
   len is 0. */
typedef struct zul_span {
    const char *data;
    size_t len;
} zul_span;

/* A moment: milliseconds since 0001-01-01 00:00 UTC, proleptic Gregorian
   calendar, no year zero. */
typedef int64_t zul_time;

/* The runtime's version text; static, not owned by the caller. */
const char *zul_version(void);

ZUL_END_DECLS

#endif
