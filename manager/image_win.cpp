// A program's PE header read from its file, and the machine this Windows
// runs natively.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/memory.h>

#include "image.h"
#include "problem.h"

namespace kiv_tools {

namespace {

// The header lies within the first page of every image a linker writes; a
// header further in is read from where it says.
constexpr size_t kFirstBytes = 4096;
// Windows refuses an image whose header starts beyond this.
constexpr uint32_t kMaxHeaderOffset = 0x10000000;

// As many of length bytes from the offset as the file holds.
bool read_up_to(zul_file *file, uint64_t offset, unsigned char *buffer, size_t length, size_t &got) {
    got = 0;
    while (got < length) {
        size_t n = 0;
        if (!zul_file_read_at(file, offset + got, buffer + got, length - got, &n)) return false;
        if (n == 0) break;
        got += n;
    }
    return true;
}

using IsWow64Process2Call = BOOL(WINAPI *)(HANDLE process, USHORT *process_machine, USHORT *native_machine);

} // namespace

HeaderRead read_image_header(const std::string &path, ImageHeader &header, std::string &why) {
    header = ImageHeader{};
    why.clear();
    auto unreadable = [&] {
        why = describe(runtime_failure(path));
        return HeaderRead::unreadable;
    };
    zul_file *file = zul_file_open(path.c_str(), ZUL_FILE_READ);
    if (!file) return unreadable();
    const zul::Owned<zul_file, zul_file_close> held(file);
    // A pipe's server, a device or a console would answer (or keep us
    // waiting) in place of a file: only a file on a disk is read.
    if (GetFileType(static_cast<HANDLE>(zul_file_native_handle(file))) != FILE_TYPE_DISK) {
        why = "not a file on a disk";
        return HeaderRead::other;
    }
    unsigned char first[kFirstBytes];
    size_t got = 0;
    if (!read_up_to(file, 0, first, sizeof first, got)) return unreadable();
    bool parsed = parse_image_header(first, got, header);
    uint32_t pe = 0;
    if (!parsed && image_header_offset(first, got, &pe) && pe < kMaxHeaderOffset && pe + kNtHeadersSize > got) {
        unsigned char nt[kNtHeadersSize];
        size_t n = 0;
        if (!read_up_to(file, pe, nt, sizeof nt, n)) return unreadable();
        parsed = parse_nt_headers(nt, n, header);
    }
    if (!parsed) {
        why = "not a Windows program or a batch file";
        return HeaderRead::other;
    }
    return HeaderRead::image;
}

uint16_t native_machine() {
    // Windows 10 1511 and later tell the native machine also to a program
    // that runs emulated; before them, only x64 Windows runs this program.
    // Asked once: the answer is the system's, and the question its kernel's.
    static const uint16_t machine = [] {
        const auto call = reinterpret_cast<IsWow64Process2Call>(
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
        USHORT process = 0, native = 0;
        if (call && call(GetCurrentProcess(), &process, &native) && native != 0) return static_cast<uint16_t>(native);
        return kMachineX64;
    }();
    return machine;
}

} // namespace kiv_tools
