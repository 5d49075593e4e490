/*
 * headerfilter_test.cpp - the header filter: lines removed by deny entries
 * (unless allowed) and kept by allow entries under the default-deny policy,
 * per direction, name and value patterns, profiles, lines the proxy writes
 * from dedicated fields untouched, lines added (never with an empty value or
 * a line break), the bypass bit, one log line per removed line, and a second
 * run on the same header not adding twice. Checked on the text the header
 * writer produces.
 */
#include "headerfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_build.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

HeaderSection *
section()
{
    return test_util::section_build(header_section);
}

// REQ and RESP are bits, so an entry's direction is a mask: BOTH matches either message, and RESP
// alone leaves the request untouched, as the two cookie cases show.
constexpr int REQ = HEADER_FILTER_REQUEST;
constexpr int RESP = HEADER_FILTER_RESPONSE;
constexpr int BOTH = REQ | RESP;

/* One entry as the editor would store it. */
struct Entry {
    // For allow and deny entries this is a pattern matched against the line name without regard to
    // case, as "^X-TRACKING$" removing X-Tracking shows; for entries to add it is the name written
    // literally.
    const char *name;
    // An empty value pattern puts no condition on the value; for an entry to add, an empty value
    // means nothing is added.
    const char *value = "";
    int direction = BOTH;
    // A profile list naming a profile the connection lacks ("kids" in the table) leaves the entry
    // without effect.
    const char *profiles = "";
    bool enabled = true;
};

// Brace initialisation fills the members in order, so {true} means default deny with no entries,
// and {false, {}, {{"tracking"}}} means one deny entry.
struct Config {
    bool default_deny = false;
    std::vector<Entry> allow = {};
    std::vector<Entry> deny = {};
    std::vector<Entry> add = {};
};

// Each entry's name, value and direction go into slots 4, 5 and 6 of its field vector. These
// indexes must match the section's field layout, or the filter reads the wrong values.
void
entries_set(Subsection &sub, const std::vector<Entry> &entries)
{
    test_util::rules_fill(sub, entries, 3, [](FieldVector &f, const Entry &e) {
        f[1].text = "entry";
        f[2].list.clear();
        f[4].text = e.name;
        f[5].text = e.value;
        f[6].number = e.direction;
    });
}

// All fields change under the write lock, and update() runs before unlock, so filter() only sees a
// complete configuration. Subsections 0, 1 and 2 hold allow, deny and add, in that order.
void
section_set(bool enabled, const Config &config)
{
    HeaderSection *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].number = config.default_deny;
    entries_set(s->subsections[0], config.allow);
    entries_set(s->subsections[1], config.deny);
    entries_set(s->subsections[2], config.add);
    s->update();
    s->unlock();
}

// Host and User-Agent survive default deny as lines the proxy writes itself; X-Tracking, Cookie
// and Accept-Language are the three that default deny removes.
const char REQUEST[] = "GET http://a.test/p HTTP/1.1\r\n"
                       "Host: a.test\r\n"
                       "User-Agent: agent/1\r\n"
                       "X-Tracking: id-42\r\n"
                       "Cookie: s=1\r\n"
                       "Accept-Language: de\r\n"
                       "\r\n";
// Under default deny, Content-Type and Content-Length stay, while Server, X-Powered-By and
// Set-Cookie go, which gives the count of 3 in the response case.
const char RESPONSE[] = "HTTP/1.1 200 OK\r\n"
                        "Content-Type: text/html\r\n"
                        "Content-Length: 10\r\n"
                        "Set-Cookie: id=7\r\n"
                        "Server: origin/2.0\r\n"
                        "X-Powered-By: php\r\n"
                        "\r\n";

class HeaderFilterTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        // A fatal failure in the logging setup ends the test before the section or connection is
        // touched.
        ASSERT_NO_FATAL_FAILURE(LoggedTest::SetUp());
        section();
        conn = test_util::conn_new("10.0.0.1");
        messages_set();
    }
    // The messages are freed while conn is still valid, because messages_free reads through it.
    // The section is then switched off and emptied so the next test starts unfiltered.
    void TearDown() override
    {
        messages_free();
        connection_free(conn);
        section_set(false, {});
        LoggedTest::TearDown();
    }

    /* Fresh, unfiltered request and response. */
    void messages_set()
    {
        // Freeing first lets the case loop call this once per case without leaking the previous
        // parse; sizeof - 1 drops the terminating NUL.
        messages_free();
        conn->request = http_header_parse_request(REQUEST, sizeof REQUEST - 1, nullptr);
        conn->response = http_header_parse_response(RESPONSE, sizeof RESPONSE - 1, nullptr);
        ASSERT_NE(conn->request, nullptr);
        ASSERT_NE(conn->response, nullptr);
    }
    void messages_free()
    {
        http_header_free(conn->request);
        http_header_free(conn->response);
        // Clearing both pointers makes a later messages_free free nothing twice.
        conn->request = conn->response = nullptr;
    }

    /* The text the writer produces for the request to the origin or the
     * response to the client. */
    std::string written(int direction)
    {
        // The request is built as sent to the origin, the response as sent to the client. On
        // failure the result is "<failed>", which holds none of the present lines.
        Filebuf fb;
        HEADER *hdr = direction == REQ ? conn->request : conn->response;
        if (header_build(&fb, hdr, nullptr, direction == REQ ? HEADER_KIND_ORIGIN
                                                             : HEADER_KIND_CLIENT) != 0)
            return "<failed>";
        return std::string(fb.data, fb.size);
    }

    CONNECTION_T *conn = nullptr;
};

using test_util::count_of;

// Present and absent lines are found with find(), so a prefix like "Connection: " or "X-Tracking"
// matches whatever follows it.
struct FilterCase {
    const char *name;
    Config config;
    int direction;
    std::vector<const char *> present; /* lines the written header holds */
    std::vector<const char *> absent;  /* lines it must not hold */
    // This counts removed plus added lines. For example, "added even when default deny removes the
    // rest" gives 3 removed request lines plus X-Added, which is 4.
    int changed;                       /* filter()'s result */
};

// In "an allow entry lifts a deny entry", the empty deny pattern matches every name. The allow
// entry "language" keeps Accept-Language, so X-Tracking and Cookie go, giving 2, while Host and
// User-Agent stay as the proxy's own lines. In the invalid-add case, only X-Ok passes, which gives
// 1.
const std::vector<FilterCase> filter_cases = {
    {"no entries: every line passes",
     {},
     REQ,
     {"X-Tracking: id-42\r\n", "Accept-Language: de\r\n", "User-Agent: agent/1\r\n"},
     {},
     0},
    {"default deny without allow entries keeps only the proxy's own lines",
     {true},
     REQ,
     {"Host: a.test\r\n", "User-Agent: agent/1\r\n", "Connection: "},
     {"X-Tracking", "Accept-Language", "Cookie"},
     3},
    {"default deny with its own lines in the response",
     {true},
     RESP,
     {"Content-Type: text/html\r\n", "Content-Length: 10\r\n"},
     {"Server:", "X-Powered-By", "Set-Cookie"},
     3},
    {"default deny keeps an allowed line",
     {true, {{"^accept-language$"}}},
     REQ,
     {"Accept-Language: de\r\n"},
     {"X-Tracking", "Cookie"},
     2},
    {"default deny: a deny entry wins over an allow entry",
     {true, {{"^x-"}}, {{"tracking"}}},
     REQ,
     {},
     {"X-Tracking"},
     3},
    {"a deny entry removes by name, any case",
     {false, {}, {{"^X-TRACKING$"}}},
     REQ,
     {"Accept-Language: de\r\n", "Cookie: s=1\r\n"},
     {"X-Tracking"},
     1},
    {"an allow entry lifts a deny entry",
     {false, {{"language"}}, {{""}}},
     REQ,
     {"Accept-Language: de\r\n"},
     {"X-Tracking", "Cookie"},
     2},
    {"a cookie entry for responses removes Set-Cookie from a response",
     {false, {}, {{"cookie", "", RESP}}},
     RESP,
     {"Server: origin/2.0\r\n"},
     {"Set-Cookie"},
     1},
    {"a cookie entry for responses leaves the request's Cookie alone",
     {false, {}, {{"cookie", "", RESP}}},
     REQ,
     {"Cookie: s=1\r\n"},
     {},
     0},
    {"name and value must both match",
     {false, {}, {{"^server$", "apache"}}},
     RESP,
     {"Server: origin/2.0\r\n"},
     {},
     0},
    {"a value pattern alone",
     {false, {}, {{"", "^php$"}}},
     RESP,
     {"Server: origin/2.0\r\n"},
     {"X-Powered-By"},
     1},
    {"a disabled deny entry removes nothing",
     {false, {}, {{"^server$", "", BOTH, "", false}}},
     RESP,
     {"Server: origin/2.0\r\n"},
     {},
     0},
    {"a deny entry whose pattern does not compile removes nothing",
     {false, {}, {{"("}}},
     REQ,
     {"X-Tracking: id-42\r\n", "Accept-Language: de\r\n"},
     {},
     0},
    {"a deny entry for another profile removes nothing",
     {false, {}, {{"tracking", "", BOTH, "kids"}}},
     REQ,
     {"X-Tracking: id-42\r\n"},
     {},
     0},
    {"deny on the proxy's own line names changes nothing",
     {false, {}, {{"^(host|content-type|content-length)$"}}},
     RESP,
     {"Content-Type: text/html\r\n", "Content-Length: 10\r\n"},
     {},
     0},
    {"a line is added to the message of its direction",
     {false, {}, {}, {{"X-Filtered-By", "pelmora", RESP}, {"X-Via-Request", "yes", REQ}}},
     RESP,
     {"X-Filtered-By: pelmora\r\n", "Server: origin/2.0\r\n"},
     {"X-Via-Request"},
     1},
    {"added even when default deny removes the rest",
     {true, {}, {}, {{"X-Added", "1"}}},
     REQ,
     {"X-Added: 1\r\n", "Host: a.test\r\n"},
     {"X-Tracking"},
     4},
    {"nothing is added with an empty name or value, or a line break",
     {false, {}, {}, {{"X-Empty", ""}, {"", "v"}, {"X-Split", "a\r\nX-Injected: 1"},
                      {"X-Bad:Name", "v"}, {"X-Ok", "fine"}}},
     REQ,
     {"X-Ok: fine\r\n"},
     {"X-Empty", "X-Split", "X-Injected", "X-Bad"},
     1},
    {"a disabled entry to add adds nothing",
     {false, {}, {}, {{"X-Off", "1", BOTH, "", false}}},
     REQ,
     {},
     {"X-Off"},
     0},
};

TEST_F(HeaderFilterTest, FilterDecidesEachLine)
{
    for (const FilterCase &c : filter_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly parsed pair, since filtering edits the message in place.
        messages_set();
        section_set(true, c.config);
        EXPECT_EQ(header_section->filter(conn, c.direction), c.changed);
        std::string text = written(c.direction);
        for (const char *line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const char *line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
        /* The other message is left alone. */
        HEADER *other = c.direction == REQ ? conn->response : conn->request;
        // Only the filtered direction may carry HEADER_FL_FILTERED.
        EXPECT_EQ(other->flags & HEADER_FL_FILTERED, 0u);
    }
}

TEST_F(HeaderFilterTest, NothingHappensWhenDisabledOrBypassed)
{
    // This configuration would change the request if it ran: X-Tracking, Cookie and
    // Accept-Language removed and X-Added added.
    const Config config = {true, {}, {{"tracking"}}, {{"X-Added", "1"}}};
    struct {
        const char *name;
        bool enabled;
        unsigned bypass;
    } cases[] = {
        {"the section disabled", false, 0},
        {"the header-filter bypass bit", true, CONN_BYPASS_HEADERFILTER},
        {"every bypass bit", true, ~0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, config);
        conn->bypass = c.bypass;
        EXPECT_EQ(header_section->filter(conn, REQ), 0);
        std::string text = written(REQ);
        EXPECT_NE(text.find("X-Tracking: id-42\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("X-Added"), std::string::npos);
    }
    /* Another filter's bypass bit does not stop this one. */
    conn->bypass = CONN_BYPASS_COOKIEFILTER;
    section_set(true, config);
    // The result is 3 removed plus 1 added, which is 4.
    EXPECT_EQ(header_section->filter(conn, REQ), 4);
}

TEST_F(HeaderFilterTest, RemovedAndAddedLinesAreLoggedOncePerMessage)
{
    // X-Tracking matches both deny entries yet counts once, giving 1. The response loses
    // X-Powered-By to "^x-" and gains X-Added, giving 2.
    section_set(true, {false, {}, {{"tracking"}, {"^x-"}}, {{"X-Added", "v1", RESP}}});
    EXPECT_EQ(header_section->filter(conn, REQ), 1);
    EXPECT_EQ(header_section->filter(conn, RESP), 2);
    std::string log = log_text();
    // Each removed or added line is logged exactly once, even when several entries match it.
    EXPECT_EQ(count_of(log, "removed: from client: X-Tracking: id-42"), 1u) << log;
    EXPECT_EQ(count_of(log, "removed: from server: X-Powered-By: php"), 1u) << log;
    EXPECT_EQ(count_of(log, "added: to server: X-Added: v1"), 1u) << log;
}

TEST_F(HeaderFilterTest, FilteringTwiceDoesNotAddTwice)
{
    /* A request sent again (after an upstream's challenge) is filtered
     * again: its added line must appear once. */
    section_set(true, {false, {}, {}, {{"X-Added", "1"}}});
    // The second run sees the line the first one added and must not append another copy.
    header_section->filter(conn, REQ);
    header_section->filter(conn, REQ);
    EXPECT_EQ(count_of(written(REQ), "X-Added: 1\r\n"), 1u);
}

TEST_F(HeaderFilterTest, MissingHeaderIsLeftAlone)
{
    // Default deny is on, so a present header would be changed; a result of 0 shows the missing
    // header was skipped.
    section_set(true, {true});
    http_header_free(conn->response);
    conn->response = nullptr;
    EXPECT_EQ(header_section->filter(conn, RESP), 0);
    // A null connection is also accepted and yields 0.
    EXPECT_EQ(header_section->filter(nullptr, REQ), 0);
}

} // namespace
