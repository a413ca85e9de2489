/* Document values: reference-counted nodes of a document tree (scalars,
   strings, arrays and objects over shared copy-on-write storage), and the
   read-only accessors with which a parsed document is queried. */
#ifndef ZUL_VALUE_H
#define ZUL_VALUE_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

typedef enum zul_value_kind {
    ZUL_KIND_NULL = 0,
    ZUL_KIND_BOOL = 1,
    ZUL_KIND_INT = 2,
    ZUL_KIND_FLOAT = 3,
    ZUL_KIND_STRING = 4,
    ZUL_KIND_BYTES = 5,
    ZUL_KIND_TIME = 6,
    ZUL_KIND_POINTER = 7,
    ZUL_KIND_HANDLE = 8,
    ZUL_KIND_ARRAY = 9,
    ZUL_KIND_INT_MAP = 10,
    ZUL_KIND_SET = 11,
    ZUL_KIND_OBJECT = 12,
    ZUL_KIND_UINT = 13,
    ZUL_KIND_CHAR = 14
} zul_value_kind;

enum {
    ZUL_VALUE_STATIC = 0x1,
    ZUL_VALUE_OWNS_BUFFER = 0x2,
    ZUL_VALUE_DEAD = 0x4,
    ZUL_VALUE_FINALIZING = 0x8,
    ZUL_VALUE_CLOSE_UNGATED = 0x20
};

typedef struct zul_value zul_value;

/* Sharing. */
zul_value *zul_value_retain(zul_value *value);
void zul_value_release(zul_value *value);

/* Construction. Null and booleans are static records. */
const char *zul_value_kind_name(int kind);
zul_value *zul_value_null(void);
zul_value *zul_value_bool(bool flag);
zul_value *zul_value_new_int(int64_t number);
zul_value *zul_value_new_uint(uint64_t number);
zul_value *zul_value_new_float(double number);
zul_value *zul_value_new_string(const char *bytes, size_t len);
zul_value *zul_value_new_array(void);
zul_value *zul_value_new_object(void);
/* A new container sharing the storage of an existing one until either changes. */
zul_value *zul_value_copy(zul_value *container);

/* Container changes; the container takes its own reference to the item. */
bool zul_array_push(zul_value *array, zul_value *item);
bool zul_object_has(zul_value *object, zul_span name);
bool zul_object_set(zul_value *object, zul_span name, zul_value *item);

/* Access; returned values are borrowed from their container. */
int zul_value_kind_of(const zul_value *value);
zul_value *zul_value_get(const zul_value *object, zul_span name);
zul_value *zul_value_at(const zul_value *array, uint64_t index);
uint64_t zul_value_count(const zul_value *container);
bool zul_value_string(const zul_value *value, zul_span *out);
bool zul_value_int(const zul_value *value, int64_t *out);
bool zul_value_uint(const zul_value *value, uint64_t *out);
bool zul_value_float(const zul_value *value, double *out);
bool zul_value_is_true(const zul_value *value);
/* Calls the visitor for each member in insertion order; false stops. Returns
   the number of calls. */
typedef bool (*zul_member_visitor)(zul_span name, zul_value *value, void *context);
uint64_t zul_object_visit(const zul_value *object, zul_member_visitor visitor, void *context);

/* Releases a document's root (or any value). */
void zul_doc_free(zul_value *root);

ZUL_END_DECLS

#endif
