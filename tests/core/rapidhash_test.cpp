// The member-name hash reproduces the published reference values for every
// length from 0 to 300 bytes and a few longer inputs.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/rapidhash.h"
#include "test_support.h"

namespace {

// Reads two kinds of line: "pattern N HEX", whose input is generated, and a quoted literal
// followed by its hash. A missing table skips the test.
TEST(Rapidhash, MatchesTheReferenceTable) {
    std::ifstream table(zul_test::testdata_path("rapidhash-v3.txt"));
    if (!table) GTEST_SKIP() << "reference table not found (set ZUL_TESTDATA_DIR)";
    std::string line;
    int checked = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string input, hex;
        if (line.rfind("pattern ", 0) == 0) {
            std::istringstream fields(line.substr(8));
            size_t n = 0;
            fields >> n >> hex;
            // Byte i is (i * 31 + 7) mod 256, so inputs start 7, 38, 69.
            for (size_t i = 0; i < n; ++i) input.push_back(static_cast<char>((i * 31 + 7) & 255));
        } else {
            // Searching from both ends keeps quotes inside the literal.
            const size_t open = line.find('"'), close = line.rfind('"');
            input = line.substr(open + 1, close - open - 1);
            hex = line.substr(close + 2);
        }
        EXPECT_EQ(zul::detail::rapidhash(input.data(), input.size()), std::stoull(hex, nullptr, 16)) << line;
        ++checked;
    }
    // Catches a truncated table, which would otherwise pass unnoticed.
    EXPECT_GT(checked, 300);
}

} // namespace
