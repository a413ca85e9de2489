// The forwarder's entry procedure: check the argument count, resolve, launch,
// report a failure with its cause, release the run, return the status.
#include <cstdio>
#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>

#include "kiv.h"
#include "run.h"

namespace kiv {

namespace {

void report(const Run &run) {
    kiv_report(run.message, run.detail);
    const char *cause = zul_error_message(zul_last_error());
    if (cause[0] != '\0') kiv_report("Cause", cause);
}

} // namespace

long format_report(char *buffer, const char *message, const char *detail) {
    const bool has_detail = detail && detail[0] != '\0';
    const int whole = std::snprintf(buffer, kReportBuffer, has_detail ? "kiv: %s: %s\n" : "kiv: %s\n",
                                    message ? message : "", has_detail ? detail : "");
    if (whole < 0) return -1;
    size_t len = static_cast<size_t>(whole);
    if (len <= kReportBuffer - 1) return static_cast<long>(len);
    // The tail is lost, line feed included. Never split a character: a
    // partial sequence would make the console conversion refuse the whole
    // line. The formatter put its NUL where the next byte was, so look back
    // from the cut for the last lead byte and check that its sequence fits.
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

void release(Run &run) {
    zul_process_release(run.child);
    run.child = nullptr;
    zul_free(run.argv0);
    run.argv0 = nullptr;
    if (run.argv) {
        for (size_t i = 0; i < run.argc; ++i) zul_free(run.argv[i]);
        zul_free(run.argv);
    }
    run.argv = nullptr;
    run.argc = 0;
    release(static_cast<Resolution &>(run));
}

} // namespace kiv

extern "C" int kiv_forward_main(int argc, wchar_t **argv) {
    kiv::Run run;
    // A count of 0 wraps to a huge number and is refused like too many.
    const auto arguments = static_cast<uint32_t>(argc) - 1u;
    bool ok = arguments <= kiv::kMaxArguments ? true : run.fail("Too many command arguments");
    ok = ok && kiv::resolve(run);
    ok = ok && kiv::launch(run, argc, argv);
    if (!ok) {
        kiv::report(run);
        run.exit_status = KIV_EXIT_FAILURE;
    }
    kiv::release(run);
    return run.exit_status;
}
