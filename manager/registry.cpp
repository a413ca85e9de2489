// The registry as the forwarder reads it, commands resolved by the
// forwarder's own steps, the naming rule, and the document edits and text of
// the manager.
#include "registry.h"

#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/path.h>
#include <zul/span.h>

#include "files.h"
#include "home.h"

namespace kiv_tools {

namespace {

// A copy from the library's allocator, for holders that release it themselves. It can be null when
// memory runs out, which load_registry checks before it reads.
char *owned(const std::string &text) { return zul_strndup(text.data(), text.size()); }

} // namespace

// The NUL has to be looked for first: c_str() ends at it, so the rule would judge only the part in
// front and could accept the whole name.
bool valid_name(const std::string &name) {
    return name.find('\0') == std::string::npos && kiv::valid_command_name(name.c_str());
}

// Works on the part before the first full stop: "con.txt" gives "CON" and "com1.tar.gz" gives
// "COM1", while "console" gives "".
std::string device_name(const std::string &name) {
    // Windows looks at the name up to its first full stop.
    const std::string base = name.substr(0, name.find('.'));
    // Raises a to z by hand, independent of the locale, and leaves other bytes alone, so the UTF-8
    // superscripts compared below stay whole.
    std::string upper;
    for (const char c : base) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
    for (const char *device : {"CON", "PRN", "AUX", "NUL"})
        if (upper == device) return upper;
    // COM and LPT are devices only with a number behind them, so the bare three letters are
    // ordinary names. The length test also keeps substr(3) from being empty.
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return "";
    const std::string number = upper.substr(3);
    // Exactly one digit counts: "COM1" is a device, "COM10" is not.
    const bool digit = number.size() == 1 && number[0] >= '0' && number[0] <= '9';
    // U+00B9, U+00B2 and U+00B3 in UTF-8.
    const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
    return digit || superscript ? upper : "";
}

Problem device_name_problem(const std::string &name, const std::string &device) {
    return {name, "Reserved device name", device,
            "Windows keeps the name for a device in every directory, so no forwarder copy can have it"};
}

// The name is lowered and the constant is not, so kManagerName has to be in lower case itself.
bool manager_name(const std::string &name) { return lower(name) == kManagerName; }

Problem manager_name_problem(const std::string &name) {
    return {name, "Reserved for the Home's own manager", "",
            "kiv-tools.exe stands in the forwarder directory, so that PATH reaches it by name"};
}

std::string lower(std::string text) {
    // Lowers the text in place. The extra 1 in the capacity is the terminating NUL, for which a
    // std::string has room behind its text.
    zul_span_to_lower_into(zul_span{text.data(), text.size()}, text.data(), text.size() + 1);
    return text;
}

// Accepts null and values of other kinds, so lookups can be chained without a test in between, as
// commands() does with a root that did not parse.
const zul_value *member(const zul_value *object, const std::string &name) {
    if (!object || zul_value_kind_of(object) != ZUL_KIND_OBJECT) return nullptr;
    return zul_value_get(object, zul_span{name.data(), name.size()});
}

// The pointer belongs to the document in `read` and lasts no longer than that document does.
const zul_value *Registry::commands() const {
    const zul_value *c = member(root(), "commands");
    return c && zul_value_kind_of(c) == ZUL_KIND_OBJECT ? c : nullptr;
}

// Has four outcomes: a parsed document, `missing` without a problem, a byte-order mark with the
// remaining text kept for rewriting, or a problem that says what failed. An empty Problem alone
// therefore does not mean that there is a document; callers look at `missing` too.
Problem load_registry(Registry &reg) {
    ScopedResolution &r = reg.read;
    r.registry_dir.reset(owned(join(reg.home, kRegistryDir)));
    // Set before reading, so that messages have a path even if the read fails early; the reader's
    // own path replaces it when there is one.
    reg.path = join(reg.home, std::string(kRegistryDir) + "\\state.json");
    const bool ok = r.registry_dir.get() && kiv::read_registry(r);
    if (r.registry_path.get()) reg.path = r.registry_path.get();
    if (ok) return {};
    if (!r.registry_buffer) {
        // Both tests are needed: a file that exists but could not be read is a problem to report,
        // not an absent registry.
        if (zul_error_code(zul_last_error()) == ZUL_NOT_FOUND && !file_exists(reg.path)) {
            reg.missing_cause = failure(reg.path, kiv::kRegistryInvalid).cause;
            reg.missing = true;
            return {};
        }
        return failure(reg.path, kiv::kRegistryInvalid);
    }
    // A byte-order mark is refused where a forwarder reads the first byte;
    // say so in plain words when the rest would do.
    const auto *bytes = static_cast<const char *>(r.registry_buffer.get());
    if (r.registry_size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
        std::string rest(bytes + 3, r.registry_size - 3);
        ScopedResolution again;
        // Copies one byte more than the size says, so the buffer ends in a NUL as the string does.
        // It is a copy of its own, so `rest` can still be moved away after the trial.
        again.registry_buffer.reset(zul_memdup(rest.data(), rest.size() + 1));
        again.registry_size = rest.size();
        // The trial parse may raise an error of its own. The first refusal is set aside and put
        // back afterwards, because the position and cause below are read from it.
        zul_error *refusal = zul_error_take();
        const bool parses = again.registry_buffer && kiv::parse_registry(again);
        zul_error_release(zul_error_swap(refusal));
        if (parses) {
            reg.byte_order_mark = true;
            reg.without_mark = std::move(rest);
            zul_clear_error();
            return {reg.path + ":1:1",
                    "the registry begins with a byte-order mark, which the forwarder refuses; "
                    "`kiv-tools sync` removes it",
                    "", ""};
        }
    }
    // The file was read but does not parse: say where, as compilers do.
    zul_text_position at{};
    // An error without a position, such as one that is not about the JSON text, falls through to
    // the plain failure below.
    if (zul_json_error_position(zul_last_error(), &at)) {
        Problem p{reg.path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column), last_cause(), "", ""};
        zul_clear_error();
        return p;
    }
    return failure(reg.path, kiv::kRegistryInvalid);
}

// Runs the forwarder's steps on a resolution of its own and copies the results out, because r
// releases everything when it leaves scope. After a problem *resolved is untouched.
Problem resolve_command(const std::string &home, const zul_value *document, const std::string &name,
                        const std::string &file_name, ResolvedCommand *resolved, const kiv::FileQueries *queries) {
    ScopedResolution r;
    r.self_may_be_absent = true;
    r.queries = queries;
    bool ok = kiv::locate_at(r, owned(join(home, std::string(kForwarderDir) + "\\" + file_name)));
    if (ok) {
        // r releases its registry at the end, so it takes a reference of its own; without it the
        // caller's document would lose one with each call. The cast is needed because the count
        // changes.
        r.registry.reset(zul_value_retain(const_cast<zul_value *>(document)));
        // Each step builds on the one before, and the chain stops at the first that fails, whose
        // message and detail become the problem. The 0 is the number of own arguments in the
        // checked run.
        ok = kiv::find_commands(r) && kiv::resolve_entry(r) && kiv::check_prefix(r, 0) && kiv::resolve_environment(r);
    }
    // A step can fail without leaving a message; the general one then stands in.
    if (!ok) return failure(name, r.message ? r.message : kiv::kCannotInitialize, r.detail);
    if (resolved) {
        resolved->physical = r.physical_target.get();
        resolved->environment.clear();
        for (size_t i = 0; i < r.environment.count(); ++i)
            resolved->environment.emplace_back(r.environment.items()[i].name, r.environment.items()[i].value);
        resolved->folder = r.working_dir ? r.working_dir.get() : "";
    }
    return {};
}

// The names are copied by length, so a NUL in one survives for valid_name to refuse. The values
// are still the object's and must not outlive it.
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

// The caller releases the result. A name that is not there gives a full copy, and a value that is
// no object gives an empty object. If a member cannot be set, the partial copy is released and
// null returned, so no document with lost entries is handed out.
zul_value *without_member(const zul_value *object, const std::string &name) {
    zul_value *copy = zul_value_new_object();
    if (!copy) return nullptr;
    for (const auto &[key, value] : members(object)) {
        if (key == name) continue;
        if (!zul_object_set(copy, zul_span{key.data(), key.size()}, const_cast<zul_value *>(value))) {
            zul_value_release(copy);
            return nullptr;
        }
    }
    return copy;
}

bool registry_text(const zul_value *root, std::string &text) {
    size_t len = 0;
    // `text` is assigned only after the writer has succeeded, so on failure it keeps what it held.
    char *written = zul_json_write(root, ZUL_JSON_WRITE_INDENT, &len);
    if (!written) return false;
    text.assign(written, len);
    text += '\n';
    zul_free(written);
    return true;
}

} // namespace kiv_tools
