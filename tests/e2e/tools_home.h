// A temporary kiv Home for the tests of the built command manager, and the
// helpers that run the manager on it and read what it left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

#include "harness.h"

namespace kiv_test {

namespace fs = std::filesystem;

// Binary mode keeps line ends as stored, so callers can compare byte for byte. A file that cannot
// be opened gives an empty string, which is also what an absent registry reads as.
inline std::string read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The member names of the registry's "commands", in order; "<unreadable>"
// when the registry does not parse.
inline std::vector<std::string> registered(const std::string &registry) {
    zul_value *root = zul_doc_parse_default(zul_span{registry.data(), registry.size()});
    if (!root) return {"<unreadable>"};
    std::vector<std::string> names;
    zul_object_visit(
        zul_value_get(root, zul_span_from_cstr("commands")),
        [](zul_span name, zul_value *, void *context) {
            // The name is copied with its length into a std::string, so the list stays valid after
            // the document is freed below.
            static_cast<std::vector<std::string> *>(context)->emplace_back(name.data, name.len);
            return true;
        },
        &names);
    zul_doc_free(root);
    return names;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) names.push_back(utf8(entry.path().filename().wstring()));
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable for the programs a test starts, and puts
// the old value back.
struct EnvironmentValue {
    std::wstring name;
    std::wstring old;
    // True only when a non-empty value was read in full; otherwise the destructor removes the
    // variable.
    bool had = false;
    EnvironmentValue(const wchar_t *variable, const wchar_t *value) : name(variable) {
        wchar_t buffer[32768];
        // On success the count leaves out the terminator; a count of 32768 or more would mean that
        // the value did not fit.
        const DWORD n = GetEnvironmentVariableW(variable, buffer, 32768);
        had = n > 0 && n < 32768;
        if (had) old.assign(buffer, n);
        SetEnvironmentVariableW(variable, value);
    }
    // A null value deletes the variable, so one that was not set before is not set afterwards.
    ~EnvironmentValue() { SetEnvironmentVariableW(name.c_str(), had ? old.c_str() : nullptr); }
};

// A temporary Home with the echo target at tools/x.exe.
struct ToolsHome {
    fs::path root;
    // What an earlier run left under this label is deleted first, so two tests must not share a
    // label. There is no destructor, and the files stay on disk after the test.
    explicit ToolsHome(const std::string &label) : root(test_directory() / "tools-homes" / label) {
        fs::remove_all(root);
        program("tools/x.exe");
    }
    // Puts the echo target at a path relative to the Home, making the folders on the way because
    // CopyFileW does not. FALSE lets it replace a file that is already there.
    void program(const std::string &relative) const {
        const fs::path to = (root / relative).make_preferred();
        fs::create_directories(to.parent_path());
        EXPECT_TRUE(CopyFileW(kiv_test::built(KIV_ECHO_TARGET_EXE).c_str(), to.c_str(), FALSE));
    }
    fs::path registry_path() const { return root / L"data\\cli-tools\\state.json"; }
    std::string registry() const { return read_bytes(registry_path()); }
    fs::path forwarders() const { return root / L"data\\cli-tools\\forwarders"; }
    fs::path copy(const std::string &name) const { return forwarders() / (wide(name) + L".exe"); }
    // The Home comes before the command: {"list"} becomes --home ROOT list. Tests that start
    // managers without waiting use the same arguments.
    std::vector<std::wstring> home_args(const std::vector<std::string> &args) const {
        std::vector<std::wstring> all = {L"--home", root.wstring()};
        for (const std::string &a : args) all.push_back(wide(a));
        return all;
    }
    Outcome tools(const std::vector<std::string> &args) const { return run(tools_exe(), home_args(args)); }
    // Runs the forwarder copy itself. No Home is passed, just the caller's own arguments.
    Outcome forward(const std::string &name, const std::vector<std::wstring> &args = {}) const {
        return run(copy(name).wstring(), args);
    }
};

// The user's PATH in the registry, put back as it was after the test.
struct UserPath {
    HKEY key = nullptr;
    // The raw bytes are kept with their type, so an expandable string goes back unexpanded.
    std::vector<BYTE> saved;
    DWORD saved_type = 0;
    bool had = false;
    UserPath() {
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        &key, nullptr);
        DWORD size = 0;
        // The first query has no buffer and asks for the type and the size in bytes; the second
        // fills the buffer.
        had = RegQueryValueExW(key, L"Path", nullptr, &saved_type, nullptr, &size) == ERROR_SUCCESS;
        saved.resize(size);
        if (had) RegQueryValueExW(key, L"Path", nullptr, &saved_type, saved.data(), &size);
    }
    ~UserPath() {
        if (had)
            RegSetValueExW(key, L"Path", 0, saved_type, saved.data(), static_cast<DWORD>(saved.size()));
        else
            RegDeleteValueW(key, L"Path");
        RegCloseKey(key);
    }
    void set(const std::wstring &value, DWORD type) {
        // The registry wants the size in bytes with the terminator: four characters are stored as
        // (4 + 1) * 2 = 10 bytes.
        RegSetValueExW(key, L"Path", 0, type, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void clear() { RegDeleteValueW(key, L"Path"); }
    // The value as stored, and its type (0 when absent).
    std::pair<std::wstring, DWORD> get() const {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {L"", 0};
        // A stored string may lack its terminator, so one zero is added: 10 bytes give 5 + 1 = 6
        // characters. The result ends at the first zero.
        std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, 0);
        RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE *>(text.data()), &size);
        return {std::wstring(text.data()), type};
    }
};

inline std::string forwarder_bytes() { return read_bytes(forwarder_exe()); }

// Another build of the forwarder: its bytes with another link time stamp in
// the PE header, its version resource as it is.
inline std::string other_build_bytes(uint32_t stamp) {
    std::string bytes = forwarder_bytes();
    if (bytes.size() < 0x40) return bytes;
    // The four bytes at 0x3c hold the offset of the PE signature. The time stamp follows the
    // signature (4 bytes), the machine (2) and the section count (2), hence pe + 8. The length
    // does not change.
    uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3c, 4);
    if (bytes.size() >= pe + 12) std::memcpy(bytes.data() + pe + 8, &stamp, 4);
    return bytes;
}

inline void write_other_build(const fs::path &path, uint32_t stamp = 0x5EED0001) {
    write_file(path, other_build_bytes(stamp));
}

// A program started without waiting for it, its output discarded.
struct Started {
    PROCESS_INFORMATION pi{};
    bool ok = false;
};

inline Started start_program(const std::wstring &program, const std::vector<std::wstring> &args) {
    std::wstring line = quote_argument(program);
    for (const auto &a : args) line += L" " + quote_argument(a);
    // The handle must be inheritable, or the program could not use it as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    Started s;
    // CreateProcessW may write to the command line, so it gets a writable copy with its own
    // terminator.
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(0);
    // Up to three attempts, ending at the first success; ok stays false when they all fail.
    for (int attempt = 0; attempt < 3 && !s.ok; ++attempt)
        s.ok = CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &s.pi);
    CloseHandle(nul);
    return s;
}

// A program started with its output in a pipe, once it has printed `marker`;
// the rest of its output is drained until it ends.
struct Running {
    PROCESS_INFORMATION pi{};
    HANDLE read = nullptr;
    std::string out;
    std::thread drain;
    bool ok = false;

    Running(const std::wstring &program, const std::vector<std::wstring> &args, const std::string &marker) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 0)) return;
        // The program inherits the write end alone; the read end stays with the test.
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = quote_argument(program);
        for (const auto &a : args) line += L" " + quote_argument(a);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = write;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        const bool started =
            CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        // With the test's own write end still open, reading would not end when the program does.
        CloseHandle(write);
        if (!started) return;
        char buffer[512];
        DWORD got = 0;
        // The whole text so far is searched, since the marker can be split between two reads. The
        // loop also ends when the program closes its output, and then ok stays false.
        while (out.find(marker) == std::string::npos && ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got)
            out.append(buffer, got);
        ok = out.find(marker) != std::string::npos;
        // Reading on keeps the program from blocking on a full pipe. The thread appends to out, so
        // read out only after finish() has joined it.
        drain = std::thread([this] {
            char rest[512];
            DWORD n = 0;
            while (ReadFile(read, rest, sizeof rest, &n, nullptr) && n) out.append(rest, n);
        });
    }
    // The exit status, once the program has ended.
    DWORD finish() {
        DWORD status = 0xffffffff;
        if (!pi.hProcess) return status;
        WaitForSingleObject(pi.hProcess, INFINITE);
        // The thread must be done before its read handle is closed.
        if (drain.joinable()) drain.join();
        GetExitCodeProcess(pi.hProcess, &status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        CloseHandle(read);
        // A cleared process handle makes a second call, such as the destructor's, return at once
        // with 0xffffffff.
        pi = PROCESS_INFORMATION{};
        return status;
    }
    ~Running() { finish(); }
};

// Unlike Running::finish, this leaves the handles in place after closing them, so call it once for
// each start.
inline DWORD finish(Started &s) {
    DWORD status = 0xffffffff;
    if (!s.ok) return status;
    WaitForSingleObject(s.pi.hProcess, INFINITE);
    GetExitCodeProcess(s.pi.hProcess, &status);
    CloseHandle(s.pi.hThread);
    CloseHandle(s.pi.hProcess);
    return status;
}

} // namespace kiv_test
