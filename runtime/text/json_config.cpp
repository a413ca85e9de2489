// The reader configuration: defaults, validation, and the reader options it
// turns into.
#include <zul/errors.h>
#include <zul/json.h>

#include "core/internal.h"
#include "json_internal.h"

extern "C" {

// Fills a read configuration with defaults, checks one, and turns a valid one into reader options.
// Conversion validates first and writes the options only on success. The duplicate-name policy is
// checked here but not carried into the options; the document builder takes it from the
// configuration.
void zul_read_config_init(zul_read_config *config) {
    if (!config) {
        zul_raise_invalid_argument();
        return;
    }
    *config = zul_read_config{};
    // Fields not set below stay zero, including the reserved ones, which validation requires to be
    // zero.
    config->max_depth = 256;
    config->max_input_bytes = 64ull << 20;
    config->max_string_bytes = 16ull << 20;
    config->max_values = 1000000;
    config->max_items = 1000000;
}

bool zul_read_config_validate(const zul_read_config *c) {
    if (!c) {
        zul_raise_invalid_argument();
        return false;
    }
    const char *problem = nullptr;
    // Limits must be nonzero, so 0 does not mean unlimited. Depth 256 passes and 257 fails,
    // matching the builder's 256 stack entries.
    if (c->syntax_flags > 3 || c->duplicate_names > 2 || c->big_integers > 1 || c->max_depth == 0 ||
        c->max_depth > 256 || !c->max_input_bytes || !c->max_string_bytes || !c->max_values || !c->max_items)
        problem = "invalid JSON read configuration";
    else if (c->reserved[0] || c->reserved[1] || c->reserved[2] || c->reserved[3])
        problem = "reserved JSON read configuration fields must be zero";
    if (!problem) return true;
    zul::detail::json_raise(ZUL_INVALID_ARGUMENT, ZUL_JSON_CONFIG, "read", problem);
    return false;
}

bool zul_read_options_from_config(const zul_read_config *c, zul_read_options *o) {
    if (!o || !zul_read_config_validate(c)) {
        // A null configuration has already raised its error in validation.
        if (!o) zul_raise_invalid_argument();
        return false;
    }
    *o = zul_read_options{ZUL_SYNTAX_JSON, c->syntax_flags,    c->big_integers == ZUL_BIG_INTEGER_AS_FLOAT ? 1u : 0u,
                          c->max_depth,    c->max_input_bytes, c->max_string_bytes,
                          c->max_values,   c->max_items};
    return true;
}

} // extern "C"
