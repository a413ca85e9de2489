// Spawning a trivial child and waiting for it through zul_process_spawn and
// zul_process_wait_forever, against a bare CreateProcessW and
// WaitForSingleObject of the same child. This program is the child too. Run
// under wine by scripts/bench windows spawn.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/process.h>
#include <zul/thread.h>
#include <zul/unicode.h>

#include "win_bench_common.h"

namespace {

using zul_bench::median_call;
using zul_bench::own_path;
using zul_bench::utf8;

// With a Job: created suspended in a new group, put in a Job of its own and
// resumed, as the runtime does; what that costs by itself.
DWORD bare(const std::wstring &self, bool job = false) {
    // The path is quoted so that a space in it can't split the program name, which keeps --child
    // as argv[1], where wmain looks for it. The line is a local, writable string because
    // CreateProcessW may modify the buffer it is given.
    std::wstring line = L"\"" + self + L"\" --child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = job ? CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) return 1;
    HANDLE j = nullptr;
    if (job) {
        j = CreateJobObjectW(nullptr, nullptr);
        // The order matters: a child this short could be gone before it joined the Job if it were
        // already running, so it stays suspended until it is assigned. Without the resume, the
        // endless wait below would never return.
        AssignProcessToJobObject(j, pi.hProcess);
        ResumeThread(pi.hThread);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (j) CloseHandle(j);
    // Read only after the wait, since a process still running reports STILL_ACTIVE instead of its
    // exit code, and before the process handle is closed.
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return status;
}

// Covers the same span as bare: start, wait, read the status, release. The config only borrows the
// characters of self, so self has to outlive the spawn call.
uint32_t spawned(const std::string &self, bool group) {
    static const char *const args[] = {"--child"};
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = self.c_str();
    c.args = args;
    c.arg_count = 1;
    c.new_group = group ? 1 : 0;
    zul_process *p = zul_process_spawn(&c);
    if (!p) {
        std::fprintf(stderr, "spawn failed: %s\n", zul_error_message(zul_last_error()));
        return 1;
    }
    zul_process_wait_forever(p);
    zul_exit_status st{};
    // The status is read through p, so the release comes last.
    zul_process_status(p, &st);
    zul_process_release(p);
    return st.exit_code;
}

// The pieces a spawn adds to a bare CreateProcessW, each timed alone.
void pieces(const std::wstring &self) {
    using zul_bench::per_call;
    // The thread body returns at once, leaving only the cost of the thread itself. per_call gives
    // the best of five batches of 200, in seconds per call.
    const double t_thread = per_call(
        [] {
            zul_thread *t = zul_thread_create([](void *) -> uint32_t { return 0; }, nullptr, 0);
            zul_thread_join(t);
            zul_thread_release(t);
        },
        200);
    const double t_dup = per_call(
        [] {
            for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
                HANDLE copy = nullptr;
                if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0, TRUE,
                                    DUPLICATE_SAME_ACCESS))
                    CloseHandle(copy);
            }
        },
        200);
    const double t_job = per_call([] { CloseHandle(CreateJobObjectW(nullptr, nullptr)); }, 200);
    const double t_attr = per_call([] { GetFileAttributesW(L"C:\\windows\\system32\\kernel32.dll"); }, 200);
    (void)self;
    std::printf("\n%-52s %10s\n", "pieces of a spawn, in process", "us");
    std::printf("%-52s %10.1f\n", "wait thread: create, join, release", t_thread * 1e6);
    std::printf("%-52s %10.1f\n", "three inheritable standard handles: dup + close", t_dup * 1e6);
    std::printf("%-52s %10.1f\n", "a Job: create + close", t_job * 1e6);
    std::printf("%-52s %10.1f\n", "program check: GetFileAttributesW", t_attr * 1e6);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    // Has to come first: the child is this same program, and without the early return each child
    // would run the whole benchmark and start children of its own.
    if (argc > 1 && std::wcscmp(argv[1], L"--child") == 0) return 0;
    const std::wstring self = own_path();
    const std::string self8 = utf8(self);
    double t_bare = 0, t_bare_job = 0, t_zul = 0, t_zul_plain = 0;
    constexpr int kRounds = 5;
    // Interleaved, so that drift of the machine meets every side alike.
    for (int round = 0; round < kRounds; ++round) {
        // Each round adds a fifth of its median, so the totals end as the mean of five medians:
        // 1.0, 1.2, 1.1, 1.0 and 1.2 ms give 1.1 ms. median_call adds one untimed warm-up to its
        // 21 timed calls, so a round starts 22 children per variant.
        t_bare += median_call([&] { bare(self); }, 21) / kRounds;
        t_bare_job += median_call([&] { bare(self, true); }, 21) / kRounds;
        t_zul += median_call([&] { spawned(self8, true); }, 21) / kRounds;
        t_zul_plain += median_call([&] { spawned(self8, false); }, 21) / kRounds;
    }
    std::printf("%-52s %10s\n", "trivial child, start to end (median)", "us");
    std::printf("%-52s %10.1f\n", "CreateProcessW + WaitForSingleObject", t_bare * 1e6);
    std::printf("%-52s %10.1f\n", "the same, suspended, in a new Job, resumed", t_bare_job * 1e6);
    std::printf("%-52s %10.1f\n", "zul_process_spawn + wait (new group, own Job)", t_zul * 1e6);
    std::printf("%-52s %10.1f\n", "zul_process_spawn + wait (no group, no Job)", t_zul_plain * 1e6);
    pieces(self);
    // Above 1 means zul takes longer. The last ratio sets Job against Job, which takes the price
    // of the Job itself out of the comparison.
    std::printf("\nzul / bare: %.3f (with Job), %.3f (without); zul with Job / bare with Job: %.3f\n", t_zul / t_bare,
                t_zul_plain / t_bare, t_zul / t_bare_job);
    return 0;
}
