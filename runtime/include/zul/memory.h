/* The runtime allocator: size classes with per-thread caches for up to 1024
   bytes, system blocks above; every block carries a tagged header. */
#ifndef ZUL_MEMORY_H
#define ZUL_MEMORY_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

typedef struct zul_alloc_hooks {
    void *context;
    void *(*allocate)(void *context, size_t size);
    void *(*reallocate)(void *context, void *block, size_t size);
    void (*release)(void *context, void *block);
} zul_alloc_hooks;

/* zul_free and zul_realloc refuse a pointer they did not hand out, or one
   already freed, by the tag in the 32 bytes before it (ZUL_INVALID_ARGUMENT).
   That is a best-effort check, not a guarantee: it reads those bytes, so a
   foreign pointer at the start of a mapping faults, and foreign bytes that
   happen to hold the tag pass. Null is accepted and does nothing. */
void *zul_malloc(size_t size);
void *zul_calloc(size_t count, size_t size);
void *zul_realloc(void *block, size_t size);
void zul_free(void *block);
void *zul_memdup(const void *bytes, size_t len);
char *zul_strndup(const char *bytes, size_t len);
zul_span zul_span_from_cstr(const char *text);

/* Replaceable only before the first system allocation. */
bool zul_set_alloc_hooks(const zul_alloc_hooks *hooks);
bool zul_get_alloc_hooks(zul_alloc_hooks *out);

ZUL_END_DECLS

#ifdef __cplusplus
#include <cstdint>
#include <memory>

namespace zul {

/* Calls Release on what it holds: the deleter of zul::Owned. */
template <auto Release> struct Releaser {
    template <typename T> void operator()(T *held) const noexcept { Release(held); }
};

/* The one owner of what the runtime hands out, for C++ callers: a block,
   released with zul_free, or a record with a release of its own, as in
   zul::Owned<zul_value, zul_doc_free> or zul::Owned<zul_file, zul_file_close>. */
template <typename T, auto Release = zul_free> using Owned = std::unique_ptr<T, Releaser<Release>>;

/* What zul::read_sized read: the text with a terminator and its length in
   units; a null text after a call that failed (failed set, and sizing too
   when it was the first call, which only asks for the size), or when memory
   ran out (raised). */
template <typename Unit> struct SizedText {
    Owned<Unit> text;
    size_t length = 0;
    bool failed = false;
    bool sizing = false;
};

/* The size-then-read loop of the system calls that answer the size they need
   (GetCurrentDirectoryW, GetEnvironmentVariableW, SearchPathW, ...). The
   call is given a buffer of capacity units (none at first, capacity 0) and
   answers 0 when it fails, the length of the text without its terminator
   when it fits, else the capacity it needs now: the text may grow between
   two calls, and is then asked for again. A call whose error matters takes
   it aside itself, right after the system call. Calls that answer otherwise
   are fitted to this with a few lines of their own. */
template <typename Unit, typename Call> SizedText<Unit> read_sized(Call call) {
    SizedText<Unit> out;
    uint32_t capacity = call(nullptr, uint32_t{0});
    out.sizing = capacity == 0;
    while (capacity != 0) {
        out.text.reset(static_cast<Unit *>(zul_calloc(capacity, sizeof(Unit))));
        if (!out.text) return out;
        const uint32_t got = call(out.text.get(), capacity);
        if (got != 0 && got < capacity) {
            out.text.get()[got] = Unit{0};
            out.length = got;
            return out;
        }
        out.text.reset();
        // A call that answers its own capacity again still needs more.
        capacity = got == 0 ? 0 : got > capacity ? got : capacity + 1;
    }
    out.failed = true;
    return out;
}

} // namespace zul
#endif

#endif
