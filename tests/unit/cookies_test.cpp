/*
 * cookies_test.cpp - the cookie filter: cookie lines parsed and rebuilt
 * (empty values, the three expiry formats, unreadable expiries, valueless
 * attributes), the allow and deny decision (directions, allow_first, the time
 * window on the expiry, domain and path, profiles, the switch and the bypass
 * bit), and the header writer dropping and rewriting lines through the hook.
 */
#include "cookies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "header_build.h"
#include "logged_test.h"

namespace
{

CookieSection *
section()
{
    return test_util::section_build(cookie_section);
}

/*------------------------------------------------------- parse, build ---*/
struct BuildCase {
    const char *value;
    const char *built;
    bool has_expires;
    const char *domain;
    const char *path;
};

const BuildCase build_cases[] = {
    /* a pair with an empty value goes, the others and the path stay */
    {"a=1; b=; c=3; path=/x", "a=1; c=3; path=/x", false, "", "/x"},
    /* day and month separated by spaces: written back joined by hyphens */
    {"id=5; expires=Wed, 21 Oct 2026 07:28:00 GMT",
     "id=5; expires=Wed, 21-Oct-2026 07:28:00 GMT", true, "", ""},
    /* the hyphenated four-digit form stays as it is */
    {"id=5; Expires=Thu, 01-Jan-2037 00:00:00 GMT",
     "id=5; expires=Thu, 01-Jan-2037 00:00:00 GMT", true, "", ""},
    /* a two-digit year is this century's, not the year 26 */
    {"id=5; expires=Wed, 21-Oct-26 07:28:00 GMT",
     "id=5; expires=Wed, 21-Oct-2026 07:28:00 GMT", true, "", ""},
    /* the weekday written is the date's, whatever the text said */
    {"id=5; expires=Mon, 21-Oct-2026 07:28:00 GMT",
     "id=5; expires=Wed, 21-Oct-2026 07:28:00 GMT", true, "", ""},
    /* an unreadable expiry stays a pair and adds no second attribute */
    {"id=5; expires=tomorrow; path=/", "id=5; expires=tomorrow; path=/", false, "", "/"},
    /* valueless attributes and SameSite survive the rebuild */
    {"sid=1; Secure; HttpOnly; SameSite=Lax; Partitioned; Path=/",
     "sid=1; path=/; Secure; HttpOnly; SameSite=Lax; Partitioned", false, "", "/"},
    /* "$" names of a request line, domain kept, version written last */
    {"$Version=1; a=b; $Path=/p; $Domain=.x.test", "a=b; domain=.x.test; path=/p; version=1",
     false, ".x.test", "/p"},
    /* leading blanks of a piece are skipped, a trailing ";" adds nothing */
    {"  a=1;   b=2;", "a=1; b=2", false, "", ""},
    /* no pair: nothing to write */
    {"Domain=.x.test; Path=/", "", false, ".x.test", "/"},
    {"", "", false, "", ""},
};

TEST(CookieHeaderTest, ParsesAndRebuilds)
{
    for (const BuildCase &c : build_cases) {
        CookieHeader cookie(c.value);
        EXPECT_EQ(cookie.Build(), c.built) << c.value;
        EXPECT_EQ(cookie.has_expires, c.has_expires) << c.value;
        EXPECT_EQ(cookie.domain, c.domain) << c.value;
        EXPECT_EQ(cookie.path, c.path) << c.value;
    }
}

/* The rewritten expiry names the same year: a year below 1000 written with
 * fewer digits would read back in this century, turning a cookie that was
 * deleted long ago into one that lives for years. */
TEST(CookieHeaderTest, RewrittenExpiryKeepsItsYear)
{
    const struct {
        const char *year;
        int tm_year;
    } cases[] = {{"0030", 30 - 1900}, {"0005", 5 - 1900}, {"0999", 999 - 1900},
                 {"1969", 69}, {"2038", 138}};
    for (const auto &c : cases) {
        std::string value = std::string("id=5; expires=Mon, 01 Jan ") + c.year + " 00:00:00 GMT";
        CookieHeader cookie(value);
        ASSERT_TRUE(cookie.has_expires) << value;
        EXPECT_EQ(cookie.expires.tm_year, c.tm_year) << value;
        std::string built = cookie.Build();
        EXPECT_NE(built.find(std::string("-Jan-") + c.year + " 00:00:00 GMT"), std::string::npos)
            << built;
        CookieHeader again(built);
        ASSERT_TRUE(again.has_expires) << built;
        EXPECT_EQ(again.expires.tm_year, c.tm_year) << built;
        EXPECT_EQ(again.Build(), built);
    }
}

TEST(CookieHeaderTest, ExpiryFormatsGiveTheSameTime)
{
    const char *texts[] = {"Fri, 31 Dec 2027 23:59:58 GMT", "Fri, 31-Dec-2027 23:59:58 GMT",
                           "Fri, 31-Dec-27 23:59:58 GMT"};
    for (const char *text : texts) {
        struct tm when = {};
        ASSERT_TRUE(cookie_expires_parse(text, &when)) << text;
        EXPECT_EQ(when.tm_year, 127) << text;
        EXPECT_EQ(when.tm_mon, 11) << text;
        EXPECT_EQ(when.tm_mday, 31) << text;
        EXPECT_EQ(when.tm_wday, 5) << text;
        EXPECT_EQ(when.tm_hour * 3600 + when.tm_min * 60 + when.tm_sec, 86398) << text;
    }
    struct tm when = {};
    for (const char *bad : {"", "31 Dec 2027", "Fri, 31-Dec-2027 23:59:58 GMT trailing",
                            "Fri, 31-Dec-2027 23:59:58"})
        EXPECT_FALSE(cookie_expires_parse(bad, &when)) << bad;
}

class CookieLogTest : public test_util::LoggedTest
{
};

TEST_F(CookieLogTest, UnreadableExpiryIsLogged)
{
    CookieHeader cookie("id=5; expires=soon");
    EXPECT_NE(log_text().find("Parse: failed: cookie expiry time: soon"), std::string::npos);
}

/*------------------------------------------------------------ check ---*/
/* One rule as the editor would store it; a range is active when its first
 * value is not -1. */
struct Rule {
    bool is_deny;
    int direction;
    const char *domain = "";
    const char *path = "";
    int first_year = -1, last_year = -1;
    bool recurring = false;
    const char *profiles = "";
    bool enabled = true;
};

void
section_set(bool enabled, bool allow_first, const std::vector<Rule> &rules)
{
    CookieSection *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].number = allow_first;
    for (Subsection &sub : s->subsections)
        sub.items.clear();
    for (const Rule &r : rules) {
        Subsection &sub = s->subsections[r.is_deny ? 1 : 0];
        FieldVector &f = test_util::rule_add(sub, r.enabled, 3, r.profiles);
        for (int i = 4; i <= 9; i++)
            f[i].active = false;
        if (r.first_year != -1) {
            f[4].active = true;
            f[4].number = r.first_year;
            f[4].number2 = r.last_year;
        }
        f[10].text = r.domain;
        f[11].text = r.path;
        f[12].number = r.direction;
        f[13].number = r.recurring;
    }
    s->update();
    s->unlock();
}

struct CheckCase {
    const char *what;
    bool enabled;
    bool allow_first;
    std::vector<Rule> rules;
    int outgoing;
    const char *value;
    int expected;
    unsigned bypass = 0;
    const char *profiles = "";
};

const Rule deny_tracker_in = {true, COOKIE_DIRECTION_INCOMING, "tracker\\.test$"};
const Rule deny_all_in = {true, COOKIE_DIRECTION_INCOMING};
const Rule allow_all_in = {false, COOKIE_DIRECTION_INCOMING};

const std::vector<CheckCase> check_cases = {
    {"no rules", true, false, {}, 0, "a=1", 1},
    {"deny on the domain", true, false, {deny_tracker_in}, 0, "a=1; domain=.tracker.test", 0},
    {"deny on another domain", true, false, {deny_tracker_in}, 0, "a=1; domain=.good.test", 1},
    {"domain pattern ignores case", true, false, {deny_tracker_in}, 0,
     "a=1; domain=.Tracker.TEST", 0},
    {"no domain tested as empty", true, false, {deny_tracker_in}, 0, "a=1", 1},
    {"path pattern", true, false, {{true, COOKIE_DIRECTION_BOTH, "", "^/ads"}}, 0,
     "a=1; path=/ads/x", 0},
    {"path pattern misses", true, false, {{true, COOKIE_DIRECTION_BOTH, "", "^/ads"}}, 0,
     "a=1; path=/", 1},
    {"incoming rules leave outgoing cookies alone", true, false, {deny_all_in}, 1, "a=1", 1},
    {"outgoing rule", true, false, {{true, COOKIE_DIRECTION_OUTGOING}}, 1, "a=1", 0},
    {"outgoing rule leaves incoming alone", true, false, {{true, COOKIE_DIRECTION_OUTGOING}}, 0,
     "a=1", 1},
    {"allow overrides deny", true, false, {deny_all_in, allow_all_in}, 0, "a=1", 1},
    {"allow_first without an outgoing allow rule", true, true, {allow_all_in}, 1, "a=1", 0},
    {"allow_first, allowed", true, true, {allow_all_in}, 0, "a=1", 1},
    {"allow_first, allowed then denied", true, true, {allow_all_in, deny_tracker_in}, 0,
     "a=1; domain=tracker.test", 0},
    {"disabled rule", true, false, {{true, COOKIE_DIRECTION_BOTH, "", "", -1, -1, false, "", false}},
     0, "a=1", 1},
    {"section disabled", false, false, {deny_all_in}, 0, "a=1", 1},
    {"bypass bit", true, false, {deny_all_in}, 0, "a=1", 1, CONN_BYPASS_COOKIEFILTER},
    {"other bypass bits", true, false, {deny_all_in}, 0, "a=1", 0, ~CONN_BYPASS_COOKIEFILTER},
    {"profile missing", true, false, {{true, 2, "", "", -1, -1, false, "kids"}}, 0, "a=1", 1},
    {"profile present", true, false, {{true, 2, "", "", -1, -1, false, "kids"}}, 0, "a=1", 0, 0,
     "adults,kids"},
    /* the window is tested with the expiry; "now" is 2026 below */
    {"expiry in the years", true, false, {{true, 0, "", "", 2030, 2100}}, 0,
     "a=1; expires=Fri, 31-Dec-2032 23:59:58 GMT", 0},
    {"expiry before the years", true, false, {{true, 0, "", "", 2030, 2100}}, 0,
     "a=1; expires=Fri, 31-Dec-2027 23:59:58 GMT", 1},
    {"session cookie tested with now", true, false, {{true, 0, "", "", 2030, 2100}}, 0, "a=1", 1},
    {"session cookie in this year's window", true, false, {{true, 0, "", "", 2020, 2029}}, 0,
     "a=1", 0},
    {"recurring years", true, false, {{true, 0, "", "", 2030, 2100, true}}, 0,
     "a=1; expires=Fri, 31-Dec-2032 23:59:58 GMT", 0},
    /* an outgoing cookie is tested with the request's host and file */
    {"outgoing domain on the host", true, false, {{true, 2, "^tracker\\.test$"}}, 1, "a=1", 0},
    {"outgoing domain, other host", true, false, {{true, 2, "^good\\.test$"}}, 1, "a=1", 1},
};

class CookieCheckTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        conn = connection_new();
        const char text[] = "GET http://tracker.test/page HTTP/1.1\r\nHost: tracker.test\r\n\r\n";
        conn->request = http_header_parse_request(text, strlen(text), nullptr);
        ASSERT_NE(conn->request, nullptr);
        now.tm_year = 126;
        now.tm_mon = 5;
        now.tm_mday = 10;
        now.tm_hour = 12;
    }
    void TearDown() override
    {
        test_util::conn_free(conn);
        section_set(false, false, {});
        LoggedTest::TearDown();
    }

    CONNECTION_T *conn = nullptr;
    struct tm now = {};
};

TEST_F(CookieCheckTest, DecidesByTheRules)
{
    for (const CheckCase &c : check_cases) {
        section_set(c.enabled, c.allow_first, c.rules);
        conn->bypass = c.bypass;
        conn->profiles.clear();
        conn->profiles.parse(c.profiles, ',');
        CookieHeader cookie(c.value);
        EXPECT_EQ(section()->check(c.outgoing, conn, cookie, &now), c.expected) << c.what;
    }
}

/*-------------------------------------------------------- the writer ---*/
TEST_F(CookieCheckTest, HeaderWriterDropsAndRebuildsLines)
{
    section_set(true, false, {deny_tracker_in});
    const char text[] = "HTTP/1.1 200 OK\r\n"
                        "Set-Cookie: t=1; domain=.tracker.test\r\n"
                        "Set-Cookie: keep=2; empty=; Secure; HttpOnly\r\n"
                        "Set-Cookie: Secure\r\n"
                        "Content-Type: text/html\r\n\r\n";
    HEADER *resp = http_header_parse_response(text, strlen(text), nullptr);
    ASSERT_NE(resp, nullptr);
    HEADER_WRITE ctx = {};
    ctx.peer = "tracker.test";
    ctx.cookie_filter = cookie_filter_line;
    ctx.cookie_arg = conn;
    Filebuf out;
    ASSERT_EQ(header_build(&out, resp, &ctx, HEADER_KIND_CLIENT), 0);
    std::string written(out.data, out.size);
    EXPECT_EQ(written.find("t=1"), std::string::npos) << written;
    EXPECT_NE(written.find("Set-Cookie: keep=2; Secure; HttpOnly\r\n"), std::string::npos)
        << written;
    /* no pair: written as received */
    EXPECT_NE(written.find("Set-Cookie: Secure\r\n"), std::string::npos) << written;

    /* with the filter off every line goes as received */
    section_set(false, false, {deny_tracker_in});
    Filebuf plain;
    ASSERT_EQ(header_build(&plain, resp, &ctx, HEADER_KIND_CLIENT), 0);
    std::string unfiltered(plain.data, plain.size);
    EXPECT_NE(unfiltered.find("Set-Cookie: t=1; domain=.tracker.test\r\n"), std::string::npos);
    EXPECT_NE(unfiltered.find("Set-Cookie: keep=2; empty=; Secure; HttpOnly\r\n"),
              std::string::npos);
    http_header_free(resp);
    EXPECT_NE(log_text().find("blocked: incoming from tracker.test"), std::string::npos);
}

} // namespace
