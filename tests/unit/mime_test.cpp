/*
 * mime_test.cpp - the MIME filter: allow and deny order with and without
 * allow_first, content-type patterns (a major type blocks its subtypes
 * whatever their parameters, a response without a type), host and file
 * patterns, profiles, disabled rules, the bypass bit, the block page with
 * its template, variables and access-log record, and the verdict page.
 */
#include "mime.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accesslog.h"
#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "template.h"
#include "test_util.h"

namespace
{

// Builds template_section before mime_section and returns what the second build gives. SetUp and
// section_set both call it, so each test and each table row starts with both sections in place.
MimeSection *
section()
{
    test_util::section_build(template_section);
    return test_util::section_build(mime_section);
}

/* One rule as the editor would store it. */
struct Rule {
    const char *comment;
    const char *mime_type = "";
    const char *host = "";
    const char *file = "";
    const char *profiles = "";
    const char *template_name = "";
    bool enabled = true;
};

void
rules_set(Subsection &sub, const std::vector<Rule> &rules)
{
    // The lambda copies each Rule into the editor's fields by index: comment to 1, host to 4, file
    // to 5, type to 6, template to 7, and empties field 2's list. Profiles and enabled are not
    // written here.
    test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Rule &r) {
        f[1].text = r.comment;
        f[2].list.clear();
        f[4].text = r.host;
        f[5].text = r.file;
        f[6].text = r.mime_type;
        f[7].text = r.template_name;
    });
}

// The template_name goes into the section's own field 2, the fallback page when a rule names none;
// the default "" means no section template.
void
section_set(bool enabled, bool allow_first, const std::vector<Rule> &allow,
            const std::vector<Rule> &deny, const char *template_name = "")
{
    auto fields_set = [&](MimeSection *s) { s->fields[2].text = template_name; };
    test_util::allow_deny_set(section(), enabled, allow_first, allow, deny, rules_set, fields_set);
}

class MimeTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        // Stops here if the logging base failed, so no connection is made on a broken fixture.
        ASSERT_NO_FATAL_FAILURE(LoggedTest::SetUp());
        section();
        conn = test_util::conn_new("10.0.0.1");
    }
    void TearDown() override
    {
        // The headers are freed and the pointers cleared before connection_free, so nothing later
        // in teardown reaches the freed headers.
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        delete conn->client;
        conn->client = nullptr;
        connection_free(conn);
        // peer stays -1 unless a test attached a client and did not drop it.
        if (peer >= 0)
            close(peer);
        // Leaves the section disabled and without rules, so the next test does not inherit this
        // one's.
        section_set(false, false, {}, {});
        LoggedTest::TearDown();
    }

    /* The request for <url> and its response with <content_type> (NULL: no
     * Content-Type line). */
    void exchange_set(const char *url, const char *content_type)
    {
        ASSERT_TRUE(test_util::request_get(conn, url)) << url;
        // The response carries Content-Length 3 but no body; only the header matters to the
        // filter.
        std::string resp = "HTTP/1.1 200 OK\r\n";
        if (content_type != nullptr)
            resp += std::string("Content-Type: ") + content_type + "\r\n";
        resp += "Content-Length: 3\r\n\r\n";
        // The previous response is freed first because table loops call this once per row on the
        // same connection.
        http_header_free(conn->response);
        conn->response = http_header_parse_response(resp.c_str(), resp.size(), nullptr);
        ASSERT_NE(conn->response, nullptr);
        conn->variables["URL"] = url;
    }

    /* The comment of the deciding rule, "policy" or "pass". */
    std::string verdict()
    {
        // The check runs under the section's read lock. A null result means nothing decided
        // (pass); a rule without an item is the global policy. With allow_first and no allow rule
        // matching, that gives "policy".
        mime_section->read_lock();
        const Mime *rule = mime_section->check(conn);
        std::string out = rule == nullptr         ? "pass"
                          : rule->item == nullptr ? "policy"
                                                  : rule->comment;
        mime_section->unlock();
        return out;
    }

    // Attaches a client whose other end is peer, so a block page written to the client can be read
    // back from peer.
    void client_make()
    {
        ASSERT_TRUE(test_util::client_attach(conn, &peer));
    }
    void client_drop()
    {
        test_util::client_detach(conn, &peer);
    }

    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

/*------------------------------------------------------------ decision ---*/
struct CheckCase {
    const char *name;
    bool allow_first;
    std::vector<Rule> allow;
    std::vector<Rule> deny;
    const char *url;
    const char *content_type; /* NULL: the response has none */
    const char *want;         /* rule comment, "policy" or "pass" */
};

// Type and file patterns match without regard to case or parameters: "^image/" matches
// "IMAGE/svg+xml; charset=utf-8", "\\.zip$" matches "a.ZIP". Deny first: a matching allow rule
// lifts a deny (trusted.test gets video). Allow first: a response must match an allow rule or the
// policy decides, and a deny rule can still block afterwards ("nohtml").
const std::vector<CheckCase> check_cases = {
    {"no rules, deny first", false, {}, {}, "http://a.test/", "text/html", "pass"},
    {"no rules, allow first: the policy blocks", true, {}, {}, "http://a.test/", "text/html",
     "policy"},
    {"a major type blocks a subtype", false, {}, {{"img", "^image/"}}, "http://a.test/p",
     "image/png", "img"},
    {"a major type blocks a subtype with parameters", false, {}, {{"img", "^image/"}},
     "http://a.test/p", "IMAGE/svg+xml; charset=utf-8", "img"},
    {"another major type passes", false, {}, {{"img", "^image/"}}, "http://a.test/p",
     "text/html", "pass"},
    {"a type rule does not match a response without a type", false, {},
     {{"img", "^image/"}, {"exe", "octet"}}, "http://a.test/p", nullptr, "pass"},
    {"a rule without a type matches a response without one", false, {}, {{"any", "", "a\\.test"}},
     "http://a.test/p", nullptr, "any"},
    {"allow first: no type, every allow rule wants one", true, {{"html", "^text/html"}}, {},
     "http://a.test/p", nullptr, "policy"},
    {"allow first: allowed type", true, {{"html", "^text/html"}}, {}, "http://a.test/p",
     "text/html", "pass"},
    {"allow first: allowed, then denied", true, {{"text", "^text/"}},
     {{"nohtml", "html", "", "\\.cgi"}}, "http://a.test/x.cgi", "text/html", "nohtml"},
    {"deny first: an allow rule lifts the deny", false, {{"trusted", "", "trusted"}},
     {{"video", "^video/"}}, "http://trusted.test/v", "video/mp4", "pass"},
    {"deny first: the allow rule's host does not match", false, {{"trusted", "", "trusted"}},
     {{"video", "^video/"}}, "http://other.test/v", "video/mp4", "video"},
    {"the first matching deny rule decides", false, {},
     {{"first", "video"}, {"second", "^video/mp4$"}}, "http://a.test/", "video/mp4", "first"},
    {"a disabled rule is skipped", false, {},
     {{"off", "video", "", "", "", "", false}, {"on", "video"}}, "http://a.test/", "video/mp4",
     "on"},
    {"host, file and type must all match", false, {}, {{"all", "zip", "dl", "\\.zip$"}},
     "http://dl.test/a.exe", "application/zip", "pass"},
    {"host, file and type all matching", false, {}, {{"all", "zip", "dl", "\\.zip$"}},
     "http://dl.test/a.ZIP", "application/zip", "all"},
};

TEST_F(MimeTest, CheckFindsTheDecidingRule)
{
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(c.name);
        // Each row rebuilds the section and the exchange, so no rule or header carries over
        // between rows.
        section_set(true, c.allow_first, c.allow, c.deny);
        exchange_set(c.url, c.content_type);
        EXPECT_EQ(verdict(), c.want);
    }
}

struct SwitchCase {
    const char *name;
    bool enabled;
    unsigned bypass;
    const char *profiles; /* the request's */
    const char *want;
};

// Only CONN_BYPASS_MIMEFILTER turns the filter off. Other filters' bits leave the rule in force. A
// rule limited to "kids" is skipped for a request whose profiles are "staff".
const SwitchCase switch_cases[] = {
    {"enabled", true, 0, "kids", "img"},
    {"the section disabled", false, 0, "kids", "pass"},
    {"the MIME bypass bit", true, CONN_BYPASS_MIMEFILTER, "kids", "pass"},
    {"every bypass bit", true, ~0u, "kids", "pass"},
    {"another filter's bypass bit", true, CONN_BYPASS_URLFILTER | CONN_BYPASS_KEYWORD, "kids",
     "img"},
    {"the rule's profile absent", true, 0, "staff", "pass"},
};

TEST_F(MimeTest, SectionSwitchBypassAndProfiles)
{
    for (const SwitchCase &c : switch_cases) {
        SCOPED_TRACE(c.name);
        Rule rule = {"img", "^image/"};
        rule.profiles = "kids";
        section_set(c.enabled, false, {}, {rule});
        exchange_set("http://a.test/p.gif", "image/gif");
        conn->bypass = c.bypass;
        // Cleared first so the previous row's profiles are not merged with this row's.
        conn->profiles.clear();
        conn->profiles.parse(c.profiles, ',');
        EXPECT_EQ(verdict(), c.want);
    }
}

/*------------------------------------------------------------- blocking ---*/
struct BlockCase {
    const char *name;
    const char *content_type;
    const char *rule_template;
    const char *section_template;
    const char *want_template;
    const char *want_mime;   /* the MIME variable */
    const char *want_reason; /* REASON and the record's reason */
};

// A response without a type blocks with MIME "(UNKNOWN)" and reason "(none)". The rule's template
// wins over the section's, and an unknown name falls back to "blocked".
const BlockCase block_cases[] = {
    {"a type with parameters", "image/png; q=1", "", "", "blocked", "image/png; q=1",
     "image/png; q=1"},
    {"no type", nullptr, "", "", "blocked", "(UNKNOWN)", "(none)"},
    {"the section's template", "image/png", "", "noaccess", "noaccess", "image/png",
     "image/png"},
    {"the rule's template first", "image/png", "nofile", "noaccess", "nofile", "image/png",
     "image/png"},
    {"an unknown template falls back to blocked", "image/png", "nosuchpage", "", "blocked",
     "image/png", "image/png"},
};

TEST_F(MimeTest, BlockSendsTemplateSetsVariablesAndFillsRecord)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.name);
        // The rule matches on the file "/p" alone, so it blocks even the row whose response has no
        // type.
        Rule rule = {"all", "", "", "/p"};
        rule.template_name = c.rule_template;
        section_set(true, false, {}, {rule}, c.section_template);
        client_make();
        exchange_set("http://a.test/p?q=1", c.content_type);
        // Stale values prove the block overwrites REASON and MIME rather than leaving them.
        conn->variables["REASON"] = "stale";
        conn->variables["MIME"] = "stale";
        conn->log.Reset();
        // The counter is read first because it keeps counting across tests; only the increase of
        // one is checked.
        const uint64_t blocks = blocks_count(BLOCKS_MIME);

        // check_and_block gives 0 when it blocked and sent a page, 1 when the response passes (see
        // the next test).
        EXPECT_EQ(mime_section->check_and_block(conn), 0);
        EXPECT_EQ(blocks_count(BLOCKS_MIME), blocks + 1);
        std::string response = test_util::read_ready(peer);
        test_util::expect_block_page(response, c.want_template);
        EXPECT_EQ(conn->variables["FILTER"], "MiMe Filter");
        EXPECT_EQ(conn->variables["MIME"], c.want_mime);
        EXPECT_EQ(conn->variables["REASON"], c.want_reason);
        EXPECT_EQ(conn->log.filter_name, "mime-filter");
        EXPECT_EQ(conn->log.reason, c.want_reason);
        EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
        EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
        EXPECT_EQ(conn->log.peer_host, "pelmora");
        EXPECT_EQ(conn->log.status, 403);
        std::string log = log_text();
        // The log names the URL without its scheme, keeping the query: "a.test/p?q=1".
        EXPECT_NE(log.find(std::string("blocked: mime-type ") + c.want_reason +
                           " from a.test/p?q=1"),
                  std::string::npos);
        EXPECT_NE(log.find(std::string("blocked: [IP: 10.0.0.1] ") + c.want_reason),
                  std::string::npos);
        // Dropped every row, so the next row's client_make starts with a fresh peer.
        client_drop();
    }
}

// A passing response writes nothing to the client, leaves the log status at 0 and sets no FILTER
// variable.
TEST_F(MimeTest, PassingResponseIsLeftAlone)
{
    section_set(true, false, {}, {{"img", "^image/"}});
    client_make();
    exchange_set("http://a.test/", "text/html");
    conn->log.Reset();
    EXPECT_EQ(mime_section->check_and_block(conn), 1);
    EXPECT_EQ(test_util::read_ready(peer), "");
    EXPECT_EQ(conn->log.status, 0);
    EXPECT_EQ(conn->variables.count("FILTER"), 0u);
}

/*--------------------------------------------------------- verdict page ---*/
struct ShowCase {
    const char *name;
    bool allow_first;
    const char *content_type;
    std::vector<const char *> want;
    std::vector<const char *> not_want;
};

// A deciding deny rule shows its comment and pattern. With allow_first and no allow rules, the
// page names the global policy. When nothing decides, the page shows "None".
const std::vector<ShowCase> show_cases = {
    {"a deny rule decides", false, "image/png",
     {"<title>MIME filter match for a.test/p</title>", "Option", "pictures", "^image/"},
     {"Global Policy", ">None<"}},
    {"the global policy decides", true, "image/png", {"Global Policy"}, {">None<", "pictures"}},
    {"nothing decides", false, "text/html", {">None<"}, {"Global Policy", "pictures"}},
};

TEST_F(MimeTest, VerdictPageShowsTheDecidingRule)
{
    for (const ShowCase &c : show_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, c.allow_first, {}, {{"pictures", "^image/"}});
        exchange_set("http://a.test/p", c.content_type);
        Filebuf page;
        mime_section->show_page(conn, &page);
        std::string text(page.data, page.size);
        /* The interface's own document type line, not the templates' one. */
        EXPECT_EQ(text.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                             "<html><head>\n",
                             0),
                  0u)
            << text;
        for (const char *want : c.want)
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
        for (const char *unwanted : c.not_want)
            EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted;
    }
}

} // namespace
