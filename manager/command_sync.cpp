// `sync`: makes the Home match its registry. Removes a byte-order mark from
// the registry, installs missing and outdated forwarder copies (moving
// running ones aside), removes copies whose command is gone (never a file
// that is not a forwarder), and deletes temporaries a killed writer left.
#include <algorithm>
#include <memory>

#include <zul/errors.h>

#include "session.h"

namespace kiv_tools {

namespace {

// The registry without its byte-order mark, every other byte kept; false
// after reporting.
bool drop_byte_order_mark(Session &s, Registry &reg) {
    Problem p;
    const std::string &text = reg.without_mark;
    if (!s.publish_text(reg.path, text, p)) {
        s.refuse(p);
        return false;
    }
    s.say("removed the byte-order mark from " + reg.path);
    return true;
}

} // namespace

int command_sync(Session &s) {
    const std::string *source = nullptr;
    Problem p;
    if (!s.forwarder_bytes(source, p)) return s.refuse(p);
    Lock held;
    const std::string locked = s.lock(held);
    if (!locked.empty()) return s.refuse(locked);
    auto loaded = std::make_unique<Registry>();
    if (!s.load(*loaded, p)) {
        if (!loaded->byte_order_mark) return s.refuse(describe(p) + "; nothing changed");
        if (!drop_byte_order_mark(s, *loaded)) return kRefused;
        loaded = std::make_unique<Registry>();
        if (!s.load(*loaded, p)) return s.refuse(describe(p));
    }
    const Registry &reg = *loaded;
    const auto entries = members(reg.commands());
    bool clean = true;
    for (const auto &[name, entry] : entries) {
        if (!valid_name(name)) {
            s.refuse(Problem{name, kiv::kInvalidName, "", "no forwarder copy can run it"});
            clean = false;
            continue;
        }
        const std::string path = s.copy_path(name + ".exe");
        const Copy state = s.copy_state(path);
        if (state == Copy::same) continue;
        if (state == Copy::foreign) {
            s.refuse(path + ": not a copy of the forwarder; it is kept, so the command `" + name +
                     "` runs that program instead");
            clean = false;
            continue;
        }
        if (!s.install(name)) {
            clean = false;
            continue;
        }
        s.say((state == Copy::missing ? "installed " : "updated ") + path);
    }
    std::vector<std::string> copies;
    const std::string unlisted = exe_files(s.forwarder_dir(), copies);
    if (!unlisted.empty()) {
        s.refuse(unlisted + "; copies whose command is gone are not looked for");
        clean = false;
    }
    for (const std::string &file : copies) {
        const std::string stem = lower(file.substr(0, file.size() - 4));
        const bool registered = std::any_of(entries.begin(), entries.end(),
                                            [&](const auto &e) { return e.first == stem && valid_name(e.first); });
        if (registered) continue;
        bool removed = false;
        if (!s.remove_copy(file, removed)) clean = false;
    }
    for (const std::string &path : s.stale_temporaries()) {
        const std::string error = delete_file(path);
        if (error.empty())
            s.say("deleted " + path + ", left behind by an interrupted write");
        else
            s.say("kept " + path + ": " + error);
    }
    return clean ? kSuccess : kRefused;
}

} // namespace kiv_tools
