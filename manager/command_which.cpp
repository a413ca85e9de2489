// `which`: the program a command runs, with the variables and the folder it
// gets of its own, or why its forwarder would refuse.
#include "json_out.h"
#include "session.h"

namespace kiv_tools {

int command_which(Session &s) {
    const std::string &name = s.o.operands[0];
    Registry reg;
    if (Problem p = s.load(reg)) return s.refuse(p);
    if (reg.missing) return s.refuse({reg.path, kiv::kRegistryInvalid, "", reg.missing_cause});
    if (!valid_name(name)) return s.refuse({name, kiv::kInvalidName, "", ""});
    ResolvedCommand resolved;
    if (Problem p = resolve_command(s.home, reg.root(), name, name + ".exe", &resolved, s.shared.queries()))
        return s.refuse(p);
    if (!s.o.json) {
        s.say(resolved.physical);
        for (const auto &[variable, value] : resolved.environment) s.say("  env " + variable + "=" + value);
        if (!resolved.folder.empty()) s.say("  cwd " + resolved.folder);
        return kSuccess;
    }
    const zul_value *entry = member(reg.commands(), name);
    const zul_value *args = member(entry, "args");
    Held root(zul_value_new_object());
    set(root.get(), "name", text_value(name));
    set(root.get(), "target", zul_value_retain(const_cast<zul_value *>(member(entry, "target"))));
    set(root.get(), "path", text_value(resolved.physical));
    set(root.get(), "args", args ? zul_value_retain(const_cast<zul_value *>(args)) : zul_value_new_array());
    // The variables as the command gets them, and its folder (null: the
    // caller's).
    Held env(zul_value_new_object());
    for (const auto &[variable, value] : resolved.environment) set(env.get(), variable, text_value(value));
    set(root.get(), "env", zul_value_retain(env.get()));
    set(root.get(), "cwd", resolved.folder.empty() ? zul_value_null() : text_value(resolved.folder));
    s.out.out += json_text(root.get(), ZUL_JSON_WRITE_INDENT) + "\n";
    return kSuccess;
}

} // namespace kiv_tools
