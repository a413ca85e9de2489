// The one shape of the manager's failures: every service returns a Problem,
// empty after success, and only the commands print it. A problem that a
// runtime call caused takes that call's error (with the system's reason) as
// its cause and clears it, so no error is left to stand behind a later one.
#pragma once

#include <cstdint>
#include <string>

namespace kiv_tools {

struct Problem {
    std::string subject; // the command, or a file for problems of the Home
    std::string message;
    std::string detail;
    std::string cause;
    explicit operator bool() const { return !message.empty(); }
};

// "SUBJECT: MESSAGE[: DETAIL][ (CAUSE)]"
std::string describe(const Problem &problem);

// The manager's own message for a failure of the last runtime call, which
// becomes the cause.
Problem failure(const std::string &subject, const std::string &message, const std::string &detail = "");
// A failure of the last runtime call in the runtime's own words: its message
// with the system's reason, and its detail.
Problem runtime_failure(const std::string &subject);

// The last runtime error's message with the system's reason when a failed
// system call caused it, or ""; the error stays.
std::string last_cause();
// "Windows error N: TEXT", for a failed call of the manager's own.
std::string system_reason(uint32_t native);

// The text of an owned runtime string, which it frees; `absent` for null.
std::string take_text(char *text, const std::string &absent = "");

} // namespace kiv_tools
