// The process tests' own child program. The first argument names a mode:
//   args              prints every argument (argv[0] included) as UTF-8, one per line, each in [ ]
//   env               prints the environment block, one entry per line
//   exit N            exits with N (decimal or 0x hex, all 32 bits)
//   sleep MS          sleeps, then exits with 0
//   grandchild EXE    starts "EXE sleep 60000", prints its process id, exits with 0
//   handle H          prints "usable" when handle value H works here, else "unusable"
//   echo              copies standard input to standard output
//   stdio             writes "out" to standard output and "err" to standard error
//   wait-break        prints "ready", waits for Ctrl+Break or Ctrl+C and exits with 42, or with 1 after 20 s
//   produce N         writes N bytes (a repeating pattern) to standard output
//   flood N           writes N bytes to standard output and N to standard error, interleaved
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

static std::string utf8(const wchar_t *w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

static void out(const std::string &s) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

static volatile LONG g_break = 0;
static BOOL WINAPI on_ctrl(DWORD) {
    InterlockedExchange(&g_break, 1);
    return TRUE;
}

int wmain(int argc, wchar_t **argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") {
        for (int i = 0; i < argc; ++i) out("[" + utf8(argv[i]) + "]\n");
        return 0;
    }
    if (mode == L"env") {
        wchar_t *block = GetEnvironmentStringsW();
        for (const wchar_t *e = block; *e; e += std::wcslen(e) + 1) out(utf8(e) + "\n");
        FreeEnvironmentStringsW(block);
        return 0;
    }
    if (mode == L"exit" && argc > 2) return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
    if (mode == L"sleep" && argc > 2) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"grandchild" && argc > 2) {
        std::wstring line = L"\"" + std::wstring(argv[2]) + L"\" sleep 60000";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
        out(std::to_string(pi.dwProcessId) + "\n");
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return 0;
    }
    if (mode == L"handle" && argc > 2) {
        auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        DWORD flags = 0;
        out(GetHandleInformation(h, &flags) ? "usable\n" : "unusable\n");
        return 0;
    }
    if (mode == L"echo") {
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, n, &written, nullptr);
        }
        return 0;
    }
    if (mode == L"stdio") {
        out("out");
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "err", 3, &written, nullptr);
        return 0;
    }
    if ((mode == L"produce" || mode == L"flood") && argc > 2) {
        const unsigned long long total = std::wcstoull(argv[2], nullptr, 10);
        static char chunk[65536];
        for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>('a' + i % 26);
        for (unsigned long long done = 0; done < total;) {
            const DWORD n = static_cast<DWORD>(std::min<unsigned long long>(sizeof chunk, total - done));
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chunk, n, &written, nullptr);
            if (mode == L"flood") WriteFile(GetStdHandle(STD_ERROR_HANDLE), chunk, n, &written, nullptr);
            done += n;
        }
        return 0;
    }
    if (mode == L"wait-break") {
        SetConsoleCtrlHandler(on_ctrl, TRUE);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
        for (int i = 0; i < 2000 && !g_break; ++i) Sleep(10);
        return g_break ? 42 : 1;
    }
    return 3;
}
