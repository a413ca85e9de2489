// Outside Windows there is no native file backend: files come from caller
// backends (zul_file_from_backend) only.
#include <zul/errors.h>
#include <zul/file.h>

#include "file_internal.h"

namespace zul::detail {

// Fills the native-file interface where no native backend exists: the size and type queries answer
// false, and the two reading entries pass straight through to the general open and from-handle
// calls. The entries that would make a native file raise ZUL_UNSUPPORTED and return null.
bool file_native_size(zul_file *, uint64_t *) { return false; }

bool file_is_native(const zul_file *) { return false; }

zul_file *file_open_reading(const char *path, uint32_t flags) { return zul_file_open(path, flags); }

zul_file *file_from_handle_reading(zul_handle handle, uint32_t flags) { return zul_file_from_handle(handle, flags); }

} // namespace zul::detail

extern "C" {

zul_file *zul_file_open_ex(const char *path, const zul_file_options *options) {
    const zul_file_options defaults{ZUL_FILE_READ, 0666, zul::detail::kShareAll};
    // Arguments are checked before support, so a null or empty path or bad options raise an
    // invalid argument, not ZUL_UNSUPPORTED. Null options are checked as the defaults.
    if (!path || !*path || !zul::detail::file_options_valid(options ? *options : defaults)) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    zul::detail::file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_OPEN, "open",
                            "native files are not available on this platform");
    return nullptr;
}

zul_file *zul_file_from_handles(zul_handle, zul_handle, uint32_t) {
    zul::detail::file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_OPEN, "open",
                            "native files are not available on this platform");
    return nullptr;
}

} // extern "C"
