// The file object as the interface layer and the native backends see it.
#pragma once

#include <zul/errors.h>
#include <zul/file.h>

struct zul_file {
    const zul_file_backend *backend;
    void *context;
    uint32_t flags;
    uint64_t capabilities;
    void *hook_data;
    void (*hook)(void *data);
};

namespace zul::detail {

// Every failure of the file module goes through these two; they fix the
// domain.
void file_raise(zul_code code, uint32_t reason, const char *operation, const char *message);
void file_raise_native(uint32_t reason, const char *operation, uint32_t native, const char *message,
                       const char *detail = nullptr, zul_error *cause = nullptr);

// The path operations' first check: a null or empty path raises
// invalid-argument, and the caller returns its failure value.
inline bool file_bad_path(const char *path) {
    if (path && *path) return false;
    zul_raise_invalid_argument();
    return true;
}

// Others may read, write and delete the file while it is open: the share
// mode when the caller names none.
inline constexpr uint32_t kShareAll = ZUL_FILE_SHARE_READ | ZUL_FILE_SHARE_WRITE | ZUL_FILE_SHARE_DELETE;

// The rules every open request must meet, whatever the platform.
bool file_options_valid(const zul_file_options &options);

// The byte size of a native file by the platform's cheapest query; false
// (nothing raised) when the file is not native or the query failed, and the
// caller then asks the stat slot, which reports any error. Under wine the
// full stat query costs hundreds of microseconds; the size alone does not.
bool file_native_size(zul_file *file, uint64_t *size);

// Whether the file runs on the native backend (whose native handle slot
// gives the handle that every transfer uses).
bool file_is_native(const zul_file *file);

// zul_file_open and zul_file_from_handle for flags without ZUL_FILE_WRITE,
// which the caller guarantees: the same files, opened by code that never
// refers to the writing slots, so that a program that only reads links
// none of them.
zul_file *file_open_reading(const char *path, uint32_t flags);
zul_file *file_from_handle_reading(zul_handle handle, uint32_t flags);

// A prefix or suffix of a temporary name: no control bytes and none of the
// characters Windows refuses in a name; a suffix also must not end in "." or
// a space, which Windows would strip.
bool file_affix_valid(const char *text, bool suffix);

// The Windows FILETIME of a time: false when the time is before 1601-01-01
// 00:00:00.001 or beyond 2^63 - 1 ticks. FILETIME 0 would mean "leave the
// time unchanged" to Windows, and values with the top bit set are not times.
bool file_time_to_filetime(zul_time time, uint64_t *filetime);
inline constexpr int64_t kFiletimeEpoch = 50491123200000; // 1601-01-01 in zul_time
inline constexpr int64_t kFiletimeMaxMs = 0x7fffffffffffffffLL / 10000;

// Sixteen lowercase hex digits spelling the eight bytes, most significant
// first.
void file_temp_digits(const unsigned char bytes[8], char out[16]);

// Creates a new file with a unique random name in the directory (null for the
// temporary directory) and stores its owned path in *path.
zul_file *file_create_unique(const char *directory, const char *prefix, const char *suffix, uint32_t mode, char **path);

// The type and attributes of a path without following a final link, by the
// platform's cheapest query (under wine a full metadata query by path costs
// about a hundred times as much). A missing path is true with *exists false
// and nothing raised.
bool file_probe_attributes(const char *path, bool *exists, uint32_t *type, uint32_t *attributes);

// The directory of temporary files (zul_path_temp where there is one).
char *file_temp_directory();

// Replaces target by replacement, which must be on the same volume, keeping
// the target's identity where the platform can. False with *native set to the
// platform's error and nothing raised, or with *native 0 and an error raised
// when a path could not be converted.
bool file_replace(const char *target, const char *replacement, uint32_t *native);

// Renames source over target in one step even while others have target open
// (its readers keep the old file); false, with nothing raised, where the
// system cannot.
bool file_rename_over_open(const char *source, const char *target);

// Reads an open file to its real end under an inclusive limit and closes it
// (on every path). The core of zul_file_read_all, open to tests with their
// own backends.
void *file_read_all_from(zul_file *file, uint64_t limit, size_t *size);

} // namespace zul::detail
