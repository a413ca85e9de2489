// What the Windows tests share: the programs under test and the build's
// files, files and programs copied into place, and running a program under
// test (child_run.h) with what goes wrong in the run reported as the test's
// failure.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>

#include "build_files_win.h"
#include "child_run.h"
#include "links_win.h"

namespace kiv_test {

// A host path as wine shows it: the host root is drive Z:.
inline std::wstring host_to_wine_path(const char *host) {
    std::wstring path = L"Z:";
    for (const char *p = host; *p; ++p) path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return path;
}

// Runs a command of the host's shell under wine, for what wine cannot do
// itself (send a signal, make a symbolic link).
using zul_test::host_shell;

inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A program or file of the build, by the path relative to the test program
// that the build compiled in (KIV_ECHO_TARGET_EXE, ...).
inline std::wstring built(const char *relative) { return zul_test::build_file(relative); }

// CopyFileW rather than std::filesystem::copy_file, which refuses to
// overwrite an existing file under this standard library.
inline bool copy_program(const std::filesystem::path &from, const std::filesystem::path &to) {
    std::filesystem::create_directories(to.parent_path());
    return CopyFileW(from.c_str(), to.c_str(), FALSE);
}

// How long a program under test may run before the harness ends it: a hung
// program fails its own case instead of holding the whole run.
inline constexpr DWORD kRunLimitMs = 120000;

// Under wine on a loaded machine, starting a program that was copied a moment
// ago now and then fails once; the program under test is not involved yet, so
// the start is tried again before giving up. The command line goes as it is.
inline Outcome run_raw(const std::wstring &program, const std::wstring &line, DWORD limit_ms = kRunLimitMs) {
    const Outcome outcome = run_line(program, line, limit_ms, 3);
    if (outcome.pipe_error) ADD_FAILURE() << "cannot make a pipe: error " << outcome.pipe_error;
    if (outcome.timed_out)
        ADD_FAILURE() << "the program under test did not end within " << limit_ms << " ms and was ended";
    return outcome;
}

// The same with args, each quoted.
inline Outcome run(const std::wstring &program, const std::vector<std::wstring> &args, const std::wstring &argv0 = L"",
                   DWORD limit_ms = kRunLimitMs) {
    return run_raw(program, command_line_of(program, args, argv0), limit_ms);
}

// A message with the system's reason for a Windows error code, as the
// runtime's Cause lines give it: "failed to open the file (Windows error 2:
// The system cannot find the file specified.)", in the running system's own
// words (wine's differ from Windows').
inline std::string with_reason(const std::string &message, DWORD code) {
    char *reason = zul_native_describe(code);
    const std::string text = message + " (" + (reason ? reason : "?") + ")";
    zul_free(reason);
    return text;
}

// Output of a text-mode program with its CR LF line ends as LF.
inline std::string unix_lines(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// A physical path without its \\?\ prefix, as the forwarder gives it to its
// child as argv[0] when the ordinary form names the same file.
inline std::string ordinary_path(const std::string &physical) {
    if (physical.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + physical.substr(8);
    if (physical.rfind("\\\\?\\", 0) == 0) return physical.substr(4);
    return physical;
}

// The physical path of an existing file or directory ("\\?\..."), or "".
inline std::wstring physical_path(const std::wstring &path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return L"";
    std::wstring physical(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, physical.data(), 32768, 0);
    CloseHandle(h);
    physical.resize(n < 32768 ? n : 0);
    return physical;
}

// The programs under test: those of this build, or, when KIV_TEST_PROGRAMS
// names a directory, the kiv-forward.exe, kiv-forward-gui.exe and
// kiv-tools.exe in it, so that the same tests run against another build of
// the programs (scripts/test and the test bundle point them at the release).
// Under wine the directory may be given as a host path ("/...").
inline std::wstring program_path(const char *built_relative, const char *file_name) {
    const char *dir = std::getenv("KIV_TEST_PROGRAMS");
    if (!dir || !*dir) return built(built_relative);
    const std::wstring base = dir[0] == '/' ? host_to_wine_path(dir) : wide(dir);
    return base + L"\\" + wide(file_name);
}

inline std::wstring forwarder_exe() { return program_path(KIV_FORWARD_EXE, "kiv-forward.exe"); }
#ifdef KIV_TOOLS_EXE
inline std::wstring tools_exe() { return program_path(KIV_TOOLS_EXE, "kiv-tools.exe"); }
#endif
#ifdef KIV_FORWARD_GUI_EXE
inline std::wstring windowed_forwarder_exe() { return program_path(KIV_FORWARD_GUI_EXE, "kiv-forward-gui.exe"); }
#endif

// The running test program, and its directory, beside which the tests lay out
// their Homes.
inline std::filesystem::path own_program() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::filesystem::path(std::wstring(buffer, n));
}

inline std::filesystem::path test_directory() { return own_program().parent_path(); }

// A process by its id: gone within ms milliseconds, ended.
inline bool gone_within(DWORD pid, int ms) {
    for (int i = 0; i < ms / 10 && alive(pid); ++i) Sleep(10);
    return !alive(pid);
}

inline void end(DWORD pid) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        TerminateProcess(h, 1);
        CloseHandle(h);
    }
}

} // namespace kiv_test
