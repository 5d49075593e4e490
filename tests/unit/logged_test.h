/*
 * logged_test.h - LoggedTest, a fixture whose system log, every level on,
 * goes to "system.log" in a directory of its own; log_text() reads it back.
 */
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "globals.h"
#include "log.h"
#include "test_util.h"

namespace test_util
{

class LoggedTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        settings_.save(tmp_.file("system.log"));
        settings.logs.level = 0x7FFFFFF | LOG_DEBUG;
        settings.daemonize = 1;
    }
    void TearDown() override { settings_.restore(); }
    std::string log_text() { return read_file(tmp_.file("system.log")); }

    TempDir tmp_;
    LogSettings settings_;
};

} // namespace test_util
