// Problems: how they read, and how a runtime error becomes one.
#include "problem.h"

#include <zul/errors.h>
#include <zul/memory.h>

namespace kiv_tools {

// With all four parts the line reads "S: M: D (C)"; an empty detail or cause leaves out its
// punctuation too.
std::string describe(const Problem &p) {
    std::string line = p.subject + ": " + p.message;
    if (!p.detail.empty()) line += ": " + p.detail;
    if (!p.cause.empty()) line += " (" + p.cause + ")";
    return line;
}

std::string take_text(char *text, const std::string &absent) {
    std::string out = text ? text : absent;
    zul_free(text);
    return out;
}

std::string last_cause() {
    zul_error *error = zul_error_take(); // aside while it is described, which may raise
    // The plain message is the fallback when no description could be made.
    std::string cause = take_text(zul_error_describe(error), zul_error_message(error));
    // Puts the taken error back and releases whatever describing it may have raised in the
    // meantime.
    zul_error_release(zul_error_swap(error));
    return cause;
}

std::string system_reason(uint32_t native) {
    // An error pending in the runtime is set aside and restored, so asking for a reason does not
    // disturb it.
    zul_error *pending = zul_error_take();
    const std::string reason = take_text(zul_native_describe(native), "Windows error " + std::to_string(native));
    zul_error_release(zul_error_swap(pending));
    return reason;
}

Problem failure(const std::string &subject, const std::string &message, const std::string &detail) {
    Problem p{subject, message, detail, last_cause()};
    zul_clear_error();
    return p;
}

Problem runtime_failure(const std::string &subject) {
    // Braced initialisers run left to right and last_cause leaves the error in place, so its
    // detail can still be read here; clearing has to come afterwards.
    Problem p{subject, last_cause(), zul_error_detail(zul_last_error()), ""};
    zul_clear_error();
    // A Problem with an empty message counts as success, so a failure must have some text.
    if (p.message.empty()) p.message = "failed";
    return p;
}

} // namespace kiv_tools
