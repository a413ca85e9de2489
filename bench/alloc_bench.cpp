// zul_malloc/zul_free against glibc malloc/free and mimalloc, on blocks of 16
// to 1024 bytes, on one thread and on two. Each iteration allocates a batch of
// 64 blocks of mixed sizes and frees them, the shape of the runtime's own use.
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <zul/memory.h>

#if ZUL_HAVE_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

constexpr int kBatch = 64;

size_t size_at(int i) { return static_cast<size_t>(16 + (i * 208) % 1009); }

template <void *(*Alloc)(size_t), void (*Free)(void *)> void batch(benchmark::State &state) {
    void *blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = Alloc(size_at(i));
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = 0; i < kBatch; ++i) Free(blocks[i]);
    }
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

void *glibc_malloc(size_t n) { return std::malloc(n); }
void glibc_free(void *p) { std::free(p); }

} // namespace

BENCHMARK(batch<zul_malloc, zul_free>)->Name("batch/zul")->Threads(1)->Threads(2);
BENCHMARK(batch<glibc_malloc, glibc_free>)->Name("batch/glibc")->Threads(1)->Threads(2);
BENCHMARK(pair<zul_malloc, zul_free>)->Name("pair/zul")->Arg(16)->Arg(256)->Arg(1024)->Threads(1)->Threads(2);
BENCHMARK(pair<glibc_malloc, glibc_free>)->Name("pair/glibc")->Arg(16)->Arg(256)->Arg(1024)->Threads(1)->Threads(2);
#if ZUL_HAVE_MIMALLOC
BENCHMARK(batch<mi_malloc, mi_free>)->Name("batch/mimalloc")->Threads(1)->Threads(2);
BENCHMARK(pair<mi_malloc, mi_free>)->Name("pair/mimalloc")->Arg(16)->Arg(256)->Arg(1024)->Threads(1)->Threads(2);
#endif

BENCHMARK_MAIN();
