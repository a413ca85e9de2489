// Command-line building for child processes.
#include "process_command_line.h"

#include <cstdint>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/unicode.h>

#include "core/ascii.h"
#include "process_internal.h"

namespace zul::detail {

CommandLine::~CommandLine() { zul_free(data); }

bool CommandLine::append(const char *bytes, size_t len) {
    if (len > SIZE_MAX - 2 - used) {
        process_raise(ZUL_OUT_OF_RANGE, ZUL_PROCESS_R_TOO_LARGE, "spawn.command", "process command line is too large");
        return false;
    }
    const size_t needed = used + len + 1;
    if (needed > capacity) {
        size_t grown = capacity ? capacity : 128;
        while (grown < needed) grown = grown > static_cast<size_t>(INTPTR_MAX) / 2 ? needed : grown * 2;
        auto *bigger = static_cast<char *>(zul_realloc(data, grown));
        if (!bigger) return false;
        data = bigger;
        capacity = grown;
    }
    std::memcpy(data + used, bytes, len);
    used += len;
    data[used] = '\0';
    return true;
}

namespace {

bool append_char(CommandLine &line, char c) { return line.append(&c, 1); }

bool append_backslashes(CommandLine &line, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!append_char(line, '\\')) return false;
    }
    return true;
}

// A word that holds no quote: as it is, or within quotes when it is empty or
// holds one of the bytes that would split it.
bool append_bare_or_quoted(CommandLine &line, const char *text, const char *splitting) {
    const size_t len = std::strlen(text);
    if (len != 0 && !std::strpbrk(text, splitting)) return line.append(text, len);
    return append_char(line, '"') && line.append(text, len) && append_char(line, '"');
}

} // namespace

// The inverse of the C runtime's rule: inside double quotes, 2n backslashes
// before a quote give n and open or close, 2n+1 give n and a literal quote;
// backslashes elsewhere are literal.
//   a b      -> "a b"
//   a"b      -> "a\"b"
//   a\"b     -> "a\\\"b"
//   a\ b\    -> "a\ b\\"
//   (empty)  -> ""
bool append_quoted(CommandLine &line, const char *text) {
    if (!text) text = "";
    if (text[0] != '\0' && !std::strpbrk(text, "\t\n\v \"")) return line.append(text, std::strlen(text));
    if (!append_char(line, '"')) return false;
    for (const char *p = text;;) {
        size_t n = 0;
        while (*p == '\\') {
            ++n;
            ++p;
        }
        if (*p == '\0') return append_backslashes(line, 2 * n) && append_char(line, '"');
        if (*p == '"') {
            if (!append_backslashes(line, 2 * n + 1) || !append_char(line, '"')) return false;
        } else if (!append_backslashes(line, n) || !append_char(line, *p)) {
            return false;
        }
        ++p;
    }
}

namespace {

bool refuse_quote_in_name(const char *text) {
    if (!std::strchr(text, '"')) return false;
    process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_COMMAND, "spawn.command",
                  "process program name contains a double quote");
    return true;
}

} // namespace

bool append_first_word(CommandLine &line, const char *text) {
    if (!text) text = "";
    if (refuse_quote_in_name(text)) return false;
    return append_bare_or_quoted(line, text, " \t");
}

bool append_first_word_quoted(CommandLine &line, const char *text) {
    if (!text) text = "";
    if (refuse_quote_in_name(text)) return false;
    return append_char(line, '"') && line.append(text, std::strlen(text)) && append_char(line, '"');
}

bool append_batch_word(CommandLine &line, const char *text) {
    if (!text) text = "";
    // Expanded or ending the command even inside double quotes.
    if (std::strpbrk(text, "\"%!\r\n")) {
        process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_COMMAND, "spawn.command",
                      "batch program arguments cannot be passed safely");
        return false;
    }
    return append_bare_or_quoted(line, text, " \t\v&|<>^(),;=");
}

namespace {

// The batch rule over bytes or UTF-16 units: only ASCII decides it.
template <typename Unit> bool names_batch_file(const Unit *path, size_t len) {
    while (len > 0 && (path[len - 1] == '.' || path[len - 1] == ' ')) --len;
    if (len < 4 || path[len - 4] != '.') return false;
    char ext[3];
    for (int i = 0; i < 3; ++i) {
        const auto c = static_cast<uint32_t>(path[len - 3 + static_cast<size_t>(i)]);
        ext[i] = c < 128 ? static_cast<char>(ascii_lower(c)) : '\0';
    }
    return std::memcmp(ext, "bat", 3) == 0 || std::memcmp(ext, "cmd", 3) == 0;
}

bool append_words(CommandLine &line, const zul_process_config *config, bool batch, bool glued, size_t *first_bytes) {
    if (config->target == ZUL_PROCESS_SHELL) {
        return append_quoted(line, "cmd.exe") && line.append(" /D /S /C \"", 10) &&
               line.append(config->command, std::strlen(config->command)) && line.append("\"", 1);
    }
    const char *first = config->argv0 ? config->argv0 : config->program;
    if (batch ? !append_batch_word(line, first)
              : !(glued ? append_first_word_quoted(line, first) : append_first_word(line, first)))
        return false;
    *first_bytes = line.used;
    for (uint64_t i = 0; i < config->arg_count; ++i) {
        if (!line.append(" ", 1) ||
            !(batch ? append_batch_word(line, config->args[i]) : append_quoted(line, config->args[i])))
            return false;
    }
    return true;
}

} // namespace

bool is_batch_program(const uint16_t *path, size_t len) { return names_batch_file(path, len); }

uint16_t *child_command_line(const zul_process_config *config, bool batch, size_t *units, size_t *first_units) {
    *units = 0;
    if (first_units) *first_units = 0;
    const size_t tail = config->target == ZUL_PROCESS_DIRECT ? static_cast<size_t>(config->command_tail_len) : 0;
    if (tail && batch) {
        // cmd.exe reads a batch program's line by rules of its own: only
        // words checked and quoted for it may reach it.
        process_raise(ZUL_UNSUPPORTED, ZUL_PROCESS_R_COMMAND, "spawn.command",
                      "batch program command line cannot be passed on as it is");
        return nullptr;
    }
    // A tail that does not begin with a blank was glued to the caller's own
    // quoted first word: right after the first word, which is then quoted
    // too, every splitter reads it as it read it there. Prefix words in
    // between would take it into the last of them, so after them a blank
    // goes first and the glued text reads as words of its own.
    const bool glued = tail && config->command_tail[0] != ' ' && config->command_tail[0] != '\t';
    CommandLine line;
    size_t first_bytes = 0;
    if (!append_words(line, config, batch, glued && config->arg_count == 0, &first_bytes)) return nullptr;
    if (glued && config->arg_count > 0 && !line.append(" ", 1)) return nullptr;
    size_t count = 0;
    uint16_t *wide = zul_utf8_to_utf16(zul_span{line.data, line.used}, ZUL_UNICODE_STRICT, &count);
    if (!wide) {
        if (!zul_error_find_code(zul_last_error(), ZUL_NO_MEMORY)) {
            zul_clear_error();
            process_raise(ZUL_INVALID_VALUE, ZUL_PROCESS_R_COMMAND, "spawn.command",
                          "process command is not valid UTF-8");
        }
        return nullptr;
    }
    if (count > kMaxCommandLineUnits || tail > kMaxCommandLineUnits - count) {
        zul_free(wide);
        process_raise(ZUL_OUT_OF_RANGE, ZUL_PROCESS_R_TOO_LARGE, "spawn.command",
                      "process command line is longer than the 32767 units Windows takes");
        return nullptr;
    }
    if (tail) {
        auto *whole = static_cast<uint16_t *>(zul_realloc(wide, (count + tail + 1) * sizeof(uint16_t)));
        if (!whole) {
            zul_free(wide);
            return nullptr;
        }
        wide = whole;
        std::memcpy(wide + count, config->command_tail, tail * sizeof(uint16_t));
        count += tail;
        wide[count] = 0;
    }
    *units = count;
    if (first_units) {
        // UTF-16 units of the first word's UTF-8: one per sequence, two for
        // a four-byte one.
        for (size_t i = 0; i < first_bytes; ++i) {
            const auto byte = static_cast<unsigned char>(line.data[i]);
            if ((byte & 0xC0) != 0x80) *first_units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return wide;
}

} // namespace zul::detail

using namespace zul::detail;

uint64_t zul_command_line_rest(const uint16_t *line, uint64_t len) {
    if (!line) return 0;
    // A quoted name ends at its closing quote for msvcrt.dll and
    // CommandLineToArgvW, while the Universal C Runtime toggles on through
    // what follows it: what follows belongs to whatever splitter reads it,
    // so the cut is right after the quote, and the tail carries the rest.
    if (len > 0 && line[0] == '"') {
        for (uint64_t i = 1; i < len; ++i) {
            if (line[i] == 0) return i;
            if (line[i] == '"') return i + 1;
        }
        return len;
    }
    // An unquoted name that holds quotes is where the splitters disagree:
    // msvcrt.dll and CommandLineToArgvW take the quotes as characters and end
    // the name at the first blank, the Universal C Runtime toggles quoting.
    // Its rule is the one kept: it suits the programs of today's compilers,
    // and both rules end the name at the same place unless a blank stands
    // between its quotes, which no command's name holds, so neither cmd.exe
    // nor PowerShell makes such a line when they start a command by name.
    bool quoted = false;
    for (uint64_t i = 0; i < len; ++i) {
        const uint16_t c = line[i];
        if (c == 0) return i;
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            return i;
        }
    }
    return len;
}

bool zul_process_is_batch(const char *program) { return program && names_batch_file(program, std::strlen(program)); }
