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

} // namespace zul::detail
