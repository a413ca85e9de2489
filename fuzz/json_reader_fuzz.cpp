// The reader and the document builder over arbitrary bytes, under several
// configurations chosen by the first input byte: positions stay within the
// input, depths within the limit, begin and end events balance on success,
// decoding on and off agree, and documents built under every duplicate-name
// policy are walked and freed (AddressSanitizer and LeakSanitizer watch).
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/value.h>

namespace {

// State for one read, handed to check() through its context pointer. Each read needs a fresh one,
// as the counters start at zero. open is signed so that an end without a begin shows as -1 instead
// of wrapping.
struct Check {
    size_t input_len;
    uint64_t max_depth;
    int64_t open = 0;
    uint64_t events = 0;
};

int check(const zul_text_event *e, void *context) {
    auto *c = static_cast<Check *>(context);
    // An offset equal to the input's length is allowed, since an event may stand at the very end;
    // lines and columns count from 1.
    if (e->position.offset > c->input_len || e->position.line == 0 || e->position.column == 0) __builtin_trap();
    if (e->depth > c->max_depth) __builtin_trap();
    switch (e->kind) {
    case ZUL_TEXT_ARRAY_BEGIN:
    case ZUL_TEXT_OBJECT_BEGIN:
    case ZUL_TEXT_SET_BEGIN:
    case ZUL_TEXT_INT_MAP_BEGIN:
        // Stricter than the test above: a container at the limit itself would hold items beyond
        // it. With max_depth 1, a begin at depth 0 passes and one at depth 1 traps.
        if (e->depth >= c->max_depth) __builtin_trap();
        ++c->open;
        break;
    case ZUL_TEXT_ARRAY_END:
    case ZUL_TEXT_OBJECT_END:
    case ZUL_TEXT_SET_END:
    case ZUL_TEXT_INT_MAP_END:
        if (--c->open < 0) __builtin_trap();
        break;
    case ZUL_TEXT_STRING:
        // Touch every byte of the decoded text.
        for (size_t i = 0; i < e->value.text.len; ++i)
            if (e->value.text.data[i] == 0x7f) c->events += 0;
        break;
    default: break;
    }
    ++c->events;
    return 0;
}

// Counts the values under v, itself included, names not: [1,[2]] gives 4. The recursion goes as
// deep as the document, so the read limits bound the stack.
uint64_t walk(const zul_value *v) {
    uint64_t n = 1;
    const int kind = zul_value_kind_of(v);
    if (kind == ZUL_KIND_ARRAY) {
        const uint64_t count = zul_value_count(v);
        for (uint64_t i = 0; i < count; ++i) n += walk(zul_value_at(v, i));
    } else if (kind == ZUL_KIND_OBJECT) {
        struct Ctx {
            uint64_t n, members;
        } ctx{0, 0};
        const uint64_t calls = zul_object_visit(
            v,
            [](zul_span name, zul_value *child, void *c) {
                auto *x = static_cast<Ctx *>(c);
                // A lookup in a null object must find nothing, whatever the name.
                if (zul_value_get(nullptr, name) != nullptr) __builtin_trap();
                x->n += walk(child);
                ++x->members;
                return true;
            },
            &ctx);
        // The callback never stops the visit early, so the number returned must match the object's
        // count.
        if (calls != zul_value_count(v)) __builtin_trap();
        n += ctx.n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // Some bits serve twice. For example, 0x2c gives no syntax flags, big integers, tight limits
    // and depth 1 + 2 = 3; bit 7 both raises that depth by 8 and selects TAVN.
    const uint8_t mode = data[0];
    const zul_span input{reinterpret_cast<const char *>(data + 1), size - 1};

    zul_read_config config;
    zul_read_config_init(&config);
    config.syntax_flags = mode & 3;
    config.big_integers = (mode >> 2) & 1;
    if (mode & 0x08) { // tight limits
        config.max_depth = 1 + (mode >> 4);
        config.max_string_bytes = 16;
        config.max_values = 64;
        config.max_items = 8;
    }
    zul_read_options options{};
    if (!zul_read_options_from_config(&config, &options)) __builtin_trap();
    // Set on the options alone; the config, which zul_doc_parse takes, does not carry it, so
    // documents are built only for JSON below.
    if (mode & 0x80) options.syntax = ZUL_SYNTAX_TAVN;

    Check decoded{input.len, options.max_depth};
    const int with = zul_text_read(input, &options, check, &decoded, zul_text_standard_sink, nullptr, true);
    // Only a successful read must balance; a failed one may stop inside open containers.
    if (with == 0 && decoded.open != 0) __builtin_trap();
    Check plain{input.len, options.max_depth};
    const int without = zul_text_read(input, &options, check, &plain, zul_text_standard_sink, nullptr, false);
    // Holds for failed reads too: turning decoding off may change neither the result code nor the
    // number of events before it.
    if (with != without || decoded.events != plain.events) __builtin_trap();
    if (with != 0) {
        zul_text_position at{};
        const zul_error *e = zul_last_error();
        if (zul_json_error_position(e, &at) && at.offset > input.len) __builtin_trap();
    }

    if (options.syntax == ZUL_SYNTAX_JSON) {
        for (uint32_t policy : {ZUL_DUPLICATE_REJECT, ZUL_DUPLICATE_KEEP_FIRST, ZUL_DUPLICATE_KEEP_LAST}) {
            config.duplicate_names = policy;
            zul_value *root = zul_doc_parse(input, &config);
            if (root) {
                if (with != 0) __builtin_trap(); // the builder accepts only what the reader accepts
                // With {"a":1,"a":2} the reader succeeds, as it does not judge duplicates; only
                // the reject policy may then return no document.
                walk(root);
            } else if (with == 0 && policy != ZUL_DUPLICATE_REJECT) {
                __builtin_trap();
            }
            zul_doc_free(root);
        }
    }
    // Failed reads and refused documents leave an error pending, which must not reach the next
    // input.
    zul_clear_error();
    return 0;
}
