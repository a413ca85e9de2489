/* The forwarded run's yardstick: a program that loads nothing a forwarder
   need not (KERNEL32 and the C runtime only; no shell32, no C++ library, no
   zul), starts a program with a command line, waits for it and exits with
   its exit code. With a third argument "marks" it writes the performance
   counter at its steps to standard error, as the forwarder's benchmark build
   does ("kiv-timeline STEP=TICKS ...").
     minimal_spawner.exe PROGRAM COMMAND-LINE [marks] */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t **argv) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    DWORD status = 126;
    LARGE_INTEGER marks[3];
    QueryPerformanceCounter(&marks[0]);
    if (argc != 3 && argc != 4) return 2;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessW(argv[1], argv[2], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 126;
    QueryPerformanceCounter(&marks[1]);
    WaitForSingleObject(pi.hProcess, INFINITE);
    QueryPerformanceCounter(&marks[2]);
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (argc == 4) {
        char line[160];
        DWORD written = 0;
        const int len = _snprintf(line, sizeof line, "kiv-timeline entry=%I64d spawned=%I64d ended=%I64d\n",
                                  marks[0].QuadPart, marks[1].QuadPart, marks[2].QuadPart);
        if (len > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)len, &written, NULL);
    }
    return (int)status;
}
