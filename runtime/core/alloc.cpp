// The runtime allocator: 64 size classes of 16-byte steps carved from slabs
// that are never returned, a per-thread cache in front of per-class free
// lists, and system blocks for requests above 1024 bytes. Every block has a
// tagged 32-byte header so that foreign and repeated frees are refused.
#include <cstdlib>
#include <cstring>

#include <zul/memory.h>

#include "alloc_internal.h"
#include "internal.h"
#include "prim.h"

using zul::detail::asan_poison;
using zul::detail::asan_unpoison;
using zul::detail::atomic;
using zul::detail::SpinGuard;

namespace {

constexpr size_t kClasses = 64;
constexpr size_t kStep = 16;
constexpr size_t kMaxClassSize = kClasses * kStep; // 1024
constexpr size_t kHeaderSize = 32;
constexpr size_t kSlack = 47; // 16-byte alignment plus a 32-byte header
constexpr uint16_t kLargeClass = 0xffff;
constexpr uint16_t kKindClass = 1;
constexpr uint16_t kKindLarge = 2;
constexpr uint32_t kRefillBatch = 16;
constexpr uint32_t kCacheLimit = 32;
constexpr uint32_t kCacheKeep = 16;

constexpr uint32_t tag_of(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}
// "MEMZ" in memory order on a little-endian machine.
constexpr uint32_t kTag = tag_of("MEMZ");

struct Header {
    uint32_t tag;
    uint16_t cls;
    uint16_t kind;
    uint64_t size;
    uint64_t system;
    uint64_t walk; // kWalkMark on a block made during an allocation walk
};
static_assert(sizeof(Header) == kHeaderSize);

struct SlabHeader {
    SlabHeader *next;
    void *system;
    uint16_t cls;
    uint16_t zero;
    uint32_t count;
    uint64_t reserved;
};
static_assert(sizeof(SlabHeader) == kHeaderSize);

constexpr size_t class_size(size_t cls) { return (cls + 1) * kStep; }

constexpr uint32_t blocks_per_slab(size_t cls) {
    const size_t count = 4096 / (class_size(cls) + kHeaderSize);
    return static_cast<uint32_t>(count < 8 ? 8 : count);
}
static_assert(blocks_per_slab(0) == 85 && blocks_per_slab(1) == 64 && blocks_per_slab(3) == 42 &&
              blocks_per_slab(7) == 25 && blocks_per_slab(15) == 14 && blocks_per_slab(29) == 8);

struct alignas(64) ClassList {
    zul_spinlock lock;
    uint32_t count;
    uint32_t slabs;
    void *head;
};

// A class's head and count share one cache line, so the hot path touches one.
struct CacheList {
    void *head;
    uint16_t count;
};

struct ThreadCache {
    CacheList lists[kClasses];
};

struct Hooks {
    zul_spinlock lock;
    bool used;
    zul_alloc_hooks table;
};

void *default_allocate(void *, size_t size) { return std::malloc(size); }
void *default_reallocate(void *, void *block, size_t size) { return std::realloc(block, size); }
void default_release(void *, void *block) { std::free(block); }

constinit Hooks g_hooks{{}, false, {nullptr, default_allocate, default_reallocate, default_release}};
constinit zul_once g_table_once{};
constinit uint8_t g_size_class[kMaxClassSize + 1]{};
constinit ClassList g_classes[kClasses]{};
constinit zul_spinlock g_slab_lock{};
constinit SlabHeader *g_slabs = nullptr;

// ---- Allocation walks (tests only) ---------------------------------------------
// While a walk runs on a thread, each of its allocations is counted, the one
// chosen fails, and the others are system blocks marked in their header, so
// that LeakSanitizer sees every one and a free anywhere is counted back.

constexpr uint64_t kWalkMark = tag_of("WALK");

// One walk at a time, on the thread that began it. The walk is a global
// with its thread's id rather than a thread_local: this Windows tool chain
// emulates thread_local through a threads library of its own, some 26 KiB in
// every program, and a walk is a test's affair.
struct Walk {
    bool active;
    uint64_t thread;
    uint64_t count;
    uint64_t fail_at; // 0: none fails
};
constinit Walk g_walk{};
constinit int64_t g_walk_live = 0;

bool walking() {
    return atomic(g_walk.active).load(std::memory_order_relaxed) && g_walk.thread == zul::detail::prim::thread_id();
}

// Counts one allocation; true when it is the one that fails.
bool walk_fails() {
    if (++g_walk.count != g_walk.fail_at) return false;
    zul_raise_no_memory();
    return true;
}

// ---- System functions -------------------------------------------------------

void *system_allocate(size_t size) {
    void *(*fn)(void *, size_t);
    void *context;
    {
        SpinGuard guard(g_hooks.lock);
        fn = g_hooks.table.allocate;
        context = g_hooks.table.context;
        g_hooks.used = true;
    }
    return fn(context, size);
}

void *system_reallocate(void *block, size_t size) {
    void *(*fn)(void *, void *, size_t);
    void *context;
    {
        SpinGuard guard(g_hooks.lock);
        fn = g_hooks.table.reallocate;
        context = g_hooks.table.context;
        g_hooks.used = true;
    }
    return fn(context, block, size);
}

void system_release(void *block) {
    void (*fn)(void *, void *);
    void *context;
    {
        SpinGuard guard(g_hooks.lock);
        fn = g_hooks.table.release;
        context = g_hooks.table.context;
    }
    fn(context, block);
}

// ---- Raw access to headers and links ------------------------------------------
// Headers and the links of free blocks stay poisoned for AddressSanitizer, so
// only these functions touch them. They also read the would-be header of a
// foreign pointer, which is how a foreign free is told apart.

ZUL_NO_SANITIZE_ADDRESS Header read_header(const void *block) {
    const auto *h = reinterpret_cast<const volatile Header *>(static_cast<const char *>(block) - kHeaderSize);
    return Header{h->tag, h->cls, h->kind, h->size, h->system, 0};
}

// Only large blocks can carry the walk mark, so only they read it.
ZUL_NO_SANITIZE_ADDRESS uint64_t walk_mark(const void *block) {
    return reinterpret_cast<const Header *>(static_cast<const char *>(block) - kHeaderSize)->walk;
}

ZUL_NO_SANITIZE_ADDRESS void write_header(void *block, uint16_t cls, uint16_t kind, uint64_t size, uint64_t system,
                                          uint64_t walk = 0) {
    auto *h = reinterpret_cast<Header *>(static_cast<char *>(block) - kHeaderSize);
    *h = Header{kTag, cls, kind, size, system, walk};
}

// A carved class block keeps its class, kind and system word for good; handing
// it out again only needs the tag and the requested size.
ZUL_NO_SANITIZE_ADDRESS void reissue(void *block, uint64_t size) {
    auto *h = reinterpret_cast<Header *>(static_cast<char *>(block) - kHeaderSize);
    h->tag = kTag;
    h->size = size;
}

ZUL_NO_SANITIZE_ADDRESS void set_size(void *block, uint64_t size) {
    reinterpret_cast<Header *>(static_cast<char *>(block) - kHeaderSize)->size = size;
}

ZUL_NO_SANITIZE_ADDRESS void clear_tag(void *block) {
    reinterpret_cast<Header *>(static_cast<char *>(block) - kHeaderSize)->tag = 0;
}

ZUL_NO_SANITIZE_ADDRESS void *next_of(void *block) { return *static_cast<void **>(block); }
ZUL_NO_SANITIZE_ADDRESS void set_next(void *block, void *next) { *static_cast<void **>(block) = next; }

bool header_valid(const Header &h) {
    return h.tag == kTag &&
           ((h.kind == kKindClass && h.cls < kClasses) || (h.kind == kKindLarge && h.cls == kLargeClass));
}

// ---- Class table -------------------------------------------------------------

bool setup_table(void *) {
    for (ClassList &c : g_classes) c = ClassList{};
    g_slab_lock = zul_spinlock{};
    g_size_class[0] = 0;
    for (size_t n = 1; n <= kMaxClassSize; ++n) g_size_class[n] = static_cast<uint8_t>((n - 1) / kStep);
    return true;
}

inline void ensure_table() {
    if (atomic(g_table_once.state).load(std::memory_order_acquire) != ZUL_ONCE_READY)
        zul_once_run(&g_table_once, setup_table, nullptr);
}

// ---- Thread cache ------------------------------------------------------------

constexpr zul_slot kUnregistered{nullptr, 0xffffffffu, 0, 0};
constinit zul_slot g_cache_slot = kUnregistered;  // fiber-local, phase 2
constinit zul_slot g_bypass_slot = kUnregistered; // fiber-local, phase 3
constinit zul_once g_slots_once{};

// The slot owns the cache (its destructor flushes it). Without fibers the
// value is per thread anyway, so a thread_local mirror saves the slot lookup
// on every allocation and free. With fibers (Windows) there is none, and no
// thread_local at all (see Walk): every use is behind kMirror, so the
// accessor and its variable exist only where they are used.
inline ThreadCache *&cache_mirror() {
    static constinit thread_local ThreadCache *cache = nullptr;
    return cache;
}
constexpr bool kMirror = !zul::detail::prim::kFibers;

void push_chain(ClassList &list, void *first, void *last, uint32_t count) {
    SpinGuard guard(list.lock);
    set_next(last, list.head);
    list.head = first;
    list.count += count;
}

void flush_cache(void *value) {
    auto *cache = static_cast<ThreadCache *>(value);
    if (!cache) return;
    // From here on this thread allocates without a cache, even from other
    // slot destructors that run after this one.
    zul_slot_set(&g_bypass_slot, reinterpret_cast<void *>(uintptr_t{1}));
    zul_slot_set(&g_cache_slot, nullptr);
    if constexpr (kMirror) cache_mirror() = nullptr;
    for (size_t cls = 0; cls < kClasses; ++cls) {
        void *first = cache->lists[cls].head;
        if (!first) continue;
        void *last = first;
        while (void *next = next_of(last)) last = next;
        push_chain(g_classes[cls], first, last, cache->lists[cls].count);
    }
    system_release(cache);
}

bool setup_slots(void *) {
    if (zul_slot_register(&g_cache_slot, flush_cache, 2, true) < 0) return false;
    if (zul_slot_register(&g_bypass_slot, nullptr, 3, true) >= 0) return true;
    zul_slot_unregister(&g_cache_slot);
    g_cache_slot.index = kUnregistered.index;
    return false;
}

ThreadCache *thread_cache() {
    if constexpr (kMirror) {
        if (ThreadCache *cache = cache_mirror()) return cache;
    }
    if (!zul_once_run(&g_slots_once, setup_slots, nullptr)) return nullptr;
    if (auto *cache = static_cast<ThreadCache *>(zul_slot_get(&g_cache_slot))) {
        if constexpr (kMirror) cache_mirror() = cache;
        return cache;
    }
    if (zul_slot_get(&g_bypass_slot)) return nullptr;
    auto *cache = static_cast<ThreadCache *>(system_allocate(sizeof(ThreadCache)));
    if (!cache) return nullptr;
    *cache = ThreadCache{};
    if (!zul_slot_set(&g_cache_slot, cache)) {
        system_release(cache);
        return nullptr;
    }
    if constexpr (kMirror) cache_mirror() = cache;
    return cache;
}

// ---- Blocks ------------------------------------------------------------------

constinit uint32_t g_slab_serial = 0;

// Carves a slab and returns the first block it hands out. With a thread
// cache, the next blocks (up to a refill's worth) go straight to this
// thread's cache and only the rest to the shared list: neighbouring blocks
// then stay with one thread instead of sharing cache lines across threads.
//
// The blocks are handed out from a place in the slab that moves on with
// every slab carved. The system may place slabs at regular distances (an
// allocator with size classes of its own puts the first block of every slab
// at one offset within a 4 KiB page), and the first blocks are the ones that
// a thread cache hands out again and again (it returns the last one freed).
// Lines 4 KiB apart share one set of the first-level cache, so a thread that
// used many classes at once lost its lines to that set's few ways: with slabs
// from mimalloc, 42 of the 128 lines that bench/alloc_bench.cpp's batch of 64
// mixed sizes writes fell into one set, and the batch ran from the
// second-level cache at a speed that swung with the machine's load.
void *carve_slab(size_t cls, ThreadCache *cache) {
    const size_t csize = class_size(cls);
    const uint32_t count = blocks_per_slab(cls);
    const size_t stride = csize + kHeaderSize;
    const size_t bytes = count * stride + kSlack;
    void *system = system_allocate(bytes);
    if (!system) {
        zul_raise_no_memory();
        return nullptr;
    }
    const auto address = reinterpret_cast<uintptr_t>(system);
    if (address > UINTPTR_MAX - 16) {
        system_release(system);
        zul_raise_size_overflow();
        return nullptr;
    }
    auto *slab = reinterpret_cast<SlabHeader *>((address + 15) & ~uintptr_t{15});
    *slab = SlabHeader{nullptr, system, static_cast<uint16_t>(cls), 0, count, 0};
    char *base = reinterpret_cast<char *>(slab) + kHeaderSize + kHeaderSize;
    // Everything behind the slab header starts poisoned; a block is unpoisoned
    // for its requested size when it is handed out.
    asan_poison(base - kHeaderSize, count * stride);
    const uint32_t start = atomic(g_slab_serial).fetch_add(1, std::memory_order_relaxed) % count;
    // The k-th block handed out.
    auto nth = [&](uint32_t k) { return base + ((start + k) % count) * stride; };
    for (uint32_t k = 0; k < count; ++k) {
        char *block = nth(k);
        write_header(block, static_cast<uint16_t>(cls), kKindClass, csize, 0);
        set_next(block, k + 1 < count ? nth(k + 1) : nullptr);
    }
    char *first = nth(0);
    {
        SpinGuard guard(g_slab_lock);
        slab->next = g_slabs; // the slab header is ours until it is listed
        g_slabs = slab;
    }
    uint32_t kept = 0;
    if (cache && count > 1) {
        kept = count - 1 < kRefillBatch - 1 ? count - 1 : kRefillBatch - 1;
        CacheList &mine = cache->lists[cls];
        set_next(nth(kept), mine.head);
        mine.head = nth(1);
        mine.count = static_cast<uint16_t>(mine.count + kept);
    }
    ClassList &list = g_classes[cls];
    {
        SpinGuard guard(list.lock);
        if (count > 1 + kept) {
            set_next(nth(count - 1), list.head);
            list.head = nth(1 + kept);
            list.count += count - 1 - kept;
        }
        ++list.slabs;
    }
    return first;
}

void *take_class_block(size_t cls) {
    ClassList &list = g_classes[cls];
    if (ThreadCache *cache = thread_cache()) {
        if (!cache->lists[cls].head) {
            // Refill: detach up to a batch from the shared list in one go.
            SpinGuard guard(list.lock);
            void *first = list.head;
            void *last = nullptr;
            uint32_t n = 0;
            for (void *b = first; b && n < kRefillBatch; b = next_of(b)) {
                last = b;
                ++n;
            }
            if (n) {
                list.head = next_of(last);
                list.count -= n;
                set_next(last, nullptr);
                cache->lists[cls].head = first;
                cache->lists[cls].count = static_cast<uint16_t>(n);
            }
        }
        if (void *block = cache->lists[cls].head) {
            cache->lists[cls].head = next_of(block);
            --cache->lists[cls].count;
            return block;
        }
    } else {
        SpinGuard guard(list.lock);
        if (void *block = list.head) {
            list.head = next_of(block);
            --list.count;
            return block;
        }
    }
    return carve_slab(cls, thread_cache());
}

void *large_block(size_t n, bool zero, uint64_t walk) {
    if (n > SIZE_MAX - kSlack) {
        zul_raise_size_overflow();
        return nullptr;
    }
    void *system = system_allocate(n + kSlack);
    if (!system) {
        zul_raise_no_memory();
        return nullptr;
    }
    const auto address = reinterpret_cast<uintptr_t>(system);
    if (address > UINTPTR_MAX - kSlack) {
        system_release(system);
        zul_raise_size_overflow();
        return nullptr;
    }
    auto *block = reinterpret_cast<void *>((address + kHeaderSize + 15) & ~uintptr_t{15});
    asan_poison(system, n + kSlack);
    write_header(block, kLargeClass, kKindLarge, n, address, walk);
    asan_unpoison(block, n);
    if (zero) std::memset(block, 0, n);
    if (walk) atomic(g_walk_live).fetch_add(1, std::memory_order_relaxed);
    return block;
}

void *allocate(size_t n, bool zero) {
    ensure_table();
    if (walking()) [[unlikely]] {
        if (walk_fails()) return nullptr;
        return large_block(n, zero, kWalkMark);
    }
    if (n > kMaxClassSize) return large_block(n, zero, 0);
    const size_t cls = g_size_class[n];
    void *block = take_class_block(cls);
    if (!block) return nullptr;
    reissue(block, n);
    const size_t csize = class_size(cls);
    asan_unpoison(block, csize);
    if (zero) std::memset(block, 0, csize);
    asan_poison(static_cast<char *>(block) + n, csize - n);
    return block;
}

void release_class_block(void *block, size_t cls) {
    asan_poison(block, class_size(cls));
    ThreadCache *cache = thread_cache();
    if (!cache) {
        ClassList &list = g_classes[cls];
        SpinGuard guard(list.lock);
        set_next(block, list.head);
        list.head = block;
        ++list.count;
        return;
    }
    set_next(block, cache->lists[cls].head);
    cache->lists[cls].head = block;
    if (++cache->lists[cls].count <= kCacheLimit) return;
    // Keep the most recently freed; the older tail goes back in one step.
    void *keep_last = block;
    for (uint32_t i = 1; i < kCacheKeep; ++i) keep_last = next_of(keep_last);
    void *first = next_of(keep_last);
    set_next(keep_last, nullptr);
    void *last = first;
    while (void *next = next_of(last)) last = next;
    push_chain(g_classes[cls], first, last, cache->lists[cls].count - kCacheKeep);
    cache->lists[cls].count = kCacheKeep;
}

// Validates a pointer about to be freed or resized.
bool valid_block(const void *block, Header &out) {
    out = read_header(block);
    if (header_valid(out)) return true;
    zul_raise_invalid_argument();
    return false;
}

} // namespace

extern "C" {

void *zul_malloc(size_t size) { return allocate(size, false); }

void *zul_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        zul_raise_size_overflow();
        return nullptr;
    }
    return allocate(count * size, true);
}

void zul_free(void *block) {
    if (!block) return;
    Header h;
    if (!valid_block(block, h)) return;
    clear_tag(block);
    if (h.kind == kKindLarge) {
        if (walk_mark(block) == kWalkMark) atomic(g_walk_live).fetch_sub(1, std::memory_order_relaxed);
        auto *system = reinterpret_cast<void *>(h.system);
        asan_unpoison(system, h.size + kSlack);
        system_release(system);
        return;
    }
    release_class_block(block, h.cls);
}

void *zul_realloc(void *block, size_t size) {
    if (!block) return zul_malloc(size);
    Header h;
    if (!valid_block(block, h)) return nullptr;
    if (size == 0) {
        zul_free(block);
        return nullptr;
    }
    ensure_table();
    if (h.kind == kKindClass && size <= kMaxClassSize && g_size_class[size] == h.cls) {
        set_size(block, size);
        const size_t csize = class_size(h.cls);
        asan_unpoison(block, size);
        asan_poison(static_cast<char *>(block) + size, csize - size);
        return block;
    }
    if (h.kind == kKindLarge && size > kMaxClassSize) {
        if (size > SIZE_MAX - kSlack) {
            zul_raise_size_overflow();
            return nullptr;
        }
        if (walking() && walk_fails()) return nullptr;
        const uint64_t walk = walk_mark(block);
        auto *old_system = reinterpret_cast<char *>(h.system);
        const size_t offset = static_cast<size_t>(static_cast<char *>(block) - old_system);
        asan_unpoison(old_system, h.size + kSlack);
        auto *system = static_cast<char *>(system_reallocate(old_system, size + kSlack));
        if (!system) {
            asan_poison(old_system, h.size + kSlack);
            asan_unpoison(block, h.size);
            zul_raise_no_memory();
            return nullptr;
        }
        const auto address = reinterpret_cast<uintptr_t>(system);
        auto *moved = reinterpret_cast<char *>((address + kHeaderSize + 15) & ~uintptr_t{15});
        // The system kept the bytes at their old offset; the alignment of the
        // new start may differ, so slide them into place.
        const size_t keep = h.size < size ? h.size : size;
        if (system + offset != moved) std::memmove(moved, system + offset, keep);
        asan_poison(system, size + kSlack);
        write_header(moved, kLargeClass, kKindLarge, size, address, walk);
        asan_unpoison(moved, size);
        return moved;
    }
    void *fresh = allocate(size, false);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, h.size < size ? h.size : size);
    zul_free(block);
    return fresh;
}

void *zul_memdup(const void *bytes, size_t len) {
    if (!bytes && len) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    void *copy = zul_malloc(len);
    if (copy && len) std::memcpy(copy, bytes, len);
    return copy;
}

char *zul_strndup(const char *bytes, size_t len) {
    if (!bytes && len) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    if (len == SIZE_MAX) {
        zul_raise_size_overflow();
        return nullptr;
    }
    auto *copy = static_cast<char *>(zul_malloc(len + 1));
    if (!copy) return nullptr;
    if (len) std::memcpy(copy, bytes, len);
    copy[len] = '\0';
    return copy;
}

zul_span zul_span_from_cstr(const char *text) { return zul_span{text, text ? std::strlen(text) : 0}; }

bool zul_set_alloc_hooks(const zul_alloc_hooks *hooks) {
    if (!hooks || !hooks->allocate || !hooks->reallocate || !hooks->release) {
        zul_raise_invalid_argument();
        return false;
    }
    {
        SpinGuard guard(g_hooks.lock);
        if (!g_hooks.used) {
            g_hooks.table = *hooks;
            return true;
        }
    }
    zul_raise_state();
    return false;
}

bool zul_get_alloc_hooks(zul_alloc_hooks *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    SpinGuard guard(g_hooks.lock);
    *out = g_hooks.table;
    return true;
}

} // extern "C"

namespace zul::detail {

BlockInfo alloc_block_info(const void *block) {
    const Header h = read_header(block);
    return BlockInfo{header_valid(h), h.cls, h.kind, h.size};
}

uint32_t alloc_cached_count(size_t cls) {
    ThreadCache *cache = thread_cache();
    return cache && cls < kClasses ? cache->lists[cls].count : 0;
}

uint32_t alloc_shared_count(size_t cls) {
    if (cls >= kClasses) return 0;
    SpinGuard guard(g_classes[cls].lock);
    return g_classes[cls].count;
}

void alloc_walk_begin(uint64_t fail_at) {
    g_walk.thread = zul::detail::prim::thread_id();
    g_walk.count = 0;
    g_walk.fail_at = fail_at;
    atomic(g_walk.active).store(true, std::memory_order_release);
}

uint64_t alloc_walk_end() {
    atomic(g_walk.active).store(false, std::memory_order_relaxed);
    return g_walk.count;
}

int64_t alloc_walk_live() { return atomic(g_walk_live).load(std::memory_order_relaxed); }

uint32_t alloc_slab_count(size_t cls) {
    if (cls >= kClasses) return 0;
    SpinGuard guard(g_classes[cls].lock);
    return g_classes[cls].slabs;
}

} // namespace zul::detail
