// The document parse: trees from text, the three duplicate-name policies,
// static null and booleans, and failures that leave the reader's error.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/json.h>
#include <zul/memory.h>
#include <zul/value.h>

#include "test_support.h"

namespace {

zul_span sp(const char *s) { return zul_span_from_cstr(s); }

zul_value *parse(const std::string &text, uint32_t duplicates = ZUL_DUPLICATE_REJECT) {
    zul_read_config c;
    zul_read_config_init(&c);
    c.duplicate_names = duplicates;
    return zul_doc_parse(zul_span{text.data(), text.size()}, &c);
}

int64_t int_of(const zul_value *v) {
    int64_t i = -999;
    zul_value_int(v, &i);
    return i;
}

using zul_test::member_names;

class Doc : public ::testing::Test {
    zul_test::CleanError clean_;
};

TEST_F(Doc, RootsOfEveryKind) {
    zul_value *five = parse("5");
    EXPECT_EQ(zul_value_kind_of(five), ZUL_KIND_INT);
    EXPECT_EQ(int_of(five), 5);
    zul_doc_free(five);
    zul_value *empty = parse(" [ ] ");
    EXPECT_EQ(zul_value_kind_of(empty), ZUL_KIND_ARRAY);
    EXPECT_EQ(zul_value_count(empty), 0u);
    zul_doc_free(empty);
    EXPECT_EQ(parse("null"), zul_value_null());
}

TEST_F(Doc, TreeMatchesTheText) {
    const std::string text = R"({"commands":{"git":{"target":"tools/git.exe","args":["-c","x=1"]}},)"
                             R"("n":[null,true,false,null,18446744073709551615,-2.5,"s","s"]})";
    zul_value *root = parse(text);
    ASSERT_NE(root, nullptr) << zul_test::describe_last_error();
    zul_value *entry = zul_value_get(zul_value_get(root, sp("commands")), sp("git"));
    zul_span target{};
    ASSERT_TRUE(zul_value_string(zul_value_get(entry, sp("target")), &target));
    EXPECT_EQ(std::string(target.data, target.len), "tools/git.exe");
    const zul_value *args = zul_value_get(entry, sp("args"));
    ASSERT_EQ(zul_value_count(args), 2u);
    zul_span arg{};
    ASSERT_TRUE(zul_value_string(zul_value_at(args, 1), &arg));
    EXPECT_EQ(std::string(arg.data, arg.len), "x=1");

    const zul_value *n = zul_value_get(root, sp("n"));
    EXPECT_EQ(zul_value_at(n, 0), zul_value_null());
    EXPECT_EQ(zul_value_at(n, 3), zul_value_at(n, 0)) << "nulls are one static record";
    EXPECT_EQ(zul_value_at(n, 1), zul_value_bool(true));
    uint64_t big = 0;
    EXPECT_TRUE(zul_value_uint(zul_value_at(n, 4), &big));
    EXPECT_EQ(big, UINT64_MAX);
    double d = 0;
    EXPECT_TRUE(zul_value_float(zul_value_at(n, 5), &d));
    EXPECT_EQ(d, -2.5);
    EXPECT_NE(zul_value_at(n, 6), zul_value_at(n, 7)) << "equal strings are two records";
    zul_doc_free(root);
}

TEST_F(Doc, DuplicateNamePolicies) {
    EXPECT_EQ(parse(R"({"a":1, "a":[2]})"), nullptr);
    const zul_error *e = zul_last_error();
    EXPECT_STREQ(zul_error_message(e), "duplicate JSON object name");
    EXPECT_EQ(zul_error_code(e), ZUL_ALREADY_EXISTS);
    EXPECT_EQ(zul_error_reason(e), uint32_t{ZUL_JSON_DUPLICATE});
    EXPECT_STREQ(zul_error_detail(e), "offset=12;line=1;column=13") << "at the second value";

    zul_value *first = parse(R"({"a":1,"a":[2,3],"b":{"c":1,"c":2}})", ZUL_DUPLICATE_KEEP_FIRST);
    ASSERT_NE(first, nullptr) << zul_test::describe_last_error();
    EXPECT_EQ(int_of(zul_value_get(first, sp("a"))), 1);
    EXPECT_EQ(zul_value_count(first), 2u);
    EXPECT_EQ(int_of(zul_value_get(zul_value_get(first, sp("b")), sp("c"))), 1);
    zul_doc_free(first);

    zul_value *last = parse(R"({"a":1,"b":2,"a":3})", ZUL_DUPLICATE_KEEP_LAST);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(member_names(last), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(int_of(zul_value_get(last, sp("a"))), 3);
    zul_doc_free(last);

    // A dropped duplicate container that stays open when the parse fails is
    // released too (LeakSanitizer checks it).
    EXPECT_EQ(parse(R"({"a":1,"a":{"x":[1,2,{"y":)", ZUL_DUPLICATE_KEEP_FIRST), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "expected JSON value");
}

TEST_F(Doc, DeepFailureLeavesTheReadersError) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "[{\"k\":";
    text += "01";
    EXPECT_EQ(parse(text), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "invalid JSON number");
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.json");
}

TEST_F(Doc, BadConfigurationIsRefusedBeforeReading) {
    zul_read_config c;
    zul_read_config_init(&c);
    c.max_values = 0;
    EXPECT_EQ(zul_doc_parse(sp("1"), &c), nullptr);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "invalid JSON read configuration");
    EXPECT_EQ(zul_doc_parse(sp("1"), nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    zul_value *v = zul_doc_parse_default(sp("{\"\":true}"));
    EXPECT_EQ(zul_value_get(v, zul_span{nullptr, 0}), zul_value_bool(true));
    zul_doc_free(v);
}

// Every allocation of a parse fails in turn: strings that need decoding and
// escapes, members past the first page of a document, numbers of every kind,
// an array longer than the builder's first item stack whose slice needs a
// page of its own. The values come from a few pages, so a parse makes few
// allocations; the walk must still meet more than one page.
TEST_F(Doc, EachAllocationFailureIsReportedAndReleasesAll) {
    std::string text = "{\"name\": \"esc\\u00e9aped\", \"list\": [1, -2, 3.5, 18446744073709551615, true, null, {}],";
    for (int i = 0; i < 20; ++i) text += " \"k" + std::to_string(i) + "\": [\"" + std::string(40, 'v') + "\"],";
    text += " \"many\": [";
    for (int i = 0; i < 300; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    text += "], \"last\": {\"deep\": [[[\"x\"]]]}}";
    const uint64_t walked = zul_test::walk_allocation_failures([&] {
        zul_value *root = parse(text);
        zul_value_release(root);
        return root != nullptr;
    });
    EXPECT_GT(walked, 8u);
}

} // namespace

// Values of a document that gain another holder, or a document that is
// changed, outlive the release of the root as references say; the rest of
// the tree goes (AddressSanitizer and LeakSanitizer watch every case).
TEST_F(Doc, SharedOrChangedValuesOutliveTheDocument) {
    const std::string long_text(70000, 'x'); // larger than any page of the document
    const std::string text = R"({"s":"kept","a":[1,2.5,"t"],"o":{"k":"v"},"big":")" + long_text + R"("})";
    auto text_of = [](const zul_value *v) {
        zul_span s{};
        return zul_value_string(v, &s) ? std::string(s.data, s.len) : std::string("?");
    };
    struct Case {
        const char *what;
        // Takes what must outlive the document; returns it (owned) or null.
        zul_value *(*keep)(zul_value *root);
        const char *member; // the member that kept value reads as
    };
    const Case cases[] = {
        {"retained member", [](zul_value *root) { return zul_value_retain(zul_value_get(root, sp("s"))); }, "s"},
        {"copied array", [](zul_value *root) { return zul_value_copy(zul_value_get(root, sp("a"))); }, "a"},
        {"item of an outside array",
         [](zul_value *root) {
             zul_value *outside = zul_value_new_array();
             EXPECT_TRUE(zul_array_push(outside, zul_value_get(root, sp("o"))));
             return outside;
         },
         "o"},
        {"changed object",
         [](zul_value *root) {
             zul_value *n = zul_value_new_int(7);
             EXPECT_TRUE(zul_object_set(zul_value_get(root, sp("o")), sp("n"), n));
             zul_value_release(n);
             EXPECT_TRUE(zul_array_push(zul_value_get(root, sp("a")), zul_value_null()));
             return static_cast<zul_value *>(nullptr);
         },
         nullptr},
        {"retained root", [](zul_value *root) { return zul_value_retain(root); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zul_value *root = parse(text);
        ASSERT_NE(root, nullptr) << zul_test::describe_last_error();
        EXPECT_EQ(text_of(zul_value_get(root, sp("big"))), long_text);
        zul_value *kept = c.keep(root);
        if (!c.member) {
            EXPECT_EQ(zul_value_count(zul_value_get(root, sp("o"))), 2u);
            EXPECT_EQ(zul_value_count(zul_value_get(root, sp("a"))), 4u);
        }
        zul_doc_free(root);
        if (c.member && !*c.member) {
            EXPECT_EQ(text_of(zul_value_get(kept, sp("s"))), "kept") << "the root still holds its tree";
        } else if (c.member && !std::strcmp(c.member, "s")) {
            EXPECT_EQ(text_of(kept), "kept");
        } else if (c.member && !std::strcmp(c.member, "a")) {
            ASSERT_EQ(zul_value_count(kept), 3u);
            EXPECT_EQ(text_of(zul_value_at(kept, 2)), "t");
        } else if (c.member) {
            EXPECT_EQ(text_of(zul_value_get(zul_value_at(kept, 0), sp("k"))), "v");
        }
        zul_value_release(kept);
        EXPECT_EQ(zul_last_error(), nullptr) << zul_test::describe_last_error();
    }
}

// The strict parse takes and refuses what the full parse takes and refuses
// under a configuration without syntax flags, by the same messages at the
// same positions; of a number with a fraction or an exponent it checks only
// that it fits a double, around the largest double above all (the halfway
// point to 2^1024 rounds to infinity), and keeps NaN.
TEST(DocStrict, RefusesWhatTheFullParseRefuses) {
    const char *inputs[] = {
        "[1.5, -0.0, 0.1, 1e300, 4e-400, 1e-99999999]",
        "[1.7976931348623157e308]",
        "[1.7976931348623158e308]",
        // The halfway point itself, written out (it rounds up), and one below it.
        "["
        "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
        "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
        "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904"
        "174497792"
        "]",
        "["
        "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
        "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
        "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904"
        "174497791"
        "]",
        "["
        "1.79769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207"
        "0963302864166928879109465555478519404026306574886715058206819089020007083836762738548458177115317644"
        "7573027006985557136695962284291481986083493647529271907416844436551070434271155969950809304288017790"
        "4174497792"
        "e308]",
        "["
        "1.79769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207"
        "0963302864166928879109465555478519404026306574886715058206819089020007083836762738548458177115317644"
        "7573027006985557136695962284291481986083493647529271907416844436551070434271155969950809304288017790"
        "417449779199999"
        "e308]",
        "[1.7976931348623159e308]",
        "[-1e309]",
        "[0.00000000000000000000000000000000000000001e329]",
        "[0.00000000000000000000000000000000000000001e350]",
        "[18446744073709551615, -9223372036854775808]",
        "[18446744073709551616]",
        "[1.]",
        "[.5]",
        "{\"a\": 1, /* no */ \"b\": 2}",
        "[1, 2,]",
        "set[1]",
        "{\"a\": 1, \"a\": 2}",
    };
    zul_read_config c;
    zul_read_config_init(&c);
    for (const char *text : inputs) {
        SCOPED_TRACE(text);
        const zul_span input = sp(text);
        zul_value *full = zul_doc_parse(input, &c);
        const std::string full_error = full ? "" : zul_error_message(zul_last_error());
        zul_text_position full_at{}, strict_at{};
        zul_json_error_position(zul_last_error(), &full_at);
        zul_clear_error();
        zul_value *strict = zul_doc_parse_strict(input, &c);
        const std::string strict_error = strict ? "" : zul_error_message(zul_last_error());
        zul_json_error_position(zul_last_error(), &strict_at);
        zul_clear_error();
        EXPECT_EQ(strict != nullptr, full != nullptr);
        EXPECT_EQ(strict_error, full_error);
        EXPECT_EQ(strict_at.offset, full_at.offset);
        if (strict && zul_value_kind_of(strict) == ZUL_KIND_ARRAY) {
            for (uint64_t i = 0; i < zul_value_count(strict); ++i) {
                const zul_value *s = zul_value_at(strict, i), *f = zul_value_at(full, i);
                EXPECT_EQ(zul_value_kind_of(s), zul_value_kind_of(f));
                double d = 0;
                if (zul_value_kind_of(s) == ZUL_KIND_FLOAT && zul_value_float(s, &d)) {
                    EXPECT_NE(d, d) << "a float's value is not converted";
                }
            }
        }
        zul_doc_free(strict);
        zul_doc_free(full);
    }
    // What the strict reader leaves out cannot be asked for.
    c.syntax_flags = ZUL_READ_COMMENTS;
    EXPECT_EQ(zul_doc_parse_strict(sp("[1]"), &c), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
    zul_clear_error();
}
