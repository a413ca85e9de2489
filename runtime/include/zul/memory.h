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

} // namespace zul
#endif

#endif
