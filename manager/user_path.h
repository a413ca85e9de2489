// The user's own PATH, the `Path` value under HKEY_CURRENT_USER\Environment,
// which Windows appends to the system's PATH for every process the user
// starts; and the message that tells running programs (Explorer above all,
// which starts new consoles) that it changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "problem.h"

namespace kiv_tools {

enum class PathType { absent, plain, expandable }; // no value, REG_SZ, REG_EXPAND_SZ

struct UserPath {
    PathType type = PathType::absent;
    std::string value;
    // Why the stored value is not valid UTF-16 (an unpaired surrogate), or "".
    // Then the value holds U+FFFD in its place, fit to be shown and looked
    // through but not to be written back.
    std::string not_unicode;
};

// What a problem with the user's PATH names as its subject.
inline constexpr const char *kUserPath = "your user PATH";

Problem read_user_path(UserPath &path);
// Writes the value with its type (absent is written as expandable, as
// Windows keeps it).
Problem write_user_path(const UserPath &path);
// Broadcasts WM_SETTINGCHANGE for "Environment"; programs that do not answer
// within a few seconds are not waited for.
void announce_environment_change();
// The text with %NAME% references to environment variables expanded.
std::string expand_environment(const std::string &text);

// Where a directory stands on a PATH: how many entries it has, and the
// (1-based) positions of those that name the directory.
struct Place {
    size_t entries = 0;
    std::vector<size_t> positions;
};
// On the user's PATH (its entries expanded when the value is expandable),
// and on this process's.
Place user_place(const UserPath &user, const std::string &directory);
Place process_place(const std::string &directory);
// "entry 2 of 14", or "not on it".
std::string where(const Place &place);

} // namespace kiv_tools
