// The document writer over every document the reader accepts. The first input
// byte chooses the reading (comments, trailing commas, big integers, the
// duplicate-name policy); the rest is the text. Each accepted document is
// written in both layouts, and each written text must be accepted by the
// strict reader (no comments, no trailing commas, duplicates refused, no big
// integers) and read back to an equal tree: same kinds, same integers, floats
// bit for bit, same bytes, same members in the same order. Writing the tree
// read back gives the same text again, the two layouts differ only in
// whitespace outside strings, and a successful write leaves the caller's
// pending error in place.
#include <cstdint>
#include <cstring>
#include <string>

#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

void put_u64(std::string &out, uint64_t n) { out.append(reinterpret_cast<const char *>(&n), sizeof n); }

// A flat, unambiguous form of a tree: equal trees give equal texts.
void flatten(const zul_value *v, std::string &out) {
    const int kind = zul_value_kind_of(v);
    out.push_back(static_cast<char>('A' + kind));
    switch (kind) {
    case ZUL_KIND_NULL: break;
    case ZUL_KIND_BOOL: out.push_back(zul_value_is_true(v) ? '1' : '0'); break;
    case ZUL_KIND_INT: {
        int64_t i = 0;
        if (!zul_value_int(v, &i)) fail();
        put_u64(out, static_cast<uint64_t>(i));
        break;
    }
    case ZUL_KIND_UINT: {
        uint64_t u = 0;
        if (!zul_value_uint(v, &u)) fail();
        put_u64(out, u);
        break;
    }
    case ZUL_KIND_FLOAT: {
        double f = 0;
        if (!zul_value_float(v, &f)) fail();
        uint64_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        put_u64(out, bits);
        break;
    }
    case ZUL_KIND_STRING: {
        zul_span s{};
        if (!zul_value_string(v, &s)) fail();
        put_u64(out, s.len);
        out.append(s.data, s.len);
        break;
    }
    case ZUL_KIND_ARRAY: {
        const uint64_t count = zul_value_count(v);
        put_u64(out, count);
        for (uint64_t i = 0; i < count; ++i) flatten(zul_value_at(v, i), out);
        break;
    }
    case ZUL_KIND_OBJECT: {
        put_u64(out, zul_value_count(v));
        zul_object_visit(
            v,
            [](zul_span name, zul_value *item, void *context) {
                auto &o = *static_cast<std::string *>(context);
                put_u64(o, name.len);
                o.append(name.data, name.len);
                flatten(item, o);
                return true;
            },
            &out);
        break;
    }
    default: fail(); // the reader makes no other kind
    }
}

std::string flat(const zul_value *v) {
    std::string out;
    flatten(v, out);
    return out;
}

// The text without the whitespace outside strings.
std::string squeeze(const std::string &text) {
    std::string out;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

zul_error *sentinel() {
    static zul_error *e = zul_error_new(ZUL_TIMED_OUT, "fuzz.sentinel", 7, "pending before the write");
    return e;
}

// Writes with a pending error in place: on success it must still be there.
std::string write(const zul_value *root, uint32_t flags) {
    zul_set_error(zul_error_retain(sentinel()));
    size_t len = 0;
    char *text = zul_json_write(root, flags, &len);
    if (!text) fail(); // every document the reader accepts has a JSON form
    if (zul_last_error() != sentinel()) fail();
    zul_clear_error();
    if (std::strlen(text) != len) fail();
    std::string out(text, len);
    zul_free(text);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    zul_read_config config;
    zul_read_config_init(&config);
    config.syntax_flags = mode & 3;
    config.big_integers = (mode >> 2) & 1;
    config.duplicate_names = ((mode >> 3) & 3) % 3;

    zul_value *root = zul_doc_parse(zul_span{reinterpret_cast<const char *>(data + 1), size - 1}, &config);
    if (!root) {
        zul_clear_error();
        return 0;
    }
    const std::string original = flat(root);

    zul_read_config strict;
    zul_read_config_init(&strict);
    std::string texts[2];
    for (uint32_t flags : {uint32_t{ZUL_JSON_WRITE_COMPACT}, uint32_t{ZUL_JSON_WRITE_INDENT}}) {
        const std::string text = write(root, flags);
        if (!zul_json_validate(zul_span{text.data(), text.size()})) fail();
        zul_value *back = zul_doc_parse(zul_span{text.data(), text.size()}, &strict);
        if (!back) fail();
        if (flat(back) != original) fail();
        if (write(back, flags) != text) fail();
        zul_doc_free(back);
        texts[flags] = text;
    }
    if (squeeze(texts[1]) != texts[0] || squeeze(texts[0]) != texts[0]) fail();
    if (texts[0].find('\n') != std::string::npos) fail();
    zul_doc_free(root);
    zul_clear_error();
    return 0;
}
