// Height-balanced binary search tree with intrusive nodes: rebalancing along a
// recorded path, removal through the in-order predecessor, and cursors that
// keep their path on a fixed stack and notice changes through the version.
#include <zul/errors.h>
#include <zul/map.h>

#include "avl_internal.h"

namespace zul::detail {

namespace {

// Turns the subtree in the slot, whose top leans two to one side (right:
// the right side), and returns its new top. Every field below the top is
// right; the top's own are not read. With hc the heavy child's height:
//   child leans out:  single turn, top hc - 1, child hc (the subtree is one
//                     lower than top and child together were);
//   child balanced:   single turn, top hc, child hc + 1 (only after a
//                     removal; the subtree keeps its height);
//   child leans in:   double turn through the child's inner child g, top and
//                     child hc - 1, g hc.
zul_avl_node *turn(zul_avl_node **slot, bool right) {
    zul_avl_node *top = *slot;
    zul_avl_node *child = *avl_side(top, right);
    const int8_t out = static_cast<int8_t>(right ? -1 : 1); // a balance that leans to the heavy side
    const uint8_t hc = child->height;
    if (child->balance != -out) {
        const bool balanced = child->balance == 0;
        *avl_side(top, right) = *avl_side(child, !right);
        *avl_side(child, !right) = top;
        top->height = static_cast<uint8_t>(balanced ? hc : hc - 1);
        top->balance = balanced ? out : 0;
        child->height = static_cast<uint8_t>(balanced ? hc + 1 : hc);
        child->balance = static_cast<int8_t>(balanced ? -out : 0);
        *slot = child;
        return child;
    }
    zul_avl_node *g = *avl_side(child, !right);
    *avl_side(child, !right) = *avl_side(g, right);
    *avl_side(top, right) = *avl_side(g, !right);
    *avl_side(g, right) = child;
    *avl_side(g, !right) = top;
    top->balance = static_cast<int8_t>(g->balance == out ? -out : 0);
    child->balance = static_cast<int8_t>(g->balance == -out ? out : 0);
    g->balance = 0;
    top->height = static_cast<uint8_t>(hc - 1);
    child->height = static_cast<uint8_t>(hc - 1);
    g->height = hc;
    *slot = g;
    return g;
}

// Upwards from the slot that ends the path, whose subtree became one lower:
// a node that leaned to that side balances and is one lower in turn; a
// balanced one leans the other way and keeps its height; one that leaned the
// other way turns, and keeps its height only if its heavy child was balanced.
void retrace_removal(const AvlPath &path) {
    for (size_t i = path.depth - 1; i-- > 0;) {
        zul_avl_node **slot = path.slots[i];
        zul_avl_node *top = *slot;
        const bool right = path.slots[i + 1] == &top->right;
        const int8_t toward = static_cast<int8_t>(right ? -1 : 1); // the shrunk side was the taller
        if (top->balance == toward) {
            top->balance = 0;
            top->height = static_cast<uint8_t>(top->height - 1);
            continue;
        }
        if (top->balance == 0) {
            top->balance = static_cast<int8_t>(-toward);
            return;
        }
        const uint8_t before = top->height;
        if (turn(slot, !right)->height == before) return;
    }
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

void avl_link(zul_avl_tree *tree, const AvlPath &path, zul_avl_node *node) {
    node->height = 1;
    node->balance = 0;
    *path.slots[path.depth - 1] = node;
    // Upwards from the new leaf: a balanced node grows by one on the side
    // the path took, and the change goes on up; the first node that leans
    // either balances and keeps its height, or leans two to one side and
    // turns, and the subtree keeps its height. Nothing above it changes.
    for (size_t i = path.depth - 1; i-- > 0;) {
        zul_avl_node **slot = path.slots[i];
        zul_avl_node *top = *slot;
        const bool right = path.slots[i + 1] == &top->right;
        const int8_t lean = right ? -1 : 1;
        if (top->balance == 0) {
            top->height = static_cast<uint8_t>(top->height + 1);
            top->balance = lean;
            continue;
        }
        if (top->balance != lean) {
            top->balance = 0;
            break;
        }
        turn(slot, right);
        break;
    }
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
    retrace_removal(path);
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
