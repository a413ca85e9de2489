// The manager's console entry: the wide arguments, KIV_HOME and this
// program's own path in UTF-8, and the output written as UTF-16 to a console
// or as UTF-8 bytes otherwise.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/unicode.h>

#include "cli.h"
#include "problem.h"
#include "resolve.h"
#include "self_test.h"

namespace {

void write_all(DWORD which, const std::string &text) {
    if (text.empty()) return;
    HANDLE stream = GetStdHandle(which);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(stream, &mode)) {
        size_t count = 0;
        uint16_t *units = zul_utf8_to_utf16(zul_span{text.data(), text.size()}, ZUL_UNICODE_REPLACE, &count);
        if (units) WriteConsoleW(stream, units, static_cast<DWORD>(count), &written, nullptr);
        zul_free(units);
        return;
    }
    WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    // The doctor's probe, which a forwarder copy runs in a throw-away Home.
    if (argc >= 2 && std::wcscmp(argv[1], L"--doctor-probe") == 0 &&
        GetEnvironmentVariableW(L"KIV_DOCTOR_PROBE", nullptr, 0))
        return kiv_tools::doctor_probe();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        size_t count = 0;
        char *arg = zul_utf16_to_utf8_cstr(reinterpret_cast<const uint16_t *>(argv[i]), &count);
        if (!arg) {
            write_all(STD_ERROR_HANDLE, "kiv-tools: argument " + std::to_string(i) + " is not valid Unicode\n");
            return kiv_tools::kUsageError;
        }
        args.emplace_back(arg, count);
        zul_free(arg);
    }
    kiv_tools::Invocation invocation;
    invocation.env_home = kiv_tools::take_text(zul_env_get("KIV_HOME"));
    invocation.own_program = kiv_tools::take_text(kiv::module_path());
    zul_clear_error();
    kiv_tools::Output output;
    const int status = kiv_tools::run_tools(args, invocation, output);
    write_all(STD_OUTPUT_HANDLE, output.out);
    write_all(STD_ERROR_HANDLE, output.err);
    return status;
}
