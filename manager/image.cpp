// The PE header of a program file: its subsystem and its certificate table.
#include "image.h"

#include <cstring>

#include <zul/file.h>

namespace kiv_tools {

namespace {

// The header lies within the first page of every image a linker writes; a
// header further in is read from where it says.
constexpr size_t kFirstBytes = 4096;
// Windows refuses an image whose header starts beyond this.
constexpr uint32_t kMaxHeaderOffset = 0x10000000;

uint16_t u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The optional header's offsets: Subsystem is at 68 for both magics; the
// data directories begin at 96 (PE32) or 112 (PE32+), the certificate table
// being the fifth, eight bytes each.
constexpr size_t kSubsystem = 68;
constexpr size_t kCertificateTable = 4;

} // namespace

namespace {

// From the signature "PE\0\0" on: the file header (20 bytes), then the
// optional header.
bool parse_nt_headers(const unsigned char *nt, size_t size, ImageHeader &header) {
    if (size < 24 || std::memcmp(nt, "PE\0\0", 4) != 0) return false;
    const size_t optional_size = u16(nt + 20);
    const unsigned char *optional = nt + 24;
    if (optional_size > size - 24 || optional_size < kSubsystem + 2) return false;
    const uint16_t magic = u16(optional);
    if (magic != 0x10b && magic != 0x20b) return false;
    header.subsystem = u16(optional + kSubsystem);
    const size_t directories = magic == 0x20b ? 112 : 96;
    const size_t count_at = directories - 4; // NumberOfRvaAndSizes
    const size_t entry = directories + 8 * kCertificateTable;
    if (optional_size >= entry + 8 && u32(optional + count_at) > kCertificateTable)
        header.signed_image = u32(optional + entry) != 0 && u32(optional + entry + 4) != 0;
    return true;
}

// The NT headers of PE32+ with all sixteen data directories.
constexpr size_t kNtHeadersSize = 24 + 240;

} // namespace

bool parse_image_header(const unsigned char *bytes, size_t size, ImageHeader &header) {
    header = ImageHeader{};
    if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
    const uint32_t pe = u32(bytes + 0x3c);
    return pe < size && parse_nt_headers(bytes + pe, size - pe, header);
}

Problem read_image_header(const std::string &path, ImageHeader &header) {
    header = ImageHeader{};
    zul_file *file = zul_file_open(path.c_str(), ZUL_FILE_READ);
    if (!file) return runtime_failure(path);
    unsigned char first[kFirstBytes];
    size_t got = 0;
    const bool ok = zul_file_read(file, first, sizeof first, &got);
    bool parsed = ok && parse_image_header(first, got, header);
    if (ok && !parsed && got >= 0x40 && first[0] == 'M' && first[1] == 'Z' &&
        u32(first + 0x3c) + kNtHeadersSize > got && u32(first + 0x3c) < kMaxHeaderOffset) {
        // A header beyond the first page: read from where it says.
        unsigned char nt[kNtHeadersSize];
        size_t n = 0;
        if (zul_file_read_at(file, u32(first + 0x3c), nt, sizeof nt, &n)) parsed = parse_nt_headers(nt, n, header);
    }
    Problem p = ok ? Problem{} : runtime_failure(path);
    zul_file_close(file);
    zul_clear_error();
    if (p) return p;
    if (!parsed) return {path, "is not a Windows program", "", ""};
    return {};
}

} // namespace kiv_tools
