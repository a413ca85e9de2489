// Starts a test in a Job of its own, so that a time-out or an interruption
// ends the whole tree it started, and reads its output on a thread of its own.
#include "test_process_win.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace kiv_bundle {

namespace {

// Tests start one at a time: the pipe's write end is inheritable only while
// its own test starts, so that no test inherits another's pipe and keeps it
// open past that test's end.
std::mutex g_start;

std::mutex g_jobs_lock;
std::set<HANDLE> g_jobs;
bool g_ending = false;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE handle = nullptr) {
        if (h) CloseHandle(h);
        h = handle;
    }
};

struct Reader {
    HANDLE pipe;
    std::string *into;
};

DWORD WINAPI read_all(void *context) {
    const Reader *r = static_cast<Reader *>(context);
    char buffer[8192];
    DWORD got = 0;
    while (ReadFile(r->pipe, buffer, sizeof buffer, &got, nullptr) && got) r->into->append(buffer, got);
    return 0;
}

// The runner's environment with the given entries in place of those of the
// same name (names compare without case, as Windows compares them), as a
// block for CreateProcessW; empty when there is nothing to change.
std::wstring environment_block(const std::vector<std::wstring> &changes) {
    if (changes.empty()) return {};
    const auto key = [](const std::wstring &entry) {
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
        return name;
    };
    std::map<std::wstring, std::wstring> entries;
    wchar_t *own = GetEnvironmentStringsW();
    for (const wchar_t *p = own; p && *p; p += wcslen(p) + 1) entries[key(p)] = p;
    FreeEnvironmentStringsW(own);
    for (const std::wstring &entry : changes) entries[key(entry)] = entry;
    std::wstring block;
    for (const auto &[name, entry] : entries) block += entry + L'\0';
    return block + L'\0';
}

HANDLE make_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    // Breakaway stays allowed, as it is outside a Job: some tests start a
    // helper that asks to leave the forwarder's Job.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

} // namespace

ProcessRun run_process(const std::wstring &program, const std::wstring &command_line, const std::wstring &directory,
                       const std::vector<std::wstring> &environment, double timeout_seconds) {
    ProcessRun run;
    const auto began = std::chrono::steady_clock::now();
    Handle job(make_job());
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!job.h || !CreatePipe(&read_end, &write_end, nullptr, 0)) {
        run.start_error = GetLastError();
        return run;
    }
    Handle read(read_end), write(write_end);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    std::wstring block = environment_block(environment);
    std::wstring line = command_line;
    PROCESS_INFORMATION pi{};
    {
        std::lock_guard<std::mutex> one(g_start);
        {
            std::lock_guard<std::mutex> hold(g_jobs_lock);
            if (g_ending) return run;
            g_jobs.insert(job.h);
        }
        SetHandleInformation(write.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = input.h;
        si.hStdOutput = write.h;
        si.hStdError = write.h;
        const DWORD flags = CREATE_SUSPENDED | (block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
        run.started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                     block.empty() ? nullptr : block.data(), directory.c_str(), &si, &pi);
        run.start_error = run.started ? 0 : GetLastError();
        write.reset();
    }
    if (run.started) {
        Handle process(pi.hProcess), thread(pi.hThread);
        AssignProcessToJobObject(job.h, process.h);
        ResumeThread(thread.h);
        Reader reader{read.h, &run.output};
        Handle reading(CreateThread(nullptr, 0, read_all, &reader, 0, nullptr));
        const DWORD limit = timeout_seconds > 0 ? static_cast<DWORD>(timeout_seconds * 1000) : INFINITE;
        if (WaitForSingleObject(process.h, limit) == WAIT_TIMEOUT) {
            run.timed_out = true;
            TerminateJobObject(job.h, 1);
            WaitForSingleObject(process.h, INFINITE);
        }
        GetExitCodeProcess(process.h, &run.exit_code);
        // A process the test left running may hold the pipe: the test has
        // ended, so it goes with the Job; a read that still waits is cancelled.
        if (reading.h && WaitForSingleObject(reading.h, 3000) == WAIT_TIMEOUT) {
            TerminateJobObject(job.h, 1);
            if (WaitForSingleObject(reading.h, 2000) == WAIT_TIMEOUT) {
                CancelSynchronousIo(reading.h);
                WaitForSingleObject(reading.h, INFINITE);
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(g_jobs_lock);
        g_jobs.erase(job.h);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return run;
}

void end_all_processes() {
    std::lock_guard<std::mutex> hold(g_jobs_lock);
    g_ending = true;
    for (HANDLE job : g_jobs) TerminateJobObject(job, 1);
}

} // namespace kiv_bundle
