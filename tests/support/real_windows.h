// Tests of what only Windows itself can show (its console delivering Ctrl+C,
// ReOpenFile, short names, paths beyond MAX_PATH, ...) run on Windows and
// skip under wine, saying why; they never stand in a fake for the system.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

namespace zul_test {

// Wine's ntdll exports wine_get_version; Windows' never does.
inline bool under_wine() {
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

inline BOOL WINAPI swallow_console_events(DWORD) { return TRUE; }

// A console of the test's own, for console events that Windows delivers: the
// test leaves the console it was started in (which other tests may share),
// makes a new one, keeps its standard handles (the runner's pipes), and
// swallows the events it sends itself. Programs it starts share the console.
struct OwnConsole {
    HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
    bool made = false;
    DWORD error = 0;
    OwnConsole() {
        FreeConsole();
        made = AllocConsole();
        error = made ? 0 : GetLastError();
        SetStdHandle(STD_INPUT_HANDLE, saved[0]);
        SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
        SetStdHandle(STD_ERROR_HANDLE, saved[2]);
        SetConsoleCtrlHandler(swallow_console_events, TRUE);
    }
    OwnConsole(const OwnConsole &) = delete;
    OwnConsole &operator=(const OwnConsole &) = delete;
    ~OwnConsole() {
        SetConsoleCtrlHandler(swallow_console_events, FALSE);
        FreeConsole();
    }
};

} // namespace zul_test

// Skips the running test under wine, with what wine does instead as the
// reason: ZUL_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent reaches no other process").
#define ZUL_SKIP_UNDER_WINE(reason)                                                                                    \
    if (zul_test::under_wine()) GTEST_SKIP() << "wine cannot show this: " << reason
