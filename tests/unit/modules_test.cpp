/*
 * modules_test.cpp - how a module joins and starts: once, in join order, its
 * start routine before its timers, its hang-up routine only once started,
 * and its pages listed in join order.
 */
#include "modules.h"

#include <gtest/gtest.h>

#include <string>

#include "registry.h"
#include "timers.h"

namespace
{

std::string events; /* what the routines did, in order */

void
start_a()
{
    events += "start-a ";
}
void
start_b()
{
    events += "start-b ";
}
void
hangup_a()
{
    events += "hangup-a ";
}
void
hangup_b()
{
    events += "hangup-b ";
}
void
tick(void *)
{
}
void
page_x(Filebuf *, CGIMap &, CONNECTION_T *)
{
}

const Module module_a = {
    .name = "a",
    .start = start_a,
    .timers = {{30, TIMER_FL_REPEAT, tick}},
    .hangup = hangup_a,
    .pages = {{"/x", "X", 11, page_x, 0}, {"/y", nullptr, 0, page_x, PAGE_NO_LOGIN}},
};

const Module module_b = {
    .name = "b",
    .start = start_b,
    .hangup = hangup_b,
    .pages = {{"/z", "Z", 12, page_x, 0, 1}},
};

int
timer_count(int interval)
{
    int n = 0;
    for (TIMERS_LIST *t = timers_global->head; t != nullptr; t = t->next)
        if (t->interval == interval && t->callback == tick)
            n++;
    return n;
}

TEST(Modules, JoinStartAndHangUpInOrder)
{
    timers_global = timers_init();
    registry_join(&module_a);
    registry_join(&module_b);

    /* Pages of every joined module before any starts: a page with a place
     * in the page table first, then the others in join order. */
    const auto &pages = registry_pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_STREQ(pages[0]->path, "/z");
    EXPECT_STREQ(pages[1]->path, "/x");
    EXPECT_STREQ(pages[2]->path, "/y");
    EXPECT_EQ(pages[2]->flags, PAGE_NO_LOGIN);

    /* A joined module that has not started has no hang-up routine yet. */
    registry_hangup();
    EXPECT_EQ(events, "");

    modules_start(&module_b);
    modules_start(&module_b); /* a second start does nothing */
    registry_hangup();
    EXPECT_EQ(events, "start-b hangup-b ");
    EXPECT_EQ(timer_count(30), 0);

    /* The services' start takes the joined modules not started yet. */
    events.clear();
    modules_start_services();
    EXPECT_EQ(events, "start-a ");
    EXPECT_EQ(timer_count(30), 1);
    registry_hangup();
    EXPECT_EQ(events, "start-a hangup-b hangup-a ");

    timers_free(timers_global);
    timers_global = nullptr;
}

} // namespace
