// Whether this process runs with administrator rights (its token elevated),
// for the test of a program that asks for them and for that program.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace zul_test {

inline bool running_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated;
}

} // namespace zul_test
