// The portable rules of the path operations: probing for existence, the
// permission-mode refusal, the FILETIME range, and the texts of temporary
// names.
#include <cstring>

#include <zul/errors.h>
#include <zul/file.h>

#include "file_internal.h"

namespace zul::detail {

bool file_affix_valid(const char *text, bool suffix) {
    size_t n = 0;
    for (; text[n]; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        if (c < 32 || std::strchr("\"*/:<>?\\|", c)) return false;
    }
    return !suffix || n == 0 || (text[n - 1] != '.' && text[n - 1] != ' ');
}

bool file_time_to_filetime(zul_time time, uint64_t *filetime) {
    // Compared as a distance from the epoch so that no extreme time overflows.
    if (time <= kFiletimeEpoch || static_cast<uint64_t>(time - kFiletimeEpoch) > uint64_t{kFiletimeMaxMs}) return false;
    *filetime = static_cast<uint64_t>(time - kFiletimeEpoch) * 10000;
    return true;
}

void file_temp_digits(const unsigned char bytes[8], char out[16]) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

} // namespace zul::detail

extern "C" {

bool zul_file_probe(const char *path, bool follow, bool *exists, zul_file_metadata *metadata) {
    if (exists) *exists = false;
    if (!path || !*path || !exists || !metadata) {
        zul_raise_invalid_argument();
        return false;
    }
    if (zul_file_stat_path(path, follow, metadata)) {
        *exists = true;
        return true;
    }
    if (zul_error_code(zul_last_error()) != ZUL_NOT_FOUND) return false;
    zul_clear_error();
    return true;
}

bool zul_file_set_mode(const char *path, uint32_t mode) {
    if (!path || !*path || mode >= 010000) {
        zul_raise_invalid_argument();
        return false;
    }
    zul::detail::file_raise(ZUL_UNSUPPORTED, ZUL_FILE_R_ATTRIBUTES, "set-mode",
                            "POSIX permission modes are not available on Windows");
    return false;
}

} // extern "C"
