// Small helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

#include <zul/errors.h>
#include <zul/value.h>

namespace zul_test {

// The last error's code, domain and message as one text for readable
// assertion failures.
std::string describe_last_error();

// A file of the shared test data: $ZUL_TESTDATA_DIR/<name> when that is set,
// else the directory the build was configured with. The caller checks that it
// exists and skips when it does not.
std::string testdata_path(const std::string &name);

// An object's member names in insertion order.
std::vector<std::string> member_names(const zul_value *object);

// Checks every field of the last error that identifies it, as gtest
// expectations (the test goes on after a mismatch).
void expect_last_error(const char *domain, zul_code code, uint32_t reason, const char *operation, const char *message);

// Clears the last error at construction and at destruction, so a test starts
// and leaves with an empty slot.
struct CleanError {
    CleanError() { zul_clear_error(); }
    ~CleanError() { zul_clear_error(); }
};

} // namespace zul_test
