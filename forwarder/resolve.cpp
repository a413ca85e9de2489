// Command resolution: locate the forwarder and its Home from its path, name
// the command, read and parse the registry, find the command's target, check
// that the target is a program inside the Home, outside its tool directories,
// and not the forwarder itself, and check the prefix arguments.
#include <cstring>
#include <initializer_list>

#include <zul/errors.h>
#include <zul/file.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/span.h>
#include <zul/time.h>
#include <zul/value.h>

#include "resolve.h"
#include "resolve_internal.h"

namespace kiv {

namespace {

// The parent of a path, or null when the path cannot go higher: the parent
// of a root is the root itself, and a Home formed that way would contain the
// whole drive.
char *strict_parent(const char *path) {
    if (!path) return nullptr;
    char *parent = zul_path_parent(path);
    if (parent && std::strcmp(parent, path) == 0) {
        zul_free(parent);
        return nullptr;
    }
    return parent;
}

bool name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '+' || c == '-';
}

} // namespace

// Physical paths compare as Windows compares names: ASCII case ignored.
bool same_path(const char *a, const char *b) {
    return zul_span_equal_nocase(zul_span_from_cstr(a), zul_span_from_cstr(b));
}

// True when the physical path lies strictly inside the physical directory:
// the directory's bytes, ignoring ASCII case, then a separator (unless the
// directory already ends in one).
bool inside(const char *path, const char *directory) {
    const size_t n = std::strlen(directory);
    if (!zul_span_starts_with_nocase(zul_span_from_cstr(path), zul_span{directory, n})) return false;
    if (n > 0 && (directory[n - 1] == '\\' || directory[n - 1] == '/')) return true;
    return path[n] == '\\' || path[n] == '/';
}

// Joins a relative path below a directory. Windows takes a path in the
// device namespace ("\\?\C:\...", as a program started through such a path
// sees its own) literally: a "/" there is part of a name, and "." and ".."
// are names too. So the relative part goes in its clean Windows form, which,
// for a path that never climbs above its start, names what the ordinary join
// names.
char *join_below(const char *directory, const char *relative) {
    OwnedText clean(zul_path_clean(zul_span_from_cstr(relative), ZUL_PATH_WINDOWS));
    if (!clean) return nullptr;
    if (std::strcmp(clean.get(), ".") == 0) return zul_path_join(directory, "");
    return zul_path_join(directory, clean.get());
}

namespace {

// Only "not found" says that a path is absent. Any other failure, a name
// Windows cannot parse above all, says nothing about what is there.
bool absent(const zul_error *error) { return zul_error_code(error) == ZUL_NOT_FOUND; }

// The physical path of a path that may well not exist. Its absence is an
// answer, and the normal one, so its lookup failure must not become the Cause
// of a later diagnostic: the last error is then kept as it was. Any other
// failure, no memory above all, is no answer and must not pass for "absent":
// *failed is set and the failure stays the last error.
char *real_if_present(const char *path, bool *failed) {
    zul_error *kept = zul_error_take();
    char *physical = zul_path_real(path);
    *failed = !physical && !absent(zul_last_error());
    if (*failed) {
        zul_error_release(kept);
    } else {
        zul_error_release(zul_error_swap(kept));
    }
    return physical;
}

// How long an open of the registry that finds it missing or refused is tried
// again. A manager replaces the registry by a rename, which readers can
// delay; on an older system, or past a reader that does not share deletion,
// it falls back to a call that leaves a moment with no file; an editor may
// save by deleting and renaming. Each of those lasts far less than this.
constexpr int64_t kRegistryRetryMs = 50;

// What an open of the registry meets while a writer replaces it: no file for
// a moment, or a file that is being deleted or replaced, or held.
bool meets_a_replacement(const zul_error *error) { return absent(error) || zul_file_error_in_use(error); }

// The registry's bytes; on success the last error is as the caller left it.
void *read_registry_file(const char *path, size_t *size) {
    zul_error *pending = zul_error_take();
    zul_deadline deadline = 0;
    for (uint32_t attempt = 0, pause = 1;; ++attempt, pause = pause < 8 ? pause * 2 : pause) {
        if (void *bytes = zul_file_read_all(path, kRegistryLimit, size)) {
            zul_error_release(zul_error_swap(pending));
            return bytes;
        }
        if (!meets_a_replacement(zul_last_error())) break;
        // The refusal stays the error to report, whatever the clock says; a
        // clock that cannot be read ends the waiting.
        zul_error *refusal = zul_error_take();
        if (attempt == 0) deadline = zul_deadline_after_ms(kRegistryRetryMs);
        const int64_t left = zul_deadline_remaining_ms(deadline);
        zul_error_release(zul_error_swap(refusal));
        if (left <= 0) break;
        zul_sleep_ms(static_cast<uint32_t>(left < pause ? left : pause));
    }
    zul_error_release(pending);
    return nullptr;
}

char *system_real(void *, const char *path) { return zul_path_real(path); }
char *system_real_if_present(void *, const char *path, bool *failed) { return real_if_present(path, failed); }

// The physical path and the identity come from one open file, held until
// the run ends: the file whose path passes the checks is the file the
// launch must start.
char *system_target(void *, const char *path, zul_file **file, zul_file_metadata *identity) {
    OwnedText physical(zul_path_real_open(path, file));
    if (!physical) return nullptr;
    if (!zul_file_stat(*file, identity) || !(identity->valid & ZUL_FILE_HAS_IDENTITY)) return nullptr;
    return physical.release();
}

bool system_identity(void *, const char *path, zul_file_metadata *identity) {
    return zul_file_stat_path(path, true, identity) && (identity->valid & ZUL_FILE_HAS_IDENTITY);
}

} // namespace

Contained in_tool_directory(const Resolution &run, const char *relative, const char *physical_path) {
    OwnedText joined(join_below(run.home.get(), relative));
    if (!joined) return Contained::unknown;
    bool failed = false;
    OwnedText physical(run.queries->real_if_present(run.queries->context, joined.get(), &failed));
    if (failed) return Contained::unknown;
    if (!physical) return Contained::no;
    return same_path(physical_path, physical.get()) || inside(physical_path, physical.get()) ? Contained::yes
                                                                                             : Contained::no;
}

const FileQueries kSystemQueries = {nullptr, system_real, system_real_if_present, system_target, system_identity};

bool valid_command_name(const char *name) {
    const size_t n = std::strlen(name);
    if (n < 1 || n > kMaxName || name[0] == '.' || name[n - 1] == '.') return false;
    for (size_t i = 0; i < n; ++i)
        if (!name_byte(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void registry_read_config(zul_read_config *config) {
    zul_read_config_init(config);
    config->max_depth = 24;
    config->max_input_bytes = kRegistryLimit;
    config->max_string_bytes = 65536;
    config->max_values = 50000;
}

bool locate_at(Resolution &run, char *executable_path) {
    run.executable_path.reset(executable_path);
    run.forwarder_dir.reset(strict_parent(run.executable_path.get()));
    run.registry_dir.reset(strict_parent(run.forwarder_dir.get()));
    run.data_dir.reset(strict_parent(run.registry_dir.get()));
    run.home.reset(strict_parent(run.data_dir.get()));
    run.command_name.reset(run.executable_path ? zul_path_stem(run.executable_path.get()) : nullptr);
    if (!run.executable_path || !run.home || !run.command_name) return run.fail(kCannotInitialize);
    char *name = run.command_name.get();
    const size_t len = std::strlen(name);
    zul_span_to_lower_into(zul_span{name, len}, name, len + 1);
    if (!valid_command_name(run.command_name.get())) return run.fail(kInvalidName);
    return true;
}

bool read_registry(Resolution &run) {
    run.registry_path.reset(zul_path_join(run.registry_dir.get(), "state.json"));
    if (!run.registry_path) return run.fail(kRegistryInvalid);
    run.registry_buffer.reset(read_registry_file(run.registry_path.get(), &run.registry_size));
    if (!run.registry_buffer) return run.fail(kRegistryInvalid);
    return parse_registry(run);
}

bool parse_registry(Resolution &run) {
    zul_read_config config;
    registry_read_config(&config);
    run.registry.reset(
        zul_doc_parse(zul_span{static_cast<const char *>(run.registry_buffer.get()), run.registry_size}, &config));
    if (!run.registry) return run.fail(kRegistryInvalid);
    return true;
}

bool find_commands(Resolution &run) {
    const zul_value *commands = zul_value_get(run.registry.get(), zul_span_from_cstr("commands"));
    if (!commands || zul_value_kind_of(commands) != ZUL_KIND_OBJECT || zul_value_count(commands) > kMaxCommands)
        return run.fail(kRegistryInvalid);
    run.commands = commands;
    return true;
}

namespace {

bool find_target(Resolution &run) {
    run.entry = zul_value_get(run.commands, zul_span_from_cstr(run.command_name.get()));
    const zul_value *target = nullptr;
    if (run.entry && zul_value_kind_of(run.entry) == ZUL_KIND_OBJECT)
        target = zul_value_get(run.entry, zul_span_from_cstr("target"));
    zul_span text{};
    if (!target || zul_value_kind_of(target) != ZUL_KIND_STRING || !zul_value_string(target, &text))
        return run.fail(kNotInstalled, run.command_name.get());
    if (!text.data || text.len > kMaxTarget || std::memchr(text.data, '\0', text.len))
        return run.fail(kNotInstalled, run.command_name.get());
    run.target = text.data; // NUL-terminated by the value record
    return true;
}

bool check_target_text(Resolution &run) {
    const zul_span target{run.target, std::strlen(run.target)};
    if (!zul_path_is_safe_relative(target, ZUL_PATH_NATIVE)) return run.fail(kEscapes, run.command_name.get());
    for (const char *forbidden : {"data/cli-tools/bin/", "data/cli-tools/forwarders/"})
        if (std::strncmp(run.target, forbidden, std::strlen(forbidden)) == 0)
            return run.fail(kEscapes, run.command_name.get());
    return true;
}

bool contain_target(Resolution &run) {
    const FileQueries &ask = *run.queries;
    run.joined_target.reset(join_below(run.home.get(), run.target));
    run.physical_home.reset(ask.real(ask.context, run.home.get()));
    if (!run.joined_target) return run.fail(kMissing, run.target);
    zul_file *file = nullptr;
    zul_file_metadata identity{};
    run.physical_target.reset(ask.target(ask.context, run.joined_target.get(), &file, &identity));
    run.target_file.reset(file);
    if (!run.physical_home || !run.physical_target) return run.fail(kMissing, run.target);
    run.target_volume_serial = identity.volume_serial;
    run.target_file_index = identity.file_index;
    run.target_file_index_high = identity.file_index_high;
    if (!inside(run.physical_target.get(), run.physical_home.get())) return run.fail(kEscapes, run.target);
    // Other spellings of the tool directories pass the byte test above;
    // their physical paths do not. A directory that could not be looked at
    // may hold the target: that is no pass.
    for (const char *tools : {"data/cli-tools/bin", "data/cli-tools/forwarders"}) {
        const Contained contained = in_tool_directory(run, tools, run.physical_target.get());
        if (contained == Contained::unknown) return run.fail(kMissing, run.target);
        if (contained == Contained::yes) return run.fail(kEscapes, run.target);
    }
    // The forwarder itself. A file with one name is the forwarder exactly
    // when its physical path is the forwarder's; another name of the same
    // file (a hard link) shows only in the file's identity, whose look costs
    // more (under wine, a query of the volume), so it is made only for a
    // target with more than one name.
    const char *self = run.executable_path.get();
    bool failed = false;
    OwnedText physical_self(run.self_may_be_absent ? ask.real_if_present(ask.context, self, &failed)
                                                   : ask.real(ask.context, self));
    // A manager's look for a copy that is not installed: absent, it cannot be
    // the target.
    if (!physical_self && run.self_may_be_absent && !failed) return true;
    if (!physical_self) return run.fail(kMissing, run.target);
    if (same_path(run.physical_target.get(), physical_self.get())) return run.fail(kEscapes, run.target);
    if ((identity.valid & ZUL_FILE_HAS_LINKS) && identity.link_count == 1) return true;
    zul_file_metadata own{};
    if (!ask.identity(ask.context, self, &own)) return run.fail(kMissing, run.target);
    if (own.volume_serial == identity.volume_serial && own.file_index == identity.file_index &&
        own.file_index_high == identity.file_index_high)
        return run.fail(kEscapes, run.target);
    return true;
}

} // namespace

// Windows tells a process the very path it was started by, and programs
// that build paths from their own would trip over the "\\?\" form, which is
// never normalised: a program, its folder and the folders on its PATH are
// given in the ordinary form. The prefix stays where the ordinary form would
// name another file (too long, or a component ending in a dot or a space).
constexpr size_t kMaxOrdinaryPath = 260; // MAX_PATH, with its terminator

char *ordinary_form(const char *physical) {
    const char *rest = nullptr;
    const char *lead = "";
    if (std::strncmp(physical, "\\\\?\\UNC\\", 8) == 0) {
        rest = physical + 8;
        lead = "\\\\";
    } else if (std::strncmp(physical, "\\\\?\\", 4) == 0 && physical[4] && physical[5] == ':') {
        rest = physical + 4;
    } else {
        return zul_strndup(physical, std::strlen(physical));
    }
    size_t units = std::strlen(lead);
    bool odd_end = false;
    for (const char *p = rest; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
        if ((*p == '.' || *p == ' ') && (p[1] == '\\' || p[1] == '\0')) odd_end = true;
    }
    if (units >= kMaxOrdinaryPath || odd_end) return zul_strndup(physical, std::strlen(physical));
    const size_t lead_len = std::strlen(lead), rest_len = std::strlen(rest);
    auto *out = static_cast<char *>(zul_malloc(lead_len + rest_len + 1));
    if (!out) return nullptr;
    std::memcpy(out, lead, lead_len);
    std::memcpy(out + lead_len, rest, rest_len + 1);
    return out;
}

bool resolve_entry(Resolution &run) { return find_target(run) && check_target_text(run) && contain_target(run); }

char *module_path() {
    OwnedText path(zul_path_executable());
    if (!path) return nullptr;
    // Started through an 8.3 short name, a program is told that name, and its
    // stem ("clang_~1") would not be the command's. Every name Windows makes
    // short holds a "~", and the long form costs a directory search per
    // component, so a path without one is taken as it is. So is a path without
    // a long form (a volume without short names, a directory that cannot be
    // listed), and the failed lookup is no Cause of anything later.
    if (!std::strchr(path.get(), '~')) return path.release();
    zul_error *kept = zul_error_take();
    char *long_form = zul_path_long(path.get());
    if (!long_form && zul_error_find_code(zul_last_error(), ZUL_NO_MEMORY)) {
        zul_error_release(kept);
        return nullptr;
    }
    zul_error_release(zul_error_swap(kept));
    return long_form ? long_form : path.release();
}

bool resolve(Resolution &run) {
    return locate_at(run, module_path()) && read_registry(run) && find_commands(run) && resolve_entry(run) &&
           resolve_environment(run);
}

bool prefix_count(Resolution &run, uint64_t own_arguments, const zul_value **args, uint64_t *count) {
    *args = zul_value_get(run.entry, zul_span_from_cstr("args"));
    if (*args && zul_value_kind_of(*args) != ZUL_KIND_ARRAY) return run.fail(kBadPrefix, run.target);
    *count = zul_value_count(*args);
    // Counting an absent "args" leaves the invalid-argument record behind; it
    // is expected, and must not become the Cause of a later failure.
    zul_clear_error();
    if (*count > kMaxPrefix || *count + own_arguments > kMaxArguments) return run.fail(kBadPrefix, run.target);
    return true;
}

bool prefix_text(Resolution &run, const zul_value *args, uint64_t i, zul_span *text) {
    *text = zul_span{};
    if (!zul_value_string(zul_value_at(args, i), text) || text->len > kMaxPrefixBytes ||
        std::memchr(text->data, 0, text->len))
        return run.fail(kBadPrefix, run.target);
    return true;
}

bool check_prefix(Resolution &run, uint64_t own_arguments) {
    const zul_value *args = nullptr;
    uint64_t count = 0;
    if (!prefix_count(run, own_arguments, &args, &count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        zul_span text{};
        if (!prefix_text(run, args, i, &text)) return false;
    }
    return true;
}

void release(Resolution &run) {
    // The document first: entry and target are borrowed from it.
    run.registry.reset();
    run.registry_buffer.reset();
    run.target_file.reset();
    run = Resolution{};
}

} // namespace kiv
