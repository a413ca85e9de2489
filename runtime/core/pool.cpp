// Fixed-size memory pools: pages of up to 256 slots with allocation and mark
// bits, a free-slot stack per page, and a pool that finds an item's page by
// binary search over its pages sorted by address.
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/pool.h>

#include "internal.h"
#include "pool_internal.h"

namespace {

// kInitialised is set only after a setup has succeeded, so a zeroed or half-built record is told
// apart from a usable one. kVisiting is set while zul_pool_visit runs and makes calls that
// allocate or free refuse.
constexpr uint32_t kInitialised = 1;
constexpr uint32_t kVisiting = 2;
// A slot index must fit the one-byte entries of a page's free stack, which is why 256 slots is the
// ceiling.
constexpr uint64_t kMaxSlots = ZUL_PAGE_MAX_SLOTS;
// An automatic capacity aims at this many slot bytes per page, within the slot limit.
constexpr uint64_t kAutoBytes = 65536;
// The sorted page array starts with this many entries and doubles from there: 8, 16, 32.
constexpr uint64_t kFirstSortedCapacity = 8;

void pool_raise(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul::detail::raise_in("zul.pool", code, reason, operation, message);
}

const char *const kPoolVisit = "memory pool allocation set cannot change during a visit.";
const char *const kPageVisit = "memory pool page allocation set cannot change during a visit.";
const char *const kPageSlot = "pointer does not identify a slot in this memory pool page.";
const char *const kPageAllocatedSlot = "pointer does not identify an allocated slot in this memory pool page.";
const char *const kPoolForeign = "pointer does not belong to this fixed-size memory pool.";

// ---- Bits ------------------------------------------------------------------------

bool bit(const uint64_t *bits, uint64_t i) { return (bits[i / 64] >> (i % 64)) & 1u; }
// The one must be 64 bits wide, since shifting a plain int by 32 or more is undefined. Bit 70
// lives in word 1 at position 6.
void set_bit(uint64_t *bits, uint64_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
void clear_bit(uint64_t *bits, uint64_t i) { bits[i / 64] &= ~(uint64_t{1} << (i % 64)); }

// ---- Geometry shared by pools and pages -------------------------------------------

struct Geometry {
    // Distance in bytes from one slot to the next: the item size rounded up to the alignment.
    uint64_t stride;
    // Slots per page after an automatic request has been resolved, so it is at least one.
    uint64_t capacity;
};

// Subtracting one flips the lowest set bit and the bits below it, so the AND is zero only when no
// higher bit is set: 16 & 15 is 0, 24 & 23 is 16. Zero would pass that test too and is excluded
// first.
bool power_of_two(uint64_t x) { return x && !(x & (x - 1)); }

// capacity 0 asks for the automatic capacity (pools only).
bool geometry(const char *operation, uint64_t size, uint64_t alignment, uint64_t capacity, bool automatic,
              Geometry &out) {
    if (size == 0) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_ITEM_SIZE, operation, "item size must be non-zero.");
        return false;
    }
    if (!power_of_two(alignment)) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_ALIGNMENT, operation, "alignment must be a power of two.");
        return false;
    }
    // A capacity of zero gets through only when the caller allows the automatic choice; otherwise
    // it is refused like 257 is.
    if (!(automatic && capacity == 0) && (capacity < 1 || capacity > kMaxSlots)) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_CAPACITY, operation, "page capacity must be between one and 256.");
        return false;
    }
    // The rounding below adds alignment - 1 to the size, so that sum must fit in 64 bits or the
    // stride would wrap to a small value.
    if (size > UINT64_MAX - (alignment - 1)) {
        zul_raise_size_overflow();
        return false;
    }
    // Rounding up with a mask works because the alignment is a power of two: size 24 with
    // alignment 16 gives 39 & ~15, a stride of 32.
    const uint64_t stride = (size + alignment - 1) & ~(alignment - 1);
    // A stride of 32 would fit 2048 times and is cut to 256 slots, a stride of 1008 gives 65, and
    // a stride above 65536 gives a page of a single slot.
    if (capacity == 0)
        capacity = stride > kAutoBytes ? 1 : (kAutoBytes / stride < kMaxSlots ? kAutoBytes / stride : kMaxSlots);
    // Guarantees that stride times capacity fits in 64 bits, which page_setup relies on when it
    // multiplies them without a check.
    if (stride > UINT64_MAX / capacity) {
        zul_raise_size_overflow();
        return false;
    }
    out = Geometry{stride, capacity};
    return true;
}

// ---- Pages -----------------------------------------------------------------------

bool page_consistent(const zul_pool_page *p) {
    // Each slot below the high-water index is either live or on the free stack, so the two counts
    // must add up to it. With three slots taken and one freed, that is 2 + 1 == 3. Slots at or
    // above the index have not been handed out since the page was last empty.
    return (p->flags & kInitialised) && p->slots && p->capacity >= 1 && p->capacity <= kMaxSlots &&
           p->high_water <= p->capacity && uint32_t{p->live} + p->stack_size == p->high_water;
}

// A null page is reported as a bad argument and a page that breaks its invariants as a bad state.
// Operations that only read or mark use this check alone, so they stay possible during a visit.
bool check_page(const zul_pool_page *page) {
    if (!page) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!page_consistent(page)) {
        zul_raise_state();
        return false;
    }
    return true;
}

// A page operation that changes the allocation set.
bool check_page_change(const zul_pool_page *page, const char *operation) {
    if (!check_page(page)) return false;
    if (page->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, operation, kPageVisit);
        return false;
    }
    return true;
}

// Builds an empty page over fresh storage. The record is overwritten only after the allocation
// succeeded, and the owner is null for a page that stands alone.
bool page_setup(zul_pool_page *page, uint64_t size, uint64_t alignment, const Geometry &g, zul_pool *owner) {
    const uint64_t bytes = g.stride * g.capacity;
    // The allocation asks for one alignment more than the slots need, and that sum must not wrap
    // either.
    if (bytes > UINT64_MAX - alignment) {
        zul_raise_size_overflow();
        return false;
    }
    void *storage = zul_malloc(alignment + bytes);
    if (!storage) return false;
    *page = zul_pool_page{};
    // The address from the allocator is kept beside the aligned start because it is the one that
    // has to be freed.
    page->storage = storage;
    // The start lies between one byte and one full alignment past the storage, so the slots still
    // end inside the block. With alignment 16, storage at 0x1008 starts at 0x1010 and storage at
    // 0x1010 starts at 0x1020.
    const auto start = (reinterpret_cast<uintptr_t>(storage) + alignment) & ~static_cast<uintptr_t>(alignment - 1);
    page->slots = reinterpret_cast<unsigned char *>(start);
    page->pool = owner;
    page->item_size = size;
    page->stride = g.stride;
    page->alignment = alignment;
    page->slot_bytes = bytes;
    page->capacity = static_cast<uint16_t>(g.capacity);
    page->flags = kInitialised;
    return true;
}

// Returns the page to the state page_setup left it in. Slot contents are not touched, and the free
// stack needs no clearing because its size is zero.
void make_pristine(zul_pool_page *p) {
    p->live = 0;
    p->high_water = 0;
    p->stack_size = 0;
    std::memset(p->allocated, 0, sizeof p->allocated);
    std::memset(p->marks, 0, sizeof p->marks);
}

void *page_take(zul_pool_page *p) {
    // The caller must have made sure that the page is not full; nothing here tests it. After slots
    // 0, 1 and 2 are taken and 1 is freed, the next calls return 1 and then 3.
    uint64_t i;
    if (p->stack_size)
        i = p->free_stack[--p->stack_size]; // last freed, first reused
    else
        i = p->high_water++;
    set_bit(p->allocated, i);
    // A new item starts unmarked, so a sweep frees it unless it is marked after this point.
    clear_bit(p->marks, i);
    ++p->live;
    return p->slots + i * p->stride;
}

// Frees an allocated slot; true when the page became empty (and pristine).
bool page_drop(zul_pool_page *p, uint64_t i) {
    clear_bit(p->allocated, i);
    clear_bit(p->marks, i);
    // Emptying the page throws its free stack away, and the next allocation begins at slot 0
    // again. This also bounds the stack: the last live slot is never pushed, so a page of 256
    // slots stacks at most 255.
    if (--p->live == 0) {
        make_pristine(p);
        return true;
    }
    p->free_stack[p->stack_size++] = static_cast<uint8_t>(i);
    return false;
}

// The slot index of an address, or false: inside the slot bytes, a whole
// number of strides from the start, and below the high-water index.
bool locate(const zul_pool_page *p, const void *item, uint64_t &index) {
    const auto address = reinterpret_cast<uintptr_t>(item);
    const auto start = reinterpret_cast<uintptr_t>(p->slots);
    // The first test has to come before the subtraction, which would otherwise wrap for an address
    // below the slots.
    if (address < start || address - start >= p->slot_bytes) return false;
    const uint64_t offset = address - start;
    // An address inside an item is not accepted as the item: with stride 32, offset 64 is slot 2
    // and offset 70 is refused.
    if (offset % p->stride) return false;
    index = offset / p->stride;
    // Success means only that the slot has been handed out at some time since the page was last
    // empty. It may be free again, so callers test the allocated bit as well.
    return index < p->high_water;
}

// The index of the allocated slot that an item to be freed is, or false with
// the page's refusal raised.
bool freeable_slot(const zul_pool_page *p, const void *item, uint64_t &i) {
    // The two refusals tell a pointer that was never a slot from a slot freed already. Both carry
    // the operation name page.free, even when the call came in through the pool.
    if (!locate(p, item, i)) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "page.free", kPageSlot);
        return false;
    }
    if (!bit(p->allocated, i)) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_NOT_ALLOCATED, "page.free", "memory pool slot is not allocated.");
        return false;
    }
    return true;
}

bool page_free_item(zul_pool_page *p, void *item, bool &emptied) {
    uint64_t i = 0;
    if (!freeable_slot(p, item, i)) return false;
    emptied = page_drop(p, i);
    return true;
}

bool page_mark_item(zul_pool_page *p, void *item) {
    uint64_t i = 0;
    // Unlike a free, marking gives one refusal for both a foreign pointer and a free slot.
    if (!locate(p, item, i) || !bit(p->allocated, i)) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "page.mark", kPageAllocatedSlot);
        return false;
    }
    set_bit(p->marks, i);
    return true;
}

// Frees allocated slots that the predicate picks; marks of survivors are
// cleared when clear_survivors is set (sweep).
template <typename Pick> uint64_t page_bulk(zul_pool_page *p, Pick pick, bool clear_survivors) {
    uint64_t freed = 0;
    // The bound is read once, because page_drop sets the high-water index back to zero when the
    // last item goes. The test of live ends the loop at that moment.
    const uint64_t top = p->high_water;
    for (uint64_t i = 0; i < top && p->live; ++i) {
        if (!bit(p->allocated, i)) continue;
        const bool marked = bit(p->marks, i);
        if (pick(marked)) {
            // Slots are pushed in rising order, so the highest one freed is the first reused. In a
            // full page of four with 0 and 2 marked, a sweep frees 1 and 3, and the next
            // allocation takes 3.
            page_drop(p, i);
            ++freed;
        } else if (clear_survivors) {
            clear_bit(p->marks, i);
        }
    }
    return freed;
}

// ---- Pools -------------------------------------------------------------------------

bool pool_consistent(const zul_pool *p) {
    // The sorted array may be null only while the pool has no pages, which is the state right
    // after setup.
    return (p->flags & kInitialised) && p->page_capacity >= 1 && p->page_capacity <= kMaxSlots &&
           p->page_count <= p->sorted_capacity && (p->page_count == 0 || p->sorted);
}

bool check_pool(const zul_pool *pool) {
    if (!pool) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!pool_consistent(pool)) {
        zul_raise_state();
        return false;
    }
    return true;
}

// check_pool_change when it passes, inline: the maps take and give a slot
// per insertion and removal. The full check runs (and raises) only when this
// one fails.
inline bool pool_ready(const zul_pool *p) {
    // One masked comparison covers both flags: initialised must be set and visiting clear. A page
    // capacity of zero wraps to a huge value when one is subtracted, so a single comparison checks
    // both ends of the range.
    return p && (p->flags & (kInitialised | kVisiting)) == kInitialised && p->page_capacity - 1 < kMaxSlots &&
           p->page_count <= p->sorted_capacity && (p->page_count == 0 || p->sorted);
}

bool check_pool_change(const zul_pool *pool, const char *operation) {
    if (!check_pool(pool)) return false;
    if (pool->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, operation, kPoolVisit);
        return false;
    }
    return true;
}

// The available list holds the pages that have a free slot. Pushing at the head means that the
// page which last regained a slot serves the next allocation.
void avail_push(zul_pool *pool, zul_pool_page *page) {
    page->avail_prev = nullptr;
    page->avail_next = pool->available;
    if (pool->available) pool->available->avail_prev = page;
    pool->available = page;
}

void avail_remove(zul_pool *pool, zul_pool_page *page) {
    // A page without a predecessor is unlinked from the head only when it really is the head, so a
    // page outside the list leaves the list as it was.
    if (page->avail_prev)
        page->avail_prev->avail_next = page->avail_next;
    else if (pool->available == page)
        pool->available = page->avail_next;
    if (page->avail_next) page->avail_next->avail_prev = page->avail_prev;
    // The links are cleared because in_available reads them to decide whether a page is listed.
    page->avail_next = page->avail_prev = nullptr;
}

bool in_available(const zul_pool *pool, const zul_pool_page *page) {
    // The head has no predecessor, so it has to be recognised by comparing it with the list
    // pointer.
    return page->avail_prev || pool->available == page;
}

// Index of the first page whose slot start is not below the address.
uint64_t lower_bound(const zul_pool *pool, uintptr_t address) {
    // For starts 0x1000, 0x5000 and 0x9000, address 0x5000 gives index 1 and 0x5010 gives 2. An
    // address above all starts gives page_count, so callers must check the result before indexing
    // with it.
    uint64_t lo = 0, hi = pool->page_count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(pool->sorted[mid]->slots) < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

zul_pool_page *page_of(const zul_pool *pool, const void *item) {
    const auto address = reinterpret_cast<uintptr_t>(item);
    // The last page whose slot start is not above the address.
    uint64_t i = lower_bound(pool, address);
    // An exact hit is the page's first slot; any other address can only belong to the page before
    // the index found.
    if (i < pool->page_count && reinterpret_cast<uintptr_t>(pool->sorted[i]->slots) == address) return pool->sorted[i];
    if (i == 0) return nullptr;
    zul_pool_page *page = pool->sorted[i - 1];
    // The page before starts below the address, so the subtraction cannot wrap. An address in the
    // gap after its slots belongs to no page.
    return address - reinterpret_cast<uintptr_t>(page->slots) < page->slot_bytes ? page : nullptr;
}

zul_pool_page *add_page(zul_pool *pool) {
    // Room in the sorted array is made first, so that once the page exists nothing can fail any
    // more. If the page allocation then fails, the larger array simply stays for the next attempt.
    if (pool->page_count == pool->sorted_capacity) {
        const uint64_t capacity = pool->sorted_capacity ? pool->sorted_capacity * 2 : kFirstSortedCapacity;
        if (capacity > SIZE_MAX / sizeof(zul_pool_page *)) {
            zul_raise_size_overflow();
            return nullptr;
        }
        // The result goes to a local first, so a failed growth leaves the pool with its old array
        // and capacity.
        auto *grown = static_cast<zul_pool_page **>(
            zul_realloc(pool->sorted, static_cast<size_t>(capacity) * sizeof(zul_pool_page *)));
        if (!grown) return nullptr;
        pool->sorted = grown;
        pool->sorted_capacity = capacity;
    }
    auto *page = static_cast<zul_pool_page *>(zul_malloc(sizeof(zul_pool_page)));
    if (!page) return nullptr;
    Geometry g{};
    // The stored capacity is the resolved one, so the automatic choice is not needed, and the same
    // values already passed these checks in pool_setup.
    geometry("pool.alloc", pool->item_size, pool->alignment, pool->page_capacity, false, g);
    // The page is not linked anywhere yet, so on failure only its record has to be freed.
    if (!page_setup(page, pool->item_size, pool->alignment, g, pool)) {
        zul_free(page);
        return nullptr;
    }
    page->next = pool->pages;
    if (pool->pages) pool->pages->prev = page;
    pool->pages = page;
    // Inserting at the lower bound keeps the array in rising order of slot starts, which each
    // binary search depends on.
    const uint64_t at = lower_bound(pool, reinterpret_cast<uintptr_t>(page->slots));
    std::memmove(pool->sorted + at + 1, pool->sorted + at, (pool->page_count - at) * sizeof(zul_pool_page *));
    pool->sorted[at] = page;
    ++pool->page_count;
    avail_push(pool, page);
    // The new page counts as empty until zul_pool_alloc takes a slot from it and lowers the count
    // again.
    ++pool->empty_pages;
    return page;
}

// Unlinks the page from the available list, the list of all pages and the sorted array before
// freeing it. The count of empty pages is left to the caller.
void destroy_page(zul_pool *pool, zul_pool_page *page) {
    if (in_available(pool, page)) avail_remove(pool, page);
    if (page->prev)
        page->prev->next = page->next;
    else
        pool->pages = page->next;
    if (page->next) page->next->prev = page->prev;
    // The search reads slot starts through the page records, so it must run before this record is
    // freed. It finds the page itself, since no two pages start at the same address.
    const uint64_t at = lower_bound(pool, reinterpret_cast<uintptr_t>(page->slots));
    std::memmove(pool->sorted + at, pool->sorted + at + 1, (pool->page_count - at - 1) * sizeof(zul_pool_page *));
    --pool->page_count;
    zul_free(page->storage);
    zul_free(page);
}

// Gives slot i back to its page and keeps the pool's page lists: a page that
// was full becomes available, an empty page beyond the retain count goes.
void return_slot(zul_pool *pool, zul_pool_page *page, uint64_t i) {
    // Fullness has to be read before the drop, which lowers the live count.
    const bool was_full = page->live == page->capacity;
    const bool emptied = page_drop(page, i);
    // The push comes before a possible destruction because a page with one slot goes from full to
    // empty in a single step, and destroy_page then takes it off the list again.
    if (was_full) avail_push(pool, page);
    // The count rises only when the page was emptied. With a retain count of 1, the first empty
    // page is kept and a second one is destroyed, which avoids allocating a page anew when use
    // swings around a page boundary.
    if (emptied && ++pool->empty_pages > pool->retain) {
        destroy_page(pool, page);
        --pool->empty_pages;
    }
}

// Frees an item of the checked pool from its page, once found.
bool free_from(zul_pool *pool, zul_pool_page *page, void *item) {
    uint64_t i = 0;
    if (!freeable_slot(page, item, i)) return false;
    return_slot(pool, page, i);
    // The pool's counters are changed here and not in return_slot, because a deferred free has
    // already counted itself when it was put off.
    --pool->live;
    ++pool->frees;
    return true;
}

// ---- Frees that the maps put off ---------------------------------------------------

// The slot of an item whose page a deferred free remembered, or of the page
// that holds it when the remembered one does not; false when it is no
// allocated slot of the pool.
bool deferred_slot(const zul_pool *pool, zul_pool_page *&page, const void *item, uint64_t &i) {
    const auto address = reinterpret_cast<uintptr_t>(item);
    // A remembered page counts only if it belongs to this pool and its slots cover the address.
    // Otherwise a binary search replaces it, and the caller sees the replacement through the
    // reference.
    if (!page || page->pool != pool || address < reinterpret_cast<uintptr_t>(page->slots) ||
        address - reinterpret_cast<uintptr_t>(page->slots) >= page->slot_bytes)
        page = page_of(pool, item);
    return page && locate(page, item, i) && bit(page->allocated, i);
}

// Gives the deferred slots back in the order they were freed, so that the
// pages end as the frees would have left them one by one. The page records
// are fetched for the whole batch first: in a large pool each is a cache
// miss (and a TLB miss), and they arrive together instead of one after
// another.
[[gnu::noinline]] void apply_deferred(zul_pool *pool) {
    const uint32_t n = pool->deferred_count;
    pool->deferred_count = 0;
    for (uint32_t k = 0; k < n; ++k) {
        // The second argument asks for the line with intent to write, and the second prefetch
        // fetches the next 64 bytes of the record. A prefetch is only a hint and does not fault on
        // a bad address.
        const auto *record = reinterpret_cast<const unsigned char *>(pool->deferred[k].page);
        __builtin_prefetch(record, 1);
        __builtin_prefetch(record + 64, 1);
    }
    for (uint32_t k = 0; k < n; ++k) {
        zul_pool_page *page = pool->deferred[k].page;
        uint64_t i = 0;
        if (deferred_slot(pool, page, pool->deferred[k].item, i)) {
            // Only the slot and the page lists change here; live and frees were adjusted when the
            // free was put off.
            return_slot(pool, page, i);
        } else {
            // No slot of the pool after all (a node whose memory was
            // overwritten): nothing was freed.
            ++pool->live;
            --pool->frees;
        }
    }
}

// Every operation that looks at the pages applies the deferred frees first,
// the reading ones too: they see the state that the frees made.
inline void settle(const zul_pool *pool) {
    // A null or uninitialised pool is passed over silently, so this can run before the caller's
    // own checks, which then raise. The upper bound keeps a damaged count from reading past the
    // deferred array.
    if (pool && pool->deferred_count != 0 && (pool->flags & kInitialised) && pool->deferred_count <= ZUL_POOL_DEFERRED)
        apply_deferred(const_cast<zul_pool *>(pool));
}

void settle_owner(const zul_pool_page *page) {
    // A page that stands alone has a null owner, for which settle does nothing.
    if (page && (page->flags & kInitialised)) settle(page->pool);
}

uint64_t trim_to(zul_pool *pool, uint64_t keep) {
    uint64_t given = 0;
    zul_pool_page *page = pool->pages;
    while (page && pool->empty_pages > keep) {
        // The successor is read first because destroy_page frees the record.
        zul_pool_page *next = page->next;
        // Pages are tried from the newest on, and the walk ends as soon as few enough are empty.
        // With five empty pages and keep 2, three are destroyed and 3 is returned.
        if (page->live == 0) {
            destroy_page(pool, page);
            --pool->empty_pages;
            ++given;
        }
        page = next;
    }
    return given;
}

// After a bulk page operation: recount and rebuild the available list.
void rebuild(zul_pool *pool) {
    // Bulk operations change pages directly, bypassing the counters and the available list, so
    // these are worked out again from the pages.
    pool->live = 0;
    pool->empty_pages = 0;
    pool->available = nullptr;
    zul_pool_page *last = nullptr;
    for (zul_pool_page *p = pool->pages; p; p = p->next) {
        pool->live += p->live;
        if (p->live == 0) ++pool->empty_pages;
        p->avail_next = p->avail_prev = nullptr;
        if (p->live < p->capacity) {
            // In all-pages order.
            p->avail_prev = last;
            if (last)
                last->avail_next = p;
            else
                pool->available = p;
            last = p;
        }
    }
}

// Shared path of sweep, free_marked and reset. The result leaves out deferred frees, since they
// are applied first and were counted when they were put off.
template <typename PageOp> uint64_t pool_bulk(zul_pool *pool, const char *operation, PageOp op) {
    settle(pool);
    if (!check_pool_change(pool, operation)) return 0;
    uint64_t freed = 0;
    for (zul_pool_page *p = pool->pages; p; p = p->next) freed += op(p);
    pool->frees += freed;
    // This has to precede the trim, which relies on the count of empty pages and on correct
    // available links. Pages are destroyed only after the loop over them has finished.
    rebuild(pool);
    trim_to(pool, pool->retain);
    return freed;
}

bool pool_setup(zul_pool *pool, size_t size, size_t alignment, size_t capacity, bool automatic) {
    // A pool that still holds pages must be released before it is set up again, because the record
    // is overwritten without freeing what it points to.
    if (!pool) {
        zul_raise_invalid_argument();
        return false;
    }
    *pool = zul_pool{};
    Geometry g{};
    if (!geometry("pool.init", size, alignment, capacity, automatic, g)) return false;
    pool->item_size = size;
    pool->alignment = alignment;
    pool->page_capacity = g.capacity;
    pool->retain = 1;
    // The flag comes last, so a pool whose geometry was refused stays zeroed and later operations
    // reject it.
    pool->flags = kInitialised;
    return true;
}

} // namespace

extern "C" {

// ---- Pool -------------------------------------------------------------------------

bool zul_pool_init(zul_pool *pool, size_t item_size, size_t alignment, size_t page_capacity) {
    // A page capacity of zero asks for the automatic one here, whereas zul_pool_init_capacity
    // refuses it.
    return pool_setup(pool, item_size, alignment, page_capacity, true);
}

bool zul_pool_init_size(zul_pool *pool, size_t item_size) { return pool_setup(pool, item_size, 16, 0, true); }

bool zul_pool_init_aligned(zul_pool *pool, size_t item_size, size_t alignment) {
    return pool_setup(pool, item_size, alignment, 0, true);
}

bool zul_pool_init_capacity(zul_pool *pool, size_t item_size, size_t alignment, size_t page_capacity) {
    return pool_setup(pool, item_size, alignment, page_capacity, false);
}

zul_pool *zul_pool_new(size_t item_size, size_t alignment, size_t page_capacity) {
    auto *pool = static_cast<zul_pool *>(zul_malloc(sizeof(zul_pool)));
    if (!pool) return nullptr;
    if (!zul_pool_init(pool, item_size, alignment, page_capacity)) {
        zul_free(pool);
        return nullptr;
    }
    return pool;
}

// Serves from the head of the available list and adds a page only when that list is empty. The
// page reported through page_out can later be given to pool_free_deferred, which spares the search
// for it.
void *zul_pool_alloc(zul_pool *pool, bool zero, zul_pool_page **page_out) {
    if (page_out) *page_out = nullptr;
    // The quick test decides the normal case. When it fails, the full check runs to raise the
    // precise error.
    if (!pool_ready(pool) && !check_pool_change(pool, "pool.alloc")) return nullptr;
    // Applying the deferred frees before looking at the list lets their slots be reused instead of
    // adding a page.
    settle(pool);
    zul_pool_page *page = pool->available;
    if (!page && !(page = add_page(pool))) return nullptr;
    // Must be tested before the slot is taken, while the live count still shows that the page was
    // empty.
    if (page->live == 0) --pool->empty_pages;
    void *item = page_take(page);
    // A full page leaves the list, so the head of the list has a free slot whenever there is one.
    if (page->live == page->capacity) avail_remove(pool, page);
    ++pool->live;
    ++pool->allocations;
    if (pool->live > pool->peak) pool->peak = pool->live;
    // Clears the item's own bytes, not the padding up to the stride.
    if (zero) std::memset(item, 0, static_cast<size_t>(pool->item_size));
    if (page_out) *page_out = page;
    return item;
}

bool zul_pool_free(zul_pool *pool, void *item) {
    // Settling first lets a free see the ones put off before it: freeing an item again after a
    // deferred free finds its slot no longer allocated, or its page gone, and is refused.
    settle(pool);
    if (!item) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!check_pool_change(pool, "pool.free")) return false;
    zul_pool_page *page = page_of(pool, item);
    if (!page) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "pool.free", kPoolForeign);
        return false;
    }
    return free_from(pool, page, item);
}

bool zul_pool_mark(zul_pool *pool, void *item) {
    settle(pool);
    if (!item) {
        zul_raise_invalid_argument();
        return false;
    }
    // Marking leaves the allocation set alone, so no visit check is made and a visitor may mark
    // items.
    if (!check_pool(pool)) return false;
    zul_pool_page *page = page_of(pool, item);
    if (!page) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "pool.mark", kPoolForeign);
        return false;
    }
    return page_mark_item(page, item);
}

bool zul_pool_contains(const zul_pool *pool, const void *item) {
    // A query that raises nothing: null arguments and an inconsistent pool simply give false.
    if (!pool || !item || !pool_consistent(pool)) return false;
    settle(pool);
    const zul_pool_page *page = page_of(pool, item);
    uint64_t i = 0;
    return page && locate(page, item, i) && bit(page->allocated, i);
}

// Frees each item not marked since the last sweep and unmarks the survivors, so each round of
// marking starts clean.
uint64_t zul_pool_sweep(zul_pool *pool) {
    return pool_bulk(pool, "pool.sweep", [](zul_pool_page *p) {
        return page_bulk(
            p, [](bool marked) { return !marked; }, true);
    });
}

uint64_t zul_pool_free_marked(zul_pool *pool) {
    return pool_bulk(pool, "pool.free_marked", [](zul_pool_page *p) {
        // Survivors have no mark to clear, since the marked items are exactly the ones freed.
        return page_bulk(
            p, [](bool marked) { return marked; }, false);
    });
}

uint64_t zul_pool_reset(zul_pool *pool) {
    return pool_bulk(pool, "pool.reset", [](zul_pool_page *p) {
        // The count must be read before the page is made pristine, which zeroes it. Empty pages
        // beyond the retain count are then destroyed by pool_bulk.
        const uint64_t freed = p->live;
        make_pristine(p);
        return freed;
    });
}

uint64_t zul_pool_set_retain(zul_pool *pool, uint64_t count) {
    settle(pool);
    if (!check_pool_change(pool, "pool.set_retain")) return 0;
    // The new limit also governs later frees, and surplus empty pages go at once. The return value
    // is the number of pages destroyed, not of items.
    pool->retain = count;
    return trim_to(pool, count);
}

uint64_t zul_pool_trim(zul_pool *pool, uint64_t keep) {
    settle(pool);
    if (!check_pool_change(pool, "pool.trim")) return 0;
    // One-time trimming: the pool's retain count stays as it was.
    return trim_to(pool, keep);
}

uint64_t zul_pool_visit(zul_pool *pool, zul_pool_visitor visitor, void *context) {
    settle(pool);
    if (!pool || !visitor || !(pool->flags & kInitialised)) {
        zul_raise_invalid_argument();
        return 0;
    }
    if (!check_pool(pool)) return 0;
    if (pool->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, "pool.visit", "memory pool is already being visited.");
        return 0;
    }
    pool->flags |= kVisiting;
    // The pages are flagged too because the page functions take a page directly; without this a
    // visitor could free a slot through zul_page_free.
    for (zul_pool_page *p = pool->pages; p; p = p->next) p->flags |= kVisiting;
    uint64_t calls = 0;
    bool go = true;
    for (zul_pool_page *p = pool->pages; p && go; p = p->next)
        for (uint64_t i = 0; i < p->high_water && go; ++i)
            if (bit(p->allocated, i)) go = visitor(p->slots + i * p->stride, calls++, context);
    // Reached after an early stop as well, so the pool does not stay locked.
    pool->flags &= ~kVisiting;
    for (zul_pool_page *p = pool->pages; p; p = p->next) p->flags &= ~kVisiting;
    return calls;
}

bool zul_pool_stats(const zul_pool *pool, zul_pool_statistics *out) {
    settle(pool);
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    *out = zul_pool_statistics{};
    // A null or uninitialised pool reports zeros and counts as success. Past this point the page
    // capacity is at least one, so the division below is sound.
    if (!pool || !(pool->flags & kInitialised)) return true;
    out->item_size = pool->item_size;
    // The pool does not store the stride, so it is worked out with the same rounding as in
    // geometry.
    out->stride = (pool->item_size + pool->alignment - 1) & ~(pool->alignment - 1);
    out->alignment = pool->alignment;
    out->page_capacity = pool->page_capacity;
    out->pages = pool->page_count;
    out->empty_pages = pool->empty_pages;
    out->live = pool->live;
    out->peak = pool->peak;
    // The product is capped at the largest 64-bit value instead of wrapping.
    out->total_slots =
        pool->page_count > UINT64_MAX / pool->page_capacity ? UINT64_MAX : pool->page_count * pool->page_capacity;
    out->allocations = pool->allocations;
    out->frees = pool->frees;
    return true;
}

// Deferred frees need not be applied, because each page goes whether its slots are live or not.
// The zeroed pool must be initialised again before further use.
void zul_pool_release(zul_pool *pool) {
    if (!pool) return;
    if (pool->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, "pool.unit", "memory pool cannot be released during a visit.");
        return;
    }
    for (zul_pool_page *p = pool->pages; p;) {
        // The link is saved before the record that holds it is freed.
        zul_pool_page *next = p->next;
        zul_free(p->storage);
        zul_free(p);
        p = next;
    }
    zul_free(pool->sorted);
    *pool = zul_pool{};
}

void zul_pool_destroy(zul_pool *pool) {
    if (!pool) return;
    // zul_pool_release returns nothing, so its refusal could not be noticed here. Without this
    // test the pool's own record would be freed in the middle of a visit.
    if (pool->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, "pool.destroy",
                   "memory pool cannot be destroyed during a visit.");
        return;
    }
    zul_pool_release(pool);
    zul_free(pool);
}

// ---- Page --------------------------------------------------------------------------

bool zul_page_init(zul_pool_page *page, size_t item_size, size_t alignment, size_t capacity) {
    if (!page) {
        zul_raise_invalid_argument();
        return false;
    }
    *page = zul_pool_page{};
    Geometry g{};
    // The page is set up only when the geometry passes, and a capacity of zero is refused because
    // a page has no automatic choice. On failure the record stays zeroed and uninitialised.
    return geometry("page.init", item_size, alignment, capacity, false, g) &&
           page_setup(page, item_size, alignment, g, nullptr);
}

bool zul_page_init_size(zul_pool_page *page, size_t item_size) { return zul_page_init(page, item_size, 16, kMaxSlots); }

bool zul_page_init_aligned(zul_pool_page *page, size_t item_size, size_t alignment) {
    return zul_page_init(page, item_size, alignment, kMaxSlots);
}

zul_pool_page *zul_page_new(size_t item_size, size_t alignment, size_t capacity) {
    auto *page = static_cast<zul_pool_page *>(zul_malloc(sizeof(zul_pool_page)));
    if (!page) return nullptr;
    if (!zul_page_init(page, item_size, alignment, capacity)) {
        zul_free(page);
        return nullptr;
    }
    return page;
}

void *zul_page_alloc(zul_pool_page *page) {
    settle_owner(page);
    if (!check_page_change(page, "page.alloc")) return nullptr;
    // page_take does not test for room, so a full page has to be refused here. Unlike a pool, a
    // page cannot grow.
    if (page->live == page->capacity) {
        pool_raise(ZUL_NO_CAPACITY, ZUL_POOL_FULL, "page.alloc", "memory pool page is full.");
        return nullptr;
    }
    return page_take(page);
}

void *zul_page_calloc(zul_pool_page *page) {
    void *item = zul_page_alloc(page);
    if (item) std::memset(item, 0, static_cast<size_t>(page->item_size));
    return item;
}

bool zul_page_free(zul_pool_page *page, void *item) {
    settle_owner(page);
    if (!item) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!check_page_change(page, "page.free")) return false;
    bool emptied = false;
    return page_free_item(page, item, emptied);
}

bool zul_page_free_at(zul_pool_page *page, uint64_t index) {
    settle_owner(page);
    if (!check_page_change(page, "page.free_at")) return false;
    // The bound is the capacity, not the high-water index. With capacity 64 and ten slots used so
    // far, index 20 is reported as not allocated and index 64 as out of range.
    if (index >= page->capacity) {
        pool_raise(ZUL_OUT_OF_RANGE, ZUL_POOL_INDEX_RANGE, "page.free_at", "memory pool slot index is out of range.");
        return false;
    }
    if (!bit(page->allocated, index)) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_NOT_ALLOCATED, "page.free_at", "memory pool slot is not allocated.");
        return false;
    }
    page_drop(page, index);
    return true;
}

bool zul_page_mark(zul_pool_page *page, void *item) {
    settle_owner(page);
    if (!item) {
        zul_raise_invalid_argument();
        return false;
    }
    return check_page(page) && page_mark_item(page, item);
}

bool zul_page_contains(const zul_pool_page *page, const void *item) {
    settle_owner(page);
    uint64_t i = 0;
    return page && item && page_consistent(page) && locate(page, item, i) && bit(page->allocated, i);
}

// The index is written only on success; after a refusal the caller's variable keeps its value.
bool zul_page_index(const zul_pool_page *page, const void *item, uint64_t *index) {
    settle_owner(page);
    if (!item || !index) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!check_page(page)) return false;
    uint64_t i = 0;
    if (!locate(page, item, i) || !bit(page->allocated, i)) {
        pool_raise(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "page.index", kPageAllocatedSlot);
        return false;
    }
    *index = i;
    return true;
}

void *zul_page_slot(const zul_pool_page *page, uint64_t index) {
    settle_owner(page);
    if (!check_page(page)) return nullptr;
    // The range test comes first and keeps the bit lookup inside the array. A free or unused slot
    // gives null without raising an error.
    if (index >= page->high_water || !bit(page->allocated, index)) return nullptr;
    return page->slots + index * page->stride;
}

uint64_t zul_page_sweep(zul_pool_page *page) {
    settle_owner(page);
    if (!check_page_change(page, "page.sweep")) return 0;
    return page_bulk(
        page, [](bool marked) { return !marked; }, true);
}

uint64_t zul_page_free_marked(zul_pool_page *page) {
    settle_owner(page);
    if (!check_page_change(page, "page.free_marked")) return 0;
    return page_bulk(
        page, [](bool marked) { return marked; }, false);
}

uint64_t zul_page_reset(zul_pool_page *page) {
    settle_owner(page);
    if (!check_page_change(page, "page.reset")) return 0;
    // Taken before the reset, which zeroes it.
    const uint64_t freed = page->live;
    make_pristine(page);
    return freed;
}

bool zul_page_stats(const zul_pool_page *page, zul_page_statistics *out) {
    settle_owner(page);
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    *out = zul_page_statistics{};
    // As with pools, a null or uninitialised page yields zeros and success.
    if (!page || !(page->flags & kInitialised)) return true;
    *out = zul_page_statistics{page->item_size, page->stride,     page->alignment,
                               page->live,      page->stack_size, page->capacity};
    return true;
}

// Frees the slot storage but not the record, which may live inside another object;
// zul_page_destroy frees both.
void zul_page_release(zul_pool_page *page) {
    if (!page) return;
    if (page->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, "page.unit",
                   "memory pool page cannot be released during a visit.");
        return;
    }
    zul_free(page->storage);
    *page = zul_pool_page{};
}

void zul_page_destroy(zul_pool_page *page) {
    if (!page) return;
    // Tested here as well because zul_page_release cannot report that it refused, and the record
    // must not be freed under a running visit.
    if (page->flags & kVisiting) {
        pool_raise(ZUL_INVALID_STATE, ZUL_POOL_VISIT, "page.destroy",
                   "memory pool page cannot be destroyed during a visit.");
        return;
    }
    zul_page_release(page);
    zul_free(page);
}

} // extern "C"

namespace zul::detail {

// Puts a free off: the pool's counters change at once, while the slot stays allocated in its page
// until the batch is applied. The pool and item are not checked here; the pool must be valid, and
// an item that proves to be no allocated slot has its counts reversed later.
void pool_free_deferred(zul_pool *pool, zul_pool_page *page, void *item) {
    // A full batch is applied before the new entry is stored, which resets the count to zero and
    // keeps the index inside the array.
    if (pool->deferred_count >= ZUL_POOL_DEFERRED) apply_deferred(pool);
    pool->deferred[pool->deferred_count++] = {page, item};
    --pool->live;
    ++pool->frees;
}

// Lets code outside this unit apply the deferred frees when it needs the pages up to date.
void pool_settle(zul_pool *pool) { settle(pool); }

} // namespace zul::detail
