// The document writer: exact text in both layouts, minimal escaping, numbers
// that read back as the same kind and value, refusals of what JSON cannot
// hold, and parse-write-parse giving the same tree for the conformance corpus.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own CleanError, built before the test body and destroyed after it.
// JsonWritePendingError below goes without the fixture and clears the error it raises itself.
class JsonWrite : public ::testing::Test {
    zul_test::CleanError clean_;
};

// Returns null when the text is refused. A root that is returned must be given back with
// zul_doc_free.
zul_value *parse(const std::string &text) { return zul_doc_parse_default(zul_span{text.data(), text.size()}); }

// The written text, or "<error: ...>".
std::string write(const zul_value *v, uint32_t flags = ZUL_JSON_WRITE_COMPACT) {
    size_t len = 99;
    char *text = zul_json_write(v, flags, &len);
    if (!text) return "<error: " + zul_test::describe_last_error() + ">";
    std::string out(text, len);
    EXPECT_EQ(std::strlen(text), len);
    zul_free(text);
    return out;
}

// Parses, writes and frees. A text that does not parse comes back as "<parse error: ...", which
// lets a table expect a refusal in the same column as a result.
std::string rewrite(const std::string &text, uint32_t flags = ZUL_JSON_WRITE_COMPACT) {
    zul_value *root = parse(text);
    if (!root) return "<parse error: " + zul_test::describe_last_error() + ">";
    std::string out = write(root, flags);
    zul_doc_free(root);
    return out;
}

// Empty when the trees are the same: kinds, values bit for bit (so -0.0 and
// 0.0 differ), strings byte for byte, member order.
std::string difference(const zul_value *a, const zul_value *b, const std::string &where = "$") {
    // The result names the path of the first difference, such as "$.a[1]: integers". Kinds are
    // compared first, so the getters below are called on two values of the same kind.
    const int kind = zul_value_kind_of(a);
    if (kind != zul_value_kind_of(b))
        return where + ": kinds " + std::to_string(kind) + " and " + std::to_string(zul_value_kind_of(b));
    switch (kind) {
    case ZUL_KIND_BOOL: return zul_value_is_true(a) == zul_value_is_true(b) ? "" : where + ": booleans";
    case ZUL_KIND_INT: {
        // The start values differ, so two getters that both fail show up as a difference and not
        // as equal zeros.
        int64_t x = 0, y = 1;
        zul_value_int(a, &x);
        zul_value_int(b, &y);
        return x == y ? "" : where + ": integers";
    }
    case ZUL_KIND_UINT: {
        uint64_t x = 0, y = 1;
        zul_value_uint(a, &x);
        zul_value_uint(b, &y);
        return x == y ? "" : where + ": unsigned integers";
    }
    case ZUL_KIND_FLOAT: {
        double x = 0, y = 1;
        zul_value_float(a, &x);
        zul_value_float(b, &y);
        return std::memcmp(&x, &y, sizeof x) == 0 ? "" : where + ": floats";
    }
    case ZUL_KIND_STRING: {
        zul_span x{}, y{};
        zul_value_string(a, &x);
        zul_value_string(b, &y);
        return std::string(x.data, x.len) == std::string(y.data, y.len) ? "" : where + ": strings";
    }
    case ZUL_KIND_ARRAY: {
        if (zul_value_count(a) != zul_value_count(b)) return where + ": array sizes";
        for (uint64_t i = 0; i < zul_value_count(a); ++i) {
            std::string d = difference(zul_value_at(a, i), zul_value_at(b, i), where + "[" + std::to_string(i) + "]");
            if (!d.empty()) return d;
        }
        return "";
    }
    case ZUL_KIND_OBJECT: {
        // Once the names agree in order, looking up each name finds a member on both sides.
        const auto names = zul_test::member_names(a);
        if (names != zul_test::member_names(b)) return where + ": member names or order";
        for (const std::string &name : names) {
            const zul_span n{name.data(), name.size()};
            std::string d = difference(zul_value_get(a, n), zul_value_get(b, n), where + "." + name);
            if (!d.empty()) return d;
        }
        return "";
    }
    default: return "";
    }
}

TEST_F(JsonWrite, BothLayouts) {
    const std::string text = R"({"commands":{"hello":{"target":"tools/hello.exe","args":["-m","x"]},)"
                             R"("empty":{}},"list":[],"n":[1,-2,3.5,true,null]})";
    EXPECT_EQ(rewrite(text), text);
    // Two spaces a level, empty containers on one line, no newline at the end.
    EXPECT_EQ(rewrite(text, ZUL_JSON_WRITE_INDENT), R"({
  "commands": {
    "hello": {
      "target": "tools/hello.exe",
      "args": [
        "-m",
        "x"
      ]
    },
    "empty": {}
  },
  "list": [],
  "n": [
    1,
    -2,
    3.5,
    true,
    null
  ]
})");
    EXPECT_EQ(rewrite("[]", ZUL_JSON_WRITE_INDENT), "[]");
    EXPECT_EQ(rewrite("\"x\"", ZUL_JSON_WRITE_INDENT), "\"x\"");
}

// A write that succeeds leaves the caller's pending error where it was.
TEST(JsonWritePendingError, SuccessLeavesTheLastErrorAsItWas) {
    zul_value *doc = zul_doc_parse_default(zul_span_from_cstr(R"({"a":["x",1,2.5,{"b":null}]})"));
    ASSERT_NE(doc, nullptr);
    // Raised after the parse, so that only the writes and zul_free come between it and the checks.
    // The pointer itself is compared, not just the code.
    zul_raise_code(ZUL_NOT_FOUND);
    zul_error *pending = zul_last_error();
    for (const uint32_t flags : {uint32_t{ZUL_JSON_WRITE_COMPACT}, uint32_t{ZUL_JSON_WRITE_INDENT}}) {
        size_t len = 0;
        char *text = zul_json_write(doc, flags, &len);
        EXPECT_NE(text, nullptr);
        EXPECT_GT(len, 0u);
        zul_free(text);
        EXPECT_EQ(zul_last_error(), pending) << flags;
    }
    zul_clear_error();
    zul_doc_free(doc);
}

TEST_F(JsonWrite, EscapesOnlyWhatJsonRequires) {
    const struct {
        const char *json;
        const char *written;
    } cases[] = {
        {R"("quote \" backslash \\ slash \/")", R"("quote \" backslash \\ slash /")"},
        {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {R"("\u0000\u0001\u001f\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
        {R"("\u00e9\u20ac\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {R"("\u2028")", "\"\xe2\x80\xa8\""},
        {R"({"a\nb":1})", R"({"a\nb":1})"},
    };
    for (const auto &c : cases) EXPECT_EQ(rewrite(c.json), c.written) << c.json;
}

TEST_F(JsonWrite, NumbersReadBackAsTheSameKindAndValue) {
    // A float keeps a mark of its kind: 1E2 becomes 100.0, since 100 would read back as an
    // integer. The sign of zero survives in the float -0.0 but not in the integer -0. The number
    // of thirty digits fits neither int64 nor uint64 and is refused by the parser, so its row
    // expects the error text.
    const struct {
        const char *json;
        const char *written;
    } cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.0", "1.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"1E2", "100.0"},
        {"1e21", "1e+21"},
        {"123456789012345678901234567890", "<parse error"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"0.000001", "0.000001"},
        {"1e-7", "1e-7"},
    };
    for (const auto &c : cases) {
        const std::string written = rewrite(c.json);
        // Only the start is compared, because the error text goes on with a description. For the
        // rows that parse, the trees are compared as well.
        EXPECT_EQ(written.substr(0, std::strlen(c.written)), c.written) << c.json;
        if (written[0] == '<') continue;
        zul_value *a = parse(c.json);
        zul_value *b = parse(written);
        ASSERT_NE(b, nullptr) << written;
        EXPECT_EQ(difference(a, b), "") << c.json << " -> " << written;
        zul_doc_free(a);
        zul_doc_free(b);
    }
}

TEST_F(JsonWrite, RefusesWhatJsonCannotHold) {
    // These values are built by hand, since the parser refuses the texts that would give them. The
    // byte 0xff never occurs in UTF-8, and 0xc0 0x80 is an overlong form.
    zul_value *nan = zul_value_new_float(std::numeric_limits<double>::quiet_NaN());
    zul_value *inf = zul_value_new_float(-std::numeric_limits<double>::infinity());
    zul_value *bad_text = zul_value_new_string("a\xff", 2);
    zul_value *bad_name = zul_value_new_object();
    ASSERT_TRUE(zul_object_set(bad_name, zul_span{"\xc0\x80", 2}, zul_value_null()));
    const struct {
        zul_value *value;
        uint32_t reason;
        const char *message;
    } cases[] = {
        {nan, ZUL_JSON_WRITE_NUMBER, "JSON cannot hold an infinite or undefined number"},
        {inf, ZUL_JSON_WRITE_NUMBER, "JSON cannot hold an infinite or undefined number"},
        {bad_text, ZUL_JSON_WRITE_TEXT, "JSON text must be well-formed UTF-8"},
        {bad_name, ZUL_JSON_WRITE_TEXT, "JSON text must be well-formed UTF-8"},
    };
    for (const auto &c : cases) {
        // Inside an array too: a failure deep down fails the whole text.
        zul_value *outer = zul_value_new_array();
        ASSERT_TRUE(zul_array_push(outer, c.value));
        for (const zul_value *v : {static_cast<const zul_value *>(c.value), static_cast<const zul_value *>(outer)}) {
            // Starts at a value other than 0, so the check shows that a failed write sets the
            // length itself.
            size_t len = 99;
            EXPECT_EQ(zul_json_write(v, ZUL_JSON_WRITE_INDENT, &len), nullptr);
            EXPECT_EQ(len, 0u);
            EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.json");
            EXPECT_EQ(zul_error_reason(zul_last_error()), c.reason);
            EXPECT_STREQ(zul_error_message(zul_last_error()), c.message);
        }
        // The push did not take over the caller's reference, so the array and the value are
        // released one by one.
        zul_value_release(outer);
        zul_value_release(c.value);
    }
    EXPECT_EQ(zul_json_write(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    EXPECT_EQ(zul_json_write(zul_value_null(), 2, nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

TEST_F(JsonWrite, NestingDeeperThanAnyReaderAcceptsIsRefused) {
    const std::string deepest = std::string(256, '[') + std::string(256, ']');
    EXPECT_EQ(rewrite(deepest), deepest);
    // The reader stops at 256 too, so build the deeper tree by hand.
    zul_value *root = parse(deepest);
    ASSERT_NE(root, nullptr);
    // The wrapping array makes 257 levels. The writer accepts 256, the depth at which the reader
    // stops, so the nesting it writes can be read back.
    zul_value *outer = zul_value_new_array();
    ASSERT_TRUE(zul_array_push(outer, root));
    EXPECT_EQ(zul_json_write(outer, 0, nullptr), nullptr);
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_JSON_WRITE_DEPTH);
    // The array goes first, while the document it refers to still exists.
    zul_value_release(outer);
    zul_doc_free(root);
}

// Every accepted file: both layouts read back as the same tree, and writing
// that tree again gives the same text.
TEST_F(JsonWrite, ConformanceCorpusRoundTrips) {
    const fs::path dir = zul_test::testdata_path("json-conformance");
    std::error_code ec;
    int compared = 0;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string name = entry.path().filename().string();
        zul_value *original = parse(bytes.str());
        // Refused files are skipped, and the error is cleared so that it does not stay pending
        // while the next file is handled.
        if (!original) {
            zul_clear_error();
            continue;
        }
        for (uint32_t flags : {ZUL_JSON_WRITE_COMPACT, ZUL_JSON_WRITE_INDENT}) {
            const std::string written = write(original, flags);
            zul_value *again = parse(written);
            ASSERT_NE(again, nullptr) << name << ": " << written << ": " << zul_test::describe_last_error();
            EXPECT_EQ(difference(original, again), "") << name << ": " << written;
            // Writing must settle after one pass: a number such as 1E2 may change its spelling to
            // 100.0 the first time, but not again.
            EXPECT_EQ(write(again, flags), written) << name;
            zul_doc_free(again);
        }
        zul_doc_free(original);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "conformance corpus not found (set ZUL_TESTDATA_DIR)";
    // A floor on the count, so that a parser that refuses too much cannot make the test pass by
    // skipping files.
    EXPECT_GT(compared, 90);
}

} // namespace
