// A command's own environment and folder, from its registry entry: "env"
// (variables, their values expanded), "path" (directories of the Home put
// before the caller's PATH) and "cwd" (the directory it starts in), each
// directory contained as a target is. Shared by the forwarder and the
// manager, which refuses at add what a run would refuse.
#include <cstring>
#include <initializer_list>

#include <zul/env.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/span.h>
#include <zul/value.h>

#include "resolve.h"
#include "resolve_internal.h"

namespace kiv {

CommandEnvironment::~CommandEnvironment() { reset(); }

CommandEnvironment &CommandEnvironment::operator=(CommandEnvironment &&other) noexcept {
    if (this != &other) {
        reset();
        items_ = other.items_;
        count_ = other.count_;
        capacity_ = other.capacity_;
        other.items_ = nullptr;
        other.count_ = other.capacity_ = 0;
    }
    return *this;
}

void CommandEnvironment::reset() {
    for (size_t i = 0; i < count_; ++i) zul_free(const_cast<char *>(items_[i].value));
    zul_free(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
}

bool CommandEnvironment::add(const char *name, char *value) {
    if (!value) return false;
    if (count_ == capacity_) {
        const size_t grown = capacity_ ? capacity_ * 2 : 8;
        auto *bigger = static_cast<zul_env_override *>(zul_realloc(items_, grown * sizeof *items_));
        if (!bigger) {
            zul_free(value);
            return false;
        }
        items_ = bigger;
        capacity_ = grown;
    }
    items_[count_++] = zul_env_override{name, value};
    return true;
}

namespace {

constexpr const char *kDepthVariable = "KIV_CLI_FORWARD_DEPTH";
constexpr const char *kHomeVariable = "KIV_HOME";

// Why a field is refused, the Cause line of the run's refusal.
enum class Fault : uint32_t {
    env_not_texts = 1,
    too_many,
    bad_name,
    depth_name,
    too_long,
    path_not_texts,
    cwd_not_text,
    escapes,
    not_a_directory,
};

constexpr struct {
    Fault fault;
    const char *message;
} kFaults[] = {
    {Fault::env_not_texts, "\"env\" is not an object of texts"},
    {Fault::too_many, "more than 64 variables or path entries"},
    {Fault::bad_name, "a variable's name is empty or holds \"=\""},
    {Fault::depth_name, "KIV_CLI_FORWARD_DEPTH is the forwarder's own"},
    {Fault::too_long, "a variable's value is longer than 32767 characters"},
    {Fault::path_not_texts, "\"path\" is not an array of texts"},
    {Fault::cwd_not_text, "\"cwd\" is not a text"},
    {Fault::escapes, "a folder leaves the kiv Home or lies in its tool directories"},
    {Fault::not_a_directory, "a folder is not a directory"},
};

bool refuse(Resolution &run, Fault fault) {
    for (const auto &f : kFaults)
        if (f.fault == fault)
            zul_set_error(zul_error_new(ZUL_INVALID_VALUE, "kiv.command", static_cast<uint32_t>(fault), f.message));
    return run.fail(kBadEnvironment, run.target);
}

// A failure of the file system (a folder that is missing, say) keeps its
// own error as the cause.
bool refuse_as_is(Resolution &run) { return run.fail(kBadEnvironment, run.target); }

bool same_name(zul_span a, const char *b) { return zul_span_equal_nocase(a, zul_span_from_cstr(b)); }

// The UTF-16 length of UTF-8 text: a unit per sequence, two for four bytes.
size_t utf16_units(zul_span text) {
    size_t units = 0;
    for (size_t i = 0; i < text.len; ++i) {
        const auto byte = static_cast<unsigned char>(text.data[i]);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The value with %KIV_HOME% (the Home's own path) and %NAME% (the caller's
// variables, names in any case as Windows takes them) expanded; a name that
// is not set stays as it was typed, and its closing % may open the next.
char *expand(zul_span value, const char *home) {
    zul_strbuf out;
    zul_strbuf_init(&out);
    bool ok = true;
    size_t i = 0;
    while (ok && i < value.len) {
        const char *open = static_cast<const char *>(std::memchr(value.data + i, '%', value.len - i));
        const size_t at = open ? static_cast<size_t>(open - value.data) : value.len;
        ok = zul_strbuf_append(&out, zul_span{value.data + i, at - i});
        if (!ok || !open) break;
        const char *close = static_cast<const char *>(std::memchr(open + 1, '%', value.len - at - 1));
        if (!close) {
            ok = zul_strbuf_append(&out, zul_span{open, value.len - at});
            break;
        }
        const zul_span name{open + 1, static_cast<size_t>(close - open - 1)};
        char *found = nullptr;
        bool known = false;
        if (name.len > 0 && same_name(name, kHomeVariable)) {
            known = true;
            ok = zul_strbuf_append(&out, zul_span_from_cstr(home));
        } else if (name.len > 0 && !std::memchr(name.data, '=', name.len)) {
            OwnedText key(zul_strndup(name.data, name.len));
            ok = key && zul_env_lookup(key.get(), &found);
            if (!ok && key && !zul_error_find_code(zul_last_error(), ZUL_NO_MEMORY)) {
                zul_clear_error(); // a name the system cannot look up is not set
                ok = true;
            }
            known = found != nullptr;
            if (known) ok = zul_strbuf_append(&out, zul_span_from_cstr(found));
            zul_free(found);
        }
        if (!ok) break;
        if (known) {
            i = static_cast<size_t>(close - value.data) + 1;
        } else {
            ok = zul_strbuf_append(&out, zul_span{open, static_cast<size_t>(close - open)});
            i = static_cast<size_t>(close - value.data);
        }
    }
    if (!ok) {
        zul_strbuf_release(&out);
        return nullptr;
    }
    return zul_strbuf_take(&out);
}

// A folder of the entry ("path" or "cwd"): contained as a target is (a safe
// relative text, no tool directory by its text or its physical path, its
// physical path in the Home, which may be the Home itself) and a directory;
// its ordinary form in *ordinary.
bool contained_folder(Resolution &run, zul_span text, OwnedText &ordinary) {
    if (!zul_path_is_safe_relative(text, ZUL_PATH_NATIVE)) {
        zul_clear_error();
        return refuse(run, Fault::escapes);
    }
    for (const char *tools : {"data/cli-tools/bin", "data/cli-tools/forwarders"}) {
        const size_t n = std::strlen(tools);
        if (text.len >= n && std::memcmp(text.data, tools, n) == 0 && (text.len == n || text.data[n] == '/'))
            return refuse(run, Fault::escapes);
    }
    OwnedText relative(zul_strndup(text.data, text.len));
    if (!relative) return run.fail("Out of memory", run.target);
    OwnedText joined(join_below(run.home.get(), relative.get()));
    if (!joined) return refuse_as_is(run);
    zul_file *file = nullptr;
    zul_file_metadata identity{};
    OwnedText physical(run.queries->target(run.queries->context, joined.get(), &file, &identity));
    const OwnedFile held(file);
    if (!physical) return refuse_as_is(run);
    if (!(identity.valid & ZUL_FILE_HAS_IDENTITY) || identity.type != ZUL_FILE_TYPE_DIRECTORY)
        return refuse(run, Fault::not_a_directory);
    if (!same_path(physical.get(), run.physical_home.get()) && !inside(physical.get(), run.physical_home.get()))
        return refuse(run, Fault::escapes);
    for (const char *tools : {"data/cli-tools/bin", "data/cli-tools/forwarders"}) {
        const Contained contained = in_tool_directory(run, tools, physical.get());
        if (contained == Contained::unknown) return refuse_as_is(run);
        if (contained == Contained::yes) return refuse(run, Fault::escapes);
    }
    ordinary.reset(ordinary_form(physical.get()));
    if (!ordinary) return run.fail("Out of memory", run.target);
    return true;
}

bool add_variables(Resolution &run, const zul_value *env, const char *home, const char **path_base) {
    if (!env) return true;
    if (zul_value_kind_of(env) != ZUL_KIND_OBJECT) return refuse(run, Fault::env_not_texts);
    if (zul_value_count(env) > kMaxVariables) return refuse(run, Fault::too_many);
    struct Walk {
        Resolution &run;
        const char *home;
        const char **path_base;
        Fault fault;
        bool failed;
    } walk{run, home, path_base, Fault{}, false};
    zul_object_visit(
        env,
        [](zul_span name, zul_value *value, void *context) {
            auto &w = *static_cast<Walk *>(context);
            zul_span text{};
            if (zul_value_kind_of(value) != ZUL_KIND_STRING || !zul_value_string(value, &text)) {
                w.fault = Fault::env_not_texts;
                return false;
            }
            if (name.len == 0 || std::memchr(name.data, '=', name.len) || std::memchr(name.data, 0, name.len)) {
                w.fault = Fault::bad_name;
                return false;
            }
            if (same_name(name, kDepthVariable)) {
                w.fault = Fault::depth_name;
                return false;
            }
            if (std::memchr(text.data, 0, text.len) || utf16_units(text) > kMaxValueUnits) {
                w.fault = Fault::too_long;
                return false;
            }
            char *expanded = expand(text, w.home);
            if (!expanded || utf16_units(zul_span_from_cstr(expanded)) > kMaxValueUnits) {
                w.failed = !expanded;
                w.fault = Fault::too_long;
                zul_free(expanded);
                return false;
            }
            // The names are the document's, NUL-terminated by their records.
            if (!w.run.environment.add(name.data, expanded)) {
                w.failed = true;
                return false;
            }
            if (same_name(name, "PATH")) *w.path_base = expanded;
            return true;
        },
        &walk);
    if (walk.failed) return run.fail("Out of memory", run.target);
    if (walk.fault != Fault{}) return refuse(run, walk.fault);
    return true;
}

// The entry's "path" before the PATH the command would get otherwise: the
// one its "env" sets, else the caller's.
bool add_path(Resolution &run, const zul_value *path, const char *base) {
    if (!path) return true;
    if (zul_value_kind_of(path) != ZUL_KIND_ARRAY) return refuse(run, Fault::path_not_texts);
    const uint64_t count = zul_value_count(path);
    if (count > kMaxPathEntries) return refuse(run, Fault::too_many);
    zul_strbuf list;
    zul_strbuf_init(&list);
    struct Release {
        zul_strbuf *buf;
        ~Release() { zul_strbuf_release(buf); }
    } release_list{&list};
    for (uint64_t i = 0; i < count; ++i) {
        zul_span text{};
        if (!zul_value_string(zul_value_at(path, i), &text) || std::memchr(text.data, 0, text.len)) {
            zul_clear_error();
            return refuse(run, Fault::path_not_texts);
        }
        OwnedText folder;
        if (!contained_folder(run, text, folder)) return false;
        if ((i > 0 && !zul_strbuf_append_byte(&list, ';')) ||
            !zul_strbuf_append(&list, zul_span_from_cstr(folder.get())))
            return run.fail("Out of memory", run.target);
    }
    OwnedText caller;
    if (!base) {
        char *found = nullptr;
        if (!zul_env_lookup("PATH", &found)) {
            if (zul_error_find_code(zul_last_error(), ZUL_NO_MEMORY)) return run.fail("Out of memory", run.target);
            zul_clear_error();
        }
        caller.reset(found);
        base = found;
    }
    if (base && base[0] && (!zul_strbuf_append_byte(&list, ';') || !zul_strbuf_append(&list, zul_span_from_cstr(base))))
        return run.fail("Out of memory", run.target);
    if (utf16_units(zul_strbuf_view(&list)) > kMaxValueUnits) return refuse(run, Fault::too_long);
    // The entry's own PATH goes; the list, which ends with it, takes its place.
    run.environment.remove("PATH");
    if (!run.environment.add("PATH", zul_strbuf_take(&list))) return run.fail("Out of memory", run.target);
    return true;
}

} // namespace

void CommandEnvironment::remove(const char *name) {
    for (size_t i = 0; i < count_; ++i) {
        if (!zul_span_equal_nocase(zul_span_from_cstr(items_[i].name), zul_span_from_cstr(name))) continue;
        zul_free(const_cast<char *>(items_[i].value));
        std::memmove(items_ + i, items_ + i + 1, (count_ - i - 1) * sizeof *items_);
        --count_;
        --i;
    }
}

bool resolve_environment(Resolution &run) {
    const zul_value *env = zul_value_get(run.entry, zul_span_from_cstr("env"));
    const zul_value *path = zul_value_get(run.entry, zul_span_from_cstr("path"));
    const zul_value *cwd = zul_value_get(run.entry, zul_span_from_cstr("cwd"));
    // An entry without them costs nothing more: no lookups, no block.
    if (!env && !path && !cwd) return true;
    OwnedText home(ordinary_form(run.physical_home.get()));
    if (!home) return run.fail("Out of memory", run.target);
    const char *path_base = nullptr;
    if (!add_variables(run, env, home.get(), &path_base) || !add_path(run, path, path_base)) return false;
    if (!cwd) return true;
    zul_span text{};
    if (zul_value_kind_of(cwd) != ZUL_KIND_STRING || !zul_value_string(cwd, &text) ||
        std::memchr(text.data, 0, text.len))
        return refuse(run, Fault::cwd_not_text);
    return contained_folder(run, text, run.working_dir);
}

} // namespace kiv
