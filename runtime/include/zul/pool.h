/* Fixed-size memory pools: items of one size and alignment from pages of at
   most 256 slots, with allocation and mark bits for mark-and-sweep, stable
   visits, and empty pages given back by a retain count. */
#ifndef ZUL_POOL_H
#define ZUL_POOL_H

#include <zul/base.h>

ZUL_BEGIN_DECLS

#define ZUL_PAGE_MAX_SLOTS 256
#define ZUL_POOL_DEFERRED 16

/* Reasons of the "zul.pool" errors. */
enum {
    ZUL_POOL_FOREIGN = 1,       /* freeing a pointer that is not a slot of this pool or page */
    ZUL_POOL_NOT_ALLOCATED = 2, /* freeing a slot twice */
    ZUL_POOL_FULL = 3,          /* allocating from a page with no free slot */
    ZUL_POOL_ALIGNMENT = 4,     /* an alignment of 3 */
    ZUL_POOL_ITEM_SIZE = 5,     /* an item size of 0 */
    ZUL_POOL_INDEX_RANGE = 6,   /* freeing slot 256 of a page */
    ZUL_POOL_VISIT = 7,         /* allocating, freeing or destroying during a visit */
    ZUL_POOL_CAPACITY = 8       /* a page capacity of 0 or 257 */
};

typedef struct zul_pool zul_pool;
typedef struct zul_pool_page zul_pool_page;

/* Invariants: live + stack_size == high_water <= capacity; a slot is in use
   exactly when its allocated bit is set; only allocated slots are marked.
   The fields that every allocation and free of a slot reads or writes come
   first, so that they share the record's first two cache lines (a free in a
   large pool meets the page record cold). */
struct zul_pool_page {
    unsigned char *slots;
    zul_pool *pool; /* null for a page used alone */
    uint64_t stride, slot_bytes;
    uint16_t capacity, live, high_water, stack_size;
    uint32_t flags;
    uint64_t allocated[ZUL_PAGE_MAX_SLOTS / 64];
    uint64_t marks[ZUL_PAGE_MAX_SLOTS / 64];
    uint8_t free_stack[ZUL_PAGE_MAX_SLOTS];
    zul_pool_page *next, *prev;             /* all pages of the pool */
    zul_pool_page *avail_next, *avail_prev; /* pages with a free slot */
    void *storage;
    uint64_t item_size, alignment;
};

struct zul_pool {
    zul_pool_page *pages;     /* newest first */
    zul_pool_page *available; /* head serves the next allocation */
    zul_pool_page **sorted;   /* by ascending slot start */
    uint64_t page_count, sorted_capacity;
    uint64_t item_size, alignment, page_capacity;
    uint64_t empty_pages, live, peak, allocations, frees;
    uint64_t retain;
    uint32_t flags;
    /* Frees that the runtime's maps made whose pages have not been written
       yet; every pool and page operation applies them first, in order. */
    uint32_t deferred_count;
    struct {
        zul_pool_page *page;
        void *item;
    } deferred[ZUL_POOL_DEFERRED];
};

typedef struct zul_pool_statistics {
    uint64_t item_size, stride, alignment, page_capacity;
    uint64_t pages, empty_pages, live, peak, total_slots, allocations, frees;
} zul_pool_statistics;

typedef struct zul_page_statistics {
    uint64_t item_size, stride, alignment, live, stack_size, capacity;
} zul_page_statistics;

/* Called for each live item; false stops the visit. */
typedef bool (*zul_pool_visitor)(void *item, uint64_t index, void *context);

/* Page capacity 0 means automatic. */
bool zul_pool_init(zul_pool *pool, size_t item_size, size_t alignment, size_t page_capacity);
bool zul_pool_init_size(zul_pool *pool, size_t item_size);
bool zul_pool_init_aligned(zul_pool *pool, size_t item_size, size_t alignment);
bool zul_pool_init_capacity(zul_pool *pool, size_t item_size, size_t alignment, size_t page_capacity);
zul_pool *zul_pool_new(size_t item_size, size_t alignment, size_t page_capacity);
void *zul_pool_alloc(zul_pool *pool, bool zero, zul_pool_page **page);
bool zul_pool_free(zul_pool *pool, void *item);
bool zul_pool_mark(zul_pool *pool, void *item);
bool zul_pool_contains(const zul_pool *pool, const void *item);
uint64_t zul_pool_sweep(zul_pool *pool);
uint64_t zul_pool_free_marked(zul_pool *pool);
uint64_t zul_pool_reset(zul_pool *pool);
uint64_t zul_pool_set_retain(zul_pool *pool, uint64_t count);
uint64_t zul_pool_trim(zul_pool *pool, uint64_t keep);
uint64_t zul_pool_visit(zul_pool *pool, zul_pool_visitor visitor, void *context);
bool zul_pool_stats(const zul_pool *pool, zul_pool_statistics *out);
void zul_pool_release(zul_pool *pool);
void zul_pool_destroy(zul_pool *pool);

bool zul_page_init(zul_pool_page *page, size_t item_size, size_t alignment, size_t capacity);
bool zul_page_init_size(zul_pool_page *page, size_t item_size);
bool zul_page_init_aligned(zul_pool_page *page, size_t item_size, size_t alignment);
zul_pool_page *zul_page_new(size_t item_size, size_t alignment, size_t capacity);
void *zul_page_alloc(zul_pool_page *page);
void *zul_page_calloc(zul_pool_page *page);
bool zul_page_free(zul_pool_page *page, void *item);
bool zul_page_free_at(zul_pool_page *page, uint64_t index);
bool zul_page_mark(zul_pool_page *page, void *item);
bool zul_page_contains(const zul_pool_page *page, const void *item);
bool zul_page_index(const zul_pool_page *page, const void *item, uint64_t *index);
void *zul_page_slot(const zul_pool_page *page, uint64_t index);
uint64_t zul_page_sweep(zul_pool_page *page);
uint64_t zul_page_free_marked(zul_pool_page *page);
uint64_t zul_page_reset(zul_pool_page *page);
bool zul_page_stats(const zul_pool_page *page, zul_page_statistics *out);
void zul_page_release(zul_pool_page *page);
void zul_page_destroy(zul_pool_page *page);

ZUL_END_DECLS

#endif
