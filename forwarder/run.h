// The state of one forwarder run: every value the run owns, filled by the
// resolution and launch steps and released once at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/process.h>
#include <zul/value.h>

#include "resolve.h"

namespace kiv {

// The forwarder's run: the resolution, then the child's argument vector and
// process.
struct Run : Resolution {
    int32_t exit_status = 0;

    char **argv = nullptr;
    size_t argc = 0;
    char *argv0 = nullptr;    // the child's first word
    char depth_text[12] = {}; // the child's forwarding depth
    zul_process *child = nullptr;
};

// The steps after the argument check; each returns false after calling fail().
bool launch(Run &run, int argc, wchar_t **argv);

// Releases everything the run owns, in the documented order; safe on a run
// that never filled a field.
void release(Run &run);

// Formats one diagnostic line into buffer (capacity kReportBuffer) and returns
// the number of bytes to write: at most kReportBuffer - 1, cut back to the
// last whole UTF-8 character when the line is too long. -1 when formatting
// fails.
inline constexpr size_t kReportBuffer = 2048;
long format_report(char *buffer, const char *message, const char *detail);

} // namespace kiv
