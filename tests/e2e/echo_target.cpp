// A small target program for the demo and the end-to-end tests: prints its
// first word and each argument it received (as UTF-8, one per line), the
// forwarding depth it sees and the console flags it started with, and exits
// with the number that follows an argument "--exit" (decimal or 0x hex, all 32
// bits), or 0. Arguments act in order: "--spawn PROGRAM" starts "PROGRAM
// --sleep 60000" and prints that process's id ("--spawn-breakaway PROGRAM"
// does the same outside the caller's Job, or prints the refusal); "--sleep MS"
// sleeps; "--wait-interrupt MS" prints "ready", waits that long for a console
// event and says which came, exiting with 42 for Ctrl+C, 43 for Ctrl+Break and
// 44 for none; "--close-handling MS FILE" prints "ready" and waits for the
// console to close, whose handling takes MS milliseconds and ends by writing
// "handled" to FILE; "--env NAME" prints "env NAME=VALUE" (or "env NAME unset"),
// "--environment" every variable ("var NAME=VALUE", in the block's order),
// "--cwd" the current directory ("cwd: DIR"), "--chdir DIR" moves there and
// "--rmdir DIR" removes that directory ("rmdir: ok" or "rmdir: error N").
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

static std::atomic<long> g_event{-1};

static BOOL WINAPI on_console_event(DWORD event) {
    long none = -1;
    g_event.compare_exchange_strong(none, static_cast<long>(event));
    return TRUE;
}

// Bit 0 is set when the process was started in a new process group, with
// Ctrl+C disabled; the flags follow the console handle in the parameters.
static unsigned long console_flags() {
    // GCC 12 takes the segment read inside NtCurrentTeb for an access to an
    // empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    const PEB *peb = NtCurrentTeb()->ProcessEnvironmentBlock;
#pragma GCC diagnostic pop
    const auto *parameters = reinterpret_cast<const unsigned char *>(peb->ProcessParameters);
    unsigned long flags = 0;
    std::memcpy(&flags, parameters + 16 + sizeof(void *), 4);
    return flags;
}

static void spawn(const wchar_t *program, DWORD flags) {
    std::wstring line = L"\"" + std::wstring(program) + L"\" --sleep 60000";
    // No standard handles: the grandchild must not hold the caller's pipes
    // open after this program ends.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
        std::printf("spawned %lu\n", pi.dwProcessId);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        std::printf("spawn refused %lu\n", GetLastError());
    }
    std::fflush(stdout);
}

static DWORD g_close_ms = 0;
static const wchar_t *g_close_file = nullptr;

// Windows ends the process once this returns, or 5 seconds after the close.
static BOOL WINAPI on_close(DWORD event) {
    if (event != CTRL_CLOSE_EVENT) return FALSE;
    Sleep(g_close_ms);
    HANDLE file = CreateFileW(g_close_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) {
        WriteFile(file, "handled", 7, &written, nullptr);
        CloseHandle(file);
    }
    return TRUE;
}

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
        if (std::wcscmp(argv[i], L"--spawn") == 0 && i + 1 < argc) spawn(argv[i + 1], 0);
        if (std::wcscmp(argv[i], L"--spawn-breakaway") == 0 && i + 1 < argc)
            spawn(argv[i + 1], CREATE_BREAKAWAY_FROM_JOB);
        if (std::wcscmp(argv[i], L"--close-handling") == 0 && i + 2 < argc) {
            g_close_ms = std::wcstoul(argv[i + 1], nullptr, 10);
            g_close_file = argv[i + 2];
            SetConsoleCtrlHandler(on_close, TRUE);
            std::printf("ready\n");
            std::fflush(stdout);
            Sleep(60000);
        }
        if (std::wcscmp(argv[i], L"--env") == 0 && i + 1 < argc) {
            wchar_t value[32768];
            const DWORD n = GetEnvironmentVariableW(argv[i + 1], value, 32768);
            if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                std::printf("env %s unset\n", utf8(argv[i + 1]).c_str());
            else
                std::printf("env %s=%s\n", utf8(argv[i + 1]).c_str(), n < 32768 ? utf8(value).c_str() : "(too long)");
        }
        if (std::wcscmp(argv[i], L"--environment") == 0) {
            wchar_t *block = GetEnvironmentStringsW();
            for (const wchar_t *e = block; e && *e; e += std::wcslen(e) + 1) std::printf("var %s\n", utf8(e).c_str());
            FreeEnvironmentStringsW(block);
        }
        if (std::wcscmp(argv[i], L"--cwd") == 0) {
            wchar_t dir[32768];
            const DWORD n = GetCurrentDirectoryW(32768, dir);
            std::printf("cwd: %s\n", n > 0 && n < 32768 ? utf8(dir).c_str() : "?");
        }
        if (std::wcscmp(argv[i], L"--chdir") == 0 && i + 1 < argc) SetCurrentDirectoryW(argv[i + 1]);
        if (std::wcscmp(argv[i], L"--rmdir") == 0 && i + 1 < argc) {
            if (RemoveDirectoryW(argv[i + 1]))
                std::printf("rmdir: ok\n");
            else
                std::printf("rmdir: error %lu\n", GetLastError());
        }
        if (std::wcscmp(argv[i], L"--wait-interrupt") == 0 && i + 1 < argc) {
            SetConsoleCtrlHandler(on_console_event, TRUE);
            std::printf("ready\n");
            std::fflush(stdout);
            const DWORD limit = std::wcstoul(argv[i + 1], nullptr, 10);
            for (DWORD waited = 0; g_event.load() < 0 && waited < limit; waited += 10) Sleep(10);
            const long event = g_event.load();
            std::printf("event: %s\n", event == CTRL_C_EVENT       ? "ctrl-c"
                                       : event == CTRL_BREAK_EVENT ? "ctrl-break"
                                       : event < 0                 ? "none"
                                                                   : "other");
            status = event == CTRL_C_EVENT ? 42 : event == CTRL_BREAK_EVENT ? 43 : 44;
        }
    }
    wchar_t depth[64];
    const DWORD n = GetEnvironmentVariableW(L"KIV_CLI_FORWARD_DEPTH", depth, 64);
    std::printf("depth: %s\n", n > 0 && n < 64 ? utf8(depth).c_str() : "(unset)");
    std::printf("console flags: %lu\n", console_flags());
    std::fflush(stdout);
    return static_cast<int>(status);
}
