// A small target program for the demo and the end-to-end tests: prints its
// first word and each argument it received (as UTF-8, one per line), the
// forwarding depth it sees, and exits with the number that follows an
// argument "--exit" (decimal or 0x hex, all 32 bits), or 0. Arguments act in
// order: "--spawn PROGRAM" starts "PROGRAM --sleep 60000" and prints that
// process's id; "--sleep MS" sleeps.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

static std::string utf8(const wchar_t *w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

int wmain(int argc, wchar_t **argv) {
    unsigned long status = 0;
    std::printf("target received %d argument(s)\n", argc - 1);
    std::printf("pid: %lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    std::printf("  [0] %s\n", utf8(argv[0]).c_str());
    for (int i = 1; i < argc; ++i) {
        std::printf("  [%d] %s\n", i, utf8(argv[i]).c_str());
        if (std::wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc) status = std::wcstoul(argv[i + 1], nullptr, 0);
        if (std::wcscmp(argv[i], L"--sleep") == 0 && i + 1 < argc) Sleep(std::wcstoul(argv[i + 1], nullptr, 10));
        if (std::wcscmp(argv[i], L"--spawn") == 0 && i + 1 < argc) {
            std::wstring line = L"\"" + std::wstring(argv[i + 1]) + L"\" --sleep 60000";
            // No standard handles: the grandchild must not hold the
            // caller's pipes open after this program ends.
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            PROCESS_INFORMATION pi{};
            if (CreateProcessW(argv[i + 1], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
                std::printf("spawned %lu\n", pi.dwProcessId);
                std::fflush(stdout);
                CloseHandle(pi.hThread);
                CloseHandle(pi.hProcess);
            }
        }
    }
    wchar_t depth[64];
    const DWORD n = GetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", depth, 64);
    std::printf("depth: %s\n", n > 0 && n < 64 ? utf8(depth).c_str() : "(unset)");
    std::fflush(stdout);
    return static_cast<int>(status);
}
