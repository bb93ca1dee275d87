/*
 * Checks only that a test including the builtin header builds and runs.
 */
#include <gtest/gtest.h>
#include <zinq/executor/builtin.hpp>
TEST(Smoke, Builds) { EXPECT_TRUE(true); }
