// On a console the diagnostic goes out as UTF-16 and shows the same characters.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "kiv.h"

namespace {

TEST(ReportConsole, WritesTheCharactersThroughTheConsole) {
    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "no console can be created here";
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
        // Seen under wine without a display: the console exists but its
        // screen buffer answers no console calls.
        GTEST_SKIP() << "the console here has no usable screen buffer";
    }
    SetStdHandle(STD_ERROR_HANDLE, console);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    const COORD start = info.dwCursorPosition;

    kiv_report("Command is disabled or no longer installed", "gr\xc3\xbc\xc3\x9f-\xe2\x82\xac");

    wchar_t shown[64] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(console, shown, 56, start, &read));
    const std::wstring expected = L"kiv: Command is disabled or no longer installed: gr\u00fc\u00df-\u20ac";
    EXPECT_EQ(std::wstring(shown, expected.size()), expected);
    CloseHandle(console);
}

} // namespace
