// The reader's one use of the number module: a correctly rounded double from
// a JSON number literal.
#pragma once

#include <zul/base.h>

namespace zul::detail {

bool parse_double_text(zul_span text, double *out);

} // namespace zul::detail
