// The test bundle's list of tests (tests.json, which scripts/package-tests
// writes from the build's own CTest list): each test's command and the
// CTest properties the runner honours, and the stages that run a selection
// of them again against other builds of the programs under test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv_bundle {

struct TestEntry {
    std::string name;
    std::string program;           // relative to the bundle, "/" between names
    std::vector<std::string> args; // as CTest passes them
    std::string directory;         // the working directory, relative to the bundle
    std::vector<std::string> labels;
    std::vector<std::string> locks; // RESOURCE_LOCK: no two tests holding one run at once
    bool serial = false;            // RUN_SERIAL: runs with no other test
    double timeout = 0;             // seconds; 0: the list's default
    std::vector<std::string> skip;  // SKIP_REGULAR_EXPRESSION
    std::vector<std::string> pass;  // PASS_REGULAR_EXPRESSION
    std::vector<std::string> fail;  // FAIL_REGULAR_EXPRESSION
    std::optional<long long> skip_code;
    bool will_fail = false;
    std::vector<std::string> environment; // NAME=VALUE, set for this test
};

struct Stage {
    std::string name;
    std::string labels;   // a regular expression some label of a test must match; empty: every test
    std::string programs; // the directory of the programs under test (KIV_TEST_PROGRAMS), relative; empty: the build's
};

struct TestList {
    double timeout = 1500; // CTest's default when the build names none
    std::vector<Stage> stages;
    std::vector<TestEntry> tests;
};

// Reads the list; false with the reason in *why.
bool read_test_list(const std::string &bytes, TestList *list, std::string *why);

} // namespace kiv_bundle
