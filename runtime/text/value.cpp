// Document values: the record, the static null and booleans, scalars and
// strings in one allocation, arrays and insertion-ordered objects over
// counted copy-on-write storage, the cycle test, and destruction through the
// reference gate without recursion. The values of a parsed document are
// carved from pages of their own, which go back whole when the document does.
#include <cstdlib>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/sync.h>
#include <zul/value.h>

#include "core/internal.h"
#include "core/rapidhash.h"
#include "value_internal.h"

using zul::detail::Gate;

namespace {

constexpr int32_t kStaticCount = 0x7fffffff;
constexpr uint64_t kMinBuckets = 16;
constexpr uint64_t kMinArray = 8;

struct Storage;
struct Pages;

struct Node {
    Node *bucket_next;
    Node *next; // insertion order
    uint64_t hash;
    zul_value *value;
    uint32_t name_len;
    char name[1]; // name_len bytes and a NUL
};

struct Array {
    zul_value **items;
    uint64_t count, capacity;
};

struct Object {
    Node **buckets;
    uint64_t bucket_count;
    uint64_t count;
    Node *first, *last;
};

// A paged storage (carved from a document's pages) never changes after the
// parse, and its item slice, member nodes and buckets are carved too: it owns
// no block of its own.
struct Storage {
    int32_t refs;
    uint16_t kind;
    uint16_t paged;
    Storage *next_dead; // while it waits in the destruction list
    union {
        Array array;
        Object object;
    };
};

} // namespace

struct zul_value {
    int32_t strong;
    int32_t record;
    uint16_t kind;
    uint16_t flags;
    uint32_t page_offset; // for a paged value, its distance from the start of its page
    // A string's text follows the record (with a NUL after it), so its
    // payload is the length; the record stays at 24 bytes, which a document
    // of short strings feels in its memory and its cache.
    union {
        int64_t i;
        uint64_t u;
        double f;
        uint64_t length;
        void *pointer;
        Storage *storage;
        uint32_t ch;
        uint8_t b;
    } payload;
};
static_assert(sizeof(zul_value) == 24);

namespace {

// Flags of this file's own, above the public ones.
constexpr uint16_t kPaged = 0x100;   // carved from a document's pages
constexpr uint16_t kDocRoot = 0x200; // the root of the document its pages were made for

// ---- Document pages --------------------------------------------------------------
// The builder carves every value of a document, with its text, storage,
// member nodes, bucket arrays and item slices, from pages that belong to the
// document. A value that goes
// by itself gives back nothing but a count of the pages; the pages go when
// the count does. When the document's root goes while no value of it was ever
// shared or changed (escaped stays 0), nothing else can hold any of its
// values, and the whole tree goes at once, page by page, without touching a
// single count.

struct Page {
    Page *next;
    Pages *owner;
    uint64_t bytes; // room behind the header
};

constexpr int64_t kBuildHold = int64_t{1} << 40; // the builder's hold, above any record count

struct Pages {
    int64_t refs;     // live records and storages, plus the builder's hold while it builds
    uint32_t escaped; // some value gained another holder or was changed
    uint64_t carved;  // records and storages carved, added to refs when the builder lets go
    Page *pages;
    char *cursor, *limit;
    size_t page_bytes;
};

constexpr size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// Pages of the largest size, kept for the next document (2 MiB at most). A
// large document given back would otherwise leave the C library with enough
// free memory at the top of its heap to return it to the system, and the
// next document of its size would fault every page of it in again (which
// took a fifth of the time of a parse of 1 MB of numbers).
constexpr size_t kMaxPage = 65536;
constexpr uint32_t kSparePages = 32;

struct SparePages {
    zul_spinlock lock;
    uint32_t count;
    Page *head;
};
constinit SparePages g_spare{};

Page *take_spare() {
    zul::detail::SpinGuard guard(g_spare.lock);
    Page *page = g_spare.head;
    if (page) {
        g_spare.head = page->next;
        --g_spare.count;
    }
    return page;
}

void give_page(Page *page) {
    if (page->bytes == kMaxPage) {
        zul::detail::SpinGuard guard(g_spare.lock);
        if (g_spare.count < kSparePages) {
            page->next = g_spare.head;
            g_spare.head = page;
            ++g_spare.count;
            return;
        }
    }
    zul_free(page);
}

Pages *pages_of(const zul_value *v) {
    return reinterpret_cast<const Page *>(reinterpret_cast<const char *>(v) - v->page_offset)->owner;
}

void mark_escaped(const zul_value *v) {
    if (v->flags & kPaged) zul::detail::atomic(pages_of(v)->escaped).store(1, std::memory_order_relaxed);
}

// Bytes for a record and what follows it; oversized requests get a page of
// their own behind the current one, so its free room is not lost.
void *carve(Pages &p, size_t bytes, uint32_t &offset) {
    bytes = round8(bytes);
    if (bytes > static_cast<size_t>(p.limit - p.cursor)) {
        const size_t want = bytes > p.page_bytes / 4 ? bytes : p.page_bytes;
        if (want > SIZE_MAX - sizeof(Page) || want > UINT32_MAX) {
            zul_raise_size_overflow();
            return nullptr;
        }
        auto *page = want == kMaxPage ? take_spare() : nullptr;
        if (!page) page = static_cast<Page *>(zul_malloc(sizeof(Page) + want));
        if (!page) return nullptr;
        page->owner = &p;
        page->bytes = want;
        char *start = reinterpret_cast<char *>(page + 1);
        if (want != p.page_bytes && p.pages) {
            page->next = p.pages->next;
            p.pages->next = page;
            offset = static_cast<uint32_t>(sizeof(Page));
            return start;
        }
        page->next = p.pages;
        p.pages = page;
        p.cursor = start;
        p.limit = start + want;
    }
    void *at = p.cursor;
    offset = static_cast<uint32_t>(p.cursor - reinterpret_cast<char *>(p.pages));
    p.cursor += bytes;
    return at;
}

void free_pages(Pages *p) {
    for (Page *page = p->pages; page;) {
        Page *next = page->next;
        give_page(page);
        page = next;
    }
    zul_free(p);
}

void pages_drop(Pages *p, int64_t n) {
    if (zul::detail::atomic(p->refs).fetch_sub(n, std::memory_order_acq_rel) == n) free_pages(p);
}

constexpr zul_value make_static(uint16_t kind, uint8_t b) {
    zul_value v{};
    v.strong = kStaticCount;
    v.record = kStaticCount;
    v.kind = kind;
    v.flags = ZUL_VALUE_STATIC;
    v.payload.b = b;
    return v;
}

constinit zul_value g_null = make_static(ZUL_KIND_NULL, 0);
constinit zul_value g_false = make_static(ZUL_KIND_BOOL, 0);
constinit zul_value g_true = make_static(ZUL_KIND_BOOL, 1);

constexpr const char *kKindNames[] = {"null",   "bool",  "int",     "float", "string", "bytes", "time", "pointer",
                                      "handle", "array", "int_map", "set",   "object", "uint",  "char"};

bool is_container_kind(uint16_t kind) {
    return kind == ZUL_KIND_ARRAY || kind == ZUL_KIND_INT_MAP || kind == ZUL_KIND_SET || kind == ZUL_KIND_OBJECT;
}

bool unusable(const zul_value *v) { return v->flags & (ZUL_VALUE_DEAD | ZUL_VALUE_FINALIZING); }

zul_value *new_record(uint16_t kind, size_t extra) {
    auto *v = static_cast<zul_value *>(zul_malloc(sizeof(zul_value) + extra));
    if (!v) return nullptr;
    *v = zul_value{};
    v->strong = 1;
    v->record = 1;
    v->kind = kind;
    return v;
}

Storage *new_storage(uint16_t kind) {
    auto *s = static_cast<Storage *>(zul_calloc(1, sizeof(Storage)));
    if (!s) return nullptr;
    s->refs = 1;
    s->kind = kind;
    return s;
}

// ---- Destruction ---------------------------------------------------------------
// A value whose last strong reference goes ends at once; a storage whose last
// holder goes waits in a list and is destroyed in a loop, so a deep tree
// cannot exhaust the stack. A paged storage holds a count of its pages of
// its own, so that its record, which it lives behind, may end first.

struct Graveyard {
    Storage *head = nullptr;
};

void release_storage(Storage *s, Graveyard &grave) {
    if (s && zul_ref_decrement(&s->refs) == 0) {
        s->next_dead = grave.head;
        grave.head = s;
    }
}

void end_record(zul_value *v) {
    if (zul_ref_decrement(&v->record) != 0) return;
    if (v->flags & kPaged)
        pages_drop(pages_of(v), 1);
    else
        zul_free(v);
}

// Drops one strong reference held by a container slot or the destroyer.
void drop(zul_value *v, Graveyard &grave) {
    if (!v || (v->flags & ZUL_VALUE_STATIC) || unusable(v)) return;
    if (zul_ref_decrement(&v->strong) != 0) return;
    v->flags |= ZUL_VALUE_DEAD;
    if (is_container_kind(v->kind)) release_storage(v->payload.storage, grave);
    end_record(v);
}

// A paged storage's blocks go with its pages; its record sits right before it.
void destroy_storage(Storage *s, Graveyard &grave) {
    const bool own = !s->paged;
    if (s->kind == ZUL_KIND_ARRAY) {
        for (uint64_t i = 0; i < s->array.count; ++i) drop(s->array.items[i], grave);
        if (own) zul_free(s->array.items);
        s->array.items = nullptr;
    } else if (s->kind == ZUL_KIND_OBJECT) {
        for (Node *n = s->object.first; n;) {
            Node *next = n->next;
            drop(n->value, grave);
            if (own) zul_free(n);
            n = next;
        }
        if (own) zul_free(s->object.buckets);
        s->object.buckets = nullptr;
    }
    if (own)
        zul_free(s);
    else
        pages_drop(pages_of(reinterpret_cast<const zul_value *>(s) - 1), 1);
}

void bury_all(Graveyard &grave) {
    while (Storage *s = grave.head) {
        grave.head = s->next_dead;
        destroy_storage(s, grave);
    }
}

// ---- Objects ---------------------------------------------------------------------

uint64_t hash_name(zul_span name) { return zul::detail::rapidhash(name.data, name.len, 0); }

Node *find(const Object &o, zul_span name, uint64_t hash) {
    if (!o.buckets) return nullptr;
    for (Node *n = o.buckets[hash & (o.bucket_count - 1)]; n; n = n->bucket_next)
        if (n->hash == hash && n->name_len == name.len && (name.len == 0 || !std::memcmp(n->name, name.data, name.len)))
            return n;
    return nullptr;
}

// The smallest power of two from 16 whose three-quarter mark holds count.
uint64_t buckets_for(uint64_t count) {
    uint64_t b = kMinBuckets;
    while (count > b - b / 4) b *= 2;
    return b;
}

// With pages, the new bucket array is carved and the old one stays behind in
// its page (a document's object grows only while it is read).
bool rehash(Object &o, uint64_t bucket_count, Pages *pages = nullptr) {
    Node **buckets = nullptr;
    if (pages) {
        uint32_t unused;
        buckets = static_cast<Node **>(carve(*pages, static_cast<size_t>(bucket_count) * sizeof(Node *), unused));
        if (buckets) std::memset(static_cast<void *>(buckets), 0, static_cast<size_t>(bucket_count) * sizeof(Node *));
    } else {
        buckets = static_cast<Node **>(zul_calloc(static_cast<size_t>(bucket_count), sizeof(Node *)));
    }
    if (!buckets) return false;
    for (Node *n = o.first; n; n = n->next) {
        Node *&head = buckets[n->hash & (bucket_count - 1)];
        n->bucket_next = head;
        head = n;
    }
    if (!pages) zul_free(o.buckets);
    o.buckets = buckets;
    o.bucket_count = bucket_count;
    return true;
}

// Appends a member (the caller has checked the name is new); the node takes
// over the caller's reference to the value. With pages, the node is carved.
bool append_member(Object &o, zul_span name, uint64_t hash, zul_value *value, Pages *pages = nullptr) {
    if (o.count + 1 > o.bucket_count - o.bucket_count / 4 || !o.buckets) {
        if (!rehash(o, buckets_for(o.count + 1), pages)) return false;
    }
    if (name.len > UINT32_MAX - sizeof(Node)) {
        zul_raise_size_overflow();
        return false;
    }
    uint32_t unused;
    auto *n = static_cast<Node *>(pages ? carve(*pages, offsetof(Node, name) + name.len + 1, unused)
                                        : zul_malloc(sizeof(Node) + name.len));
    if (!n) return false;
    n->hash = hash;
    n->name_len = static_cast<uint32_t>(name.len);
    n->value = value;
    if (name.len) std::memcpy(n->name, name.data, name.len);
    n->name[name.len] = '\0';
    Node *&head = o.buckets[hash & (o.bucket_count - 1)];
    n->bucket_next = head;
    head = n;
    n->next = nullptr;
    if (o.last)
        o.last->next = n;
    else
        o.first = n;
    o.last = n;
    ++o.count;
    return true;
}

// ---- Arrays ----------------------------------------------------------------------

bool array_append(Array &a, zul_value *item) {
    if (a.count == a.capacity) {
        const uint64_t grown = a.capacity < kMinArray ? kMinArray : a.capacity + a.capacity / 2 + 8;
        if (grown > SIZE_MAX / sizeof(zul_value *)) {
            zul_raise_size_overflow();
            return false;
        }
        auto *items = static_cast<zul_value **>(zul_realloc(a.items, static_cast<size_t>(grown) * sizeof(zul_value *)));
        if (!items) return false;
        a.items = items;
        a.capacity = grown;
    }
    a.items[a.count++] = item;
    return true;
}

// ---- Checks shared by changes and accessors --------------------------------------

// A live container of the given kind with live storage; raises otherwise.
bool check_container(const zul_value *v, uint16_t kind) {
    if (!v) {
        zul_raise_invalid_argument();
        return false;
    }
    if (unusable(v)) {
        zul_raise_state();
        return false;
    }
    if (v->kind != kind) {
        zul_raise_type();
        return false;
    }
    const Storage *s = v->payload.storage;
    if (!s || s->kind != kind || s->refs < 1) {
        zul_raise_state();
        return false;
    }
    return true;
}

bool span_ok(zul_span s) { return s.data || s.len == 0; }

// ---- Copy on write ---------------------------------------------------------------

Storage *clone_storage(const Storage *src) {
    Storage *copy = new_storage(src->kind);
    if (!copy) return nullptr;
    Graveyard grave;
    bool ok = true;
    if (src->kind == ZUL_KIND_ARRAY) {
        if (src->array.count) {
            copy->array.items =
                static_cast<zul_value **>(zul_malloc(static_cast<size_t>(src->array.count) * sizeof(zul_value *)));
            ok = copy->array.items != nullptr;
            copy->array.capacity = ok ? src->array.count : 0;
        }
        for (uint64_t i = 0; ok && i < src->array.count; ++i) {
            zul_value *item = src->array.items[i];
            if (!(item->flags & ZUL_VALUE_STATIC)) zul_ref_increment(&item->strong);
            copy->array.items[copy->array.count++] = item;
        }
    } else {
        if (src->object.count) ok = rehash(copy->object, buckets_for(src->object.count));
        for (const Node *n = src->object.first; ok && n; n = n->next) {
            zul_value *item = n->value;
            if (!(item->flags & ZUL_VALUE_STATIC)) zul_ref_increment(&item->strong);
            ok = append_member(copy->object, zul_span{n->name, n->name_len}, n->hash, item);
            if (!ok) drop(item, grave);
        }
    }
    if (!ok) {
        destroy_storage(copy, grave);
        bury_all(grave);
        return nullptr;
    }
    return copy;
}

// A document's storage stays as the parse left it, so a change always works on
// a copy of its own.
bool make_private(zul_value *v) {
    Storage *s = v->payload.storage;
    if (!s->paged && zul::detail::atomic(s->refs).load(std::memory_order_acquire) == 1) return true;
    mark_escaped(v);
    v->flags |= ZUL_VALUE_DEAD; // no use while the items are copied
    Storage *copy = clone_storage(s);
    v->flags &= static_cast<uint16_t>(~ZUL_VALUE_DEAD);
    if (!copy) return false;
    v->payload.storage = copy;
    Graveyard grave;
    release_storage(s, grave);
    bury_all(grave);
    return true;
}

// ---- Cycle test ------------------------------------------------------------------
// Depth first over the item's containers, looking for the target's storage,
// with a small open-addressed set of storages already searched.

class Visited {
  public:
    ~Visited() { zul_free(slots_); }
    Visited() = default;
    Visited(const Visited &) = delete;
    Visited &operator=(const Visited &) = delete;
    // True when newly added; false when present or on allocation failure (ok_ is cleared).
    bool add(const Storage *s) {
        if (count_ * 2 >= capacity_ && !grow()) return false;
        size_t i = index(s);
        while (slots_[i]) {
            if (slots_[i] == s) return false;
            i = (i + 1) & (capacity_ - 1);
        }
        slots_[i] = s;
        ++count_;
        return true;
    }
    bool ok() const { return ok_; }

  private:
    size_t index(const Storage *s) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull) & (capacity_ - 1);
    }
    bool grow() {
        const size_t capacity = capacity_ ? capacity_ * 2 : 32;
        auto **slots = static_cast<const Storage **>(zul_calloc(capacity, sizeof(Storage *)));
        if (!slots) {
            ok_ = false;
            return false;
        }
        const Storage **old = slots_;
        const size_t old_capacity = capacity_;
        slots_ = slots;
        capacity_ = capacity;
        count_ = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i]) add(old[i]);
        zul_free(old);
        return true;
    }
    const Storage **slots_ = nullptr;
    size_t capacity_ = 0, count_ = 0;
    bool ok_ = true;
};

// False with an error when inserting item into target would make a cycle.
bool acyclic(const zul_value *target, const zul_value *item) {
    if (!is_container_kind(item->kind)) return true;
    const Storage *goal = target->payload.storage;
    if (item == target || item->payload.storage == goal) {
        zul_raise_value();
        return false;
    }
    Visited visited;
    // Explicit stack of storages to search.
    const Storage **stack = nullptr;
    size_t depth = 0, capacity = 0;
    bool found = false;
    auto push = [&](const Storage *s) {
        if (!s || !visited.add(s)) return visited.ok();
        if (depth == capacity) {
            const size_t grown = capacity ? capacity * 2 : 16;
            auto **bigger = static_cast<const Storage **>(zul_realloc(stack, grown * sizeof(Storage *)));
            if (!bigger) return false;
            stack = bigger;
            capacity = grown;
        }
        stack[depth++] = s;
        return true;
    };
    bool ok = push(item->payload.storage);
    while (ok && !found && depth) {
        const Storage *s = stack[--depth];
        auto visit = [&](const zul_value *child) {
            if (!is_container_kind(child->kind)) return;
            if (child->payload.storage == goal)
                found = true;
            else if (ok)
                ok = push(child->payload.storage);
        };
        if (s->kind == ZUL_KIND_ARRAY)
            for (uint64_t i = 0; i < s->array.count && !found; ++i) visit(s->array.items[i]);
        else if (s->kind == ZUL_KIND_OBJECT)
            for (const Node *n = s->object.first; n && !found; n = n->next) visit(n->value);
    }
    zul_free(stack);
    if (found) {
        zul_raise_value();
        return false;
    }
    return ok;
}

// Takes a strong reference for a container slot; static records need none.
bool take(zul_value *item) {
    if (item->flags & ZUL_VALUE_STATIC) return true;
    mark_escaped(item);
    if (unusable(item) || zul_ref_increment(&item->strong) < 0) {
        zul_raise_state();
        return false;
    }
    return true;
}

} // namespace

extern "C" {

zul_value *zul_value_retain(zul_value *value) {
    if (!value) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (value->flags & ZUL_VALUE_STATIC) return value;
    Gate gate;
    if (!gate.entered()) return nullptr;
    if (!take(value)) return nullptr;
    return value;
}

void zul_value_release(zul_value *value) {
    if (!value || (value->flags & ZUL_VALUE_STATIC)) return;
    Gate gate;
    if (!gate.entered()) std::abort();
    const int32_t strong = zul::detail::atomic(value->strong).load(std::memory_order_relaxed);
    if (unusable(value) || strong < 1) {
        zul_raise_state();
        return;
    }
    if ((value->flags & kDocRoot) && strong == 1) {
        Pages *pages = pages_of(value);
        if (!zul::detail::atomic(pages->escaped).load(std::memory_order_acquire)) {
            free_pages(pages);
            return;
        }
    }
    Graveyard grave;
    drop(value, grave);
    bury_all(grave);
}

void zul_doc_free(zul_value *root) { zul_value_release(root); }

const char *zul_value_kind_name(int kind) {
    return kind >= 0 && kind < static_cast<int>(std::size(kKindNames)) ? kKindNames[kind] : "invalid";
}

zul_value *zul_value_null(void) { return &g_null; }
zul_value *zul_value_bool(bool flag) { return flag ? &g_true : &g_false; }

zul_value *zul_value_new_int(int64_t number) {
    zul_value *v = new_record(ZUL_KIND_INT, 0);
    if (v) v->payload.i = number;
    return v;
}

zul_value *zul_value_new_uint(uint64_t number) {
    zul_value *v = new_record(ZUL_KIND_UINT, 0);
    if (v) v->payload.u = number;
    return v;
}

zul_value *zul_value_new_float(double number) {
    zul_value *v = new_record(ZUL_KIND_FLOAT, 0);
    if (v) v->payload.f = number;
    return v;
}

zul_value *zul_value_new_string(const char *bytes, size_t len) {
    if (!bytes && len) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (len > SIZE_MAX - sizeof(zul_value) - 1) {
        zul_raise_size_overflow();
        return nullptr;
    }
    zul_value *v = new_record(ZUL_KIND_STRING, len + 1);
    if (!v) return nullptr;
    char *text = reinterpret_cast<char *>(v + 1);
    if (len) std::memcpy(text, bytes, len);
    text[len] = '\0';
    v->payload.length = len;
    return v;
}

static zul_value *new_container(uint16_t kind) {
    Storage *s = new_storage(kind);
    if (!s) return nullptr;
    zul_value *v = new_record(kind, 0);
    if (!v) {
        zul_free(s);
        return nullptr;
    }
    v->payload.storage = s;
    return v;
}

zul_value *zul_value_new_array(void) { return new_container(ZUL_KIND_ARRAY); }
zul_value *zul_value_new_object(void) { return new_container(ZUL_KIND_OBJECT); }

zul_value *zul_value_copy(zul_value *container) {
    if (!container) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!check_container(container, container->kind)) return nullptr;
    Gate gate;
    if (!gate.entered()) return nullptr;
    zul_value *v = new_record(container->kind, 0);
    if (!v) return nullptr;
    mark_escaped(container);
    zul_ref_increment(&container->payload.storage->refs);
    v->payload.storage = container->payload.storage;
    return v;
}

bool zul_array_push(zul_value *array, zul_value *item) {
    if (!item) {
        zul_raise_invalid_argument();
        return false;
    }
    Gate gate;
    if (!gate.entered()) return false;
    if (!check_container(array, ZUL_KIND_ARRAY) || !make_private(array) || !acyclic(array, item)) return false;
    if (!take(item)) return false;
    if (!array_append(array->payload.storage->array, item)) {
        Graveyard grave;
        drop(item, grave);
        bury_all(grave);
        return false;
    }
    return true;
}

bool zul_object_has(zul_value *object, zul_span name) {
    if (!check_container(object, ZUL_KIND_OBJECT)) return false;
    if (!span_ok(name)) {
        zul_raise_invalid_argument();
        return false;
    }
    return find(object->payload.storage->object, name, hash_name(name)) != nullptr;
}

bool zul_object_set(zul_value *object, zul_span name, zul_value *item) {
    if (!item) {
        zul_raise_invalid_argument();
        return false;
    }
    Gate gate;
    if (!gate.entered()) return false;
    if (!check_container(object, ZUL_KIND_OBJECT)) return false;
    if (!span_ok(name)) {
        zul_raise_invalid_argument();
        return false;
    }
    const uint64_t hash = hash_name(name);
    if (Node *n = find(object->payload.storage->object, name, hash); n && n->value == item) return true;
    if (!make_private(object) || !acyclic(object, item) || !take(item)) return false;
    Object &o = object->payload.storage->object;
    Graveyard grave;
    if (Node *n = find(o, name, hash)) {
        zul_value *old = n->value;
        n->value = item;
        drop(old, grave);
        bury_all(grave);
        return true;
    }
    if (!append_member(o, name, hash, item)) {
        drop(item, grave);
        bury_all(grave);
        return false;
    }
    return true;
}

// ---- Access --------------------------------------------------------------------------

int zul_value_kind_of(const zul_value *value) {
    if (!value) return -1;
    if (value->flags & ZUL_VALUE_DEAD) {
        zul_raise_state();
        return -1;
    }
    return value->kind;
}

zul_value *zul_value_get(const zul_value *object, zul_span name) {
    if (!check_container(object, ZUL_KIND_OBJECT)) return nullptr;
    if (!span_ok(name)) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    Node *n = find(object->payload.storage->object, name, hash_name(name));
    return n ? n->value : nullptr;
}

zul_value *zul_value_at(const zul_value *array, uint64_t index) {
    if (!check_container(array, ZUL_KIND_ARRAY)) return nullptr;
    const Array &a = array->payload.storage->array;
    if (index >= a.count) {
        zul_raise_index();
        return nullptr;
    }
    return a.items[index];
}

uint64_t zul_value_count(const zul_value *container) {
    if (!container) {
        zul_raise_invalid_argument();
        return 0;
    }
    if (!is_container_kind(container->kind)) {
        zul_raise_type();
        return 0;
    }
    if (!check_container(container, container->kind)) return 0;
    const Storage *s = container->payload.storage;
    return s->kind == ZUL_KIND_ARRAY ? s->array.count : s->kind == ZUL_KIND_OBJECT ? s->object.count : 0;
}

bool zul_value_string(const zul_value *value, zul_span *out) {
    if (!value || !out) {
        zul_raise_invalid_argument();
        return false;
    }
    if (value->flags & ZUL_VALUE_DEAD) {
        zul_raise_state();
        return false;
    }
    if (value->kind != ZUL_KIND_STRING) {
        zul_raise_type();
        return false;
    }
    // The span must not overlap the record or its text, which follows it.
    const auto begin = reinterpret_cast<uintptr_t>(value);
    const char *text = reinterpret_cast<const char *>(value + 1);
    const auto text_end = reinterpret_cast<uintptr_t>(text) + value->payload.length + 1;
    const auto end = text_end > begin + sizeof(zul_value) ? text_end : begin + sizeof(zul_value);
    const auto at = reinterpret_cast<uintptr_t>(out);
    if (at + sizeof(zul_span) > begin && at < end) {
        zul_raise_invalid_argument();
        return false;
    }
    *out = zul_span{text, value->payload.length};
    return true;
}

static bool scalar_of(const zul_value *value, uint16_t kind) {
    if (!value) {
        zul_raise_invalid_argument();
        return false;
    }
    if (value->flags & ZUL_VALUE_DEAD) {
        zul_raise_state();
        return false;
    }
    if (value->kind != kind) {
        zul_raise_type();
        return false;
    }
    return true;
}

bool zul_value_int(const zul_value *value, int64_t *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!scalar_of(value, ZUL_KIND_INT)) return false;
    *out = value->payload.i;
    return true;
}

bool zul_value_uint(const zul_value *value, uint64_t *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!scalar_of(value, ZUL_KIND_UINT)) return false;
    *out = value->payload.u;
    return true;
}

bool zul_value_float(const zul_value *value, double *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!scalar_of(value, ZUL_KIND_FLOAT)) return false;
    *out = value->payload.f;
    return true;
}

bool zul_value_is_true(const zul_value *value) { return value == &g_true; }

uint64_t zul_object_visit(const zul_value *object, zul_member_visitor visitor, void *context) {
    if (!visitor) {
        zul_raise_invalid_argument();
        return 0;
    }
    if (!check_container(object, ZUL_KIND_OBJECT)) return 0;
    uint64_t calls = 0;
    for (const Node *n = object->payload.storage->object.first; n; n = n->next) {
        ++calls;
        if (!visitor(zul_span{n->name, n->name_len}, n->value, context)) break;
    }
    return calls;
}

} // extern "C"

// ---- The builder's fast path -------------------------------------------------------
// The builder's containers are fresh and private (never copied), and the items
// it adds are fresh values that hold nothing, so neither copy on write nor the
// cycle test can apply; the reference the builder made becomes the slot's.

namespace zul::detail {

struct DocPages : Pages {};

DocPages *doc_pages_open(size_t input_len) {
    auto *p = static_cast<DocPages *>(zul_malloc(sizeof(DocPages)));
    if (!p) return nullptr;
    *p = DocPages{};
    p->refs = kBuildHold;
    // Pages of about the input's size, within bounds: a small document takes
    // one small page, a large one pages of a size the system hands out cheaply.
    constexpr size_t kMinPage = 2048;
    p->page_bytes = input_len < kMinPage ? kMinPage : input_len > kMaxPage ? kMaxPage : round8(input_len);
    return p;
}

void doc_pages_close(DocPages *pages) {
    if (pages) pages_drop(pages, kBuildHold - static_cast<int64_t>(pages->carved));
}

// A new paged record of the kind with extra bytes behind it.
static zul_value *carve_record(DocPages *pages, uint16_t kind, size_t extra) {
    uint32_t offset;
    auto *v = static_cast<zul_value *>(carve(*pages, sizeof(zul_value) + extra, offset));
    if (!v) return nullptr;
    *v = zul_value{};
    v->strong = 1;
    v->record = 1;
    v->kind = kind;
    v->flags = kPaged;
    v->page_offset = offset;
    ++pages->carved;
    return v;
}

zul_value *doc_new_value(DocPages *pages, uint16_t kind, uint64_t bits) {
    zul_value *v = carve_record(pages, kind, 0);
    if (v) v->payload.u = bits;
    return v;
}

zul_value *doc_new_string(DocPages *pages, zul_span text) {
    if (text.len > UINT32_MAX - sizeof(zul_value) - 8) {
        zul_raise_size_overflow();
        return nullptr;
    }
    zul_value *v = carve_record(pages, ZUL_KIND_STRING, text.len + 1);
    if (!v) return nullptr;
    char *bytes = reinterpret_cast<char *>(v + 1);
    if (text.len) std::memcpy(bytes, text.data, text.len);
    bytes[text.len] = '\0';
    v->payload.length = text.len;
    return v;
}

zul_value *doc_new_container(DocPages *pages, uint16_t kind) {
    zul_value *v = carve_record(pages, kind, sizeof(Storage));
    if (!v) return nullptr;
    auto *s = reinterpret_cast<Storage *>(v + 1);
    std::memset(static_cast<void *>(s), 0, sizeof(Storage));
    s->refs = 1;
    s->kind = kind;
    s->paged = 1;
    ++pages->carved; // the storage's own count of the pages
    v->payload.storage = s;
    return v;
}

void doc_set_root(zul_value *root) {
    if (root->flags & kPaged) root->flags |= kDocRoot;
}

bool doc_finish_array(zul_value *array, zul_value *const *items, uint64_t count) {
    if (!check_container(array, ZUL_KIND_ARRAY)) return false;
    Storage *s = array->payload.storage;
    if (!s->paged || s->array.items) {
        zul_raise_state();
        return false;
    }
    if (count == 0) return true;
    if (count > UINT32_MAX / sizeof(zul_value *)) {
        zul_raise_size_overflow();
        return false;
    }
    uint32_t unused;
    const size_t bytes = static_cast<size_t>(count) * sizeof(zul_value *);
    auto **slice = static_cast<zul_value **>(carve(*pages_of(array), bytes, unused));
    if (!slice) return false;
    std::memcpy(static_cast<void *>(slice), items, bytes);
    s->array.items = slice;
    s->array.count = count;
    s->array.capacity = count;
    return true;
}

Adopt value_object_adopt(zul_value *object, zul_span name, zul_value *item, bool keep_last) {
    if (!item || !span_ok(name)) {
        zul_raise_invalid_argument();
        return Adopt::failed;
    }
    if (!check_container(object, ZUL_KIND_OBJECT)) return Adopt::failed;
    const bool paged = object->payload.storage->paged;
    if (!paged && !make_private(object)) return Adopt::failed;
    Object &o = object->payload.storage->object;
    const uint64_t hash = hash_name(name);
    if (Node *n = find(o, name, hash)) {
        if (!keep_last) return Adopt::duplicate;
        Graveyard grave;
        zul_value *old = n->value;
        n->value = item;
        drop(old, grave);
        bury_all(grave);
        return Adopt::replaced;
    }
    return append_member(o, name, hash, item, paged ? pages_of(object) : nullptr) ? Adopt::inserted : Adopt::failed;
}

} // namespace zul::detail
