// `list`: the registered commands with the variant of forwarder each gets,
// for people (a table) or for scripts (JSON).
#include <algorithm>
#include <array>

#include "json_out.h"
#include "session.h"

namespace kiv_tools {

namespace {

// The prefix arguments as one line: plain words as they are, others as JSON.
std::string words_of(const zul_value *args) {
    if (!args) return "";
    // An "args" that is not an array is shown whole as JSON, so a malformed entry still appears in
    // the table instead of stopping the listing.
    if (zul_value_kind_of(args) != ZUL_KIND_ARRAY) return json_text(args);
    std::string words;
    for (uint64_t i = 0; i < zul_value_count(args); ++i) {
        // A word counts as plain only if it is a non-empty string without space, tab, quote or
        // backslash. The array ["-v", "a b", ""] therefore comes out as -v "a b" "", and word
        // boundaries and empty arguments stay visible.
        const zul_value *a = zul_value_at(args, i);
        const std::string s = string_of(a);
        const bool plain =
            zul_value_kind_of(a) == ZUL_KIND_STRING && !s.empty() && s.find_first_of(" \t\"\\") == std::string::npos;
        words += (i ? " " : "") + (plain ? s : json_text(a));
    }
    return words;
}

// Builds one object per command and prints them under "commands". Members an entry lacks are
// filled in (null for target and cwd, an empty array or object for the others), so a script finds
// the same keys in each item. The registry's own values are retained before set gets them.
int list_json(Session &s, const Registry &reg, const std::vector<std::pair<std::string, const zul_value *>> &entries) {
    Held root(zul_value_new_object());
    Held commands(zul_value_new_array());
    for (const auto &[name, entry] : entries) {
        Held item(zul_value_new_object());
        const zul_value *target = member(entry, "target");
        const zul_value *args = member(entry, "args");
        set(item.get(), "name", text_value(name));
        set(item.get(), "target", target ? zul_value_retain(const_cast<zul_value *>(target)) : zul_value_null());
        set(item.get(), "args", args ? zul_value_retain(const_cast<zul_value *>(args)) : zul_value_new_array());
        // A command that cannot run is still listed: its trouble goes into "problem", and the exit
        // code stays kSuccess.
        const CommandProgram program = s.program(reg.root(), name);
        // The entry's own environment and folder as registered (which
        // shows them expanded).
        const zul_value *env = member(entry, "env");
        const zul_value *path = member(entry, "path");
        const zul_value *cwd = member(entry, "cwd");
        set(item.get(), "env", env ? zul_value_retain(const_cast<zul_value *>(env)) : zul_value_new_object());
        set(item.get(), "path", path ? zul_value_retain(const_cast<zul_value *>(path)) : zul_value_new_array());
        set(item.get(), "cwd", cwd ? zul_value_retain(const_cast<zul_value *>(cwd)) : zul_value_null());
        set(item.get(), "kind", text_value(variant_name(program.variant)));
        set(item.get(), "kind_fixed", zul_value_bool(program.chosen));
        // Why a run of the command would fail before its program starts, in
        // the forwarder's words, or null.
        Held problem(program.problem ? problem_value(program.problem) : zul_value_null());
        set(item.get(), "problem", zul_value_retain(problem.get()));
        zul_array_push(commands.get(), item.get());
    }
    set(root.get(), "commands", zul_value_retain(commands.get()));
    s.out.out += json_text(root.get(), ZUL_JSON_WRITE_INDENT) + "\n";
    return kSuccess;
}

} // namespace

int command_list(Session &s) {
    Registry reg;
    if (Problem p = s.load(reg)) return s.refuse(p);
    const auto entries = members(reg.commands());
    // This comes before the test for no entries, so a script gets an empty "commands" array and
    // not the sentence meant for people.
    if (s.o.json) return list_json(s, reg, entries);
    if (entries.empty()) {
        s.say("No commands registered in " + reg.path);
        return kSuccess;
    }
    // The header is row 0, so it takes part in the column widths. The list of lines below starts
    // with an empty element for it, and the loop adds one element to both lists per command, which
    // keeps index r the same in both.
    std::vector<std::array<std::string, 4>> rows = {{"NAME", "KIND", "TARGET", "ARGS"}};
    // Each row's own environment and folder, on lines of their own below it.
    std::vector<std::vector<std::string>> below = {{}};
    for (const auto &[name, entry] : entries) {
        std::vector<std::string> lines;
        for (const auto &[variable, value] : members(member(entry, "env")))
            lines.push_back("env " + variable + "=" +
                            (zul_value_kind_of(value) == ZUL_KIND_STRING ? string_of(value) : json_text(value)));
        const zul_value *path = member(entry, "path");
        if (path) lines.push_back("path " + words_of(path));
        if (const zul_value *cwd = member(entry, "cwd"))
            lines.push_back("cwd " + (zul_value_kind_of(cwd) == ZUL_KIND_STRING ? string_of(cwd) : json_text(cwd)));
        below.push_back(std::move(lines));
        const zul_value *target = member(entry, "target");
        const zul_value *args = member(entry, "args");
        // A string target is shown as it is, a value of another kind as JSON, and a missing one as
        // a dash.
        const std::string target_text = target && zul_value_kind_of(target) == ZUL_KIND_STRING ? string_of(target)
                                        : target                                               ? json_text(target)
                                                                                               : "-";
        const CommandProgram program = s.program(reg.root(), name);
        rows.push_back({name, variant_name(program.variant) + std::string(program.chosen ? " (fixed)" : ""),
                        target_text, words_of(args)});
    }
    // Only the first three columns are measured; ARGS comes last and needs no padding.
    size_t width[3] = {0, 0, 0};
    for (const auto &row : rows)
        for (size_t i = 0; i < 3; ++i) width[i] = std::max(width[i], row[i].size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto &row = rows[r];
        std::string line;
        // Each cell is padded to its column's width plus two. With NAME and build in the first
        // column the width is 5, so NAME gets 5 - 4 + 2 = 3 spaces, build gets 2, and KIND starts
        // at offset 7 in both rows.
        for (size_t i = 0; i < 3; ++i) line += row[i] + std::string(width[i] - row[i].size() + 2, ' ');
        line += row[3];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        s.say(line);
        // The indent is the first column's width plus its two spaces, which puts these lines under
        // KIND.
        for (const std::string &own : below[r]) s.say(std::string(width[0] + 2, ' ') + own);
    }
    return kSuccess;
}

} // namespace kiv_tools
