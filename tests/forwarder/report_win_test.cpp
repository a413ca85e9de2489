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

namespace {

// Where the cut meets bytes that are no whole UTF-8 character, it backs off
// only past a lead byte whose sequence would not fit, looking at most four
// bytes back: a run of continuation bytes is cut where the line ends, and a
// lead byte (a real one, or 0xFF) just before the end goes with what follows
// it. The lines must be the same on every architecture (tests/arm64 checks
// the ARM64 forwarder's).
TEST(ReportFormat, InvalidUtf8AtTheCut) {
    const std::string pad(2037, 'a'); // "kiv: m: " and these end at byte 2045
    const struct {
        std::string detail;
        size_t length;
    } cases[] = {
        {std::string(3000, '\x80'), 2047},      // continuation bytes only
        {pad + "\xF0\x9F\x98\x80" + "b", 2045}, // a 4-byte character cut after two
        {pad + "\xFF\x80" + "bbbb", 2045},      // an invalid lead before a continuation
        {pad + "b\xE2" + "bbbb", 2046},         // a 3-byte lead left alone at the end
    };
    for (const auto &c : cases) {
        const std::string line = format("m", c.detail.c_str());
        EXPECT_EQ(line.size(), c.length);
        EXPECT_EQ(line, ("kiv: m: " + c.detail).substr(0, c.length));
    }
}

} // namespace
