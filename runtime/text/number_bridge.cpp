// Until the number module lands the reader converts through the C library,
// which both of our toolchains round correctly.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <zul/memory.h>

#include "number_bridge.h"

namespace zul::detail {

bool parse_double_text(zul_span text, double *out) {
    char small[128];
    char *copy = text.len < sizeof small ? small : static_cast<char *>(zul_malloc(text.len + 1));
    if (!copy) return false;
    std::memcpy(copy, text.data, text.len);
    copy[text.len] = '\0';
    char *end = nullptr;
    const double d = std::strtod(copy, &end);
    const bool ok = end == copy + text.len && std::isfinite(d);
    if (copy != small) zul_free(copy);
    *out = d;
    return ok;
}

} // namespace zul::detail
