// Helpers shared by the path sources: styles, root classification, the
// normalisation core and the module's one raise function.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/errors.h>
#include <zul/path.h>

namespace zul::detail::path {

enum class Style : uint32_t { Posix = ZUL_PATH_POSIX, Windows = ZUL_PATH_WINDOWS };

inline constexpr const char *kEmbeddedNull = "path contains an embedded null byte";

// Every error of the path module is raised here.
void raise(zul_code code, uint32_t reason, const char *operation, const char *message, uint32_t native = 0);

// A failed Windows call: the code comes from the native code.
inline void raise_native(const char *operation, uint32_t native, const char *message) {
    raise(zul_native_to_code(native), ZUL_PATH_R_SYSTEM, operation, message, native);
}

// Maps the public style to the two real ones; raises invalid-argument.
bool to_style(zul_path_style style, Style &out);

constexpr bool is_sep(char c, Style s) { return c == '/' || (s == Style::Windows && c == '\\'); }
constexpr char sep_char(Style s) { return s == Style::Windows ? '\\' : '/'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A span is taken when its pointer is set or it is empty; a refused span
// raises invalid-argument. A zero byte inside raises the module's error under
// the operation given.
bool check_text(zul_span text, const char *operation);

struct Root {
    zul_path_kind kind;
    size_t len;
};

Root classify(const char *p, size_t n, Style s);

constexpr uint32_t kind_flags(zul_path_kind kind) {
    switch (kind) {
    case ZUL_PATH_RELATIVE: return 0;
    case ZUL_PATH_ROOTED:
    case ZUL_PATH_DRIVE_RELATIVE: return ZUL_PATH_HAS_ROOT;
    default: return ZUL_PATH_HAS_ROOT | ZUL_PATH_ABSOLUTE;
    }
}

// Normalises in[0..n) into out and terminates it; returns the length
// written. out may equal in: the output never runs ahead of the input. out
// must hold max(n, 1) + 1 bytes.
size_t normalize(const char *in, size_t n, Root root, Style s, char *out);

// An owned copy of a span ("" for an empty one).
char *copy_span(zul_span text);

} // namespace zul::detail::path
