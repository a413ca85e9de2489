// The command-line rules: quoting that the C runtime's splitting undoes, the
// first word, and the stricter form for batch programs.
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
#include <zul/process.h>

#include "os/process_command_line.h"
#include "test_support.h"

namespace {

using zul::detail::CommandLine;

// Checks how words become a Windows command line, from one quoted word up to the full line built
// from a zul_process_config. The word tests append to a CommandLine and look at its data and used,
// while child_line drives the complete builder and turns a refusal into a marker text. The
// opposite direction, finding where the first word of a finished line ends, goes through
// zul_command_line_rest. Refusals leave their details in the last-error slot, so it is cleared
// where a later check must see a fresh error.
std::string quoted(const char *text) {
    CommandLine line;
    EXPECT_TRUE(zul::detail::append_quoted(line, text));
    return line.data ? line.data : "";
}

TEST(CommandLine, Quoting) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {nullptr, "\"\""},
        {"two words", "\"two words\""},
        {"tab\tx", "\"tab\tx\""},
        {"vt\vx", "\"vt\vx\""},
        {"lf\nx", "\"lf\nx\""},
        {"cr\rx", "cr\rx"}, // carriage returns and form feeds do not cause quoting
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\b", "a\\b"},
        {"a b\\", "\"a b\\\\\""},
        {"a b\\\\", "\"a b\\\\\\\\\""},
        {"\\\\server\\share", "\\\\server\\share"},
        {"x\\\\ y", "\"x\\\\ y\""},
    };
    for (const auto &c : cases) EXPECT_EQ(quoted(c.in), c.out) << (c.in ? c.in : "(null)");
}

TEST(CommandLine, FirstWord) {
    zul_test::CleanError clean;
    CommandLine line;
    // The first word is split without escapes, so the backslash before the closing quote does not
    // keep that quote from closing.
    ASSERT_TRUE(zul::detail::append_first_word(line, "C:\\Program Files\\x\\"));
    EXPECT_STREQ(line.data, "\"C:\\Program Files\\x\\\"") << "no backslash doubling in the first word";
    CommandLine bare;
    ASSERT_TRUE(zul::detail::append_first_word(bare, "C:\\tools\\x.exe"));
    EXPECT_STREQ(bare.data, "C:\\tools\\x.exe");
    CommandLine bad;
    // Without escapes there is no way to write a quote inside the first word, so the name is
    // refused.
    EXPECT_FALSE(zul::detail::append_first_word(bad, "a\"b"));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_VALUE);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process program name contains a double quote");
    // The check comes before any output: a refused word leaves the line empty.
    EXPECT_EQ(bad.used, 0u);
}

TEST(CommandLine, BatchWords) {
    zul_test::CleanError clean;
    // Characters that the command interpreter treats as operators or separators force quotes even
    // without a blank, as in x&calc. A trailing backslash alone does not.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"}, {"", "\"\""},       {"x&calc", "\"x&calc\""},   {"a|b", "\"a|b\""}, {"<>", "\"<>\""},
        {"^", "\"^\""},     {"(x)", "\"(x)\""}, {"a,b;c=d", "\"a,b;c=d\""}, {"a b", "\"a b\""}, {"back\\", "back\\"},
    };
    for (const auto &c : cases) {
        CommandLine line;
        ASSERT_TRUE(zul::detail::append_batch_word(line, c.in));
        EXPECT_STREQ(line.data, c.out);
    }
    // Quotes would not protect these: a double quote ends the quoting, percent and exclamation
    // marks can still expand variables inside it, and a line end cuts the command short.
    for (const char *refused : {"\"", "%PATH%", "a!b", "cr\r", "lf\n"}) {
        CommandLine line;
        zul_clear_error();
        EXPECT_FALSE(zul::detail::append_batch_word(line, refused));
        EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_UNSUPPORTED);
        EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_PROCESS_R_COMMAND);
        EXPECT_STREQ(zul_error_message(zul_last_error()), "batch program arguments cannot be passed safely");
        EXPECT_EQ(line.used, 0u);
    }
}

TEST(CommandLine, BatchProgramNames) {
    auto is_batch = [](const std::u16string &s) {
        return zul::detail::is_batch_program(reinterpret_cast<const uint16_t *>(s.data()), s.size());
    };
    EXPECT_TRUE(is_batch(u"C:\\x\\run.cmd"));
    EXPECT_TRUE(is_batch(u"C:\\x\\RUN.BaT"));
    // Windows drops trailing dots and blanks from a file name, so this name opens run.cmd and must
    // count as a batch program.
    EXPECT_TRUE(is_batch(u"C:\\x\\run.cmd. . "));
    EXPECT_FALSE(is_batch(u"C:\\x\\run.exe"));
    EXPECT_FALSE(is_batch(u"C:\\x\\cmd"));
    EXPECT_FALSE(is_batch(u"C:\\x\\run.cmdx"));
    // Three units are shorter than any batch extension, so the check must not look before the
    // start of the name.
    EXPECT_FALSE(is_batch(u".cm"));
}

// Where the words after the first begin: right after a quoted name's
// closing quote, else where the Universal C Runtime ends argv[0].
TEST(CommandLine, RestAfterTheFirstWord) {
    // A line that opens with a quote ends its first word at the next quote: "tool""x y" z gives 6,
    // although more text is glued on. Otherwise quotes toggle and blanks inside them are kept: a"b
    // c"d e gives 7, the blank after d. A NUL also ends the word, which is why that case is built
    // with an explicit length.
    const struct {
        std::u16string line;
        uint64_t rest;
    } cases[] = {
        {u"", 0},
        {u"prog", 4},
        {u"prog a b", 4},
        {u"prog\ta", 4},
        {u" a", 0},
        {u"\"C:\\Program Files\\x.exe\" a", 24},
        {u"\"a b\"c d", 5},
        {u"\"tool\"\"x y\" z", 6},
        {u"\"\" x", 2},
        {u"a\"b c\"d e", 7},
        {u"a\\\"b c", 6}, // no escapes: the backslash does not keep the quote from opening
        {u"\"open to the end", 16},
        {u"prog\nx y", 6}, // only a space or tab ends the word
        {std::u16string(u"ab\0c d", 6), 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zul_command_line_rest(reinterpret_cast<const uint16_t *>(c.line.data()), c.line.size()), c.rest)
            << std::string(c.line.begin(), c.line.end());
    }
    // A null line gives 0 whatever length comes with it.
    EXPECT_EQ(zul_command_line_rest(nullptr, 5), 0u);
}

// Builds the line and copies it out before freeing the buffer, which belongs to the caller. The
// unit count leaves out the terminator, so line[units] must be the closing zero.
std::u16string child_line(zul_process_config &c, bool batch) {
    size_t units = 0;
    uint16_t *line = zul::detail::child_command_line(&c, batch, &units);
    if (!line) return u"<refused>";
    std::u16string out(reinterpret_cast<const char16_t *>(line), units);
    EXPECT_EQ(line[units], 0u);
    zul_free(line);
    return out;
}

// The tail goes after the quoted words exactly as it is, unpaired surrogates
// and all; never to a batch program, and never past what Windows takes.
TEST(CommandLine, TailAsItIs) {
    zul_test::CleanError clean;
    static const char *const kArgs[] = {"two words", ""};
    const std::u16string tail = u"  \"a\"\"b\" \t\xD800x\\\" ";
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = "C:\\tools\\x.exe";
    c.args = kArgs;
    c.arg_count = 2;
    // The config holds a bare pointer into tail, so the string has to outlive the child_line calls
    // that use it.
    c.command_tail = reinterpret_cast<const uint16_t *>(tail.data());
    c.command_tail_len = tail.size();
    // This tail begins with blanks, so no separator is added between the last quoted word and it.
    EXPECT_EQ(child_line(c, false), u"C:\\tools\\x.exe \"two words\" \"\"" + tail);
    EXPECT_EQ(zul_last_error(), nullptr);

    // Glued to the caller's quoted name: after a blank behind the words, or,
    // without words, right after the program, which is then quoted.
    const std::u16string glued = u"c\"x y\" z";
    c.command_tail = reinterpret_cast<const uint16_t *>(glued.data());
    c.command_tail_len = glued.size();
    EXPECT_EQ(child_line(c, false), u"C:\\tools\\x.exe \"two words\" \"\" " + glued);
    c.arg_count = 0;
    // Unquoted, the line would start C:\tools\x.exec"x y" and the tail would run into the program
    // name. The closing quote ends the first word at unit 16.
    EXPECT_EQ(child_line(c, false), u"\"C:\\tools\\x.exe\"" + glued);
    c.arg_count = 2;
    c.command_tail = reinterpret_cast<const uint16_t *>(tail.data());
    c.command_tail_len = tail.size();

    EXPECT_EQ(child_line(c, true), u"<refused>");
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_UNSUPPORTED);
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_PROCESS_R_COMMAND);
    zul_clear_error();

    c.arg_count = 0;
    const size_t first = 14; // C:\tools\x.exe
    // Starts with a blank so that the program name stays unquoted; two quotes would spoil the
    // count. The sum is 14 + 1 + 32751 = 32766 units, and the terminator brings it to the 32767
    // that Windows takes.
    const std::u16string longest = u" " + std::u16string(zul::detail::kMaxCommandLineUnits - first - 1, u'y');
    c.command_tail = reinterpret_cast<const uint16_t *>(longest.data());
    c.command_tail_len = longest.size();
    EXPECT_EQ(child_line(c, false).size(), 32766u);
    // One unit more makes 32767 without the terminator, which is already too long.
    const std::u16string over = longest + u"y";
    c.command_tail = reinterpret_cast<const uint16_t *>(over.data());
    c.command_tail_len = over.size();
    EXPECT_EQ(child_line(c, false), u"<refused>");
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_OUT_OF_RANGE);
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_PROCESS_R_TOO_LARGE);
    EXPECT_STREQ(zul_error_message(zul_last_error()),
                 "process command line is longer than the 32767 units Windows takes");
    zul_clear_error();

    // Quoted words alone are held to the same bound.
    const std::string word(32767, 'w');
    const char *const long_args[] = {word.c_str()};
    c.args = long_args;
    c.arg_count = 1;
    // The tail pointer still refers to over; a length of zero is what switches the tail off.
    c.command_tail_len = 0;
    EXPECT_EQ(child_line(c, false), u"<refused>");
    EXPECT_EQ(zul_error_reason(zul_last_error()), ZUL_PROCESS_R_TOO_LARGE);
}

TEST(CommandLine, BatchProgramPaths) {
    EXPECT_TRUE(zul_process_is_batch("C:\\x\\RUN.Cmd. "));
    EXPECT_TRUE(zul_process_is_batch("\\\\?\\C:\\x\\\xC3\xA9.bat"));
    EXPECT_FALSE(zul_process_is_batch("C:\\x\\run.exe"));
    EXPECT_FALSE(zul_process_is_batch(nullptr));
}

TEST(CommandLine, GrowsFromEmpty) {
    CommandLine line;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        // A thousand appends of 7 bytes make 7000, so the buffer has to grow repeatedly and keep
        // what it already holds.
        ASSERT_TRUE(line.append("abcdefg", 7));
        expected += "abcdefg";
    }
    EXPECT_EQ(std::string(line.data, line.used), expected);
    // The terminator lies beyond used and is not counted in it.
    EXPECT_EQ(line.data[line.used], '\0');
}

} // namespace
