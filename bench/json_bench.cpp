// The JSON reader and the document parse against RapidJSON (with UTF-8
// validation) and simdjson, on three inputs: a registry-shaped file of 1000
// commands with long argument lists, a number-heavy file and a string-heavy
// file with escapes and non-ASCII text. Reports bytes per second; the
// program first prints the peak heap bytes per input byte of one document.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

#if ZUL_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#endif
#if ZUL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// ---- Heap accounting ------------------------------------------------------------

struct Heap {
    std::atomic<int64_t> live{0}, peak{0};
    // Adds n, negative for a free, to the live count and lifts the peak to the new total if that
    // is higher. A failed exchange reloads seen, so the loop stops as soon as the stored peak is
    // at least this total. With live 100 and peak 120, add(50) makes both 150, and a later
    // add(-150) leaves the peak at 150.
    void add(int64_t n) {
        const int64_t now = live += n;
        int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    // Zeroes both counts, whatever is still allocated. A block counted before the reset and freed
    // after it would take live below zero, so reset belongs where no counted block is outstanding.
    void reset() {
        live = 0;
        peak = 0;
    }
};
Heap g_zul_heap, g_cxx_heap; // zul's system memory; RapidJSON's allocator

// zul's system functions, counting: each block carries its size in front.
void *zul_counted_allocate(void *, size_t n) {
    // The header takes 16 bytes although the size needs fewer, so that the pointer handed out
    // keeps malloc's 16-byte alignment.
    auto *p = static_cast<size_t *>(std::malloc(n + 16));
    if (!p) return nullptr;
    *p = n;
    // Only the n bytes asked for are counted, not the header, so the measuring does not inflate
    // the peak.
    g_zul_heap.add(static_cast<int64_t>(n));
    return reinterpret_cast<char *>(p) + 16;
}
// The block must come from one of these counting functions, since its size is read from the 16
// bytes in front of it.
void *zul_counted_reallocate(void *, void *block, size_t n) {
    auto *base = reinterpret_cast<size_t *>(static_cast<char *>(block) - 16);
    // The old size is read first, because realloc may move the block and release the old one.
    const size_t old = *base;
    auto *p = static_cast<size_t *>(std::realloc(base, n + 16));
    // On failure realloc leaves the old block as it was, so its header and the count still agree
    // and nothing has to be undone.
    if (!p) return nullptr;
    *p = n;
    // Only the change is counted: growing from 100 to 160 bytes adds 60. The moment in which
    // realloc may hold both blocks does not show in the peak.
    g_zul_heap.add(static_cast<int64_t>(n) - static_cast<int64_t>(old));
    return reinterpret_cast<char *>(p) + 16;
}
void zul_counted_release(void *, void *block) {
    auto *base = reinterpret_cast<size_t *>(static_cast<char *>(block) - 16);
    // The size has to be taken from the header before free gives the header away too.
    g_zul_heap.add(-static_cast<int64_t>(*base));
    std::free(base);
}

// ---- Inputs ---------------------------------------------------------------------------

std::string registry_input() {
    std::string s = "{\"version\":3,\"commands\":{";
    for (int i = 0; i < 1000; ++i) {
        if (i) s += ',';
        s += "\"tool-" + std::to_string(i) + "\":{\"target\":\"tools/pkg-" + std::to_string(i) +
             "/bin/tool.exe\",\"enabled\":true,\"args\":[";
        for (int a = 0; a < 24; ++a) {
            if (a) s += ',';
            // Since a stays below 31, i * 31 + a never repeats: tool 2 gets 62 to 85, tool 3 gets
            // 93 to 116. No two arguments in the file are the same string.
            s += "\"--option-" + std::to_string(a) + "=value/with/path/" + std::to_string(i * 31 + a) + "\"";
        }
        s += "]}";
    }
    s += "}}";
    return s;
}

// Cycles through four shapes of number, so that integers, fractions, exponents and long integers
// each make up a quarter. The first entries are 0, -1.1, 2.5e-2 and 12345678901234103.
std::string numbers_input() {
    std::string s = "[";
    for (int i = 0; i < 60000; ++i) {
        if (i) s += ',';
        switch (i % 4) {
        // The largest product, 59996 * 7919 = 475108324, still fits an int.
        case 0: s += std::to_string(i * 7919); break;
        case 1: s += "-" + std::to_string(i) + "." + std::to_string(i % 997); break;
        // The exponents run from -2 to -298 in steps of 4, which keeps the values small but within
        // the normal range of a double.
        case 2: s += std::to_string(i) + ".5e-" + std::to_string(i % 300); break;
        // i % 900 + 100 has three digits whatever i is, so these integers have 17 digits: beyond
        // the 2^53 up to which a double holds every integer, but within 64 bits.
        default: s += "12345678901234" + std::to_string(i % 900 + 100); break;
        }
    }
    return s + "]";
}

std::string strings_input() {
    std::string s = "[";
    for (int i = 0; i < 12000; ++i) {
        if (i) s += ',';
        s += "\"Grüße aus Köln \\u00e9\\n\\t\\\"quoted\\\" 日本語のテキスト emoji 😀 \\ud83d\\ude00 item " +
             std::to_string(i) + "\"";
    }
    return s + "]";
}

// All three inputs are built on the first call and live until the program ends, so the references
// stay valid. The index must be 0 to 2. The first call comes from report_peak_heap, so building
// them falls into no benchmark's time.
const std::string &input(int which) {
    static const std::string inputs[] = {registry_input(), numbers_input(), strings_input()};
    return inputs[which];
}

// Labels in the order of the array in input(); the two must change together.
const char *kNames[] = {"registry", "numbers", "strings"};

zul_read_options default_options() {
    zul_read_config c;
    zul_read_config_init(&c);
    zul_read_options o{};
    zul_read_options_from_config(&c, &o);
    return o;
}

int noop_visitor(const zul_text_event *, void *) { return 0; }

// ---- Reader --------------------------------------------------------------------------------

void zul_validate(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    const zul_read_options o = default_options();
    for (auto _ : state) {
        // This call and the one in zul_visit differ only in the visitor and the last argument, so
        // the gap between their figures is the cost of those two.
        const int r = zul_text_read(zul_span{text.data(), text.size()}, &o, nullptr, nullptr, zul_text_standard_sink,
                                    nullptr, false);
        // A refused input turns the result into an error, so that the speed of a parse that gave
        // up is not reported as a figure.
        if (r != 0) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}

void zul_visit(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    const zul_read_options o = default_options();
    for (auto _ : state) {
        const int r = zul_text_read(zul_span{text.data(), text.size()}, &o, noop_visitor, nullptr,
                                    zul_text_standard_sink, nullptr, true);
        if (r != 0) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}

#if ZUL_HAVE_RAPIDJSON
void rapidjson_sax(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::MemoryStream stream(text.data(), text.size());
        // Without these flags RapidJSON would skip the UTF-8 check and round some doubles less
        // exactly. The base handler accepts every event, so only a parse error stops the reader.
        if (reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(stream, handler)
                .IsError())
            state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}
#endif

#if ZUL_HAVE_SIMDJSON
void simdjson_validate(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    // The parser outlives the iterations, so its buffers are allocated once and reused;
    // simdjson_document makes a new one each time to include that cost.
    simdjson::dom::parser parser;
    // simdjson may read a little past the end of its input, so it gets a padded copy, made before
    // the clock starts.
    simdjson::padded_string padded(text);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}
#endif

// ---- Documents --------------------------------------------------------------------------------

uint64_t walk(const zul_value *v) {
    // Counts the value itself and everything below it, but not the keys: {"a":[1,2]} gives 4, for
    // the object, the array and two numbers. Visiting every node makes the document benchmarks pay
    // for access as well as for parsing.
    uint64_t n = 1;
    const int kind = zul_value_kind_of(v);
    if (kind == ZUL_KIND_ARRAY) {
        const uint64_t count = zul_value_count(v);
        for (uint64_t i = 0; i < count; ++i) n += walk(zul_value_at(v, i));
    } else if (kind == ZUL_KIND_OBJECT) {
        // The lambda captures nothing, so that it converts to a plain function pointer; the
        // running count reaches it through the last argument.
        zul_object_visit(
            v,
            [](zul_span, zul_value *child, void *c) {
                *static_cast<uint64_t *>(c) += walk(child);
                return true;
            },
            &n);
    }
    return n;
}

void zul_document(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zul_value *root = zul_doc_parse_default(zul_span{text.data(), text.size()});
        if (!root) state.SkipWithError("refused");
        benchmark::DoNotOptimize(walk(root));
        // Freeing is part of the timed work, as it is for RapidJSON, whose document is destroyed
        // at the end of each iteration.
        zul_doc_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}

#if ZUL_HAVE_RAPIDJSON
// RapidJSON's allocator interface over the same 16-byte size header. CountedDocument uses it both
// under its memory pool and for the parse stack, and the count is global because those are
// separate allocator objects.
struct CountingAllocator {
    static const bool kNeedFree = true;
    void *Malloc(size_t n) {
        if (!n) return nullptr;
        auto *p = static_cast<size_t *>(std::malloc(n + 16));
        *p = n;
        g_cxx_heap.add(static_cast<int64_t>(n));
        return reinterpret_cast<char *>(p) + 16;
    }
    // RapidJSON passes the old size as well, but the header already holds it, so that parameter
    // stays unnamed. A null old block is a first allocation.
    void *Realloc(void *old, size_t, size_t n) {
        if (!old) return Malloc(n);
        auto *base = reinterpret_cast<size_t *>(static_cast<char *>(old) - 16);
        const size_t before = *base;
        auto *p = static_cast<size_t *>(std::realloc(base, n + 16));
        *p = n;
        g_cxx_heap.add(static_cast<int64_t>(n) - static_cast<int64_t>(before));
        return reinterpret_cast<char *>(p) + 16;
    }
    static void Free(void *block) {
        if (!block) return;
        auto *base = reinterpret_cast<size_t *>(static_cast<char *>(block) - 16);
        g_cxx_heap.add(-static_cast<int64_t>(*base));
        std::free(base);
    }
};

using CountedDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

// Counts the same nodes as walk, so that the parsers are compared on equal work.
uint64_t rapid_walk(const CountedDocument::ValueType &v) {
    uint64_t n = 1;
    if (v.IsArray())
        for (const auto &item : v.GetArray()) n += rapid_walk(item);
    else if (v.IsObject())
        for (const auto &member : v.GetObject()) n += rapid_walk(member.value);
    return n;
}

void rapidjson_document(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    g_cxx_heap.reset();
    for (auto _ : state) {
        CountedDocument doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
        if (doc.HasParseError()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(rapid_walk(doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));

    state.SetLabel(kNames[state.range(0)]);
}
#endif

#if ZUL_HAVE_SIMDJSON
uint64_t simd_walk(simdjson::dom::element e) {
    uint64_t n = 1;
    if (e.is_array()) {
        // value_unsafe skips the error check, which is_array has just made unnecessary.
        const simdjson::dom::array items = e.get_array().value_unsafe();
        for (auto item : items) n += simd_walk(item);
    } else if (e.is_object()) {
        const simdjson::dom::object fields = e.get_object().value_unsafe();
        for (auto field : fields) n += simd_walk(field.value);
    }
    return n;
}

void simdjson_document(benchmark::State &state) {
    const std::string &text = input(static_cast<int>(state.range(0)));
    simdjson::padded_string padded(text);
    for (auto _ : state) {
        simdjson::dom::parser parser; // a fresh parser: its buffers are the document's memory
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("refused");
        benchmark::DoNotOptimize(simd_walk(doc.value_unsafe()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kNames[state.range(0)]);
}
#endif

} // namespace

// The arguments 0, 1 and 2 are the indexes of input() and kNames.
BENCHMARK(zul_validate)->DenseRange(0, 2);
BENCHMARK(zul_visit)->DenseRange(0, 2);
#if ZUL_HAVE_RAPIDJSON
BENCHMARK(rapidjson_sax)->DenseRange(0, 2);
#endif
#if ZUL_HAVE_SIMDJSON
BENCHMARK(simdjson_validate)->DenseRange(0, 2);
#endif
BENCHMARK(zul_document)->DenseRange(0, 2);
#if ZUL_HAVE_RAPIDJSON
BENCHMARK(rapidjson_document)->DenseRange(0, 2);
#endif
#if ZUL_HAVE_SIMDJSON
BENCHMARK(simdjson_document)->DenseRange(0, 2);
#endif

// Peak heap of one document parse and walk, measured in a fresh child process
// per input: zul's slabs are never returned, so a parse in a process that has
// already parsed would reuse them and count nothing.
void report_peak_heap() {
    for (int which = 0; which < 3; ++which) {
        // Fetched before the fork, so the child inherits the finished text and building it is not
        // counted.
        const std::string &text = input(which);
        const pid_t child = fork();
        if (child == 0) {
            const zul_alloc_hooks hooks{nullptr, zul_counted_allocate, zul_counted_reallocate, zul_counted_release};
            // The hooks go in before the child's first parse, so that the memory zul takes for it
            // is counted from the start.
            if (!zul_set_alloc_hooks(&hooks)) _exit(1);
            zul_value *root = zul_doc_parse_default(zul_span{text.data(), text.size()});
            walk(root);
            const double peak = static_cast<double>(g_zul_heap.peak.load());
            zul_doc_free(root);
            std::printf("peak heap per input byte, %-8s zul %.3f", kNames[which],
                        peak / static_cast<double>(text.size()));
#if ZUL_HAVE_RAPIDJSON
            g_cxx_heap.reset();
            {
                CountedDocument doc;
                doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(text.data(),
                                                                                                      text.size());
                rapid_walk(doc);
            }
            // The document is already gone here, but freeing lowers only live, not the peak.
            std::printf("  rapidjson %.3f",
                        static_cast<double>(g_cxx_heap.peak.load()) / static_cast<double>(text.size()));
#endif
            std::printf("\n");
            // _exit does not flush stdio, so without this the line would be lost when the output
            // is a pipe or a file.
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        // Waiting for each child keeps the lines in order and the children out of each other's way
        // and of the benchmarks'.
        waitpid(child, &status, 0);
    }
}

int main(int argc, char **argv) {
    // Must come before the benchmarks: the children are copies of this process, and once it had
    // parsed with zul they would inherit slabs to reuse.
    report_peak_heap();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
