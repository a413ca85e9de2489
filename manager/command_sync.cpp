// `sync`: makes the Home match its registry. Removes a byte-order mark from
// the registry, installs missing and outdated forwarder copies and replaces
// copies of the wrong variant (moving running ones aside), removes copies
// whose command is gone (never a file that is not a forwarder, nor the
// Home's own manager), and deletes temporaries a killed writer left.
#include <memory>
#include <set>

#include <zul/path.h>

#include "copies.h"
#include "session.h"

namespace kiv_tools {

int command_sync(Session &s) {
    Lock held;
    if (Problem p = s.lock(held)) return s.refuse(p);
    auto loaded = std::make_unique<Registry>();
    if (Problem p = s.load(*loaded)) {
        if (!loaded->byte_order_mark) return s.refuse(p, "nothing changed");
        // The registry without its byte-order mark, every other byte kept.
        if (Problem q = s.publish_text(loaded->path, loaded->without_mark)) return s.refuse(q);
        s.say("removed the byte-order mark from " + loaded->path);
        loaded = std::make_unique<Registry>();
        if (Problem q = s.load(*loaded)) return s.refuse(q);
    }
    const Registry &reg = *loaded;
    const auto entries = members(reg.commands());
    bool clean = true;
    // What the directory holds, listed once: a command whose name is not
    // there needs no look at its file (a directory of that name is there,
    // and is never a copy).
    std::vector<Listed> present;
    const Problem unlisted = list_directory(s.forwarder_dir(), present);
    std::set<std::string> listed;
    for (const Listed &entry : present) listed.insert(lower(entry.name));
    const std::vector<std::string> copies = exe_names(present);
    for (const auto &[name, entry] : entries) {
        if (const std::string device = device_name(name); !device.empty()) {
            s.refuse(device_name_problem(name, device));
            clean = false;
            continue;
        }
        if (!valid_name(name)) {
            s.refuse({name, kiv::kInvalidName, "", "no forwarder copy can run it"});
            clean = false;
            continue;
        }
        if (manager_name(name)) {
            s.refuse(manager_name_problem(name), "no forwarder copy is installed for it");
            clean = false;
            continue;
        }
        const std::string path = s.copy_path(name + ".exe");
        const Variant variant = s.program(reg.root(), name).variant;
        const std::string *source = nullptr;
        if (Problem p = s.forwarder_bytes(variant, source)) {
            s.refuse(p, "`kiv-tools sync` installs " + name + " later");
            clean = false;
            continue;
        }
        const CopyState state =
            !unlisted && !listed.count(name + ".exe") ? CopyState{} : copy_state(path, *source, variant, s.copy_buffer);
        if (state.occupant == Occupant::current) continue;
        if (state.occupant != Occupant::absent && !ours(state.occupant)) {
            s.refuse(not_ours(path, state),
                     "it is kept, so the command `" + name + "` runs " +
                         (state.occupant == Occupant::foreign ? "that program" : "whatever it is") + " instead");
            clean = false;
            continue;
        }
        if (Problem p = install(s, name, variant)) {
            s.refuse(p, "`kiv-tools sync` installs it later");
            clean = false;
            continue;
        }
        s.say((state.occupant == Occupant::absent ? "installed " : "updated ") + path +
              (variant == Variant::windowed ? " (windowed)" : ""));
    }
    if (unlisted) {
        s.refuse(unlisted, "copies whose command is gone are not looked for");
        clean = false;
    }
    std::set<std::string> registered;
    for (const auto &entry : entries)
        if (valid_name(entry.first)) registered.insert(entry.first);
    for (const std::string &file : copies) {
        const std::string stem = lower(file.substr(0, file.size() - 4));
        if (manager_name(stem)) continue; // the Home's own manager
        if (registered.count(stem)) continue;
        bool removed = false;
        if (Problem p = remove_copy(s, file, removed)) {
            s.refuse(p);
            clean = false;
        }
    }
    for (const std::string &path : stale_temporaries(s)) {
        const std::string dir = take_text(zul_path_parent(path.c_str()));
        if (Problem p = delete_entry(dir, take_text(zul_path_name(path.c_str()))))
            s.say("kept " + path + ": " + p.message);
        else
            s.say("deleted " + path + ", left behind by an interrupted write");
    }
    return clean ? kSuccess : kRefused;
}

} // namespace kiv_tools
