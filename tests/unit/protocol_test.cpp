/*
 * protocol_test.cpp - upstream connections against scripted peers on
 * 127.0.0.1: direct connections and reuse from the pool, the request header
 * as an upstream proxy or origin gets it (credentials included), answers to
 * an upstream 407 with Basic and NTLM, CONNECT directly, through an upstream
 * proxy and as a tunnel route, SOCKS4 and SOCKS5 routes, TLS start failure,
 * reconnects that would send a body twice, connect failures and the proxy
 * test.
 */
#include "protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accesslog.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "relay.h"
#include "sectionfile.h"
#include "serverpool.h"
#include "socket.h"
#include "pool_fixture.h"
#include "template.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

using test_peer::has_line;
using test_peer::header_of;
using test_peer::read_exact;
using test_peer::read_head;
using test_peer::Server;
using test_peer::write_all;

// Sections are read from the source tree's etc directory, so these tests run against the same
// section file the project ships.
const char SECTION_FILE[] = PELMORA_SOURCE_DIR "/etc/section.xml";

/* The template section (for the "noconnect" page) lives for the whole
 * program, as it does in the proxy. */
class ProtocolEnvironment : public ::testing::Environment
{
  public:
    // Loads the section file first and only then creates the global TemplateSection; TearDown
    // undoes both in the reverse order.
    void SetUp() override
    {
        sectionfile_load(SECTION_FILE);
        template_section = new TemplateSection();
    }
    // Resets the global pointer after deleting it, so anything that reads template_section after
    // teardown finds null rather than freed memory.
    void TearDown() override
    {
        delete template_section;
        template_section = nullptr;
        sectionfile_free();
    }
};

::testing::Environment *const protocol_environment =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnvironment);


// The two-byte body matches Content-Length, so protocol_response_discard can drain it fully and
// leave the connection ready for another request.
const std::string OK_RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string OK_EMPTY = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// basic_proxy_script splits this at the blank line to insert Connection: close, and the four-byte
// body stays the same so its length still matches.
const std::string BASIC_407 = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Basic realm=\"upstream\"\r\n"
                              "Content-Length: 4\r\n\r\ndeny";
// connect_proxy_script and the tunnel route test compare answers with this value to decide when to
// stop answering CONNECTs and start relaying.
const std::string TUNNEL_200 = "HTTP/1.1 200 Connection established\r\n\r\n";
// A non-2xx answer to CONNECT, used for the refused cases; its empty body ends the answer at the
// blank line.
const std::string REFUSED_403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

/* The rule's credentials and their Basic form. */
const char RULE_USER[] = "rule-user";
const char RULE_PASSWORD[] = "s3cr3t-pw";
// The expected Proxy-Authorization value when the route's user and password above are sent as
// Basic credentials.
const char RULE_BASIC[] = "Basic cnVsZS11c2VyOnMzY3IzdC1wdw==";

/* A connection record whose client socket is one end of a loopback pair
 * (<far> is the test's end) and whose request is <text>. */
struct TestConn {
    // Owned by this record: created in the constructor and released by connection_free in the
    // destructor.
    CONNECTION_T *conn = nullptr;
    // The test's end of the client socket pair; set to -1 once closed, so the destructor closes it
    // only while it is still open.
    int far = -1;

    // A failed socket pair or unparsable request is reported through EXPECT and construction
    // carries on, so later steps see a null request or socket rather than aborting here.
    explicit TestConn(const std::string &text)
    {
        conn = connection_new();
        conn->ip = "127.0.0.1";
        conn->client_id = 5;
        conn->timeout = 5;
        conn->connect_timeout = 5;
        int near = -1;
        EXPECT_TRUE(test_peer::tcp_pair(&near, &far));
        // The near end becomes the client Socket the code under test reads and writes; the far end
        // stays with the test to play the client.
        conn->client = new Socket(near);
        int result = 0;
        // The parser's status in result is not checked; only a null request counts as a failure.
        conn->request = http_header_parse_request(text.data(), text.size(), &result);
        EXPECT_NE(conn->request, nullptr) << text;
    }
    ~TestConn()
    {
        // Frees the record and what it holds; far is closed separately because it was never handed
        // to the record.
        connection_free(conn);
        if (far >= 0)
            close(far);
    }
    // Copying is deleted because two copies would free the same record and close the same
    // descriptor twice.
    TestConn(const TestConn &) = delete;
    TestConn &operator=(const TestConn &) = delete;

    // Points the route at the loopback upstream on port; user and password are set only when
    // given, so nullptr leaves the fields as connection_new set them.
    void route(int type, int port, const char *user = nullptr, const char *password = nullptr)
    {
        conn->proxy_type = type;
        conn->proxy_host = "127.0.0.1";
        conn->proxy_port = port;
        if (user != nullptr)
            conn->proxy_user = user;
        if (password != nullptr)
            conn->proxy_password = password;
    }
};

std::string
get_request(int port, const char *path, const char *more = "")
{
    return "GET http://127.0.0.1:" + std::to_string(port) + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more + "\r\n";
}

/* Sends the request, reads the answer into <conn>->response and, unless it
 * is a 407 (its answer drops the body), drops its body: the exchange in
 * short. Returns the status, or -1. */
int
exchange(CONNECTION_T *conn)
{
    // The server side is marked keep-alive before sending, as the tests that hand the socket to
    // protocol_pool_add afterwards need.
    conn->keepalive_server = 1;
    if (protocol_request_send(conn) < 0)
        return -1;
    // Frees any earlier response first, so calling exchange again on the same record does not
    // leave the old header behind.
    http_header_free(conn->response);
    // Waits up to 5 for the answer; a null result covers both a timeout and an unreadable answer,
    // and both give -1.
    conn->response = protocol_response_read(conn, 5);
    if (conn->response == nullptr)
        return -1;
    if (conn->response->code != 407)
        protocol_response_discard(conn);
    // The code is read from the response, which stays on the record after its body is dropped.
    return conn->response->code;
}

/* An origin that answers every request on a connection with OK_RESPONSE,
 * recording "<connection index> <request line>". */
void
origin_script(Server &self, int fd, int index)
{
    // Loops so one accepted connection can serve many requests, which is how the pooled test sees
    // both of its requests under connection index 0.
    for (;;) {
        std::string head = read_head(fd);
        // An empty head means the client closed or sent nothing more, which ends this connection's
        // script.
        if (head.empty())
            return;
        // Only the request line is kept, prefixed with the accepted connection's index, for
        // example "0 GET /a HTTP/1.1".
        self.record(std::to_string(index) + " " + head.substr(0, head.find("\r\n")));
        write_all(fd, OK_RESPONSE);
    }
}

/* base64 text to bytes. */
std::string
unbase64(const std::string &text)
{
    // Decoded base64 is never longer than its text, so a buffer of the text's length is large
    // enough.
    std::string out(text.size(), '\0');
    long n = from64tobits(reinterpret_cast<unsigned char *>(&out[0]), text.c_str(), out.size());
    // A negative or zero count from from64tobits leaves an empty string, so a bad value reads as
    // no message at all.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

/* The type of the NTLM message in a "NTLM <base64>" value; -1 when it is not one. */
int
ntlm_type(const std::string &value)
{
    // The prefix is compared case-sensitively, so "ntlm ..." and a bare "NTLM" both give -1.
    if (value.compare(0, 5, "NTLM ") != 0)
        return -1;
    std::string raw = unbase64(value.substr(5));
    // At least 12 bytes are needed: the 8-byte signature with its NUL plus the 4-byte
    // little-endian message type, whose low byte is returned.
    if (raw.size() < 12 || raw.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0)
        return -1;
    return static_cast<unsigned char>(raw[8]);
}

// Adds nothing to UpstreamPoolTest; it only gathers these tests under one fixture name.
class ProtocolTest : public UpstreamPoolTest
{
};

/*------------------------------------------------- direct and pooled ---*/

TEST_F(ProtocolTest, SecondRequestReusesThePooledSocketButABodyNever)
{
    Server origin(origin_script);
    TestConn first(get_request(origin.port(), "/a"));
    // With an empty pool the first start opens a connection of its own: not flagged as pooled,
    // keepalive_server still 0, and the peer logged as direct.
    ASSERT_GE(protocol_start(first.conn), 0);
    EXPECT_EQ(first.conn->flags & CONN_FL_SERVER_POOLED, 0u);
    EXPECT_EQ(first.conn->keepalive_server, 0);
    EXPECT_EQ(first.conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
    EXPECT_EQ(first.conn->log.peer_host, "127.0.0.1");
    ASSERT_EQ(exchange(first.conn), 200);
    // Adding to the pool returns 1 and takes the server socket off the record, which is why server
    // is null afterwards.
    EXPECT_EQ(protocol_pool_add(first.conn), 1);
    EXPECT_EQ(first.conn->server, nullptr);

    TestConn second(get_request(origin.port(), "/b"));
    // The second start for the same host and port finds the idle socket, so the record is flagged
    // as pooled and keeps keep-alive set.
    ASSERT_GE(protocol_start(second.conn), 0);
    EXPECT_NE(second.conn->flags & CONN_FL_SERVER_POOLED, 0u);
    EXPECT_EQ(second.conn->keepalive_server, 1);
    ASSERT_EQ(exchange(second.conn), 200);
    EXPECT_EQ(protocol_pool_add(second.conn), 1);

    /* A request with a body gets a connection of its own. */
    TestConn post("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                  "/c HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
    // A request with a Content-Length body does not take the idle socket even though one is
    // waiting in the pool.
    ASSERT_GE(protocol_start(post.conn), 0);
    EXPECT_EQ(post.conn->flags & CONN_FL_SERVER_POOLED, 0u);

    origin.stop();
    // Two accepts: the shared pooled connection and the POST's own; the POST's connection records
    // nothing because no request is ever sent on it.
    EXPECT_EQ(origin.accepted(), 2);
    EXPECT_EQ(origin.records(),
              (std::vector<std::string>{"0 GET /a HTTP/1.1", "0 GET /b HTTP/1.1"}));
    EXPECT_NE(log_text().find("reusing a common socket from connection pool"), std::string::npos);
}

TEST_F(ProtocolTest, PooledSocketClosedByTheServerIsReplaced)
{
    /* One answer per connection, then the server closes. */
    Server origin([](Server &self, int fd, int index) {
        // The head is read only to consume the request; the script then answers once and returns,
        // so the server closes each connection after one answer.
        std::string head = read_head(fd);
        self.record(std::to_string(index));
        write_all(fd, OK_RESPONSE);
    });
    TestConn first(get_request(origin.port(), "/a"));
    ASSERT_GE(protocol_start(first.conn), 0);
    ASSERT_EQ(exchange(first.conn), 200);
    // Waiting for the first connection's script to finish makes sure the server has closed before
    // the socket goes into the pool, so the pool holds a dead socket.
    ASSERT_TRUE(origin.wait_finished(1));
    protocol_pool_add(first.conn);

    TestConn second(get_request(origin.port(), "/b"));
    ASSERT_GE(protocol_start(second.conn), 0);
    // The cleared pooled flag shows the dead socket was not handed out; a second accept on the
    // server confirms a fresh connection took its place.
    EXPECT_EQ(second.conn->flags & CONN_FL_SERVER_POOLED, 0u);
    EXPECT_EQ(exchange(second.conn), 200);
    origin.stop();
    EXPECT_EQ(origin.accepted(), 2);
}

/*----------------------------------------------- the request header ---*/

struct HeaderCase {
    // The case name, shown by SCOPED_TRACE when an expectation fails.
    const char *name;
    int route;             /* CONN_PROXY_* */
    unsigned auth_flags;   /* CONN_AUTH_* */
    const char *auth_user; /* a single sign-on established this user */
    // Stored as the record's upstream_auth when not null; expected to replace whatever credentials
    // the client sent.
    const char *upstream_auth;
    const char *want_first; /* first line */
    const char *want_auth;  /* Proxy-Authorization value, "" for none */
};

// The client always sends its own Basic line. On the HTTP proxy route it passes unless the proxy
// used it or a single sign-on ran, and a configured upstream_auth replaces it either way; routes
// that reach the origin directly, through SOCKS5 or through a tunnel use the origin-form line "/x"
// and carry no Proxy-Authorization.
const HeaderCase header_cases[] = {
    {"client's own credentials pass", CONN_PROXY_HTTP, 0, nullptr, nullptr,
     "GET http://origin.example:80/x HTTP/1.1", "Basic Y2xpZW50OnB3"},
    {"the proxy used them itself", CONN_PROXY_HTTP, CONN_AUTH_CLIENT_CREDENTIALS, nullptr, nullptr,
     "GET http://origin.example:80/x HTTP/1.1", ""},
    {"a single sign-on ran", CONN_PROXY_HTTP, 0, "bob", nullptr,
     "GET http://origin.example:80/x HTTP/1.1", ""},
    {"configured answer replaces them", CONN_PROXY_HTTP, CONN_AUTH_CLIENT_CREDENTIALS, nullptr,
     RULE_BASIC, "GET http://origin.example:80/x HTTP/1.1", RULE_BASIC},
    {"configured answer with passable ones", CONN_PROXY_HTTP, 0, nullptr, RULE_BASIC,
     "GET http://origin.example:80/x HTTP/1.1", RULE_BASIC},
    {"direct route", CONN_PROXY_DIRECT, 0, nullptr, nullptr, "GET /x HTTP/1.1", ""},
    {"SOCKS5 route", CONN_PROXY_SOCKS5, 0, nullptr, nullptr, "GET /x HTTP/1.1", ""},
    {"tunnel route", CONN_PROXY_HTTP_TUNNEL, 0, nullptr, nullptr, "GET /x HTTP/1.1", ""},
};

TEST_F(ProtocolTest, RequestHeaderCarriesTheRightCredentials)
{
    for (const HeaderCase &c : header_cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh record, so settings from one case cannot leak into the next.
        TestConn t("GET http://origin.example/x HTTP/1.1\r\nHost: origin.example\r\n"
                   "Proxy-Authorization: Basic Y2xpZW50OnB3\r\n\r\n");
        t.conn->proxy_type = c.route;
        t.conn->proxy_host = "upstream.example";
        t.conn->proxy_port = 3128;
        t.conn->auth_flags = c.auth_flags;
        if (c.auth_user != nullptr)
            t.conn->auth_user = c.auth_user;
        if (c.upstream_auth != nullptr)
            t.conn->upstream_auth = c.upstream_auth;
        Filebuf fb;
        // The header is built into fb without any socket, so only the bytes the upstream would
        // receive are checked.
        ASSERT_EQ(protocol_request_build(t.conn, &fb, nullptr), 0);
        std::string head(fb.data, fb.size);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.want_first);
        EXPECT_EQ(header_of(head, "Proxy-Authorization"), c.want_auth);
        /* The request itself still holds the client's line afterwards. */
        EXPECT_STREQ(t.conn->request->proxy_authorization, "Basic Y2xpZW50OnB3");
    }
}

TEST_F(ProtocolTest, UpstreamCredentialsExist)
{
    TestConn t("GET http://origin.example/x HTTP/1.1\r\n"
               "Proxy-Authorization: Basic Y2xpZW50OnB3\r\n\r\n");
    // The client's own Proxy-Authorization counts as upstream credentials until the proxy marks
    // them as used for itself.
    EXPECT_TRUE(protocol_upstream_credentials_exist(t.conn));
    t.conn->auth_flags = CONN_AUTH_CLIENT_CREDENTIALS;
    EXPECT_FALSE(protocol_upstream_credentials_exist(t.conn));
    // A user without a password is not enough; only once both are set do the route's credentials
    // count.
    t.conn->proxy_user = "u";
    EXPECT_FALSE(protocol_upstream_credentials_exist(t.conn));
    t.conn->proxy_password = "p";
    EXPECT_TRUE(protocol_upstream_credentials_exist(t.conn));
}

/*------------------------------------------------- upstream proxy route ---*/

/* An upstream proxy: a request without Proxy-Authorization gets BASIC_407
 * (followed by a close when <close_after_407>), one with it OK_RESPONSE;
 * every request head is recorded. */
Server::Script
basic_proxy_script(bool close_after_407)
{
    // close_after_407 is captured by value because the script runs on the server's thread after
    // this function has returned.
    return [close_after_407](Server &self, int fd, int) {
        for (;;) {
            std::string head = read_head(fd);
            if (head.empty())
                return;
            self.record(head);
            if (header_of(head, "Proxy-Authorization").empty()) {
                // In the closing form BASIC_407 is cut before its blank line, Connection: close is
                // added, and the same "deny" body follows, so Content-Length 4 still holds.
                write_all(fd, close_after_407 ? BASIC_407.substr(0, BASIC_407.find("\r\n\r\n")) +
                                                    "\r\nConnection: close\r\n\r\ndeny"
                                              : BASIC_407);
                // Returning after a 407 closes the connection, so the client must open a second
                // one to send its credentials.
                if (close_after_407)
                    return;
            } else {
                write_all(fd, OK_RESPONSE);
            }
        }
    };
}

TEST_F(ProtocolTest, UpstreamProxyGetsTheAbsoluteUrl)
{
    // The proxy never closes here, and the request already carries the client's
    // Proxy-Authorization, so the first answer is the 200.
    Server proxy(basic_proxy_script(false));
    TestConn t("GET http://origin.example/page?q=1 HTTP/1.1\r\nHost: origin.example\r\n"
               "Proxy-Authorization: Basic Y2xpZW50OnB3\r\n\r\n");
    t.route(CONN_PROXY_HTTP, proxy.port());
    ASSERT_GE(protocol_start(t.conn), 0);
    EXPECT_EQ(t.conn->log.peer_host, "127.0.0.1");
    EXPECT_EQ(exchange(t.conn), 200);
    proxy.stop();
    ASSERT_EQ(proxy.records().size(), 1u);
    std::string head = proxy.records()[0];
    // The upstream proxy gets the absolute URL with the default port 80 spelled out and the query
    // kept.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET http://origin.example:80/page?q=1 HTTP/1.1");
    EXPECT_TRUE(has_line(head, "Proxy-Authorization: Basic Y2xpZW50OnB3"));
}

struct BasicCase {
    const char *name;
    bool close_after_407; /* the proxy closes after its 407 */
    int want_connections;
};

// When the proxy keeps the connection one accept serves both requests; when it closes after the
// 407 the retry needs a second connection.
const BasicCase basic_cases[] = {
    {"same connection", false, 1},
    {"proxy closes after its 407", true, 2},
};

TEST_F(ProtocolTest, Upstream407IsAnsweredWithBasic)
{
    for (const BasicCase &c : basic_cases) {
        SCOPED_TRACE(c.name);
        Server proxy(basic_proxy_script(c.close_after_407));
        TestConn t("GET http://origin.example/x HTTP/1.1\r\nHost: origin.example\r\n\r\n");
        t.route(CONN_PROXY_HTTP, proxy.port(), RULE_USER, RULE_PASSWORD);
        ASSERT_GE(protocol_start(t.conn), 0);
        // With no credentials on the first request the proxy answers 407; exchange leaves its body
        // on the record for proxy_authenticate to handle.
        ASSERT_EQ(exchange(t.conn), 407);
        // proxy_authenticate returns 1 once it has resent the request with the route's Basic
        // credentials; the test then reads that retry's answer itself.
        EXPECT_EQ(proxy_authenticate(t.conn), 1);
        // upstream_auth is left empty afterwards, so the Basic answer stays off the record for
        // later requests.
        EXPECT_EQ(t.conn->upstream_auth, "");
        http_header_free(t.conn->response);
        t.conn->response = protocol_response_read(t.conn, 5);
        ASSERT_NE(t.conn->response, nullptr);
        EXPECT_EQ(t.conn->response->code, 200);
        proxy.stop();
        // Both cases give two recorded heads, the bare request and its retry; only the number of
        // accepts differs.
        EXPECT_EQ(proxy.accepted(), c.want_connections);
        std::vector<std::string> heads = proxy.records();
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(header_of(heads[0], "Proxy-Authorization"), "");
        EXPECT_TRUE(has_line(heads[1], std::string("Proxy-Authorization: ") + RULE_BASIC));
        EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")),
                  "GET http://origin.example:80/x HTTP/1.1");
    }
    // The log must hold neither the route password nor the encoded credentials, checked without
    // the base64 padding so a partial match also counts.
    std::string log = log_text();
    EXPECT_EQ(log.find(RULE_PASSWORD), std::string::npos);
    EXPECT_EQ(log.find("cnVsZS11c2VyOnMzY3IzdC1wdw"), std::string::npos);
}

struct RefusalCase {
    const char *name;
    // Sent as the Proxy-Authenticate value of the crafted 407; null leaves the header out.
    const char *challenge; /* Proxy-Authenticate, NULL for none */
    bool is_body_sent;     /* a streamed body has left the client */
};

// Each case must leave the 407 unanswered: no challenge, a scheme that is not handled, "ntlm" in
// lower case, and a Basic challenge after a streamed body already left the client.
const RefusalCase refusal_cases[] = {
    {"no challenge", nullptr, false},
    {"unknown scheme", "Negotiate", false},
    {"NTLM needs its exact case", "ntlm", false},
    {"streamed body already sent", "Basic realm=\"x\"", true},
};

TEST_F(ProtocolTest, Upstream407LeftUnanswered)
{
    for (const RefusalCase &c : refusal_cases) {
        SCOPED_TRACE(c.name);
        // A POST with a 3-byte body, so resending is possible only while the streamed body has not
        // left the client.
        TestConn t("POST http://origin.example/x HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
        t.route(CONN_PROXY_HTTP, 3128, RULE_USER, RULE_PASSWORD);
        int near = -1, upstream = -1;
        // The server socket is one end of a local pair with no proxy behind it; the other end lets
        // the test check that nothing was written upstream.
        ASSERT_TRUE(test_peer::tcp_pair(&near, &upstream));
        t.conn->server = new Socket(near);
        t.conn->flags |= CONN_FL_STREAM_BODY;
        // HEADER_FL_BODY_PENDING set means the body is still waiting to be sent; clearing it marks
        // a body that has already gone.
        if (c.is_body_sent)
            t.conn->request->flags &= ~HEADER_FL_BODY_PENDING;
        else
            t.conn->request->flags |= HEADER_FL_BODY_PENDING;
        std::string text =
            std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") +
            (c.challenge != nullptr ? std::string("Proxy-Authenticate: ") + c.challenge + "\r\n"
                                    : "") +
            "Content-Length: 0\r\n\r\n";
        int result = 0;
        // The 407 is parsed straight onto the record, so proxy_authenticate sees it as if it came
        // from the proxy.
        t.conn->response = http_header_parse_response(text.data(), text.size(), &result);
        ASSERT_NE(t.conn->response, nullptr);
        EXPECT_EQ(proxy_authenticate(t.conn), 0);
        // For every refusal case nothing may reach the upstream: no retry and no credentials.
        EXPECT_TRUE(test_peer::is_silent(upstream));
        close(upstream);
    }
}

/*--------------------------------------------------------------- NTLM ---*/

/* An NTLM challenge: signature, type 2, target name "DOM" at offset 48,
 * flags, the challenge bytes, reserved and an empty string header. */
std::string
ntlm_challenge_base64()
{
    // The 8-byte signature must include its trailing NUL, hence the explicit length.
    std::string raw("NTLMSSP\0", 8);
    const unsigned char fixed[] = {
        2,    0,    0,    0,    6, 0, 6, 0, 48, 0, 0, 0, 0x01, 0x82, 0, 0, 0x11, 0x22, 0x33, 0x44,
        0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0,  0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0};
    // The fixed part brings the message to 48 bytes, the offset where the target name is appended
    // below.
    raw.append(reinterpret_cast<const char *>(fixed), sizeof fixed);
    raw.append("D\0O\0M\0", 6);
    // BASE64_SIZE sizes the buffer and to64frombits' returned length trims it to the encoded text.
    std::string out(BASE64_SIZE(raw.size()), '\0');
    out.resize(
        to64frombits(&out[0], reinterpret_cast<const unsigned char *>(raw.data()), raw.size()));
    return out;
}

struct NtlmCase {
    const char *name;
    bool is_valid_challenge;
    bool is_closing_first; /* the proxy closes after its first 407 */
};

const NtlmCase ntlm_cases[] = {
    {"challenge answered", true, false},
    {"malformed challenge", false, false},
    {"handshake on a new connection", true, true},
};

TEST_F(ProtocolTest, Upstream407IsAnsweredWithNtlm)
{
    for (const NtlmCase &c : ntlm_cases) {
        SCOPED_TRACE(c.name);
        // The invalid case sends "AAAA" as its challenge, which the client must not accept.
        std::string challenge = c.is_valid_challenge ? ntlm_challenge_base64() : "AAAA";
        /* One connection: the request (with its body), the negotiate
         * message, the authenticate message (with the body again). */
        bool is_closing_first = c.is_closing_first;
        // challenge is captured by reference; this is fine because proxy.stop() runs before
        // challenge goes out of scope at the end of each iteration.
        Server proxy([&challenge, is_closing_first](Server &self, int fd, int index) {
            std::string head;
            // Only the first connection gets the original POST with its five body bytes; when that
            // connection is closed, the second starts straight at the negotiate message.
            if (index == 0) {
                head = read_head(fd);
                self.record(head + read_exact(fd, 5));
                write_all(fd, std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                          "Proxy-Authenticate: NTLM\r\n") +
                                  (is_closing_first ? "Connection: close\r\n" : "") +
                                  "Content-Length: 2\r\n\r\nno");
                if (is_closing_first)
                    return;
            }
            head = read_head(fd);
            self.record(head);
            write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: NTLM " +
                              challenge + "\r\nContent-Length: 0\r\n\r\n");
            // An empty head here means the client gave up after a challenge it could not use.
            head = read_head(fd);
            if (head.empty())
                return;
            // The authenticate message is recorded with the five body bytes that follow it.
            self.record(head + read_exact(fd, 5));
            write_all(fd, OK_RESPONSE);
        });
        TestConn t("POST http://origin.example/form HTTP/1.1\r\nHost: origin.example\r\n"
                   "Content-Length: 5\r\n\r\n");
        t.route(CONN_PROXY_HTTP, proxy.port(), "alice", "pw");
        t.conn->proxy_domain = "DOM";
        t.conn->body = std::make_unique<Filebuf>();
        t.conn->body->Add("hello", 5);
        ASSERT_GE(protocol_start(t.conn), 0);
        // Keep-alive is set before sending, as in exchange, so the first 407 need not end the
        // connection.
        t.conn->keepalive_server = 1;
        ASSERT_GE(protocol_request_send(t.conn), 0);
        // The header and the body go out separately, matching the proxy's read of a head followed
        // by exactly five bytes.
        ASSERT_GE(net_filebuf_send(t.conn->body.get(), t.conn, RELAY_TO_SERVER), 0);
        t.conn->response = protocol_response_read(t.conn, 5);
        ASSERT_NE(t.conn->response, nullptr);
        ASSERT_EQ(t.conn->response->code, 407);

        // Whatever the result, the request must have its POST method, length flag and
        // Content-Length 5 back, since the negotiate step sends it as a bodiless GET.
        int answered = proxy_authenticate(t.conn);
        /* Whatever the outcome, the request is the client's again. */
        EXPECT_STREQ(t.conn->request->method, "POST");
        EXPECT_NE(t.conn->request->flags & HEADER_FL_LENGTH, 0u);
        EXPECT_EQ(t.conn->request->content_length, 5);
        EXPECT_EQ(t.conn->upstream_auth, "");
        if (c.is_valid_challenge) {
            EXPECT_EQ(answered, 1);
            EXPECT_EQ(t.conn->keepalive_server, 1);
            // proxy_authenticate leaves the body to the caller, which sends it after the
            // authenticate message as it did after the first request.
            ASSERT_GE(net_filebuf_send(t.conn->body.get(), t.conn, RELAY_TO_SERVER), 0);
            http_header_free(t.conn->response);
            t.conn->response = protocol_response_read(t.conn, 5);
            ASSERT_NE(t.conn->response, nullptr);
            EXPECT_EQ(t.conn->response->code, 200);
        } else {
            EXPECT_EQ(answered, 0);
            // After a failed handshake the server connection is no longer kept alive.
            EXPECT_EQ(t.conn->keepalive_server, 0);
            /* The 407 passed on has no body left to wait for. */
            EXPECT_EQ(t.conn->response->content_length, 0);
        }
        proxy.stop();
        // A second accept happens only when the proxy closed after its first 407.
        EXPECT_EQ(proxy.accepted(), c.is_closing_first ? 2 : 1);

        std::vector<std::string> heads = proxy.records();
        ASSERT_GE(heads.size(), 2u);
        // The first record ends with the body, showing it went out with the original request.
        EXPECT_EQ(heads[0].substr(heads[0].size() - 5), "hello");
        /* The negotiate message goes as a bodiless GET. */
        EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")),
                  "GET http://origin.example:80/form HTTP/1.1");
        EXPECT_EQ(header_of(heads[1], "Content-Length"), "");
        // Type 1 is the negotiate message; type 3 below is the authenticate message.
        EXPECT_EQ(ntlm_type(header_of(heads[1], "Proxy-Authorization")), 1);
        if (c.is_valid_challenge) {
            ASSERT_EQ(heads.size(), 3u);
            EXPECT_EQ(heads[2].substr(0, heads[2].find("\r\n")),
                      "POST http://origin.example:80/form HTTP/1.1");
            EXPECT_EQ(header_of(heads[2], "Content-Length"), "5");
            std::string answer = header_of(heads[2], "Proxy-Authorization");
            EXPECT_EQ(ntlm_type(answer), 3);
            // The user name appears in the authenticate message as UTF-16LE, one NUL after each
            // letter.
            EXPECT_NE(unbase64(answer.substr(5)).find(std::string("a\0l\0i\0c\0e\0", 10)),
                      std::string::npos);
            EXPECT_EQ(heads[2].substr(heads[2].size() - 5), "hello");
        } else {
            EXPECT_EQ(heads.size(), 2u);
            EXPECT_NE(log_text().find("error in NTLM forwarding"), std::string::npos);
        }
    }
    // Checked once after all cases, since every case has the client receive an NTLM challenge
    // header.
    EXPECT_NE(log_text().find("[IP:127.0.0.1] got NTLM header"), std::string::npos);
}

/*------------------------------------------------------------ CONNECT ---*/

/* Echoes everything until the peer closes. */
void
echo_script(Server &, int fd, int)
{
    // Echoes one byte at a time, so any amount the client writes comes straight back; a failed
    // write ends the script.
    char c;
    while (test_peer::read_byte(fd, &c))
        if (!write_all(fd, std::string(1, c)))
            return;
}

/* The client's side of a tunnel: the 200, one round trip, then closing. */
void
tunnel_round_trip(TestConn &t)
{
    // The tunnel must open with exactly this header, including both keep-alive lines, before any
    // relayed bytes.
    std::string head = read_head(t.far);
    EXPECT_EQ(head, "HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
                    "Proxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_TRUE(write_all(t.far, "ping"));
    EXPECT_EQ(read_exact(t.far, 4), "ping");
    // Closing the client end ends the relay so protocol_connect can return; far is set to -1 so
    // the destructor does not close it again.
    close(t.far);
    t.far = -1;
}

TEST_F(ProtocolTest, ConnectDirectlyRelaysBothWays)
{
    Server origin(echo_script);
    std::string target = "127.0.0.1:" + std::to_string(origin.port());
    TestConn t("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    ASSERT_GE(protocol_start(t.conn), 0);
    // protocol_connect relays until one side closes, so it runs on its own thread while this
    // thread plays the client.
    std::thread tunnel([&t] { EXPECT_EQ(protocol_connect(t.conn), 0); });
    tunnel_round_trip(t);
    tunnel.join();
    EXPECT_EQ(t.conn->log.status, 200);
    // At least eight bytes: four each way for the "ping" round trip.
    EXPECT_GE(t.conn->log.size, 8u);
    // After a CONNECT neither side is kept alive, so the record cannot be reused for another
    // request.
    EXPECT_EQ(t.conn->keepalive_client, 0);
    EXPECT_EQ(t.conn->keepalive_server, 0);
    EXPECT_NE(log_text().find("established CONNECT to 127.0.0.1"), std::string::npos);
}

struct UpstreamConnectCase {
    const char *name;
    std::vector<std::string> answers; /* one per CONNECT the proxy receives; "" closes */
    bool want_tunnel;
    size_t want_connects;
};

// answers holds one reply per CONNECT the proxy gets. After a 407 the client retries once with
// Basic credentials, so two 407s end in failure with two CONNECTs seen and no third.
const std::vector<UpstreamConnectCase> upstream_connect_cases = {
    {"granted", {TUNNEL_200}, true, 1},
    {"refused", {REFUSED_403}, false, 1},
    {"no answer", {""}, false, 1},
    {"407 answered, then granted", {BASIC_407, TUNNEL_200}, true, 2},
    {"407 again after the answer", {BASIC_407, BASIC_407}, false, 2},
};

/* An upstream proxy that answers the CONNECTs it receives from <answers>
 * and, once it granted one, echoes. */
Server::Script
connect_proxy_script(const std::vector<std::string> &answers)
{
    // answers is copied into the script, so it outlives the caller's vector for as long as the
    // server thread runs.
    return [answers](Server &self, int fd, int) {
        for (const std::string &answer : answers) {
            std::string head = read_head(fd);
            if (head.empty())
                return;
            self.record(head);
            // An empty answer closes the connection without replying, which is the "no answer"
            // case.
            if (answer.empty() || !write_all(fd, answer))
                return;
            // After a granted CONNECT the same connection becomes the tunnel, so the script
            // switches to echoing.
            if (answer == TUNNEL_200) {
                echo_script(self, fd, 0);
                return;
            }
        }
    };
}

TEST_F(ProtocolTest, ConnectThroughAnUpstreamProxy)
{
    for (const UpstreamConnectCase &c : upstream_connect_cases) {
        SCOPED_TRACE(c.name);
        Server proxy(connect_proxy_script(c.answers));
        TestConn t("CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n\r\n");
        t.route(CONN_PROXY_HTTP, proxy.port(), RULE_USER, RULE_PASSWORD);
        ASSERT_GE(protocol_start(t.conn), 0);
        // The return value is not checked because failed cases end here too; the outcome is judged
        // by what the client receives and by the log record.
        std::thread tunnel([&t] { protocol_connect(t.conn); });
        if (c.want_tunnel) {
            tunnel_round_trip(t);
        } else {
            std::string head = read_head(t.far);
            /* A 2xx would read as an open tunnel: the record's 503 goes out. */
            EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 503 Connection Failed");
            EXPECT_TRUE(has_line(head, "X-Template: noconnect"));
        }
        tunnel.join();
        proxy.stop();
        EXPECT_EQ(t.conn->log.status, c.want_tunnel ? 200 : 503);
        EXPECT_EQ(t.conn->log.cache_code,
                  c.want_tunnel ? 0 : ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
        // No upstream answer is left on the record, whether or not the tunnel opened.
        EXPECT_EQ(t.conn->response, nullptr);
        std::vector<std::string> heads = proxy.records();
        ASSERT_EQ(heads.size(), c.want_connects);
        EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "CONNECT origin.example:443 HTTP/1.1");
        // The first CONNECT goes out without credentials; only a retry after a 407 carries the
        // route's Basic value.
        EXPECT_EQ(header_of(heads[0], "Proxy-Authorization"), "");
        if (heads.size() > 1) {
            EXPECT_EQ(header_of(heads[1], "Proxy-Authorization"), RULE_BASIC);
        }
    }
    EXPECT_NE(log_text().find("[IP:127.0.0.1] failed CONNECT to origin.example:443"),
              std::string::npos);
}

struct TunnelRouteCase {
    const char *name;
    std::vector<std::string> answers;
    bool want_open;
};

const std::vector<TunnelRouteCase> tunnel_route_cases = {
    {"granted", {TUNNEL_200}, true},
    {"407 answered, then granted", {BASIC_407, TUNNEL_200}, true},
    {"refused", {REFUSED_403}, false},
    {"no answer", {""}, false},
};

TEST_F(ProtocolTest, TunnelRouteAsksTheProxyForCONNECT)
{
    for (const TunnelRouteCase &c : tunnel_route_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers = c.answers;
        // After granting the CONNECT the same connection carries the request meant for the origin,
        // which gets OK_RESPONSE.
        Server proxy([answers](Server &self, int fd, int) {
            for (const std::string &answer : answers) {
                std::string head = read_head(fd);
                if (head.empty())
                    return;
                self.record(head);
                if (answer.empty() || !write_all(fd, answer))
                    return;
                if (answer == TUNNEL_200) {
                    /* Now the origin, through the tunnel. */
                    head = read_head(fd);
                    self.record(head);
                    write_all(fd, OK_RESPONSE);
                    return;
                }
            }
        });
        TestConn t("GET http://origin.example/in HTTP/1.1\r\nHost: origin.example\r\n\r\n");
        t.route(CONN_PROXY_HTTP_TUNNEL, proxy.port(), RULE_USER, RULE_PASSWORD);
        // On this route protocol_start itself sends the CONNECT, so the rc and the proxy's records
        // tell whether the tunnel opened.
        int rc = protocol_start(t.conn);
        // The request's host stays the origin's, since the proxy is reached only through the route
        // settings.
        EXPECT_STREQ(t.conn->request->host, "origin.example");
        EXPECT_EQ(t.conn->response, nullptr);
        if (c.want_open) {
            ASSERT_GE(rc, 0);
            EXPECT_EQ(exchange(t.conn), 200);
            proxy.stop();
            std::vector<std::string> heads = proxy.records();
            // One record per CONNECT answered, plus the request sent through the tunnel.
            ASSERT_EQ(heads.size(), c.answers.size() + 1);
            EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")),
                      "CONNECT origin.example:80 HTTP/1.1");
            // Inside the tunnel the request goes in origin form, as it would to the origin
            // directly.
            EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")), "GET /in HTTP/1.1");
            if (c.answers.size() > 1) {
                EXPECT_EQ(header_of(heads[1], "Proxy-Authorization"), RULE_BASIC);
            }
        } else {
            EXPECT_EQ(rc, PROTOCOL_ERR_NOCONNECT);
            EXPECT_EQ(t.conn->server, nullptr);
            EXPECT_NE(log_text().find("[IP:127.0.0.1] connection to proxy failed"),
                      std::string::npos);
        }
    }
}

/*--------------------------------------------------------------- SOCKS ---*/

struct SocksCase {
    const char *name;
    int route;        /* CONN_PROXY_SOCKS4 or _SOCKS5 */
    bool is_granted;  /* the server's reply */
    const char *user; /* SOCKS5 credentials configured for the route */
    const char *password;
    std::string host; /* the request's host */
    bool want_open;
    const char *want_record; /* what the server saw of the handshake; "" nothing */
};

/* 305 bytes: too long for SOCKS5. */
const std::string LONG_HOST = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                              std::string(60, 'c') + "." + std::string(60, 'd') + "." +
                              std::string(60, 'e') + ".example";

const std::vector<SocksCase> socks_cases = {
    {"SOCKS4 granted", CONN_PROXY_SOCKS4, true, nullptr, nullptr, "127.0.0.1", true,
     "socks4 127.0.0.1:8080"},
    {"SOCKS4 refused", CONN_PROXY_SOCKS4, false, nullptr, nullptr, "127.0.0.1", false,
     "socks4 127.0.0.1:8080"},
    {"SOCKS5 without credentials", CONN_PROXY_SOCKS5, true, nullptr, nullptr, "origin.example",
     true, "socks5 origin.example:8080"},
    {"SOCKS5 with credentials", CONN_PROXY_SOCKS5, true, "su", "sp", "origin.example", true,
     "socks5 su:sp origin.example:8080"},
    {"SOCKS5 refused", CONN_PROXY_SOCKS5, false, nullptr, nullptr, "origin.example", false,
     "socks5 origin.example:8080"},
    {"SOCKS5 host over 255 bytes", CONN_PROXY_SOCKS5, true, nullptr, nullptr, LONG_HOST, false, ""},
};

/* A SOCKS server that records "socks4 <address>:<port>" or "socks5
 * [user:password ]<host>:<port>", grants or refuses, and once granted
 * answers one HTTP request with OK_RESPONSE. */
Server::Script
socks_script(bool is_granted)
{
    return [is_granted](Server &self, int fd, int) {
        // The first byte is the SOCKS version the client chose, which decides how the rest of the
        // handshake is read.
        std::string version = read_exact(fd, 1);
        if (version == "\x04") {
            // SOCKS4 request after the version: one command byte, a two-byte port and four address
            // bytes, followed by a NUL-terminated user id that is skipped.
            std::string rest = read_exact(fd, 7);
            if (rest.size() != 7)
                return;
            char c;
            while (test_peer::read_byte(fd, &c) && c != '\0') {
            }
            // The port is big-endian, high byte first.
            int port =
                (static_cast<unsigned char>(rest[1]) << 8) | static_cast<unsigned char>(rest[2]);
            char address[32];
            snprintf(address, sizeof address, "%u.%u.%u.%u", static_cast<unsigned char>(rest[3]),
                     static_cast<unsigned char>(rest[4]), static_cast<unsigned char>(rest[5]),
                     static_cast<unsigned char>(rest[6]));
            self.record("socks4 " + std::string(address) + ":" + std::to_string(port));
            // An eight-byte SOCKS4 reply whose second byte grants or refuses, as is_granted
            // selects.
            write_all(fd,
                      std::string("\0", 1) + (is_granted ? "\x5a" : "\x5b") + std::string(6, '\0'));
        } else if (version == "\x05") {
            // SOCKS5 greeting: a count of methods, then that many method bytes.
            std::string count = read_exact(fd, 1);
            if (count.empty())
                return;
            std::string methods = read_exact(fd, static_cast<unsigned char>(count[0]));
            std::string record = "socks5 ";
            // The username/password method is chosen only when the client offers it, which it does
            // when the route has credentials.
            if (methods.find('\x02') != std::string::npos) {
                write_all(fd, "\x05\x02");
                // After skipping the subnegotiation version, user and password each arrive as a
                // length byte followed by that many bytes.
                read_exact(fd, 1);
                std::string user = read_exact(fd, static_cast<unsigned char>(read_exact(fd, 1)[0]));
                std::string password =
                    read_exact(fd, static_cast<unsigned char>(read_exact(fd, 1)[0]));
                record += user + ":" + password + " ";
                write_all(fd, std::string("\x01\x00", 2));
            } else {
                write_all(fd, std::string("\x05\x00", 2));
            }
            // Reads version, command, reserved byte and address type, then takes the address as a
            // length-prefixed name.
            std::string head = read_exact(fd, 4);
            std::string host = read_exact(fd, static_cast<unsigned char>(read_exact(fd, 1)[0]));
            std::string port = read_exact(fd, 2);
            if (port.size() != 2)
                return;
            record += host + ":" +
                      std::to_string((static_cast<unsigned char>(port[0]) << 8) |
                                     static_cast<unsigned char>(port[1]));
            self.record(record);
            // The reply's second byte grants or refuses, followed by an IPv4 address type and six
            // zero bytes for address and port.
            write_all(fd, std::string(is_granted ? "\x05\x00\x00\x01" : "\x05\x05\x00\x01", 4) +
                              std::string(6, '\0'));
        } else {
            return;
        }
        // A refusal ends the connection right after the reply.
        if (!is_granted)
            return;
        // Once granted, the same connection carries one HTTP request, whose request line is
        // recorded.
        std::string head = read_head(fd);
        self.record(head.substr(0, head.find("\r\n")));
        write_all(fd, OK_RESPONSE);
    };
}

TEST_F(ProtocolTest, SocksRoutes)
{
    for (const SocksCase &c : socks_cases) {
        SCOPED_TRACE(c.name);
        Server socks(socks_script(c.is_granted));
        TestConn t("GET http://origin.example:8080/s HTTP/1.1\r\n\r\n");
        /* Set after parsing: the request parser refuses names this long. */
        header_text_set(&t.conn->request->host, c.host.c_str());
        // c.user and c.password are null except in the credentials case, so route leaves them
        // unset elsewhere.
        t.route(c.route, socks.port(), c.user, c.password);
        int rc = protocol_start(t.conn);
        if (c.want_open) {
            ASSERT_GE(rc, 0);
            EXPECT_EQ(exchange(t.conn), 200);
        } else {
            EXPECT_EQ(rc, PROTOCOL_ERR_NOCONNECT);
            EXPECT_EQ(t.conn->server, nullptr);
            std::string line = c.route == CONN_PROXY_SOCKS4
                                   ? "[IP:127.0.0.1] connection to socks4 server failed"
                                   : "[IP:127.0.0.1] connection to socks5 server failed";
            EXPECT_NE(log_text().find(line), std::string::npos);
        }
        socks.stop();
        std::vector<std::string> records = socks.records();
        // An empty want_record means the server must have recorded nothing at all.
        if (c.want_record[0] == '\0') {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0], c.want_record);
        }
        if (c.want_open) {
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[1], "GET /s HTTP/1.1");
        }
        /* SOCKS5 names the request's host as the peer; SOCKS4 the server. */
        EXPECT_EQ(t.conn->log.peer_host,
                  c.route == CONN_PROXY_SOCKS5 ? c.host : std::string("127.0.0.1"));
    }
    // The SOCKS5 password must not show up in the log after ":", where a user:password pair would
    // put it.
    EXPECT_EQ(log_text().find(":sp "), std::string::npos);
}

/*----------------------------------------------- failures and reconnects ---*/

TEST_F(ProtocolTest, TlsThatDoesNotStartFailsTheConnection)
{
    // Answers in plain text, so the client's TLS handshake cannot complete.
    Server plain([](Server &, int fd, int) { write_all(fd, "this is not TLS\r\n\r\n"); });
    TestConn t(get_request(plain.port(), "/tls"));
    // Both HTTPS flags are set, so protocol_start must begin TLS on the new connection.
    t.conn->flags |= CONN_FL_HTTPS | CONN_FL_HTTPS_2;
    EXPECT_EQ(protocol_start(t.conn), PROTOCOL_ERR_NOCONNECT);
    EXPECT_EQ(t.conn->server, nullptr);
}

// Used as the resolver so that every lookup fails, which is how the direct route to
// nowhere.invalid gets PROTOCOL_ERR_NODNS.
HOSTENT *
resolve_nothing(const char *)
{
    return nullptr;
}

struct FailureCase {
    const char *name;
    int route;
    bool has_proxy_host;
    const char *request_host;
    int want_rc;
    const char *want_log; /* "" for no particular line */
};

const FailureCase failure_cases[] = {
    {"proxy refuses connections", CONN_PROXY_HTTP, true, "origin.example", PROTOCOL_ERR_NOCONNECT,
     "[IP:127.0.0.1]connection to proxy server failed"},
    {"origin name does not resolve", CONN_PROXY_DIRECT, false, "nowhere.invalid",
     PROTOCOL_ERR_NODNS, ""},
    {"SOCKS route without a server", CONN_PROXY_SOCKS5, false, "origin.example",
     PROTOCOL_ERR_NOCONNECT, "[IP:127.0.0.1] no upstream server for the route"},
};

TEST_F(ProtocolTest, ConnectFailuresGiveTheirCodes)
{
    int closed_port = 0;
    // Opens a listener only to learn a free loopback port, then closes it, so connecting to that
    // port finds nothing listening.
    close(test_peer::listen_local(&closed_port));
    // The failing resolver stays installed for the whole loop and is reset with nullptr
    // afterwards.
    dns_resolver_set(resolve_nothing);
    for (const FailureCase &c : failure_cases) {
        SCOPED_TRACE(c.name);
        TestConn t(std::string("GET http://") + c.request_host + "/ HTTP/1.1\r\n\r\n");
        t.conn->proxy_type = c.route;
        if (c.has_proxy_host) {
            t.conn->proxy_host = "127.0.0.1";
            t.conn->proxy_port = closed_port;
        }
        // Each failure must leave the record without a server socket.
        EXPECT_EQ(protocol_start(t.conn), c.want_rc);
        EXPECT_EQ(t.conn->server, nullptr);
        if (c.want_log[0] != '\0') {
            EXPECT_NE(log_text().find(c.want_log), std::string::npos);
        }
    }
    dns_resolver_set(nullptr);

    // A record whose request was freed and set to null makes protocol_start return
    // PROTOCOL_ERR_UNKNOWN.
    TestConn none("GET http://origin.example/ HTTP/1.1\r\n\r\n");
    http_header_free(none.conn->request);
    none.conn->request = nullptr;
    EXPECT_EQ(protocol_start(none.conn), PROTOCOL_ERR_UNKNOWN);
}

struct ReconnectCase {
    const char *name;
    bool is_streamed;
    bool is_pending; /* the body has not left the client yet */
    bool want_connected;
};

// A body held in memory can always be sent again; a streamed body only while still pending; a
// streamed body that has already been sent cannot.
const ReconnectCase reconnect_cases[] = {
    {"body held in memory", false, false, true},
    {"streamed body not sent yet", true, true, true},
    {"streamed body sent", true, false, false},
};

TEST_F(ProtocolTest, ReconnectNeverSendsABodyTwice)
{
    for (const ReconnectCase &c : reconnect_cases) {
        SCOPED_TRACE(c.name);
        Server origin(origin_script);
        TestConn t("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                   "/p HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
        if (c.is_streamed)
            t.conn->flags |= CONN_FL_STREAM_BODY;
        if (c.is_pending)
            t.conn->request->flags |= HEADER_FL_BODY_PENDING;
        else
            t.conn->request->flags &= ~HEADER_FL_BODY_PENDING;
        // protocol_body_resendable must agree with whether protocol_reconnect actually opens a
        // connection.
        EXPECT_EQ(protocol_body_resendable(t.conn), c.want_connected);
        int rc = protocol_reconnect(t.conn);
        if (c.want_connected) {
            EXPECT_GE(rc, 0);
        } else {
            EXPECT_EQ(rc, PROTOCOL_ERR_NOCONNECT);
            EXPECT_EQ(t.conn->server, nullptr);
        }
        origin.stop();
        // The origin sees an accept only when the reconnect went ahead.
        EXPECT_EQ(origin.accepted(), c.want_connected ? 1 : 0);
    }
}

/*---------------------------------------------------------- proxy test ---*/

TEST_F(ProtocolTest, ProxyTestSeesItsOwnRequestComeBack)
{
    /* An upstream proxy that forwards the request it gets to the absolute
     * URL's host and port. */
    Server proxy([](Server &self, int fd, int) {
        std::string head = read_head(fd);
        self.record(head);
        size_t at = head.find("http://127.0.0.1:");
        if (at == std::string::npos)
            return;
        // atoi stops at the first non-digit, so the slash after the port ends the number.
        int port = atoi(head.c_str() + at + strlen("http://127.0.0.1:"));
        int out = test_peer::connect_local(port);
        if (out >= 0) {
            // The head is written back unchanged to that port, so the prober receives its own
            // request.
            write_all(out, head);
            close(out);
        }
    });
    TestConn t("GET http://origin.example/x HTTP/1.1\r\nUser-Agent: probe-agent\r\n\r\n");
    t.route(CONN_PROXY_HTTP, proxy.port());
    ASSERT_GE(protocol_start(t.conn), 0);
    // proxy_test returns 1 when its request comes back; the parsed request is then left in
    // response.
    EXPECT_EQ(proxy_test(t.conn), 1);
    EXPECT_EQ(t.conn->keepalive_server, 0);
    ASSERT_NE(t.conn->response, nullptr);
    // host, file and user_agent are those of the returned request, showing the original User-Agent
    // went through the proxy unchanged.
    EXPECT_STREQ(t.conn->response->host, "127.0.0.1");
    EXPECT_STREQ(t.conn->response->file, "/");
    EXPECT_STREQ(t.conn->response->user_agent, "probe-agent");
    EXPECT_STREQ(t.conn->request->host, "127.0.0.1");
    proxy.stop();

    /* A proxy that keeps the request to itself: nothing comes back. */
    Server silent([](Server &, int fd, int) { read_head(fd); });
    TestConn quiet("GET http://origin.example/x HTTP/1.1\r\n\r\n");
    quiet.route(CONN_PROXY_HTTP, silent.port());
    // The connect timeout is lowered to 1 for this probe, whose request never comes back.
    quiet.conn->connect_timeout = 1;
    ASSERT_GE(protocol_start(quiet.conn), 0);
    EXPECT_EQ(proxy_test(quiet.conn), 0);
    // When nothing comes back, proxy_test returns 0 and leaves no response on the record.
    EXPECT_EQ(quiet.conn->response, nullptr);
}

} // namespace
