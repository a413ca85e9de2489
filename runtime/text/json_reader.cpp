// The reader's entry points: reading with a visitor function, validation,
// the public event translation, and the standard error sink.
#include <cmath>
#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/number.h>

#include "core/internal.h"
#include "core/number_internal.h"
#include "json_internal.h"
#include "json_reader.h"

namespace {

// A visitor function as the reader's consumer. The visitor runs with an empty
// slot, so whatever it leaves there is its own, even a static record the
// thread already held (a pointer comparison could not tell the two apart).
// The error held before returns when the visitor succeeds or stops. An empty
// slot, the usual case, costs two reads.
struct CallVisitor {
    zul_text_visitor visitor;
    void *context;
    int operator()(const zul_text_event &event) const {
        if (!visitor) return 0;
        zul_error *held = zul_last_error() ? zul_error_take() : nullptr;
        const int result = visitor(&event, context);
        if (result == 0 || result == 1) {
            if (held || zul_last_error()) zul_error_release(zul_error_swap(held));
            return result;
        }
        zul_error_release(held);
        return result;
    }
};

uint32_t reason_of(uint32_t failure_class) {
    switch (failure_class) {
    case ZUL_FAIL_LIMIT: return ZUL_JSON_LIMIT;
    case ZUL_FAIL_RANGE: return ZUL_JSON_RANGE;
    case ZUL_FAIL_CONSUMER: return ZUL_JSON_CONSUMER;
    default: return ZUL_JSON_SYNTAX;
    }
}

// ---- The event translation of zul_json_visit -----------------------------------------

struct JsonVisit {
    zul_json_callback callback;
    void *context;
};

int translate(const zul_text_event *e, void *context) {
    static constexpr int kPublic[] = {ZUL_JSON_NULL,
                                      ZUL_JSON_BOOL,
                                      ZUL_JSON_INT,
                                      ZUL_JSON_FLOAT,
                                      ZUL_JSON_STRING,
                                      -1,
                                      ZUL_JSON_ARRAY_BEGIN,
                                      ZUL_JSON_ARRAY_END,
                                      -1,
                                      -1,
                                      -1,
                                      -1,
                                      ZUL_JSON_OBJECT_BEGIN,
                                      ZUL_JSON_OBJECT_END,
                                      ZUL_JSON_UINT};
    if (e->kind >= std::size(kPublic) || kPublic[e->kind] < 0) return 2; // TAVN forms have no public kind
    const auto *v = static_cast<const JsonVisit *>(context);
    zul_json_event j{};
    j.kind = static_cast<uint32_t>(kPublic[e->kind]);
    j.offset = e->position.offset;
    j.line = e->position.line;
    j.column = e->position.column;
    j.depth = e->depth;
    j.has_name = e->key_kind == ZUL_KEY_NAME;
    if (j.has_name) j.name = e->key.name;
    if (e->key_kind == ZUL_KEY_INDEX) j.index = e->key.index;
    j.number = e->number;
    switch (e->kind) {
    case ZUL_TEXT_BOOL: j.value.flag = e->value.flag; break;
    case ZUL_TEXT_INT: j.value.i = e->value.i; break;
    case ZUL_TEXT_UINT: j.value.u = e->value.u; break;
    case ZUL_TEXT_FLOAT: j.value.f = e->value.f; break;
    case ZUL_TEXT_STRING: j.value.text = e->value.text; break;
    default: break;
    }
    return v->callback(&j, v->context);
}

} // namespace

namespace zul::detail {

void json_raise(zul_code code, uint32_t reason, const char *operation, const char *message,
                const zul_text_position *at) {
    if (!at) {
        raise_in("zul.json", code, reason, operation, message);
        return;
    }
    // "offset=N;line=N;column=N", cut to the buffer. Written by hand: a
    // printf family would bring its floating-point formatter (some 25 KiB)
    // into every program that reads JSON, the forwarder included.
    char detail[80];
    size_t len = 0;
    const struct {
        const char *label;
        uint64_t value;
    } parts[] = {{"offset=", at->offset}, {";line=", at->line}, {";column=", at->column}};
    for (const auto &part : parts) {
        char digits[24];
        size_t count = 0;
        zul_format_uint(part.value, 10, digits, sizeof digits, &count, 0);
        for (const char *c = part.label; *c != '\0' && len + 1 < sizeof detail; ++c) detail[len++] = *c;
        for (size_t i = 0; i < count && len + 1 < sizeof detail; ++i) detail[len++] = digits[i];
    }
    detail[len] = '\0';
    const zul_error_cinfo info = describe("zul.json", code, reason, operation, message, detail);
    const uint64_t numbers[3] = {at->offset, at->line, at->column};
    raise_with_numbers(info, numbers, 3);
}

} // namespace zul::detail

extern "C" {

void zul_text_standard_sink(zul_code code, uint32_t failure_class, const char *message,
                            const zul_text_position *position, void *) {
    zul::detail::json_raise(code, reason_of(failure_class), "read", message, position);
}

int zul_text_read(zul_span input, const zul_read_options *options, zul_text_visitor visitor, void *visitor_context,
                  zul_text_error_sink sink, void *sink_context, bool decode) {
    CallVisitor consume{visitor, visitor_context};
    return zul::detail::json::read_text(input, options, consume, sink, sink_context, decode);
}

bool zul_json_validate(zul_span input) {
    zul_read_config config;
    zul_read_config_init(&config);
    zul_read_options options{};
    zul_read_options_from_config(&config, &options);
    return zul_text_read(input, &options, nullptr, nullptr, zul_text_standard_sink, nullptr, false) == 0;
}

int zul_json_visit(zul_span input, const zul_read_config *config, zul_json_callback callback, void *context) {
    zul_read_options options{};
    if (!zul_read_options_from_config(config, &options)) return -1;
    if (!callback) {
        zul_raise_invalid_argument();
        return -1;
    }
    JsonVisit visit{callback, context};
    return zul_text_read(input, &options, translate, &visit, zul_text_standard_sink, nullptr, true);
}

bool zul_json_error_position(const zul_error *error, zul_text_position *position) {
    if (!error || !position) {
        zul_raise_invalid_argument();
        return false;
    }
    if (std::strcmp(zul_error_domain(error), "zul.json") != 0) return false;
    size_t count = 0;
    const uint64_t *numbers = zul::detail::error_numbers(error, &count);
    if (count != 3) return false;
    *position = zul_text_position{numbers[0], numbers[1], numbers[2]};
    return true;
}

} // extern "C"
