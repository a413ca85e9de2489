// The syntax reader: every refusal with its message, code and exact position,
// number classification, strings and escapes, limits, comments and trailing
// commas, TAVN forms, and the visitor protocol.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/json.h>
#include <zul/number.h>
#include <zul/unicode.h>

#include "test_support.h"

namespace {

// Starts from the defaults of zul_read_config_init and replaces just the flags and the syntax, so
// a test runs with the default limits until it changes them on the returned copy.
zul_read_options options(uint32_t flags = 0, uint32_t syntax = ZUL_SYNTAX_JSON) {
    zul_read_config c;
    zul_read_config_init(&c);
    zul_read_options o{};
    zul_read_options_from_config(&c, &o);
    o.flags = flags;
    o.syntax = syntax;
    return o;
}

// One refused read, copied out of the thread's error so that it outlives the next read, which
// clears that error. An empty message stands for success.
struct Failure {
    std::string message;
    uint64_t offset, line, column;
    zul_code code;
};

// Reads and returns the failure (message "" when the read succeeded).
Failure read_failure(const std::string &text, const zul_read_options &o) {
    zul_clear_error();
    const int r =
        zul_text_read(zul_span{text.data(), text.size()}, &o, nullptr, nullptr, zul_text_standard_sink, nullptr, true);
    if (r == 0) return Failure{"", 0, 0, 0, 0};
    const zul_error *e = zul_last_error();
    // Zeroed because the result of zul_json_error_position is not looked at: a refusal for input
    // size, for example, carries no position.
    zul_text_position at{};
    zul_json_error_position(e, &at);
    return Failure{zul_error_message(e), at.offset, at.line, at.column, zul_error_code(e)};
}

struct ErrorCase {
    const char *text; // the input
    uint32_t flags;
    const char *message;
    uint64_t offset, line, column;
};

// Which byte a refusal points at depends on its kind. A malformed number is reported where its
// grammar breaks ("01" at offset 1), a number out of range at its first byte ("[1e400]" at 1), and
// ill-formed UTF-8 at the first byte of the sequence.
TEST(JsonReader, RefusalsCarryMessageAndPosition) {
    const ErrorCase cases[] = {
        {"", 0, "expected JSON value", 0, 1, 1},
        {" \n\t", 0, "expected JSON value", 3, 2, 2},
        {"\xEF\xBB\xBF{}", 0, "unexpected byte where a value was required", 0, 1, 1},
        {"1 2", 0, "unexpected bytes after root value", 2, 1, 3},
        {"[\nx", 0, "unexpected byte where a value was required", 2, 2, 1},
        {"[\r\nx", 0, "unexpected byte where a value was required", 3, 2, 1},
        {"[\n\rx", 0, "unexpected byte where a value was required", 3, 3, 1},
        {"01", 0, "invalid JSON number", 1, 1, 2},
        {"1.", 0, "invalid JSON number", 2, 1, 3},
        {".5", 0, "unexpected byte where a value was required", 0, 1, 1},
        {"+1", 0, "unexpected byte where a value was required", 0, 1, 1},
        {"1e", 0, "invalid JSON number", 2, 1, 3},
        {"-", 0, "invalid JSON number", 1, 1, 2},
        {"[1e400]", 0, "number does not fit double", 1, 1, 2},
        {"18446744073709551616", 0, "integer does not fit int64 or uint64", 0, 1, 1},
        {"-9223372036854775809", 0, "integer does not fit int64 or uint64", 0, 1, 1},
        {"nullx", 0, "unexpected byte where a value was required", 0, 1, 1},
        {"[true-]", 0, "unexpected byte where a value was required", 1, 1, 2},
        {"\"a\tb\"", 0, "unescaped control byte in JSON string", 2, 1, 3},
        {"\"\\ud83d\"", 0, "JSON high surrogate requires a low surrogate", 7, 1, 8},
        {"\"\\ude00\"", 0, "JSON low surrogate has no high surrogate", 7, 1, 8},
        {"\"\\ud83d\\u0041\"", 0, "invalid JSON low surrogate", 13, 1, 14},
        {"\"\\u12G4\"", 0, "invalid JSON Unicode escape", 3, 1, 4},
        {"\"\\u12", 0, "incomplete JSON Unicode escape", 3, 1, 4},
        {"\"\\", 0, "incomplete JSON escape", 2, 1, 3},
        {"\"\\x\"", 0, "invalid JSON escape", 2, 1, 3},
        {"\"ab", 0, "unterminated JSON string", 3, 1, 4},
        {"[\"x\xC0\x80\"]", 0, "string contains invalid UTF-8", 3, 1, 4},
        {"\"\xED\xA0\x80\"", 0, "string contains invalid UTF-8", 1, 1, 2},
        {"\"\xF4\x90\x80\x80\"", 0, "string contains invalid UTF-8", 1, 1, 2},
        {"\"\xE2\x82\"", 0, "string contains invalid UTF-8", 1, 1, 2},
        {"[1,]", 0, "trailing comma is disabled", 3, 1, 4},
        {"{\"a\":1,}", 0, "trailing comma is disabled", 7, 1, 8},
        {"[1,,2]", ZUL_READ_TRAILING_COMMAS, "unexpected byte where a value was required", 3, 1, 4},
        {"[,]", 0, "unexpected byte where a value was required", 1, 1, 2},
        {"[1 2]", 0, "expected comma or end of sequence", 3, 1, 4},
        {"{\"a\" 1}", 0, "expected colon after mapping key", 5, 1, 6},
        {"{\"a\":1 \"b\"}", 0, "expected comma or end of mapping", 7, 1, 8},
        {"{1:2}", 0, "expected JSON string", 1, 1, 2},
        {"/*/", ZUL_READ_COMMENTS, "unterminated JSON comment", 2, 1, 3},
        {"[1/*]", ZUL_READ_COMMENTS, "unterminated JSON comment", 4, 1, 5},
        {"// c\n1", 0, "unexpected byte where a value was required", 0, 1, 1},
        {"[1]/", ZUL_READ_COMMENTS, "unexpected bytes after root value", 3, 1, 4},
    };
    for (const ErrorCase &c : cases) {
        const Failure f = read_failure(c.text, options(c.flags));
        EXPECT_EQ(f.message, c.message) << "input: " << c.text;
        EXPECT_EQ(f.offset, c.offset) << "input: " << c.text;
        EXPECT_EQ(f.line, c.line) << "input: " << c.text;
        EXPECT_EQ(f.column, c.column) << "input: " << c.text;
    }
}

// The reason separates what is wrong with the text (syntax, range) from what the options forbid
// (limit). Ill-formed UTF-8 also has its own code, ZUL_INVALID_VALUE, where a syntax error has
// ZUL_PROTOCOL.
TEST(JsonReader, ErrorsAreJsonDomainWithReasonsByClass) {
    read_failure("[1,]", options());
    const zul_error *e = zul_last_error();
    EXPECT_EQ(zul_error_code(e), ZUL_PROTOCOL);
    EXPECT_EQ(zul_error_reason(e), uint32_t{ZUL_JSON_SYNTAX});
    EXPECT_STREQ(zul_error_domain(e), "zul.json");
    EXPECT_STREQ(zul_error_operation(e), "read");
    EXPECT_STREQ(zul_error_detail(e), "offset=3;line=1;column=4");
    read_failure("[[1]]", [] {
        zul_read_options o = options();
        o.max_depth = 1;
        return o;
    }());
    EXPECT_EQ(zul_error_reason(zul_last_error()), uint32_t{ZUL_JSON_LIMIT});
    EXPECT_STREQ(zul_error_message(zul_last_error()), "JSON nesting exceeds configured depth");
    read_failure("99999999999999999999", options());
    EXPECT_EQ(zul_error_reason(zul_last_error()), uint32_t{ZUL_JSON_RANGE});
    read_failure("\"\xFF\"", options());
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_VALUE);
}

// The bytes of a string are checked as the strict converter checks UTF-8: a
// second statement of the rules. Every sequence of up to four bytes drawn
// from the boundaries of the ranges, at the end of a string (where fewer than
// four bytes are left) and followed by more text: accepted exactly when the
// converter accepts it, and refused at the first byte of the sequence that
// the converter finds ill-formed.
TEST(JsonReader, StringBytesAreCheckedAsTheStrictConverterChecksThem) {
    // No quote, backslash or control byte is among them, so the string ends at the quote the test
    // adds and UTF-8 is the one ground for refusal. Neighbours such as 0x8F and 0x90 fall on both
    // sides of a limit: after 0xF4 the second byte may be at most 0x8F.
    const unsigned char bytes[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC1,
                                   0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    const size_t n = sizeof bytes;
    int mismatches = 0;
    for (size_t length = 1; length <= 4; ++length) {
        size_t combinations = 1;
        for (size_t i = 0; i < length; ++i) combinations *= n;
        for (size_t k = 0; k < combinations && mismatches < 5; ++k) {
            // Three or four bytes matter after a first byte that begins a
            // sequence that long (or none); the rest are shorter cases again.
            const unsigned char first = bytes[k % n];
            // Of the 16 bytes, 7 pass as the first of three and 4 as the first of four, which
            // leaves 1792 and 16384 sequences to read.
            if ((length == 3 && first < 0xE0) || (length == 4 && first < 0xF0)) continue;
            std::string sequence;
            // k is read as a number in base 16 whose lowest digit picks the first byte: for two
            // bytes, k = 33 has the digits 1 and 2, hence 0x80 0x8F.
            for (size_t i = 0, rest = k; i < length; ++i, rest /= n) sequence += static_cast<char>(bytes[rest % n]);
            uint32_t out[8];
            const zul_transcode_result converted =
                zul_utf8_to_utf32_into(zul_span{sequence.data(), sequence.size()}, out, 8, ZUL_UNICODE_STRICT);
            for (const char *tail : {"", "abcdefgh"}) {
                const Failure f = read_failure("\"" + sequence + tail + "\"", options());
                // The converter counts from the start of the sequence, the reader from the start
                // of the text, where the opening quote takes one byte.
                const bool same = converted.status == ZUL_TRANSCODE_OK ? f.message.empty()
                                                                       : f.message == "string contains invalid UTF-8" &&
                                                                             f.offset == 1 + converted.error_offset;
                if (!same && ++mismatches <= 5) {
                    std::string hex;
                    // std::to_string writes decimal, so 0xED shows as 237.
                    for (unsigned char c : sequence) hex += " " + std::to_string(c);
                    ADD_FAILURE() << "bytes" << hex << " followed by \"" << tail << "\": read " << f.message << " at "
                                  << f.offset;
                }
            }
        }
    }
    zul_clear_error();
}

// What a visitor saw, reached by record through the context pointer. The events are stored as they
// came, so their spans still point to the reader's source, while texts holds copies made during
// the call. With -1 neither stop_at nor fail_at matches, as event indexes start at 0.
struct Seen {
    std::vector<zul_text_event> events;
    std::vector<std::string> texts;
    int stop_at = -1;
    int fail_at = -1;
};

// Returns 0 to go on, 1 to stop the read without an error and 2 to make it fail. The index n is
// taken before the event is stored, so stop_at = 0 means the first event.
int record(const zul_text_event *e, void *context) {
    auto *s = static_cast<Seen *>(context);
    const int n = static_cast<int>(s->events.size());
    s->events.push_back(*e);
    s->texts.emplace_back(e->kind == ZUL_TEXT_STRING
                              ? std::string(e->value.text.data, e->value.text.len)
                              : std::string(e->number.data ? e->number.data : "", e->number.len));
    if (n == s->stop_at) return 1;
    if (n == s->fail_at) return 2;
    return 0;
}

// Reads with record as the visitor and checks the return value, 0 for success or -1 for a refusal.
// When text is a temporary, spans into it dangle once the full expression ends; such callers may
// use the plain values and texts, but not the spans.
Seen read_events(const std::string &text, const zul_read_options &o = options(), int expected = 0) {
    Seen seen;
    zul_clear_error();
    EXPECT_EQ(
        zul_text_read(zul_span{text.data(), text.size()}, &o, record, &seen, zul_text_standard_sink, nullptr, true),
        expected)
        << text << ": " << zul_test::describe_last_error();
    return seen;
}

// A point or an exponent makes a float even when the value is whole, as in 1e0. A plain integer is
// INT when int64 holds it and UINT from 9223372036854775808 on. Too small is no error: 1e-400 is
// accepted, while 1e400 is refused.
TEST(JsonReader, IntegersFloatsAndTheirEdges) {
    struct Case {
        const char *text;
        uint32_t kind;
    };
    const Case cases[] = {
        {"9223372036854775807", ZUL_TEXT_INT},
        {"9223372036854775808", ZUL_TEXT_UINT},
        {"18446744073709551615", ZUL_TEXT_UINT},
        {"-9223372036854775808", ZUL_TEXT_INT},
        {"-0", ZUL_TEXT_INT},
        {"1.0", ZUL_TEXT_FLOAT},
        {"1e0", ZUL_TEXT_FLOAT},
        {"1e-400", ZUL_TEXT_FLOAT},
        {"-1.5E+3", ZUL_TEXT_FLOAT},
        {"4.9406564584124654e-324", ZUL_TEXT_FLOAT},
    };
    for (const Case &c : cases) {
        const Seen s = read_events(c.text);
        ASSERT_EQ(s.events.size(), 1u) << c.text;
        EXPECT_EQ(s.events[0].kind, c.kind) << c.text;
        EXPECT_EQ(s.texts[0], c.text) << "the literal as written";
    }
    EXPECT_EQ(read_events("9223372036854775807").events[0].value.i, INT64_MAX);
    EXPECT_EQ(read_events("-9223372036854775808").events[0].value.i, INT64_MIN);
    EXPECT_EQ(read_events("18446744073709551615").events[0].value.u, UINT64_MAX);
    EXPECT_EQ(read_events("-1.5E+3").events[0].value.f, -1500.0);
    zul_read_options big = options();
    big.big_integers_as_float = 1;
    // One above the uint64 maximum, so it is refused without the option. It equals 2 to the power
    // of 64, which a double holds exactly, so the comparison needs no tolerance.
    const Seen s = read_events("18446744073709551616", big);
    EXPECT_EQ(s.events[0].kind, uint32_t{ZUL_TEXT_FLOAT});
    EXPECT_EQ(s.events[0].value.f, 18446744073709551616.0);
}

TEST(JsonReader, StringsDecodeEscapesAndStayInPlaceWithout) {
    const std::string plain = "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"";
    const Seen a = read_events(plain);
    EXPECT_EQ(a.texts[0], "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(a.events[0].value.text.data, plain.data() + 1) << "no escape: a span of the input";

    const Seen b = read_events("\"a\\u00e9\\ud83d\\ude00\\n\\\"\\/\\\\\\u0000z\"");
    // The length is given because the text contains a NUL: 1 byte for a, 2 for the accented
    // letter, 4 for the surrogate pair, 4 for newline, quote, slash and backslash, 1 for NUL and 1
    // for z make 13.
    EXPECT_EQ(b.texts[0], std::string("a\xC3\xA9\xF0\x9F\x98\x80\n\"/\\\0z", 13));

    const std::string doc = "{\"k\\u0041\":\"v\",\"k2\":[true,false,null]}";
    const Seen names = read_events(doc);
    // Object begin, "v", array begin, true, false, null, array end, object end. A key has no event
    // of its own but travels with its value, so event 1 is "v" and event 4 is false, at index 1 of
    // the array.
    ASSERT_EQ(names.events.size(), 8u);
    EXPECT_EQ(names.events[1].key_kind, uint32_t{ZUL_KEY_NAME});
    EXPECT_EQ(names.events[3].depth, 2u);
    EXPECT_EQ(names.events[4].key.index, 1u);
    EXPECT_EQ(names.events[4].value.flag, false);
    EXPECT_EQ(names.events[7].kind, uint32_t{ZUL_TEXT_OBJECT_END});
    EXPECT_EQ(names.events[7].position.offset, doc.size() - 1);
}

TEST(JsonReader, LimitsAreExact) {
    // Applies one change to a fresh set of options. Trailing commas are allowed so that "[1,2,]"
    // can show that the last comma does not count as an item.
    auto with = [](auto change) {
        zul_read_options o = options(ZUL_READ_TRAILING_COMMAS);
        change(o);
        return o;
    };
    EXPECT_EQ(read_failure("[[1]]", with([](auto &o) { o.max_depth = 1; })).message,
              "JSON nesting exceeds configured depth");
    EXPECT_EQ(read_failure("[1,2]", with([](auto &o) { o.max_depth = 1; })).message, "");
    EXPECT_EQ(read_failure("[1,2]", with([](auto &o) { o.max_values = 3; })).message, "");
    // The array itself counts as a value, so with a limit of 3 the third element is the fourth
    // value and is refused at its own offset, 5.
    const Failure values = read_failure("[1,2,3]", with([](auto &o) { o.max_values = 3; }));
    EXPECT_EQ(values.message, "JSON value count exceeds configured limit");
    EXPECT_EQ(values.offset, 5u);
    EXPECT_EQ(read_failure("[1,2,]", with([](auto &o) { o.max_items = 2; })).message, "");
    EXPECT_EQ(read_failure("[1,2,3]", with([](auto &o) { o.max_items = 2; })).message,
              "sequence exceeds configured item limit");
    EXPECT_EQ(read_failure("{\"a\":1,\"b\":2,\"c\":3}", with([](auto &o) { o.max_items = 2; })).message,
              "mapping exceeds configured item limit");
    EXPECT_EQ(read_failure("\"ab\"", with([](auto &o) { o.max_string_bytes = 2; })).message, "");
    // The escape decodes to two UTF-8 bytes, one over the limit.
    EXPECT_EQ(read_failure("\"\\u00e9\"", with([](auto &o) { o.max_string_bytes = 1; })).message,
              "JSON string exceeds configured limit");
    EXPECT_EQ(read_failure("[1]", with([](auto &o) { o.max_input_bytes = 3; })).message, "");
    // The text is not JSON either, yet the size is what gets reported: it is judged before the
    // content, so there is no position to give.
    const Failure size = read_failure("not json", with([](auto &o) { o.max_input_bytes = 3; }));
    EXPECT_EQ(size.message, "input exceeds configured limit");
    EXPECT_STREQ(zul_error_detail(zul_last_error()), "") << "no position";
}

TEST(JsonReader, CommentsAndTrailingCommasWhenAllowed) {
    const zul_read_options relaxed = options(ZUL_READ_COMMENTS | ZUL_READ_TRAILING_COMMAS);
    EXPECT_EQ(read_failure("// lead\n[1, /* two */ 2,]// end", relaxed).message, "");
    EXPECT_EQ(read_failure("{\"a\":1,}/**/", relaxed).message, "");
    EXPECT_EQ(read_failure("[1]  \n", options()).message, "");
}

TEST(JsonReader, TavnFormsOnlyUnderTavnSyntax) {
    const zul_read_options tavn = options(0, ZUL_SYNTAX_TAVN);
    const std::string input = "[set[1,2],intmap{1:true,-2:null},Date(\"2026-12-15\")]"; // events point into it
    const Seen s = read_events(input, tavn);
    std::vector<uint32_t> kinds;
    for (const auto &e : s.events) kinds.push_back(e.kind);
    // The kinds are written as numbers, so renumbering them breaks this test. In order: array
    // opens, set opens, 1, 2, set closes, intmap opens, true, null, intmap closes, Date, array
    // closes. The null under key -2 is therefore event 7 and the tag event 9.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{6, 10, 2, 2, 11, 8, 1, 0, 9, 5, 7}));
    EXPECT_EQ(s.events[7].key.int_key, -2);
    EXPECT_EQ(std::string(s.events[9].value.text.data, s.events[9].value.text.len), "Date");
    EXPECT_EQ(std::string(s.events[9].payload.data, s.events[9].payload.len), "2026-12-15");
    // The form must be spelled exactly: a space before the bracket or a capital letter turns the
    // word into an ordinary tag, which needs a payload.
    EXPECT_EQ(read_failure("set [1]", tavn).message, "expected TAVN tag payload");
    EXPECT_EQ(read_failure("Set[1]", tavn).message, "expected TAVN tag payload");
    // An intmap key is read as a number, so a quoted key fails as a number would, while 1.5 is
    // well formed but not an int64.
    EXPECT_EQ(read_failure("intmap{\"a\":1}", tavn).message, "invalid JSON number");
    EXPECT_EQ(read_failure("intmap{1.5:0}", tavn).message, "integer map key must fit int64");
    EXPECT_EQ(read_failure("set[1]", options()).message, "unexpected byte where a value was required");
}

// The text is broken after the 2. Outcomes that come from the visitor and not from "oops" show
// that events are handed over as the reader goes and that it reads no further once the visitor
// ends the read.
TEST(JsonReader, VisitorStopsOrFails) {
    Seen stop;
    stop.stop_at = 0;
    const zul_read_options o = options();
    const std::string text = "[1,2,oops";
    zul_clear_error();
    EXPECT_EQ(
        zul_text_read(zul_span{text.data(), text.size()}, &o, record, &stop, zul_text_standard_sink, nullptr, true), 1);
    EXPECT_EQ(zul_last_error(), nullptr) << "a stop is not an error";

    Seen failing;
    // Event 0 is the array and event 1 the number 1, so event 2 is the number 2 at offset 3. The
    // visitor's 2 becomes -1 with an error, whereas the 1 of a stop is returned as it is.
    failing.fail_at = 2;
    EXPECT_EQ(
        zul_text_read(zul_span{text.data(), text.size()}, &o, record, &failing, zul_text_standard_sink, nullptr, true),
        -1);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "text value visitor reported failure");
    EXPECT_STREQ(zul_error_detail(zul_last_error()), "offset=3;line=1;column=4");
    EXPECT_EQ(zul_error_reason(zul_last_error()), uint32_t{ZUL_JSON_CONSUMER});
}

// A visitor that raises the static no-memory record (as the document builder
// does) on its second event, then returns the given result.
int raise_no_memory_then(const zul_text_event *e, void *context) {
    if (e->depth == 0) return 0;
    zul_raise_no_memory();
    return *static_cast<const int *>(context);
}

// The error a visitor raises is its own even when the thread already held
// the very same static record; a visitor that succeeds leaves the error the
// thread held before the read, whatever it raised meanwhile.
TEST(JsonReader, VisitorErrorsAreItsOwn) {
    const zul_read_options o = options();
    const std::string text = "[1]";
    const struct {
        int result;          // what the visitor returns
        int read;            // what the read returns
        const char *message; // the last error afterwards
    } cases[] = {
        {2, -1, "memory allocation failed"},
        {0, 0, "value is not valid for this operation"},
        {1, 1, "value is not valid for this operation"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        // In the first case the last error is the same object before and after the visitor raises
        // it, so the reader cannot compare the two to find out whether something was raised.
        zul_raise_no_memory();
        // The cases that return 0 or 1 hold a different error, whose message must be back after
        // the read.
        if (c.result != 2) zul_raise_value(); // an unrelated error the caller holds
        int result = c.result;
        EXPECT_EQ(zul_text_read(zul_span{text.data(), text.size()}, &o, raise_no_memory_then, &result,
                                zul_text_standard_sink, nullptr, true),
                  c.read);
        EXPECT_STREQ(zul_error_message(zul_last_error()), c.message);
    }

    // A failure that raises nothing is reported as the visitor's, not as
    // whatever the thread held before.
    Seen failing;
    failing.fail_at = 0;
    // record raises nothing, so the held no-memory error must give way to the reader's own
    // message.
    zul_raise_no_memory();
    EXPECT_EQ(
        zul_text_read(zul_span{text.data(), text.size()}, &o, record, &failing, zul_text_standard_sink, nullptr, true),
        -1);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "text value visitor reported failure");
    zul_clear_error();
}

// A null visitor is allowed, as read_failure relies on it, while a null sink is refused. Null data
// is refused with length 1; with length 0 it is an empty text, which is not valid JSON.
TEST(JsonReader, RefusesBadCalls) {
    zul_read_options bad = options();
    bad.max_depth = 0;
    EXPECT_EQ(zul_text_read(zul_span{"1", 1}, &bad, nullptr, nullptr, zul_text_standard_sink, nullptr, false), -1);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    const zul_read_options o = options();
    EXPECT_EQ(zul_text_read(zul_span{nullptr, 1}, &o, nullptr, nullptr, zul_text_standard_sink, nullptr, false), -1);
    EXPECT_EQ(zul_text_read(zul_span{"1", 1}, &o, nullptr, nullptr, nullptr, nullptr, false), -1);
    EXPECT_TRUE(zul_json_validate(zul_span{nullptr, 0}) == false);
    EXPECT_TRUE(zul_json_validate(zul_span{"{}", 2}));
}

TEST(ReadConfig, DefaultsAndValidation) {
    zul_read_config c;
    zul_read_config_init(&c);
    EXPECT_EQ(sizeof(zul_read_config), 64u);
    EXPECT_TRUE(zul_read_config_validate(&c));
    EXPECT_EQ(c.max_depth, 256u);
    EXPECT_EQ(c.max_input_bytes, 64ull << 20);
    struct Case {
        void (*change)(zul_read_config &);
        const char *message;
    };
    const Case cases[] = {
        {[](zul_read_config &x) { x.max_depth = 257; }, "invalid JSON read configuration"},
        {[](zul_read_config &x) { x.max_depth = 0; }, "invalid JSON read configuration"},
        {[](zul_read_config &x) { x.syntax_flags = 4; }, "invalid JSON read configuration"},
        {[](zul_read_config &x) { x.max_items = 0; }, "invalid JSON read configuration"},
        {[](zul_read_config &x) { x.reserved[2] = 1; }, "reserved JSON read configuration fields must be zero"},
        {[](zul_read_config &x) {
             // Two faults at once: the message is the one for duplicate_names, so the ordinary
             // fields are judged before the reserved ones.
             x.reserved[0] = 1;
             x.duplicate_names = 3;
         },
         "invalid JSON read configuration"},
    };
    for (const Case &k : cases) {
        zul_read_config x = c;
        k.change(x);
        EXPECT_FALSE(zul_read_config_validate(&x));
        EXPECT_STREQ(zul_error_message(zul_last_error()), k.message);
        EXPECT_EQ(zul_error_reason(zul_last_error()), uint32_t{ZUL_JSON_CONFIG});
    }
    EXPECT_FALSE(zul_read_config_validate(nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    c.max_depth = 256;
    EXPECT_TRUE(zul_read_config_validate(&c));
}

TEST(JsonErrorPosition, ReadsOnlyReaderDetails) {
    zul_text_position at{};
    zul_raise_new(ZUL_INVALID_VALUE, "zul.file", 1, "x");
    EXPECT_FALSE(zul_json_error_position(zul_last_error(), &at));
    // The position is kept as numbers, never read back from a detail text.
    zul_error_cinfo lookalike{};
    lookalike.code = ZUL_PROTOCOL;
    lookalike.domain = "zul.json";
    lookalike.detail = "offset=3;line=1;column=4";
    zul_raise_info(&lookalike);
    EXPECT_FALSE(zul_json_error_position(zul_last_error(), &at));
    const std::string big = std::string(70, ' ') + "\n\n[" + std::string(5000, ' ') + "x";
    ASSERT_EQ(read_failure(big, options()).message, "unexpected byte where a value was required");
    ASSERT_TRUE(zul_json_error_position(zul_last_error(), &at));
    EXPECT_EQ(at.offset, 5073u);
    EXPECT_EQ(at.line, 3u);
    EXPECT_EQ(at.column, 5002u);
    EXPECT_STREQ(zul_error_detail(zul_last_error()), "offset=5073;line=3;column=5002");
    EXPECT_FALSE(zul_json_error_position(nullptr, &at));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}

} // namespace

namespace {

// Short decimals take the reader's exact shortcut; they must give the very
// double the number module's full parser gives.
TEST(JsonReader, ShortDecimalsMatchTheFullParser) {
    // A fixed start value, so that the same build reads the same numbers on every run. It must not
    // be zero: shifts and xors would keep it zero.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Exponents far beyond the exactly representable powers of ten, digit
    // counts on both sides of 19, and leading zeros in the fraction; each
    // number alone (its digits end the input) and inside an array.
    for (int i = 0; i < 40000; ++i) {
        std::string text = (next() & 1) ? "-" : "";
        text += std::to_string(next() % (next() & 1 ? 100000000000ull : 10000000000000000000ull));
        const bool fraction = next() & 1;
        if (fraction) text += std::string(".") + (next() & 1 ? "000" : "") + std::to_string(next() % 10000000);
        // One exponent in five ranges from -360 to 339, where a double can overflow or underflow.
        // The others stay within -22 to 22, and 10 to the power of 22 is the largest power of ten
        // a double holds exactly.
        const int exponent =
            next() % 5 == 0 ? static_cast<int>(next() % 700) - 360 : static_cast<int>(next() % 45) - 22;
        // Without a fraction an exponent is always added: a bare integer could be read as INT or
        // UINT, and the check below expects FLOAT.
        if (!fraction || next() % 3 == 0) text += "e" + std::to_string(exponent);
        double full = 0;
        const bool fits = zul_parse_double(zul_span{text.data(), text.size()}, 0, &full) && std::isfinite(full);
        for (const std::string &input : {text, "[" + text + ",1]"}) {
            const Seen s = read_events(input, options(), fits ? 0 : -1);
            if (!fits) continue;
            const size_t at = input[0] == '[' ? 1 : 0;
            ASSERT_GT(s.events.size(), at) << input;
            ASSERT_EQ(s.events[at].kind, uint32_t{ZUL_TEXT_FLOAT}) << input;
            // memcmp also tells -0.0 from 0.0, which == would take as equal.
            EXPECT_EQ(std::memcmp(&full, &s.events[at].value.f, sizeof full), 0) << input;
        }
    }
}

} // namespace
