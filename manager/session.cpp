// The services the manager's commands share on one Home.
#include "session.h"

#include <cstdio>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/random.h>
#include <zul/span.h>

namespace kiv_tools {

namespace {

// Where programs of ours that were running when they had to go are moved:
// Windows refuses to overwrite or delete a running program's file but lets it
// be renamed within its volume.
constexpr const char *kReplacedDir = ".replaced";

} // namespace

bool valid_name(const std::string &name) {
    return name.find('\0') == std::string::npos && kiv::valid_command_name(name.c_str());
}

std::string lower(std::string text) {
    zul_span_to_lower_into(zul_span{text.data(), text.size()}, text.data(), text.size() + 1);
    return text;
}

int Session::refuse(const std::string &line) {
    out.err += "kiv-tools: " + line + "\n";
    return kRefused;
}

bool Session::forwarder_bytes(const std::string *&bytes, Problem &p) {
    if (!source_read_) {
        source_read_ = true;
        source_ok_ = read_file(o.forwarder, source_);
        source_cause_ = last_cause();
        zul_clear_error();
    }
    bytes = source_ok_ ? &source_ : nullptr;
    if (!source_ok_) p = {o.forwarder, "Cannot read the forwarder to install", "", source_cause_};
    return source_ok_;
}

Copy Session::copy_state(const std::string &path) {
    const std::string *source = nullptr;
    Problem ignored;
    if (!file_exists(path)) return Copy::missing;
    std::string bytes;
    const bool read = read_file(path, bytes);
    zul_clear_error();
    if (!read || !forwarder_bytes(source, ignored)) return Copy::unreadable;
    if (bytes == *source) return Copy::same;
    return is_forwarder_build(path) ? Copy::older : Copy::foreign;
}

bool Session::load(Registry &reg, Problem &p) {
    reg.home = home;
    if (!load_registry(reg, p)) return false;
    if (!reg.root()) return true;
    Resolution r;
    r.registry.reset(zul_value_retain(reg.root()));
    zul_clear_error();
    if (zul_value_kind_of(reg.root()) == ZUL_KIND_OBJECT &&
        !zul_value_get(reg.root(), zul_span_from_cstr("commands"))) {
        zul_clear_error();
        return true;
    }
    if (kiv::find_commands(r)) return true;
    p = {reg.path, r.message, "", last_cause()};
    zul_clear_error();
    return false;
}

std::string Session::lock(Lock &held) {
    std::string error = make_directories(registry_dir());
    if (!error.empty()) return error;
    return held.acquire(join(registry_dir(), "state.lock"), o.wait_ms);
}

bool Session::publish_text(const std::string &path, const std::string &text, Problem &p) {
    const std::string error = publish_file(path, text);
    if (error.empty()) return true;
    p = {path, "Cannot publish the registry", "", error};
    return false;
}

bool Session::publish(const Registry &reg, const zul_value *root, const std::string &name, Problem &p) {
    std::string text, error;
    if (!registry_text(root, text, error)) {
        p = {reg.path, "Cannot write the registry", "", error};
        return false;
    }
    if (text.size() > kiv::kRegistryLimit) {
        p = {name, "The registry would grow to " + std::to_string(text.size()) + " bytes", "",
             "a forwarder reads at most " + std::to_string(kiv::kRegistryLimit)};
        return false;
    }
    Resolution check;
    check.registry_buffer.reset(zul_memdup(text.data(), text.size() + 1));
    check.registry_size = text.size();
    zul_clear_error();
    if (!check.registry_buffer || !kiv::parse_registry(check)) {
        p = {name, check.message ? check.message : kiv::kRegistryInvalid, "", last_cause()};
        return false;
    }
    if (!name.empty() && !resolve_command(home, check.registry.get(), name + ".exe", p)) return false;
    return publish_text(reg.path, text, p);
}

std::string Session::move_aside(const std::string &path) {
    const std::string dir = join(take_text(zul_path_parent(path.c_str())), kReplacedDir);
    std::string error = make_directories(dir);
    if (!error.empty()) return error;
    unsigned char random[8];
    if (!zul_random_bytes(random, sizeof random)) {
        error = last_cause();
        zul_clear_error();
        return error;
    }
    char suffix[20];
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    const std::string name = take_text(zul_path_name(path.c_str()));
    return rename_file(path, join(dir, name + "." + suffix + ".old"));
}

std::string Session::replace_program(const std::string &source, const std::string &target) {
    bool in_use = false;
    std::string error = copy_file(source, target, &in_use);
    if (error.empty() || !in_use) return error;
    // Running: out of the way with it, and the new bytes in its place. The
    // running process keeps its image; the next run of the manager deletes
    // the old file once nothing runs it.
    error = move_aside(target);
    if (!error.empty()) return error;
    return copy_file(source, target);
}

bool Session::install(const std::string &name) {
    const std::string path = copy_path(name + ".exe");
    std::string error = make_directories(forwarder_dir());
    if (error.empty()) error = replace_program(o.forwarder, path);
    if (error.empty()) return true;
    refuse(path + ": " + error + "; `kiv-tools sync` installs it later");
    return false;
}

bool Session::remove_copy(const std::string &file_name, bool &removed) {
    const std::string path = copy_path(file_name);
    removed = false;
    switch (copy_state(path)) {
    case Copy::missing: return true;
    case Copy::same:
    case Copy::older: {
        bool in_use = false;
        std::string error = delete_file(path, &in_use);
        if (!error.empty() && in_use) error = move_aside(path);
        if (!error.empty()) {
            refuse(path + ": " + error);
            return false;
        }
        removed = true;
        say("removed " + path);
        return true;
    }
    case Copy::foreign: say("kept " + path + ": not a copy of the forwarder"); return true;
    case Copy::unreadable: say("kept " + path + ": cannot be compared with the forwarder"); return true;
    }
    return true;
}

std::vector<std::string> Session::stale_temporaries() const {
    // An hour is far beyond any write of a registry or a copy, so a writer
    // that is still at work is never disturbed.
    constexpr int64_t kStaleSeconds = 3600;
    std::vector<std::string> stale;
    for (const std::string &dir : {registry_dir(), forwarder_dir()}) {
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

void Session::sweep_replaced() {
    for (const std::string &dir : {join(forwarder_dir(), kReplacedDir), join(bin_dir(), kReplacedDir)}) {
        if (!is_directory(dir)) continue;
        for (const std::string &file : files_in(dir)) delete_file(join(dir, file));
        remove_directory(dir); // only once it is empty
    }
}

} // namespace kiv_tools
