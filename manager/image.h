// What a program file's PE header says about it: the subsystem Windows
// starts it in (a windowed program gets no console, and shells do not wait
// for it) and whether it carries an Authenticode signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "problem.h"

namespace kiv_tools {

inline constexpr uint16_t kWindowedSubsystem = 2;
inline constexpr uint16_t kConsoleSubsystem = 3;

struct ImageHeader {
    uint16_t subsystem = 0;    // 2 windowed, 3 console
    bool signed_image = false; // its certificate table is not empty
};

// Reads the header from the first bytes of a file; false when they are no
// PE image (or too few to tell).
bool parse_image_header(const unsigned char *bytes, size_t size, ImageHeader &header);

// The same for a file, reading only its first bytes.
Problem read_image_header(const std::string &path, ImageHeader &header);

} // namespace kiv_tools
