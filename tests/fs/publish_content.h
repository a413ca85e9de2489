// The contents that the publish-under-kill test writes and checks: each
// generation is a header naming its number and length followed by bytes that
// depend on both, so any mix of two generations or any cut is detected.
#pragma once

#include <cstdio>
#include <string>

namespace zul_test {

inline std::string publish_content(unsigned generation) {
    const size_t length = 48 * 1024 + (generation % 7) * 4099;
    char header[40];
    std::snprintf(header, sizeof header, "generation=%010u length=%010zu\n", generation, length);
    std::string text(header);
    text.reserve(length);
    for (size_t i = text.size(); i < length; ++i) text.push_back(static_cast<char>((i * 31 + generation) & 0xff));
    return text;
}

// The generation that the text spells out whole, or -1.
inline long long publish_generation(const std::string &text) {
    unsigned generation = 0;
    size_t length = 0;
    if (std::sscanf(text.c_str(), "generation=%10u length=%10zu\n", &generation, &length) != 2) return -1;
    return text == publish_content(generation) ? static_cast<long long>(generation) : -1;
}

} // namespace zul_test
