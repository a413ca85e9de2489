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

} // namespace zul_test

// Skips the running test under wine, with what wine does instead as the
// reason: ZUL_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent reaches no other process").
#define ZUL_SKIP_UNDER_WINE(reason)                                                                                    \
    if (zul_test::under_wine()) GTEST_SKIP() << "wine cannot show this: " << reason
