// The command-line rules: quoting that the C runtime's splitting undoes, the
// first word, and the stricter form for batch programs.
#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/process.h>

#include "os/process_command_line.h"
#include "test_support.h"

namespace {

using zul::detail::CommandLine;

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
    ASSERT_TRUE(zul::detail::append_first_word(line, "C:\\Program Files\\x\\"));
    EXPECT_STREQ(line.data, "\"C:\\Program Files\\x\\\"") << "no backslash doubling in the first word";
    CommandLine bare;
    ASSERT_TRUE(zul::detail::append_first_word(bare, "C:\\tools\\x.exe"));
    EXPECT_STREQ(bare.data, "C:\\tools\\x.exe");
    CommandLine bad;
    EXPECT_FALSE(zul::detail::append_first_word(bad, "a\"b"));
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_VALUE);
    EXPECT_STREQ(zul_error_message(zul_last_error()), "process program name contains a double quote");
    EXPECT_EQ(bad.used, 0u);
}

TEST(CommandLine, BatchWords) {
    zul_test::CleanError clean;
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
    EXPECT_TRUE(is_batch(u"C:\\x\\run.cmd. . "));
    EXPECT_FALSE(is_batch(u"C:\\x\\run.exe"));
    EXPECT_FALSE(is_batch(u"C:\\x\\cmd"));
    EXPECT_FALSE(is_batch(u"C:\\x\\run.cmdx"));
    EXPECT_FALSE(is_batch(u".cm"));
}

TEST(CommandLine, GrowsFromEmpty) {
    CommandLine line;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(line.append("abcdefg", 7));
        expected += "abcdefg";
    }
    EXPECT_EQ(std::string(line.data, line.used), expected);
    EXPECT_EQ(line.data[line.used], '\0');
}

} // namespace
