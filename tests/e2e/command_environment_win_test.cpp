// A command's own environment and folder, from its registry entry: "env"
// (variables, %KIV_HOME% and the caller's %NAME% expanded), "path" (folders
// of the Home before the caller's PATH) and "cwd" (the folder it starts in),
// each folder contained as a target is; limits and refusals; a Home that is
// moved; and a forwarder that keeps nothing of the caller's folder once its
// command runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::EnvironmentValue;
using kiv_test::utf8;
using kiv_test::write_file;

// A Home whose command "cmd" runs the echo target with the entry's extra
// members (JSON text after the target).
struct EnvHome {
    fs::path root;
    // Starts from an empty tree, so a label must belong to one test: a second EnvHome with the
    // same label would delete the first one's files.
    explicit EnvHome(const std::string &label) : root(kiv_test::test_directory() / "env-homes" / label) {
        fs::remove_all(root);
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), root / "tools" / "x.exe"));
        EXPECT_TRUE(kiv_test::copy_program(kiv_test::forwarder_exe(), copy()));
        // The folders that the entries name have to exist, so that a case about where a folder
        // lies does not turn into one about a missing folder.
        for (const char *dir : {"tools/bin1", "tools/bin2", "work", "data/cli-tools/bin"})
            fs::create_directories(root / dir);
    }
    fs::path copy() const { return root / "data" / "cli-tools" / "forwarders" / "cmd.exe"; }
    void entry(const std::string &members) const {
        // The members are spliced in as raw JSON and come without a leading comma; empty text adds
        // neither comma nor member. For example, "cwd":"work" gives
        // {"commands":{"cmd":{"target":"tools/x.exe","cwd":"work"}}}.
        write_file(root / "data" / "cli-tools" / "state.json", R"({"commands":{"cmd":{"target":"tools/x.exe")" +
                                                                   std::string(members.empty() ? "" : ",") + members +
                                                                   "}}}");
    }
    kiv_test::Outcome run(const std::vector<std::wstring> &args) const { return kiv_test::run(copy(), args); }
    // The Home as its commands see it: its physical path, in ordinary form.
    std::string seen_root() const { return kiv_test::ordinary_path(utf8(kiv_test::physical_path(root.wstring()))); }
};

// Gives the rest of the line after the first place the label occurs, or a marker text that makes
// the comparison fail readably. In "env X=v" plus a newline, the label "env X=" is at 0 and the
// newline at 7, so 7 - 0 - 6 = 1 character is taken. With no newline the count is huge and substr
// stops at the end of the text.
std::string line_after(const std::string &text, const std::string &label) {
    const std::string lines = kiv_test::unix_lines(text);
    const size_t at = lines.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    const size_t end = lines.find('\n', at);
    return lines.substr(at + label.size(), end - at - label.size());
}

std::string caller_path() {
    wchar_t path[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
    // The call returns the length without the terminator when the value fits, but the size it
    // needs when it does not, so 32768 or more means that the buffer holds no usable text. An
    // unset PATH gives 0 and the same empty result.
    return n > 0 && n < 32768 ? utf8(path) : "";
}

// Names run from V0 to V(count - 1), so with 64 variables V63 is the last one, and finding it
// shows that none was cut off.
std::string many_variables(int count) {
    std::string env = "\"env\":{";
    for (int i = 0; i < count; ++i) env += std::string(i ? "," : "") + "\"V" + std::to_string(i) + "\":\"v\"";
    return env + "}";
}

// Repeats one existing folder: duplicates count towards the limit too, as 64 of them are accepted
// and 65 refused.
std::string many_folders(int count) {
    std::string path = "\"path\":[";
    for (int i = 0; i < count; ++i) path += std::string(i ? "," : "") + "\"tools/bin1\"";
    return path + "]";
}

TEST(CommandEnvironment, WhatTheCommandGets) {
    const EnvHome home("table");
    // Has to outlive the loop, since the children take their environment from this process.
    const EnvironmentValue caller(L"KIV_TEST_CALLER", L"from the caller");
    const std::string root = home.seen_root();
    // The separator belongs to the caller's part, so an empty PATH leaves no trailing semicolon in
    // the expected value.
    const std::string path_after = caller_path().empty() ? "" : ";" + caller_path();
    // The members are JSON inside raw strings, so a doubled backslash there is one backslash in
    // the value. An unknown name keeps both its percent signs, and the name right after it is
    // still expanded. The entry's "Path" and the PATH read back are one variable, as Windows
    // ignores case in names. The case of 64 path entries only needs the command to run, so it asks
    // for a variable that is not set.
    const struct {
        const char *what;
        std::string members;
        std::vector<std::wstring> args;
        std::string label, expected; // the line the probe prints
    } cases[] = {
        {"a new variable", R"("env":{"TOOL_MODE":"fast"})", {L"--env", L"TOOL_MODE"}, "env TOOL_MODE=", "fast"},
        {"the caller's, overridden",
         R"("env":{"KIV_TEST_CALLER":"the entry's"})",
         {L"--env", L"KIV_TEST_CALLER"},
         "env KIV_TEST_CALLER=",
         "the entry's"},
        {"the Home's own path",
         R"("env":{"JAVA_HOME":"%KIV_HOME%\\tools\\jdk"})",
         {L"--env", L"JAVA_HOME"},
         "env JAVA_HOME=",
         root + "\\tools\\jdk"},
        {"the caller's, expanded, any case",
         R"("env":{"X":"<%kiv_test_caller%>"})",
         {L"--env", L"X"},
         "env X=",
         "<from the caller>"},
        {"an unknown name kept as typed",
         R"("env":{"X":"%NO_SUCH_KIV_NAME%%KIV_HOME%"})",
         {L"--env", L"X"},
         "env X=",
         "%NO_SUCH_KIV_NAME%" + root},
        {"folders before the caller's PATH",
         R"("path":["tools/bin1","tools\\bin2"])",
         {L"--env", L"PATH"},
         "env PATH=",
         root + "\\tools\\bin1;" + root + "\\tools\\bin2" + path_after},
        {"folders before the entry's own PATH",
         R"("env":{"Path":"C:\\own"},"path":["tools/bin1"])",
         {L"--env", L"PATH"},
         "env PATH=",
         root + "\\tools\\bin1;C:\\own"},
        {"the entry's folder", R"("cwd":"work")", {L"--cwd"}, "cwd: ", root + "\\work"},
        {"the Home itself as the folder", R"("cwd":".")", {L"--cwd"}, "cwd: ", root},
        {"64 variables", many_variables(64), {L"--env", L"V63"}, "env V63=", "v"},
        {"64 path entries", many_folders(64), {L"--env", L"V0"}, "env V0 ", "unset"},
        {"a value of 32767 characters",
         R"("env":{"LONG":")" + std::string(32767, 'l') + "\"}",
         {L"--env", L"LONG"},
         "env LONG=",
         std::string(32767, 'l')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        home.entry(c.members);
        const kiv_test::Outcome o = home.run(c.args);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(line_after(o.out, c.label), c.expected);
    }
}

TEST(CommandEnvironment, RefusedFields) {
    const EnvHome home("refused");
    // Really exists, next to the Home, so "../refused-outside" is refused for where it lies and
    // not for being absent.
    fs::create_directories(home.root.parent_path() / "refused-outside");
    const std::string refusal = "kiv: Invalid command environment: tools/x.exe\nkiv: Cause: ";
    // Length is judged after expansion: %KIV_HOME% is 10 characters, and with 32757 more the typed
    // value is exactly 32767, which the longer path of the Home then pushes over the limit. The
    // depth variable is refused in lower case as well.
    const struct {
        const char *what;
        std::string members;
        std::string cause;
    } cases[] = {
        {"env not an object", R"("env":["A=B"])", "\"env\" is not an object of texts"},
        {"a value not a text", R"("env":{"A":1})", "\"env\" is not an object of texts"},
        {"an empty name", R"("env":{"":"x"})", "a variable's name is empty or holds \"=\""},
        {"a name with =", R"("env":{"A=B":"x"})", "a variable's name is empty or holds \"=\""},
        {"the depth", R"("env":{"kiv_cli_forward_depth":"0"})", "KIV_CLI_FORWARD_DEPTH is the forwarder's own"},
        {"65 variables", many_variables(65), "more than 64 variables or path entries"},
        {"a value of 32768 characters", R"("env":{"LONG":")" + std::string(32768, 'l') + "\"}",
         "a variable's value is longer than 32767 characters"},
        {"a value that grows too long", R"("env":{"LONG":"%KIV_HOME%)" + std::string(32757, 'l') + "\"}",
         "a variable's value is longer than 32767 characters"},
        {"path not an array", R"("path":"tools/bin1")", "\"path\" is not an array of texts"},
        {"65 path entries", many_folders(65), "more than 64 variables or path entries"},
        {"a path entry out of the Home", R"("path":["../refused-outside"])",
         "a folder leaves the kiv Home or lies in its tool directories"},
        {"an absolute path entry", R"("path":["C:\\Windows"])",
         "a folder leaves the kiv Home or lies in its tool directories"},
        {"a tool directory", R"("path":["data/cli-tools/forwarders"])",
         "a folder leaves the kiv Home or lies in its tool directories"},
        {"a tool directory by another spelling", R"("path":["./data/cli-tools/bin"])",
         "a folder leaves the kiv Home or lies in its tool directories"},
        {"a tool directory as the folder", R"("cwd":"data/./cli-tools/forwarders")",
         "a folder leaves the kiv Home or lies in its tool directories"},
        {"a file as a folder", R"("path":["tools/x.exe"])", "a folder is not a directory"},
        {"a missing folder", R"("cwd":"missing")", "failed to open the path for resolution"},
        {"cwd not a text", R"("cwd":["work"])", "\"cwd\" is not a text"},
        {"a cwd out of the Home", R"("cwd":"..")", "a folder leaves the kiv Home or lies in its tool directories"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        home.entry(c.members);
        const kiv_test::Outcome o = home.run({L"--env", L"PATH"});
        EXPECT_EQ(o.status, 126u);
        // Compares only the beginning, because more text may follow the cause; substr also copes
        // with output shorter than that.
        EXPECT_EQ(o.err.substr(0, refusal.size() + c.cause.size()), refusal + c.cause) << o.err;
        // The probe would print a line for PATH, so empty output shows that the target was not
        // started.
        EXPECT_EQ(o.out, "");
    }
}

// An entry without the fields gets exactly the forwarder's own environment,
// with the depth.
TEST(CommandEnvironment, WithoutTheFieldsTheBlockIsTheCallers) {
    const EnvHome home("unchanged");
    home.entry("");
    // Keeps the "var " lines as a set, so their order does not matter, and leaves out the depth,
    // which the forwarder adds.
    auto variables = [](const std::string &out) {
        std::set<std::string> vars;
        std::istringstream lines(kiv_test::unix_lines(out));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("var ", 0) == 0 && line.rfind("var KIV_CLI_FORWARD_DEPTH=", 0) != 0) vars.insert(line);
        return vars;
    };
    // The baseline: the target started directly from this same process, so both runs begin with
    // the same environment.
    const kiv_test::Outcome alone = kiv_test::run((home.root / "tools" / "x.exe").wstring(), {L"--environment"});
    const kiv_test::Outcome forwarded = home.run({L"--environment"});
    EXPECT_EQ(forwarded.status, 0u) << forwarded.err;
    // Two empty sets would be equal too, so the comparison below means something only if the probe
    // listed variables.
    EXPECT_FALSE(variables(alone.out).empty());
    EXPECT_EQ(variables(forwarded.out), variables(alone.out));
    EXPECT_NE(forwarded.out.find("var KIV_CLI_FORWARD_DEPTH=1"), std::string::npos);
}

// A Home that is moved takes its commands' folders with it.
TEST(CommandEnvironment, AMovedHomeKeepsWorking) {
    const EnvHome home("moving");
    // Written before the move and not touched afterwards: the entry holds only relative folders
    // and %KIV_HOME%, so nothing in it names the old place.
    home.entry(R"("env":{"TOOL_HOME":"%KIV_HOME%"},"path":["tools/bin1"],"cwd":"work")");
    const fs::path moved = home.root.parent_path() / "moved";
    // A folder left by an earlier run would make the rename fail, and EnvHome clears only its own
    // root.
    fs::remove_all(moved);
    fs::rename(home.root, moved);
    // The path is spelled out because home.root, and with it copy() and run(), still names the old
    // place.
    const kiv_test::Outcome o =
        kiv_test::run(moved / "data" / "cli-tools" / "forwarders" / "cmd.exe", {L"--env", L"TOOL_HOME", L"--cwd"});
    EXPECT_EQ(o.status, 0u) << o.err;
    const std::string seen = kiv_test::ordinary_path(utf8(kiv_test::physical_path(moved.wstring())));
    EXPECT_EQ(line_after(o.out, "env TOOL_HOME="), seen);
    EXPECT_EQ(line_after(o.out, "cwd: "), seen + "\\work");
    fs::remove_all(moved);
}

// Once its command runs, the forwarder holds nothing of the caller's
// folder: the command may move elsewhere and remove the folder it was
// started in, which a current directory would keep (Windows, and wine,
// refuse with a sharing violation).
TEST(CommandEnvironment, TheCallersFolderIsNotHeld) {
    const EnvHome home("folder");
    home.entry("");
    const fs::path started_in = home.root.parent_path() / "folder-started-in";
    fs::create_directories(started_in);
    // The command line goes in as it is, so its first word is the program's name and both paths
    // need quoting. The order of the options matters: the command first leaves the folder it was
    // started in, as its own current directory would block the removal just as the forwarder's
    // would.
    const kiv_test::Outcome o = kiv_test::run_line(home.copy().wstring(),
                                                   L"cmd --chdir " + kiv_test::quote_argument(home.root.wstring()) +
                                                       L" --rmdir " + kiv_test::quote_argument(started_in.wstring()),
                                                   kiv_test::kRunLimitMs, 3, started_in.c_str());
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(line_after(o.out, "rmdir: "), "ok");
    EXPECT_FALSE(fs::exists(started_in));
}

} // namespace
