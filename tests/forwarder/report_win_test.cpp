// The diagnostic line: its exact form, the 2047-byte cut that never splits a
// character, the UTF-8 bytes on a non-console, and the entry's clean-up.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include <gtest/gtest.h>
#include <zul/errors.h>

#include "kiv.h"
#include "run.h"

namespace {

std::string format(const char *message, const char *detail) {
    char buffer[kiv::kReportBuffer];
    const long n = kiv::format_report(buffer, message, detail);
    return n < 0 ? std::string("<failed>") : std::string(buffer, static_cast<size_t>(n));
}

TEST(ReportFormat, MessageAndOptionalDetail) {
    EXPECT_EQ(format("Too many command arguments", ""), "kiv: Too many command arguments\n");
    EXPECT_EQ(format("Too many command arguments", nullptr), "kiv: Too many command arguments\n");
    EXPECT_EQ(format("Command is disabled or no longer installed", "tool"),
              "kiv: Command is disabled or no longer installed: tool\n");
    EXPECT_EQ(format("Cause", "requested value was not found"), "kiv: Cause: requested value was not found\n");
}

TEST(ReportFormat, LongLinesAreCutWithoutSplittingACharacter) {
    // "kiv: m: " is 8 bytes; the detail fills the rest.
    const std::string ascii(3000, 'x');
    const std::string cut = format("m", ascii.c_str());
    EXPECT_EQ(cut.size(), 2047u);
    EXPECT_NE(cut.back(), '\n') << "the tail, line feed included, is lost";

    for (size_t lead = 0; lead < 4; ++lead) {
        // Shift a run of 3-byte characters so the cut lands on every offset
        // inside one; the cut backs off to the last whole character.
        std::string detail(lead, 'a');
        while (detail.size() < 3000) detail += "\xe2\x82\xac"; // U+20AC
        const std::string line = format("m", detail.c_str());
        const size_t body = line.size() - 8 - lead;
        EXPECT_EQ(body % 3, 0u) << "lead " << lead;
        EXPECT_LE(line.size(), 2047u);
        EXPECT_GE(line.size(), 2045u);
    }
    // A line that fits exactly keeps its line feed.
    const std::string fits(2047 - 9, 'y');
    EXPECT_EQ(format("m", fits.c_str()).size(), 2047u);
    EXPECT_EQ(format("m", fits.c_str()).back(), '\n');
}

TEST(ForwardMain, CountOfZeroIsRefusedAndTheRunIsReleased) {
    zul_clear_error();
    wchar_t *argv[] = {nullptr};
    EXPECT_EQ(kiv_forward_main(0, argv), 126);
    kiv::Run run;
    kiv::release(run); // an empty run releases cleanly
    EXPECT_EQ(zul_last_error(), nullptr);
}

// An error the calling thread held before the run is not the run's Cause.
TEST(ForwardMain, AStaleErrorIsNoCause) {
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, write);
    zul_raise_code(ZUL_NOT_FOUND);
    wchar_t *argv[] = {nullptr};
    const int status = kiv_forward_main(0, argv);
    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(write);
    char buffer[512];
    DWORD n = 0;
    std::string err;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n) err.append(buffer, n);
    CloseHandle(read);
    EXPECT_EQ(status, 126);
    EXPECT_EQ(err, "kiv: Too many command arguments\n");
    zul_clear_error();
}

} // namespace
