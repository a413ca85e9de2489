// The manager on a Home with many commands, as a user runs it: the wall time
// of whole kiv-tools runs of `check`, of `sync` with nothing to do, of `sync`
// installing every copy and of `list`, against the yardstick of installing
// the same copies with one CopyFileW each in this process. Process starts
// under wine stall now and then, so the runs are interleaved and each figure
// is the minimum and the mean of the fastest third.
//
//   manager_win_bench [--commands N] [--runs R] [--tools PATH]...
//
// Each --tools names a kiv-tools.exe to time (say the landed one beside this
// build's), all in the same interleaved runs; the default is this build's.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win_bench_common.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
    std::vector<double> times;
    void add(double t) { times.push_back(t); }
    double min() const { return *std::min_element(times.begin(), times.end()); }
    double fastest_third() const {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = std::max<size_t>(1, sorted.size() / 3);
        double sum = 0;
        for (size_t i = 0; i < n; ++i) sum += sorted[i];
        return sum / static_cast<double>(n);
    }
};

// Runs a program to its end with its output discarded; its exit status.
DWORD run(const std::wstring &program, const std::wstring &args) {
    std::wstring line = L"\"" + program + L"\" " + args;
    HANDLE nul = zul_bench::inheritable_nul();
    STARTUPINFOW si = zul_bench::with_handles(nul, nul, nul);
    PROCESS_INFORMATION pi{};
    DWORD status = 0xffffffff;
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(nul);
    return status;
}

void remove_copies(const fs::path &forwarders) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(forwarders, ec))
        if (entry.path().extension() == L".exe" && entry.path().filename() != L"kiv-tools.exe")
            fs::remove(entry.path(), ec);
}

// scripts/bench passes host paths: wine's Z: drive holds them.
std::wstring windows_path(std::wstring path) {
    if (path.empty() || path[0] != L'/') return path;
    for (wchar_t &c : path)
        if (c == L'/') c = L'\\';
    return L"Z:" + path;
}

void write_text(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    int commands = 1000, runs = 9;
    std::vector<std::wstring> tools;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--commands") == 0)
            commands = _wtoi(argv[i + 1]);
        else if (std::wcscmp(argv[i], L"--runs") == 0)
            runs = _wtoi(argv[i + 1]);
        else if (std::wcscmp(argv[i], L"--tools") == 0)
            tools.push_back(windows_path(argv[i + 1]));
    }
    const fs::path own_dir = fs::path(zul_bench::own_path()).parent_path();
    const fs::path built = own_dir.parent_path() / "forwarder";
    if (tools.empty()) tools.push_back((built / "kiv-tools.exe").wstring());
    const fs::path forwarder = built / "kiv-forward.exe";

    // A Home with `commands` commands, each a console program of its own
    // (the forwarder's bytes serve as one), every tenth windowed.
    const fs::path home = own_dir / "manager-bench-home";
    std::error_code ec;
    fs::remove_all(home, ec);
    const fs::path forwarders = home / "data" / "cli-tools" / "forwarders";
    fs::create_directories(forwarders);
    fs::create_directories(home / "tools");
    fs::copy_file(forwarder, home / "tools" / "console.exe");
    fs::copy_file(built / "kiv-forward-gui.exe", home / "tools" / "windowed.exe");
    std::string registry = "{\n  \"commands\": {";
    for (int i = 0; i < commands; ++i)
        registry += std::string(i ? "," : "") + "\n    \"command-" + std::to_string(i) + "\": {\"target\": \"tools/" +
                    (i % 10 == 9 ? "windowed" : "console") + ".exe\", \"args\": [\"--flag\"]}";
    registry += "\n  }\n}\n";
    write_text(home / "data" / "cli-tools" / "state.json", registry);
    const std::wstring on_home = L"--home \"" + home.wstring() + L"\" --forwarder \"" + forwarder.wstring() + L"\" ";

    std::printf("the manager at %d commands: wall time of whole runs, min / mean of the fastest third of %d\n",
                commands, runs);
    if (run(tools.front(), on_home + L"sync") != 0) {
        std::printf("sync failed on the bench Home %s\n", zul_bench::utf8(home.wstring()).c_str());
        return 1;
    }

    struct Row {
        const char *name;
        const wchar_t *args;
        bool fresh;   // every copy removed first
        double bound; // seconds, 0 for none
    };
    const Row rows[] = {
        {"check", L"check", false, 1.0},
        {"sync, nothing to do", L"sync", false, 1.0},
        {"sync, installing every copy", L"sync", true, 0},
        {"list", L"list", false, 0},
    };
    std::vector<std::vector<Figures>> figures(tools.size(), std::vector<Figures>(std::size(rows)));
    Figures copying, comparing;
    const auto read = [](const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string bytes = read(forwarder), windowed_bytes = read(built / "kiv-forward-gui.exe");
    for (int r = 0; r < runs; ++r) {
        for (size_t t = 0; t < tools.size(); ++t)
            for (size_t k = 0; k < std::size(rows); ++k) {
                if (rows[k].fresh) remove_copies(forwarders);
                const double start = zul_bench::now();
                const DWORD status = run(tools[t], on_home + rows[k].args);
                figures[t][k].add(zul_bench::now() - start);
                if (status != 0 && rows[k].args != std::wstring(L"check"))
                    std::printf("  %s exited with %lu\n", rows[k].name, status);
            }
        // What comparing every copy with the forwarder costs at least: each
        // read whole in one ReadFile and compared.
        {
            const double start = zul_bench::now();
            std::string copy(std::max(bytes.size(), windowed_bytes.size()), '\0');
            int same = 0;
            for (int i = 0; i < commands; ++i) {
                HANDLE h =
                    CreateFileW((forwarders / (L"command-" + std::to_wstring(i) + L".exe")).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
                const std::string &own = i % 10 == 9 ? windowed_bytes : bytes;
                DWORD got = 0;
                if (h != INVALID_HANDLE_VALUE &&
                    ReadFile(h, copy.data(), static_cast<DWORD>(own.size()), &got, nullptr) && got == own.size())
                    same += std::memcmp(copy.data(), own.data(), own.size()) == 0;
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            }
            comparing.add(zul_bench::now() - start);
            if (same != commands) std::printf("  only %d of %d copies are the same\n", same, commands);
        }
        // The yardstick: the same copies, one CopyFileW each.
        remove_copies(forwarders);
        const double start = zul_bench::now();
        for (int i = 0; i < commands; ++i)
            CopyFileW(forwarder.c_str(), (forwarders / (L"command-" + std::to_wstring(i) + L".exe")).c_str(), FALSE);
        copying.add(zul_bench::now() - start);
    }
    std::printf("  %d copies of %zu bytes, one CopyFileW each: %.3f / %.3f s\n", commands, bytes.size(), copying.min(),
                copying.fastest_third());
    std::printf("  the same copies, each read in one ReadFile and compared: %.3f / %.3f s\n", comparing.min(),
                comparing.fastest_third());
    for (size_t t = 0; t < tools.size(); ++t) {
        std::printf("%s\n", zul_bench::utf8(tools[t]).c_str());
        for (size_t k = 0; k < std::size(rows); ++k) {
            const Figures &f = figures[t][k];
            const double bound = rows[k].fresh ? copying.fastest_third() : rows[k].bound;
            std::printf("  %-28s %.3f / %.3f s", rows[k].name, f.min(), f.fastest_third());
            if (bound > 0) std::printf("   target <= %.3f s: %s", bound, f.fastest_third() <= bound ? "met" : "missed");
            std::printf("\n");
        }
    }
    fs::remove_all(home, ec);
    return 0;
}
