// Cost per path of the lexical operations every forwarder start runs: clean,
// the safe-relative test, parse and join; clean in the POSIX style beside
// std::filesystem's lexically_normal as the reference.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zul/memory.h>
#include <zul/path.h>

namespace {

// Times lexical path operations on two small fixed lists of eight paths each, without opening any
// of the files named. Clean and parse take the Windows list, the POSIX comparison takes a copy of
// it with forward slashes, and the safe-relative test and join take the relative-style targets.
// Every iteration handles a whole list and counts each path as one item, so the rates are per
// path. Strings returned by clean and join belong to the benchmark, which releases them inside the
// timed loop.
const std::vector<std::string> &windows_paths() {
    static const std::vector<std::string> paths = {
        "C:\\kiv\\data\\cli-tools\\forwarders\\tool.exe",
        "C:/kiv/data/../data/cli-tools//state.json",
        "tools\\node\\bin\\node.exe",
        "..\\a\\.\\b\\..\\c\\",
        "\\\\server\\share\\dir\\..\\file.txt",
        "C:\\Program Files\\Some Vendor\\Product 12.3\\bin\\x64\\release\\app.exe",
        "a",
        "\\\\?\\C:\\kiv\\data\\cli-tools",
    };
    return paths;
}

// Mixes plain nested targets with awkward ones: a device name (com1), a climb out of the base, an
// absolute path, and bin\..\lib\x.exe, which goes up but stays inside.
const std::vector<std::string> &targets() {
    static const std::vector<std::string> paths = {
        "tools/node/bin/node.exe", "apps\\python\\python.exe", "bin\\..\\lib\\x.exe", "data/cli-tools/bin/x.exe",
        "vendor\\com1.exe",        "..\\outside.exe",          "C:\\abs.exe",         "a/b/c/d/e/f/g/h/tool.exe",
    };
    return paths;
}

// Backslash is an ordinary name character in POSIX, so without this change a path such as
// tools\node\bin\node.exe would be a single component with nothing to clean. The result is a new
// vector, which callers build before their timed loop.
std::vector<std::string> posix_paths() {
    std::vector<std::string> out;
    // Taken by value on purpose: the characters are changed in place, and the shared list must
    // stay as it is.
    for (std::string p : windows_paths()) {
        for (char &c : p)
            if (c == '\\') c = '/';
        out.push_back(p);
    }
    return out;
}

void BM_Clean(benchmark::State &state) {
    const auto &paths = windows_paths();
    for (auto _ : state) {
        for (const std::string &p : paths) {
            char *c = zul_path_clean(zul_span{p.data(), p.size()}, ZUL_PATH_WINDOWS);
            benchmark::DoNotOptimize(c);
            // Freed on each pass, so the figure covers allocation and release as well as the
            // cleaning, and memory does not grow with the iteration count.
            zul_free(c);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_Clean);

void BM_CleanPosix(benchmark::State &state) {
    const auto paths = posix_paths();
    for (auto _ : state) {
        for (const std::string &p : paths) {
            char *c = zul_path_clean(zul_span{p.data(), p.size()}, ZUL_PATH_POSIX);
            benchmark::DoNotOptimize(c);
            zul_free(c);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_CleanPosix);

void BM_StdLexicallyNormalPosix(benchmark::State &state) {
    const auto paths = posix_paths();
    for (auto _ : state) {
        for (const std::string &p : paths) {
            // Building the path object from the string is part of the measured cost, as is
            // destroying the result at the end of each pass, the counterpart of zul_free above.
            // The rules here are those of the host's std::filesystem, while the zul call names its
            // style.
            std::filesystem::path n = std::filesystem::path(p).lexically_normal();
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_StdLexicallyNormalPosix);

// Passes ZUL_PATH_NATIVE where clean and parse name a fixed style, so compare results between
// platforms with care.
void BM_IsSafeRelative(benchmark::State &state) {
    const auto &paths = targets();
    for (auto _ : state) {
        for (const std::string &p : paths)
            benchmark::DoNotOptimize(zul_path_is_safe_relative(zul_span{p.data(), p.size()}, ZUL_PATH_NATIVE));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_IsSafeRelative);

void BM_Parse(benchmark::State &state) {
    const auto &paths = windows_paths();
    // One struct serves all the paths and is overwritten by each parse; nothing is released
    // between calls.
    zul_path_parts parts;
    for (auto _ : state) {
        for (const std::string &p : paths) {
            benchmark::DoNotOptimize(zul_path_parse(zul_span{p.data(), p.size()}, ZUL_PATH_WINDOWS, &parts));
            benchmark::DoNotOptimize(parts);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_Parse);

void BM_Join(benchmark::State &state) {
    const auto &paths = targets();
    for (auto _ : state) {
        for (const std::string &p : paths) {
            // Join takes terminated strings rather than spans, hence c_str(). The base stays the
            // same, so only the second part varies.
            char *j = zul_path_join("C:\\kiv", p.c_str());
            benchmark::DoNotOptimize(j);
            zul_free(j);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_Join);

} // namespace

BENCHMARK_MAIN();
