// The forwarders of the machine's own architecture: init lays out the
// archive's forwarders in the bin directory's folder of their architecture
// too, the manager installs those of the machine's architecture where the
// Home holds them, check names a copy of another one, sync replaces it, and
// list --json tells each copy's. Wine runs only x64 programs here, so the
// ARM64 machine is the manager's replaceable answer in this process, and
// the ARM64 forwarders are the x64 one with its header's machine changed:
// the manager tells architectures by that field alone.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <zul/errors.h>

#include "cli.h"
#include "image.h"
#include "tools_home.h"

namespace {

namespace fs = std::filesystem;
using kiv_test::read_bytes;
using kiv_test::utf8;
using kiv_test::write_file;
using Home = kiv_test::ToolsHome;

// A program's bytes with another machine in its file header.
std::string for_machine(const std::string &program, uint16_t machine) {
    std::string bytes = program;
    uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3c, 4);
    std::memcpy(bytes.data() + pe + 4, &machine, 2);
    return bytes;
}

uint16_t arm64() { return kiv_tools::kMachineArm64; }

// The manager run in this process, on the machine the call answers.
kiv_tools::Output tools_on(uint16_t (*machine)(), const Home &home, const std::vector<std::string> &args, int &status) {
    const kiv_tools::NativeMachineCall saved = kiv_tools::set_native_machine_call(machine);
    kiv_tools::Invocation invocation;
    invocation.own_program = utf8(kiv_test::tools_exe());
    std::vector<std::string> all = {"--home", utf8(home.root.wstring())};
    all.insert(all.end(), args.begin(), args.end());
    kiv_tools::Output output;
    status = kiv_tools::run_tools(all, invocation, output);
    kiv_tools::set_native_machine_call(saved);
    zul_clear_error();
    return output;
}

TEST(Architecture, TheMachinesOwnForwardersAreInstalledAndOthersReported) {
    Home home("Architecture");
    ASSERT_EQ(home.tools({"init"}).status, 0u);
    const fs::path bin = home.root / L"data\\cli-tools\\bin";
    const std::string x64 = read_bytes(bin / "kiv-forward.exe");
    EXPECT_EQ(read_bytes(bin / "x64" / "kiv-forward.exe"), x64) << "init lays out the archive by architecture";
    EXPECT_EQ(read_bytes(bin / "x64" / "kiv-forward-gui.exe"), read_bytes(bin / "kiv-forward-gui.exe"));
    // The Home holds ARM64 forwarders too, as an ARM64 archive's init lays them out.
    const std::string arm = for_machine(x64, kiv_tools::kMachineArm64);
    write_file(bin / "arm64" / "kiv-forward.exe", arm);
    write_file(bin / "arm64" / "kiv-forward-gui.exe", for_machine(read_bytes(bin / "kiv-forward-gui.exe"), arm64()));

    int status = 0;
    kiv_tools::Output o = tools_on(arm64, home, {"add", "hello", "tools/x.exe"}, status);
    ASSERT_EQ(status, 0) << o.err;
    EXPECT_EQ(read_bytes(home.copy("hello")), arm) << "on ARM64 the ARM64 forwarder";
    o = tools_on(arm64, home, {"list", "--json"}, status);
    EXPECT_NE(o.out.find("\"architecture\": \"ARM64\""), std::string::npos) << o.out;

    // On x64 that copy is the wrong one: check names it, sync replaces it.
    const kiv_test::Outcome check = home.tools({"check"});
    EXPECT_EQ(check.status, 1u);
    EXPECT_NE(check.out.find("Forwarder copy is for the wrong architecture"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("the ARM64 forwarder"), std::string::npos) << check.out;
    EXPECT_EQ(home.tools({"sync"}).status, 0u);
    EXPECT_EQ(read_bytes(home.copy("hello")), x64);
    EXPECT_EQ(home.tools({"check"}).status, 0u);
    EXPECT_NE(home.tools({"list", "--json"}).out.find("\"architecture\": \"x64\""), std::string::npos);
}

// A Home laid out from another machine's archive alone has no forwarder this
// machine runs: nothing is installed.
TEST(Architecture, AForwarderTheMachineCannotRunIsNotInstalled) {
    Home home("ArchitectureForeign");
    const fs::path forwarder = home.root / "other" / "kiv-forward.exe";
    write_file(forwarder, for_machine(kiv_test::forwarder_bytes(), arm64()));
    const kiv_test::Outcome o = home.tools({"--forwarder", utf8(forwarder.wstring()), "add", "hello", "tools/x.exe"});
    EXPECT_EQ(o.status, 1u);
    EXPECT_NE(o.err.find("Cannot install the console forwarder"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("a program for ARM64, which x64 Windows does not run"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(home.copy("hello")));
}

} // namespace
