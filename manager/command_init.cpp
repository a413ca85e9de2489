// `init`: lays out a Home (its directories and an empty registry), and puts
// the running manager and its forwarder into the Home's own bin directory, so
// that the Home carries what manages and runs it. On a Home that has a valid
// registry it changes only those two programs, so that a newer release's
// `init`, then `sync`, upgrades a Home.
#include "copies.h"
#include "session.h"

namespace kiv_tools {

namespace {

constexpr const char *kEmptyRegistry = "{\n  \"commands\": {}\n}\n";

// Brings the Home's copy of a program up to the running one.
Problem bring_up_to_date(Session &s, const std::string &source, const std::string &file_name) {
    const std::string target = join(s.bin_dir(), file_name);
    if (same_file(source, target)) {
        s.say(target + " is up to date");
        return {};
    }
    std::string running, held;
    if (Problem p = read_file(source, running)) return {source, "cannot read", "", p.message};
    const bool present = file_exists(target);
    if (present && !read_file(target, held) && held == running) {
        s.say(target + " is up to date");
        return {};
    }
    if (Problem p = replace_program(source, target)) return p;
    s.say((present ? "updated " : "installed ") + target);
    return {};
}

} // namespace

int command_init(Session &s) {
    // A registry that exists must be valid before anything changes.
    {
        Registry before;
        if (Problem p = s.load(before)) return s.refuse(p, "nothing changed");
    }
    for (const std::string &dir : {s.registry_dir(), s.forwarder_dir(), s.bin_dir()})
        if (Problem p = make_directories(dir)) return s.refuse(p);
    Lock held;
    if (Problem p = s.lock(held)) return s.refuse(p);
    Registry reg;
    if (Problem p = s.load(reg)) return s.refuse(p, "nothing changed");
    if (reg.missing) {
        if (Problem p = s.publish_text(reg.path, kEmptyRegistry)) return s.refuse(p);
        s.say("created " + reg.path);
    } else {
        s.say("kept " + reg.path + " with its " + std::to_string(members(reg.commands()).size()) + " commands");
    }
    // The running manager and its forwarder, unless they are the Home's own.
    bool ok = true;
    auto bring = [&](const std::string &source, const char *file_name) {
        if (Problem p = bring_up_to_date(s, source, file_name)) {
            s.refuse(p);
            ok = false;
        }
    };
    if (!s.invocation.own_program.empty()) bring(s.invocation.own_program, "kiv-tools.exe");
    bring(s.o.forwarder, "kiv-forward.exe");
    if (!ok) return kRefused;
    s.say("the kiv Home " + s.home +
          " is ready: `kiv-tools add NAME TARGET` registers a command, and "
          "`kiv-tools path --add` puts the commands on your PATH");
    return kSuccess;
}

} // namespace kiv_tools
