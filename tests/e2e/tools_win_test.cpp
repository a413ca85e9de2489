// The built command manager on temporary kiv Homes: commands added and run
// through their forwarder copies, removed, listed, checked against what the
// copies themselves print, synced after hand edits; refusals that leave the
// registry byte for byte; concurrent managers and managers killed half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zul/memory.h>
#include <zul/path.h>

#include "image.h"
#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::finish;
using kiv_test::forwarder_bytes;
using kiv_test::read_bytes;
using kiv_test::registered;
using kiv_test::Started;
using kiv_test::tools_exe;
using kiv_test::utf8;
using kiv_test::wide;
using kiv_test::write_file;
using Home = kiv_test::ToolsHome;

// Returns while the manager still runs; the caller must pass the result to finish().
Started start(const std::vector<std::wstring> &args) { return kiv_test::start_program(tools_exe(), args); }

TEST(Tools, AddRunsThroughTheForwarderCopyAndRemoveTakesItAway) {
    Home home("AddRunRemove");
    // What follows "--" is stored as the command's own arguments; the last one holds blanks and
    // must stay one argument.
    auto o = home.tools({"add", "hello", "tools/x.exe", "--", "--greeting", "from the registry"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(o.out, "added hello -> tools/x.exe\n");
    // The same program spelled with a backslash. The registry text below shows that the spelling
    // is kept as typed.
    o = home.tools({"add", "plain", "tools\\x.exe"});
    EXPECT_EQ(o.status, 0u) << o.err;
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole programs.
    EXPECT_TRUE(read_bytes(home.copy("hello")) == forwarder_bytes());

    // The stored arguments come first and the caller's follow: two from the registry, then "a" and
    // "b c" as numbers 3 and 4.
    const std::string ran = kiv_test::unix_lines(home.forward("hello", {L"a", L"b c"}).out);
    EXPECT_NE(ran.find("  [1] --greeting\n  [2] from the registry\n  [3] a\n  [4] b c\n"), std::string::npos) << ran;
    // Nothing was stored for this command, so the target sees just the caller's one argument.
    const std::string plain = kiv_test::unix_lines(home.forward("plain", {L"z"}).out);
    EXPECT_NE(plain.find("target received 1 argument(s)"), std::string::npos) << plain;
    // The whole text is compared: order of the commands, indentation and final newline. A command
    // added without arguments gets no "args" member at all.
    EXPECT_EQ(home.registry(), R"({
  "commands": {
    "hello": {
      "target": "tools/x.exe",
      "args": [
        "--greeting",
        "from the registry"
      ]
    },
    "plain": {
      "target": "tools\\x.exe"
    }
  }
}
)");

    o = home.tools({"remove", "hello"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(registered(home.registry()), std::vector<std::string>{"plain"});
    EXPECT_FALSE(fs::exists(home.copy("hello")));
    EXPECT_TRUE(fs::exists(home.copy("plain")));
    // Removing it a second time is an error, not a silent success. Here and in the tests below,
    // rfind with position 0 asks whether the text starts with the given words.
    o = home.tools({"remove", "hello"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err.rfind("kiv-tools: hello: not registered in ", 0), 0u) << o.err;

    // A file that is not a copy of the forwarder is never deleted.
    write_file(home.copy("plain"), "not the forwarder");
    // The command is unregistered and the exit status is 0 even though the file stays; the output
    // names the file that was kept.
    o = home.tools({"remove", "plain"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(o.out, "removed plain\nkept " + utf8(home.copy("plain").wstring()) + ": not a copy of the forwarder\n");
    EXPECT_EQ(read_bytes(home.copy("plain")), "not the forwarder");
    // An empty list also shows that the registry still parses, as a broken one would give
    // "<unreadable>".
    EXPECT_EQ(registered(home.registry()), std::vector<std::string>{});
}

TEST(Tools, ListForPeopleAndForScripts) {
    Home home("List");
    // Nothing has been added yet, so the Home has no registry file; list reports that no commands
    // are registered.
    EXPECT_EQ(home.tools({"list"}).out.rfind("No commands registered in ", 0), 0u);
    // One plain argument, one with a blank and one empty, to see which of them the table puts in
    // quotes.
    home.tools({"add", "hello", "tools/x.exe", "--", "-m", "two words", ""});
    home.tools({"add", "a-much-longer-name", "tools/../tools/x.exe"});
    auto o = home.tools({"list"});
    EXPECT_EQ(o.status, 0u);
    // Columns are as wide as their longest entry plus two blanks: the 18 letters of the longer
    // name put KIND at offset 20. The row without arguments ends right after its target, with no
    // blanks behind it. The target is shown as it was typed, ".." included.
    EXPECT_EQ(o.out, "NAME                KIND     TARGET                ARGS\n"
                     "hello               console  tools/x.exe           -m \"two words\" \"\"\n"
                     "a-much-longer-name  console  tools/../tools/x.exe\n");
    o = home.tools({"list", "--json"});
    EXPECT_EQ(o.status, 0u);
    // For scripts the members are there even when the registry leaves them out, as empty objects,
    // empty lists or null. The empty argument stays in its place.
    EXPECT_EQ(o.out, R"({
  "commands": [
    {
      "name": "hello",
      "target": "tools/x.exe",
      "args": [
        "-m",
        "two words",
        ""
      ],
      "env": {},
      "path": [],
      "cwd": null,
      "kind": "console",
      "kind_fixed": false,
      "architecture": "x64",
      "problem": null
    },
    {
      "name": "a-much-longer-name",
      "target": "tools/../tools/x.exe",
      "args": [],
      "env": {},
      "path": [],
      "cwd": null,
      "kind": "console",
      "kind_fixed": false,
      "architecture": "x64",
      "problem": null
    }
  ]
}
)");

    // A command that a run would refuse says why, in the forwarder's words.
    std::string registry = home.registry();
    // The text is put in front of the last entry's closing brace: it closes that entry and opens
    // "notes", which the old brace then closes. The result is valid JSON with a third command.
    registry.insert(registry.rfind("}\n  }"), "},\n    \"notes\": {\"target\": \"tools/readme.txt\"");
    write_file(home.registry_path(), registry);
    // The file has to exist, or the problem would be a missing program and not one of the wrong
    // kind.
    write_file(home.root / "tools" / "readme.txt", "plain text");
    o = home.tools({"list", "--json"});
    // With no program header to read, the architecture is null, while the kind is still given as
    // "console".
    EXPECT_NE(o.out.find(R"(
      "name": "notes",
      "target": "tools/readme.txt",
      "args": [],
      "env": {},
      "path": [],
      "cwd": null,
      "kind": "console",
      "kind_fixed": false,
      "architecture": null,
      "problem": {
        "name": "notes",
        "message": "Cannot start command program",
        "detail": "tools/readme.txt",
        "cause": "not a Windows program or a batch file"
      }
    })"),
              std::string::npos)
        << o.out;
}

// One entry for each refusal of a forwarder copy: check prints, for each, the
// message, detail and cause that the copy itself prints.
TEST(Tools, CheckReportsExactlyWhatEachForwarderCopyPrints) {
    Home home("Check");
    // A real program in the tool directory, so the two bin entries are refused for where they
    // point and not because the file is missing.
    home.program("data/cli-tools/bin/x.exe");
    std::string many_args = "[";
    // Builds a list of 65 arguments, with a comma before each one but the first.
    for (int i = 0; i < 65; ++i) many_args += std::string(i ? "," : "") + "\"a\"";
    many_args += "]";
    // Command names with the raw JSON of their entries, kept as text because some are not objects
    // or hold members of the wrong type. "bin-spelled" reaches the same program as "bin-prefix"
    // through a leading "./".
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"good", R"({"target":"tools/x.exe","args":["-v"]})"},
        {"not-object", R"("tools/x.exe")"},
        {"number", R"({"target":42})"},
        {"no-target", R"({"args":[]})"},
        {"dotdot", R"({"target":"../x.exe"})"},
        {"absolute", R"({"target":"C:\\x.exe"})"},
        {"bin-prefix", R"({"target":"data/cli-tools/bin/x.exe"})"},
        {"bin-spelled", R"({"target":"./data/cli-tools/bin/x.exe"})"},
        {"missing", R"({"target":"tools/none.exe"})"},
        {"home-itself", R"({"target":"."})"},
        {"args-object", R"({"target":"tools/x.exe","args":{}})"},
        {"args-number", R"({"target":"tools/x.exe","args":[1]})"},
        {"args-65", R"({"target":"tools/x.exe","args":)" + many_args + "}"},
        {"Upper", R"({"target":"tools/x.exe"})"},
        {"text", R"({"target":"tools/readme.txt"})"},
        {"library", R"({"target":"tools/library.exe"})"},
    };
    std::string registry = "{\"commands\":{";
    for (size_t i = 0; i < entries.size(); ++i)
        registry += (i ? "," : "") + std::string("\"") + entries[i].first + "\":" + entries[i].second;
    write_file(home.registry_path(), registry + "}}");
    // No manager has run on this Home yet, so the folder for the copies has to be made by hand.
    fs::create_directories(home.copy("x").parent_path());
    for (const auto &[name, entry] : entries) {
        // This name is refused as such, so it gets no copy to run, and its expected line is
        // written out below.
        if (name == "Upper") continue;
        ASSERT_TRUE(CopyFileW(kiv_test::forwarder_exe().c_str(), home.copy(name).c_str(), FALSE));
    }
    // A copy whose command is gone, one that is outdated, and somebody's own
    // program under a command's name.
    ASSERT_TRUE(CopyFileW(kiv_test::forwarder_exe().c_str(), home.copy("gone").c_str(), FALSE));
    // This replaces the current copy made in the loop, so "absolute" has two problems to report:
    // its target and its outdated copy.
    kiv_test::write_other_build(home.copy("absolute"));
    write_file(home.copy("good"), "somebody's own program");
    // Targets that can never start: the copy fails with the system's reason
    // once it tries, check says why before.
    write_file(home.root / "tools" / "readme.txt", "plain text");
    std::string library = kiv_test::read_bytes(home.root / "tools" / "x.exe");
    uint32_t pe = 0;
    std::memcpy(&pe, library.data() + 0x3c, 4);
    // The 16-bit characteristics field starts at pe + 22, after the signature and 18 bytes of file
    // header. It is little-endian, so the DLL flag 0x2000 is bit 0x20 of the second byte, at pe +
    // 23.
    library[pe + 23] = static_cast<char>(library[pe + 23] | 0x20); // IMAGE_FILE_DLL
    write_file(home.root / "tools" / "library.exe", library);

    // "kiv: MESSAGE[: DETAIL]\nkiv: Cause: CAUSE\n" becomes
    // "NAME: MESSAGE[: DETAIL] (CAUSE)".
    std::set<std::string> expected;
    // For these names the expected line is taken from what the copy prints when run, so a change
    // of wording on one side alone fails the test.
    for (const std::string &name :
         {std::string("not-object"), std::string("number"), std::string("no-target"), std::string("dotdot"),
          std::string("bin-prefix"), std::string("bin-spelled"), std::string("missing"), std::string("home-itself"),
          std::string("args-object"), std::string("args-number"), std::string("args-65"), std::string("gone")}) {
        const kiv_test::Outcome ran = home.forward(name);
        // The forwarder copies report a refusal with exit status 126. The test stops here
        // otherwise, since the text below could not be cut up.
        ASSERT_EQ(ran.status, 126u) << name << ": " << ran.out;
        // Drops the five characters of "kiv: " and takes the rest of the first line.
        std::string line = ran.err.substr(5, ran.err.find('\n') - 5);
        const size_t cause = ran.err.find("kiv: Cause: ");
        // "kiv: Cause: " has 12 characters. Taking 13 off the remaining length also drops the
        // final newline, so the cause has to be the last line.
        if (cause != std::string::npos) line += " (" + ran.err.substr(cause + 12, ran.err.size() - cause - 13) + ")";
        expected.insert(name + ": " + line);
    }
    expected.insert("Upper: Invalid command entry name");
    // For these two just the status of the copy is compared; the lines expected from check are
    // spelled out.
    for (const char *name : {"text", "library"}) EXPECT_EQ(home.forward(name).status, 126u) << name;
    expected.insert("text: Cannot start command program: tools/readme.txt (not a Windows program or a batch file)");
    expected.insert("library: Cannot start command program: tools/library.exe (a library, not a program)");
    expected.insert("absolute: Command target escapes kiv Home: absolute");
    // Against a signed release the other build is signed too, and check says so.
    const std::string forwarder = kiv_test::forwarder_bytes();
    kiv_tools::ImageHeader header;
    // The header is looked at only after it has parsed, because && stops at the first false.
    const bool signed_release = kiv_tools::parse_image_header(reinterpret_cast<const unsigned char *>(forwarder.data()),
                                                              forwarder.size(), header) &&
                                header.signed_image;
    expected.insert("absolute: Forwarder copy is outdated: " + utf8(home.copy("absolute").wstring()) +
                    (signed_release ? " (both carry a signature)" : ""));
    expected.insert("good: Another program holds the forwarder copy's name: " + utf8(home.copy("good").wstring()));

    // Without names, check goes through the whole registry and the folder of copies, where it
    // finds "gone", which has no entry.
    const kiv_test::Outcome o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u) << o.err;
    // As sets, the lines may come in any order, but a line too many or too few fails. No summary
    // line is expected when there are problems.
    std::set<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines, expected) << o.out;

    // Named commands only; a good one alone passes.
    ASSERT_TRUE(CopyFileW(kiv_test::forwarder_exe().c_str(), home.copy("good").c_str(), FALSE));
    // The broken entries are still registered, yet they do not count when a name is given.
    EXPECT_EQ(home.tools({"check", "good"}).out, "1 commands checked, no problems\n");
    // The same problem as in the text form, split into its parts. The three lists at the end are
    // present though empty.
    const kiv_test::Outcome json = home.tools({"check", "--json", "missing"});
    EXPECT_EQ(json.status, 1u);
    EXPECT_EQ(json.out, R"json({
  "checked": 1,
  "problems": [
    {
      "name": "missing",
      "message": "Command program is missing or inaccessible",
      "detail": "tools/none.exe",
      "cause": ")json" + kiv_test::with_reason("failed to open the path for resolution", ERROR_FILE_NOT_FOUND) +
                            R"json("
    }
  ],
  "shadowed": [],
  "leftovers": [],
  "replaced_links": []
}
)json");
}

TEST(Tools, WhichNamesTheProgramOrTheRefusal) {
    Home home("Which");
    home.tools({"add", "hello", "tools/x.exe", "--", "-v"});
    auto o = home.tools({"which", "hello"});
    EXPECT_EQ(o.status, 0u) << o.err;
    // The expected path is resolved through zul_path_real, so the comparison also holds when the
    // test directory is reached through a link. A failed lookup gives "?" and a failed comparison
    // instead of a crash.
    char *physical = zul_path_real(utf8((home.root / L"tools\\x.exe").wstring()).c_str());
    EXPECT_EQ(o.out, std::string(physical ? physical : "?") + "\n");
    zul_free(physical);
    // In JSON the target is also given as registered, along with the stored arguments.
    o = home.tools({"which", "--json", "hello"});
    EXPECT_NE(o.out.find("\"args\": [\n    \"-v\"\n  ]"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"target\": \"tools/x.exe\""), std::string::npos) << o.out;
    o = home.tools({"which", "nobody"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err, "kiv-tools: nobody: Command is disabled or no longer installed: nobody\n");
    // A script that captures standard output gets nothing for an unknown command; the reason goes
    // to standard error.
    EXPECT_EQ(o.out, "");
}

// A command's own environment and folder: add writes them, checked as a
// run checks them; list shows them as registered, which as the command gets
// them; check names a folder that is gone; a replacing add without them
// drops them.
TEST(Tools, ACommandsOwnEnvironmentAndFolder) {
    Home home("OwnEnvironment");
    // These folders must exist before the add below, which checks what a run would check.
    for (const char *dir : {"tools/jdk/bin", "work"}) fs::create_directories(home.root / dir);
    // This is the empty text of a registry that does not exist yet, so a refused first add must
    // not write one either.
    const std::string before_refusals = home.registry();
    // A folder that leaves the Home, an absolute working folder, and a setting of
    // KIV_CLI_FORWARD_DEPTH. The fourth word, the option, labels a failure.
    for (const std::vector<std::string> &refused :
         {std::vector<std::string>{"add", "java", "tools/x.exe", "--path", "../elsewhere"},
          {"add", "java", "tools/x.exe", "--cwd", "C:\\Windows"},
          {"add", "java", "tools/x.exe", "--env", "KIV_CLI_FORWARD_DEPTH=0"}}) {
        const auto o = home.tools(refused);
        EXPECT_EQ(o.status, 1u) << refused[3];
        EXPECT_EQ(o.err.rfind("kiv-tools: java: Invalid command environment: tools/x.exe (", 0), 0u) << o.err;
        EXPECT_EQ(home.registry(), before_refusals);
    }
    // A setting without "=" is a usage error with status 2, unlike the refusals above, which exit
    // with 1.
    EXPECT_EQ(home.tools({"add", "java", "tools/x.exe", "--env", "A"}).status, 2u);

    // A setting is split at its first "=", so MODE gets the value "a=b". The reference to KIV_HOME
    // is meant to reach the registry unexpanded.
    auto o = home.tools({"add", "java", "tools/x.exe", "--env", "JAVA_HOME=%KIV_HOME%\\tools\\jdk", "--env", "MODE=a=b",
                         "--path", "tools/jdk/bin", "--cwd", "work", "--", "-version"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(home.registry(), R"({
  "commands": {
    "java": {
      "target": "tools/x.exe",
      "args": [
        "-version"
      ],
      "env": {
        "JAVA_HOME": "%KIV_HOME%\\tools\\jdk",
        "MODE": "a=b"
      },
      "path": [
        "tools/jdk/bin"
      ],
      "cwd": "work"
    }
  }
}
)");
    // list adds one indented line for each setting and leaves %KIV_HOME% as it was registered.
    o = home.tools({"list"});
    EXPECT_EQ(o.out, "NAME  KIND     TARGET       ARGS\n"
                     "java  console  tools/x.exe  -version\n"
                     "      env JAVA_HOME=%KIV_HOME%\\tools\\jdk\n"
                     "      env MODE=a=b\n"
                     "      path tools/jdk/bin\n"
                     "      cwd work\n");
    // which prints resolved paths, so the expected ones are built from the physical path of the
    // Home and not from the path the test was given.
    const std::string seen = kiv_test::ordinary_path(utf8(kiv_test::physical_path(home.root.wstring())));
    o = home.tools({"which", "java"});
    // Here the reference is replaced by the Home, and the command's folder stands first in PATH,
    // before the semicolon and the inherited rest.
    EXPECT_NE(o.out.find("\n  env JAVA_HOME=" + seen + "\\tools\\jdk\n  env MODE=a=b\n  env PATH=" + seen +
                         "\\tools\\jdk\\bin;"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\n  cwd " + seen + "\\work\n"), std::string::npos) << o.out;
    EXPECT_EQ(home.tools({"check"}).status, 0u);

    // The folder goes: check names it, in the forwarder's words.
    fs::remove_all(home.root / "work");
    o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    // Just the start of the cause is compared, leaving out the reason that follows it.
    EXPECT_EQ(o.out.rfind("java: Invalid command environment: tools/x.exe (failed to open the path for resolution", 0),
              0u)
        << o.out;
    // The copy refuses as well: a missing working folder stops the run instead of being ignored.
    EXPECT_EQ(home.forward("java").status, 126u);

    // The new entry does not inherit the old settings. That is why check passes again although the
    // folder "work" is still gone.
    ASSERT_EQ(home.tools({"add", "--force", "java", "tools/x.exe"}).status, 0u);
    EXPECT_EQ(home.registry().find("\"env\""), std::string::npos) << home.registry();
    EXPECT_EQ(home.tools({"check"}).status, 0u);
}

TEST(Tools, SyncMakesTheCopiesMatchTheRegistryAfterHandEdits) {
    Home home("Sync");
    // These adds also make the three copies that the hand edits below put out of step.
    for (const char *name : {"a", "b", "c"}) home.tools({"add", name, "tools/x.exe"});
    // By hand: b unregistered, d registered, a outdated, foreign files.
    write_file(home.registry_path(), R"({"commands":{"a":{"target":"tools/x.exe"},"c":{"target":"tools/x.exe"},)"
                                     R"("d":{"target":"tools/x.exe"}}})");
    kiv_test::write_other_build(home.copy("a"));
    write_file(home.copy("foreign"), "somebody else's program");
    // A real copy of the forwarder under a name that is not registered, so sync may delete it,
    // unlike the foreign file above.
    ASSERT_TRUE(CopyFileW(kiv_test::forwarder_exe().c_str(), home.copy("Stray").c_str(), FALSE));

    const auto o = home.tools({"sync"});
    // A file that has to be kept does not make sync fail.
    EXPECT_EQ(o.status, 0u) << o.err;
    // One replaced copy, one that was right already and one newly made must all end up with the
    // same bytes.
    for (const char *name : {"a", "c", "d"}) EXPECT_TRUE(read_bytes(home.copy(name)) == forwarder_bytes()) << name;
    EXPECT_FALSE(fs::exists(home.copy("b")));
    EXPECT_FALSE(fs::exists(home.copy("Stray")));
    EXPECT_EQ(read_bytes(home.copy("foreign")), "somebody else's program");
    const std::string kept = "kept " + utf8(home.copy("foreign").wstring()) + ": not a copy of the forwarder\n";
    EXPECT_NE(o.out.find(kept), std::string::npos) << o.out;
    EXPECT_EQ(home.tools({"check"}).status, 1u); // foreign.exe still refuses to run
    EXPECT_EQ(home.tools({"sync"}).out, kept);   // nothing else left to do
}

// Every refusal exits 1 (2 for usage errors), says why on standard error, and
// leaves the registry as it was, byte for byte.
TEST(Tools, RefusalsLeaveTheRegistryByteIdentical) {
    Home home("Refusals");
    // The program exists, so the tool directory case is refused for its place and not for a
    // missing file.
    home.program("data/cli-tools/bin/x.exe");
    // The odd spacing and the number 1.50 would not survive being read and written again, so even
    // a rewrite with the same meaning shows up in the comparison.
    const std::string original = "{ \"commands\": {\"taken\": {\"target\": \"tools/x.exe\"}}, \"n\": 1.50 }\n";
    const std::string long_arg(32000, 'a');
    std::string full = "{\"commands\":{";
    // Commands c0 to c1023, which is exactly 1024 entries; one more has to be refused.
    for (int i = 0; i < 1024; ++i) full += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":{\"target\":\"tools/x.exe\"}";
    full += "}}";
    // Read as it is, but over the limit once indented.
    std::string big = "{\"commands\":{},\"pad\":[";
    // Each round adds 60000 letters, two quotes and a comma. With the 22 characters in front, 17
    // rounds make 22 + 17 * 60003 = 1020073.
    for (int i = 0; i < 17; ++i) big += "\"" + std::string(60000, 'p') + "\",";
    // The 4 stands for this string's two quotes and the closing "]}". That leaves 1048476 -
    // 1020073 - 4 = 28399 letters and a total of 1048476 bytes, 100 below one MiB. Once indented,
    // the 18 strings stand on lines of their own, and the case also adds an argument of 32000
    // letters.
    big += "\"" + std::string(1048476 - big.size() - 4, 'p') + "\"]}";
    std::vector<std::string> sixty_five = {"add", "more", "tools/x.exe", "--"};
    // The four words in front are the command itself; 65 arguments follow the "--".
    sixty_five.insert(sixty_five.end(), 65, "x");
    // Each case writes its registry, runs the manager with args and compares. Device names are
    // refused whatever their case and with an extension too: "nul.tar.gz" is reported as NUL.
    // "LPT1" has capitals like "Bad", yet it is reported as a device and not as an invalid name. A
    // digit may be a superscript, here the UTF-8 bytes C2 B9.
    const struct {
        const char *label;
        std::string registry;
        std::vector<std::string> args;
        DWORD status;
        // Where it is empty, as for registries that do not parse, just the "kiv-tools: " in front
        // is compared.
        std::string error; // the start of standard error after "kiv-tools: "
    } cases[] = {
        {"InvalidName", original, {"add", "Bad", "tools/x.exe"}, 1, "Bad: Invalid command entry name"},
        {"DeviceNul", original, {"add", "nul", "tools/x.exe"}, 1, "nul: Reserved device name: NUL ("},
        {"DeviceCon", original, {"add", "con", "tools/x.exe"}, 1, "con: Reserved device name: CON ("},
        {"DeviceAux", original, {"add", "aux", "tools/x.exe"}, 1, "aux: Reserved device name: AUX ("},
        {"DevicePrn", original, {"add", "prn", "tools/x.exe"}, 1, "prn: Reserved device name: PRN ("},
        {"DeviceCom1", original, {"add", "com1", "tools/x.exe"}, 1, "com1: Reserved device name: COM1 ("},
        {"DeviceLpt0", original, {"add", "lpt0", "tools/x.exe"}, 1, "lpt0: Reserved device name: LPT0 ("},
        {"DeviceUpperCase", original, {"add", "LPT1", "tools/x.exe"}, 1, "LPT1: Reserved device name: LPT1 ("},
        {"DeviceExtension",
         original,
         {"add", "nul.tar.gz", "tools/x.exe"},
         1,
         "nul.tar.gz: Reserved device name: NUL ("},
        {"DeviceSuperscript",
         original,
         {"add", "com\xC2\xB9", "tools/x.exe"},
         1,
         "com\xC2\xB9: Reserved device name: COM\xC2\xB9 ("},
        {"EscapingTarget", original, {"add", "new", "../x.exe"}, 1, "new: Command target escapes kiv Home: new"},
        {"MissingTarget",
         original,
         {"add", "new", "tools/none.exe"},
         1,
         "new: Command program is missing or inaccessible: tools/none.exe (failed to open"},
        {"ToolDirectory",
         original,
         {"add", "new", "data\\cli-tools\\bin\\x.exe"},
         1,
         "new: Command target escapes kiv Home: data\\cli-tools\\bin\\x.exe"},
        {"SixtyFivePrefixArguments", original, sixty_five, 1, "more: Invalid command argument prefix: 65"},
        {"ExistingWithoutForce", original, {"add", "taken", "tools/x.exe"}, 1, "taken: already registered"},
        {"RegistryFull", full, {"add", "new", "tools/x.exe"}, 1, "new: the registry already holds 1024 commands"},
        {"RegistryWouldPassOneMiB",
         big,
         {"add", "new", "tools/x.exe", "--", long_arg},
         1,
         "new: The registry would grow to "},
        {"NotJson", "{\"commands\": {,}}", {"add", "new", "tools/x.exe"}, 1, ""},
        {"CommandsNotObject", "{\"commands\": []}", {"add", "new", "tools/x.exe"}, 1, ""},
        {"RemoveFromBrokenRegistry", "{\"commands\": {\"taken\": }", {"remove", "taken"}, 1, ""},
        {"SyncOnBrokenRegistry", "[", {"sync"}, 1, ""},
        {"UnknownOption", original, {"add", "--quick", "new", "tools/x.exe"}, 2, "unknown option --quick"},
        {"TooFewOperands", original, {"add", "new"}, 2, "add: too few operands"},
        {"JsonForAdd", original, {"add", "--json", "new", "tools/x.exe"}, 2, "add: --json does not apply"},
    };
    const std::string registry_text = utf8(home.registry_path().wstring());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Written afresh for each case, so no case depends on what an earlier one left.
        write_file(home.registry_path(), c.registry);
        const auto o = home.tools(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.err.rfind("kiv-tools: " + c.error, 0), 0u) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(home.registry() == c.registry);
        // Most cases add "new", so a copy by that name would mean that a refused add had already
        // touched the folder.
        EXPECT_FALSE(fs::exists(home.copy("new")));
    }
    // A registry that does not parse is named with its line and column.
    write_file(home.registry_path(), "{\n  \"commands\": {,}}");
    const auto o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    // check reports this on standard output, like its other problems. In the second line the
    // opening brace is column 15, so the comma where a member name should start is column 16.
    EXPECT_EQ(o.out, registry_text + ":2:16: expected JSON string\n");
}

// A device name registered by hand: check and sync say so, rather than that
// its copy is missing; names that only begin like one are ordinary.
TEST(Tools, DeviceNamesAreNamedAsSuch) {
    Home home("Devices");
    // add would refuse "nul", so the entry is written directly. The other three look like device
    // names but are not: two digits after "com", a longer word, and "lpt" without a digit.
    write_file(home.registry_path(), R"({"commands":{"nul":{"target":"tools/x.exe"},"com10":{"target":"tools/x.exe"},)"
                                     R"("console":{"target":"tools/x.exe"},"lpt":{"target":"tools/x.exe"}}})");
    // The bad name makes the exit status 1, but it does not stop sync from making the copies for
    // the other three.
    auto o = home.tools({"sync"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err.rfind("kiv-tools: nul: Reserved device name: NUL (", 0), 0u) << o.err;
    for (const char *name : {"com10", "console", "lpt"}) EXPECT_TRUE(fs::exists(home.copy(name))) << name;
    o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out.rfind("nul: Reserved device name: NUL (", 0), 0u) << o.out;
    // No copy can be made under a device name, so advice that it is not installed would mislead.
    EXPECT_EQ(o.out.find("not installed"), std::string::npos) << o.out;
    // The way out for such an entry: remove accepts a name that add refuses, and reports no kept
    // file.
    o = home.tools({"remove", "nul"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(o.out, "removed nul\n");
}

TEST(Tools, HomeFromTheEnvironmentOrAClearError) {
    Home home("Environment");
    // Set in the test's own process, which the manager inherits; this run gets no --home.
    SetEnvironmentVariableW(L"KIV_HOME", home.root.c_str());
    auto o = kiv_test::run(tools_exe(), {L"add", L"env", L"tools/x.exe"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_TRUE(fs::exists(home.copy("env")));
    // Cleared before the second run, so that neither source names a Home. The manager treats this
    // as a usage error, status 2.
    SetEnvironmentVariableW(L"KIV_HOME", nullptr);
    o = kiv_test::run(tools_exe(), {L"list"});
    EXPECT_EQ(o.status, 2u);
    EXPECT_EQ(o.err, "kiv-tools: no kiv Home given: use --home DIR or set KIV_HOME\n");
}

// Unknown root members, entry members and number values survive an add, a
// replacement and a remove, in their order.
TEST(Tools, UnknownMembersSurviveAddAndRemove) {
    Home home("Unknown");
    // The numbers are ones that a careless conversion would change: 18446744073709551615 is 2^64 -
    // 1, too large for a signed 64-bit integer and not exact as a double; -0.0 could lose its sign
    // and 1.0 its fraction.
    write_file(home.registry_path(), R"({"version": 3, "commands": {
      "keep": {"note": "mine", "target": "tools/x.exe", "pinned": true, "args": ["-q"]},
      "drop": {"target": "tools/x.exe"}
    }, "numbers": [1.0, -0.0, 1e300, 18446744073709551615, -9223372036854775808, 0.1], "extra": {"x": null}})");
    EXPECT_EQ(home.tools({"add", "new", "tools/x.exe"}).status, 0u);
    // A replacement keeps the entry's place and its unknown members "note" and "pinned"; only the
    // arguments change, from "-q" to "-v".
    EXPECT_EQ(home.tools({"add", "--force", "keep", "tools/x.exe", "--", "-v"}).status, 0u);
    EXPECT_EQ(home.tools({"remove", "drop"}).status, 0u);
    // "new" comes after "keep" because it was appended and "drop" is gone. The value 1e300 is
    // written as 1e+300, the same number in another spelling; the other numbers keep their text.
    EXPECT_EQ(home.registry(), R"({
  "version": 3,
  "commands": {
    "keep": {
      "note": "mine",
      "target": "tools/x.exe",
      "pinned": true,
      "args": [
        "-v"
      ]
    },
    "new": {
      "target": "tools/x.exe"
    }
  },
  "numbers": [
    1.0,
    -0.0,
    1e+300,
    18446744073709551615,
    -9223372036854775808,
    0.1
  ],
  "extra": {
    "x": null
  }
}
)");
}

TEST(Tools, EightManagersAddingAtOnceAllSucceed) {
    Home home("Concurrent");
    std::vector<Started> managers;
    // The managers are all started before the first one is waited for, so their runs can overlap.
    for (int i = 0; i < 8; ++i)
        managers.push_back(start(home.home_args({"add", "cmd" + std::to_string(i), "tools/x.exe"})));
    // Status 0 from each one means that a busy registry makes a manager wait its turn, not give
    // up.
    for (Started &m : managers) EXPECT_EQ(finish(m), 0u);
    // The order of the entries depends on which manager got in first, so the names are sorted. If
    // one manager overwrote another's change, a name would be missing here.
    std::vector<std::string> names = registered(home.registry());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cmd0", "cmd1", "cmd2", "cmd3", "cmd4", "cmd5", "cmd6", "cmd7"}));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(home.copy("cmd" + std::to_string(i))));
}

// Managers ended by TerminateProcess at random moments: the registry always
// parses and holds the set before or the set after, and the lock is free
// again for the next manager.
TEST(Tools, ManagersKilledAtRandomMomentsLeaveTheOldOrTheNewSet) {
    Home home("Killed");
    ASSERT_EQ(home.tools({"add", "base", "tools/x.exe"}).status, 0u);
    // How long one manager takes here, to spread the kills over its run.
    const DWORD before = GetTickCount();
    ASSERT_EQ(home.tools({"add", "probe", "tools/x.exe"}).status, 0u);
    // The tick count moves in coarse steps and could show no time at all, so the span is at least
    // 20 milliseconds.
    const DWORD span = std::max<DWORD>(GetTickCount() - before, 20);
    // A fixed seed repeats the same delays in each run, though the point a manager has reached by
    // then still varies.
    std::mt19937 random(20240617);
    // The set before the next kill, in registry order. It starts as "base" and "probe".
    std::vector<std::string> names = registered(home.registry());
    int completed = 0, took_effect = 0;
    for (int i = 0; i < 30; ++i) {
        // Two adds, then a remove, but an add instead when no more than two names are left. As new
        // names go to the end and the last one is removed, "base" and "probe" stay throughout.
        const bool adding = i % 3 != 2 || names.size() <= 2;
        const std::string name = adding ? "k" + std::to_string(i) : names.back();
        Started m = start(home.home_args(adding ? std::vector<std::string>{"add", name, "tools/x.exe"}
                                                : std::vector<std::string>{"remove", name}));
        ASSERT_TRUE(m.ok);
        Sleep(std::uniform_int_distribution<DWORD>(0, span)(random));
        // A manager that has already ended keeps its own exit status; a killed one gets 9. So a 0
        // from finish() means that it completed before the kill.
        TerminateProcess(m.pi.hProcess, 9);
        if (finish(m) == 0) ++completed;
        // A half-written registry would give "<unreadable>", which matches neither of the two
        // sets.
        std::vector<std::string> after = registered(home.registry());
        // The set as it should be if the change went through: the new name at the end, or the last
        // name gone.
        std::vector<std::string> changed = names;
        if (adding)
            changed.push_back(name);
        else
            changed.pop_back();
        ASSERT_TRUE(after == names || after == changed) << "kill " << i << ": " << home.registry();
        // A manager can be killed after its change is in place but before it exits, so this count
        // may be higher than the completed one.
        if (after == changed) ++took_effect;
        // The next round starts from what is really in the registry, whether the change took
        // effect or not.
        names = after;
    }
    // The lock is never left behind.
    EXPECT_EQ(home.tools({"--wait", "2", "add", "last", "tools/x.exe"}).status, 0u);
    // Both counts depend on timing, so they are recorded with the test result and not checked.
    RecordProperty("completed", completed);
    RecordProperty("took_effect", took_effect);
}

} // namespace
