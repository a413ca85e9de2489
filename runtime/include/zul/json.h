/* Structured text: the reader configuration and its limits, the JSON/TAVN
   syntax reader that delivers events to a visitor, and the document parse
   that builds a value tree (see <zul/value.h> for reading it). */
#ifndef ZUL_JSON_H
#define ZUL_JSON_H

#include <zul/base.h>
#include <zul/errors.h>
#include <zul/value.h>

ZUL_BEGIN_DECLS

/* ---- Configuration ---------------------------------------------------------- */

enum { ZUL_READ_COMMENTS = 1, ZUL_READ_TRAILING_COMMAS = 2 };
enum { ZUL_DUPLICATE_REJECT = 0, ZUL_DUPLICATE_KEEP_FIRST = 1, ZUL_DUPLICATE_KEEP_LAST = 2 };
enum { ZUL_BIG_INTEGER_REJECT = 0, ZUL_BIG_INTEGER_AS_FLOAT = 1 };

typedef struct zul_read_config {
    uint32_t syntax_flags;
    uint32_t duplicate_names;
    uint32_t big_integers;
    uint32_t max_depth;        /* 1..256 containers open at once */
    uint64_t max_input_bytes;  /* inclusive */
    uint64_t max_string_bytes; /* decoded bytes of one string, name or payload */
    uint64_t max_values;       /* values in one input */
    uint64_t max_items;        /* items of one container */
    uint32_t reserved[4];      /* must be zero */
} zul_read_config;

void zul_read_config_init(zul_read_config *config);
bool zul_read_config_validate(const zul_read_config *config);

/* ---- The reader --------------------------------------------------------------- */

enum { ZUL_SYNTAX_JSON = 0, ZUL_SYNTAX_TAVN = 1 };

typedef struct zul_read_options {
    uint32_t syntax;
    uint32_t flags;
    uint32_t big_integers_as_float;
    uint32_t max_depth;
    uint64_t max_input_bytes, max_string_bytes, max_values, max_items;
} zul_read_options;

bool zul_read_options_from_config(const zul_read_config *config, zul_read_options *options);

typedef struct zul_text_position {
    uint64_t offset; /* bytes from the start, from 0 */
    uint64_t line;   /* from 1 */
    uint64_t column; /* bytes, from 1 */
} zul_text_position;

typedef enum zul_text_kind {
    ZUL_TEXT_NULL = 0,
    ZUL_TEXT_BOOL = 1,
    ZUL_TEXT_INT = 2,
    ZUL_TEXT_FLOAT = 3,
    ZUL_TEXT_STRING = 4,
    ZUL_TEXT_TAG = 5,
    ZUL_TEXT_ARRAY_BEGIN = 6,
    ZUL_TEXT_ARRAY_END = 7,
    ZUL_TEXT_INT_MAP_BEGIN = 8,
    ZUL_TEXT_INT_MAP_END = 9,
    ZUL_TEXT_SET_BEGIN = 10,
    ZUL_TEXT_SET_END = 11,
    ZUL_TEXT_OBJECT_BEGIN = 12,
    ZUL_TEXT_OBJECT_END = 13,
    ZUL_TEXT_UINT = 14
} zul_text_kind;

enum { ZUL_KEY_NONE = 0, ZUL_KEY_INDEX = 1, ZUL_KEY_INT = 2, ZUL_KEY_NAME = 3 };

/* Every pointer in an event is valid only until the visitor returns. */
typedef struct zul_text_event {
    uint32_t kind;
    zul_text_position position;
    uint64_t depth;
    uint32_t key_kind;
    union {
        uint64_t index;
        int64_t int_key;
        zul_span name;
    } key;
    zul_span number; /* the literal as written, for numbers */
    union {
        bool flag;
        int64_t i;
        uint64_t u;
        double f;
        zul_span text; /* decoded string, or the tag name */
    } value;
    zul_span payload; /* a tag's decoded payload */
} zul_text_event;

/* 0 continue, 1 stop, anything else failure. */
typedef int (*zul_text_visitor)(const zul_text_event *event, void *context);

enum { ZUL_FAIL_SYNTAX = 0, ZUL_FAIL_LIMIT = 1, ZUL_FAIL_RANGE = 2, ZUL_FAIL_CONSUMER = 3 };

typedef void (*zul_text_error_sink)(zul_code code, uint32_t failure_class, const char *message,
                                    const zul_text_position *position, void *context);

/* The sink every entry point uses: raises the failure as a "zul.json" error
   with the position in the detail. */
void zul_text_standard_sink(zul_code code, uint32_t failure_class, const char *message,
                            const zul_text_position *position, void *context);

/* Reads one document: 0 done, 1 the visitor stopped, -1 failure. A null
   visitor only checks the text. */
int zul_text_read(zul_span input, const zul_read_options *options, zul_text_visitor visitor, void *visitor_context,
                  zul_text_error_sink sink, void *sink_context, bool decode);

/* ---- Conveniences ------------------------------------------------------------- */

enum {
    ZUL_JSON_NULL = 0,
    ZUL_JSON_BOOL = 1,
    ZUL_JSON_INT = 2,
    ZUL_JSON_FLOAT = 3,
    ZUL_JSON_STRING = 4,
    ZUL_JSON_ARRAY_BEGIN = 5,
    ZUL_JSON_ARRAY_END = 6,
    ZUL_JSON_OBJECT_BEGIN = 7,
    ZUL_JSON_OBJECT_END = 8,
    ZUL_JSON_UINT = 9
};

typedef struct zul_json_event {
    uint32_t kind;
    uint64_t offset, line, column, depth;
    uint8_t has_name;
    zul_span name;
    uint64_t index;
    zul_span number;
    union {
        bool flag;
        int64_t i;
        uint64_t u;
        double f;
        zul_span text;
    } value;
} zul_json_event;

typedef int (*zul_json_callback)(const zul_json_event *event, void *context);

bool zul_json_validate(zul_span input);
int zul_json_visit(zul_span input, const zul_read_config *config, zul_json_callback callback, void *context);
/* Reads the position back from a reader error's detail. */
bool zul_json_error_position(const zul_error *error, zul_text_position *position);

/* ---- Documents -------------------------------------------------------------------- */

/* The root with one reference for the caller (release with zul_doc_free), or
   null with the reader's or builder's error as the last error. */
zul_value *zul_doc_parse(zul_span input, const zul_read_config *config);
/* As zul_doc_parse, for strict JSON, by a reader compiled for nothing else:
   the configuration may ask for no syntax flags and no big integers as
   floats (the invalid-argument error otherwise). A number with a fraction
   or an exponent is checked as zul_doc_parse checks it (it must fit a
   double) but not converted: the document holds NaN for it. For a caller
   that never reads a number's value (the forwarder's registry), which then
   links neither the other syntaxes nor the decimal conversion. */
zul_value *zul_doc_parse_strict(zul_span input, const zul_read_config *config);
zul_value *zul_doc_parse_default(zul_span input);

/* Reasons of the "zul.json" errors that reading raises: the reader, the
   document builder and the read configuration. */
enum {
    ZUL_JSON_CONFIG = 1301,    /* a read configuration out of range: max_depth 0 or above 256 */
    ZUL_JSON_SYNTAX = 1302,    /* text that is not JSON: "[1,]" without trailing commas, "tru", "\"\xFF\"" */
    ZUL_JSON_LIMIT = 1303,     /* a configured limit passed: "[[1]]" with max_depth 1 */
    ZUL_JSON_DUPLICATE = 1304, /* a repeated member name under ZUL_DUPLICATE_REJECT: {"a":1,"a":2} */
    ZUL_JSON_RANGE = 1305,     /* a number no kind holds: 99999999999999999999, a TAVN map key 1.5 */
    ZUL_JSON_CONSUMER = 1306   /* the visitor failed (returned 2) or the document could not be built */
};

/* ---- Writing ------------------------------------------------------------------------ */

/* Reasons of the "zul.json" errors that the writer raises. */
enum {
    ZUL_JSON_WRITE_KIND = 1310,   /* a value JSON cannot hold: bytes, a time, a set, a handle */
    ZUL_JSON_WRITE_NUMBER = 1311, /* a float that is infinite or not a number */
    ZUL_JSON_WRITE_TEXT = 1312,   /* a string or member name that is not well-formed UTF-8 */
    ZUL_JSON_WRITE_DEPTH = 1313   /* containers nested deeper than ZUL_JSON_WRITE_MAX_DEPTH */
};

/* No reader accepts deeper documents, so none is written. */
#define ZUL_JSON_WRITE_MAX_DEPTH 256

/* Layouts: everything on one line without spaces, or one item per line with
   two spaces of indentation per level and ": " after member names. */
enum { ZUL_JSON_WRITE_COMPACT = 0, ZUL_JSON_WRITE_INDENT = 1 };

/* The document as JSON text (an owned string, release with zul_free), its
   length in *out_len (optional; 0 after a failure), or null with an error.
   Members keep their order; strings escape only what JSON requires (quote,
   backslash, bytes below 0x20); floats are the shortest text that reads back
   as the same double and always read back as floats; no final line feed. */
char *zul_json_write(const zul_value *root, uint32_t flags, size_t *out_len);

ZUL_END_DECLS

#endif
