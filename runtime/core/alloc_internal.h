// What the allocator tells its own tests about a block and the caches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zul::detail {

struct BlockInfo {
    bool valid;
    uint16_t cls;  // 0..63, or 0xffff for a large block
    uint16_t kind; // 1 class block, 2 large block
    uint64_t size; // the size last requested
};

BlockInfo alloc_block_info(const void *block);
// Blocks of a class on the calling thread's cache list (0 without a cache).
uint32_t alloc_cached_count(size_t cls);
// Blocks of a class on the shared free list, and slabs carved for it.
uint32_t alloc_shared_count(size_t cls);
uint32_t alloc_slab_count(size_t cls);

// For allocation-failure tests only. From alloc_walk_begin on, the calling
// thread's allocations are counted and the fail_at-th (1 the next, 0 none)
// fails with the no-memory record; the others are system blocks that
// LeakSanitizer sees one by one. alloc_walk_end stops and returns the count;
// alloc_walk_live is how many blocks made during walks are still held.
void alloc_walk_begin(uint64_t fail_at);
uint64_t alloc_walk_end();
int64_t alloc_walk_live();

} // namespace zul::detail
