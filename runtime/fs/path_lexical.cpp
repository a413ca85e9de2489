// Path operations on NUL-terminated text that need no file system: parts as
// owned strings, joining, replacing name or extension, the relative path
// between two locations and the safe-relative test.
#include <cstring>

#include <zul/memory.h>
#include <zul/path.h>

#include "core/internal.h"
#include "fs/path_internal.h"

using namespace zul::detail::path;

namespace {

enum class Part { Parent, Name, Stem, Extension };

// The parsed spans point into path, so the chosen one is copied and the caller owns the copy. A
// part the path lacks comes back as "", while nullptr means failure.
char *part_of(const char *path, Part which) {
    if (!path) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    zul_path_parts parts;
    if (!zul_path_parse(zul_span_from_cstr(path), ZUL_PATH_NATIVE, &parts)) return nullptr;
    switch (which) {
    case Part::Parent: return copy_span(parts.parent);
    case Part::Name: return copy_span(parts.name);
    case Part::Stem: return copy_span(parts.stem);
    case Part::Extension: return copy_span(parts.extension);
    }
    return nullptr;
}

// Folds ASCII letters only; other bytes, such as those of UTF-8 sequences, must match exactly.
bool same_letter(char a, char b, Style st) { return st == Style::Windows ? lower(a) == lower(b) : a == b; }

bool same_text(zul_span a, zul_span b, Style st) {
    if (a.len != b.len) return false;
    for (size_t i = 0; i < a.len; ++i)
        if (!same_letter(a.data[i], b.data[i], st)) return false;
    return true;
}

// Treats the two Windows separators as equal. This matters for device roots, which cleaning leaves
// with the slashes they came with.
bool same_root(zul_span a, zul_span b, Style st) {
    if (a.len != b.len) return false;
    for (size_t i = 0; i < a.len; ++i) {
        const bool sa = is_sep(a.data[i], st), sb = is_sep(b.data[i], st);
        if (sa != sb || (!sa && !same_letter(a.data[i], b.data[i], st))) return false;
    }
    return true;
}

bool is_parent(zul_span c) { return c.len == 2 && c.data[0] == '.' && c.data[1] == '.'; }

// The components after the root of a cleaned path. A clean relative path is
// "." only when it has no components at all.
struct Components {
    zul_path_iter iter{};
    zul_span pending{};
    bool has_pending = false;

    bool start(zul_span path, Style st, bool dot_is_empty) {
        // Hides the '.' of an empty clean path. Otherwise it would count as a name, and going from
        // '.' to 'a' would give '..\a' instead of 'a'.
        if (dot_is_empty) path.len = 0;
        if (!zul_path_iter_init(&iter, path, static_cast<zul_path_style>(st))) return false;
        // Loads the first component, so has_pending and pending can be read right after start.
        advance();
        return true;
    }
    // Moves to the next component after the root; an iterator set up by
    // start cannot break, so the end is the only way out.
    void advance() {
        zul_path_component c;
        has_pending = false;
        while (zul_path_iter_next(&iter, &c)) {
            if (c.kind == ZUL_PATH_COMPONENT_ROOT) continue;
            pending = c.text;
            has_pending = true;
            return;
        }
    }
};

// Counts how many levels a cleaned path climbs before its first name: '..\..\a' gives 2. Cleaning
// leaves '..' only at the front, so the count can stop at the first other component.
size_t leading_parents(zul_span path, Style st, bool dot_is_empty) {
    Components c;
    size_t count = 0;
    if (!c.start(path, st, dot_is_empty)) return 0;
    while (c.has_pending && is_parent(c.pending)) {
        ++count;
        c.advance();
    }
    return count;
}

bool is_dot(const char *s) { return s[0] == '.' && s[1] == '\0'; }

constexpr bool is_digit_1_9(char c) { return c >= '1' && c <= '9'; }

// Only p is lowered, so word must already be lower case.
bool equals_lower(const char *p, size_t n, zul_span word) {
    if (word.len != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(p[i]) != word.data[i]) return false;
    return true;
}

// Must stay lower case for equals_lower, and a name longer than seven bytes would also need the
// length limit in reserved_component raised.
constexpr zul_span kDevices[] = {{"con", 3}, {"prn", 3}, {"aux", 3}, {"nul", 3}, {"conin$", 6}, {"conout$", 7}};

// Whether a Windows component names a device or a stream.
bool reserved_component(zul_span c) {
    // A colon also catches a drive-like name behind '.\', as in '.\C:x', where the iterator
    // reports no root.
    if (std::memchr(c.data, ':', c.len)) return true;
    const char *dot = static_cast<const char *>(std::memchr(c.data, '.', c.len));
    // Only the text before the first dot counts, without its trailing spaces: 'nul.txt' and 'con
    // .txt' are reduced to 'nul' and 'con'.
    size_t n = dot ? static_cast<size_t>(dot - c.data) : c.len;
    while (n > 0 && c.data[n - 1] == ' ') --n;
    // Three and seven are the shortest and longest names matched below. The lower limit also makes
    // the three-byte comparisons valid.
    if (n < 3 || n > 7) return false;
    const char *p = c.data;
    // Every device name starts with one of these letters.
    const char first = lower(p[0]);
    if (first != 'c' && first != 'p' && first != 'a' && first != 'n' && first != 'l') return false;
    for (const zul_span &word : kDevices)
        if (equals_lower(p, n, word)) return true;
    // Looks at the first three bytes only; the length then decides. 'com1' is reserved, while
    // 'com', 'com0' and 'com10' are not.
    const bool com_or_lpt = equals_lower(p, 3, {"com", 3}) || equals_lower(p, 3, {"lpt", 3});
    if (!com_or_lpt) return false;
    if (n == 4) return is_digit_1_9(p[3]);
    // Superscript one, two and three in UTF-8: Windows treats them as digits.
    if (n == 5) {
        // The cast is needed because char may be signed, and then the byte would compare as a
        // negative number.
        const auto b = static_cast<unsigned char>(p[4]);
        return static_cast<unsigned char>(p[3]) == 0xC2 && (b == 0xB9 || b == 0xB2 || b == 0xB3);
    }
    return false;
}

} // namespace

extern "C" {

char *zul_path_parent(const char *path) { return part_of(path, Part::Parent); }
char *zul_path_name(const char *path) { return part_of(path, Part::Name); }
char *zul_path_stem(const char *path) { return part_of(path, Part::Stem); }
char *zul_path_extension(const char *path) { return part_of(path, Part::Extension); }

// Follows the rules of zul_path_build: the result is cleaned, so 'a' and '..\b' give 'b', and a
// path with its own drive replaces base.
char *zul_path_join(const char *base, const char *path) {
    if (!base || !path) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    const zul_span parts[2] = {zul_span_from_cstr(base), zul_span_from_cstr(path)};
    return zul_path_build(parts, 2, ZUL_PATH_NATIVE);
}

// The name is an ordinary second part for zul_path_build, so separators or '..' in it take effect.
// The parent of a bare 'f' is empty and is skipped, which leaves just the new name.
char *zul_path_with_name(const char *path, const char *name) {
    if (!path || !name) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    zul_path_parts parts;
    if (!zul_path_parse(zul_span_from_cstr(path), ZUL_PATH_NATIVE, &parts)) return nullptr;
    const zul_span both[2] = {parts.parent, zul_span_from_cstr(name)};
    return zul_path_build(both, 2, ZUL_PATH_NATIVE);
}

// Keeps the text up to the end of the stem as written, without cleaning it. 'a/b.txt' with 'md'
// has head = 3 and dot = 1 and gives 'a/b.md'. An empty extension removes the old one, and
// separators after the name are dropped.
char *zul_path_with_ext(const char *path, const char *extension) {
    if (!path || !extension) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    zul_path_parts parts;
    if (!zul_path_parse(zul_span_from_cstr(path), ZUL_PATH_NATIVE, &parts)) return nullptr;
    if (!parts.name.len) {
        raise(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "with-ext", "path has no final name");
        return nullptr;
    }
    const size_t ext_len = std::strlen(extension);
    if (std::strpbrk(extension, "/\\")) {
        raise(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "with-ext", "extension contains a path separator");
        return nullptr;
    }
    // Works as an offset because the stem span points into path itself.
    const size_t head = static_cast<size_t>(parts.stem.data + parts.stem.len - path);
    const size_t dot = ext_len && extension[0] != '.' ? 1 : 0;
    // Subtracting from SIZE_MAX keeps the check itself from overflowing, as adding the lengths
    // first could.
    if (ext_len > SIZE_MAX - head - dot - 1) {
        zul_raise_size_overflow();
        return nullptr;
    }
    auto *out = static_cast<char *>(zul_malloc(head + dot + ext_len + 1));
    if (!out) return nullptr;
    std::memcpy(out, path, head);
    if (dot) out[head] = '.';
    // The extra byte copies the terminator, which is all that is written for an empty extension.
    std::memcpy(out + head + dot, extension, ext_len + 1);
    return out;
}

// Walks the text as given, without cleaning it, and tracks how deep below the start it is.
// 'a\..\b' passes, while 'a\..\..\b' fails at the second '..'.
bool zul_path_is_safe_relative(zul_span path, zul_path_style style) {
    zul_path_iter iter;
    if (!zul_path_iter_init(&iter, path, style)) return false;
    // Comes after the init call, so a bad style still raises, while an empty path is just answered
    // with false.
    if (path.len == 0) return false;
    const bool windows = iter.style == ZUL_PATH_WINDOWS;
    uint64_t depth = 0;
    zul_path_component c;
    while (zul_path_iter_next(&iter, &c)) {
        switch (c.kind) {
        // Refuses drive-relative and rooted paths too, since 'C:x' and '\x' also begin with a root
        // component.
        case ZUL_PATH_COMPONENT_ROOT: return false;
        case ZUL_PATH_COMPONENT_CURRENT: break;
        case ZUL_PATH_COMPONENT_PARENT:
            // Tested at each step and not on the final depth, because '..\a' ends level with the
            // start but leaves it on the way.
            if (depth == 0) return false;
            --depth;
            break;
        default:
            // The device and stream names apply to the Windows style only; in POSIX style 'nul' or
            // 'a:b' is an ordinary name.
            if (windows && reserved_component(c.text)) return false;
            ++depth;
            break;
        }
    }
    return true;
}

// Cleans both paths, skips the components they share, then writes one '..' for each base component
// left and appends the rest of the target. From 'C:\a\b' to 'C:\a\c\d' gives '..\c\d'.
char *zul_path_relative_lexical(zul_span base, zul_span target, zul_path_style style) {
    Style st;
    if (!to_style(style, st) || !check_text(base, "relative") || !check_text(target, "relative")) return nullptr;
    // The spans used below point into these two strings, so both must live until the result is
    // built.
    zul::Owned<char> b, t;
    b.reset(zul_path_clean(base, style));
    if (!b.get()) return nullptr;
    t.reset(zul_path_clean(target, style));
    if (!t.get()) return nullptr;
    zul_path_parts bp, tp;
    const zul_span bs = zul_span_from_cstr(b.get()), ts = zul_span_from_cstr(t.get());
    if (!zul_path_parse(bs, style, &bp) || !zul_path_parse(ts, style, &tp)) return nullptr;
    // Comes before the device test, so two device paths with different roots report the roots and
    // not the unsupported kind.
    if (bp.kind != tp.kind || !same_root(bp.root, tp.root, st)) {
        raise(ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE, "relative", "paths have different roots");
        return nullptr;
    }
    if (bp.kind == ZUL_PATH_DEVICE) {
        raise(ZUL_UNSUPPORTED, ZUL_PATH_R_RELATIVE, "relative",
              "device namespace paths do not have ordinary relative semantics");
        return nullptr;
    }
    const bool relative = bp.kind == ZUL_PATH_RELATIVE;
    const bool base_empty = relative && is_dot(b.get()), target_empty = relative && is_dot(t.get());
    if (relative || bp.kind == ZUL_PATH_DRIVE_RELATIVE) {
        // Climbing above the start of the base means passing a directory
        // whose name the base does not say, so the target cannot come back.
        if (leading_parents(ts, st, target_empty) < leading_parents(bs, st, base_empty)) {
            raise(ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE, "relative",
                  "target cannot be expressed from an unresolved parent base");
            return nullptr;
        }
    }
    Components bc, tc;
    if (!bc.start(bs, st, base_empty) || !tc.start(ts, st, target_empty)) return nullptr;
    // The check above ensures that leading '..' of the base are all matched here, so what is left
    // of the base is names, and one '..' undoes each.
    while (bc.has_pending && tc.has_pending && same_text(bc.pending, tc.pending, st)) {
        bc.advance();
        tc.advance();
    }
    zul_strbuf out;
    zul_strbuf_init(&out);
    const char sep = sep_char(st);
    bool ok = true;
    for (; ok && bc.has_pending; bc.advance()) {
        if (out.len) ok = zul_strbuf_append_byte(&out, sep);
        if (ok) ok = zul_strbuf_append(&out, zul_span{"..", 2});
    }
    for (; ok && tc.has_pending; tc.advance()) {
        if (out.len) ok = zul_strbuf_append_byte(&out, sep);
        if (ok) ok = zul_strbuf_append(&out, tc.pending);
    }
    // Equal paths leave nothing to write, and the answer is '.' instead of an empty string.
    if (ok && out.len == 0) ok = zul_strbuf_append_byte(&out, '.');
    if (!ok) {
        // This buffer has no guard, so the failure path must free it by hand.
        zul_strbuf_release(&out);
        return nullptr;
    }
    return zul_strbuf_take(&out);
}

} // extern "C"
