// `path`: whether the forwarder directory is on the user's PATH and on this
// process's, and where; `--add` puts it first in the user's PATH, `--remove`
// takes out every spelling of it. Every other entry stays byte for byte, and
// the value keeps its type.
#include <algorithm>

#include <zul/env.h>
#include <zul/errors.h>

#include "json_out.h"
#include "reach.h"
#include "session.h"
#include "user_path.h"

namespace kiv_tools {

namespace {

// The names appear as "type" in the JSON output, so scripts may depend on their spelling.
const char *type_name(PathType type) {
    switch (type) {
    case PathType::absent: return "absent";
    case PathType::plain: return "REG_SZ";
    case PathType::expandable: return "REG_EXPAND_SZ";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

// Returns a new object that the caller owns, with the number of entries in the list and the
// positions at which the directory stands.
zul_value *place_value(const Place &place) {
    zul_value *v = zul_value_new_object();
    set(v, "entries", zul_value_new_uint(place.entries));
    zul_value *positions = zul_value_new_array();
    for (size_t at : place.positions) {
        zul_value *n = zul_value_new_uint(at);
        zul_array_push(positions, n);
        // The array keeps a reference of its own, so the one from creating the number is given up
        // here.
        zul_value_release(n);
    }
    set(v, "positions", positions);
    return v;
}

// The new value, or false when there is nothing to do.
bool changed_value(Session &s, const UserPath &user, const Place &place, const std::string &directory, UserPath &next) {
    // Starting from a copy carries over the value's type; only a value that does not exist yet is
    // given one, the expandable type.
    next = user;
    if (next.type == PathType::absent) next.type = PathType::expandable;
    if (s.o.add) {
        // An entry at any position is enough: it is not moved to the front, and nothing is
        // written.
        if (!place.positions.empty()) {
            s.say("your user PATH already has " + directory + " (" + where(place) + "); nothing changed");
            return false;
        }
        // The old text is appended unsplit, so its entries keep their bytes. An empty value gets
        // no semicolon, which would otherwise leave an empty entry at the end.
        next.value = user.value.empty() ? path_entry(directory) : path_entry(directory) + ";" + user.value;
        return true;
    }
    if (place.positions.empty()) {
        s.say("your user PATH does not have " + directory + "; nothing changed");
        return false;
    }
    std::vector<std::string> kept;
    const std::vector<std::string> entries = split_path_list(user.value);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Positions count from 1 and i from 0, hence i + 1. With A;B;A and positions 1 and 3, only
        // index 1 is kept and the new value is B.
        const bool listed = std::find(place.positions.begin(), place.positions.end(), i + 1) != place.positions.end();
        if (!listed) kept.push_back(entries[i]);
    }
    next.value = join_path_list(kept);
    return true;
}

} // namespace

// Reads the user's PATH, changes it if asked, and then reports, so plain `path` and both changing
// forms end in the same report.
int command_path(Session &s) {
    const std::string directory = s.forwarder_dir();
    UserPath user;
    if (Problem p = read_user_path(user)) return s.refuse(p);
    Place in_user = user_place(user, directory);
    bool changed = false;
    // Only a change is refused for such a value; without --add or --remove the command still
    // reports on it.
    if ((s.o.add || s.o.remove) && !user.not_unicode.empty())
        return s.refuse(
            {kUserPath, "is not valid UTF-16, so it cannot be written back as it was", "", user.not_unicode},
            "nothing changed");
    if (s.o.add || s.o.remove) {
        UserPath next;
        if (changed_value(s, user, in_user, directory, next)) {
            if (Problem p = write_user_path(next)) return s.refuse(p, "nothing changed");
            // Announced only after the write has succeeded; a failed write returns before this.
            announce_environment_change();
            changed = true;
            if (s.o.add)
                s.say("added " + directory + " at the front of your user PATH");
            else
                s.say("removed " + std::to_string(in_user.positions.size()) + " entr" +
                      (in_user.positions.size() == 1 ? "y" : "ies") + " for " + directory + " from your user PATH");
            // The report below must show the value just written. This has to follow the messages
            // above, which count the positions found before the removal.
            user = next;
            in_user = user_place(user, directory);
        }
    }
    // Looked up in this process's own PATH, which a change to the user's stored value does not
    // touch, so the two places can differ right after --add.
    const Place here = process_place(directory);
    if (s.o.json) {
        Held root(zul_value_new_object());
        set(root.get(), "directory", text_value(directory));
        // Only the user's place gets a "type"; the process's has none.
        Held in(place_value(in_user));
        set(in.get(), "type", text_value(type_name(user.type)));
        set(root.get(), "user", zul_value_retain(in.get()));
        set(root.get(), "process", place_value(here));
        set(root.get(), "changed", zul_value_bool(changed));
        s.out.out += json_text(root.get(), ZUL_JSON_WRITE_INDENT) + "\n";
        return kSuccess;
    }
    s.say("forwarder directory: " + directory);
    s.say("your user PATH: " + where(in_user));
    s.say("this console's PATH: " + where(here));
    // The second hint is for a run that changed nothing: the user's PATH has the directory but
    // this console's does not.
    if (changed)
        s.say("consoles that are already open keep their old PATH; the change reaches consoles opened from now on");
    else if (!in_user.positions.empty() && here.positions.empty())
        s.say("consoles that were open before the change keep their old PATH; open a new one");
    return kSuccess;
}

} // namespace kiv_tools
