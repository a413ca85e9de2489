// The diagnostic line on standard error: UTF-16 through WriteConsoleW when
// standard error is a console, the UTF-8 bytes unchanged otherwise.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "kiv.h"
#include "run.h"

extern "C" void kiv_report(const char *message, const char *detail) {
    char line[kiv::kReportBuffer];
    const long len = kiv::format_report(line, message, detail);
    if (len < 0) return;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // No failure of the writing is reported or retried: there is nowhere left
    // to report it.
    if (GetConsoleMode(err, &mode)) {
        wchar_t wide[kiv::kReportBuffer];
        const int units = len == 0 ? 0
                                   : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line, static_cast<int>(len),
                                                         wide, static_cast<int>(kiv::kReportBuffer));
        if (units <= 0) return;
        DWORD written = 0;
        WriteConsoleW(err, wide, static_cast<DWORD>(units), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(err, line, static_cast<DWORD>(len), &written, nullptr);
}
