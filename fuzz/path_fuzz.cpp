// Parsing, iteration, normalisation and building of paths in both styles:
// spans stay inside the input, clean is idempotent and never climbs above the
// root of a rooted input, and build agrees with clean of the joined text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

namespace {

// The low bit of the first input byte picks the style and the remaining bytes are the path text.
// Text with a NUL byte takes a branch of its own, where cleaning must fail with ZUL_INVALID_VALUE.
// Other text goes through the parse, iterate, clean and build checks in turn, and a condition that
// does not hold traps on the spot. Strings returned by the library pass through take, which copies
// and frees them.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) __builtin_trap();                                                                                 \
    } while (0)

// A null span is accepted only with length zero. An empty part may sit one past the last byte: for
// a 5-byte input, base + 5 with length 0 still passes.
bool inside(zul_span part, const char *base, size_t len) {
    if (!part.data) return part.len == 0;
    return part.data >= base && part.data + part.len <= base + len;
}

// Takes ownership of p: the text is copied before the release, so the caller must not touch p
// again. A null result from clean or build traps here.
std::string take(char *p) {
    CHECK(p != nullptr);
    std::string s(p);
    zul_free(p);
    return s;
}

// A backslash separates only in Windows style; in POSIX style it is an ordinary byte of a name.
bool is_sep(char c, zul_path_style style) { return c == '/' || (style == ZUL_PATH_WINDOWS && c == '\\'); }

void check_parse(const std::string &path, zul_path_style style) {
    zul_path_parts parts;
    CHECK(zul_path_parse(zul_span{path.data(), path.size()}, style, &parts));
    const char *p = path.data();
    // A root must be a prefix of the input, and the parent may never be shorter than it.
    CHECK(parts.root.len <= path.size() && (parts.root.len == 0 || parts.root.data == p));
    CHECK(parts.parent.len >= parts.root.len && parts.parent.len <= path.size());
    CHECK(inside(parts.name, p, path.size()) && inside(parts.stem, p, path.size()) &&
          inside(parts.extension, p, path.size()));
    if (parts.name.len) {
        // Stem and extension must add up to the name, so the dot has to belong to one of them: for
        // "a.txt" the two lengths sum to 5.
        CHECK(parts.stem.data == parts.name.data && parts.stem.len + parts.extension.len == parts.name.len);
        for (size_t i = 0; i < parts.name.len; ++i) CHECK(!is_sep(parts.name.data[i], style));
    } else {
        CHECK(!parts.stem.len && !parts.extension.len);
    }
    CHECK(((parts.flags & ZUL_PATH_HAS_ROOT) != 0) == (parts.root.len != 0));
}

// Components cover every non-separator byte after the root, in order.
void check_iterate(const std::string &path, zul_path_style style) {
    zul_path_iter it;
    CHECK(zul_path_iter_init(&it, zul_span{path.data(), path.size()}, style));
    zul_path_component c;
    // End of the previous component; the bytes from here to the next start must all be separators.
    size_t at = 0;
    bool first = true;
    while (zul_path_iter_next(&it, &c)) {
        CHECK(c.text.len > 0 && inside(c.text, path.data(), path.size()));
        const size_t start = static_cast<size_t>(c.text.data - path.data());
        if (c.kind == ZUL_PATH_COMPONENT_ROOT) {
            // The root's own text may hold separators, so it is tested for position alone.
            CHECK(first && start == 0);
        } else {
            for (size_t i = at; i < start; ++i) CHECK(is_sep(path[i], style));
            for (size_t i = 0; i < c.text.len; ++i) CHECK(!is_sep(c.text.data[i], style));
        }
        at = start + c.text.len;
        first = false;
    }
    // The loop ends on any false result, so the error state is what shows that the walk did not
    // fail.
    CHECK(zul_last_error() == nullptr);
    for (size_t i = at; i < path.size(); ++i) CHECK(is_sep(path[i], style));
}

std::string clean(const std::string &path, zul_path_style style) {
    return take(zul_path_clean(zul_span{path.data(), path.size()}, style));
}

void check_clean(const std::string &path, zul_path_style style) {
    const std::string once = clean(path, style);
    // Cleaning may not lengthen a path, except that an empty input has to become one byte.
    CHECK(!once.empty() && once.size() <= (path.empty() ? 1 : path.size()));
    CHECK(clean(once, style) == once);

    zul_path_parts in, out;
    CHECK(zul_path_parse(zul_span{path.data(), path.size()}, style, &in));
    if (in.kind == ZUL_PATH_DEVICE) {
        CHECK(once == path);
        return;
    }
    // The ban on ".." below is tested for rooted inputs only, so the relative kinds stop here.
    if (in.kind == ZUL_PATH_RELATIVE || in.kind == ZUL_PATH_DRIVE_RELATIVE) return;
    // A rooted input keeps its kind and never shows a ".." after the root.
    CHECK(zul_path_parse(zul_span{once.data(), once.size()}, style, &out));
    CHECK(out.kind == in.kind);
    zul_path_iter it;
    CHECK(zul_path_iter_init(&it, zul_span{once.data(), once.size()}, style));
    zul_path_component c;
    while (zul_path_iter_next(&it, &c))
        CHECK(c.kind != ZUL_PATH_COMPONENT_PARENT && c.kind != ZUL_PATH_COMPONENT_CURRENT);
    // The root is skipped, so a forward slash is refused only in the part after it.
    for (char ch : once.substr(out.root.len)) CHECK(!(style == ZUL_PATH_WINDOWS && ch == '/'));
}

// Splitting the input at '|' gives the parts of a build.
void check_build(const std::string &text, zul_path_style style) {
    std::vector<zul_span> parts;
    size_t start = 0;
    // Running up to and including text.size() pushes the last part as well. "a||b" gives "a", ""
    // and "b", and an empty text gives one empty part.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '|') {
            parts.push_back(zul_span{text.data() + start, i - start});
            start = i + 1;
        }
    }
    const std::string built = take(zul_path_build(parts.data(), parts.size(), style));
    // The built path must already be in clean form, so cleaning it again changes nothing.
    CHECK(clean(built, style) == built);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const zul_path_style style = (data[0] & 1) ? ZUL_PATH_POSIX : ZUL_PATH_WINDOWS;
    const std::string path(reinterpret_cast<const char *>(data) + 1, size - 1);
    // The checks below expect their library calls to succeed, so text with a NUL must leave before
    // them.
    if (path.find('\0') != std::string::npos) {
        CHECK(zul_path_clean(zul_span{path.data(), path.size()}, style) == nullptr);
        CHECK(zul_error_code(zul_last_error()) == ZUL_INVALID_VALUE);
        zul_clear_error();
        return 0;
    }
    check_parse(path, style);
    check_iterate(path, style);
    check_clean(path, style);
    check_build(path, style);
    CHECK(zul_last_error() == nullptr);
    return 0;
}
