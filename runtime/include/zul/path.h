/* Windows paths: the lexical model (roots, parts, components, normalisation,
   joining, the safe-relative test) and the locations that Windows reports. */
#ifndef ZUL_PATH_H
#define ZUL_PATH_H

#include <zul/base.h>
#include <zul/file.h>

ZUL_BEGIN_DECLS

/* Reasons of the "zul.path" errors (2 is not used). */
enum {
    ZUL_PATH_R_TEXT = 1,     /* a zero byte inside a path; "C:\" or an extension "b/c" given to with-ext */
    ZUL_PATH_R_RELATIVE = 3, /* no relative path leads from "C:\a" to "D:\a", nor from ".." to "." */
    ZUL_PATH_R_SYSTEM = 4    /* Windows cannot answer: the real path of a missing file; outside Windows always */
};

/* How separators are read. The native style is the Windows style. */
typedef uint32_t zul_path_style;
enum {
    ZUL_PATH_NATIVE = 0,
    ZUL_PATH_POSIX = 1,  /* "/" only; "\" is an ordinary byte */
    ZUL_PATH_WINDOWS = 2 /* "/" and "\"; "\" is written */
};

/* The kind of a path's root. */
typedef uint32_t zul_path_kind;
enum {
    ZUL_PATH_RELATIVE = 0,       /* 'a\b', '', '1:\x' */
    ZUL_PATH_POSIX_ABSOLUTE = 1, /* '/', '///' */
    ZUL_PATH_ROOTED = 2,         /* '\', '\\', '\\server' */
    ZUL_PATH_DRIVE_RELATIVE = 3, /* 'C:', 'C:x' */
    ZUL_PATH_DRIVE_ABSOLUTE = 4, /* 'C:\' */
    ZUL_PATH_UNC = 5,            /* '\\srv\sh\' */
    ZUL_PATH_DEVICE = 6          /* '\\?\', '\\.\', '\\?\C:\', '\\?\UNC\srv\sh\' */
};

/* Bits of zul_path_parts.flags. */
enum { ZUL_PATH_HAS_ROOT = 1, ZUL_PATH_ABSOLUTE = 2, ZUL_PATH_TRAILING_SEPARATOR = 4 };

/* The parts of a parsed path; every span points into the parsed text. An
   absent name, stem or extension is a null pointer with length 0. */
typedef struct zul_path_parts {
    zul_span root;
    zul_span parent; /* from the start of the path; always holds the root */
    zul_span name;
    zul_span stem;
    zul_span extension; /* with its dot */
    zul_path_kind kind;
    uint32_t flags;
} zul_path_parts;

#define ZUL_PATH_ITER_MARKER 0x50544849u

/* Caller-owned iteration state; valid while the path text lives. */
typedef struct zul_path_iter {
    zul_span path;
    uint64_t position;
    uint64_t root_len;
    uint32_t style; /* ZUL_PATH_POSIX or ZUL_PATH_WINDOWS */
    uint32_t marker;
} zul_path_iter;

typedef uint32_t zul_path_component_kind;
enum {
    ZUL_PATH_COMPONENT_ROOT = 1, /* the whole root, once, first */
    ZUL_PATH_COMPONENT_CURRENT = 2,
    ZUL_PATH_COMPONENT_PARENT = 3,
    ZUL_PATH_COMPONENT_NORMAL = 4
};

/* One step of iteration: never empty, never holds a separator. */
typedef struct zul_path_component {
    zul_span text;
    zul_path_component_kind kind;
} zul_path_component;

/* A growable NUL-terminated byte string. With data, len <= cap and
   data[len] == 0, and the block holds cap + 1 bytes; without data, len and
   cap are 0. */
typedef struct zul_strbuf {
    char *data;
    uint64_t len;
    uint64_t cap;
} zul_strbuf;

/* Lexical model: nothing here touches the file system. */
bool zul_path_parse(zul_span path, zul_path_style style, zul_path_parts *out);
bool zul_path_iter_init(zul_path_iter *iter, zul_span path, zul_path_style style);
/* False at the end (last error untouched) or on a broken iterator (error). */
bool zul_path_iter_next(zul_path_iter *iter, zul_path_component *out);
char *zul_path_clean(zul_span path, zul_path_style style);
char *zul_path_build(const zul_span *parts, size_t count, zul_path_style style);
bool zul_path_is_absolute(const char *path);
bool zul_path_has_root(const char *path);
bool zul_path_is_root(const char *path);
char zul_path_separator(void);
char zul_path_list_separator(void);

/* Growable string. Every operation but release refuses a null record. */
bool zul_strbuf_init(zul_strbuf *buf);
void zul_strbuf_release(zul_strbuf *buf);
bool zul_strbuf_clear(zul_strbuf *buf);
bool zul_strbuf_append(zul_strbuf *buf, zul_span bytes);
bool zul_strbuf_append_byte(zul_strbuf *buf, char byte);
bool zul_strbuf_append_repeat(zul_strbuf *buf, zul_span bytes, size_t times);
bool zul_strbuf_set_len(zul_strbuf *buf, size_t len);
zul_span zul_strbuf_view(const zul_strbuf *buf);
/* Hands the text over (an owned string, "" when empty) and empties the record. */
char *zul_strbuf_take(zul_strbuf *buf);

/* Lexical operations on NUL-terminated paths, native style; owned results. */
char *zul_path_parent(const char *path);
char *zul_path_name(const char *path);
char *zul_path_stem(const char *path);
char *zul_path_extension(const char *path);
char *zul_path_join(const char *base, const char *path);
char *zul_path_with_name(const char *path, const char *name);
char *zul_path_with_ext(const char *path, const char *extension);
char *zul_path_relative_lexical(zul_span base, zul_span target, zul_path_style style);
/* True when the path is relative, never climbs above its starting directory
   and names no device or stream. False without an error for an unsafe path,
   false with an error when the test itself failed; both mean unsafe. */
bool zul_path_is_safe_relative(zul_span path, zul_path_style style);

/* Locations that Windows reports; owned results. */
char *zul_path_executable(void);
char *zul_path_app_dir(void);
char *zul_path_cwd(void);
bool zul_path_set_cwd(const char *path);
char *zul_path_home(void);
char *zul_path_temp(void);
char *zul_path_absolute(const char *path);
/* The long form of an existing path: every 8.3 short name in it (as Windows
   may report a program's own path when it was started by one) spelled out. */
char *zul_path_long(const char *path);
/* The physical path of an existing file or directory, with the "\\?\" prefix
   that Windows gives it; compare it only with other physical paths. */
char *zul_path_real(const char *path);
/* The same, and when file is not null, the open file it was read from in
   *file: a file object that answers zul_file_stat (identity included) and
   nothing else, closed by the caller with zul_file_close. While it is open,
   the identity stays that of the file whose physical path was returned, so a
   later check that a program is "this file" cannot be fooled by a path
   changed in between. *file is null after a failure. */
char *zul_path_real_open(const char *path, zul_file **file);
char *zul_path_relative(const char *base, const char *target);

ZUL_END_DECLS

#endif
