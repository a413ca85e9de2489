// Timing helpers of the Windows benchmark programs, which time themselves
// (Google Benchmark is not built for Windows here).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zul_bench {

inline double now() {
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// Best of five batches, per call.
template <typename F> double per_call(F f, int rounds) {
    f();
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        const double start = now();
        for (int i = 0; i < rounds; ++i) f();
        best = std::min(best, (now() - start) / rounds);
    }
    return best;
}

// Median of single calls: process starts vary too much for a batch mean.
template <typename F> double median_call(F f, int rounds) {
    f();
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const double start = now();
        f();
        times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// NUL, open for reading and writing and inherited by the programs started
// with it as their standard handles.
inline HANDLE inheritable_nul() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

// Start-up information that gives a program these standard handles.
inline STARTUPINFOW with_handles(HANDLE input, HANDLE output, HANDLE error) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = output;
    si.hStdError = error;
    return si;
}

inline std::string utf8(const std::wstring &wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), n, nullptr, nullptr);
    return text;
}

inline std::wstring own_path() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, n);
}

} // namespace zul_bench
