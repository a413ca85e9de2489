/*
 * Checks the version string and makes one small allocation and free.
 */
#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/memory.h>
TEST(Smoke, Version) { EXPECT_STREQ(zul_version(), "2.0.0-dev"); void* p = zul_malloc(10); zul_free(p); }
TEST(Smoke, Two) { EXPECT_EQ(1, 1); }
