// Runs a program as a child with CreateProcessW and pipes, and hands back its
// exact standard output and error bytes and its exit status; no test
// framework, so that programs beside the tests (the soak driver) run their
// children the same way.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace kiv_test {

struct Outcome {
    DWORD status = 0xffffffff;
    bool started = false;
    DWORD start_error = 0;  // when the program could not be started
    DWORD pipe_error = 0;   // when its output pipes could not be made
    bool timed_out = false; // ended after the time limit
    std::string out;
    std::string err;
};

inline std::string utf8(const std::wstring &wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), n, nullptr, nullptr);
    return text;
}

inline std::wstring wide(const std::string &text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n - 1) : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, w.data(), n);
    return w;
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
inline std::wstring quote_argument(const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

inline void drain(HANDLE pipe, std::string &into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got) into.append(buffer, got);
}

// Runs program with the command line as it is and collects what it writes.
// A start that fails is tried again up to `attempts` times in all; a program
// still running after limit_ms (INFINITE: no limit) is ended. It starts in
// workdir, or the caller's folder.
inline Outcome run_line(const std::wstring &program, std::wstring line, DWORD limit_ms, int attempts,
                        const wchar_t *workdir = nullptr) {
    Outcome outcome;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
        outcome.pipe_error = GetLastError();
        return outcome;
    }
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
        outcome.pipe_error = GetLastError();
        CloseHandle(out_read);
        CloseHandle(out_write);
        return outcome;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    for (int attempt = 0; attempt < attempts && !outcome.started; ++attempt) {
        if (attempt) Sleep(200);
        outcome.started =
            CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, workdir, &si, &pi);
        outcome.start_error = outcome.started ? 0 : GetLastError();
    }
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (outcome.started) {
        std::thread out_reader([&] { drain(out_read, outcome.out); });
        std::thread err_reader([&] { drain(err_read, outcome.err); });
        if (WaitForSingleObject(pi.hProcess, limit_ms) == WAIT_TIMEOUT) {
            outcome.timed_out = true;
            TerminateProcess(pi.hProcess, 0xDEAD);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        out_reader.join();
        err_reader.join();
        GetExitCodeProcess(pi.hProcess, &outcome.status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return outcome;
}

// The command line of program with args, each quoted; argv0, when given, is
// the first word instead of the program's path.
inline std::wstring command_line_of(const std::wstring &program, const std::vector<std::wstring> &args,
                                    const std::wstring &argv0) {
    std::wstring line = quote_argument(argv0.empty() ? program : argv0);
    for (const auto &a : args) line += L" " + quote_argument(a);
    return line;
}

inline Outcome run_child(const std::wstring &program, const std::vector<std::wstring> &args, const std::wstring &argv0,
                         DWORD limit_ms, int attempts) {
    return run_line(program, command_line_of(program, args, argv0), limit_ms, attempts);
}

} // namespace kiv_test
