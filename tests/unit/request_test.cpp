/*
 * request_test.cpp - the request pipeline over real loopback sockets: every
 * refusal before the exchange with its page, variables, keep-alive decision
 * and access-log record; request bodies (chunked, over the upload buffer,
 * held for credentials, incomplete); an access stage that answers by itself;
 * the URL completed from a Host line; the variables and record fields of a
 * request; the end-of-request work with both access-log lines, and the
 * stop's wait for them; the web interface test.
 *
 * Access control is stood in for by a processor at PROC_REQUEST_AUTH that
 * grants the privileges a case asks for, the seam the access section uses.
 */
#include "request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accesslog.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_build.h"
#include "hstream.h"
#include "interface_dispatch.h"
#include "interface_session.h"
#include "interface_status.h"
#include "limit.h"
#include "log.h"
#include "mem.h"
#include "modules.h"
#include "network.h"
#include "proto_http.h"
#include "registry.h"
#include "sectionfile.h"
#include "sections.h"
#include "socket.h"
#include "stages.h"
#include "template.h"
#include "test_peer.h"
#include "test_util.h"
#include "threads.h"
#include "xml.h"

namespace
{

const char SECTION_FILE[] = PELMORA_SOURCE_DIR "/etc/section.xml";
const char CONFIG_FILE[] = PELMORA_SOURCE_DIR "/etc/pelmora.xml";

test_util::TempDir test_dir;
test_util::LogSettings log_settings;

/* A listener that accepts nothing: connections to it wait in its backlog. */
int live_listener = -1;
int live_port = 0;
/* A port on which nothing listens. */
int dead_port = 0;

/* The shipped configuration with a 1 s client time-out, a 1 KiB upload
 * buffer, CONNECT allowed to port 443 only and compression towards servers
 * as <compressin> says. */
std::string
test_config(bool compressin = false)
{
    std::string xml = test_util::read_file(CONFIG_FILE);
    xml = std::regex_replace(xml, std::regex("<compressin>[^<]*</compressin>"),
                             compressin ? "<compressin>true</compressin>"
                                        : "<compressin>false</compressin>");
    xml =
        std::regex_replace(xml, std::regex("<ctimeout>\\d+</ctimeout>"), "<ctimeout>1</ctimeout>");
    xml = std::regex_replace(xml, std::regex("<timeout>\\d+</timeout>"), "<timeout>2</timeout>");
    xml = std::regex_replace(xml, std::regex("<maxubuffer>[^<]*</maxubuffer>"),
                             "<maxubuffer>1K</maxubuffer>");
    xml = std::regex_replace(xml, std::regex("<cports>[^<]*</cports>"), "<cports>443</cports>");
    return xml;
}

class RequestEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        ASSERT_TRUE(test_dir.make());
        log_settings.save(test_dir.file("pelmora.log"), 5000);
        /* The end of a request logs its keep-alive at debug level. */
        settings.logs.level |= LOG_DEBUG;
        threads_init();        /* the test thread takes slot 0 */
        sectionfile_load(SECTION_FILE);
        sections_create();
        sectionfile_free();
        std::string path = test_dir.file("pelmora.xml");
        test_util::write_file(path, test_config());
        ASSERT_EQ(config_load(true, path), 1);
        proto_http_init();
        /* Interface requests are answered by the dispatcher with the pages
         * of the joined modules. */
        registry_join(&interface_status_module);
        registry_join(&interface_dispatch_module);
        modules_start(&interface_dispatch_module);
        live_listener = test_peer::listen_local(&live_port);
        ASSERT_GE(live_listener, 0);
        int fd = test_peer::listen_local(&dead_port);
        ASSERT_GE(fd, 0);
        close(fd);
        s_strncpy(settings.paths.access_log, test_dir.file("access.log").c_str(),
                  sizeof(settings.paths.access_log));
        s_strncpy(settings.paths.extended_log, test_dir.file("extended.log").c_str(),
                  sizeof(settings.paths.extended_log));
    }

    void TearDown() override
    {
        settings.paths.access_log[0] = settings.paths.extended_log[0] = '\0';
        close(live_listener);
        log_settings.restore();
        test_dir.remove();
    }
};

::testing::Environment *const request_environment =
    ::testing::AddGlobalTestEnvironment(new RequestEnvironment);

/*--------------------------------------------------- stand-in stages ---*/
/* What the stand-in access stage does for the current case. */
struct AuthPlan {
    unsigned access = ~0u;      /* privileges granted */
    const char *page = nullptr; /* non-NULL: answer with a 407 and this page */
};
AuthPlan auth_plan;

/* What the request looked like when the stand-in filter stage ran. */
struct Seen {
    bool ran = false;
    std::string body;
    unsigned flags = 0;
    unsigned header_flags = 0;
    int chunked = -1;
    int64_t content_length = -1;
    size_t upload_size = 0;
    int type = -1;
    std::string url, host;
    int port = 0;
    std::map<std::string, std::string> variables;
    uint64_t client_waiting = 0; /* request bytes still at the client */
    std::string cookies;         /* the Cookie lines that would be sent on, joined by "|" */
};
Seen seen;

StageResult
test_auth(CONNECTION_T *conn, Filebuf *body)
{
    conn->access = auth_plan.access;
    if (auth_plan.page == nullptr)
        return StageResult::OK;
    conn->response = auth_header(false, false, "test");
    body->Resize(0);
    body->Add(auth_plan.page, strlen(auth_plan.page));
    return StageResult::DONE;
}

/* Records the request and answers it, so that no case goes upstream. */
StageResult
test_filter(CONNECTION_T *conn, Filebuf *)
{
    const HEADER *req = conn->request;
    seen.ran = true;
    if (conn->body != nullptr && conn->body->size > 0)
        seen.body.assign(conn->body->data, conn->body->size);
    seen.flags = conn->flags;
    seen.header_flags = req->flags;
    seen.chunked = req->chunked;
    seen.content_length = (req->flags & HEADER_FL_LENGTH) != 0 ? req->content_length : -1;
    seen.upload_size = conn->upload_size;
    seen.type = req->type;
    seen.url = req->url != nullptr ? req->url : "";
    seen.host = req->host != nullptr ? req->host : "";
    seen.port = req->port;
    seen.variables = conn->variables;
    uint64_t unread = 0;
    conn->client->Unread(unread);
    seen.client_waiting = conn->client->Buffered() + unread;
    for (const HTTP_HEADER &line : req->headers)
        if (line.pass != 0 && line.name == "Cookie")
            seen.cookies += (seen.cookies.empty() ? "" : "|") + line.value;
    return StageResult::DONE;
}

/* Registers the stand-ins for one test and removes them afterwards. Without
 * <with_auth> every access stage (access control's own too) is taken out for
 * the test. */
class Stages
{
  public:
    Stages(bool with_auth, bool with_filter)
    {
        auth_plan = AuthPlan();
        seen = Seen();
        if (with_auth) {
            /* Access control's stand-in runs for the interface's requests too. */
            processors.Add(test_auth, PROC_REQUEST_AUTH, "test_auth", StageScope::with_interface());
        } else {
            for (const Processor &p : processors.entries()) {
                if (p.stage == PROC_REQUEST_AUTH)
                    removed.push_back(p);
            }
            for (const Processor &p : removed)
                processors.Remove(p.function);
        }
        if (with_filter)
            processors.Add(test_filter, PROC_REQUEST_FILTER, "test_filter");
    }
    ~Stages()
    {
        processors.Remove(test_auth);
        processors.Remove(test_filter);
        for (const Processor &p : removed)
            processors.Add(p.function, p.stage, p.name.c_str(), p.scope);
    }

  private:
    std::vector<Processor> removed;
};

/*----------------------------------------------------------- clients ---*/
/* One client connection: <conn> owns the proxy's end, <peer> is the client. */
class Client
{
  public:
    explicit Client(const char *ip = "127.0.0.1")
    {
        int port = 0;
        int listener = test_peer::listen_local(&port);
        EXPECT_GE(listener, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(static_cast<uint16_t>(port));
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(peer, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
        int fd = accept(listener, nullptr, nullptr);
        close(listener);
        conn = connection_new();
        conn->client = new Socket(fd);
        conn->ip = ip;
        conn->interface = "127.0.0.1";
        conn->port = port;
        conn->client_id = 42;
        conn->log.client = ip;
    }
    ~Client()
    {
        net_close_quiet();
        if (peer >= 0)
            close(peer);
    }

    void send_text(const std::string &text) const
    {
        ASSERT_EQ(::send(peer, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    /* Everything the proxy wrote, once its end is closed. */
    std::string received()
    {
        net_close_quiet();
        std::string text;
        char block[4096];
        ssize_t n;
        while ((n = recv(peer, block, sizeof(block), 0)) > 0)
            text.append(block, static_cast<size_t>(n));
        return text;
    }

    void net_close_quiet()
    {
        if (conn == nullptr)
            return;
        net_close(conn);
        conn = nullptr;
    }

    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

int
status_of(const std::string &response)
{
    int code = 0;
    return sscanf(response.c_str(), "HTTP/1.1 %d", &code) == 1 ? code : 0;
}

std::string
line_of(const std::string &response, const std::string &name)
{
    size_t end = response.find("\r\n\r\n");
    std::string head = response.substr(0, end);
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string
body_of(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string
with_ports(std::string text, int own_port)
{
    for (const auto &[mark, port] : std::vector<std::pair<std::string, int>>{
             {"{OWN}", own_port}, {"{LIVE}", live_port}, {"{DEAD}", dead_port}}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), std::to_string(port));
    }
    return text;
}

/*------------------------------------------------------------- stops ---*/
constexpr unsigned ALL = ~0u;
constexpr unsigned NO_ACCESS_STAGE = 0; /* every access stage taken out */

struct StopCase {
    const char *what;
    const char *request;  /* {OWN}, {LIVE}, {DEAD}: the ports */
    unsigned access;      /* granted by the stand-in, or NO_ACCESS_STAGE */
    const char *ip;       /* the client's address */
    unsigned requests;    /* requests the connection served before */
    int upload_allowance; /* a limit rule's upload quota; -1: none */
    bool is_half_closed;  /* the client stops sending after the request */
    const char *page;     /* X-Template of the answer; NULL: nothing is sent */
    int status;           /* the record's, and the answer's status line */
    int cache_code;
    const char *filter;
    const char *reason;
    uint64_t size;
    int keepalive;          /* keepalive_client afterwards */
    const char *var_filter; /* "FILTER"; NULL: unset */
    const char *var_reason;
    const char *logged; /* a line of the system log */
};

const char *const LOCAL = "127.0.0.1";

const StopCase stop_cases[] = {
    {"header time-out on a new connection", "", ALL, LOCAL, 0, -1, false, nullptr, 408, 9,
     "security-restrictions", "keepalive timeout", 0, 0, nullptr, nullptr,
     "timeout waiting for request #1 header from 127.0.0.1"},
    {"header time-out on a kept connection", "GET http://a.test/ HTTP/1.1\r\nHost: a", ALL, LOCAL,
     3, -1, false, nullptr, 408, 9, "security-restrictions", "header timeout", 0, 0, nullptr,
     nullptr, "timeout waiting for request #4 header from 127.0.0.1"},
    {"invalid header", "GET http://a.test/ HTTP/1.1\r\nNo colon here\r\n\r\n", ALL, LOCAL, 0, -1,
     false, "badrequest", 400, 9, "security-restrictions", "invalid headers", 0, 0, nullptr, nullptr,
     "invalid header recieved from 127.0.0.1"},
    {"CONNECT without the CONNECT privilege",
     "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", CONN_ACCESS_PROXY, LOCAL, 0, -1,
     false, "noaccess", 403, 9, "security", "CONNECT Method", 0, 0, "Security", "CONNECT Method",
     "Blocked Security Breach: 127.0.0.1 attempted a CONNECT request"},
    {"CONNECT to a port the general rule refuses",
     "CONNECT a.test:8443 HTTP/1.1\r\nHost: a.test:8443\r\n\r\n", ALL, LOCAL, 0, -1, false,
     "noaccess", 403, 9, "security-restrictions", "CONNECT:8443", 0, 0, "security-restrictions",
     "CONNECT:8443", "[IP:127.0.0.1] Breach: general section: denied: method: CONNECT:8443"},
    {"transparent request without the privilege", "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n",
     CONN_ACCESS_PROXY, LOCAL, 0, -1, false, "noaccess", 403, 9, "security", "Transparent", 0, 0,
     "Security", "Transparent",
     "Blocked: Security Breach: 127.0.0.1 attempted an unacceptable protocol"},
    {"proxy request without the privilege", "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n",
     CONN_ACCESS_TRANSPARENT, LOCAL, 0, -1, false, "noaccess", 403, 9, "security", "Proxy", 0, 0,
     "Security", "Proxy", "Blocked: Security Breach: 127.0.0.1 attempted an unacceptable protocol"},
    {"transparent request, host from the Host line not allowed",
     "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", CONN_ACCESS_TRANSPARENT, LOCAL, 0, -1, false,
     "nofile", 403, 9, "security", "malformatted request", 0, 0, "Security", "malformatted request",
     "[IP:127.0.0.1] Breach: malformatted request header"},
    {"transparent request without a Host line", "GET /x HTTP/1.0\r\n\r\n", ALL, LOCAL, 0, -1, false,
     "nofile", 403, 9, "security", "malformatted request", 0, 0, "Security", "malformatted request",
     "[IP:127.0.0.1] blocked: /x"},
    {"transparent request with an IPv6 literal in the Host line: its port is read",
     "GET /x HTTP/1.1\r\nHost: [::1]:{OWN}\r\n\r\n", ALL, LOCAL, 0, -1, false, "nofile", 405, 9,
     "security-restrictions", "request to {OWN}", 0, 1, "security-restrictions", "request to {OWN}",
     "[IP:127.0.0.1] Breach: denied: transparent:{OWN}"},
    {"transparent request for the proxy's own port",
     "GET /x HTTP/1.1\r\nHost: a.test:{OWN}\r\n\r\n", ALL, LOCAL, 0, -1, false, "nofile", 405, 9,
     "security-restrictions", "request to {OWN}", 0, 1, "security-restrictions", "request to {OWN}",
     "[IP:127.0.0.1] Breach: denied: transparent:{OWN}"},
    {"no access stage at all grants nothing", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
     NO_ACCESS_STAGE, "10.1.2.3", 0, -1, false, "noaccess", 403, 9, "security", "Proxy", 0, 0,
     "Security", "Proxy", "Blocked: Security Breach: 10.1.2.3 attempted an unacceptable protocol"},
    {"body above the upload allowance",
     "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 10\r\n\r\n0123456789", ALL,
     LOCAL, 0, 5, false, "uploadlimit", 403, 9, "limit_section", "5", 10, 0, "Upload Limits", "5",
     "blocked: upload size: 10 limit: 5"},
    {"body shorter than declared",
     "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 10\r\n\r\n0123", ALL, LOCAL,
     0, -1, true, nullptr, 400, 9, "security-restrictions", "incomplete request body", 0, 0,
     nullptr, nullptr, nullptr},
    {"chunk size that is not hexadecimal",
     "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
     "zz\r\nhello\r\n0\r\n\r\n",
     ALL, LOCAL, 0, -1, false, nullptr, 400, 9, "security-restrictions", "incomplete request body",
     0, 0, nullptr, nullptr, nullptr},
    {"server that cannot be reached",
     "GET http://127.0.0.1:{DEAD}/ HTTP/1.1\r\nHost: 127.0.0.1:{DEAD}\r\n\r\n", ALL, LOCAL, 0, -1,
     false, "noconnect", 503, 16, "-", "-", 0, 1, nullptr, nullptr,
     "[IP:127.0.0.1] connection failed host: 127.0.0.1"},
    {"scheme without a protocol handler",
     "GET foo://127.0.0.1:{LIVE}/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ALL, LOCAL, 0, -1, false,
     "badprotocol", 403, 9, "security", "bad protocol", 0, 0, "Security", "URL Filtering Policy",
     "[IP:127.0.0.1] Breach: protocol: foo"},
};

/* The limits on, with one rule giving an upload quota of <bytes>; -1: off. */
void
limits_upload_set(int bytes)
{
    limit_section->write_lock();
    limit_section->fields[0].number = bytes >= 0;
    Subsection &sub = limit_section->subsections.front();
    sub.items.clear();
    if (bytes >= 0) {
        sub.items.emplace_back(sub);
        sub.items.back().fields[0].number = 1;
        sub.items.back().fields[12].long_number = static_cast<unsigned long long>(bytes);
    }
    limit_section->update();
    limit_section->unlock();
}

TEST(RequestStops, EachRefusalAnswersAndRecordsAsDocumented)
{
    for (const StopCase &c : stop_cases) {
        SCOPED_TRACE(c.what);
        Stages stages(c.access != NO_ACCESS_STAGE, false);
        auth_plan.access = c.access;
        Client client(c.ip);
        CONNECTION_T *conn = client.conn;
        conn->requests = c.requests;
        conn->timeout = 1; /* a later request has the rule's client time-out */
        limits_upload_set(c.upload_allowance);
        const int own = conn->port;
        const std::string logged = c.logged != nullptr ? with_ports(c.logged, own) : "";
        const int logged_before = test_util::log_buffer_count(log_buffer, logged);
        client.send_text(with_ports(c.request, own));
        if (c.is_half_closed)
            shutdown(client.peer, SHUT_WR);

        handle_request(conn);

        const LogEntry &log = conn->log;
        EXPECT_EQ(log.status, c.status);
        EXPECT_EQ(log.cache_code, c.cache_code);
        EXPECT_EQ(log.peer_code, ACCESSLOG_PEER_DIRECT);
        EXPECT_EQ(log.peer_host, "pelmora");
        EXPECT_EQ(log.filter_name, c.filter);
        EXPECT_EQ(log.reason, with_ports(c.reason, own));
        EXPECT_EQ(log.size, c.size);
        EXPECT_EQ(log.client, c.ip);
        EXPECT_EQ(conn->keepalive_client, c.keepalive);
        auto var = [&](const char *name) {
            auto it = conn->variables.find(name);
            return it == conn->variables.end() ? std::string("(unset)") : it->second;
        };
        EXPECT_EQ(var("FILTER"), c.var_filter != nullptr ? c.var_filter : "(unset)");
        EXPECT_EQ(var("REASON"),
                  c.var_reason != nullptr ? with_ports(c.var_reason, own) : "(unset)");
        if (c.logged != nullptr) {
            EXPECT_EQ(test_util::log_buffer_count(log_buffer, logged), logged_before + 1) << logged;
        }

        request_finish(conn);
        std::string response = client.received();
        if (c.page == nullptr) {
            EXPECT_EQ(response, "");
        } else {
            /* The client is told what the log says, and never a success. */
            EXPECT_EQ(status_of(response), c.status) << response.substr(0, 200);
            EXPECT_FALSE(status_of(response) >= 200 && status_of(response) < 300);
            EXPECT_EQ(line_of(response, "Cache-Control"), "no-cache");
            EXPECT_EQ(line_of(response, "X-Template"), c.page);
            EXPECT_EQ(line_of(response, "Content-Length"),
                      std::to_string(body_of(response).size()));
            /* A transparent client is told "Connection", a proxy client
             * "Proxy-Connection". */
            EXPECT_EQ(line_of(response, "Proxy-Connection") + line_of(response, "Connection"),
                      c.keepalive == 1 ? "keep-alive" : "close");
        }
    }
}

/*------------------------------------------------------------ bodies ---*/
struct BodyCase {
    const char *what;
    std::string request;
    std::string body;       /* held in memory when the filter stage ran */
    bool is_streamed;       /* CONN_FL_STREAM_BODY */
    int chunked;            /* the request's chunked mark then */
    int64_t content_length; /* declared then; -1: none */
    size_t upload_size;
    uint64_t min_waiting; /* request bytes at least still at the client */
};

std::string
chunks(size_t n_chunks, size_t chunk_size)
{
    std::string text;
    char size_line[16];
    snprintf(size_line, sizeof(size_line), "%zx;ext=1\r\n", chunk_size);
    for (size_t i = 0; i < n_chunks; i++)
        text += size_line + std::string(chunk_size, static_cast<char>('a' + i % 26)) + "\r\n";
    return text + "0\r\nTrailer-Line: x\r\n\r\n";
}

const std::string POST = "POST http://a.test/upload HTTP/1.1\r\nHost: a.test\r\n";

const BodyCase body_cases[] = {
    {"chunked body, held and declared with its length",
     POST + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     "hello world", false, 0, 11, 11, 0},
    {"declared body within the upload buffer", POST + "Content-Length: 5\r\n\r\nhello", "hello",
     false, 0, 5, 5, 0},
    {"declared body above the upload buffer is left to stream",
     POST + "Content-Length: 2000\r\n\r\n" + std::string(2000, 'x'), "", true, 0, 2000, 2000, 2000},
    {"declared body above the upload buffer with credentials is held",
     POST + "Authorization: Basic dTpw\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'y'),
     std::string(2000, 'y'), false, 0, 2000, 2000, 0},
    {"chunked body above the upload buffer streams the rest",
     POST + "Transfer-Encoding: chunked\r\n\r\n" + chunks(3, 1000), std::string(1000, 'a') + "b",
     true, 1, -1, 0, 1000},
};

TEST(RequestBodies, HeldOrStreamedWithinTheUploadBuffer)
{
    for (const BodyCase &c : body_cases) {
        SCOPED_TRACE(c.what);
        Stages stages(true, true);
        Client client;
        client.send_text(c.request);

        handle_request(client.conn);

        ASSERT_TRUE(seen.ran);
        if (c.is_streamed) {
            EXPECT_LE(seen.body.size(), 1024u) << "held beyond the upload buffer";
        }
        EXPECT_EQ(seen.body.substr(0, c.body.size()), c.body);
        if (!c.is_streamed) {
            EXPECT_EQ(seen.body.size(), c.body.size());
        }
        EXPECT_EQ((seen.flags & CONN_FL_STREAM_BODY) != 0, c.is_streamed);
        EXPECT_EQ((seen.header_flags & HEADER_FL_BODY_PENDING) != 0, c.is_streamed);
        EXPECT_EQ(seen.chunked, c.chunked);
        EXPECT_EQ(seen.content_length, c.content_length);
        EXPECT_EQ(seen.upload_size, c.upload_size);
        EXPECT_GE(seen.client_waiting, c.min_waiting);
        if (!c.is_streamed) {
            EXPECT_EQ(seen.client_waiting, 0u);
        }
        request_finish(client.conn);
    }
}

/*---------------------------------------------- header processors ---*/
/* What the stand-in header stage leaves in place of the header text. */
const char *header_replacement = nullptr;

StageResult
test_header(CONNECTION_T *, Filebuf *fb)
{
    fb->Resize(0);
    fb->Add(header_replacement, strlen(header_replacement) + 1); /* the NUL counts */
    return StageResult::OK;
}

struct HeaderStageCase {
    const char *what;
    const char *replacement;
    int status;         /* of the record; 0: the request went on */
    const char *logged; /* on a first request */
    const char *added;  /* "CLIENT[x-added]" seen by the filter stage */
};

const HeaderStageCase header_stage_cases[] = {
    {"left as it was", "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Added: old\r\n\r\n", 0,
     nullptr, "old"},
    {"a value changed, same length",
     "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Added: new\r\n\r\n", 0, nullptr, "new"},
    {"a line added",
     "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Added: old\r\nX-More: yes\r\n\r\n", 0,
     nullptr, "old"},
    {"a value changed, longer",
     "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Added: longer\r\n\r\n", 0, nullptr,
     "longer"},
    {"nothing left", "", 400, "[IP:127.0.0.1] processors: headers: invalid results", nullptr},
    {"text that does not parse", "GET http://a.test/ HTTP/1.1\r\nbroken\r\n\r\n", 400,
     "invalid header received from 127.0.0.1", nullptr},
};

TEST(RequestHeaderStage, TheRequestIsParsedAgainFromWhatTheStageLeaves)
{
    for (const HeaderStageCase &c : header_stage_cases) {
        SCOPED_TRACE(c.what);
        Stages stages(true, true);
        header_replacement = c.replacement;
        ASSERT_EQ(processors.Add(test_header, PROC_REQUEST_HEADER, "test_header"), 1);
        Client client;
        const std::string logged = c.logged != nullptr ? c.logged : "";
        const int logged_before = test_util::log_buffer_count(log_buffer, logged);
        client.send_text("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Added: old\r\n\r\n");

        handle_request(client.conn);
        processors.Remove(test_header);

        if (c.status == 0) {
            ASSERT_TRUE(seen.ran);
            EXPECT_EQ(seen.variables["CLIENT[x-added]"], c.added);
        } else {
            EXPECT_FALSE(seen.ran);
            EXPECT_EQ(client.conn->log.status, c.status);
            EXPECT_EQ(client.conn->log.reason, "invalid headers");
            EXPECT_EQ(client.conn->keepalive_client, 0);
            EXPECT_EQ(test_util::log_buffer_count(log_buffer, logged), logged_before + 1) << logged;
        }
        request_finish(client.conn);
    }
}

/*------------------------------------------------ content coding ---*/
struct CodingCase {
    const char *what;
    bool compressin;    /* the general rule asks servers for coding */
    const char *accept; /* the client's Accept-Encoding; NULL: none */
    const char *kept;   /* <accept_encoding> left on the request */
    const char *sent;   /* the Accept-Encoding written towards the server; NULL: none */
    bool is_decoding;   /* CONN_FL_DECODE */
};

const CodingCase coding_cases[] = {
    {"off, client takes gzip", false, "gzip", "gzip", nullptr, false},
    {"off, client takes nothing", false, nullptr, nullptr, nullptr, false},
    {"on, client takes nothing", true, nullptr, "gzip, deflate", "gzip, deflate", true},
    {"on, client takes only br", true, "br", "gzip, deflate", "gzip, deflate", true},
    {"on, client takes deflate", true, "deflate", "deflate", "deflate", false},
};

std::string
config_load_text(const std::string &xml)
{
    std::string path = test_dir.file("pelmora-coding.xml");
    test_util::write_file(path, xml);
    return config_load(true, path) == 1 ? "" : "not loaded";
}

TEST(RequestCoding, TheClientsAcceptEncodingIsKeptAndSentOnlyWhenAsked)
{
    for (const CodingCase &c : coding_cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(config_load_text(test_config(c.compressin)), "");
        Stages stages(true, false);
        Client client;
        /* A server that refuses: the request stops after its coding was set. */
        std::string text =
            with_ports("GET http://127.0.0.1:{DEAD}/ HTTP/1.1\r\nHost: a.test\r\n", 0);
        if (c.accept != nullptr)
            text += std::string("Accept-Encoding: ") + c.accept + "\r\n";
        client.send_text(text + "\r\n");

        handle_request(client.conn);

        const HEADER *req = client.conn->request;
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(client.conn->log.cache_code, ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
        EXPECT_STREQ(req->accept_encoding, c.kept);
        EXPECT_EQ((client.conn->flags & CONN_FL_DECODE) != 0, c.is_decoding);
        Filebuf out;
        ASSERT_EQ(header_build(&out, req, nullptr, HEADER_KIND_ORIGIN), 0);
        std::string written(out.data, out.size);
        EXPECT_EQ(line_of("\r\n" + written, "Accept-Encoding"), c.sent != nullptr ? c.sent : "")
            << written;
        request_finish(client.conn);
    }
    ASSERT_EQ(config_load_text(test_config()), "");
}

/*------------------------------------------------- access answering ---*/
TEST(RequestAccess, AStagesAnswerIsSentAndAnUnreadBodyDropped)
{
    Stages stages(true, false);
    auth_plan.page = "please log in";
    Client client;
    /* A body too large to hold is still at the client when access control
     * answers; it must not be taken for the next request. */
    client.send_text(POST + "Content-Length: 2000\r\n\r\n" + std::string(2000, 'z') +
                     "GET http://a.test/next HTTP/1.1\r\nHost: a.test\r\n\r\n");

    handle_request(client.conn);

    char next[4] = {};
    EXPECT_EQ(client.conn->client->Read(next, 3, 1), 3);
    EXPECT_STREQ(next, "GET");
    EXPECT_GE(test_util::log_buffer_count(log_buffer, "must recieve the POSTDATA and discard it"),
              1);
    request_finish(client.conn);
    std::string response = client.received();
    EXPECT_EQ(status_of(response), 407);
    EXPECT_EQ(line_of(response, "Content-Length"), "13");
    EXPECT_EQ(body_of(response), "please log in");
}

/*------------------------------------------------------ Host line ---*/
struct HostLineCase {
    const char *host_line;
    const char *url;
    const char *host;
    int port;
    bool has_no_port;
};

const HostLineCase host_line_cases[] = {
    {"Example.TEST:8080", "http://example.test:8080/x?y=1", "example.test", 8080, false},
    {"example.test", "http://example.test:80/x?y=1", "example.test", 80, true},
    {"example.test:", "http://example.test:80/x?y=1", "example.test", 80, true},
    {"10.0.0.7:81", "http://10.0.0.7:81/x?y=1", "10.0.0.7", 81, false},
    {"[2001:DB8::1]:8081", "http://[2001:db8::1]:8081/x?y=1", "[2001:db8::1]", 8081, false},
    {"[::1]", "http://[::1]:80/x?y=1", "[::1]", 80, true},
};

TEST(RequestTransparent, HostLineCompletesTheUrl)
{
    for (const HostLineCase &c : host_line_cases) {
        SCOPED_TRACE(c.host_line);
        Stages stages(true, true);
        Client client;
        client.send_text(std::string("GET /x?y=1 HTTP/1.1\r\nHost: ") + c.host_line + "\r\n\r\n");

        handle_request(client.conn);

        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(seen.url, c.url);
        EXPECT_EQ(seen.host, c.host);
        EXPECT_EQ(seen.port, c.port);
        EXPECT_EQ((seen.header_flags & HEADER_FL_NO_PORT) != 0, c.has_no_port);
        EXPECT_EQ(seen.type, HEADER_TYPE_TRANSPARENT); /* the client is answered as such */
        EXPECT_EQ(seen.variables["HTTP_HOST"], c.host);
        EXPECT_EQ(seen.variables["HTTP_PORT"], std::to_string(c.port));
        EXPECT_EQ(seen.variables["URL"], c.url);
        EXPECT_EQ(client.conn->log.url, c.url);
        request_finish(client.conn);
    }
}

/*------------------------------------------- variables and records ---*/
TEST(RequestRecord, VariablesAndRecordFieldsComeFromTheConnectionAndRequest)
{
    Stages stages(true, true);
    Client client;
    time_t before = time(nullptr);
    client.send_text("HEAD http://a.test:81/p?q HTTP/1.1\r\nHost: a.test:81\r\n"
                     "User-Agent: Agent \"X\" 1.0\r\nReferer: http://r.test/\r\n"
                     "X-Forwarded-For: 192.0.2.9\r\n\r\n");

    handle_request(client.conn);
    CONNECTION_T *conn = client.conn;

    ASSERT_TRUE(seen.ran);
    auto &v = seen.variables;
    EXPECT_EQ(v["IP"], "127.0.0.1");
    EXPECT_EQ(v["PORT"], std::to_string(conn->port));
    EXPECT_GE(std::stol(v["TIME"]), static_cast<long>(before));
    EXPECT_EQ(v["INTERFACE"], "127.0.0.1");
    EXPECT_EQ(v["VERSION"], PELMORA_VERSION);
    EXPECT_EQ(v["CLIENTID"], "42");
    EXPECT_EQ(v["HTTP_HOST"], "a.test");
    EXPECT_EQ(v["HTTP_FILE"], "/p?q");
    EXPECT_EQ(v["HTTP_METHOD"], "HEAD");
    EXPECT_EQ(v["HTTP_PROTO"], "http");
    EXPECT_EQ(v["HTTP_PORT"], "81");
    EXPECT_EQ(v["URL"], "http://a.test:81/p?q");
    EXPECT_EQ(v["CLIENT[user-agent]"], "Agent \"X\" 1.0");
    EXPECT_EQ(v["CLIENT[x-forwarded-for]"], "192.0.2.9");
    EXPECT_NE(seen.flags & CONN_FL_HEAD, 0u);

    /* The forwarded-for line is the client's word: the record keeps the
     * connection's address. */
    EXPECT_EQ(conn->log.client, "127.0.0.1");
    EXPECT_EQ(conn->log.method, "HEAD");
    EXPECT_EQ(conn->log.url, "http://a.test:81/p?q");
    EXPECT_EQ(conn->log.user_agent, "Agent \"X\" 1.0");
    EXPECT_EQ(conn->log.referer, "http://r.test/");
    EXPECT_EQ(conn->log.interface, "127.0.0.1");
    EXPECT_EQ(conn->log.port, std::to_string(conn->port));
    EXPECT_EQ(conn->log.client_id, 42u);
    /* The filter stage answered: denied. */
    EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
    request_finish(conn);
}

/*--------------------------------------------------- end of request ---*/
TEST(RequestFinish, WritesBothLinesThenResetsTheRequest)
{
    Stages stages(true, false);
    auth_plan.access = CONN_ACCESS_TRANSPARENT;
    Client client;
    CONNECTION_T *conn = client.conn;
    const std::string access_before = test_util::read_file(settings.paths.access_log);
    const std::string extended_before = test_util::read_file(settings.paths.extended_log);
    const std::string system_before = test_util::read_file(test_dir.file("pelmora.log"));
    client.send_text("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n"
                     "User-Agent: Evil \"Agent\" 2\r\n\r\n");
    handle_request(conn);
    conn->server = new Socket(-1); /* as a refused request may leave one */
    conn->htmlstream = std::make_unique<HTMLStream>();
    conn->htmlstream->Add("<p>x", 4);

    request_finish(conn);

    std::string native =
        test_util::read_file(settings.paths.access_log).substr(access_before.size());
    native = native.substr(native.rfind('\n')); /* a new file starts with the legend */
    /* Access control, when registered, names the user after the address. */
    const std::string user = conn->username.empty() ? "-" : conn->username;
    EXPECT_TRUE(std::regex_match(
        native,
        std::regex("\n[0-9]+\\.[0-9]{3} [0-9]+ 127\\.0\\.0\\.1 TCP_DENIED/403 0 GET "
                   "http://a\\.test:80/x " +
                   std::regex_replace(user, std::regex("[.]"), "\\.") + " DIRECT/pelmora -")))
        << native;
    std::string extended =
        test_util::read_file(settings.paths.extended_log).substr(extended_before.size());
    /* Inside its quotes the agent keeps its blanks; its quotes are escaped. */
    EXPECT_NE(extended.find(" 403 0 \"-\" \"Evil \\\"Agent\\\" 2\" - \"security Proxy\" "),
              std::string::npos)
        << extended;
    EXPECT_NE(extended.find("\"127.0.0.1:" + std::to_string(conn->port) + "\""), std::string::npos)
        << extended;

    EXPECT_EQ(conn->request, nullptr);
    EXPECT_EQ(conn->response, nullptr);
    EXPECT_EQ(conn->body, nullptr);
    EXPECT_EQ(conn->server, nullptr);
    EXPECT_EQ(conn->htmlstream, nullptr);
    EXPECT_TRUE(conn->variables.empty());
    EXPECT_EQ(conn->access, 0u);
    for (int score : conn->categories)
        EXPECT_EQ(score, -1);
    /* A debug line: the system log file has it, the log buffer keeps none. */
    std::string system = test_util::read_file(test_dir.file("pelmora.log"));
    EXPECT_NE(system.find("keepalive_client = FALSE", system_before.size()), std::string::npos);
}

/* The stop waits for the records of a request whose client may hold its
 * answer already: within its bound, and never for the caller's own. */
TEST(RequestFinish, TheStopWaitsForTheRecordsOfAnAnsweredRequest)
{
    Stages stages(true, false);
    auth_plan.access = CONN_ACCESS_TRANSPARENT;
    Client client;
    CONNECTION_T *conn = client.conn;
    ASSERT_EQ(request_records_wait(0), 0);
    client.send_text("GET http://a.test/stop-wait HTTP/1.1\r\nHost: a.test\r\n\r\n");
    handle_request(conn); /* refused and answered; the records come with request_finish() */

    int64_t started = log_now_ms();
    EXPECT_EQ(request_records_wait(5000), 0) << "waited for its own request";
    EXPECT_LT(log_now_ms() - started, 1000);

    started = log_now_ms();
    EXPECT_EQ(std::async(std::launch::async, [] { return request_records_wait(300); }).get(), 1);
    EXPECT_GE(log_now_ms() - started, 300);

    std::atomic<bool> is_over{false};
    int still_open = -1;
    std::string extended_then;
    std::thread stop([&] {
        still_open = request_records_wait(10000);
        extended_then = test_util::read_file(settings.paths.extended_log);
        is_over = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(is_over) << "the wait ended before the records were written";
    request_finish(conn);
    stop.join();
    EXPECT_EQ(still_open, 0);
    EXPECT_NE(extended_then.find("http://a.test:80/stop-wait"), std::string::npos)
        << extended_then;
    EXPECT_EQ(status_of(client.received()), 403);
}

/*------------------------------------------------------- interface ---*/
struct InterfaceCase {
    const char *request;
    bool is_interface;
};

const InterfaceCase interface_cases[] = {
    {"GET http://pelmora.proxy/x HTTP/1.1\r\n\r\n", true},
    {"GET http://PELMORA.Proxy:8080/ HTTP/1.1\r\n\r\n", true},
    {"GET http://pelmora.proxy.example/ HTTP/1.1\r\n\r\n", false},
    {"GET /pelmora.proxy/config HTTP/1.1\r\nHost: a.test\r\n\r\n", true},
    {"GET /Pelmora.Proxy HTTP/1.1\r\nHost: a.test\r\n\r\n", true},
    {"GET /pelmora.proxyx/ HTTP/1.1\r\nHost: a.test\r\n\r\n", false},
    {"GET /config HTTP/1.1\r\nHost: pelmora.proxy\r\n\r\n", true},
    {"GET /config HTTP/1.1\r\nHost: pelmora.proxy:8080\r\n\r\n", true},
    {"GET /config HTTP/1.1\r\nHost: a.test\r\n\r\n", false},
    {"CONNECT pelmora.proxy:443 HTTP/1.1\r\n\r\n", false},
};

TEST(RequestInterface, RecognisesRequestsForTheInterfaceHost)
{
    for (const InterfaceCase &c : interface_cases) {
        SCOPED_TRACE(c.request);
        CONNECTION_T *conn = connection_new();
        conn->request = http_header_parse_request(c.request, strlen(c.request), nullptr);
        ASSERT_NE(conn->request, nullptr);
        EXPECT_EQ(connection_is_interface_request(conn), c.is_interface);
        connection_free(conn);
    }
    EXPECT_FALSE(connection_is_interface_request(nullptr));
}

/* An interface request is answered by the interface itself: the request
 * filters never see it and nothing goes upstream. The access rule's interface
 * privilege decides between the page and "noaccess"; templates are sent to
 * anyone. */
struct InterfaceAnswerCase {
    const char *what;
    const char *request;
    unsigned access;
    int status;             /* of the answer and of the record */
    const char *x_template; /* "" for an interface page */
    int cache_code;
    const char *body_part;
};

const InterfaceAnswerCase interface_answer_cases[] = {
    {"proxied form", "GET http://pelmora.proxy/connections HTTP/1.1\r\nHost: pelmora.proxy\r\n\r\n",
     ALL, 200, "", ACCESSLOG_CACHE_TCP_MISS, "Total Active Connections: "},
    {"path form", "GET /pelmora.proxy/connections HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ALL, 200,
     "", ACCESSLOG_CACHE_TCP_MISS, "Total Active Connections: "},
    {"Host-line form", "GET /connections HTTP/1.1\r\nHost: pelmora.proxy\r\n\r\n", ALL, 200, "",
     ACCESSLOG_CACHE_TCP_MISS, "Total Active Connections: "},
    {"without the interface privilege",
     "GET http://pelmora.proxy/connections HTTP/1.1\r\nHost: pelmora.proxy\r\n\r\n",
     ALL & ~CONN_ACCESS_INTERFACE, 403, "noaccess", ACCESSLOG_CACHE_TCP_DENIED, "Access denied"},
    {"a template without the interface privilege",
     "GET http://pelmora.proxy/template/blocked HTTP/1.1\r\nHost: pelmora.proxy\r\n\r\n",
     CONN_ACCESS_PROXY, 200, "blocked", ACCESSLOG_CACHE_TCP_MISS, "is blocked"},
};

TEST(RequestInterface, InterfaceRequestsAreAnsweredByTheInterface)
{
    for (const InterfaceAnswerCase &c : interface_answer_cases) {
        SCOPED_TRACE(c.what);
        Stages stages(true, true);
        auth_plan.access = c.access;
        Client client;
        CONNECTION_T *conn = client.conn;
        const int logged_before =
            test_util::log_buffer_count(log_buffer, "request for web interface from 127.0.0.1");
        client.send_text(c.request);

        handle_request(conn);

        EXPECT_FALSE(seen.ran);
        EXPECT_EQ(conn->log.status, c.status);
        EXPECT_EQ(conn->log.cache_code, c.cache_code);
        EXPECT_EQ(conn->log.peer_host, "pelmora");
        EXPECT_EQ(test_util::log_buffer_count(log_buffer, "request for web interface from 127.0.0.1"),
                  logged_before + 1);
        request_finish(conn);
        std::string response = client.received();
        EXPECT_EQ(status_of(response), c.status) << response.substr(0, 200);
        EXPECT_EQ(line_of(response, "X-Template"), c.x_template);
        EXPECT_EQ(line_of(response, "Cache-Control"), "no-cache");
        EXPECT_NE(body_of(response).find(c.body_part), std::string::npos);
    }
}

/* The interface's own cookies, which a browser sends to every host it
 * reached the interface through by the path form, never go on to a server;
 * cookies of the site itself stay, whatever their name. */
TEST(RequestInterface, InterfaceCookiesAreNotSentOnToServers)
{
    const std::string login = interface_tagged_new("login");
    const std::string browser = interface_tagged_new("session");
    /* The token with its last digit changed: its tag no longer fits. */
    const std::string forged = login.substr(0, login.size() - 1) + (login.back() == '0' ? "1" : "0");
    ASSERT_FALSE(login.empty());
    ASSERT_FALSE(browser.empty());
    struct {
        std::string cookie;
        std::string sent; /* "" when no Cookie line goes on */
    } cases[] = {
        {"a=1; login=" + login + "; b=2", "a=1; b=2"},
        {"login=" + login, ""},
        {"session=" + browser + "; login=abc", "login=abc"},
        {"login=" + browser, "login=" + browser}, /* a session value is no login token */
        {"session=" + login, "session=" + login}, /* and the other way round */
        {"login=" + forged, "login=" + forged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cookie);
        Stages stages(true, true);
        Client client;
        client.send_text("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nCookie: " + c.cookie +
                         "\r\n\r\n");
        handle_request(client.conn);
        EXPECT_TRUE(seen.ran);
        EXPECT_EQ(seen.cookies, c.sent);
        request_finish(client.conn);
    }
}

} // namespace
