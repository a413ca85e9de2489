// The soak run: one Home, one command run through its forwarder copy again
// and again by several threads at once, while other threads keep adding and
// removing other commands with the manager. Every run must get its exact
// arguments and exit code and never report a failure of its own; every
// manager call must succeed; and at the end no process of the run may be
// left. Prints what it did and every failure, and exits 1 on any.
//
// Wine itself now and then fails to start a program when several start at
// once (CreateProcessW answers ERROR_INTERNAL_ERROR, about once in 3000 starts
// of a plain program with four threads, no kiv involved): such starts are
// counted apart, and a manager call that wine did not start is made again.
//   kiv-soak HOME FORWARDER TOOLS ECHO RUNS PARALLEL MANAGERS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/child_run.h"

namespace {

using kiv_test::Outcome;
using kiv_test::utf8;
using kiv_test::wide;

// One start, not retried: a start that wine failed is counted by the caller.
Outcome run(const std::wstring &program, const std::vector<std::wstring> &args) {
    return kiv_test::run_child(program, args, L"", INFINITE, 1);
}

// What the echo target prints for its arguments: "  [i] ARG" lines.
std::string expected_lines(const std::vector<std::string> &args) {
    std::string lines;
    for (size_t i = 0; i < args.size(); ++i) lines += "  [" + std::to_string(i + 1) + "] " + args[i] + "\r\n";
    return lines;
}

// The processes whose image is one of these file names.
int count_processes(const std::vector<std::wstring> &names) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        for (const auto &name : names)
            if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) ++count;
    CloseHandle(snapshot);
    return count;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: kiv-soak HOME FORWARDER TOOLS ECHO RUNS PARALLEL MANAGERS\n");
        return 2;
    }
    const std::wstring home = argv[1], forwarder = argv[2], tools = argv[3], echo = argv[4];
    const int runs = _wtoi(argv[5]), parallel = _wtoi(argv[6]), managers = _wtoi(argv[7]);
    const std::wstring copy = home + L"\\data\\cli-tools\\forwarders\\soak.exe";

    std::mutex report;
    std::atomic<int> failures{0}, wine_starts{0};
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> hold(report);
        if (failures++ < 50) std::printf("FAILED: %s\n", what.c_str());
    };
    auto manage = [&](std::vector<std::wstring> args) {
        args.insert(args.begin(), {L"--home", home, L"--forwarder", forwarder, L"--wait", L"60"});
        Outcome called = run(tools, args);
        for (int again = 0; again < 3 && !called.started && called.start_error == ERROR_INTERNAL_ERROR; ++again) {
            ++wine_starts;
            called = run(tools, args);
        }
        return called;
    };

    Outcome r = manage({L"init"});
    if (r.status != 0) fail("init: " + r.err);
    r = manage({L"add", L"--force", L"soak", L"tools/echo.exe", L"--", L"--prefix", L"two words"});
    if (r.status != 0) fail("add soak: " + r.err);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0}, manager_calls{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
        threads.emplace_back([&, t] {
            for (int i; (i = next++) < runs;) {
                const std::string tag = "run-" + std::to_string(i) + "-\"quoted\" and\\back\\\\";
                const unsigned status = static_cast<unsigned>(i * 7919 % 250);
                const std::vector<std::string> own = {tag, "--exit", std::to_string(status)};
                std::vector<std::wstring> args;
                for (const auto &a : own) args.push_back(wide(a));
                const Outcome ran = run(copy, args);
                std::vector<std::string> all = {"--prefix", "two words"};
                all.insert(all.end(), own.begin(), own.end());
                // The forwarder's report when wine did not start its command.
                const bool wine_start =
                    !ran.started ? ran.start_error == ERROR_INTERNAL_ERROR
                                 : ran.status == 126 && ran.err == "kiv: Cannot start command program: tools/echo.exe\n"
                                                                   "kiv: Cause: process could not be started\n";
                if (wine_start) {
                    ++wine_starts;
                } else if (!ran.started) {
                    fail("run " + std::to_string(i) + " did not start: error " + std::to_string(ran.start_error));
                } else if (ran.status != status || !ran.err.empty() ||
                           ran.out.find(expected_lines(all)) == std::string::npos) {
                    fail("run " + std::to_string(i) + " (thread " + std::to_string(t) + "): status " +
                         std::to_string(ran.status) + ", error: " + ran.err + "output: " + ran.out);
                }
            }
        });
    }
    for (int m = 0; m < managers; ++m) {
        threads.emplace_back([&, m] {
            for (int round = 0; !done; ++round) {
                const std::wstring name = L"other" + std::to_wstring(m) + L"-" + std::to_wstring(round % 5);
                for (const std::vector<std::wstring> &call :
                     {std::vector<std::wstring>{L"add", L"--force", name, L"tools/echo.exe"},
                      std::vector<std::wstring>{L"remove", name}}) {
                    const Outcome called = manage(call);
                    ++manager_calls;
                    if (called.status != 0)
                        fail("kiv-tools " + utf8(call[0]) + " " + utf8(name) + ": status " +
                             std::to_string(called.status) + ", output: " + called.out + "error: " + called.err);
                }
            }
        });
    }
    for (int t = 0; t < parallel; ++t) threads[static_cast<size_t>(t)].join();
    done = true;
    for (size_t t = static_cast<size_t>(parallel); t < threads.size(); ++t) threads[t].join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    r = manage({L"check"});
    if (r.status != 0) fail("check at the end: " + r.out + r.err);
    Sleep(500);
    const int left = count_processes({L"soak.exe", L"echo.exe"});
    if (left != 0) fail(std::to_string(left) + " processes of the run are still running");
    std::printf("%d forwarded runs, %d at a time, with %d managers making %d calls meanwhile, in %.1f s: %d failures "
                "(and %d starts that wine failed)\n",
                runs, parallel, managers, manager_calls.load(), seconds, failures.load(), wine_starts.load());
    return failures == 0 ? 0 : 1;
}
