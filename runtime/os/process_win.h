// The Windows calls of a launch that wine cannot be made to fail, replaceable
// so that tests can walk every failure path of the launch (process_calls_win.cpp
// says which calls of the module are replaceable, and why).
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

namespace zul::detail {

struct LaunchCalls {
    BOOL(WINAPI *create_process)
    (LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
     LPPROCESS_INFORMATION);
    BOOL(WINAPI *assign_to_job)(HANDLE job, HANDLE process);
    DWORD(WINAPI *resume_thread)(HANDLE thread);
    BOOL(WINAPI *image_name)(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
    // The open of the image by its name, for the image check.
    HANDLE(WINAPI *open_file)
    (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
     HANDLE template_file);
    // The shell's start of a program (ShellExecuteExW, from shell32 in the
    // system directory, loaded when first needed), for through_shell.
    BOOL(WINAPI *shell_execute)(SHELLEXECUTEINFOW *info);
};

LaunchCalls launch_set_calls(const LaunchCalls &calls);
// The calls in place now.
const LaunchCalls &launch_calls();

} // namespace zul::detail
