// What the document builder may do that the public operations do not: put a
// value it has just made, and holds the only reference to, straight into a
// container of its own, inside a gate entry it holds for the whole parse.
#pragma once

#include <zul/value.h>

namespace zul::detail {

// Appends, taking over the caller's reference to the fresh item. False with
// the error (nothing taken) on a wrong or dead container or no memory.
bool value_array_adopt(zul_value *array, zul_value *item);

enum class Adopt { inserted, duplicate, replaced, failed };

// Inserts a member, taking over the caller's reference unless the result is
// duplicate (the name exists and keep_last is false: nothing changes) or
// failed. With keep_last an existing member's value is replaced in place.
Adopt value_object_adopt(zul_value *object, zul_span name, zul_value *item, bool keep_last);

} // namespace zul::detail
