// The interrupt stress run: many forwarded runs, several at a time, each of
// whose commands starts a helper and then waits for Ctrl+C; a SIGINT to the
// forwarder and its command at once (what wine makes of the key at a
// console, which reaches both) ends the command, and the helper must then end
// with the run every time, whichever process the interrupt reached first.
// Prints every failure and a summary, and exits 1 on any.
//   kiv-interrupt-stress COPY ECHO RUNS PARALLEL
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/child_run.h"

namespace {

using kiv_test::utf8;

bool alive(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// Runs a command of the host's shell and waits for it (wine gives no handle
// to wait on for a host program): it touches `done` when it has finished.
bool host_shell(const std::string &command, const std::wstring &done) {
    DeleteFileW(done.c_str());
    std::wstring line =
        L"/bin/sh -c \"" + kiv_test::wide(command) + L"; touch '" + kiv_test::wide(utf8(done).substr(2)) + L"'\"";
    for (wchar_t &c : line)
        if (c == L'\\') c = L'/';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    for (int waited = 0; waited < 30000; waited += 5) {
        if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileW(done.c_str());
            return true;
        }
        Sleep(5);
    }
    return false;
}

struct Run {
    PROCESS_INFORMATION pi{};
    HANDLE read = nullptr;
    std::string out;
};

// Starts the forwarder copy with its output in a pipe and reads until the
// command says it waits.
bool start(const std::wstring &copy, const std::wstring &echo, const std::string &marker, Run &run) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&run.read, &write, &inherit, 0)) return false;
    SetHandleInformation(run.read, HANDLE_FLAG_INHERIT, 0);
    std::wstring line =
        L"order --spawn " + kiv_test::quote_argument(echo) + L" --wait-interrupt 30000 " + kiv_test::wide(marker);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const bool started =
        CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &run.pi);
    CloseHandle(write);
    if (!started) return false;
    char buffer[512];
    DWORD got = 0;
    while (run.out.find("ready") == std::string::npos && ReadFile(run.read, buffer, sizeof buffer, &got, nullptr) &&
           got)
        run.out.append(buffer, got);
    return run.out.find("ready") != std::string::npos;
}

DWORD number_after(const std::string &text, const std::string &label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + label.size()));
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kiv-interrupt-stress COPY ECHO RUNS PARALLEL\n");
        return 2;
    }
    const std::wstring copy = argv[1], echo = argv[2];
    const int runs = _wtoi(argv[3]), parallel = _wtoi(argv[4]);
    std::mutex report;
    std::atomic<int> failures{0}, next{0};
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> hold(report);
        if (failures++ < 50) std::printf("FAILED: %s\n", what.c_str());
        std::fflush(stdout);
    };
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
        threads.emplace_back([&, t] {
            const std::wstring done =
                L"Z:\\tmp\\kiv-interrupt-stress-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(t);
            for (int i; (i = next++) < runs;) {
                const std::string marker =
                    "kiv-stress-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i) + "-";
                Run run;
                if (!start(copy, echo, marker, run)) {
                    fail("run " + std::to_string(i) + " did not start: " + run.out);
                    continue;
                }
                const DWORD helper = number_after(run.out, "spawned ");
                // One signal to both processes that carry the marker, as a
                // console gives the key to every process at once; the
                // helper's command line does not carry it.
                const std::string pattern = marker.substr(0, marker.size() - 1) + "[" + marker.back() + "]";
                host_shell("kill -INT $(grep -la '" + pattern + "' /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3)",
                           done);
                const bool ended = WaitForSingleObject(run.pi.hProcess, 30000) == WAIT_OBJECT_0;
                if (!ended) TerminateProcess(run.pi.hProcess, 1);
                char buffer[512];
                DWORD got = 0;
                while (ReadFile(run.read, buffer, sizeof buffer, &got, nullptr) && got) run.out.append(buffer, got);
                DWORD status = 0;
                GetExitCodeProcess(run.pi.hProcess, &status);
                CloseHandle(run.read);
                CloseHandle(run.pi.hThread);
                CloseHandle(run.pi.hProcess);
                bool left = helper != 0;
                for (int waited = 0; left && waited < 5000; waited += 10) {
                    left = alive(helper);
                    if (left) Sleep(10);
                }
                if (!ended || status != 42 || helper == 0 || left) {
                    fail("run " + std::to_string(i) + ": " + (ended ? "" : "did not end; ") + "status " +
                         std::to_string(status) + (left ? "; the helper outlived the run" : "") + "\n" + run.out);
                    if (left) {
                        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, helper);
                        if (h) TerminateProcess(h, 1), CloseHandle(h);
                    }
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%d interrupted runs, %d at a time, in %.1f s: %d failures\n", runs, parallel, seconds,
                failures.load());
    return failures == 0 ? 0 : 1;
}
