/*
 * shutdown_test.cpp - the orderly stop: its log line, the stop routines in
 * order and once, the pid file, the exit status, and several threads (or one
 * thread twice) reaching it at once.
 */
#include "shutdown.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "assertion.h"
#include "globals.h"
#include "test_util.h"

namespace
{

using test_util::file_exists;
using test_util::read_file;

const char *const DIR_ENV = "PELMORA_SHUTDOWN_TEST_DIR";

/* The stop routines leave their mark in one file of the test's directory. */
void
mark(const char *what)
{
    std::ofstream(std::string(getenv(DIR_ENV)) + "/marks", std::ios::app) << what;
}

void routine_first() { mark("1"); }
void routine_second() { mark("2"); }

std::atomic<bool> slow_started{false};

void
routine_slow()
{
    slow_started = true;
    usleep(300000);
    mark("slow");
}

void
routine_failing()
{
    mark("f");
    PELM_ASSERT(false);
}

/* Death tests re-run this program; the directory travels in the environment
 * so parent and child use the same one. */
class ShutdownDeathTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.make(DIR_ENV));
    }

    /* Points the log and the pid file into the directory; a fresh start. */
    void child_setup(bool pid_written)
    {
        test_util::log_to(dir_.file("system.log"));
        s_strncpy(settings.paths.pid, dir_.file("pelmora.pid").c_str(), sizeof(settings.paths.pid));
        pidfile_written = pid_written;
    }

    void reset_files()
    {
        for (const char *name : {"system.log", "marks"})
            unlink(dir_.file(name).c_str());
        test_util::write_file(dir_.file("pelmora.pid"), "123\n");
    }

    test_util::TempDir dir_;
};

TEST_F(ShutdownDeathTest, RunsRoutinesInOrderAndRemovesOnlyOurPidFile)
{
    struct PidCase {
        int written;
        bool pid_left;
    };
    const PidCase cases[] = {{1, false}, {0, true}};
    for (const PidCase &c : cases) {
        SCOPED_TRACE(c.written);
        reset_files();
        EXPECT_EXIT(
            {
                child_setup(c.written);
                shutdown_register(routine_first);
                shutdown_register(routine_second);
                sigterm();
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_file(dir_.file("marks")), "12");
        EXPECT_EQ(file_exists(dir_.file("pelmora.pid")), c.pid_left);
        EXPECT_NE(
            read_file(dir_.file("system.log")).find("advice: Received Signal for Termination\n"),
            std::string::npos);
    }
}

TEST_F(ShutdownDeathTest, StatusIsPassedOn)
{
    reset_files();
    EXPECT_EXIT(
        {
            child_setup(false);
            sigterm_status(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(ShutdownDeathTest, SecondThreadWaitsForTheFirstToExit)
{
    reset_files();
    EXPECT_EXIT(
        {
            child_setup(false);
            shutdown_register(routine_slow);
            std::thread([] { sigterm_status(3); }).detach();
            while (!slow_started)
                usleep(1000);
            sigterm_status(5);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(dir_.file("marks")), "slow");
}

TEST_F(ShutdownDeathTest, AssertionInsideTheStopEndsItWithFailure)
{
    reset_files();
    EXPECT_EXIT(
        {
            child_setup(false);
            shutdown_register(routine_failing);
            shutdown_register(routine_first);
            sigterm();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(dir_.file("marks")), "f");
    std::string log = read_file(dir_.file("system.log"));
    EXPECT_NE(log.find("/shutdown_test:"), std::string::npos) << log;
    EXPECT_NE(log.find("in function routine_failing\n"), std::string::npos) << log;
}

} // namespace
