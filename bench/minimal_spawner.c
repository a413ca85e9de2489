/* The forwarded run's yardstick: a program that loads nothing a forwarder
   need not (KERNEL32 and the C runtime only; no shell32, no C++ library, no
   zul), starts a program with a command line, waits for it and exits with
   its exit code.
     minimal_spawner.exe PROGRAM COMMAND-LINE */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    DWORD status = 126;
    if (argc != 3) return 2;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessW(argv[1], argv[2], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 126;
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)status;
}
