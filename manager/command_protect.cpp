// `protect`: leaves the changing of a Home to its owner, SYSTEM and
// Administrators (every other principal keeps read and execute), and says
// what it changed; and the paths whose access lists decide that.
#include <set>

#include <zul/errors.h>
#include <zul/path.h>

#include "permissions.h"
#include "session.h"

namespace kiv_tools {

std::vector<std::string> guarded_paths(Session &s) {
    std::vector<std::string> paths = {s.home, s.registry_dir(), join(s.registry_dir(), "state.json"), s.bin_dir(),
                                      s.forwarder_dir()};
    Registry reg;
    if (s.load(reg) || !reg.commands()) return paths;
    // The folders of the programs the commands run, once each.
    std::set<std::string> seen;
    for (const auto &[name, entry] : members(reg.commands())) {
        const CommandProgram program = s.program(reg.root(), name);
        if (program.physical.empty()) continue;
        const std::string folder =
            take_text(kiv::ordinary_form(take_text(zul_path_parent(program.physical.c_str())).c_str()));
        if (folder.empty() || !seen.insert(lower(folder)).second) continue;
        paths.push_back(folder);
    }
    zul_clear_error();
    return paths;
}

int command_protect(Session &s) {
    bool ok = true, changed = false;
    for (const std::string &path : guarded_paths(s)) {
        // The Home itself always: what it holds takes its entries from it.
        // Below it, what still lets others in by entries of its own.
        Writable found;
        Problem unread;
        const bool writable = writable_by_others(path, found, &unread);
        if (unread) {
            s.refuse(unread);
            ok = false;
            continue;
        }
        std::string sddl;
        const bool open_above = path == s.home && !read_security(path, sddl) && !dacl_protected(sddl);
        if (!writable && !open_above) continue;
        std::vector<std::string> cut;
        if (Problem p = protect_path(path, cut)) {
            s.refuse(p);
            ok = false;
            continue;
        }
        std::string names;
        for (const std::string &name : cut) names += (names.empty() ? "" : ", ") + name;
        if (!cut.empty()) {
            changed = true;
            s.say("protected " + path + ": " + names + " can no longer change it (and keep read and execute)");
        } else {
            s.say("protected " + path + ": it takes nothing from the folder above it any more");
        }
        changed = true;
    }
    if (ok && !changed) s.say("only you, SYSTEM and Administrators can change the Home " + s.home);
    return ok ? kSuccess : kRefused;
}

} // namespace kiv_tools
