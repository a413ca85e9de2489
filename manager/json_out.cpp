// Helpers for the documents the manager builds and prints.
#include "json_out.h"

#include "problem.h"

namespace kiv_tools {

// Builds JSON values under one ownership rule: set releases the item it is given whether or not it
// was stored, so problem_value can pass fresh values straight in without checking them for null.
// strings_value and problem_value return a complete value or null, releasing a partly built one.
bool set(zul_value *object, const std::string &name, zul_value *item) {
    const bool ok = item && zul_object_set(object, span(name), item);
    zul_value_release(item);
    return ok;
}

zul_value *text_value(const std::string &text) { return zul_value_new_string(text.data(), text.size()); }

zul_value *strings_value(const std::vector<std::string> &texts) {
    zul_value *array = zul_value_new_array();
    for (const std::string &t : texts) {
        zul_value *item = text_value(t);
        const bool ok = item && zul_array_push(array, item);
        // The loop gives up its own reference whether or not the push succeeded, leaving a stored
        // item to the array.
        zul_value_release(item);
        if (!ok) {
            zul_value_release(array);
            return nullptr;
        }
    }
    return array;
}

zul_value *problem_value(const Problem &p) {
    zul_value *item = zul_value_new_object();
    const bool ok = item && set(item, "name", text_value(p.subject)) && set(item, "message", text_value(p.message)) &&
                    set(item, "detail", text_value(p.detail)) && set(item, "cause", text_value(p.cause));
    if (ok) return item;
    zul_value_release(item);
    return nullptr;
}

std::string json_text(const zul_value *v, uint32_t flags) { return take_text(zul_json_write(v, flags, nullptr), "?"); }

std::string string_of(const zul_value *v) {
    // Built from pointer and length, so a zero byte inside the text does not cut it short.
    zul_span s{};
    return v && zul_value_kind_of(v) == ZUL_KIND_STRING && zul_value_string(v, &s) ? std::string(s.data, s.len) : "";
}

} // namespace kiv_tools
