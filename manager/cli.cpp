// The manager's command line: global options, one command, its operands and
// options, and for add the prefix arguments after "--"; and the run that
// finds the Home and hands it to the command.
#include <cmath>
#include <cstdlib>

#include <zul/errors.h>
#include <zul/path.h>

#include "session.h"

namespace kiv_tools {

// Turns the arguments into Options, settles which Home is meant and runs the chosen command on a
// Session. Parsing checks each command against a table row that states its operand counts, its
// permitted options and the function to run. A complaint from parsing is printed with the usage
// text and ends the run with kUsageError. The Home must exist as a directory before the Session is
// built, and init may create it first. Parsing has to precede the final table lookup, which relies
// on the command being known.
const char *const kUsage =
    "usage: kiv-tools [--home DIR] [--forwarder PATH] [--wait SECONDS] COMMAND ...\n"
    "  init                                         lay out a Home, or bring its own manager and forwarder up to "
    "these\n"
    "  add NAME TARGET [--force] [--console | --gui] [--env NAME=VALUE]... [--path DIR]... [--cwd DIR]\n"
    "      [-- PREFIX-ARG...]                       register a command and install its forwarder\n"
    "  remove NAME                                  unregister a command and remove its forwarder\n"
    "  list [--json]                                the registered commands\n"
    "  check [--json] [NAME...]                     what the forwarder would refuse, and why\n"
    "  which [--json] NAME                          the program a command runs\n"
    "  sync                                         make the forwarder copies match the registry\n"
    "  path [--add | --remove] [--json]             the forwarder directory on your PATH\n"
    "A windowed program gets the windowed forwarder, any other the console one;\n"
    "add --console or --gui fixes the choice. --env sets a variable for the command\n"
    "(%KIV_HOME% is the Home, %NAME% the caller's), --path puts a folder of the Home\n"
    "before the caller's PATH, --cwd starts it in a folder of the Home.\n"
    "The kiv Home is --home, else the\n"
    "environment variable KIV_HOME, else the Home whose data\\cli-tools\\bin or\n"
    "data\\cli-tools\\forwarders holds this kiv-tools.exe. kiv-tools --version shows the version.\n";

namespace {

// Which command takes which operands and options, and runs how.
struct Shape {
    const char *name;
    // Both bounds are inclusive, so equal values demand an exact count: add has 2 and 2.
    size_t min_operands;
    size_t max_operands;
    bool json;
    bool force;
    // Whether "--" may appear at all, even with nothing after it.
    bool prefix;
    // Permits the options --add and --remove, which are separate from the commands of the same
    // names.
    bool add_remove;
    bool entry; // the entry's own options: --console, --gui, --env, --path, --cwd
    // Its return value becomes the result of run_tools.
    int (*run)(Session &);
};

// The values are positional and must follow the field order of Shape; five adjacent bools make a
// swap easy to miss. SIZE_MAX leaves the operands of check without an upper limit.
constexpr Shape kShapes[] = {
    {"init", 0, 0, false, false, false, false, false, command_init},
    {"add", 2, 2, false, true, true, false, true, command_add},
    {"remove", 1, 1, false, false, false, false, false, command_remove},
    {"list", 0, 0, true, false, false, false, false, command_list},
    {"check", 0, SIZE_MAX, true, false, false, false, false, command_check},
    {"which", 1, 1, true, false, false, false, false, command_which},
    {"sync", 0, 0, false, false, false, false, false, command_sync},
    {"path", 0, 0, true, false, false, true, false, command_path},
};

// The match is exact and case-sensitive. The result points into the static table, so nobody frees
// it, and it is null for an unknown name.
const Shape *shape_of(const std::string &command) {
    for (const Shape &s : kShapes)
        if (command == s.name) return &s;
    return nullptr;
}

// Writes ms only on success; a refused text leaves the earlier value in place.
bool parse_seconds(const std::string &text, int64_t &ms) {
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the terminator just as it does
    // after a full number. The upper bound of one day also keeps the conversion to milliseconds
    // far from overflow.
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return false;
    // Fractions of a millisecond are cut off: "1.5" gives 1500 and "0.0005" gives 0.
    ms = static_cast<int64_t>(seconds * 1000);
    return true;
}

std::string parent(const std::string &path) { return take_text(zul_path_parent(path.c_str())); }

} // namespace

// Returns an empty string on success, otherwise the complaint; o may be partly filled by then.
// Options can stand before or after the command. A repeated --home, --forwarder, --wait or --cwd
// replaces the earlier value, while --env and --path collect theirs in order.
std::string parse_command_line(const std::vector<std::string> &args, Options &o) {
    bool prefix_seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Past the first "--" nothing is interpreted, so later options and even a second "--" are
        // kept as prefix arguments.
        if (prefix_seen) {
            o.prefix.push_back(a);
            continue;
        }
        if (a == "--") {
            prefix_seen = true;
            continue;
        }
        // A lone "-" and an empty argument count as operands, not options. The first such word
        // fills the command.
        if (a.size() < 2 || a[0] != '-') {
            if (o.command.empty())
                o.command = a;
            else
                o.operands.push_back(a);
            continue;
        }
        // --name VALUE or --name=VALUE for the options that take a value.
        const size_t equals = a.find('=');
        // Without "=" the position is npos and substr returns the whole argument.
        const std::string name = a.substr(0, equals);
        // Only the first "=" splits the argument, so "--env=A=B" yields "A=B". In the separate
        // form the next argument is consumed whatever it looks like: "--home --json" takes
        // "--json" as the directory. Advancing i here keeps the main loop from reading it again.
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
        } else if (name == "--env") {
            // NAME=VALUE: the name up to the first "=", which it cannot hold.
            if (!value(text) || text.find('=') == std::string::npos || text.find('=') == 0)
                return "--env needs NAME=VALUE";
            // The value may hold further "=" signs or be empty: "A=B=C" gives "A" and "B=C", and
            // "A=" gives "A" with an empty value.
            o.env.emplace_back(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
        } else if (name == "--path") {
            if (!value(text) || text.empty()) return "--path needs a folder";
            o.path.push_back(text);
        } else if (name == "--cwd") {
            if (!value(o.cwd) || o.cwd.empty()) return "--cwd needs a folder";
            o.cwd_given = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--console") {
            o.console = true;
        } else if (a == "--gui") {
            o.gui = true;
        } else if (a == "--add") {
            o.add = true;
        } else if (a == "--remove") {
            o.remove = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else {
            // The switches without a value are compared with the whole argument, so "--json=1"
            // ends here as unknown.
            return "unknown option " + a;
        }
    }
    // Help and version need no command, so the table checks are skipped; a malformed option has
    // already been reported by now.
    if (o.help || o.version) return "";
    if (o.command.empty()) return "no command given";
    const Shape *s = shape_of(o.command);
    if (!s) return "unknown command " + o.command;
    // Everything from here on depends on the row, so options are judged only after the whole line
    // is read and may precede the command they belong to.
    if (o.operands.size() < s->min_operands) return o.command + ": too few operands";
    if (o.operands.size() > s->max_operands) return o.command + ": too many operands";
    if (o.json && !s->json) return o.command + ": --json does not apply";
    if (o.force && !s->force) return o.command + ": --force does not apply";
    if ((o.console || o.gui) && !s->entry) return o.command + ": --console and --gui do not apply";
    if ((!o.env.empty() || !o.path.empty() || o.cwd_given) && !s->entry)
        return o.command + ": --env, --path and --cwd do not apply";
    // Only a command whose row allows entry options gets this far with both set.
    if (o.console && o.gui) return o.command + ": --console and --gui exclude each other";
    if ((o.add || o.remove) && !s->add_remove) return o.command + ": --add and --remove do not apply";
    if (o.add && o.remove) return o.command + ": --add and --remove exclude each other";
    // Tests the flag and not the collected arguments, so a bare "--" is refused as well.
    if (prefix_seen && !s->prefix) return o.command + ": takes no arguments after --";
    return "";
}

// Walks up from the program and matches folder names without regard to case.
// C:\H\data\cli-tools\bin\kiv-tools.exe gives C:\H; a program that lies elsewhere gives an empty
// string.
std::string home_of_program(const std::string &program) {
    const std::string dir = parent(program);
    const std::string cli_tools = parent(dir);
    const std::string data = parent(cli_tools);
    auto named = [](const std::string &path, const char *name) {
        return lower(take_text(zul_path_name(path.c_str()))) == name;
    };
    if (dir.empty() || !(named(dir, "bin") || named(dir, "forwarders")) || !named(cli_tools, "cli-tools") ||
        !named(data, "data"))
        return "";
    const std::string home = parent(data);
    // If going up from the data folder yields the same path, there is no folder above it to serve
    // as the Home.
    return home == data ? "" : home;
}

// Messages are appended to output and the return value is the outcome. When help and version are
// both given, help wins.
int run_tools(const std::vector<std::string> &args, const Invocation &invocation, Output &output) {
    Options o;
    const std::string usage = parse_command_line(args, o);
    if (!usage.empty()) {
        output.err += "kiv-tools: " + usage + "\n" + kUsage;
        return kUsageError;
    }
    if (o.help) {
        output.out += kUsage;
        return kSuccess;
    }
    if (o.version) {
        output.out += "kiv-tools " KIV_VERSION "\n";
        return kSuccess;
    }
    // Each source is consulted only while the Home is still empty, which sets the precedence.
    if (o.home.empty()) o.home = invocation.env_home;
    if (o.home.empty()) o.home = home_of_program(invocation.own_program);
    if (o.home.empty()) {
        output.err += "kiv-tools: no kiv Home given: use --home DIR or set KIV_HOME\n";
        return kUsageError;
    }
    if (o.forwarder.empty()) {
        // The Home's own manager installs the Home's own forwarder, also from
        // the forwarder directory, which holds no bare forwarder.
        const std::string own_home = home_of_program(invocation.own_program);
        // Outside a Home the forwarder is expected beside the running program. Inside one it comes
        // from kBinDir of the program's own Home, which can differ from the Home being managed
        // with --home.
        o.forwarder = own_home.empty() ? join(parent(invocation.own_program), kConsoleForwarderFile)
                                       : join(join(own_home, kBinDir), kConsoleForwarderFile);
    }
    // An empty result means the path could not be made absolute, and the tests below treat it as a
    // failure.
    const std::string home = take_text(zul_path_absolute(o.home.c_str()));
    // `init` starts from an empty folder, or from none at all.
    if (!home.empty() && o.command == "init" && !is_directory(home)) {
        // Creating the folder here lets init pass the directory test that follows; any other
        // command is refused when the Home is absent.
        if (Problem p = make_directories(home)) {
            output.err += "kiv-tools: " + describe(p) + "\n";
            return kRefused;
        }
    }
    if (home.empty() || !is_directory(home)) {
        // Both forms name the Home as it was given, since the absolute path may be empty.
        const Problem p = home.empty() ? failure(o.home, "the kiv Home is not a directory")
                                       : Problem{o.home, "the kiv Home is not a directory", "", ""};
        output.err += "kiv-tools: " + describe(p) + "\n";
        return kRefused;
    }
    Session session(o, invocation, output, home);
    // The lookup cannot be null here: parsing rejected unknown commands, and help and version,
    // which skip that check, have already returned.
    return shape_of(o.command)->run(session);
}

} // namespace kiv_tools
