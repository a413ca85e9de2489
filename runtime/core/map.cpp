// Ordered maps: fixed-size items in a pool, each behind its AVL node, found and
// walked by key; and integer-keyed maps on top, whose signed 64-bit keys are
// compared inline rather than through the map's comparison function.
#include <compare>
#include <cstring>

#include <zul/errors.h>
#include <zul/map.h>
#include <zul/memory.h>
#include <zul/pool.h>

#include "avl_internal.h"
#include "internal.h"
#include "pool_internal.h"

using namespace zul::detail;

namespace {

// These flags carry the map's state. The destroying bit makes map_valid fail, so while it is set
// even lookups are refused; the walking bit is masked out there, so lookups go on during a walk
// and just the changing operations are turned away by check_change.
constexpr uint32_t kInitialised = ZUL_MAP_INITIALISED;
constexpr uint32_t kDestroying = ZUL_MAP_DESTROYING;
constexpr uint32_t kWalking = ZUL_MAP_WALKING;
constexpr uint64_t kNodeSize = sizeof(zul_avl_node);
// The pool's own flag bits.
constexpr uint32_t kPoolInitialised = 1;
constexpr uint32_t kPoolVisiting = 2;

static_assert(kNodeSize == 24, "the node header is two pointers, the height, the balance and the owner bytes");

// Zero is ruled out first, because 0 & (0 - 1) is also zero and would pass for a power of two.
bool power_of_two(uint64_t x) { return x && !(x & (x - 1)); }

// Works only for a power-of-two alignment, since the mask clears the low bits. With value 24 and
// alignment 16, (24 + 15) & ~15 gives 32. A sum that would wrap returns false and leaves out
// untouched.
bool round_up(uint64_t value, uint64_t alignment, uint64_t &out) {
    if (value > UINT64_MAX - (alignment - 1)) return false;
    out = (value + alignment - 1) & ~(alignment - 1);
    return true;
}

// A constant-time check of the record's own consistency, without walking the tree; m must not be
// null. The bound on item_size comes before the sum with item_offset, so that the sum cannot wrap.
// Comparing the tree's count with the pool's live slots also catches a map in the middle of an
// operation: while a node is allocated but not linked, or unlinked but not freed, the two differ
// by one and calls from callbacks are refused.
bool map_valid(const zul_ordered_map *m) {
    return (m->flags & ~kWalking) == kInitialised && m->item_size != 0 && power_of_two(m->alignment) &&
           m->item_offset >= kNodeSize && (m->item_offset & (m->alignment - 1)) == 0 &&
           m->item_size <= UINT64_MAX - m->item_offset && (m->pool.flags & kPoolInitialised) &&
           !(m->pool.flags & kPoolVisiting) && m->pool.item_size == m->item_size + m->item_offset &&
           m->pool.alignment >= m->alignment && m->compare && avl_tree_valid(&m->tree) && m->tree.count == m->pool.live;
}

// A null map raises an invalid argument, an inconsistent or busy one a state error. Callers must
// return at once on false, because the error is already raised.
bool check_map(const zul_ordered_map *m) {
    if (!m) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!map_valid(m)) {
        zul_raise_state();
        return false;
    }
    return true;
}

// Every operation that changes the map is refused while it is walked.
bool check_change(const zul_ordered_map *m) {
    if (!check_map(m)) return false;
    if (m->flags & kWalking) {
        zul_raise_state();
        return false;
    }
    return true;
}

// Null passes through as null, so the result of a tree search can be handed in directly without
// testing it first.
unsigned char *item_of(const zul_ordered_map *m, zul_avl_node *n) {
    return n ? reinterpret_cast<unsigned char *>(n) + m->item_offset : nullptr;
}

// The map's own comparison, bound to a key. Function, offset and context are
// copied in: read through the map, each would be read again after every
// call, since the function might have changed the map.
struct ItemCmp {
    zul_map_compare compare;
    uint64_t offset;
    void *context;
    const void *key;
    ItemCmp(const zul_ordered_map *m, const void *k)
        : compare(m->compare), offset(m->item_offset), context(m->context), key(k) {}
    // The searched key is the first argument and the stored item the second. The node address is
    // moved on by the offset because the comparison expects an item, not the header in front of
    // it.
    int operator()(const zul_avl_node *n) const {
        return compare(key, reinterpret_cast<const unsigned char *>(n) + offset, context);
    }
};

// ---- Memory that belongs to the map --------------------------------------------

bool ranges_meet(uintptr_t a, size_t a_len, uintptr_t b, size_t b_len) {
    // The ranges are half-open, and distances are compared instead of end addresses so that
    // nothing can wrap. For a = 100 with length 8 and b = 104, the distance 4 is below 8 and they
    // meet; with length 4 the ranges merely touch and the answer is false.
    return a >= b ? a - b < b_len : b - a < a_len;
}

// True when [p, p + len) meets the map record, the extra record (the integer
// map around it), the pool's page array or the storage of a page. Page
// storage blocks are disjoint and the page array is sorted by their slots, so
// one binary search finds the only block that can meet the range.
bool touches_map(zul_ordered_map *m, const void *p, size_t len, const void *extra, size_t extra_len) {
    // This must come before the page array is read, because free_node defers its frees and the
    // array may not yet reflect them.
    pool_settle(&m->pool); // the pages as the frees left them
    const auto a = reinterpret_cast<uintptr_t>(p);
    if (ranges_meet(a, len, reinterpret_cast<uintptr_t>(m), sizeof *m)) return true;
    if (extra && ranges_meet(a, len, reinterpret_cast<uintptr_t>(extra), extra_len)) return true;
    const zul_pool &pool = m->pool;
    if (pool.sorted &&
        ranges_meet(a, len, reinterpret_cast<uintptr_t>(pool.sorted), pool.sorted_capacity * sizeof(void *)))
        return true;
    if (pool.page_count == 0) return false;
    // A range below the first page's storage or above the last one's (a
    // caller's stack, most often) needs no search.
    const uintptr_t end = a > UINTPTR_MAX - len ? UINTPTR_MAX : a + len;
    // The end is exclusive and held at UINTPTR_MAX when the sum would wrap, so a range that stops
    // exactly where the first block starts does not meet it.
    if (end <= reinterpret_cast<uintptr_t>(pool.sorted[0]->storage)) return false;
    const zul_pool_page *last = pool.sorted[pool.page_count - 1];
    const auto last_start = reinterpret_cast<uintptr_t>(last->storage);
    if (a >= last_start && a - last_start >= last->alignment + last->slot_bytes) return false;
    // Leaves lo as the number of pages whose storage starts below end. With blocks starting at
    // 1000, 2000 and 3000 and the range 2500 to 2600, mid 1 moves lo to 2, mid 2 moves hi to 2,
    // and the block at 2000 is the one left to test.
    uint64_t lo = 0, hi = pool.page_count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(pool.sorted[mid]->storage) < end)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return false;
    // The last block starting below end is enough: if an earlier disjoint block reached into the
    // range, this one would start inside the range and meet it as well.
    const zul_pool_page *page = pool.sorted[lo - 1];
    return ranges_meet(a, len, reinterpret_cast<uintptr_t>(page->storage), page->alignment + page->slot_bytes);
}

// ---- Shared steps of the map operations -------------------------------------------

// A node keeps its pool page in its owner bytes so that giving it back skips
// the pool's search for the page. Six bytes hold the low 48 bits of the
// address; a page above that (not on today's systems) is remembered as none.
// The height, the balance and the owner bytes share one 64-bit word, which
// is read and written whole.
constexpr size_t kOwnerShift = 8 * offsetof(zul_avl_node, owner) - 8 * offsetof(zul_avl_node, height);
// Guards the whole-word access below: the owner bytes must end exactly eight bytes after the
// height starts, or the copies would touch other memory or miss part of the address. The shift
// also relies on little-endian order, where the height and balance are the low bits of the word.
static_assert(offsetof(zul_avl_node, owner) + sizeof(zul_avl_node{}.owner) - offsetof(zul_avl_node, height) == 8);

// A clean node that remembers its page.
void clean_with_page(zul_avl_node *node, const zul_pool_page *page) {
    // Expects a node that is not linked, as its children are dropped. With six owner bytes the
    // shift is 16, so an address with any bit at 48 or above is stored as zero instead of being
    // cut to a wrong page. Shifting the rest up leaves the height and balance zero in the same
    // write.
    auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(page));
    if (bits >> (64 - kOwnerShift)) bits = 0;
    node->left = node->right = nullptr;
    const uint64_t word = bits << kOwnerShift;
    std::memcpy(&node->height, &word, sizeof word);
}

// The right shift drops whatever height and balance the node gathered in the tree and leaves the
// page address, or null when none was remembered.
zul_pool_page *remembered_page(const zul_avl_node *node) {
    uint64_t word = 0;
    std::memcpy(&word, &node->height, sizeof word);
    return reinterpret_cast<zul_pool_page *>(static_cast<uintptr_t>(word >> kOwnerShift));
}

// The node must be out of the tree already, since its slot may be reused. The page is read from
// the header before the pool gets the slot back.
void free_node(zul_ordered_map *m, zul_avl_node *node) { pool_free_deferred(&m->pool, remembered_page(node), node); }

// Runs the destroy function (when asked and set) with the map guarded, then
// gives the unlinked node back to the pool.
void give_back(zul_ordered_map *m, zul_avl_node *node, bool destroy) {
    // The destroying flag turns away calls the destroy function makes on this map, so it cannot
    // remove or free anything while the slot is still held. Callers that have moved the item's
    // contents elsewhere pass false, as the contents then belong to someone else.
    if (destroy && m->destroy) {
        m->flags |= kDestroying;
        m->destroy(item_of(m, node), m->context);
        m->flags &= ~kDestroying;
    }
    free_node(m, node);
}

// A fresh node with a clean header, or null with the pool's error.
zul_avl_node *take_node(zul_ordered_map *m) {
    // Refused before anything is allocated, so the count cannot wrap to zero when the node is
    // linked.
    if (m->tree.count == UINT64_MAX) {
        zul_raise_size_overflow();
        return nullptr;
    }
    // The pool reports the page the slot came from, and it is stored in the header at once for the
    // later free.
    zul_pool_page *page = nullptr;
    auto *node = static_cast<zul_avl_node *>(zul_pool_alloc(&m->pool, false, &page));
    if (node) clean_with_page(node, page);
    return node;
}

// The item of the key, or a new one that fill() writes before it is linked.
// One descent serves both: nothing between it and the link can change the tree.
template <typename Cmp, typename Fill> void *insert_with(zul_ordered_map *m, Cmp cmp, Fill fill, bool *inserted) {
    // The path records the slots passed on the way down. When the key is found its last entry is
    // the slot that points to the node; when it is not, avl_link uses the path to attach the new
    // node without a second search. An existing item is returned unchanged, and the inserted flag
    // keeps the false that callers put there.
    AvlPath path;
    switch (avl_descend(&m->tree, cmp, path)) {
    case Descent::kFound: return item_of(m, *path.slots[path.depth - 1]);
    case Descent::kTooDeep: return nullptr;
    case Descent::kEmpty: break;
    }
    zul_avl_node *node = take_node(m);
    if (!node) return nullptr;
    // Filled before linking, so the tree does not hold an item whose key is still unwritten. What
    // fill writes must compare equal to the searched key, because the place was chosen by that
    // key.
    fill(item_of(m, node));
    avl_link(&m->tree, path, node);
    if (inserted) *inserted = true;
    return item_of(m, node);
}

// The existing item, or one built in place by init(item). While the fresh
// node is out of the tree the pool holds one item more than the tree, so the
// map is not valid and the initialiser cannot change it; the path recorded
// before it is still good unless someone went around the map to its tree.
template <typename Cmp, typename Init, typename Cleanup>
void *emplace_with(zul_ordered_map *m, Cmp cmp, Init init, Cleanup cleanup, bool *inserted) {
    AvlPath path;
    switch (avl_descend(&m->tree, cmp, path)) {
    case Descent::kFound: return item_of(m, *path.slots[path.depth - 1]);
    case Descent::kTooDeep: return nullptr;
    case Descent::kEmpty: break;
    }
    // Taken before the caller's code runs, so that a change to the tree during the initialiser
    // shows up as a different version.
    const uint64_t version = m->tree.version;
    zul_avl_node *node = take_node(m);
    if (!node) return nullptr;
    unsigned char *item = item_of(m, node);
    // Pool memory may hold old contents; the initialiser starts from zeroes and may leave fields
    // it does not need.
    std::memset(item, 0, static_cast<size_t>(m->item_size));
    // A failed initialiser must have undone its own work, because the cleanup is not called for
    // it. The error it raised is set aside while the node is freed and is what the caller sees.
    if (!init(item)) {
        KeepError keep;
        free_node(m, node);
        return nullptr;
    }
    // The built item must carry the key it was asked for, otherwise it would be linked in the
    // wrong place and break the order for later searches. The state error is raised last, so that
    // nothing the cleanup raises replaces it.
    if (cmp(node) != 0) {
        cleanup(item);
        free_node(m, node);
        zul_raise_state();
        return nullptr;
    }
    // The recorded slots may no longer be right, so the search is repeated. If the key has
    // appeared meanwhile, the built item is cleaned up and freed, and the one in the tree is
    // returned with the inserted flag still false.
    if (m->tree.version != version) {
        const Descent again = avl_descend(&m->tree, cmp, path);
        if (again != Descent::kEmpty) {
            KeepError keep;
            cleanup(item);
            free_node(m, node);
            return again == Descent::kFound ? item_of(m, *path.slots[path.depth - 1]) : nullptr;
        }
    }
    avl_link(&m->tree, path, node);
    if (inserted) *inserted = true;
    return item;
}

// Takes the node out of the tree but leaves it allocated, so its item can still be read. The
// caller must hand it to give_back, or the count and the pool's live slots stay apart and the map
// counts as invalid from then on.
template <typename Cmp> zul_avl_node *unlink_with(zul_ordered_map *m, Cmp cmp) {
    AvlPath path;
    if (avl_descend(&m->tree, cmp, path) != Descent::kFound) return nullptr;
    zul_avl_node *n = *path.slots[path.depth - 1];
    return avl_unlink(&m->tree, path) ? n : nullptr;
}

// Removes the item and copies length bytes from offset within it out.
template <typename Cmp>
bool take_with(zul_ordered_map *m, Cmp cmp, size_t offset, size_t length, void *destination, const void *extra,
               size_t extra_len) {
    // The length is checked before it is subtracted, so the bound on the offset cannot wrap: with
    // 24-byte items and length 8, offsets up to 16 pass. The destination may not lie in the map's
    // memory, as the copy would overwrite nodes or the record. All this comes before the unlink,
    // so a refused call leaves the item in place.
    if (!destination || length == 0 || length > m->item_size || offset > m->item_size - length ||
        touches_map(m, destination, length, extra, extra_len)) {
        zul_raise_invalid_argument();
        return false;
    }
    zul_avl_node *n = unlink_with(m, cmp);
    if (!n) return false;
    // Copied between unlinking and freeing, while the slot still belongs to this item. No destroy
    // function runs afterwards, because the caller now owns what was copied.
    std::memcpy(destination, item_of(m, n) + offset, length);
    give_back(m, n, false);
    return true;
}

// The pool hands out whole slots, which begin with the node header, so the offset is added to
// reach the item. It is used only when a destroy function is set and does not test for one.
bool destroy_visit(void *slot, uint64_t, void *context) {
    auto *m = static_cast<zul_ordered_map *>(context);
    m->destroy(static_cast<unsigned char *>(slot) + m->item_offset, m->context);
    return true;
}

// The start step is passed as a callable so that the map's tree is not touched before the map has
// been checked. Clearing the cursor's map first, and setting it only after a successful start,
// makes a cursor that failed to start yield null instead of walking stale state.
template <typename Start> bool cursor_start(zul_ordered_map *m, zul_ordered_map_cursor *cursor, Start start) {
    if (!cursor) {
        zul_raise_invalid_argument();
        return false;
    }
    cursor->map = nullptr;
    if (!check_map(m)) {
        zul_avl_cursor_end(&cursor->cursor);
        return false;
    }
    if (!start(&cursor->cursor)) return false;
    cursor->map = m;
    return true;
}

bool map_setup(zul_ordered_map *map, size_t item_size, size_t alignment, zul_map_compare compare, void *context) {
    // Arguments and sizes are checked before the record is written, so these failures leave it as
    // it was.
    if (!map || item_size == 0 || !power_of_two(alignment) || !compare) {
        zul_raise_invalid_argument();
        return false;
    }
    uint64_t offset = 0;
    // The item follows the 24-byte header at the next aligned offset: 24 for alignment 8, 32 for
    // 16 and 64 for 64. A 20-byte item with alignment 16 therefore takes slots of 32 + 20 = 52
    // bytes before any rounding by the pool.
    if (!round_up(kNodeSize, alignment, offset) || item_size > UINT64_MAX - offset) {
        zul_raise_size_overflow();
        return false;
    }
    *map = zul_ordered_map{};
    zul_avl_tree_init(&map->tree);
    // Slots are aligned to at least 16 even when the item needs less. On failure the record is
    // zeroed again, which the release functions accept.
    if (!zul_pool_init(&map->pool, static_cast<size_t>(item_size + offset), alignment > 16 ? alignment : 16, 0)) {
        *map = zul_ordered_map{};
        return false;
    }
    map->item_size = item_size;
    map->item_offset = offset;
    map->alignment = alignment;
    map->compare = compare;
    map->context = context;
    // Set last, once every field that map_valid looks at is in place.
    map->flags = kInitialised;
    return true;
}

// Release and destroy refuse a map in use; a record that was never
// initialised (or already released) is simply zeroed.
bool may_release(const zul_ordered_map *m) {
    if (m->flags == 0) return true;
    return check_change(m);
}

} // namespace

extern "C" {

// ---- Ordered map ------------------------------------------------------------------

bool zul_ordered_map_init(zul_ordered_map *map, size_t item_size, size_t alignment, zul_map_compare compare,
                          void *context) {
    return map_setup(map, item_size, alignment, compare, context);
}

bool zul_ordered_map_init_size(zul_ordered_map *map, size_t item_size, zul_map_compare compare, void *context) {
    return map_setup(map, item_size, 16, compare, context);
}

zul_ordered_map *zul_ordered_map_new(size_t item_size, size_t alignment, zul_map_compare compare, void *context) {
    auto *map = static_cast<zul_ordered_map *>(zul_malloc(sizeof(zul_ordered_map)));
    if (!map) return nullptr;
    if (!map_setup(map, item_size, alignment, compare, context)) {
        // The setup error is held aside while the block is freed, so the caller learns why the map
        // could not be made.
        KeepError keep;
        zul_free(map);
        return nullptr;
    }
    return map;
}

bool zul_ordered_map_set_destroy(zul_ordered_map *map, zul_map_destroy destroy) {
    if (!check_change(map)) return false;
    // Accepted only while the map is empty, so that no item is stored under one destroy function
    // and ended by another. Null switches the calls off.
    if (map->tree.count) {
        zul_raise_state();
        return false;
    }
    map->destroy = destroy;
    return true;
}

// The pointer leads into the map's own storage and must not be used after the item is removed. The
// caller may change the item through it, but not the part that the comparison reads.
void *zul_ordered_map_find(zul_ordered_map *map, const void *key) {
    if (!check_map(map)) return nullptr;
    return item_of(map, avl_find_in(&map->tree, ItemCmp{map, key}));
}

bool zul_ordered_map_contains(zul_ordered_map *map, const void *key) {
    return zul_ordered_map_find(map, key) != nullptr;
}

// An invalid map also gives 0, so the count alone does not tell an empty map from a failed call.
uint64_t zul_ordered_map_count(const zul_ordered_map *map) { return check_map(map) ? map->tree.count : 0; }

void *zul_ordered_map_first(zul_ordered_map *map) {
    return check_map(map) ? item_of(map, avl_edge(&map->tree, false)) : nullptr;
}

void *zul_ordered_map_last(zul_ordered_map *map) {
    return check_map(map) ? item_of(map, avl_edge(&map->tree, true)) : nullptr;
}

// The first item not before the key, while the upper bound is the first one after it. With keys
// 10, 20 and 30, the lower bound of 20 is 20 and the upper bound is 30; for 25 both give 30.
void *zul_ordered_map_lower_bound(zul_ordered_map *map, const void *key) {
    return check_map(map) ? item_of(map, avl_bound_in(&map->tree, ItemCmp{map, key}, false)) : nullptr;
}

void *zul_ordered_map_upper_bound(zul_ordered_map *map, const void *key) {
    return check_map(map) ? item_of(map, avl_bound_in(&map->tree, ItemCmp{map, key}, true)) : nullptr;
}

uint64_t zul_ordered_map_for_each(zul_ordered_map *map, zul_map_visitor visitor, void *context) {
    if (!map || !visitor) {
        zul_raise_invalid_argument();
        return 0;
    }
    // The stricter check also refuses a walk started from inside a visitor, whose end would clear
    // the walking flag while the outer walk still goes on.
    if (!check_change(map)) return 0;
    zul_ordered_map_cursor cursor;
    if (!zul_ordered_map_cursor_begin(map, &cursor)) return 0;
    // From here the visitor may look items up but not add or remove any, which would pull the tree
    // from under the cursor.
    map->flags |= kWalking;
    uint64_t calls = 0;
    while (void *item = zul_ordered_map_cursor_next(&cursor)) {
        ++calls;
        // The call that asks to stop is already counted, so a visitor that returns false on the
        // third item gives 3.
        if (!visitor(item, context)) break;
    }
    map->flags &= ~kWalking;
    zul_ordered_map_cursor_end(&cursor);
    return calls;
}

void *zul_ordered_map_insert_copy(zul_ordered_map *map, const void *key, const void *source, bool *inserted) {
    if (inserted) *inserted = false;
    if (!check_change(map)) return nullptr;
    const auto size = static_cast<size_t>(map->item_size);
    // The key is part of the item, so the source must compare equal to the key that decides its
    // place. A source inside the map is refused, even when it is the very item already stored
    // under that key.
    if (!source || touches_map(map, source, size, nullptr, 0) || map->compare(key, source, map->context) != 0) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    // When the key is present the stored item is kept and the source is ignored; the inserted flag
    // tells the two outcomes apart.
    return insert_with(
        map, ItemCmp{map, key}, [&](unsigned char *item) { std::memcpy(item, source, size); }, inserted);
}

void *zul_ordered_map_emplace(zul_ordered_map *map, const void *key, zul_map_initializer initializer,
                              void *initializer_context, zul_map_cleanup cleanup, void *cleanup_context,
                              bool *inserted) {
    if (inserted) *inserted = false;
    if (!map || !initializer) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!check_change(map)) return nullptr;
    return emplace_with(
        map, ItemCmp{map, key}, [&](unsigned char *item) { return initializer(item, key, initializer_context); },
        [&](unsigned char *item) {
            if (cleanup) cleanup(item, cleanup_context);
        },
        inserted);
}

bool zul_ordered_map_remove(zul_ordered_map *map, const void *key) {
    if (!check_change(map)) return false;
    zul_avl_node *n = unlink_with(map, ItemCmp{map, key});
    if (!n) return false;
    give_back(map, n, true);
    return true;
}

bool zul_ordered_map_take(zul_ordered_map *map, const void *key, void *destination) {
    if (!check_change(map)) return false;
    return take_with(map, ItemCmp{map, key}, 0, static_cast<size_t>(map->item_size), destination, nullptr, 0);
}

bool zul_ordered_map_take_part(zul_ordered_map *map, const void *key, size_t offset, size_t length, void *destination) {
    if (!check_change(map)) return false;
    return take_with(map, ItemCmp{map, key}, offset, length, destination, nullptr, 0);
}

bool zul_ordered_map_clear(zul_ordered_map *map) {
    if (!check_change(map)) return false;
    if (map->tree.count == 0) return true;
    map->flags |= kDestroying;
    // The items are visited through the pool, in slot order and not in key order, and stay linked
    // meanwhile. The destroying flag set above keeps the destroy function from using the map.
    if (map->destroy) zul_pool_visit(&map->pool, destroy_visit, map);
    // The tree lets go of the nodes before the pool takes back their slots, and the guard is
    // lifted only when both count zero again.
    zul_avl_clear(&map->tree);
    zul_pool_reset(&map->pool);
    map->flags &= ~kDestroying;
    return true;
}

void zul_ordered_map_release(zul_ordered_map *map) {
    if (!map || !may_release(map)) return;
    // Clearing comes first so that the destroy function runs for each remaining item; releasing
    // the pool alone would drop the items silently.
    if (map->flags) zul_ordered_map_clear(map);
    zul_pool_release(&map->pool);
    *map = zul_ordered_map{};
}

void zul_ordered_map_destroy(zul_ordered_map *map) {
    // The same test as in release, repeated because release returns nothing: without it a map that
    // refused to be released, for instance during a walk, would still have its record freed.
    if (!map || !may_release(map)) return;
    zul_ordered_map_release(map);
    zul_free(map);
}

bool zul_ordered_map_cursor_begin(zul_ordered_map *map, zul_ordered_map_cursor *cursor) {
    return cursor_start(map, cursor,
                        [&](zul_avl_cursor *c) { return zul_avl_cursor_begin(&map->tree, c, ZUL_AVL_ASCENDING); });
}

bool zul_ordered_map_cursor_begin_reverse(zul_ordered_map *map, zul_ordered_map_cursor *cursor) {
    return cursor_start(map, cursor,
                        [&](zul_avl_cursor *c) { return zul_avl_cursor_begin(&map->tree, c, ZUL_AVL_DESCENDING); });
}

// The comparison is built inside the callable because it copies fields out of the map, which must
// be checked first.
bool zul_ordered_map_cursor_seek(zul_ordered_map *map, const void *key, zul_ordered_map_cursor *cursor) {
    return cursor_start(map, cursor, [&](zul_avl_cursor *c) {
        return avl_cursor_seek_in(&map->tree, ItemCmp{map, key}, c, ZUL_AVL_ASCENDING);
    });
}

bool zul_ordered_map_cursor_seek_reverse(zul_ordered_map *map, const void *key, zul_ordered_map_cursor *cursor) {
    return cursor_start(map, cursor, [&](zul_avl_cursor *c) {
        return avl_cursor_seek_in(&map->tree, ItemCmp{map, key}, c, ZUL_AVL_DESCENDING);
    });
}

void *zul_ordered_map_cursor_next(zul_ordered_map_cursor *cursor) {
    if (!cursor) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    // A finished or ended cursor gives null without an error, so calling again after the end is
    // harmless.
    if (!cursor->map) return nullptr;
    zul_ordered_map *map = cursor->map;
    zul_avl_node *n = zul_avl_cursor_next(&cursor->cursor);
    // The cursor can become inactive with the same step that returns a node. The map pointer is
    // therefore kept in a local, since the item's offset is still needed after the cursor has let
    // go of it.
    if (!cursor->cursor.active) cursor->map = nullptr;
    return item_of(map, n);
}

void zul_ordered_map_cursor_end(zul_ordered_map_cursor *cursor) {
    if (!cursor) return;
    cursor->map = nullptr;
    zul_avl_cursor_end(&cursor->cursor);
}

} // extern "C"

// ---- Integer-keyed maps -------------------------------------------------------------

namespace {

// The key is the first eight bytes of the item. The two comparisons give -1, 0 or 1, as in 0 - 1 =
// -1 for 3 against 7, where a plain difference could overflow for keys far apart.
int32_t int_key_compare(const void *key, const void *item, void *) {
    int64_t a, b;
    std::memcpy(&a, key, sizeof a);
    std::memcpy(&b, item, sizeof b);
    return (a > b) - (a < b);
}

// Adapts the inner map's destroy call, whose context is the integer map itself, to the caller's
// function, which gets the key, the value and a context of its own.
void int_value_destroy(void *item, void *context) {
    auto *im = static_cast<zul_int_map *>(context);
    if (!im->destroy) return;
    int64_t key;
    std::memcpy(&key, item, sizeof key);
    im->destroy(key, static_cast<unsigned char *>(item) + im->value_offset, im->destroy_context);
}

// The key comparison inline, for the map whose comparison it is known to be.
struct KeyCmp {
    // The key sits at the start of the item, so the offset is the inner map's item offset and not
    // the value offset. The order must agree with int_key_compare, since both are used on the same
    // tree.
    int64_t key;
    uint64_t offset;
    std::strong_ordering operator()(const zul_avl_node *n) const {
        int64_t k;
        std::memcpy(&k, reinterpret_cast<const unsigned char *>(n) + offset, sizeof k);
        return key <=> k;
    }
};

// The inner context must point back at this very record, so an initialised integer map cannot be
// copied or moved to another address: the copy fails this test. The comparison and destroy
// functions must also be the module's own, because the inline key comparison relies on their
// layout.
bool int_valid(const zul_int_map *im) {
    const zul_ordered_map &m = im->map;
    return im->flags == 1 && im->value_size != 0 && power_of_two(im->value_alignment) && im->value_offset >= 8 &&
           (im->value_offset & (im->value_alignment - 1)) == 0 && im->value_size <= UINT64_MAX - im->value_offset &&
           im->value_offset + im->value_size == m.item_size && m.compare == int_key_compare &&
           m.destroy == int_value_destroy && m.context == im && map_valid(&m);
}

bool check_int(const zul_int_map *im) {
    if (!im) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!int_valid(im)) {
        zul_raise_state();
        return false;
    }
    return true;
}

// The integer map's validity includes its inner map's, so only the walk is
// left to refuse.
bool check_int_change(const zul_int_map *im) {
    if (!check_int(im)) return false;
    if (im->map.flags & kWalking) {
        zul_raise_state();
        return false;
    }
    return true;
}

bool check_pointer_map(const zul_int_map *im, bool change) {
    if (!(change ? check_int_change(im) : check_int(im))) return false;
    // The pointer functions copy exactly one pointer in or out, so a map with any other value size
    // is refused.
    if (im->value_size != sizeof(void *)) {
        zul_raise_state();
        return false;
    }
    return true;
}

KeyCmp key_cmp(const zul_int_map *im, int64_t key) { return KeyCmp{key, im->map.item_offset}; }

unsigned char *value_of(const zul_int_map *im, zul_avl_node *n) {
    return n ? item_of(&im->map, n) + im->value_offset : nullptr;
}

void *value_with_key(const zul_int_map *im, zul_avl_node *n, int64_t *key) {
    // A result that was not found leaves the key 0, which is also a possible key, so callers have
    // to test the returned pointer.
    if (key) *key = 0;
    if (!n) return nullptr;
    if (key) std::memcpy(key, item_of(&im->map, n), sizeof *key);
    return value_of(im, n);
}

void fill_key(const zul_int_map *im, unsigned char *item, int64_t key) {
    // Zeroes the value and any padding between it and the key, so a value that the caller does not
    // write reads as zeroes.
    std::memset(item, 0, static_cast<size_t>(im->map.item_size));
    std::memcpy(item, &key, sizeof key);
}

bool int_setup(zul_int_map *map, size_t value_size, size_t alignment) {
    if (!map || value_size == 0 || !power_of_two(alignment)) {
        zul_raise_invalid_argument();
        return false;
    }
    uint64_t offset = 0;
    // The value follows the eight-byte key at the next aligned offset. With alignment 16 that is
    // 16, so an 8-byte value makes an inner item of 24 bytes, which in turn starts 32 bytes into
    // its slot.
    if (!round_up(8, alignment, offset) || value_size > UINT64_MAX - offset) {
        zul_raise_size_overflow();
        return false;
    }
    *map = zul_int_map{};
    map->value_size = value_size;
    map->value_offset = offset;
    map->value_alignment = alignment;
    // The alignment is at least 8 for the sake of the key. The record's own address becomes the
    // inner context, which is what int_value_destroy and zul_int_map_cursor_next use to find their
    // way back.
    if (!map_setup(&map->map, static_cast<size_t>(offset + value_size), alignment > 8 ? alignment : 8, int_key_compare,
                   map)) {
        KeepError keep;
        zul_ordered_map_release(&map->map);
        *map = zul_int_map{};
        return false;
    }
    // Written directly because map_setup takes no destroy function. It stays in place for good;
    // zul_int_map_set_destroy changes the outer function that it forwards to.
    map->map.destroy = int_value_destroy;
    map->flags = 1;
    return true;
}

template <typename Start> bool int_cursor_start(zul_int_map *im, zul_ordered_map_cursor *cursor, Start start) {
    if (!check_int(im)) {
        // A cursor that was in use before is ended too, so that stepping it after this failure
        // gives null instead of continuing on its former map.
        if (cursor) zul_ordered_map_cursor_end(cursor);
        return false;
    }
    return cursor_start(&im->map, cursor, start);
}

struct IntVisit {
    const zul_int_map *im;
    zul_int_map_visitor visitor;
    void *context;
};

bool int_visit(void *item, void *context) {
    auto *v = static_cast<IntVisit *>(context);
    int64_t key;
    std::memcpy(&key, item, sizeof key);
    return v->visitor(key, static_cast<unsigned char *>(item) + v->im->value_offset, v->context);
}

} // namespace

extern "C" {

bool zul_int_map_init(zul_int_map *map, size_t value_size, size_t value_alignment) {
    return int_setup(map, value_size, value_alignment);
}

bool zul_int_map_init_size(zul_int_map *map, size_t value_size) { return int_setup(map, value_size, 16); }

zul_int_map *zul_int_map_new(size_t value_size, size_t value_alignment) {
    auto *map = static_cast<zul_int_map *>(zul_malloc(sizeof(zul_int_map)));
    if (!map) return nullptr;
    if (!int_setup(map, value_size, value_alignment)) {
        KeepError keep;
        zul_free(map);
        return nullptr;
    }
    return map;
}

void zul_int_map_release(zul_int_map *map) {
    if (!map) return;
    // Both flags must be zero to count as never initialised. If just one is, the record is
    // inconsistent and goes to the check below, which refuses it.
    if (map->flags == 0 && map->map.flags == 0) {
        *map = zul_int_map{};
        return;
    }
    if (!check_int_change(map)) return;
    // The outer record is zeroed only afterwards, because the inner release calls
    // int_value_destroy, which still reads the destroy function, its context and the value offset
    // from it.
    zul_ordered_map_release(&map->map);
    *map = zul_int_map{};
}

void zul_int_map_destroy(zul_int_map *map) {
    if (!map) return;
    // Tested before releasing, as a refused release gives no sign and the record must not be freed
    // while it is in use.
    if ((map->flags || map->map.flags) && !check_int_change(map)) return;
    zul_int_map_release(map);
    zul_free(map);
}

bool zul_int_map_set_destroy(zul_int_map *map, zul_int_map_destroy_fn destroy, void *context) {
    if (!check_int_change(map)) return false;
    if (map->map.tree.count) {
        zul_raise_state();
        return false;
    }
    // No change to the inner map is needed: its adapter reads these fields at each call.
    map->destroy = destroy;
    map->destroy_context = context;
    return true;
}

void *zul_int_map_find(zul_int_map *map, int64_t key) {
    if (!check_int(map)) return nullptr;
    return value_of(map, avl_find_in(&map->map.tree, key_cmp(map, key)));
}

bool zul_int_map_contains(zul_int_map *map, int64_t key) { return zul_int_map_find(map, key) != nullptr; }

uint64_t zul_int_map_count(const zul_int_map *map) { return check_int(map) ? map->map.tree.count : 0; }

void *zul_int_map_first(zul_int_map *map, int64_t *key) {
    // Cleared before the map is checked, so the key is defined on a failed check as well.
    if (key) *key = 0;
    return check_int(map) ? value_with_key(map, avl_edge(&map->map.tree, false), key) : nullptr;
}

void *zul_int_map_last(zul_int_map *map, int64_t *key) {
    if (key) *key = 0;
    return check_int(map) ? value_with_key(map, avl_edge(&map->map.tree, true), key) : nullptr;
}

void *zul_int_map_lower_bound(zul_int_map *map, int64_t key, int64_t *found) {
    if (found) *found = 0;
    if (!check_int(map)) return nullptr;
    return value_with_key(map, avl_bound_in(&map->map.tree, key_cmp(map, key), false), found);
}

void *zul_int_map_upper_bound(zul_int_map *map, int64_t key, int64_t *found) {
    if (found) *found = 0;
    if (!check_int(map)) return nullptr;
    return value_with_key(map, avl_bound_in(&map->map.tree, key_cmp(map, key), true), found);
}

void *zul_int_map_get_or_insert(zul_int_map *map, int64_t key, bool *inserted) {
    if (inserted) *inserted = false;
    if (!check_int_change(map)) return nullptr;
    // A new value is all zeroes and an existing one is returned as it is, so a counter, for
    // example, can be raised through the result without asking which case it was.
    auto *item = static_cast<unsigned char *>(insert_with(
        &map->map, key_cmp(map, key), [&](unsigned char *fresh) { fill_key(map, fresh, key); }, inserted));
    return item ? item + map->value_offset : nullptr;
}

void *zul_int_map_emplace(zul_int_map *map, int64_t key, zul_int_map_initializer initializer, void *context,
                          bool *inserted) {
    if (inserted) *inserted = false;
    if (!map || !initializer) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!check_int_change(map)) return nullptr;
    auto *item = static_cast<unsigned char *>(emplace_with(
        &map->map, key_cmp(map, key),
        [&](unsigned char *fresh) {
            // The key is written before the initialiser runs and the initialiser is given only the
            // value, so the later comparison in emplace_with finds the expected key unless the
            // code writes outside the value.
            std::memcpy(fresh, &key, sizeof key);
            return initializer(key, fresh + map->value_offset, context);
        },
        [&](unsigned char *fresh) { int_value_destroy(fresh, map); }, inserted));
    return item ? item + map->value_offset : nullptr;
}

bool zul_int_map_set(zul_int_map *map, int64_t key, const void *source) {
    if (!source) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!check_int_change(map)) return false;
    zul_ordered_map *m = &map->map;
    zul_avl_node *existing = avl_find_in(&m->tree, key_cmp(map, key));
    // Setting a value to itself must be a no-op, and is told apart before the
    // overlap test that would refuse the source as the map's own memory.
    if (existing && value_of(map, existing) == source) return true;
    const auto size = static_cast<size_t>(map->value_size);
    // The integer map's record is passed as the extra range because it is larger than the inner
    // map inside it. A source that lies in another item, or only partly overlaps the value, is
    // refused here.
    if (touches_map(m, source, size, map, sizeof *map)) {
        zul_raise_invalid_argument();
        return false;
    }
    unsigned char *value;
    if (existing) {
        // The key stays the same, so the value is replaced where it lies and the tree is not
        // touched.
        value = value_of(map, existing);
        if (map->destroy) {
            // Guarded as in removal: a destroy function that reaches back into
            // the map is refused instead of freeing the item under our feet.
            m->flags |= kDestroying;
            map->destroy(key, value, map->destroy_context);
            m->flags &= ~kDestroying;
        }
    } else {
        // Fails before anything is stored if no node can be had. The zeroes written by fill_key
        // are overwritten by the copy below, but any padding keeps them.
        auto *item = static_cast<unsigned char *>(insert_with(
            m, key_cmp(map, key), [&](unsigned char *fresh) { fill_key(map, fresh, key); }, nullptr));
        if (!item) return false;
        value = item + map->value_offset;
    }
    // The source is read after the old value's destroy function has run, so it must not depend on
    // anything that function frees.
    std::memcpy(value, source, size);
    return true;
}

bool zul_int_map_remove(zul_int_map *map, int64_t key) {
    if (!check_int_change(map)) return false;
    zul_avl_node *n = unlink_with(&map->map, key_cmp(map, key));
    if (!n) return false;
    // The inner map's destroy function is the adapter, which does nothing
    // without a value destroy function: no call and no guard then.
    give_back(&map->map, n, map->destroy != nullptr);
    return true;
}

bool zul_int_map_take(zul_int_map *map, int64_t key, void *destination) {
    if (!check_int_change(map)) return false;
    // Starting at the value offset leaves the key out, so the destination needs room for
    // value_size bytes only. The destroy function does not run, as the value now belongs to the
    // caller.
    return take_with(&map->map, key_cmp(map, key), static_cast<size_t>(map->value_offset),
                     static_cast<size_t>(map->value_size), destination, map, sizeof *map);
}

void *zul_int_map_get_pointer(zul_int_map *map, int64_t key) {
    if (!check_pointer_map(map, false)) return nullptr;
    unsigned char *value = value_of(map, avl_find_in(&map->map.tree, key_cmp(map, key)));
    // A missing key and a stored null both give null; zul_int_map_contains tells them apart.
    void *pointer = nullptr;
    if (value) std::memcpy(&pointer, value, sizeof pointer);
    return pointer;
}

bool zul_int_map_set_pointer(zul_int_map *map, int64_t key, void *pointer) {
    if (!check_pointer_map(map, true)) return false;
    unsigned char *value = value_of(map, avl_find_in(&map->map.tree, key_cmp(map, key)));
    // Storing the pointer that is already there must change nothing. The set below compares
    // addresses, and that of the local argument differs from the stored value's, so it would run
    // the destroy function on the old pointer and then store the same pointer again.
    if (value && std::memcmp(value, &pointer, sizeof pointer) == 0) return true;
    return zul_int_map_set(map, key, &pointer);
}

bool zul_int_map_take_pointer(zul_int_map *map, int64_t key, void **pointer) {
    if (!pointer) {
        zul_raise_invalid_argument();
        return false;
    }
    *pointer = nullptr;
    if (!check_pointer_map(map, true)) return false;
    // Taken into a local first, so the caller's variable stays null unless the whole operation
    // succeeds.
    void *taken = nullptr;
    if (!zul_int_map_take(map, key, &taken)) return false;
    *pointer = taken;
    return true;
}

bool zul_int_map_clear(zul_int_map *map) { return check_int_change(map) && zul_ordered_map_clear(&map->map); }

uint64_t zul_int_map_trim(zul_int_map *map, uint64_t keep) {
    // Refused during a walk like any other change; the 0 returned then can also be a regular
    // result, so the raised error makes the difference.
    return check_int_change(map) ? zul_pool_trim(&map->map.pool, keep) : 0;
}

bool zul_int_map_cursor_begin(zul_int_map *map, zul_ordered_map_cursor *cursor) {
    return int_cursor_start(
        map, cursor, [&](zul_avl_cursor *c) { return zul_avl_cursor_begin(&map->map.tree, c, ZUL_AVL_ASCENDING); });
}

bool zul_int_map_cursor_begin_reverse(zul_int_map *map, zul_ordered_map_cursor *cursor) {
    return int_cursor_start(
        map, cursor, [&](zul_avl_cursor *c) { return zul_avl_cursor_begin(&map->map.tree, c, ZUL_AVL_DESCENDING); });
}

bool zul_int_map_cursor_seek(zul_int_map *map, int64_t key, zul_ordered_map_cursor *cursor) {
    // The key comparison reads the inner item offset, so it too is made only after the map has
    // been checked.
    return int_cursor_start(map, cursor, [&](zul_avl_cursor *c) {
        return avl_cursor_seek_in(&map->map.tree, key_cmp(map, key), c, ZUL_AVL_ASCENDING);
    });
}

bool zul_int_map_cursor_seek_reverse(zul_int_map *map, int64_t key, zul_ordered_map_cursor *cursor) {
    return int_cursor_start(map, cursor, [&](zul_avl_cursor *c) {
        return avl_cursor_seek_in(&map->map.tree, key_cmp(map, key), c, ZUL_AVL_DESCENDING);
    });
}

void *zul_int_map_cursor_next(zul_ordered_map_cursor *cursor, int64_t *key) {
    if (key) *key = 0;
    // Remembered before stepping, because the step that returns the last item may clear the
    // cursor's map, and the value offset is still to be read through it.
    zul_ordered_map *m = cursor ? cursor->map : nullptr;
    auto *item = static_cast<unsigned char *>(zul_ordered_map_cursor_next(cursor));
    if (!item) return nullptr;
    if (key) std::memcpy(key, item, sizeof *key);
    // Reads the inner context as an integer map, so the cursor must have been started by one of
    // the integer map's functions.
    return item + static_cast<zul_int_map *>(m->context)->value_offset;
}

void zul_int_map_cursor_end(zul_ordered_map_cursor *cursor) { zul_ordered_map_cursor_end(cursor); }

uint64_t zul_int_map_for_each(zul_int_map *map, zul_int_map_visitor visitor, void *context) {
    if (!map || !visitor) {
        zul_raise_invalid_argument();
        return 0;
    }
    if (!check_int(map)) return 0;
    IntVisit visit{map, visitor, context};
    // The inner walk does the rest: it refuses a nested walk, blocks changes while visitors run
    // and counts the calls. The visit record lives on the stack, which is enough because it is
    // used only during this call.
    return zul_ordered_map_for_each(&map->map, int_visit, &visit);
}

} // extern "C"
