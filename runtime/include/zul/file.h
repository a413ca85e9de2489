/* File objects behind a table of operations, the native Windows backend, and
   whole-file reading under a size limit. */
#ifndef ZUL_FILE_H
#define ZUL_FILE_H

#include <zul/base.h>
#include <zul/errors.h>

ZUL_BEGIN_DECLS

/* Reasons of the "zul.file" errors, one per family of operations (16 is not
   used). */
enum {
    ZUL_FILE_R_OPEN = 1,        /* opening a missing file; the native handle of a backend without one */
    ZUL_FILE_R_READ = 2,        /* reading from a backend without a read slot */
    ZUL_FILE_R_WRITE = 3,       /* writing to a backend without a write slot; a full write that makes no progress */
    ZUL_FILE_R_POSITION = 4,    /* a seek to before the start; a positional read at offset 2^63 */
    ZUL_FILE_R_STAT = 5,        /* the metadata of a missing path; the size of a backend without metadata */
    ZUL_FILE_R_RESIZE = 6,      /* resizing an append-only file, or to 2^63 bytes */
    ZUL_FILE_R_FLUSH = 7,       /* flushing a backend without a flush slot */
    ZUL_FILE_R_CLOSE = 8,       /* a handle that Windows will not close */
    ZUL_FILE_R_ENDED_EARLY = 9, /* reading 10 bytes in full from a file of 5 */
    ZUL_FILE_R_COPY = 10,       /* copying a directory, or onto an existing target without overwrite */
    ZUL_FILE_R_RENAME = 11,     /* renaming a missing file; moving or publishing onto a directory */
    ZUL_FILE_R_DELETE = 12,     /* deleting a missing file; deleting an open file of a caller backend */
    ZUL_FILE_R_TEMP = 13,       /* 128 temporary names in a row that are taken */
    ZUL_FILE_R_ATTRIBUTES = 14, /* a time before 1601 or any mode set by path; outside Windows any path operation */
    ZUL_FILE_R_TOUCH = 15,      /* touching a path in a missing directory */
    ZUL_FILE_R_LIMIT = 17,      /* reading a file of 2 bytes whole with a limit of 1 */
    ZUL_FILE_R_CONTROL = 18     /* the control handle of a backend without one */
};

enum {
    ZUL_FILE_READ = 0x001,
    ZUL_FILE_WRITE = 0x002,
    ZUL_FILE_CREATE = 0x004,
    ZUL_FILE_TRUNCATE = 0x008,
    ZUL_FILE_APPEND = 0x010,    /* every write goes to the end */
    ZUL_FILE_EXCLUSIVE = 0x020, /* fail when the file exists */
    ZUL_FILE_NO_FOLLOW = 0x040, /* open a link or junction itself */
    ZUL_FILE_WRITE_THROUGH = 0x080,
    ZUL_FILE_OVERLAPPED = 0x100 /* refuses every byte operation here */
};

/* Windows share mode bits. */
enum { ZUL_FILE_SHARE_READ = 1, ZUL_FILE_SHARE_WRITE = 2, ZUL_FILE_SHARE_DELETE = 4 };

typedef struct zul_file_options {
    uint32_t flags;
    uint32_t mode;  /* POSIX permission bits, at most 07777; validated only */
    uint32_t share; /* at most 7 */
} zul_file_options;

enum { ZUL_FILE_TYPE_REGULAR = 1, ZUL_FILE_TYPE_DIRECTORY = 2, ZUL_FILE_TYPE_REPARSE = 3 };

/* Bits of zul_file_metadata.valid. */
enum { ZUL_FILE_HAS_SIZE = 0x01, ZUL_FILE_HAS_TIMES = 0x1C, ZUL_FILE_HAS_IDENTITY = 0x40, ZUL_FILE_HAS_LINKS = 0x80 };

typedef struct zul_file_metadata {
    uint32_t type;
    uint32_t valid;
    uint32_t reserved1;
    uint32_t attributes;
    uint64_t size;
    /* The file's identity on its volume: the volume's serial number and the
       file's 128-bit ID (file_index its low half, file_index_high its high
       half, 0 where IDs are 64 bits), which together tell files apart also
       on ReFS, whose 64-bit file index is not unique. */
    uint64_t volume_serial;
    uint64_t file_index;
    uint64_t link_count;
    zul_time access_time;
    zul_time write_time;
    zul_time creation_time;
    uint64_t file_index_high;
} zul_file_metadata;

/* A Windows handle; all bits set is the invalid handle. */
typedef void *zul_handle;
#ifdef __cplusplus
#define ZUL_INVALID_HANDLE (reinterpret_cast<zul_handle>(static_cast<intptr_t>(-1)))
#else
#define ZUL_INVALID_HANDLE ((zul_handle)(intptr_t)-1)
#endif

enum { ZUL_SEEK_SET = 0, ZUL_SEEK_CUR = 1, ZUL_SEEK_END = 2 };

/* Capability bit i says slot i is present. */
enum {
    ZUL_FILE_CAN_READ = 0x001,
    ZUL_FILE_CAN_WRITE = 0x002,
    ZUL_FILE_CAN_READ_AT = 0x004,
    ZUL_FILE_CAN_WRITE_AT = 0x008,
    ZUL_FILE_CAN_SEEK = 0x010,
    ZUL_FILE_CAN_STAT = 0x020,
    ZUL_FILE_CAN_RESIZE = 0x040,
    ZUL_FILE_CAN_FLUSH = 0x080,
    ZUL_FILE_CAN_NATIVE_HANDLE = 0x100,
    ZUL_FILE_CAN_CONTROL_HANDLE = 0x200,
    ZUL_FILE_CAN_RESERVED = 0x400
};

#define ZUL_FILE_BACKEND_VERSION 1u

/* A constant table shared by all files of one backend. Slots see only
   arguments that the interface has already checked. */
typedef struct zul_file_backend {
    uint32_t size; /* sizeof(zul_file_backend) */
    uint32_t version;
    uint64_t capabilities;
    bool (*read)(void *context, void *buffer, size_t length, size_t *count);
    bool (*write)(void *context, const void *buffer, size_t length, size_t *count);
    bool (*read_at)(void *context, uint64_t offset, void *buffer, size_t length, size_t *count);
    bool (*write_at)(void *context, uint64_t offset, const void *buffer, size_t length, size_t *count);
    bool (*seek)(void *context, int64_t offset, uint32_t origin, uint64_t *position);
    bool (*stat)(void *context, zul_file_metadata *metadata);
    bool (*resize)(void *context, uint64_t size);
    bool (*flush)(void *context);
    zul_handle (*native_handle)(void *context);
    zul_handle (*control_handle)(void *context);
    void (*reserved)(void *context);
    bool (*close)(void *context);
} zul_file_backend;

typedef struct zul_file zul_file;

void zul_file_options_init(zul_file_options *options);
zul_file *zul_file_open_ex(const char *path, const zul_file_options *options);
zul_file *zul_file_open(const char *path, uint32_t flags);
zul_file *zul_file_from_handles(zul_handle primary, zul_handle secondary, uint32_t flags);
zul_file *zul_file_from_handle(zul_handle handle, uint32_t flags);
zul_file *zul_file_from_backend(const zul_file_backend *backend, void *context, uint32_t flags);
bool zul_file_set_close_hook(zul_file *file, void *data, void (*hook)(void *data));
uint32_t zul_file_flags(const zul_file *file);
bool zul_file_close(zul_file *file);

bool zul_file_read(zul_file *file, void *buffer, size_t length, size_t *count);
bool zul_file_write(zul_file *file, const void *buffer, size_t length, size_t *count);
bool zul_file_read_at(zul_file *file, uint64_t offset, void *buffer, size_t length, size_t *count);
bool zul_file_write_at(zul_file *file, uint64_t offset, const void *buffer, size_t length, size_t *count);
bool zul_file_read_full(zul_file *file, void *buffer, size_t length, size_t *total);
bool zul_file_write_full(zul_file *file, const void *buffer, size_t length, size_t *total);
bool zul_file_read_at_full(zul_file *file, uint64_t offset, void *buffer, size_t length, size_t *total);
bool zul_file_write_at_full(zul_file *file, uint64_t offset, const void *buffer, size_t length, size_t *total);
bool zul_file_seek(zul_file *file, int64_t offset, uint32_t origin, uint64_t *position);
bool zul_file_tell(zul_file *file, uint64_t *position);
bool zul_file_stat(zul_file *file, zul_file_metadata *metadata);
bool zul_file_size(zul_file *file, uint64_t *size);
bool zul_file_resize(zul_file *file, uint64_t size);
bool zul_file_flush(zul_file *file);
zul_handle zul_file_native_handle(zul_file *file);
zul_handle zul_file_control_handle(zul_file *file);

/* Whole-file reading. The limit is inclusive; UINT64_MAX means none. The
   result holds the bytes and one terminating zero; free it with zul_free. */
void *zul_file_read_all(const char *path, uint64_t limit, size_t *size);
void *zul_file_read_all_unlimited(const char *path, size_t *size);

/* Operations on files named by a path, without keeping them open. The silent
   tests (exists, is-regular, is-directory) never raise for a path that cannot
   be opened. Times outside the range Windows can store are refused. */
bool zul_file_stat_path(const char *path, bool follow, zul_file_metadata *metadata);
/* True with *exists 0 and the last error cleared for a missing path. */
bool zul_file_probe(const char *path, bool follow, bool *exists, zul_file_metadata *metadata);
bool zul_file_exists(const char *path);
bool zul_file_is_regular(const char *path);
bool zul_file_is_directory(const char *path);
bool zul_file_touch(const char *path);
/* A null time is left unchanged; at least one must be given. */
bool zul_file_set_times(const char *path, bool follow, const zul_time *access_time, const zul_time *write_time);
/* Always fails on Windows, which has no POSIX permission modes. */
bool zul_file_set_mode(const char *path, uint32_t mode);
bool zul_file_set_attributes(const char *path, uint32_t attributes);
bool zul_file_delete(const char *path);
/* Marks an open native file for deletion on its last close; the path is
   checked only for presence. */
bool zul_file_delete_open(zul_file *file, const char *path);
bool zul_file_rename(const char *source, const char *target, bool replace);
/* Whether a failed operation on a file was refused because another user of
   the file is in the way, which may pass once it lets go: a handle open
   without the sharing the operation needs (ZUL_NO_CAPACITY), a program
   running from the file or a deletion pending (ZUL_ACCESS_DENIED, which a
   missing permission gives too, and which then does not pass). */
bool zul_file_error_in_use(const zul_error *error);

/* Whole files. Temporary names are directory + prefix + 16 random lowercase
   hex digits + suffix; a null directory, prefix or suffix means the temporary
   directory, ".zul-" and ".tmp". *path receives the owned name. */
zul_file *zul_file_create_temp(const char *directory, const char *prefix, const char *suffix, char **path);
bool zul_file_write_all(const char *path, zul_span data);
bool zul_file_write_all_with(const char *path, zul_span data, uint32_t flags);
/* Replaces the file atomically through a temporary sibling: readers see the
   old or the new content whole, never a mix, and the name never goes missing,
   even when the writer dies half-way. When a failure leaves the new content
   only in the temporary, the error's detail names the temporary. */
bool zul_file_publish(const char *path, zul_span data);
/* Copies the bytes through a temporary sibling of the target. */
bool zul_file_copy(const char *source, const char *target, bool overwrite, bool follow);
/* Renames, or copies and deletes the source when the target is on another
   volume. */
bool zul_file_move(const char *source, const char *target, bool overwrite);
bool zul_file_resize_path(const char *path, uint64_t size);

ZUL_END_DECLS

#endif
