// The allocator: size classes, headers, zero-fill, resizing, refusal of
// foreign and repeated frees, the thread cache bound and owned copies.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>

#include "core/alloc_internal.h"
#include "core/internal.h"
#include "test_support.h"

namespace {

using zul::detail::alloc_block_info;

// Checks the allocator through its public calls and, beside them, through internal readers that
// show a block's class, kind and requested size, the length of the thread's and the shared free
// lists, and the count of blocks a walk still has live. A block is typically taken, inspected,
// freed and then looked at again, so the tests cover the bookkeeping as well as the returned
// pointers. The free lists, the walk switch and the last-error slot outlive a single test, so
// tests measure differences or drain a list first instead of assuming a fresh allocator.
class Alloc : public ::testing::Test {
    zul_test::CleanError clean_;
};

TEST_F(Alloc, SizesMapToClassesAndLargeBlocks) {
    struct Case {
        size_t size;
        uint16_t cls;
        uint16_t kind;
    };
    // Sizes 1 to 1024 round up to a multiple of 16, and the class is that multiple less one: 17
    // becomes 32, so class 1, and 1023 becomes 1024, so class 63. Size 0 shares class 0, and 1025
    // is the first size served as a large block, with 0xffff for its class.
    const Case cases[] = {{0, 0, 1},     {1, 0, 1},     {16, 0, 1},        {17, 1, 1},
                          {1023, 63, 1}, {1024, 63, 1}, {1025, 0xffff, 2}, {1 << 20, 0xffff, 2}};
    for (const Case &c : cases) {
        void *p = zul_malloc(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        const auto info = alloc_block_info(p);
        EXPECT_TRUE(info.valid);
        EXPECT_EQ(info.cls, c.cls) << c.size;
        EXPECT_EQ(info.kind, c.kind) << c.size;
        // The header keeps the size asked for, not the rounded one: 17 stays 17 in a 32-byte
        // block.
        EXPECT_EQ(info.size, c.size);
        std::memset(p, 0xab, c.size);
        zul_free(p);
        // Slabs are never returned, so a freed class block can be inspected.
        if (c.kind == 1) {
            EXPECT_FALSE(alloc_block_info(p).valid) << "a freed block keeps no tag";
        }
    }
    EXPECT_EQ(zul_last_error(), nullptr);
}

TEST_F(Alloc, CallocZeroFillsAndRefusesOverflow) {
    // One size is a class block and the other a large one. Each is filled with 0xff and freed
    // first, so that a recycled block handed out without clearing would show.
    for (size_t size : {size_t{40}, size_t{4000}}) {
        auto *dirty = static_cast<unsigned char *>(zul_malloc(size));
        std::memset(dirty, 0xff, size);
        zul_free(dirty);
        auto *clean = static_cast<unsigned char *>(zul_calloc(size / 8, 8));
        ASSERT_NE(clean, nullptr);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(clean[i], 0) << i;
        zul_free(clean);
    }
    // With a 64-bit size_t the product is 2^64, which wraps to 0; unchecked, the call would return
    // a tiny block for a huge request.
    EXPECT_EQ(zul_calloc(size_t{1} << 32, size_t{1} << 32), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.memory");
    void *empty = zul_calloc(0, 1000);
    EXPECT_NE(empty, nullptr);
    zul_free(empty);
    // Nothing is multiplied here: rounding this size up to a multiple of 16 is already enough to
    // wrap.
    EXPECT_EQ(zul_malloc(SIZE_MAX - 10), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
}

TEST_F(Alloc, ForeignAndRepeatedFreesAreRefusedAndHarmless) {
    void *block = zul_malloc(48);
    zul_free(block);
    // The first free removed the block's tag, so this one is refused. Were it accepted, the block
    // would be listed twice and the two allocations at the end could return the same pointer.
    zul_free(block);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);

    zul_clear_error();
    alignas(16) unsigned char stack[64] = {};
    // The pointer is 16-byte aligned, so alignment alone does not give it away, and the 32 zeroed
    // bytes before it keep a look at a header inside the array.
    zul_free(stack + 32);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);

    zul_clear_error();
    auto *foreign = static_cast<char *>(std::malloc(64));
    zul_free(foreign);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // A refused reallocation leaves the block with its owner, so std::free below is still right.
    EXPECT_EQ(zul_realloc(foreign, 10), nullptr);
    std::free(foreign);

    // The allocator is intact: the class still hands out distinct blocks.
    void *a = zul_malloc(48);
    void *b = zul_malloc(48);
    EXPECT_NE(a, b);
    zul_free(a);
    zul_free(b);
}

TEST_F(Alloc, ReallocKeepsOrMovesAsTheClassDecides) {
    auto *p = static_cast<char *>(zul_malloc(20));
    for (int i = 0; i < 20; ++i) p[i] = static_cast<char>(i);
    // 20 and 30 both fall in class 1 (17 to 32 bytes), so only the recorded size changes; 40 needs
    // class 2 and moves.
    EXPECT_EQ(zul_realloc(p, 30), p);
    EXPECT_EQ(alloc_block_info(p).size, 30u);
    auto *q = static_cast<char *>(zul_realloc(p, 40));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(q[i], static_cast<char>(i));

    auto *big = static_cast<char *>(zul_realloc(q, 5000)); // class to large
    ASSERT_NE(big, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(big[i], static_cast<char>(i));
    // The first 20 bytes keep their old pattern, so the last shrink can still check bytes that
    // have come through every move.
    for (int i = 20; i < 5000; ++i) big[i] = static_cast<char>(i * 7);
    auto *bigger = static_cast<char *>(zul_realloc(big, 300000)); // large to large
    ASSERT_NE(bigger, nullptr);
    for (int i = 20; i < 5000; ++i) ASSERT_EQ(bigger[i], static_cast<char>(i * 7));
    auto *small = static_cast<char *>(zul_realloc(bigger, 8)); // large to class
    for (int i = 0; i < 8; ++i) EXPECT_EQ(small[i], static_cast<char>(i));
    // Size 0 with a block frees it and returns null without an error, whereas a null block with
    // size 0, below, yields a real class 0 block.
    EXPECT_EQ(zul_realloc(small, 0), nullptr); // frees
    EXPECT_FALSE(alloc_block_info(small).valid);

    void *fresh = zul_realloc(nullptr, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(alloc_block_info(fresh).cls, 0u);
    zul_free(fresh);
    EXPECT_EQ(zul_last_error(), nullptr);
}

TEST_F(Alloc, ThreadCacheKeepsTheSixteenNewestAfterOverflow) {
    constexpr size_t kClass = 40; // 656-byte blocks, used by nothing else here
    const size_t size = (kClass + 1) * 16;
    std::vector<void *> blocks;
    // Take blocks until this thread's list for the class is empty.
    while (blocks.size() < 33 || zul::detail::alloc_cached_count(kClass) != 0) blocks.push_back(zul_malloc(size));
    for (size_t i = 0; i < 32; ++i) zul_free(blocks[i]);
    EXPECT_EQ(zul::detail::alloc_cached_count(kClass), 32u);
    // Read after the 32 frees, so that the difference below comes from the overflowing free alone.
    const uint32_t shared = zul::detail::alloc_shared_count(kClass);
    zul_free(blocks[32]);
    EXPECT_EQ(zul::detail::alloc_cached_count(kClass), 16u);
    // The 33rd free leaves 16 blocks in the thread's list and moves the other 17 to the shared
    // one.
    EXPECT_EQ(zul::detail::alloc_shared_count(kClass), shared + 17);
    // The most recently freed block comes back first.
    void *again = zul_malloc(size);
    EXPECT_EQ(again, blocks[32]);
    zul_free(again);
    // Starts at 33 because blocks 0 to 32 are already free, the last of them through again.
    for (size_t i = 33; i < blocks.size(); ++i) zul_free(blocks[i]);
}

TEST_F(Alloc, OwnedCopies) {
    const char bytes[] = {'a', '\0', 'b'};
    // The length decides, not the first NUL: three bytes are copied and a terminator is added as
    // the fourth.
    char *copy = zul_strndup(bytes, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, bytes, 3), 0);
    EXPECT_EQ(copy[3], '\0');
    EXPECT_STREQ(copy, "a"); // the embedded NUL ends the text early
    zul_free(copy);

    char *empty = zul_strndup(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    zul_free(empty);

    EXPECT_EQ(zul_strndup(nullptr, 1), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    // The terminator's extra byte would wrap SIZE_MAX to 0, so the refusal has to come before the
    // text is read.
    EXPECT_EQ(zul_strndup("x", SIZE_MAX), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    EXPECT_EQ(zul_memdup(nullptr, 2), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);

    void *dup = zul_memdup(bytes, 3);
    EXPECT_EQ(std::memcmp(dup, bytes, 3), 0);
    zul_free(dup);

    const zul_span none = zul_span_from_cstr(nullptr);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.len, 0u);
    EXPECT_EQ(zul_span_from_cstr("four").len, 4u);
}

// The walk switch fails only the chosen allocation, counts every one
// (reallocations that move included) and tracks its blocks wherever they are
// freed.
TEST_F(Alloc, WalkFailsTheChosenAllocationAndCountsItsBlocks) {
    using namespace zul::detail;
    void *before = zul_malloc(24); // made outside the walk, freed inside
    const int64_t live = alloc_walk_live();
    // The third allocation is to fail: small is the first, large the second, the 8-byte request
    // the third and the moving reallocation the fourth, hence the 4 that ends the walk.
    alloc_walk_begin(3);
    void *small = zul_malloc(24);
    void *large = zul_calloc(1, 5000);
    EXPECT_EQ(zul_malloc(8), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_NO_MEMORY);
    void *grown = zul_realloc(large, 9000);
    zul_free(before);
    EXPECT_EQ(alloc_walk_end(), 4u);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(grown, nullptr);
    // The two are small and grown, which took the place of large. Freeing before changes nothing
    // here, as it was made outside the walk.
    EXPECT_EQ(alloc_walk_live(), live + 2);
    zul_free(small);
    zul_free(grown);
    EXPECT_EQ(alloc_walk_live(), live);
    void *after = zul_malloc(24);
    EXPECT_TRUE(alloc_block_info(after).valid && alloc_block_info(after).kind == 1) << "class blocks again";
    zul_free(after);
}

TEST_F(Alloc, HooksAreFixedOnceMemoryWasTaken) {
    // Takes memory first, so the hooks are fixed even when this test runs alone.
    zul_free(zul_malloc(1));
    zul_alloc_hooks hooks{};
    ASSERT_TRUE(zul_get_alloc_hooks(&hooks));
    EXPECT_NE(hooks.allocate, nullptr);
    // Even the hooks already in use are refused.
    EXPECT_FALSE(zul_set_alloc_hooks(&hooks));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_STATE);
    hooks.release = nullptr;
    EXPECT_FALSE(zul_set_alloc_hooks(&hooks));
    // Both faults apply now, and the incomplete table is reported rather than the late call, so
    // the table is checked first.
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    EXPECT_FALSE(zul_get_alloc_hooks(nullptr));
}

#if ZUL_ASAN
// The allocator tells AddressSanitizer which bytes are live, so mistakes
// inside slab-carved blocks are caught like mistakes in system blocks.
using AllocDeathTest = Alloc;

TEST_F(AllocDeathTest, SanitizerSeesMisuseOfClassBlocks) {
    // The statement runs in a process of its own, so the damage stays out of the other tests;
    // volatile keeps the compiler from dropping the stray write.
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(zul_malloc(20));
            p[20] = 1; // past the requested size, inside the 32-byte class block
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(zul_malloc(64));
            zul_free(const_cast<char *>(p));
            p[0] = 1;
        },
        "use-after-poison");
    // A large block gives the same report for the first byte past its requested size.
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(zul_malloc(2000));
            p[2000] = 1;
        },
        "use-after-poison");
}
#endif

} // namespace
