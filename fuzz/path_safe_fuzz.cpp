// The safe-relative test: whatever it calls safe cleans to a relative path
// with no "..", no root, no ":" and no reserved device name in any component.
#include <cstdint>
#include <cstring>
#include <string>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

namespace {

// Asks zul_path_is_safe_relative about fuzzed text, with the style taken from the low bit of the
// first byte, and puts each yes to the test. An accepted path is cleaned, parsed and walked
// component by component, then joined in its raw form to a fixed base. A refused path ends the run
// once the error state has been compared with the presence of a NUL byte.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) __builtin_trap();                                                                                 \
    } while (0)

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay as they are.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The device names Windows reserves in every directory, with or without an
// extension and trailing spaces.
bool reserved(const std::string &component) {
    // Cutting at the first dot and then dropping trailing spaces turns "NUL.tar.gz" into "nul" and
    // "con .txt" into "con". Without a dot the whole component is kept.
    std::string base = lower(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (const char *name : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (base == name) return true;
    for (const char *prefix : {"com", "lpt"}) {
        if (base.rfind(prefix, 0) != 0) continue;
        // What follows the three letters must be exactly one port digit: "com1" matches, while
        // "com0" and "com10" do not.
        const std::string rest = base.substr(3);
        if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
        if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const zul_path_style style = (data[0] & 1) ? ZUL_PATH_POSIX : ZUL_PATH_WINDOWS;
    const std::string path(reinterpret_cast<const char *>(data) + 1, size - 1);
    const bool safe = zul_path_is_safe_relative(zul_span{path.data(), path.size()}, style);
    const bool failed = zul_last_error() != nullptr;
    // A plain refusal sets no error; only a NUL byte in the text may do so.
    CHECK(failed == (path.find('\0') != std::string::npos));
    zul_clear_error();
    if (!safe) return 0;
    CHECK(!path.empty());

    char *cleaned = zul_path_clean(zul_span{path.data(), path.size()}, style);
    CHECK(cleaned != nullptr);
    const std::string once(cleaned);
    zul_free(cleaned);
    zul_path_parts parts;
    CHECK(zul_path_parse(zul_span{once.data(), once.size()}, style, &parts));
    CHECK(parts.kind == ZUL_PATH_RELATIVE && parts.root.len == 0);
    const char sep = style == ZUL_PATH_WINDOWS ? '\\' : '/';
    size_t start = 0;
    // The end is included so that an empty last component is visited too. For "a/b" start takes
    // the values 0 and 2, then 4 ends the loop.
    while (start <= once.size()) {
        size_t end = once.find(sep, start);
        if (end == std::string::npos) end = once.size();
        const std::string component = once.substr(start, end - start);
        CHECK(component != "..");
        if (style == ZUL_PATH_WINDOWS) {
            // On Windows a colon can introduce a drive or a named stream, so none may remain.
            CHECK(component.find(':') == std::string::npos);
            CHECK(component.find('/') == std::string::npos);
            CHECK(!reserved(component));
        }
        start = end + 1;
    }
    // Joined to a base, a safe path stays below it.
    const char *base = style == ZUL_PATH_WINDOWS ? "C:\\home" : "/home";
    // The original text is joined, not the cleaned one, so the build itself has to keep it below
    // the base.
    const zul_span both[2] = {{base, std::strlen(base)}, {path.data(), path.size()}};
    char *joined = zul_path_build(both, 2, style);
    CHECK(joined != nullptr);
    CHECK(std::strncmp(joined, base, std::strlen(base)) == 0);
    const char after = joined[std::strlen(base)];
    // The prefix comparison alone would also accept "/homework" for the base "/home"; the byte
    // after the base must end the path or be a separator.
    CHECK(after == '\0' || after == sep);
    zul_free(joined);
    return 0;
}
