// The registry as the forwarder reads it, commands resolved by the
// forwarder's own steps, and the document edits and text of the manager.
#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/path.h>

#include "tools.h"

namespace kiv_tools {

std::string last_cause() {
    zul_error *error = zul_error_take(); // aside while it is described, which may raise
    std::string cause = take_text(zul_error_describe(error), zul_error_message(error));
    zul_error_release(zul_error_swap(error));
    return cause;
}

std::string system_reason(uint32_t native) {
    const std::string reason = take_text(zul_native_describe(native), "Windows error " + std::to_string(native));
    zul_clear_error();
    return reason;
}

std::string describe(const Problem &p) {
    std::string line = p.name + ": " + p.message;
    if (!p.detail.empty()) line += ": " + p.detail;
    if (!p.cause.empty()) line += " (" + p.cause + ")";
    return line;
}

std::string take_text(char *text, const std::string &absent) {
    std::string out = text ? text : absent;
    zul_free(text);
    return out;
}

std::string join(const std::string &base, const std::string &relative) {
    return take_text(zul_path_join(base.c_str(), relative.c_str()), base + "\\" + relative);
}

namespace {

char *owned(const std::string &text) { return zul_strndup(text.data(), text.size()); }

} // namespace

const zul_value *Registry::commands() const {
    const zul_value *c = root() ? zul_value_get(root(), zul_span_from_cstr("commands")) : nullptr;
    return c && zul_value_kind_of(c) == ZUL_KIND_OBJECT ? c : nullptr;
}

bool load_registry(Registry &reg, Problem &problem) {
    Resolution &r = reg.read;
    r.registry_dir.reset(owned(join(reg.home, kRegistryDir)));
    reg.path = join(reg.home, std::string(kRegistryDir) + "\\state.json");
    zul_clear_error();
    const bool ok = r.registry_dir.get() && kiv::read_registry(r);
    if (r.registry_path.get()) reg.path = r.registry_path.get();
    if (ok) return true;
    if (!r.registry_buffer) {
        if (zul_error_code(zul_last_error()) == ZUL_NOT_FOUND && !file_exists(reg.path)) {
            reg.missing_cause = last_cause();
            zul_clear_error();
            reg.missing = true;
            return true;
        }
        problem = {reg.path, kiv::kRegistryInvalid, "", last_cause()};
        return false;
    }
    // A byte-order mark is refused where a forwarder reads the first byte;
    // say so in plain words when the rest would do.
    const auto *bytes = static_cast<const char *>(r.registry_buffer.get());
    if (r.registry_size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
        std::string rest(bytes + 3, r.registry_size - 3);
        Resolution again;
        again.registry_buffer.reset(zul_memdup(rest.data(), rest.size() + 1));
        again.registry_size = rest.size();
        zul_error *refusal = zul_error_take();
        const bool parses = again.registry_buffer && kiv::parse_registry(again);
        zul_error_release(zul_error_swap(refusal));
        if (parses) {
            reg.byte_order_mark = true;
            reg.without_mark = std::move(rest);
            problem = {reg.path + ":1:1",
                       "the registry begins with a byte-order mark, which the forwarder refuses; "
                       "`kiv-tools sync` removes it",
                       "", ""};
            zul_clear_error();
            return false;
        }
    }
    // The file was read but does not parse: say where, as compilers do.
    zul_text_position at{};
    if (zul_json_error_position(zul_last_error(), &at)) {
        problem = {reg.path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column), last_cause(), "", ""};
    } else {
        problem = {reg.path, kiv::kRegistryInvalid, "", last_cause()};
    }
    return false;
}

bool resolve_command(const std::string &home, const zul_value *document, const std::string &file_name, Problem &problem,
                     std::string *physical) {
    Resolution r;
    r.self_may_be_absent = true;
    zul_clear_error();
    bool ok = kiv::locate_at(r, owned(join(home, std::string(kForwarderDir) + "\\" + file_name)));
    if (ok) {
        r.registry.reset(zul_value_retain(const_cast<zul_value *>(document)));
        ok = kiv::find_commands(r) && kiv::resolve_entry(r) && kiv::check_prefix(r, 0);
    }
    if (!ok) {
        problem.message = r.message;
        problem.detail = r.detail;
        problem.cause = last_cause();
        zul_clear_error();
        return false;
    }
    if (physical) *physical = r.physical_target.get();
    return true;
}

std::vector<std::pair<std::string, const zul_value *>> members(const zul_value *object) {
    std::vector<std::pair<std::string, const zul_value *>> out;
    if (!object || zul_value_kind_of(object) != ZUL_KIND_OBJECT) return out;
    zul_object_visit(
        object,
        [](zul_span name, zul_value *value, void *context) {
            static_cast<std::vector<std::pair<std::string, const zul_value *>> *>(context)->emplace_back(
                std::string(name.data, name.len), value);
            return true;
        },
        &out);
    return out;
}

zul_value *without_member(const zul_value *object, const std::string &name) {
    zul_value *copy = zul_value_new_object();
    if (!copy) return nullptr;
    for (const auto &[member, value] : members(object)) {
        if (member == name) continue;
        if (!zul_object_set(copy, zul_span{member.data(), member.size()}, const_cast<zul_value *>(value))) {
            zul_value_release(copy);
            return nullptr;
        }
    }
    return copy;
}

bool registry_text(const zul_value *root, std::string &text, std::string &error) {
    size_t len = 0;
    char *written = zul_json_write(root, ZUL_JSON_WRITE_INDENT, &len);
    if (!written) {
        error = last_cause();
        return false;
    }
    text.assign(written, len);
    text += '\n';
    zul_free(written);
    return true;
}

} // namespace kiv_tools
