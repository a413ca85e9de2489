// The document writer: a value tree back to JSON text, compact or indented,
// so that reading the text again gives the same tree.
#include <cmath>
#include <cstring>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/number.h>
#include <zul/path.h>
#include <zul/unicode.h>
#include <zul/value.h>

#include "core/internal.h"
#include "json_internal.h"

namespace {

void raise(zul_code code, uint32_t reason, const char *message) {
    zul::detail::json_raise(code, reason, "write", message);
}

// Runs once per document: start() sets up the buffer, value() appends the whole tree by recursion,
// then the caller takes text(). Every step returns false on failure and the && chains stop there,
// so a partial document stays in out_ until the destructor releases it.
class Writer {
  public:
    explicit Writer(bool indent) : indent_(indent) {}
    ~Writer() { zul_strbuf_release(&out_); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool start() { return zul_strbuf_init(&out_); }
    zul_strbuf &text() { return out_; }

    // depth is the number of containers around v, 0 for the root. Arrays and objects receive depth
    // + 1, which serves both as the indent level of their items and as the count checked against
    // the limit.
    bool value(const zul_value *v, uint32_t depth) {
        switch (zul_value_kind_of(v)) {
        case ZUL_KIND_NULL: return put("null");
        case ZUL_KIND_BOOL: return put(zul_value_is_true(v) ? "true" : "false");
        case ZUL_KIND_INT: {
            int64_t i = 0;
            return zul_value_int(v, &i) && integer(i);
        }
        case ZUL_KIND_UINT: {
            uint64_t u = 0;
            return zul_value_uint(v, &u) && unsigned_integer(u);
        }
        case ZUL_KIND_FLOAT: {
            double f = 0;
            return zul_value_float(v, &f) && floating(f);
        }
        case ZUL_KIND_STRING: {
            zul_span s{};
            return zul_value_string(v, &s) && string(s);
        }
        case ZUL_KIND_ARRAY: return array(v, depth + 1);
        case ZUL_KIND_OBJECT: return object(v, depth + 1);
        default: raise(ZUL_TYPE_MISMATCH, ZUL_JSON_WRITE_KIND, "the value has no JSON form"); return false;
        }
    }

  private:
    bool put(const char *text) { return zul_strbuf_append(&out_, zul_span_from_cstr(text)); }
    bool put(zul_span text) { return zul_strbuf_append(&out_, text); }
    bool byte(char c) { return zul_strbuf_append_byte(&out_, c); }

    bool integer(int64_t i) {
        // Both 64-bit extremes need at most 20 characters, as in -9223372036854775808, so 24 is
        // enough.
        char digits[24];
        size_t len = 0;
        return zul_format_int(i, 10, digits, sizeof digits, &len, 0) && put(zul_span{digits, len});
    }
    bool unsigned_integer(uint64_t u) {
        char digits[24];
        size_t len = 0;
        return zul_format_uint(u, 10, digits, sizeof digits, &len, 0) && put(zul_span{digits, len});
    }
    // Integral floats keep their ".0" (or their exponent), so that the
    // reader gives a float back and not an integer.
    bool floating(double f) {
        // NaN and both infinities fail the whole write; no null is put in their place.
        if (!std::isfinite(f)) {
            raise(ZUL_INVALID_VALUE, ZUL_JSON_WRITE_NUMBER, "JSON cannot hold an infinite or undefined number");
            return false;
        }
        char digits[40];
        size_t len = 0;
        return zul_format_double(f, digits, sizeof digits, &len, 0) && put(zul_span{digits, len});
    }

    // Only what JSON requires is escaped; every other byte, UTF-8 sequences
    // included, is written as it is, which is why the text must be UTF-8.
    bool string(zul_span s) {
        // The whole string is checked before the opening quote, so the loop below can treat bytes
        // of 0x80 and above as plain content.
        if (!zul_utf8_validate(s, nullptr)) {
            // Validation raises its own error for a null pointer with a length. Clearing it first
            // leaves one error to report, whichever way the check failed.
            zul_clear_error();
            raise(ZUL_INVALID_VALUE, ZUL_JSON_WRITE_TEXT, "JSON text must be well-formed UTF-8");
            return false;
        }
        if (!byte('"')) return false;
        size_t run = 0; // bytes copied unchanged, waiting to be appended
        for (size_t i = 0; i < s.len; ++i) {
            const auto c = static_cast<unsigned char>(s.data[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++run;
                continue;
            }
            // Flush the waiting run, then the escape. For ab"c the quote is at i = 2 with run = 2,
            // so the span starts at 0 and holds ab.
            if (!put(zul_span{s.data + i - run, run}) || !escape(c)) return false;
            run = 0;
        }
        // The tail after the last escape, c in that example; an empty string appends an empty span
        // between its quotes.
        return put(zul_span{s.data + s.len - run, run}) && byte('"');
    }
    bool escape(unsigned char c) {
        constexpr char kHex[] = "0123456789abcdef";
        char text[7] = {'\\', 0, 0, 0, 0, 0, 0};
        switch (c) {
        case '"': text[1] = '"'; break;
        case '\\': text[1] = '\\'; break;
        case '\b': text[1] = 'b'; break;
        case '\f': text[1] = 'f'; break;
        case '\n': text[1] = 'n'; break;
        case '\r': text[1] = 'r'; break;
        case '\t': text[1] = 't'; break;
        default:
            text[1] = 'u';
            text[2] = '0';
            text[3] = '0';
            text[4] = kHex[c >> 4];
            text[5] = kHex[c & 15];
            return put(zul_span{text, 6});
        }
        return put(zul_span{text, 2});
    }

    // Before an item at this depth: a comma after the previous one, then in
    // the indented layout a new line and two spaces per level.
    bool separate(bool first, uint32_t depth) {
        if (!first && !byte(',')) return false;
        return newline(depth);
    }
    bool newline(uint32_t depth) {
        // The compact layout adds nothing, so callers need not test the layout themselves.
        if (!indent_) return true;
        return byte('\n') && zul_strbuf_append_repeat(&out_, zul_span{"  ", 2}, depth);
    }
    // A container directly at the root has depth 1. The check comes before the bracket and before
    // any recursion, so it also bounds the native stack used by value().
    bool deep_enough(uint32_t depth) {
        if (depth <= ZUL_JSON_WRITE_MAX_DEPTH) return true;
        raise(ZUL_OUT_OF_RANGE, ZUL_JSON_WRITE_DEPTH, "JSON nesting depth limit exceeded");
        return false;
    }

    bool array(const zul_value *v, uint32_t depth) {
        if (!deep_enough(depth) || !byte('[')) return false;
        const uint64_t count = zul_value_count(v);
        for (uint64_t i = 0; i < count; ++i) {
            const zul_value *item = zul_value_at(v, i);
            if (!item || !separate(i == 0, depth) || !value(item, depth)) return false;
        }
        // The closing bracket lines up with the container's own line, one level out; depth is at
        // least 1 here, so the subtraction cannot wrap. An empty array stays [] in both layouts.
        return (count == 0 || newline(depth - 1)) && byte(']');
    }

    // State carried through the visit callback, which captures nothing and so gets the writer by
    // pointer. ok starts true because an empty object never runs the callback.
    struct Members {
        Writer *writer;
        uint32_t depth;
        bool first = true;
        bool ok = true;
    };
    bool object(const zul_value *v, uint32_t depth) {
        if (!deep_enough(depth) || !byte('{')) return false;
        Members members{this, depth};
        zul_object_visit(
            v,
            [](zul_span name, zul_value *item, void *context) {
                auto &m = *static_cast<Members *>(context);
                Writer &w = *m.writer;
                // Names go through string() like values, so they are escaped and an ill-formed
                // name fails the write. The result is kept in ok because object() reads it there
                // after the visit.
                m.ok = w.separate(m.first, m.depth) && w.string(name) && w.put(w.indent_ ? ": " : ":") &&
                       w.value(item, m.depth);
                m.first = false;
                return m.ok;
            },
            &members);
        // first is still true only when no member was visited, which keeps an empty object as {}.
        return members.ok && (members.first || newline(depth - 1)) && byte('}');
    }

    zul_strbuf out_{};
    bool indent_;
};

} // namespace

extern "C" char *zul_json_write(const zul_value *root, uint32_t flags, size_t *out_len) {
    // Cleared before any check, so every failure leaves a length of 0.
    if (out_len) *out_len = 0;
    // Unknown flag bits are refused, not ignored.
    if (!root || (flags & ~uint32_t{ZUL_JSON_WRITE_INDENT}) != 0) {
        zul_raise_invalid_argument();
        return nullptr;
    }
    Writer writer((flags & ZUL_JSON_WRITE_INDENT) != 0);
    if (!writer.start() || !writer.value(root, 0)) return nullptr;
    // Read the length while the buffer still owns the text; the take hands the text to the caller.
    const size_t len = static_cast<size_t>(writer.text().len);
    char *text = zul_strbuf_take(&writer.text());
    if (text && out_len) *out_len = len;
    return text;
}
