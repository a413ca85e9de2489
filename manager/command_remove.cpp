// `remove`: unregisters a command and deletes its forwarder copy (a running
// copy is moved aside); a file there that is not a forwarder is kept.
#include <zul/errors.h>

#include "json_out.h"
#include "session.h"

namespace kiv_tools {

int command_remove(Session &s) {
    const std::string &name = s.o.operands[0];
    Problem p{name, "", "", ""};
    if (!file_exists(s.registry_dir())) return s.refuse(name + ": not registered (no " + s.registry_dir() + ")");
    Lock held;
    const std::string locked = s.lock(held);
    if (!locked.empty()) return s.refuse(locked);
    Registry reg;
    if (!s.load(reg, p)) return s.refuse(describe(p) + "; the registry is left as it is");
    const zul_value *commands = reg.commands();
    const bool registered = commands && zul_object_has(const_cast<zul_value *>(commands), span(name));
    zul_clear_error();
    if (registered) {
        if (!set(reg.root(), "commands", without_member(commands, name)))
            return s.refuse(reg.path + ": " + last_cause());
        if (!s.publish(reg, reg.root(), "", p)) return s.refuse(describe(p) + "; the registry is left as it is");
        s.say("removed " + name);
    }
    // A name outside the naming rule never had a copy of its own.
    bool removed = false;
    const bool clean = !valid_name(name) || s.remove_copy(name + ".exe", removed);
    if (!registered && !removed) {
        if (clean) s.refuse(name + ": not registered in " + reg.path);
        return kRefused;
    }
    return clean ? kSuccess : kRefused;
}

} // namespace kiv_tools
