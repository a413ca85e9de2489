// Outside Windows the system path operations link and report that they are
// not available.
#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/path.h>

#include "test_support.h"

TEST(PathSystemPosix, ReportsUnsupported) {
    zul_test::CleanError clean;
    EXPECT_EQ(zul_path_real("x"), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_UNSUPPORTED);
    EXPECT_STREQ(zul_error_domain(zul_last_error()), "zul.path");
    EXPECT_EQ(zul_path_executable(), nullptr);
    EXPECT_FALSE(zul_path_set_cwd("/"));
    EXPECT_EQ(zul_path_absolute(nullptr), nullptr);
    EXPECT_EQ(zul_error_code(zul_last_error()), ZUL_INVALID_ARGUMENT);
}
