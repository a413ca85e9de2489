// The built forwarder, started as a child: exact diagnostic bytes and status.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::vector<std::wstring> arguments(size_t n) { return std::vector<std::wstring>(n, L"a"); }

// The words are counted only where they are passed one by one (a batch
// target), which the resolution finds out: a forwarder outside any Home gets
// as far as that with many more.
TEST(ForwarderEntry, ArgumentsAreNotCountedBeforeTheResolution) {
    const kiv_test::Outcome o = kiv_test::run(kiv_test::forwarder_exe(), arguments(2000));
    EXPECT_EQ(o.status, 126u);
    EXPECT_EQ(o.err.find("Too many command arguments"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.rfind("kiv: ", 0), 0u) << "the next step reports in the same form: " << o.err;
}

// A program that hangs fails its case after the limit instead of holding the run.
TEST(Harness, EndsAHungProgram) {
    static kiv_test::Outcome o;
    const std::wstring target = kiv_test::built(KIV_ECHO_TARGET_EXE);
    EXPECT_NONFATAL_FAILURE(o = kiv_test::run(target, {L"--sleep", L"60000"}, L"", 1000), "did not end within 1000 ms");
    EXPECT_TRUE(o.timed_out);
    EXPECT_EQ(o.status, 0xDEADu);
}

} // namespace
