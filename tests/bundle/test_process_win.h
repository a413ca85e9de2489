// One test's process, as CTest runs it: its command line, working directory
// and environment, standard output and error into one pipe, and a time
// limit, past which the process and everything it started are ended.
#pragma once

#include <string>
#include <vector>

namespace kiv_bundle {

struct ProcessRun {
    bool started = false;
    unsigned long start_error = 0; // GetLastError of the failed start
    unsigned long exit_code = 0;
    bool timed_out = false;
    double seconds = 0;
    std::string output; // standard output and error, interleaved as written
};

// Runs program (a full path) with the command line; environment holds
// NAME=VALUE entries that replace or add to the runner's own.
ProcessRun run_process(const std::wstring &program, const std::wstring &command_line, const std::wstring &directory,
                       const std::vector<std::wstring> &environment, double timeout_seconds);

// Ends every test process running now (the runner was interrupted).
void end_all_processes();

} // namespace kiv_bundle
