// Height-balanced binary search tree with intrusive nodes: rebalancing along a
// recorded path, removal through the in-order predecessor, and cursors that
// keep their path on a fixed stack and notice changes through the version.
#include <zul/errors.h>
#include <zul/map.h>

#include "avl_internal.h"

namespace zul::detail {

namespace {

struct Heights {
    int left, right;
};

// The heights of a node's subtrees, read from its own height and balance: the
// taller side is one below the node. Valid for every node whose subtree the
// current change has not reached yet, and for every node already fixed (the
// middle of a double rotation leaves a balance of 2 for a moment).
Heights sub_heights(const zul_avl_node *n) {
    const int below = n->height - 1, b = n->balance;
    return {b < 0 ? below + b : below, b > 0 ? below - b : below};
}

void set_heights(zul_avl_node *n, int left, int right) {
    n->height = static_cast<uint8_t>(1 + (left > right ? left : right));
    n->balance = static_cast<int8_t>(left - right);
}

// The right child takes n's place; left is the height of n's left subtree
// (n's own fields may be stale, its right child's are not).
zul_avl_node *rotate_left(zul_avl_node *n, int left) {
    zul_avl_node *r = n->right;
    const Heights h = sub_heights(r);
    n->right = r->left;
    r->left = n;
    set_heights(n, left, h.left);
    set_heights(r, n->height, h.right);
    return r;
}

zul_avl_node *rotate_right(zul_avl_node *n, int right) {
    zul_avl_node *l = n->left;
    const Heights h = sub_heights(l);
    n->left = l->right;
    l->right = n;
    set_heights(n, h.right, right);
    set_heights(l, h.left, n->height);
    return l;
}

} // namespace

bool avl_check(const zul_avl_tree *tree) {
    if (!tree) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!avl_tree_valid(tree)) {
        zul_raise_state();
        return false;
    }
    return true;
}

void avl_rebalance(const AvlPath &path) {
    // The deepest slot holds a subtree whose fields are right (the new leaf,
    // or what replaced the removed node); each node above it changed only on
    // the side the path took, so the other side's height still follows from
    // the node's old fields and the sibling is read only to rotate.
    for (size_t i = path.depth - 1; i-- > 0;) {
        zul_avl_node **slot = path.slots[i];
        zul_avl_node *n = *slot;
        const zul_avl_node *child = *path.slots[i + 1];
        const int changed = child ? child->height : 0;
        Heights h = sub_heights(n);
        if (path.slots[i + 1] == &n->left)
            h.left = changed;
        else
            h.right = changed;
        const uint8_t before = n->height;
        if (h.right - h.left > 1) {
            if (n->right->balance > 0) n->right = rotate_right(n->right, sub_heights(n->right).right);
            *slot = rotate_left(n, h.left);
        } else if (h.left - h.right > 1) {
            if (n->left->balance < 0) n->left = rotate_left(n->left, sub_heights(n->left).left);
            *slot = rotate_right(n, h.right);
        } else {
            set_heights(n, h.left, h.right);
        }
        // A subtree as high as before leaves every node above it as it was.
        if ((*slot)->height == before) return;
    }
}

void avl_link(zul_avl_tree *tree, const AvlPath &path, zul_avl_node *node) {
    node->height = 1;
    node->balance = 0;
    *path.slots[path.depth - 1] = node;
    avl_rebalance(path);
    avl_bump(tree);
    ++tree->count;
}

bool avl_unlink(zul_avl_tree *tree, AvlPath &path) {
    const size_t at = path.depth - 1;
    zul_avl_node *n = *path.slots[at];
    if (n->left) {
        // The predecessor is the rightmost node of the left subtree; record
        // the way down to it before changing anything.
        const size_t left_at = path.depth;
        zul_avl_node **s = &n->left;
        for (;;) {
            if (path.depth == kAvlMaxDepth) {
                zul_raise_state();
                return false;
            }
            path.slots[path.depth++] = s;
            if (!(*s)->right) break;
            s = &(*s)->right;
        }
        zul_avl_node *pred = *s;
        *s = pred->left;
        pred->left = n->left;
        pred->right = n->right;
        pred->height = n->height;
        pred->balance = n->balance;
        *path.slots[at] = pred;
        path.slots[left_at] = &pred->left;
    } else {
        *path.slots[at] = n->right;
    }
    avl_rebalance(path);
    avl_bump(tree);
    --tree->count;
    n->left = n->right = nullptr;
    n->height = 0;
    n->balance = 0;
    return true;
}

bool avl_cursor_start(zul_avl_tree *tree, zul_avl_cursor *cursor, uint32_t direction) {
    if (!cursor || direction > ZUL_AVL_DESCENDING) {
        zul_raise_invalid_argument();
        return false;
    }
    *cursor = zul_avl_cursor{};
    if (!avl_check(tree)) return false;
    cursor->tree = tree;
    cursor->direction = direction;
    cursor->version = tree->version;
    cursor->active = 1;
    return true;
}

bool avl_cursor_push(zul_avl_cursor *cursor, zul_avl_node *node) {
    if (cursor->depth == kAvlMaxDepth) {
        *cursor = zul_avl_cursor{};
        zul_raise_state();
        return false;
    }
    cursor->stack[cursor->depth++] = node;
    return true;
}

bool avl_cursor_spine(zul_avl_cursor *cursor, zul_avl_node *node) {
    const bool ascending = cursor->direction == ZUL_AVL_ASCENDING;
    for (; node; node = ascending ? node->left : node->right)
        if (!avl_cursor_push(cursor, node)) return false;
    return true;
}

} // namespace zul::detail

using namespace zul::detail;

namespace {

// Binds the caller's key, function and context into the inline form.
struct Bound {
    const void *key;
    zul_avl_compare compare;
    void *context;
    int operator()(const zul_avl_node *n) const { return compare(key, n, context); }
};

} // namespace

extern "C" {

bool zul_avl_tree_init(zul_avl_tree *tree) {
    if (!tree) {
        zul_raise_invalid_argument();
        return false;
    }
    *tree = zul_avl_tree{};
    return true;
}

zul_avl_node *zul_avl_find(const zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context) {
    if (!compare) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!avl_check(tree)) return nullptr;
    return avl_find_in(tree, Bound{key, compare, context});
}

zul_avl_node *zul_avl_first(const zul_avl_tree *tree) { return avl_check(tree) ? avl_edge(tree, false) : nullptr; }

zul_avl_node *zul_avl_last(const zul_avl_tree *tree) { return avl_check(tree) ? avl_edge(tree, true) : nullptr; }

zul_avl_node *zul_avl_lower_bound(const zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context) {
    if (!compare) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    return avl_check(tree) ? avl_bound_in(tree, Bound{key, compare, context}, false) : nullptr;
}

zul_avl_node *zul_avl_upper_bound(const zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context) {
    if (!compare) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    return avl_check(tree) ? avl_bound_in(tree, Bound{key, compare, context}, true) : nullptr;
}

uint64_t zul_avl_for_each(zul_avl_tree *tree, zul_avl_visitor visitor, void *context) {
    if (!visitor) {
        zul_raise_invalid_argument();
        return 0;
    }
    zul_avl_cursor cursor;
    if (!zul_avl_cursor_begin(tree, &cursor, ZUL_AVL_ASCENDING)) return 0;
    uint64_t calls = 0;
    while (zul_avl_node *n = zul_avl_cursor_next(&cursor)) {
        ++calls;
        if (!visitor(n, context)) break;
    }
    zul_avl_cursor_end(&cursor);
    return calls;
}

zul_avl_node *zul_avl_insert(zul_avl_tree *tree, zul_avl_node *node, const void *key, zul_avl_compare compare,
                             void *context, bool *inserted) {
    if (inserted) *inserted = false;
    if (!compare || !node) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!avl_check(tree)) return nullptr;
    if (tree->count == UINT64_MAX) {
        zul_raise_size_overflow();
        return nullptr;
    }
    AvlPath path;
    switch (avl_descend(tree, Bound{key, compare, context}, path)) {
    case Descent::kFound: return *path.slots[path.depth - 1];
    case Descent::kTooDeep: return nullptr;
    case Descent::kEmpty: break;
    }
    if (node->left || node->right || node->height) {
        zul_raise_state();
        return nullptr;
    }
    avl_link(tree, path, node);
    if (inserted) *inserted = true;
    return node;
}

zul_avl_node *zul_avl_remove(zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context) {
    if (!compare) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!avl_check(tree)) return nullptr;
    AvlPath path;
    if (avl_descend(tree, Bound{key, compare, context}, path) != Descent::kFound) return nullptr;
    zul_avl_node *n = *path.slots[path.depth - 1];
    return avl_unlink(tree, path) ? n : nullptr;
}

bool zul_avl_clear(zul_avl_tree *tree) {
    if (!avl_check(tree)) return false;
    if (tree->root) {
        tree->root = nullptr;
        tree->count = 0;
        avl_bump(tree);
    }
    return true;
}

bool zul_avl_cursor_begin(zul_avl_tree *tree, zul_avl_cursor *cursor, uint32_t direction) {
    return avl_cursor_start(tree, cursor, direction) && avl_cursor_spine(cursor, tree->root);
}

bool zul_avl_cursor_seek(zul_avl_tree *tree, const void *key, zul_avl_compare compare, void *context,
                         zul_avl_cursor *cursor, uint32_t direction) {
    if (!compare) {
        if (cursor) *cursor = zul_avl_cursor{};
        zul_raise_invalid_argument();
        return false;
    }
    return avl_cursor_seek_in(tree, Bound{key, compare, context}, cursor, direction);
}

zul_avl_node *zul_avl_cursor_next(zul_avl_cursor *cursor) {
    if (!cursor) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (!cursor->active) return nullptr;
    if (cursor->tree->version != cursor->version) {
        *cursor = zul_avl_cursor{};
        zul_raise_state();
        return nullptr;
    }
    if (cursor->depth == 0) {
        *cursor = zul_avl_cursor{};
        return nullptr;
    }
    zul_avl_node *n = cursor->stack[--cursor->depth];
    const bool ascending = cursor->direction == ZUL_AVL_ASCENDING;
    if (!avl_cursor_spine(cursor, ascending ? n->right : n->left)) return nullptr;
    return n;
}

void zul_avl_cursor_end(zul_avl_cursor *cursor) {
    if (cursor) *cursor = zul_avl_cursor{};
}

} // extern "C"
