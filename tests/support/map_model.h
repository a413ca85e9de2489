// Drives an ordered map and an integer-keyed map with a stream of operations
// and compares both with std::map after every step: contents, order, counts,
// the destroy calls, and the AVL invariants of the trees. Shared by the model
// test and the fuzz target, which differ only in where the operations come
// from and in how a mismatch is reported.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/map.h>

namespace zul_model {

// Each call to step applies one operation to a zul ordered map and a zul integer map, and mirrors
// its effect in one std::map per library map. The operation's own result is checked at once
// against what the model held before it, and verify then walks both trees and both maps from end
// to end. Destroy callbacks from either map append keys to one shared list, which expect_destroyed
// compares with the keys that should have gone and then empties. Mismatches go to the caller's
// fail function. The constructor must have set up both maps before the first step.
struct Item {
    int64_t key;
    uint64_t payload;
};

// The left side is a bare key and the right side a whole Item, so a lookup needs no Item built for
// it. The two comparisons give -1, 0 or 1 (3 against 5 is 0 - 1 = -1), where subtracting the keys
// could overflow at the ends of the int64_t range.
inline int32_t compare_item(const void *key, const void *item, void *) {
    const int64_t a = *static_cast<const int64_t *>(key);
    const int64_t b = static_cast<const Item *>(item)->key;
    return (a > b) - (a < b);
}

// Checks heights, balance and order below a node; returns the height, or -1
// after reporting a fault. in_order collects the nodes in ascending order.
inline int check_subtree(const zul_avl_node *n, std::vector<const zul_avl_node *> &in_order, int depth,
                         const std::function<void(const std::string &)> &fail) {
    if (!n) return 0;
    // Bounds the recursion if damaged links form a cycle or a long chain. An AVL tree this deep
    // would need many trillions of nodes, so a sound tree does not get here.
    if (depth > 64) {
        fail("tree deeper than any balanced tree of this size");
        return -1;
    }
    const int l = check_subtree(n->left, in_order, depth + 1, fail);
    // Appending the node between its two subtrees is what puts the list in ascending order.
    in_order.push_back(n);
    const int r = check_subtree(n->right, in_order, depth + 1, fail);
    // A fault below has already been reported, so it is passed up without judging this node by a
    // height that is not known.
    if (l < 0 || r < 0) return -1;
    // An empty subtree counts 0 and a leaf 1. With l = 2 and r = 1 the node must store height 3
    // and balance 1, since balance is left minus right.
    const int h = 1 + (l > r ? l : r);
    if (n->height != h) fail("stored height " + std::to_string(n->height) + " is not " + std::to_string(h));
    if (l - r > 1 || r - l > 1) fail("node out of balance");
    if (n->balance != l - r) fail("stored balance " + std::to_string(n->balance) + " is not " + std::to_string(l - r));
    // The computed height goes up, not the stored one, so a single wrong stored height is not
    // reported again at each ancestor.
    return h;
}

// If the fail function returns, the step carries on, so a map and its model may stay apart after a
// first mismatch and later steps may report it again.
class MapModel {
  public:
    using Fail = std::function<void(const std::string &)>;

    explicit MapModel(Fail fail) : fail_(std::move(fail)) {
        // The context given here is what on_destroy_item casts back to MapModel, as the ordered
        // map's set_destroy call takes none of its own. The object must therefore stay at one
        // address while the maps live.
        check(zul_ordered_map_init(&ordered_, sizeof(Item), alignof(Item), compare_item, this), "ordered init");
        check(zul_ordered_map_set_destroy(&ordered_, on_destroy_item), "ordered set_destroy");
        check(zul_int_map_init(&ints_, sizeof(uint64_t), alignof(uint64_t)), "int init");
        check(zul_int_map_set_destroy(&ints_, on_destroy_value, this), "int set_destroy");
    }
    ~MapModel() {
        // Destroy calls made during release can still use destroyed_ and the models, because
        // members are destroyed only after this body has run.
        zul_ordered_map_release(&ordered_);
        zul_int_map_release(&ints_);
        zul_clear_error();
    }
    // A copy would share the tree nodes with the original, release them a second time, and leave
    // callbacks pointing at the first object.
    MapModel(const MapModel &) = delete;
    MapModel &operator=(const MapModel &) = delete;

    // One operation on each map, chosen by op, then a full comparison.
    void step(uint8_t op, int64_t key, uint64_t value) {
        ordered_step(op, key, value);
        int_step(op, key, value);
        verify();
        // Some operations fail on purpose, so the error is cleared last, after the checks that
        // read it, and does not carry over into the next step.
        zul_clear_error();
    }

  private:
    // For calls that must succeed. The message takes in the library's last error, so it has to run
    // before another library call can change that.
    void check(bool ok, const std::string &what) {
        if (!ok) fail_(what + " (" + zul_error_message(zul_last_error()) + ")");
    }

    static void on_destroy_item(void *item, void *context) {
        auto *self = static_cast<MapModel *>(context);
        self->destroyed_.push_back(static_cast<Item *>(item)->key);
    }
    static void on_destroy_value(int64_t key, void *value, void *context) {
        auto *self = static_cast<MapModel *>(context);
        uint64_t v;
        std::memcpy(&v, value, sizeof v);
        // The model must still hold the old value when this runs, which is why int_step changes
        // the model only after the map call. Testing count first keeps operator[] from adding a
        // missing key to the model.
        if (self->ints_model_.count(key) && self->ints_model_[key] != v) self->fail_("destroyed value differs");
        self->destroyed_.push_back(key);
    }
    static bool init_item(void *item, const void *key, void *context) {
        const uint64_t payload = *static_cast<uint64_t *>(context);
        // A payload divisible by 7, such as 0 or 14, makes the callback refuse before it writes
        // anything to the item. The raised error is what ordered_step expects to find after the
        // emplace.
        if (payload % 7 == 0) {
            zul_raise_value();
            return false;
        }
        static_cast<Item *>(item)->key = *static_cast<const int64_t *>(key);
        static_cast<Item *>(item)->payload = payload;
        return true;
    }
    static bool init_value(int64_t, void *value, void *context) {
        const uint64_t payload = *static_cast<uint64_t *>(context);
        // Refuses the same payloads as init_item but raises no error, so int_step checks only for
        // a null result.
        if (payload % 7 == 0) return false;
        std::memcpy(value, &payload, sizeof payload);
        return true;
    }

    // Expects the destroy functions to have seen exactly these keys.
    void expect_destroyed(std::vector<int64_t> keys, const char *what) {
        // Both sides are sorted, so the order of destroy calls does not matter, but their number
        // does: a key destroyed twice makes the lists differ.
        std::sort(keys.begin(), keys.end());
        std::sort(destroyed_.begin(), destroyed_.end());
        if (keys != destroyed_) fail_(std::string("destroy calls after ") + what);
        // Emptied after a mismatch too, so that one wrong call is not reported again by the next
        // check.
        destroyed_.clear();
    }

    // The first six keys a seeking cursor should meet.
    static std::vector<int64_t> run_from(const std::map<int64_t, uint64_t> &model, int64_t key, bool forward) {
        std::vector<int64_t> keys;
        if (forward) {
            // Starts at the first key not below the sought one. With keys 2, 5 and 9, seeking 6
            // gives 9, and seeking 5 gives 5 and 9.
            for (auto it = model.lower_bound(key); it != model.end() && keys.size() < 6; ++it)
                keys.push_back(it->first);
        } else {
            // A reverse iterator reads the element before its base, so starting from upper_bound
            // gives the largest key not above the sought one. With keys 2, 5 and 9, seeking 6
            // gives 5 and 2.
            for (auto it = std::make_reverse_iterator(model.upper_bound(key)); it != model.rend() && keys.size() < 6;
                 ++it)
                keys.push_back(it->first);
        }
        return keys;
    }

    void ordered_step(uint8_t op, int64_t key, uint64_t value) {
        // Looked up before the map changes, so present and at describe the state the operation
        // started from. The cases that erase through at do so after their last read of it.
        const auto at = ordered_model_.find(key);
        const bool present = at != ordered_model_.end();
        switch (op % 10) {
        case 0: {
            const Item source{key, value};
            bool inserted = false;
            auto *item = static_cast<Item *>(zul_ordered_map_insert_copy(&ordered_, &key, &source, &inserted));
            check(item != nullptr, "insert_copy");
            if (!item) return;
            // The flag must be the opposite of present, so equal values are the mismatch.
            if (inserted == present) fail_("insert_copy inserted flag");
            if (!present) ordered_model_[key] = value;
            // An insert on an existing key must leave the old payload. If key 4 holds 10,
            // inserting 4 with 99 has to return the item with 10, and the model is left unchanged
            // to match.
            if (item->key != key || item->payload != ordered_model_[key]) fail_("insert_copy item");
            break;
        }
        case 1: {
            bool inserted = false;
            auto *item = static_cast<Item *>(
                zul_ordered_map_emplace(&ordered_, &key, init_item, &value, nullptr, nullptr, &inserted));
            // A refusal is expected only for an absent key; with the key present, a value of 14
            // must still return the existing item. The model is not touched, so verify would
            // notice a node left behind by the refused emplace.
            if (!present && value % 7 == 0) {
                if (item || zul_error_code(zul_last_error()) != ZUL_INVALID_VALUE) fail_("emplace refusal");
                return;
            }
            check(item != nullptr, "emplace");
            if (!item) return;
            if (inserted == present) fail_("emplace inserted flag");
            if (!present) ordered_model_[key] = value;
            if (item->key != key || item->payload != ordered_model_[key]) fail_("emplace item");
            break;
        }
        case 2:
            if (zul_ordered_map_remove(&ordered_, &key) != present) fail_("remove result");
            // Removing a present key must destroy exactly that item once, and removing an absent
            // one must destroy nothing.
            expect_destroyed(present ? std::vector<int64_t>{key} : std::vector<int64_t>{}, "remove");
            if (present) ordered_model_.erase(at);
            break;
        case 3: {
            Item out{};
            if (zul_ordered_map_take(&ordered_, &key, &out) != present) fail_("take result");
            if (present && (out.key != key || out.payload != at->second)) fail_("take copy");
            // The item has been handed to the caller in out, so the destroy function must not run
            // for it.
            expect_destroyed({}, "take");
            if (present) ordered_model_.erase(at);
            break;
        }
        case 4: {
            uint64_t out = 0;
            // Only the payload bytes are copied out. A destroy call made here would stay in
            // destroyed_ and show up as a mismatch at the int set check later in the same step.
            if (zul_ordered_map_take_part(&ordered_, &key, offsetof(Item, payload), sizeof out, &out) != present)
                fail_("take_part result");
            if (present && out != at->second) fail_("take_part copy");
            if (present) ordered_model_.erase(at);
            break;
        }
        case 5: {
            auto *item = static_cast<Item *>(zul_ordered_map_find(&ordered_, &key));
            if ((item != nullptr) != present || zul_ordered_map_contains(&ordered_, &key) != present) fail_("find");
            if (item && item->payload != at->second) fail_("find payload");
            break;
        }
        case 6: {
            auto *lower = static_cast<Item *>(zul_ordered_map_lower_bound(&ordered_, &key));
            auto *upper = static_cast<Item *>(zul_ordered_map_upper_bound(&ordered_, &key));
            const auto lo = ordered_model_.lower_bound(key);
            const auto up = ordered_model_.upper_bound(key);
            // A null result has to match the model's end. The keys are compared only when lower is
            // set, and by then the first test has shown that lo can be dereferenced.
            if ((lower == nullptr) != (lo == ordered_model_.end()) || (lower && lower->key != lo->first))
                fail_("lower bound");
            if ((upper == nullptr) != (up == ordered_model_.end()) || (upper && upper->key != up->first))
                fail_("upper bound");
            break;
        }
        case 7:
        case 8: {
            // A few steps of a seeking cursor, forwards or backwards.
            const bool forward = op % 10 == 7;
            zul_ordered_map_cursor cursor;
            check(forward ? zul_ordered_map_cursor_seek(&ordered_, &key, &cursor)
                          : zul_ordered_map_cursor_seek_reverse(&ordered_, &key, &cursor),
                  "cursor seek");
            const std::vector<int64_t> expected = run_from(ordered_model_, key, forward);
            std::vector<int64_t> seen;
            // The limit must equal the one in run_from, or the two lists would differ in length on
            // larger maps.
            while (seen.size() < 6)
                if (auto *item = static_cast<Item *>(zul_ordered_map_cursor_next(&cursor)))
                    seen.push_back(item->key);
                else
                    break;
            // The loop can stop after six items with more to come, so the cursor is ended
            // explicitly.
            zul_ordered_map_cursor_end(&cursor);
            if (seen != expected) fail_(forward ? "forward cursor" : "reverse cursor");
            break;
        }
        case 9:
            if (value % 16 != 0) break; // rare, so that maps grow
            {
                // The keys are gathered while the model still has them, since each one must then
                // appear once among the destroy calls.
                std::vector<int64_t> keys;
                for (const auto &kv : ordered_model_) keys.push_back(kv.first);
                check(zul_ordered_map_clear(&ordered_), "clear");
                expect_destroyed(keys, "clear");
                ordered_model_.clear();
            }
            break;
        }
    }

    void int_step(uint8_t op, int64_t key, uint64_t value) {
        const auto at = ints_model_.find(key);
        const bool present = at != ints_model_.end();
        switch (op % 10) {
        case 0: {
            bool inserted = false;
            auto *v = static_cast<uint64_t *>(zul_int_map_get_or_insert(&ints_, key, &inserted));
            check(v != nullptr, "get_or_insert");
            if (!v) return;
            if (inserted == present) fail_("get_or_insert flag");
            // No value is passed to this operation, so a new entry must read as zero, while an
            // existing one keeps its value.
            if (!present) ints_model_[key] = 0;
            if (*v != ints_model_[key]) fail_("get_or_insert value");
            break;
        }
        case 1: {
            bool inserted = false;
            auto *v = static_cast<uint64_t *>(zul_int_map_emplace(&ints_, key, init_value, &value, &inserted));
            if (!present && value % 7 == 0) {
                if (v) fail_("int emplace refusal");
                return;
            }
            check(v != nullptr, "int emplace");
            if (!v) return;
            if (!present) ints_model_[key] = value;
            if (*v != ints_model_[key]) fail_("int emplace value");
            break;
        }
        case 2:
            if (zul_int_map_remove(&ints_, key) != present) fail_("int remove result");
            expect_destroyed(present ? std::vector<int64_t>{key} : std::vector<int64_t>{}, "int remove");
            if (present) ints_model_.erase(at);
            break;
        case 3: {
            uint64_t out = 0;
            if (zul_int_map_take(&ints_, key, &out) != present) fail_("int take result");
            if (present && out != at->second) fail_("int take copy");
            if (present) ints_model_.erase(at);
            break;
        }
        case 4: {
            check(zul_int_map_set(&ints_, key, &value), "int set");
            // Setting an existing key must destroy the old value once. The model takes the new
            // value only afterwards, because on_destroy_value compares the destroyed value with
            // the model.
            expect_destroyed(present ? std::vector<int64_t>{key} : std::vector<int64_t>{}, "int set");
            ints_model_[key] = value;
            break;
        }
        case 5: {
            auto *v = static_cast<uint64_t *>(zul_int_map_find(&ints_, key));
            if ((v != nullptr) != present || (v && *v != at->second)) fail_("int find");
            break;
        }
        case 6: {
            // Starting at 1 shows whether the call writes the key when there is no bound, as 0 is
            // expected then.
            int64_t lower_key = 1, upper_key = 1;
            auto *lower = zul_int_map_lower_bound(&ints_, key, &lower_key);
            auto *upper = zul_int_map_upper_bound(&ints_, key, &upper_key);
            const auto lo = ints_model_.lower_bound(key);
            const auto up = ints_model_.upper_bound(key);
            if ((lower == nullptr) != (lo == ints_model_.end()) || lower_key != (lower ? lo->first : 0))
                fail_("int lower bound");
            if ((upper == nullptr) != (up == ints_model_.end()) || upper_key != (upper ? up->first : 0))
                fail_("int upper bound");
            break;
        }
        case 7:
        case 8: {
            const bool forward = op % 10 == 7;
            // The integer map uses the ordered map's cursor type, with its own functions to seek
            // and advance it.
            zul_ordered_map_cursor cursor;
            check(forward ? zul_int_map_cursor_seek(&ints_, key, &cursor)
                          : zul_int_map_cursor_seek_reverse(&ints_, key, &cursor),
                  "int cursor seek");
            const std::vector<int64_t> expected = run_from(ints_model_, key, forward);
            std::vector<int64_t> seen;
            int64_t k = 0;
            while (seen.size() < 6 && zul_int_map_cursor_next(&cursor, &k)) seen.push_back(k);
            zul_int_map_cursor_end(&cursor);
            if (seen != expected) fail_(forward ? "int forward cursor" : "int reverse cursor");
            break;
        }
        case 9:
            // The same test on the same value as in ordered_step, so both maps are cleared in the
            // same step.
            if (value % 16 != 0) break;
            {
                std::vector<int64_t> keys;
                for (const auto &kv : ints_model_) keys.push_back(kv.first);
                check(zul_int_map_clear(&ints_), "int clear");
                expect_destroyed(keys, "int clear");
                ints_model_.clear();
            }
            break;
        }
    }

    void check_tree(const zul_avl_tree &tree, uint64_t expected, const char *what) {
        std::vector<const zul_avl_node *> nodes;
        check_subtree(tree.root, nodes, 0, [&](const std::string &m) { fail_(std::string(what) + ": " + m); });
        // The stored count and the number of nodes reached must both match the model. The order of
        // keys is not tested here but by the walks in verify.
        if (tree.count != expected || nodes.size() != expected) fail_(std::string(what) + ": count");
    }

    void verify() {
        check_tree(ordered_.tree, ordered_model_.size(), "ordered tree");
        check_tree(ints_.map.tree, ints_model_.size(), "int tree");
        if (zul_ordered_map_count(&ordered_) != ordered_model_.size()) fail_("ordered count");
        if (zul_int_map_count(&ints_) != ints_model_.size()) fail_("int count");

        // Whole walks in both directions against the model.
        std::vector<std::pair<int64_t, uint64_t>> want(ordered_model_.begin(), ordered_model_.end()), got;
        zul_ordered_map_cursor cursor;
        check(zul_ordered_map_cursor_begin(&ordered_, &cursor), "begin");
        while (auto *item = static_cast<Item *>(zul_ordered_map_cursor_next(&cursor)))
            got.emplace_back(item->key, item->payload);
        if (got != want) fail_("ordered contents");
        got.clear();
        check(zul_ordered_map_cursor_begin_reverse(&ordered_, &cursor), "begin_reverse");
        while (auto *item = static_cast<Item *>(zul_ordered_map_cursor_next(&cursor)))
            got.emplace_back(item->key, item->payload);
        // Turned round so that the backward walk can be compared with the same ascending list.
        std::reverse(got.begin(), got.end());
        if (got != want) fail_("ordered contents, reversed");

        std::vector<std::pair<int64_t, uint64_t>> want_ints(ints_model_.begin(), ints_model_.end()), got_ints;
        // The forward walk uses for_each, with got_ints passed as the context because the callback
        // captures nothing. The backward walk below uses a cursor, so both ways of iterating are
        // covered.
        zul_int_map_for_each(
            &ints_,
            [](int64_t k, void *v, void *context) {
                uint64_t value;
                std::memcpy(&value, v, sizeof value);
                static_cast<decltype(got_ints) *>(context)->emplace_back(k, value);
                return true;
            },
            &got_ints);
        if (got_ints != want_ints) fail_("int contents");
        got_ints.clear();
        check(zul_int_map_cursor_begin_reverse(&ints_, &cursor), "int begin_reverse");
        int64_t k = 0;
        while (auto *v = static_cast<uint64_t *>(zul_int_map_cursor_next(&cursor, &k))) got_ints.emplace_back(k, *v);
        std::reverse(got_ints.begin(), got_ints.end());
        if (got_ints != want_ints) fail_("int contents, reversed");
    }

    Fail fail_;
    // Neither map has an initializer here; the init calls in the constructor's body set them up,
    // after fail_ is ready to report a failure.
    zul_ordered_map ordered_;
    zul_int_map ints_;
    std::map<int64_t, uint64_t> ordered_model_, ints_model_;
    // Shared by both maps, so keys left over from one would be counted against the other's next
    // check.
    std::vector<int64_t> destroyed_;
};

} // namespace zul_model
