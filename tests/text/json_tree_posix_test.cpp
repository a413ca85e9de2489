// Every accepted document of the conformance corpus builds the same tree as
// an independent parser reads from the same bytes: kinds, strings byte for
// byte, numbers, and member order.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <zul/json.h>
#include <zul/value.h>

#include "test_support.h"

#if ZUL_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

#if ZUL_HAVE_RAPIDJSON
namespace fs = std::filesystem;

// Walks both trees together; where is the path to the current node, shown with a failure.
// RapidJSON calls a number Int64 whenever it fits, so the order of the tests matters: Uint64 is
// reached only by values above INT64_MAX. A failed ASSERT leaves just this call, and the callers
// go on with the remaining nodes.
void same(const zul_value *ours, const rapidjson::Value &theirs, const std::string &where) {
    SCOPED_TRACE(where);
    const int kind = zul_value_kind_of(ours);
    if (theirs.IsNull()) {
        EXPECT_EQ(kind, ZUL_KIND_NULL);
    } else if (theirs.IsBool()) {
        ASSERT_EQ(kind, ZUL_KIND_BOOL);
        EXPECT_EQ(zul_value_is_true(ours), theirs.GetBool());
    } else if (theirs.IsString()) {
        zul_span text{};
        ASSERT_TRUE(zul_value_string(ours, &text));
        EXPECT_EQ(std::string(text.data, text.len), std::string(theirs.GetString(), theirs.GetStringLength()));
    } else if (theirs.IsInt64()) {
        int64_t i = 0;
        ASSERT_TRUE(zul_value_int(ours, &i));
        EXPECT_EQ(i, theirs.GetInt64());
    } else if (theirs.IsUint64()) {
        uint64_t u = 0;
        ASSERT_TRUE(zul_value_uint(ours, &u));
        EXPECT_EQ(u, theirs.GetUint64());
    } else if (theirs.IsDouble()) {
        double d = 0;
        ASSERT_TRUE(zul_value_float(ours, &d));
        EXPECT_EQ(d, theirs.GetDouble());
    } else if (theirs.IsArray()) {
        ASSERT_EQ(kind, ZUL_KIND_ARRAY);
        ASSERT_EQ(zul_value_count(ours), theirs.Size());
        for (rapidjson::SizeType i = 0; i < theirs.Size(); ++i)
            same(zul_value_at(ours, i), theirs[i], where + "[" + std::to_string(i) + "]");
    } else {
        ASSERT_EQ(kind, ZUL_KIND_OBJECT);
        ASSERT_EQ(zul_value_count(ours), theirs.MemberCount());
        // A lambda passed as a plain function pointer cannot capture, so its state goes through
        // the void pointer. next moves along the other tree's members in step with the visit; the
        // equal counts asserted above keep it from running past the end.
        struct Walk {
            const rapidjson::Value *theirs;
            rapidjson::Value::ConstMemberIterator next;
            std::string where;
        } walk{&theirs, theirs.MemberBegin(), where};
        zul_object_visit(
            ours,
            [](zul_span name, zul_value *value, void *c) {
                auto *w = static_cast<Walk *>(c);
                const std::string theirs_name(w->next->name.GetString(), w->next->name.GetStringLength());
                EXPECT_EQ(std::string(name.data, name.len), theirs_name) << "member order";
                same(value, w->next->value, w->where + "." + theirs_name);
                ++w->next;
                return true;
            },
            &walk);
    }
}
#endif

TEST(JsonTree, MatchesAnIndependentParser) {
#if !ZUL_HAVE_RAPIDJSON
    GTEST_SKIP() << "no independent parser available (rapidjson-dev)";
#else
    const fs::path dir = zul_test::testdata_path("json-conformance");
    std::error_code ec;
    int compared = 0;
    // With ec a missing directory gives an empty loop in place of an exception, and the test is
    // skipped at the end.
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Only names that start with y_ are compared. Documents with duplicated keys are left out,
        // since RapidJSON keeps each occurrence as a member of its own.
        if (name.rfind("y_", 0) != 0 || name.find("duplicated_key") != std::string::npos) continue;
        // Binary mode keeps line ends as they are on disk.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        rapidjson::Document theirs;
        // Doubles are compared with ==, so RapidJSON has to round correctly too; without the full
        // precision flag its result may differ in the last bits.
        theirs.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(text.data(),
                                                                                                 text.size());
        ASSERT_FALSE(theirs.HasParseError()) << name;
        zul_value *ours = zul_doc_parse_default(zul_span{text.data(), text.size()});
        ASSERT_NE(ours, nullptr) << name;
        same(ours, theirs, name);
        zul_doc_free(ours);
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "conformance corpus not found";
#endif
}

} // namespace
