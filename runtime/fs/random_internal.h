// The random source's one raise function, shared by its platform sides.
#pragma once

#include <cstddef>

#include <zul/errors.h>
#include <zul/random.h>

#include "core/internal.h"

namespace zul::detail {

// Every failure of the random source has one operation and one reason; the
// code and message tell the failures apart.
inline void random_raise(zul_code code, const char *message, uint32_t native = 0) {
    raise_in("zul.random", code, ZUL_RANDOM_SYSTEM, "secure-random", message, nullptr, native);
}

// The platform's side of zul_random_bytes: fills length > 0 bytes of a
// buffer, or raises and returns false (the caller then zeroes the buffer).
bool random_fill(unsigned char *bytes, size_t length);

} // namespace zul::detail
