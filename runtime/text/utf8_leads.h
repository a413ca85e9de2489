// What a byte of 0x80 and above says as the first of a UTF-8 sequence: one
// table for the converter and the JSON reader, which check sequences by the
// same rules.
#pragma once

#include <cstdint>

namespace zul::detail::utf8 {

// What a byte of 0x80 and above says as the first of a sequence: the
// sequence's length (0 when the byte cannot begin one: a continuation byte,
// C0, C1, F5 and above) and the range of the byte after it, which is
// narrower than 80 to BF after E0 (no overlong forms), ED (no surrogates),
// F0 (no overlong forms) and F4 (nothing above U+10FFFF). The bytes after the
// second are 80 to BF. These ranges admit exactly the well-formed sequences,
// so a check that stops early lands on the end of the maximal ill-formed
// subpart. An ASCII byte is a sequence of its own, which every reader takes
// before it looks here: the table starts at 0x80.
struct Lead {
    uint8_t length, lo, hi;
};

inline constexpr struct Leads {
    Lead lead[128];
} kLeads = [] {
    Leads t{};
    for (int c = 0x80; c < 0x100; ++c) {
        Lead l{0, 0x80, 0xBF};
        if (c >= 0xC2 && c <= 0xDF)
            l.length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            l.length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            l.length = 4;
        if (c == 0xE0) l.lo = 0xA0;
        if (c == 0xED) l.hi = 0x9F;
        if (c == 0xF0) l.lo = 0x90;
        if (c == 0xF4) l.hi = 0x8F;
        t.lead[c - 0x80] = l;
    }
    return t;
}();

// The entry of a byte of 0x80 and above.
inline const Lead &lead_of(uint8_t c) { return kLeads.lead[c - 0x80]; }

} // namespace zul::detail::utf8
