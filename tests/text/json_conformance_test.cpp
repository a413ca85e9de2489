// The public conformance corpus under the default configuration: every y_
// file is accepted and every n_ file refused, by the reader and by the
// document parse (which also refuses repeated member names by default); the
// reader's answer for each i_ file is pinned in a table with its reason.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/json.h>
#include <zul/value.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> corpus() {
    std::map<std::string, std::string> files;
    const fs::path dir = zul_test::testdata_path("json-conformance");
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[name] = bytes.str();
    }
    return files;
}

bool reads(const std::string &text) { return zul_json_validate(zul_span{text.data(), text.size()}); }

bool builds(const std::string &text, const zul_read_config *config = nullptr) {
    zul_read_config defaults;
    zul_read_config_init(&defaults);
    zul_value *root = zul_doc_parse(zul_span{text.data(), text.size()}, config ? config : &defaults);
    zul_doc_free(root);
    return root != nullptr;
}

TEST(JsonConformance, AcceptsYesAndRefusesNo) {
    const auto files = corpus();
    if (files.empty()) GTEST_SKIP() << "conformance corpus not found (set ZUL_TESTDATA_DIR)";
    for (const auto &[name, text] : files) {
        const bool duplicate = name.find("duplicated_key") != std::string::npos;
        if (name[0] == 'y') {
            EXPECT_TRUE(reads(text)) << name << ": " << zul_test::describe_last_error();
            EXPECT_EQ(builds(text), !duplicate) << name << ": " << zul_test::describe_last_error();
            if (duplicate) {
                EXPECT_STREQ(zul_error_message(zul_last_error()), "duplicate JSON object name");
                zul_read_config config;
                zul_read_config_init(&config);
                for (uint32_t policy : {ZUL_DUPLICATE_KEEP_FIRST, ZUL_DUPLICATE_KEEP_LAST}) {
                    config.duplicate_names = policy;
                    EXPECT_TRUE(builds(text, &config)) << name << " policy " << policy;
                }
            }
        } else if (name[0] == 'n') {
            EXPECT_FALSE(reads(text)) << name;
            EXPECT_FALSE(builds(text)) << name;
        }
    }
}

// What the reader does with the texts the standard leaves open, and why:
// - doubles that underflow read as zero (the nearest double), so the two
//   underflow cases are accepted;
// - integers beyond both int64 and uint64 are refused rather than silently
//   rounded (big integers as float is an option, off by default), and
//   doubles that overflow to infinity are refused;
// - strings must be well-formed UTF-8 and escapes well-formed UTF-16: lone
//   or inverted surrogates, overlong forms, Latin-1 and UTF-16 input are
//   refused, since every consumer downstream needs valid text;
// - a byte order mark is not whitespace, and 500 nested arrays exceed the
//   nesting limit of 256.
TEST(JsonConformance, ImplementationDefinedCasesArePinned) {
    const auto files = corpus();
    if (files.empty()) GTEST_SKIP() << "conformance corpus not found (set ZUL_TESTDATA_DIR)";
    const std::set<std::string> accepted = {"i_number_double_huge_neg_exp.json", "i_number_real_underflow.json"};
    int seen = 0;
    for (const auto &[name, text] : files) {
        if (name[0] != 'i') continue;
        ++seen;
        EXPECT_EQ(reads(text), accepted.count(name) == 1) << name;
    }
    EXPECT_EQ(seen, 35);
}

} // namespace
