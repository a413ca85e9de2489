// Double parsing against std::from_chars and strtod, double writing against
// std::to_chars (shortest), on random doubles written with 17 digits and on
// short everyday numbers.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zul/number.h>

namespace {

// Times number parsing and writing over fixed sets of 4096 inputs, so that the zul calls for
// doubles and their standard counterparts work on the same values. The finite doubles are drawn
// once and shared: the write benchmarks format them directly, and the parse benchmarks read them
// as text, beside a second set of short numbers. Each iteration walks a whole set, and the item
// count turns the result into numbers per second.
const std::vector<double> &doubles() {
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(1);
        std::vector<double> v;
        while (v.size() < 4096) {
            const double d = std::bit_cast<double>(rng());
            // Random bits with an all-ones exponent are infinities or NaNs and are dropped. The
            // loop counts kept values, so the set still reaches 4096.
            if (std::isfinite(d)) v.push_back(d);
        }
        return v;
    }();
    return values;
}

// Argument 0: random doubles as %.17g; 1: short numbers such as 12.5 or 0.003.
const std::vector<std::string> &texts(int kind) {
    // Both sets are built on the first call, whichever kind is asked for. The index is not
    // checked, so kind must be 0 or 1.
    static const std::vector<std::string> sets[2] = {
        [] {
            std::vector<std::string> t;
            char buf[40];
            for (double d : doubles()) {
                // Seventeen significant digits are enough to identify any double. The longest
                // texts, such as -2.2250738585072014e-308, take 24 characters and fit the buffer.
                std::snprintf(buf, sizeof buf, "%.17g", d);
                t.push_back(buf);
            }
            return t;
        }(),
        [] {
            std::vector<std::string> t;
            std::mt19937 rng(2);
            char buf[40];
            for (int i = 0; i < 4096; ++i) {
                // Gives 0 to 3 decimals and values up to 99999 / 7, about 14285.571; a draw of 88
                // with one decimal becomes 12.6.
                std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 4), (rng() % 100000) / 7.0);
                t.push_back(buf);
            }
            return t;
        }()};
    return sets[kind];
}

void parse_zul(benchmark::State &state) {
    const auto &t = texts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto &s : t) {
            double d;
            zul_parse_double(zul_span{s.data(), s.size()}, 0, &d);
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void parse_from_chars(benchmark::State &state) {
    const auto &t = texts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const auto &s : t) {
            double d;
            std::from_chars(s.data(), s.data() + s.size(), d);
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void parse_strtod(benchmark::State &state) {
    const auto &t = texts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // strtod takes no length and stops at the terminator, hence c_str() here where the other
        // parsers get a pointer and a size.
        for (const auto &s : t) benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void write_zul(benchmark::State &state) {
    char buf[40];
    for (auto _ : state) {
        for (double d : doubles()) {
            size_t len;
            zul_format_double(d, buf, sizeof buf, &len, 0);
            benchmark::DoNotOptimize(len);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doubles().size()));
}

void write_to_chars(benchmark::State &state) {
    char buf[40];
    for (auto _ : state) {
        for (double d : doubles()) {
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            benchmark::DoNotOptimize(r.ptr);
            // The pointer handed over above leads into buf, so this makes the compiler treat the
            // written digits as read and keep the stores.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doubles().size()));
}

void parse_int_zul(benchmark::State &state) {
    std::vector<std::string> t;
    std::mt19937_64 rng(3);
    // The shift of 0 to 59 bits varies the length: no shift keeps up to 19 digits, while 59 leaves
    // only -16 to 15. The sign survives, so negative numbers occur too.
    for (int i = 0; i < 4096; ++i) t.push_back(std::to_string(static_cast<int64_t>(rng()) >> (rng() % 60)));
    for (auto _ : state) {
        for (const auto &s : t) {
            int64_t v;
            zul_parse_int(zul_span{s.data(), s.size()}, 10, 0, &v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// The argument arrives as state.range(0) and picks the text set, so each parser is reported once
// per set.
BENCHMARK(parse_zul)->Arg(0)->Arg(1);
BENCHMARK(parse_from_chars)->Arg(0)->Arg(1);
BENCHMARK(parse_strtod)->Arg(0)->Arg(1);
BENCHMARK(write_zul);
BENCHMARK(write_to_chars);
BENCHMARK(parse_int_zul);

} // namespace

BENCHMARK_MAIN();
