/*
 * forward_test.cpp - choosing the upstream route: rule order, disabled rules,
 * profile and LDAP conditions, protocols, the direct rule that ends the walk,
 * the proxy's own name, default ports, credentials kept or replaced, ties,
 * peers asked by ICP (fake peers on loopback answering, keeping quiet or
 * answering from elsewhere), and the CARP hash with members marked down.
 */
#include "forward.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accesslog.h"
#include "cache.h"
#include "connection.h"
#include "globals.h"
#include "header.h"
#include "icp.h"
#include "log.h"
#include "logged_test.h"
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
    int icp_port;
};

Rule
rule(const char *host, int port = 8080, int type = CONN_PROXY_HTTP)
{
    const unsigned every_protocol = FORWARD_PROTO_HTTP | FORWARD_PROTO_FTP | FORWARD_PROTO_CONNECT;
    return Rule{true, "", host, port, type, every_protocol, FORWARD_ICP_NONE, "", "", "", "", 0};
}

void
section_set(bool enabled, bool carp, const std::vector<Rule> &rules, unsigned modulus = 0)
{
    ForwardSection *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].number = carp;
    s->fields[2].unsigned_number = modulus;
    Subsection &sub = s->subsections.front();
    test_util::rules_fill(sub, rules, 3, [](FieldVector &f, const Rule &r) {
        f[2].list.clear();
        f[2].list.parse(r.ldap_profiles, ',');
        f[4].text = r.host;
        f[5].text = r.username;
        f[6].text = r.password;
        f[7].text = r.domain;
        f[8].number = r.port;
        f[9].number = r.icp;
        f[10].number = r.icp_port;
        f[11].number = r.type;
        f[12].number = static_cast<int>(r.protocols);
    });
    s->update();
    s->unlock();
}

/* A connection whose request is <text>, on the direct route. */
CONNECTION_T *
conn_new(const char *text)
{
    CONNECTION_T *conn = connection_new();
    conn->ip = "192.0.2.7";
    int result = 0;
    conn->request = http_header_parse_request(text, strlen(text), &result);
    EXPECT_NE(conn->request, nullptr) << text;
    conn->proxy_type = CONN_PROXY_DIRECT;
    return conn;
}

void
conn_free(CONNECTION_T *conn)
{
    connection_free(conn);
}

const char GET_HTTP[] = "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n";
const char GET_FTP[] = "GET ftp://example.com/f HTTP/1.1\r\n\r\n";
const char CONNECT_443[] = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";

class ForwardTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        settings.names.hostname[0] = '\0';
        section();
    }
    void TearDown() override
    {
        settings.names.hostname[0] = '\0';
        LoggedTest::TearDown();
    }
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
    /* An ICP peer whose host is not an address cannot be asked: it counts
     * as not answering, scores 0 and loses to a peer that is not asked, and
     * alone it leaves the request direct. */
    {"ICP parent that cannot be asked loses to an unasked peer", true,
     {with_icp(rule("p1"), FORWARD_ICP_PARENT), rule("p2", 81)}, GET_HTTP, "", "", 0, 0, "p2", 81,
     CONN_PROXY_HTTP},
    {"ICP sibling that cannot be asked goes direct", true, {with_icp(rule("p1"), FORWARD_ICP_SIBLING)}, GET_HTTP,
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
            EXPECT_EQ(conn->proxy_host, "");
            EXPECT_EQ(conn->log.peer_code, 0);
        } else {
            EXPECT_EQ(conn->proxy_type, c.want_type);
            ASSERT_FALSE(conn->proxy_host.empty());
            EXPECT_EQ(conn->proxy_host, c.want_host);
            EXPECT_EQ(conn->proxy_port, c.want_port);
            EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DEFAULT_PARENT);
        }
        conn_free(conn);
    }
}

TEST_F(ForwardTest, OwnNameIsNeverACandidate)
{
    s_strncpy(settings.names.hostname, "proxy.example", sizeof settings.names.hostname);
    section_set(true, false, {rule("proxy.example")});
    CONNECTION_T *conn = conn_new(GET_HTTP);
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_type, CONN_PROXY_DIRECT);
    EXPECT_EQ(conn->proxy_host, "");
    conn_free(conn);

    /* Another name is a candidate as usual. */
    section_set(true, false, {rule("proxy2.example")});
    conn = conn_new(GET_HTTP);
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_host, "proxy2.example");
    conn_free(conn);
}

/* Under CARP nobody is asked about a CONNECT: no member scores, and the
 * proxy's own score is at least 0, so the tunnel is made here. */
TEST_F(ForwardTest, CarpLeavesConnectDirect)
{
    section_set(true, true, {rule("p1"), rule("p2")});
    CONNECTION_T *conn = conn_new(CONNECT_443);
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_type, CONN_PROXY_DIRECT);
    EXPECT_EQ(conn->proxy_host, "");
    EXPECT_EQ(conn->flags & CONN_FL_FORWARDED, 0u);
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
    conn->proxy_domain = "OLDDOMAIN";
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_user, "alice");
    EXPECT_EQ(conn->proxy_password, "s3cret");
    EXPECT_EQ(conn->proxy_domain, "OLDDOMAIN");

    /* The next request on the connection meets a rule without credentials. */
    section_set(true, false, {rule("p2", 81)});
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_host, "p2");
    EXPECT_EQ(conn->proxy_user, "alice");
    EXPECT_EQ(conn->proxy_password, "s3cret");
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
        ASSERT_FALSE(conn->proxy_host.empty());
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

/*---------------------------------------------------------------- CARP ---*/

/* Expected scores computed apart from this code, straight from the CARP
 * version 1 definitions (bytes above 127 count as negative characters). */
struct CarpCase {
    const char *url;
    const char *member;
    unsigned modulus;
    uint32_t want;
};

// clang-format off
const std::vector<CarpCase> carp_cases = {
    {"http://example.com/", "p1", 0, 1864102061u},
    {"http://example.com/a", "127.0.0.2", 0, 3859491870u},
    {"http://example.com/a", "", 0, 3134226466u},
    {"", "p1", 0, 2606594619u},
    {"http://h/\xc3\xa9t\xc3\xa9", "proxy.example", 0, 815075194u},
    {"http://example.com/a", "127.0.0.2", 1000, 870u},
};
// clang-format on

TEST(CarpHash, MatchesTheDefinition)
{
    for (const CarpCase &c : carp_cases) {
        SCOPED_TRACE(std::string(c.url) + " on " + c.member);
        EXPECT_EQ(carp_hash_value(c.url, c.member, c.modulus), c.want);
    }
}

const char *const carp_members[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

/* The member a URL belongs to, of <members>. */
std::string
carp_owner(const std::string &url, const std::vector<std::string> &members)
{
    std::string best;
    uint32_t best_score = 0;
    for (const std::string &m : members) {
        uint32_t score = carp_hash_value(url.c_str(), m.c_str(), 0);
        if (best.empty() || score > best_score) {
            best = m;
            best_score = score;
        }
    }
    return best;
}

std::string
get_request(const std::string &url)
{
    return "GET " + url + " HTTP/1.1\r\nHost: example.com\r\n\r\n";
}

/* Routes <url> through the section; "" when it goes direct. */
std::string
route_of(const std::string &url, unsigned *flags = nullptr, int *peer_code = nullptr)
{
    CONNECTION_T *conn = conn_new(get_request(url).c_str());
    section()->forward_do(conn);
    std::string host = conn->proxy_host;
    if (flags != nullptr)
        *flags = conn->flags;
    if (peer_code != nullptr)
        *peer_code = conn->log.peer_code;
    conn_free(conn);
    return host;
}

/* Requests name their URLs with the port: the hash covers the request's URL
 * as the parser completes it. Each URL goes to the member it hashes highest on, the same one every time,
 * marked so that this proxy does not keep a copy; a URL that hashes highest
 * on the proxy's own name is fetched here. */
TEST_F(ForwardTest, CarpSendsEachUrlToItsMember)
{
    const char own[] = "front.example";
    s_strncpy(settings.names.hostname, own, sizeof settings.names.hostname);
    std::vector<std::string> members(std::begin(carp_members), std::end(carp_members));
    section_set(true, true, {rule(carp_members[0]), rule(carp_members[1]), rule(carp_members[2])});
    std::map<std::string, int> per_member;
    int n_direct = 0;
    for (int i = 0; i < 60; i++) {
        std::string url = "http://example.com:80/object" + std::to_string(i);
        SCOPED_TRACE(url);
        std::vector<std::string> with_own = members;
        with_own.push_back(own);
        std::string want = carp_owner(url, with_own);
        unsigned flags = 0;
        int peer_code = 0;
        std::string got = route_of(url, &flags, &peer_code);
        if (want == own) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(flags & CONN_FL_FORWARDED, 0u);
            n_direct++;
            continue;
        }
        EXPECT_EQ(got, want);
        EXPECT_NE(flags & CONN_FL_FORWARDED, 0u);
        EXPECT_EQ(peer_code, 20);
        EXPECT_EQ(route_of(url), got); /* the same member again */
        per_member[got]++;
    }
    /* Sixty URLs spread over four names: every one gets some. */
    EXPECT_EQ(per_member.size(), 3u);
    EXPECT_GT(n_direct, 0);
}

/* A modulus shrinks every score alike, the proxy's own included. */
TEST_F(ForwardTest, CarpModulusAppliesToEveryScore)
{
    s_strncpy(settings.names.hostname, "front.example", sizeof settings.names.hostname);
    section_set(true, true, {rule(carp_members[0]), rule(carp_members[1])}, 7);
    int n_checked = 0;
    for (int i = 0; i < 40; i++) {
        std::string url = "http://example.com:80/m" + std::to_string(i);
        uint32_t own = carp_hash_value(url.c_str(), "front.example", 7);
        uint32_t a = carp_hash_value(url.c_str(), carp_members[0], 7);
        uint32_t b = carp_hash_value(url.c_str(), carp_members[1], 7);
        if (own >= std::max(a, b)) {
            EXPECT_EQ(route_of(url), "") << url; /* the own name at least as high */
            continue;
        }
        if (a == b)
            continue; /* a tie is broken at random */
        EXPECT_EQ(route_of(url), a > b ? carp_members[0] : carp_members[1]) << url;
        n_checked++;
    }
    EXPECT_GT(n_checked, 0);
}

/* A member that cannot be reached loses its URLs to the others for a while;
 * the URLs of the others stay where they were. */
TEST_F(ForwardTest, CarpMemberDownMovesOnlyItsUrls)
{
    s_strncpy(settings.names.hostname, "front.example", sizeof settings.names.hostname);
    section_set(true, true, {rule(carp_members[0]), rule(carp_members[1]), rule(carp_members[2])});
    std::map<std::string, std::string> before;
    for (int i = 0; i < 40; i++) {
        std::string url = "http://example.com/d" + std::to_string(i);
        before[url] = route_of(url);
    }
    std::string lost;
    for (const auto &entry : before)
        if (!entry.second.empty())
            lost = entry.second;
    ASSERT_FALSE(lost.empty());

    CONNECTION_T *conn = conn_new(get_request("http://example.com/x").c_str());
    conn->proxy_type = CONN_PROXY_HTTP;
    conn->proxy_host = lost;
    conn->proxy_port = 8080;
    EXPECT_TRUE(section()->peer_failed(conn));
    conn_free(conn);

    int n_moved = 0;
    for (const auto &entry : before) {
        SCOPED_TRACE(entry.first);
        std::string now = route_of(entry.first);
        if (entry.second == lost) {
            EXPECT_NE(now, lost);
            n_moved++;
        } else {
            EXPECT_EQ(now, entry.second);
        }
    }
    EXPECT_GT(n_moved, 0);
    EXPECT_NE(log_text().find("CARP member " + lost + ":8080 cannot be reached"),
              std::string::npos);

    /* Without CARP nothing is marked. */
    section_set(true, false, {rule(carp_members[0])});
    conn = conn_new(GET_HTTP);
    section()->forward_do(conn);
    EXPECT_FALSE(section()->peer_failed(conn));
    conn_free(conn);
}

/*----------------------------------------------------------------- ICP ---*/

/* How a fake peer answers a query. */
enum class PeerMode {
    ANSWER,       /* with its opcode, from its own address */
    SILENT,       /* not at all */
    FROM_ELSEWHERE, /* with its opcode, but from another port */
    WRONG_NUMBER, /* with its opcode and another request number */
};

/* An ICP peer on 127.0.0.1 at a port of its own, answering in a thread. */
class FakeIcpPeer
{
  public:
    FakeIcpPeer(int opcode, PeerMode mode) : opcode_(opcode), mode_(mode)
    {
        fd_ = bound_socket(&port_);
        other_fd_ = bound_socket(nullptr);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeIcpPeer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_fd_);
    }
    int port() const { return port_; }
    void answer_from_now_on() { mode_ = PeerMode::ANSWER; }
    int queries()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<int>(urls_.size());
    }
    std::string last_url()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return urls_.empty() ? "" : urls_.back();
    }

  private:
    static int bound_socket(int *port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
        if (port != nullptr)
            *port = ntohs(addr.sin_port);
        return fd;
    }
    void serve()
    {
        std::vector<uint8_t> packet(ICP_PACKET_MAX);
        while (!stop_) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            struct sockaddr_in from {};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, packet.data(), packet.size(), 0,
                                 reinterpret_cast<struct sockaddr *>(&from), &len);
            if (n < static_cast<ssize_t>(ICP_OFF_QUERY_URL))
                continue;
            {
                std::lock_guard<std::mutex> hold(lock_);
                urls_.emplace_back(reinterpret_cast<const char *>(&packet[ICP_OFF_QUERY_URL]));
            }
            if (mode_ == PeerMode::SILENT)
                continue;
            packet[ICP_OFF_OPCODE] = static_cast<uint8_t>(opcode_);
            icp_put16(packet.data(), ICP_OFF_LENGTH, ICP_HEADER_SIZE);
            if (mode_ == PeerMode::WRONG_NUMBER)
                icp_put32(packet.data(), ICP_OFF_NUMBER,
                          icp_get32(packet.data(), ICP_OFF_NUMBER) + 1);
            int out = mode_ == PeerMode::FROM_ELSEWHERE ? other_fd_ : fd_;
            sendto(out, packet.data(), ICP_HEADER_SIZE, 0,
                   reinterpret_cast<struct sockaddr *>(&from), len);
        }
    }

    int opcode_;
    std::atomic<PeerMode> mode_;
    int fd_ = -1;
    int other_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> urls_;
    std::thread thread_;
};

/* The cache section lends the ICP time-out. */
void
icp_timeout_set(int ms)
{
    static CacheSection *cache = [] {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        CacheSection *s = new CacheSection();
        sectionfile_free();
        return s;
    }();
    cache->icp_timeout = ms;
    cache_section = cache;
}

struct PeerSpec {
    int icp; /* FORWARD_ICP_* */
    int opcode;
    PeerMode mode;
};

struct IcpCase {
    const char *name;
    std::vector<PeerSpec> peers; /* asked by ICP, hosts 127.0.0.1 */
    bool with_unasked;           /* and a last rule "unasked" not asked by ICP */
    int want;                    /* index of the chosen peer; -1 direct; -2 "unasked" */
    int want_peer_code;
};

// clang-format off
const std::vector<IcpCase> icp_cases = {
    {"parent hit beats an unasked peer", {{FORWARD_ICP_PARENT, ICP_OP_HIT, PeerMode::ANSWER}}, true,
     0, ACCESSLOG_PEER_PARENT_HIT},
    {"parent miss beats an unasked peer", {{FORWARD_ICP_PARENT, ICP_OP_MISS, PeerMode::ANSWER}},
     true, 0, ACCESSLOG_PEER_FIRST_PARENT_MISS},
    {"sibling miss is never chosen", {{FORWARD_ICP_SIBLING, ICP_OP_MISS, PeerMode::ANSWER}},
     false, -1, 0},
    {"sibling hit beats parent hit",
     {{FORWARD_ICP_PARENT, ICP_OP_HIT, PeerMode::ANSWER},
      {FORWARD_ICP_SIBLING, ICP_OP_HIT, PeerMode::ANSWER}}, false, 1, ACCESSLOG_PEER_SIBLING_HIT},
    {"parent hit beats parent miss",
     {{FORWARD_ICP_PARENT, ICP_OP_MISS, PeerMode::ANSWER},
      {FORWARD_ICP_PARENT, ICP_OP_HIT, PeerMode::ANSWER}}, false, 1, ACCESSLOG_PEER_PARENT_HIT},
    {"silent parent loses to an unasked peer", {{FORWARD_ICP_PARENT, ICP_OP_HIT, PeerMode::SILENT}},
     true, -2, ACCESSLOG_PEER_DEFAULT_PARENT},
    {"answer from another port does not count",
     {{FORWARD_ICP_SIBLING, ICP_OP_HIT, PeerMode::FROM_ELSEWHERE}}, false, -1, 0},
    {"answer with another number does not count",
     {{FORWARD_ICP_SIBLING, ICP_OP_HIT, PeerMode::WRONG_NUMBER}}, false, -1, 0},
    {"an error answer scores nothing", {{FORWARD_ICP_PARENT, ICP_OP_ERR, PeerMode::ANSWER}},
     true, -2, ACCESSLOG_PEER_DEFAULT_PARENT},
};
// clang-format on

TEST_F(ForwardTest, IcpAnswersRankThePeers)
{
    icp_timeout_set(300);
    for (const IcpCase &c : icp_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<FakeIcpPeer>> peers;
        std::vector<Rule> rules;
        for (const PeerSpec &p : c.peers) {
            peers.emplace_back(new FakeIcpPeer(p.opcode, p.mode));
            Rule r = with_icp(rule("127.0.0.1", 8000 + static_cast<int>(rules.size())), p.icp);
            r.icp_port = peers.back()->port();
            rules.push_back(r);
        }
        if (c.with_unasked)
            rules.push_back(rule("unasked", 9000));
        section_set(true, false, rules);
        CONNECTION_T *conn = conn_new(GET_HTTP);
        conn->interface = "127.0.0.1";
        section()->forward_do(conn);
        if (c.want == -1) {
            EXPECT_EQ(conn->proxy_host, "");
        } else if (c.want == -2) {
            ASSERT_FALSE(conn->proxy_host.empty());
            EXPECT_EQ(conn->proxy_host, "unasked");
        } else {
            ASSERT_FALSE(conn->proxy_host.empty());
            EXPECT_EQ(conn->proxy_port, 8000 + c.want);
        }
        EXPECT_EQ(conn->log.peer_code, c.want_peer_code);
        conn_free(conn);
        /* Every peer was asked once, about the URL without a default port. */
        for (auto &peer : peers) {
            EXPECT_EQ(peer->queries(), 1);
            EXPECT_EQ(peer->last_url(), "http://example.com/a");
        }
    }
}

/* An ICP parent that keeps quiet at first, ahead of a peer not asked. */
class SilentParentTest : public ForwardTest
{
  protected:
    void SetUp() override
    {
        ForwardTest::SetUp();
        icp_timeout_set(200);
        parent_ = with_icp(rule("127.0.0.1", 8000), FORWARD_ICP_PARENT);
        parent_.icp_port = peer_.port();
        section_set(true, false, {parent_, rule("unasked", 9000)});
    }

    FakeIcpPeer peer_{ICP_OP_HIT, PeerMode::SILENT};
    Rule parent_;
};

/* A peer that did not answer is marked down and left alone afterwards; an
 * edit of the section brings it back. */
TEST_F(SilentParentTest, NotAskedAgainWhileDown)
{
    EXPECT_EQ(route_of("http://example.com:8081/p"), "unasked");
    EXPECT_EQ(peer_.queries(), 1);
    EXPECT_EQ(peer_.last_url(), "http://example.com:8081/p");
    EXPECT_NE(log_text().find("no ICP response received from 127.0.0.1"), std::string::npos);

    EXPECT_EQ(route_of("http://example.com/q"), "unasked");
    EXPECT_EQ(peer_.queries(), 1);

    section_set(true, false, {parent_, rule("unasked", 9000)});
    route_of("http://example.com/q");
    EXPECT_EQ(peer_.queries(), 2);
}

/* Once its time out is over, a peer that was down is asked again, and its
 * answer counts as before. */
TEST_F(SilentParentTest, AskedAgainAfterItsTimeOut)
{
    EXPECT_EQ(route_of("http://example.com/a"), "unasked");
    peer_.answer_from_now_on();
    EXPECT_EQ(route_of("http://example.com/a"), "unasked");
    EXPECT_EQ(peer_.queries(), 1);

    sleep(static_cast<unsigned>(FORWARD_DOWN_SECS) + 1);
    EXPECT_EQ(route_of("http://example.com/a"), "127.0.0.1");
    EXPECT_EQ(peer_.queries(), 2);
}

/* A CONNECT asks nobody, not even a sibling that serves tunnels. */
TEST_F(ForwardTest, IcpNotAskedForConnect)
{
    icp_timeout_set(200);
    FakeIcpPeer peer(ICP_OP_HIT, PeerMode::ANSWER);
    Rule r = with_icp(rule("127.0.0.1", 8000, CONN_PROXY_HTTP_TUNNEL), FORWARD_ICP_SIBLING);
    r.icp_port = peer.port();
    section_set(true, false, {r});
    CONNECTION_T *conn = conn_new(CONNECT_443);
    section()->forward_do(conn);
    EXPECT_EQ(conn->proxy_host, "");
    conn_free(conn);
    EXPECT_EQ(peer.queries(), 0);
}

} // namespace
