/*
 * icap_test.cpp - the ICAP client against a scripted ICAP server: the
 * "Encapsulated" offsets, the OPTIONS query and its preview size, the exact
 * REQMOD and RESPMOD requests (offsets, preview, ieof, 100 Continue), the
 * answers (204, 200 with a new header, a new body or both, a request that
 * came back, the error statuses, answers that cannot be used), the filter
 * name and reason of a 200, which rules apply, the pooled ICAP connection,
 * and the faults: a server that closes early or stays silent is asked once
 * more on a fresh connection, then the message stays as it was and the
 * HTTP transfer is not marked failed.
 */
#include "icap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "serverpool.h"
#include "socket.h"
#include "stages.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

using test_peer::header_of;
using test_peer::read_exact;
using test_peer::read_head;
using test_peer::write_all;

// Builds the ICAP section through the shared test helper and returns it; SetUp calls it once
// before each test, and every other use goes through it, so all callers work on the section that
// helper returns.
ICAPSection *
section()
{
    return test_util::section_build(icap_section);
}

// One rule row for section_set(). Each case sets the port of its own scripted server, and modes
// takes ICAP_REQMOD, ICAP_RESPMOD or 3, which the cases below expect to match both modes.
struct Rule {
    int port;
    int modes;
    const char *service = "/svc";
    const char *host = "127.0.0.1";
    const char *profiles = "";
    bool enabled = true;
};

// Replaces every rule of the section and switches it on or off. TearDown calls it with false and
// no rules so that the next test starts from an empty section.
void
section_set(bool enabled, const std::vector<Rule> &rules)
{
    // The lambda writes host, service, port and modes of each Rule into fields 3 to 6 of that
    // rule's FieldVector.
    test_util::section_rules_set(section(), enabled, rules, 2, [](FieldVector &f, const Rule &r) {
        f[3].text = r.host;
        f[4].text = r.service;
        f[5].number = r.port;
        f[6].number = r.modes;
    });
}

// Handed to the ServerPool built in SetUp as the function that supplies its limits.
ServerPoolLimits
test_pool_limits()
{
    return ServerPoolLimits{16, 30};
}

/*--- the scripted ICAP server ---------------------------------------------*/

/* What the server does with one REQMOD or RESPMOD request. */
struct Act {
    // ANSWER writes the answer text, CLOSE drops the connection after reading the request, and
    // SILENT keeps the connection open without writing, so the client has to give up on its own.
    enum Kind { ANSWER, CLOSE, SILENT } kind = ANSWER;
    std::string answer;       /* sent as the final answer */
    bool is_continue = false; /* answer a preview that is not the whole body with 100 */
    bool close_after = false; /* close the connection after answering */
};

/* One request as the server saw it. */
struct Seen {
    std::string head;    /* the ICAP header */
    std::string http;    /* the encapsulated HTTP headers */
    std::string preview; /* chunked bytes up to the first last-chunk, framing included */
    std::string rest;    /* chunked bytes after a 100 Continue */
    int connection = -1; /* index of the connection it came on */
};

/* Reads chunked bytes up to and including the last chunk and its empty
 * line; "" when the stream ends first. */
std::string
read_chunks(int fd)
{
    std::string out;
    for (;;) {
        std::string line;
        char c;
        // A line is read one byte at a time up to its '\n', capped at 200 bytes, so a peer that
        // never sends a newline cannot make this loop forever.
        while (line.size() < 200 && test_peer::read_byte(fd, &c)) {
            line += c;
            if (c == '\n')
                break;
        }
        if (line.empty() || line.back() != '\n')
            return "";
        out += line;
        // strtoul stops at the first byte that is not hex, so "0; ieof\r\n" gives 0 and "1388\r\n"
        // gives 5000.
        size_t size = strtoul(line.c_str(), nullptr, 16);
        // The chunk data plus its closing CRLF; for the last chunk (size 0) these are just the two
        // bytes of the empty line that ends the stream.
        std::string data = read_exact(fd, size + 2);
        if (data.size() != size + 2)
            return "";
        out += data;
        // The last chunk ends the stream, so the result always ends in "0\r\n\r\n" or "0;
        // ieof\r\n\r\n" and keeps all of its framing for byte-exact comparisons.
        if (size == 0)
            return out;
    }
}

// Returns the number that follows <name> in an Encapsulated value, or -1 when <name> is absent.
// With "-body=", "req-hdr=0, null-body=75" gives 75; because the search is plain, that one pattern
// also finds req-body and res-body.
int
encapsulated_offset(const std::string &value, const char *name)
{
    size_t at = value.find(name);
    return at == std::string::npos ? -1 : atoi(value.c_str() + at + strlen(name));
}

// Compared with options_ by value, so a test that passes this text gets a server that reads the
// OPTIONS query and then never answers it.
const char OPTIONS_SILENT[] = "(silent)";

/* IcapServer - answers OPTIONS with <options> ("": close; OPTIONS_SILENT:
 * keep the connection and say nothing) and each other
 * request with the next Act of <acts> (the last one repeats). */
class IcapServer
{
  public:
    // The test_peer::Server calls serve() once for each accepted connection, passing that
    // connection's index: 0 for the first, which is the one the OPTIONS query arrives on.
    IcapServer(std::string options, std::vector<Act> acts)
        : options_(std::move(options)), acts_(std::move(acts)),
          server_([this](test_peer::Server &, int fd, int index) { serve(fd, index); })
    {
    }
    int port() const
    {
        return server_.port();
    }
    // The number of connections accepted so far, OPTIONS included; the tests use it to show that
    // no new connection was opened, or that one was.
    int connections() const
    {
        return server_.accepted();
    }
    // Returns copies taken under the lock, because serve() threads may still be appending while
    // the test reads.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    std::vector<std::string> options_seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return options_seen_;
    }
    void stop()
    {
        server_.stop();
    }

  private:
    // Handles one connection: it reads ICAP heads until the client closes, so one kept-alive
    // connection can carry the OPTIONS query and then several REQMOD or RESPMOD exchanges.
    void serve(int fd, int index)
    {
        for (;;) {
            std::string head = read_head(fd);
            if (head.empty())
                return;
            // OPTIONS is told apart by its first eight bytes; it gets options_ and does not use up
            // an Act.
            if (head.compare(0, 8, "OPTIONS ") == 0) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    options_seen_.push_back(head);
                }
                // The single-byte read blocks until the client closes or the read times out, which
                // keeps the client waiting for as long as it is willing to wait.
                if (options_ == OPTIONS_SILENT) {
                    read_exact(fd, 1, 10000); /* until the client gives up */
                    return;
                }
                // An empty options_ means the server closes right after the query, which the
                // client sees as a failed OPTIONS exchange.
                if (options_.empty() || !write_all(fd, options_))
                    return;
                continue;
            }
            Seen seen;
            seen.head = head;
            seen.connection = index;
            std::string encapsulated = header_of(head, "Encapsulated");
            // The offset of whichever body part is present is also the total length of the
            // encapsulated HTTP headers, because the body comes after them.
            int body_at = encapsulated_offset(encapsulated, "-body=");
            // With no body part, body_at is -1 and is clamped to 0, so nothing is read for the
            // HTTP part.
            seen.http = read_exact(fd, static_cast<size_t>(std::max(body_at, 0)));
            // null-body also matches "-body=" above but has no chunked bytes after it, so only
            // req-body and res-body lead to reading a preview.
            bool has_body = encapsulated.find("req-body=") != std::string::npos ||
                            encapsulated.find("res-body=") != std::string::npos;
            if (has_body)
                seen.preview = read_chunks(fd);
            // count_ is shared by every connection, so a request sent again on a fresh connection
            // gets the next Act. For example, with acts {close, answer}, sending 0 gets CLOSE and
            // sending 1 gets the answer.
            size_t n = count_++;
            Act act = acts_[std::min(n, acts_.size() - 1)];
            // A preview that ended in ieof already holds the whole body, so 100 Continue is only
            // sent when more of the body has to follow.
            if (act.is_continue && has_body && seen.preview.find("ieof") == std::string::npos) {
                write_all(fd, "ICAP/1.0 100 Continue\r\n\r\n");
                seen.rest = read_chunks(fd);
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                seen_.push_back(seen);
            }
            // The request is recorded before CLOSE or SILENT acts, so a sending that was never
            // answered is still counted in seen().
            if (act.kind == Act::CLOSE)
                return;
            if (act.kind == Act::SILENT) {
                /* Until the client gives up and closes. */
                read_exact(fd, 1, 10000);
                return;
            }
            // After a normal answer the loop waits for the next request on the same connection
            // unless close_after is set, which is how connection reuse gets tested.
            if (!write_all(fd, act.answer) || act.close_after)
                return;
        }
    }

    std::string options_;
    std::vector<Act> acts_;
    std::atomic<size_t> count_{0};
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::vector<std::string> options_seen_;
    // Members are destroyed in reverse order of declaration, so server_ stops its serving threads
    // while options_, acts_, lock_ and the vectors they use still exist.
    test_peer::Server server_; /* last: stopped first */
};

// Announces a preview of 4 bytes, so bodies longer than 4 bytes are sent in two parts in the tests
// that use it.
const char OPTIONS_OK[] = "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nPreview: 4\r\n"
                          "ISTag: \"opt\"\r\nEncapsulated: null-body=0\r\n\r\n";

// <preview> must be a whole header line ending in CRLF, or "" for an OPTIONS answer with no
// Preview line.
std::string
options_with_preview(const char *preview)
{
    return std::string("ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\n") + preview +
           "Encapsulated: null-body=0\r\n\r\n";
}

// An Act of kind ANSWER with is_continue and close_after left false.
Act
answer(const std::string &text)
{
    Act act;
    act.answer = text;
    return act;
}

const char ANSWER_204[] = "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\n\r\n";

/* A 200 carrying a new response header (<http>) and, when <body> is not
 * NULL, a new body. */
std::string
answer_response(const std::string &http, const char *body, const char *extra = "")
{
    std::string text = "ICAP/1.0 200 OK\r\n";
    text += extra;
    // With no body, null-body is set to the length of <http>. NEW_RESPONSE is then followed by
    // nothing, and the client is expected to keep the body it has.
    if (body == nullptr) {
        text += "Encapsulated: res-hdr=0, null-body=" + std::to_string(http.size()) + "\r\n\r\n";
        return text + http;
    }
    // res-body comes right after the HTTP header, so its offset is the header's length.
    text += "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n";
    text += http;
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", strlen(body));
    // An empty body gets only the last chunk, giving a 200 whose body is empty. "blocked!" gives
    // "8\r\nblocked!\r\n0\r\n\r\n".
    if (strlen(body) > 0)
        text += std::string(size) + body + "\r\n";
    return text + "0\r\n\r\n";
}

// A 403 carrying X-Scanned, so a test can tell that the client took over this header by reading
// that line.
const char NEW_RESPONSE[] = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n"
                            "X-Scanned: yes\r\n\r\n";

// A Filebuf with no data reads as "", so an emptied body and a never-filled body compare the same
// way.
std::string
fb_text(const Filebuf &fb)
{
    return fb.data == nullptr ? std::string() : std::string(fb.data, fb.size);
}

class IcapTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        // The pool is created again for every test and deleted in TearDown, so pooled ICAP
        // connections never carry over from one test to the next.
        serverpool_global = new ServerPool(test_pool_limits);
        // This client address is what the REQMOD head is expected to carry as X-Client-IP.
        conn = test_util::conn_new("10.0.0.7");
        request_set("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nUser-Agent: t/1\r\n\r\n");
    }
    void TearDown() override
    {
        connection_free(conn);
        // Clearing the rules here also keeps check_match() from seeing the ports of servers that
        // are already gone in the next test.
        section_set(false, {});
        delete serverpool_global;
        serverpool_global = nullptr;
        LoggedTest::TearDown();
    }
    void request_set(const char *text)
    {
        // The old header is freed before the new one is parsed, so a test may call this several
        // times.
        http_header_free(conn->request);
        conn->request = http_header_parse_request(text, strlen(text), nullptr);
        // ASSERT_NE inside a void helper only leaves the helper; the test goes on with a null
        // request, and its later checks fail instead.
        ASSERT_NE(conn->request, nullptr);
    }
    void response_set(const char *text)
    {
        http_header_free(conn->response);
        conn->response = http_header_parse_response(text, strlen(text), nullptr);
        ASSERT_NE(conn->response, nullptr);
    }
    void body_set(const std::string &text)
    {
        // Resize(0) empties the buffer first, so the body is exactly <text> and nothing from an
        // earlier call stays in it.
        body.Resize(0);
        body.Add(text.data(), text.size());
    }

    CONNECTION_T *conn = nullptr;
    Filebuf body;
};

/*--- Encapsulated -----------------------------------------------------------*/

TEST(IcapEncapsulated, OffsetsOfEachPart)
{
    struct Case {
        const char *value;
        int req_hdr, res_hdr, req_body, res_body, null_body;
    } cases[] = {
        {"req-hdr=0, null-body=75", 0, -1, -1, -1, 75},
        {"req-hdr=0, res-hdr=45, res-body=120", 0, 45, -1, 120, -1},
        {"res-hdr=0, res-body=38", -1, 0, -1, 38, -1},
        {"REQ-HDR=0,REQ-BODY=12", 0, -1, 12, -1, -1},
        {"  res-hdr=0,    null-body=9", -1, 0, -1, -1, 9},
        {"null-body=0", -1, -1, -1, -1, 0},
        {"opt-body=0", -1, -1, -1, -1, -1},
        {"res-hdr=x, res-body=7", -1, 0, -1, 7, -1},
        {"", -1, -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        // Names are matched without regard to case and spaces are skipped. opt-body is not stored,
        // and a value that is not a number, as in "res-hdr=x", reads as 0. Parts that are absent
        // stay -1.
        ICAPOffsets at = ICAPSection::encapsulation_parse(c.value);
        EXPECT_EQ(at.req_hdr, c.req_hdr) << c.value;
        EXPECT_EQ(at.res_hdr, c.res_hdr) << c.value;
        EXPECT_EQ(at.req_body, c.req_body) << c.value;
        EXPECT_EQ(at.res_body, c.res_body) << c.value;
        EXPECT_EQ(at.null_body, c.null_body) << c.value;
    }
    // A null value gives -1 for every part, the same as an empty one.
    ICAPOffsets none = ICAPSection::encapsulation_parse(nullptr);
    EXPECT_EQ(none.req_hdr, -1);
    EXPECT_EQ(none.null_body, -1);
}

/*--- OPTIONS -----------------------------------------------------------------*/

TEST_F(IcapTest, OptionsQueryIsExactAndGivesThePreview)
{
    struct Case {
        std::string options; /* "" : the server closes */
        unsigned preview;
    } cases[] = {
        {options_with_preview("Preview: 30\r\n"), 30},
        {options_with_preview("preview: 0\r\n"), 0},
        {options_with_preview(""), ICAP_PREVIEW_NONE},
        {options_with_preview("Preview: many\r\n"), ICAP_PREVIEW_NONE},
        {"ICAP/1.0 404 Service not found\r\nPreview: 30\r\n\r\n", ICAP_PREVIEW_NONE},
        {"", ICAP_PREVIEW_NONE},
    };
    // Each case has its own server on a new port, and the OPTIONS query is made when section_set()
    // turns the rule on. A 404, a missing or non-numeric Preview, or a closed connection all leave
    // ICAP_PREVIEW_NONE, and "preview: 0" shows that the name is matched without regard to case.
    for (const Case &c : cases) {
        IcapServer server(c.options, {answer(ANSWER_204)});
        section_set(true, {{server.port(), ICAP_RESPMOD}});
        std::list<ICAP> rules = section()->rules_copy();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules.front().preview, c.preview) << c.options;
        std::vector<std::string> asked = server.options_seen();
        ASSERT_EQ(asked.size(), 1u);
        // The whole query is compared byte for byte: the request line with host, port and service,
        // the client's User-Agent with the build version, and keep-alive, so that the same
        // connection can be used again later.
        std::string want = "OPTIONS icap://127.0.0.1:" + std::to_string(server.port()) +
                           "/svc ICAP/1.0\r\nUser-Agent: Pelmora ICAP Client/" + PELMORA_VERSION +
                           "\r\nConnection: keep-alive\r\n\r\n";
        EXPECT_EQ(asked[0], want);
    }
}

TEST_F(IcapTest, SilentOptionsQueryEndsInSixSeconds)
{
    // The OPTIONS wait is ICAP_OPTIONS_WAIT seconds. The bounds allow one second less and four
    // seconds more to cover timer and thread scheduling.
    IcapServer server(OPTIONS_SILENT, {answer(ANSWER_204)});
    auto start = std::chrono::steady_clock::now();
    section_set(true, {{server.port(), ICAP_RESPMOD}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(ICAP_OPTIONS_WAIT - 1));
    EXPECT_LT(took, std::chrono::seconds(ICAP_OPTIONS_WAIT + 4));
    EXPECT_EQ(section()->rules_copy().front().preview, ICAP_PREVIEW_NONE);
    EXPECT_NE(log_text().find("no response for OPTIONS query"), std::string::npos);
    server.stop();
}

TEST_F(IcapTest, RulesThatCannotWorkAskNoServer)
{
    IcapServer server(OPTIONS_OK, {answer(ANSWER_204)});
    // Each rule is missing one thing: a service, a host, or being enabled. None of them may open a
    // connection, get a preview or match a request.
    Rule no_service{server.port(), ICAP_RESPMOD};
    no_service.service = "";
    Rule no_host{server.port(), ICAP_RESPMOD};
    no_host.host = "";
    Rule disabled{server.port(), ICAP_RESPMOD};
    disabled.enabled = false;
    section_set(true, {no_service, no_host, disabled});
    EXPECT_EQ(server.connections(), 0);
    for (const ICAP &rule : section()->rules_copy())
        EXPECT_EQ(rule.preview, ICAP_PREVIEW_NONE);
    EXPECT_EQ(section()->check_match(conn, ICAP_RESPMOD), 0);
}

TEST_F(IcapTest, NoServerListeningLeavesTheRuleWithoutPreview)
{
    int port = 0;
    // listen_local picks a free port; closing the socket right away leaves that port with nothing
    // listening, so connecting to it fails.
    int fd = test_peer::listen_local(&port);
    close(fd); /* nothing listens there now */
    // A failed OPTIONS connection does not stop the rule from being stored; it is only left
    // without a preview, and the later REQMOD exchange fails too.
    section_set(true, {{port, ICAP_REQMOD}});
    EXPECT_EQ(section()->rules_copy().front().preview, ICAP_PREVIEW_NONE);
    EXPECT_NE(log_text().find("failed: connection to 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    /* An exchange with it fails and leaves the request alone. */
    EXPECT_EQ(icap_reqmod(conn, &body), StageResult::OK);
    EXPECT_EQ(conn->response, nullptr);
}

/*--- which rules apply ---------------------------------------------------------*/

TEST_F(IcapTest, WhichRulesApply)
{
    // The same server is used for every case; section_set() replaces the rule each time, and
    // check_match() returns 1 or 0 for each mode.
    IcapServer server(OPTIONS_OK, {answer(ANSWER_204)});
    struct Case {
        const char *name;
        bool section_on;
        Rule rule;
        unsigned bypass;
        const char *profiles; /* the request's */
        int reqmod, respmod;  /* check_match() per mode */
    } cases[] = {
        {"both modes", true, {server.port(), 3}, 0, "", 1, 1},
        {"reqmod only", true, {server.port(), ICAP_REQMOD}, 0, "", 1, 0},
        {"respmod only", true, {server.port(), ICAP_RESPMOD}, 0, "", 0, 1},
        {"section off", false, {server.port(), 3}, 0, "", 0, 0},
        {"bypassed", true, {server.port(), 3}, CONN_BYPASS_ICAP, "", 0, 0},
        {"other bypass bits", true, {server.port(), 3}, ~CONN_BYPASS_ICAP, "", 1, 1},
        {"profile present",
         true,
         {server.port(), 3, "/svc", "127.0.0.1", "staff"},
         0,
         "staff",
         1,
         1},
        {"profile absent",
         true,
         {server.port(), 3, "/svc", "127.0.0.1", "staff"},
         0,
         "guest",
         0,
         0},
    };
    for (const Case &c : cases) {
        section_set(c.section_on, {c.rule});
        conn->bypass = c.bypass;
        conn->profiles.clear();
        // Profiles are cleared before parsing, so one case's profiles do not leak into the next. A
        // rule with profile "staff" only matches a request that has "staff".
        conn->profiles.parse(c.profiles, ',');
        EXPECT_EQ(section()->check_match(conn, ICAP_REQMOD), c.reqmod) << c.name;
        EXPECT_EQ(section()->check_match(conn, ICAP_RESPMOD), c.respmod) << c.name;
        // icap_buffcheck answers DONE exactly when a RESPMOD rule applies, so that the response
        // body is buffered for the ICAP server, and OK otherwise.
        EXPECT_EQ(icap_buffcheck(conn, nullptr),
                  c.respmod == 1 ? StageResult::DONE : StageResult::OK)
            << c.name;
    }
}

/* Requests that no ICAP server may see: the server would replace both
 * messages if it were asked. */
TEST_F(IcapTest, SkippedRequestsContactNoServer)
{
    // The server would replace the response with "blocked". A body still reading "hello" and a
    // code still 200 afterwards show that it was never asked.
    IcapServer server(OPTIONS_OK, {answer(answer_response(NEW_RESPONSE, "blocked"))});
    section_set(true, {{server.port(), 3}});
    // The connections opened by the OPTIONS query are counted now, so the check at the end shows
    // that none of the skipped requests opened another one.
    const int options_connections = server.connections();
    struct Case {
        const char *name;
        unsigned bypass;
        unsigned flags;
        const char *request;
        bool is_interface; /* kept from the processors by the stage runner */
        StageResult want;  /* of every processor */
    } cases[] = {
        {"bypass bit", CONN_BYPASS_ICAP, 0, "GET http://a.test/x HTTP/1.1\r\n\r\n", false,
         StageResult::OK},
        {"every bypass bit", ~0u, 0, "GET http://a.test/x HTTP/1.1\r\n\r\n", false,
         StageResult::OK},
        {"web interface", 0, 0, "GET http://pelmora.proxy/config HTTP/1.1\r\n\r\n", true,
         StageResult::DECLINED},
    };
    // The streamed-body case at the end runs with this request reader in place.
    stage_request_reader_set(connection_stage_request);
    for (const Case &c : cases) {
        conn->bypass = c.bypass;
        conn->flags = c.flags;
        request_set(c.request);
        connection_interface_note(conn);
        /* A request for the interface goes through the runner, as the
         * pipeline has it; the others are asked directly. */
        auto run = [&](int stage, processor_fn fn, Filebuf *fb) {
            // Going through processors.Execute lets the stage runner keep interface requests from
            // the processors, which is why the interface case expects DECLINED instead of OK.
            return c.is_interface ? processors.Execute(stage, conn, fb) : fn(conn, fb);
        };
        http_header_free(conn->response);
        conn->response = nullptr;
        body_set("hello");
        EXPECT_EQ(run(PROC_REQUEST_MODIFY, icap_reqmod, &body), c.want) << c.name;
        EXPECT_EQ(conn->response, nullptr) << c.name;
        response_set("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        EXPECT_EQ(run(PROC_RESPONSE_REWRITE, icap_respmod, &body), c.want) << c.name;
        EXPECT_EQ(run(PROC_BUFFER_CHECK, icap_buffcheck, nullptr), c.want) << c.name;
        EXPECT_EQ(fb_text(body), "hello") << c.name;
        EXPECT_EQ(conn->response->code, 200) << c.name;
    }
    /* A request body streamed past the upload buffer is read whole before
     * REQMOD sees it; one that does not come (this record has no client)
     * ends the request: no server is asked, no spool file stays open, and
     * the client connection is not kept. */
    conn->bypass = 0;
    // CONN_FL_STREAM_BODY with a Content-Length of 900000 makes icap_reqmod try to read the rest
    // of the body first; with no client that read fails, and the request ends with DONE.
    conn->flags = CONN_FL_STREAM_BODY;
    request_set("POST http://a.test/x HTTP/1.1\r\nContent-Length: 900000\r\n\r\n");
    http_header_free(conn->response);
    conn->response = nullptr;
    EXPECT_EQ(icap_reqmod(conn, &body), StageResult::DONE);
    EXPECT_EQ(conn->response, nullptr);
    EXPECT_EQ(conn->body_spool, -1);
    EXPECT_EQ(conn->keepalive_client, 0);
    EXPECT_NE(log_text().find("REQMOD: the request body did not come whole"), std::string::npos);
    // Both checks together show that no connection was opened and no request was sent, even though
    // the section has a rule for both modes.
    EXPECT_EQ(server.connections(), options_connections);
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(IcapTest, ProcessorsAreRegisteredAtTheirStages)
{
    // The section is touched first so that it exists before the processor table is searched.
    section();
    struct Case {
        processor_fn fn;
        int stage;
    } cases[] = {
        {icap_reqmod, PROC_REQUEST_MODIFY},
        {icap_respmod, PROC_RESPONSE_REWRITE},
        {icap_buffcheck, PROC_BUFFER_CHECK},
    };
    for (const Case &c : cases) {
        // found stays -1 when no entry has the function, which makes the check fail; when the
        // function is listed more than once, the stage of the last entry is the one checked.
        int found = -1;
        for (const Processor &p : processors.entries())
            if (p.function == c.fn)
                found = p.stage;
        EXPECT_EQ(found, c.stage);
    }
}

/*--- the request sent ----------------------------------------------------------*/

TEST_F(IcapTest, ReqmodWithoutBodyCarriesNullBodyAndNoPreview)
{
    IcapServer server(OPTIONS_OK, {answer(ANSWER_204)});
    section_set(true, {{server.port(), ICAP_REQMOD}});
    // The user name is set so that the head has to carry X-Authenticated-User.
    conn->username = "alice";
    EXPECT_EQ(icap_reqmod(conn, &body), StageResult::OK);
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    const std::string &head = seen[0].head;
    std::string first =
        "REQMOD icap://127.0.0.1:" + std::to_string(server.port()) + "/svc ICAP/1.0\r\n";
    EXPECT_EQ(head.compare(0, first.size(), first), 0) << head;
    EXPECT_EQ(header_of(head, "Encapsulated"),
              "req-hdr=0, null-body=" + std::to_string(seen[0].http.size()));
    EXPECT_EQ(header_of(head, "Preview"), "");
    EXPECT_EQ(header_of(head, "X-Client-IP"), "10.0.0.7");
    /* base64("Local://alice") */
    EXPECT_EQ(header_of(head, "X-Authenticated-User"), "TG9jYWw6Ly9hbGljZQ==");
    EXPECT_EQ(header_of(head, "Allow"), "204");
    /* Each line once, and the request in it as it would go to the server. */
    EXPECT_EQ(head.find("Allow:"), head.rfind("Allow:"));
    EXPECT_EQ(seen[0].http.compare(0, 17, "GET /x HTTP/1.1\r\n"), 0) << seen[0].http;
    EXPECT_TRUE(test_peer::has_line(seen[0].http, "Host: a.test"));
    EXPECT_TRUE(seen[0].preview.empty());
    /* 204: nothing changed, nothing set. */
    EXPECT_EQ(conn->response, nullptr);
    EXPECT_EQ(conn->variables.count("FILTER"), 0u);
    EXPECT_EQ(conn->variables.count("REASON"), 0u);
    EXPECT_EQ(conn->log.filter_name, "-");
    EXPECT_STREQ(conn->request->file, "/x");
}

TEST_F(IcapTest, ClientProxyCredentialsNeverReachTheIcapServer)
{
    IcapServer server(OPTIONS_OK, {answer(ANSWER_204)});
    section_set(true, {{server.port(), ICAP_REQMOD}});
    request_set("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n"
                "Proxy-Authorization: Basic YTpi\r\n\r\n");
    // The credentials must be missing from the encapsulated HTTP header sent out, while the
    // client's request itself keeps them.
    icap_reqmod(conn, &body);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].http.find("YTpi"), std::string::npos);
    EXPECT_STREQ(conn->request->proxy_authorization, "Basic YTpi");
}

/* The body against the preview size: how much goes first, how the preview
 * ends, and what follows the 100 Continue. */
TEST_F(IcapTest, PreviewOfTheBody)
{
    struct Case {
        const char *name;
        const char *preview_line; /* in the OPTIONS answer */
        std::string body;
        std::string preview; /* chunked bytes the server gets first */
        std::string rest;    /* after its 100 Continue */
    } cases[] = {
        {"shorter than the preview", "Preview: 10\r\n", "abc", "3\r\nabc\r\n0; ieof\r\n\r\n", ""},
        {"exactly the preview", "Preview: 3\r\n", "abc", "3\r\nabc\r\n0; ieof\r\n\r\n", ""},
        {"longer than the preview", "Preview: 4\r\n", "abcdefghij", "4\r\nabcd\r\n0\r\n\r\n",
         "6\r\nefghij\r\n0\r\n\r\n"},
        {"preview of nothing", "Preview: 0\r\n", "abcdef", "0\r\n\r\n", "6\r\nabcdef\r\n0\r\n\r\n"},
        {"no preview announced", "", std::string(5000, 'x'),
         "1388\r\n" + std::string(5000, 'x') + "\r\n0; ieof\r\n\r\n", ""},
    };
    for (const Case &c : cases) {
        // is_continue only has an effect when the preview did not end in ieof, so the same Act
        // covers every case in the table.
        Act act = answer(ANSWER_204);
        act.is_continue = true;
        // For "longer than the preview", 4 bytes go first and end in a bare "0" chunk; the server
        // answers 100 Continue and gets "6\r\nefghij" after it. When no preview is announced, the
        // whole 5000 bytes go in one chunk of size 1388 hex and end in ieof.
        IcapServer server(options_with_preview(c.preview_line), {act});
        section_set(true, {{server.port(), ICAP_RESPMOD}});
        response_set("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        body_set(c.body);
        EXPECT_EQ(icap_respmod(conn, &body), StageResult::OK) << c.name;
        std::vector<Seen> seen = server.seen();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].preview, c.preview) << c.name;
        EXPECT_EQ(seen[0].rest, c.rest) << c.name;
        // The number is cut out of the Preview line: nine characters for "Preview: " and eleven
        // for those plus the CRLF. "Preview: 10\r\n" is 13 characters long, and 13 - 11 = 2 leaves
        // "10".
        std::string announced = c.preview_line[0] != '\0'
                                    ? std::string(c.preview_line + 9, strlen(c.preview_line) - 11)
                                    : "4294967295";
        EXPECT_EQ(header_of(seen[0].head, "Preview"), announced) << c.name;
        /* The offsets: the request header, then the response header with its
         * length declared, then the body. */
        std::string http = seen[0].http;
        size_t res_at = http.find("HTTP/1.1 200 OK\r\n");
        ASSERT_NE(res_at, std::string::npos) << c.name;
        // res-body is the full length of the encapsulated HTTP headers, because the chunked body
        // starts right after them.
        EXPECT_EQ(header_of(seen[0].head, "Encapsulated"),
                  "req-hdr=0, res-hdr=" + std::to_string(res_at) +
                      ", res-body=" + std::to_string(http.size()))
            << c.name;
        // The response header sent to the ICAP server has to declare the body length, which here
        // is the length of the test body.
        EXPECT_TRUE(test_peer::has_line(http.substr(res_at),
                                        "Content-Length: " + std::to_string(c.body.size())))
            << c.name;
        EXPECT_EQ(fb_text(body), c.body) << c.name;
    }
}

/*--- the answers ---------------------------------------------------------------*/

TEST_F(IcapTest, RespmodAnswers)
{
    struct Case {
        const char *name;
        std::string answer;
        const char *body_after;
        int code_after;
        const char *line_after; /* a line the response then has, or NULL */
        const char *log;
    } cases[] = {
        {"204", ANSWER_204, "hello", 200, nullptr, "RESPMOD: 204 no modification needed"},
        {"new header and body", answer_response(NEW_RESPONSE, "blocked!"), "blocked!", 403,
         "X-Scanned", "RESPMOD: response modified"},
        {"folded lines",
         answer_response(NEW_RESPONSE, "found",
                         "X-Violations-Found: 1\r\n\t-\r\n\tEICAR\r\n\t0\r\n"),
         "found", 403, "X-Scanned", "RESPMOD: response modified"},
        {"new header, body kept", answer_response(NEW_RESPONSE, nullptr), "hello", 403, "X-Scanned",
         "RESPMOD: response modified"},
        {"new header, empty body", answer_response(NEW_RESPONSE, ""), "", 403, "X-Scanned",
         "RESPMOD: response modified"},
        {"request and response headers",
         "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, res-hdr=33, res-body=" +
             std::to_string(33 + strlen(NEW_RESPONSE)) +
             "\r\n\r\nGET /y HTTP/1.1\r\nHost: b.test\r\n\r\n" + NEW_RESPONSE +
             "4\r\nboth\r\n0\r\n\r\n",
         "both", 403, "X-Scanned", "RESPMOD: response modified"},
        {"client error", "ICAP/1.0 400 Bad Request\r\n\r\n", "hello", 200, nullptr,
         "RESPMOD: 400: ICAP response indicates client error"},
        {"server error", "ICAP/1.0 503 Service Unavailable\r\n\r\n", "hello", 200, nullptr,
         "RESPMOD: 503: ICAP response indicates server error"},
        {"no Encapsulated", "ICAP/1.0 200 OK\r\n\r\n", "hello", 200, nullptr,
         "RESPMOD: ICAP response:200 without encapsulated header"},
        {"both bodies", "ICAP/1.0 200 OK\r\nEncapsulated: req-body=0, res-body=0\r\n\r\n0\r\n\r\n",
         "hello", 200, nullptr, "RESPMOD: unable to handle response with both bodies"},
        {"unparsable", "ICAP/1.0 2x0 what\r\n\r\n", "hello", 200, nullptr,
         "RESPMOD: parsing header from ICAP server"},
        {"request instead of response",
         "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, null-body=33\r\n\r\n"
         "GET /y HTTP/1.1\r\nHost: b.test\r\n\r\n",
         "hello", 200, nullptr,
         "RESPMOD: got request modification when expecting response modification"},
        {"body cut short",
         "ICAP/1.0 200 OK\r\nConnection: close\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
         "HTTP/1.1 200 OK\r\n\r\n5\r\nab",
         "hello", 200, nullptr, "RESPMOD: server response: the body did not come whole"},
    };
    // Each case has a fresh server, and close_after ends the connection after the answer. seen()
    // having one entry shows that a bad or erroring answer is not sent again.
    for (const Case &c : cases) {
        Act act = answer(c.answer);
        // Closing after the answer is what makes "body cut short" end: the chunk declares 5 bytes,
        // "ab" is all that follows, and the stream stops there.
        act.close_after = true;
        IcapServer server(OPTIONS_OK, {act});
        section_set(true, {{server.port(), ICAP_RESPMOD}});
        response_set("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        body_set("hello");
        conn->flags = CONN_FL_PROCESS;
        conn->keepalive_server = 1;
        conn->keepalive_client = 1;
        EXPECT_EQ(icap_respmod(conn, &body), StageResult::OK) << c.name;
        EXPECT_EQ(fb_text(body), c.body_after) << c.name;
        EXPECT_EQ(conn->response->code, c.code_after) << c.name;
        if (c.line_after != nullptr)
            EXPECT_STREQ(header_value(conn->response, c.line_after), "yes") << c.name;
        else
            EXPECT_EQ(header_value(conn->response, "X-Scanned"), nullptr) << c.name;
        EXPECT_NE(log_text().find(c.log), std::string::npos) << c.name;
        /* RESPMOD never changes the request. */
        EXPECT_STREQ(conn->request->file, "/x") << c.name;
        /* Whatever the server did, the HTTP transfer is as it was. */
        EXPECT_EQ(conn->flags, CONN_FL_PROCESS) << c.name;
        EXPECT_EQ(conn->keepalive_server, 1) << c.name;
        EXPECT_EQ(conn->keepalive_client, 1) << c.name;
        EXPECT_EQ(conn->server, nullptr) << c.name;
        // conn->server being null shows that the HTTP server's socket slot was not left holding
        // the ICAP connection.
        EXPECT_EQ(server.seen().size(), 1u) << c.name;
    }
}

TEST_F(IcapTest, FilterNameAndReasonOfA200)
{
    struct Case {
        const char *lines;
        const char *filter;
        const char *reason;
    } cases[] = {
        {"", "Missing_ISTag_header", "Missing_X-Virus-ID_header"},
        {"ISTag: \"v 1\"\r\nX-Virus-ID: Eicar Test \"Sig\"\r\n", "ICAP/'v_1'/RESPMOD",
         "Eicar_Test_'Sig'"},
        {"ISTag: plain\r\n", "ICAP/plain/RESPMOD", "Missing_X-Virus-ID_header"},
    };
    for (const Case &c : cases) {
        // The answer is a 200 that replaces the response, with the header lines of the case added.
        // Double quotes are expected to turn into single quotes and spaces into underscores, so "v
        // 1" gives 'v_1'.
        IcapServer server(OPTIONS_OK, {answer(answer_response(NEW_RESPONSE, "x", c.lines))});
        section_set(true, {{server.port(), ICAP_RESPMOD}});
        response_set("HTTP/1.1 200 OK\r\n\r\n");
        body_set("hello");
        conn->variables.clear();
        // The counter is read before the exchange, so that each 200 that replaces a response is
        // shown to add exactly one.
        const uint64_t replaced = blocks_count(BLOCKS_ICAP);
        icap_respmod(conn, &body);
        EXPECT_EQ(blocks_count(BLOCKS_ICAP), replaced + 1) << c.lines;
        EXPECT_EQ(conn->variables["FILTER"], c.filter) << c.lines;
        EXPECT_EQ(conn->variables["REASON"], c.reason) << c.lines;
        EXPECT_EQ(conn->log.filter_name, c.filter) << c.lines;
        EXPECT_EQ(conn->log.reason, c.reason) << c.lines;
    }
}

TEST_F(IcapTest, ReqmodAnsweredByTheServer)
{
    IcapServer server(OPTIONS_OK,
                      {answer(answer_response(NEW_RESPONSE, "<p>no</p>", "ISTag: r\r\n"))});
    section_set(true, {{server.port(), ICAP_REQMOD}});
    // REQMOD answered with a response instead of a request means the client gets that response and
    // the request ends, so the result is DONE.
    EXPECT_EQ(icap_reqmod(conn, &body), StageResult::DONE);
    ASSERT_NE(conn->response, nullptr);
    EXPECT_EQ(conn->response->code, 403);
    EXPECT_EQ(fb_text(body), "<p>no</p>");
    EXPECT_EQ(conn->variables["FILTER"], "ICAP/r/REQMOD");
    EXPECT_EQ(conn->log.status, 403);
    // 9 is the length of "<p>no</p>", the body that replaced the empty one.
    EXPECT_EQ(conn->log.size, 9u);
    EXPECT_EQ(conn->log.content_type, "text/html");
    EXPECT_NE(log_text().find("REQMOD: request modified"), std::string::npos);
}

TEST_F(IcapTest, ReqmodRequestReplaced)
{
    const char new_request[] = "POST /changed?q=1 HTTP/1.1\r\nHost: a.test\r\nX-Added: 1\r\n"
                               "Content-Length: 4\r\n\r\n";
    std::string text = std::string("ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=") +
                       std::to_string(strlen(new_request)) + "\r\n\r\n" + new_request +
                       "4\r\nnew!\r\n0\r\n\r\n";
    IcapServer server(OPTIONS_OK, {answer(text)});
    section_set(true, {{server.port(), ICAP_REQMOD}});
    request_set("POST http://a.test/form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\n");
    body_set("old");
    // Without this, the request would still be waiting for body bytes from the client, and the
    // preview could not carry the whole body with ieof.
    conn->request->flags &= ~HEADER_FL_BODY_PENDING; /* read whole, as the pipeline does */
    EXPECT_EQ(icap_reqmod(conn, &body), StageResult::OK);
    EXPECT_EQ(conn->response, nullptr);
    EXPECT_EQ(fb_text(body), "new!");
    EXPECT_STREQ(conn->request->file, "/changed?q=1");
    EXPECT_STREQ(header_value(conn->request, "X-Added"), "1");
    /* Still a proxy request for the same server. */
    EXPECT_EQ(conn->request->type, HEADER_TYPE_PROXY);
    // The new request line only has a path, so the URL is rebuilt from the old host with its port,
    // 80, spelled out.
    EXPECT_STREQ(conn->request->url, "http://a.test:80/changed?q=1");
    /* Its body came with it: nothing more is waited for from the client. */
    EXPECT_EQ(conn->request->flags & HEADER_FL_BODY_PENDING, 0u);
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_of(seen[0].head, "Encapsulated"),
              "req-hdr=0, req-body=" + std::to_string(seen[0].http.size()));
    EXPECT_EQ(seen[0].preview, "3\r\nold\r\n0; ieof\r\n\r\n");
}

TEST_F(IcapTest, TheNextRuleIsTriedWhenOneChangesNothing)
{
    IcapServer first(OPTIONS_OK, {answer(ANSWER_204)});
    IcapServer second(OPTIONS_OK, {answer(answer_response(NEW_RESPONSE, "second"))});
    // A 204 from the first rule leaves the response unchanged, so the second rule is asked as well
    // and its answer replaces the body.
    section_set(true, {{first.port(), ICAP_RESPMOD}, {second.port(), ICAP_RESPMOD}});
    response_set("HTTP/1.1 200 OK\r\n\r\n");
    body_set("hello");
    icap_respmod(conn, &body);
    EXPECT_EQ(fb_text(body), "second");
    EXPECT_EQ(first.seen().size(), 1u);
    EXPECT_EQ(second.seen().size(), 1u);
}

/*--- connections ------------------------------------------------------------------*/

TEST_F(IcapTest, KeptAliveConnectionIsReused)
{
    IcapServer server(OPTIONS_OK, {answer(ANSWER_204)});
    section_set(true, {{server.port(), ICAP_RESPMOD}});
    response_set("HTTP/1.1 200 OK\r\n\r\n");
    for (int i = 0; i < 3; i++) {
        body_set("hello");
        icap_respmod(conn, &body);
    }
    std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    /* The OPTIONS query's connection carried every exchange. */
    EXPECT_EQ(server.connections(), 1);
    for (const Seen &s : seen)
        EXPECT_EQ(s.connection, 0);
}

/* A server that closes or keeps silent gets the request once more, on a new
 * connection; after a second failure the message stays as it was. */
TEST_F(IcapTest, UnansweredRequestIsSentOnceMoreOnAFreshConnection)
{
    Act close;
    close.kind = Act::CLOSE;
    Act silent;
    silent.kind = Act::SILENT;
    struct Case {
        const char *name;
        std::vector<Act> acts;
        const char *body_after;
        size_t sendings;
    } cases[] = {
        {"closes once", {close, answer(answer_response(NEW_RESPONSE, "second"))}, "second", 2},
        {"silent once", {silent, answer(answer_response(NEW_RESPONSE, "second"))}, "second", 2},
        {"closes always", {close}, "hello", 2},
        {"silent always", {silent}, "hello", 2},
    };
    for (const Case &c : cases) {
        IcapServer server(OPTIONS_OK, c.acts);
        section_set(true, {{server.port(), ICAP_RESPMOD}});
        response_set("HTTP/1.1 200 OK\r\n\r\n");
        body_set("hello");
        // A timeout of 1 bounds the wait on a silent server, so even two silent sendings stay
        // under the 8-second limit checked below.
        conn->timeout = 1;
        conn->flags = 0;
        conn->keepalive_server = 1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(icap_respmod(conn, &body), StageResult::OK) << c.name;
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
        EXPECT_EQ(fb_text(body), c.body_after) << c.name;
        std::vector<Seen> seen = server.seen();
        // Two sendings in every case: once the fresh connection's sending has failed, no third one
        // is made, and the body stays "hello".
        ASSERT_EQ(seen.size(), c.sendings) << c.name;
        /* The second sending is on a connection of its own, not the pooled
         * one the first went out on. */
        EXPECT_EQ(seen[0].connection, 0) << c.name;
        EXPECT_NE(seen[1].connection, seen[0].connection) << c.name;
        EXPECT_EQ(seen[1].head, seen[0].head) << c.name;
        EXPECT_EQ(conn->flags, 0u) << c.name;
        EXPECT_EQ(conn->keepalive_server, 1) << c.name;
        // The log line is checked in every case, including those where the second sending was
        // answered.
        EXPECT_NE(log_text().find("RESPMOD: looping!"), std::string::npos) << c.name;
        server.stop();
    }
}

/* The server slot holds the HTTP server's socket again after the exchange. */
TEST_F(IcapTest, ServerSocketIsPutBack)
{
    IcapServer server(OPTIONS_OK, {answer(answer_response(NEW_RESPONSE, "x"))});
    section_set(true, {{server.port(), ICAP_RESPMOD}});
    int mine = -1, peer = -1;
    // The origin socket is one end of a loopback pair, so the test can check afterwards that no
    // ICAP bytes were written to it.
    test_peer::loopback_pair(&mine, &peer);
    Socket *origin = new Socket(mine);
    conn->server = origin;
    response_set("HTTP/1.1 200 OK\r\n\r\n");
    body_set("hello");
    icap_respmod(conn, &body);
    // The same Socket object is back in conn->server, not a copy or the ICAP connection.
    EXPECT_EQ(conn->server, origin);
    EXPECT_EQ(fb_text(body), "x");
    EXPECT_TRUE(test_peer::is_silent(peer)); /* nothing of the exchange went there */
    close(peer);
}

} // namespace
