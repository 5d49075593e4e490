/*
 * urlbl_test.cpp - the URL blacklist: reading the directory (categories,
 * domains and urls files, lines cut at CR or LF, a domain listed whole
 * ignoring its urls lines), the look-up by host suffix and path prefix, the
 * allow and deny walk with and without allow_first, profile conditions, the
 * switch and the bypass bit, the block page with its variables and record,
 * loading and its log lines, and the search page.
 */
#include "urlbl.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accesslog.h"
#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "stages.h"
#include "template.h"
#include "test_util.h"

namespace
{

URLBLSection *
section()
{
    test_util::section_build(template_section);
    return test_util::section_build(urlbl_section);
}

/* The blacklist of most cases: written once per test into its directory. */
struct ListFile {
    const char *path; /* below the blacklist directory */
    const char *text;
};

const std::vector<ListFile> blacklist = {
    {"ads/domains", "adserver.test\nbanners.test\r\n"},
    {"ads/urls", "news.test/ads/\nbanners.test/only/this\n"},
    {"porn/domains", "xxx.test\n"},
    {"porn/urls", "mixed.test/Adult/\nmixed.test/more\nwhole.test\n"},
    {"empty/domains", ""},
};

/* One rule as the editor stores it. */
struct Rule {
    const char *comment;
    const char *categories;
    const char *profiles = "";
    const char *template_name = "";
    bool enabled = true;
};

void
rules_set(Subsection &sub, const std::vector<Rule> &rules)
{
    test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Rule &r) {
        f[1].text = r.comment;
        f[2].list.clear();
        f[4].list.clear();
        f[4].list.parse(r.categories, ',');
        f[5].text = r.template_name;
    });
}

void
section_set(bool enabled, bool allow_first, const std::vector<Rule> &allow,
            const std::vector<Rule> &deny, const std::string &directory = "",
            const char *template_name = "")
{
    auto fields_set = [&](URLBLSection *s) {
        s->fields[2].text = directory;
        s->fields[3].text = template_name;
    };
    test_util::allow_deny_set(section(), enabled, allow_first, allow, deny, rules_set, fields_set);
}

class UrlblTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        lists_dir = tmp_.file("blacklist");
        lists_write(lists_dir, blacklist);
        conn = test_util::conn_new("10.0.0.1");
    }
    void TearDown() override
    {
        connection_free(conn);
        if (peer >= 0)
            close(peer);
        section_set(false, false, {}, {});
        LoggedTest::TearDown();
    }

    static void lists_write(const std::string &dir, const std::vector<ListFile> &files)
    {
        mkdir(dir.c_str(), 0755);
        for (const ListFile &f : files) {
            std::string path = dir + "/" + f.path;
            mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
            test_util::write_file(path, f.text);
        }
    }

    /* Loads the test's blacklist with the given rules. */
    void loaded_set(bool allow_first, const std::vector<Rule> &allow,
                    const std::vector<Rule> &deny, const char *template_name = "")
    {
        section_set(true, allow_first, allow, deny, lists_dir, template_name);
        urlbl_section->load();
    }

    void request_set(const char *url)
    {
        ASSERT_TRUE(test_util::request_get(conn, url)) << url;
        conn->variables["URL"] = url;
    }

    /* The comment of the blocking rule, "policy" or "pass", and the
     * category of the last match. */
    std::string verdict(std::string *category = nullptr)
    {
        urlbl_section->read_lock();
        UrlblVerdict v = urlbl_section->check(conn);
        std::string out = v.rule == nullptr         ? "pass"
                          : v.rule->item == nullptr ? "policy"
                                                    : v.rule->comment;
        if (category != nullptr)
            *category = v.category;
        urlbl_section->unlock();
        return out;
    }

    void client_make()
    {
        ASSERT_TRUE(test_util::client_attach(conn, &peer));
    }

    std::string lists_dir;
    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

/*------------------------------------------------------------ the lists ---*/
struct LookupCase {
    const char *name;
    const char *host;
    const char *file;
    const char *want; /* category, "" none */
};

const std::vector<LookupCase> lookup_cases = {
    {"a listed domain", "adserver.test", "/x", "ads"},
    {"a name below a listed domain", "a.b.adserver.test", "/", "ads"},
    {"the host's case does not count", "WWW.AdServer.TEST", "/", "ads"},
    {"a longer name ending in the same letters", "badadserver.test", "/", ""},
    {"the parent of a listed domain", "test", "/", ""},
    {"a urls line lists its directory", "news.test", "/ads/banner.gif", "ads"},
    {"... below a listed name too", "www.news.test", "/ads/x", "ads"},
    {"... and not the rest of the domain", "news.test", "/sport/", ""},
    {"... nor the directory without its slash", "news.test", "/ads", ""},
    {"a path compares without regard to case", "mixed.test", "/ADULT/pic.jpg", "porn"},
    {"a second path of the same domain", "mixed.test", "/more/x", "porn"},
    {"a path matches as a prefix only", "mixed.test", "/x/adult/", ""},
    {"a urls line without a path lists every file", "whole.test", "/any/thing", "porn"},
    {"a domain listed whole ignores its urls lines", "banners.test", "/other", "ads"},
    {"a line ends at its carriage return", "banners.test", "/", "ads"},
    {"a host nobody lists", "example.test", "/", ""},
    {"an empty host", "", "/", ""},
};

TEST_F(UrlblTest, LookUpBySuffixAndPath)
{
    UrlblLists lists;
    ASSERT_EQ(urlbl_lists_read(lists_dir, &lists), 3);
    StringList all;
    all.parse("ads,porn,empty", ',');
    for (const LookupCase &c : lookup_cases)
        EXPECT_EQ(urlbl_lookup(lists, all, c.host, c.file), c.want) << c.name;
}

TEST_F(UrlblTest, OnlyTheNamedCategoriesAreSearched)
{
    UrlblLists lists;
    ASSERT_EQ(urlbl_lists_read(lists_dir, &lists), 3);
    StringList some;
    some.parse("porn,nosuchcategory", ',');
    EXPECT_EQ(urlbl_lookup(lists, some, "adserver.test", "/"), "");
    EXPECT_EQ(urlbl_lookup(lists, some, "xxx.test", "/"), "porn");
    StringList missing;
    missing.parse("nosuchcategory", ',');
    EXPECT_EQ(urlbl_lookup(lists, missing, "xxx.test", "/"), "");
}

TEST_F(UrlblTest, ReadingKeepsTheListsApart)
{
    UrlblLists lists;
    /* A plain file beside the categories is no category. */
    test_util::write_file(lists_dir + "/README", "not a category\n");
    ASSERT_EQ(urlbl_lists_read(lists_dir, &lists), 3);
    EXPECT_TRUE(lists["empty"].empty());
    EXPECT_EQ(lists["ads"]["banners.test"], std::vector<std::string>{});
    EXPECT_EQ(lists["ads"]["news.test"], std::vector<std::string>{"/ads/"});
    EXPECT_EQ(lists["porn"]["mixed.test"], (std::vector<std::string>{"/Adult/", "/more"}));
    EXPECT_EQ(lists["porn"]["whole.test"], std::vector<std::string>{""});
    EXPECT_EQ(lists.count("README"), 0u);
    EXPECT_EQ(urlbl_lists_read(tmp_.file("nowhere"), &lists), -1);
}

/*------------------------------------------------------------ the rules ---*/
struct CheckCase {
    const char *name;
    bool allow_first;
    std::vector<Rule> allow;
    std::vector<Rule> deny;
    const char *url;
    const char *want;          /* rule comment, "policy" or "pass" */
    const char *want_category; /* of the last match */
};

const std::vector<CheckCase> check_cases = {
    {"deny first without rules: nothing is blocked", false, {}, {}, "http://xxx.test/", "pass",
     ""},
    {"allow first without rules: the policy blocks", true, {}, {}, "http://xxx.test/", "policy",
     ""},
    {"a deny rule naming the category", false, {}, {{"no porn", "porn"}}, "http://xxx.test/",
     "no porn", "porn"},
    {"a deny rule naming another category", false, {}, {{"no ads", "ads"}}, "http://xxx.test/",
     "pass", ""},
    {"a rule naming a category the directory lacks", false, {}, {{"ghost", "nosuchcategory"}},
     "http://xxx.test/", "pass", ""},
    {"the first category in name order decides", false, {}, {{"both", "porn,ads"}},
     "http://adserver.test/", "both", "ads"},
    {"an allow rule lifts the deny", false, {{"ok ads", "ads"}}, {{"all", "ads,porn"}},
     "http://adserver.test/", "pass", "ads"},
    {"allow first: a site in no allowed category", true, {{"ok ads", "ads"}}, {},
     "http://example.test/", "policy", ""},
    {"allow first: allowed, then denied", true, {{"ads ok", "ads"}}, {{"no ads", "ads"}},
     "http://adserver.test/", "no ads", "ads"},
    {"allow first: allowed and not denied", true, {{"ads ok", "ads"}}, {{"no porn", "porn"}},
     "http://adserver.test/", "pass", "ads"},
    {"a disabled rule never matches", false, {}, {{"off", "porn", "", "", false}},
     "http://xxx.test/", "pass", ""},
    {"a profile condition that fails", false, {}, {{"kids", "porn", "kids"}},
     "http://xxx.test/", "pass", ""},
    {"a profile condition that holds", false, {}, {{"staff", "porn", "staff"}},
     "http://xxx.test/", "staff", "porn"},
};

TEST_F(UrlblTest, CheckFindsTheDecidingRule)
{
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(c.name);
        loaded_set(c.allow_first, c.allow, c.deny);
        request_set(c.url);
        conn->profiles.clear();
        conn->profiles.parse("staff", ',');
        std::string category;
        EXPECT_EQ(verdict(&category), c.want);
        EXPECT_EQ(category, c.want_category);
    }
}

struct SwitchCase {
    const char *name;
    bool enabled;
    unsigned bypass;
    const char *want;
};

const SwitchCase switch_cases[] = {
    {"enabled", true, 0, "deny"},
    {"the section disabled", false, 0, "pass"},
    {"the URL-blacklist bypass bit", true, CONN_BYPASS_URLBL, "pass"},
    {"every bypass bit", true, ~0u, "pass"},
    {"another filter's bypass bit", true, CONN_BYPASS_URLFILTER | CONN_BYPASS_DNSBL, "deny"},
};

TEST_F(UrlblTest, SectionSwitchAndBypass)
{
    for (const SwitchCase &c : switch_cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, false, {}, {{"deny", "porn"}}, lists_dir);
        urlbl_section->load();
        request_set("http://xxx.test/");
        conn->bypass = c.bypass;
        EXPECT_EQ(verdict(), c.want);
    }
}

/*------------------------------------------------------------- blocking ---*/
struct BlockCase {
    const char *name;
    bool allow_first;
    const char *rule_template;
    const char *section_template;
    const char *want_template;
    const char *want_reason;
};

const BlockCase block_cases[] = {
    {"no template named: blacklisted", false, "", "", "blacklisted", "porn"},
    {"the section's template", false, "", "noaccess", "noaccess", "porn"},
    {"the rule's template first", false, "nofile", "noaccess", "nofile", "porn"},
    {"an unknown template falls back to blacklisted", false, "nosuchpage", "", "blacklisted",
     "porn"},
    {"the policy blocks without a category", true, "", "", "blacklisted", "-"},
};

TEST_F(UrlblTest, BlockSendsTemplateAndFillsRecord)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.name);
        Rule rule = {"no porn", "porn"};
        rule.template_name = c.rule_template;
        if (c.allow_first)
            loaded_set(true, {}, {}, c.section_template);
        else
            loaded_set(false, {}, {rule}, c.section_template);
        client_make();
        request_set("http://www.xxx.test/page?x=1");
        conn->variables.clear();
        conn->variables["REASON"] = "stale";
        conn->variables["FILTER"] = "stale";
        conn->log.Reset();
        const uint64_t blocks = blocks_count(BLOCKS_URLBL);

        EXPECT_EQ(urlbl_reqcheck(conn, nullptr), StageResult::DONE);
        EXPECT_EQ(blocks_count(BLOCKS_URLBL), blocks + 1);
        std::string response = test_util::read_ready(peer);
        test_util::expect_block_page(response, c.want_template);
        EXPECT_EQ(conn->log.filter_name, "urlbl");
        EXPECT_EQ(conn->log.reason, c.want_reason);
        EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
        EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
        EXPECT_EQ(conn->log.peer_host, "pelmora");
        EXPECT_EQ(conn->log.status, 403);
        EXPECT_NE(log_text().find("blocked www.xxx.test/page?x=1"), std::string::npos);
        if (std::string(c.want_reason) == "porn") {
            EXPECT_EQ(conn->variables["CATEGORY"], "porn");
            EXPECT_EQ(conn->variables["FILTER"], "URL BlackList");
            EXPECT_EQ(conn->variables.count("REASON"), 0u);
            EXPECT_NE(log_text().find("[IP:10.0.0.1] match found in porn category"),
                      std::string::npos);
        }
    }
}

TEST_F(UrlblTest, BlacklistedPageNamesUrlAndCategory)
{
    loaded_set(false, {}, {{"no ads", "ads"}});
    client_make();
    request_set("http://adserver.test/b");
    EXPECT_EQ(urlbl_reqcheck(conn, nullptr), StageResult::DONE);
    std::string response = test_util::read_ready(peer);
    EXPECT_NE(response.find("http://adserver.test/b is in the blacklisted ads category"),
              std::string::npos)
        << response;
}

TEST_F(UrlblTest, PassingAndInterfaceRequestsAreLeftAlone)
{
    loaded_set(true, {}, {});
    client_make();
    /* The stage runner keeps the interface's requests from the blacklist,
     * as the pipeline has it. */
    stage_request_reader_set(connection_stage_request);
    request_set("http://pelmora.proxy/urlbl");
    connection_interface_note(conn);
    EXPECT_EQ(processors.Execute(PROC_REQUEST_FILTER, conn, nullptr), StageResult::DECLINED);
    loaded_set(false, {}, {{"no porn", "porn"}});
    request_set("http://example.test/");
    EXPECT_EQ(urlbl_reqcheck(conn, nullptr), StageResult::OK);
    EXPECT_EQ(test_util::read_ready(peer), "");
    EXPECT_EQ(conn->log.filter_name, "-");
}

/*-------------------------------------------------------------- loading ---*/
TEST_F(UrlblTest, LoadLogsAndKeepsTheOldListsOnFailure)
{
    loaded_set(false, {}, {{"no porn", "porn"}});
    EXPECT_NE(log_text().find("loaded 3 categories"), std::string::npos) << log_text();
    request_set("http://xxx.test/");
    EXPECT_EQ(verdict(), "no porn");

    /* A directory that cannot be opened leaves the lists as they were. */
    const std::string missing = tmp_.file("nowhere");
    section_set(true, false, {}, {{"no porn", "porn"}}, missing);
    urlbl_section->load();
    EXPECT_NE(log_text().find("failed to load URL blacklist from " + missing), std::string::npos);
    EXPECT_EQ(verdict(), "no porn");

    /* A new load replaces the lists whole. */
    const std::string other = tmp_.file("other");
    lists_write(other, {{"porn/domains", "other.test\n"}});
    section_set(true, false, {}, {{"no porn", "porn"}}, other);
    urlbl_section->load();
    EXPECT_EQ(verdict(), "pass");
    request_set("http://other.test/");
    EXPECT_EQ(verdict(), "no porn");
}

TEST_F(UrlblTest, RegisteredAtTheRequestFilterStageAndAtStartUp)
{
    int found = 0;
    for (const Processor &p : processors.entries())
        if (p.function == urlbl_reqcheck) {
            found++;
            EXPECT_EQ(p.stage, PROC_REQUEST_FILTER);
        }
    for (const Hook &h : hooks.entries())
        if (h.function == urlbl_startup) {
            found++;
            EXPECT_EQ(h.stage, HOOK_STARTUP);
        }
    EXPECT_EQ(found, 2);
}

/*---------------------------------------------------------- search page ---*/
struct SearchCase {
    const char *name;
    const char *form; /* as the browser posts it */
    std::vector<const char *> want;
    std::vector<const char *> not_want;
};

const std::vector<SearchCase> search_cases = {
    {"the form alone",
     "",
     {"action=\"urlbl\"", "class=\"bigdialog\"", "Search URL blacklist",
      "name=\"ads\">ads", "name=\"porn\">porn", "name=\"empty\">empty", "name=\"domain\"",
      "name=\"file\"", "name=\"show\" value=\"true\"", "value=\"Submit\""},
     {"<td>Category</td>", " checked"}},
    {"a whole domain shows as \"/\"",
     "ads=on&domain=adserver&show=true",
     {"name=\"ads\" checked", "<td>Category</td><td>Domain</td><td>Path</td>",
      "<tr class=\"listodd\"><td>ads</td><td>adserver.test</td><td>/</td></tr>"},
     {"news.test", "xxx.test", "name=\"porn\" checked"}},
    {"paths filtered by the file pattern",
     "porn=on&domain=mixed&file=ADULT&show=true",
     {"<td>porn</td><td>mixed.test</td><td>/Adult/</td>"},
     {"/more", "whole.test"}},
    {"rows alternate",
     "porn=on&show=true",
     {"listodd\"><td>porn</td><td>mixed.test</td><td>/Adult/",
      "listeven\"><td>porn</td><td>mixed.test</td><td>/more",
      "listodd\"><td>porn</td><td>whole.test</td><td></td>",
      "listeven\"><td>porn</td><td>xxx.test</td><td>/</td>"},
     {"adserver"}},
    {"a file pattern not matching \"/\" hides whole domains",
     "ads=on&file=ads&show=true",
     {"<td>ads</td><td>news.test</td><td>/ads/</td>"},
     {"adserver.test", "banners.test"}},
    {"the patterns are shown back escaped",
     "domain=%3Cb%3E&show=true",
     {"value=\"&lt;b&gt;\""},
     {"value=\"<b>\""}},
};

TEST_F(UrlblTest, SearchPageListsMatchingEntries)
{
    loaded_set(false, {}, {});
    for (const SearchCase &c : search_cases) {
        SCOPED_TRACE(c.name);
        CGIMap form(c.form);
        Filebuf page;
        urlbl_section->search_page(&page, form);
        std::string text(page.data != nullptr ? page.data : "", page.size);
        for (const char *want : c.want)
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
        for (const char *not_want : c.not_want)
            EXPECT_EQ(text.find(not_want), std::string::npos) << not_want << "\n" << text;
    }
}

} // namespace
