// The PE header parser of the manager: whatever the bytes, it answers, reads
// nothing outside them, and what it answers is what the fields say, read
// here a second, plainer way.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image.h"

namespace {

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) __builtin_trap();                                                                                 \
    } while (0)

uint32_t field(const uint8_t *data, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint32_t{data[at + i]} << (8 * i);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Copied, so that the sanitizer sees a read past the input's end.
    auto *bytes = new uint8_t[size];
    if (size) std::memcpy(bytes, data, size);
    kiv_tools::ImageHeader header;
    const bool parsed = kiv_tools::parse_image_header(bytes, size, header);
    if (parsed) {
        CHECK(size >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z');
        const size_t pe = field(bytes, 0x3c, 4);
        CHECK(pe + 94 <= size);
        CHECK(std::memcmp(bytes + pe, "PE\0\0", 4) == 0);
        CHECK(header.machine == field(bytes, pe + 4, 2));
        CHECK(header.characteristics == field(bytes, pe + 22, 2));
        CHECK(header.subsystem == field(bytes, pe + 24 + 68, 2));
        const uint32_t magic = field(bytes, pe + 24, 2);
        CHECK(magic == 0x10b || magic == 0x20b);
        CHECK(field(bytes, pe + 20, 2) >= 70);
    } else {
        CHECK(!header.signed_image && header.subsystem == 0 && header.machine == 0);
    }
    // The same bytes as NT headers read from where a DOS header put them.
    kiv_tools::ImageHeader nt;
    if (kiv_tools::parse_nt_headers(bytes, size, nt)) CHECK(size >= 94 && nt.machine == field(bytes, 4, 2));
    delete[] bytes;
    return 0;
}
