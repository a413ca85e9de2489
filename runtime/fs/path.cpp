// The lexical path model: root classification, parsing, iteration,
// normalisation, building and the root queries. Never touches the file system.
#include <cstring>

#include <zul/memory.h>
#include <zul/path.h>

#include "core/internal.h"
#include "fs/path_internal.h"

namespace zul::detail::path {

// Puts the module name "zul.path" on the error, so callers pass only what differs between
// failures.
void raise(zul_code code, uint32_t reason, const char *operation, const char *message, uint32_t native) {
    raise_in("zul.path", code, reason, operation, message, nullptr, native);
}

// Folds the native style into Windows, so later code has just two styles to tell apart. out is
// written only when the result is true.
bool to_style(zul_path_style style, Style &out) {
    switch (style) {
    case ZUL_PATH_NATIVE:
    case ZUL_PATH_WINDOWS: out = Style::Windows; return true;
    case ZUL_PATH_POSIX: out = Style::Posix; return true;
    default: zul_raise_invalid_argument(); return false;
    }
}

bool check_text(zul_span text, const char *operation) {
    if (!text.data && text.len) {
        zul_raise_invalid_argument();
        return false;
    }
    // The length is tested first because an empty span may carry a null pointer, which memchr must
    // not be given.
    if (text.len && std::memchr(text.data, 0, text.len)) {
        raise(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, operation, kEmbeddedNull);
        return false;
    }
    return true;
}

// An empty span may have a null pointer, so a literal "" is copied in its place and the result is
// still an owned string.
char *copy_span(zul_span text) { return zul_strndup(text.len ? text.data : "", text.len); }

namespace {

// Cannot clash with a real result, since the offsets unc_tail returns are at most n.
constexpr size_t kNoTail = static_cast<size_t>(-1);

// Server, separators, share and the separators after it, from offset s; the
// server must not reach the end of the text and neither part may be empty.
size_t unc_tail(const char *p, size_t n, size_t s, Style st) {
    // For '\\srv\share\dir' with s = 2 the server ends at 5, the share runs from 6 to 11, and the
    // result is 12, the offset of 'dir'.
    size_t i = s;
    while (i < n && !is_sep(p[i], st)) ++i;
    if (i == s || i == n) return kNoTail;
    while (i < n && is_sep(p[i], st)) ++i;
    const size_t share = i;
    while (i < n && !is_sep(p[i], st)) ++i;
    if (i == share) return kNoTail;
    while (i < n && is_sep(p[i], st)) ++i;
    return i;
}

size_t sep_run(const char *p, size_t n, size_t i, Style st) {
    while (i < n && is_sep(p[i], st)) ++i;
    return i;
}

// Reads three bytes without a bound; classify checks n >= 8 before it passes p + 4.
bool spells_unc(const char *p) { return lower(p[0]) == 'u' && lower(p[1]) == 'n' && lower(p[2]) == 'c'; }

} // namespace

// Returns the kind and how many leading bytes form the root, including the separators that follow
// it. The order of the tests matters: '\\?\C:\x' also has the shape of a server '?' with a share
// 'C:', so the device prefix must be tried before UNC.
Root classify(const char *p, size_t n, Style st) {
    if (st == Style::Posix) {
        if (n == 0 || p[0] != '/') return {ZUL_PATH_RELATIVE, 0};
        return {ZUL_PATH_POSIX_ABSOLUTE, sep_run(p, n, 0, st)};
    }
    if (n >= 4 && is_sep(p[0], st) && is_sep(p[1], st) && (p[2] == '.' || p[2] == '?') && is_sep(p[3], st)) {
        // '\\?\UNC\srv\share\x' has a root of 18 bytes, up to the 'x'. If the server or share is
        // missing, as in '\\?\UNC\srv', control falls through and only the four-byte prefix is the
        // root.
        if (n >= 8 && p[2] == '?' && spells_unc(p + 4) && is_sep(p[7], st)) {
            const size_t end = unc_tail(p, n, 8, st);
            if (end != kNoTail) return {ZUL_PATH_DEVICE, end};
        }
        if (n >= 6 && is_letter(p[4]) && p[5] == ':') return {ZUL_PATH_DEVICE, sep_run(p, n, 6, st)};
        return {ZUL_PATH_DEVICE, 4};
    }
    if (n >= 2 && is_sep(p[0], st) && is_sep(p[1], st)) {
        const size_t end = unc_tail(p, n, 2, st);
        // Two separators without a full server and share, such as '\\srv', are not UNC. They fall
        // through to the rooted case below with a root of 2.
        if (end != kNoTail) return {ZUL_PATH_UNC, end};
    }
    if (n >= 2 && is_letter(p[0]) && p[1] == ':') {
        // The root of 'C:x' is the two bytes 'C:', while 'C:\x' has a root of 3. Without the
        // separator the path depends on the current directory of that drive.
        if (n == 2 || !is_sep(p[2], st)) return {ZUL_PATH_DRIVE_RELATIVE, 2};
        return {ZUL_PATH_DRIVE_ABSOLUTE, sep_run(p, n, 2, st)};
    }
    if (n >= 1 && is_sep(p[0], st)) return {ZUL_PATH_ROOTED, sep_run(p, n, 0, st)};
    return {ZUL_PATH_RELATIVE, 0};
}

// Copies the root, then appends one component at a time, using the output as a stack: '.' adds
// nothing and '..' cuts the last name off. 'a/./b/../c' in Windows style grows to 'a\b', shrinks
// to 'a' and ends as 'a\c'.
size_t normalize(const char *in, size_t n, Root root, Style st, char *out) {
    // A device path is kept byte for byte, so slashes, '.' and '..' inside it are not touched.
    if (root.kind == ZUL_PATH_DEVICE) {
        if (out != in) std::memmove(out, in, n);
        out[n] = '\0';
        return n;
    }
    const char sep = sep_char(st);
    size_t j = 0;
    for (size_t i = 0; i < root.len; ++i) {
        const char c = in[i];
        if (!is_sep(c, st)) {
            // Separator runs in the root shrink to one, except the leading pair of a UNC path:
            // '//srv//share/' becomes '\\srv\share\'. The j == 0 test also keeps out[j - 1] from
            // reading before the buffer.
            out[j++] = c;
        } else if ((root.kind == ZUL_PATH_UNC && i < 2) || j == 0 || out[j - 1] != sep) {
            out[j++] = sep;
        }
    }
    // The length of the written root. A '..' never cuts the output below this point.
    const size_t floor = j;
    const bool drive_relative = root.kind == ZUL_PATH_DRIVE_RELATIVE;
    // Without a fixed starting directory a leading '..' carries meaning and must stay. For the
    // other kinds it is dropped at the root, so 'C:\..\x' becomes 'C:\x'.
    const bool keeps_parents = root.kind == ZUL_PATH_RELATIVE || drive_relative;
    const bool guards_drive = root.kind == ZUL_PATH_RELATIVE && st == Style::Windows;

    size_t i = root.len;
    while (i < n) {
        while (i < n && is_sep(in[i], st)) ++i;
        if (i == n) break;
        const size_t start = i;
        while (i < n && !is_sep(in[i], st)) ++i;
        const size_t len = i - start;
        if (len == 1 && in[start] == '.') continue;
        if (len == 2 && in[start] == '.' && in[start + 1] == '.') {
            if (j > floor) {
                size_t last = j;
                while (last > floor && out[last - 1] != sep) --last;
                // A '..' that was kept cannot be cancelled by another one, so '..\..' keeps both.
                const bool last_is_parent = j - last == 2 && out[last] == '.' && out[last + 1] == '.';
                if (!last_is_parent) {
                    // Removes the name and the separator before it: 'a\b' goes from length 3 to 1.
                    // When the name is the first after the root, the root's own separator stays.
                    j = last > floor ? last - 1 : floor;
                    // The ".\" that guarded a drive-like name goes with it.
                    if (guards_drive && j == 1 && out[0] == '.') j = 0;
                    continue;
                }
            }
            if (!keeps_parents) continue;
        }
        // Only a separator that the input also had is written here, so the
        // output stays at or behind the input.
        // A relative path whose first name looks like a drive ('.\C:x')
        // keeps ".\" in front, or it would read as the drive-relative 'C:x'
        // and cleaning it again would change it. The input had at least two
        // bytes before that name, so the output still stays behind.
        if (guards_drive && j == 0 && len >= 2 && is_letter(in[start]) && in[start + 1] == ':') {
            out[j++] = '.';
            out[j++] = sep;
        }
        // The first name after a bare drive gets no separator, since 'C:x' would otherwise turn
        // into the absolute 'C:\x'.
        if (j > 0 && out[j - 1] != sep && !(drive_relative && j == floor)) out[j++] = sep;
        // When out equals in, source and target can overlap, so memcpy would not do here.
        std::memmove(out + j, in + start, len);
        j += len;
    }
    // Happens for empty input, and when the components cancel out as in 'a\..'. It is why the
    // buffer needs two bytes even for n = 0.
    if (j == 0) out[j++] = '.';
    out[j] = '\0';
    return j;
}

} // namespace zul::detail::path

using namespace zul::detail::path;

namespace {

// Expects checked text and a cleared *out, because the early returns leave the remaining fields as
// they are. For 'C:\dir\file.txt\' trimming gives end = 15, the name starts at 7 and the parent
// ends at 6, which is 'C:\dir'.
bool parse_checked(zul_span path, Style st, zul_path_parts *out) {
    const Root root = classify(path.data, path.len, st);
    const char *p = path.data;
    out->kind = root.kind;
    out->flags = kind_flags(root.kind);
    // Separators that belong to the root do not count, so 'C:\' does not get this flag.
    if (path.len > root.len && is_sep(p[path.len - 1], st)) out->flags |= ZUL_PATH_TRAILING_SEPARATOR;
    out->root = zul_span{p, root.len};

    size_t end = path.len;
    while (end > root.len && is_sep(p[end - 1], st)) --end;
    if (end == root.len) {
        // A path that is only a root is its own parent, with an empty name.
        out->parent = out->root;
        return true;
    }
    size_t name_start = end;
    while (name_start > root.len && !is_sep(p[name_start - 1], st)) --name_start;
    // Stopping at the root keeps its separator, so the parent of 'C:\x' is 'C:\' and not 'C:'.
    size_t parent_end = name_start;
    while (parent_end > root.len && is_sep(p[parent_end - 1], st)) --parent_end;

    out->parent = zul_span{p, parent_end};
    out->name = zul_span{p + name_start, end - name_start};
    const zul_span name = out->name;
    out->stem = name;
    // Without this exit '..' would be split into the stem '.' and the extension '.'.
    const bool dots =
        (name.len == 1 && name.data[0] == '.') || (name.len == 2 && name.data[0] == '.' && name.data[1] == '.');
    if (dots) return true;
    size_t dot = name.len;
    while (dot > 0 && name.data[dot - 1] != '.') --dot;
    // dot is one past the last '.', or 0 if there is none. A value of 1 means the only dot leads
    // the name, as in '.profile', which then is all stem. 'a.tar.gz' gives 6, so the stem is
    // 'a.tar' and the extension '.gz'.
    if (dot > 1) {
        out->stem = zul_span{name.data, dot - 1};
        out->extension = zul_span{name.data + dot - 1, name.len - (dot - 1)};
    }
    return true;
}

// The native parse of a NUL-terminated path, for the root queries.
bool native_parts(const char *path, zul_path_parts &parts) {
    if (!path) {
        zul_raise_invalid_argument();
        return false;
    }
    return zul_path_parse(zul_span_from_cstr(path), ZUL_PATH_NATIVE, &parts);
}

// Owns a zul_strbuf for the length of a scope.
struct BufGuard {
    zul_strbuf buf{};
    ~BufGuard() { zul_strbuf_release(&buf); }
};

constexpr zul_span text_of(const char *s, size_t n) { return zul_span{s, n}; }

} // namespace

extern "C" {

// The spans in the result point into path, so that text must outlive them. *out is cleared before
// style and text are checked, so a refused path leaves it empty.
bool zul_path_parse(zul_span path, zul_path_style style, zul_path_parts *out) {
    if (!out) {
        zul_raise_invalid_argument();
        return false;
    }
    *out = zul_path_parts{};
    Style st;
    if (!to_style(style, st) || !check_text(path, "parse")) return false;
    return parse_checked(path, st, out);
}

bool zul_path_iter_init(zul_path_iter *iter, zul_span path, zul_path_style style) {
    Style st;
    if (!iter) {
        zul_raise_invalid_argument();
        return false;
    }
    if (!to_style(style, st) || !check_text(path, "iterate")) return false;
    // The iterator keeps the caller's span and copies no text, so the text must stay alive and
    // unchanged while iterating.
    iter->path = path;
    iter->position = 0;
    iter->root_len = classify(path.data, path.len, st).len;
    iter->style = static_cast<uint32_t>(st);
    iter->marker = ZUL_PATH_ITER_MARKER;
    return true;
}

// False means either the end or an error, and only the error raises. In both cases a non-null out
// is left cleared.
bool zul_path_iter_next(zul_path_iter *iter, zul_path_component *out) {
    if (out) *out = zul_path_component{};
    if (!iter || !out) {
        zul_raise_invalid_argument();
        return false;
    }
    const zul_span path = iter->path;
    // Refuses an iterator that was not initialised or whose fields no longer fit together, before
    // position and root_len are used as offsets into the text.
    if (iter->marker != ZUL_PATH_ITER_MARKER || (!path.data && path.len) || iter->position > path.len ||
        iter->root_len > path.len || (iter->style != ZUL_PATH_POSIX && iter->style != ZUL_PATH_WINDOWS)) {
        zul_raise_state();
        return false;
    }
    const Style st = static_cast<Style>(iter->style);
    // The whole root comes out as one component. Moving position past it makes this condition
    // false from then on.
    if (iter->position == 0 && iter->root_len > 0) {
        out->text = text_of(path.data, iter->root_len);
        out->kind = ZUL_PATH_COMPONENT_ROOT;
        iter->position = iter->root_len;
        return true;
    }
    size_t i = iter->position;
    while (i < path.len && is_sep(path.data[i], st)) ++i;
    if (i == path.len) {
        // Parking at the end makes further calls return false again.
        iter->position = i;
        return false;
    }
    const size_t start = i;
    while (i < path.len && !is_sep(path.data[i], st)) ++i;
    const size_t len = i - start;
    const char *p = path.data + start;
    out->text = text_of(p, len);
    if (len == 1 && p[0] == '.')
        out->kind = ZUL_PATH_COMPONENT_CURRENT;
    else if (len == 2 && p[0] == '.' && p[1] == '.')
        out->kind = ZUL_PATH_COMPONENT_PARENT;
    else
        out->kind = ZUL_PATH_COMPONENT_NORMAL;
    iter->position = i;
    return true;
}

char *zul_path_clean(zul_span path, zul_path_style style) {
    Style st;
    if (!to_style(style, st) || !check_text(path, "clean")) return nullptr;
    // At this length the + 1 for the terminator would wrap to zero.
    if (path.len == SIZE_MAX) {
        zul_raise_size_overflow();
        return nullptr;
    }
    auto *out = static_cast<char *>(zul_malloc((path.len ? path.len : 1) + 1));
    if (!out) return nullptr;
    normalize(path.data, path.len, classify(path.data, path.len, st), st, out);
    return out;
}

// Joins the parts as raw text in one buffer and normalises once at the end, so a '..' in a later
// part can cancel a name from an earlier one. The caller owns the result.
char *zul_path_build(const zul_span *parts, size_t count, zul_path_style style) {
    Style st;
    if (!to_style(style, st)) return nullptr;
    if (!parts && count) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    // Frees the buffer on the nullptr returns inside the loop.
    BufGuard guard;
    zul_strbuf &buf = guard.buf;
    const char sep = sep_char(st);
    for (size_t k = 0; k < count; ++k) {
        const zul_span part = parts[k];
        if (!check_text(part, "build")) return nullptr;
        if (part.len == 0) continue;
        const Root root = classify(part.data, part.len, st);
        bool ok = true;
        if (root.len > 0) {
            const Root held = buf.len ? classify(buf.data, buf.len, st) : Root{ZUL_PATH_RELATIVE, 0};
            // The >= relies on the numeric order of zul_path_kind, so reordering that enum changes
            // which bases are kept.
            const bool keeps_base = st == Style::Windows && root.kind == ZUL_PATH_ROOTED && buf.len > 0 &&
                                    held.kind >= ZUL_PATH_DRIVE_RELATIVE;
            if (keeps_base) {
                // A rooted part such as '\x' stays on the drive, share or
                // device of what came before.
                ok = zul_strbuf_set_len(&buf, held.len);
                if (ok && buf.len && !is_sep(buf.data[buf.len - 1], Style::Windows))
                    ok = zul_strbuf_append_byte(&buf, '\\');
                if (ok) ok = zul_strbuf_append(&buf, text_of(part.data + root.len, part.len - root.len));
            } else {
                // Any other part with a root starts over. That includes a drive-relative one:
                // 'C:\a' then 'C:b' gives 'C:b'.
                ok = zul_strbuf_set_len(&buf, 0) && zul_strbuf_append(&buf, part);
            }
        } else {
            // 'C:' then 'x' is 'C:x', the x of the current directory of C:.
            const bool bare_drive =
                st == Style::Windows && buf.len == 2 && is_letter(buf.data[0]) && buf.data[1] == ':';
            if (buf.len && !is_sep(buf.data[buf.len - 1], st) && !bare_drive) ok = zul_strbuf_append_byte(&buf, sep);
            if (ok) ok = zul_strbuf_append(&buf, part);
        }
        if (!ok) return nullptr;
    }
    // With no parts, or only empty ones, the result is '.'.
    if (buf.len == 0) return zul_path_clean(text_of("", 0), style);
    const size_t n = static_cast<size_t>(buf.len);
    const size_t len = normalize(buf.data, n, classify(buf.data, n, st), st, buf.data);
    // normalize wrote straight into the storage, so the buffer must be told the new, possibly
    // shorter length before it is handed over.
    buf.len = len;
    return zul_strbuf_take(&buf);
}

// 'C:x' and '\x' are not absolute, since both still depend on a current drive or directory. A null
// path raises and also gives false.
bool zul_path_is_absolute(const char *path) {
    zul_path_parts parts;
    return native_parts(path, parts) && (parts.flags & ZUL_PATH_ABSOLUTE);
}

// Wider than the absolute test: 'C:x' and '\x' count here as well.
bool zul_path_has_root(const char *path) {
    zul_path_parts parts;
    return native_parts(path, parts) && (parts.flags & ZUL_PATH_HAS_ROOT);
}

// True for 'C:\' but false for 'C:' and '\', which have no name either but are not absolute.
bool zul_path_is_root(const char *path) {
    zul_path_parts parts;
    return native_parts(path, parts) && (parts.flags & ZUL_PATH_ABSOLUTE) && parts.name.len == 0;
}

char zul_path_separator(void) { return '\\'; }
char zul_path_list_separator(void) { return ';'; }

} // extern "C"
