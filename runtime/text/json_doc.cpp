// The document builder: the reader's visitor that turns events into a value
// tree, applying the duplicate-name policy, and the parse entry points.
#include <bit>
#include <cstdio>
#include <cstdlib>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/sync.h>
#include <zul/value.h>

#include "core/internal.h"
#include "json_internal.h"
#include "value_internal.h"

namespace {

constexpr size_t kStack = 256;
constexpr int kFailed = 2;

struct Entry {
    zul_value *container; // borrowed from its parent, unless owned
    bool owned;           // a dropped duplicate, held only here
};

struct Builder {
    zul_read_config config;
    zul::detail::DocPages *pages;
    zul_value *root;
    Entry stack[kStack];
};

// Builder errors carry the event's position like the reader's.
int fail(const zul_text_event &e, zul_code code, uint32_t reason, const char *message) {
    zul::detail::json_raise(code, reason, "read", message, &e.position);
    return kFailed;
}

int invariant(const zul_text_event &e, const char *message) {
    return fail(e, ZUL_INVALID_STATE, ZUL_JSON_CONSUMER, message);
}

// The document's values come from its own pages.
zul_value *make(zul::detail::DocPages *pages, const zul_text_event &e) {
    using namespace zul::detail;
    switch (e.kind) {
    case ZUL_TEXT_NULL: return zul_value_null();
    case ZUL_TEXT_BOOL: return zul_value_bool(e.value.flag);
    case ZUL_TEXT_INT: return doc_new_value(pages, ZUL_KIND_INT, e.value.u);
    case ZUL_TEXT_UINT: return doc_new_value(pages, ZUL_KIND_UINT, e.value.u);
    case ZUL_TEXT_FLOAT: return doc_new_value(pages, ZUL_KIND_FLOAT, std::bit_cast<uint64_t>(e.value.f));
    case ZUL_TEXT_STRING: return doc_new_string(pages, e.value.text);
    case ZUL_TEXT_ARRAY_BEGIN: return doc_new_container(pages, ZUL_KIND_ARRAY);
    case ZUL_TEXT_OBJECT_BEGIN: return doc_new_container(pages, ZUL_KIND_OBJECT);
    default: zul_raise_state(); return nullptr;
    }
}

int build(const zul_text_event *event, void *context) {
    auto *b = static_cast<Builder *>(context);
    const zul_text_event &e = *event;
    const uint64_t d = e.depth;
    if (d >= kStack) return invariant(e, "JSON DOM parent is missing");
    if (e.kind == ZUL_TEXT_ARRAY_END || e.kind == ZUL_TEXT_OBJECT_END) {
        Entry &entry = b->stack[d];
        if (!entry.container) return invariant(e, "JSON DOM container stack is unbalanced");
        if (entry.owned) zul_value_release(entry.container);
        entry = Entry{};
        return 0;
    }
    zul_value *v = make(b->pages, e);
    if (!v) return kFailed;
    bool owned = false;
    auto drop_and = [&](int result) {
        zul_value_release(v);
        return result;
    };
    // The new value's creation reference passes to its place: the root slot,
    // the parent's slot, or (a dropped duplicate) the stack entry or nobody.
    if (d == 0) {
        if (b->root) return drop_and(invariant(e, "JSON DOM already has a root value"));
        b->root = v;
        zul::detail::doc_set_root(v);
    } else {
        zul_value *parent = b->stack[d - 1].container;
        if (!parent) return drop_and(invariant(e, "JSON DOM parent is missing"));
        const int kind = zul_value_kind_of(parent);
        if (kind == ZUL_KIND_ARRAY) {
            if (e.key_kind != ZUL_KEY_INDEX) return drop_and(invariant(e, "JSON array item has an invalid key"));
            if (!zul::detail::value_array_adopt(parent, v)) return drop_and(kFailed);
        } else if (kind == ZUL_KIND_OBJECT) {
            if (e.key_kind != ZUL_KEY_NAME) return drop_and(invariant(e, "JSON object value is missing its name"));
            const uint32_t policy = b->config.duplicate_names;
            switch (zul::detail::value_object_adopt(parent, e.key.name, v, policy == ZUL_DUPLICATE_KEEP_LAST)) {
            case zul::detail::Adopt::inserted:
            case zul::detail::Adopt::replaced: break;
            case zul::detail::Adopt::duplicate:
                if (policy == ZUL_DUPLICATE_REJECT)
                    return drop_and(fail(e, ZUL_ALREADY_EXISTS, ZUL_JSON_DUPLICATE, "duplicate JSON object name"));
                owned = true; // keep the first: read this value completely, then drop it
                break;
            case zul::detail::Adopt::failed: return drop_and(kFailed);
            }
        } else {
            return drop_and(invariant(e, "JSON DOM parent is not a container"));
        }
    }
    if (e.kind == ZUL_TEXT_ARRAY_BEGIN || e.kind == ZUL_TEXT_OBJECT_BEGIN)
        b->stack[d] = Entry{v, owned};
    else if (owned)
        zul_value_release(v); // a dropped duplicate scalar
    return 0;
}

} // namespace

extern "C" {

zul_value *zul_doc_parse(zul_span input, const zul_read_config *config) {
    zul_read_options options{};
    if (!zul_read_options_from_config(config, &options)) return nullptr;
    Builder b{};
    b.config = *config;
    b.pages = zul::detail::doc_pages_open(input.len);
    if (!b.pages) return nullptr;
    // One shared entry of the reference gate covers every count and structure
    // change of the build; the values are reachable from nowhere else yet.
    zul_gate_ticket ticket{};
    if (!zul_gate_enter(&ticket)) {
        zul::detail::doc_pages_close(b.pages);
        return nullptr;
    }
    const int result = zul_text_read(input, &options, build, &b, zul_text_standard_sink, nullptr, true);
    if (!zul_gate_leave(&ticket)) std::abort();
    // From here the pages live as long as their values.
    zul::detail::doc_pages_close(b.pages);
    if (result == 0) return b.root;
    // The clean-up releases values, which must not replace the parse error.
    zul::detail::KeepError keep;
    for (Entry &entry : b.stack)
        if (entry.owned && entry.container) zul_value_release(entry.container);
    zul_value_release(b.root);
    return nullptr;
}

zul_value *zul_doc_parse_default(zul_span input) {
    zul_read_config config;
    zul_read_config_init(&config);
    return zul_doc_parse(input, &config);
}

} // extern "C"
