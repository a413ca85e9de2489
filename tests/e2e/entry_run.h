// For tests that run the forwarder's entry procedure in their own process.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "kiv.h"

namespace kiv_test {

// A real forwarder ends after its one run, and its Job with it; a test that
// runs the entry procedure in its own process disarms and closes the Job that
// a run left armed, and takes out the console handler that each run installs.
inline void end_forwarder_run() {
    if (kiv_job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
        SetInformationJobObject(kiv_job, JobObjectExtendedLimitInformation, &none, sizeof none);
        CloseHandle(kiv_job);
        kiv_job = nullptr;
    }
    SetConsoleCtrlHandler(reinterpret_cast<PHANDLER_ROUTINE>(reinterpret_cast<void *>(kiv_console_handler)), FALSE);
    kiv_interrupt_pending = 0;
}

} // namespace kiv_test
