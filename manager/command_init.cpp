// `init`: lays out a Home (its directories and an empty registry), and puts
// the running manager and its two forwarders into the Home's own bin
// directory, so that the Home carries what manages and runs it, and the
// manager into the forwarder directory too, so that the one directory on
// PATH reaches it by name. The forwarders go also into the bin directory's
// folder of their architecture (bin\x64, bin\arm64), where they stay when
// another release's init brings forwarders of the other one: a Home holds
// the forwarders of each archive it was laid out from, and the manager
// installs those of the machine's own architecture. On a Home that has a valid registry it changes
// only those programs, so that a newer release's `init`, then `sync`,
// upgrades a Home. A file in their place that is no program of kiv is kept.
#include "copies.h"
#include "permissions.h"
#include "session.h"

namespace kiv_tools {

namespace {

constexpr const char *kEmptyRegistry = "{\n  \"commands\": {}\n}\n";

// Brings the Home's copy of a program up to the running one; a file there
// that is no program of kiv (of any release, signed or not) is not ours to
// replace.
Problem bring_up_to_date(Session &s, const std::string &source, const std::string &target) {
    if (same_file(source, target)) {
        s.say(target + " is up to date");
        return {};
    }
    std::string running, held;
    if (Problem p = read_file(source, running)) return {source, "cannot read", "", p.message};
    const bool present = file_exists(target);
    if (present) {
        if (Problem p = read_file(target, held))
            return {target, "cannot be read to tell whether it is kiv's", "", p.message};
        if (held == running) {
            s.say(target + " is up to date");
            return {};
        }
        if (kiv_program(target) == KivProgram::none) return {target, "not a program of kiv, so it is kept", "", ""};
    }
    if (Problem p = replace_program(source, target)) return p;
    s.say((present ? "updated " : "installed ") + target);
    return {};
}

} // namespace

// A folder that init makes takes, unless --keep-permissions, an access list
// that leaves its changing to its owner, SYSTEM and Administrators: made
// below a drive's root, it would inherit one that lets every signed-in user
// change what it holds. A folder that was there is never changed unasked
// (`kiv-tools protect` does it).
void protect_made(Session &s, const std::string &folder) {
    std::vector<std::string> cut;
    if (Problem p = protect_path(folder, cut)) {
        s.say("note: " + describe(p) + "; `kiv-tools protect` tries again");
        return;
    }
    std::string names;
    for (const std::string &name : cut) names += (names.empty() ? "" : ", ") + name;
    s.say("protected " + folder + ": only you, SYSTEM and Administrators can change it" +
          (names.empty() ? "" : " (" + names + " keep read and execute)"));
}

int command_init(Session &s) {
    // A registry that exists must be valid before anything changes.
    {
        Registry before;
        if (Problem p = s.load(before)) return s.refuse(p, "nothing changed");
    }
    const bool registry_dir_made = !is_directory(s.registry_dir());
    for (const std::string &dir : {s.registry_dir(), s.forwarder_dir(), s.bin_dir()})
        if (Problem p = make_directories(dir)) return s.refuse(p);
    if (!s.o.keep_permissions) {
        if (s.home_created)
            protect_made(s, s.home);
        else if (registry_dir_made)
            protect_made(s, s.registry_dir());
    }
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
    auto bring = [&](const std::string &source, const std::string &dir, const char *file_name) {
        if (Problem p = bring_up_to_date(s, source, join(dir, file_name))) {
            s.refuse(p);
            ok = false;
        }
    };
    if (!s.invocation.own_program.empty()) {
        bring(s.invocation.own_program, s.bin_dir(), kManagerFile);
        bring(s.invocation.own_program, s.forwarder_dir(), kManagerFile);
    }
    const std::string console = s.forwarder_path(Variant::console), windowed = s.forwarder_path(Variant::windowed);
    bring(console, s.bin_dir(), kConsoleForwarderFile);
    bring(windowed, s.bin_dir(), kWindowedForwarderFile);
    ImageHeader header;
    std::string why;
    const std::string machine_dir = read_image_header(console, header, why) == HeaderRead::image
                                        ? forwarder_machine_dir(header.machine)
                                        : std::string();
    if (!machine_dir.empty()) {
        const std::string dir = join(s.bin_dir(), machine_dir);
        if (Problem p = make_directories(dir)) return s.refuse(p);
        bring(console, dir, kConsoleForwarderFile);
        bring(windowed, dir, kWindowedForwarderFile);
    }
    if (!ok) return kRefused;
    s.say("the kiv Home " + s.home +
          " is ready: `kiv-tools path --add` puts its commands and kiv-tools itself on your PATH, and "
          "`kiv-tools add NAME TARGET` registers a command");
    return kSuccess;
}

} // namespace kiv_tools
