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

namespace {

std::wstring wide(const char *text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n - 1) : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), n);
    return w;
}

std::string utf8(const std::wstring &w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring quote(const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, L'\\');
    return q + L"\"";
}

struct Result {
    DWORD status = 0xffffffff;
    std::string out, err;
    bool started = false;
    DWORD start_error = 0;
};

void drain(HANDLE pipe, std::string &into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got) into.append(buffer, got);
}

Result run(const std::wstring &program, const std::vector<std::wstring> &args) {
    Result r;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return r;
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return r;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = quote(program);
    for (const auto &a : args) line += L" " + quote(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    r.started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (!r.started) r.start_error = GetLastError();
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (r.started) {
        std::thread err_reader([&] { drain(err_read, r.err); });
        drain(out_read, r.out);
        err_reader.join();
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &r.status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return r;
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
        Result called = run(tools, args);
        for (int again = 0; again < 3 && !called.started && called.start_error == ERROR_INTERNAL_ERROR; ++again) {
            ++wine_starts;
            called = run(tools, args);
        }
        return called;
    };

    Result r = manage({L"init"});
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
                for (const auto &a : own) args.push_back(wide(a.c_str()));
                const Result ran = run(copy, args);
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
                    const Result called = manage(call);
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
