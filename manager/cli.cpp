// The manager's command line: global options, one command, its operands and
// options, and for add the prefix arguments after "--"; and the run that
// finds the Home and hands it to the command.
#include <cmath>
#include <cstdlib>

#include <zul/errors.h>
#include <zul/path.h>

#include "session.h"

namespace kiv_tools {

namespace {

// The options, each with the commands it belongs to (a null list: every
// command) and whether it takes a value. The command line is read by this
// table, and `completion` prints it.
struct Option {
    const char *name;
    bool value;
    std::vector<std::string> commands;
};

const std::vector<Option> &options() {
    static const std::vector<Option> table = {
        {"--home", true, {}},
        {"--forwarder", true, {}},
        {"--wait", true, {}},
        {"--help", false, {}},
        {"--version", false, {}},
        {"--json", false, {"list", "check", "which", "path", "doctor"}},
        {"--force", false, {"add"}},
        {"--console", false, {"add"}},
        {"--gui", false, {"add"}},
        {"--env", true, {"add"}},
        {"--path", true, {"add"}},
        {"--cwd", true, {"add"}},
        {"--add", false, {"path"}},
        {"--remove", false, {"path"}},
        {"--keep-permissions", false, {"init"}},
    };
    return table;
}

// Which command takes which operands, and runs how.
struct Shape {
    const char *name;
    size_t min_operands;
    size_t max_operands;
    bool prefix; // words after "--"
    const char *operands;
    const char *help;
    bool names_commands;
    int (*run)(Session &);
};

constexpr Shape kShapes[] = {
    {"init", 0, 0, false, "", "lay out a Home, or bring its own manager and forwarders up to these", false,
     command_init},
    {"add", 2, 2, true, "NAME TARGET", "register a command and install its forwarder", false, command_add},
    {"remove", 1, 1, false, "NAME", "unregister a command and remove its forwarder", true, command_remove},
    {"list", 0, 0, false, "", "the registered commands", false, command_list},
    {"check", 0, SIZE_MAX, false, "[NAME...]", "what the forwarder would refuse, and why", true, command_check},
    {"which", 1, 1, false, "NAME", "the program a command runs", true, command_which},
    {"sync", 0, 0, false, "", "make the forwarder copies match the registry", false, command_sync},
    {"path", 0, 0, false, "", "the forwarder directory on your PATH", false, command_path},
    {"doctor", 0, 0, false, "", "what this machine and this Home get wrong, and a try of forwarding", false,
     command_doctor},
    {"protect", 0, 0, false, "", "leave the Home's changing to you, SYSTEM and Administrators", false, command_protect},
    {"completion", 1, 1, false, "powershell", "a script that completes kiv-tools in PowerShell", false,
     command_completion},
};

const Shape *shape_of(const std::string &command) {
    for (const Shape &s : kShapes)
        if (command == s.name) return &s;
    return nullptr;
}

const Option *option_of(const std::string &name) {
    for (const Option &o : options())
        if (name == o.name) return &o;
    return nullptr;
}

bool applies(const Option &option, const std::string &command) {
    if (option.commands.empty()) return true;
    for (const std::string &c : option.commands)
        if (c == command) return true;
    return false;
}

bool parse_seconds(const std::string &text, int64_t &ms) {
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return false;
    ms = static_cast<int64_t>(seconds * 1000);
    return true;
}

std::string parent(const std::string &path) { return take_text(zul_path_parent(path.c_str())); }

std::string usage_text() {
    std::string text = "usage: kiv-tools [--home DIR] [--forwarder PATH] [--wait SECONDS] COMMAND ...\n";
    for (const Shape &s : kShapes) {
        std::string line = std::string("  ") + s.name + (s.operands[0] ? " " : "") + s.operands;
        for (const Option &o : options()) {
            if (o.commands.empty() || !applies(o, s.name)) continue;
            line += std::string(" [") + o.name + (o.value ? " ..." : "") + "]";
        }
        if (s.prefix) line += " [-- PREFIX-ARG...]";
        if (line.size() >= 46) {
            text += line + "\n" + std::string(47, ' ') + s.help + "\n";
        } else {
            text += line + std::string(47 - line.size(), ' ') + s.help + "\n";
        }
    }
    return text + "A windowed program gets the windowed forwarder, any other the console one;\n"
                  "add --console or --gui fixes the choice. --env NAME=VALUE sets a variable for\n"
                  "the command (%KIV_HOME% is the Home, %NAME% the caller's), --path DIR puts a\n"
                  "folder of the Home before the caller's PATH, --cwd DIR starts it in a folder of\n"
                  "the Home. The kiv Home is --home, else the environment variable KIV_HOME, else\n"
                  "the Home whose data\\cli-tools\\bin or data\\cli-tools\\forwarders holds this\n"
                  "kiv-tools.exe. kiv-tools --version shows the version.\n";
}

} // namespace

const std::string &usage() {
    static const std::string text = usage_text();
    return text;
}

const std::vector<CommandShape> &command_shapes() {
    static const std::vector<CommandShape> shapes = [] {
        std::vector<CommandShape> out;
        for (const Shape &s : kShapes) {
            CommandShape c{s.name, s.operands, s.help, {}, {}, s.names_commands};
            for (const Option &o : options()) {
                if (o.commands.empty() || !applies(o, s.name)) continue;
                c.options.push_back(o.name);
                if (o.value) c.options_taking_a_value.push_back(o.name);
            }
            out.push_back(c);
        }
        return out;
    }();
    return shapes;
}

namespace {

std::vector<std::string> global_names(bool only_taking_a_value) {
    std::vector<std::string> out;
    for (const Option &o : options())
        if (o.commands.empty() && (o.value || !only_taking_a_value)) out.push_back(o.name);
    return out;
}

} // namespace

const std::vector<std::string> &global_options() {
    static const std::vector<std::string> names = global_names(false);
    return names;
}

const std::vector<std::string> &global_options_taking_a_value() {
    static const std::vector<std::string> names = global_names(true);
    return names;
}

std::string parse_command_line(const std::vector<std::string> &args, Options &o) {
    bool prefix_seen = false;
    std::vector<std::string> seen; // the command's own options given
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
        const std::string name = a == "-h" ? "--help" : a.substr(0, equals);
        const Option *option = option_of(name);
        if (!option || (!option->value && equals != std::string::npos)) return "unknown option " + a;
        std::string text;
        if (option->value) {
            if (equals != std::string::npos) {
                text = a.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                text = args[++i];
            } else {
                return name + " needs a value";
            }
        }
        if (!option->commands.empty()) seen.push_back(name);
        if (name == "--home") {
            if (text.empty()) return "--home needs a directory";
            o.home = text;
        } else if (name == "--forwarder") {
            if (text.empty()) return "--forwarder needs a path";
            o.forwarder = text;
        } else if (name == "--wait") {
            if (!parse_seconds(text, o.wait_ms)) return "--wait needs a number of seconds";
        } else if (name == "--env") {
            // NAME=VALUE: the name up to the first "=", which it cannot hold.
            if (text.find('=') == std::string::npos || text.find('=') == 0) return "--env needs NAME=VALUE";
            o.env.emplace_back(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
        } else if (name == "--path") {
            if (text.empty()) return "--path needs a folder";
            o.path.push_back(text);
        } else if (name == "--cwd") {
            if (text.empty()) return "--cwd needs a folder";
            o.cwd = text;
            o.cwd_given = true;
        } else {
            bool *flags[] = {&o.help, &o.version, &o.json,   &o.force,           &o.console,
                             &o.gui,  &o.add,     &o.remove, &o.keep_permissions};
            const char *names[] = {"--help", "--version", "--json",   "--force",           "--console",
                                   "--gui",  "--add",     "--remove", "--keep-permissions"};
            for (size_t f = 0; f < sizeof names / sizeof *names; ++f)
                if (name == names[f]) *flags[f] = true;
        }
    }
    if (o.help || o.version) return "";
    if (o.command.empty()) return "no command given";
    const Shape *s = shape_of(o.command);
    if (!s) return "unknown command " + o.command;
    if (o.operands.size() < s->min_operands) return o.command + ": too few operands";
    if (o.operands.size() > s->max_operands) return o.command + ": too many operands";
    for (const std::string &name : seen)
        if (!applies(*option_of(name), o.command)) return o.command + ": " + name + " does not apply";
    if (o.console && o.gui) return o.command + ": --console and --gui exclude each other";
    if (o.add && o.remove) return o.command + ": --add and --remove exclude each other";
    if (prefix_seen && !s->prefix) return o.command + ": takes no arguments after --";
    if (o.command == "completion" && o.operands[0] != "powershell") return "completion: only powershell is known";
    return "";
}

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
    return home == data ? "" : home;
}

int run_tools(const std::vector<std::string> &args, const Invocation &invocation, Output &output) {
    Options o;
    const std::string usage = parse_command_line(args, o);
    if (!usage.empty()) {
        output.err += "kiv-tools: " + usage + "\n" + kiv_tools::usage();
        return kUsageError;
    }
    if (o.help) {
        output.out += kiv_tools::usage();
        return kSuccess;
    }
    if (o.version) {
        output.out += "kiv-tools " KIV_VERSION "\n";
        return kSuccess;
    }
    // A script for the shell, the same for every Home: none is needed.
    if (o.command == "completion") {
        output.out += completion_script();
        return kSuccess;
    }
    if (o.home.empty()) o.home = invocation.env_home;
    if (o.home.empty()) o.home = home_of_program(invocation.own_program);
    if (o.home.empty()) {
        output.err += "kiv-tools: no kiv Home given: use --home DIR or set KIV_HOME\n";
        return kUsageError;
    }
    const bool forwarder_given = !o.forwarder.empty();
    if (!forwarder_given) {
        // The Home's own manager installs the Home's own forwarder, also from
        // the forwarder directory, which holds no bare forwarder.
        const std::string own_home = home_of_program(invocation.own_program);
        o.forwarder = own_home.empty() ? join(parent(invocation.own_program), kConsoleForwarderFile)
                                       : join(join(own_home, kBinDir), kConsoleForwarderFile);
    }
    const std::string home = take_text(zul_path_absolute(o.home.c_str()));
    if (!forwarder_given && !home.empty()) {
        // The forwarders of the machine's own architecture, where the Home
        // holds them: an x64 forwarder runs emulated on ARM64 Windows, and
        // every command would start an emulated process first.
        const std::string dir = forwarder_machine_dir(native_machine());
        const std::string native = join(join(join(home, kBinDir), dir), kConsoleForwarderFile);
        if (!dir.empty() && file_exists(native)) o.forwarder = native;
    }
    // `init` starts from an empty folder, or from none at all.
    const bool home_created = !home.empty() && o.command == "init" && !is_directory(home);
    if (home_created) {
        if (Problem p = make_directories(home)) {
            output.err += "kiv-tools: " + describe(p) + "\n";
            return kRefused;
        }
    }
    if (home.empty() || !is_directory(home)) {
        const Problem p = home.empty() ? failure(o.home, "the kiv Home is not a directory")
                                       : Problem{o.home, "the kiv Home is not a directory", "", ""};
        output.err += "kiv-tools: " + describe(p) + "\n";
        return kRefused;
    }
    Session session(o, invocation, output, home);
    session.home_created = home_created;
    return shape_of(o.command)->run(session);
}

} // namespace kiv_tools
