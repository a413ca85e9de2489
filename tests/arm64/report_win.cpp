// The ARM64 table's look at the diagnostic line itself: the forwarder's own
// formatting (kiv::format_report) of lines that the end-to-end cases cannot
// reach, those with invalid UTF-8 at the 2047-byte cut, written as one line
// of hex per case on standard output. The host-side driver holds the bytes
// they must be, as tests/forwarder/report_win_test.cpp holds them for x64.
// Built like the forwarders (startup/), with no C++ library.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

#include "run.h"
#include "start.h"

namespace {

char g_out[16384];
size_t g_len = 0;

void put(const char *bytes, size_t n) {
    if (n > sizeof g_out - g_len) n = sizeof g_out - g_len;
    std::memcpy(g_out + g_len, bytes, n);
    g_len += n;
}

void put_hex_line(const char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const char pair[2] = {digits[b >> 4], digits[b & 15]};
        put(pair, 2);
    }
    put("\n", 1);
}

// "kiv: m: " and 2037 bytes of padding end at byte 2045 of the line.
char g_detail[3100];

const char *detail_of(int which) {
    std::memset(g_detail, 'a', 2037);
    const char *tails[] = {"\xF0\x9F\x98\x80"
                           "b",
                           "\xFF\x80"
                           "bbbb",
                           "b\xE2"
                           "bbbb"};
    if (which == 0) {
        std::memset(g_detail, '\x80', 3000);
        g_detail[3000] = '\0';
    } else {
        const char *tail = tails[which - 1];
        std::memcpy(g_detail + 2037, tail, std::strlen(tail) + 1);
    }
    return g_detail;
}

} // namespace

extern "C" int kiv_main(const wchar_t *) {
    char line[kiv::kReportBuffer];
    for (int which = 0; which < 4; ++which) {
        const long n = kiv::format_report(line, "m", detail_of(which));
        put_hex_line(line, n > 0 ? static_cast<size_t>(n) : 0);
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), g_out, static_cast<DWORD>(g_len), &written, nullptr);
    return 0;
}
