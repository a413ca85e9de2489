// Outside Windows the system path operations link and report that they are
// not available.
#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/path.h>

#include "test_support.h"

// Calls the system operations and expects null or false, comparing the whole error record once,
// for zul_path_real.
TEST(PathSystemPosix, ReportsUnsupported) {
    zul_test::CleanError clean;
    EXPECT_EQ(zul_path_real("x"), nullptr);
    zul_test::expect_last_error("zul.path", ZUL_UNSUPPORTED, ZUL_PATH_R_SYSTEM, "real",
                                "path operations that ask the system are not available on this platform");
    // A non-null value that is never dereferenced here, so the null check below proves that the
    // call resets it.
    zul_file *file = reinterpret_cast<zul_file *>(&clean);
    EXPECT_EQ(zul_path_real_open("x", &file), nullptr);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(zul_path_long("x"), nullptr);
    EXPECT_STREQ(zul_error_operation(zul_last_error()), "long");
    EXPECT_EQ(zul_path_executable(), nullptr);
    EXPECT_FALSE(zul_path_set_cwd("/"));
    // The argument is checked before platform support, hence a different code.
    EXPECT_EQ(zul_path_absolute(nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}
