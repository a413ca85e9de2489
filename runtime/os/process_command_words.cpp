// A command line split into its words as the C runtimes split it for argv,
// for a program that starts without a C runtime's argument vector and needs
// words only now and then (the forwarder, for a batch target). Portable, so
// that the rules are tested natively.
#include <cstdint>
#include <cstring>

#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/process.h>

namespace {

bool blank(uint16_t c) { return c == ' ' || c == '\t'; }

// Reads the word that starts at line[i] (not a blank) into out, if given, and
// returns the index after it. The rules:
//   input        word
//   a\b          a\b       backslashes are ordinary unless a quote follows
//   a\\\"b       a\"b      2n+1 backslashes and a quote: n and a literal quote
//   "a b"c       a bc      2n and a quote: n, and quoting switches on or off
//   "a""b"       a"b       inside quotes, two quotes give one and stay inside
//   "a b         a b       a line that ends inside quotes ends the word
uint64_t read_word(const uint16_t *line, uint64_t len, uint64_t i, uint16_t *out, uint64_t *out_len) {
    bool quoted = false;
    uint64_t n = 0;
    auto put = [&](uint16_t c, uint64_t times) {
        for (; times; --times, ++n)
            if (out) out[n] = c;
    };
    while (i < len && line[i] != 0) {
        uint64_t slashes = 0;
        for (; i < len && line[i] == '\\'; ++i) ++slashes;
        if (i < len && line[i] == '"') {
            put('\\', slashes / 2);
            if (slashes % 2 == 1) {
                put('"', 1);
            } else if (quoted && i + 1 < len && line[i + 1] == '"') {
                put('"', 1);
                ++i;
            } else {
                quoted = !quoted;
            }
            ++i;
            continue;
        }
        put('\\', slashes);
        if (i == len || line[i] == 0 || (!quoted && blank(line[i]))) break;
        put(line[i], 1);
        ++i;
    }
    *out_len = n;
    return i;
}

uint64_t skip_blanks(const uint16_t *line, uint64_t len, uint64_t i) {
    while (i < len && blank(line[i])) ++i;
    return i;
}

bool at_end(const uint16_t *line, uint64_t len, uint64_t i) { return i >= len || line[i] == 0; }

// The program name, up to where zul_command_line_rest ends it: its double
// quotes only switch quoting and are dropped, backslashes are ordinary.
uint64_t first_word(const uint16_t *line, uint64_t end, uint16_t *out) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < end; ++i) {
        if (line[i] == '"') continue;
        if (out) out[n] = line[i];
        ++n;
    }
    return n;
}

} // namespace

extern "C" uint16_t **zul_command_line_words(const uint16_t *line, uint64_t len, uint64_t *count) {
    if (count) *count = 0;
    if ((!line && len) || !count) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    // A first pass counts the words and their units, so that the vector and
    // every word fit one block: a word is never longer than its text.
    const uint64_t rest = zul_command_line_rest(line, len);
    uint64_t words = 1, units = first_word(line, rest, nullptr) + 1;
    for (uint64_t i = skip_blanks(line, len, rest); !at_end(line, len, i); i = skip_blanks(line, len, i)) {
        uint64_t n = 0;
        i = read_word(line, len, i, nullptr, &n);
        ++words;
        units += n + 1;
    }
    const uint64_t pointers = (words + 1) * sizeof(uint16_t *);
    if (units > (SIZE_MAX - pointers) / sizeof(uint16_t)) {
        zul_raise_size_overflow();
        return nullptr;
    }
    auto **vector = static_cast<uint16_t **>(zul_malloc(static_cast<size_t>(pointers + units * sizeof(uint16_t))));
    if (!vector) return nullptr;
    auto *text = reinterpret_cast<uint16_t *>(reinterpret_cast<char *>(vector) + pointers);
    const uint64_t program = first_word(line, rest, text);
    text[program] = 0;
    vector[0] = text;
    text += program + 1;
    uint64_t k = 1;
    for (uint64_t i = skip_blanks(line, len, rest); !at_end(line, len, i); i = skip_blanks(line, len, i)) {
        uint64_t n = 0;
        i = read_word(line, len, i, text, &n);
        text[n] = 0;
        vector[k++] = text;
        text += n + 1;
    }
    vector[k] = nullptr;
    *count = words;
    return vector;
}
