// AVL trees, ordered maps and integer-keyed maps: tree shapes after insertion
// and removal, cursors that notice changes, the guards of destroy functions
// and walks, overlapping sources and destinations, and a model-based run of
// random operations against std::map.
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/map.h>

#include "map_model.h"
#include "test_support.h"

namespace {

// Exercises three layers of containers through their C interface: bare trees whose nodes sit
// inside caller structs, ordered maps that keep items in a pool, and integer-keyed maps built over
// an ordered map. An expected failure goes through expect_code, which reads and clears the last
// error, so a stale code cannot satisfy a later check. The OrderedMap and IntMap fixtures hold the
// map under test and a record that destroy functions reach through the context pointer. The last
// two tests repeat the same operations on a mirror pool or a model and compare both sides.
struct TreeNode {
    zul_avl_node node;
    int key;
};

// The cast from node to TreeNode relies on node being the first member. The two comparisons give
// -1, 0 or 1 without the overflow a subtraction could have: for 2 against 3 the result is 0 - 1 =
// -1.
int32_t compare_tree_node(const void *key, const zul_avl_node *node, void *) {
    const int a = *static_cast<const int *>(key);
    const int b = reinterpret_cast<const TreeNode *>(node)->key;
    return (a > b) - (a < b);
}

// Null becomes -1, which no test node uses as a key, so an unexpected null shows up as a failed
// comparison and not as a crash.
int key_of(const zul_avl_node *n) { return n ? reinterpret_cast<const TreeNode *>(n)->key : -1; }

// Reads the code without clearing it. Several operations return null or false both for a plain
// miss and for a failure, and this code is what tells the two apart.
zul_code last_code() { return zul_error_code(zul_last_error()); }

class Map : public ::testing::Test {
  protected:
    // Consumes the last error, expecting the given static record's code.
    void expect_code(zul_code code) {
        // The description is built only when the comparison fails, and it must come before the
        // clear below, which drops the record.
        EXPECT_EQ(last_code(), code) << zul_test::describe_last_error();
        zul_clear_error();
    }
    zul_test::CleanError clean_;
};

TEST_F(Map, TreeShapesVersionsAndCursors) {
    // The tree links to these nodes by address, so the vector gets its full size here and must not
    // grow while the tree is in use.
    std::vector<TreeNode> nodes(8);
    for (int i = 0; i < 8; ++i) nodes[i].key = i + 1;
    zul_avl_tree tree;
    ASSERT_TRUE(zul_avl_tree_init(&tree));
    for (int i = 0; i < 3; ++i) {
        bool inserted = false;
        EXPECT_EQ(zul_avl_insert(&tree, &nodes[i].node, &nodes[i].key, compare_tree_node, nullptr, &inserted),
                  &nodes[i].node);
        EXPECT_TRUE(inserted);
    }
    // 1, 2, 3 in order: one left rotation puts 2 on top.
    EXPECT_EQ(key_of(tree.root), 2);
    EXPECT_EQ(key_of(tree.root->left), 1);
    EXPECT_EQ(key_of(tree.root->right), 3);
    // Heights count from 1 at a leaf, so a root with two leaves has height 2. Height 0 is left for
    // a node that is in no tree.
    EXPECT_EQ(tree.root->height, 2);
    EXPECT_EQ(tree.root->left->height, 1);
    EXPECT_EQ(tree.root->right->height, 1);

    // A present key returns the existing node and changes nothing.
    TreeNode twin{{}, 2};
    const uint64_t version = tree.version;
    // Starts as true so that the false expected below must have been written by the call.
    bool inserted = true;
    EXPECT_EQ(zul_avl_insert(&tree, &twin.node, &twin.key, compare_tree_node, nullptr, &inserted), &nodes[1].node);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(tree.count, 3u);
    // An unchanged version means that a refused duplicate does not invalidate cursors that are
    // already running.
    EXPECT_EQ(tree.version, version);

    // A node that is still linked somewhere is not clean.
    int key = 9;
    // The key 9 is absent from the tree, so a duplicate cannot explain the null. The refusal comes
    // from the node itself, which is still linked as the root.
    EXPECT_EQ(zul_avl_insert(&tree, &nodes[1].node, &key, compare_tree_node, nullptr, nullptr), nullptr);
    expect_code(ZUL_INVALID_STATE);

    // Removing the root (two children) puts its predecessor in its place.
    EXPECT_EQ(zul_avl_remove(&tree, &nodes[1].key, compare_tree_node, nullptr), &nodes[1].node);
    EXPECT_EQ(key_of(tree.root), 1);
    EXPECT_EQ(key_of(tree.root->right), 3);
    // Removal resets the node it hands back: its height is 0 and its left link is null, as in a
    // node that was never inserted.
    EXPECT_EQ(nodes[1].node.height, 0);
    EXPECT_EQ(nodes[1].node.left, nullptr);
    key = 42;
    EXPECT_EQ(zul_avl_remove(&tree, &key, compare_tree_node, nullptr), nullptr);
    EXPECT_EQ(last_code(), ZUL_OK) << "a missing key is no error";

    // A cursor started before a change fails on its next step.
    zul_avl_cursor cursor;
    ASSERT_TRUE(zul_avl_cursor_begin(&tree, &cursor, ZUL_AVL_DESCENDING));
    EXPECT_EQ(key_of(zul_avl_cursor_next(&cursor)), 3);
    // Inserting 5 changes the tree between two steps of the cursor, after it has returned 3 and
    // while 1 is still to come.
    ASSERT_EQ(zul_avl_insert(&tree, &nodes[4].node, &nodes[4].key, compare_tree_node, nullptr, nullptr),
              &nodes[4].node);
    // Null is also the normal end of a walk, so the error check that follows is what shows that
    // the walk was cut short.
    EXPECT_EQ(zul_avl_cursor_next(&cursor), nullptr);
    expect_code(ZUL_INVALID_STATE);
    EXPECT_EQ(zul_avl_cursor_next(&cursor), nullptr) << "the failed cursor is reset";
    EXPECT_EQ(last_code(), ZUL_OK);

    // Seeks in both directions over 1, 3, 5.
    key = 2;
    // The key 2 is absent. An ascending seek then starts at the nearest larger key, 3, and the
    // descending one below starts at the nearest smaller key, 1.
    ASSERT_TRUE(zul_avl_cursor_seek(&tree, &key, compare_tree_node, nullptr, &cursor, ZUL_AVL_ASCENDING));
    EXPECT_EQ(key_of(zul_avl_cursor_next(&cursor)), 3);
    EXPECT_EQ(key_of(zul_avl_cursor_next(&cursor)), 5);
    EXPECT_EQ(zul_avl_cursor_next(&cursor), nullptr);
    ASSERT_TRUE(zul_avl_cursor_seek(&tree, &key, compare_tree_node, nullptr, &cursor, ZUL_AVL_DESCENDING));
    EXPECT_EQ(key_of(zul_avl_cursor_next(&cursor)), 1);
    EXPECT_EQ(zul_avl_cursor_next(&cursor), nullptr);
    EXPECT_EQ(key_of(zul_avl_lower_bound(&tree, &key, compare_tree_node, nullptr)), 3);
    key = 3;
    // The upper bound is strictly greater than the key: 3 is present, yet the answer is 5. The
    // lower bound would accept an equal key.
    EXPECT_EQ(key_of(zul_avl_upper_bound(&tree, &key, compare_tree_node, nullptr)), 5);
    EXPECT_EQ(key_of(zul_avl_first(&tree)), 1);
    EXPECT_EQ(key_of(zul_avl_last(&tree)), 5);

    // The version skips 0 when it wraps.
    tree.version = UINT64_MAX;
    ASSERT_TRUE(zul_avl_clear(&tree));
    EXPECT_EQ(tree.version, 1u);
    EXPECT_EQ(tree.count, 0u);

    // A tree whose root and count disagree is refused.
    tree.count = 1;
    EXPECT_EQ(zul_avl_first(&tree), nullptr);
    expect_code(ZUL_INVALID_STATE);
}

TEST_F(Map, PathsDeeperThanTheLimitAreRefused) {
    // Only a corrupt tree is this deep: a chain of 100 left children.
    std::vector<TreeNode> chain(100);
    for (int i = 0; i < 100; ++i) {
        // Keys fall from 1000 to 901 along the left links, so the search order holds. A key at or
        // below 901 has to descend through the whole chain, which is what reaches the depth limit.
        chain[i].key = 1000 - i;
        chain[i].node.height = 1;
        chain[i].node.left = i + 1 < 100 ? &chain[i + 1].node : nullptr;
    }
    // The count of 100 agrees with the chain, so the mismatch between root and count tested
    // earlier is not what triggers the refusals here.
    zul_avl_tree tree{&chain[0].node, 100, 1};
    TreeNode extra{{}, 0};
    EXPECT_EQ(zul_avl_insert(&tree, &extra.node, &extra.key, compare_tree_node, nullptr, nullptr), nullptr);
    expect_code(ZUL_INVALID_STATE);
    EXPECT_EQ(zul_avl_remove(&tree, &chain[99].key, compare_tree_node, nullptr), nullptr);
    expect_code(ZUL_INVALID_STATE);
    zul_avl_cursor cursor;
    EXPECT_FALSE(zul_avl_cursor_begin(&tree, &cursor, ZUL_AVL_ASCENDING));
    expect_code(ZUL_INVALID_STATE);
    // The cursor was not initialised before the failed begin, so the call itself must have marked
    // it inactive.
    EXPECT_EQ(cursor.active, 0);
    EXPECT_EQ(tree.count, 100u);
}

// ---- Ordered maps ---------------------------------------------------------------

struct Entry {
    // The key is stored inside the item as well as passed beside it, because compare_entry reads
    // it from here.
    int64_t key;
    char text[12];
};

// Besides ordering the items, this comparison is what can reveal a source whose own key differs
// from the key it is inserted under.
int32_t compare_entry(const void *key, const void *item, void *) {
    const int64_t a = *static_cast<const int64_t *>(key);
    const int64_t b = static_cast<const Entry *>(item)->key;
    return (a > b) - (a < b);
}

// Filled by destroy_entry through the map's context. The map pointer lets the callback try
// operations on the map that is calling it.
struct Destroys {
    zul_ordered_map *map = nullptr;
    std::vector<int64_t> keys;
    bool reenter = false;
    bool reentry_refused = false;
};

// Records the key first, then, if asked, tries to find and remove the next key in the same map. A
// null from find could be a plain miss, so the error code must confirm the refusal. The error is
// cleared at the end so that it does not leak into the test's own checks.
void destroy_entry(void *item, void *context) {
    auto *d = static_cast<Destroys *>(context);
    const int64_t key = static_cast<Entry *>(item)->key;
    d->keys.push_back(key);
    if (d->reenter) {
        const int64_t other = key + 1;
        d->reentry_refused = zul_ordered_map_find(d->map, &other) == nullptr && last_code() == ZUL_INVALID_STATE &&
                             !zul_ordered_map_remove(d->map, &other) && last_code() == ZUL_INVALID_STATE;
        zul_clear_error();
    }
}

class OrderedMap : public Map {
  protected:
    void SetUp() override {
        // The context given here is handed to both callbacks: compare_entry ignores it, and
        // destroy_entry needs it to be a Destroys.
        ASSERT_TRUE(zul_ordered_map_init(&map_, sizeof(Entry), alignof(Entry), compare_entry, &destroys_));
        destroys_.map = &map_;
    }
    // The map's context points at destroys_, so the map is released here, before the fixture's
    // members are destroyed.
    void TearDown() override { zul_ordered_map_release(&map_); }
    // Passes the key twice, once as the lookup key and once inside the item, and the two must
    // match. Returns the item in the map, or null on failure. The inserted flag is not asked for,
    // so a caller cannot tell a new item from an existing one.
    Entry *add(int64_t key) {
        Entry e{key, {}};
        std::snprintf(e.text, sizeof e.text, "k%lld", static_cast<long long>(key));
        return static_cast<Entry *>(zul_ordered_map_insert_copy(&map_, &key, &e, nullptr));
    }
    zul_ordered_map map_;
    Destroys destroys_;
};

TEST_F(OrderedMap, DestroyFunctionsRunOnceAndAreGuarded) {
    for (int64_t k = 1; k <= 5; ++k) ASSERT_NE(add(k), nullptr);
    // The destroy function cannot be changed while the map holds items. The same call succeeds
    // below, once the map has been cleared.
    EXPECT_FALSE(zul_ordered_map_set_destroy(&map_, destroy_entry));
    expect_code(ZUL_INVALID_STATE);
    ASSERT_TRUE(zul_ordered_map_clear(&map_));
    EXPECT_TRUE(destroys_.keys.empty()) << "no destroy function was set";
    ASSERT_TRUE(zul_ordered_map_set_destroy(&map_, destroy_entry));

    for (int64_t k = 1; k <= 5; ++k) ASSERT_NE(add(k), nullptr);
    // Stays on for the rest of the test, so the clear further down also runs its destroy calls
    // with re-entry attempts. When 2 is removed, the callback tries 3, which is still present, so
    // a miss cannot explain the null.
    destroys_.reenter = true;
    int64_t key = 2;
    EXPECT_TRUE(zul_ordered_map_remove(&map_, &key));
    EXPECT_TRUE(destroys_.reentry_refused) << "map operations inside the destroy function";
    EXPECT_EQ(destroys_.keys, std::vector<int64_t>{2});
    Entry out{};
    key = 3;
    // Taking copies the item out to the caller, who owns its contents from then on, so the destroy
    // function must stay out of it.
    EXPECT_TRUE(zul_ordered_map_take(&map_, &key, &out));
    EXPECT_STREQ(out.text, "k3");
    EXPECT_EQ(destroys_.keys.size(), 1u) << "taking runs no destroy function";

    destroys_.keys.clear();
    ASSERT_TRUE(zul_ordered_map_clear(&map_));
    // Of the five items, 2 was removed and 3 was taken, which leaves 1, 4 and 5. Sorting keeps the
    // check independent of the order in which clear visits them.
    std::sort(destroys_.keys.begin(), destroys_.keys.end());
    EXPECT_EQ(destroys_.keys, (std::vector<int64_t>{1, 4, 5}));
    EXPECT_EQ(zul_ordered_map_count(&map_), 0u);
    EXPECT_EQ(zul_ordered_map_first(&map_), nullptr);
}

struct Walk {
    zul_ordered_map *map;
    std::vector<int64_t> keys;
    std::vector<zul_code> refusals;
};

// Visitor that tries to change the map on the first item and then lets the walk finish by
// returning true. Limiting the attempts to the first item keeps the list of refusals at one entry
// per attempt.
bool walk_and_meddle(void *item, void *context) {
    auto *w = static_cast<Walk *>(context);
    w->keys.push_back(static_cast<Entry *>(item)->key);
    if (w->keys.size() == 1) {
        const int64_t k = 99;
        const Entry e{k, {}};
        // Stores the last error if the attempt failed and ZUL_OK if it went through, then clears
        // the error so that the next attempt starts without one.
        auto refuse = [&](bool failed) {
            w->refusals.push_back(failed ? last_code() : zul_code{ZUL_OK});
            zul_clear_error();
        };
        refuse(zul_ordered_map_insert_copy(w->map, &k, &e, nullptr) == nullptr);
        refuse(!zul_ordered_map_remove(w->map, &w->keys[0]));
        refuse(!zul_ordered_map_clear(w->map));
        // Uses this same function and record for the nested walk, so if the walk were allowed, its
        // visits would show up as extra keys.
        refuse(zul_ordered_map_for_each(w->map, walk_and_meddle, w) == 0);
        zul_ordered_map_destroy(w->map);
        // Destroy returns nothing, so the last error is the only sign of its refusal, and true
        // makes the lambda store it.
        refuse(true);
        // Reading still works while walked.
        refuse(zul_ordered_map_find(w->map, &w->keys[0]) != nullptr);
    }
    return true;
}

// Each node remembers its pool page so that removal skips the search for it;
// a remembered page that is wrong (another page of the pool, or none) must
// still free the item from its own page.
TEST_F(OrderedMap, RemovalFreesFromTheItemsOwnPageWhateverTheNodeRemembers) {
    // 600 items are enough to fill more than one pool page, which puts the first and the last item
    // on different pages.
    for (int64_t k = 0; k < 600; ++k) ASSERT_NE(add(k), nullptr);
    // Steps back from the item to its node, which lies item_offset bytes before it. The key must
    // be present, since a null from find would give a meaningless address.
    const auto node_of = [&](int64_t key) {
        return reinterpret_cast<zul_avl_node *>(static_cast<unsigned char *>(zul_ordered_map_find(&map_, &key)) -
                                                map_.item_offset);
    };
    // Finds the true page by searching all pages of the pool, without trusting what the node
    // remembers.
    const auto page_of = [&](const zul_avl_node *n) -> zul_pool_page * {
        for (uint64_t i = 0; i < map_.pool.page_count; ++i)
            if (zul_page_contains(map_.pool.sorted[i], n)) return map_.pool.sorted[i];
        return nullptr;
    };
    zul_avl_node *far = node_of(599), *near = node_of(0);
    zul_pool_page *far_page = page_of(far), *near_page = page_of(near);
    ASSERT_NE(far_page, near_page);
    // The order matters: far must copy the remembered page of near before the next line wipes it,
    // or both nodes would end up remembering none.
    std::memcpy(far->owner, near->owner, sizeof far->owner); // a page of the pool, but not its own
    std::memset(near->owner, 0, sizeof near->owner);         // no page at all
    // Read through the page's statistics, which see the frees that the pool
    // has put off.
    const auto live = [](const zul_pool_page *page) {
        zul_page_statistics stats{};
        zul_page_stats(page, &stats);
        return stats.live;
    };
    const uint64_t far_live = live(far_page), near_live = live(near_page);
    for (const int64_t key : {599, 0}) EXPECT_TRUE(zul_ordered_map_remove(&map_, &key));
    // Each page must lose exactly one item. If far were freed through the page it remembers, this
    // count would stay unchanged.
    EXPECT_EQ(live(far_page), far_live - 1);
    EXPECT_EQ(live(near_page), near_live - 1);
    EXPECT_FALSE(zul_pool_contains(&map_.pool, far));
    EXPECT_FALSE(zul_pool_contains(&map_.pool, near));
    // 600 items less the two removed. The loop after this checks that no other key was lost along
    // the way.
    EXPECT_EQ(map_.pool.live, 598u);
    for (int64_t k = 0; k < 600; ++k) EXPECT_EQ(zul_ordered_map_contains(&map_, &k), k != 599 && k != 0) << k;
}

TEST_F(OrderedMap, WalksRefuseChangesButAllowReading) {
    for (int64_t k : {30, 10, 20}) ASSERT_NE(add(k), nullptr);
    Walk walk{&map_, {}, {}};
    EXPECT_EQ(zul_ordered_map_for_each(&map_, walk_and_meddle, &walk), 3u);
    EXPECT_EQ(walk.keys, (std::vector<int64_t>{10, 20, 30}));
    // Insert, remove, clear, a nested walk and destroy are refused; find
    // raises nothing.
    EXPECT_EQ(walk.refusals, (std::vector<zul_code>{ZUL_INVALID_STATE, ZUL_INVALID_STATE, ZUL_INVALID_STATE,
                                                    ZUL_INVALID_STATE, ZUL_INVALID_STATE, ZUL_OK}));
    EXPECT_EQ(zul_ordered_map_count(&map_), 3u) << "destroy inside the walk freed nothing";
    // The walk marks the map while it runs. With only the initialised flag left, the mark is gone
    // and changes are allowed again.
    EXPECT_EQ(map_.flags, ZUL_MAP_INITIALISED);
    // A return of 0 also fits an empty map, so the error code is needed to recognise the missing
    // visitor.
    EXPECT_EQ(zul_ordered_map_for_each(&map_, nullptr, nullptr), 0u);
    expect_code(ZUL_INVALID_ARGUMENT);
}

TEST_F(OrderedMap, SourcesAndDestinationsInsideTheMapAreRefused) {
    Entry *first = add(1);
    ASSERT_NE(first, nullptr);
    int64_t key = 1;
    // The source lies inside one of the map's own items.
    EXPECT_EQ(zul_ordered_map_insert_copy(&map_, &key, first, nullptr), nullptr);
    expect_code(ZUL_INVALID_ARGUMENT);
    EXPECT_EQ(zul_ordered_map_insert_copy(&map_, &key, &map_, nullptr), nullptr);
    expect_code(ZUL_INVALID_ARGUMENT);
    // A source that does not match its key.
    key = 2;
    // Stored under key 2, an item that says 3 would contradict the order that later searches
    // depend on.
    Entry e{3, {}};
    EXPECT_EQ(zul_ordered_map_insert_copy(&map_, &key, &e, nullptr), nullptr);
    expect_code(ZUL_INVALID_ARGUMENT);

    key = 1;
    char out[sizeof(Entry)] = {};
    struct Bad {
        size_t offset, length;
    };
    // Zero length, too long, and an offset that wraps when the length is added.
    for (const Bad &b : {Bad{0, 0}, Bad{0, sizeof(Entry) + 1}, Bad{SIZE_MAX, 2}, Bad{sizeof(Entry) - 1, 2}}) {
        EXPECT_FALSE(zul_ordered_map_take_part(&map_, &key, b.offset, b.length, out)) << b.offset << "+" << b.length;
        expect_code(ZUL_INVALID_ARGUMENT);
    }
    EXPECT_FALSE(zul_ordered_map_take(&map_, &key, first)) << "destination inside the item";
    expect_code(ZUL_INVALID_ARGUMENT);
    // The last four bytes end exactly at the item's size, so they are allowed. Taking a part still
    // removes the whole item, as the count of 0 shows.
    EXPECT_TRUE(zul_ordered_map_take_part(&map_, &key, sizeof(Entry) - 4, 4, out));
    EXPECT_EQ(zul_ordered_map_count(&map_), 0u);
}

// The context selects the behaviour: mode 0 raises an error and fails, mode 1 builds a matching
// item, and mode 2 stores the key plus one, so key 7 yields an item that says 8.
bool init_entry(void *item, const void *key, void *context) {
    const int mode = *static_cast<int *>(context);
    if (mode == 0) {
        zul_raise_value();
        return false;
    }
    static_cast<Entry *>(item)->key = *static_cast<const int64_t *>(key) + (mode == 2 ? 1 : 0);
    std::strcpy(static_cast<Entry *>(item)->text, "built");
    return true;
}

void count_cleanup(void *, void *context) { ++*static_cast<int *>(context); }

TEST_F(OrderedMap, EmplaceBuildsInPlaceOrGivesTheNodeBack) {
    int64_t key = 7;
    int cleanups = 0;
    int mode = 0; // the initialiser fails: its error stands
    EXPECT_EQ(zul_ordered_map_emplace(&map_, &key, init_entry, &mode, count_cleanup, &cleanups, nullptr), nullptr);
    expect_code(ZUL_INVALID_VALUE);
    mode = 2; // builds an item under another key
    EXPECT_EQ(zul_ordered_map_emplace(&map_, &key, init_entry, &mode, count_cleanup, &cleanups, nullptr), nullptr);
    expect_code(ZUL_INVALID_STATE);
    // One cleanup for two failures: the first initialiser built nothing that needed cleaning up,
    // while the second finished an item that then had to be discarded.
    EXPECT_EQ(cleanups, 1);
    zul_pool_statistics stats{};
    ASSERT_TRUE(zul_pool_stats(&map_.pool, &stats));
    EXPECT_EQ(stats.live, 0u) << "both nodes went back to the pool";

    mode = 1;
    bool inserted = false;
    auto *item = static_cast<Entry *>(
        zul_ordered_map_emplace(&map_, &key, init_entry, &mode, count_cleanup, &cleanups, &inserted));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(inserted);
    EXPECT_STREQ(item->text, "built");
    // In mode 0 the initialiser would fail if it were called, so getting the item back proves that
    // it was skipped.
    mode = 0;
    EXPECT_EQ(zul_ordered_map_emplace(&map_, &key, init_entry, &mode, nullptr, nullptr, &inserted), item);
    EXPECT_FALSE(inserted) << "an existing item is returned without calling the initialiser";
}

TEST_F(Map, InitRefusesBadLayouts) {
    zul_ordered_map map;
    EXPECT_FALSE(zul_ordered_map_init(&map, 0, 8, compare_entry, nullptr));
    expect_code(ZUL_INVALID_ARGUMENT);
    // An alignment of 12 is not a power of two.
    EXPECT_FALSE(zul_ordered_map_init(&map, 8, 12, compare_entry, nullptr));
    expect_code(ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_ordered_map_init(&map, 8, 8, nullptr, nullptr));
    expect_code(ZUL_INVALID_ARGUMENT);
    // The size fits by itself, but the item also needs room for the node in front of it, and that
    // sum overflows.
    EXPECT_FALSE(zul_ordered_map_init(&map, SIZE_MAX - 8, 8, compare_entry, nullptr));
    expect_code(ZUL_OUT_OF_RANGE);
    // 2^63 is a power of two, so it passes as an alignment and fails on range instead.
    EXPECT_FALSE(zul_ordered_map_init(&map, 8, size_t{1} << 63, compare_entry, nullptr));
    expect_code(ZUL_OUT_OF_RANGE);
    zul_int_map ints;
    EXPECT_FALSE(zul_int_map_init(&ints, 0, 8));
    expect_code(ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_int_map_init(&ints, SIZE_MAX, 8));
    expect_code(ZUL_OUT_OF_RANGE);
    ASSERT_TRUE(zul_int_map_init(&ints, 3, 32));
    // The value follows the key at the next multiple of its alignment, 32. The item then ends
    // right after the 3 value bytes, so its size is 32 + 3 = 35 with no padding at the end.
    EXPECT_EQ(ints.value_offset, 32u);
    EXPECT_EQ(ints.map.item_offset, 32u);
    EXPECT_EQ(ints.map.item_size, 35u);
    zul_int_map_release(&ints);
    EXPECT_EQ(ints.flags, 0u);
    zul_ordered_map *made = zul_ordered_map_new(16, 8, compare_entry, nullptr);
    ASSERT_NE(made, nullptr);
    zul_ordered_map_destroy(made);
    zul_ordered_map_destroy(nullptr);
}

// ---- Integer-keyed maps ---------------------------------------------------------

struct IntDestroys {
    zul_int_map *map = nullptr;
    std::vector<std::pair<int64_t, int>> seen;
    bool remove_inside = false;
    zul_code inside = ZUL_OK;
};

// Copies the value out before anything else, since the pointer is untyped and the test wants the
// contents as they were on entry.
void destroy_int(int64_t key, void *value, void *context) {
    auto *d = static_cast<IntDestroys *>(context);
    int v;
    std::memcpy(&v, value, sizeof v);
    d->seen.emplace_back(key, v);
    if (d->remove_inside) {
        // A destroy function that removes its own key must be refused, not
        // destroy the value a second time and free the slot being set.
        d->inside = zul_int_map_remove(d->map, key) ? zul_code{ZUL_OK} : last_code();
        zul_clear_error();
    }
}

class IntMap : public Map {
  protected:
    void SetUp() override {
        ASSERT_TRUE(zul_int_map_init(&map_, sizeof(int), alignof(int)));
        destroys_.map = &map_;
    }
    void TearDown() override { zul_int_map_release(&map_); }
    zul_int_map map_;
    IntDestroys destroys_;
};

TEST_F(IntMap, SetDestroysTheOldValueUnderTheGuard) {
    ASSERT_TRUE(zul_int_map_set_destroy(&map_, destroy_int, &destroys_));
    int v = 10;
    ASSERT_TRUE(zul_int_map_set(&map_, 5, &v));
    EXPECT_TRUE(destroys_.seen.empty());
    destroys_.remove_inside = true;
    v = 11;
    ASSERT_TRUE(zul_int_map_set(&map_, 5, &v));
    // The callback saw 10, so it ran before 11 was copied over the old value.
    EXPECT_EQ(destroys_.seen, (std::vector<std::pair<int64_t, int>>{{5, 10}}));
    EXPECT_EQ(destroys_.inside, ZUL_INVALID_STATE);
    EXPECT_EQ(*static_cast<int *>(zul_int_map_find(&map_, 5)), 11);
    EXPECT_EQ(zul_int_map_count(&map_), 1u);

    // The value as its own source: nothing happens, no destroy call.
    destroys_.remove_inside = false;
    destroys_.seen.clear();
    void *value = zul_int_map_find(&map_, 5);
    // Without this special case, the old value would be destroyed and then copied from itself.
    EXPECT_TRUE(zul_int_map_set(&map_, 5, value));
    EXPECT_TRUE(destroys_.seen.empty());
    EXPECT_EQ(*static_cast<int *>(value), 11);
    // Another item's value as the source is the map's own memory.
    v = 12;
    ASSERT_TRUE(zul_int_map_set(&map_, 6, &v));
    EXPECT_FALSE(zul_int_map_set(&map_, 5, zul_int_map_find(&map_, 6)));
    expect_code(ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_int_map_set(&map_, 5, &map_));
    expect_code(ZUL_INVALID_ARGUMENT);

    // Both keys are present, so even removing the destroy function is refused.
    EXPECT_FALSE(zul_int_map_set_destroy(&map_, nullptr, nullptr));
    expect_code(ZUL_INVALID_STATE);
    int out = 0;
    EXPECT_TRUE(zul_int_map_take(&map_, 6, &out));
    EXPECT_EQ(out, 12);
    EXPECT_TRUE(zul_int_map_remove(&map_, 5));
    EXPECT_FALSE(zul_int_map_remove(&map_, 5));
    EXPECT_EQ(last_code(), ZUL_OK);
    // One entry from the removal of 5. Taking 6 added none, and neither did the second removal,
    // which found nothing.
    EXPECT_EQ(destroys_.seen, (std::vector<std::pair<int64_t, int>>{{5, 11}}));
}

TEST_F(IntMap, PointerValuesAndSignedOrder) {
    void *p = &map_;
    EXPECT_FALSE(zul_int_map_set_pointer(&map_, 1, p)) << "values of 4 bytes hold no pointer";
    expect_code(ZUL_INVALID_STATE);
    EXPECT_EQ(zul_int_map_get_pointer(&map_, 1), nullptr);
    expect_code(ZUL_INVALID_STATE);

    zul_int_map pointers;
    ASSERT_TRUE(zul_int_map_init_size(&pointers, sizeof(void *)));
    // Inserted out of order and with a negative key. Compared as unsigned numbers, -1 would come
    // last instead of first.
    for (int64_t k : {1, -1, 0}) ASSERT_TRUE(zul_int_map_set_pointer(&pointers, k, &pointers));
    EXPECT_TRUE(zul_int_map_set_pointer(&pointers, 0, &pointers)) << "the same pointer again";
    zul_ordered_map_cursor cursor;
    ASSERT_TRUE(zul_int_map_cursor_begin(&pointers, &cursor));
    std::vector<int64_t> keys;
    // Starts at 5, a key that is not in the map, so the 0 expected after the loop must come from
    // the final step.
    int64_t key = 5;
    while (zul_int_map_cursor_next(&cursor, &key)) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<int64_t>{-1, 0, 1}));
    EXPECT_EQ(key, 0) << "the out key at the end";
    EXPECT_EQ(zul_int_map_get_pointer(&pointers, -1), &pointers);
    // Starts as a non-null pointer so that the clearing on a miss can be seen.
    void *taken = p;
    EXPECT_FALSE(zul_int_map_take_pointer(&pointers, 7, &taken));
    EXPECT_EQ(taken, nullptr) << "cleared first";
    EXPECT_TRUE(zul_int_map_take_pointer(&pointers, 1, &taken));
    EXPECT_EQ(taken, &pointers);
    int64_t first = 9, last = 9;
    EXPECT_NE(zul_int_map_first(&pointers, &first), nullptr);
    EXPECT_NE(zul_int_map_last(&pointers, &last), nullptr);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(zul_int_map_clear(&pointers));
    EXPECT_EQ(zul_int_map_first(&pointers, &first), nullptr);
    EXPECT_EQ(first, 0);
    zul_int_map_release(&pointers);
}

// The pool puts off the page records' part of the maps' frees. A map's pool
// must still end every step where a pool whose frees were made at once would
// be: the same statistics, and every item in the same slot of the same page,
// through reuse of the last freed slot, pages that become pristine, and
// empty pages given back beyond the retain count.
TEST_F(Map, RemovalsLeaveThePoolAsFreesMadeAtOnceWould) {
    zul_int_map map;
    ASSERT_TRUE(zul_int_map_init(&map, sizeof(int64_t), alignof(int64_t)));
    zul_pool &pool = map.map.pool;
    zul_pool mirror;
    // The mirror must have the same item size and alignment as the map's pool, or pages and slots
    // would not line up.
    ASSERT_TRUE(zul_pool_init(&mirror, pool.item_size, pool.alignment, 0));
    std::map<int64_t, void *> mirrored; // key -> its item in the mirror pool
    // Page (by age) and slot of an item.
    const auto place = [](const zul_pool &p, const void *item) {
        int age = 0;
        for (const zul_pool_page *page = p.pages; page; page = page->next, ++age) {
            uint64_t slot = 0;
            if (zul_page_contains(page, item) && zul_page_index(page, item, &slot)) return std::make_pair(age, slot);
        }
        return std::make_pair(-1, uint64_t{0});
    };
    const auto same_pools = [&](int step) {
        zul_pool_statistics a{}, b{};
        // This call has to come before the positions are compared, because it brings the page
        // records up to date.
        ASSERT_TRUE(zul_pool_stats(&pool, &a)); // applies what was put off
        ASSERT_TRUE(zul_pool_stats(&mirror, &b));
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "statistics after step " << step;
        for (const auto &[key, item] : mirrored) {
            // Goes back from the value to the item and from there to the node, which is the start
            // of the pool's slot. The mirror stores that same kind of address.
            const auto *node =
                static_cast<unsigned char *>(zul_int_map_find(&map, key)) - map.value_offset - map.map.item_offset;
            ASSERT_EQ(place(pool, node), place(mirror, item)) << "key " << key << " after step " << step;
        }
    };
    std::mt19937_64 rng(77);
    int64_t next_key = 0;
    const auto insert = [&] {
        // Keys must not repeat, since the mirror allocates on every call while the map would reuse
        // the item. At most 3,700 insertions happen, so the largest product is 3,699 * 7 = 25,893
        // and the modulus never takes effect.
        const int64_t key = next_key++ * 7 % 100003;
        ASSERT_NE(zul_int_map_get_or_insert(&map, key, nullptr), nullptr);
        mirrored[key] = zul_pool_alloc(&mirror, false, nullptr);
    };
    // Needs a non-empty mirror, because the size is used as a divisor. The entry is erased last,
    // since both removals still read it.
    const auto remove = [&] {
        auto it = mirrored.begin();
        std::advance(it, static_cast<long>(rng() % mirrored.size()));
        ASSERT_TRUE(zul_int_map_remove(&map, it->first));
        ASSERT_TRUE(zul_pool_free(&mirror, it->second));
        mirrored.erase(it);
    };
    for (int i = 0; i < 700; ++i) insert(); // three pages
    // Steps run in blocks of 50. The first block of every three only removes, as long as items
    // remain, and in the other two an insertion has 8 chances in 10. Steps 0 to 49 thus remove 50
    // of the 700 items.
    for (int step = 0; step < 3000; ++step) {
        // Runs of removals longer than a batch of put-off frees, and
        // insertions between them.
        if (mirrored.empty() || (step / 50 % 3 != 0 && rng() % 10 < 8))
            insert();
        else
            remove();
        // Comparing applies the frees that were put off, so doing it at every step would keep them
        // from piling up.
        if (step % 97 == 0) same_pools(step);
    }
    while (!mirrored.empty()) remove();
    same_pools(-1);
    zul_int_map_release(&map);
    zul_pool_release(&mirror);
}

TEST_F(Map, RandomOperationsMatchStdMap) {
    std::mt19937_64 rng(20240516);
    for (int round = 0; round < 4; ++round) {
        int failures = 0;
        zul_model::MapModel model([&](const std::string &what) {
            // Reports at most the first five differences of a round. The loop below stops after
            // the step that produced them, since later ones would only follow from it.
            if (++failures <= 5) ADD_FAILURE() << what;
        });
        // Small key ranges collide often; the extremes check signed order.
        const int64_t span = round % 2 ? 40 : 4000;
        for (int i = 0; i < 6000 && failures == 0; ++i) {
            // With a span of 40, the remainder is 0 to 80 and the key -40 to 40. The cast to
            // signed comes before the subtraction so that negative keys come out right.
            int64_t key = static_cast<int64_t>(rng() % (2 * span + 1)) - span;
            if (rng() % 50 == 0) key = rng() % 2 ? INT64_MIN : INT64_MAX;
            model.step(static_cast<uint8_t>(rng() % 10), key, rng() % 1000);
        }
    }
}

} // namespace
