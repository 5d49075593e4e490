/*
 * pool_fixture.h - a test fixture for code that reaches upstream servers: a
 * fresh upstream pool per test and the system log (debug lines included) in a
 * temporary file the test can read.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "globals.h"
#include "log.h"
#include "serverpool.h"
#include "test_util.h"

class UpstreamPoolTest : public ::testing::Test
{
  protected:
    static ServerPoolLimits limits_get()
    {
        return ServerPoolLimits{16, 30};
    }
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        settings_.save(tmp_.file("system.log"));
        settings.logs.level = 0x7FFFFFF | LOG_DEBUG;
        settings.daemonize = 1;
        serverpool_global = new ServerPool(limits_get);
    }
    void TearDown() override
    {
        delete serverpool_global;
        serverpool_global = nullptr;
        settings_.restore();
    }
    std::string log_text()
    {
        return test_util::read_file(tmp_.file("system.log"));
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
};
