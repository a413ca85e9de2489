/*
 * Reads the last error for assertions and messages, lists object members, finds test data, and
 * fails each allocation of an operation in turn. The error helpers leave the last error in place,
 * so they must run before anything clears it. The walk clears it between runs, because a kept
 * error could count as live blocks.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/alloc_internal.h"
#include "core/internal.h"

#if ZUL_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace zul_test {

std::string describe_last_error() {
    const zul_error *e = zul_last_error();
    if (!e) return "(no error)";
    return std::to_string(zul_error_code(e)) + " " + zul_error_domain(e) + "/" + zul_error_operation(e) + ": " +
           zul_error_message(e);
}

std::vector<std::string> member_names(const zul_value *object) {
    std::vector<std::string> out;
    zul_object_visit(
        object,
        [](zul_span name, zul_value *, void *c) {
            // Copies by length, so a name holding a NUL byte stays whole.
            static_cast<std::vector<std::string> *>(c)->emplace_back(name.data, name.len);
            return true;
        },
        &out);
    return out;
}

std::string testdata_path(const std::string &name) {
    const char *dir = std::getenv("ZUL_TESTDATA_DIR");
    // A variable that is set but empty counts as unset.
    return std::string(dir && *dir ? dir : ZUL_TESTDATA_DIR) + "/" + name;
}

void expect_last_error(const char *domain, zul_code code, uint32_t reason, const char *operation, const char *message) {
    const zul_error *e = zul_last_error();
    // A fatal failure returns from this helper only; the calling test goes on.
    ASSERT_NE(e, nullptr) << "no last error; expected: " << message;
    EXPECT_STREQ(zul_error_domain(e), domain);
    EXPECT_EQ(zul_error_code(e), code);
    EXPECT_EQ(zul_error_reason(e), reason);
    EXPECT_STREQ(zul_error_operation(e), operation);
    EXPECT_STREQ(zul_error_message(e), message);
}

uint64_t walk_allocation_failures(const std::function<bool()> &op) {
    namespace d = zul::detail;
    // A first run outside the walk, so that what is made once per process
    // (slots, caches) is not counted as held by a later run.
    zul_clear_error();
    EXPECT_TRUE(op()) << describe_last_error();
    zul_clear_error();
    const int64_t live = d::alloc_walk_live();
    // Failing positions count from 1, so 0 lets every allocation succeed and the run only counts
    // them.
    d::alloc_walk_begin(0);
    const bool counted = op();
    const uint64_t count = d::alloc_walk_end();
    EXPECT_TRUE(counted) << describe_last_error();
    zul_clear_error();
    EXPECT_EQ(d::alloc_walk_live(), live) << "held after a run that succeeded";
    // With a count of 3, op runs five times in all: warm-up, counted run, then n = 1, 2 and 3.
    for (uint64_t n = 1; n <= count; ++n) {
        d::alloc_walk_begin(n);
        const bool ok = op();
        const uint64_t made = d::alloc_walk_end();
        EXPECT_FALSE(ok) << "allocation " << n << " of " << count << " failed unnoticed";
        // Fewer than n means this run ended before reaching the allocation meant to fail.
        EXPECT_GE(made, n) << "allocation " << n << " was never made";
        EXPECT_NE(zul_error_find_code(zul_last_error(), ZUL_NO_MEMORY), nullptr)
            << "allocation " << n << " of " << count << ": " << describe_last_error();
        zul_clear_error();
        EXPECT_EQ(d::alloc_walk_live(), live) << "allocation " << n << " of " << count << ": blocks held";
    }
#if ZUL_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    return count;
}

} // namespace zul_test
