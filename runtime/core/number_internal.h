// Shared between the integer and the double halves of the number module: the
// module's one raise function and the double writer's entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/errors.h>

namespace zul::detail {

void raise_number(zul_code code, uint32_t reason, const char *operation, const char *message);

// Longest text the double writer produces: sign, "0.", five zeros, 17 digits.
inline constexpr size_t kDoubleTextMax = 32;

// Writes the text of a double (no NUL) and returns its length.
size_t write_double(double value, bool bare_integer, char *out);

// w x 10^q as the nearest double, for a w that holds every digit of the
// decimal (at most 19); false when only the full parser can decide (or the
// value overflows), so the caller falls back to it.
bool decimal_to_double(uint64_t w, int64_t q, bool negative, double &out);

} // namespace zul::detail
