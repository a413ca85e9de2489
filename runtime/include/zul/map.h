/* Ordered maps: a height-balanced (AVL) tree of intrusive nodes with cursors
   that notice changes, ordered maps of fixed-size items kept in a pool with
   each item behind its node, and maps from signed 64-bit keys to fixed-size
   values. No locks: one thread at a time may change a map. */
#ifndef ZUL_MAP_H
#define ZUL_MAP_H

#include <zul/base.h>
#include <zul/pool.h>

ZUL_BEGIN_DECLS

/* Every walk that records its path (insertion, removal, cursors) holds at
   most this many entries; only a corrupt tree goes deeper. */
#define ZUL_AVL_MAX_DEPTH 96

enum { ZUL_AVL_ASCENDING = 0, ZUL_AVL_DESCENDING = 1 };

/* Embedded at the start of every item's storage. Height 1 is a leaf, 0 a node
   in no tree; a clean node has no children and height 0. The balance,
   height(left) - height(right), sits in the padding after the height so that
   rebalancing learns a sibling's height from the parent instead of reading
   the sibling (a cache miss in a large tree); the tree keeps it, callers
   never set it. The tree never touches the owner bytes (the ordered map
   remembers the node's pool page there). */
typedef struct zul_avl_node zul_avl_node;
struct zul_avl_node {
    zul_avl_node *left, *right;
    uint8_t height;
    int8_t balance;
    uint8_t owner[6];
};

/* Valid when root is null exactly when count is 0. The version changes with
   every insertion, removal and clearing, and is never 0. */
typedef struct zul_avl_tree {
    zul_avl_node *root;
    uint64_t count;
    uint64_t version;
} zul_avl_tree;

/* Negative when the key sorts before the node, 0 when it matches, positive
   after. */
typedef int32_t (*zul_avl_compare)(const void *key, const zul_avl_node *node, void *context);
/* False stops the walk. */
typedef bool (*zul_avl_visitor)(zul_avl_node *node, void *context);

/* Caller-owned, holds no reference; any change of the tree ends it (its next
   step raises the state record). */
typedef struct zul_avl_cursor {
    zul_avl_tree *tree;
    zul_avl_node *stack[ZUL_AVL_MAX_DEPTH];
    uint64_t depth;
    uint64_t version;
    uint32_t direction; /* ZUL_AVL_ASCENDING or ZUL_AVL_DESCENDING */
    uint8_t active;
} zul_avl_cursor;

bool zul_avl_tree_init(zul_avl_tree *tree);
zul_avl_node *zul_avl_find(const zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context);
zul_avl_node *zul_avl_first(const zul_avl_tree *tree);
zul_avl_node *zul_avl_last(const zul_avl_tree *tree);
/* The first node that does not sort before the key. */
zul_avl_node *zul_avl_lower_bound(const zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context);
/* The first node that sorts after the key. */
zul_avl_node *zul_avl_upper_bound(const zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context);
/* Returns the number of calls. */
uint64_t zul_avl_for_each(zul_avl_tree *tree, zul_avl_visitor visitor, void *context);
/* The node now in the tree for the key: the given clean node (inserted 1) or
   an existing equal one (inserted 0, the given node untouched); null on
   failure. */
zul_avl_node *zul_avl_insert(zul_avl_tree *tree, zul_avl_node *node, const void *key, zul_avl_compare compare,
                             void *context, bool *inserted);
/* The removed node, made clean, or null without error when none matches. */
zul_avl_node *zul_avl_remove(zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context);
/* Forgets all nodes without touching them. */
bool zul_avl_clear(zul_avl_tree *tree);
bool zul_avl_cursor_begin(zul_avl_tree *tree, zul_avl_cursor *cursor, uint32_t direction);
/* Positions before the first node at or after the key (ascending) or at or
   before it (descending). */
bool zul_avl_cursor_seek(zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context,
                         zul_avl_cursor *cursor, uint32_t direction);
zul_avl_node *zul_avl_cursor_next(zul_avl_cursor *cursor);
void zul_avl_cursor_end(zul_avl_cursor *cursor);

/* ---- Ordered maps ---------------------------------------------------------- */

/* Called as (key, item, context); the sign as for zul_avl_compare. */
typedef int32_t (*zul_map_compare)(const void *key, const void *item, void *context);
/* Called with the map's context when the map gives an item up. */
typedef void (*zul_map_destroy)(void *item, void *context);
/* Builds a zero-filled item for the key; false gives the item back. */
typedef bool (*zul_map_initializer)(void *item, const void *key, void *context);
typedef void (*zul_map_cleanup)(void *item, void *context);
/* False stops the walk. */
typedef bool (*zul_map_visitor)(void *item, void *context);

#define ZUL_MAP_INITIALISED 0x1u
#define ZUL_MAP_DESTROYING 0x2u /* a destroy function runs: every operation is refused */
#define ZUL_MAP_WALKING 0x4u    /* zul_ordered_map_for_each runs: changes are refused */

typedef struct zul_ordered_map {
    zul_avl_tree tree;
    zul_pool pool;        /* items: node header, then the item at item_offset */
    uint64_t item_size;   /* not 0 */
    uint64_t item_offset; /* 24 rounded up to the alignment */
    uint64_t alignment;   /* a power of two */
    zul_map_compare compare;
    void *context;
    zul_map_destroy destroy;
    uint32_t flags;
} zul_ordered_map;

/* Usable when map is not null. */
typedef struct zul_ordered_map_cursor {
    zul_ordered_map *map;
    zul_avl_cursor cursor;
} zul_ordered_map_cursor;

bool zul_ordered_map_init(zul_ordered_map *map, size_t item_size, size_t alignment, zul_map_compare compare,
                          void *context);
/* Alignment 16. */
bool zul_ordered_map_init_size(zul_ordered_map *map, size_t item_size, zul_map_compare compare, void *context);
zul_ordered_map *zul_ordered_map_new(size_t item_size, size_t alignment, zul_map_compare compare, void *context);
/* Refused with the state record while the map holds items. */
bool zul_ordered_map_set_destroy(zul_ordered_map *map, zul_map_destroy destroy);
/* Items are pointers into the pool, valid until removed or cleared. */
void *zul_ordered_map_find(zul_ordered_map *map, const void *key);
bool zul_ordered_map_contains(zul_ordered_map *map, const void *key);
uint64_t zul_ordered_map_count(const zul_ordered_map *map);
void *zul_ordered_map_first(zul_ordered_map *map);
void *zul_ordered_map_last(zul_ordered_map *map);
void *zul_ordered_map_lower_bound(zul_ordered_map *map, const void *key);
void *zul_ordered_map_upper_bound(zul_ordered_map *map, const void *key);
/* Changes of the map from inside the visitor are refused. Returns the number
   of calls. */
uint64_t zul_ordered_map_for_each(zul_ordered_map *map, zul_map_visitor visitor, void *context);
/* The item for the key: a new copy of the source (which must match the key
   and lie outside the map's memory), or the existing item, not replaced. */
void *zul_ordered_map_insert_copy(zul_ordered_map *map, const void *key, const void *source, bool *inserted);
/* The existing item, or a new one built in place; an initialised item that
   does not match the key is cleaned up and refused with the state record. */
void *zul_ordered_map_emplace(zul_ordered_map *map, const void *key, zul_map_initializer initializer,
                              void *initializer_context, zul_map_cleanup cleanup, void *cleanup_context,
                              bool *inserted);
/* Runs the destroy function; false without error when no item matches. */
bool zul_ordered_map_remove(zul_ordered_map *map, const void *key);
/* Copies the whole item out and removes it without the destroy function. */
bool zul_ordered_map_take(zul_ordered_map *map, const void *key, void *destination);
/* The same for length bytes from the offset within the item. */
bool zul_ordered_map_take_part(zul_ordered_map *map, const void *key, size_t offset, size_t length, void *destination);
bool zul_ordered_map_clear(zul_ordered_map *map);
/* Clears, releases the pool and zeroes the record; null allowed. */
void zul_ordered_map_release(zul_ordered_map *map);
void zul_ordered_map_destroy(zul_ordered_map *map);
bool zul_ordered_map_cursor_begin(zul_ordered_map *map, zul_ordered_map_cursor *cursor);
bool zul_ordered_map_cursor_begin_reverse(zul_ordered_map *map, zul_ordered_map_cursor *cursor);
bool zul_ordered_map_cursor_seek(zul_ordered_map *map, const void *key, zul_ordered_map_cursor *cursor);
bool zul_ordered_map_cursor_seek_reverse(zul_ordered_map *map, const void *key, zul_ordered_map_cursor *cursor);
void *zul_ordered_map_cursor_next(zul_ordered_map_cursor *cursor);
void zul_ordered_map_cursor_end(zul_ordered_map_cursor *cursor);

/* ---- Integer-keyed maps ---------------------------------------------------- */

/* Items: the key at offset 0, the value at value_offset. */
typedef void (*zul_int_map_destroy_fn)(int64_t key, void *value, void *context);
typedef bool (*zul_int_map_initializer)(int64_t key, void *value, void *context);
typedef bool (*zul_int_map_visitor)(int64_t key, void *value, void *context);

typedef struct zul_int_map {
    zul_ordered_map map;
    uint64_t value_size;      /* not 0 */
    uint64_t value_offset;    /* 8 rounded up to the value alignment */
    uint64_t value_alignment; /* a power of two */
    zul_int_map_destroy_fn destroy;
    void *destroy_context;
    uint32_t flags; /* 1 when initialised */
} zul_int_map;

bool zul_int_map_init(zul_int_map *map, size_t value_size, size_t value_alignment);
/* Alignment 16. */
bool zul_int_map_init_size(zul_int_map *map, size_t value_size);
zul_int_map *zul_int_map_new(size_t value_size, size_t value_alignment);
void zul_int_map_release(zul_int_map *map);
void zul_int_map_destroy(zul_int_map *map);
/* Refused with the state record while the map holds items. */
bool zul_int_map_set_destroy(zul_int_map *map, zul_int_map_destroy_fn destroy, void *context);
/* Values are pointers into the pool, valid until removed or cleared. */
void *zul_int_map_find(zul_int_map *map, int64_t key);
bool zul_int_map_contains(zul_int_map *map, int64_t key);
uint64_t zul_int_map_count(const zul_int_map *map);
/* The out key (optional) receives the item's key, or 0 when there is none. */
void *zul_int_map_first(zul_int_map *map, int64_t *key);
void *zul_int_map_last(zul_int_map *map, int64_t *key);
void *zul_int_map_lower_bound(zul_int_map *map, int64_t key, int64_t *found);
void *zul_int_map_upper_bound(zul_int_map *map, int64_t key, int64_t *found);
/* A missing key is inserted with a zero-filled value. */
void *zul_int_map_get_or_insert(zul_int_map *map, int64_t key, bool *inserted);
/* A missing key is inserted and its value built by the initialiser. */
void *zul_int_map_emplace(zul_int_map *map, int64_t key, zul_int_map_initializer initializer, void *context,
                          bool *inserted);
/* Copies value_size bytes from the source (outside the map's memory); an
   existing value is destroyed first, unless it is the source itself. */
bool zul_int_map_set(zul_int_map *map, int64_t key, const void *source);
/* Runs the destroy function; false without error when the key is absent. */
bool zul_int_map_remove(zul_int_map *map, int64_t key);
/* Copies the value out and removes it without the destroy function. */
bool zul_int_map_take(zul_int_map *map, int64_t key, void *destination);
/* Pointer values: value size exactly 8, else the state record. */
void *zul_int_map_get_pointer(zul_int_map *map, int64_t key);
bool zul_int_map_set_pointer(zul_int_map *map, int64_t key, void *pointer);
bool zul_int_map_take_pointer(zul_int_map *map, int64_t key, void **pointer);
bool zul_int_map_clear(zul_int_map *map);
/* Gives back empty pool pages beyond keep; returns how many. */
uint64_t zul_int_map_trim(zul_int_map *map, uint64_t keep);
bool zul_int_map_cursor_begin(zul_int_map *map, zul_ordered_map_cursor *cursor);
bool zul_int_map_cursor_begin_reverse(zul_int_map *map, zul_ordered_map_cursor *cursor);
bool zul_int_map_cursor_seek(zul_int_map *map, int64_t key, zul_ordered_map_cursor *cursor);
bool zul_int_map_cursor_seek_reverse(zul_int_map *map, int64_t key, zul_ordered_map_cursor *cursor);
/* The next value, or null at the end (the out key then 0). */
void *zul_int_map_cursor_next(zul_ordered_map_cursor *cursor, int64_t *key);
void zul_int_map_cursor_end(zul_ordered_map_cursor *cursor);
/* Returns the number of calls. */
uint64_t zul_int_map_for_each(zul_int_map *map, zul_int_map_visitor visitor, void *context);

ZUL_END_DECLS

#endif
