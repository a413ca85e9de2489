// The command line of a child: the quoting that the C runtime's splitting
// rule undoes, and the stricter form that batch programs need, since cmd.exe
// re-parses what it is given. Portable, so that the rules are tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/base.h>

namespace zul::detail {

// A growable NUL-terminated byte buffer; false (with the error raised) when an
// append cannot be made.
struct CommandLine {
    char *data = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    CommandLine() = default;
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;
    ~CommandLine();
    bool append(const char *bytes, size_t len);
};

// Appends one argument so that the C runtime splits it back unchanged.
bool append_quoted(CommandLine &line, const char *text);

// The first word: the C runtime ends it at the next double quote or, outside
// quotes, at a space or tab, with no backslash escapes. False (raised) for a
// text holding a double quote.
bool append_first_word(CommandLine &line, const char *text);

// For a batch program: false (raised, nothing appended) for a text that
// cmd.exe would interpret even inside double quotes; else the text, in double
// quotes when it holds a byte cmd.exe treats specially outside them.
bool append_batch_word(CommandLine &line, const char *text);

// Whether a resolved program path names a batch file (.bat or .cmd, ASCII
// case-insensitive, trailing dots and spaces ignored).
bool is_batch_program(const uint16_t *path, size_t len);

} // namespace zul::detail
