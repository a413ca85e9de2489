// Path operations that need no file system: parts as owned strings, joining,
// name and extension replacement, the lexical relative path and the
// safe-relative test that keeps a registered target inside the Home.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

#include "test_support.h"

namespace {

// Results arrive as heap strings: own copies the text, gives the block back through zul_free and
// returns a value the test can compare. A null becomes "<null>", so a failed call shows up as a
// readable mismatch and stays distinct from a successful empty string. Cases that should fail skip
// own, compare the raw pointer with nullptr and then read the last error, either in full through
// expect_error or by its code.
std::string own(char *p) {
    if (!p) return "<null>";
    std::string s(p);
    zul_free(p);
    return s;
}

// The length comes from the string object and not from a terminator, so the three bytes of "a\0b"
// get through whole. The span borrows its bytes, so the string has to outlive it.
zul_span sp(const std::string &s) { return zul_span{s.data(), s.size()}; }

// GoogleTest builds a new fixture for each test, so clean_ is constructed before the test body
// runs and destroyed after it.
class PathOps : public ::testing::Test {
    zul_test::CleanError clean_;
};

// Fixes the error domain to "zul.path"; callers supply the code, reason, operation and message.
void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul_test::expect_last_error("zul.path", code, reason, operation, message);
}

TEST_F(PathOps, ParentClimbsToTheRootAndStays) {
    // Each entry is the expected parent of the one before it. The root stands twice at the end
    // because its parent is itself.
    const char *chain[] = {"C:\\kiv\\data\\cli-tools\\forwarders\\tool.exe",
                           "C:\\kiv\\data\\cli-tools\\forwarders",
                           "C:\\kiv\\data\\cli-tools",
                           "C:\\kiv\\data",
                           "C:\\kiv",
                           "C:\\",
                           "C:\\"};
    // Stopping one short keeps chain[i + 1] in bounds: seven entries give six comparisons, the
    // last being "C:\" against "C:\".
    for (size_t i = 0; i + 1 < std::size(chain); ++i) EXPECT_EQ(own(zul_path_parent(chain[i])), chain[i + 1]);
    // A bare name has an empty parent, not ".", and the call still succeeds.
    EXPECT_EQ(own(zul_path_parent("a")), "");
    // Server and share together form the root, so climbing stops there and keeps the separator
    // after the share.
    EXPECT_EQ(own(zul_path_parent("\\\\srv\\sh\\x")), "\\\\srv\\sh\\");
}

TEST_F(PathOps, NameStemAndExtension) {
    // Two dots in the name show that only the last one splits it: the stem keeps "Tool.Name" and
    // the extension includes its dot.
    const char *tool = "C:\\kiv\\data\\cli-tools\\forwarders\\Tool.Name.exe";
    EXPECT_EQ(own(zul_path_name(tool)), "Tool.Name.exe");
    EXPECT_EQ(own(zul_path_stem(tool)), "Tool.Name");
    EXPECT_EQ(own(zul_path_extension(tool)), ".exe");
    // A leading dot belongs to the name and starts no extension.
    EXPECT_EQ(own(zul_path_stem(".hidden")), ".hidden");
    EXPECT_EQ(own(zul_path_extension(".hidden")), "");
    // The trailing separator is skipped, so the last real component is still found.
    EXPECT_EQ(own(zul_path_name("a\\b\\")), "b");
    // A root has no final name. That is a successful empty result, unlike the null input below,
    // which is an argument error.
    EXPECT_EQ(own(zul_path_name("C:\\")), "");
    EXPECT_EQ(zul_path_name(nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

TEST_F(PathOps, JoinAndWithName) {
    // The columns are base, added path and expected result. "..\x" cancels "kiv"; a path with its
    // own drive, even "D:x", replaces the base; "\x" keeps the drive of the base but drops its
    // directories. An empty second path still normalises the base, which removes its trailing
    // separator.
    const char *cases[][3] = {
        {"C:\\kiv\\data\\cli-tools", "state.json", "C:\\kiv\\data\\cli-tools\\state.json"},
        {"C:\\kiv", "bin/tool.exe", "C:\\kiv\\bin\\tool.exe"},
        {"C:\\kiv", "..\\x", "C:\\x"},
        {"C:\\kiv", "D:\\x", "D:\\x"},
        {"C:\\kiv", "D:x", "D:x"},
        {"C:\\kiv\\a", "\\x", "C:\\x"},
        {"C:\\kiv\\", "", "C:\\kiv"},
    };
    for (const auto &c : cases) EXPECT_EQ(own(zul_path_join(c[0], c[1])), c[2]) << c[0] << " + " << c[1];
    // The new name takes the place of the last component and is joined to the parent. With "b.txt"
    // the parent is empty, so "c" stands alone, and "D:\z" replaces the whole path as it does in a
    // join.
    EXPECT_EQ(own(zul_path_with_name("C:\\a\\b.txt", "c.md")), "C:\\a\\c.md");
    EXPECT_EQ(own(zul_path_with_name("b.txt", "c")), "c");
    EXPECT_EQ(own(zul_path_with_name("C:\\a\\b", "D:\\z")), "D:\\z");
    EXPECT_EQ(zul_path_join("a", nullptr), nullptr);
    EXPECT_EQ(zul_path_with_name(nullptr, "a"), nullptr);
}

TEST_F(PathOps, WithExtension) {
    // The trailing separator goes, and a missing dot is added, so "md" and ".md" give the same
    // result.
    EXPECT_EQ(own(zul_path_with_ext("a\\b.txt\\", "md")), "a\\b.md");
    EXPECT_EQ(own(zul_path_with_ext("a\\b.txt\\", ".md")), "a\\b.md");
    // An empty extension removes the old one together with its dot.
    EXPECT_EQ(own(zul_path_with_ext("a\\b.txt\\", "")), "a\\b");
    EXPECT_EQ(own(zul_path_with_ext("x.tar.gz", "zst")), "x.tar.zst");
    EXPECT_EQ(zul_path_with_ext("C:\\", "md"), nullptr);
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "with-ext", "path has no final name");
    // Both separators are refused, since "a.b/c" would add a component instead of changing the
    // extension.
    EXPECT_EQ(zul_path_with_ext("a.txt", "b/c"), nullptr);
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "with-ext", "extension contains a path separator");
    EXPECT_EQ(zul_path_with_ext("a.txt", "\\c"), nullptr);
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "with-ext", "extension contains a path separator");
}

TEST_F(PathOps, RelativeLexical) {
    struct Case {
        const char *base, *target, *want;
        zul_path_style style;
    };
    // The shared leading components are dropped, one ".." is written for each base component left,
    // and the rest of the target follows: from "C:\a\b" to "C:\a\c\d" only "b" is left, giving
    // "..\c\d". The Windows style ignores case and treats both separators alike, while the POSIX
    // style sees "/A" and "/a" as different and climbs out of both base components.
    const Case cases[] = {
        {"C:\\a\\b", "C:\\a\\c\\d", "..\\c\\d", ZUL_PATH_WINDOWS},
        {"C:\\A", "c:\\a\\x", "x", ZUL_PATH_WINDOWS},
        {"a", "a", ".", ZUL_PATH_WINDOWS},
        {".", "x/y", "x\\y", ZUL_PATH_WINDOWS},
        {"x/y", ".", "..\\..", ZUL_PATH_WINDOWS},
        {"..\\x", "..\\..\\y", "..\\..\\y", ZUL_PATH_WINDOWS},
        {"C:a", "C:b\\c", "..\\b\\c", ZUL_PATH_WINDOWS},
        {"//srv/sh/a", "\\\\SRV\\sh\\b", "..\\b", ZUL_PATH_WINDOWS},
        {"C:\\a\\", "C:/a/./b/../c", "c", ZUL_PATH_WINDOWS},
        {"/A/b", "/a/b", "../../a/b", ZUL_PATH_POSIX},
        {"/a", "/a/b", "b", ZUL_PATH_POSIX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(own(zul_path_relative_lexical(zul_span_from_cstr(c.base), zul_span_from_cstr(c.target), c.style)),
                  c.want)
            << c.base << " -> " << c.target;
}

TEST_F(PathOps, RelativeLexicalFailures) {
    struct Case {
        const char *base, *target;
        zul_code code;
        uint32_t reason;
        const char *message;
    };
    // "C:a" depends on the current directory of the drive, so it shares no root with "C:\a". From
    // "..\..\x" to "..\y" the way would lead down through a directory whose name the text doesn't
    // give; from ".." to "." has the same gap.
    const Case cases[] = {
        {"C:\\a", "D:\\a", ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE, "paths have different roots"},
        {"C:\\a", "C:a", ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE, "paths have different roots"},
        {"a", "\\a", ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE, "paths have different roots"},
        {"..\\..\\x", "..\\y", ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE,
         "target cannot be expressed from an unresolved parent base"},
        {"..", ".", ZUL_INVALID_VALUE, ZUL_PATH_R_RELATIVE,
         "target cannot be expressed from an unresolved parent base"},
        {"\\\\?\\C:\\a", "\\\\?\\C:\\b", ZUL_UNSUPPORTED, 3,
         "device namespace paths do not have ordinary relative semantics"},
    };
    for (const Case &c : cases) {
        // Neighbouring rows expect identical records, so without this a call that recorded nothing
        // could pass on the record of the row before.
        zul_clear_error();
        EXPECT_EQ(zul_path_relative_lexical(zul_span_from_cstr(c.base), zul_span_from_cstr(c.target), ZUL_PATH_WINDOWS),
                  nullptr)
            << c.base << " -> " << c.target;
        expect_error(c.code, c.reason, "relative", c.message);
    }
    // The explicit length keeps the zero byte; building from the literal alone would stop after
    // "a".
    const std::string bad("a\0b", 3);
    EXPECT_EQ(zul_path_relative_lexical(zul_span_from_cstr("a"), sp(bad), ZUL_PATH_WINDOWS), nullptr);
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "relative", "path contains an embedded null byte");
    EXPECT_EQ(zul_path_relative_lexical(zul_span_from_cstr("a"), zul_span_from_cstr("b"), 9), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

TEST_F(PathOps, SafeRelativeInTheWindowsStyle) {
    struct Case {
        std::string path;
        bool safe;
    };
    // The depth must not drop below the start at any point: "a/.." returns to it and passes, but
    // "x\..\..\y" is refused although it ends in a name. A colon is refused wherever it stands.
    // Device names match in any component, without regard to case, up to the first dot and with
    // spaces before it ignored, so "con .txt" fails while " con" passes. Port digits run from 1 to
    // 9 and include the superscripts one to three in UTF-8, so "com0" and "com10" pass.
    const Case cases[] = {
        {"", false},
        {".", true},
        {"a/b", true},
        {"a/..", true},
        {"a/../..", false},
        {"..", false},
        {"./x", true},
        {"/a", false},
        {"\\a", false},
        {"C:a", false},
        {"C:\\a", false},
        {"\\\\srv\\sh\\a", false},
        {"\\\\?\\C:\\a", false},
        {"a:b", false},
        {"file.txt:stream", false},
        {"CON", false},
        {"con.txt", false},
        {"con .txt", false},
        {"Con.", false},
        {"CON  ", false},
        {"nul.tar.gz", false},
        {"CONOUT$.log", false},
        {"conin$", false},
        {"x/con", false},
        {"a\\nul\\b", false},
        {"aux", false},
        {"PrN", false},
        {"conx", true},
        {"conout$x", true},
        {" con", true},
        {"com0", true},
        {"com1", false},
        {"COM9.txt", false},
        {"lpt5", false},
        {"com1 .txt", false},
        {"lptx", true},
        {"com10", true},
        {"com\xC2\xB9", false},
        {"LPT\xC2\xB2.x", false},
        {"lpt\xC2\xB3", false},
        {"com\xC2\xB4", true},
        {"x\\..\\..\\y", false},
        {"a\\..\\b\\..\\c", true},
        {"data/cli-tools/bin/x.exe", true},
        {"tools\\Tool.Name.exe", true},
    };
    for (const Case &c : cases) {
        // The table holds Windows rules but is run in the native style, so it needs a build where
        // native means Windows.
        EXPECT_EQ(zul_path_is_safe_relative(sp(c.path), ZUL_PATH_NATIVE), c.safe) << c.path;
        // False is both an ordinary answer and the failure value, so callers can tell them apart
        // only by the last error.
        EXPECT_EQ(zul_last_error(), nullptr) << "an unsafe path is not an error: " << c.path;
    }
}

TEST_F(PathOps, SafeRelativeInThePosixStyle) {
    // Colons, device names and backslashes are plain name bytes in this style; a leading slash or
    // climbing past the start still makes a path unsafe.
    EXPECT_TRUE(zul_path_is_safe_relative(zul_span_from_cstr("a:b"), ZUL_PATH_POSIX));
    EXPECT_TRUE(zul_path_is_safe_relative(zul_span_from_cstr("con"), ZUL_PATH_POSIX));
    EXPECT_TRUE(zul_path_is_safe_relative(zul_span_from_cstr("\\a"), ZUL_PATH_POSIX));
    EXPECT_FALSE(zul_path_is_safe_relative(zul_span_from_cstr("/a"), ZUL_PATH_POSIX));
    EXPECT_FALSE(zul_path_is_safe_relative(zul_span_from_cstr("a/../.."), ZUL_PATH_POSIX));
    EXPECT_EQ(zul_last_error(), nullptr);
}

TEST_F(PathOps, SafeRelativeTestFailuresRaise) {
    const std::string bad("a\0b", 3);
    EXPECT_FALSE(zul_path_is_safe_relative(sp(bad), ZUL_PATH_WINDOWS));
    // The operation reported is "iterate", the name that zul_path_iter_init failures also carry.
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "iterate", "path contains an embedded null byte");
    zul_clear_error();
    EXPECT_FALSE(zul_path_is_safe_relative(zul_span_from_cstr("a"), 3));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
    zul_clear_error();
    // A null pointer with a nonzero length is a bad argument, whereas the empty path is simply
    // unsafe and raises nothing.
    EXPECT_FALSE(zul_path_is_safe_relative(zul_span{nullptr, 1}, ZUL_PATH_WINDOWS));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

} // namespace
