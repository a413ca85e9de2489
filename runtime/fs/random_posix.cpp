// Outside Windows there is no secure random source in the runtime.
#include "random_internal.h"

namespace zul::detail {

bool random_fill(unsigned char *, size_t) {
    random_raise(ZUL_UNSUPPORTED, "secure random bytes are not available on this platform");
    return false;
}

} // namespace zul::detail
