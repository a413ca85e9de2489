// What a program file's PE header says about it: the machine it is built
// for and whether it is a program at all (not a library), the subsystem
// Windows starts it in (a windowed program gets no console, and shells do
// not wait for it), and whether it carries an Authenticode signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv_tools {

inline constexpr uint16_t kWindowedSubsystem = 2;
inline constexpr uint16_t kConsoleSubsystem = 3;

// The machines of the file header.
inline constexpr uint16_t kMachineX86 = 0x014c;
inline constexpr uint16_t kMachineArm = 0x01c4; // 32-bit ARM (Thumb-2)
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xaa64;

// The file header's characteristics that tell a program from a library.
inline constexpr uint16_t kExecutableImage = 0x0002;
inline constexpr uint16_t kDynamicLibrary = 0x2000;

struct ImageHeader {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t subsystem = 0;    // 2 windowed, 3 console
    bool signed_image = false; // its certificate table is not empty
};

// How many bytes of a file the header needs when the DOS header at its start
// puts it at *offset: the NT headers from there on. False when the bytes are
// no DOS header (or too few to tell).
inline constexpr size_t kNtHeadersSize = 24 + 240; // PE32+ with all sixteen data directories
bool image_header_offset(const unsigned char *bytes, size_t size, uint32_t *offset);

// Reads the header from a file's first bytes; false when they are no PE
// image (or too few to tell). Only the fields up to the subsystem must be
// there: the signature's table is read when the bytes reach it.
bool parse_image_header(const unsigned char *bytes, size_t size, ImageHeader &header);
// The same from the NT headers alone (from the signature "PE\0\0" on), for a
// header read from where the DOS header puts it.
bool parse_nt_headers(const unsigned char *nt, size_t size, ImageHeader &header);

// The same for a file, reading only its first bytes and, when the header
// lies further in, the header from where it says. Anything that is not a
// file on a disk (a pipe, a device) is refused unread. *why says what the
// file is when it is no image ("not a file on a disk", ...), or why it could not
// be read.
enum class HeaderRead { image, other, unreadable };
HeaderRead read_image_header(const std::string &path, ImageHeader &header, std::string &why);

// The machine of the Windows this runs on: what its processor runs natively
// (an x64 program emulated on ARM64 is told ARM64).
uint16_t native_machine();
// Whether a Windows of the native machine starts programs of the machine.
bool machine_runs(uint16_t native, uint16_t machine);
// "x64", "ARM64", ... or the number in hex.
std::string machine_name(uint16_t machine);

} // namespace kiv_tools
