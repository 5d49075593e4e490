/*
 * redirect_test.cpp - the redirect rules on requests pointed elsewhere and
 * on origins' Location lines: which rule acts (direction, enabled, profiles,
 * first match only, the switch and the bypass bit), the new URL (path only,
 * another host, scheme and port, the port field, decoded matching, encoded
 * and decoded paths), no byte below "!" left in the result, and an
 * origin-form request turned into a proxy request.
 */
#include "redirect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "header.h"
#include "logged_test.h"
#include "mem.h"

namespace
{

// Builds the redirect section through test_util::section_build and returns it. SetUp calls it
// before each test, so the section exists before any rules are written into it.
RedirectSection *
section()
{
    return test_util::section_build(redirect_section);
}

// One redirect rule as a test case writes it. Cases give its fields in order; a bare 1 in the
// third place is the request direction, 0 is responses only and 2 is both, as the direction cases
// show.
struct Rule {
    const char *pattern;
    const char *replacement;
    int direction = REDIRECT_DIR_REQUEST;
    int port = -1;
    int url_options = 0;
    const char *profiles = "";
    bool enabled = true;
};

// Replaces the section's rules and its on/off switch in one call. The lambda fills only the
// pattern, replacement, port, URL-option and direction fields of each rule, and always sets field
// 7 to zero.
void
section_set(bool enabled, const std::vector<Rule> &rules)
{
    test_util::section_rules_set(section(), enabled, rules, 3, [](FieldVector &f, const Rule &r) {
        f[4].text = r.pattern;
        f[5].text = r.replacement;
        f[6].number = r.port;
        f[7].number = 0;
        f[8].number = r.url_options;
        f[9].number = r.direction;
    });
}

// One request redirect case. The loaded rules act on the request line, and the request's URL must
// then equal url. bypass is copied into the connection's bypass bits, and profiles is a
// comma-separated list given to the connection.
struct RequestCase {
    const char *what;
    std::vector<Rule> rules;
    const char *request; /* the request line */
    const char *url;     /* the request's URL afterwards */
    bool enabled = true;
    unsigned bypass = 0;
    const char *profiles = "";
};

const char OLD[] = "GET http://a.test/old/x%20y?q=1 HTTP/1.1";

// Worked example, "matched groups": the pattern captures "x%20y?q=1" as $1, so "/new/$1" gives the
// path "/new/x%20y?q=1" with host and port kept. In "a port in the new URL" the host "B.test"
// comes out lower-cased and the empty path becomes "/".
const std::vector<RequestCase> request_cases = {
    {"a path keeps host, scheme and port", {{"^http://a\\.test/old/", "/new/"}},
     "GET http://a.test:81/old/x HTTP/1.1", "http://a.test:81/new/"},
    {"matched groups", {{"^http://a\\.test/old/(.*)$", "/new/$1"}}, OLD,
     "http://a.test:80/new/x%20y?q=1"},
    {"another host, the port field", {{"^http://a\\.test/", "http://b.test/y", 1, 8080}}, OLD,
     "http://b.test:8080/y"},
    {"port -1 keeps the request's", {{"^http://a\\.test/", "http://b.test/y"}},
     "GET http://a.test:81/x HTTP/1.1", "http://b.test:81/y"},
    {"a port in the new URL", {{"^http://a\\.test/", "http://B.test:9000"}}, OLD,
     "http://b.test:9000/"},
    {"another scheme", {{"^http://a\\.test/", "ftp://files.test/pub/"}}, OLD,
     "ftp://files.test:80/pub/"},
    {"only the first matching rule",
     {{"a\\.test", "http://b.test/"}, {"b\\.test", "http://c.test/"}}, OLD, "http://b.test:80/"},
    {"a pattern for decoded text misses the encoded URL", {{"x\\ y", "/hit"}}, OLD,
     "http://a.test:80/old/x%20y?q=1"},
    {"decoded matching", {{"x\\ y", "/hit", 1, -1, REDIRECT_DECODE_URL}}, OLD,
     "http://a.test:80/hit"},
    {"encoded path", {{"^http://a\\.test/old/(x)", "/a b/$1", 1, -1, REDIRECT_ENCODE_PATH}}, OLD,
     "http://a.test:80/a+b/x"},
    {"decoded path", {{"^http://a\\.test/old/(.*)", "/d/$1", 1, -1, REDIRECT_DECODE_PATH}},
     "GET http://a.test/old/%41%42 HTTP/1.1", "http://a.test:80/d/AB"},
    /* no byte below "!" survives: not from the replacement, not from a
     * decoded path */
    {"line breaks in the replacement", {{"^http://a\\.test/", "/x\\r\\nX-Evil: 1 \\t"}}, OLD,
     "http://a.test:80/xX-Evil:1"},
    {"line breaks from a decoded path",
     {{"^http://a\\.test/old/(.*)", "/d/$1", 1, -1, REDIRECT_DECODE_PATH}},
     "GET http://a.test/old/a%0d%0aSet-Cookie:%20x HTTP/1.1", "http://a.test:80/d/aSet-Cookie:x"},
    {"a response rule leaves requests alone", {{"a\\.test", "http://b.test/", 0}}, OLD,
     "http://a.test:80/old/x%20y?q=1"},
    {"a rule for both directions", {{"a\\.test", "http://b.test/", 2}}, OLD, "http://b.test:80/"},
    {"a disabled rule", {{"a\\.test", "http://b.test/", 1, -1, 0, "", false}}, OLD,
     "http://a.test:80/old/x%20y?q=1"},
    {"an empty pattern is inert", {{"", "http://b.test/"}}, OLD, "http://a.test:80/old/x%20y?q=1"},
    {"a pattern that does not compile is inert", {{"(", "http://b.test/"}, {"a", "/second"}}, OLD,
     "http://a.test:80/second"},
    {"the section switched off", {{"a\\.test", "http://b.test/"}}, OLD,
     "http://a.test:80/old/x%20y?q=1", false},
    {"the bypass bit", {{"a\\.test", "http://b.test/"}}, OLD, "http://a.test:80/old/x%20y?q=1",
     true, CONN_BYPASS_REDIRECT},
    {"a profile the request lacks", {{"a\\.test", "http://b.test/", 1, -1, 0, "kids"}}, OLD,
     "http://a.test:80/old/x%20y?q=1"},
    {"a profile the request has", {{"a\\.test", "http://b.test/", 1, -1, 0, "kids"}}, OLD,
     "http://b.test:80/", true, 0, "kids"},
};

class RedirectTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        conn = test_util::conn_new("10.0.0.1");
    }
    void TearDown() override
    {
        test_util::conn_free(conn);
        // Switches the section off and empties its rules, so rules from this test do not reach the
        // next one.
        section_set(false, {});
        LoggedTest::TearDown();
    }
    // Replaces the connection's request with a parsed one. A Host line and the blank line that
    // ends the header are appended to the given request line.
    void request_set(const std::string &line)
    {
        // The loop in RequestsArePointedElsewhere calls this once per case, so the previous
        // request is freed before it is overwritten.
        http_header_free(conn->request);
        std::string text = line + "\r\nHost: a.test\r\n\r\n";
        conn->request = http_header_parse_request(text.c_str(), text.size(), nullptr);
        ASSERT_NE(conn->request, nullptr) << line;
    }

    CONNECTION_T *conn = nullptr;
};

TEST_F(RedirectTest, RequestsArePointedElsewhere)
{
    // Every case sets up its own rules, request, bypass bits and profiles, so nothing carries over
    // from the case before.
    for (const RequestCase &c : request_cases) {
        section_set(c.enabled, c.rules);
        request_set(c.request);
        conn->bypass = c.bypass;
        // Cleared first, because parse adds to the profiles already held and a case without
        // profiles must start with none.
        conn->profiles.clear();
        conn->profiles.parse(c.profiles, ',');
        // redirect_do returns 0 whether or not a rule acted; only the URL tells the cases apart.
        EXPECT_EQ(section()->redirect_do(conn, REDIRECT_REQUEST), 0) << c.what;
        ASSERT_NE(conn->request->url, nullptr) << c.what;
        EXPECT_STREQ(conn->request->url, c.url) << c.what;
        // Every request line in the table is in absolute form, so the type is proxy with or
        // without a rewrite.
        EXPECT_EQ(conn->request->type, HEADER_TYPE_PROXY) << c.what;
    }
}

TEST_F(RedirectTest, RewriteIsLogged)
{
    section_set(true, {{"^http://a\\.test/", "http://b.test/y"}});
    request_set("GET http://a.test/x HTTP/1.1");
    section()->redirect_do(conn, REDIRECT_REQUEST);
    // The log shows the URL as the request wrote it (no ":80") and the replacement as the rule
    // wrote it.
    EXPECT_NE(log_text().find("[IP:10.0.0.1] request for http://a.test/x to http://b.test/y"),
              std::string::npos)
        << log_text();
}

TEST_F(RedirectTest, OriginFormRequestBecomesProxyRequest)
{
    /* The subject of a request without a host is its path alone. */
    section_set(true, {{"^/old$", "http://b.test/new"}});
    request_set("GET /old HTTP/1.1");
    // A request line without a host parses as a transparent request, and the rule's subject is
    // just "/old".
    ASSERT_EQ(conn->request->type, HEADER_TYPE_TRANSPARENT);
    EXPECT_EQ(section()->redirect_do(conn, REDIRECT_REQUEST), 0);
    EXPECT_EQ(conn->request->type, HEADER_TYPE_PROXY);
    // A replacement with a host turns it into a proxy request, with the default port 80 written
    // out.
    EXPECT_STREQ(conn->request->url, "http://b.test:80/new");
    EXPECT_NE(log_text().find("this was a HTTP request, it's now a proxy request"),
              std::string::npos);

    /* A path alone keeps the request in origin form. */
    section_set(true, {{"^/old$", "/other"}});
    request_set("GET /old HTTP/1.1");
    section()->redirect_do(conn, REDIRECT_REQUEST);
    EXPECT_EQ(conn->request->type, HEADER_TYPE_TRANSPARENT);
    // A path-only replacement changes the request's file and leaves its type alone.
    EXPECT_STREQ(conn->request->file, "/other");
    EXPECT_NE(log_text().find("[IP:10.0.0.1] request for /old to /other"), std::string::npos);
}

struct LocationCase {
    const char *what;
    std::vector<Rule> rules;
    const char *location; /* afterwards */
};

const std::vector<LocationCase> location_cases = {
    {"a response rule", {{"^http://a\\.test/(.*)", "https://a.test/$1", 0}}, "https://a.test/moved"},
    {"a rule for both", {{"^http://a\\.test/(.*)", "https://a.test/$1", 2}}, "https://a.test/moved"},
    {"a request rule leaves it", {{"^http://a\\.test/(.*)", "https://a.test/$1", 1}},
     "http://a.test/moved"},
    {"no line break reaches the Location line",
     {{"^http://a\\.test/(.*)", "http://a.test/$1\\r\\nSet-Cookie: x", 0}},
     "http://a.test/movedSet-Cookie:x"},
};

TEST_F(RedirectTest, LocationLinesAreRewritten)
{
    for (const LocationCase &c : location_cases) {
        section_set(true, c.rules);
        request_set("GET http://a.test/old HTTP/1.1");
        // Frees the previous case's response before parsing a new 302.
        http_header_free(conn->response);
        const char text[] = "HTTP/1.1 302 Found\r\nLocation: http://a.test/moved\r\n\r\n";
        conn->response = http_header_parse_response(text, strlen(text), nullptr);
        ASSERT_NE(conn->response, nullptr);
        EXPECT_EQ(section()->redirect_do(conn, REDIRECT_LOCATION), 0) << c.what;
        EXPECT_STREQ(conn->response->location, c.location) << c.what;
        EXPECT_STREQ(conn->request->url, "http://a.test:80/old") << c.what;
    }
    // The log line names the status code, the Location value as the origin sent it and the value
    // it became.
    EXPECT_NE(log_text().find("[IP:10.0.0.1] 302 redirect for http://a.test/moved to "
                              "https://a.test/moved"),
              std::string::npos);
}

} // namespace
