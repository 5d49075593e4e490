/*
 * timers_test.cpp - the timer list: ids, due order, one-shot and repeating
 * entries, no catching up after a slow run, and the timer thread.
 */
#include "timers.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace
{

const time_t T0 = 1000000;      /* a fixed registration time: no test sleeps */

/* Every callback appends its tag to one shared record. */
std::string run_record;

void
record_run(void *arg)
{
    run_record += static_cast<const char *>(arg);
}

struct Registration {
    int interval_secs;
    int flags;
    const char *tag;
};

struct OrderCase {
    const char *what;
    std::vector<Registration> registrations;
    std::vector<time_t> checks;          /* seconds after T0 */
    const char *want;                    /* runs in order */
};

const OrderCase order_cases[] = {
    {"same due time: registration order", {{5, 0, "a"}, {5, 0, "b"}, {5, 0, "c"}}, {5}, "abc"},
    {"earlier due first", {{7, 0, "late"}, {3, 0, "early"}}, {10}, "earlylate"},
    {"not due yet", {{5, 0, "a"}}, {4}, ""},
    {"due exactly at now", {{5, 0, "a"}}, {5}, "a"},
    {"one-shot runs once", {{2, 0, "a"}}, {2, 3, 10}, "a"},
    {"repeating runs each interval", {{2, TIMER_FL_REPEAT, "r"}}, {2, 3, 4, 6}, "rrr"},
    {"repeat after a late check runs once", {{1, TIMER_FL_REPEAT, "r"}}, {4, 4}, "r"},
    {"late repeat is due one second later", {{1, TIMER_FL_REPEAT, "r"}}, {4, 5}, "rr"},
    {"mixed order across repeats",
     {{2, TIMER_FL_REPEAT, "r"}, {3, 0, "o"}},
     {2, 3, 4},
     "ror"},
};

TEST(Timers, RunInDueOrder)
{
    for (const OrderCase &c : order_cases) {
        SCOPED_TRACE(c.what);
        TIMERS *timers = timers_init();
        for (const Registration &r : c.registrations)
            timers_add_at(timers, T0, r.interval_secs, r.flags, record_run,
                          const_cast<char *>(r.tag));
        run_record.clear();
        for (time_t offset : c.checks)
            timers_check_at(timers, T0 + offset);
        EXPECT_EQ(run_record, c.want);
        timers_free(timers);
    }
}

TEST(Timers, IdsStartAtZeroForEachList)
{
    TIMERS *first = timers_init();
    for (int want = 0; want < 3; want++)
        EXPECT_EQ(timers_add_at(first, T0, 1, 0, record_run, const_cast<char *>("")), want);
    TIMERS *second = timers_init();
    EXPECT_EQ(timers_add(second, 1, 0, record_run, const_cast<char *>("")), 0);
    timers_free(first);
    timers_free(second);
}

TEST(Timers, OneShotLeavesTheListAfterItsRun)
{
    TIMERS *timers = timers_init();
    timers_add_at(timers, T0, 1, 0, record_run, const_cast<char *>("x"));
    timers_add_at(timers, T0, 9, TIMER_FL_REPEAT, record_run, const_cast<char *>("y"));
    timers_check_at(timers, T0 + 1);
    ASSERT_NE(timers->head, nullptr);
    EXPECT_STREQ(static_cast<const char *>(timers->head->arg), "y");
    EXPECT_EQ(timers->head->next, nullptr);
    EXPECT_EQ(timers->head->prev, nullptr);
    timers_free(timers);
}

TEST(Timers, RepeatKeepsItsScheduleWhenOnTime)
{
    struct DueCase {
        time_t check;        /* seconds after T0 */
        time_t want_due;     /* seconds after T0 */
    };
    const DueCase cases[] = {
        {5, 10},             /* on time: one interval later */
        {12, 15},            /* two late: still on the 5-second grid */
        {40, 41},            /* behind by several periods: now + 1 */
    };
    TIMERS *timers = timers_init();
    timers_add_at(timers, T0, 5, TIMER_FL_REPEAT, record_run, const_cast<char *>(""));
    for (const DueCase &c : cases) {
        SCOPED_TRACE(c.check);
        timers_check_at(timers, T0 + c.check);
        ASSERT_NE(timers->head, nullptr);
        EXPECT_EQ(timers->head->due, T0 + c.want_due);
    }
    timers_free(timers);
}

void
register_from_callback(void *arg)
{
    timers_add(static_cast<TIMERS *>(arg), 1, 0, record_run, const_cast<char *>(""));
}

TEST(TimersDeathTest, RegisteringFromACallbackIsAnAssertion)
{
    EXPECT_EXIT(
        {
            TIMERS *timers = timers_init();
            timers_add_at(timers, T0, 1, 0, register_from_callback, timers);
            timers_check_at(timers, T0 + 1);
        },
        ::testing::ExitedWithCode(1), "");
}

std::atomic<int> thread_runs{0};

void
count_run(void *)
{
    thread_runs++;
}

TEST(Timers, TimerThreadRunsDueEntries)
{
    /* The thread never ends, so its list lives as long as the process. */
    static TIMERS *timers = timers_init();
    timers_add(timers, 1, TIMER_FL_REPEAT, count_run, nullptr);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, timer_thread, timers), 0);
    pthread_detach(thread);
    for (int i = 0; i < 50 && thread_runs.load() == 0; i++)
        usleep(100000);
    EXPECT_GT(thread_runs.load(), 0);
}

} // namespace
