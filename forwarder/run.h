// The state of one forwarder run: every value the run owns, filled by the
// resolution and launch steps and released once at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/process.h>
#include <zul/value.h>

namespace kiv {

struct Run {
    // The failure to report; message and detail are borrowed texts.
    const char *message = nullptr;
    const char *detail = "";
    int32_t exit_status = 0;

    char *executable_path = nullptr;
    char *forwarder_dir = nullptr;
    char *registry_dir = nullptr;
    char *data_dir = nullptr;
    char *home = nullptr;
    char *command_name = nullptr;

    char *registry_path = nullptr;
    void *registry_buffer = nullptr;
    size_t registry_size = 0;
    zul_value *registry = nullptr; // the parsed document

    // Results handed to the launch: borrowed from the document.
    const zul_value *entry = nullptr;
    const char *target = nullptr;

    char *joined_target = nullptr;
    char *physical_home = nullptr;
    char *physical_target = nullptr;
    char *physical_executable = nullptr;

    char **argv = nullptr;
    size_t argc = 0;
    char *argv0 = nullptr;     // the child's first word
    char depth_text[12] = {};  // the child's forwarding depth
    zul_process *child = nullptr;

    // Records the failure; always returns false so steps can `return fail(...)`.
    bool fail(const char *what, const char *why = "") {
        message = what;
        detail = why ? why : "";
        return false;
    }
};

// The steps after the argument check; each returns false after calling fail().
bool resolve(Run &run);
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
