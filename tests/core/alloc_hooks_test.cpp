// Replaced system functions: installed before the first allocation, and a
// large block that the system moves to a differently aligned address.
#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>

namespace {

// Hands out system blocks 8 bytes off a 16-byte boundary, then on one, in
// turn, so that a reallocation changes the alignment offset of the data.
struct Shifty {
    std::map<void *, std::pair<void *, size_t>> real; // returned -> (malloc's pointer, size)
    unsigned turn = 0;
    size_t allocations = 0;
};
Shifty g_shifty;

void *shift(void *raw, size_t size) {
    if (!raw) return nullptr;
    auto *p = static_cast<char *>(raw) + ((g_shifty.turn++ % 2) ? 16 : 8);
    g_shifty.real[p] = {raw, size};
    return p;
}

void *shifty_allocate(void *, size_t size) {
    ++g_shifty.allocations;
    return shift(std::malloc(size + 16), size);
}

void *shifty_reallocate(void *, void *block, size_t size) {
    // Like realloc: the bytes keep their offset from the start of the block.
    void *raw = std::malloc(size + 16);
    if (!raw) return nullptr;
    void *fresh = shift(raw, size);
    const auto [old_raw, old_size] = g_shifty.real[block];
    std::memcpy(fresh, block, old_size < size ? old_size : size);
    std::free(old_raw);
    g_shifty.real.erase(block);
    return fresh;
}

void shifty_release(void *, void *block) {
    std::free(g_shifty.real[block].first);
    g_shifty.real.erase(block);
}

TEST(AllocHooks, ReplacedBeforeFirstUseAndLargeBlocksSurviveRealignment) {
    const zul_alloc_hooks hooks{nullptr, shifty_allocate, shifty_reallocate, shifty_release};
    ASSERT_TRUE(zul_set_alloc_hooks(&hooks));

    auto *p = static_cast<unsigned char *>(zul_malloc(3000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int i = 0; i < 3000; ++i) p[i] = static_cast<unsigned char>(i * 31);
    for (size_t size : {6000u, 9000u, 20000u}) {
        p = static_cast<unsigned char *>(zul_realloc(p, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(i * 31)) << size << " " << i;
    }
    zul_free(p);
    EXPECT_GT(g_shifty.allocations, 0u);
    EXPECT_FALSE(zul_set_alloc_hooks(&hooks));
}

} // namespace
