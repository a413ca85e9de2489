// The state of one forwarder run: every value the run owns, filled by the
// resolution and launch steps and released once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <zul/process.h>
#include <zul/value.h>

#include "resolve.h"

namespace kiv {

// The child's argument vector: owned texts in a zero-filled array with one
// slot more than the count, freed slot by slot (null slots included).
class ArgVector {
  public:
    ArgVector() = default;
    ArgVector(const ArgVector &) = delete;
    ArgVector &operator=(const ArgVector &) = delete;
    ~ArgVector() { reset(); }

    // A fresh zeroed vector for count texts; false when out of memory.
    bool allocate(size_t count);
    void reset();
    char *&operator[](size_t i) { return items_[i]; }
    const char *const *items() const { return items_; }
    size_t count() const { return count_; }

  private:
    char **items_ = nullptr;
    size_t count_ = 0;
};

// The forwarder's run: the resolution, then the child's argument vector and
// process.
struct Run : Resolution {
    int32_t exit_status = 0;

    // The forwarder's own command line, or null when the run has only its
    // argument vector; borrowed from the caller.
    const wchar_t *command_line = nullptr;
    // A program's tail: the caller's words as typed, borrowed from the line.
    const uint16_t *tail = nullptr;
    size_t tail_len = 0;

    ArgVector argv;
    OwnedText argv0;          // the child's first word
    char depth_text[12] = {}; // the child's forwarding depth
    zul::Owned<zul_process, zul_process_release> child;
};

// The steps after the argument check; each returns false after calling fail().
bool launch(Run &run, int argc, wchar_t **argv);

// The command that the console handler lets close at a close, logoff or
// shutdown event; null for none. The run sets it once the command runs and
// takes it back before it lets the command's record go.
void watch_command(zul_process *command);

// Releases everything the run owns, in the documented order; safe on a run
// that never filled a field.
void release(Run &run);

// Formats one diagnostic line into buffer (capacity kReportBuffer) and returns
// the number of bytes to write: at most kReportBuffer - 1, cut back to the
// last whole UTF-8 character when the line is too long.
inline constexpr size_t kReportBuffer = 2048;
long format_report(char *buffer, const char *message, const char *detail);

} // namespace kiv
