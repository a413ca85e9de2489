// `init`: lays out a Home (its directories and an empty registry), and puts
// the running manager and its forwarder into the Home's own bin directory, so
// that the Home carries what manages and runs it. On a Home that has a valid
// registry it changes only those two programs, so that a newer release's
// `init`, then `sync`, upgrades a Home.
#include "session.h"

namespace kiv_tools {

namespace {

constexpr const char *kEmptyRegistry = "{\n  \"commands\": {}\n}\n";

// Brings the Home's copy of a program up to the running one; false after
// reporting.
bool bring_up_to_date(Session &s, const std::string &source, const std::string &file_name) {
    const std::string target = join(s.bin_dir(), file_name);
    if (same_file(source, target)) {
        s.say(target + " is up to date");
        return true;
    }
    std::string running, held;
    if (!read_file(source, running)) {
        s.refuse(source + ": cannot read (" + last_cause() + ")");
        return false;
    }
    const bool present = file_exists(target);
    if (present && read_file(target, held) && held == running) {
        s.say(target + " is up to date");
        return true;
    }
    const std::string error = s.replace_program(source, target);
    if (!error.empty()) {
        s.refuse(target + ": " + error);
        return false;
    }
    s.say((present ? "updated " : "installed ") + target);
    return true;
}

} // namespace

int command_init(Session &s) {
    Problem p;
    // A registry that exists must be valid before anything changes.
    {
        Registry before;
        if (!s.load(before, p)) return s.refuse(describe(p) + "; nothing changed");
    }
    for (const std::string &dir : {s.registry_dir(), s.forwarder_dir(), s.bin_dir()}) {
        const std::string error = make_directories(dir);
        if (!error.empty()) return s.refuse(error);
    }
    Lock held;
    const std::string locked = s.lock(held);
    if (!locked.empty()) return s.refuse(locked);
    Registry reg;
    if (!s.load(reg, p)) return s.refuse(describe(p) + "; nothing changed");
    if (reg.missing) {
        if (!s.publish_text(reg.path, kEmptyRegistry, p)) return s.refuse(p);
        s.say("created " + reg.path);
    } else {
        s.say("kept " + reg.path + " with its " + std::to_string(members(reg.commands()).size()) + " commands");
    }
    // The running manager and its forwarder, unless they are the Home's own.
    bool ok = true;
    if (!s.invocation.own_program.empty()) ok = bring_up_to_date(s, s.invocation.own_program, "kiv-tools.exe");
    ok = bring_up_to_date(s, s.o.forwarder, "kiv-forward.exe") && ok;
    if (!ok) return kRefused;
    s.say("the kiv Home " + s.home +
          " is ready: `kiv-tools add NAME TARGET` registers a command, and "
          "`kiv-tools path --add` puts the commands on your PATH");
    return kSuccess;
}

} // namespace kiv_tools
