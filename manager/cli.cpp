// The manager's command line: global options, one command, its operands and
// options, and for add the prefix arguments after "--".
#include <cmath>
#include <cstdlib>

#include "tools.h"

namespace kiv_tools {

const char *const kUsage =
    "usage: kiv-tools [--home DIR] [--forwarder PATH] [--wait SECONDS] COMMAND ...\n"
    "  add NAME TARGET [--force] [-- PREFIX-ARG...]   register a command and install its forwarder\n"
    "  remove NAME                                  unregister a command and remove its forwarder\n"
    "  list [--json]                                the registered commands\n"
    "  check [--json] [NAME...]                     what the forwarder would refuse, and why\n"
    "  which [--json] NAME                          the program a command runs\n"
    "  sync                                         make the forwarder copies match the registry\n"
    "The kiv Home is --home, else the environment variable KIV_HOME. kiv-tools --version shows the version.\n";

namespace {

struct Shape {
    const char *name;
    size_t min_operands;
    size_t max_operands;
    bool json;
    bool force;
    bool prefix;
};

constexpr Shape kShapes[] = {
    {"add", 2, 2, false, true, true},    {"remove", 1, 1, false, false, false},
    {"list", 0, 0, true, false, false},  {"check", 0, SIZE_MAX, true, false, false},
    {"which", 1, 1, true, false, false}, {"sync", 0, 0, false, false, false},
};

bool parse_seconds(const std::string &text, int64_t &ms) {
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return false;
    ms = static_cast<int64_t>(seconds * 1000);
    return true;
}

} // namespace

std::string parse_command_line(const std::vector<std::string> &args, Options &o) {
    bool prefix_seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (prefix_seen) {
            o.prefix.push_back(a);
            continue;
        }
        if (a == "--") {
            prefix_seen = true;
            continue;
        }
        if (a.size() < 2 || a[0] != '-') {
            if (o.command.empty())
                o.command = a;
            else
                o.operands.push_back(a);
            continue;
        }
        // --name VALUE or --name=VALUE for the options that take a value.
        const size_t equals = a.find('=');
        const std::string name = a.substr(0, equals);
        auto value = [&](std::string &into) {
            if (equals != std::string::npos) {
                into = a.substr(equals + 1);
                return true;
            }
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        std::string text;
        if (name == "--home") {
            if (!value(o.home) || o.home.empty()) return "--home needs a directory";
        } else if (name == "--forwarder") {
            if (!value(o.forwarder) || o.forwarder.empty()) return "--forwarder needs a path";
        } else if (name == "--wait") {
            if (!value(text) || !parse_seconds(text, o.wait_ms)) return "--wait needs a number of seconds";
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else {
            return "unknown option " + a;
        }
    }
    if (o.help || o.version) return "";
    if (o.command.empty()) return "no command given";
    for (const Shape &s : kShapes) {
        if (o.command != s.name) continue;
        if (o.operands.size() < s.min_operands) return o.command + ": too few operands";
        if (o.operands.size() > s.max_operands) return o.command + ": too many operands";
        if (o.json && !s.json) return o.command + ": --json does not apply";
        if (o.force && !s.force) return o.command + ": --force does not apply";
        if (prefix_seen && !s.prefix) return o.command + ": takes no arguments after --";
        return "";
    }
    return "unknown command " + o.command;
}

} // namespace kiv_tools
