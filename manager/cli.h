// The command manager of a kiv Home: its command line, and one run of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv_tools {

enum Status : int { kSuccess = 0, kRefused = 1, kUsageError = 2 };

extern const char *const kUsage;

struct Options {
    std::string home;      // --home, else KIV_HOME, else the Home whose bin holds the manager
    std::string forwarder; // --forwarder, else the Home's own kiv-forward.exe for the Home's own
                           // manager, else kiv-forward.exe beside the manager
    std::string command;
    std::vector<std::string> operands;
    std::vector<std::string> prefix; // add: the words after "--"
    // add --env NAME=VALUE (in order), --path DIR (in order), --cwd DIR
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> path;
    std::string cwd;
    bool cwd_given = false;
    bool json = false;
    bool force = false;
    bool console = false; // add --console
    bool gui = false;     // add --gui
    bool add = false;     // path --add
    bool remove = false;  // path --remove
    bool help = false;
    bool version = false;    // --version: print it and stop
    int64_t wait_ms = 10000; // --wait SECONDS: how long writers wait for the lock
};

// What a run is started with besides its arguments.
struct Invocation {
    std::string env_home;    // KIV_HOME, "" when absent
    std::string own_program; // the running kiv-tools.exe
};

// Reads the arguments after the program name; an empty result means success,
// anything else is the usage error to print.
std::string parse_command_line(const std::vector<std::string> &args, Options &options);

// Everything a run prints, collected so that the caller writes it at once.
struct Output {
    std::string out;
    std::string err;
};

// One run of the manager: the arguments after the program name and what it
// was started with; the exit status back.
int run_tools(const std::vector<std::string> &args, const Invocation &invocation, Output &output);

// The Home whose data\cli-tools\bin or data\cli-tools\forwarders holds the
// program, or "".
std::string home_of_program(const std::string &program);

} // namespace kiv_tools
