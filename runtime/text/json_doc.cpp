// The document builder: the reader's consumer that turns events into a value
// tree, applying the duplicate-name policy, and the parse entry points.
//
// The builder takes the reader's events inline (the reader is a template over
// its consumer), so an event costs no call and no look at the thread's last
// error: the parse takes that error aside once, for its whole length. The
// items of an open array wait on one stack of the builder's; at the array's
// end they move to a slice of exactly their number, carved from the
// document's pages, so no array grows and copies its items while it is read.
#include <bit>
#include <cstdlib>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/sync.h>
#include <zul/value.h>

#include "core/internal.h"
#include "json_internal.h"
#include "json_reader.h"
#include "value_internal.h"

namespace {

constexpr size_t kStack = 256;
constexpr int kFailed = 2;

struct Entry {
    zul_value *container; // borrowed from its parent, unless owned
    uint64_t start;       // an array's first item on the item stack
    uint16_t kind;        // ZUL_KIND_ARRAY or ZUL_KIND_OBJECT
    bool owned;           // a dropped duplicate, held only here
};

// The items of the open arrays, innermost last. Its values hold their
// creation references until their array takes them.
class Items {
  public:
    Items() = default;
    ~Items() { zul_free(data_); }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;

    uint64_t size() const { return size_; }
    zul_value *const *from(uint64_t start) const { return data_ + start; }
    void truncate(uint64_t size) { size_ = size; }
    bool push(zul_value *v) {
        if (size_ == capacity_ && !grow()) return false;
        data_[size_++] = v;
        return true;
    }

  private:
    bool grow() {
        const uint64_t capacity = capacity_ ? capacity_ * 2 : 256;
        if (capacity > SIZE_MAX / sizeof(zul_value *)) {
            zul_raise_size_overflow();
            return false;
        }
        auto *grown =
            static_cast<zul_value **>(zul_realloc(data_, static_cast<size_t>(capacity) * sizeof(zul_value *)));
        if (!grown) return false;
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    zul_value **data_ = nullptr;
    uint64_t size_ = 0, capacity_ = 0;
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

struct Builder {
    uint32_t duplicate_names = 0;
    zul::detail::DocPages *pages = nullptr;
    zul_value *root = nullptr;
    Items items;
    Entry stack[kStack] = {};

    int operator()(const zul_text_event &e) {
        const uint64_t d = e.depth;
        if (d >= kStack) return invariant(e, "JSON DOM parent is missing");
        if (e.kind == ZUL_TEXT_ARRAY_END || e.kind == ZUL_TEXT_OBJECT_END) return close(e, stack[d]);
        zul_value *v = make(pages, e);
        if (!v) return kFailed;
        bool owned = false;
        auto drop_and = [&](int result) {
            zul_value_release(v);
            return result;
        };
        // The new value's creation reference passes to its place: the root
        // slot, the item stack (and then its array), the parent's member, or
        // (a dropped duplicate) the stack entry or nobody.
        if (d == 0) {
            if (root) return drop_and(invariant(e, "JSON DOM already has a root value"));
            root = v;
            zul::detail::doc_set_root(v);
        } else {
            const Entry &parent = stack[d - 1];
            if (!parent.container) return drop_and(invariant(e, "JSON DOM parent is missing"));
            if (parent.kind == ZUL_KIND_ARRAY) {
                if (e.key_kind != ZUL_KEY_INDEX) return drop_and(invariant(e, "JSON array item has an invalid key"));
                if (!items.push(v)) return drop_and(kFailed);
            } else {
                if (e.key_kind != ZUL_KEY_NAME) return drop_and(invariant(e, "JSON object value is missing its name"));
                switch (zul::detail::value_object_adopt(parent.container, e.key.name, v,
                                                        duplicate_names == ZUL_DUPLICATE_KEEP_LAST)) {
                case zul::detail::Adopt::inserted:
                case zul::detail::Adopt::replaced: break;
                case zul::detail::Adopt::duplicate:
                    if (duplicate_names == ZUL_DUPLICATE_REJECT)
                        return drop_and(fail(e, ZUL_ALREADY_EXISTS, ZUL_JSON_DUPLICATE, "duplicate JSON object name"));
                    owned = true; // keep the first: read this value completely, then drop it
                    break;
                case zul::detail::Adopt::failed: return drop_and(kFailed);
                }
            }
        }
        if (e.kind == ZUL_TEXT_ARRAY_BEGIN || e.kind == ZUL_TEXT_OBJECT_BEGIN) {
            const uint16_t kind = e.kind == ZUL_TEXT_ARRAY_BEGIN ? uint16_t{ZUL_KIND_ARRAY} : uint16_t{ZUL_KIND_OBJECT};
            stack[d] = Entry{v, items.size(), kind, owned};
        } else if (owned) {
            zul_value_release(v); // a dropped duplicate scalar
        }
        return 0;
    }

    int close(const zul_text_event &e, Entry &entry) {
        if (!entry.container) return invariant(e, "JSON DOM container stack is unbalanced");
        if (entry.kind == ZUL_KIND_ARRAY) {
            const uint64_t count = items.size() - entry.start;
            if (!zul::detail::doc_finish_array(entry.container, items.from(entry.start), count)) return kFailed;
            items.truncate(entry.start);
        }
        if (entry.owned) zul_value_release(entry.container);
        entry = Entry{};
        return 0;
    }
};

// One parse, by the reader compiled for the syntax S.
template <zul::detail::json::Syntax S> zul_value *parse(zul_span input, const zul_read_config *config) {
    zul_read_options options{};
    if (!zul_read_options_from_config(config, &options)) return nullptr;
    Builder b;
    b.duplicate_names = config->duplicate_names;
    b.pages = zul::detail::doc_pages_open(input.len);
    if (!b.pages) return nullptr;
    // One shared entry of the reference gate covers every count and structure
    // change of the build; the values are reachable from nowhere else yet.
    zul_gate_ticket ticket{};
    if (!zul_gate_enter(&ticket)) {
        zul::detail::doc_pages_close(b.pages);
        return nullptr;
    }
    // The read runs with an empty slot, so that a failure leaves its own
    // error there; the error held before returns after a success.
    zul_error *held = zul_error_take();
    const int result = zul::detail::json::read_text<S>(input, &options, b, zul_text_standard_sink, nullptr, true);
    if (!zul_gate_leave(&ticket)) std::abort();
    // From here the pages live as long as their values.
    zul::detail::doc_pages_close(b.pages);
    if (result == 0) {
        zul_error_release(zul_error_swap(held));
        return b.root;
    }
    zul_error_release(held);
    // The clean-up releases values, which must not replace the parse error.
    // Items still waiting for their array go with the pages of the root.
    zul::detail::KeepError keep;
    for (Entry &entry : b.stack)
        if (entry.owned && entry.container) zul_value_release(entry.container);
    zul_value_release(b.root);
    return nullptr;
}

} // namespace

extern "C" {

zul_value *zul_doc_parse(zul_span input, const zul_read_config *config) {
    return parse<zul::detail::json::kEverySyntax>(input, config);
}

zul_value *zul_doc_parse_strict(zul_span input, const zul_read_config *config) {
    // What the strict reader leaves out cannot be asked for.
    if (config && (config->syntax_flags || config->big_integers) && zul_read_config_validate(config)) {
        zul::detail::json_raise(ZUL_INVALID_ARGUMENT, ZUL_JSON_CONFIG, "read", "invalid JSON read configuration");
        return nullptr;
    }
    return parse<zul::detail::json::kStrictJson>(input, config);
}

zul_value *zul_doc_parse_default(zul_span input) {
    zul_read_config config;
    zul_read_config_init(&config);
    return zul_doc_parse(input, &config);
}

} // extern "C"
