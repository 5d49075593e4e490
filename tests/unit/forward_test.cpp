/*
 * forward_test.cpp - choosing the upstream route: rule order, disabled rules,
 * profile and LDAP conditions, protocols, the direct rule that ends the walk,
 * the proxy's own name, default ports, credentials kept or replaced, ties,
 * and the routes that ICP and CARP cannot choose yet.
 */
#include "forward.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accesslog.h"
#include "connection.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

/* The real section file's "forward" section; built once, as in the proxy. */
ForwardSection *
section()
{
    static ForwardSection *built = [] {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        ForwardSection *s = new ForwardSection();
        sectionfile_free();
        return s;
    }();
    return built;
}

/* One rule as the editor would store it. */
struct Rule {
    bool enabled;
    const char *profiles; /* comma-separated, "" for any */
    const char *host;
    int port;
    int type;
    unsigned protocols;
    int icp;
    const char *username;
    const char *password;
    const char *domain;
    const char *ldap_profiles;
};

Rule
rule(const char *host, int port = 8080, int type = CONN_PROXY_HTTP)
{
    const unsigned every_protocol = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP | FORWARD_PROTO_CONNECT;
    return Rule{true, "", host, port, type, every_protocol, FORWARD_ICP_NONE, "", "", "", ""};
}

void
section_set(bool enabled, bool carp, const std::vector<Rule> &rules)
{
    ForwardSection *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].number = carp;
    Subsection &sub = s->subsections.front();
    sub.items.clear();
    for (const Rule &r : rules) {
        sub.items.emplace_back(sub);
        FieldVector &f = sub.items.back().fields;
        f[0].number = r.enabled;
        f[2].list.clear();
        f[2].list.parse(r.ldap_profiles, ',');
        f[3].list.clear();
        f[3].list.parse(r.profiles, ',');
        f[4].text = r.host;
        f[5].text = r.username;
        f[6].text = r.password;
        f[7].text = r.domain;
        f[8].number = r.port;
        f[9].number = r.icp;
        f[11].number = r.type;
        f[12].number = static_cast<int>(r.protocols);
    }
    s->update();
    s->unlock();
}

/* A connection whose request is <text>, on the direct route. */
CONNECTION_T *
conn_new(const char *text)
{
    CONNECTION_T *conn = connection_new();
    conn->ip = xstrdup("192.0.2.7");
    int result = 0;
    conn->request = http_header_parse_request(text, strlen(text), &result);
    EXPECT_NE(conn->request, nullptr) << text;
    conn->proxy_type = CONN_PROXY_DIRECT;
    return conn;
}

void
conn_free(CONNECTION_T *conn)
{
    http_header_free(conn->request);
    connection_free(conn);
}

const char GET_HTTP[] = "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n";
const char GET_FTP[] = "GET ftp://example.com/f HTTP/1.1\r\n\r\n";
const char CONNECT_443[] = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";

class ForwardTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.make());
        settings_.save(tmp_.file("system.log"));
        loglevel = 0x7FFFFFF | LOG_DEBUG;
        daemonize = 1;
        proxyhost[0] = '\0';
        section();
    }
    void TearDown() override
    {
        proxyhost[0] = '\0';
        settings_.restore();
    }
    std::string log_text()
    {
        return test_util::read_file(tmp_.file("system.log"));
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
};

/*------------------------------------------------------------ the walk ---*/

struct RouteCase {
    const char *name;
    bool enabled;            /* the section's global switch */
    std::vector<Rule> rules; /* in order */
    const char *request;
    const char *profiles;    /* the request's profiles */
    const char *ldap_groups; /* the user's LDAP groups */
    unsigned flags;          /* CONN_FL_* on the connection */
    unsigned bypass;         /* CONN_BYPASS_* */
    const char *want_host;   /* NULL: the route stays direct */
    int want_port;
    int want_type;
};

Rule
disabled(Rule r)
{
    r.enabled = false;
    return r;
}
Rule
with_profiles(Rule r, const char *profiles)
{
    r.profiles = profiles;
    return r;
}
Rule
with_ldap(Rule r, const char *groups)
{
    r.ldap_profiles = groups;
    return r;
}
Rule
with_protocols(Rule r, unsigned protocols)
{
    r.protocols = protocols;
    return r;
}
Rule
with_icp(Rule r, int icp)
{
    r.icp = icp;
    return r;
}

/* One case per line reads better than one field per line. */
// clang-format off
const std::vector<RouteCase> route_cases = {
    {"section off", false, {rule("p1")}, GET_HTTP, "", "", 0, 0, nullptr, 0, 0},
    {"forwarding bypassed", true, {rule("p1")}, GET_HTTP, "", "", 0, CONN_BYPASS_FORWARD,
     nullptr, 0, 0},
    {"no rules", true, {}, GET_HTTP, "", "", 0, 0, nullptr, 0, 0},
    {"one matching rule", true, {rule("p1", 3128)}, GET_HTTP, "", "", 0, 0, "p1", 3128,
     CONN_PROXY_HTTP},
    {"disabled rule skipped", true, {disabled(rule("p1")), rule("p2", 81)}, GET_HTTP, "", "", 0,
     0, "p2", 81, CONN_PROXY_HTTP},
    {"profile condition not met", true, {with_profiles(rule("p1"), "staff"), rule("p2", 81)},
     GET_HTTP, "guest", "", 0, 0, "p2", 81, CONN_PROXY_HTTP},
    {"profile condition met", true,
     {with_profiles(rule("p1", 82), "staff"), with_profiles(rule("p2", 81), "admins")}, GET_HTTP,
     "guest,staff", "", 0, 0, "p1", 82, CONN_PROXY_HTTP},
    {"negated profile", true, {with_profiles(rule("p1"), "!guest"), rule("p2", 81)}, GET_HTTP,
     "guest", "", 0, 0, "p2", 81, CONN_PROXY_HTTP},
    {"LDAP condition not met", true, {with_ldap(rule("p1"), "admins"), rule("p2", 81)}, GET_HTTP,
     "", "users", 0, 0, "p2", 81, CONN_PROXY_HTTP},
    {"LDAP condition met", true, {with_ldap(rule("p1", 82), "admins"), with_ldap(rule("p2", 81), "!admins")},
     GET_HTTP, "", "users,admins", 0, 0, "p1", 82, CONN_PROXY_HTTP},
    {"direct rule ends the walk", true, {rule(""), rule("p2")}, GET_HTTP, "", "", 0, 0, nullptr, 0,
     0},
    {"direct rule that does not match", true, {with_profiles(rule(""), "staff"), rule("p2", 81)},
     GET_HTTP, "guest", "", 0, 0, "p2", 81, CONN_PROXY_HTTP},
    {"direct rule after a candidate", true, {rule("p1", 82), rule(""), rule("p2", 81)}, GET_HTTP,
     "", "", 0, 0, "p1", 82, CONN_PROXY_HTTP},
    {"CONNECT needs its bit", true,
     {with_protocols(rule("p1"), FORWARD_PROTO_HTTP), rule("p2", 81, CONN_PROXY_HTTP_TUNNEL)},
     CONNECT_443, "", "", 0, 0, "p2", 81, CONN_PROXY_HTTP_TUNNEL},
    {"HTTP needs its bit", true,
     {with_protocols(rule("p1"), FORWARD_PROTO_CONNECT), rule("p2", 81)}, GET_HTTP, "", "", 0, 0,
     "p2", 81, CONN_PROXY_HTTP},
    {"FTP needs its bit", true, {with_protocols(rule("p1"), FORWARD_PROTO_HTTP), rule("p2", 81)},
     GET_FTP, "", "", 0, 0, "p2", 81, CONN_PROXY_HTTP},
    {"FTP with its bit", true, {with_protocols(rule("p1", 82), FORWARD_PROTO_FTP)}, GET_FTP, "",
     "", 0, 0, "p1", 82, CONN_PROXY_HTTP},
    {"port -1 of an HTTP proxy", true, {rule("p1", -1)}, GET_HTTP, "", "", 0, 0, "p1", 3128,
     CONN_PROXY_HTTP},
    {"port -1 of a SOCKS5 server", true, {rule("p1", -1, CONN_PROXY_SOCKS5)}, GET_HTTP, "", "", 0,
     0, "p1", 3128, CONN_PROXY_SOCKS5},
    {"port -1 of a CONNECT tunnel", true, {rule("p1", -1, CONN_PROXY_HTTP_TUNNEL)}, GET_HTTP, "",
     "", 0, 0, "p1", 443, CONN_PROXY_HTTP_TUNNEL},
    {"SOCKS4 route", true, {rule("s4", 1080, CONN_PROXY_SOCKS4)}, GET_HTTP, "", "", 0, 0, "s4",
     1080, CONN_PROXY_SOCKS4},
    {"https command skips HTTP proxies", true, {rule("p1"), rule("s5", 1080, CONN_PROXY_SOCKS5)},
     GET_HTTP, "", "", CONN_FL_HTTPS | CONN_FL_HTTPS_2, 0, "s5", 1080, CONN_PROXY_SOCKS5},
    /* No ICP exchange yet: a peer that would be asked scores 0 and loses to
     * a peer that is not asked, and alone it leaves the request direct. */
    {"ICP parent loses to an unasked peer", true,
     {with_icp(rule("p1"), FORWARD_ICP_PARENT), rule("p2", 81)}, GET_HTTP, "", "", 0, 0, "p2", 81,
     CONN_PROXY_HTTP},
    {"ICP sibling alone goes direct", true, {with_icp(rule("p1"), FORWARD_ICP_SIBLING)}, GET_HTTP,
     "", "", 0, 0, nullptr, 0, 0},
};
// clang-format on

TEST_F(ForwardTest, RouteFollowsTheRules)
{
    for (const RouteCase &c : route_cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, false, c.rules);
        CONNECTION_T *conn = conn_new(c.request);
        conn->profiles.parse(c.profiles, ',');
        conn->ldap_groups.parse(c.ldap_groups, ',');
        conn->flags = c.flags;
        conn->bypass = c.bypass;
        EXPECT_EQ(section()->forward_do(conn), 0);
        if (c.want_host == nullptr) {
            EXPECT_EQ(conn->proxy_type, CONN_PROXY_DIRECT);
            EXPECT_EQ(conn->proxy_host, nullptr);
            EXPECT_EQ(conn->log.peer_code, 0);
        } else {
            EXPECT_EQ(conn->proxy_type, c.want_type);
            ASSERT_NE(conn->proxy_host, nullptr);
            EXPECT_STREQ(conn->proxy_host, c.want_host);
            EXPECT_EQ(conn->proxy_port, c.want_port);
            EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DEFAULT_PARENT);
        }
        conn_free(conn);
    }
}

TEST_F(ForwardTest, OwnNameIsNeverACandidate)
{
    s_strncpy(proxyhost, "proxy.example", sizeof proxyhost);
    section_set(true, false, {rule("proxy.example")});
    CONNECTION_T *conn = conn_new(GET_HTTP);
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_type, CONN_PROXY_DIRECT);
    EXPECT_EQ(conn->proxy_host, nullptr);
    conn_free(conn);

    /* Another name is a candidate as usual. */
    section_set(true, false, {rule("proxy2.example")});
    conn = conn_new(GET_HTTP);
    section()->forward_do(conn);
    EXPECT_STREQ(conn->proxy_host, "proxy2.example");
    conn_free(conn);
}

TEST_F(ForwardTest, CarpChoosesNothingYet)
{
    section_set(true, true, {rule("p1"), rule("p2")});
    CONNECTION_T *conn = conn_new(GET_HTTP);
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_type, CONN_PROXY_DIRECT);
    EXPECT_EQ(conn->proxy_host, nullptr);
    conn_free(conn);
}

/* Credentials of a rule replace the connection's only where the rule has
 * them; an empty field keeps what an earlier request took. */
TEST_F(ForwardTest, CredentialsReplacedOnlyByNonEmptyValues)
{
    Rule with_user = rule("p1");
    with_user.username = "alice";
    with_user.password = "s3cret";
    section_set(true, false, {with_user});
    CONNECTION_T *conn = conn_new(GET_HTTP);
    conn->proxy_domain = xstrdup("OLDDOMAIN");
    section()->forward_do(conn);
    EXPECT_STREQ(conn->proxy_user, "alice");
    EXPECT_STREQ(conn->proxy_password, "s3cret");
    EXPECT_STREQ(conn->proxy_domain, "OLDDOMAIN");

    /* The next request on the connection meets a rule without credentials. */
    section_set(true, false, {rule("p2", 81)});
    section()->forward_do(conn);
    EXPECT_STREQ(conn->proxy_host, "p2");
    EXPECT_STREQ(conn->proxy_user, "alice");
    EXPECT_STREQ(conn->proxy_password, "s3cret");
    conn_free(conn);

    std::string log = log_text();
    EXPECT_NE(log.find("[IP:192.0.2.7] proxy p1:8080"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ForwardTest, TiesAreBrokenBothWays)
{
    section_set(true, false, {rule("p1"), rule("p2")});
    srand(7);
    std::set<std::string> chosen;
    for (int i = 0; i < 200 && chosen.size() < 2; i++) {
        CONNECTION_T *conn = conn_new(GET_HTTP);
        section()->forward_do(conn);
        ASSERT_NE(conn->proxy_host, nullptr);
        chosen.insert(conn->proxy_host);
        conn_free(conn);
    }
    EXPECT_EQ(chosen, (std::set<std::string>{"p1", "p2"}));
}

TEST_F(ForwardTest, StatusMarksAPeerDownAndUp)
{
    section_set(true, false, {rule("p1")});
    Forward probe(section()->subsections.front().items.front());
    time_t before = time(nullptr);
    section()->set_status(&probe, 1);
    EXPECT_GE(section()->get_status(&probe), before);
    section()->set_status(&probe, 0);
    EXPECT_EQ(section()->get_status(&probe), 0);
}

} // namespace
