/*
 * limit_test.cpp - the limits: the request count that refuses the request
 * after the last allowed one, the time window that refuses every request,
 * the allowances left by download and upload quotas, the rate group given
 * to the client socket, which rules apply (switch, bypass bit, profiles,
 * disabled rules), which finished requests count (answers from the cache,
 * the no-count option) and the counters cleared once the window is over.
 */
#include "limit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "blocks.h"
#include "connection.h"
#include "header.h"
#include "logged_test.h"
#include "mem.h"
#include "socket.h"

namespace
{

// Every test and helper reaches the limit section through this call, which hands limit_section to
// test_util::section_build and returns the result.
LimitSection *
section()
{
    return test_util::section_build(limit_section);
}

// One mebibyte in bytes; quotas in the tables are multiples of it, and the expected DOWNLOADLIMIT
// strings are those byte counts in decimal, for example 8192 * MB gives "8589934592".
constexpr uint64_t MB = 1048576;

/* One rule as the editor would store it; the hours range is active when
 * its first value is not -1. */
struct Rule {
    // The first five fields keep this order because the tables set them by position: {0, 0, 3} is
    // a three-request limit and {0, 0, 0, 5000} a rate of 5000.
    uint64_t download = 0;
    uint64_t upload = 0;
    unsigned max_requests = 0;
    uint64_t rate = 0;
    int options = 0;
    bool block = false;
    int first_hour = -1, last_hour = -1;
    const char *profiles = "";
    bool enabled = true;
    const char *template_name = "";
};

// Stores <rules> with the section switch <enabled> through section_rules_set; the lambda copies
// each Rule into the rule's field vector: 4 the block bit, 5 the template name, 9 the hours range,
// 11 to 14 download, upload, request count and rate, 15 always 1, and 16 the options.
void
section_set(bool enabled, const std::vector<Rule> &rules)
{
    test_util::section_rules_set(section(), enabled, rules, 3, [](FieldVector &f, const Rule &r) {
        f[4].number = r.block;
        f[5].text = r.template_name;
        // Fields 6 to 10 start inactive on every rule, so only the hours range set just below can
        // be active.
        for (int i = 6; i <= 10; i++)
            f[i].active = false;
        if (r.first_hour != -1) {
            f[9].active = true;
            f[9].number = r.first_hour;
            f[9].number2 = r.last_hour;
        }
        f[11].long_number = r.download;
        f[12].long_number = r.upload;
        f[13].unsigned_number = r.max_requests;
        f[14].long_number = r.rate;
        f[15].number = 1;
        f[16].number = r.options;
    });
}

// Every field except hour and minute is fixed, so all times built here fall on one and the same
// day and compare by hour and minute alone.
struct tm
at(int hour, int minute)
{
    struct tm when = {};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 13;
    when.tm_wday = 0;
    when.tm_hour = hour;
    when.tm_min = minute;
    return when;
}

class LimitTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        conn = test_util::conn_new("10.0.0.1");
        // The socket has no real descriptor; it is there so check_and_block can attach a write
        // group, which AllowancesAndRates reads back through WriteGroup().
        conn->client = new Socket(-1);
        const char text[] = "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n";
        // The parse must succeed, since check_and_block and update work on conn->request.
        conn->request = http_header_parse_request(text, strlen(text), nullptr);
        ASSERT_NE(conn->request, nullptr);
    }
    void TearDown() override
    {
        // WhatCounts points cache at a stack int; clearing it before conn_free keeps that
        // placeholder away from the freeing code.
        conn->cache = nullptr;
        delete conn->client;
        conn->client = nullptr;
        test_util::conn_free(conn);
        section_set(false, {});
        LoggedTest::TearDown();
    }
    /* One finished request of <bytes> downloaded and uploaded at <now>. */
    void finish(uint64_t bytes, const struct tm &now)
    {
        // The same byte count goes into both directions, so one finish spends a download and an
        // upload quota alike; both are set back to 0 afterwards so the next check or finish starts
        // with no bytes.
        conn->bytes_received = bytes;
        conn->upload_size = bytes;
        section()->update(conn, &now);
        conn->bytes_received = 0;
        conn->upload_size = 0;
    }
    // Reads the request counter of rule <rule>; if counters rejects the index, the EXPECT_TRUE
    // fails and 0 comes back.
    uint64_t requests_of(size_t rule)
    {
        uint64_t down = 0, up = 0, requests = 0;
        EXPECT_TRUE(section()->counters(rule, &down, &up, &requests));
        return requests;
    }

    CONNECTION_T *conn = nullptr;
    // 12:30 lies inside the 12 to 13 window of TimeWindowRefusesEveryRequest and outside the 8 to
    // 9 and 10 to 11 windows used elsewhere.
    const struct tm noon = at(12, 30);
};

TEST_F(LimitTest, RequestCountRefusesAfterTheLast)
{
    // With a limit of 3, each loop round checks and then finishes a request, so the counter
    // reaches 3 after the first loop and every later check is refused.
    section_set(true, {{0, 0, 3}});
    const uint64_t blocks = blocks_count(BLOCKS_LIMITS);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(section()->check_and_block(conn, &noon), 0) << i;
        finish(100, noon);
    }
    EXPECT_EQ(blocks_count(BLOCKS_LIMITS), blocks);
    // Each refused check adds one to BLOCKS_LIMITS, so two refusals leave the count at blocks + 2;
    // the allowed ones added nothing.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(section()->check_and_block(conn, &noon), 1) << i;
        finish(0, noon);
    }
    EXPECT_EQ(blocks_count(BLOCKS_LIMITS), blocks + 2);
    EXPECT_EQ(conn->variables["FILTER"], "User Limits");
    EXPECT_EQ(conn->variables["REASON"], "Max Requests");
    EXPECT_EQ(conn->variables["LIMIT_TYPE"], "Max Requests");
    EXPECT_EQ(conn->log.filter_name, "limit-section");
    EXPECT_EQ(conn->log.reason, "max-requests restrictions");
    EXPECT_EQ(conn->log.status, 403);
    EXPECT_EQ(conn->log.peer_host, "pelmora");

    /* A configuration change starts the counters again. */
    section_set(true, {{0, 0, 3}});
    EXPECT_EQ(section()->check_and_block(conn, &noon), 0);
}

// A rule with the block bit and hours 12 to 13 refuses the 12:30 request outright; at 14:00 the
// same rule no longer applies and the request passes.
TEST_F(LimitTest, TimeWindowRefusesEveryRequest)
{
    Rule lunch;
    lunch.block = true;
    lunch.first_hour = 12;
    lunch.last_hour = 13;
    section_set(true, {lunch});
    EXPECT_EQ(section()->check_and_block(conn, &noon), 1);
    EXPECT_EQ(conn->variables["FILTER"], "User Limits");
    EXPECT_EQ(conn->variables["LIMIT_TYPE"], "Time Limits");
    EXPECT_EQ(conn->log.reason, "time limit restrictions");
    EXPECT_NE(log_text().find("blocked: time limit restrictions"), std::string::npos);

    const struct tm later = at(14, 0);
    EXPECT_EQ(section()->check_and_block(conn, &later), 0);
}

// Each case sets a section, optionally finishes one request, then checks what check_and_block gave
// the connection.
struct AllowanceCase {
    const char *what;
    std::vector<Rule> rules;
    uint64_t downloaded; /* one finished request of this many bytes first (0: none) */
    // -1 when no download quota applies; otherwise the quota minus what was finished, never below
    // 0 and capped at INT_MAX. For example a quota of MB with 600000 downloaded leaves 448576, and
    // MB + 5 downloaded leaves 0.
    int download_allowance;
    int upload_allowance;
    const char *download_variable; /* "" not set */
    long long rate;                /* of the client's write group; -1 none */
    // Whether check_and_block sets CONN_FL_LIMITED, which only the LIMIT_OPT_CACHED case expects.
    bool is_limited = false;
    unsigned bypass = 0;
    const char *profiles = "";
    bool enabled = true;
};

// DOWNLOADLIMIT holds the smallest quota itself, not what is left: "the quota left" expects
// "1048576" beside an allowance of 448576. The upload case sees 3000 because finish counted 2000
// uploaded bytes against 5000. A rate of 0 still makes a group, a nonzero rate replaces it, and a
// rate beyond 32 bits never wins over 5000.
const std::vector<AllowanceCase> allowance_cases = {
    {"no rule", {}, 0, -1, -1, "", -1},
    {"the smaller quota wins", {{10 * MB}, {MB}}, 0, MB, -1, "1048576", 0},
    {"the smaller quota wins, either order", {{MB}, {10 * MB}}, 0, MB, -1, "1048576", 0},
    {"the quota left", {{MB}}, 600000, MB - 600000, -1, "1048576", 0},
    {"a spent quota", {{MB}}, MB + 5, 0, -1, "1048576", 0},
    {"an upload quota", {{0, 5000}}, 2000, -1, 3000, "", 0},
    {"a quota beyond an int", {{8192 * MB}}, 0, INT_MAX, -1, "8589934592", 0},
    {"the smaller rate wins", {{0, 0, 0, 20000}, {0, 0, 0, 5000}}, 0, -1, -1, "", 5000},
    {"the smaller rate wins, either order", {{0, 0, 0, 5000}, {0, 0, 0, 20000}}, 0, -1, -1, "",
     5000},
    {"a rate of 0 still paces", {{0, 0, 0, 0}}, 0, -1, -1, "", 0},
    {"a later rate replaces 0", {{0, 0, 0, 0}, {0, 0, 0, 5000}}, 0, -1, -1, "", 5000},
    {"a rate above 32 bits replaces none", {{0, 0, 0, 5000}, {0, 0, 0, 1ULL << 33}}, 0, -1, -1,
     "", 5000},
    {"a shared group", {{0, 0, 0, 7000, LIMIT_OPT_SHARED_RATE}}, 0, -1, -1, "", 7000},
    {"answers from the cache limited too", {{MB, 0, 0, 0, LIMIT_OPT_CACHED}}, 0, MB, -1, "1048576",
     0, true},
    {"the section off", {{MB}}, 0, -1, -1, "", -1, false, 0, "", false},
    {"the bypass bit", {{MB}}, 0, -1, -1, "", -1, false, CONN_BYPASS_LIMITS},
    {"a disabled rule", {{MB, 0, 0, 0, 0, false, -1, -1, "", false}}, 0, -1, -1, "", -1},
    {"a profile the request lacks", {{MB, 0, 0, 0, 0, false, -1, -1, "kids"}}, 0, -1, -1, "", -1},
    {"a profile the request has", {{MB, 0, 0, 0, 0, false, -1, -1, "kids"}}, 0, MB, -1, "1048576",
     0, false, 0, "kids"},
    {"outside the window", {{MB, 0, 0, 0, 0, false, 8, 9}}, 0, -1, -1, "", -1},
};

// The cases share one connection and its socket; bypass, profiles and variables are reset per case
// but the write group and flags are not, so each case also checks that check_and_block replaces or
// drops what the case before it left.
TEST_F(LimitTest, AllowancesAndRates)
{
    for (const AllowanceCase &c : allowance_cases) {
        section_set(c.enabled, c.rules);
        conn->bypass = c.bypass;
        conn->profiles.clear();
        conn->profiles.parse(c.profiles, ',');
        conn->variables.clear();
        // Every case stores its rules afresh, so only this finish has been counted when the check
        // runs.
        if (c.downloaded != 0)
            finish(c.downloaded, noon);
        ASSERT_EQ(section()->check_and_block(conn, &noon), 0) << c.what;
        EXPECT_EQ(conn->download_allowance, c.download_allowance) << c.what;
        EXPECT_EQ(conn->upload_allowance, c.upload_allowance) << c.what;
        EXPECT_EQ(conn->variables["DOWNLOADLIMIT"], c.download_variable) << c.what;
        const LimitGroup *group = conn->client->WriteGroup();
        // A missing write group reads as -1 so it can be compared with the table's rate column.
        EXPECT_EQ(group == nullptr ? -1LL : static_cast<long long>(group->rate), c.rate) << c.what;
        EXPECT_EQ((conn->flags & CONN_FL_LIMITED) != 0, c.is_limited) << c.what;
    }
    /* Nothing of the last request stays for the next one. */
    section_set(true, {});
    // CONN_FL_LIMITED is set by hand so the check must be seen to clear it when no rule applies.
    conn->flags |= CONN_FL_LIMITED;
    EXPECT_EQ(section()->check_and_block(conn, &noon), 0);
    EXPECT_EQ(conn->client->WriteGroup(), nullptr);
    EXPECT_EQ(conn->flags & CONN_FL_LIMITED, 0u);
}

TEST_F(LimitTest, RateLineOnlyForARate)
{
    // Even a rule with no quota and a zero rate logs the download limit line, but the rate line
    // appears only once a nonzero rate is stored.
    section_set(true, {{0, 0, 0, 0}});
    section()->check_and_block(conn, &noon);
    EXPECT_NE(log_text().find("transfer download limit: 4294967295"), std::string::npos);
    EXPECT_EQ(log_text().find("transfer download rate"), std::string::npos);
    section_set(true, {{0, 0, 0, 5000}});
    section()->check_and_block(conn, &noon);
    EXPECT_NE(log_text().find("transfer download rate: 5000"), std::string::npos);
}

/* What counts against a download quota: (cached, storing, option) */
struct CountCase {
    bool from_cache;
    bool storing;
    int options;
    uint64_t downloaded;
};
// A finish counts its bytes unless the answer came from the cache: a cached answer counts only
// while it is being stored or with LIMIT_OPT_CACHED, and LIMIT_OPT_NOCOUNT keeps both the bytes
// and the request out of the counters.
const CountCase count_cases[] = {
    {false, false, 0, 1000},
    {true, false, 0, 0},
    {true, true, 0, 1000},
    {true, false, LIMIT_OPT_CACHED, 1000},
    {false, false, LIMIT_OPT_NOCOUNT, 0},
};

TEST_F(LimitTest, WhatCounts)
{
    int placeholder = 0; /* stands for a cache object: only its presence matters */
    for (const CountCase &c : count_cases) {
        // Storing the rules anew restarts the counters, so each case reads the effect of its one
        // finish of 1000 bytes.
        section_set(true, {{MB, 0, 10, 0, c.options}});
        conn->cache = c.from_cache ? reinterpret_cast<CACHEMAP *>(&placeholder) : nullptr;
        // Flags are replaced, not or-ed, so CONN_FL_STORING from one case does not reach the next.
        conn->flags = c.storing ? CONN_FL_STORING : 0;
        finish(1000, noon);
        uint64_t down = 0, up = 0, requests = 0;
        ASSERT_TRUE(section()->counters(0, &down, &up, &requests));
        EXPECT_EQ(down, c.downloaded) << c.from_cache << c.storing << c.options;
        // Only LIMIT_OPT_NOCOUNT keeps the request out of the count; a cached answer still counts
        // as a request even when its bytes do not.
        EXPECT_EQ(requests, c.options == LIMIT_OPT_NOCOUNT ? 0u : 1u);
        /* no upload limit: the upload counter never grows */
        EXPECT_EQ(up, 0u);
    }
    conn->cache = nullptr;
}

TEST_F(LimitTest, CountersClearedOnceTheWindowIsOver)
{
    Rule morning;
    morning.max_requests = 100;
    morning.first_hour = 10;
    morning.last_hour = 11;
    // Rule 0 has a 10 to 11 window and rule 1 none; both count the two finishes at 10:30.
    section_set(true, {morning, {0, 0, 100}});
    const struct tm in_window = at(10, 30);
    finish(0, in_window);
    finish(0, in_window);
    const struct tm still_in = at(11, 59);
    // At 11:59 the window is still running, so reset leaves rule 0 at 2; at 12:00 it is over and
    // rule 0 is cleared.
    section()->reset(&still_in);
    EXPECT_EQ(requests_of(0), 2u);
    const struct tm after = at(12, 0);
    section()->reset(&after);
    EXPECT_EQ(requests_of(0), 0u);
    /* a rule without a window is never cleared */
    EXPECT_EQ(requests_of(1), 2u);
    /* counting starts again in the next window */
    const struct tm next_day = at(10, 5);
    // The date fields are the same as before; only the time inside the window again matters for
    // counting to resume at 1.
    finish(0, next_day);
    EXPECT_EQ(requests_of(0), 1u);
}

// limits_reset reads the real clock, so the window is placed two hours after the current local
// hour, where the timer is certain to find it over; the modulo wraps an hour of 23 to 1.
TEST_F(LimitTest, TimerClearsCountersOutsideTheWindow)
{
    /* A window two hours from now: counted in it, cleared by the timer. */
    time_t clock = time(nullptr);
    struct tm local = {};
    localtime_r(&clock, &local);
    Rule later;
    later.max_requests = 100;
    // Equal first and last hours make a window of one hour.
    later.first_hour = (local.tm_hour + 2) % 24;
    later.last_hour = later.first_hour;
    section_set(true, {later});
    // The finish is stamped inside the window by hand, so it counts even though the real clock is
    // outside it.
    const struct tm in_window = at(later.first_hour, 30);
    finish(0, in_window);
    ASSERT_EQ(requests_of(0), 1u);
    limits_reset(nullptr);
    EXPECT_EQ(requests_of(0), 0u);
}

} // namespace
