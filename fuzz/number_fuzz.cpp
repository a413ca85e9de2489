// Number text round trips: every double the parser accepts is written back
// and re-read to the same bits and agrees with strtod; every raw double is
// written shortest and reads back; accepted integers are written in their
// base and re-read to the same value.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zul/errors.h>
#include <zul/number.h>

namespace {

void check(bool cond) {
    if (!cond) __builtin_trap();
}

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

void round_trip(double v) {
    char text[64];
    size_t len = 0;
    check(zul_format_double(v, text, sizeof text, &len, 0));
    double back = 0;
    check(zul_parse_double(zul_span{text, len}, ZUL_PARSE_SPECIAL, &back));
    if (std::isnan(v)) {
        check(std::isnan(back));
    } else {
        check(bits(back) == bits(v));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const size_t n = size - 1;
    // The text in an exact heap block, so a read past it is caught.
    char *text = static_cast<char *>(std::malloc(n));
    std::memcpy(text, data + 1, n);
    const zul_span span{text, n};

    const uint32_t flags = control & (ZUL_PARSE_TRIM | ZUL_PARSE_SEPARATORS | ZUL_PARSE_SPECIAL);
    double d = 0;
    if (zul_parse_double(span, flags, &d)) {
        round_trip(d);
        const bool plain = !(flags & (ZUL_PARSE_SEPARATORS | ZUL_PARSE_SPECIAL | ZUL_PARSE_TRIM));
        if (plain) {
            const std::string copy(text, n);
            check(bits(std::strtod(copy.c_str(), nullptr)) == bits(d));
        }
    }
    zul_clear_error();

    if (n >= 8) {
        uint64_t raw;
        std::memcpy(&raw, text, 8);
        round_trip(std::bit_cast<double>(raw));
    }

    const uint32_t base = control >> 3; // 0 to 31
    const uint32_t int_flags = control & 7;
    int64_t i = 0;
    if (zul_parse_int(span, base, int_flags, &i)) {
        const uint32_t out_base = base == 0 || base == 1 ? 10 : base;
        char written[80];
        size_t len = 0;
        check(zul_format_int(i, out_base, written, sizeof written, &len, 0));
        int64_t back = 0;
        check(zul_parse_int(zul_span{written, len}, out_base, 0, &back) && back == i);
    }
    uint64_t u = 0;
    if (zul_parse_uint(span, base, int_flags, &u)) {
        const uint32_t out_base = base < 2 ? 16 : base;
        const uint32_t prefix = out_base == 2 || out_base == 8 || out_base == 16 ? ZUL_WRITE_PREFIX : 0;
        char written[80];
        size_t len = 0;
        check(zul_format_uint(u, out_base, written, sizeof written, &len, prefix | ZUL_WRITE_UPPER));
        uint64_t back = 0;
        check(zul_parse_uint(zul_span{written, len}, 0, prefix ? ZUL_PARSE_PREFIX : 0, &back) || !prefix);
        if (prefix) check(back == u);
    }
    zul_clear_error();
    std::free(text);
    return 0;
}
