// Small helpers for the documents the manager builds and prints: values it
// holds, members it sets, texts and lists of texts.
#pragma once

#include <string>
#include <vector>

#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

namespace kiv_tools {

// A value with the reference the caller holds.
using Held = zul::Owned<zul_value, zul_value_release>;

inline zul_span span(const std::string &text) { return zul_span{text.data(), text.size()}; }

// Sets the member to item, taking over the caller's reference; false when
// item is null or the set fails.
bool set(zul_value *object, const std::string &name, zul_value *item);

zul_value *text_value(const std::string &text);
zul_value *strings_value(const std::vector<std::string> &texts);

struct Problem;
// A problem as an object: its name (subject), message, detail and cause.
zul_value *problem_value(const Problem &problem);

// The value as JSON text ("?" when it cannot be written).
std::string json_text(const zul_value *v, uint32_t flags = ZUL_JSON_WRITE_COMPACT);

// The text of a string value, or "".
std::string string_of(const zul_value *v);

} // namespace kiv_tools
