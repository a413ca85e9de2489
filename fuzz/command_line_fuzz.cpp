// The child's command line over arbitrary argument vectors. The first input
// byte chooses the kind of program; the rest, split at NUL bytes, is the
// program name and its arguments. With bit 1 of the first byte set the input
// is instead a wrapper's run: a program name and prefix words, then the
// wrapper's own command line in UTF-16 (any units, unpaired surrogates
// included), whose words after the first are passed on as they stand.
//
// For an ordinary program the line is split back here by the C runtime's
// documented rules, written afresh from that description rather than from the
// quoting code: the same vector must come back, byte for byte and, when the
// words are UTF-8, also after the line has gone through UTF-16 as the child
// receives it. For a batch program, which cmd.exe re-parses, a word is either
// refused whole (and then holds a byte cmd.exe expands or ends the command at
// even inside quotes) or written so that cmd.exe sees it as one parameter:
// quotes only around the whole word and none inside, and no byte that cmd.exe
// treats specially outside quotes. For a wrapper's run the child's line must
// end in exactly the wrapper's own line after its first word, and splitting
// it must give the program, the prefix words and then what splitting the
// wrapper's own line gives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/process.h>
#include <zul/unicode.h>

#include "os/process_command_line.h"

namespace {

using zul::detail::CommandLine;

[[noreturn]] void fail() { __builtin_trap(); }

// ---- The C runtime's documented splitting rules, on bytes or UTF-16 units ----

template <typename Char> bool blank(Char c) { return c == ' ' || c == '\t'; }

// The program name: double quotes switch quoting on and off and are dropped;
// backslashes are ordinary; a space or tab outside quotes ends it.
template <typename Char> size_t split_program(const Char *p, std::basic_string<Char> &out) {
    size_t i = 0;
    bool quoted = false;
    for (; p[i] != 0; ++i) {
        if (p[i] == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && blank(p[i])) break;
        out.push_back(p[i]);
    }
    return i;
}

// The program name as msvcrt.dll and CommandLineToArgvW take it: a quoted
// name ends at its closing quote (and what follows is the first argument,
// blank or not); an unquoted one at the first space or tab, its quotes kept.
template <typename Char> size_t split_program_closing(const Char *p, std::basic_string<Char> &out) {
    size_t i = 0;
    if (p[0] == '"') {
        for (i = 1; p[i] != 0 && p[i] != '"'; ++i) out.push_back(p[i]);
        return p[i] == '"' ? i + 1 : i;
    }
    for (; p[i] != 0 && !blank(p[i]); ++i) out.push_back(p[i]);
    return i;
}

// The arguments after the program name:
// - spaces and tabs outside quotes separate arguments;
// - backslashes are literal unless a double quote follows them;
// - 2n backslashes and a quote give n backslashes and the quote opens or
//   closes a quoted part; 2n+1 give n backslashes and a literal quote;
// - inside a quoted part, two double quotes in a row give one literal quote;
// - a line that ends inside quotes ends the last argument.
template <typename Char>
std::vector<std::basic_string<Char>> split_line(const Char *p, bool closing_quote_ends_name = false) {
    std::vector<std::basic_string<Char>> argv(1);
    size_t i = closing_quote_ends_name ? split_program_closing(p, argv[0]) : split_program(p, argv[0]);
    for (;;) {
        while (blank(p[i])) ++i;
        if (p[i] == 0) break;
        std::basic_string<Char> arg;
        bool quoted = false;
        for (;;) {
            size_t slashes = 0;
            while (p[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (p[i] == '"') {
                arg.append(slashes / 2, Char('\\'));
                if (slashes % 2 == 1) {
                    arg.push_back('"');
                } else if (quoted && p[i + 1] == '"') {
                    arg.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(slashes, Char('\\'));
            if (p[i] == 0 || (!quoted && blank(p[i]))) break;
            arg.push_back(p[i]);
            ++i;
        }
        argv.push_back(std::move(arg));
    }
    return argv;
}

// ---- cmd.exe's view of a batch program's line --------------------------------

// Separate parameters outside quotes.
bool batch_delimiter(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '='; }
// Act on the command outside quotes.
bool batch_operator(char c) { return std::strchr("&|<>^()", c) != nullptr && c != '\0'; }
// Expanded or ending the command even inside quotes.
bool batch_refused(const std::string &s) { return s.find_first_of("\"%!\r\n") != std::string::npos; }

void check_batch_word(const std::string &word, const std::string &written) {
    if (written.empty()) fail();
    const size_t quotes = static_cast<size_t>(std::count(written.begin(), written.end(), '"'));
    if (quotes == 0) {
        if (written != word) fail();
        for (char c : written)
            if (batch_delimiter(c) || batch_operator(c) || c == '\v') fail();
        return;
    }
    // Quoted: one pair, around the whole word, nothing inside to unbalance it.
    if (quotes != 2 || written.front() != '"' || written.back() != '"' || written.size() < 2) fail();
    if (written.substr(1, written.size() - 2) != word) fail();
}

// ---- The vector under test ---------------------------------------------------------

struct Input {
    bool batch = false;
    std::vector<std::string> words; // the program name first
};

Input parse(const uint8_t *data, size_t size) {
    Input in;
    in.batch = (data[0] & 1) != 0;
    std::string word;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            in.words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    in.words.push_back(word);
    return in;
}

void check_refusal(CommandLine &line, size_t before) {
    const zul_error *e = zul_last_error();
    if (!e || zul_error_reason(e) != ZUL_PROCESS_R_COMMAND) fail();
    if (line.used != before) fail(); // nothing of a refused word stays behind
    zul_clear_error();
}

void check_ordinary(const Input &in) {
    CommandLine line;
    if (!line.append("", 0)) fail();
    const std::string &program = in.words[0];
    const bool first_ok = zul::detail::append_first_word(line, program.c_str());
    if (first_ok == (program.find('"') != std::string::npos)) fail();
    if (!first_ok) {
        check_refusal(line, 0);
        return;
    }
    for (size_t i = 1; i < in.words.size(); ++i) {
        if (!line.append(" ", 1) || !zul::detail::append_quoted(line, in.words[i].c_str())) fail();
    }
    if (zul_last_error() != nullptr) fail();
    if (std::strlen(line.data) != line.used) fail();

    const auto argv = split_line(line.data);
    if (argv != in.words) fail();

    // The child sees the line in UTF-16; the rules act on the same ASCII
    // units there, so the vector survives the conversion too.
    if (!zul_utf8_validate(zul_span{line.data, line.used}, nullptr)) {
        zul_clear_error();
        return;
    }
    uint16_t *wide = zul_utf8_to_utf16_cstr(line.data, nullptr);
    if (!wide) fail();
    const auto wide_argv = split_line(reinterpret_cast<const char16_t *>(wide));
    zul_free(wide);
    if (wide_argv.size() != in.words.size()) fail();
    for (size_t i = 0; i < wide_argv.size(); ++i) {
        std::u16string w = wide_argv[i];
        w.push_back(0);
        char *back = zul_utf16_to_utf8_cstr(reinterpret_cast<const uint16_t *>(w.data()), nullptr);
        if (!back || in.words[i] != back) fail();
        zul_free(back);
    }
}

void check_batch(const Input &in) {
    CommandLine line;
    if (!line.append("", 0)) fail();
    std::vector<std::string> written;
    for (size_t i = 0; i < in.words.size(); ++i) {
        const std::string &word = in.words[i];
        if (i > 0 && !line.append(" ", 1)) fail();
        const size_t before = line.used;
        const bool ok = zul::detail::append_batch_word(line, word.c_str());
        if (ok == batch_refused(word)) fail();
        if (!ok) {
            check_refusal(line, before);
            return;
        }
        written.emplace_back(line.data + before, line.used - before);
        check_batch_word(word, written.back());
    }
    if (zul_last_error() != nullptr) fail();

    // cmd.exe's parameters: delimiters outside quotes separate them, quotes
    // switch quoting; taking the enclosing quotes off each gives the words.
    std::vector<std::string> params;
    std::string current;
    bool quoted = false, open = false;
    for (size_t i = 0; i < line.used; ++i) {
        const char c = line.data[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && batch_delimiter(c)) {
            if (open) params.push_back(current);
            current.clear();
            open = false;
            continue;
        }
        if (!quoted && batch_operator(c)) fail();
        current.push_back(c);
        open = true;
    }
    if (quoted) fail();
    if (open) params.push_back(current);
    if (params != written) fail();
}

// ---- A wrapper's run: prefix words, then the caller's line as it stands ----

std::u16string utf16_of(const std::string &text) {
    size_t count = 0;
    uint16_t *wide = zul_utf8_to_utf16(zul_span{text.data(), text.size()}, ZUL_UNICODE_STRICT, &count);
    if (!wide) fail();
    std::u16string out(reinterpret_cast<const char16_t *>(wide), count);
    zul_free(wide);
    return out;
}

bool valid_utf8(const std::string &text) {
    const bool valid = zul_utf8_validate(zul_span{text.data(), text.size()}, nullptr);
    zul_clear_error();
    return valid;
}

void check_tail(const uint8_t *data, size_t size) {
    // Byte 0: how many prefix words (0 to 3) follow the program name; the
    // words end at NUL bytes; the rest is the wrapper's line, two bytes a unit.
    if (size < 1) return;
    const size_t prefix_count = data[0] % 4;
    size_t at = 1;
    std::vector<std::string> words;
    while (words.size() < prefix_count + 1) {
        std::string word;
        while (at < size && data[at] != 0) word.push_back(static_cast<char>(data[at++]));
        ++at;
        words.push_back(word);
    }
    std::u16string own;
    for (; at + 1 < size; at += 2) {
        const auto unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
        if (unit == 0) break; // a command line ends at its first NUL
        own.push_back(unit);
    }
    // The cut: after a quoted name's closing quote, else where the Universal
    // C Runtime ends the name.
    std::u16string own_program, own_closing;
    const size_t program_end = split_program(own.c_str(), own_program);
    const size_t closing_end = split_program_closing(own.c_str(), own_closing);
    const bool quoted_name = !own.empty() && own[0] == u'"';
    const uint64_t rest = zul_command_line_rest(reinterpret_cast<const uint16_t *>(own.data()), own.size());
    if (rest != (quoted_name ? closing_end : program_end)) fail();
    const std::u16string tail = own.substr(rest);
    const bool glued = !tail.empty() && !blank(tail[0]);

    std::vector<const char *> prefix;
    for (size_t i = 1; i < words.size(); ++i) prefix.push_back(words[i].c_str());
    zul_process_config config;
    zul_process_config_init(&config);
    config.program = words[0].c_str();
    config.args = prefix.data();
    config.arg_count = prefix.size();
    config.command_tail = reinterpret_cast<const uint16_t *>(tail.data());
    config.command_tail_len = tail.size();
    const bool words_ok =
        words[0].find('"') == std::string::npos && std::all_of(words.begin(), words.end(), valid_utf8);
    size_t units = 0;
    uint16_t *line = zul::detail::child_command_line(&config, false, &units);
    if (!line) {
        // Refused only for a word that cannot be passed, or a line too long.
        const zul_error *e = zul_last_error();
        if (!e) fail();
        const bool too_long = zul_error_reason(e) == ZUL_PROCESS_R_TOO_LARGE;
        if (too_long != words_ok || (!too_long && zul_error_reason(e) != ZUL_PROCESS_R_COMMAND)) fail();
        zul_clear_error();
        return;
    }
    if (!words_ok) fail();
    const std::u16string child(reinterpret_cast<const char16_t *>(line), units);
    zul_free(line);
    if (child.size() > zul::detail::kMaxCommandLineUnits) fail();
    if (child.size() < tail.size() || child.substr(child.size() - tail.size()) != tail) fail();

    // Each splitter finds in the child's line the program, the prefix words
    // and then what it finds in the wrapper's own line after its name. Text
    // glued to the wrapper's name stays glued to the program's without a
    // prefix; after one it reads as words of its own, to both splitters.
    std::vector<std::u16string> expected;
    for (const std::string &w : words) expected.push_back(utf16_of(w));
    std::vector<std::u16string> words_closing = expected;
    const auto own_words = split_line(own.c_str());
    const auto own_closing_words = split_line(own.c_str(), true);
    const auto child_words = split_line(child.c_str());
    const auto child_closing_words = split_line(child.c_str(), true);
    // The two rules agree on where an unquoted name ends unless a blank
    // stands between its quotes; there the cut follows the Universal C
    // Runtime alone.
    const bool names_agree = quoted_name || program_end == closing_end;
    if (!glued) {
        expected.insert(expected.end(), own_words.begin() + 1, own_words.end());
        if (child_words != expected) fail();
        words_closing.insert(words_closing.end(), own_closing_words.begin() + 1, own_closing_words.end());
        if (names_agree && child_closing_words != words_closing) fail();
        return;
    }
    if (!quoted_name) fail(); // only a quoted name's cut leaves glued text
    words_closing.insert(words_closing.end(), own_closing_words.begin() + 1, own_closing_words.end());
    if (child_closing_words != words_closing) fail();
    if (prefix.empty()) {
        if (std::vector<std::u16string>(child_words.begin() + 1, child_words.end()) !=
            std::vector<std::u16string>(own_words.begin() + 1, own_words.end()))
            fail();
    }
}

// Whether a program path names a batch file, written independently: the
// name without trailing dots and spaces ends in ".bat" or ".cmd", any case.
void check_batch_name(const uint8_t *data, size_t size) {
    std::vector<uint16_t> path;
    for (size_t i = 0; i + 1 < size; i += 2) path.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
    size_t len = path.size();
    while (len > 0 && (path[len - 1] == '.' || path[len - 1] == ' ')) --len;
    bool expected = false;
    if (len >= 4 && path[len - 4] == '.') {
        std::string ext;
        for (size_t i = len - 3; i < len; ++i) {
            const uint16_t c = path[i];
            ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                          : c < 128            ? static_cast<char>(c)
                                               : '?');
        }
        expected = ext == "bat" || ext == "cmd";
    }
    if (zul::detail::is_batch_program(path.data(), path.size()) != expected) fail();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    zul_clear_error();
    if (data[0] & 2) {
        check_tail(data + 1, size - 1);
        zul_clear_error();
        return 0;
    }
    const Input in = parse(data, size);
    if (in.batch) {
        check_batch(in);
    } else {
        check_ordinary(in);
    }
    check_batch_name(data + 1, size - 1);
    zul_clear_error();
    return 0;
}
