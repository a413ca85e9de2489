// The Windows calls of the process module that tests replace. The launch
// table holds the creation steps that wine cannot be made to fail (creating,
// entering the Job, resuming, naming the image) and the image check's open,
// whose name wine does not treat as Windows does. The supervision table holds
// every call on a child once it exists (waiting, its exit code, ending it or
// its Job, interrupting it, and the handles of its pipes), so that tests can
// fail each one or stand in a fake child; the launch ends a child it cannot
// hand over through the same table. The launch's own clean-up of the handles
// it made closes them directly.
#include <utility>

#include "process_spawn_win.h"

namespace zul::detail {
namespace {

// shell32 costs every process that loads it some milliseconds, so it is
// loaded only by a start that needs it; from the system directory alone, so
// that no shell32.dll beside the program runs instead.
BOOL WINAPI shell_execute(SHELLEXECUTEINFOW *info) {
    using Call = BOOL(WINAPI *)(SHELLEXECUTEINFOW *);
    static Call call = nullptr;
    if (!call) {
        HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        call = shell ? reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "ShellExecuteExW")))
                     : nullptr;
        if (!call) return FALSE;
    }
    return call(info);
}

LaunchCalls g_launch{CreateProcessW, AssignProcessToJobObject, ResumeThread, QueryFullProcessImageNameW, CreateFileW,
                     shell_execute};

ProcessCalls g_calls{
    [](void *process) { return WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0; },
    [](void *process, uint32_t *code) {
        DWORD c = 0;
        if (!GetExitCodeProcess(process, &c)) return false;
        *code = c;
        return true;
    },
    [](void *process, uint32_t code) { return TerminateProcess(process, code) != 0; },
    [](void *job, uint32_t code) { return TerminateJobObject(job, code) != 0; },
    [](uint32_t pid) { return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0; },
    [](void *handle) { return CloseHandle(handle) != 0; },
    [](void *handle, void **out) {
        return DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), out, 0, FALSE,
                               DUPLICATE_SAME_ACCESS) != 0;
    },
    [](void *handle, void *buffer, uint32_t len, uint32_t *got) {
        DWORD n = 0;
        const bool ok = ReadFile(handle, buffer, len, &n, nullptr) != 0;
        *got = n;
        return ok;
    },
    [](void *handle, const void *buffer, uint32_t len, uint32_t *put) {
        DWORD n = 0;
        const bool ok = WriteFile(handle, buffer, len, &n, nullptr) != 0;
        *put = n;
        return ok;
    },
    [](void *process, uint32_t ms) {
        const DWORD r = WaitForSingleObject(process, ms);
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : -1;
    },
};

} // namespace

const LaunchCalls &launch_calls() { return g_launch; }

LaunchCalls launch_set_calls(const LaunchCalls &calls) { return std::exchange(g_launch, calls); }

ProcessCalls process_set_calls(const ProcessCalls &calls) { return std::exchange(g_calls, calls); }

const ProcessCalls &process_calls() { return g_calls; }

} // namespace zul::detail
