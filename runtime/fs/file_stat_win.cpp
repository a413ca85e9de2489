// Metadata by path on Windows, and the silent type tests: apart from the
// path operations that change files, so that a program that only looks at a
// path (the forwarder, at its own file) links none of their calls.
#include <windows.h>

#include <cstdint>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "file_calls_win.h"
#include "file_internal.h"

using zul::detail::file_raise_native;
using zul::detail::kShareAll;

namespace zul::detail {

CreateFileFn file_metadata_open = CreateFileW;

} // namespace zul::detail

namespace {

// Metadata by path; the silent tests pass raise = false and then see a
// failure only as false (a path that is not valid UTF-8 still raises).
bool stat_path(const char *path, bool follow, zul_file_metadata *out, bool raise) {
    if (!path || !*path || !out) {
        if (raise) zul_raise_invalid_argument();
        return false;
    }
    const zul::Owned<wchar_t> wide = zul::to_wide(path);
    if (!wide) return false;
    HANDLE h = zul::detail::file_metadata_open(wide.get(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                               zul::detail::file_follow_flags(follow), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (raise) file_raise_native(ZUL_FILE_R_STAT, "stat", GetLastError(), "failed to open the path for metadata");
        return false;
    }
    const bool ok = zul::detail::file_read_metadata(h, out);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        if (raise) file_raise_native(ZUL_FILE_R_STAT, "stat", error, "failed to query file metadata");
        return false;
    }
    return true;
}

bool is_type(const char *path, uint32_t type) {
    zul_file_metadata m{};
    return stat_path(path, true, &m, false) && m.type == type;
}

} // namespace

extern "C" {

bool zul_file_stat_path(const char *path, bool follow, zul_file_metadata *metadata) {
    return stat_path(path, follow, metadata, true);
}

bool zul_file_exists(const char *path) {
    zul_file_metadata m{};
    return stat_path(path, false, &m, false);
}

bool zul_file_is_regular(const char *path) { return is_type(path, ZUL_FILE_TYPE_REGULAR); }

bool zul_file_is_directory(const char *path) { return is_type(path, ZUL_FILE_TYPE_DIRECTORY); }

} // extern "C"
