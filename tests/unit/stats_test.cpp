/*
 * stats_test.cpp - statistics: changing counters and group totals, unknown
 * names, pruning of limited groups by age and by size, the page (shares,
 * sizes, texts, escaping, row classes), the groups of the process-wide and
 * per-rule sets, a request counted in both sets, a rule's set shared by
 * reference, the shared reference count, and the socket, DNS, connect and
 * upstream-pool events that reach the counters and the performance log.
 */
#include "stats.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "atom.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "mem.h"
#include "network.h"
#include "performance.h"
#include "serverpool.h"
#include "socket.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

// Fixed base time for every "when" argument; the tests only use small offsets from it, so the
// order of changes, not the clock, decides which counter is oldest.
const time_t T0 = 1700000000;

// Renders a set the way the statistics page does and returns the text; the buffer's data can be
// null when nothing was written, which becomes an empty string, and the size bounds the copy.
std::string
page_of(const Stats *stats)
{
    Filebuf page;
    stats->Display(&page);
    return std::string(page.data != nullptr ? page.data : "", page.size);
}

// Comma-joins names in their given order with no leading comma, e.g. {"a","b"} gives "a,b" and an
// empty vector gives "", so the order of Names() can be compared as one string.
std::string
join(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : ",") + name;
    return out;
}

/* A proxied GET for <host> from 10.0.0.5 by <user>, with a response of
 * <content_type> (NULL: no response). */
CONNECTION_T *
conn_new(const char *host, const char *content_type, const char *user = "alice@10.0.0.5")
{
    // The caller owns the connection and frees it with conn_free.
    CONNECTION_T *conn = connection_new();
    conn->ip = "10.0.0.5";
    // A null user leaves the username empty, which the users counter must skip.
    conn->username = user != nullptr ? user : "";
    // With a host the request uses an absolute URL and a Host header; without one it is "GET /"
    // with no Host at all, so there is no host to count.
    std::string request = host != nullptr ? std::string("GET http://") + host +
                                                "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                                          : std::string("GET / HTTP/1.1\r\n\r\n");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    conn->request = http_header_parse_request(request.data(), request.size(), nullptr);
    EXPECT_NE(conn->request, nullptr) << request;
    // A response is parsed only when a content type is given; the mimes counter reads its
    // Content-Type.
    if (content_type != nullptr) {
        std::string response =
            std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + content_type + "\r\n\r\n";
        conn->response = http_header_parse_response(response.data(), response.size(), nullptr);
        EXPECT_NE(conn->response, nullptr) << response;
    }
    return conn;
}

using test_util::conn_free;

/* Gives every test a fresh process-wide set. */
class StatsTest : public ::testing::Test
{
  protected:
    // Each TEST_F starts with a newly made process-wide set, so counts never carry over between
    // tests.
    void SetUp() override
    {
        globalstats_init();
    }
    // Resetting globalstats to null matters: WithoutTheProcessWideSetNothingBreaks is a plain TEST
    // and asserts that no process-wide set exists.
    void TearDown() override
    {
        // Hooks are cleared so none set during a test can outlive it.
        socket_close_hook_set(nullptr);
        dns_count_hook_set(nullptr);
        atom_release(globalstats);
        globalstats = nullptr;
    }
};

} // namespace

/*---------------------------------------------------------- counters ---*/
enum ChangeOp { OP_INCREMENT, OP_DECREMENT, OP_TALLY };

// Every case starts from group "g" holding a=5 and b=0, applies one operation at T0+1, then checks
// the return value, counter a, the group total and the counter names in order.
struct ChangeCase {
    const char *what;
    ChangeOp op;
    const char *group;
    const char *counter;
    // How much to add or remove; e.g. decrementing a by 9 stops at 0, so the result, a and the
    // total are all 0.
    uint64_t amount;
    // What the operation returns; 0 for an unknown group or counter, which is also left unchanged.
    uint64_t want_result;
    uint64_t want_a;     /* counter "a" afterwards */
    uint64_t want_total; /* total of group "g" afterwards */
    // Tally creates a missing counter at the end of the list ("a,b,c"), but never one with an
    // empty name and never in an unknown group.
    const char *want_names;
};

// clang-format off
static const ChangeCase change_cases[] = {
    {"increment", OP_INCREMENT, "g", "a", 1, 6, 6, 6, "a,b"},
    {"increment by an amount", OP_INCREMENT, "g", "b", 3, 3, 5, 8, "a,b"},
    {"unknown counter", OP_INCREMENT, "g", "c", 1, 0, 5, 5, "a,b"},
    {"names compare exactly", OP_INCREMENT, "g", "A", 1, 0, 5, 5, "a,b"},
    {"unknown group", OP_INCREMENT, "x", "a", 1, 0, 5, 5, "a,b"},
    {"decrement", OP_DECREMENT, "g", "a", 2, 3, 3, 3, "a,b"},
    {"decrement stops at zero", OP_DECREMENT, "g", "a", 9, 0, 0, 0, "a,b"},
    {"decrement of an unknown counter", OP_DECREMENT, "g", "c", 1, 0, 5, 5, "a,b"},
    {"tally adds a counter", OP_TALLY, "g", "c", 1, 1, 5, 6, "a,b,c"},
    {"tally of an existing counter", OP_TALLY, "g", "a", 2, 7, 7, 7, "a,b"},
    {"tally of an empty name", OP_TALLY, "g", "", 1, 0, 5, 5, "a,b"},
    {"tally in an unknown group", OP_TALLY, "x", "c", 1, 0, 5, 5, "a,b"},
};
// clang-format on

TEST(Stats, ChangesCountersAndTotals)
{
    for (const ChangeCase &c : change_cases) {
        SCOPED_TRACE(c.what);
        // A new Stats has one owner; atom_release at the end drops it.
        Stats *stats = new Stats();
        stats->AddGroup("g", STAT_MODE_PLAIN);
        stats->AddCounter("g", "a", STAT_KIND_NUMBER);
        stats->AddCounter("g", "b", STAT_KIND_NUMBER);
        // Precondition for every case: a starts at 5, so the total starts at 5.
        ASSERT_EQ(stats->Increment("g", "a", 5, T0), 5u);

        uint64_t result = 0;
        switch (c.op) {
        case OP_INCREMENT:
            result = stats->Increment(c.group, c.counter, c.amount, T0 + 1);
            break;
        case OP_DECREMENT:
            result = stats->Decrement(c.group, c.counter, c.amount, T0 + 1);
            break;
        case OP_TALLY:
            result = stats->Tally(c.group, c.counter, c.amount, T0 + 1);
            break;
        }
        EXPECT_EQ(result, c.want_result);
        EXPECT_EQ(stats->Value("g", "a"), c.want_a);
        EXPECT_EQ(stats->Total("g"), c.want_total);
        EXPECT_EQ(join(stats->Names("g")), c.want_names);
        // Checks that no case created group "x" as a side effect.
        EXPECT_EQ(stats->Names("x").size(), 0u);
        atom_release(stats);
    }
}

// Re-adding a group or a counter that already exists keeps the first one unchanged, and adding a
// counter to an unknown group does nothing.
TEST(Stats, AddingAnExistingCounterKeepsIt)
{
    Stats *stats = new Stats();
    stats->AddGroup("g", STAT_MODE_PLAIN);
    // The group stays plain, which the page check below confirms.
    stats->AddGroup("g", STAT_MODE_PERCENT); /* a second group of that name is not made */
    stats->AddCounter("g", "a", STAT_KIND_NUMBER);
    stats->Increment("g", "a", 4, T0);
    // Neither the kind nor the value of "a" changes: it is still a number holding 4.
    stats->AddCounter("g", "a", STAT_KIND_SIZE);
    // A counter is never added when its group does not exist.
    stats->AddCounter("nowhere", "a", STAT_KIND_NUMBER);
    EXPECT_EQ(join(stats->Names("g")), "a");
    EXPECT_EQ(stats->Value("g", "a"), 4u);
    /* Still plain, still a number: "4", not a share and not a size. */
    EXPECT_NE(page_of(stats).find("<td>a</td><td>4</td>"), std::string::npos) << page_of(stats);
    atom_release(stats);
}

/*----------------------------------------------------------- pruning ---*/
struct PruneStep {
    // One Tally call: add amount to the named counter at time when.
    const char *name;
    uint64_t amount;
    time_t when;
};

// Limit 0 means unlimited; otherwise the group keeps at most limit - 1 counters, because adding a
// new counter that would fill the group to the limit first removes one chosen by policy.
struct PruneCase {
    const char *what;
    size_t limit;
    int policy;
    std::vector<PruneStep> steps;
    // E.g. limit 4 with a, b, c already present: tallying d first removes the oldest, a, leaving
    // "b,c,d".
    const char *want_names;
};

// clang-format off
static const std::vector<PruneCase> prune_cases = {
    {"the one changed longest ago goes", 4, STAT_PRUNE_OLDEST,
     {{"a", 1, T0}, {"b", 1, T0 + 1}, {"c", 1, T0 + 2}, {"d", 1, T0 + 3}}, "b,c,d"},
    {"a counter changed again stays", 4, STAT_PRUNE_OLDEST,
     {{"a", 1, T0}, {"b", 1, T0 + 1}, {"c", 1, T0 + 2}, {"a", 1, T0 + 3}, {"d", 1, T0 + 4}},
     "a,c,d"},
    {"equal ages: the first goes", 4, STAT_PRUNE_OLDEST,
     {{"a", 1, T0}, {"b", 1, T0}, {"c", 1, T0}, {"d", 1, T0}}, "b,c,d"},
    {"the smallest goes", 4, STAT_PRUNE_SMALLEST,
     {{"a", 5, T0}, {"b", 1, T0 + 1}, {"c", 3, T0 + 2}, {"d", 1, T0 + 3}}, "a,c,d"},
    {"equal values: the first goes", 4, STAT_PRUNE_SMALLEST,
     {{"a", 2, T0}, {"b", 2, T0}, {"c", 2, T0}, {"d", 2, T0}}, "b,c,d"},
    {"below the limit nothing goes", 4, STAT_PRUNE_OLDEST,
     {{"a", 1, T0}, {"b", 1, T0 + 1}, {"c", 1, T0 + 2}}, "a,b,c"},
    {"counting an existing counter prunes nothing", 4, STAT_PRUNE_OLDEST,
     {{"a", 1, T0}, {"b", 1, T0 + 1}, {"c", 1, T0 + 2}, {"c", 1, T0 + 3}}, "a,b,c"},
    {"no limit", 0, STAT_PRUNE_OLDEST,
     {{"a", 1, T0}, {"b", 1, T0}, {"c", 1, T0}, {"d", 1, T0}, {"e", 1, T0}}, "a,b,c,d,e"},
};
// clang-format on

TEST(Stats, LimitedGroupGivesWayToNewCounters)
{
    for (const PruneCase &c : prune_cases) {
        SCOPED_TRACE(c.what);
        Stats *stats = new Stats();
        stats->AddGroup("hosts", STAT_MODE_PERCENT);
        // Set before any Tally, so the limit applies from the first counter.
        stats->Limit("hosts", c.limit, c.policy);
        uint64_t sum = 0;
        for (const PruneStep &step : c.steps) {
            // Only a new name can trigger pruning; tallying an existing counter never removes
            // anything.
            stats->Tally("hosts", step.name, step.amount, step.when);
            sum += step.amount;
        }
        EXPECT_EQ(join(stats->Names("hosts")), c.want_names);
        /* The total keeps what pruned counters had counted. */
        EXPECT_EQ(stats->Total("hosts"), sum);
        atom_release(stats);
    }
}

// 100 distinct hosts go into the limited hosts group; only host0, the one changed longest ago, is
// pushed out, leaving host1 to host99 in insertion order.
TEST_F(StatsTest, HundredthHostPushesOutTheOldest)
{
    for (int i = 0; i < 100; i++) {
        std::string host = "host" + std::to_string(i) + ".example";
        CONNECTION_T *conn = conn_new(host.c_str(), nullptr);
        // Counts the request's host in the process-wide set; the connection holds no rule set, so
        // only that set changes.
        statincr_hosts(conn);
        conn_free(conn);
    }
    std::vector<std::string> names = globalstats->Names("hosts");
    ASSERT_EQ(names.size(), STAT_LIMIT - 1);
    EXPECT_EQ(names.front(), "host1.example");
    EXPECT_EQ(names.back(), "host99.example");
    // The total still counts all 100 requests, the pruned host included.
    EXPECT_EQ(globalstats->Total("hosts"), 100u);
}

/*-------------------------------------------------------------- page ---*/
uint64_t
forty_two()
{
    // Value function for a function-backed counter: the page shows its result, 42, with no
    // increments made.
    return 42;
}

std::string
hostile_text()
{
    // Text function returning markup, so the page has to escape the text it displays.
    return "<b>x</b>";
}

// fill builds a set; every string in want must appear in its page and no string in unwanted may.
struct DisplayCase {
    const char *what;
    std::function<void(Stats *)> fill;
    std::vector<std::string> want;
    std::vector<std::string> unwanted;
};

// Expected cells follow the page's formats: percentage groups show "value (share%)", sizes use
// units with one decimal place, plain numbers show the bare value.
static const std::vector<DisplayCase> display_cases = {
    {"a percentage group with nothing counted shows 0%",
     [](Stats *s) {
         // With a total of 0 every share shows 0%, with no division by zero.
         s->AddGroup("DNS cache", STAT_MODE_PERCENT);
         s->AddCounter("DNS cache", "hit", STAT_KIND_NUMBER);
         s->AddCounter("DNS cache", "miss", STAT_KIND_NUMBER);
     },
     {"<td>hit</td><td>0 (0%)</td>", "<td>miss</td><td>0 (0%)</td>"},
     {}},
    {"shares of the total",
     [](Stats *s) {
         s->AddGroup("cache", STAT_MODE_PERCENT);
         s->AddCounter("cache", "hit", STAT_KIND_NUMBER);
         s->AddCounter("cache", "miss", STAT_KIND_NUMBER);
         // 3 of a total of 4 gives 75% and 1 of 4 gives 25%.
         s->Increment("cache", "hit", 3, T0);
         s->Increment("cache", "miss", 1, T0);
     },
     {"<td>hit</td><td>3 (75%)</td>", "<td>miss</td><td>1 (25%)</td>"},
     {}},
    {"shares in whole percent, cut",
     [](Stats *s) {
         s->AddGroup("cache", STAT_MODE_PERCENT);
         s->AddCounter("cache", "hit", STAT_KIND_NUMBER);
         s->AddCounter("cache", "miss", STAT_KIND_NUMBER);
         // 2 of 3 is 66.6%, shown as 66%, and 1 of 3 as 33%: shares are cut down to whole percent,
         // not rounded.
         s->Increment("cache", "hit", 2, T0);
         s->Increment("cache", "miss", 1, T0);
     },
     {"<td>hit</td><td>2 (66%)</td>", "<td>miss</td><td>1 (33%)</td>"},
     {}},
    {"plain numbers, sizes and function values",
     [](Stats *s) {
         // Plain groups show the bare value, with no share.
         s->AddGroup("network", STAT_MODE_PLAIN);
         s->AddCounter("network", "failed connections", STAT_KIND_NUMBER);
         s->AddCounter("network", "bytes in", STAT_KIND_SIZE);
         // A function-backed counter shows the function's value in its kind: 42 as a number is
         // "42", as a size "42.0 B"; 2048 bytes in shows as "2.0 KB".
         s->AddCounter("network", "answer", STAT_KIND_NUMBER, forty_two);
         s->AddCounter("network", "answer size", STAT_KIND_SIZE, forty_two);
         s->Increment("network", "failed connections", 7, T0);
         s->Increment("network", "bytes in", 2048, T0);
     },
     {"<td>failed connections</td><td>7</td>", "<td>bytes in</td><td>2.0 KB</td>",
      "<td>answer</td><td>42</td>", "<td>answer size</td><td>42.0 B</td>"},
     {}},
    {"texts and names from outside are escaped",
     [](Stats *s) {
         // Group names, text-function output and tallied counter names all come from outside, and
         // the page escapes <, >, & and ".
         s->AddGroup("sys<tem>", STAT_MODE_PLAIN);
         s->AddCounter("sys<tem>", "user time", hostile_text);
         s->AddGroup("hosts", STAT_MODE_PERCENT);
         s->Tally("hosts", "<script>alert(\"x\")</script>&", 1, T0);
     },
     {"<td colspan=\"2\">sys&lt;tem&gt;</td>", "<td>user time</td><td>&lt;b&gt;x&lt;/b&gt;</td>",
      "<td>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;</td><td>1 (100%)</td>"},
     {"<script>", "<b>x</b>", "<tem>"}},
    {"a table per group, headed, rows alternating",
     [](Stats *s) {
         // Each group gets its own table with a heading row; row classes alternate starting with
         // listeven and start again at listeven in every table.
         s->AddGroup("first", STAT_MODE_PLAIN);
         s->AddCounter("first", "one", STAT_KIND_NUMBER);
         s->AddCounter("first", "two", STAT_KIND_NUMBER);
         s->AddCounter("first", "three", STAT_KIND_NUMBER);
         s->AddGroup("second", STAT_MODE_PLAIN);
         s->AddCounter("second", "four", STAT_KIND_NUMBER);
     },
     {"<table class=\"smalldialog\">\n<tr class=\"listhead\"><td colspan=\"2\">first</td></tr>\n"
      "<tr class=\"listeven\"><td>one</td><td>0</td></tr>\n"
      "<tr class=\"listodd\"><td>two</td><td>0</td></tr>\n"
      "<tr class=\"listeven\"><td>three</td><td>0</td></tr>\n</table>\n"
      "<table class=\"smalldialog\">\n<tr class=\"listhead\"><td colspan=\"2\">second</td></tr>\n"
      "<tr class=\"listeven\"><td>four</td><td>0</td></tr>\n</table>\n"},
     {}},
};

TEST(Stats, DisplayShowsEveryGroup)
{
    for (const DisplayCase &c : display_cases) {
        SCOPED_TRACE(c.what);
        Stats *stats = new Stats();
        c.fill(stats);
        std::string page = page_of(stats);
        for (const std::string &want : c.want)
            EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
        for (const std::string &unwanted : c.unwanted)
            EXPECT_EQ(page.find(unwanted), std::string::npos) << unwanted << "\n" << page;
        atom_release(stats);
    }
}

/*-------------------------------------------------------------- sets ---*/
/* The group headings in the order a page shows them. */
std::vector<std::string>
headings(const std::string &page)
{
    // Collects the text of every heading cell, in page order; the next search starts one character
    // past the last match.
    std::vector<std::string> found;
    const std::string open = "<td colspan=\"2\">";
    for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        size_t start = at + open.size();
        found.push_back(page.substr(start, page.find("</td>", start) - start));
    }
    return found;
}

// The process-wide set lists its groups in a fixed order; the fixed groups have fixed counters,
// and hosts starts empty.
TEST_F(StatsTest, ProcessWideSetHasItsGroupsInOrder)
{
    std::string page = page_of(globalstats);
    EXPECT_EQ(join(headings(page)), "system,requests,network,DNS cache,cache,cache refresh,"
                                    "connection pool,hosts,mimes,users,ip addresses");
    struct {
        const char *group;
        const char *names;
    } fixed[] = {
        {"system", "user time,system time,memory resident,memory size,memory shared,"
                   "minor pagefaults,major pagefaults"},
        {"requests", "HTTP requests,FTP requests,CONNECT requests"},
        {"network", "successful connections,failed connections,DNS failures,bytes in,bytes out"},
        {"DNS cache", "hit,miss"},
        {"cache", "hit,miss"},
        {"cache refresh", "hit,miss"},
        {"connection pool", "hit,miss"},
        {"hosts", ""},
    };
    for (const auto &group : fixed)
        EXPECT_EQ(join(globalstats->Names(group.group)), group.names) << group.group;
    /* The process's own figures: it has memory and has touched pages. */
    EXPECT_GT(globalstats->Value("system", "memory resident"), 0u);
    EXPECT_GE(globalstats->Value("system", "memory size"),
              globalstats->Value("system", "memory resident"));
    EXPECT_GT(globalstats->Value("system", "minor pagefaults"), 0u);
    EXPECT_NE(page.find("<td>user time</td><td>"), std::string::npos);
    // The user time row must carry text, not an empty cell.
    EXPECT_EQ(page.find("<td>user time</td><td></td>"), std::string::npos) << page;
}

// A rule's set has only the five groups a rule can count; it has no system, network, users or ip
// addresses groups.
TEST(Stats, RuleSetHasItsGroupsInOrder)
{
    Stats *stats = userstats_init();
    EXPECT_EQ(join(headings(page_of(stats))), "requests,cache,cache refresh,hosts,mimes");
    EXPECT_EQ(join(stats->Names("requests")), "HTTP requests,FTP requests,CONNECT requests");
    // Only its creator owns it so far.
    EXPECT_EQ(stats->Count(), 1u);
    atom_release(stats);
}

/*---------------------------------------------------------- counting ---*/
struct CountCase {
    // count is the statincr_* function under test, and group/counter is the cell it should move.
    const char *what;
    void (*count)(CONNECTION_T *);
    const char *group;
    const char *counter;
    // False for client addresses and users: the rule set has no such groups, so only the
    // process-wide set counts them.
    bool is_in_rule_set;
};

// clang-format off
static const CountCase count_cases[] = {
    {"HTTP request", statincr_httprequests, "requests", "HTTP requests", true},
    {"FTP request", statincr_ftprequests, "requests", "FTP requests", true},
    {"CONNECT request", statincr_connectrequests, "requests", "CONNECT requests", true},
    {"cache hit", statincr_cachehit, "cache", "hit", true},
    {"cache miss", statincr_cachemiss, "cache", "miss", true},
    {"refresh hit", statincr_cacherefreshhit, "cache refresh", "hit", true},
    {"refresh miss", statincr_cacherefreshmiss, "cache refresh", "miss", true},
    {"host", statincr_hosts, "hosts", "www.example.com", true},
    {"content type", statincr_mimes, "mimes", "text/html; charset=utf-8", true},
    {"client address", statincr_ipaddresses, "ip addresses", "10.0.0.5", false},
    {"user", statincr_users, "users", "alice@10.0.0.5", false},
};
// clang-format on

TEST_F(StatsTest, RequestIsCountedInBothSets)
{
    for (const CountCase &c : count_cases) {
        SCOPED_TRACE(c.what);
        // Starts the process-wide set again for every case, so each case's counts start from zero.
        globalstats_init();
        Stats *rule = userstats_init();
        CONNECTION_T *conn = conn_new("www.example.com", "text/html; charset=utf-8");
        // The connection now carries the rule's set; counting functions update it as well as the
        // process-wide set.
        stats_rule_take(conn, rule);

        // Counting twice shows that both the counter and the group total move by one each time.
        c.count(conn);
        c.count(conn);
        EXPECT_EQ(globalstats->Value(c.group, c.counter), 2u);
        EXPECT_EQ(globalstats->Total(c.group), 2u);
        EXPECT_EQ(rule->Value(c.group, c.counter), c.is_in_rule_set ? 2u : 0u);
        EXPECT_EQ(rule->Total(c.group), c.is_in_rule_set ? 2u : 0u);

        /* A request no rule admitted is counted process-wide only. */
        stats_rule_take(conn, nullptr);
        c.count(conn);
        EXPECT_EQ(globalstats->Value(c.group, c.counter), 3u);
        EXPECT_EQ(rule->Value(c.group, c.counter), c.is_in_rule_set ? 2u : 0u);
        // conn_free drops the connection's reference to the rule set, and atom_release drops the
        // test's.
        conn_free(conn);
        atom_release(rule);
    }
}

// statdecr_cachehit takes a hit back in both sets, and the group total follows: 2 - 1 leaves 1.
TEST_F(StatsTest, CacheHitTakenBackInBothSets)
{
    Stats *rule = userstats_init();
    CONNECTION_T *conn = conn_new("www.example.com", nullptr);
    stats_rule_take(conn, rule);
    statincr_cachehit(conn);
    statincr_cachehit(conn);
    statdecr_cachehit(conn);
    EXPECT_EQ(globalstats->Value("cache", "hit"), 1u);
    EXPECT_EQ(rule->Value("cache", "hit"), 1u);
    EXPECT_EQ(globalstats->Total("cache"), 1u);
    conn_free(conn);
    atom_release(rule);
}

TEST_F(StatsTest, NothingToCountIsNotCounted)
{
    /* No host, no response, no address, no user. */
    CONNECTION_T *conn = conn_new(nullptr, nullptr, nullptr);
    // The address is emptied too, so every one of the four counters has an empty key.
    conn->ip.clear();
    statincr_hosts(conn);
    statincr_mimes(conn);
    statincr_ipaddresses(conn);
    statincr_users(conn);
    // Empty keys are never tallied: no counter is created and no total moves.
    for (const char *group : {"hosts", "mimes", "ip addresses", "users"}) {
        EXPECT_EQ(globalstats->Names(group).size(), 0u) << group;
        EXPECT_EQ(globalstats->Total(group), 0u) << group;
    }
    conn_free(conn);
}

// Plain TEST, so no process-wide set exists; counting, stats_global and the stats page must all
// cope with that, and the page writes nothing.
TEST(Stats, WithoutTheProcessWideSetNothingBreaks)
{
    ASSERT_EQ(globalstats, nullptr);
    CONNECTION_T *conn = conn_new("www.example.com", "text/html");
    statincr_httprequests(conn);
    statincr_hosts(conn);
    statincr_users(conn);
    stats_global(STATQ_POOL_HIT);
    Filebuf page;
    CGIMap form;
    // With no set to show, the stats page leaves the buffer empty.
    interface_page_stats(&page, form, conn);
    EXPECT_EQ(page.size, 0u);
    conn_free(conn);
}

/*------------------------------------------------------------- pages ---*/
TEST_F(StatsTest, PagesShowTheirSets)
{
    // The host is counted once in both sets while the rule is held; each case then attaches its
    // own set (or none) before rendering its page.
    Stats *rule = userstats_init();
    CONNECTION_T *conn = conn_new("rule-host.example", nullptr);
    CGIMap form;

    struct {
        const char *what;
        Stats *held;
        void (*page)(Filebuf *, CGIMap &, CONNECTION_T *);
        std::vector<std::string> want;
        std::vector<std::string> unwanted;
    } cases[] = {
        {"/stats shows the process-wide set",
         rule,
         interface_page_stats,
         {"<td colspan=\"2\">ip addresses</td>", "<td>rule-host.example</td><td>1 (100%)</td>"},
         {}},
        {"/userstats shows the admitting rule's set",
         rule,
         interface_page_userstats,
         {"<td colspan=\"2\">mimes</td>", "<td>rule-host.example</td><td>1 (100%)</td>"},
         {"<td colspan=\"2\">users</td>", "<td colspan=\"2\">system</td>"}},
        {"/userstats without a rule",
         nullptr,
         interface_page_userstats,
         {"No access rule admitted this request"},
         {"<table"}},
    };
    // Attaching the rule set first makes the host count reach both sets.
    stats_rule_take(conn, rule);
    statincr_hosts(conn);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Attaching the same set again adds no reference; null detaches it.
        stats_rule_take(conn, c.held);
        Filebuf page;
        c.page(&page, form, conn);
        std::string text(page.data != nullptr ? page.data : "", page.size);
        for (const std::string &want : c.want)
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
        for (const std::string &unwanted : c.unwanted)
            EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n" << text;
    }
    conn_free(conn);
    atom_release(rule);
}

/*------------------------------------------------------- references ---*/
TEST(Stats, RuleSetLivesWhileRequestsHoldIt)
{
    // The creator is the first owner; each connection that takes the set adds one, so two
    // connections bring the count to 3.
    Stats *old_rule = userstats_init();
    CONNECTION_T *first = conn_new("a.example", nullptr);
    CONNECTION_T *second = conn_new("b.example", nullptr);

    stats_rule_take(first, old_rule);
    stats_rule_take(second, old_rule);
    EXPECT_EQ(old_rule->Count(), 3u);
    stats_rule_take(first, old_rule); /* the same set again: no second reference */
    EXPECT_EQ(old_rule->Count(), 3u);

    /* The rules are rebuilt: the old rule lets go, its requests still count. */
    Stats *new_rule = userstats_init();
    EXPECT_EQ(old_rule->Count(), 3u);
    // The rule's own reference is dropped; the two connections keep the set alive, and their
    // counts still reach it.
    atom_release(old_rule);
    EXPECT_EQ(old_rule->Count(), 2u);
    statincr_hosts(first);
    EXPECT_EQ(old_rule->Value("hosts", "a.example"), 1u);

    /* The next request is admitted by the new rule: fresh, empty counters. */
    stats_rule_take(first, new_rule);
    EXPECT_EQ(old_rule->Count(), 1u);
    EXPECT_EQ(new_rule->Count(), 2u);
    EXPECT_EQ(new_rule->Total("hosts"), 0u);
    statincr_hosts(first);
    EXPECT_EQ(new_rule->Value("hosts", "a.example"), 1u);

    /* Closing the last connection that held the old set destroys it (ASan
     * reports it if it leaks or is freed twice). */
    conn_free(second);
    EXPECT_EQ(first->rule_stats, new_rule);
    conn_free(first);
    EXPECT_EQ(new_rule->Count(), 1u);
    atom_release(new_rule);
}

// want_last is what Delete returns: true only when the count reaches 0.
struct AtomStep {
    char op; /* '+' New(), '-' Delete() */
    bool want_last;
    unsigned want_count;
};

TEST(Atom, CountsItsOwners)
{
    // Every case starts from the single owner a new Atom has; e.g. the first case's one Delete
    // takes 1 to 0 and reports the last owner gone.
    const std::vector<std::vector<AtomStep>> cases = {
        {{'-', true, 0}},
        {{'+', false, 2}, {'-', false, 1}, {'-', true, 0}},
        {{'+', false, 2},
         {'+', false, 3},
         {'-', false, 2},
         {'+', false, 3},
         {'-', false, 2},
         {'-', false, 1},
         {'-', true, 0}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        Atom *atom = new Atom();
        EXPECT_EQ(atom->Count(), 1u);
        for (const AtomStep &step : cases[i]) {
            if (step.op == '+') {
                atom->New();
            } else {
                EXPECT_EQ(atom->Delete(), step.want_last);
            }
            EXPECT_EQ(atom->Count(), step.want_count);
        }
        // Destroying an Atom is allowed only once its count is 0.
        delete atom; /* count 0: allowed */
    }
    // Releasing null must do nothing.
    atom_release(nullptr);
}

// Destroying an Atom that still has an owner must stop the process with an assertion naming ~Atom,
// written to the log that exit_log returns.
TEST(AtomDeathTest, DestroyingAStillOwnedAtomStops)
{
    test_util::TempDir dir;
    ASSERT_TRUE(dir.make("PELMORA_STATS_TEST_DIR"));
    // New then Delete takes the count 1 to 2 and back to 1, so the delete happens while one owner
    // remains.
    std::string log = test_util::exit_log(dir.file("atom.log"), 1, [] {
        Atom *atom = new Atom();
        atom->New();
        atom->Delete();
        delete atom; /* one owner left */
    });
    EXPECT_NE(log.find("System Unstable: Please Restart"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("ASSERTION: src/atom:\\d+ in function ~Atom")))
        << log;
}

/*------------------------------------------------------------ events ---*/
HOSTENT *
resolve_test_names(const char *name)
{
    /* Names under ".ok.test" are the loopback address; others do not exist. */
    size_t len = strlen(name);
    // Requiring len > 8 means the bare suffix does not match, but "stats.ok.test" does.
    if (len > 8 && strcmp(name + len - 8, ".ok.test") == 0)
        return dns_resolve("127.0.0.1");
    // Null is treated as a failed lookup, which net_connect reports as -3.
    return nullptr;
}

/* The change of every figure an event may move. */
struct Figures {
    // Process-wide counters an event may move.
    uint64_t ok, failed, dns_failures, bytes_in, bytes_out, dns_hit, dns_miss, pool_hit, pool_miss;
    // The matching performance-log counters; the pool has a hit figure here but no miss figure.
    uint64_t perf_new, perf_fail, perf_in, perf_out, perf_dns_hit, perf_dns_miss, perf_dns_fail,
        perf_pool_hit;

    // Snapshot of every figure; a case's effect is the difference between two snapshots.
    static Figures now()
    {
        Figures f;
        f.ok = globalstats->Value("network", "successful connections");
        f.failed = globalstats->Value("network", "failed connections");
        f.dns_failures = globalstats->Value("network", "DNS failures");
        f.bytes_in = globalstats->Value("network", "bytes in");
        f.bytes_out = globalstats->Value("network", "bytes out");
        f.dns_hit = globalstats->Value("DNS cache", "hit");
        f.dns_miss = globalstats->Value("DNS cache", "miss");
        f.pool_hit = globalstats->Value("connection pool", "hit");
        f.pool_miss = globalstats->Value("connection pool", "miss");
        f.perf_new = performance_log.get_new_connection();
        f.perf_fail = performance_log.get_connection_fail();
        f.perf_in = performance_log.get_bytes_in();
        f.perf_out = performance_log.get_bytes_out();
        f.perf_dns_hit = performance_log.get_dns_hit();
        f.perf_dns_miss = performance_log.get_dns_miss();
        f.perf_dns_fail = performance_log.get_dns_fail();
        f.perf_pool_hit = performance_log.get_connection_pool_hit();
        return f;
    }
    // Field-wise difference in declaration order; these are unsigned, so a figure that went down
    // would wrap to a huge value and fail the comparison.
    Figures minus(const Figures &o) const
    {
        return Figures{ok - o.ok,
                       failed - o.failed,
                       dns_failures - o.dns_failures,
                       bytes_in - o.bytes_in,
                       bytes_out - o.bytes_out,
                       dns_hit - o.dns_hit,
                       dns_miss - o.dns_miss,
                       pool_hit - o.pool_hit,
                       pool_miss - o.pool_miss,
                       perf_new - o.perf_new,
                       perf_fail - o.perf_fail,
                       perf_in - o.perf_in,
                       perf_out - o.perf_out,
                       perf_dns_hit - o.perf_dns_hit,
                       perf_dns_miss - o.perf_dns_miss,
                       perf_dns_fail - o.perf_dns_fail,
                       perf_pool_hit - o.perf_pool_hit};
    }
};

bool
operator==(const Figures &a, const Figures &b)
{
    // Byte comparison works because every field is uint64_t, so the struct has no padding; a field
    // of another type could add padding and break this.
    return memcmp(&a, &b, sizeof(Figures)) == 0;
}

std::ostream &
operator<<(std::ostream &out, const Figures &f)
{
    // Lets gtest print both Figures in a failure message.
    return out << "ok=" << f.ok << " failed=" << f.failed << " dns_failures=" << f.dns_failures
               << " in=" << f.bytes_in << " out=" << f.bytes_out << " dns_hit=" << f.dns_hit
               << " dns_miss=" << f.dns_miss << " pool_hit=" << f.pool_hit
               << " pool_miss=" << f.pool_miss << " perf_new=" << f.perf_new
               << " perf_fail=" << f.perf_fail << " perf_in=" << f.perf_in
               << " perf_out=" << f.perf_out << " perf_dns_hit=" << f.perf_dns_hit
               << " perf_dns_miss=" << f.perf_dns_miss << " perf_dns_fail=" << f.perf_dns_fail
               << " perf_pool_hit=" << f.perf_pool_hit;
}

ServerPoolLimits
roomy_pool()
{
    // Limits handed to the pool, large enough that each Add in these tests succeeds (returns 1).
    return ServerPoolLimits{8, 30};
}

struct EventCase {
    const char *what;
    std::function<void()> event;
    // Values in the order Figures declares its fields.
    Figures want; /* changes */
};

TEST_F(StatsTest, EventsReachTheCountersAndThePerformanceLog)
{
    int port = 0;
    int listener = test_peer::listen_local(&port);
    ASSERT_GE(listener, 0);
    int dead = 0;
    // Opening and closing a listener leaves a port where a connection is refused.
    close(test_peer::listen_local(&dead)); /* nothing listens there any more */
    // Lookups go through resolve_test_names, so results do not depend on the machine's DNS.
    dns_resolver_set(resolve_test_names);
    // Cleaning as of a far-future time empties the DNS cache, so the first lookup of stats.ok.test
    // below is a miss.
    dnscache_clean_at(LLONG_MAX / 2);
    ServerPool pool(roomy_pool);

    // Numeric addresses move no DNS cache figure; a refused connection (-2) and an invalid port
    // (-1) each count one failed connection; a name that does not resolve (-3) also counts a DNS
    // failure, but not a cache miss.
    const std::vector<EventCase> cases = {
        {"a connection made",
         [&] {
             int fd = net_connect("127.0.0.1", port, 5);
             EXPECT_GE(fd, 0);
             close(fd);
         },
         Figures{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"a connection refused",
         [&] { EXPECT_EQ(net_connect("127.0.0.1", dead, 5), -2); },
         Figures{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"an invalid port", [&] { EXPECT_EQ(net_connect("127.0.0.1", 0, 5), -1); },
         Figures{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"a name that does not resolve",
         [&] { EXPECT_EQ(net_connect("nowhere.fail.test", port, 5), -3); },
         Figures{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
        {"a name resolved, then taken from the DNS cache",
         [&] {
             // The first connect resolves and caches the name (a miss), the second takes it from
             // the cache (a hit): two connections, one of each.
             for (int i = 0; i < 2; i++) {
                 int fd = net_connect("stats.ok.test", port, 5);
                 EXPECT_GE(fd, 0);
                 close(fd);
             }
         },
         Figures{2, 0, 0, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0}},
        {"cached again", [&] { hostent_free(net_dns("stats.ok.test")); },
         Figures{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"a socket's bytes when it is destroyed",
         [&] {
             int fds[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
             Socket *sock = new Socket(fds[0]);
             EXPECT_EQ(sock->Write("0123456789", 10), 10);
             // Flushing before the read sends the 10 bytes, so they are counted when the socket is
             // destroyed.
             sock->Flush();
             EXPECT_TRUE(test_peer::write_all(fds[1], "abc"));
             char got[3];
             EXPECT_EQ(sock->Read(got, 3, 5), 3);
             // Bytes reach the counters only when the socket is destroyed: 3 in, 10 out.
             delete sock;
             close(fds[1]);
         },
         Figures{0, 0, 0, 3, 10, 0, 0, 0, 0, 0, 0, 3, 10, 0, 0, 0, 0}},
        {"a socket that moved nothing", [&] { delete new Socket(-1); },
         Figures{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"an upstream pool miss",
         [&] { EXPECT_EQ(pool.Find("http", "pooled.example", 80, "", "", -1), nullptr); },
         Figures{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"an upstream pool hit",
         [&] {
             int fds[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
             // Add takes the socket; Find hands it back to the caller, who deletes it, which moves
             // no bytes.
             ASSERT_EQ(pool.Add(new Socket(fds[0]), "http", "pooled.example", 80, "", "", -1), 1);
             Socket *found = pool.Find("http", "pooled.example", 80, "", "", -1);
             EXPECT_NE(found, nullptr);
             delete found;
             close(fds[1]);
         },
         Figures{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.what);
        Figures before = Figures::now();
        c.event();
        // Compares only the change, so whatever earlier cases counted does not matter.
        EXPECT_EQ(Figures::now().minus(before), c.want);
    }
    // The test resolver is removed and the cache emptied, so stats.ok.test does not linger for
    // later tests.
    dns_resolver_set(nullptr);
    dnscache_clean_at(LLONG_MAX / 2);
    close(listener);
}

TEST(StatsPerformance, PoolsAndClosesReportToThePerformanceLog)
{
    // Plain TEST: the pool and close reports must work without a process-wide set.
    ServerPool pool(roomy_pool);
    int fds[2][2];
    for (auto &pair : fds) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(pool.Add(new Socket(pair[0]), "http", "size.example", 80, "", "", -1), 1);
    }
    /* The trimming pass reports the entries it found; nothing has expired. */
    performance_log.set_connection_pool_size(99);
    pool.CleanAt(false, time(nullptr));
    EXPECT_EQ(performance_log.get_connection_pool_size(), 2u);
    // A pass with true empties the pool, as the report of 0 from the next ordinary pass shows.
    pool.CleanAt(true, time(nullptr));
    pool.CleanAt(false, time(nullptr));
    EXPECT_EQ(performance_log.get_connection_pool_size(), 0u);
    for (auto &pair : fds)
        close(pair[1]);

    /* A closed client connection counts, even a record that is not there. */
    uint64_t closed = performance_log.get_connections_closed();
    // A null connection still counts as closed, as does the new connection below: two closes in
    // all.
    net_close(nullptr);
    CONNECTION_T *conn = connection_new();
    net_close(conn);
    EXPECT_EQ(performance_log.get_connections_closed(), closed + 2);
}
