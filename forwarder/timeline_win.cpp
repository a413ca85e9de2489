// The step marks of the benchmark build of the forwarder.
#ifdef KIV_TIMELINE
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

#include <zul/number.h>

#include "timeline.h"

namespace kiv {
namespace {

struct Mark {
    // Borrowed, not copied: the text must still exist when report_marks reads it.
    const char *step;
    LARGE_INTEGER ticks;
};
Mark g_marks[16];
int g_count = 0;

} // namespace

void mark(const char *step) {
    // Marks past the sixteenth are dropped, so the earliest ones are kept.
    if (g_count == 16) return;
    g_marks[g_count].step = step;
    QueryPerformanceCounter(&g_marks[g_count].ticks);
    ++g_count;
}

// Without the printf family, which the forwarder's start-up does without.
void report_marks() {
    char line[512];
    size_t len = 0;
    auto put = [&](const char *text) {
        const size_t n = std::strlen(text);
        // Text that does not fit is skipped whole, and len stays below 512, so the subtraction
        // cannot wrap: at len 500, 11 bytes go in and 12 do not.
        if (n >= sizeof line - len) return;
        std::memcpy(line + len, text, n);
        len += n;
    };
    put("kiv-timeline");
    for (int i = 0; i < g_count; ++i) {
        char ticks[24];
        size_t digits = 0;
        if (!zul_format_int(g_marks[i].ticks.QuadPart, 10, ticks, sizeof ticks, &digits, 0)) return;
        put(" ");
        put(g_marks[i].step);
        put("=");
        put(ticks);
    }
    put("\n");
    // At len 511 even the line feed is refused, and a line without its end is not written at all.
    if (len == 0 || line[len - 1] != '\n') return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(len), &written, nullptr);
}

} // namespace kiv
#endif
