/* Error records: every failing runtime operation returns its failure value and
   leaves one of these as the calling thread's last error. */
#ifndef ZUL_ERRORS_H
#define ZUL_ERRORS_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

typedef uint32_t zul_code;

enum {
    ZUL_OK = 0,
    ZUL_INVALID_ARGUMENT = 1,
    ZUL_TYPE_MISMATCH = 2,
    ZUL_INVALID_VALUE = 3,
    ZUL_OUT_OF_RANGE = 4,
    ZUL_INVALID_STATE = 5,
    ZUL_NO_MEMORY = 6,
    ZUL_IO_FAILED = 7,
    ZUL_NOT_FOUND = 8,
    ZUL_ALREADY_EXISTS = 9,
    ZUL_ACCESS_DENIED = 10,
    ZUL_NO_CAPACITY = 11,
    ZUL_TIMED_OUT = 12,
    ZUL_CANCELLED = 13,
    ZUL_CLOSED = 14,
    ZUL_PROTOCOL = 15,
    ZUL_UNSUPPORTED = 16,
    ZUL_INVARIANT = 17
};

/* Reasons of the shared records: the static record of each code, raised by
   zul_raise_code and the zul_raise_* forms without arguments. */
enum {
    ZUL_SHARED_RECORD = 1, /* every shared record but one: zul_raise_code(ZUL_NOT_FOUND), a failed zul_malloc */
    ZUL_SHARED_INDEX = 2   /* the "zul.core" out-of-range record: zul_value_at(array, 99) on a shorter array */
};

#define ZUL_ERROR_STATIC 0x1u

/* Reference-counted error record. Header and the five texts are one block;
   each text pointer points at a NUL-terminated copy inside the block, so an
   empty text is "", never null. Treat as read-only; use the readers below. */
typedef struct zul_error zul_error;
struct zul_error {
    int32_t refcount; /* 0x7fffffff in a static record */
    uint32_t flags;   /* ZUL_ERROR_STATIC */
    zul_code code;
    uint32_t reason;
    uint32_t native;
    zul_span domain;
    zul_span operation;
    zul_span message;
    zul_span detail;
    zul_span origin;
    int32_t origin_first;
    int32_t origin_second;
    zul_error *cause;
};

/* Creation descriptor with span texts; a span with a null pointer and a
   non-zero length is refused. The cause is borrowed. */
typedef struct zul_error_info {
    zul_code code;
    uint32_t reason;
    uint32_t native;
    zul_span domain;
    zul_span operation;
    zul_span message;
    zul_span detail;
    zul_error *cause;
} zul_error_info;

/* The same with NUL-terminated texts; a null text counts as empty. */
typedef struct zul_error_cinfo {
    zul_code code;
    uint32_t reason;
    uint32_t native;
    const char *domain;
    const char *operation;
    const char *message;
    const char *detail;
    zul_error *cause;
} zul_error_cinfo;

/* Optional origin: kept and returned unchanged, never interpreted. Both
   numbers must be 0 or more. */
typedef struct zul_error_origin {
    zul_span text;
    int32_t first;
    int32_t second;
} zul_error_origin;

typedef void (*zul_error_hook)(zul_error *error, void *context);

/* Creation and sharing. */
zul_error *zul_error_create(const zul_error_info *info);
zul_error *zul_error_create_at(const zul_error_info *info, const zul_error_origin *origin);
zul_error *zul_error_create_c(const zul_error_cinfo *info);
zul_error *zul_error_create_c_at(const zul_error_cinfo *info, const zul_error_origin *origin);
zul_error *zul_error_new(zul_code code, const char *domain, uint32_t reason, const char *message);
zul_error *zul_error_new_caused(zul_error *cause, zul_code code, const char *domain, uint32_t reason,
                                const char *message);
zul_error *zul_error_retain(zul_error *error);
void zul_error_release(zul_error *error);

/* The calling thread's last error. */
zul_error *zul_last_error(void);
void zul_set_error(zul_error *error);
void zul_clear_error(void);
zul_error *zul_error_take(void);
zul_error *zul_error_swap(zul_error *error);
void zul_reraise(zul_error *error);
zul_error **zul_error_redirect(zul_error **cell);

/* Raising: create and make it the last error. */
void zul_raise(zul_code code, const char *domain, uint32_t reason, const char *operation, const char *message,
               zul_error *cause);
void zul_raise_native(const char *domain, uint32_t reason, const char *operation, uint32_t native, const char *message);
void zul_raise_wrapped(zul_code code, const char *domain, uint32_t reason, const char *operation, const char *message);
void zul_raise_new(zul_code code, const char *domain, uint32_t reason, const char *message);
/* Raises a fully described error (detail and native code included). */
void zul_raise_info(const zul_error_cinfo *info);
void zul_raise_code(zul_code code);

/* The static records, as the last error. io, not-found, access and protocol
   are reached through zul_raise_code. */
void zul_raise_invalid_argument(void);
void zul_raise_type(void);
void zul_raise_value(void);
void zul_raise_index(void);
void zul_raise_size_overflow(void);
void zul_raise_state(void);
void zul_raise_no_memory(void);
void zul_raise_exists(void);
void zul_raise_capacity(void);
void zul_raise_timeout(void);
void zul_raise_cancelled(void);
void zul_raise_closed(void);
void zul_raise_unsupported(void);
void zul_raise_invariant(void);

/* Mapping of a Windows error code. */
zul_code zul_native_to_code(uint32_t native);

/* The system's reason for a native code: "Windows error 740: The requested
   operation requires elevation.", the system's text in English where it has
   one, "Windows error N" alone where it has none. Owned (zul_free); null only
   when memory runs out, with no-memory raised. */
char *zul_native_describe(uint32_t native);
/* The error's message, followed by the system's reason in parentheses when a
   failed system call caused it (the first native code on its cause chain):
   "process could not be started (Windows error 740: The requested operation
   requires elevation.)". Owned (zul_free); null only when memory runs out,
   with no-memory raised. A null error gives "". */
char *zul_error_describe(const zul_error *error);

/* Readers; all accept null (numbers 0, texts "", cause null). */
zul_code zul_error_code(const zul_error *error);
uint32_t zul_error_reason(const zul_error *error);
uint32_t zul_error_native(const zul_error *error);
const char *zul_error_domain(const zul_error *error);
const char *zul_error_operation(const zul_error *error);
const char *zul_error_message(const zul_error *error);
const char *zul_error_detail(const zul_error *error);
const char *zul_error_origin_text(const zul_error *error);
zul_span zul_error_domain_span(const zul_error *error);
zul_span zul_error_operation_span(const zul_error *error);
zul_span zul_error_message_span(const zul_error *error);
zul_span zul_error_detail_span(const zul_error *error);
zul_span zul_error_origin_span(const zul_error *error);
int32_t zul_error_origin_first(const zul_error *error);
int32_t zul_error_origin_second(const zul_error *error);
zul_error *zul_error_cause(const zul_error *error);

/* Cause-chain searches, starting at the record itself; borrowed results. */
zul_error *zul_error_find_code(zul_error *error, zul_code code);
zul_error *zul_error_find(zul_error *error, const char *domain, uint32_t reason);

/* Process-wide hook that sees every error made the last error; null removes. */
void zul_set_error_hook(zul_error_hook hook, void *context);

ZUL_END_DECLS

#endif
