// The forwarder copies of a Home and the programs moved aside.
#include "copies.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/path.h>
#include <zul/random.h>

#include "home.h"
#include "image.h"
#include "registry.h"

namespace kiv_tools {

namespace {

// Where programs of ours that were running when they had to go are moved:
// Windows refuses to overwrite or delete a running program's file but lets it
// be renamed within its volume.
constexpr const char *kReplacedDir = ".replaced";

Problem replaced_link_problem(const std::string &dir) {
    return {dir, "is a link, which the manager never follows", "",
            "it holds programs moved aside while they ran; delete the link, and the next change makes the directory"};
}

// Moves a running program of ours out of the way; *aside receives where.
// Only into a directory of our own: a link there would move the program out
// of the Home.
Problem move_aside(const std::string &path, std::string &aside) {
    const std::string dir = join(take_text(zul_path_parent(path.c_str())), kReplacedDir);
    if (entry_kind(dir) == EntryKind::link) return replaced_link_problem(dir);
    if (Problem p = make_directories(dir)) return p;
    unsigned char random[8];
    if (!zul_random_bytes(random, sizeof random)) return runtime_failure(path);
    char suffix[20];
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    aside = join(dir, take_text(zul_path_name(path.c_str())) + "." + suffix + ".old");
    return rename_file(path, aside);
}

} // namespace

namespace {

// memcmp of the C runtime that wine gives goes byte by byte; this goes a
// word at a time.
bool same_bytes(const char *a, const char *b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

enum class Sameness { same, absent, other };

// Whether the file holds exactly the source's bytes: every byte is
// compared, since a copy changed in place keeps its size and its times are
// the writer's to set. The bytes are read into one buffer kept for the
// whole run (a fresh one per copy costs a page fault per page).
Sameness compare_copy(const std::string &path, const std::string &source, std::string &buffer) {
    zul_file *file = zul_file_open(path.c_str(), ZUL_FILE_READ);
    if (!file) {
        const bool absent = zul_error_code(zul_last_error()) == ZUL_NOT_FOUND;
        zul_clear_error();
        return absent ? Sameness::absent : Sameness::other;
    }
    uint64_t size = 0;
    bool same = zul_file_size(file, &size) && size == source.size();
    if (same) {
        buffer.resize(source.size() + 1);
        size_t length = 0, got = 0;
        while (same && length < buffer.size()) {
            same = zul_file_read(file, buffer.data() + length, buffer.size() - length, &got);
            if (got == 0) break;
            length += got;
        }
        same = same && length == source.size() && same_bytes(buffer.data(), source.data(), length);
    }
    zul_file_close(file);
    zul_clear_error();
    return same ? Sameness::same : Sameness::other;
}

} // namespace

CopyState copy_state(const std::string &path, const std::string &source, Variant variant, std::string &buffer) {
    CopyState state;
    switch (compare_copy(path, source, buffer)) {
    case Sameness::same: state.occupant = Occupant::current; return state;
    case Sameness::absent: return state;
    case Sameness::other: break;
    }
    // Anything else is told, and its problem named, from the whole file.
    std::string bytes;
    bool present = false;
    if (Problem p = read_file_if_present(path, bytes, present)) {
        state.occupant = Occupant::unreadable;
        state.why = p;
        return state;
    }
    if (!present) return state;
    if (bytes == source) {
        state.occupant = Occupant::current;
        return state;
    }
    ImageHeader header;
    state.signed_copy =
        parse_image_header(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), header) &&
        header.signed_image;
    switch (kiv_program(path)) {
    case KivProgram::console_forwarder:
        state.occupant = variant == Variant::console ? Occupant::older : Occupant::other_variant;
        break;
    case KivProgram::windowed_forwarder:
        state.occupant = variant == Variant::windowed ? Occupant::older : Occupant::other_variant;
        break;
    case KivProgram::manager:
    case KivProgram::none: state.occupant = Occupant::foreign; break;
    }
    return state;
}

Problem not_ours(const std::string &path, const CopyState &state) {
    if (state.occupant == Occupant::unreadable)
        return {path, "cannot be read to tell whether it is a copy of the forwarder", "", state.why.message};
    return {path, "not a copy of the forwarder", "", ""};
}

Problem replace_program(const std::string &source, const std::string &target) {
    std::string bytes;
    if (Problem p = read_file(source, bytes)) return p;
    return replace_program_bytes(bytes, target);
}

Problem replace_program_bytes(const std::string &bytes, const std::string &target) {
    // The new bytes go beside the target first, so that the name is never
    // without a program for longer than two renames, and keeps the old one
    // when the new one cannot come in.
    std::string temporary;
    if (Problem p = write_temporary(take_text(zul_path_parent(target.c_str())), bytes, temporary)) return p;
    bool in_use = false;
    Problem p = rename_file(temporary, target, true, &in_use);
    if (p && in_use) {
        // Running: out of the way with it, and the new one in its place. The
        // running process keeps its image; a later run of the manager
        // deletes the old file once nothing runs it.
        std::string aside;
        p = move_aside(target, aside);
        if (!p) {
            p = rename_file(temporary, target);
            // The old one back; if even that fails, say where it is.
            if (p && rename_file(aside, target)) p.detail = "the old copy is " + aside;
        }
    }
    if (p) delete_file(temporary);
    return p;
}

Problem install(Session &s, const std::string &name, Variant variant) {
    // The forwarder's bytes and the directory, once for every copy a run
    // installs.
    const std::string *bytes = nullptr;
    if (Problem p = s.forwarder_bytes(variant, bytes)) return p;
    if (!s.forwarder_dir_made) {
        const bool existed = is_directory(s.forwarder_dir());
        if (Problem p = make_directories(s.forwarder_dir())) return p;
        s.forwarder_dir_made = true;
        // A tool directory that was absent is there now.
        if (!existed) s.shared.forget();
    }
    return replace_program_bytes(*bytes, s.copy_path(name + ".exe"));
}

Problem remove_copy(Session &s, const std::string &file_name, bool &removed) {
    const std::string path = s.copy_path(file_name);
    removed = false;
    if (!file_exists(path)) return {};
    // Any build of either forwarder is a copy, once it can be read; the
    // manager's own place in the forwarder directory is no command's.
    std::string bytes;
    if (read_file(path, bytes)) {
        s.say("kept " + path + ": cannot be compared with the forwarder");
        return {};
    }
    const KivProgram program = lower(file_name) == kManagerFile ? KivProgram::manager : kiv_program(path);
    if (program != KivProgram::console_forwarder && program != KivProgram::windowed_forwarder) {
        s.say("kept " + path + ": not a copy of the forwarder");
        return {};
    }
    bool in_use = false;
    Problem p = delete_entry(s.forwarder_dir(), file_name, &in_use);
    std::string aside;
    if (p && in_use) p = move_aside(path, aside);
    if (p) return p;
    removed = true;
    s.say("removed " + path);
    return {};
}

std::vector<std::string> stale_temporaries(const Session &s) {
    // An hour is far beyond any write of a registry or a copy, so a writer
    // that is still at work is never disturbed.
    constexpr int64_t kStaleSeconds = 3600;
    std::vector<std::string> stale;
    for (const std::string &dir : {s.registry_dir(), s.forwarder_dir(), s.bin_dir()}) {
        std::vector<Listed> listed;
        list_directory(dir, listed); // what cannot be listed has nothing to show
        for (const Listed &entry : listed) {
            const bool temporary = entry.name.rfind(".zul-", 0) == 0 && entry.name.size() > 9 &&
                                   lower(entry.name.substr(entry.name.size() - 4)) == ".tmp";
            if (temporary && !entry.directory && entry.age_seconds > kStaleSeconds)
                stale.push_back(join(dir, entry.name));
        }
    }
    return stale;
}

std::vector<std::string> replaced_links(const Session &s) {
    std::vector<std::string> links;
    for (const std::string &dir : {join(s.forwarder_dir(), kReplacedDir), join(s.bin_dir(), kReplacedDir)})
        if (entry_kind(dir) == EntryKind::link) links.push_back(dir);
    return links;
}

std::vector<std::string> sweep_replaced(const Session &s) {
    std::vector<std::string> kept;
    for (const std::string &dir : {join(s.forwarder_dir(), kReplacedDir), join(s.bin_dir(), kReplacedDir)}) {
        // Never into a link: what it points at is not ours to delete.
        const EntryKind kind = entry_kind(dir);
        if (kind == EntryKind::link) kept.push_back(describe(replaced_link_problem(dir)));
        if (kind != EntryKind::directory) continue;
        for (const std::string &file : files_in(dir)) {
            // Still running: next time. An entry that leads elsewhere stays.
            bool in_use = false;
            const Problem p = delete_entry(dir, file, &in_use);
            if (p && !in_use) kept.push_back(describe(p));
        }
        remove_directory(dir); // only once it is empty
    }
    return kept;
}

} // namespace kiv_tools
