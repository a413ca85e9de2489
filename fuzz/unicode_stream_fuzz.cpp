// The chunked UTF-8 validator fed in random chunkings agrees with validation
// of the whole text, on the verdict and on the offset of the first error.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zul/unicode.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the chunk sizes; the rest is the text.
    uint32_t seed = data[0] * 2654435761u + 1;
    const size_t n = size - 1;
    char *text = static_cast<char *>(std::malloc(n ? n : 1));
    if (n) std::memcpy(text, data + 1, n);
    int64_t whole_offset = 0;
    const bool whole = zul_utf8_validate(zul_span{text, n}, &whole_offset);

    zul_utf8_state state;
    zul_utf8_state_init(&state);
    size_t pos = 0;
    int result = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = (seed >> 16) % 6;
        if (chunk > n - pos) chunk = n - pos;
        const bool last = pos + chunk == n;
        // Each chunk in its own exact block, so a read past it is caught.
        char *piece = static_cast<char *>(std::malloc(chunk ? chunk : 1));
        if (chunk) std::memcpy(piece, text + pos, chunk);
        result = zul_utf8_state_feed(&state, zul_span{chunk ? piece : nullptr, chunk}, last);
        std::free(piece);
        pos += chunk;
        if (result == 2) break;
        if (last) break;
    } while (true);
    if (whole) {
        if (result != 0 || zul_utf8_state_error_offset(&state) != -1) __builtin_trap();
    } else {
        if (result != 2 || zul_utf8_state_error_offset(&state) != whole_offset) __builtin_trap();
    }
    std::free(text);
    return 0;
}
