// `add`: registers a command (or replaces it with --force) after checking it
// as its forwarder copy would, publishes the registry and installs the copy.
#include <zul/errors.h>

#include "json_out.h"
#include "session.h"

namespace kiv_tools {

int command_add(Session &s) {
    const std::string &name = s.o.operands[0];
    const std::string &target = s.o.operands[1];
    if (!valid_name(name)) return s.refuse(Problem{name, kiv::kInvalidName, "", ""});
    if (s.o.prefix.size() > kiv::kMaxPrefix)
        return s.refuse(Problem{name, kiv::kBadPrefix, std::to_string(s.o.prefix.size()) + " prefix arguments",
                                "a forwarder takes at most " + std::to_string(kiv::kMaxPrefix)});
    const std::string *source = nullptr;
    Problem p{name, "", "", ""};
    if (!s.forwarder_bytes(source, p)) return s.refuse(p);
    Lock held;
    const std::string locked = s.lock(held);
    if (!locked.empty()) return s.refuse(locked);

    Registry reg;
    if (!s.load(reg, p)) return s.refuse(describe(p) + "; the registry is left as it is");
    Held fresh(reg.root() ? nullptr : zul_value_new_object());
    zul_value *root = reg.root() ? reg.root() : fresh.get();
    if (zul_value_kind_of(root) != ZUL_KIND_OBJECT)
        return s.refuse(reg.path + ": the registry is not a JSON object; it is left as it is");
    zul_value *commands = zul_value_get(root, zul_span_from_cstr("commands"));
    zul_clear_error();
    if (!commands) {
        if (!set(root, "commands", zul_value_new_object())) return s.refuse(reg.path + ": " + last_cause());
        commands = zul_value_get(root, zul_span_from_cstr("commands"));
    }
    zul_value *existing = zul_value_get(commands, span(name));
    zul_clear_error();
    if (existing && !s.o.force) return s.refuse(name + ": already registered in " + reg.path + "; --force replaces it");
    if (!existing && zul_value_count(commands) >= kiv::kMaxCommands)
        return s.refuse(name + ": the registry already holds " + std::to_string(kiv::kMaxCommands) +
                        " commands, the most a forwarder accepts");
    // Somebody's own program under the command's name is never overwritten.
    const std::string copy = s.copy_path(name + ".exe");
    if (s.copy_state(copy) == Copy::foreign)
        return s.refuse(copy + ": not a copy of the forwarder; it is kept, and the registry is left as it is");

    // A replaced entry keeps its other members and its place.
    Held entry(existing && zul_value_kind_of(existing) == ZUL_KIND_OBJECT ? zul_value_retain(existing)
                                                                          : zul_value_new_object());
    bool ok = entry.get() && set(entry.get(), "target", text_value(target));
    if (ok && !s.o.prefix.empty()) ok = set(entry.get(), "args", strings_value(s.o.prefix));
    Held trimmed(ok && s.o.prefix.empty() && zul_object_has(entry.get(), zul_span_from_cstr("args"))
                     ? without_member(entry.get(), "args")
                     : nullptr);
    zul_value *placed = trimmed.get() ? trimmed.get() : entry.get();
    ok = ok && set(commands, name, zul_value_retain(placed));
    zul_clear_error();
    if (!ok) return s.refuse(name + ": " + last_cause());
    if (!s.publish(reg, root, name, p)) return s.refuse(describe(p) + "; the registry is left as it is");
    s.say((existing ? "replaced " : "added ") + name + " -> " + target);
    return s.copy_state(copy) == Copy::same || s.install(name) ? kSuccess : kRefused;
}

} // namespace kiv_tools
