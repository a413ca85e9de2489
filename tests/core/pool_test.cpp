// Fixed-size pools and pages: geometry, slot reuse, page give-back, mark and
// sweep, visits that refuse changes, and the refusal of bad frees.
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/pool.h>

#include "test_support.h"

namespace {

class Pool : public ::testing::Test {
  protected:
    // Clears the error at the end, so a later check cannot pass on an error left over from an
    // earlier call. Call it straight after the failing operation.
    void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
        const zul_error *e = zul_last_error();
        EXPECT_EQ(zul_error_code(e), code) << zul_test::describe_last_error();
        EXPECT_EQ(zul_error_reason(e), reason);
        EXPECT_STREQ(zul_error_domain(e), "zul.pool");
        EXPECT_STREQ(zul_error_operation(e), operation);
        EXPECT_STREQ(zul_error_message(e), message);
        zul_clear_error();
    }
    zul_test::CleanError clean_;
};

TEST_F(Pool, GeometryAndInitErrors) {
    struct Case {
        size_t size, alignment, capacity;
        uint64_t page_capacity, stride;
    };
    // The stride is the item size rounded up to the alignment, so 1000 at 16 becomes 1008.
    // Capacity 0 lets the pool choose the slots per page: 256 for small items, fewer for larger
    // ones, and still one when an item is 100000 bytes. A non-zero capacity is used as given.
    const Case cases[] = {
        {24, 8, 0, 256, 24}, {100000, 16, 0, 1, 100000}, {1000, 16, 0, 65, 1008}, {1, 1, 0, 256, 1}, {24, 8, 3, 3, 24}};
    for (const Case &c : cases) {
        zul_pool pool;
        ASSERT_TRUE(zul_pool_init(&pool, c.size, c.alignment, c.capacity));
        zul_pool_statistics s{};
        ASSERT_TRUE(zul_pool_stats(&pool, &s));
        EXPECT_EQ(s.page_capacity, c.page_capacity) << c.size;
        EXPECT_EQ(s.stride, c.stride) << c.size;
        zul_pool_release(&pool);
    }
    zul_pool pool;
    EXPECT_FALSE(zul_pool_init(&pool, 0, 8, 0));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_ITEM_SIZE, "pool.init", "item size must be non-zero.");
    EXPECT_FALSE(zul_pool_init(&pool, 8, 12, 0));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_ALIGNMENT, "pool.init", "alignment must be a power of two.");
    // Zero is refused here, while zul_pool_init takes zero as a request for an automatic capacity.
    EXPECT_FALSE(zul_pool_init_capacity(&pool, 8, 8, 0));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_CAPACITY, "pool.init", "page capacity must be between one and 256.");
    EXPECT_FALSE(zul_pool_init(&pool, 8, 8, 257));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_CAPACITY, "pool.init", "page capacity must be between one and 256.");
    zul_pool_page page;
    EXPECT_FALSE(zul_page_init(&page, 8, 8, 0));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_CAPACITY, "page.init", "page capacity must be between one and 256.");
    // SIZE_MAX cannot be rounded up to a multiple of 16 without overflowing, so this is a range
    // error and not a bad argument.
    EXPECT_FALSE(zul_page_init(&page, SIZE_MAX, 16, 1));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
}

TEST_F(Pool, PageReusesTheLastFreedSlotAndBecomesPristineWhenEmpty) {
    zul_pool_page page;
    ASSERT_TRUE(zul_page_init(&page, 10, 8, 4));
    void *a = zul_page_alloc(&page);
    void *b = zul_page_alloc(&page);
    void *c = zul_page_alloc(&page);
    // Ten bytes at alignment 8 take a stride of 16, and fresh slots are handed out in address
    // order.
    EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_TRUE(zul_page_free(&page, b));
    EXPECT_EQ(zul_page_alloc(&page), b) << "last freed, first reused";
    // b took back its old slot, so this call takes the fourth and last one, index 3. The next
    // allocation finds the page full.
    void *d = zul_page_alloc(&page);
    EXPECT_EQ(zul_page_alloc(&page), nullptr);
    expect_error(ZUL_NO_CAPACITY, ZUL_POOL_FULL, "page.alloc", "memory pool page is full.");

    uint64_t index = 0;
    EXPECT_TRUE(zul_page_index(&page, c, &index));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(zul_page_slot(&page, 3), d);
    // A pointer into the middle of a live slot is refused; only the exact start of a slot
    // identifies it.
    EXPECT_FALSE(zul_page_free(&page, static_cast<char *>(c) + 1));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "page.free",
                 "pointer does not identify a slot in this memory pool page.");
    EXPECT_FALSE(zul_page_free_at(&page, 4));
    expect_error(ZUL_OUT_OF_RANGE, ZUL_POOL_INDEX_RANGE, "page.free_at", "memory pool slot index is out of range.");

    // The page still has three live slots, so the second free of c is recognised as a free slot.
    // Once a page is empty it resets, and the same mistake is reported as a foreign pointer, as
    // shown below.
    EXPECT_TRUE(zul_page_free(&page, c));
    EXPECT_FALSE(zul_page_free(&page, c));
    expect_error(ZUL_INVALID_STATE, ZUL_POOL_NOT_ALLOCATED, "page.free", "memory pool slot is not allocated.");
    for (void *p : {a, b, d}) EXPECT_TRUE(zul_page_free(&page, p));
    zul_page_statistics s{};
    zul_page_stats(&page, &s);
    EXPECT_EQ(s.live, 0u);
    // Four slots were freed, yet the free stack is empty: releasing the last live slot resets the
    // page and discards the recorded slots.
    EXPECT_EQ(s.stack_size, 0u);
    EXPECT_EQ(zul_page_alloc(&page), a) << "a pristine page starts again at slot 0";
    EXPECT_FALSE(zul_page_free(&page, b)) << "beyond the high-water index after the reset";
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "page.free",
                 "pointer does not identify a slot in this memory pool page.");
    zul_page_release(&page);
}

TEST_F(Pool, FreeingTwoFullPagesKeepsOneByDefault) {
    zul_pool pool;
    // Eight slots per page make the 16 items fill exactly two pages, so freeing everything leaves
    // two empty pages, of which one is kept and the other given back.
    ASSERT_TRUE(zul_pool_init(&pool, 32, 16, 8));
    std::vector<void *> items;
    for (int i = 0; i < 16; ++i) items.push_back(zul_pool_alloc(&pool, true, nullptr));
    zul_pool_statistics s{};
    zul_pool_stats(&pool, &s);
    EXPECT_EQ(s.pages, 2u);
    EXPECT_EQ(s.live, 16u);
    EXPECT_EQ(s.total_slots, 16u);
    for (void *p : items) EXPECT_TRUE(zul_pool_free(&pool, p));
    zul_pool_stats(&pool, &s);
    EXPECT_EQ(s.pages, 1u);
    EXPECT_EQ(s.empty_pages, 1u);
    EXPECT_EQ(s.peak, 16u);
    EXPECT_EQ(s.allocations, 16u);
    EXPECT_EQ(s.frees, 16u);

    // A double free: refused by the page while it lives, by the pool once
    // the page was given back.
    EXPECT_FALSE(zul_pool_free(&pool, items[0]));
    const zul_error *e = zul_last_error();
    // Only the code is checked, because which of the two refusals occurs depends on which page was
    // kept.
    EXPECT_TRUE(zul_error_code(e) == ZUL_INVALID_ARGUMENT) << zul_test::describe_last_error();
    zul_clear_error();
    int outside = 0;
    EXPECT_FALSE(zul_pool_free(&pool, &outside));
    expect_error(ZUL_INVALID_ARGUMENT, ZUL_POOL_FOREIGN, "pool.free",
                 "pointer does not belong to this fixed-size memory pool.");
    // Lowering the limit takes effect at once, and the result counts the one empty page that was
    // given back.
    EXPECT_EQ(zul_pool_set_retain(&pool, 0), 1u);
    zul_pool_release(&pool);
}

TEST_F(Pool, ManyPagesAreFoundByAddress) {
    zul_pool *pool = zul_pool_new(48, 16, 4);
    ASSERT_NE(pool, nullptr);
    std::vector<void *> items;
    // Four slots per page spread 400 items over 100 pages, so each free and contains call has to
    // find the right page from the address alone.
    for (int i = 0; i < 400; ++i) {
        auto *p = static_cast<int *>(zul_pool_alloc(pool, false, nullptr));
        *p = i;
        items.push_back(p);
    }
    std::set<void *> distinct(items.begin(), items.end());
    EXPECT_EQ(distinct.size(), items.size());
    // Freeing every second item leaves live neighbours around the freed slots. The values checked
    // below show that freeing does not disturb them.
    for (size_t i = 0; i < items.size(); i += 2) EXPECT_TRUE(zul_pool_free(pool, items[i]));
    for (size_t i = 1; i < items.size(); i += 2) {
        EXPECT_TRUE(zul_pool_contains(pool, items[i]));
        EXPECT_EQ(*static_cast<int *>(items[i]), static_cast<int>(i));
    }
    EXPECT_FALSE(zul_pool_contains(pool, items[0]));
    // The reset reports the 200 items still live and keeps one page for reuse.
    EXPECT_EQ(zul_pool_reset(pool), 200u);
    zul_pool_statistics s{};
    zul_pool_stats(pool, &s);
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.pages, 1u);
    zul_pool_destroy(pool);
}

TEST_F(Pool, SweepFreesTheUnmarked) {
    zul_pool pool;
    ASSERT_TRUE(zul_pool_init(&pool, 16, 16, 16));
    std::vector<void *> items;
    for (int i = 0; i < 30; ++i) items.push_back(zul_pool_alloc(&pool, false, nullptr));
    // Marks items 0, 3, up to 27, which is 10 of the 30, so the sweep frees the other 20. It
    // clears the marks of the survivors, which is why a second sweep without new marks frees those
    // 10 as well.
    for (size_t i = 0; i < items.size(); i += 3) EXPECT_TRUE(zul_pool_mark(&pool, items[i]));
    EXPECT_EQ(zul_pool_sweep(&pool), 20u);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(zul_pool_contains(&pool, items[i]), i % 3 == 0) << i;
    EXPECT_EQ(zul_pool_sweep(&pool), 10u) << "marks of survivors were cleared";
    for (int i = 0; i < 5; ++i) zul_pool_mark(&pool, zul_pool_alloc(&pool, false, nullptr));
    // This sixth item stays unmarked. zul_pool_free_marked works the other way round from a sweep:
    // it frees the five marked items and leaves this one to the release.
    zul_pool_alloc(&pool, false, nullptr);
    EXPECT_EQ(zul_pool_free_marked(&pool), 5u);
    zul_pool_release(&pool);
}

// Context shared between the test and its callback. tried limits the forbidden calls to the first
// item, so the remaining steps only record indexes.
struct VisitState {
    zul_pool *pool;
    std::vector<uint64_t> indexes;
    bool tried = false;
};

// Tries each forbidden operation from inside a running visit. The page is also called directly,
// past the pool, because it refuses changes with a message of its own. The nested visit passes
// this same callback and must be refused before calling it, or the recorded indexes would hold
// extra entries.
bool visitor(void *item, uint64_t index, void *context) {
    auto *v = static_cast<VisitState *>(context);
    v->indexes.push_back(index);
    if (!v->tried) {
        v->tried = true;
        EXPECT_EQ(zul_pool_alloc(v->pool, false, nullptr), nullptr);
        EXPECT_STREQ(zul_error_message(zul_last_error()), "memory pool allocation set cannot change during a visit.");
        EXPECT_FALSE(zul_pool_free(v->pool, item));
        EXPECT_STREQ(zul_error_operation(zul_last_error()), "pool.free");
        EXPECT_FALSE(zul_page_free(v->pool->pages, item));
        EXPECT_STREQ(zul_error_message(zul_last_error()),
                     "memory pool page allocation set cannot change during a visit.");
        EXPECT_EQ(zul_pool_visit(v->pool, visitor, v), 0u);
        EXPECT_STREQ(zul_error_message(zul_last_error()), "memory pool is already being visited.");
        EXPECT_TRUE(zul_pool_mark(v->pool, item)) << "marking stays allowed";
        zul_clear_error();
    }
    // Index 4 gives false and ends the visit, but that item has already been visited and is
    // counted, hence the result of 5.
    return index < 4;
}

TEST_F(Pool, VisitsAreStableAndRefuseChanges) {
    zul_pool pool;
    ASSERT_TRUE(zul_pool_init(&pool, 8, 8, 4));
    // Ten items in pages of four need three pages. The expected indexes 0 to 4 go past the first
    // page, so numbering does not start again on each page.
    for (int i = 0; i < 10; ++i) zul_pool_alloc(&pool, false, nullptr);
    VisitState state{&pool, {}, false};
    EXPECT_EQ(zul_pool_visit(&pool, visitor, &state), 5u) << "a false result stops the visit";
    EXPECT_EQ(state.indexes, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(zul_pool_visit(&pool, nullptr, nullptr), 0u);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    EXPECT_NE(zul_pool_alloc(&pool, false, nullptr), nullptr) << "changes allowed again after the visit";
    zul_pool_release(&pool);
}

TEST_F(Pool, NullAndBrokenRecordsAreRefused) {
    EXPECT_EQ(zul_pool_alloc(nullptr, false, nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // A zeroed record that was never initialised is a state error, unlike a null pointer, which is
    // an argument error. Reading its statistics still succeeds and gives zeros.
    zul_pool never{};
    EXPECT_EQ(zul_pool_alloc(&never, false, nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    zul_pool_statistics s{};
    EXPECT_TRUE(zul_pool_stats(&never, &s));
    EXPECT_EQ(s.item_size, 0u);
    // Releasing or destroying null is accepted, so cleanup code needs no check of its own.
    zul_pool_release(nullptr);
    zul_page_destroy(nullptr);
}

} // namespace
