// Outside Windows the path operations check their arguments and report that
// they are not available; only caller backends give files here.
#include <zul/errors.h>
#include <zul/file.h>

#include "file_internal.h"

using zul::detail::file_bad_path;

namespace {

// The constant false result lets a caller chain the argument check and the refusal in one
// expression. With a null path, "!file_bad_path(path) && unsupported(...)" stops at the first
// operand, so invalid-argument is the one error raised.
bool unsupported(const char *operation) {
    zul::detail::file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_ATTRIBUTES, operation,
                            "path operations are not available on this platform");
    return false;
}

} // namespace

namespace zul::detail {

bool file_probe_attributes(const char *path, bool *exists, uint32_t *, uint32_t *) {
    *exists = false;
    return !file_bad_path(path) && unsupported("stat");
}

char *file_temp_directory() {
    unsupported("temp");
    return nullptr;
}

// Stays silent, so the paths are not even checked: a caller that gets false has no error to clear.
bool file_rename_over_open(const char *, const char *) { return false; }

bool file_replace(const char *, const char *, uint32_t *native) {
    *native = 0;
    // With *native 0 the caller knows that the error has already been raised and must not raise a
    // native one over it.
    return unsupported("publish");
}

} // namespace zul::detail

extern "C" {

bool zul_file_stat_path(const char *path, bool, zul_file_metadata *metadata) {
    if (file_bad_path(path)) return false;
    if (!metadata) {
        zul_raise_invalid_argument();
        return false;
    }
    return unsupported("stat");
}

// These three raise nothing, even for a null path, so false does not mean that an error is
// pending.
bool zul_file_exists(const char *) { return false; }
bool zul_file_is_regular(const char *) { return false; }
bool zul_file_is_directory(const char *) { return false; }

bool zul_file_touch(const char *path) { return !file_bad_path(path) && unsupported("touch"); }

bool zul_file_set_times(const char *path, bool, const zul_time *access_time, const zul_time *write_time) {
    if (file_bad_path(path)) return false;
    // Argument errors come before the refusal, in the same order as on Windows, so an invalid call
    // yields the same code on both platforms.
    if (!access_time && !write_time) {
        zul_raise_invalid_argument();
        return false;
    }
    return unsupported("set-times");
}

bool zul_file_set_attributes(const char *path, uint32_t) {
    return !file_bad_path(path) && unsupported("set-attributes");
}
bool zul_file_delete(const char *path) { return !file_bad_path(path) && unsupported("delete"); }

bool zul_file_delete_open(zul_file *file, const char *path) {
    if (!file) {
        zul_raise_invalid_argument();
        return false;
    }
    if (file_bad_path(path)) return false;
    // Raised directly because unsupported() fixes the attributes reason, while deletion reports
    // its own.
    zul::detail::file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_DELETE, "delete-open",
                            "open-file deletion requires a native backend");
    return false;
}

bool zul_file_rename(const char *source, const char *target, bool) {
    return !file_bad_path(source) && !file_bad_path(target) && unsupported("rename");
}

} // extern "C"
