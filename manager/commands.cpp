// The manager's commands. Readers (list, check, which) take the registry as
// it stands, since it is only ever replaced whole; writers (add, remove, sync)
// hold the lock from reading the registry to their last change, refuse a
// registry that does not parse, and check a new registry with the forwarder's
// own steps before they publish it.
#include <algorithm>
#include <array>
#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/path.h>

#include "tools.h"

namespace kiv_tools {

namespace {

// A value with the reference the caller holds.
struct Held {
    // Can be null: add() makes a Held from nullptr for a value it turns out not to need.
    zul_value *v = nullptr;
    explicit Held(zul_value *value) : v(value) {}
    ~Held() { zul_value_release(v); }
    // Two copies would release the same reference twice.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// Borrows the text, which must outlive the span. The length travels along, so a NUL byte inside a
// name does not cut it short.
zul_span span(const std::string &text) { return zul_span{text.data(), text.size()}; }

// Takes over the caller's reference to item whether or not it succeeds, so a new value can be made
// right in the call. A caller that wants to keep its own reference retains the value first. A null
// item, as from a failed creation, gives false.
bool set(zul_value *object, const std::string &name, zul_value *item) {
    const bool ok = item && zul_object_set(object, span(name), item);
    zul_value_release(item);
    return ok;
}

zul_value *text_value(const std::string &text) { return zul_value_new_string(text.data(), text.size()); }

// Returns an array the caller owns, or null if a string cannot be made or added; the half-filled
// array is released then. A null result passed on to set makes that fail too, so add() needs no
// check in between.
zul_value *strings_value(const std::vector<std::string> &texts) {
    zul_value *array = zul_value_new_array();
    for (const std::string &t : texts) {
        zul_value *item = text_value(t);
        const bool ok = item && zul_array_push(array, item);
        zul_value_release(item);
        if (!ok) {
            zul_value_release(array);
            return nullptr;
        }
    }
    return array;
}

std::string json_text(const zul_value *v, uint32_t flags = ZUL_JSON_WRITE_COMPACT) {
    return take_text(zul_json_write(v, flags, nullptr), "?");
}

// Gives an empty string for null and for a value of another kind as well as for an empty string,
// so callers that must tell these apart test the kind themselves.
std::string string_of(const zul_value *v) {
    zul_span s{};
    return v && zul_value_kind_of(v) == ZUL_KIND_STRING && zul_value_string(v, &s) ? std::string(s.data, s.len) : "";
}

// The forwarder's naming rule; a registry key may hold a NUL byte, which no
// file name can.
bool valid_name(const std::string &name) {
    // The NUL test must come first: c_str() ends at the first NUL, so a key of a, NUL, b would
    // otherwise be judged as the name a.
    return name.find('\0') == std::string::npos && kiv::valid_command_name(name.c_str());
}

// Changes ASCII letters only (A is 65, and 65 + 32 = 97 is a). The bytes of other UTF-8 characters
// lie outside the range and stay as they are. It serves to match file names on disk with registry
// keys.
std::string lower(std::string text) {
    for (char &ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return text;
}

// Runs one command against one Home. Each command returns the exit code, collects its normal
// output through say and its errors through refuse, and shares the forwarder's bytes, which are
// read at most once per run.
class Manager {
  public:
    Manager(const Options &o, Output &out, std::string home) : o_(o), out_(out), home_(std::move(home)) {}

    int dispatch() {
        const std::string &c = o_.command;
        if (c == "add") return add();
        if (c == "remove") return remove();
        if (c == "list") return list();
        if (c == "check") return check();
        if (c == "which") return which();
        // Anything not named above runs sync, which writes to the Home, so a new command needs its
        // own line before this one.
        return sync();
    }

  private:
    // Returns kRefused so that a command can report and end in one statement. Loops that go on to
    // the next command ignore the result and remember the failure in a flag.
    int refuse(const std::string &line) {
        out_.err += "kiv-tools: " + line + "\n";
        return kRefused;
    }
    int refuse(const Problem &p) { return refuse(describe(p)); }
    void say(const std::string &line) { out_.out += line + "\n"; }

    std::string registry_dir() const { return join(home_, kRegistryDir); }
    std::string forwarder_dir() const { return join(home_, kForwarderDir); }
    // Takes the file name with its extension; callers append .exe to a command's name.
    std::string copy_path(const std::string &file_name) const { return join(forwarder_dir(), file_name); }

    // The forwarder's bytes, read once; false with the problem.
    bool forwarder_bytes(std::string *&bytes, Problem &p) {
        // The flag is set before the read, so a failure is remembered as well and not tried again.
        // Later calls give the same answer and the same cause.
        if (!source_read_) {
            source_read_ = true;
            source_ok_ = read_file(o_.forwarder, source_);
            // The cause must be saved before the error is cleared, since later calls report it
            // too.
            source_cause_ = last_cause();
            zul_clear_error();
        }
        // The pointer leads into this object's own buffer, which is not changed after the first
        // read, so it stays valid as long as the Manager.
        bytes = source_ok_ ? &source_ : nullptr;
        if (!source_ok_) p = {o_.forwarder, "Cannot read the forwarder to install", "", source_cause_};
        return source_ok_;
    }

    // Empty when the copy holds the forwarder's bytes, else what is wrong.
    enum class Copy { same, missing, different, unreadable };
    // Compares whole contents, so a single differing byte makes a copy different. A missing file
    // is told apart first, because a failed read alone could not say whether there was a file.
    Copy copy_state(const std::string &path) {
        std::string *source = nullptr;
        Problem ignored;
        if (!file_exists(path)) return Copy::missing;
        std::string bytes;
        const bool read = read_file(path, bytes);
        zul_clear_error();
        // Also unreadable when the forwarder itself cannot be read, as there is then nothing to
        // compare with. The reason is dropped here; commands that need the forwarder ask for its
        // bytes themselves.
        if (!read || !forwarder_bytes(source, ignored)) return Copy::unreadable;
        return bytes == *source ? Copy::same : Copy::different;
    }

    // The registry with a usable "commands" member (or none at all); false
    // with the problem.
    bool load(Registry &reg, Problem &p) {
        // A registry without a root value counts as loaded, so callers that need an existing one
        // look at reg.missing afterwards.
        reg.home = home_;
        if (!load_registry(reg, p)) return false;
        if (!reg.root()) return true;
        Resolution r;
        // The resolution releases its reference at the end of this function, while reg keeps its
        // own; hence the retain.
        r.registry.reset(zul_value_retain(reg.root()));
        zul_clear_error();
        if (zul_value_kind_of(reg.root()) == ZUL_KIND_OBJECT &&
            !zul_value_get(reg.root(), zul_span_from_cstr("commands"))) {
            // An object without "commands" is accepted as a registry with no commands, so {}
            // loads. If the member is there, whatever its kind, the forwarder's own find_commands
            // decides.
            zul_clear_error();
            return true;
        }
        if (kiv::find_commands(r)) return true;
        // The cause is read before the error is cleared on the next line, or it would be lost.
        p = {reg.path, r.message, "", last_cause()};
        zul_clear_error();
        return false;
    }

    int list() {
        Registry reg;
        Problem p;
        if (!load(reg, p)) return refuse(p);
        const auto entries = members(reg.commands());
        // Comes before the test for an empty registry, so scripts get an empty "commands" array
        // and not a sentence.
        if (o_.json) {
            Held root(zul_value_new_object());
            Held commands(zul_value_new_array());
            for (const auto &[name, entry] : entries) {
                Held item(zul_value_new_object());
                const zul_value *target = zul_value_get(entry, zul_span_from_cstr("target"));
                const zul_value *args = zul_value_get(entry, zul_span_from_cstr("args"));
                // An entry may lack either member; an error left by such a lookup must not turn up
                // later as the cause of something else.
                zul_clear_error();
                set(item.v, "name", text_value(name));
                set(item.v, "target", target ? zul_value_retain(const_cast<zul_value *>(target)) : zul_value_null());
                set(item.v, "args", args ? zul_value_retain(const_cast<zul_value *>(args)) : zul_value_new_array());
                // The array takes a reference of its own; the one in item is released at the end
                // of each round.
                zul_array_push(commands.v, item.v);
            }
            set(root.v, "commands", zul_value_retain(commands.v));
            out_.out += json_text(root.v, ZUL_JSON_WRITE_INDENT) + "\n";
            return kSuccess;
        }
        if (entries.empty()) {
            say("No commands registered in " + reg.path);
            return kSuccess;
        }
        // The header is an ordinary row, so the widths below take it into account.
        std::vector<std::array<std::string, 3>> rows = {{"NAME", "TARGET", "ARGS"}};
        for (const auto &[name, entry] : entries) {
            const zul_value *target = zul_value_get(entry, zul_span_from_cstr("target"));
            const zul_value *args = zul_value_get(entry, zul_span_from_cstr("args"));
            zul_clear_error();
            std::string words;
            if (args && zul_value_kind_of(args) == ZUL_KIND_ARRAY) {
                for (uint64_t i = 0; i < zul_value_count(args); ++i) {
                    const zul_value *a = zul_value_at(args, i);
                    const std::string s = string_of(a);
                    // Words that are empty or hold a space, tab, quote or backslash are written as
                    // JSON, so that the boundaries between arguments stay visible.
                    const bool plain = zul_value_kind_of(a) == ZUL_KIND_STRING && !s.empty() &&
                                       s.find_first_of(" \t\"\\") == std::string::npos;
                    words += (i ? " " : "") + (plain ? s : json_text(a));
                }
            } else if (args) {
                // Arguments that are not an array are shown whole as JSON, so that a malformed
                // entry can be seen in the list.
                words = json_text(args);
            }
            const std::string target_text = target && zul_value_kind_of(target) == ZUL_KIND_STRING ? string_of(target)
                                            : target                                               ? json_text(target)
                                                                                                   : "-";
            rows.push_back({name, target_text, words});
        }
        size_t width[2] = {0, 0};
        for (const auto &row : rows)
            for (size_t i = 0; i < 2; ++i) width[i] = std::max(width[i], row[i].size());
        for (const auto &row : rows) {
            // The name is padded to the widest one plus two. If NAME is the widest, the width is 4
            // and a command fmt gets 4 - 3 + 2 = 3 spaces, so its target starts at offset 6, as
            // the header's does.
            std::string line = row[0] + std::string(width[0] - row[0].size() + 2, ' ') + row[1];
            // The target is padded only if arguments follow, so a line without them has no
            // trailing spaces.
            if (!row[2].empty()) line += std::string(width[1] - row[1].size() + 2, ' ') + row[2];
            say(line);
        }
        return kSuccess;
    }

    // Problems of one command: what its forwarder copy would refuse, then the
    // state of the copy itself.
    void check_command(const Registry &reg, const std::string &name, const std::string &file_name, bool registered,
                       std::vector<Problem> &problems) {
        Problem p{name, "", "", ""};
        // A registered name that breaks the rule gets this one problem and no further checks,
        // since no copy can stand for it.
        if (registered && !valid_name(name)) {
            problems.push_back({name, kiv::kInvalidName, "", ""});
            return;
        }
        // A failure here does not end the check: a registered command can yield two problems, one
        // for its entry and one for its copy.
        if (!resolve_command(home_, reg.root(), file_name, p)) problems.push_back(p);
        // A leftover copy is not compared with the forwarder; what it would say when run is all
        // that is reported.
        if (!registered) return;
        const std::string path = copy_path(file_name);
        switch (copy_state(path)) {
        case Copy::same: break;
        case Copy::missing: problems.push_back({name, "Forwarder copy is not installed", path, ""}); break;
        case Copy::different: problems.push_back({name, "Forwarder copy is outdated", path, ""}); break;
        case Copy::unreadable: break; // nothing to compare with
        }
    }

    // Collects problems instead of stopping at the first, then prints them all in one form or the
    // other. The exit code is kRefused as soon as there is one.
    int check() {
        Registry reg;
        Problem p;
        std::vector<Problem> problems;
        size_t checked = 0;
        // Listed before the registry is loaded, because whether a missing registry is a problem
        // depends on there being copies.
        const std::vector<std::string> copies = exe_files(forwarder_dir());
        if (!load(reg, p)) {
            problems.push_back(p);
        } else if (reg.missing && (!o_.operands.empty() || !copies.empty())) {
            // A missing registry matters only if names were asked for or copies exist. Without
            // either, the Home passes with 0 commands checked.
            problems.push_back({reg.path, kiv::kRegistryInvalid, "", reg.missing_cause});
        } else {
            const auto entries = members(reg.commands());
            // Compares exactly, so a name taken from a file on disk has to be lowered before it is
            // passed in.
            auto registered = [&](const std::string &name) {
                return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.first == name; });
            };
            if (!o_.operands.empty()) {
                // With names given, only these are checked and leftover copies are not looked for.
                for (const std::string &name : o_.operands) {
                    ++checked;
                    if (!valid_name(name))
                        problems.push_back({name, kiv::kInvalidName, "", ""});
                    else
                        check_command(reg, name, name + ".exe", registered(name), problems);
                }
            } else {
                for (const auto &[name, entry] : entries) {
                    ++checked;
                    check_command(reg, name, name + ".exe", true, problems);
                }
                // Copies whose command is gone run, and refuse, all the same.
                for (const std::string &file : copies) {
                    // Drops the four characters of .exe. For Fmt.exe the stem is Fmt, which is
                    // lowered to fmt for the lookup; the file keeps its spelling on disk for the
                    // check itself.
                    const std::string stem = file.substr(0, file.size() - 4);
                    if (registered(lower(stem))) continue;
                    ++checked;
                    check_command(reg, stem, file, false, problems);
                }
            }
        }
        if (o_.json) {
            Held root(zul_value_new_object());
            Held list(zul_value_new_array());
            for (const Problem &q : problems) {
                Held item(zul_value_new_object());
                set(item.v, "name", text_value(q.name));
                set(item.v, "message", text_value(q.message));
                set(item.v, "detail", text_value(q.detail));
                set(item.v, "cause", text_value(q.cause));
                zul_array_push(list.v, item.v);
            }
            set(root.v, "checked", zul_value_new_uint(checked));
            set(root.v, "problems", zul_value_retain(list.v));
            out_.out += json_text(root.v, ZUL_JSON_WRITE_INDENT) + "\n";
        } else {
            for (const Problem &q : problems) say(describe(q));
            if (problems.empty()) say(std::to_string(checked) + " commands checked, no problems");
        }
        // The same exit code for both forms, so a script can rely on it without reading the JSON.
        return problems.empty() ? kSuccess : kRefused;
    }

    // Asks the same resolve_command that check uses, so the two agree on whether a command can
    // run. It takes no lock and changes nothing.
    int which() {
        const std::string &name = o_.operands[0];
        Registry reg;
        Problem p{name, "", "", ""};
        if (!load(reg, p)) return refuse(p);
        // load accepts a missing registry, so it has to be refused here, with the cause found
        // while loading.
        if (reg.missing) return refuse(Problem{reg.path, kiv::kRegistryInvalid, "", reg.missing_cause});
        if (!valid_name(name)) return refuse(Problem{name, kiv::kInvalidName, "", ""});
        std::string physical;
        // The name is passed with .exe, the form of a copy's file name. On success physical holds
        // the program's path; on failure p says why not.
        if (!resolve_command(home_, reg.root(), name + ".exe", p, &physical)) return refuse(p);
        if (!o_.json) {
            say(physical);
            return kSuccess;
        }
        // The command has just resolved, so its entry and target are there; only "args" may be
        // absent and is then shown as an empty array.
        const zul_value *entry = zul_value_get(reg.commands(), span(name));
        const zul_value *args = zul_value_get(entry, zul_span_from_cstr("args"));
        zul_clear_error();
        Held root(zul_value_new_object());
        set(root.v, "name", text_value(name));
        set(root.v, "target", zul_value_retain(zul_value_get(entry, zul_span_from_cstr("target"))));
        set(root.v, "path", text_value(physical));
        set(root.v, "args", args ? zul_value_retain(const_cast<zul_value *>(args)) : zul_value_new_array());
        out_.out += json_text(root.v, ZUL_JSON_WRITE_INDENT) + "\n";
        return kSuccess;
    }

    // Takes the writers' lock, creating the registry directory if needed.
    std::string lock(Lock &held) {
        // The directory must exist before the lock file can be made in it. Returns an empty string
        // on success and the error text otherwise. The Lock belongs to the caller, so it outlasts
        // this function and covers the caller's later changes.
        std::string error = make_directories(registry_dir());
        if (!error.empty()) return error;
        return held.acquire(join(registry_dir(), "state.lock"), o_.wait_ms);
    }

    // Checks the new registry text with the forwarder's own steps, then
    // publishes it.
    bool publish(const Registry &reg, const zul_value *root, const std::string &name, Problem &p) {
        // The file is written only in the last step. Each refusal before that leaves the registry
        // on disk as it was, though root in memory already has the change.
        std::string text, error;
        if (!registry_text(root, text, error)) {
            p = {reg.path, "Cannot write the registry", "", error};
            return false;
        }
        // Tested on the final text, since a larger file would be refused by the forwarders and
        // would break every command at once.
        if (text.size() > kiv::kRegistryLimit) {
            p = {name, "The registry would grow to " + std::to_string(text.size()) + " bytes", "",
                 "a forwarder reads at most " + std::to_string(kiv::kRegistryLimit)};
            return false;
        }
        Resolution check;
        // One byte more than the text is copied, which takes along the NUL that std::string keeps
        // after its contents; registry_size counts the text without it.
        check.registry_buffer.reset(zul_memdup(text.data(), text.size() + 1));
        check.registry_size = text.size();
        zul_clear_error();
        if (!check.registry_buffer || !kiv::parse_registry(check)) {
            p = {name, check.message ? check.message : kiv::kRegistryInvalid, "", last_cause()};
            return false;
        }
        // Resolves the command in the registry parsed back from the text, so what is tested is
        // what will be written. An empty name skips this: remove() has no new command to try.
        if (!name.empty() && !resolve_command(home_, check.registry.get(), name + ".exe", p)) return false;
        error = publish_file(reg.path, text);
        if (!error.empty()) {
            p = {reg.path, "Cannot publish the registry", "", error};
            return false;
        }
        return true;
    }

    // Works in a fixed order: checks of the arguments, the lock, the change in memory, the
    // publishing, and last the copy. A refusal at any step up to the publishing leaves the
    // registry file unchanged.
    int add() {
        const std::string &name = o_.operands[0];
        const std::string &target = o_.operands[1];
        if (!valid_name(name)) return refuse(Problem{name, kiv::kInvalidName, "", ""});
        if (o_.prefix.size() > kiv::kMaxPrefix)
            return refuse(Problem{name, kiv::kBadPrefix, std::to_string(o_.prefix.size()) + " prefix arguments",
                                  "a forwarder takes at most " + std::to_string(kiv::kMaxPrefix)});
        std::string *source = nullptr;
        Problem p{name, "", "", ""};
        // Reading the forwarder now means that an unreadable one refuses the command before
        // anything is registered, not after.
        if (!forwarder_bytes(source, p)) return refuse(p);
        Lock held;
        const std::string locked = lock(held);
        if (!locked.empty()) return refuse(locked);

        Registry reg;
        if (!load(reg, p)) return refuse(describe(p) + "; the registry is left as it is");
        // Without a registry to start from, a new object becomes the root and fresh owns it.
        // Otherwise the root still belongs to reg, and fresh stays empty so that it is not
        // released twice.
        Held fresh(reg.root() ? nullptr : zul_value_new_object());
        zul_value *root = reg.root() ? reg.root() : fresh.v;
        if (zul_value_kind_of(root) != ZUL_KIND_OBJECT)
            return refuse(reg.path + ": the registry is not a JSON object; it is left as it is");
        zul_value *commands = zul_value_get(root, zul_span_from_cstr("commands"));
        zul_clear_error();
        if (!commands) {
            if (!set(root, "commands", zul_value_new_object())) return refuse(reg.path + ": " + last_cause());
            // Looked up again because set has given up the reference to the new object; the
            // pointer now in use is borrowed from root.
            commands = zul_value_get(root, zul_span_from_cstr("commands"));
        }
        zul_value *existing = zul_value_get(commands, span(name));
        zul_clear_error();
        // Tested under the lock, so two runs adding the same name cannot both find it free.
        if (existing && !o_.force)
            return refuse(name + ": already registered in " + reg.path + "; --force replaces it");
        // The limit applies to new names only; replacing an entry does not raise the count, so it
        // works in a full registry too.
        if (!existing && zul_value_count(commands) >= kiv::kMaxCommands)
            return refuse(name + ": the registry already holds " + std::to_string(kiv::kMaxCommands) +
                          " commands, the most a forwarder accepts");

        // A replaced entry keeps its other members and its place.
        Held entry(existing && zul_value_kind_of(existing) == ZUL_KIND_OBJECT ? zul_value_retain(existing)
                                                                              : zul_value_new_object());
        // If the old entry was an object, this changes that object itself. An old entry of another
        // kind has nothing to keep and gives way to a new object.
        bool ok = entry.v && set(entry.v, "target", text_value(target));
        if (ok && !o_.prefix.empty()) ok = set(entry.v, "args", strings_value(o_.prefix));
        // Without prefix arguments, old ones must not survive the replacement. An entry with
        // target a, args ["-x"] and a further member, replaced with target b, ends up with target
        // b and that further member, and no "args".
        Held trimmed(ok && o_.prefix.empty() && zul_object_has(entry.v, zul_span_from_cstr("args"))
                         ? without_member(entry.v, "args")
                         : nullptr);
        zul_value *placed = trimmed.v ? trimmed.v : entry.v;
        // set uses up a reference, while entry or trimmed still releases its own at the end; hence
        // the retain.
        ok = ok && set(commands, name, zul_value_retain(placed));
        zul_clear_error();
        if (!ok) return refuse(name + ": " + last_cause());
        if (!publish(reg, root, name, p)) return refuse(describe(p) + "; the registry is left as it is");
        say((existing ? "replaced " : "added ") + name + " -> " + target);
        // Installed only after the registry is published. If this fails, the command stays
        // registered and the exit code is kRefused; a later sync puts the copy in place.
        return install(name) ? kSuccess : kRefused;
    }

    // Puts the forwarder's bytes at NAME.exe; false after reporting.
    bool install(const std::string &name) {
        // Each step runs only if the one before left no error, so the message names the first
        // failure. The directory is made here because a new Home may not have one yet.
        std::string error = make_directories(forwarder_dir());
        if (error.empty()) error = copy_file(o_.forwarder, copy_path(name + ".exe"));
        if (error.empty()) return true;
        refuse(copy_path(name + ".exe") + ": " + error + "; `kiv-tools sync` installs it later");
        return false;
    }

    // Deletes a forwarder copy, and only a forwarder copy: any other file
    // there is somebody else's and is left in place with a note. False when
    // the deletion itself failed.
    bool remove_copy(const std::string &file_name, bool &removed) {
        const std::string path = copy_path(file_name);
        // Set to true only after a real deletion. A file that is missing or kept returns true with
        // removed still false, which lets remove() tell "nothing was there" from "done".
        removed = false;
        switch (copy_state(path)) {
        case Copy::missing: return true;
        // Only a file whose bytes equal the forwarder's is deleted.
        case Copy::same: {
            const std::string error = delete_file(path);
            if (!error.empty()) {
                refuse(path + ": " + error);
                return false;
            }
            removed = true;
            say("removed " + path);
            return true;
        }
        case Copy::different: say("kept " + path + ": not a copy of the forwarder"); return true;
        case Copy::unreadable: say("kept " + path + ": cannot be compared with the forwarder"); return true;
        }
        return true;
    }

    int remove() {
        const std::string &name = o_.operands[0];
        Problem p{name, "", "", ""};
        // Tested before the lock, because lock() would create the directory: removing a name from
        // a Home without a registry should leave no trace.
        if (!file_exists(registry_dir())) return refuse(name + ": not registered (no " + registry_dir() + ")");
        Lock held;
        const std::string locked = lock(held);
        if (!locked.empty()) return refuse(locked);
        Registry reg;
        if (!load(reg, p)) return refuse(describe(p) + "; the registry is left as it is");
        const zul_value *commands = reg.commands();
        const bool registered = commands && zul_object_has(const_cast<zul_value *>(commands), span(name));
        zul_clear_error();
        if (registered) {
            // without_member gives a new "commands" value lacking the name, and set puts it in
            // place of the old one. The pointer in commands is not used after this.
            if (!set(reg.root(), "commands", without_member(commands, name)))
                return refuse(reg.path + ": " + last_cause());
            // Published before the copy is deleted, so a refusal here leaves both the entry and
            // its copy. The empty name tells publish that there is no command to resolve.
            if (!publish(reg, reg.root(), "", p)) return refuse(describe(p) + "; the registry is left as it is");
            say("removed " + name);
        }
        // A name outside the naming rule never had a copy of its own.
        bool removed = false;
        const bool clean = !valid_name(name) || remove_copy(name + ".exe", removed);
        // A leftover copy of an unregistered command can be removed too, and that counts as
        // success. Only when neither an entry nor a copy was removed is the name refused.
        if (!registered && !removed) {
            // If the deletion failed, remove_copy has already reported it, and a second message
            // would wrongly suggest that nothing was there.
            if (clean) refuse(name + ": not registered in " + reg.path);
            return kRefused;
        }
        return clean ? kSuccess : kRefused;
    }

    // Installs or refreshes the copies of registered commands first, then removes copies without a
    // command. One failure does not stop the rest; it only makes the exit code kRefused.
    int sync() {
        std::string *source = nullptr;
        Problem p;
        // Every comparison and copy below needs these bytes, so without them it stops before
        // taking the lock.
        if (!forwarder_bytes(source, p)) return refuse(p);
        Lock held;
        const std::string locked = lock(held);
        if (!locked.empty()) return refuse(locked);
        Registry reg;
        if (!load(reg, p)) return refuse(describe(p) + "; nothing changed");
        const auto entries = members(reg.commands());
        bool clean = true;
        for (const auto &[name, entry] : entries) {
            if (!valid_name(name)) {
                refuse(Problem{name, kiv::kInvalidName, "", "no forwarder copy can run it"});
                clean = false;
                continue;
            }
            const Copy state = copy_state(copy_path(name + ".exe"));
            // Copies already up to date are neither written nor mentioned, so a second sync right
            // after a successful one is silent about them.
            if (state == Copy::same) continue;
            if (!install(name)) {
                clean = false;
                continue;
            }
            // Only a missing copy counts as installed; one that differed or could not be read is
            // reported as updated.
            say((state == Copy::missing ? "installed " : "updated ") + copy_path(name + ".exe"));
        }
        // Listed after the installing, so the new copies are in it as well; the test for
        // registered names passes them over.
        for (const std::string &file : exe_files(forwarder_dir())) {
            const std::string stem = lower(file.substr(0, file.size() - 4));
            // The stem is lowered before the comparison, so Fmt.exe belongs to the command fmt. A
            // key that breaks the naming rule does not protect a file.
            const bool registered = std::any_of(entries.begin(), entries.end(),
                                                [&](const auto &e) { return e.first == stem && valid_name(e.first); });
            if (registered) continue;
            bool removed = false;
            // remove_copy reports what it did or kept; only a failed deletion counts against the
            // result, not a file that was kept.
            if (!remove_copy(file, removed)) clean = false;
        }
        return clean ? kSuccess : kRefused;
    }

    // Options and output are references to objects of run_tools, which must outlive the Manager;
    // the Home's path is held by value.
    const Options &o_;
    Output &out_;
    std::string home_;
    // Says that the read was tried, while source_ok_ says that it worked; both are needed so that
    // a failed read is not repeated.
    bool source_read_ = false;
    bool source_ok_ = false;
    std::string source_;
    std::string source_cause_;
};

} // namespace

// Turns the arguments into one command on one Home and returns the exit code. All text goes into
// output, so the caller decides where to print it. Wrong usage gives kUsageError, and a Home that
// cannot be used gives kRefused.
int run_tools(const std::vector<std::string> &args, const std::string &env_home, const std::string &default_forwarder,
              Output &output) {
    Options o;
    const std::string usage = parse_command_line(args, o);
    // An empty string means the command line was understood; otherwise it holds the message,
    // printed with the usage text after it.
    if (!usage.empty()) {
        output.err += "kiv-tools: " + usage + "\n" + kUsage;
        return kUsageError;
    }
    // Help and version are answered before a Home is looked for, so they work without one.
    if (o.help) {
        output.out += kUsage;
        return kSuccess;
    }
    if (o.version) {
        output.out += "kiv-tools " KIV_VERSION "\n";
        return kSuccess;
    }
    // A Home given on the command line wins over the one from the environment; only if both are
    // empty is it a usage error.
    if (o.home.empty()) o.home = env_home;
    if (o.home.empty()) {
        output.err += "kiv-tools: no kiv Home given: use --home DIR or set KIV_HOME\n";
        return kUsageError;
    }
    if (o.forwarder.empty()) o.forwarder = default_forwarder;
    const std::string home = take_text(zul_path_absolute(o.home.c_str()));
    // The Home itself must already exist; the commands make only the directories below it.
    if (home.empty() || !is_directory(home)) {
        output.err += "kiv-tools: " + o.home + ": the kiv Home is not a directory" +
                      (home.empty() ? " (" + last_cause() + ")" : "") + "\n";
        // Cleared only after the message is built, because last_cause reads the error. The cause
        // is added only if the absolute path could not be formed.
        zul_clear_error();
        return kRefused;
    }
    Manager manager(o, output, home);
    return manager.dispatch();
}

} // namespace kiv_tools
