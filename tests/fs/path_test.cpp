// The lexical path model: root classification, parsing, iteration,
// normalisation, building, the root queries and the growable string.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/path.h>

#include "test_support.h"

namespace {

// Feeds literal paths through the lexical calls and compares what comes back. Parsing and
// iteration yield spans, which str copies into strings; cleaning and building yield heap strings,
// which own copies and frees. Failures are read from the last error, which tests clear where an
// older record could hide a missing one. The Strbuf tests drive one growable buffer through
// growth, self-append, handover and broken states, and the closing test makes allocations fail
// under the path operations.
zul_span sp(const std::string &s) { return zul_span{s.data(), s.size()}; }
// Absent parts come back with null data and turn into "" here. A test that cares about the
// difference has to look at the data pointer itself.
std::string str(zul_span s) { return s.data ? std::string(s.data, s.len) : std::string(); }

// Takes an owned result; "<null>" when the operation failed.
std::string own(char *p) {
    if (!p) return "<null>";
    std::string s(p);
    zul_free(p);
    return s;
}

// Fixes the error domain to "zul.path", leaving the code, reason, operation and message to the
// caller.
void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul_test::expect_last_error("zul.path", code, reason, operation, message);
}

// A new fixture is built for each test, so clean_ brackets the test body.
class Path : public ::testing::Test {
    zul_test::CleanError clean_;
};

TEST_F(Path, ClassifiesEveryKindOfRoot) {
    struct Case {
        const char *path;
        zul_path_style style;
        zul_path_kind kind;
        const char *root;
    };
    // The root is compared as written, including repeated separators. "\\srv" has no share and so
    // is only rooted, and three leading separators don't start a UNC path either. "1:\x" is
    // relative because a drive needs a letter. After "\\?\" a "UNC" prefix in either case takes
    // server and share into the root, but only when both are there; after "\\.\" it doesn't. In
    // the POSIX style "\a" and "C:/a" are ordinary relative names.
    const Case cases[] = {
        {"", ZUL_PATH_WINDOWS, ZUL_PATH_RELATIVE, ""},
        {"1:\\x", ZUL_PATH_WINDOWS, ZUL_PATH_RELATIVE, ""},
        {"a\\b", ZUL_PATH_WINDOWS, ZUL_PATH_RELATIVE, ""},
        {"\\", ZUL_PATH_WINDOWS, ZUL_PATH_ROOTED, "\\"},
        {"\\\\", ZUL_PATH_WINDOWS, ZUL_PATH_ROOTED, "\\\\"},
        {"\\\\srv", ZUL_PATH_WINDOWS, ZUL_PATH_ROOTED, "\\\\"},
        {"\\\\srv\\", ZUL_PATH_WINDOWS, ZUL_PATH_ROOTED, "\\\\"},
        {"\\\\\\srv\\sh", ZUL_PATH_WINDOWS, ZUL_PATH_ROOTED, "\\\\\\"},
        {"\\\\srv\\sh", ZUL_PATH_WINDOWS, ZUL_PATH_UNC, "\\\\srv\\sh"},
        {"\\\\srv\\sh\\\\x", ZUL_PATH_WINDOWS, ZUL_PATH_UNC, "\\\\srv\\sh\\\\"},
        {"//srv/sh/", ZUL_PATH_WINDOWS, ZUL_PATH_UNC, "//srv/sh/"},
        {"C:", ZUL_PATH_WINDOWS, ZUL_PATH_DRIVE_RELATIVE, "C:"},
        {"C:a", ZUL_PATH_WINDOWS, ZUL_PATH_DRIVE_RELATIVE, "C:"},
        {"c:\\\\\\x", ZUL_PATH_WINDOWS, ZUL_PATH_DRIVE_ABSOLUTE, "c:\\\\\\"},
        {"z:/", ZUL_PATH_NATIVE, ZUL_PATH_DRIVE_ABSOLUTE, "z:/"},
        {"\\\\?\\C:\\x", ZUL_PATH_WINDOWS, ZUL_PATH_DEVICE, "\\\\?\\C:\\"},
        {"\\\\.\\C:", ZUL_PATH_WINDOWS, ZUL_PATH_DEVICE, "\\\\.\\C:"},
        {"\\\\?\\unc\\s\\h\\z", ZUL_PATH_WINDOWS, ZUL_PATH_DEVICE, "\\\\?\\unc\\s\\h\\"},
        {"\\\\.\\UNC\\s\\h", ZUL_PATH_WINDOWS, ZUL_PATH_DEVICE, "\\\\.\\"},
        {"\\\\?\\UNC\\s", ZUL_PATH_WINDOWS, ZUL_PATH_DEVICE, "\\\\?\\"},
        {"//?/pipe/x", ZUL_PATH_WINDOWS, ZUL_PATH_DEVICE, "//?/"},
        {"\\a", ZUL_PATH_POSIX, ZUL_PATH_RELATIVE, ""},
        {"C:/a", ZUL_PATH_POSIX, ZUL_PATH_RELATIVE, ""},
        {"///a", ZUL_PATH_POSIX, ZUL_PATH_POSIX_ABSOLUTE, "///"},
    };
    for (const Case &c : cases) {
        zul_path_parts parts;
        // ASSERT leaves the test at the first failed parse, since the checks below would have no
        // valid parts to read.
        ASSERT_TRUE(zul_path_parse(zul_span_from_cstr(c.path), c.style, &parts)) << c.path;
        EXPECT_EQ(parts.kind, c.kind) << c.path;
        EXPECT_EQ(str(parts.root), c.root) << c.path;
        const bool has_root = c.kind != ZUL_PATH_RELATIVE;
        // "\x" still depends on the current drive and "C:x" on that drive's current directory, so
        // both have a root without being absolute.
        const bool absolute = has_root && c.kind != ZUL_PATH_ROOTED && c.kind != ZUL_PATH_DRIVE_RELATIVE;
        EXPECT_EQ((parts.flags & ZUL_PATH_HAS_ROOT) != 0, has_root) << c.path;
        EXPECT_EQ((parts.flags & ZUL_PATH_ABSOLUTE) != 0, absolute) << c.path;
    }
}

TEST_F(Path, ParsesParentNameStemAndExtension) {
    struct Case {
        const char *path;
        const char *parent, *name, *stem, *ext;
        bool trailing;
    };
    // The last dot splits the name unless it leads it or the name is "." or "..". So "..foo"
    // splits at its second dot into "." and ".foo", and "..." into ".." and ".". The parent loses
    // the separators before the name, but a root keeps its own: "a//b" gives "a", "C:\x" gives
    // "C:\". A separator that belongs to the root doesn't count as trailing.
    const Case cases[] = {
        {"a", "", "a", "a", "", false},
        {"a\\b\\", "a", "b", "b", "", true},
        {"a//b", "a", "b", "b", "", false},
        {"C:\\x", "C:\\", "x", "x", "", false},
        {"C:x", "C:", "x", "x", "", false},
        {"C:\\", "C:\\", "", "", "", false},
        {"C:\\\\", "C:\\\\", "", "", "", false},
        {"\\\\srv\\sh\\x", "\\\\srv\\sh\\", "x", "x", "", false},
        {".bashrc", "", ".bashrc", ".bashrc", "", false},
        {"file.", "", "file.", "file", ".", false},
        {"..foo", "", "..foo", ".", ".foo", false},
        {"...", "", "...", "..", ".", false},
        {"dir\\archive.tar.gz", "dir", "archive.tar.gz", "archive.tar", ".gz", false},
        {".", "", ".", ".", "", false},
        {"x\\..\\", "x", "..", "..", "", true},
        {"", "", "", "", "", false},
    };
    for (const Case &c : cases) {
        zul_path_parts parts;
        ASSERT_TRUE(zul_path_parse(zul_span_from_cstr(c.path), ZUL_PATH_WINDOWS, &parts)) << c.path;
        EXPECT_EQ(str(parts.parent), c.parent) << c.path;
        EXPECT_EQ(str(parts.name), c.name) << c.path;
        EXPECT_EQ(str(parts.stem), c.stem) << c.path;
        EXPECT_EQ(str(parts.extension), c.ext) << c.path;
        EXPECT_EQ((parts.flags & ZUL_PATH_TRAILING_SEPARATOR) != 0, c.trailing) << c.path;
        // str turns null into "", so only the raw pointer shows that a missing name has no data at
        // all.
        if (!*c.name) {
            EXPECT_EQ(parts.name.data, nullptr) << c.path;
        }
        // "file." is not such a case: its extension is the single dot, so it has data.
        if (!*c.ext) {
            EXPECT_EQ(parts.extension.data, nullptr) << c.path;
        }
    }
}

TEST_F(Path, EmbeddedZeroFailsEveryOperationNamingIt) {
    // The length of 3 carries the zero byte into the span.
    const std::string bad("a\0b", 3);
    zul_path_parts parts;
    EXPECT_FALSE(zul_path_parse(sp(bad), ZUL_PATH_WINDOWS, &parts));
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "parse", "path contains an embedded null byte");
    zul_path_iter it;
    EXPECT_FALSE(zul_path_iter_init(&it, sp(bad), ZUL_PATH_POSIX));
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "iterate", "path contains an embedded null byte");
    EXPECT_EQ(zul_path_clean(sp(bad), ZUL_PATH_WINDOWS), nullptr);
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "clean", "path contains an embedded null byte");
    // The bad part comes second, so the build has to check more than the first element.
    const zul_span list[] = {zul_span_from_cstr("x"), sp(bad)};
    EXPECT_EQ(zul_path_build(list, 2, ZUL_PATH_WINDOWS), nullptr);
    expect_error(ZUL_INVALID_VALUE, ZUL_PATH_R_TEXT, "build", "path contains an embedded null byte");
}

TEST_F(Path, RefusesBadArguments) {
    zul_path_parts parts;
    zul_path_iter it;
    // Null data with a nonzero length is refused as a span.
    const zul_span refused{nullptr, 2};
    struct Case {
        const char *what;
        bool failed;
    };
    // The calls run while this array is initialised, in row order; the loop below only reads their
    // outcomes. That is why the record checked after it belongs to the last row. "build: style"
    // passes a count of zero, so the null array holds nothing to read and the style is what gets
    // refused.
    const Case cases[] = {
        {"parse: style 3", !zul_path_parse(zul_span_from_cstr("a"), 3, &parts)},
        {"parse: null out", !zul_path_parse(zul_span_from_cstr("a"), ZUL_PATH_WINDOWS, nullptr)},
        {"parse: refused span", !zul_path_parse(refused, ZUL_PATH_WINDOWS, &parts)},
        {"iterate: null", !zul_path_iter_init(nullptr, zul_span_from_cstr("a"), ZUL_PATH_WINDOWS)},
        {"iterate: style", !zul_path_iter_init(&it, zul_span_from_cstr("a"), 7)},
        {"clean: style", zul_path_clean(zul_span_from_cstr("a"), 99) == nullptr},
        {"build: null array", zul_path_build(nullptr, 1, ZUL_PATH_WINDOWS) == nullptr},
        {"build: style", zul_path_build(nullptr, 0, 5) == nullptr},
        {"is_absolute: null", !zul_path_is_absolute(nullptr)},
        {"has_root: null", !zul_path_has_root(nullptr)},
        {"is_root: null", !zul_path_is_root(nullptr)},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.failed) << c.what;
    }
    // Each case left the static invalid-argument record; check the last.
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
    // Removes the record left by the table, so the next check must see the one from this parse.
    zul_clear_error();
    EXPECT_FALSE(zul_path_parse(refused, ZUL_PATH_POSIX, &parts));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
    EXPECT_EQ(parts.kind, 0u); // the out record is defined after a failure
}

// Collects the kind and text of each component, then checks how the iterator behaves at its end.
// It uses EXPECT because a fatal ASSERT can't be used in a function that returns a value.
std::vector<std::pair<int, std::string>> walk(const char *path, zul_path_style style) {
    std::vector<std::pair<int, std::string>> out;
    zul_path_iter it;
    EXPECT_TRUE(zul_path_iter_init(&it, zul_span_from_cstr(path), style));
    zul_path_component c;
    while (zul_path_iter_next(&it, &c)) out.emplace_back(static_cast<int>(c.kind), str(c.text));
    // zul_path_iter_next returns false both at the end and on failure; the last error tells which.
    EXPECT_EQ(zul_last_error(), nullptr) << "the end is not an error";
    EXPECT_FALSE(zul_path_iter_next(&it, &c)) << "stays at the end";
    // The component is emptied at the end, so a caller doesn't go on with the last text.
    EXPECT_EQ(c.text.len, 0u);
    return out;
}

TEST_F(Path, IteratesRootThenComponents) {
    using V = std::vector<std::pair<int, std::string>>;
    // Iteration only splits: ".." and "." are reported and not resolved, and the trailing
    // separator yields no component.
    EXPECT_EQ(walk("C:\\a\\..\\.\\b\\", ZUL_PATH_WINDOWS), (V{{ZUL_PATH_COMPONENT_ROOT, "C:\\"},
                                                              {ZUL_PATH_COMPONENT_NORMAL, "a"},
                                                              {ZUL_PATH_COMPONENT_PARENT, ".."},
                                                              {ZUL_PATH_COMPONENT_CURRENT, "."},
                                                              {ZUL_PATH_COMPONENT_NORMAL, "b"}}));
    // The root arrives as one component with its separators as written, both of those after the
    // share included.
    EXPECT_EQ(walk("//srv/sh//x", ZUL_PATH_WINDOWS),
              (V{{ZUL_PATH_COMPONENT_ROOT, "//srv/sh//"}, {ZUL_PATH_COMPONENT_NORMAL, "x"}}));
    // A backslash doesn't split in the POSIX style, so "a\b" stays one name.
    EXPECT_EQ(walk("a\\b/c", ZUL_PATH_POSIX),
              (V{{ZUL_PATH_COMPONENT_NORMAL, "a\\b"}, {ZUL_PATH_COMPONENT_NORMAL, "c"}}));
    EXPECT_EQ(walk("", ZUL_PATH_WINDOWS), V{});
    EXPECT_EQ(walk("///", ZUL_PATH_POSIX), (V{{ZUL_PATH_COMPONENT_ROOT, "///"}}));
}

TEST_F(Path, BrokenIteratorRaisesState) {
    const char *text = "a\\b";
    zul_path_iter good;
    ASSERT_TRUE(zul_path_iter_init(&good, zul_span_from_cstr(text), ZUL_PATH_WINDOWS));
    // Each call spoils its own copy of the good iterator, so a single field is wrong at a time and
    // the damage doesn't add up.
    auto broken = [&](void (*spoil)(zul_path_iter &)) {
        zul_path_iter it = good;
        spoil(it);
        zul_path_component c;
        // A value the iterator must overwrite; the later check for zero proves that the component
        // is reset on failure too.
        c.kind = 99;
        zul_clear_error();
        EXPECT_FALSE(zul_path_iter_next(&it, &c));
        EXPECT_EQ(c.kind, 0u);
        EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_STATE));
    };
    broken([](zul_path_iter &it) { it.marker = 0; });
    // The text has three bytes, so position 3 is its end and 4 is the first value out of range.
    broken([](zul_path_iter &it) { it.position = 4; });
    broken([](zul_path_iter &it) { it.root_len = 4; });
    broken([](zul_path_iter &it) { it.style = 0; });
    // The length stays at 3, which leaves a span that claims bytes without having any.
    broken([](zul_path_iter &it) { it.path.data = nullptr; });
    zul_clear_error();
    // The iterator itself is intact here, so a null output is an argument error and not a state
    // error.
    EXPECT_FALSE(zul_path_iter_next(&good, nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

// A failed call comes back as "<null>" and so can't match an expected path.
std::string clean(const char *path, zul_path_style style) {
    return own(zul_path_clean(zul_span_from_cstr(path), style));
}

TEST_F(Path, CleansInTheWindowsStyle) {
    // ".." removes the name before it. With none left it is dropped under an absolute or rooted
    // path but kept under a relative one: "C:\..\x" becomes "C:\x", while "C:a\..\..\b" cancels
    // "a", keeps the second ".." and gives "C:..\b". Repeated separators shrink to one backslash,
    // also in the root. Device paths come back unchanged, slashes and dots included. An empty
    // result is written as ".".
    const std::pair<const char *, const char *> cases[] = {
        {"", "."},
        {"a/..", "."},
        {"./.", "."},
        {"a//b/", "a\\b"},
        {"a/../../b", "..\\b"},
        {"../a/../..", "..\\.."},
        {"C:\\..\\x", "C:\\x"},
        {"C:/a/b/../../..", "C:\\"},
        {"C:..\\x", "C:..\\x"},
        {"C:a\\..\\..\\b", "C:..\\b"},
        {"C:a\\..", "C:"},
        {"c:\\\\\\x\\", "c:\\x"},
        {"\\..\\a", "\\a"},
        {"\\\\x", "\\x"},
        {"//srv//sh//x/../y", "\\\\srv\\sh\\y"},
        {"\\\\srv\\sh\\..\\..", "\\\\srv\\sh\\"},
        {"\\\\srv\\sh", "\\\\srv\\sh"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"//./pipe/x/", "//./pipe/x/"},
        {"a\\.\\b\\.", "a\\b"},
        {"...\\x", "...\\x"},
        // A drive-like first name stays a name: cleaning never turns a
        // relative path into a drive-relative one.
        {".\\C:x", ".\\C:x"},
        {"a\\..\\b:.", ".\\b:."},
        {"a/../C:/y", ".\\C:\\y"},
        {".\\C:x\\..", "."},
        {".\\C:x\\..\\..", ".."},
        {"..\\C:x", "..\\C:x"},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(clean(in, ZUL_PATH_WINDOWS), want) << in;
    EXPECT_EQ(clean("a/b", ZUL_PATH_NATIVE), "a\\b");
}

TEST_F(Path, CleansInThePosixStyle) {
    // "a\b" is a single name here, so one ".." removes it whole. "C:" is a name as well, which is
    // why "C:/.." ends as "." and not at a root.
    const std::pair<const char *, const char *> cases[] = {
        {"/a/../..", "/"}, {"a\\b/../c", "c"}, {"//a//b", "/a/b"}, {"", "."}, {"C:/..", "."}, {"../x/", "../x"},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(clean(in, ZUL_PATH_POSIX), want) << in;
}

std::string build(std::vector<std::string> parts, zul_path_style style = ZUL_PATH_WINDOWS) {
    std::vector<zul_span> spans;
    // The reference matters: the spans point into the strings in parts, which live until the build
    // is done, whereas a loop copy would leave them dangling.
    for (const std::string &p : parts) spans.push_back(sp(p));
    return own(zul_path_build(spans.data(), spans.size(), style));
}

TEST_F(Path, BuildsAndNormalises) {
    // A rooted part drops the directories gathered so far but keeps the drive. The same holds
    // further down for a UNC share and for a device root.
    EXPECT_EQ(build({"C:\\x\\y", "\\z"}), "C:\\z");
    // No separator goes after a bare drive, since "C:\x" would be a different path from "C:x".
    EXPECT_EQ(build({"C:", "x"}), "C:x");
    EXPECT_EQ(build({"C:", "\\x"}), "C:\\x");
    EXPECT_EQ(build({"a", "D:\\b"}), "D:\\b");
    // Empty parts add neither a name nor a separator; with nothing else to join, the result is
    // ".".
    EXPECT_EQ(build({"a", "", "b"}), "a\\b");
    EXPECT_EQ(build({}), ".");
    EXPECT_EQ(build({"", ""}), ".");
    EXPECT_EQ(build({"\\\\srv\\sh\\a", "/x/y"}), "\\\\srv\\sh\\x\\y");
    EXPECT_EQ(build({"\\\\?\\C:\\a", "\\x"}), "\\\\?\\C:\\x");
    EXPECT_EQ(build({"\\a", "\\x"}), "\\x");
    EXPECT_EQ(build({"rel", "\\x"}), "\\x");
    EXPECT_EQ(build({"C:\\kiv", "bin/tool.exe"}), "C:\\kiv\\bin\\tool.exe");
    // Three climbs from one directory stop at the root, and the surplus ones are dropped.
    EXPECT_EQ(build({"C:\\kiv\\", "..\\..\\..\\x"}), "C:\\x");
    EXPECT_EQ(build({"a", ".."}), ".");
    EXPECT_EQ(build({"/a", "b\\c"}, ZUL_PATH_POSIX), "/a/b\\c");
    EXPECT_EQ(build({"/a", "/b"}, ZUL_PATH_POSIX), "/b");
    // In the POSIX style "C:" is an ordinary directory name.
    EXPECT_EQ(build({"C:", "x"}, ZUL_PATH_POSIX), "C:/x");
    // Long joins grow the buffer several times.
    std::vector<std::string> many(200, "segment");
    // 200 names of 7 bytes with 199 separators between them make 1599 bytes.
    std::string want = "segment";
    for (int i = 1; i < 200; ++i) want += "\\segment";
    EXPECT_EQ(build(many), want);
}

TEST_F(Path, QueriesTheRoot) {
    struct Case {
        const char *path;
        bool absolute, has_root, is_root;
    };
    // is_root needs an absolute path with nothing after its root. "C:" and "\" have a root and
    // nothing more, but still depend on the current directory or drive, so they don't qualify.
    const Case cases[] = {
        {"C:\\", true, true, true},          {"C:\\\\", true, true, true},      {"C:\\a", true, true, false},
        {"C:", false, true, false},          {"\\", false, true, false},        {"\\\\srv\\sh", true, true, true},
        {"\\\\srv\\sh\\", true, true, true}, {"\\\\?\\C:\\", true, true, true}, {"\\\\?\\C:\\x", true, true, false},
        {"a", false, false, false},          {"", false, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zul_path_is_absolute(c.path), c.absolute) << c.path;
        EXPECT_EQ(zul_path_has_root(c.path), c.has_root) << c.path;
        EXPECT_EQ(zul_path_is_root(c.path), c.is_root) << c.path;
    }
    // Both constants are the Windows ones, so this check too belongs to a Windows build.
    EXPECT_EQ(zul_path_separator(), '\\');
    EXPECT_EQ(zul_path_list_separator(), ';');
}

// Gives each test a freshly initialised buffer and releases it afterwards. A test that damages buf
// must therefore put it right before it ends, or TearDown gets a broken record.
class Strbuf : public ::testing::Test {
  protected:
    zul_test::CleanError clean_;
    // Zeroed at construction, because TearDown also runs when the assertion in SetUp fails.
    zul_strbuf buf{};
    void SetUp() override { ASSERT_TRUE(zul_strbuf_init(&buf)); }
    void TearDown() override { zul_strbuf_release(&buf); }
    std::string text() { return str(zul_strbuf_view(&buf)); }
};

TEST_F(Strbuf, AppendsGrowsAndStaysTerminated) {
    // Initialising allocates nothing; the block comes with the first append.
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(text(), "");
    ASSERT_TRUE(zul_strbuf_append(&buf, zul_span_from_cstr("ab")));
    EXPECT_EQ(buf.cap, 64u);
    ASSERT_TRUE(zul_strbuf_append_byte(&buf, 'c'));
    // 3 bytes plus 40 times 2 make 83, more than the first 64 can hold, so this call has to grow
    // the buffer.
    ASSERT_TRUE(zul_strbuf_append_repeat(&buf, zul_span_from_cstr("xy"), 40));
    EXPECT_EQ(buf.len, 83u);
    EXPECT_EQ(buf.cap, 64u + 48u); // grew by half plus 16
    EXPECT_EQ(buf.data[buf.len], '\0');
    EXPECT_EQ(text().substr(0, 7), "abcxyxy");
    // Shortening writes a new terminator at index 2, so reading it as a C string stops after "ab".
    ASSERT_TRUE(zul_strbuf_set_len(&buf, 2));
    EXPECT_EQ(std::string(buf.data), "ab");
    // Lengthening must fill with zeros: index 3 still holds an "x" from the earlier text. The five
    // bytes compared are "ab", two zeros and the terminator.
    ASSERT_TRUE(zul_strbuf_set_len(&buf, 4));
    EXPECT_EQ(std::string(buf.data, 5), std::string("ab\0\0\0", 5));
    ASSERT_TRUE(zul_strbuf_clear(&buf));
    EXPECT_EQ(buf.len, 0u);
    EXPECT_EQ(buf.data[0], '\0');
}

TEST_F(Strbuf, AppendsFromItsOwnTextAcrossAMove) {
    ASSERT_TRUE(zul_strbuf_append(&buf, zul_span_from_cstr("0123456789")));
    // Source and destination are the same block, which may move while it grows, so the append must
    // not read through the old address. Six doublings take 10 bytes to 640.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(zul_strbuf_append(&buf, zul_strbuf_view(&buf)));
    EXPECT_EQ(buf.len, 640u);
    std::string want;
    for (int i = 0; i < 64; ++i) want += "0123456789";
    EXPECT_EQ(text(), want);
    // The source is again inside the buffer: bytes 2 to 4, "234", repeated 100 times from offset
    // 640.
    ASSERT_TRUE(zul_strbuf_append_repeat(&buf, zul_span{buf.data + 2, 3}, 100));
    EXPECT_EQ(text().substr(640, 6), "234234");
    // Spare capacity past the terminator is not text.
    ASSERT_LT(buf.len + 2, buf.cap);
    // The span starts at the terminator and lies within the capacity but past the text. It is
    // refused, so stale bytes can't be appended as content.
    EXPECT_FALSE(zul_strbuf_append(&buf, zul_span{buf.data + buf.len, 2}));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
}

TEST_F(Strbuf, TakeHandsOverAndEmpties) {
    // Taking from a buffer that never allocated still gives an owned empty string and not null.
    EXPECT_EQ(own(zul_strbuf_take(&buf)), "");
    ASSERT_TRUE(zul_strbuf_append(&buf, zul_span_from_cstr("held")));
    EXPECT_EQ(own(zul_strbuf_take(&buf)), "held");
    // The block now belongs to the caller and own has freed it. The buffer must forget it, or
    // TearDown would release it a second time.
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.len, 0u);
    EXPECT_EQ(buf.cap, 0u);
}

TEST_F(Strbuf, RefusesBrokenRecordsAndOverflow) {
    EXPECT_FALSE(zul_strbuf_init(nullptr));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_ARGUMENT));
    // There is nothing to compare; the call only has to accept null and return.
    zul_strbuf_release(nullptr);
    // Null data together with a nonzero field contradicts itself, which is reported as a broken
    // state and not as a bad argument.
    zul_strbuf broken{nullptr, 3, 0};
    EXPECT_FALSE(zul_strbuf_append_byte(&broken, 'x'));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_STATE));
    ASSERT_TRUE(zul_strbuf_append(&buf, zul_span_from_cstr("abc")));
    // A length beyond the capacity makes the record inconsistent, and take must refuse to hand the
    // block over.
    buf.len = buf.cap + 1;
    zul_clear_error();
    EXPECT_EQ(zul_strbuf_take(&buf), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_INVALID_STATE));
    // Restores the true length, both for the overflow checks below and for TearDown.
    buf.len = 3;
    // Twice SIZE_MAX / 2 + 1 wraps round to 0, so a plain multiplication would see nothing to
    // append and succeed.
    EXPECT_FALSE(zul_strbuf_append_repeat(&buf, zul_span_from_cstr("ab"), SIZE_MAX / 2 + 1));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_OUT_OF_RANGE));
    // The terminator needs one more byte, and SIZE_MAX + 1 also wraps to 0.
    EXPECT_FALSE(zul_strbuf_set_len(&buf, SIZE_MAX));
    EXPECT_EQ(zul_error_code(zul_last_error()), static_cast<zul_code>(ZUL_OUT_OF_RANGE));
    // None of the refused calls changed the text.
    EXPECT_EQ(text(), "abc");
}

// Every allocation of each lexical operation fails in turn.
TEST(PathWalk, EachAllocationFailureIsReportedAndReleasesAll) {
    // Built together these give "C:\sub\dir\name.txt", so the build has to join, resolve "..",
    // drop "." and convert slashes.
    const zul_span parts[] = {zul_span_from_cstr("C:\\base"), zul_span_from_cstr("..\\sub/./dir"),
                              zul_span_from_cstr("name.txt")};
    // Lambdas without captures convert to a plain function pointer, which gives the operations one
    // signature. Only "build" uses the parts; the others carry their input as literals.
    const struct {
        const char *what;
        char *(*run)(const zul_span *parts);
    } operations[] = {
        {"clean",
         [](const zul_span *) {
             return zul_path_clean(zul_span_from_cstr("C:\\a\\.\\b\\..\\c//d\\"), ZUL_PATH_WINDOWS);
         }},
        {"build", [](const zul_span *p) { return zul_path_build(p, 3, ZUL_PATH_WINDOWS); }},
        {"parent", [](const zul_span *) { return zul_path_parent("C:\\a\\b\\c.txt"); }},
        {"name", [](const zul_span *) { return zul_path_name("C:\\a\\b\\c.txt"); }},
        {"stem", [](const zul_span *) { return zul_path_stem("C:\\a\\b\\c.tar.gz"); }},
        {"extension", [](const zul_span *) { return zul_path_extension("C:\\a\\b\\c.tar.gz"); }},
        {"join", [](const zul_span *) { return zul_path_join("C:\\a\\b", "..\\c\\d"); }},
        {"with name", [](const zul_span *) { return zul_path_with_name("C:\\a\\b.txt", "c.json"); }},
        {"with extension", [](const zul_span *) { return zul_path_with_ext("C:\\a\\b.txt", "json"); }},
        {"relative",
         [](const zul_span *) {
             return zul_path_relative_lexical(zul_span_from_cstr("C:\\a\\b\\c"), zul_span_from_cstr("C:\\a\\d\\e"),
                                              ZUL_PATH_WINDOWS);
         }},
    };
    for (const auto &o : operations) {
        SCOPED_TRACE(o.what);
        // The callback returns whether the operation succeeded, which is how the helper learns the
        // outcome of a run.
        zul_test::walk_allocation_failures([&] {
            char *result = o.run(parts);
            // Runs on failure too, with a null result. Freeing here keeps a successful result from
            // outliving its run and looking like a leak.
            zul_free(result);
            return result != nullptr;
        });
    }
}

} // namespace
