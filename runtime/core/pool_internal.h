// What the pool offers the runtime's own containers beyond its public interface.
#pragma once

#include <zul/pool.h>

namespace zul::detail {

// zul_pool_free for an item whose page the caller remembered from
// zul_pool_alloc, without the binary search over the pages: in a large pool
// each step of that search reads another page record, a cache miss apiece. A
// page that is not the item's own falls back to the search and its errors.
bool pool_free_known(zul_pool *pool, zul_pool_page *page, void *item);

} // namespace zul::detail
