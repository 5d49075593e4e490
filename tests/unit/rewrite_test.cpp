/*
 * rewrite_test.cpp - the rewrite rules: a request header line, a response
 * header line, an HTML body and a request body rewritten through their
 * processors; which rules apply (kind, enabled, profiles, content type, the
 * section switch, the bypass bit, interface requests); rules in order; inert
 * rules; the buffering question; the log lines; the registrations.
 */
#include "rewrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "stages.h"
#include "test_util.h"

namespace
{

/* The real section file's "rewrite" section; built once, as in the proxy. */
RewriteSection *
section()
{
    // Every call passes the same global rewrite_section to section_build, so SetUp, section_set
    // and the tests that call rewrite_section directly all work on the one section the processors
    // read.
    return test_util::section_build(rewrite_section);
}

/* One rule as the editor would store it. */
struct Rule {
    const char *pattern;
    const char *replacement;
    int applies_to;
    // An empty type sets no content-type condition: the body rules below with "" still apply to
    // the text/html response.
    const char *mime_type = "";
    // A plain name such as "p" needs that profile on the connection; "!p" needs it to be absent,
    // as the processor cases and ProfileConditionFollowsTheRequest show.
    const char *profiles = "";
    bool enabled = true;
};

void
section_set(bool enabled, const std::vector<Rule> &rules)
{
    // The lambda fills the rule's own slots by index: 3 type, 4 pattern, 5 replacement, 6 kind
    // bits. The indices must follow the section's field order, or a pattern would load as a
    // replacement.
    test_util::section_rules_set(section(), enabled, rules, 2, [](FieldVector &f, const Rule &r) {
        f[3].text = r.mime_type;
        f[4].text = r.pattern;
        f[5].text = r.replacement;
        f[6].number = r.applies_to;
    });
}

std::string
fb_text(const Filebuf &fb)
{
    // A buffer with no data reads as an empty string, and the explicit size keeps embedded NULs,
    // so a header text compares with its trailing '\0'.
    return fb.data == nullptr ? std::string() : std::string(fb.data, fb.size);
}

/* A header text as the pipeline hands it over: the terminating NUL counts. */
void
fb_set(Filebuf *fb, const std::string &text, bool with_nul)
{
    // The buffer is emptied first, so a reused Filebuf holds only the new text; with_nul counts
    // the NUL in the size, as the pipeline does.
    fb->Resize(0);
    fb->Add(text.c_str(), text.size() + (with_nul ? 1 : 0));
}

// Patterns such as "^User-Agent:" match inside this text, so ^ is taken at each line start, not
// only at the start of the buffer.
const char REQUEST_HEADER[] = "GET http://a.test/x HTTP/1.1\r\n"
                              "Host: a.test\r\n"
                              "User-Agent: curl/8.0\r\n"
                              "Accept: */*\r\n"
                              "\r\n";
const char RESPONSE_HEADER[] = "HTTP/1.1 200 OK\r\n"
                               "Server: Apache/2.4\r\n"
                               "Content-Type: text/html\r\n"
                               "\r\n";
// The first script opens in capitals and closes in lower case; its removal shows the body pattern
// ignores case. The lazy ".*?" removes each script on its own and keeps the <p> between them,
// where a greedy match would take everything from the first <script to the last </script>.
const char HTML_BODY[] = "<html><body><SCRIPT>track()</script><p>Hi a.test</p>"
                         "<script src=x></script></body></html>";

class RewriteTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        // Log capture from LoggedTest must be running before anything below writes a line.
        ASSERT_NO_FATAL_FAILURE(LoggedTest::SetUp());
        section();
        conn = test_util::conn_new("10.0.0.1");
        // The @HTTP_HOST@ replacement case reads this value.
        conn->variables["HTTP_HOST"] = "a.test";
        conn->response = header_new();
        // Every content-type condition is matched against this value: "^text/html" and "text/HTML"
        // match it, "^image/" and "image" do not.
        header_text_set(&conn->response->content_type, "text/html; charset=utf-8");
    }
    void TearDown() override
    {
        connection_free(conn);
        // Disabling and emptying the shared section keeps one test's rules out of the next.
        section_set(false, {});
        LoggedTest::TearDown();
    }
    void request_set(const char *text)
    {
        // Any earlier request is freed before parsing, so one test can call request_set more than
        // once; a failed parse stops the test.
        http_header_free(conn->request);
        conn->request = http_header_parse_request(text, strlen(text), nullptr);
        ASSERT_NE(conn->request, nullptr);
    }

    CONNECTION_T *conn = nullptr;
};

/*------------------------------------------------------- processors ---*/
struct ProcessorCase {
    const char *name;
    std::vector<Rule> rules;
    processor_fn processor;
    std::string input;
    // When true, fb_set counts the NUL and the expected text gets a '\0' appended before the
    // comparison.
    bool with_nul; /* header stages: the text carries its NUL */
    std::string want;
    // OK is expected even when nothing changes; only the empty request body gives DECLINED.
    StageResult want_result;
};

// Cases cover the $1 group reference, the @HTTP_HOST@ variable, and a zero-width "(?=<p>)" match
// that inserts once before each <p> and moves on instead of looping. A header-kind rule with a
// type, a server-header rule on the request, and a body rule on the request body all leave their
// text untouched. The "x*" rule on an empty request body shows the body is not handed to the rules
// at all.
const std::vector<ProcessorCase> processor_cases = {
    {"a request header line is replaced",
     {{"^User-Agent:[^\\r\\n]*", "User-Agent: Pelmora", REWRITE_CLIENT_HEADER}},
     rewrite_reqheader,
     REQUEST_HEADER,
     true,
     "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Pelmora\r\nAccept: */*\r\n\r\n",
     StageResult::OK},
    {"a request header line is removed, its group kept elsewhere",
     {{"^User-Agent:\\ ([^\\r\\n]*)\\r\\n", "X-Was: $1\\r\\n", REWRITE_CLIENT_HEADER}},
     rewrite_reqheader,
     REQUEST_HEADER,
     true,
     "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nX-Was: curl/8.0\r\nAccept: */*\r\n\r\n",
     StageResult::OK},
    {"the request line itself can change",
     {{"^GET\\ http://a\\.test/", "GET http://b.test/", REWRITE_CLIENT_HEADER}},
     rewrite_reqheader,
     REQUEST_HEADER,
     true,
     "GET http://b.test/x HTTP/1.1\r\nHost: a.test\r\nUser-Agent: curl/8.0\r\nAccept: */*\r\n\r\n",
     StageResult::OK},
    {"a rule for the server header leaves the request header",
     {{"^User-Agent:[^\\r\\n]*", "User-Agent: Pelmora", REWRITE_SERVER_HEADER}},
     rewrite_reqheader,
     REQUEST_HEADER,
     true,
     REQUEST_HEADER,
     StageResult::OK},
    {"a response header line is removed",
     {{"^Server:[^\\r]*\\r\\n", "", REWRITE_SERVER_HEADER}},
     rewrite_respheader,
     RESPONSE_HEADER,
     true,
     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n",
     StageResult::OK},
    {"a variable goes into a response header",
     {{"^Server:[^\\r]*", "Server: proxied-for-@HTTP_HOST@", REWRITE_SERVER_HEADER}},
     rewrite_respheader,
     RESPONSE_HEADER,
     true,
     "HTTP/1.1 200 OK\r\nServer: proxied-for-a.test\r\nContent-Type: text/html\r\n\r\n",
     StageResult::OK},
    {"a client-header rule with a content type is never used on headers",
     {{"^User-Agent:[^\\r\\n]*", "User-Agent: Pelmora", REWRITE_CLIENT_HEADER, "html"}},
     rewrite_reqheader,
     REQUEST_HEADER,
     true,
     REQUEST_HEADER,
     StageResult::OK},
    {"an HTML body loses its scripts",
     {{"<script.*?</script>", "", REWRITE_BODY, "^text/html"}},
     rewrite_respmod,
     HTML_BODY,
     false,
     "<html><body><p>Hi a.test</p></body></html>",
     StageResult::OK},
    {"a pattern that can be empty inserts before each paragraph and advances",
     {{"(?=<p>)", "\\n", REWRITE_BODY}},
     rewrite_respmod,
     "<p>a<p>b",
     false,
     "\n<p>a\n<p>b",
     StageResult::OK},
    {"a body rule for another content type leaves the body",
     {{"<script.*?</script>", "", REWRITE_BODY, "^image/"}},
     rewrite_respmod,
     HTML_BODY,
     false,
     HTML_BODY,
     StageResult::OK},
    {"a body without a match stays byte for byte, NUL included",
     {{"zzz", "y", REWRITE_BODY}},
     rewrite_respmod,
     std::string("a\0b\0c", 5),
     false,
     std::string("a\0b\0c", 5),
     StageResult::OK},
    {"two rules run in order, the second on the first's output",
     {{"cat", "dog", REWRITE_BODY}, {"dog", "wolf", REWRITE_BODY}},
     rewrite_respmod,
     "cat and dog",
     false,
     "wolf and wolf",
     StageResult::OK},
    {"a disabled rule is skipped",
     {{"cat", "dog", REWRITE_BODY, "", "", false}},
     rewrite_respmod,
     "cat",
     false,
     "cat",
     StageResult::OK},
    {"a rule for profile p is skipped without it",
     {{"cat", "dog", REWRITE_BODY, "", "p"}},
     rewrite_respmod,
     "cat",
     false,
     "cat",
     StageResult::OK},
    {"a rule for !p applies without p",
     {{"cat", "dog", REWRITE_BODY, "", "!p"}},
     rewrite_respmod,
     "cat",
     false,
     "dog",
     StageResult::OK},
    {"a request body is rewritten and the stage goes on",
     {{"secret=\\w+", "secret=x", REWRITE_POST_BODY}},
     rewrite_reqmod,
     "a=1&secret=hunter2",
     false,
     "a=1&secret=x",
     StageResult::OK},
    {"an empty request body is left alone",
     {{"x*", "y", REWRITE_POST_BODY}},
     rewrite_reqmod,
     "",
     false,
     "",
     StageResult::DECLINED},
    {"a body rule is not a post-body rule",
     {{"secret", "x", REWRITE_BODY}},
     rewrite_reqmod,
     "secret",
     false,
     "secret",
     StageResult::OK},
};

TEST_F(RewriteTest, ProcessorsRewriteTheirText)
{
    // The connection carries only profile "q", so the "p" rule is skipped and the "!p" rule
    // applies.
    conn->profiles.parse("q", ',');
    for (const ProcessorCase &c : processor_cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole rule set, so rules from one case never reach the next.
        section_set(true, c.rules);
        Filebuf fb;
        fb_set(&fb, c.input, c.with_nul);
        EXPECT_EQ(c.processor(conn, &fb), c.want_result);
        std::string want = c.want;
        // The header processors keep the NUL that fb_set counted, so the expected text needs it
        // too.
        if (c.with_nul)
            want.push_back('\0');
        EXPECT_EQ(fb_text(fb), want);
    }
}

TEST_F(RewriteTest, ProfileConditionFollowsTheRequest)
{
    section_set(true, {{"cat", "dog", REWRITE_BODY, "", "p"}});
    Filebuf fb;
    fb_set(&fb, "cat", false);
    // A comma list with "p" in second place is enough to meet the "p" condition: "cat" becomes
    // "dog".
    conn->profiles.parse("x,p", ',');
    EXPECT_EQ(rewrite_respmod(conn, &fb), StageResult::OK);
    EXPECT_EQ(fb_text(fb), "dog");
}

/*---------------------------------------------------- when nothing applies ---*/
struct SkipCase {
    const char *name;
    bool section_enabled;
    // Bits tested against the connection's bypass field; 0 bypasses nothing.
    unsigned bypass;
    const char *request; /* NULL: no parsed request */
};

const SkipCase skip_cases[] = {
    {"the section is disabled", false, 0, nullptr},
    {"the request bypasses rewriting", true, CONN_BYPASS_REWRITE, nullptr},
    {"the request bypasses every filter", true, ~0u, nullptr},
    {"a request for the web interface", true, 0,
     "GET http://pelmora.proxy/config HTTP/1.1\r\n\r\n"},
};

TEST_F(RewriteTest, NothingAppliesWhenSkipped)
{
    for (const SkipCase &c : skip_cases) {
        SCOPED_TRACE(c.name);
        // One rule for both body and server header, so either processor would turn "cat" into
        // "dog" if it were not skipped.
        section_set(c.section_enabled, {{"cat", "dog", REWRITE_BODY | REWRITE_SERVER_HEADER}});
        conn->bypass = c.bypass;
        if (c.request != nullptr)
            request_set(c.request);
        Filebuf fb;
        fb_set(&fb, "cat", false);
        /* A request for the interface is kept from the processors by the
         * stage runner; the others are asked directly too. */
        if (c.request == nullptr) {
            rewrite_respmod(conn, &fb);
            rewrite_respheader(conn, &fb);
            EXPECT_EQ(fb_text(fb), "cat");
            // OK here means no buffering is asked for; a live body rule would give DONE.
            EXPECT_EQ(rewrite_buffcheck(conn, nullptr), StageResult::OK);
        }
        stage_request_reader_set(connection_stage_request);
        connection_interface_note(conn);
        // The processors also run through the registry path the proxy uses, which is where the
        // interface row is held back.
        processors.Execute(PROC_RESPONSE_REWRITE, conn, &fb);
        processors.Execute(PROC_RESPONSE_HEADER, conn, &fb);
        EXPECT_EQ(fb_text(fb), "cat");
        // Only DONE asks for buffering, so any other result passes.
        EXPECT_NE(processors.Execute(PROC_BUFFER_CHECK, conn, nullptr), StageResult::DONE);
        http_header_free(conn->request);
        // Nulling after the free stops the next request_set from freeing the same header again.
        conn->request = nullptr;
    }
}

TEST_F(RewriteTest, AnOrdinaryRequestIsRewritten)
{
    /* The counterpart of the interface row: a parsed proxy request for
     * another host is rewritten. */
    section_set(true, {{"cat", "dog", REWRITE_BODY}});
    // A proxy request for a.test, not the interface host, so the rule applies.
    request_set("GET http://a.test/ HTTP/1.1\r\n\r\n");
    Filebuf fb;
    fb_set(&fb, "cat", false);
    EXPECT_EQ(rewrite_respmod(conn, &fb), StageResult::OK);
    EXPECT_EQ(fb_text(fb), "dog");
}

/*------------------------------------------------------- buffering ---*/
struct BuffCase {
    const char *name;
    std::vector<Rule> rules;
    // Also the expected buffcheck result: 1 wants DONE, 0 wants OK.
    int want; /* check_match(): 1 when the body must be buffered */
};

// "text/HTML" matching "text/html; charset=utf-8" shows type matching ignores case. An empty or
// uncompiling pattern makes its rule inert without hiding the live rule after it. A type that does
// not compile is dropped as a condition, so its rule still counts.
const std::vector<BuffCase> buff_cases = {
    {"no rules", {}, 0},
    {"a body rule", {{"x", "y", REWRITE_BODY}}, 1},
    {"a body rule for this content type", {{"x", "y", REWRITE_BODY, "text/HTML"}}, 1},
    {"a body rule for another content type", {{"x", "y", REWRITE_BODY, "image"}}, 0},
    {"only header rules", {{"x", "y", REWRITE_CLIENT_HEADER | REWRITE_SERVER_HEADER}}, 0},
    {"an empty pattern is inert", {{"", "y", REWRITE_BODY}}, 0},
    {"a pattern that does not compile is inert", {{"(x", "y", REWRITE_BODY}}, 0},
    {"an inert rule, then a live one", {{"(x", "y", REWRITE_BODY}, {"x", "y", REWRITE_BODY}}, 1},
    {"a content type that does not compile is no condition",
     {{"x", "y", REWRITE_BODY, "image/("}},
     1},
};

TEST_F(RewriteTest, BuffcheckAsksForBufferingOnlyForALiveBodyRule)
{
    for (const BuffCase &c : buff_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, c.rules);
        EXPECT_EQ(rewrite_buffcheck(conn, nullptr),
                  c.want == 1 ? StageResult::DONE : StageResult::OK);
        // check_match is the question buffcheck turns into DONE or OK; the two must agree for
        // every row.
        EXPECT_EQ(rewrite_section->check_match(conn, REWRITE_BODY), c.want);
    }
}

TEST_F(RewriteTest, AbsentContentTypeCountsAsEmpty)
{
    section_set(true, {{"x", "y", REWRITE_BODY, "^$"}});
    // "^$" matches only an empty string; a missing content type is handled as "" and so matches,
    // giving DONE.
    header_text_set(&conn->response->content_type, nullptr);
    EXPECT_EQ(rewrite_buffcheck(conn, nullptr), StageResult::DONE);
    // "text/plain" fails "^$", so no body rule is live and buffering is not asked for.
    header_text_set(&conn->response->content_type, "text/plain");
    EXPECT_EQ(rewrite_buffcheck(conn, nullptr), StageResult::OK);
}

TEST_F(RewriteTest, RewriteDoReportsWhetherARuleRan)
{
    section_set(true, {{"x", "y", REWRITE_BODY}});
    Filebuf fb;
    fb_set(&fb, "abc", false);
    // The result is 1 although "abc" has no "x": it reports that a rule of that kind was applied,
    // not that it matched.
    EXPECT_EQ(rewrite_section->rewrite_do(conn, &fb, REWRITE_BODY), 1);
    // No rule has the post-body kind, so nothing runs.
    EXPECT_EQ(rewrite_section->rewrite_do(conn, &fb, REWRITE_POST_BODY), 0);
    // A null buffer or a null connection returns 0 instead of applying the rule.
    EXPECT_EQ(rewrite_section->rewrite_do(conn, nullptr, REWRITE_BODY), 0);
    EXPECT_EQ(rewrite_section->rewrite_do(nullptr, &fb, REWRITE_BODY), 0);
}

/*------------------------------------------------------------- logs ---*/
TEST_F(RewriteTest, LogsTheRuleAndTheNewHeader)
{
    section_set(
        true, {{"^Server:[^\\r]*", "Server: x", REWRITE_SERVER_HEADER}, {"o", "0", REWRITE_BODY}});
    Filebuf fb;
    fb_set(&fb, RESPONSE_HEADER, true);
    rewrite_respheader(conn, &fb);
    fb_set(&fb, "foo", false);
    rewrite_respmod(conn, &fb);
    std::string log = log_text();
    // The line gives the client address, the pattern as written, the match count and the kind of
    // text.
    EXPECT_NE(log.find("[IP:10.0.0.1] ^Server:[^\\r]* matched 1 times in server header"),
              std::string::npos)
        << log;
    // After a header change the whole new response header is logged, CRLFs included.
    EXPECT_NE(
        log.find("[IP:10.0.0.1] modified: response headers:\nHTTP/1.1 200 OK\r\nServer: x\r\n"),
        std::string::npos)
        << log;
    // "o" occurs twice in "foo", hence "2 times".
    EXPECT_NE(log.find("[IP:10.0.0.1] o matched 2 times in body"), std::string::npos) << log;
}

TEST_F(RewriteTest, NoLogWithoutAReplacement)
{
    section_set(true, {{"zzz", "y", REWRITE_CLIENT_HEADER}});
    Filebuf fb;
    fb_set(&fb, REQUEST_HEADER, true);
    rewrite_reqheader(conn, &fb);
    // A rule that never matches writes no "matched" line.
    EXPECT_EQ(log_text().find("matched"), std::string::npos);
}

/*---------------------------------------------------- registrations ---*/
TEST_F(RewriteTest, RegistersFiveProcessorsAtTheirStages)
{
    struct Want {
        processor_fn fn;
        int stage;
    };
    const Want wanted[] = {
        {rewrite_reqmod, PROC_REQUEST_MODIFY},      {rewrite_respmod, PROC_RESPONSE_REWRITE},
        {rewrite_buffcheck, PROC_BUFFER_CHECK},     {rewrite_reqheader, PROC_REQUEST_HEADER},
        {rewrite_respheader, PROC_RESPONSE_HEADER},
    };
    const std::vector<Processor> &entries = processors.entries();
    for (const Want &w : wanted) {
        // Counting every entry catches a processor registered twice as well as one that is
        // missing.
        int found = 0;
        for (const Processor &p : entries)
            if (p.function == w.fn) {
                found++;
                // The entry's name is printed to show which registration is at the wrong stage.
                EXPECT_EQ(p.stage, w.stage) << p.name;
            }
        EXPECT_EQ(found, 1);
    }
}

} // namespace
