// ASCII case folding, the runtime's one: Windows compares names and
// extensions with the case of ASCII letters ignored, and so does every
// comparison here; every other byte or code unit stays as it is.
#pragma once

namespace zul::detail {

// For char, unsigned char and UTF-16 units alike: only 'A' to 'Z' change.
template <typename Unit> constexpr Unit ascii_lower(Unit c) {
    return c >= Unit('A') && c <= Unit('Z') ? static_cast<Unit>(c + ('a' - 'A')) : c;
}

} // namespace zul::detail
