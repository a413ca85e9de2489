// Outside Windows there is no secure random source in the runtime.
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
    std::memset(buffer, 0, length);
    zul::detail::random_raise(ZUL_UNSUPPORTED, "secure random bytes are not available on this platform");
    return false;
}

} // extern "C"
