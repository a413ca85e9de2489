// Which forwarder a command's copy is: the windowed one for a windowed
// program, the console one for any other, or the one add --console/--gui
// fixed; a copy that no longer matches its program, running or not; and
// copies made byte-identical to a signed forwarder, or back. The windowed
// programs need a display (scripts/test runs the suite under Xvfb).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::read_bytes;
using kiv_test::utf8;
using kiv_test::wide;
using kiv_test::write_file;
using Home = kiv_test::ToolsHome;

// The subsystem field of a program's PE header, read here on its own: 2 is
// windowed, 3 console, 0 no program.
uint16_t subsystem_of(const fs::path &program) {
    const std::string bytes = read_bytes(program);
    uint32_t pe = 0;
    if (bytes.size() < 0x40) return 0;
    std::memcpy(&pe, bytes.data() + 0x3c, 4);
    uint16_t subsystem = 0;
    if (bytes.size() < size_t{pe} + 24 + 70 || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return 0;
    std::memcpy(&subsystem, bytes.data() + pe + 24 + 68, 2);
    return subsystem;
}

void window_program(const Home &home, const std::string &relative) {
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_WINDOW_TARGET_EXE), home.root / relative));
}

// Sets KIV_MARKER, the file the windowed target writes what it saw to.
struct Marker {
    fs::path file;
    explicit Marker(const fs::path &path) : file(path) {
        fs::remove(file);
        SetEnvironmentVariableW(L"KIV_MARKER", file.c_str());
    }
    ~Marker() { SetEnvironmentVariableW(L"KIV_MARKER", nullptr); }
};

TEST(Variant, EachCopyIsTheForwarderItsProgramOrItsChoiceNeeds) {
    Home home("Variants");
    window_program(home, "tools/w.exe");
    write_file(home.root / "tools" / "b.bat", "@exit /b 4\r\n");
    home.program("tools/held.exe");
    // Held open without sharing: the manager cannot read it to tell.
    const HANDLE held =
        CreateFileW((home.root / "tools" / "held.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    struct Case {
        const char *name, *target;
        std::vector<std::string> choice;
        uint16_t subsystem;
        const char *kind;
    };
    const Case cases[] = {
        {"win", "tools/w.exe", {}, 2, "windowed"},
        {"cons", "tools/x.exe", {}, 3, "console"},
        {"bat", "tools/b.bat", {}, 3, "console"},
        {"held", "tools/held.exe", {}, 3, "console"},
        {"win-as-console", "tools/w.exe", {"--console"}, 3, "console (fixed)"},
        {"con-as-windowed", "tools/x.exe", {"--gui"}, 2, "windowed (fixed)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"add", c.name, c.target};
        args.insert(args.end(), c.choice.begin(), c.choice.end());
        const kiv_test::Outcome o = home.tools(args);
        ASSERT_EQ(o.status, 0u) << c.name << ": " << o.err;
        EXPECT_EQ(o.out.find("note: ") != std::string::npos, std::string(c.name) == "held") << c.name << ": " << o.out;
        EXPECT_EQ(subsystem_of(home.copy(c.name)), c.subsystem) << c.name;
    }
    EXPECT_EQ(home.tools({"add", "both", "tools/x.exe", "--gui", "--console"}).status, 2u);

    CloseHandle(held);

    // A target Windows can never start is refused, the registry left as it is.
    write_file(home.root / "tools" / "t.exe", "not a program");
    const std::string before = home.registry();
    kiv_test::Outcome refused = home.tools({"add", "text", "tools/t.exe"});
    EXPECT_EQ(refused.status, 1u);
    EXPECT_EQ(refused.err, "kiv-tools: text: Cannot start command program: tools/t.exe (not a Windows program or a "
                           "batch file); the registry is left as it is\n");
    EXPECT_EQ(home.registry(), before);
    EXPECT_FALSE(fs::exists(home.copy("text")));

    // The choice lives in the registry, so sync installs the same copies.
    for (const Case &c : cases) fs::remove(home.copy(c.name));
    kiv_test::Outcome o = home.tools({"sync"});
    EXPECT_EQ(o.status, 0u) << o.err;
    const std::string list = home.tools({"list"}).out;
    for (const Case &c : cases) {
        EXPECT_EQ(subsystem_of(home.copy(c.name)), c.subsystem) << c.name << " after sync";
        EXPECT_NE(list.find(std::string(c.name) + std::string(17 - std::strlen(c.name), ' ') + c.kind),
                  std::string::npos)
            << c.name << ": " << list;
    }
    o = home.tools({"check"});
    EXPECT_EQ(o.out, "6 commands checked, no problems\n") << o.out;

    // The forwarder runs its program whatever the entry fixes (it reads only
    // the target and the arguments).
    const Marker marker(home.root / "marker.txt");
    o = home.forward("win-as-console", {L"--exit", L"6"});
    EXPECT_EQ(o.status, 6u) << o.err;
    EXPECT_TRUE(fs::exists(marker.file));

    // A replacing add without a choice drops the old one.
    ASSERT_EQ(home.tools({"add", "--force", "con-as-windowed", "tools/x.exe"}).status, 0u);
    EXPECT_EQ(subsystem_of(home.copy("con-as-windowed")), 3);
    EXPECT_EQ(home.registry().find("\"windowed\""), std::string::npos) << home.registry();
}

// The program is replaced by a build of the other subsystem: check names the
// copy, and sync replaces it, while it runs too.
TEST(Variant, ACopyFollowsItsProgramToTheOtherSubsystem) {
    Home home("Follows");
    window_program(home, "tools/app.exe");
    ASSERT_EQ(home.tools({"add", "app", "tools/app.exe"}).status, 0u);
    ASSERT_EQ(subsystem_of(home.copy("app")), 2);
    home.program("tools/app.exe"); // now the console build

    kiv_test::Outcome o = home.tools({"check"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out, "app: Forwarder copy is the wrong variant: " + utf8(home.copy("app").wstring()) +
                         " (the windowed forwarder, for a console program)\n");

    kiv_test::Started running =
        kiv_test::start_program(home.copy("app").wstring(), {L"--sleep", L"3000", L"--exit", L"7"});
    ASSERT_TRUE(running.ok);
    o = home.tools({"sync"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_EQ(subsystem_of(home.copy("app")), 3);
    EXPECT_EQ(kiv_test::finish(running), 7u) << "the running copy finished with its program's status";
    EXPECT_EQ(home.tools({"check"}).out, "1 commands checked, no problems\n");

    // Back, and fixed against it.
    window_program(home, "tools/app.exe");
    EXPECT_EQ(home.tools({"sync"}).status, 0u);
    EXPECT_EQ(subsystem_of(home.copy("app")), 2);
    ASSERT_EQ(home.tools({"add", "--force", "app", "tools/app.exe", "--console"}).status, 0u);
    o = home.tools({"check"});
    EXPECT_EQ(o.out, "1 commands checked, no problems\n") << o.out;
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::windowed_forwarder_exe(), home.copy("app")));
    o = home.tools({"check"});
    EXPECT_NE(o.out.find("(the windowed forwarder, for a command fixed to console)"), std::string::npos) << o.out;
}

#ifdef KIV_SIGNED_DIR
// The build signs the forwarders with a throw-away certificate
// (tests/e2e/sign_forwarders.sh).
const fs::path kSigned = fs::path(kiv_test::built(KIV_SIGNED_DIR)) / "kiv-forward.exe";
const fs::path kUnsigned = fs::path(kiv_test::built(KIV_FORWARD_EXE));

TEST(Variant, CopiesBecomeByteIdenticalToASignedForwarderAndBack) {
    Home home("Signed");
    window_program(home, "tools/w.exe");
    const auto tools = [&](const fs::path &forwarder, std::vector<std::string> args) {
        args.insert(args.begin(), {"--forwarder", utf8(forwarder.wstring())});
        return home.tools(args);
    };
    ASSERT_EQ(tools(kUnsigned, {"add", "cons", "tools/x.exe"}).status, 0u);
    ASSERT_EQ(tools(kUnsigned, {"add", "win", "tools/w.exe"}).status, 0u);

    kiv_test::Outcome o = tools(kSigned, {"check", "cons"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out, "cons: Forwarder copy is outdated: " + utf8(home.copy("cons").wstring()) + " (" +
                         utf8(kSigned.wstring()) + " carries a signature, the copy does not)\n");

    kiv_test::Started running =
        kiv_test::start_program(home.copy("cons").wstring(), {L"--sleep", L"3000", L"--exit", L"9"});
    ASSERT_TRUE(running.ok);
    o = tools(kSigned, {"sync"});
    EXPECT_EQ(o.status, 0u) << o.err;
    EXPECT_TRUE(read_bytes(home.copy("cons")) == read_bytes(kSigned));
    EXPECT_TRUE(read_bytes(home.copy("win")) == read_bytes(kSigned.parent_path() / "kiv-forward-gui.exe"));
    EXPECT_EQ(kiv_test::finish(running), 9u);
    EXPECT_EQ(tools(kSigned, {"check"}).out, "2 commands checked, no problems\n");
    EXPECT_EQ(home.forward("cons", {L"--exit", L"4"}).status, 4u) << "the signed copy runs";

    o = tools(kUnsigned, {"check", "cons"});
    EXPECT_NE(o.out.find("(the copy carries a signature, " + utf8(kUnsigned.wstring()) + " does not)"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(tools(kUnsigned, {"sync"}).status, 0u);
    EXPECT_TRUE(read_bytes(home.copy("cons")) == read_bytes(kUnsigned));
}
#endif

} // namespace
