// Copies of the built forwarder in temporary kiv Homes, run as children: how
// each command name, registry and target is resolved or refused, checked by
// the exact diagnostic bytes and the status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zul/memory.h>
#include <zul/path.h>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::copy_program;
using kiv_test::test_directory;
using kiv_test::utf8;
using kiv_test::write_file;

constexpr const char *kCannotInitialize = "Cannot initialize portable command";
constexpr const char *kInvalidName = "Invalid command entry name";
constexpr const char *kRegistryInvalid = "Command registry is missing or invalid";
constexpr const char *kNotInstalled = "Command is disabled or no longer installed";
constexpr const char *kEscapes = "Command target escapes kiv Home";
constexpr const char *kMissing = "Command program is missing or inaccessible";

constexpr const char *kForwarders = "data/cli-tools/forwarders";
constexpr size_t kMiB = 1048576;

// One case: a Home laid out with a forwarder copy, a registry and programs,
// and what the run must print. A case without a message must run the
// physical path of `resolved` below its Home.
struct Case {
    std::string label;
    std::wstring exe = L"tool.exe";
    std::string registry;
    std::vector<std::string> programs = {"tools/x.exe"};
    const char *message = nullptr;
    std::string detail;
    std::string cause;
    std::string resolved;
    bool no_registry = false;
    std::string forwarder_dir = kForwarders;
    std::string fixture;   // a Home with symbolic links (lay_out_links)
    std::string hard_link; // another name of the forwarder copy
};

std::string json_string(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string entry(const std::string &name, const std::string &target) {
    return json_string(name) + ":{\"target\":" + json_string(target) + "}";
}

std::string commands(const std::string &members) { return "{\"commands\":{" + members + "}}"; }

std::string registry_for(const std::string &target) { return commands(entry("tool", target)); }

// The registry for tools/x.exe, padded with trailing white space to exactly
// `size` bytes.
std::string registry_of_size(size_t size) {
    std::string text = registry_for("tools/x.exe");
    text.append(size - text.size(), ' ');
    return text;
}

// "tool" among `count` members of "commands" in all.
std::string registry_with_members(size_t count) {
    std::string members;
    for (size_t i = 1; i < count; ++i) members += entry("cmd" + std::to_string(i), "tools/other.exe") + ",";
    return commands(members + entry("tool", "tools/x.exe"));
}

// A target of exactly `length` bytes that names tools/x.exe or tools/xy.exe.
std::string target_of_length(size_t length) {
    const std::string tail = length % 2 ? "tools/x.exe" : "tools/xy.exe";
    std::string target;
    while (target.size() + tail.size() < length) target += "./";
    return target + tail;
}

Case resolves(std::string label, std::string registry, std::string resolved = "tools/x.exe") {
    Case c;
    c.label = std::move(label);
    c.registry = std::move(registry);
    c.resolved = std::move(resolved);
    return c;
}

Case refused(std::string label, std::string registry, const char *message, std::string detail = "",
             std::string cause = "") {
    Case c;
    c.label = std::move(label);
    c.registry = std::move(registry);
    c.message = message;
    c.detail = std::move(detail);
    c.cause = std::move(cause);
    return c;
}

Case named(Case c, std::wstring exe) {
    c.exe = std::move(exe);
    return c;
}

Case with_programs(Case c, std::vector<std::string> programs) {
    c.programs = std::move(programs);
    return c;
}

// Homes (DIR/kiv) whose targets reach through symbolic links, each with the
// programs it holds (relative to DIR) and its links (relative to DIR, their
// targets relative to the link).
struct LinkFixture {
    const char *name;
    std::vector<const char *> programs;
    struct Link {
        const wchar_t *at;
        const wchar_t *target;
        bool directory;
    };
    std::vector<Link> links;
};

const std::vector<LinkFixture> &link_fixtures() {
    static const std::vector<LinkFixture> fixtures = {
        // A link inside the Home to a program outside it, by file and by directory.
        {"escape", {"outside/prog.exe"}, {{L"kiv\\tools\\out.exe", L"..\\..\\outside\\prog.exe", false}}},
        {"escape-dir", {"outside/prog.exe"}, {{L"kiv\\tools\\out", L"..\\..\\outside", true}}},
        // A sibling directory whose name begins with the Home's name.
        {"sibling", {"kiv2/prog.exe"}, {{L"kiv\\tools\\prog.exe", L"..\\..\\kiv2\\prog.exe", false}}},
        // A link that leads into the Home's own tool directory.
        {"tool-dir", {"kiv/data/cli-tools/bin/prog.exe"}, {{L"kiv\\tools\\bin", L"..\\data\\cli-tools\\bin", true}}},
        // A link that stays inside the Home is followed and accepted.
        {"inside", {"kiv/tools/real/prog.exe"}, {{L"kiv\\tools\\alias.exe", L"real\\prog.exe", false}}},
    };
    return fixtures;
}

// Lays out the fixture of that name in dir; false, with the reason, when the
// links cannot be made here.
bool lay_out_links(const std::string &name, const fs::path &dir, std::string *why) {
    zul_test::remove_tree(dir.wstring());
    for (const LinkFixture &f : link_fixtures()) {
        if (f.name != name) continue;
        fs::create_directories(dir / "kiv" / "tools");
        for (const char *program : f.programs)
            if (!copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), (dir / program).make_preferred())) {
                *why = std::string("cannot copy the program to ") + program;
                return false;
            }
        std::vector<zul_test::Link> links;
        for (const LinkFixture::Link &l : f.links) links.push_back({(dir / l.at).wstring(), l.target, l.directory});
        return zul_test::make_links(links, why);
    }
    *why = "no fixture " + name;
    return false;
}

Case in_fixture(Case c, std::string fixture) {
    c.fixture = std::move(fixture);
    c.programs.clear();
    return c;
}

std::vector<Case> naming_cases() {
    const std::string stem64(64, 'a');
    return {
        named(resolves("UpperCaseFileName", commands(entry("git", "tools/x.exe"))), L"Git.EXE"),
        named(resolves("EveryAllowedByte", commands(entry("tool_1.2+x-y", "tools/x.exe"))), L"Tool_1.2+x-y.exe"),
        named(resolves("StemOf64Bytes", commands(entry(stem64, "tools/x.exe"))), std::wstring(64, L'a') + L".exe"),
        named(refused("StemOf65Bytes", commands(entry(stem64 + "a", "tools/x.exe")), kInvalidName),
              std::wstring(65, L'a') + L".exe"),
        named(refused("LeadingFullStop", commands(entry(".hidden", "tools/x.exe")), kInvalidName), L".hidden.exe"),
        named(refused("TrailingFullStop", commands(entry("name.", "tools/x.exe")), kInvalidName), L"name..exe"),
        named(refused("Space", commands(entry("my tool", "tools/x.exe")), kInvalidName), L"my tool.exe"),
        named(refused("Comma", commands(entry("a,b", "tools/x.exe")), kInvalidName), L"a,b.exe"),
        named(refused("NonAscii", commands(entry("caf\xc3\xa9", "tools/x.exe")), kInvalidName), L"caf\u00e9.exe"),
    };
}

std::vector<Case> registry_cases() {
    Case missing = refused("RegistryMissing", "", kRegistryInvalid, "",
                           kiv_test::with_reason("failed to open the file", ERROR_FILE_NOT_FOUND));
    missing.no_registry = true;
    return {
        missing,
        resolves("RegistryOfExactlyOneMiB", registry_of_size(kMiB)),
        refused("RegistryOneByteOverOneMiB", registry_of_size(kMiB + 1), kRegistryInvalid, "",
                "the file exceeds the configured read limit"),
        refused("RegistryNotJson", "{\"commands\": {\"tool\": ", kRegistryInvalid, "", "expected JSON value"),
        refused("CommandsAsArray", "{\"commands\":[{\"tool\":{\"target\":\"tools/x.exe\"}}]}", kRegistryInvalid),
        refused("CommandsMissing", "{\"tool\":{\"target\":\"tools/x.exe\"}}", kRegistryInvalid),
        resolves("CommandsWith1024Members", registry_with_members(1024)),
        refused("CommandsWith1025Members", registry_with_members(1025), kRegistryInvalid),
        refused("EntryMissing", commands(entry("other", "tools/x.exe")), kNotInstalled, "tool"),
        refused("EntryKeyUpperCase", commands(entry("TOOL", "tools/x.exe")), kNotInstalled, "tool"),
        refused("EntryNotObject", commands("\"tool\":\"tools/x.exe\""), kNotInstalled, "tool"),
        refused("TargetMissing", commands("\"tool\":{\"args\":[]}"), kNotInstalled, "tool"),
        refused("TargetNumber", commands("\"tool\":{\"target\":42}"), kNotInstalled, "tool"),
        refused("TargetWithNul", commands("\"tool\":{\"target\":\"tools/x.exe\\u0000\"}"), kNotInstalled, "tool"),
        with_programs(resolves("TargetOf4096Bytes", registry_for(target_of_length(4096)), "tools/xy.exe"),
                      {"tools/xy.exe"}),
        refused("TargetOf4097Bytes", registry_for(target_of_length(4097)), kNotInstalled, "tool"),
    };
}

// Refused by the text of the target, before the file system is consulted:
// the detail is the command name.
std::vector<Case> target_text_cases() {
    std::vector<Case> cases;
    const std::pair<const char *, const char *> texts[] = {
        {"DotDotLeavesHome", "../x.exe"},
        {"DotDotLeavesHomeLater", "tools/../../x.exe"},
        {"DotDotBackslash", "tools\\..\\..\\x.exe"},
        {"Empty", ""},
        {"AbsoluteDrive", "C:\\x.exe"},
        {"AbsoluteForwardSlashes", "C:/x.exe"},
        {"RootedWithoutDrive", "\\tools\\x.exe"},
        {"RootedForwardSlash", "/tools/x.exe"},
        {"Unc", "\\\\server\\share\\x.exe"},
        {"DevicePrefix", "\\\\?\\C:\\x.exe"},
        {"DriveRelative", "C:x.exe"},
        {"DeviceName", "NUL"},
        {"DeviceNameWithExtension", "tools/con.exe"},
        {"DeviceNameNumbered", "tools/COM1"},
        {"Stream", "tools/x.exe:payload"},
        {"DataStream", "tools/x.exe::$DATA"},
        {"BinPrefix", "data/cli-tools/bin/x.exe"},
        {"ForwardersPrefix", "data/cli-tools/forwarders/tool.exe"},
    };
    for (const auto &[label, text] : texts)
        cases.push_back(with_programs(refused(label, registry_for(text), kEscapes, "tool"),
                                      {"tools/x.exe", "data/cli-tools/bin/x.exe"}));
    return cases;
}

// Refused or accepted on the physical path: the detail is the target text.
std::vector<Case> physical_cases() {
    std::vector<Case> cases;
    // Other spellings of files in the tool directories pass the text test.
    for (const auto &[label, text] : std::vector<std::pair<const char *, const char *>>{
             {"BinWithDotSlash", "./data/cli-tools/bin/x.exe"},
             {"BinWithBackslashes", "data\\cli-tools\\bin\\x.exe"},
             {"BinUpperCase", "DATA/cli-tools/bin/x.exe"},
             {"BinDoubleSlash", "data//cli-tools/bin/x.exe"},
             {"BinThroughDotDot", "tools/../data/cli-tools/bin/x.exe"},
             {"ForwardersWithDotSlash", "./data/cli-tools/forwarders/other.exe"},
             {"ForwarderItselfWithDotSlash", "./data/cli-tools/forwarders/tool.exe"},
             {"ForwarderItselfWithBackslashes", "data\\cli-tools\\forwarders\\tool.exe"},
             {"HomeItself", "."},
             {"HomeThroughDotDot", "tools/.."},
         })
        cases.push_back(
            with_programs(refused(label, registry_for(text), kEscapes, text),
                          {"tools/x.exe", "data/cli-tools/bin/x.exe", "data/cli-tools/forwarders/other.exe"}));

    // A forwarder kept outside data/cli-tools/forwarders: only the test
    // against the forwarder itself stands between it and itself.
    Case self = refused("ForwarderItselfElsewhere", "", kEscapes, "tools/cli/fwd/tool.exe");
    self.forwarder_dir = "tools/cli/fwd";
    self.registry = registry_for("tools/cli/fwd/tool.exe");
    cases.push_back(self);
    Case self_case = self;
    self_case.label = "ForwarderItselfElsewhereOtherCase";
    self_case.registry = registry_for("TOOLS\\Cli\\fwd\\Tool.EXE");
    self_case.detail = "TOOLS\\Cli\\fwd\\Tool.EXE";
    cases.push_back(self_case);
    Case linked = self;
    linked.label = "ForwarderItselfByAHardLink";
    linked.hard_link = "tools/other-name.exe";
    linked.registry = registry_for(linked.hard_link);
    linked.detail = linked.hard_link;
    cases.push_back(linked);
    Case beside = self;
    beside.label = "ProgramBesideForwarderElsewhere";
    beside.message = nullptr;
    beside.registry = registry_for("tools/cli/fwd/other.exe");
    beside.programs = {"tools/cli/fwd/other.exe"};
    beside.resolved = "tools/cli/fwd/other.exe";
    cases.push_back(beside);

    cases.push_back(resolves("DotDotStayingInside", registry_for("tools/../tools/x.exe")));
    cases.push_back(resolves("Backslashes", registry_for("tools\\x.exe")));
    cases.push_back(resolves("OtherFileInDataCliTools", registry_for("data/cli-tools/x.exe"), "data/cli-tools/x.exe"));
    cases.back().programs = {"data/cli-tools/x.exe"};
    cases.push_back(refused("ProgramMissing", registry_for("tools/none.exe"), kMissing, "tools/none.exe",
                            kiv_test::with_reason("failed to open the path for resolution", ERROR_FILE_NOT_FOUND)));

    // Homes whose targets reach through host symbolic links.
    cases.push_back(
        in_fixture(refused("LinkToFileOutside", registry_for("tools/out.exe"), kEscapes, "tools/out.exe"), "escape"));
    cases.push_back(in_fixture(
        refused("LinkToDirectoryOutside", registry_for("tools/out/prog.exe"), kEscapes, "tools/out/prog.exe"),
        "escape-dir"));
    cases.push_back(in_fixture(
        refused("LinkToSiblingWithHomePrefix", registry_for("tools/prog.exe"), kEscapes, "tools/prog.exe"), "sibling"));
    cases.push_back(
        in_fixture(refused("LinkIntoToolDirectory", registry_for("tools/bin/prog.exe"), kEscapes, "tools/bin/prog.exe"),
                   "tool-dir"));
    cases.push_back(
        in_fixture(resolves("LinkInsideHome", registry_for("tools/alias.exe"), "tools/real/prog.exe"), "inside"));
    return cases;
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (auto part : {naming_cases(), registry_cases(), target_text_cases(), physical_cases()})
        cases.insert(cases.end(), part.begin(), part.end());
    return cases;
}

std::string physical(const fs::path &path) {
    char *real = zul_path_real(utf8(path.wstring()).c_str());
    std::string text = real ? real : "<no physical path for " + utf8(path.wstring()) + ">";
    zul_free(real);
    return text;
}

std::string diagnostic(const std::string &message, const std::string &detail, const std::string &cause) {
    std::string text = "kiv: " + message + (detail.empty() ? "" : ": " + detail) + "\n";
    if (!cause.empty()) text += "kiv: Cause: " + cause + "\n";
    return text;
}

// gtest names a failing case by its label rather than a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

class Resolution : public testing::TestWithParam<Case> {};

TEST_P(Resolution, ReportsExactly) {
    const Case &c = GetParam();
    const fs::path home = c.fixture.empty() ? test_directory() / "resolve-homes" / c.label
                                            : test_directory() / "resolve-links" / c.label / "kiv";
    if (c.fixture.empty()) {
        fs::remove_all(home);
    } else {
        std::string why;
        if (!lay_out_links(c.fixture, home.parent_path(), &why)) GTEST_SKIP() << why;
    }
    const fs::path forwarder = (home / c.forwarder_dir / c.exe).make_preferred();
    ASSERT_TRUE(copy_program(kiv_test::forwarder_exe(), forwarder)) << forwarder;
    if (!c.hard_link.empty()) fs::create_hard_link(forwarder, home / c.hard_link);
    if (!c.no_registry) write_file(home / fs::path(c.forwarder_dir).parent_path() / "state.json", c.registry);
    for (const std::string &program : c.programs)
        ASSERT_TRUE(copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), home / program)) << program;

    const kiv_test::Outcome o = kiv_test::run(forwarder.wstring(), {});
    if (c.message) {
        EXPECT_EQ(o.err, diagnostic(c.message, c.detail, c.cause));
        EXPECT_EQ(o.status, 126u);
        EXPECT_EQ(o.out, "");
    } else {
        // The target ran: it names itself by the ordinary form of its physical path.
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0u);
        EXPECT_NE(
            kiv_test::unix_lines(o.out).find("  [0] " + kiv_test::ordinary_path(physical(home / c.resolved)) + "\n"),
            std::string::npos)
            << o.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Resolution, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case> &param) { return param.param.label; });

// Below a drive root by fewer than four levels, the fourth parent would be
// the root again; one level more and the Home is the root itself. The
// shallow forwarders live two levels below the root of the temporary
// directory's drive (under wine the prefix's C:), where a user may make
// folders.
TEST(ResolutionLevels, ForwarderTooCloseToTheRootCannotFormItsHome) {
    const fs::path shared = fs::temp_directory_path().root_path() / L"kiv-tests";
    const fs::path top = shared / (L"kiv-resolve-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(top);
    ASSERT_TRUE(copy_program(kiv_test::forwarder_exe(), top / L"tool.exe"));
    ASSERT_TRUE(copy_program(kiv_test::forwarder_exe(), top / L"fwd" / L"tool.exe"));

    const kiv_test::Outcome shallow = kiv_test::run((top / L"tool.exe").wstring(), {});
    const kiv_test::Outcome deep = kiv_test::run((top / L"fwd" / L"tool.exe").wstring(), {});
    fs::remove_all(top);
    RemoveDirectoryW(shared.c_str()); // unless another run uses it

    EXPECT_EQ(shallow.err, diagnostic(kCannotInitialize, "", ""));
    EXPECT_EQ(shallow.status, 126u);
    // C:\kiv-tests\kiv-resolve-N\fwd\tool.exe has C:\ as its Home and looks
    // for its registry in C:\kiv-tests\kiv-resolve-N, where there is none.
    EXPECT_EQ(deep.err.rfind(std::string("kiv: ") + kRegistryInvalid + "\n", 0), 0u) << deep.err;
    EXPECT_EQ(deep.status, 126u);
}

} // namespace
