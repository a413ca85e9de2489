// `remove`: unregisters a command and deletes its forwarder copy (a running
// copy is moved aside); a file there that is not a forwarder is kept.
#include "copies.h"
#include "json_out.h"
#include "session.h"

namespace kiv_tools {

int command_remove(Session &s) {
    const std::string &name = s.o.operands[0];
    if (!file_exists(s.registry_dir())) return s.refuse({name, "not registered (no " + s.registry_dir() + ")", "", ""});
    Lock held;
    if (Problem p = s.lock(held)) return s.refuse(p);
    Registry reg;
    if (Problem p = s.load(reg)) return s.refuse(p, "the registry is left as it is");
    const zul_value *commands = reg.commands();
    const bool registered = member(commands, name) != nullptr;
    if (registered) {
        if (!set(reg.root(), "commands", without_member(commands, name))) return s.refuse(runtime_failure(reg.path));
        if (Problem p = s.publish(reg, reg.root(), "")) return s.refuse(p, "the registry is left as it is");
        s.say("removed " + name);
    }
    // A name outside the naming rule, or a device's, never had a copy of its
    // own.
    bool removed = false;
    if (valid_name(name) && device_name(name).empty())
        if (Problem p = remove_copy(s, name + ".exe", removed)) return s.refuse(p);
    if (!registered && !removed) return s.refuse({name, "not registered in " + reg.path, "", ""});
    return kSuccess;
}

} // namespace kiv_tools
