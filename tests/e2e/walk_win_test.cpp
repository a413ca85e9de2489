// Allocation-failure walks of the forwarder's work in a real kiv Home: the
// resolution steps in this process, and the whole entry procedure in a copy of
// this test program that the Home has as the forwarder of its command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <zul/errors.h>
#include <zul/memory.h>

#include "entry_run.h"
#include "harness.h"
#include "kiv.h"
#include "resolve.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t *kInsideHome = L"KIV_WALK_INSIDE_HOME";

fs::path forwarder_in(const fs::path &home) { return home / "data" / "cli-tools" / "forwarders" / "walk.exe"; }

// A Home whose command "walk" has `forwarder` as its forwarder and the echo
// target as its program, called with prefix arguments that make it exit with
// 7. There is no bin directory, so the tool-directory checks meet one
// directory that exists and one that does not.
fs::path lay_out_home(const std::string &label, const fs::path &forwarder) {
    const fs::path home = kiv_test::test_directory() / "walk-homes" / label;
    std::error_code ec;
    fs::remove_all(home, ec);
    kiv_test::write_file(home / "data" / "cli-tools" / "state.json",
                         R"({"commands":{"other":{"target":"tools/other.exe"},)"
                         R"("walk":{"target":"tools/echo.exe","args":["--exit","7"]}}})");
    const fs::path copy = forwarder_in(home);
    fs::create_directories(copy.parent_path());
    EXPECT_TRUE(CopyFileW(forwarder.c_str(), copy.c_str(), FALSE)) << copy;
    EXPECT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), home / "tools" / "echo.exe"));
    return home;
}

// Every allocation of a resolution fails in turn: locating the Home, reading
// and parsing the registry, the physical paths of Home and target, both
// tool-directory checks, the self check and the prefix arguments.
TEST(ResolutionWalk, EachAllocationFailureFailsTheResolution) {
    const fs::path home = lay_out_home("resolution", kiv_test::forwarder_exe());
    const std::string forwarder = kiv_test::utf8(forwarder_in(home).wstring());
    const uint64_t walked = zul_test::walk_allocation_failures([&] {
        kiv::Resolution r;
        const bool ok = kiv::locate_at(r, zul_strndup(forwarder.data(), forwarder.size())) && kiv::read_registry(r) &&
                        kiv::find_commands(r) && kiv::resolve_entry(r) && kiv::check_prefix(r, 2);
        if (ok) {
            EXPECT_TRUE(std::string(r.physical_target.get()).ends_with("\\tools\\echo.exe"));
        } else {
            EXPECT_NE(r.message, nullptr);
        }
        kiv::release(r);
        return ok;
    });
    EXPECT_GT(walked, 20u);
}

// Every allocation of the whole entry procedure fails in turn: the
// resolution, the child's argument vector, the depth guard, the spawn and the
// supervision of a real child. The entry procedure resolves the path of the
// program it runs in, so this walk runs in a copy of this program that a Home
// has as the forwarder of its command.
void walk_entry() {
    wchar_t name[] = L"walk", words[] = L"two words", quote[] = L"a\"b";
    wchar_t *argv[] = {name, words, quote, nullptr};
    const uint64_t walked = zul_test::walk_allocation_failures([&] {
        // The forwarder waits for its child itself, so the walk's count of
        // held blocks may follow at once: no thread frees anything later.
        const int status = kiv_forward_main(3, argv);
        kiv_test::end_forwarder_run();
        if (status != 7) {
            EXPECT_EQ(status, KIV_EXIT_FAILURE);
        }
        return status == 7;
    });
    EXPECT_GT(walked, 40u);
}

TEST(ForwardWalk, EachAllocationFailureOfTheWholeEntryIsReported) {
    if (GetEnvironmentVariableW(kInsideHome, nullptr, 0)) return walk_entry();
    const fs::path home = lay_out_home("entry", kiv_test::own_program());
    SetEnvironmentVariableW(kInsideHome, L"1");
    const kiv_test::Outcome o = kiv_test::run(
        forwarder_in(home).wstring(), {L"--gtest_filter=ForwardWalk.EachAllocationFailureOfTheWholeEntryIsReported"});
    SetEnvironmentVariableW(kInsideHome, nullptr);
    EXPECT_EQ(o.status, 0u) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

} // namespace
