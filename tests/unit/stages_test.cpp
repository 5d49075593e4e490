/*
 * stages_test.cpp - the processor, hook and protocol registries: which
 * functions a stage runs and in what order, where a result of 1 stops it,
 * what Execute() returns, refused and repeated registrations, removal, and
 * exact scheme matching.
 */
#include "stages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "test_util.h"

namespace
{

/* The functions under registration record their index here, with the
 * arguments they were given, and return results[index]. */
struct Call {
    int index;
    const void *a;
    const void *b;
};
std::vector<Call> calls;
int results[6];

template <int I>
int
proc(CONNECTION_T *conn, Filebuf *fb)
{
    calls.push_back(Call{I, conn, fb});
    return results[I];
}

template <int I>
int
hook(void *a, void *b)
{
    calls.push_back(Call{I, a, b});
    return results[I];
}

template <int I>
int
proto(CONNECTION_T *conn)
{
    calls.push_back(Call{I, conn, nullptr});
    return results[I];
}

const processor_fn procs[] = {proc<0>, proc<1>, proc<2>, proc<3>, proc<4>, proc<5>};
const hook_fn hook_fns[] = {hook<0>, hook<1>, hook<2>, hook<3>, hook<4>, hook<5>};
const protocol_fn protos[] = {proto<0>, proto<1>, proto<2>, proto<3>, proto<4>, proto<5>};

std::vector<int>
call_order()
{
    std::vector<int> order;
    for (const Call &c : calls)
        order.push_back(c.index);
    return order;
}

/* One registration: function index, stage, what it returns. */
struct Reg {
    int index;
    int stage;
    int result;
};

struct StageCase {
    const char *what;
    std::vector<Reg> regs; /* in registration order */
    int stage;             /* the stage executed */
    std::vector<int> want_calls;
    int want_result;
};

const StageCase processor_cases[] = {
    {"no processor for the stage: nothing runs, 0",
     {{0, PROC_RESPONSE_CHECK, 1}},
     PROC_REQUEST_FILTER,
     {},
     0},
    {"request filters stop at the first 1",
     {{0, PROC_REQUEST_FILTER, 0}, {1, PROC_REQUEST_FILTER, 1}, {2, PROC_REQUEST_FILTER, 0}},
     PROC_REQUEST_FILTER,
     {0, 1},
     1},
    {"request modification stops at the first 1",
     {{0, PROC_REQUEST_MODIFY, 1}, {1, PROC_REQUEST_MODIFY, 0}},
     PROC_REQUEST_MODIFY,
     {0},
     1},
    {"response checks stop at the first 1",
     {{0, PROC_RESPONSE_CHECK, 0}, {1, PROC_RESPONSE_CHECK, 1}, {2, PROC_RESPONSE_CHECK, 1}},
     PROC_RESPONSE_CHECK,
     {0, 1},
     1},
    {"buffer checks stop at the first 1",
     {{0, PROC_BUFFER_CHECK, 1}, {1, PROC_BUFFER_CHECK, 1}},
     PROC_BUFFER_CHECK,
     {0},
     1},
    {"authentication stops at the first 1",
     {{0, PROC_REQUEST_AUTH, 0}, {1, PROC_REQUEST_AUTH, 1}, {2, PROC_REQUEST_AUTH, 0}},
     PROC_REQUEST_AUTH,
     {0, 1},
     1},
    {"a 1 at the response rewrite stage does not stop the next processor",
     {{0, PROC_RESPONSE_REWRITE, 1}, {1, PROC_RESPONSE_REWRITE, 0}},
     PROC_RESPONSE_REWRITE,
     {0, 1},
     0},
    {"request header rewriting runs every processor, returns the last result",
     {{0, PROC_REQUEST_HEADER, 1}, {1, PROC_REQUEST_HEADER, 1}, {2, PROC_REQUEST_HEADER, 7}},
     PROC_REQUEST_HEADER,
     {0, 1, 2},
     7},
    {"response header rewriting runs every processor",
     {{0, PROC_RESPONSE_HEADER, 1}, {1, PROC_RESPONSE_HEADER, 0}},
     PROC_RESPONSE_HEADER,
     {0, 1},
     0},
    {"results other than 1 do not stop a stopping stage; the last one is returned",
     {{0, PROC_RESPONSE_CHECK, -1}, {1, PROC_RESPONSE_CHECK, 2}},
     PROC_RESPONSE_CHECK,
     {0, 1},
     2},
    {"registration order is execution order; other stages are skipped",
     {{2, PROC_REQUEST_FILTER, 0},
      {0, PROC_BUFFER_CHECK, 1},
      {4, PROC_REQUEST_FILTER, 0},
      {1, PROC_REQUEST_FILTER, 0},
      {3, PROC_REQUEST_AUTH, 1}},
     PROC_REQUEST_FILTER,
     {2, 4, 1},
     0},
    {"an unknown stage runs nothing", {{0, PROC_REQUEST_FILTER, 1}}, 42, {}, 0},
};

TEST(Processors, ExecuteRunsTheStageInOrderAndStopsWhereItShould)
{
    for (const StageCase &c : processor_cases) {
        SCOPED_TRACE(c.what);
        Processors registry;
        for (const Reg &r : c.regs) {
            ASSERT_EQ(registry.Add(procs[r.index], r.stage), 1);
            results[r.index] = r.result;
        }
        calls.clear();
        EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.want_result);
        EXPECT_EQ(call_order(), c.want_calls);
    }
}

TEST(Processors, ExecuteHandsConnectionAndBufferThrough)
{
    Processors registry;
    ASSERT_EQ(registry.Add(procs[0], PROC_REQUEST_HEADER), 1);
    results[0] = 0;
    Filebuf fb;
    CONNECTION_T *conn = connection_new();
    calls.clear();
    registry.Execute(PROC_REQUEST_HEADER, conn, &fb);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, conn);
    EXPECT_EQ(calls[0].b, &fb);
    connection_free(conn);
}

TEST(Processors, StopsTellsWhichStagesEndAtTheFirstOne)
{
    const struct {
        int stage;
        bool stops;
    } cases[] = {
        {PROC_REQUEST_FILTER, true},    {PROC_REQUEST_MODIFY, true}, {PROC_RESPONSE_CHECK, true},
        {PROC_RESPONSE_REWRITE, false}, {PROC_BUFFER_CHECK, true},   {PROC_REQUEST_HEADER, false},
        {PROC_RESPONSE_HEADER, false},  {PROC_REQUEST_AUTH, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        EXPECT_EQ(Processors::stops(c.stage), c.stops);
    }
}

TEST(Processors, AddRefusesRepeatsBadStagesAndNull)
{
    Processors registry;
    ASSERT_EQ(registry.Add(procs[0], PROC_REQUEST_FILTER, "first"), 1);

    const struct {
        const char *what;
        processor_fn fn;
        int stage;
        int want;
    } cases[] = {
        {"the same function under the same stage", procs[0], PROC_REQUEST_FILTER, 0},
        {"the same function under another stage", procs[0], PROC_RESPONSE_CHECK, 0},
        {"a stage below 0", procs[1], -1, 0},
        {"a stage past the last", procs[1], PROC_STAGES, 0},
        {"no function", nullptr, PROC_REQUEST_FILTER, 0},
        {"another function", procs[1], PROC_RESPONSE_CHECK, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(registry.Add(c.fn, c.stage), c.want);
    }
    ASSERT_EQ(registry.entries().size(), 2u);
    EXPECT_EQ(registry.entries()[0].function, procs[0]);
    EXPECT_EQ(registry.entries()[0].stage, PROC_REQUEST_FILTER);
    EXPECT_EQ(registry.entries()[0].name, "first");
    EXPECT_EQ(registry.entries()[1].function, procs[1]);
}

TEST(Processors, RemoveTakesTheEntryOutOnce)
{
    Processors registry;
    ASSERT_EQ(registry.Add(procs[0], PROC_REQUEST_FILTER), 1);
    ASSERT_EQ(registry.Add(procs[1], PROC_REQUEST_FILTER), 1);
    results[0] = 1;
    results[1] = 1;

    EXPECT_EQ(registry.Remove(procs[0]), 1);
    EXPECT_EQ(registry.Remove(procs[0]), 0);
    EXPECT_EQ(registry.Remove(procs[2]), 0);
    calls.clear();
    EXPECT_EQ(registry.Execute(PROC_REQUEST_FILTER, nullptr, nullptr), 1);
    EXPECT_EQ(call_order(), std::vector<int>{1});
    /* Once removed, a function may register again, at the end. */
    EXPECT_EQ(registry.Add(procs[0], PROC_REQUEST_FILTER), 1);
    calls.clear();
    results[1] = 0;
    registry.Execute(PROC_REQUEST_FILTER, nullptr, nullptr);
    EXPECT_EQ(call_order(), (std::vector<int>{1, 0}));
}

TEST(Processors, TheLogNamesTheProcessorThatStoppedAStage)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make());
    test_util::LogSettings log_settings;
    log_settings.save(dir.file("system.log"));
    settings.logs.level = LOG_MODULE | LOG_DEBUG;

    Processors registry;
    ASSERT_EQ(registry.Add(procs[0], PROC_REQUEST_FILTER, "filter_reqcheck"), 1);
    ASSERT_EQ(registry.Add(procs[1], PROC_REQUEST_FILTER, "dnsbl_reqcheck"), 1);
    results[0] = 0;
    results[1] = 1;
    registry.Execute(PROC_REQUEST_FILTER, nullptr, nullptr);
    log_settings.restore();

    std::string log = test_util::read_file(dir.file("system.log"));
    EXPECT_NE(log.find("processors: stage 0 stopped by dnsbl_reqcheck"), std::string::npos) << log;
    EXPECT_EQ(log.find("filter_reqcheck"), std::string::npos) << log;
}

/*----------------------------------------------------------- hooks ---*/
const StageCase hook_cases[] = {
    {"no hook for the stage: 0", {{0, HOOK_STARTUP, 1}}, HOOK_POST_RESPONSE, {}, 0},
    {"start-up hooks stop at the first 1",
     {{0, HOOK_STARTUP, 0}, {1, HOOK_STARTUP, 1}, {2, HOOK_STARTUP, 0}},
     HOOK_STARTUP,
     {0, 1},
     1},
    {"pre-response hooks stop at the first 1",
     {{0, HOOK_PRE_RESPONSE, 1}, {1, HOOK_PRE_RESPONSE, 0}},
     HOOK_PRE_RESPONSE,
     {0},
     1},
    {"post-response hooks: other results go on, the last is returned",
     {{0, HOOK_POST_RESPONSE, 2}, {1, HOOK_PRE_RESPONSE, 1}, {2, HOOK_POST_RESPONSE, -1}},
     HOOK_POST_RESPONSE,
     {0, 2},
     -1},
};

TEST(Hooks, ExecuteRunsTheStageInOrderAndStopsAtTheFirstOne)
{
    for (const StageCase &c : hook_cases) {
        SCOPED_TRACE(c.what);
        Hooks registry;
        for (const Reg &r : c.regs) {
            ASSERT_EQ(registry.Add(hook_fns[r.index], r.stage), 1);
            results[r.index] = r.result;
        }
        calls.clear();
        EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.want_result);
        EXPECT_EQ(call_order(), c.want_calls);
    }
}

TEST(Hooks, RegistrationRulesAndArguments)
{
    Hooks registry;
    EXPECT_EQ(registry.Add(hook_fns[0], HOOK_PRE_RESPONSE), 1);
    EXPECT_EQ(registry.Add(hook_fns[0], HOOK_STARTUP), 0); /* once, under any stage */
    EXPECT_EQ(registry.Add(hook_fns[1], HOOK_STAGES), 0);
    EXPECT_EQ(registry.Add(nullptr, HOOK_STARTUP), 0);
    EXPECT_EQ(registry.entries().size(), 1u);

    int a = 0, b = 0;
    results[0] = 0;
    calls.clear();
    registry.Execute(HOOK_PRE_RESPONSE, &a, &b);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, &a);
    EXPECT_EQ(calls[0].b, &b);

    EXPECT_EQ(registry.Remove(hook_fns[0]), 1);
    EXPECT_EQ(registry.Remove(hook_fns[0]), 0);
    calls.clear();
    EXPECT_EQ(registry.Execute(HOOK_PRE_RESPONSE, &a, &b), 0);
    EXPECT_TRUE(calls.empty());
}

/*------------------------------------------------------- protocols ---*/
TEST(Protocols, ExecuteMatchesTheSchemeExactly)
{
    Protocols registry;
    ASSERT_EQ(registry.Add(protos[0], "gopher"), 1);
    ASSERT_EQ(registry.Add(protos[1], "wais"), 1);
    ASSERT_EQ(registry.Add(protos[2], "gopher"), 1); /* shadowed by the first */
    results[0] = 10;
    results[1] = 11;
    results[2] = 12;

    const struct {
        const char *scheme;
        int want_result; /* -1: no handler */
        int want_call;   /* index run, -1 for none */
    } cases[] = {
        {"gopher", 10, 0},                       /* the first entry of the scheme */
        {"wais", 11, 1},     {"GOPHER", -1, -1}, /* case counts */
        {"gophe", -1, -1},                       /* a prefix is not the scheme */
        {"gophers", -1, -1},                     /* nor a longer name */
        {"", -1, -1},        {"http", -1, -1},   /* nothing registered: the caller's own handling */
        {nullptr, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scheme != nullptr ? c.scheme : "(null)");
        calls.clear();
        EXPECT_EQ(registry.Execute(c.scheme, nullptr), c.want_result);
        if (c.want_call < 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].index, c.want_call);
        }
    }
}

TEST(Protocols, RegistrationRules)
{
    Protocols registry;
    EXPECT_EQ(registry.Add(protos[0], "gopher"), 1);
    EXPECT_EQ(registry.Add(protos[0], "wais"), 0); /* the same handler again */
    EXPECT_EQ(registry.Add(nullptr, "wais"), 0);
    EXPECT_EQ(registry.Add(protos[1], nullptr), 0);
    EXPECT_EQ(registry.entries().size(), 1u);

    results[0] = 5;
    EXPECT_EQ(registry.Remove(protos[0]), 1);
    EXPECT_EQ(registry.Remove(protos[0]), 0);
    EXPECT_EQ(registry.Execute("gopher", nullptr), -1);
}

} // namespace
