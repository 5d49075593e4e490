/*
 * dnsbl_test.cpp - the DNS blacklist: the part of the host that is looked up,
 * which requests are looked up at all (switch, bypass bit, empty zone or
 * address list, missing host, interface requests), listed and unlisted
 * answers, a failed look-up, the block page with its variables and
 * access-log record, and the section lock released during the look-up.
 */
#include "dnsbl.h"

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

DnsblSection *
section()
{
    test_util::section_build(template_section);
    return test_util::section_build(dnsbl_section);
}

void
section_set(bool enabled, const char *zone, const char *listed = "127.0.0.2-127.0.0.255",
            const char *template_name = "")
{
    DnsblSection *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].text = template_name;
    s->fields[2].text = zone;
    s->fields[3].ip_ranges.clear();
    s->fields[3].ip_ranges.parse(listed);
    s->update();
    s->unlock();
}

/* The names asked of the resolver, and whether the section's write lock
 * could be taken while it was asked. */
std::vector<std::string> asked;
bool lock_was_free = true;

HOSTENT *
fake_resolver(const char *name)
{
    asked.push_back(name);
    /* A writer must get the lock while a look-up is under way. */
    if (!test_util::locks_free([] {
            dnsbl_section->write_lock();
            dnsbl_section->unlock();
        }))
        lock_was_free = false;
    static const std::map<std::string, std::vector<unsigned char>> zone = {
        {"example.test.bl.test", {127, 0, 0, 2}},
        {"x.example.test.bl.test", {127, 0, 0, 4}},
        {"clean.test.bl.test", {127, 0, 0, 1}},
        {"2.3.bl.test", {127, 0, 0, 9}},
        {"localhost.bl.test", {127, 0, 0, 255}},
    };
    auto found = zone.find(name);
    if (found == zone.end())
        return nullptr;
    const std::vector<unsigned char> &a = found->second;
    return test_util::hostent_make(a[0], a[1], a[2], a[3]);
}

class DnsblTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        dns_resolver_set(fake_resolver);
        conn = test_util::conn_new("10.0.0.1");
    }
    void TearDown() override
    {
        dns_resolver_set(nullptr);
        connection_free(conn);
        if (peer >= 0)
            close(peer);
        section_set(false, "");
        LoggedTest::TearDown();
    }

    /* Makes <url> the request; forgets what earlier cases asked. */
    void request_set(const char *url)
    {
        ASSERT_TRUE(test_util::request_get(conn, url)) << url;
        conn->variables["URL"] = url;
        for (const std::string &name : asked)
            net_dns_purge(name.c_str());
        asked.clear();
        lock_was_free = true;
    }

    void client_make()
    {
        ASSERT_TRUE(test_util::client_attach(conn, &peer));
    }

    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

/*------------------------------------------------------------ the domain ---*/
struct DomainCase {
    const char *host;
    const char *want;
};

const DomainCase domain_cases[] = {
    {"www.example.com", "example.com"},         /* three labels */
    {"a.b.c.example.com", "example.com"},       /* more than three */
    {"ab.example.com", "example.com"},          /* a two-letter first label is cut */
    {"x.example.com", "x.example.com"},         /* a one-letter first label of three stays */
    {"x.y.example.com", "example.com"},         /* ... but not of four */
    {"example.com", "example.com"},             /* two labels: whole */
    {"localhost", "localhost"},                 /* one label: whole */
    {"10.1.2.3", "2.3"},                        /* an address is cut like a name */
    {"www.example.com.", "com."},               /* the final dot counts */
    {"", ""},
};

TEST(DnsblDomain, LastTwoLabelsWithItsExceptions)
{
    for (const DomainCase &c : domain_cases)
        EXPECT_EQ(dnsbl_domain(c.host), c.want) << c.host;
}

/*------------------------------------------------------------ the check ---*/
struct CheckCase {
    const char *name;
    bool enabled;
    const char *zone;
    const char *listed;
    unsigned bypass;
    const char *url;
    const char *want_asked; /* "" nothing asked */
    bool want_blocked;
};

const std::vector<CheckCase> check_cases = {
    {"a listed domain", true, "bl.test", "127.0.0.2-127.0.0.255", 0, "http://www.example.test/",
     "example.test.bl.test", true},
    {"sub-domains are cut to two labels", true, "bl.test", "127.0.0.2-127.0.0.255", 0,
     "http://a.b.www.example.test/x", "example.test.bl.test", true},
    {"a one-letter first label of three is asked whole", true, "bl.test",
     "127.0.0.2-127.0.0.255", 0, "http://x.example.test/", "x.example.test.bl.test", true},
    {"an answer outside the listed addresses", true, "bl.test", "127.0.0.2-127.0.0.255", 0,
     "http://www.clean.test/", "clean.test.bl.test", false},
    {"the listed range is the configured one", true, "bl.test", "127.0.0.3-127.0.0.10", 0,
     "http://www.example.test/", "example.test.bl.test", false},
    {"a name the zone does not know", true, "bl.test", "127.0.0.2-127.0.0.255", 0,
     "http://www.unknown.test/", "unknown.test.bl.test", false},
    {"an address host is cut to its last two numbers", true, "bl.test", "127.0.0.2-127.0.0.255",
     0, "http://10.1.2.3/", "2.3.bl.test", true},
    {"a single-label host is asked whole", true, "bl.test", "127.0.0.2-127.0.0.255", 0,
     "http://localhost/", "localhost.bl.test", true},
    {"the section disabled", false, "bl.test", "127.0.0.2-127.0.0.255", 0,
     "http://www.example.test/", "", false},
    {"an empty zone asks nothing", true, "", "127.0.0.2-127.0.0.255", 0,
     "http://www.example.test/", "", false},
    {"an empty address list asks nothing", true, "bl.test", "", 0, "http://www.example.test/", "",
     false},
    {"the DNS-blacklist bypass bit", true, "bl.test", "127.0.0.2-127.0.0.255", CONN_BYPASS_DNSBL,
     "http://www.example.test/", "", false},
    {"every bypass bit", true, "bl.test", "127.0.0.2-127.0.0.255", ~0u,
     "http://www.example.test/", "", false},
    {"another filter's bypass bit", true, "bl.test", "127.0.0.2-127.0.0.255",
     CONN_BYPASS_URLFILTER | CONN_BYPASS_URLBL, "http://www.example.test/",
     "example.test.bl.test", true},
};

TEST_F(DnsblTest, WhatIsAskedAndWhatBlocks)
{
    for (const CheckCase &c : check_cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, c.zone, c.listed);
        client_make();
        request_set(c.url);
        conn->bypass = c.bypass;
        EXPECT_EQ(dnsbl_section->check_and_block(conn), c.want_blocked ? 1 : 0);
        std::vector<std::string> want_asked;
        if (c.want_asked[0] != '\0')
            want_asked.push_back(c.want_asked);
        EXPECT_EQ(asked, want_asked);
        EXPECT_TRUE(lock_was_free) << "the section lock was held across the look-up";
        std::string response = test_util::read_ready(peer);
        EXPECT_EQ(!response.empty(), c.want_blocked) << response;
    }
}

TEST_F(DnsblTest, RequestWithoutHostIsNotLookedUp)
{
    section_set(true, "bl.test");
    client_make();
    request_set("http://www.example.test/");
    xfree(&conn->request->host);
    EXPECT_EQ(dnsbl_section->check_and_block(conn), 0);
    http_header_free(conn->request);
    conn->request = nullptr;
    EXPECT_EQ(dnsbl_section->check_and_block(conn), 0);
    EXPECT_TRUE(asked.empty());
}

/*------------------------------------------------------------- blocking ---*/
struct BlockCase {
    const char *name;
    const char *section_template;
    const char *want_template;
};

const BlockCase block_cases[] = {
    {"no template named: blocked", "", "blocked"},
    {"the section's template", "noaccess", "noaccess"},
    {"an unknown template falls back to blocked", "nosuchpage", "blocked"},
};

TEST_F(DnsblTest, BlockSendsTemplateAndFillsRecord)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, "bl.test", "127.0.0.2-127.0.0.255", c.section_template);
        client_make();
        request_set("http://www.example.test/page");
        conn->variables["REASON"] = "stale";
        conn->variables["FILTER"] = "stale";
        conn->log.Reset();
        const uint64_t blocks = blocks_count(BLOCKS_DNSBL);

        EXPECT_EQ(dnsbl_reqcheck(conn, nullptr), StageResult::DONE);
        EXPECT_EQ(blocks_count(BLOCKS_DNSBL), blocks + 1);
        std::string response = test_util::read_ready(peer);
        test_util::expect_block_page(response, c.want_template);
        EXPECT_EQ(conn->variables["FILTER"], "DNS BlackList");
        EXPECT_EQ(conn->variables["DNSBL_IP"], "127.0.0.2");
        EXPECT_EQ(conn->variables.count("REASON"), 0u);
        EXPECT_EQ(conn->log.filter_name, "DNSBL");
        EXPECT_EQ(conn->log.reason, "127.0.0.2");
        EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
        EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
        EXPECT_EQ(conn->log.peer_host, "pelmora");
        EXPECT_EQ(conn->log.status, 403);
        EXPECT_NE(log_text().find("domain www.example.test is blacklisted"), std::string::npos);
    }
}

TEST_F(DnsblTest, InterfaceRequestIsNeverLookedUp)
{
    section_set(true, "bl.test");
    client_make();
    /* The stage runner keeps the interface's requests from the blacklist,
     * as the pipeline has it. */
    stage_request_reader_set(connection_stage_request);
    request_set("http://pelmora.proxy/");
    connection_interface_note(conn);
    EXPECT_EQ(processors.Execute(PROC_REQUEST_FILTER, conn, nullptr), StageResult::DECLINED);
    EXPECT_TRUE(asked.empty());
}

TEST_F(DnsblTest, RegisteredAtTheRequestFilterStage)
{
    int found = 0;
    for (const Processor &p : processors.entries())
        if (p.function == dnsbl_reqcheck) {
            found++;
            EXPECT_EQ(p.stage, PROC_REQUEST_FILTER);
        }
    EXPECT_EQ(found, 1);
}

} // namespace
