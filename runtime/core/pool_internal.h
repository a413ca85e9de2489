// What the pool offers the runtime's own containers beyond its public interface.
#pragma once

#include <zul/pool.h>

namespace zul::detail {

// Frees an item of a checked pool that the caller knows to be allocated (a
// map's node, just unlinked), with its page as zul_pool_alloc reported it.
// The pool's counts change at once; the page's own record is written later,
// with a batch of others, by the next pool operation that looks at pages (or
// when the batch is full): in a large pool each page record is a cache miss,
// and a batch takes its misses together. A page that is not the item's own
// is found then by the search over the pages.
void pool_free_deferred(zul_pool *pool, zul_pool_page *page, void *item);

// Applies the deferred frees now.
void pool_settle(zul_pool *pool);

} // namespace zul::detail
