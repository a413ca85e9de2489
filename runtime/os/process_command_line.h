// The command line of a child: the quoting that the C runtime's splitting
// rule undoes, the stricter form that batch programs need, since cmd.exe
// re-parses what it is given, and a caller's own words passed on untouched.
// Portable, so that the rules are tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zul/base.h>
#include <zul/process.h>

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
// The same, always within double quotes: a name that the next text is glued
// to ends at its closing quote for msvcrt.dll and CommandLineToArgvW.
bool append_first_word_quoted(CommandLine &line, const char *text);

// For a batch program: false (raised, nothing appended) for a text that
// cmd.exe would interpret even inside double quotes; else the text, in double
// quotes when it holds a byte cmd.exe treats specially outside them.
bool append_batch_word(CommandLine &line, const char *text);

// Whether a resolved program path names a batch file (.bat or .cmd, ASCII
// case-insensitive, trailing dots and spaces ignored).
bool is_batch_program(const uint16_t *path, size_t len);

// The longest command line a process can be given, in UTF-16 units without
// the terminator.
inline constexpr size_t kMaxCommandLineUnits = 32766;

// The child's whole command line in UTF-16, NUL-terminated, its length in
// *units: cmd.exe's own for the shell; else the first word, each argument
// quoted (by cmd.exe's stricter rules for a batch program), then the
// configuration's tail exactly as it is (a tail glued to the first word, one
// that begins with neither a space nor a tab, right after the first word, in
// quotes, when there are no arguments, and after a blank otherwise). Null, with the error raised, for a
// text that is not UTF-8, a word that cannot be passed, a tail for a batch
// program, or a line longer than a process can be given.
// *first_units, when asked for, receives the first word's length in units.
uint16_t *child_command_line(const zul_process_config *config, bool batch, size_t *units,
                             size_t *first_units = nullptr);

} // namespace zul::detail
