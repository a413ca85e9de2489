// `add`: registers a command (or replaces it with --force) after checking it
// as its forwarder copy would, publishes the registry and installs the copy
// of the forwarder its program needs.
#include "copies.h"
#include "json_out.h"
#include "session.h"

namespace kiv_tools {

namespace {

constexpr const char *kLeftAsItIs = "the registry is left as it is";

} // namespace

int command_add(Session &s) {
    const std::string &name = s.o.operands[0];
    const std::string &target = s.o.operands[1];
    if (const std::string device = device_name(name); !device.empty())
        return s.refuse(device_name_problem(name, device));
    if (manager_name(name)) return s.refuse(manager_name_problem(name));
    if (!valid_name(name)) return s.refuse({name, kiv::kInvalidName, "", ""});
    if (s.o.prefix.size() > kiv::kMaxPrefix)
        return s.refuse({name, kiv::kBadPrefix, std::to_string(s.o.prefix.size()) + " prefix arguments",
                         "a forwarder takes at most " + std::to_string(kiv::kMaxPrefix)});
    Lock held;
    if (Problem p = s.lock(held)) return s.refuse(p);

    Registry reg;
    if (Problem p = s.load(reg)) return s.refuse(p, kLeftAsItIs);
    Held fresh(reg.root() ? nullptr : zul_value_new_object());
    zul_value *root = reg.root() ? reg.root() : fresh.get();
    if (zul_value_kind_of(root) != ZUL_KIND_OBJECT)
        return s.refuse({reg.path, "the registry is not a JSON object", "", ""}, "it is left as it is");
    auto *commands = const_cast<zul_value *>(member(root, "commands"));
    if (!commands) {
        if (!set(root, "commands", zul_value_new_object())) return s.refuse(runtime_failure(reg.path));
        commands = const_cast<zul_value *>(member(root, "commands"));
    }
    const zul_value *existing = member(commands, name);
    if (existing && !s.o.force)
        return s.refuse({name, "already registered in " + reg.path, "", ""}, "--force replaces it");
    if (!existing && zul_value_count(commands) >= kiv::kMaxCommands)
        return s.refuse({name,
                         "the registry already holds " + std::to_string(kiv::kMaxCommands) +
                             " commands, the most a forwarder accepts",
                         "", ""});

    // A replaced entry keeps its other members and its place; the variant
    // stays fixed only when this add fixes it.
    Held entry(existing && zul_value_kind_of(existing) == ZUL_KIND_OBJECT
                   ? zul_value_retain(const_cast<zul_value *>(existing))
                   : zul_value_new_object());
    bool ok = entry.get() && set(entry.get(), "target", text_value(target));
    if (ok && !s.o.prefix.empty()) ok = set(entry.get(), "args", strings_value(s.o.prefix));
    const bool fixed = s.o.console || s.o.gui;
    if (ok && fixed) ok = set(entry.get(), kVariantMember, text_value(s.o.gui ? "windowed" : "console"));
    if (ok && !s.o.env.empty()) {
        // A name given twice takes its last value.
        Held env(zul_value_new_object());
        for (const auto &[variable, value] : s.o.env)
            ok = ok && env.get() && set(env.get(), variable, text_value(value));
        ok = ok && set(entry.get(), "env", zul_value_retain(env.get()));
    }
    if (ok && !s.o.path.empty()) ok = set(entry.get(), "path", strings_value(s.o.path));
    if (ok && s.o.cwd_given) ok = set(entry.get(), "cwd", text_value(s.o.cwd));
    Held placed(ok ? zul_value_retain(entry.get()) : nullptr);
    // What this add does not give, a replaced entry loses.
    const struct {
        const char *member;
        bool given;
    } options[] = {{"args", !s.o.prefix.empty()},
                   {kVariantMember, fixed},
                   {"env", !s.o.env.empty()},
                   {"path", !s.o.path.empty()},
                   {"cwd", s.o.cwd_given}};
    for (const auto &option : options)
        if (placed.get() && !option.given && member(placed.get(), option.member))
            placed.reset(without_member(placed.get(), option.member));
    ok = placed.get() && set(commands, name, zul_value_retain(placed.get()));
    if (!ok) return s.refuse(runtime_failure(name));

    // The new entry as its forwarder copy would find it, before its program
    // is looked at: what the copy would refuse is refused here unopened, and
    // so is a program that Windows can never start.
    const CommandProgram program = s.program(root, name);
    if (program.problem) return s.refuse(program.problem, kLeftAsItIs);
    const std::string &note = program.note;
    const Variant variant = program.variant;
    const std::string *source = nullptr;
    if (Problem p = s.forwarder_bytes(variant, source)) return s.refuse(p, kLeftAsItIs);
    // Only a copy of ours is ever overwritten.
    const std::string copy = s.copy_path(name + ".exe");
    const CopyState state = copy_state(copy, *source, variant, s.copy_buffer);
    if (state.occupant != Occupant::absent && !ours(state.occupant))
        return s.refuse(not_ours(copy, state), "it is kept, and the registry is left as it is");

    if (Problem p = s.publish(reg, root, name)) return s.refuse(p, kLeftAsItIs);
    s.say((existing ? "replaced " : "added ") + name + " -> " + target +
          (variant == Variant::windowed ? " (windowed)" : ""));
    if (!note.empty()) s.say("note: " + note + "; the command gets the console forwarder");
    if (state.occupant == Occupant::current) return kSuccess;
    if (Problem p = install(s, name, variant)) return s.refuse(p, "`kiv-tools sync` installs it later");
    return kSuccess;
}

} // namespace kiv_tools
