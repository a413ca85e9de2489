// Small helpers shared by the tests.
#pragma once

#include <cstdint>
#include <functional>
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

// Runs op once with no allocation failing (it must succeed), then once per
// allocation that run made, with that allocation failing. Each failing run
// must return false with the no-memory record as the last error or as a cause
// of it, and hold no block made during the run once the last error is
// cleared; op releases whatever it made. Under LeakSanitizer a leak check
// follows. Returns the number of allocations walked.
uint64_t walk_allocation_failures(const std::function<bool()> &op);

} // namespace zul_test
