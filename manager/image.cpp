// The PE header of a program file: machine, characteristics, subsystem and
// certificate table, from bytes, whatever the file holds.
#include "image.h"

#include <cstring>

namespace kiv_tools {

namespace {

uint16_t u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Offsets from the signature: the file header's machine, the optional
// header's declared size and the characteristics, then the optional header.
constexpr size_t kMachine = 4;
constexpr size_t kOptionalSize = 20;
constexpr size_t kCharacteristics = 22;
constexpr size_t kOptional = 24;
// In the optional header: the magic, then Subsystem at 68 for both magics;
// the data directories begin at 96 (PE32) or 112 (PE32+), the certificate
// table being the fifth, eight bytes each, after their count.
constexpr size_t kSubsystem = 68;
constexpr size_t kCertificateTable = 4;
// What every answer needs: everything up to and with the subsystem.
constexpr size_t kNeeded = kOptional + kSubsystem + 2;
// The DOS header's pointer to the signature.
constexpr size_t kNewHeader = 0x3c;

} // namespace

bool image_header_offset(const unsigned char *bytes, size_t size, uint32_t *offset) {
    if (size < kNewHeader + 4 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
    *offset = u32(bytes + kNewHeader);
    return true;
}

bool parse_nt_headers(const unsigned char *nt, size_t size, ImageHeader &header) {
    header = ImageHeader{};
    if (size < kNeeded || std::memcmp(nt, "PE\0\0", 4) != 0) return false;
    // The declared size may well exceed what was read: the fields past the
    // subsystem are read only where both the declaration and the bytes
    // reach them.
    const size_t optional_size = u16(nt + kOptionalSize);
    if (optional_size < kSubsystem + 2) return false;
    const unsigned char *optional = nt + kOptional;
    const uint16_t magic = u16(optional);
    if (magic != 0x10b && magic != 0x20b) return false;
    header.machine = u16(nt + kMachine);
    header.characteristics = u16(nt + kCharacteristics);
    header.subsystem = u16(optional + kSubsystem);
    const size_t directories = magic == 0x20b ? 112 : 96;
    const size_t count_at = directories - 4; // NumberOfRvaAndSizes
    const size_t entry = directories + 8 * kCertificateTable;
    const size_t present = size - kOptional;
    if (optional_size >= entry + 8 && present >= entry + 8 && u32(optional + count_at) > kCertificateTable)
        header.signed_image = u32(optional + entry) != 0 && u32(optional + entry + 4) != 0;
    return true;
}

bool parse_image_header(const unsigned char *bytes, size_t size, ImageHeader &header) {
    header = ImageHeader{};
    uint32_t pe = 0;
    if (!image_header_offset(bytes, size, &pe) || pe >= size) return false;
    return parse_nt_headers(bytes + pe, size - pe, header);
}

bool machine_runs(uint16_t native, uint16_t machine) {
    if (machine == native || machine == kMachineX86) return true;
    // ARM64 Windows emulates x64 programs (Windows 11) and ran 32-bit ARM
    // ones; which of those a given release still does is for it to say when
    // it starts them.
    return native == kMachineArm64 && (machine == kMachineX64 || machine == kMachineArm);
}

std::string machine_name(uint16_t machine) {
    switch (machine) {
    case kMachineX86: return "x86";
    case kMachineArm: return "ARM";
    case kMachineX64: return "x64";
    case kMachineArm64: return "ARM64";
    default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "machine 0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(machine >> shift) & 0xF];
    return text;
}

} // namespace kiv_tools
