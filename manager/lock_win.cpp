// The writers' lock: a file opened without sharing, waited for with a short
// back-off.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/time.h>

#include "lock.h"

namespace kiv_tools {

Lock::~Lock() { zul_file_close(static_cast<zul_file *>(file_)); }

Problem Lock::acquire(const std::string &path, int64_t wait_ms) {
    const zul_deadline deadline = zul_deadline_after_ms(wait_ms);
    zul_clear_error(); // a failed clock is told by the remaining time below
    zul_file_options options;
    zul_file_options_init(&options);
    options.flags = ZUL_FILE_READ | ZUL_FILE_WRITE | ZUL_FILE_CREATE;
    options.share = 0; // nobody else may open it while we hold it
    DWORD pause = 5;
    int64_t slept = 0;
    for (;;) {
        zul_file *file = zul_file_open_ex(path.c_str(), &options);
        if (file) {
            file_ = file;
            return {};
        }
        // Held by another manager, the one refusal that passes.
        if (zul_error_code(zul_last_error()) != ZUL_NO_CAPACITY) return failure(path, "cannot open the lock file");
        zul_clear_error();
        // With a clock that cannot be read, the pauses themselves measure the
        // wait, so that it ends all the same.
        int64_t left = zul_deadline_remaining_ms(deadline);
        zul_clear_error();
        if (left < 0) left = slept < wait_ms ? wait_ms - slept : 0;
        if (left == 0) {
            char waited[32];
            std::snprintf(waited, sizeof waited, "%.1f", static_cast<double>(wait_ms) / 1000);
            return {path,
                    std::string("another kiv-tools is changing this Home; gave up waiting after ") + waited +
                        " s (--wait SECONDS waits longer)",
                    "", ""};
        }
        // Back off a little, so that many waiters do not wake together.
        const DWORD nap = left < static_cast<int64_t>(pause) ? static_cast<DWORD>(left) : pause;
        Sleep(nap);
        slept += nap;
        pause = pause < 50 ? pause * 2 : 50;
    }
}

} // namespace kiv_tools
