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
    OwnedText target_text;    // the target, once the document is gone
    char depth_text[12] = {}; // the child's forwarding depth
    zul::Owned<zul_process, zul_process_release> child;
};

// What the console forwarder and the windowed one do differently.
struct Frontend {
    // Shows the run's failure: its message and detail, and the message of the
    // runtime error behind it ("" for none).
    void (*report)(const char *message, const char *detail, const char *cause);
    // Once the Job holds the forwarder: what looks after the command when the
    // forwarder's own end comes from outside (the console handler, or the
    // window that a session end reaches); false after run.fail().
    bool (*guard)(Run &run);
    // The command that the guard may wait for, set once it runs and taken
    // back (null) before its record goes.
    void (*watch)(zul_process *command);
    // Whether the console's interrupts reach the forwarder (a console handler).
    bool console_events;
};

extern const Frontend kConsole;
extern const Frontend kWindowed;

// One run: resolve, launch, report a failure, release; the exit status.
int forward(int argc, wchar_t **argv, const wchar_t *command_line, const Frontend &front);

// The steps after the resolution; each returns false after calling fail().
bool launch(Run &run, int argc, wchar_t **argv, const Frontend &front);

// The command that the console handler lets close at a close, logoff or
// shutdown event; null for none.
void watch_command(zul_process *command);

// The wait for the command in slices of ms milliseconds (zul_process_wait),
// which tests replace to order what the console would order: the command's
// end seen before the forwarder's own handler has run. The call it replaced
// comes back.
using WaitCall = int (*)(zul_process *command, int64_t ms);
WaitCall set_command_wait(WaitCall call);

// The change of the forwarder's own current directory once the command runs
// (SetCurrentDirectoryW), which tests replace; the call it replaced comes back.
using FolderCall = bool (*)(const wchar_t *folder);
FolderCall set_folder_call(FolderCall call);

// The windowed forwarder's message box (text, caption), which tests replace;
// the call it replaced comes back.
using MessageBoxCall = int (*)(const wchar_t *text, const wchar_t *caption);
MessageBoxCall set_message_box(MessageBoxCall call);

// The class of the windowed forwarder's hidden window, which a logoff or
// shutdown reaches.
inline constexpr const wchar_t *kSessionWindowClass = L"kiv-forward-session";

// Arms or lifts kill-on-close of the forwarder's Job while the run holds
// one; callable from any thread. False when there is no Job or the system
// refused. A refused arming is not left at that: the run's wait loop tries
// again at every slice until the Job is armed or a lift cancels it.
bool set_job_kill_on_close(bool on);

// The system's call that sets the Job's limits (SetInformationJobObject),
// which tests replace; the call it replaced comes back.
using JobLimitsCall = bool (*)(void *job, bool kill_on_close, bool breakaway);
JobLimitsCall set_job_limits_call(JobLimitsCall call);

// What the windowed forwarder's session window does with a message: true,
// with the window's answer in *result, for the session's end (lift
// kill-on-close at WM_QUERYENDSESSION, arm it again at a WM_ENDSESSION that
// calls the end off); false for every other message.
bool session_message(unsigned message, uintptr_t w, intptr_t *result);

// Releases everything the run owns, in the documented order; safe on a run
// that never filled a field.
void release(Run &run);

// Formats one diagnostic line into buffer (capacity kReportBuffer) and returns
// the number of bytes to write: at most kReportBuffer - 1, cut back to the
// last whole UTF-8 character when the line is too long.
inline constexpr size_t kReportBuffer = 2048;
long format_report(char *buffer, const char *message, const char *detail);

} // namespace kiv
