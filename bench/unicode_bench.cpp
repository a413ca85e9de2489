// Strict UTF-8 to UTF-16 against glibc's iconv, a plain one-byte-at-a-time
// decoder and memcpy of the same bytes, on ASCII-only and on mixed text.
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zul/memory.h>
#include <zul/unicode.h>

namespace {

// Appends whole pieces until the text reaches at least 64 KiB, so it may run over by part of a
// piece but never ends inside a multi-byte character, which a strict decoder would reject.
std::string make_text(bool mixed) {
    const char *ascii =
        "The quick brown fox jumps over the lazy dog; C:\\Users\\someone\\AppData\\Local\\tool.exe 0123456789\n";
    // The first literal is broken after \x9F because a hex escape swallows every hex digit that
    // follows it, and the next letter is an e.
    const char *pieces[] = {"Gr\xC3\xBC\xC3\x9F"
                            "e aus K\xC3\xB6ln, ",
                            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0, ",
                            "emoji \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 ", "plain words and numbers 42, "};
    std::string s;
    size_t i = 0;
    while (s.size() < 64 * 1024) s += mixed ? pieces[i++ % 4] : ascii;
    return s;
}

// Both texts are built on the first call, whichever is asked for. The benchmarks call this before
// their timed loops, so that construction is not measured.
const std::string &text(bool mixed) {
    static const std::string ascii = make_text(false), mix = make_text(true);
    return mixed ? mix : ascii;
}

// The straightforward decoder: one byte at a time, no tables, no fast path.
size_t naive_utf8_to_utf16(const unsigned char *s, size_t n, uint16_t *out) {
    // i counts bytes read and o units written. Sequences of one to three bytes give one unit and
    // four bytes give two, so n units of output are always enough.
    size_t i = 0, o = 0;
    while (i < n) {
        uint32_t c = s[i];
        size_t len;
        // The smallest code point that needs this length; anything below it is an overlong form.
        uint32_t min;
        if (c < 0x80) {
            len = 1;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            c &= 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            c &= 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            c &= 0x07;
            min = 0x10000;
        } else {
            // A continuation byte in lead position, or a byte from 0xF8 up.
            return SIZE_MAX;
        }
        // Keeps the loop below from reading past the end; i < n holds here, so the subtraction
        // can't wrap.
        if (n - i < len) return SIZE_MAX;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return SIZE_MAX;
            // E2 82 AC: c starts as 0x02, becomes 0x82, then 0x20AC.
            c = c << 6 | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range (F4 90
        // 80 80 gives 0x110000) and encoded surrogates.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return SIZE_MAX;
        if (c >= 0x10000) {
            // U+1F600: 0xF600 >> 10 is 0x3D, giving D83D, and the low ten bits 0x200 give DE00.
            // The low half needs no subtraction because 0x10000 has those bits clear.
            out[o++] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
            out[o++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out[o++] = static_cast<uint16_t>(c);
        }
        i += len;
    }
    return o;
}

void zul_into(benchmark::State &state) {
    const std::string &t = text(state.range(0));
    std::vector<uint16_t> out(t.size());
    for (auto _ : state) {
        const zul_transcode_result r =
            zul_utf8_to_utf16_into(zul_span{t.data(), t.size()}, out.data(), out.size(), ZUL_UNICODE_STRICT);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // Input bytes are counted, not units written, so the rates of the different benchmarks compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void zul_allocating(benchmark::State &state) {
    const std::string &t = text(state.range(0));
    for (auto _ : state) {
        size_t n = 0;
        uint16_t *w = zul_utf8_to_utf16(zul_span{t.data(), t.size()}, ZUL_UNICODE_STRICT, &n);
        benchmark::DoNotOptimize(w);
        // Freed inside the loop, so the time includes allocation and release, which zul_into
        // leaves out.
        zul_free(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void glibc_iconv(benchmark::State &state) {
    const std::string &t = text(state.range(0));
    std::vector<uint16_t> out(t.size());
    // Naming the byte order keeps a byte order mark out of the output. Opening the descriptor
    // stays outside the timing.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        // iconv advances both pointers and lowers both counts, so all four are set afresh for each
        // pass; otherwise the second would find no input left.
        char *in = const_cast<char *>(t.data());
        size_t in_left = t.size();
        char *o = reinterpret_cast<char *>(out.data());
        // iconv counts bytes, two for each unit.
        size_t out_left = out.size() * 2;
        iconv(cd, &in, &in_left, &o, &out_left);
        benchmark::DoNotOptimize(out_left);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void one_byte_decoder(benchmark::State &state) {
    const std::string &t = text(state.range(0));
    std::vector<uint16_t> out(t.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            naive_utf8_to_utf16(reinterpret_cast<const unsigned char *>(t.data()), t.size(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void plain_memcpy(benchmark::State &state) {
    const std::string &t = text(state.range(0));
    std::vector<char> out(t.size());
    for (auto _ : state) {
        std::memcpy(out.data(), t.data(), t.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void zul_validate(benchmark::State &state) {
    const std::string &t = text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(zul_utf8_validate(zul_span{t.data(), t.size()}, nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

// Argument 0: ASCII-only text; 1: mixed Latin, CJK and emoji.
BENCHMARK(zul_into)->Arg(0)->Arg(1);
BENCHMARK(zul_allocating)->Arg(0)->Arg(1);
BENCHMARK(glibc_iconv)->Arg(0)->Arg(1);
BENCHMARK(one_byte_decoder)->Arg(0)->Arg(1);
// Only one text, since the cost of a copy depends on the length and not on the content.
BENCHMARK(plain_memcpy)->Arg(0);
BENCHMARK(zul_validate)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
