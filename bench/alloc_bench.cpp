// zul_malloc/zul_free against glibc malloc/free and mimalloc, on blocks of 16
// to 1024 bytes, on one thread and on two. Each iteration allocates a batch of
// 64 blocks of mixed sizes and frees them, the shape of the runtime's own use.
//
// mimalloc is loaded at run time (dlopen, local symbols): a program linked
// with its shared library gets mimalloc's malloc and free everywhere, so the
// glibc contestant, and zul's slabs, would come from mimalloc.
//
// Each batch result carries lines_per_set: the largest number of the cache
// lines that the batch's allocations and frees write (a block's header and
// its first bytes) falling into one set of a 64-set first-level cache. The
// touch benchmarks show what that costs, with no allocator involved: 128
// lines written in turn, either 4 KiB apart (all in one set) or spread over
// the sets. A batch whose lines crowd one set beyond its ways (8 to 12) runs
// from the second-level cache, and how much that costs depends on what else
// the machine runs; that is why the batch once measured 0.93 and once 1.57
// times glibc's speed, when zul's slabs came from mimalloc, which placed
// the first block of every slab at one offset within a 4 KiB page.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <zul/memory.h>

#if ZUL_HAVE_MIMALLOC
#include <dlfcn.h>
#endif

namespace {

constexpr int kBatch = 64;
constexpr uintptr_t kLine = 64, kSets = 64;

size_t size_at(int i) { return static_cast<size_t>(16 + (i * 208) % 1009); }

// The most lines of the blocks (header and first bytes) in one set.
double lines_per_set(void *const *blocks, int n) {
    unsigned count[kSets] = {};
    for (int i = 0; i < n; ++i) {
        const auto a = reinterpret_cast<uintptr_t>(blocks[i]);
        const uintptr_t first = (a - 32) / kLine, last = (a + 7) / kLine;
        for (uintptr_t line = first; line <= last; ++line) ++count[line % kSets];
    }
    return *std::max_element(count, count + kSets);
}

template <void *(*Alloc)(size_t), void (*Free)(void *)> void batch(benchmark::State &state) {
    void *blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = Alloc(size_at(i));
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = 0; i < kBatch; ++i) Free(blocks[i]);
    }
    // One more batch, untimed: the caches hand out the same blocks again.
    for (int i = 0; i < kBatch; ++i) blocks[i] = Alloc(size_at(i));
    state.counters["lines_per_set"] = lines_per_set(blocks, kBatch);
    for (int i = 0; i < kBatch; ++i) Free(blocks[i]);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Same size over and over: the thread cache's best case.
template <void *(*Alloc)(size_t), void (*Free)(void *)> void pair(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = Alloc(size);
        benchmark::DoNotOptimize(p);
        Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// 128 lines written in turn, range(0) bytes apart: 4096 puts them all in
// one set, 4160 spreads them over the sets.
void touch(benchmark::State &state) {
    constexpr size_t kLines = 2 * kBatch;
    const auto step = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> memory(kLines * step + kLine);
    auto *base =
        reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(memory.data()) + kLine - 1) & ~(kLine - 1));
    for (auto _ : state) {
        for (size_t i = 0; i < kLines; ++i) {
            auto *word = reinterpret_cast<volatile uint64_t *>(base + i * step);
            *word = *word + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void *glibc_malloc(size_t n) { return std::malloc(n); }
void glibc_free(void *p) { std::free(p); }

#if ZUL_HAVE_MIMALLOC
void *(*g_mi_malloc)(size_t) = nullptr;
void (*g_mi_free)(void *) = nullptr;
void *mi_malloc_call(size_t n) { return g_mi_malloc(n); }
void mi_free_call(void *p) { g_mi_free(p); }

bool load_mimalloc() {
    void *library = dlopen(ZUL_MIMALLOC_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    g_mi_malloc = reinterpret_cast<void *(*)(size_t)>(dlsym(library, "mi_malloc"));
    g_mi_free = reinterpret_cast<void (*)(void *)>(dlsym(library, "mi_free"));
    return g_mi_malloc && g_mi_free;
}
#endif

} // namespace

BENCHMARK(batch<zul_malloc, zul_free>)->Name("batch/zul")->Threads(1)->Threads(2);
BENCHMARK(batch<glibc_malloc, glibc_free>)->Name("batch/glibc")->Threads(1)->Threads(2);
BENCHMARK(pair<zul_malloc, zul_free>)->Name("pair/zul")->Arg(16)->Arg(256)->Arg(1024)->Threads(1)->Threads(2);
BENCHMARK(pair<glibc_malloc, glibc_free>)->Name("pair/glibc")->Arg(16)->Arg(256)->Arg(1024)->Threads(1)->Threads(2);
BENCHMARK(touch)->Name("touch/one_set")->Arg(4096);
BENCHMARK(touch)->Name("touch/spread")->Arg(4096 + 64);

int main(int argc, char **argv) {
#if ZUL_HAVE_MIMALLOC
    if (load_mimalloc()) {
        benchmark::RegisterBenchmark("batch/mimalloc", batch<mi_malloc_call, mi_free_call>)->Threads(1)->Threads(2);
        benchmark::RegisterBenchmark("pair/mimalloc", pair<mi_malloc_call, mi_free_call>)
            ->Arg(16)
            ->Arg(256)
            ->Arg(1024)
            ->Threads(1)
            ->Threads(2);
    }
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
