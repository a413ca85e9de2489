// One document read from several threads at once, and one value retained and
// released from several threads (also run under ThreadSanitizer).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/json.h>
#include <zul/value.h>

namespace {

// Drives the value API from four threads per test and joins them all before the final checks.
// Trees are built on the main thread first, so the workers meet only finished values. In the first
// test the workers borrow pointers and share one atomic counter. In the others they work on
// retained references, which must balance exactly for the memory to go once and only once.
TEST(ValueMt, ManyReadersOfOneDocument) {
    std::string text = "{\"commands\":{";
    // The comma goes before every member but the first: i = 0 adds "c0":{"target":"t0"}, i = 1
    // adds ,"c1":{"target":"t1"}.
    for (int i = 0; i < 200; ++i)
        text += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":{\"target\":\"t" + std::to_string(i) + "\"}";
    text += "}}";
    zul_value *root = zul_doc_parse_default(zul_span{text.data(), text.size()});
    ASSERT_NE(root, nullptr);
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // Nothing is retained here, so root has to stay alive until the join.
            const zul_value *commands = zul_value_get(root, zul_span{"commands", 8});
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < 200; ++i) {
                    const std::string name = "c" + std::to_string(i);
                    const zul_value *entry = zul_value_get(commands, zul_span{name.data(), name.size()});
                    zul_span target{};
                    // A failed lookup or a wrong text adds nothing, so a single miss leaves the
                    // total below 4 * 20 * 200 = 16000.
                    if (zul_value_string(zul_value_get(entry, zul_span{"target", 6}), &target) &&
                        std::string(target.data, target.len) == "t" + std::to_string(i))
                        found.fetch_add(1);
                }
        });
    for (auto &t : readers) t.join();
    EXPECT_EQ(found.load(), 4 * 20 * 200);
    zul_doc_free(root);
}

TEST(ValueMt, RetainAndReleaseFromManyThreads) {
    zul_value *shared = zul_value_new_array();
    zul_value *item = zul_value_new_string("x", 1);
    ASSERT_TRUE(zul_array_push(shared, item));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The main thread keeps its own reference throughout, so no release in this loop can
            // be the last.
            for (int i = 0; i < 5000; ++i) {
                zul_value *mine = zul_value_retain(shared);
                EXPECT_EQ(zul_value_count(mine), 1u);
                zul_value_release(mine);
            }
        });
    for (auto &t : threads) t.join();
    zul_value_release(item);
    zul_value_release(shared); // the last reference: LeakSanitizer checks the tree is gone
    EXPECT_EQ(zul_last_error(), nullptr);
}

} // namespace

// Members of one document held by several threads outlive its root, and the
// last of them to go, on whichever thread, gives the document's memory back.
TEST(ValueMt, DocumentMembersReleasedOnManyThreads) {
    std::string text = "[";
    for (int i = 0; i < 64; ++i) text += (i ? ",\"item " : "\"item ") + std::to_string(i) + "\"";
    text += "]";
    zul_value *root = zul_doc_parse_default(zul_span{text.data(), text.size()});
    ASSERT_NE(root, nullptr);
    std::vector<zul_value *> held;
    // zul_value_at only lends the member; the retain is what carries it past the free of root.
    for (uint64_t i = 0; i < 64; ++i) held.push_back(zul_value_retain(zul_value_at(root, i)));
    zul_doc_free(root);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread 1 takes 1, 5, 9 up to 61, so the strides never overlap and each reference is
            // released once.
            for (int i = t; i < 64; i += 4) {
                zul_span s{};
                EXPECT_TRUE(zul_value_string(held[static_cast<size_t>(i)], &s));
                // Compare before the release, which may free the bytes s points to.
                EXPECT_EQ(std::string(s.data, s.len), "item " + std::to_string(i));
                zul_value_release(held[static_cast<size_t>(i)]);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(zul_last_error(), nullptr);
}
