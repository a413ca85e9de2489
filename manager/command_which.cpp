// `which`: the program a command runs, or why its forwarder would refuse.
#include "json_out.h"
#include "session.h"

namespace kiv_tools {

int command_which(Session &s) {
    const std::string &name = s.o.operands[0];
    Registry reg;
    if (Problem p = s.load(reg)) return s.refuse(p);
    if (reg.missing) return s.refuse({reg.path, kiv::kRegistryInvalid, "", reg.missing_cause});
    if (!valid_name(name)) return s.refuse({name, kiv::kInvalidName, "", ""});
    std::string physical;
    if (Problem p = resolve_command(s.home, reg.root(), name, name + ".exe", &physical, s.shared.queries()))
        return s.refuse(p);
    if (!s.o.json) {
        s.say(physical);
        return kSuccess;
    }
    const zul_value *entry = member(reg.commands(), name);
    const zul_value *args = member(entry, "args");
    Held root(zul_value_new_object());
    set(root.get(), "name", text_value(name));
    set(root.get(), "target", zul_value_retain(const_cast<zul_value *>(member(entry, "target"))));
    set(root.get(), "path", text_value(physical));
    set(root.get(), "args", args ? zul_value_retain(const_cast<zul_value *>(args)) : zul_value_new_array());
    s.out.out += json_text(root.get(), ZUL_JSON_WRITE_INDENT) + "\n";
    return kSuccess;
}

} // namespace kiv_tools
