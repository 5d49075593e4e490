/*
 * profiles_test.cpp - profile rules: each condition alone, patterns that
 * wait for their header, rule order within one walk, additions that do not
 * repeat, removals of every occurrence, repeating and one-period time
 * windows, the log lines and the access-log field, and the profiles page.
 */
#include "profiles.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

/* Field positions of a profile rule, as the section file declares them. */
enum {
    // Position 1 has no name here, so no rule in these tests ever sets it.
    F_ENABLED = 0,
    F_LOG = 2,
    F_LDAP = 3,
    F_PROFILES = 4,
    F_PROTOCOL = 5,
    F_HOST = 6,
    F_FILE = 7,
    F_MIME = 8,
    F_PORTS = 9,
    F_URL_COMMANDS = 10,
    F_PROXY_HOST = 11,
    F_REQUEST_HEADER = 12,
    F_RESPONSE_HEADER = 13,
    F_MONTHS = 14,
    F_DAYS = 15,
    F_WEEKDAYS = 16,
    F_HOURS = 17,
    F_MINUTES = 18,
    F_RECURRING = 19,
    F_ADD = 20,
    F_REMOVE = 21,
};

/* A rule: the fields that differ from the defaults, by position, as text
 * ("true"/"false" for flags, "first,last" for ranges, which makes them
 * active). */
typedef std::vector<std::pair<int, const char *>> Rule;

// Builds the profile section once, on the first call, and hands the same object to every later
// call and every test. It is never deleted, so rules left in it by one test stay for the next
// unless they are replaced.
ProfileSection *
section()
{
    // A function-local static lambda runs exactly once, so the section file is read a single time
    // for the whole test run.
    static ProfileSection *built = [] {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        ProfileSection *s = new ProfileSection();
        // The section file stays loaded only while the ProfileSection is constructed and is freed
        // right after.
        sectionfile_free();
        return s;
    }();
    return built;
}

using test_util::field_set;

// Replaces every item of the first subsection with one item per Rule, in the given order, which is
// the order the walk follows. Fields a Rule does not name keep their defaults. An empty vector
// leaves the subsection with no rules at all.
void
rules_set(const std::vector<Rule> &rules)
{
    ProfileSection *s = section();
    s->write_lock();
    Subsection &sub = s->subsections.front();
    // Clearing first keeps the previous test's rules from being walked as well.
    sub.items.clear();
    for (const Rule &rule : rules) {
        sub.items.emplace_back(sub);
        for (const auto &f : rule)
            field_set(sub.items.back().fields[f.first], f.second);
    }
    // update() runs only after every field of every new item is written, and before the write lock
    // is released.
    s->update();
    s->unlock();
}

/* A request as the pipeline knows it at some point: header texts may be
 * NULL (not arrived yet). */
struct Request {
    // Each header pointer is either NULL or full header text ending in a blank line. It is parsed
    // as given.
    const char *request;  /* raw request header */
    const char *response; /* raw response header */
    // Comma-separated names. NULL leaves the connection's list empty.
    const char *profiles; /* the list before the walk */
    const char *ldap_groups;
};

// Only the parts of the Request that are not NULL are set on the connection, which is how a test
// stands for an earlier point in the pipeline. The caller releases the result with conn_free.
CONNECTION_T *
conn_new(const Request &r)
{
    CONNECTION_T *conn = connection_new();
    conn->ip = "192.0.2.7";
    if (r.request != nullptr) {
        // EXPECT rather than ASSERT, so a header that fails to parse is reported with its text
        // while the test goes on with a NULL header.
        conn->request = http_header_parse_request(r.request, strlen(r.request), nullptr);
        EXPECT_NE(conn->request, nullptr) << r.request;
    }
    if (r.response != nullptr) {
        conn->response = http_header_parse_response(r.response, strlen(r.response), nullptr);
        EXPECT_NE(conn->response, nullptr) << r.response;
    }
    if (r.profiles != nullptr)
        conn->profiles.parse(r.profiles, ',');
    if (r.ldap_groups != nullptr)
        conn->ldap_groups.parse(r.ldap_groups, ',');
    return conn;
}

using test_util::conn_free;

/* Monday 2024-03-11 10:00 local; tests change fields as they need. */
struct tm
tm_at(int mon, int mday, int wday, int hour, int min)
{
    // Zero-initialised, so seconds are 0. No call here derives the weekday from the date, so
    // callers pass a wday that agrees with the date themselves.
    struct tm t = {};
    // tm_year counts from 1900, so 124 is 2024. tm_mon counts from 0, so tm_at(2, ...) is March,
    // and tm_wday 1 is Monday.
    t.tm_year = 124;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

// The default port applies because the URL has none. The path is in mixed case and is followed by
// a query, and the request carries an X-Test line, which is what the file, port and header cases
// depend on.
const char GET[] = "GET http://www.example.com/Path/Index.html?q=1 HTTP/1.1\r\n"
                   "Host: www.example.com\r\nX-Test: yes\r\n\r\n";
// An explicit port of 8080, which falls inside 8000-8100 but is not 80.
const char GET_8080[] =
    "GET http://www.example.com:8080/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
// An ftp URL with no Host line. Its host does not end in example.com.
const char GET_FTP[] = "GET ftp://files.example.org/pub/a.txt HTTP/1.1\r\n\r\n";
// Content-Type carries a charset parameter, so "text/html" patterns must match only the start of
// the value. The Server line is what the response-header cases look for.
const char HTML[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Server: test-origin\r\nContent-Length: 0\r\n\r\n";
const char IMAGE[] = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 0\r\n\r\n";
const char NO_TYPE[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class ProfilesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        settings_.save(tmp_.file("system.log"));
        // Debug lines are switched on, so everything the walk logs reaches the temporary file that
        // log_text() reads.
        settings.logs.level = 0x7FFFFFF | LOG_DEBUG;
        settings.daemonize = 1;
        // Gives the proxy-host condition a name to test against: "^proxy\.example$" matches and
        // "^other$" does not.
        s_strncpy(settings.names.hostname, "proxy.example", sizeof(settings.names.hostname));
        // Builds the shared section before any test body sets rules.
        section();
    }
    void TearDown() override
    {
        // Because the section outlives each test, its rules are emptied here, along with the
        // hostname set in SetUp.
        rules_set({});
        settings.names.hostname[0] = '\0';
        settings_.restore();
    }
    std::string log_text()
    {
        return test_util::read_file(tmp_.file("system.log"));
    }

    /* The profile list after one walk over <rules> for <r> at <now>. */
    std::string walk(const std::vector<Rule> &rules, const Request &r, const struct tm &now)
    {
        // Runs exactly one walk on a fresh connection and returns the resulting list joined by
        // commas. An empty list gives "".
        rules_set(rules);
        CONNECTION_T *conn = conn_new(r);
        section()->profiles_update(conn, &now);
        std::string result = conn->profiles.join(",");
        conn_free(conn);
        return result;
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
};

} // namespace

/*------------------------------------------------------- conditions ---*/
struct ConditionCase {
    const char *what;
    // The test appends the "hit" addition itself, so a case lists only the fields it checks.
    Rule condition; /* besides adding "hit" */
    Request request;
    // Whether "hit" is in the list after one walk.
    bool want_hit;
};

// clang-format off
static const std::vector<ConditionCase> condition_cases = {
    {"no condition", {}, {GET, nullptr, nullptr, nullptr}, true},
    {"no condition, nothing known yet", {}, {nullptr, nullptr, nullptr, nullptr}, true},
    {"disabled", {{F_ENABLED, "false"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"LDAP group present", {{F_LDAP, "staff"}}, {GET, nullptr, nullptr, "users,staff"}, true},
    {"LDAP group absent", {{F_LDAP, "staff"}}, {GET, nullptr, nullptr, "users"}, false},
    {"LDAP group negated", {{F_LDAP, "!staff"}}, {GET, nullptr, nullptr, "users"}, true},
    {"profile present", {{F_PROFILES, "a"}}, {GET, nullptr, "a", nullptr}, true},
    {"profile absent", {{F_PROFILES, "a"}}, {GET, nullptr, "b", nullptr}, false},
    {"profile negated and present", {{F_PROFILES, "!a"}}, {GET, nullptr, "a", nullptr}, false},
    {"port in range", {{F_PORTS, "80,8000-8100"}}, {GET_8080, nullptr, nullptr, nullptr}, true},
    {"port outside", {{F_PORTS, "80"}}, {GET_8080, nullptr, nullptr, nullptr}, false},
    {"ports hold before the header", {{F_PORTS, "80"}}, {nullptr, nullptr, nullptr, nullptr}, true},
    {"mime before the response", {{F_MIME, "text/html"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"mime matches", {{F_MIME, "^text/html"}}, {GET, HTML, nullptr, nullptr}, true},
    {"mime ignores case", {{F_MIME, "TEXT/HTML"}}, {GET, HTML, nullptr, nullptr}, true},
    {"mime differs", {{F_MIME, "text/html"}}, {GET, IMAGE, nullptr, nullptr}, false},
    {"mime without Content-Type", {{F_MIME, "."}}, {GET, NO_TYPE, nullptr, nullptr}, false},
    {"request header line", {{F_REQUEST_HEADER, "X-Test: yes"}}, {GET, nullptr, nullptr, nullptr}, true},
    {"request header line absent", {{F_REQUEST_HEADER, "X-Other"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"request header not there yet", {{F_REQUEST_HEADER, "."}}, {nullptr, nullptr, nullptr, nullptr}, false},
    {"response header line", {{F_RESPONSE_HEADER, "Server: test-origin"}}, {GET, HTML, nullptr, nullptr}, true},
    {"response header not there yet", {{F_RESPONSE_HEADER, "Server"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"protocol", {{F_PROTOCOL, "^ftp$"}}, {GET_FTP, nullptr, nullptr, nullptr}, true},
    {"protocol differs", {{F_PROTOCOL, "^ftp$"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"host", {{F_HOST, "example\\.com$"}}, {GET, nullptr, nullptr, nullptr}, true},
    {"host differs", {{F_HOST, "example\\.com$"}}, {GET_FTP, nullptr, nullptr, nullptr}, false},
    {"host before the header", {{F_HOST, "."}}, {nullptr, nullptr, nullptr, nullptr}, false},
    {"file ignores case", {{F_FILE, "^/path/index"}}, {GET, nullptr, nullptr, nullptr}, true},
    {"file includes the query", {{F_FILE, "\\?q=1$"}}, {GET, nullptr, nullptr, nullptr}, true},
    {"file differs", {{F_FILE, "^/other"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"URL command without any", {{F_URL_COMMANDS, "nocache"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"proxy host", {{F_PROXY_HOST, "^proxy\\.example$"}}, {GET, nullptr, nullptr, nullptr}, true},
    {"proxy host differs", {{F_PROXY_HOST, "^other$"}}, {GET, nullptr, nullptr, nullptr}, false},
    {"pattern that does not compile imposes nothing", {{F_HOST, "(unclosed"}}, {GET, nullptr, nullptr, nullptr}, true},
    {"all conditions together",
     {{F_PROTOCOL, "http"}, {F_HOST, "www"}, {F_FILE, "index"}, {F_PORTS, "80"}, {F_MIME, "html"},
      {F_REQUEST_HEADER, "X-Test"}, {F_RESPONSE_HEADER, "Server"}, {F_PROXY_HOST, "proxy"},
      {F_PROFILES, "a"}, {F_LDAP, "g"}},
     {GET, HTML, "a", "g"}, true},
};
// clang-format on

TEST_F(ProfilesTest, EachConditionDecides)
{
    // March 11, a Monday, at 10:00. No condition case sets a time field, so the date never decides
    // a case.
    struct tm now = tm_at(2, 11, 1, 10, 0);
    for (const ConditionCase &c : condition_cases) {
        SCOPED_TRACE(c.what);
        // Copied so that appending to it leaves the shared table unchanged.
        Rule rule = c.condition;
        rule.push_back({F_ADD, "hit"});
        std::string profiles = walk({rule}, c.request, now);
        // Checks membership, not position, so the place where "hit" lands in the list does not
        // matter.
        EXPECT_EQ(StringList(profiles, ',').has("hit"), c.want_hit) << profiles;
    }
    // The "(unclosed" case expects the rule to apply as if the host field were empty, and the
    // failure to appear in the log.
    EXPECT_NE(log_text().find("failed to compile regular expression: (unclosed"),
              std::string::npos);
}

/* The same request misses a content-type rule until the response is there,
 * and keeps the profile on the run after it. */
TEST_F(ProfilesTest, ResponseRuleAppliesOnceTheResponseArrives)
{
    rules_set({{{F_MIME, "text/html"}, {F_ADD, "html"}}});
    struct tm now = tm_at(2, 11, 1, 10, 0);
    CONNECTION_T *conn = conn_new({GET, nullptr, nullptr, nullptr});
    // No response yet, so the Content-Type condition cannot hold on this walk.
    section()->profiles_update(conn, &now);
    EXPECT_FALSE(conn->profiles.has("html"));
    conn->response = http_header_parse_response(HTML, strlen(HTML), nullptr);
    // The second walk on the same connection now sees the response and adds "html".
    section()->profiles_update(conn, &now);
    EXPECT_TRUE(conn->profiles.has("html"));
    conn_free(conn);
}

/*--------------------------------------------------------- rule order ---*/
struct OrderCase {
    const char *what;
    std::vector<Rule> rules;
    // The profile list before the walk, comma-separated. "" gives an empty list.
    const char *before;
    // The list after one walk, joined by commas.
    const char *want;
};

// clang-format off
static const std::vector<OrderCase> order_cases = {
    {"a later rule sees an earlier addition",
     {{{F_ADD, "staff"}}, {{F_PROFILES, "staff"}, {F_ADD, "second"}}}, "", "staff,second"},
    {"an earlier rule does not see a later addition",
     {{{F_PROFILES, "staff"}, {F_ADD, "second"}}, {{F_ADD, "staff"}}}, "", "staff"},
    {"a later rule sees an earlier removal",
     {{{F_REMOVE, "guest"}}, {{F_PROFILES, "!guest"}, {F_ADD, "member"}}}, "guest,user",
     "user,member"},
    {"adding and removing the same name leaves it absent",
     {{{F_ADD, "x"}, {F_REMOVE, "x"}}}, "", ""},
    {"removal takes every occurrence", {{{F_REMOVE, "a"}}}, "a,b,a", "b"},
    {"removing an absent name", {{{F_REMOVE, "zzz"}}}, "a", "a"},
    {"an addition already present is not repeated", {{{F_ADD, "a,b"}}}, "a", "a,b"},
    {"additions go at the end in order", {{{F_ADD, "c,d"}}}, "a,b", "a,b,c,d"},
    {"the list is never emptied by the walk", {{{F_PROFILES, "none"}, {F_ADD, "x"}}}, "kept", "kept"},
};
// clang-format on

TEST_F(ProfilesTest, RulesApplyInOrder)
{
    struct tm now = tm_at(2, 11, 1, 10, 0);
    for (const OrderCase &c : order_cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same GET request and time, so only the rules and the starting list
        // differ.
        EXPECT_EQ(walk(c.rules, {GET, nullptr, c.before, nullptr}, now), c.want);
    }
}

TEST_F(ProfilesTest, WalkingAgainAddsNothingTwice)
{
    // After the first walk both rules hold on every later walk. The expected "a,b" therefore shows
    // that adding a name already in the list has no effect.
    rules_set({{{F_ADD, "a"}}, {{F_PROFILES, "a"}, {F_ADD, "b"}}});
    struct tm now = tm_at(2, 11, 1, 10, 0);
    CONNECTION_T *conn = conn_new({GET, nullptr, nullptr, nullptr});
    for (int i = 0; i < 3; i++)
        section()->profiles_update(conn, &now);
    EXPECT_EQ(conn->profiles.join(","), "a,b");
    conn_free(conn);
}

/*------------------------------------------------------------- time ---*/
struct TimeCase {
    const char *what;
    // Range fields, each given as "first,last".
    Rule window;
    struct tm now;
    bool want_hit;
};

// clang-format off
static const std::vector<TimeCase> time_cases = {
    /* recurring: each field on its own; hours 9-17, Monday to Friday */
    {"working hours on a Saturday", {{F_HOURS, "9,17"}, {F_WEEKDAYS, "1,5"}}, tm_at(2, 16, 6, 10, 0), false},
    {"working hours on a Monday", {{F_HOURS, "9,17"}, {F_WEEKDAYS, "1,5"}}, tm_at(2, 11, 1, 10, 0), true},
    {"Monday 17:30 without minutes", {{F_HOURS, "9,17"}, {F_WEEKDAYS, "1,5"}}, tm_at(2, 11, 1, 17, 30), true},
    {"Monday 17:30 with minutes 0-15", {{F_HOURS, "9,17"}, {F_WEEKDAYS, "1,5"}, {F_MINUTES, "0,15"}},
     tm_at(2, 11, 1, 17, 30), false},
    {"Monday 17:10 with minutes 0-15", {{F_HOURS, "9,17"}, {F_WEEKDAYS, "1,5"}, {F_MINUTES, "0,15"}},
     tm_at(2, 11, 1, 17, 10), true},
    {"before the start hour", {{F_HOURS, "9,17"}}, tm_at(2, 11, 1, 8, 59), false},
    {"after the end hour", {{F_HOURS, "9,17"}}, tm_at(2, 11, 1, 18, 0), false},
    {"start hour with earlier minute", {{F_HOURS, "9,17"}, {F_MINUTES, "30,59"}}, tm_at(2, 11, 1, 9, 10), false},
    {"minutes alone", {{F_MINUTES, "0,29"}}, tm_at(2, 11, 1, 13, 45), false},
    {"months alone, inside", {{F_MONTHS, "5,7"}}, tm_at(6, 1, 1, 0, 0), true},
    {"months alone, outside", {{F_MONTHS, "5,7"}}, tm_at(8, 1, 1, 0, 0), false},
    {"days of month", {{F_DAYS, "1,10"}}, tm_at(2, 11, 1, 10, 0), false},
    /* one period: months March to May (2-4) with days 10-20 */
    {"period: April 5", {{F_RECURRING, "false"}, {F_MONTHS, "2,4"}, {F_DAYS, "10,20"}}, tm_at(3, 5, 5, 12, 0), true},
    {"period: March 25", {{F_RECURRING, "false"}, {F_MONTHS, "2,4"}, {F_DAYS, "10,20"}}, tm_at(2, 25, 1, 12, 0), true},
    {"period: May 1", {{F_RECURRING, "false"}, {F_MONTHS, "2,4"}, {F_DAYS, "10,20"}}, tm_at(4, 1, 3, 12, 0), true},
    {"period: March 5", {{F_RECURRING, "false"}, {F_MONTHS, "2,4"}, {F_DAYS, "10,20"}}, tm_at(2, 5, 2, 12, 0), false},
    {"period: May 25", {{F_RECURRING, "false"}, {F_MONTHS, "2,4"}, {F_DAYS, "10,20"}}, tm_at(4, 25, 6, 12, 0), false},
    {"period: the same days recurring miss March 25", {{F_MONTHS, "2,4"}, {F_DAYS, "10,20"}}, tm_at(2, 25, 1, 12, 0), false},
    {"no range field: no time condition", {{F_RECURRING, "false"}}, tm_at(0, 1, 0, 0, 0), true},
};
// clang-format on

TEST_F(ProfilesTest, TimeWindows)
{
    // In the recurring cases each field is checked on its own. For example, "Monday 17:30 with
    // minutes 0-15" misses because hour 17 lies in 9-17 but minute 30 lies outside 0-15. With
    // recurring "false", months 2-4 and days 10-20 form one span from March 10 to May 20. So March
    // 25 and May 1 hit, while March 5 and May 25 miss.
    for (const TimeCase &c : time_cases) {
        SCOPED_TRACE(c.what);
        Rule rule = c.window;
        rule.push_back({F_ADD, "hit"});
        // Only the time window decides here. The request is the plain GET with no starting
        // profiles.
        EXPECT_EQ(walk({rule}, {GET, nullptr, nullptr, nullptr}, c.now), c.want_hit ? "hit" : "");
    }
}

/*---------------------------------------------------- what follows ---*/
TEST_F(ProfilesTest, LogsAdditionsAndRemovalsWhenAsked)
{
    struct tm now = tm_at(2, 11, 1, 10, 0);
    // Only the first rule has the log flag. Its removal of "absent" is still logged even though
    // that name was never in the list, while the second rule's "quiet" is never logged.
    walk({{{F_LOG, "true"}, {F_ADD, "new"}, {F_REMOVE, "old,absent"}}, {{F_ADD, "quiet"}}},
         {GET, nullptr, "old", nullptr}, now);
    std::string log = log_text();
    EXPECT_NE(log.find("Added Profile: new"), std::string::npos);
    EXPECT_NE(log.find("Removed Profile: old"), std::string::npos);
    EXPECT_NE(log.find("Removed Profile: absent"), std::string::npos);
    EXPECT_EQ(log.find("Profile: quiet"), std::string::npos);
}

struct LogFieldCase {
    // How many names are pushed before the walk.
    size_t n_names;
    // The expected length of conn->log.profiles. Names are joined without a trailing comma, so n
    // names give 10n-1 characters: 3 give 29 and 204 give 2039. 205 names would give 2049, and the
    // expected 2045 is the cut length.
    size_t want_length;
};

/* Names of 9 characters and a comma: 10 per name. */
static const LogFieldCase log_field_cases[] = {
    {0, 0},      /* none: an empty field */
    {3, 29},     /* within the limit */
    {204, 2039}, /* still within */
    {205, 2045}, /* 2049 characters cut to 2045 */
    {400, 2045}, /* far beyond */
};

TEST_F(ProfilesTest, AccessLogFieldIsCut)
{
    struct tm now = tm_at(2, 11, 1, 10, 0);
    // No rules, so the walk adds and removes nothing, and the field holds exactly the names pushed
    // below.
    rules_set({});
    for (const LogFieldCase &c : log_field_cases) {
        SCOPED_TRACE(c.n_names);
        CONNECTION_T *conn = conn_new({GET, nullptr, nullptr, nullptr});
        for (size_t i = 0; i < c.n_names; i++) {
            char name[32];
            // "prof" and five digits make nine characters for any i below 100000.
            snprintf(name, sizeof(name), "prof%05zu", i);
            conn->profiles.push_back(name);
        }
        // Even with no rules, the walk fills the access-log field from the current list.
        section()->profiles_update(conn, &now);
        EXPECT_EQ(conn->log.profiles.size(), c.want_length);
        if (c.n_names > 0) {
            // The cut keeps the beginning of the list: the first name and its comma survive.
            EXPECT_EQ(conn->log.profiles.compare(0, 10, "prof00000,"), 0);
        }
        conn_free(conn);
    }
}

TEST_F(ProfilesTest, PageListsBothListsEscaped)
{
    // The second profile name contains markup, so the page must show it escaped.
    CONNECTION_T *conn = conn_new({GET, nullptr, "staff,<b>bold</b>", "grp1"});
    conn->username = "alice@192.0.2.7";
    Filebuf page;
    show_profiles(conn, &page);
    // Built from data and size together, so the check does not depend on the buffer ending in a
    // NUL.
    std::string text(page.data, page.size);
    EXPECT_NE(text.find("Active profiles for www.example.com/Path/Index.html?q=1"),
              std::string::npos);
    EXPECT_NE(text.find(">staff<"), std::string::npos);
    EXPECT_NE(text.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    // The raw tag must not appear anywhere, not just in escaped form somewhere, so a single
    // unescaped copy fails the test.
    EXPECT_EQ(text.find("<b>bold"), std::string::npos);
    // With no DN set on the connection, the page shows _NA_ in bold next to the username.
    EXPECT_NE(text.find("LDAP profiles for alice@192.0.2.7 LDAP DN: <B>_NA_</B>"),
              std::string::npos);
    EXPECT_NE(text.find(">grp1<"), std::string::npos);
    conn_free(conn);
}
