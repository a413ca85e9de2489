// The step marks of the benchmark build of the forwarder.
#ifdef KIV_TIMELINE
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "timeline.h"

namespace kiv {
namespace {

struct Mark {
    const char *step;
    LARGE_INTEGER ticks;
};
Mark g_marks[16];
int g_count = 0;

} // namespace

void mark(const char *step) {
    if (g_count == 16) return;
    g_marks[g_count].step = step;
    QueryPerformanceCounter(&g_marks[g_count].ticks);
    ++g_count;
}

void report_marks() {
    char line[512];
    int len = std::snprintf(line, sizeof line, "kiv-timeline");
    for (int i = 0; i < g_count && len > 0 && len < static_cast<int>(sizeof line); ++i)
        len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), " %s=%lld", g_marks[i].step,
                             static_cast<long long>(g_marks[i].ticks.QuadPart));
    if (len <= 0 || len >= static_cast<int>(sizeof line) - 1) return;
    line[len++] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(len), &written, nullptr);
}

} // namespace kiv
#endif
