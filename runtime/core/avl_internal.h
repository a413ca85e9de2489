// The AVL tree's walks as templates over the comparison, so that the maps can
// compare keys inline while the public tree functions take a function pointer.
// A comparison here is a callable (const zul_avl_node *) -> int with the key
// bound: negative when the key sorts before the node (an int, or a
// std::strong_ordering, which lets the compiler test the key once).
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/errors.h>
#include <zul/map.h>

namespace zul::detail {

constexpr size_t kAvlMaxDepth = ZUL_AVL_MAX_DEPTH;

inline bool avl_tree_valid(const zul_avl_tree *tree) { return (tree->root == nullptr) == (tree->count == 0); }

// Null raises invalid-argument, an invalid tree the state record.
bool avl_check(const zul_avl_tree *tree);

inline void avl_bump(zul_avl_tree *tree) {
    if (++tree->version == 0) tree->version = 1;
}

// The child slots passed on the way down: the root slot, then each child slot.
struct AvlPath {
    zul_avl_node **slots[kAvlMaxDepth];
    size_t depth;
};

// Finishes an insertion at the empty slot that ends the path.
void avl_link(zul_avl_tree *tree, const AvlPath &path, zul_avl_node *node);

// Unlinks the node in the slot that ends the path, rebalances and makes it
// clean; false (with the state record) when the predecessor lies deeper than
// the path can hold.
bool avl_unlink(zul_avl_tree *tree, AvlPath &path);

// The left or right child slot, picked by address arithmetic: a branch on a
// random key is mispredicted at every other level of a search.
inline zul_avl_node **avl_side(zul_avl_node *n, bool right) {
    constexpr size_t kLeft = offsetof(zul_avl_node, left), kRight = offsetof(zul_avl_node, right);
    return reinterpret_cast<zul_avl_node **>(reinterpret_cast<unsigned char *>(n) + (right ? kRight : kLeft));
}

// avl_side for the walks down the tree. The side goes through an empty
// assembler statement, which the compiler cannot see into: left to itself it
// folds the choice into the branches on the comparison, and the branch is
// the one that a random key mispredicts.
inline zul_avl_node **avl_step(zul_avl_node *n, bool right) {
    constexpr size_t kLeft = offsetof(zul_avl_node, left), kRight = offsetof(zul_avl_node, right);
    size_t side = right;
    __asm__("" : "+r"(side));
    return reinterpret_cast<zul_avl_node **>(reinterpret_cast<unsigned char *>(n) + kLeft + side * (kRight - kLeft));
}

// Asks for the lines that the next steps of a descent read, while the key
// is compared with the node: the node's own links (a node need not lie in
// one cache line, as a map's nodes 48 bytes apart do not, and the read of the
// child, whose address depends on the comparison, would ask for the links'
// line only once the key's line had arrived) and the first bytes of both
// children, links and key, so that the child the comparison picks is on its
// way before the comparison is done. Asking two levels ahead was slower
// (bench/map_bench.cpp): twice the lines, and the grandchildren's addresses
// wait for the children's lines.
inline void fetch_ahead(const zul_avl_node *n) {
    constexpr uintptr_t kKey = sizeof(zul_avl_node); // where the item, and most often its key, begins
    // As numbers: a missing child is null, and a prefetch of any address is
    // harmless, but arithmetic on a null pointer is not allowed.
    const auto left = reinterpret_cast<uintptr_t>(n->left), right = reinterpret_cast<uintptr_t>(n->right);
    __builtin_prefetch(n);
    __builtin_prefetch(reinterpret_cast<const void *>(left));
    __builtin_prefetch(reinterpret_cast<const void *>(left + kKey));
    __builtin_prefetch(reinterpret_cast<const void *>(right));
    __builtin_prefetch(reinterpret_cast<const void *>(right + kKey));
}

enum class Descent { kFound, kEmpty, kTooDeep };

// Walks from the root recording each slot; the path ends at the matching
// node's slot or at the empty slot where the key belongs.
template <typename Cmp> Descent avl_descend(zul_avl_tree *tree, Cmp cmp, AvlPath &path) {
    zul_avl_node **slot = &tree->root;
    size_t depth = 0;
    for (;;) {
        path.slots[depth++] = slot;
        zul_avl_node *n = *slot;
        if (!n) {
            path.depth = depth;
            return Descent::kEmpty;
        }
        fetch_ahead(n);
        const auto c = cmp(n);
        if (c == 0) {
            path.depth = depth;
            return Descent::kFound;
        }
        if (depth == kAvlMaxDepth) {
            path.depth = depth;
            zul_raise_state();
            return Descent::kTooDeep;
        }
        slot = avl_step(n, c > 0);
    }
}

template <typename Cmp> zul_avl_node *avl_find_in(const zul_avl_tree *tree, Cmp cmp) {
    zul_avl_node *n = tree->root;
    while (n) {
        fetch_ahead(n);
        const auto c = cmp(n);
        if (c == 0) return n;
        n = *avl_step(n, c > 0);
    }
    return nullptr;
}

// Lower bound (strict false) or upper bound (strict true).
template <typename Cmp> zul_avl_node *avl_bound_in(const zul_avl_tree *tree, Cmp cmp, bool strict) {
    zul_avl_node *n = tree->root;
    zul_avl_node *found = nullptr;
    while (n) {
        fetch_ahead(n);
        const auto c = cmp(n);
        if (c < 0 || (c == 0 && !strict)) {
            found = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return found;
}

inline zul_avl_node *avl_edge(const zul_avl_tree *tree, bool last) {
    zul_avl_node *n = tree->root;
    if (n)
        while (zul_avl_node *next = last ? n->right : n->left) n = next;
    return n;
}

// ---- Cursors --------------------------------------------------------------------

// Zeroes the cursor, checks the tree and stores the starting state.
bool avl_cursor_start(zul_avl_tree *tree, zul_avl_cursor *cursor, uint32_t direction);

// Pushes a node; beyond the depth limit the cursor is reset and the state
// record raised.
bool avl_cursor_push(zul_avl_cursor *cursor, zul_avl_node *node);

// Pushes the node and its left (ascending) or right (descending) spine.
bool avl_cursor_spine(zul_avl_cursor *cursor, zul_avl_node *node);

template <typename Cmp>
bool avl_cursor_seek_in(zul_avl_tree *tree, Cmp cmp, zul_avl_cursor *cursor, uint32_t direction) {
    if (!avl_cursor_start(tree, cursor, direction)) return false;
    const bool ascending = direction == ZUL_AVL_ASCENDING;
    for (zul_avl_node *n = tree->root; n;) {
        const auto c = cmp(n);
        if (ascending ? c <= 0 : c >= 0) {
            if (!avl_cursor_push(cursor, n)) return false;
            n = ascending ? n->left : n->right;
        } else {
            n = ascending ? n->right : n->left;
        }
    }
    return true;
}

} // namespace zul::detail
