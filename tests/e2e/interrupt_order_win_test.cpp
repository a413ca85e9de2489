// The console starts each process's handler on a thread of its own and
// reaches the newest process first: a command may end from its handler before
// the forwarder's own handler has run. The run counts as interrupted all the
// same, and the Job ends what the command left running. The order is made
// here: the forwarder runs in a copy of this program that a Home has as the
// forwarder of its command, its wait replaced so that the handler runs only
// once the command's end has been seen.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <zul/process.h>

#include "harness.h"
#include "kiv.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t *kInsideHome = L"KIV_INTERRUPT_ORDER_INSIDE_HOME";

std::atomic<bool> g_fired{false};

// The command's end, then, a moment later, the console's Ctrl+C at the
// forwarder.
int wait_then_interrupt(zul_process *command, int64_t ms) {
    const int waited = zul_process_wait(command, ms);
    if (waited == 0 && !g_fired.exchange(true)) {
        std::thread([] {
            Sleep(30);
            kiv_console_handler(CTRL_C_EVENT);
        }).detach();
    }
    return waited;
}

// In the copy: one run whose command starts a helper and ends at once. The
// Job is left as the run left it: armed, it ends the helper as this process
// ends.
void run_inside() {
    kiv::set_command_wait(wait_then_interrupt);
    wchar_t name[] = L"order";
    wchar_t *argv[] = {name, nullptr};
    const int status = kiv_forward_main(1, argv);
    kiv::set_command_wait(zul_process_wait);
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(g_fired.load());
    // A released Job is closed and forgotten; one left armed is still held.
    EXPECT_NE(kiv_job, nullptr) << "the Job was released after an interrupt";
}

TEST(InterruptOrder, TheCommandsEndBeforeTheForwardersHandlerStillCounts) {
    if (GetEnvironmentVariableW(kInsideHome, nullptr, 0)) return run_inside();
    const fs::path home = kiv_test::test_directory() / "interrupt-order";
    std::error_code ec;
    fs::remove_all(home, ec);
    const fs::path echo = (home / "tools" / "echo.exe").make_preferred();
    ASSERT_TRUE(kiv_test::copy_program(kiv_test::built(KIV_ECHO_TARGET_EXE), echo));
    const fs::path copy = home / "data" / "cli-tools" / "forwarders" / "order.exe";
    fs::create_directories(copy.parent_path());
    ASSERT_TRUE(CopyFileW(kiv_test::own_program().c_str(), copy.c_str(), FALSE));
    std::string echo_json;
    for (const char c : kiv_test::utf8(echo.wstring()))
        echo_json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    kiv_test::write_file(home / "data" / "cli-tools" / "state.json",
                         R"({"commands":{"order":{"target":"tools/echo.exe","args":["--spawn",")" + echo_json +
                             R"(","--exit","5"]}}})");
    SetEnvironmentVariableW(kInsideHome, L"1");
    const kiv_test::Outcome o = kiv_test::run(
        copy.wstring(), {L"--gtest_filter=InterruptOrder.TheCommandsEndBeforeTheForwardersHandlerStillCounts"});
    SetEnvironmentVariableW(kInsideHome, nullptr);
    EXPECT_EQ(o.status, 0u) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
    const size_t at = o.out.find("spawned ");
    ASSERT_NE(at, std::string::npos) << o.out;
    const DWORD helper = std::stoul(o.out.substr(at + 8));
    EXPECT_TRUE(kiv_test::gone_within(helper, 5000)) << "the helper outlived the interrupted run";
    kiv_test::end(helper);
}

} // namespace
