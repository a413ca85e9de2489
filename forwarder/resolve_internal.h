// The resolution's own helpers, shared by its steps: the target's and the
// entry's folders are contained by one set of rules.
#pragma once

#include "resolve.h"

namespace kiv {

// Physical paths compare as Windows compares names: ASCII case ignored.
bool same_path(const char *a, const char *b);

// True when the physical path lies strictly inside the physical directory.
bool inside(const char *path, const char *directory);

// A relative path joined below a directory, in its clean Windows form (a path
// in the device namespace takes every name literally); owned, or null.
char *join_below(const char *directory, const char *relative);

enum class Contained { no, yes, unknown };

// Whether the Home's tool directory (relative to the Home) is, or holds, the
// physical path; a directory that does not exist holds nothing, one that
// cannot be looked at is unknown.
Contained in_tool_directory(const Resolution &run, const char *relative, const char *physical_path);

} // namespace kiv
