/*
 * stages_test.cpp - the processor, hook and protocol registries: which
 * functions a stage runs and in what order, where a DONE stops it, what
 * Execute() returns, which functions the runner skips for a request (the web
 * interface's, bypass bits), refused and repeated registrations, removal,
 * and exact scheme matching.
 */
#include "stages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "test_util.h"

namespace
{

/* The functions under registration record their index here, with the
 * arguments they were given, and return results[index]. */
struct Call {
    // The index of the stub that ran and the two pointers it received.
    int index;
    const void *a;
    const void *b;
};
// Shared by every test in this file. Each test clears it right before the Execute it checks, so
// registration leaves nothing behind in it.
std::vector<Call> calls;
// Indexed by stub number and read when the stub runs. Values persist between cases, so each case
// sets the entry for every index it registers.
StageResult results[6];
int proto_results[6];

// One instantiation per index gives six distinct function pointers, which matters because every
// registry refuses a pointer it already holds.
template <int I>
StageResult
proc(CONNECTION_T *conn, Filebuf *fb)
{
    calls.push_back(Call{I, conn, fb});
    return results[I];
}

template <int I>
StageResult
hook(void *a, void *b)
{
    calls.push_back(Call{I, a, b});
    return results[I];
}

// Protocol handlers return a plain int, taken from proto_results, and get no buffer, so the second
// pointer is recorded as null.
template <int I>
int
proto(CONNECTION_T *conn)
{
    calls.push_back(Call{I, conn, nullptr});
    return proto_results[I];
}

// Maps a table's function index to the pointer actually registered.
const processor_fn procs[] = {proc<0>, proc<1>, proc<2>, proc<3>, proc<4>, proc<5>};
const hook_fn hook_fns[] = {hook<0>, hook<1>, hook<2>, hook<3>, hook<4>, hook<5>};
const protocol_fn protos[] = {proto<0>, proto<1>, proto<2>, proto<3>, proto<4>, proto<5>};

// Reduces the recorded calls to their indexes, in call order, so a whole run can be compared
// against one vector.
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
    StageResult result;
};

// A whole scenario: registrations in order, the stage to execute, the indexes expected to run and
// the expected result.
struct StageCase {
    const char *what;
    std::vector<Reg> regs; /* in registration order */
    int stage;             /* the stage executed */
    std::vector<int> want_calls;
    StageResult want_result;
};

constexpr StageResult OK = StageResult::OK;
constexpr StageResult DECLINED = StageResult::DECLINED;
constexpr StageResult DONE = StageResult::DONE;

// Stopping stages end at the first DONE and return it. Other stages run every processor and return
// the last result. For example, registering 0 OK, 1 DONE and 2 OK at the request filter stage
// calls {0, 1} and returns DONE. A stage with nothing registered, including the number 42, returns
// DECLINED.
const StageCase processor_cases[] = {
    {"no processor for the stage: nothing runs, DECLINED",
     {{0, PROC_RESPONSE_CHECK, DONE}},
     PROC_REQUEST_FILTER,
     {},
     DECLINED},
    {"request filters stop at the first DONE",
     {{0, PROC_REQUEST_FILTER, OK}, {1, PROC_REQUEST_FILTER, DONE}, {2, PROC_REQUEST_FILTER, OK}},
     PROC_REQUEST_FILTER,
     {0, 1},
     DONE},
    {"request modification stops at the first DONE",
     {{0, PROC_REQUEST_MODIFY, DONE}, {1, PROC_REQUEST_MODIFY, OK}},
     PROC_REQUEST_MODIFY,
     {0},
     DONE},
    {"response checks stop at the first DONE",
     {{0, PROC_RESPONSE_CHECK, OK}, {1, PROC_RESPONSE_CHECK, DONE}, {2, PROC_RESPONSE_CHECK, DONE}},
     PROC_RESPONSE_CHECK,
     {0, 1},
     DONE},
    {"buffer checks stop at the first DONE",
     {{0, PROC_BUFFER_CHECK, DONE}, {1, PROC_BUFFER_CHECK, DONE}},
     PROC_BUFFER_CHECK,
     {0},
     DONE},
    {"authentication stops at the first DONE",
     {{0, PROC_REQUEST_AUTH, OK}, {1, PROC_REQUEST_AUTH, DONE}, {2, PROC_REQUEST_AUTH, OK}},
     PROC_REQUEST_AUTH,
     {0, 1},
     DONE},
    {"a DONE at the response rewrite stage does not stop the next processor",
     {{0, PROC_RESPONSE_REWRITE, DONE}, {1, PROC_RESPONSE_REWRITE, OK}},
     PROC_RESPONSE_REWRITE,
     {0, 1},
     OK},
    {"request header rewriting runs every processor, returns the last result",
     {{0, PROC_REQUEST_HEADER, DONE},
      {1, PROC_REQUEST_HEADER, DONE},
      {2, PROC_REQUEST_HEADER, DECLINED}},
     PROC_REQUEST_HEADER,
     {0, 1, 2},
     DECLINED},
    {"response header rewriting runs every processor",
     {{0, PROC_RESPONSE_HEADER, DONE}, {1, PROC_RESPONSE_HEADER, OK}},
     PROC_RESPONSE_HEADER,
     {0, 1},
     OK},
    {"results other than DONE do not stop a stopping stage; the last one is returned",
     {{0, PROC_RESPONSE_CHECK, DECLINED}, {1, PROC_RESPONSE_CHECK, OK}},
     PROC_RESPONSE_CHECK,
     {0, 1},
     OK},
    {"registration order is execution order; other stages are skipped",
     {{2, PROC_REQUEST_FILTER, OK},
      {0, PROC_BUFFER_CHECK, DONE},
      {4, PROC_REQUEST_FILTER, OK},
      {1, PROC_REQUEST_FILTER, OK},
      {3, PROC_REQUEST_AUTH, DONE}},
     PROC_REQUEST_FILTER,
     {2, 4, 1},
     OK},
    {"an unknown stage runs nothing", {{0, PROC_REQUEST_FILTER, DONE}}, 42, {}, DECLINED},
};

TEST(Processors, ExecuteRunsTheStageInOrderAndStopsWhereItShould)
{
    // A fresh registry per case, run with null connection and buffer. The stubs only record the
    // pointers and never use them.
    for (const StageCase &c : processor_cases) {
        SCOPED_TRACE(c.what);
        Processors registry;
        for (const Reg &r : c.regs) {
            ASSERT_EQ(registry.Add(procs[r.index], r.stage), 1);
            results[r.index] = r.result;
        }
        // Cleared after registration so that only calls made by Execute are compared.
        calls.clear();
        EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.want_result);
        EXPECT_EQ(call_order(), c.want_calls);
    }
}

// Execute must pass the connection and buffer on unchanged.
TEST(Processors, ExecuteHandsConnectionAndBufferThrough)
{
    Processors registry;
    ASSERT_EQ(registry.Add(procs[0], PROC_REQUEST_HEADER), 1);
    results[0] = OK;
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
        // stops() is static and must agree with the stop/continue behaviour the processor table
        // exercises.
        EXPECT_EQ(Processors::stops(c.stage), c.stops);
    }
}

// Add returns 1 when it accepts and 0 when it refuses. It refuses a function already held under
// any stage, a stage outside 0 to PROC_STAGES - 1, and a null function. A refused call must leave
// the entries untouched.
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
    // Only the first registration and the last case were accepted. The optional name is stored
    // with the entry.
    ASSERT_EQ(registry.entries().size(), 2u);
    EXPECT_EQ(registry.entries()[0].function, procs[0]);
    EXPECT_EQ(registry.entries()[0].stage, PROC_REQUEST_FILTER);
    EXPECT_EQ(registry.entries()[0].name, "first");
    EXPECT_EQ(registry.entries()[1].function, procs[1]);
}

// Remove returns 1 for the entry it takes out, and 0 for a repeat removal or a function never
// added.
TEST(Processors, RemoveTakesTheEntryOutOnce)
{
    Processors registry;
    ASSERT_EQ(registry.Add(procs[0], PROC_REQUEST_FILTER), 1);
    ASSERT_EQ(registry.Add(procs[1], PROC_REQUEST_FILTER), 1);
    results[0] = DONE;
    results[1] = DONE;

    EXPECT_EQ(registry.Remove(procs[0]), 1);
    EXPECT_EQ(registry.Remove(procs[0]), 0);
    EXPECT_EQ(registry.Remove(procs[2]), 0);
    calls.clear();
    EXPECT_EQ(registry.Execute(PROC_REQUEST_FILTER, nullptr, nullptr), DONE);
    EXPECT_EQ(call_order(), std::vector<int>{1});
    /* Once removed, a function may register again, at the end. */
    EXPECT_EQ(registry.Add(procs[0], PROC_REQUEST_FILTER), 1);
    calls.clear();
    // Set to OK so that function 1 no longer ends the stopping stage before the re-added function
    // 0 gets to run.
    results[1] = OK;
    registry.Execute(PROC_REQUEST_FILTER, nullptr, nullptr);
    EXPECT_EQ(call_order(), (std::vector<int>{1, 0}));
}

// Logging is pointed at a temporary file at debug level for the duration of one Execute. The
// stage's first two processors return OK and then DONE.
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
    results[0] = OK;
    results[1] = DONE;
    registry.Execute(PROC_REQUEST_FILTER, nullptr, nullptr);
    // Restored before the file is read so later tests go back to the saved log settings.
    log_settings.restore();

    std::string log = test_util::read_file(dir.file("system.log"));
    // Stage 0 is the number logged for PROC_REQUEST_FILTER here. The stopping processor is named
    // by its registered name.
    EXPECT_NE(log.find("processors: stage 0 stopped by dnsbl_reqcheck"), std::string::npos) << log;
    // A processor that only returned OK must not be named anywhere in the log.
    EXPECT_EQ(log.find("filter_reqcheck"), std::string::npos) << log;
}

/*----------------------------------------------------------- hooks ---*/
const StageCase hook_cases[] = {
    {"no hook for the stage: DECLINED",
     {{0, HOOK_STARTUP, DONE}},
     HOOK_POST_RESPONSE,
     {},
     DECLINED},
    {"start-up hooks stop at the first DONE",
     {{0, HOOK_STARTUP, OK}, {1, HOOK_STARTUP, DONE}, {2, HOOK_STARTUP, OK}},
     HOOK_STARTUP,
     {0, 1},
     DONE},
    {"pre-response hooks stop at the first DONE",
     {{0, HOOK_PRE_RESPONSE, DONE}, {1, HOOK_PRE_RESPONSE, OK}},
     HOOK_PRE_RESPONSE,
     {0},
     DONE},
    {"post-response hooks: other results go on, the last is returned",
     {{0, HOOK_POST_RESPONSE, OK}, {1, HOOK_PRE_RESPONSE, DONE}, {2, HOOK_POST_RESPONSE, DECLINED}},
     HOOK_POST_RESPONSE,
     {0, 2},
     DECLINED},
};

// Hooks follow the same loop as processors. Start-up and pre-response hooks stop at the first
// DONE; post-response hooks run on. A hook registered under another stage is never called.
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

// A hook is accepted once under any stage. HOOK_STAGES is out of range and a null hook is refused.
// Execute passes both of its pointers through, and after removal the stage runs nothing and
// returns DECLINED.
TEST(Hooks, RegistrationRulesAndArguments)
{
    Hooks registry;
    EXPECT_EQ(registry.Add(hook_fns[0], HOOK_PRE_RESPONSE), 1);
    EXPECT_EQ(registry.Add(hook_fns[0], HOOK_STARTUP), 0); /* once, under any stage */
    EXPECT_EQ(registry.Add(hook_fns[1], HOOK_STAGES), 0);
    EXPECT_EQ(registry.Add(nullptr, HOOK_STARTUP), 0);
    EXPECT_EQ(registry.entries().size(), 1u);

    int a = 0, b = 0;
    results[0] = OK;
    calls.clear();
    registry.Execute(HOOK_PRE_RESPONSE, &a, &b);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, &a);
    EXPECT_EQ(calls[0].b, &b);

    EXPECT_EQ(registry.Remove(hook_fns[0]), 1);
    EXPECT_EQ(registry.Remove(hook_fns[0]), 0);
    calls.clear();
    EXPECT_EQ(registry.Execute(HOOK_PRE_RESPONSE, &a, &b), DECLINED);
    EXPECT_TRUE(calls.empty());
}

/*------------------------------------------------------------ runner ---*/
/* Bits standing for two filters' bypass bits: the runner knows no names. */
constexpr unsigned BIT_A = 0x1;
// BIT_A and BIT_B are distinct bits, so BIT_A | BIT_B names both and setting one never implies the
// other.
constexpr unsigned BIT_B = 0x4;

// The default scope is skipped for interface requests and for any bypass bit it names.
// with_interface() also runs for interface requests.
constexpr StageScope FILTER = StageScope{};
constexpr StageScope EVERYONE = StageScope::with_interface();

/* One registration with its scope. */
struct ScopedReg {
    int index;
    int stage;
    StageScope scope;
    StageResult result;
};

// Besides the registrations, each case fixes the request line, the connection's bypass bits and
// whether the request reader is installed.
struct RunnerCase {
    const char *what;
    bool is_hook; /* registered as hooks (at <stage>, a HOOK_* number) */
    std::vector<ScopedReg> regs;
    int stage;
    const char *request; /* the request line the connection gets */
    unsigned bypass;     /* the connection's bypass bits */
    bool with_reader;    /* the connection reader installed */
    std::vector<int> want_calls;
    StageResult want_result;
};

const char PROXIED[] = "GET http://a.test/ HTTP/1.1\r\n\r\n";
// connection_interface_note flags requests to this host as interface requests, as the
// interface-flag test below checks.
const char INTERFACE[] = "GET http://pelmora.proxy/config HTTP/1.1\r\n\r\n";

// clang-format off
const RunnerCase runner_cases[] = {
    {"an interface request skips the filters but meets access control",
     false,
     {{0, PROC_REQUEST_AUTH, FILTER, OK},
      {1, PROC_REQUEST_AUTH, EVERYONE, OK},
      {2, PROC_REQUEST_AUTH, FILTER, DONE}},
     PROC_REQUEST_AUTH, INTERFACE, 0, true, {1}, OK},
    {"a proxied request meets them all, up to the first DONE",
     false,
     {{0, PROC_REQUEST_AUTH, FILTER, OK},
      {1, PROC_REQUEST_AUTH, EVERYONE, OK},
      {2, PROC_REQUEST_AUTH, FILTER, DONE},
      {3, PROC_REQUEST_AUTH, FILTER, OK}},
     PROC_REQUEST_AUTH, PROXIED, 0, true, {0, 1, 2}, DONE},
    {"a skipped filter's DONE stops nothing",
     false,
     {{0, PROC_REQUEST_MODIFY, FILTER, DONE}, {1, PROC_REQUEST_MODIFY, EVERYONE, OK}},
     PROC_REQUEST_MODIFY, INTERFACE, 0, true, {1}, OK},
    {"an interface request with nothing for it: DECLINED",
     false,
     {{0, PROC_REQUEST_FILTER, FILTER, DONE}},
     PROC_REQUEST_FILTER, INTERFACE, 0, true, {}, DECLINED},
    {"a set bypass bit skips exactly its processor",
     false,
     {{0, PROC_REQUEST_FILTER, StageScope::bypassed_by(BIT_A), DONE},
      {1, PROC_REQUEST_FILTER, StageScope::bypassed_by(BIT_B), OK},
      {2, PROC_REQUEST_FILTER, FILTER, OK}},
     PROC_REQUEST_FILTER, PROXIED, BIT_A, true, {1, 2}, OK},
    {"another filter's bypass bit skips nothing",
     false,
     {{0, PROC_REQUEST_FILTER, StageScope::bypassed_by(BIT_A), OK},
      {1, PROC_REQUEST_FILTER, FILTER, DONE}},
     PROC_REQUEST_FILTER, PROXIED, BIT_B, true, {0, 1}, DONE},
    {"any one of a processor's bits skips it",
     false,
     {{0, PROC_RESPONSE_CHECK, StageScope::bypassed_by(BIT_A | BIT_B), DONE},
      {1, PROC_RESPONSE_CHECK, FILTER, OK}},
     PROC_RESPONSE_CHECK, PROXIED, BIT_B, true, {1}, OK},
    {"every bit set skips every processor that names one",
     false,
     {{0, PROC_BUFFER_CHECK, StageScope::bypassed_by(BIT_A), DONE},
      {1, PROC_BUFFER_CHECK, FILTER, DECLINED},
      {2, PROC_BUFFER_CHECK, StageScope::bypassed_by(BIT_B), DONE}},
     PROC_BUFFER_CHECK, PROXIED, ~0u, true, {1}, DECLINED},
    {"DONE stops a stopping stage",
     false,
     {{0, PROC_RESPONSE_CHECK, FILTER, OK},
      {1, PROC_RESPONSE_CHECK, FILTER, DONE},
      {2, PROC_RESPONSE_CHECK, FILTER, OK}},
     PROC_RESPONSE_CHECK, PROXIED, 0, true, {0, 1}, DONE},
    {"DONE does not stop a rewriting stage",
     false,
     {{0, PROC_RESPONSE_REWRITE, FILTER, DONE}, {1, PROC_RESPONSE_REWRITE, FILTER, OK}},
     PROC_RESPONSE_REWRITE, PROXIED, 0, true, {0, 1}, OK},
    {"without the connection reader nothing is skipped",
     false,
     {{0, PROC_REQUEST_FILTER, StageScope::bypassed_by(BIT_A), OK},
      {1, PROC_REQUEST_FILTER, FILTER, DONE}},
     PROC_REQUEST_FILTER, INTERFACE, BIT_A, false, {0, 1}, DONE},
    {"a response hook is kept from an interface request",
     true,
     {{0, HOOK_PRE_RESPONSE, FILTER, DONE}, {1, HOOK_PRE_RESPONSE, EVERYONE, OK}},
     HOOK_PRE_RESPONSE, INTERFACE, 0, true, {1}, OK},
    {"a response hook is skipped by its bypass bit",
     true,
     {{0, HOOK_POST_RESPONSE, StageScope::bypassed_by(BIT_A), DONE},
      {1, HOOK_POST_RESPONSE, FILTER, OK}},
     HOOK_POST_RESPONSE, PROXIED, BIT_A, true, {1}, OK},
    {"a hook's DONE stops its stage",
     true,
     {{0, HOOK_TUNNEL_START, FILTER, DONE}, {1, HOOK_TUNNEL_START, FILTER, OK}},
     HOOK_TUNNEL_START, PROXIED, 0, true, {0}, DONE},
};
// clang-format on

TEST(Runner, DecidesWhichFunctionsARequestMeets)
{
    // For example, with bypass BIT_A and processors 0 (bypassed by A, DONE), 1 (bypassed by B, OK)
    // and 2 (default, OK), function 0 is skipped. Its DONE never happens, so the calls are {1, 2}
    // and the result is OK.
    for (const RunnerCase &c : runner_cases) {
        SCOPED_TRACE(c.what);
        Processors processor_registry;
        Hooks hook_registry;
        for (const ScopedReg &r : c.regs) {
            // Registered with no name and the case's scope.
            if (c.is_hook)
                ASSERT_EQ(hook_registry.Add(hook_fns[r.index], r.stage, nullptr, r.scope), 1);
            else
                ASSERT_EQ(processor_registry.Add(procs[r.index], r.stage, nullptr, r.scope), 1);
            results[r.index] = r.result;
        }
        // With no reader installed the runner learns nothing about the request, so nothing is
        // skipped even for an interface request with a bypass bit set.
        stage_request_reader_set(c.with_reader ? connection_stage_request : nullptr);
        CONNECTION_T *conn = connection_new();
        // The record built here owns the parsed request from now on.
        conn->request = http_header_parse_request(c.request, strlen(c.request), nullptr);
        ASSERT_NE(conn->request, nullptr);
        /* As the pipeline does once it has the request. */
        connection_interface_note(conn);
        // The bypass bits are written directly onto the connection after the interface note.
        conn->bypass = c.bypass;
        Filebuf fb;

        calls.clear();
        StageResult result = c.is_hook ? hook_registry.Execute(c.stage, conn, &fb)
                                       : processor_registry.Execute(c.stage, conn, &fb);
        EXPECT_EQ(result, c.want_result);
        EXPECT_EQ(call_order(), c.want_calls);
        connection_free(conn); /* the record frees its request */
    }
    /* Start-up hooks have no connection: none is ever skipped. */
    stage_request_reader_set(connection_stage_request);
    // The reader is installed and the scope names every bit, yet the hook runs, because Execute is
    // given no connection.
    Hooks startup;
    ASSERT_EQ(startup.Add(hook_fns[0], HOOK_STARTUP, nullptr, StageScope::bypassed_by(~0u)), 1);
    results[0] = OK;
    calls.clear();
    EXPECT_EQ(startup.Execute(HOOK_STARTUP, nullptr, nullptr), OK);
    EXPECT_EQ(call_order(), std::vector<int>{0});
    // The reader is reset to none so later tests start from the default.
    stage_request_reader_set(nullptr);
}

/* The flag the runner reads is decided from the request and follows it when
 * the request is replaced. */
TEST(Runner, TheInterfaceFlagFollowsTheRequest)
{
    // One connection is reused. Each case parses a request, notes it and frees it. A request in
    // origin form with a matching Host header counts as interface, while a CONNECT to that host
    // does not.
    CONNECTION_T *conn = connection_new();
    const struct {
        const char *request;
        bool is_interface;
    } cases[] = {
        {INTERFACE, true},
        {PROXIED, false},
        {"GET /config HTTP/1.1\r\nHost: pelmora.proxy\r\n\r\n", true},
        {"CONNECT pelmora.proxy:443 HTTP/1.1\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        conn->request = http_header_parse_request(c.request, strlen(c.request), nullptr);
        ASSERT_NE(conn->request, nullptr);
        // Set before the note so the test can check that the reader reports the bits as they were
        // set.
        conn->bypass = 0x30;
        connection_interface_note(conn);
        EXPECT_EQ((conn->flags & CONN_FL_INTERFACE) != 0, c.is_interface);
        StageRequest seen = connection_stage_request(conn);
        EXPECT_EQ(seen.is_interface, c.is_interface);
        EXPECT_EQ(seen.bypass, 0x30u);
        // Freed each round because the next case overwrites the pointer.
        http_header_free(conn->request);
    }
    /* Without a request nothing is for the interface. */
    conn->request = nullptr;
    // With no request the note clears only the interface flag and keeps every other flag, here
    // CONN_FL_HEAD.
    conn->flags = CONN_FL_INTERFACE | CONN_FL_HEAD;
    connection_interface_note(conn);
    EXPECT_EQ(conn->flags, CONN_FL_HEAD);
    connection_free(conn);
}

/*------------------------------------------------------- protocols ---*/
TEST(Protocols, ExecuteMatchesTheSchemeExactly)
{
    // Two handlers claim "gopher", and the first one registered is the one that runs. Matching is
    // an exact, case-sensitive string compare. An empty, unknown or null scheme runs nothing and
    // returns -1.
    Protocols registry;
    ASSERT_EQ(registry.Add(protos[0], "gopher"), 1);
    ASSERT_EQ(registry.Add(protos[1], "wais"), 1);
    ASSERT_EQ(registry.Add(protos[2], "gopher"), 1); /* shadowed by the first */
    // Distinct results let the return value show which handler ran.
    proto_results[0] = 10;
    proto_results[1] = 11;
    proto_results[2] = 12;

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
        // Returns the handler's own result, or -1 when no entry matches.
        EXPECT_EQ(registry.Execute(c.scheme, nullptr), c.want_result);
        if (c.want_call < 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].index, c.want_call);
        }
    }
}

// A handler is refused a second time even under another scheme, and a null handler or null scheme
// is refused. After removal the scheme has no handler, so Execute returns -1 rather than the 5 the
// removed handler would give.
TEST(Protocols, RegistrationRules)
{
    Protocols registry;
    EXPECT_EQ(registry.Add(protos[0], "gopher"), 1);
    EXPECT_EQ(registry.Add(protos[0], "wais"), 0); /* the same handler again */
    EXPECT_EQ(registry.Add(nullptr, "wais"), 0);
    EXPECT_EQ(registry.Add(protos[1], nullptr), 0);
    EXPECT_EQ(registry.entries().size(), 1u);

    proto_results[0] = 5;
    EXPECT_EQ(registry.Remove(protos[0]), 1);
    EXPECT_EQ(registry.Remove(protos[0]), 0);
    EXPECT_EQ(registry.Execute("gopher", nullptr), -1);
}

} // namespace
