/*
 * filter_test.cpp - the URL filter: allow and deny order with and without
 * allow_first, host and file patterns, address ranges (one look-up per
 * check, none offline, an unresolvable host), profile and LDAP conditions,
 * disabled rules, the bypass bit, the block page with its template, variables
 * and access-log record, interface requests, and the verdict page.
 */
#include "filter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "accesslog.h"
#include "blocks.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "stages.h"
#include "template.h"
#include "test_util.h"

namespace
{

/* The real section file's sections; built once, as in the proxy. */
FilterSection *
section()
{
    // The template section is built first because block pages name templates ("blocked",
    // "noaccess", "nofile") that the filter looks up; only the filter section is returned.
    test_util::section_build(template_section);
    return test_util::section_build(filter_section);
}

/* One rule as the editor would store it. */
struct Rule {
    // Cases fill these members by position: comment, host, file, ip_ranges, profiles,
    // ldap_profiles, template_name, enabled. So {"off", "ads", "", "", "", "", "", false} is a
    // disabled rule on host "ads". The comment is what verdict() reports for the deciding rule.
    const char *comment;
    const char *host = "";
    const char *file = "";
    const char *ip_ranges = "";
    const char *profiles = "";
    const char *ldap_profiles = "";
    const char *template_name = "";
    bool enabled = true;
};

void
rules_set(Subsection &sub, const std::vector<Rule> &rules)
{
    // The lambda copies one Rule into the numbered fields of an item. Lists are cleared before
    // parse() so that a field holds only this rule's entries.
    test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Rule &r) {
        f[1].text = r.comment;
        f[2].list.clear();
        f[2].list.parse(r.ldap_profiles, ',');
        f[4].text = r.host;
        f[5].text = r.file;
        f[6].text = r.ip_ranges;
        // The address field keeps the ranges twice, as text and parsed. Both are set from the same
        // string so that they agree.
        f[6].ip_ranges.clear();
        f[6].ip_ranges.parse(r.ip_ranges);
        f[7].text = r.template_name;
    });
}

void
section_set(bool enabled, bool allow_first, const std::vector<Rule> &allow,
            const std::vector<Rule> &deny, const char *template_name = "")
{
    // Field 2 is the section-wide template name. block_cases show it is used when the deciding
    // rule names no template of its own.
    auto fields_set = [&](FilterSection *s) { s->fields[2].text = template_name; };
    test_util::allow_deny_set(section(), enabled, allow_first, allow, deny, rules_set, fields_set);
}

/* A resolver that knows four names, and a count of net_dns() calls. */
HOSTENT *
fake_resolver(const char *name)
{
    if (strcmp(name, "six.test") == 0)
        return hostent_parse("2001:db8::5");
    if (strcmp(name, "dual.test") == 0)
        return hostent_parse("192.0.2.5 2001:db8::5");
    static const std::map<std::string, std::vector<unsigned char>> known = {
        {"ten.test", {10, 1, 2, 3}},
        {"pub.test", {192, 0, 2, 5}},
    };
    auto found = known.find(name);
    if (found == known.end())
        return nullptr;
    const std::vector<unsigned char> &a = found->second;
    return test_util::hostent_make(a[0], a[1], a[2], a[3]);
}

// Reset by request_set() and raised by the hook, so the address look-up tests can count look-ups
// per check.
int dns_calls = 0;

void
dns_count(int event)
{
    (void)event;
    // Every event counts, whatever its value.
    dns_calls++;
}

class FilterTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE stops SetUp here if the base class failed.
        ASSERT_NO_FATAL_FAILURE(LoggedTest::SetUp());
        section();
        // The fake resolver and the counting hook are installed for each test, and TearDown resets
        // both to nullptr.
        dns_resolver_set(fake_resolver);
        dns_count_hook_set(dns_count);
        conn = test_util::conn_new("10.0.0.1");
    }
    void TearDown() override
    {
        dns_resolver_set(nullptr);
        dns_count_hook_set(nullptr);
        connection_free(conn);
        // peer stays -1 unless client_make() ran. BlockSendsTemplateAndFillsRecord closes its own
        // peer each round and sets -1, so the descriptor is not closed twice.
        if (peer >= 0)
            close(peer);
        // Leaves the shared section disabled and without rules, so the next test does not inherit
        // this one's rules.
        section_set(false, false, {}, {});
        LoggedTest::TearDown();
    }

    /* Makes <url> the request, clears the DNS cache for its host and the
     * call count. */
    void request_set(const char *url)
    {
        ASSERT_TRUE(test_util::request_get(conn, url)) << url;
        // Purging the host from the DNS cache makes each check do its own look-up. Without it, an
        // answer cached by an earlier case would leave dns_calls at 0 and hide a look-up.
        net_dns_purge(conn->request->host);
        conn->variables["URL"] = url;
        dns_calls = 0;
    }

    /* The comment of the deciding rule, "policy" or "pass". */
    std::string verdict()
    {
        // The check runs under the read lock, and the rule's comment is copied into out before
        // unlock.
        filter_section->read_lock();
        const Filter *rule = filter_section->check(conn);
        // A null rule means the request passes. A rule without an item stands for the global
        // policy, as with allow_first and nothing allowed. Otherwise the deciding rule's comment
        // names it.
        std::string out = rule == nullptr         ? "pass"
                          : rule->item == nullptr ? "policy"
                                                  : rule->comment;
        filter_section->unlock();
        return out;
    }

    /* Gives the connection a client socket whose other end the test reads. */
    void client_make()
    {
        // peer receives whatever the proxy writes to the client socket.
        ASSERT_TRUE(test_util::client_attach(conn, &peer));
    }
    std::string received()
    {
        // Returns "" when nothing was sent, which PassingRequestIsLeftAlone expects.
        return test_util::read_ready(peer);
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
    const char *want; /* rule comment, "policy" or "pass" */
};

// A worked example is "deny first: an allow rule lifts the deny". The deny pattern "test" matches
// a.test, but the allow rule's file pattern "^/ok" matches /ok/1, so the result is "pass"; with
// /bad nothing is allowed and "all" decides. With allow_first, example.test is allowed and then
// /a.EXE meets "\.exe$" regardless of case, so "exe" decides.
const std::vector<CheckCase> check_cases = {
    {"no rules, deny first: everything passes", false, {}, {}, "http://a.test/", "pass"},
    {"no rules, allow first: the policy blocks", true, {}, {}, "http://a.test/", "policy"},
    {"deny first: a deny rule blocks", false, {}, {{"ads", "ads"}}, "http://ads.test/x", "ads"},
    {"deny first: no deny rule matches", false, {}, {{"ads", "ads"}}, "http://news.test/x", "pass"},
    {"deny first: an allow rule lifts the deny",
     false,
     {{"ok", "", "^/ok"}},
     {{"all", "test"}},
     "http://a.test/ok/1",
     "pass"},
    {"deny first: the allow rule does not match",
     false,
     {{"ok", "", "^/ok"}},
     {{"all", "test"}},
     "http://a.test/bad",
     "all"},
    {"allow first: allowed, then denied",
     true,
     {{"site", "example"}},
     {{"exe", "", "\\.exe$"}},
     "http://example.test/a.EXE",
     "exe"},
    {"allow first: allowed and not denied",
     true,
     {{"site", "example"}},
     {{"exe", "", "\\.exe$"}},
     "http://example.test/a.html",
     "pass"},
    {"allow first: not allowed",
     true,
     {{"site", "example"}},
     {{"exe", "", "\\.exe$"}},
     "http://other.test/a.html",
     "policy"},
    {"the first matching deny rule decides",
     false,
     {},
     {{"first", "ads"}, {"second", "ads\\.test"}},
     "http://ads.test/",
     "first"},
    {"a disabled rule is skipped",
     false,
     {},
     {{"off", "ads", "", "", "", "", "", false}, {"on", "ads"}},
     "http://ads.test/",
     "on"},
    {"a disabled allow rule lifts nothing",
     false,
     {{"off", "", "", "", "", "", "", false}},
     {{"all", ""}},
     "http://a.test/",
     "all"},
    {"a host word matches anywhere, any case",
     false,
     {},
     {{"word", "SEX"}},
     "http://www.SexShop.test/",
     "word"},
    {"a host pattern ignores the file",
     false,
     {},
     {{"evil", "evil"}},
     "http://good.test/evil",
     "pass"},
    {"a file pattern sees the query",
     false,
     {},
     {{"query", "", "\\?id="}},
     "http://a.test/page?id=1",
     "query"},
    {"a file pattern ignores the host", false, {}, {{"f", "", "ads"}}, "http://ads.test/x", "pass"},
    {"host and file must both match",
     false,
     {},
     {{"both", "ads", "\\.gif$"}},
     "http://ads.test/a.png",
     "pass"},
    {"host and file both matching",
     false,
     {},
     {{"both", "ads", "\\.gif$"}},
     "http://ads.test/a.gif",
     "both"},
    {"a host pattern that does not compile matches any host",
     false,
     {},
     {{"broken", "("}},
     "http://a.test/",
     "broken"},
    {"an address range holds the host's address",
     false,
     {},
     {{"lan", "", "", "10.0.0.0-10.255.255.255"}},
     "http://ten.test/",
     "lan"},
    {"an address range without the host's address",
     false,
     {},
     {{"lan", "", "", "10.0.0.0-10.255.255.255"}},
     "http://pub.test/",
     "pass"},
    {"a host that does not resolve matches an address rule",
     false,
     {},
     {{"lan", "", "", "10.0.0.0-10.255.255.255"}},
     "http://nowhere.test/",
     "lan"},
    {"an address rule after other conditions",
     false,
     {},
     {{"lan", "pub", "", "192.0.2.0-192.0.2.255"}},
     "http://pub.test/",
     "lan"},
    {"an address literal as host",
     false,
     {},
     {{"lan", "", "", "192.0.2.9"}},
     "http://192.0.2.9/",
     "lan"},
    {"an IPv6 prefix holds the host's IPv6 address",
     false,
     {},
     {{"v6", "", "", "10.0.0.0-10.255.255.255,2001:db8::/32"}},
     "http://six.test/",
     "v6"},
    {"an IPv4 range never holds an IPv6 address",
     false,
     {},
     {{"v4", "", "", "0.0.0.0-255.255.255.255"}},
     "http://six.test/",
     "pass"},
    {"the first address of the answer decides",
     false,
     {},
     {{"v6", "", "", "2001:db8::/32"}},
     "http://dual.test/",
     "pass"},
    {"an IPv6 literal as host",
     false,
     {},
     {{"v6", "", "", "2001:db8::1-2001:db8::ff"}},
     "http://[2001:db8::9]/",
     "v6"},
    /* Exact host rules ("^host$") are found by host, the others tried in
     * turn: the first in list order decides all the same. */
    {"an exact host rule, any case",
     false,
     {},
     {{"one", "^a\\.test$"}, {"two", "^ADS\\.test$"}},
     "http://Ads.Test/",
     "two"},
    {"an exact host rule only for that whole host",
     false,
     {},
     {{"exact", "^ads\\.test$"}},
     "http://ads.test.example/",
     "pass"},
    {"a pattern rule before an exact one decides",
     false,
     {},
     {{"pattern", "ads"}, {"exact", "^ads\\.test$"}},
     "http://ads.test/",
     "pattern"},
    {"an exact rule before a pattern rule decides",
     false,
     {},
     {{"exact", "^ads\\.test$"}, {"pattern", "ads"}},
     "http://ads.test/",
     "exact"},
    {"an exact rule whose file does not match gives way to the next",
     false,
     {},
     {{"gif", "^ads\\.test$", "\\.gif$"}, {"other", "^x\\.test$"}, {"any", "^ads\\.test$"}},
     "http://ads.test/a.png",
     "any"},
    {"a disabled exact rule gives way to a later pattern",
     false,
     {},
     {{"off", "^ads\\.test$", "", "", "", "", "", false}, {"later", "test"}},
     "http://ads.test/",
     "later"},
    {"an exact allow rule lifts the deny",
     false,
     {{"ok", "^good\\.test$"}},
     {{"all", "test"}},
     "http://GOOD.test/",
     "pass"},
};

TEST_F(FilterTest, CheckFindsTheDecidingRule)
{
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces both rule lists, and request_set() purges the DNS entry, so no case
        // depends on an earlier one.
        section_set(true, c.allow_first, c.allow, c.deny);
        request_set(c.url);
        EXPECT_EQ(verdict(), c.want);
    }
}

struct ProfileCase {
    const char *name;
    Rule rule;
    const char *profiles;    /* the request's */
    const char *ldap_groups; /* the request's */
    bool want_blocked;
};

// The fifth Rule member is profiles and the sixth ldap_profiles. A leading "!" negates, so
// "!staff" holds only when the request lacks staff. With both lists set, both conditions must
// hold.
const std::vector<ProfileCase> profile_cases = {
    {"profile present", {"r", "", "", "", "kids"}, "kids", "", true},
    {"profile absent", {"r", "", "", "", "kids"}, "staff", "", false},
    {"request without profiles", {"r", "", "", "", "kids"}, "", "", false},
    {"negated profile absent", {"r", "", "", "", "!staff"}, "kids", "", true},
    {"negated profile present", {"r", "", "", "", "!staff"}, "staff", "", false},
    {"LDAP group present", {"r", "", "", "", "", "students"}, "", "students,all", true},
    {"LDAP group absent", {"r", "", "", "", "", "students"}, "students", "teachers", false},
    {"both conditions hold", {"r", "", "", "", "kids", "students"}, "kids", "students", true},
    {"one of the two fails", {"r", "", "", "", "kids", "students"}, "kids", "teachers", false},
};

TEST_F(FilterTest, ProfileConditions)
{
    for (const ProfileCase &c : profile_cases) {
        SCOPED_TRACE(c.name);
        // The rule is the only deny rule with deny first, so the request is blocked exactly when
        // the verdict is "r".
        section_set(true, false, {}, {c.rule});
        request_set("http://a.test/");
        // The connection is reused across cases, so both lists are cleared before parsing the
        // case's values.
        conn->profiles.clear();
        conn->profiles.parse(c.profiles, ',');
        conn->ldap_groups.clear();
        conn->ldap_groups.parse(c.ldap_groups, ',');
        EXPECT_EQ(verdict() == "r", c.want_blocked);
    }
}

struct SwitchCase {
    const char *name;
    bool enabled;
    unsigned bypass;
    const char *want;
};

// ~0u includes CONN_BYPASS_URLFILTER and so passes. REWRITE|DNSBL leaves that bit clear, so the
// "ads" rule still blocks.
const SwitchCase switch_cases[] = {
    {"enabled", true, 0, "ads"},
    {"the section disabled", false, 0, "pass"},
    {"the URL-filter bypass bit", true, CONN_BYPASS_URLFILTER, "pass"},
    {"every bypass bit", true, ~0u, "pass"},
    {"another filter's bypass bit", true, CONN_BYPASS_REWRITE | CONN_BYPASS_DNSBL, "ads"},
};

TEST_F(FilterTest, SectionSwitchAndBypass)
{
    for (const SwitchCase &c : switch_cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, false, {}, {{"ads", "ads"}});
        request_set("http://ads.test/");
        conn->bypass = c.bypass;
        EXPECT_EQ(verdict(), c.want);
        /* The same with allow_first: nothing passes the policy but a bypass. */
        section_set(c.enabled, true, {}, {});
        EXPECT_EQ(verdict(), std::string(c.want) == "pass" ? "pass" : "policy");
    }
}

TEST_F(FilterTest, CheckWithoutRequestPasses)
{
    // allow_first with no rules would block any request. Here the connection has no request and
    // then is null, and both still yield nullptr.
    section_set(true, true, {}, {});
    filter_section->read_lock();
    EXPECT_EQ(filter_section->check(conn), nullptr);
    EXPECT_EQ(filter_section->check(nullptr), nullptr);
    filter_section->unlock();
}

/*------------------------------------------------------ address look-up ---*/
TEST_F(FilterTest, HostIsResolvedAtMostOncePerCheck)
{
    /* Both lists are walked: five address rules, one look-up. */
    const std::vector<Rule> allow = {
        {"a1", "", "", "10.0.0.1"}, {"a2", "", "", "10.0.0.2"}, {"a3", "", "", "10.0.0.3"}};
    const std::vector<Rule> deny = {{"d1", "", "", "10.0.0.4"},
                                    {"d2", "", "", "192.0.2.0-192.0.2.255"}};
    section_set(true, false, allow, deny);
    request_set("http://pub.test/");
    EXPECT_EQ(verdict(), "d2");
    EXPECT_EQ(dns_calls, 1);
}

TEST_F(FilterTest, NoLookUpWithoutAddressRuleReached)
{
    /* The first rule decides before the address rule is reached; a rule
     * whose host does not match never asks for the address. */
    section_set(true, false, {}, {{"host", "pub"}, {"lan", "", "", "10.0.0.0-10.255.255.255"}});
    request_set("http://pub.test/");
    EXPECT_EQ(verdict(), "host");
    EXPECT_EQ(dns_calls, 0);

    section_set(true, false, {}, {{"lan", "other", "", "10.0.0.0-10.255.255.255"}});
    request_set("http://pub.test/");
    EXPECT_EQ(verdict(), "pass");
    EXPECT_EQ(dns_calls, 0);
}

TEST_F(FilterTest, OfflineRequestMatchesAddressRuleWithoutLookUp)
{
    section_set(true, false, {}, {{"lan", "", "", "10.0.0.0-10.255.255.255"}});
    request_set("http://pub.test/");
    // With CONN_FL_OFFLINE the address rule matches without any look-up, as it does for a host
    // that does not resolve.
    conn->flags |= CONN_FL_OFFLINE;
    EXPECT_EQ(verdict(), "lan");
    EXPECT_EQ(dns_calls, 0);
}

/*------------------------------------------------------------- blocking ---*/
struct BlockCase {
    const char *name;
    const char *rule_template;
    const char *section_template;
    const char *want_template;
};

// The template is chosen in this order: the rule's, then the section's, then "blocked". An unknown
// name also ends at "blocked".
const BlockCase block_cases[] = {
    {"no template named: blocked", "", "", "blocked"},
    {"the section's template", "", "noaccess", "noaccess"},
    {"the rule's template first", "nofile", "noaccess", "nofile"},
    {"an unknown template falls back to blocked", "nosuchpage", "", "blocked"},
};

TEST_F(FilterTest, BlockSendsTemplateAndFillsRecord)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.name);
        Rule rule = {"ads", "ads"};
        rule.template_name = c.rule_template;
        section_set(true, false, {}, {rule}, c.section_template);
        client_make();
        request_set("http://ads.test/banner?x=1");
        // Stale values show that blocking sets FILTER afresh and removes REASON.
        conn->variables["REASON"] = "stale";
        conn->variables["FILTER"] = "stale";
        conn->log.Reset();
        // The counter is read before the block so the test can expect exactly one more URL block.
        const uint64_t blocks = blocks_count(BLOCKS_URL);

        // check_and_block returns 1 when it blocked the request and sent the page.
        EXPECT_EQ(filter_section->check_and_block(conn), 1);
        EXPECT_EQ(blocks_count(BLOCKS_URL), blocks + 1);
        std::string response = received();
        /* The status the record shows: a block is never answered with a 2xx. */
        test_util::expect_block_page(response, c.want_template);
        EXPECT_EQ(conn->variables["FILTER"], "URL Filter");
        EXPECT_EQ(conn->variables.count("REASON"), 0u);
        EXPECT_EQ(conn->log.filter_name, "url-filter");
        EXPECT_EQ(conn->log.reason, "-");
        EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
        EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
        EXPECT_EQ(conn->log.peer_host, "pelmora");
        EXPECT_EQ(conn->log.status, 403);
        EXPECT_NE(log_text().find("[IP:10.0.0.1] blocked: ads.test/banner?x=1"), std::string::npos);

        // The client and peer are freed each round so that the next client_make() starts with a
        // fresh socket pair, and peer = -1 keeps TearDown from closing it again.
        delete conn->client;
        conn->client = nullptr;
        close(peer);
        peer = -1;
    }
}

TEST_F(FilterTest, BlockedPageNamesTheUrl)
{
    section_set(true, false, {}, {{"ads", "ads"}});
    client_make();
    request_set("http://ads.test/banner");
    // DONE means the stage has answered the request itself. PassingRequestIsLeftAlone shows OK
    // when the request goes on untouched.
    EXPECT_EQ(filter_reqcheck(conn, nullptr), StageResult::DONE);
    std::string response = received();
    EXPECT_NE(response.find("Page Blocked"), std::string::npos);
    EXPECT_NE(response.find("http://ads.test/banner is blocked"), std::string::npos) << response;
}

TEST_F(FilterTest, PassingRequestIsLeftAlone)
{
    section_set(true, false, {}, {{"ads", "ads"}});
    client_make();
    request_set("http://news.test/");
    conn->log.Reset();
    EXPECT_EQ(filter_reqcheck(conn, nullptr), StageResult::OK);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(conn->log.status, 0);
    EXPECT_EQ(conn->variables.count("FILTER"), 0u);
}

TEST_F(FilterTest, InterfaceRequestIsNeverFiltered)
{
    // A deny rule with an empty host pattern matches every host, as the a.test request that
    // follows shows.
    section_set(true, true, {}, {{"all", ""}});
    client_make();
    /* The stage runner keeps the interface's requests from the filter, as
     * the pipeline has it. */
    stage_request_reader_set(connection_stage_request);
    request_set("http://pelmora.proxy/config");
    connection_interface_note(conn);
    // DECLINED with nothing received: the interface request never reached the filter, although the
    // "all" rule would match its host.
    EXPECT_EQ(processors.Execute(PROC_REQUEST_FILTER, conn, nullptr), StageResult::DECLINED);
    EXPECT_EQ(received(), "");
    /* The same rules block any other host. */
    request_set("http://a.test/config");
    connection_interface_note(conn);
    EXPECT_EQ(processors.Execute(PROC_REQUEST_FILTER, conn, nullptr), StageResult::DONE);
}

TEST_F(FilterTest, RegisteredAtTheRequestFilterStage)
{
    int found = 0;
    // The filter must be registered exactly once, and at PROC_REQUEST_FILTER.
    for (const Processor &p : processors.entries())
        if (p.function == filter_reqcheck) {
            found++;
            EXPECT_EQ(p.stage, PROC_REQUEST_FILTER);
        }
    EXPECT_EQ(found, 1);
}

/*--------------------------------------------------------- verdict page ---*/
struct ShowCase {
    const char *name;
    bool allow_first;
    const char *url;
    std::vector<const char *> want; /* texts the page holds */
    std::vector<const char *> not_want;
};

// In the last case "<b>" in the URL must appear only escaped as &lt;b&gt;, so the raw text appears
// nowhere on the page.
const std::vector<ShowCase> show_cases = {
    {"a deny rule decides",
     false,
     "http://ads.test/b",
     {"<title>URL filter match for ads.test/b</title>", "class=\"listhead\"",
      "URL filter match for ads.test/b</td>", "Option", "advertising", ">ads<"},
     {"Global Policy", ">None<"}},
    {"the global policy decides",
     true,
     "http://a.test/",
     {"Global Policy"},
     {">None<", "advertising"}},
    {"nothing decides", false, "http://a.test/", {">None<"}, {"Global Policy", "advertising"}},
    {"texts of the request are escaped",
     false,
     "http://a.test/<b>",
     {"URL filter match for a.test/&lt;b&gt;"},
     {"<b>"}},
};

TEST_F(FilterTest, VerdictPageShowsTheDecidingRule)
{
    for (const ShowCase &c : show_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, c.allow_first, {}, {{"advertising", "ads"}});
        request_set(c.url);
        Filebuf page;
        // show_page() writes the HTML into page, and text copies exactly page.size bytes from
        // page.data.
        filter_section->show_page(conn, &page);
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

TEST_F(FilterTest, CheckShowSendsThePage)
{
    section_set(true, false, {}, {{"advertising", "ads"}});
    client_make();
    request_set("http://ads.test/b");
    conn->log.Reset();
    // check_show() answers the client with a 200 page. The record's size must equal the bytes the
    // peer received.
    filter_section->check_show(conn);
    std::string response = received();
    EXPECT_EQ(response.compare(0, 15, "HTTP/1.1 200 OK"), 0) << response;
    EXPECT_NE(response.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(response.find("no-cache"), std::string::npos);
    EXPECT_NE(response.find("advertising"), std::string::npos);
    EXPECT_EQ(conn->log.status, 200);
    EXPECT_EQ(conn->log.content_type, "text/html");
    EXPECT_EQ(conn->log.size, response.size());
}

} // namespace
