// One forwarder run: check the argument count, resolve, launch, report a
// failure with its cause, release the run, return the status.
#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>

#include "kiv.h"
#include "run.h"
#include "timeline.h"

namespace kiv {

namespace {

// Copies text onto the line as far as it fits and counts it whole, as a
// bounded formatter does, so that the line's full length is known when its
// tail is cut. No printf family in the forwarder: it would bring a whole
// floating-point formatter (some 25 KiB) into every copy.
void append(char *buffer, size_t &len, const char *text) {
    for (; *text != '\0'; ++text, ++len)
        if (len < kReportBuffer - 1) buffer[len] = *text;
}

} // namespace

long format_report(char *buffer, const char *message, const char *detail) {
    size_t len = 0;
    append(buffer, len, "kiv: ");
    append(buffer, len, message ? message : "");
    if (detail && detail[0] != '\0') {
        append(buffer, len, ": ");
        append(buffer, len, detail);
    }
    append(buffer, len, "\n");
    if (len <= kReportBuffer - 1) {
        buffer[len] = '\0';
        return static_cast<long>(len);
    }
    // The tail is lost, line feed included. Never split a character: a
    // partial sequence would make the console conversion refuse the whole
    // line. Look back from the cut for the last lead byte and check that its
    // sequence fits.
    len = kReportBuffer - 1;
    size_t lead = len;
    while (lead > 0 && len - lead < 4 && (static_cast<unsigned char>(buffer[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const auto byte = static_cast<unsigned char>(buffer[lead - 1]);
        const size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (need > len - lead + 1) len = lead - 1;
    }
    buffer[len] = '\0';
    return static_cast<long>(len);
}

bool ArgVector::allocate(size_t count) {
    reset();
    items_ = static_cast<char **>(zul_calloc(count + 1, sizeof(char *)));
    if (!items_) return false;
    count_ = count;
    return true;
}

void ArgVector::reset() {
    if (items_) {
        for (size_t i = 0; i < count_; ++i) zul_free(items_[i]);
        zul_free(items_);
    }
    items_ = nullptr;
    count_ = 0;
}

int forward(int argc, wchar_t **argv, const wchar_t *command_line, const Frontend &front) {
    // Only what this run raises may become its Cause line; a caller in the
    // same thread may hold an error of its own.
    mark("entry");
    zul_clear_error();
    Run run;
    run.command_line = command_line;
    // No argument vector at all is refused like too many; whether the words
    // are counted depends on the target, which the resolution finds.
    bool ok = argc >= 1 ? true : run.fail("Too many command arguments");
    // resolve(run), step by step for the benchmark's marks.
    ok = ok && locate_at(run, module_path());
    mark("located");
    ok = ok && read_registry(run);
    mark("parsed");
    ok = ok && find_commands(run) && resolve_entry(run) && resolve_environment(run);
    mark("resolved");
    ok = ok && launch(run, argc, argv, front);
    if (!ok) {
        // The Cause line: the runtime error's message, with the system's
        // reason when a failed system call caused it; the message alone when
        // memory ran out. Aside while it is described, which may raise, and
        // back after.
        zul_error *error = zul_error_take();
        const zul::Owned<char> described(zul_error_message(error)[0] != '\0' ? zul_error_describe(error) : nullptr);
        front.report(run.message, run.detail, described ? described.get() : zul_error_message(error));
        zul_error_release(zul_error_swap(error));
        run.exit_status = KIV_EXIT_FAILURE;
    }
    // The command's record may go only once nothing can wait on it.
    front.watch(nullptr);
    release(run);
    mark("released");
    report_marks();
    return run.exit_status;
}

void release(Run &run) {
    run.child.reset();
    run.argv0.reset();
    run.argv.reset();
    release(static_cast<Resolution &>(run));
    run.target_text.reset();
}

} // namespace kiv
