// What the JSON modules (reader, document, configuration, writer) share.
#pragma once

#include <zul/errors.h>
#include <zul/json.h>

namespace zul::detail {

// The one raise of the JSON modules: a "zul.json" error. With a position the
// record keeps offset, line and column as numbers, and the detail text is
// formatted from them ("offset=3;line=1;column=4").
void json_raise(zul_code code, uint32_t reason, const char *operation, const char *message,
                const zul_text_position *at = nullptr);

} // namespace zul::detail
