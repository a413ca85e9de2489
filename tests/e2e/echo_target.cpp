// A small target program for the demo and the end-to-end tests: prints each
// argument it received (as UTF-8, one per line) and exits with the number
// that follows an argument "--exit", or 0.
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
    int status = 0;
    std::printf("target received %d argument(s)\n", argc - 1);
    for (int i = 1; i < argc; ++i) {
        std::printf("  [%d] %s\n", i, utf8(argv[i]).c_str());
        if (std::wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc)
            status = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
    }
    std::fflush(stdout);
    return status;
}
