/*
 * test_main.cpp - entry point shared by every unit-test program.
 */
#include <gtest/gtest.h>

int
main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    /* Death tests fork; "threadsafe" re-executes the binary so a test's
     * threads never leak into the child. */
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    return RUN_ALL_TESTS();
}
