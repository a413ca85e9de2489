// A program run through its forwarder copy gets the command line as the user
// typed it: the same raw text after its first word, and therefore the same
// words by every splitter, as when it runs alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::write_file;

// What the line target shows: its raw line and its words as the C runtime
// and CommandLineToArgvW split it.
struct Seen {
    std::wstring line;
    std::vector<std::wstring> crt, shell;
};

std::wstring from_hex(const std::string &text) {
    std::wstring out;
    if (text == "-") return out;
    for (size_t i = 0; i + 4 <= text.size(); i += 4)
        out += static_cast<wchar_t>(std::stoul(text.substr(i, 4), nullptr, 16));
    return out;
}

Seen parse(const std::string &out) {
    Seen seen;
    std::istringstream lines(kiv_test::unix_lines(out));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string label, word;
        words >> label;
        if (label == "line") {
            words >> word;
            seen.line = from_hex(word);
            continue;
        }
        auto &into = label == "crt" ? seen.crt : seen.shell;
        size_t count = 0;
        words >> count;
        while (words >> word) into.push_back(from_hex(word));
        EXPECT_EQ(into.size(), count) << line;
    }
    return seen;
}

std::vector<std::wstring> after_first(const std::vector<std::wstring> &words) {
    return words.empty() ? words : std::vector<std::wstring>(words.begin() + 1, words.end());
}

// The rest of a line after its first word, by the C runtimes' rule for argv[0].
std::wstring rest_of(const std::wstring &line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'"') quoted = !quoted;
        if (!quoted && (line[i] == L' ' || line[i] == L'\t')) return line.substr(i);
    }
    return L"";
}

// A Home whose command "tool" runs the line target, with prefix arguments.
struct LineHome {
    fs::path root, forwarder, target;
    LineHome(const std::string &label, const std::string &args_json) {
        root = kiv_test::test_directory() / "line-homes" / label;
        fs::remove_all(root);
        forwarder = (root / "data/cli-tools/forwarders/tool.exe").make_preferred();
        target = (root / "tools/show.exe").make_preferred();
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), forwarder));
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_LINE_TARGET_EXE), target));
        std::string entry = "{\"target\":\"tools/show.exe\"";
        if (!args_json.empty()) entry += ",\"args\":" + args_json;
        write_file(root / "data/cli-tools/state.json", "{\"commands\":{\"tool\":" + entry + "}}}");
    }
};

const struct {
    const char *what;
    std::wstring tail;
} kTails[] = {
    {"nothing", L""},
    {"plain words", L" a b c"},
    {"doubled quotes inside quotes", L" \"a\"\"b\" c"},
    {"quotes inside words", L" a\"b c\"d"},
    {"backslashes before quotes", L" a\\\"b \"c\\\\\" d\\\\\\\"e f\\\\"},
    {"runs of spaces and tabs, trailing whitespace", L"   x \t\t y  \t"},
    {"a tab first", L"\tx"},
    {"empty quoted arguments", L" \"\" \"\" x \"\""},
    {"a quote left open", L" \"open x"},
    {"unpaired surrogates", std::wstring(L" half") + wchar_t(0xD800) + L" " + wchar_t(0xDC00) + L"low"},
    {"percent and caret", L" %PATH% ^&a^b !x!"},
    {"characters beyond ASCII", L" \u00e9t\u00e9 \U0001F600"},
};

TEST(LineAsTyped, TheProgramSeesWhatItSeesAlone) {
    const LineHome home("table", "");
    const LineHome prefixed("table-prefix", "[\"-p\",\"two words\",\"\"]");
    const std::vector<std::wstring> prefix = {L"-p", L"two words", L""};
    for (const auto &c : kTails) {
        SCOPED_TRACE(c.what);
        const Seen alone = parse(kiv_test::run_raw(home.target, kiv_test::quote_argument(home.target) + c.tail).out);
        ASSERT_FALSE(alone.crt.empty());
        EXPECT_EQ(rest_of(alone.line), c.tail);

        const kiv_test::Outcome o = kiv_test::run_raw(home.forwarder, L"tool" + c.tail);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0u);
        const Seen forwarded = parse(o.out);
        EXPECT_EQ(rest_of(forwarded.line), c.tail) << "the tail is passed on unchanged";
        EXPECT_EQ(after_first(forwarded.crt), after_first(alone.crt));
        EXPECT_EQ(after_first(forwarded.shell), after_first(alone.shell));

        // The prefix comes first, quoted, then exactly the same tail.
        const Seen with = parse(kiv_test::run_raw(prefixed.forwarder, L"tool" + c.tail).out);
        EXPECT_EQ(rest_of(with.line), L" -p \"two words\" \"\"" + c.tail);
        std::vector<std::wstring> words = prefix;
        for (const auto &w : after_first(alone.crt)) words.push_back(w);
        EXPECT_EQ(after_first(with.crt), words);
        words = prefix;
        for (const auto &w : after_first(alone.shell)) words.push_back(w);
        EXPECT_EQ(after_first(with.shell), words);
    }
}

// msvcrt.dll's split of a line, written from its documented rules, for the
// splitter that wine does not show (its msvcrt ends a quoted program name as
// the Universal C Runtime does): a quoted name ends at its closing quote, an
// unquoted one at the first blank; the arguments as CommandLineToArgvW reads
// them, but for two quotes in a row inside quotes, which give a literal one
// and end the quoting.
std::vector<std::wstring> msvcrt_split(const std::wstring &line) {
    std::vector<std::wstring> argv(1);
    size_t i = 0;
    if (!line.empty() && line[0] == L'"') {
        for (i = 1; i < line.size() && line[i] != L'"'; ++i) argv[0] += line[i];
        if (i < line.size()) ++i;
    } else {
        for (; i < line.size() && line[i] != L' ' && line[i] != L'\t'; ++i) argv[0] += line[i];
    }
    for (;;) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size()) break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size()) {
            size_t slashes = 0;
            while (i < line.size() && line[i] == L'\\') ++slashes, ++i;
            if (i < line.size() && line[i] == L'"') {
                arg.append(slashes / 2, L'\\');
                if (slashes % 2) {
                    arg += L'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg += L'"';
                    ++i;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(slashes, L'\\');
            if (i >= line.size() || (!quoted && (line[i] == L' ' || line[i] == L'\t'))) break;
            arg += line[i++];
        }
        argv.push_back(arg);
    }
    return argv;
}

std::vector<std::wstring> with_prefix(const std::vector<std::wstring> &prefix, const std::vector<std::wstring> &rest) {
    std::vector<std::wstring> words = prefix;
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

// The program's own name typed in the forms where splitters end it at
// different places: quoted, with text glued to its closing quote; and
// unquoted with quotes inside. Each line is run as "<program>" + rest alone
// and as "<command>" + rest through the forwarder.
TEST(LineAsTyped, TheNameEndsWhereEachSplitterEndsIt) {
    const LineHome home("names", "");
    const LineHome prefixed("names-prefix", "[\"-p\",\"two words\",\"\"]");
    const std::vector<std::wstring> prefix = {L"-p", L"two words", L""};
    const struct {
        const char *what;
        bool quoted;       // the name in quotes
        std::wstring rest; // after the name
    } cases[] = {
        {"a quoted name", true, L" a b"},
        {"text glued to a quoted name", true, L"c d"},
        {"quoted words glued to a quoted name", true, L"\"x y\" z"},
        {"a quote glued to a quoted name", true, L"\"\" z"},
        {"a quoted name left open", true, L""},
        {"an unquoted name holding quotes", false, L"\"x\"y z"},
        {"an unquoted name holding a quoted blank", false, L"\"x y\" z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring program = c.quoted ? L"\"" + home.target.wstring() + L"\"" : home.target.wstring();
        const std::wstring command = c.quoted ? std::wstring(L"\"tool\"") : std::wstring(L"tool");
        const Seen alone = parse(kiv_test::run_raw(home.target, program + c.rest).out);
        ASSERT_FALSE(alone.crt.empty());
        const kiv_test::Outcome o = kiv_test::run_raw(home.forwarder, command + c.rest);
        EXPECT_EQ(o.err, "");
        const Seen forwarded = parse(o.out);
        const auto alone_msvcrt = msvcrt_split(alone.line), forwarded_msvcrt = msvcrt_split(forwarded.line);
        EXPECT_EQ(after_first(forwarded.crt), after_first(alone.crt)) << "the C runtime's split";
        // An unquoted name with a blank between its quotes is the one form
        // where the cut follows the C runtime alone: the others end the name
        // at the blank, and see there only what the C runtime sees.
        const bool disagree = std::string(c.what).find("quoted blank") != std::string::npos;
        if (disagree) {
            EXPECT_EQ(after_first(forwarded.shell), after_first(alone.crt));
            EXPECT_NE(after_first(alone.shell), after_first(alone.crt));
            continue;
        }
        EXPECT_EQ(after_first(forwarded.shell), after_first(alone.shell)) << "CommandLineToArgvW's split";
        EXPECT_EQ(after_first(forwarded_msvcrt), after_first(alone_msvcrt)) << "msvcrt.dll's split";

        // With prefix words, the prefix comes first; glued text then reads
        // as words of its own, as the splitters that end the name at its
        // quote read it alone.
        const Seen with = parse(kiv_test::run_raw(prefixed.forwarder, command + c.rest).out);
        EXPECT_EQ(after_first(with.shell), with_prefix(prefix, after_first(alone.shell)));
        EXPECT_EQ(after_first(msvcrt_split(with.line)), with_prefix(prefix, after_first(alone_msvcrt)));
        const bool glued = c.quoted && !c.rest.empty() && c.rest[0] != L' ';
        EXPECT_EQ(after_first(with.crt), with_prefix(prefix, after_first(glued ? alone.shell : alone.crt)));
    }
}

// Windows takes a command line of 32767 units with its terminator: a tail
// that makes the child's line exactly that long runs, one unit more is
// refused whole, never cut.
TEST(LineAsTyped, LongestLine) {
    const LineHome home("limit", "");
    // The child's first word is the target's physical path; the forwarder's
    // own is short, so that its own line fits.
    const size_t first = parse(kiv_test::run_raw(home.forwarder, L"tool").out).line.size();
    ASSERT_GT(first, 0u);
    const std::wstring fits = L" " + std::wstring(32766 - first - 1, L'x');
    kiv_test::Outcome o = kiv_test::run_raw(home.forwarder, L"tool" + fits);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0u);
    const Seen seen = parse(o.out);
    EXPECT_EQ(seen.line.size(), 32766u);
    EXPECT_EQ(rest_of(seen.line), fits);

    o = kiv_test::run_raw(home.forwarder, L"tool" + fits + L"y");
    EXPECT_EQ(o.err, "kiv: Command line is too long: tools/show.exe\n"
                     "kiv: Cause: process command line is longer than the 32767 units Windows takes\n");
    EXPECT_EQ(o.status, 126u);
    EXPECT_EQ(o.out, "");
}

// A program that reads its own line by rules of its own: cmd.exe prints
// the text after "echo" as it stands.
TEST(LineAsTyped, CmdExeEchoesTheSameBytes) {
    wchar_t system[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const fs::path cmd = fs::path(system) / L"cmd.exe";
    const fs::path root = kiv_test::test_directory() / "line-homes" / "cmd";
    fs::remove_all(root);
    const fs::path forwarder = (root / "data/cli-tools/forwarders/cmd.exe").make_preferred();
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), forwarder));
    fs::create_directories(root / "tools");
    ASSERT_TRUE(CopyFileW(cmd.c_str(), (root / "tools/cmd.exe").c_str(), FALSE));
    write_file(root / "data/cli-tools/state.json", "{\"commands\":{\"cmd\":{\"target\":\"tools/cmd.exe\"}}}");
    for (const std::wstring tail : {L" /c echo a\"b c\"d", L" /c echo \"x  y\"   z", L" /c echo \ta\t\tb  "}) {
        SCOPED_TRACE(kiv_test::utf8(tail));
        const kiv_test::Outcome alone = kiv_test::run_raw(cmd.wstring(), L"cmd" + tail);
        const kiv_test::Outcome forwarded = kiv_test::run_raw(forwarder.wstring(), L"cmd" + tail);
        EXPECT_EQ(forwarded.err, alone.err);
        EXPECT_EQ(forwarded.out, alone.out);
        EXPECT_EQ(forwarded.status, alone.status);
    }
}

} // namespace
