// `check`: one line per problem, each with the message, detail and cause a
// forwarder copy would print; then, as warnings that do not change the exit
// status, commands that a user typing their name would not reach, and
// temporaries that a killed writer left behind.
#include <algorithm>

#include "copies.h"
#include "image.h"
#include "json_out.h"
#include "reach.h"
#include "session.h"

namespace kiv_tools {

namespace {

// What a copy of the wrong or another build says about signatures: which
// of the two carries one, when either does.
std::string signatures(const CopyState &state, const std::string &source, const std::string &source_path) {
    ImageHeader header;
    // A source whose header does not parse counts as unsigned; the && keeps signed_image from
    // being read out of a header that was never filled.
    const bool source_signed =
        parse_image_header(reinterpret_cast<const unsigned char *>(source.data()), source.size(), header) &&
        header.signed_image;
    if (state.signed_copy && source_signed) return "both carry a signature";
    if (state.signed_copy) return "the copy carries a signature, " + source_path + " does not";
    if (source_signed) return source_path + " carries a signature, the copy does not";
    return "";
}

// Problems of one command: what its forwarder copy would refuse, then the
// state of the copy itself against the forwarder its program needs.
void check_command(Session &s, const Registry &reg, const std::string &name, const std::string &file_name,
                   bool registered, std::vector<Problem> &problems) {
    // A device name ends the check even for a copy without an entry. The two tests after it
    // concern registry entries, so a leftover copy passes them by and goes on to command_program
    // under its stem.
    if (const std::string device = device_name(name); !device.empty()) {
        problems.push_back(device_name_problem(name, device));
        return;
    }
    if (registered && manager_name(name)) {
        problems.push_back(manager_name_problem(name));
        return;
    }
    if (registered && !valid_name(name)) {
        problems.push_back({name, kiv::kInvalidName, "", ""});
        return;
    }
    const CommandProgram program = command_program(s.home, reg.root(), name, file_name, s.programs, s.shared.queries());
    // No return here: a registered command whose program is refused still has its copy compared
    // below, so one command can add two problems.
    if (program.problem) problems.push_back(program.problem);
    // Without an entry there is no telling which forwarder the copy should match, so its state is
    // left unexamined.
    if (!registered) return;
    const bool chosen = program.chosen;
    const Variant variant = program.variant;
    const std::string *source = nullptr;
    // Without the source bytes there is nothing to compare the copy with. The subject is the key
    // for telling repeats apart: a second command that needs the same unreadable forwarder adds
    // nothing if that subject is already in the list.
    if (Problem p = s.forwarder_bytes(variant, source)) {
        // Once, for every command that needs it.
        if (std::none_of(problems.begin(), problems.end(), [&](const Problem &q) { return q.subject == p.subject; }))
            problems.push_back(p);
        return;
    }
    const std::string path = s.copy_path(file_name);
    const CopyState state = copy_state(path, *source, variant, s.copy_buffer);
    switch (state.occupant) {
    case Occupant::current: break;
    case Occupant::absent: problems.push_back({name, "Forwarder copy is not installed", path, ""}); break;
    case Occupant::other_variant: {
        // There are two variants, so a copy of the wrong one must be the other: if the command
        // needs windowed, the copy holds console. `chosen` then decides whether the text speaks of
        // a command fixed to a variant or of the kind of its program.
        const Variant held = variant == Variant::windowed ? Variant::console : Variant::windowed;
        problems.push_back({name, "Forwarder copy is the wrong variant", path,
                            std::string("the ") + variant_name(held) + " forwarder, for a " +
                                (chosen ? std::string("command fixed to ") + variant_name(variant)
                                        : std::string(variant_name(variant)) + " program")});
        break;
    }
    case Occupant::older:
        problems.push_back(
            {name, "Forwarder copy is outdated", path, signatures(state, *source, s.forwarder_path(variant))});
        break;
    case Occupant::foreign:
        problems.push_back({name, "Another program holds the forwarder copy's name", path, ""});
        break;
    case Occupant::unreadable:
        problems.push_back({name, "Forwarder copy cannot be read", path, state.why.message});
        break;
    }
}

// Only `problems` decides the exit status; shadowed, leftovers and links are reported beside it.
// `checked` also counts names that were refused and copies without an entry.
struct Findings {
    size_t checked = 0;
    std::vector<Problem> problems;
    std::vector<Shadowed> shadowed;
    std::vector<std::string> leftovers;
    std::vector<std::string> links; // directories of programs moved aside that are links
};

// Each early return leaves `checked` at 0 and `shadowed` empty, with one problem that says why
// nothing further could be judged.
void check_registry(Session &s, Findings &f) {
    Registry reg;
    std::vector<std::string> copies;
    if (Problem unlisted = exe_files(s.forwarder_dir(), copies)) {
        f.problems.push_back({s.forwarder_dir(), "Cannot list the forwarder copies", "", describe(unlisted)});
        return;
    }
    if (Problem p = s.load(reg)) {
        f.problems.push_back(p);
        return;
    }
    // A missing registry is a problem only when something relies on it: a command named on the
    // command line, or a copy in the forwarder directory. A Home with neither passes with 0
    // commands checked.
    if (reg.missing && (!s.o.operands.empty() || !copies.empty())) {
        f.problems.push_back({reg.path, kiv::kRegistryInvalid, "", reg.missing_cause});
        return;
    }
    const auto entries = members(reg.commands());
    // Compares names exactly, so a name taken from a file must be lowered before it is passed in.
    auto registered = [&](const std::string &name) {
        return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.first == name; });
    };
    std::vector<std::string> names;
    if (!s.o.operands.empty()) {
        for (const std::string &name : s.o.operands) {
            ++f.checked;
            // Tested here because check_command tests validity for registered names alone, and an
            // operand may be unregistered. It also keeps an invalid name from being made into a
            // file name.
            if (!valid_name(name)) {
                f.problems.push_back({name, kiv::kInvalidName, "", ""});
                continue;
            }
            check_command(s, reg, name, name + ".exe", registered(name), f.problems);
            if (registered(name)) names.push_back(name);
        }
    } else {
        for (const auto &[name, entry] : entries) {
            ++f.checked;
            check_command(s, reg, name, name + ".exe", true, f.problems);
            if (valid_name(name)) names.push_back(name);
        }
        // Copies whose command is gone run, and refuse, all the same.
        for (const std::string &file : copies) {
            // Drops the four characters of ".exe", so "tool.exe" gives "tool"; this relies on
            // exe_files listing only names with that ending.
            const std::string stem = file.substr(0, file.size() - 4);
            // A copy with an entry was dealt with in the loop above; lowering lets "Tool.exe"
            // match the entry "tool" instead of being counted a second time.
            if (registered(lower(stem)) || manager_name(stem)) continue; // the Home's own manager
            ++f.checked;
            check_command(s, reg, stem, file, false, f.problems);
        }
    }
    f.shadowed = shadowed_commands(names, s.forwarder_dir());
}

int report_json(Session &s, const Findings &f) {
    Held root(zul_value_new_object());
    Held list(zul_value_new_array());
    for (const Problem &q : f.problems) {
        // `item` gives up its reference at the end of each round, and the array keeps its own.
        // `set`, by contrast, takes over the reference it is given, which is why the lists below
        // are retained before they are handed to it.
        Held item(problem_value(q));
        zul_array_push(list.get(), item.get());
    }
    Held shadowed(zul_value_new_array());
    for (const Shadowed &w : f.shadowed) {
        Held item(zul_value_new_object());
        set(item.get(), "name", text_value(w.name));
        set(item.get(), "by", strings_value(w.by));
        zul_array_push(shadowed.get(), item.get());
    }
    set(root.get(), "checked", zul_value_new_uint(f.checked));
    set(root.get(), "problems", zul_value_retain(list.get()));
    set(root.get(), "shadowed", zul_value_retain(shadowed.get()));
    set(root.get(), "leftovers", strings_value(f.leftovers));
    set(root.get(), "replaced_links", strings_value(f.links));
    s.out.out += json_text(root.get(), ZUL_JSON_WRITE_INDENT) + "\n";
    return f.problems.empty() ? kSuccess : kRefused;
}

} // namespace

int command_check(Session &s) {
    Findings f;
    check_registry(s, f);
    // Gathered even when check_registry stopped early, since neither search needs a registry that
    // loads.
    f.leftovers = stale_temporaries(s);
    f.links = replaced_links(s);
    if (s.o.json) return report_json(s, f);
    for (const Problem &q : f.problems) s.say(describe(q));
    if (f.problems.empty()) s.say(std::to_string(f.checked) + " commands checked, no problems");
    for (const Shadowed &w : f.shadowed) s.say(describe(w));
    for (const std::string &path : f.leftovers)
        s.say(path + ": left behind by an interrupted write; `kiv-tools sync` deletes it");
    for (const std::string &path : f.links)
        s.say(path + ": a link, which the manager never follows; delete it, and the next change makes the directory");
    return f.problems.empty() ? kSuccess : kRefused;
}

} // namespace kiv_tools
