// Conversions between UTF-8, UTF-16 and UTF-32 in both modes: strict succeeds
// exactly on well-formed text, strict and replace agree there, well-formed
// text round-trips exactly, replace always yields well-formed text, and the
// buffer form stops on whole code points. Inputs live in exact-sized heap
// blocks so that any read beyond them is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

namespace {

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) __builtin_trap();                                                                                 \
    } while (0)

template <typename U> struct Text { std::vector<U> units; };

// The three views of the same bytes, each in its own exact heap block.
template <typename U> U *heap_copy(const uint8_t *data, size_t bytes, size_t &count) {
    count = bytes / sizeof(U);
    U *p = static_cast<U *>(std::malloc(count ? count * sizeof(U) : 1));
    if (count) std::memcpy(p, data, count * sizeof(U));
    return p;
}

zul_span view(const char *p, size_t n) { return zul_span{p, n}; }
zul_utf16_span view(const uint16_t *p, size_t n) { return zul_utf16_span{p, n}; }
zul_utf32_span view(const uint32_t *p, size_t n) { return zul_utf32_span{p, n}; }

bool validate(const char *p, size_t n) { return zul_utf8_validate(view(p, n), nullptr); }
bool validate(const uint16_t *p, size_t n) { return zul_utf16_validate(view(p, n), nullptr); }
bool validate(const uint32_t *p, size_t n) { return zul_utf32_validate(view(p, n), nullptr); }

// Owned conversion from any encoding to the target type T.
template <typename T> struct To;
template <> struct To<char> {
    static char *from(const uint16_t *p, size_t n, uint32_t m, size_t *c) {
        return zul_utf16_to_utf8(view(p, n), m, c);
    }
    static char *from(const uint32_t *p, size_t n, uint32_t m, size_t *c) {
        return zul_utf32_to_utf8(view(p, n), m, c);
    }
};
template <> struct To<uint16_t> {
    static uint16_t *from(const char *p, size_t n, uint32_t m, size_t *c) {
        return zul_utf8_to_utf16(view(p, n), m, c);
    }
    static uint16_t *from(const uint32_t *p, size_t n, uint32_t m, size_t *c) {
        return zul_utf32_to_utf16(view(p, n), m, c);
    }
};
template <> struct To<uint32_t> {
    static uint32_t *from(const char *p, size_t n, uint32_t m, size_t *c) {
        return zul_utf8_to_utf32(view(p, n), m, c);
    }
    static uint32_t *from(const uint16_t *p, size_t n, uint32_t m, size_t *c) {
        return zul_utf16_to_utf32(view(p, n), m, c);
    }
};

// One source S to one target T and back.
template <typename S, typename T> void check_pair(const S *src, size_t n) {
    const bool well_formed = validate(src, n);
    size_t strict_count = 0, replace_count = 0;
    T *strict = To<T>::from(src, n, ZUL_UNICODE_STRICT, &strict_count);
    CHECK((strict != nullptr) == well_formed);
    if (!strict) {
        CHECK(zul_error_code(zul_last_error()) == ZUL_INVALID_VALUE);
        zul_clear_error();
    }
    T *replaced = To<T>::from(src, n, ZUL_UNICODE_REPLACE, &replace_count);
    CHECK(replaced != nullptr);
    CHECK(replaced[replace_count] == 0);
    CHECK(validate(replaced, replace_count));
    if (strict) {
        CHECK(strict_count == replace_count);
        CHECK(std::memcmp(strict, replaced, strict_count * sizeof(T)) == 0);
        size_t back_count = 0;
        S *back = To<S>::from(strict, strict_count, ZUL_UNICODE_STRICT, &back_count);
        CHECK(back && back_count == n && std::memcmp(back, src, n * sizeof(S)) == 0);
        zul_free(back);
    }
    zul_free(strict);
    zul_free(replaced);
}

void check_buffer_form(const char *src, size_t n, size_t capacity) {
    std::vector<uint16_t> out(capacity + 1, 0xABCD);
    const zul_transcode_result r =
        zul_utf8_to_utf16_into(view(src, n), capacity ? out.data() : nullptr, capacity, ZUL_UNICODE_REPLACE);
    CHECK(r.status == ZUL_TRANSCODE_OK || r.status == ZUL_TRANSCODE_SHORT_BUFFER);
    CHECK(out[capacity] == 0xABCD); // nothing written past the capacity
    if (capacity && r.status == ZUL_TRANSCODE_OK) CHECK(r.input_offset == n);
    if (r.status == ZUL_TRANSCODE_SHORT_BUFFER) {
        CHECK(r.output_count <= capacity && r.input_offset < n);
        // What was written is exactly the conversion of the consumed prefix.
        size_t count = 0;
        uint16_t *prefix = zul_utf8_to_utf16(view(src, r.input_offset), ZUL_UNICODE_REPLACE, &count);
        CHECK(prefix && count == r.output_count && std::memcmp(prefix, out.data(), count * 2) == 0);
        zul_free(prefix);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n8 = 0, n16 = 0, n32 = 0;
    char *s8 = heap_copy<char>(data, size, n8);
    uint16_t *s16 = heap_copy<uint16_t>(data, size, n16);
    uint32_t *s32 = heap_copy<uint32_t>(data, size, n32);
    check_pair<char, uint16_t>(s8, n8);
    check_pair<char, uint32_t>(s8, n8);
    check_pair<uint16_t, char>(s16, n16);
    check_pair<uint16_t, uint32_t>(s16, n16);
    check_pair<uint32_t, char>(s32, n32);
    check_pair<uint32_t, uint16_t>(s32, n32);
    const int64_t count = zul_utf8_count(view(s8, n8));
    CHECK((count >= 0) == validate(s8, n8));
    check_buffer_form(s8, n8, size ? data[0] % 24 : 0);
    zul_clear_error();
    std::free(s8);
    std::free(s16);
    std::free(s32);
    return 0;
}
