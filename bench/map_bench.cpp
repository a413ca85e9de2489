// Ordered maps against std::map: inserting, finding and removing N random
// 64-bit keys (10^5 and 10^6), each with a 64-bit value. The integer-keyed
// map compares keys inline; the general ordered map calls its comparison
// function through a pointer. Removal and finding visit the keys in another
// random order than insertion.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <zul/map.h>

namespace {

// Times one operation at a time on three maps that share the members insert, find and remove, so
// that one template per operation serves them all. keys() makes the key sets for a size once, and
// every contestant then works on the same keys in the same order. Filling a map for find or
// remove, and destroying it after insert or remove, stays outside the timed part.
struct Keys {
    std::vector<int64_t> insert, probe;
};

// The seed depends only on n, so each run of the program sees the same keys. References into a
// std::map survive later insertions, so a set handed out stays valid when another size is added.
const Keys &keys(int64_t n) {
    static std::map<int64_t, Keys> cache;
    Keys &k = cache[n];
    if (k.insert.empty()) {
        std::mt19937_64 rng(0x5eed + static_cast<uint64_t>(n));
        for (int64_t i = 0; i < n; ++i) k.insert.push_back(static_cast<int64_t>(rng()));
        // The probes are a permutation of the inserted keys, so every find is a hit and a full
        // round of removals empties the map.
        k.probe = k.insert;
        std::shuffle(k.probe.begin(), k.probe.end(), rng);
    }
    return k;
}

struct Item {
    int64_t key;
    uint64_t value;
};

int32_t compare_item(const void *key, const void *item, void *) {
    const int64_t a = *static_cast<const int64_t *>(key);
    const int64_t b = static_cast<const Item *>(item)->key;
    // Gives -1, 0 or 1: for 5 against 9 it is 0 - 1 = -1. Subtracting the keys could overflow, as
    // they span the whole 64-bit range.
    return (a > b) - (a < b);
}

// The three contestants behind one shape.
struct StdMap {
    std::map<int64_t, uint64_t> m;
    void insert(int64_t k) { m.emplace(k, static_cast<uint64_t>(k)); }
    bool find(int64_t k) { return m.find(k) != m.end(); }
    void remove(int64_t k) { m.erase(k); }
};

struct IntMap {
    zul_int_map m;
    IntMap() { zul_int_map_init(&m, sizeof(uint64_t), alignof(uint64_t)); }
    ~IntMap() { zul_int_map_release(&m); }
    void insert(int64_t k) {
        // Returns the place of the value for this key, which the next line fills in.
        auto *v = static_cast<uint64_t *>(zul_int_map_get_or_insert(&m, k, nullptr));
        *v = static_cast<uint64_t>(k);
    }
    bool find(int64_t k) { return zul_int_map_find(&m, k) != nullptr; }
    void remove(int64_t k) { zul_int_map_remove(&m, k); }
};

struct OrderedMap {
    zul_ordered_map m;
    OrderedMap() { zul_ordered_map_init(&m, sizeof(Item), alignof(Item), compare_item, nullptr); }
    ~OrderedMap() { zul_ordered_map_release(&m); }
    void insert(int64_t k) {
        // The item carries its own key because compare_item reads it from there; the key passed
        // beside it serves the search.
        const Item item{k, static_cast<uint64_t>(k)};
        zul_ordered_map_insert_copy(&m, &k, &item, nullptr);
    }
    bool find(int64_t k) { return zul_ordered_map_find(&m, &k) != nullptr; }
    void remove(int64_t k) { zul_ordered_map_remove(&m, &k); }
};

template <typename Map> void insert(benchmark::State &state) {
    const Keys &k = keys(state.range(0));
    for (auto _ : state) {
        // Made with new, so that its destruction can be put between PauseTiming and ResumeTiming.
        auto *map = new Map;
        for (int64_t key : k.insert) map->insert(key);
        // Makes the compiler treat the map's memory as read, so that the insertions cannot be
        // dropped or moved past the pause.
        benchmark::ClobberMemory();
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Map> void find(benchmark::State &state) {
    const Keys &k = keys(state.range(0));
    Map map;
    // Filled once before the loop, since finding leaves the contents as they are.
    for (int64_t key : k.insert) map.insert(key);
    for (auto _ : state) {
        size_t found = 0;
        for (int64_t key : k.probe) found += map.find(key);
        // Using the sum keeps the compiler from removing the lookups.
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Map> void remove(benchmark::State &state) {
    const Keys &k = keys(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Removal empties the map, so each iteration needs a newly filled one, built while the
        // clock stands.
        auto *map = new Map;
        for (int64_t key : k.insert) map->insert(key);
        state.ResumeTiming();
        for (int64_t key : k.probe) map->remove(key);
        benchmark::ClobberMemory();
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// op names both the template and the first half of the label: MAP_BENCH(find, IntMap,
// "zul_int_map") registers find<IntMap> as "find/zul_int_map", at both sizes.
#define MAP_BENCH(op, type, name)                                                                                      \
    BENCHMARK(op<type>)->Name(#op "/" name)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
MAP_BENCH(insert, StdMap, "std_map");
MAP_BENCH(insert, IntMap, "zul_int_map");
MAP_BENCH(insert, OrderedMap, "zul_ordered_map");
MAP_BENCH(find, StdMap, "std_map");
MAP_BENCH(find, IntMap, "zul_int_map");
MAP_BENCH(find, OrderedMap, "zul_ordered_map");
MAP_BENCH(remove, StdMap, "std_map");
MAP_BENCH(remove, IntMap, "zul_int_map");
MAP_BENCH(remove, OrderedMap, "zul_ordered_map");

BENCHMARK_MAIN();
