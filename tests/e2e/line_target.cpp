// A target program that shows what it was given: its raw command line and
// its arguments as the C runtime and CommandLineToArgvW split that line, each
// text as its UTF-16 units in hex, so that quotes, spacing and unpaired
// surrogates are shown exactly:
//   line 0022005a...
//   crt 3 0022... 0061 (empty texts are "-")
//   shell 3 ...
// It writes to standard output, or, when KIV_MARKER names a file, to that
// file (the windowed build has no standard output of its own). "--sleep MS"
// sleeps first; "--exit N" gives the exit status (decimal or 0x hex).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

static std::string hex(const wchar_t *text) {
    std::string out;
    char unit[8];
    for (const wchar_t *p = text; *p; ++p) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*p));
        out += unit;
    }
    return out.empty() ? "-" : out;
}

static std::string shown(const char *label, int argc, wchar_t **argv) {
    std::string out = std::string(label) + " " + std::to_string(argc);
    for (int i = 0; i < argc; ++i) out += " " + hex(argv[i]);
    return out + "\n";
}

int wmain(int argc, wchar_t **argv) {
    unsigned long status = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wcscmp(argv[i], L"--sleep") == 0) Sleep(std::wcstoul(argv[i + 1], nullptr, 10));
        if (std::wcscmp(argv[i], L"--exit") == 0) status = std::wcstoul(argv[i + 1], nullptr, 0);
    }
    const wchar_t *line = GetCommandLineW();
    std::string out = "line " + hex(line) + "\n" + shown("crt", argc, argv);
    int count = 0;
    wchar_t **split = CommandLineToArgvW(line, &count);
    if (split) {
        out += shown("shell", count, split);
        LocalFree(split);
    }
    wchar_t marker[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"KIV_MARKER", marker, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
        CloseHandle(file);
    } else {
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return static_cast<int>(status);
}
