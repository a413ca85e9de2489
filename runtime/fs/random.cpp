// Secure random bytes: the checks and the promise that a failed call leaves
// no partial bytes behind; the platform files supply the bytes.
#include <cstring>

#include <zul/errors.h>
#include <zul/random.h>

#include "random_internal.h"

extern "C" {

bool zul_random_bytes(void *buffer, size_t length) {
    if (length == 0) return true;
    if (!buffer) {
        zul_raise_invalid_argument();
        return false;
    }
    if (zul::detail::random_fill(static_cast<unsigned char *>(buffer), length)) return true;
    std::memset(buffer, 0, length);
    return false;
}

} // extern "C"
