/*
 * proto_http_test.cpp - the HTTP exchange between a client on a socketpair
 * and scripted origin servers on 127.0.0.1 in threads: response framings
 * (declared, chunked re-framed or de-chunked, open-ended, HTTP/0.9, HEAD and
 * bodiless statuses), failures (cut short, silence, bad framing, malformed
 * answers), request bodies buffered, streamed and chunked, Expect:
 * 100-continue, compression both ways, the download buffer limit, the
 * download allowance, reuse of pooled connections and reconnects, the
 * keep-alive decisions, and the buffer deadline.
 */
#include "proto_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "content_coding.h"
#include "filebuf.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "hstream.h"
#include "http_body.h"
#include "keepalive.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "serverpool.h"
#include "socket.h"
#include "stages.h"
#include "template.h"
#include "test_peer.h"
#include "test_util.h"
#include "xml.h"

namespace
{

// Read once by the environment's sectionfile_load, before any test loads a configuration.
const char SECTION_FILE[] = PELMORA_SOURCE_DIR "/etc/section.xml";

// Shared by the environment, general_load and log_count: SetUp makes the directory, and TearDown
// removes it with every file the tests wrote into it.
test_util::TempDir test_dir;
test_util::LogSettings log_settings;

// Handed to the pool as a function. Its two numbers are the same as the poolsize (16) and
// pooltimeout (30) written by general_load.
ServerPoolLimits
test_pool_limits()
{
    return {16, 30};
}

/* The sections, the pool and the registration live for the whole program,
 * as they do in the proxy. The system log goes to a file with every
 * category, so that debug lines can be looked for. */
class ExchangeEnvironment : public ::testing::Environment
{
  public:
    // The order matters: the sections are loaded before the template and general sections are
    // built on them, and the pool exists before proto_http_init runs.
    void SetUp() override
    {
        // Without this, a write to a socketpair or TCP peer that has already closed raises SIGPIPE
        // and kills the whole test binary instead of failing one write.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(test_dir.make());
        log_settings.save(test_dir.file("system.log"));
        // All bits set, so every log category is on and log_count can find debug lines such as the
        // retry line.
        settings.logs.level = ~0;
        settings.daemonize = 1;
        sectionfile_load(SECTION_FILE);
        template_section = new TemplateSection();
        general_section = new GeneralSection();
        serverpool_global = new ServerPool(test_pool_limits);
        proto_http_init();
    }

    // Frees in the reverse order of creation. Each global is reset to nullptr so nothing can reach
    // a freed object after the environment ends.
    void TearDown() override
    {
        delete serverpool_global;
        serverpool_global = nullptr;
        delete general_section;
        general_section = nullptr;
        delete template_section;
        template_section = nullptr;
        sectionfile_free();
        log_settings.restore();
        test_dir.remove();
    }
};

::testing::Environment *const exchange_environment =
    ::testing::AddGlobalTestEnvironment(new ExchangeEnvironment);

/* How often <text> is in the system log so far. */
size_t
log_count(const std::string &text)
{
    // The whole log is read again on every call, so counts taken before and after a step show what
    // that step wrote. The search resumes one byte past each hit, so overlapping hits count: "aa"
    // is found twice in "aaa".
    std::string log = test_util::read_file(test_dir.file("system.log"));
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

/* The rule of "general" every request gets. */
struct GeneralRule {
    // Each field is spliced unescaped into the XML by general_load. A test changes only the field
    // it needs; the others keep these values.
    const char *maxdbuffer = "0";
    const char *compressout = "false";
    const char *encodemime = "";
    const char *bufferwait = "0";
    const char *xforwardedfor = "false";
};

// Writes a complete configuration with one general rule nested inside the general section, and
// appends <templates> before the closing root tag. It then loads it through config_load, which
// must return 1. The ASSERT inside this void helper only ends the helper, not the calling test.
void
general_load(const GeneralRule &rule, const std::string &templates = "")
{
    // Every rule value is pasted between its tags as it stands, so a value holding '<' or '&'
    // would break the XML.
    std::string xml = std::string("<?xml version=\"1.0\"?>\n<pelmora>\n<general>") +
                      "<hostname>localhost</hostname><tmpdir>/tmp</tmpdir>" +
                      "<linelength>100</linelength><poolsize>16</poolsize>" +
                      "<pooltimeout>30</pooltimeout><general><enabled>true</enabled>" +
                      "<comment>test</comment><ldap_profiles></ldap_profiles>" +
                      "<profiles></profiles><ctimeout>60</ctimeout><timeout>60</timeout>" +
                      "<keeptimeout>60</keeptimeout><maxdbuffer>" + rule.maxdbuffer +
                      "</maxdbuffer><maxubuffer>0</maxubuffer><bufferwait>" + rule.bufferwait +
                      "</bufferwait><cports></cports><encodemime>" + rule.encodemime +
                      "</encodemime><compressout>" + rule.compressout +
                      "</compressout><compressin>false</compressin><xforwardedfor>" +
                      rule.xforwardedfor + "</xforwardedfor><via>false</via></general>" +
                      "</general>\n" + templates + "</pelmora>\n";
    // The same path is written each time, so each load replaces the previous configuration file.
    std::string path = test_dir.file("pelmora.xml");
    test_util::write_file(path, xml);
    ASSERT_EQ(config_load(true, path), 1);
}

/*------------------------------------------------------------- helpers ---*/
/* Reads into <buf> until it holds <until> (or, with an empty <until>, until
 * the stream ends), giving up after <wait_ms> of silence. False on end or
 * silence before <until>. */
bool
read_until(int fd, std::string &buf, const std::string &until, int wait_ms = 10000)
{
    // One 64 KiB block per call, on the stack.
    char block[65536];
    for (;;) {
        // Checked before polling, so bytes already held in <buf> from an earlier read can satisfy
        // <until> without waiting. Origin::serve relies on this when a client sends two requests
        // in one write.
        if (!until.empty() && buf.find(until) != std::string::npos)
            return true;
        struct pollfd pfd = {fd, POLLIN, 0};
        // Zero means <wait_ms> passed with nothing to read; a negative value is a poll error. Both
        // count as silence.
        if (poll(&pfd, 1, wait_ms) <= 0)
            return false;
        ssize_t n = recv(fd, block, sizeof(block), 0);
        // End of stream, or a receive error, is success only when the caller asked to read to the
        // end.
        if (n <= 0)
            return until.empty();
        buf.append(block, static_cast<size_t>(n));
    }
}

/* Reads exactly <n> more bytes into <buf>. */
bool
read_exact(int fd, std::string &buf, size_t n, int wait_ms = 10000)
{
    char block[65536];
    // An absolute target size. It lets the loop stop after exactly <n> new bytes, whatever <buf>
    // held before.
    size_t want = buf.size() + n;
    while (buf.size() < want) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0)
            return false;
        // Never asks for more than is still missing, so bytes past the wanted count stay in the
        // socket for the next read.
        ssize_t got = recv(fd, block, std::min(sizeof(block), want - buf.size()), 0);
        if (got <= 0)
            return false;
        buf.append(block, static_cast<size_t>(got));
    }
    return true;
}

/* The content of a chunked body in <raw>; false when it is not one whole
 * chunked body. */
bool
dechunk(const std::string &raw, std::string *content)
{
    // Walks size line, data, CRLF until a zero size. strtoul stops at ';', so "5;ext=1" counts as
    // 5. A size line that is not hex parses as 0 and is treated as the last chunk. On false,
    // <content> keeps the chunks decoded before the failure.
    size_t at = 0;
    content->clear();
    for (;;) {
        size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos)
            return false;
        size_t size = strtoul(raw.substr(at, eol - at).c_str(), nullptr, 16);
        at = eol + 2;
        if (size == 0)
            return raw.compare(at, std::string::npos, "\r\n") == 0;
        // The data and its closing CRLF must both be present. For "5\r\nhel" the size check fails,
        // and the result is false, not a short read.
        if (raw.size() < at + size + 2 || raw.compare(at + size, 2, "\r\n") != 0)
            return false;
        content->append(raw, at, size);
        at += size + 2;
    }
}

// Works on a copy. The cast to unsigned char keeps tolower defined for bytes above 127.
std::string
lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

/* Reply - what the client received: interim answers skipped, header lines by
 * lower-case name, the body as it came and its content. */
struct Reply {
    // Counts 1xx header blocks that came before the final answer.
    int n_interim = 0;
    // Stays 0 when no complete header block arrived; tests use this to mean the client received
    // nothing.
    int code = 0;
    // A repeated header name keeps only its last value.
    std::map<std::string, std::string> headers;
    std::string raw_body;
    std::string body; /* de-chunked when chunked and whole */
    bool is_chunked = false;
    bool is_whole_chunked = false;

    // Names are lower-cased on lookup as well as on storing, so lookups ignore case.
    bool has(const char *name) const
    {
        return headers.count(lower(name)) != 0;
    }
    std::string get(const char *name) const
    {
        auto it = headers.find(lower(name));
        return it == headers.end() ? "" : it->second;
    }
};

// Takes header blocks one after another, each ended by a blank line, and skips any with a 1xx
// status. If the bytes end before a final block, the Reply comes back with no headers or body, and
// its code is the last interim code or 0.
Reply
reply_parse(const std::string &bytes)
{
    Reply r;
    size_t at = 0;
    for (;;) {
        size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos)
            return r;
        std::string head = bytes.substr(at, end - at);
        at = end + 4;
        // With no space, find returns npos, and npos + 1 wraps to 0. atoi then reads from the
        // start of the line, which gives 0 for "HTTP/...".
        r.code = atoi(head.c_str() + head.find(' ') + 1);
        if (r.code >= 100 && r.code < 200) {
            r.n_interim++;
            continue;
        }
        // Starts after the status line. Each later line is split at its first colon, and a line
        // without a colon is skipped.
        size_t line = head.find("\r\n");
        while (line != std::string::npos) {
            size_t next = head.find("\r\n", line + 2);
            std::string text = head.substr(line + 2, next == std::string::npos ? std::string::npos
                                                                               : next - line - 2);
            size_t colon = text.find(':');
            if (colon != std::string::npos)
                r.headers[lower(text.substr(0, colon))] = text.substr(colon + 2);
            line = next;
        }
        break;
    }
    // Everything after the final header block is the body, including any bytes of a later answer.
    r.raw_body = bytes.substr(at);
    r.is_chunked = lower(r.get("Transfer-Encoding")) == "chunked";
    r.body = r.raw_body;
    if (r.is_chunked)
        r.is_whole_chunked = dechunk(r.raw_body, &r.body);
    return r;
}

// Returns "" when the inflater cannot start, and "<bad gzip>" when the stream does not reach its
// end. Either way a compare against the expected text fails visibly.
std::string
gunzip(const std::string &data)
{
    z_stream zs = {};
    // 15 is the largest window, and adding 16 tells zlib to expect a gzip header and trailer.
    if (inflateInit2(&zs, 15 + 16) != Z_OK)
        return "";
    std::string out;
    char block[65536];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(block);
        zs.avail_out = sizeof(block);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(block, sizeof(block) - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Compresses with the proxy's own Filebuf, so the test data is what the proxy itself would
// produce. Here Compress(1) yields gzip, and the deflate test uses Compress(0) for raw deflate.
std::string
gzip(const std::string &data)
{
    Filebuf fb;
    fb.Add(data.data(), data.size());
    EXPECT_EQ(fb.Compress(1), 1);
    return std::string(fb.data, fb.size);
}

// Deterministic letters whose sequence does not repeat with a short period, so a dropped, doubled
// or moved block shows as a mismatch. i * 7 cycles every 26, and i / 251 shifts the cycle every
// 251 bytes. For example i = 0 gives 'a', i = 1 gives 'h', and i = 251 gives (1757 + 1) % 26 = 16,
// 'q'.
std::string
pattern(size_t n)
{
    std::string text;
    text.reserve(n);
    for (size_t i = 0; i < n; i++)
        text += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Splits <content> into chunks of <piece> bytes with lower-case hex size lines and ends with an
// empty last chunk. For example, 5000 bytes in pieces of 700 give seven "2bc" chunks and one "64"
// chunk. Empty content gives only "0\r\n\r\n".
std::string
chunked(const std::string &content, size_t piece)
{
    std::string out;
    char line[32];
    for (size_t at = 0; at < content.size(); at += piece) {
        size_t n = std::min(piece, content.size() - at);
        snprintf(line, sizeof(line), "%zx\r\n", n);
        out += line + content.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

/*------------------------------------------------------------- origin ---*/
/* One request-and-answer of a scripted origin connection. */
struct OriginStep {
    // serve always reads the request header first. Of the flags, no_answer is checked first, then
    // hold_ms, then close_after; so no_answer writes nothing, and hold_ms makes close_after
    // irrelevant.
    std::string answer;       /* written once the request was read */
    bool is_continue = false; /* "HTTP/1.1 100 Continue" after the header, before the body */
    bool skip_body = false;   /* answer without reading the request body */
    bool no_answer = false;   /* close right after reading the request */
    bool close_after = false; /* end the stream after the answer */
    int hold_ms = 0;          /* after the answer stay silent this long, then close */
};

/* A request as the origin saw it. */
struct Seen {
    // Includes the request line and the blank line that ends the header.
    std::string header;
    std::string body; /* content, de-chunked */
    bool is_chunked = false;
};

/* Origin - a server on 127.0.0.1 with a free port: the n-th accepted
 * connection plays the n-th script; each connection runs on a thread of
 * its own and records the requests it read. */
class Origin
{
  public:
    explicit Origin(std::vector<std::vector<OriginStep>> scripts) : scripts(std::move(scripts))
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // EXPECT rather than ASSERT, since a constructor cannot return early from the test.
        EXPECT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(listen(listener, 8), 0);
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }

    // Order matters. The acceptor sees the flag within one 100 ms poll. shutdown then wakes
    // handler threads blocked in poll or recv, so the joins finish. Descriptors are closed only
    // after the joins, so no handler uses a number that has been closed and reused.
    ~Origin()
    {
        is_stopping = true;
        acceptor.join();
        close(listener);
        {
            std::lock_guard<std::mutex> guard(lock);
            for (int fd : fds)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : handlers)
            t.join();
        for (int fd : fds)
            close(fd);
    }

    // Returns a copy taken under the lock, so callers can read it while handlers keep appending.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }

    // Connections accepted so far. A proxy that reuses a pooled connection leaves this at 1.
    int accepted()
    {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(fds.size());
    }

    int port = 0;

  private:
    // Accepts at most one connection per script; any later connection waits in the backlog and is
    // never served. n advances only on a successful accept. Origin({}) therefore accepts nothing,
    // and the loop ends at once.
    void accept_loop()
    {
        for (size_t n = 0; n < scripts.size() && !is_stopping;) {
            struct pollfd pfd = {listener, POLLIN, 0};
            // A short poll, so the loop notices is_stopping without a connection arriving.
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> guard(lock);
            fds.push_back(fd);
            // n is captured by value. scripts is not changed after construction, so the reference
            // handed to serve stays valid. The lock is held because the destructor reads fds and
            // handlers.
            handlers.emplace_back([this, fd, n] { serve(fd, scripts[n]); });
            n++;
        }
    }

    // <buf> carries bytes across steps, so a second request that arrived together with the first
    // is served from it.
    void serve(int fd, const std::vector<OriginStep> &steps)
    {
        std::string buf;
        for (const OriginStep &step : steps) {
            // If the proxy closes the connection, or stays silent for 10 s, the handler ends
            // without recording a request.
            if (!read_until(fd, buf, "\r\n\r\n"))
                return;
            size_t end = buf.find("\r\n\r\n") + 4;
            Seen seen;
            seen.header = buf.substr(0, end);
            buf.erase(0, end);
            std::string head = lower(seen.header);
            // Written after the header and before any body is read, the point at which a server
            // honouring 100-continue answers.
            if (step.is_continue)
                test_peer::write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            // The search runs on the lower-cased copy and needs the line to start after CRLF; the
            // request line never matches. "\r\ncontent-length:" is 17 bytes, which is why 17 is
            // added below.
            size_t cl = head.find("\r\ncontent-length:");
            // Matches only the value "chunked" after exactly one space.
            seen.is_chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
            if (!step.skip_body) {
                if (seen.is_chunked) {
                    // First tries what is buffered, then reads up to a "0\r\n\r\n". If that was
                    // chunk data rather than the real end, it reads one more byte and tries again.
                    // The loop stops once the body is whole or a read fails.
                    while (!dechunk(buf, &seen.body) && read_until(fd, buf, "0\r\n\r\n", 5000) &&
                           !dechunk(buf, &seen.body)) {
                        std::string more;
                        if (!read_exact(fd, more, 1, 5000))
                            break;
                        buf += more;
                    }
                    size_t body_end = buf.find("0\r\n\r\n");
                    // Drops the body's bytes through the first terminator, or everything when none
                    // was seen.
                    buf.erase(0, body_end == std::string::npos ? buf.size() : body_end + 5);
                } else if (cl != std::string::npos) {
                    // strtoul skips the space after the colon. A failed read_exact is not checked,
                    // so the body is whatever arrived.
                    size_t n = strtoul(head.c_str() + cl + 17, nullptr, 10);
                    if (buf.size() < n)
                        read_exact(fd, buf, n - buf.size());
                    seen.body = buf.substr(0, n);
                    // The min keeps erase in range when fewer than <n> bytes came.
                    buf.erase(0, std::min(n, buf.size()));
                }
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                // Recorded before any answer. A dropped request (no_answer) still counts in
                // seen(), which the reconnect test relies on.
                requests.push_back(seen);
            }
            if (step.no_answer) {
                // Closes both directions without answering, as a server dropping a stale kept
                // connection would.
                shutdown(fd, SHUT_RDWR);
                return;
            }
            test_peer::write_all(fd, step.answer);
            if (step.hold_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.hold_ms));
                // The answer goes out, then silence for hold_ms, so the proxy's own time-out is
                // what ends the transfer.
                shutdown(fd, SHUT_RDWR);
                return;
            }
            if (step.close_after) {
                // Only the write side is closed, which ends the proxy's read at the end of the
                // answer.
                shutdown(fd, SHUT_WR);
                return;
            }
        }
        /* Idle until the proxy lets the connection go. */
        std::string rest;
        // Waits up to 30 s for the proxy to close the connection. The destructor's shutdown ends
        // this wait early.
        read_until(fd, rest, "", 30000);
    }

    std::vector<std::vector<OriginStep>> scripts;
    int listener = -1;
    std::thread acceptor;
    std::atomic<bool> is_stopping{false};
    std::mutex lock; /* guards fds, handlers, requests */
    std::vector<int> fds;
    std::vector<std::thread> handlers;
    std::vector<Seen> requests;
};

/*-------------------------------------------------------------- client ---*/
/* Client - a connection record whose client socket is one end of a
 * socketpair; the test's end sends <to_send> (after the proxy's 100
 * Continue when <wait_continue>) and collects everything until the record's
 * end is closed (finish()). */
class Client
{
  public:
    // A ready connection record. Its client socket is one end of a socketpair, its request is
    // parsed from <request_text>, and its body buffer is empty. client_id 7 is the value the 401
    // test later finds as private_id.
    Client(const std::string &request_text, int timeout_secs = 5)
    {
        conn = connection_new();
        conn->ip = "127.0.0.1";
        conn->interface = "127.0.0.1";
        conn->port = 8080;
        conn->client_id = 7;
        conn->timeout = timeout_secs;
        conn->connect_timeout = timeout_secs;
        int fds[2];
        // fds[0] belongs to the record's Socket; fds[1] is the test's end, closed by the
        // destructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        conn->client = new Socket(fds[0]);
        peer = fds[1];
        // Receives the parse status, which is not checked. A failed parse shows only as the null
        // request below.
        int rc = HEADER_OK;
        conn->request = http_header_parse_request(request_text.data(), request_text.size(), &rc);
        EXPECT_NE(conn->request, nullptr) << request_text;
        // HEAD is marked on the record, so the HEAD cases here depend on this flag.
        if (conn->request != nullptr && strcasecmp(conn->request->method, "HEAD") == 0)
            conn->flags |= CONN_FL_HEAD;
        conn->flags |= CONN_FL_PROCESS;
        conn->body = std::make_unique<Filebuf>();
        if (conn->request != nullptr)
            keepalive_check_client(conn);
    }

    // Joins the reader before the record is freed, so the thread never touches freed memory.
    ~Client()
    {
        if (reader.joinable())
            finish();
        connection_free(conn);
        close(peer);
    }

    /* Starts the test's end: sends <to_send>, then reads. */
    void start(const std::string &to_send = "", bool wait_continue = false)
    {
        // Captures <to_send> by value; the caller's string may be gone before the thread writes
        // it.
        reader = std::thread([this, to_send, wait_continue] {
            if (wait_continue)
                read_until(peer, received, "\r\n\r\n");
            test_peer::write_all(peer, to_send);
            // Reads to the end of stream, up to 20 s of silence, so every byte the proxy writes is
            // collected.
            read_until(peer, received, "", 20000);
        });
    }

    /* Closes the record's end of the client socket and returns what the
     * test's end received. */
    std::string finish()
    {
        // With no start() before, nothing is sent, but the proxy's output is still read.
        if (!reader.joinable())
            start();
        // The existing comment says this closes the record's end, which ends the reader's read to
        // end of stream, so the join below returns.
        delete conn->client;
        // Reset so nothing later reaches the deleted Socket through the record.
        conn->client = nullptr;
        reader.join();
        return received;
    }

    CONNECTION_T *conn = nullptr;
    int peer = -1;

  private:
    std::thread reader;
    std::string received;
};

std::string
url(const Origin &origin, const char *path = "/p")
{
    return "http://127.0.0.1:" + std::to_string(origin.port) + path;
}

// Each test starts from the default rule. After each test, Clean(true) runs on the shared pool,
// since the origins of one test are gone by the next.
class Exchange : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        general_load(GeneralRule());
    }
    void TearDown() override
    {
        serverpool_global->Clean(true);
    }
};

/*----------------------------------------------------- response framings ---*/
struct FramingCase {
    const char *what;
    const char *request; /* request line rest and lines: "%s" is the URL */
    OriginStep step;
    int timeout_secs;
    // What protocol_http must return: 1 for every relayed answer in the table, -1 for the two
    // bad-gateway cases.
    int want_rc;
    int want_code;
    std::string want_body;  /* content the client gets (de-chunked) */
    const char *want_frame; /* "length", "chunked", "close" or "none" */
    int want_kc, want_ks;   /* -2: not checked */
    bool want_failed;
};

// Builds a step that reads the request and writes <bytes>. The other step flags keep their
// defaults.
OriginStep
answer(const std::string &bytes, bool close_after = false, int hold_ms = 0)
{
    OriginStep step;
    step.answer = bytes;
    step.close_after = close_after;
    step.hold_ms = hold_ms;
    return step;
}

// Carries a chunk extension (";ext=1") and a trailer line. The content is 5 + 6 = 11 bytes, "hello
// world".
const std::string CHUNKED_HELLO = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                  "Content-Type: text/plain\r\n\r\n"
                                  "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n";

// Each row: description, request format, origin step, client time-out in seconds, return code,
// status, content, framing, client and server keep-alive, and whether the record is marked failed.
// "only ten b" is 10 bytes against a declared 20.
const FramingCase framing_cases[] = {
    {"declared length to an HTTP/1.1 client", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello world"),
     5, 1, 200, "hello world", "length", 1, 1, false},
    {"chunked framed anew for an HTTP/1.1 client", "GET %s HTTP/1.1\r\n\r\n", answer(CHUNKED_HELLO),
     5, 1, 200, "hello world", "chunked", 1, 1, false},
    {"chunked to an HTTP/1.0 client is sent with a length", "GET %s HTTP/1.0\r\n\r\n",
     answer(CHUNKED_HELLO), 5, 1, 200, "hello world", "length", 0, 1, false},
    {"the same kept alive when the client asks",
     "GET %s HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", answer(CHUNKED_HELLO), 5, 1, 200,
     "hello world", "length", 1, 1, false},
    {"a Content-Length beside chunked coding is not believed", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n"),
     5, 1, 200, "hello", "chunked", 1, 1, false},
    {"open-ended body relayed to the server's close", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nopen\r\nended", true), 5, 1, 200,
     "open\r\nended", "close", 0, 0, false},
    {"HTTP/0.9 answer relayed as the body", "GET %s HTTP/1.1\r\n\r\n",
     answer("no status line\nat all\n", true), 5, 1, 200, "no status line\nat all\n", "close", 0, 0,
     false},
    {"HEAD keeps the declared length and sends no body", "HEAD %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), 5, 1, 200, "", "none", 1, 1, false},
    {"204 has no body", "GET %s HTTP/1.1\r\n\r\n", answer("HTTP/1.1 204 No Content\r\n\r\n"), 5, 1,
     204, "", "none", 1, 1, false},
    {"304 has no body", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"), 5, 1, 304, "", "none", 1, 1,
     false},
    {"an interim 100 is dropped", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), 5, 1,
     200, "ok", "length", 1, 1, false},
    {"a server that says close is not reused", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"), 5, 1, 200, "ok",
     "length", 1, 0, false},
    {"after a 500 the server connection is not reused", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno"), 5, 1, 500, "no", "length", 1, 0,
     false},
    {"an HTTP/1.0 server asking for keep-alive is reused", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"), 5, 1, 200,
     "ok", "length", 1, 1, false},
    {"declared body cut short by the server's close", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nonly ten b", true), 5, 1, 200,
     "only ten b", "length", 0, 0, true},
    {"declared body, then silence to the time-out", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nonly ten b", false, 3000), 1, 1, 200,
     "only ten b", "length", 0, 0, true},
    {"open-ended body, then silence to the time-out", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.0 200 OK\r\n\r\nsome", false, 3000), 1, 1, 200, "some", "close", 0, 0, true},
    {"chunked body whose size line is not hex", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", true), 5,
     1, 200, "", "chunked", 0, 0, true},
    {"chunked body to an HTTP/1.0 client whose chunk is cut", "GET %s HTTP/1.0\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", true), 5, 1, 200,
     "hello", "close", 0, 0, true},
    {"two different Content-Lengths: bad gateway", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", true), 5, -1,
     502, "", "length", -2, 0, false},
    {"a status line that is not one: bad gateway", "GET %s HTTP/1.1\r\n\r\n",
     answer("HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", true), 5, -1, 502, "", "length", -2,
     0, false},
};

// Each case runs against a fresh origin with one connection and one step. The URL is put into the
// request format with snprintf.
TEST_F(Exchange, ResponseFramings)
{
    for (const FramingCase &c : framing_cases) {
        SCOPED_TRACE(c.what);
        Origin origin({{c.step}});
        char request[512];
        snprintf(request, sizeof(request), c.request, url(origin).c_str());
        Client client(request, c.timeout_secs);
        EXPECT_EQ(protocol_http(client.conn), c.want_rc);
        CONNECTION_T *conn = client.conn;
        // After the exchange the record must hold neither a server socket nor a response header.
        EXPECT_EQ(conn->server, nullptr);
        EXPECT_EQ(conn->response, nullptr);
        EXPECT_EQ((conn->flags & CONN_FL_FAILED) != 0, c.want_failed);
        // -2 skips the client check. The bad-gateway rows use it.
        if (c.want_kc != -2) {
            EXPECT_EQ(conn->keepalive_client, c.want_kc);
        }
        EXPECT_EQ(conn->keepalive_server, c.want_ks);
        EXPECT_EQ(conn->log.status, c.want_code);

        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.code, c.want_code);
        // A 502 is the proxy's own "badresponse" page, so none of the framing checks below apply.
        if (c.want_code == 502) {
            EXPECT_EQ(reply.get("X-Template"), "badresponse");
            continue;
        }
        std::string frame = c.want_frame;
        if (frame == "chunked") {
            EXPECT_TRUE(reply.is_chunked);
            EXPECT_FALSE(reply.has("Content-Length"));
            EXPECT_EQ(reply.is_whole_chunked, !c.want_failed);
        } else {
            EXPECT_FALSE(reply.is_chunked);
        }
        // The length is checked only for complete transfers; a cut body's declared length does not
        // match what came.
        if (frame == "length" && !c.want_failed) {
            EXPECT_EQ(reply.get("Content-Length"), std::to_string(c.want_body.size()));
        }
        if (frame == "close") {
            EXPECT_FALSE(reply.has("Content-Length"));
        }
        // When the client connection will not be kept and the transfer ended normally, the client
        // must have been told with Proxy-Connection: close.
        if ((frame == "close" || c.want_kc == 0) && !c.want_failed) {
            EXPECT_EQ(reply.get("Proxy-Connection"), "close");
        }
        if (frame == "none") {
            EXPECT_EQ(reply.raw_body, "");
        }
        // A cut chunked relay must not carry the terminating chunk, so the client can see the body
        // is incomplete.
        if (frame == "chunked" && c.want_failed) {
            EXPECT_EQ(reply.raw_body.find("0\r\n\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(reply.body, c.want_body);
        }
        // Exactly one request reached the origin, so no row retried.
        EXPECT_EQ(origin.seen().size(), 1u);
    }
}

// Checks the line itself, beside the no-body check in the table. rfind(x, 0) == 0 means "starts
// with". The origin must see the path only, not the absolute URL the client sent.
TEST_F(Exchange, HeadResponseKeepsItsLengthLine)
{
    Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")}});
    Client client("HEAD " + url(origin) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(protocol_http(client.conn), 1);
    Reply reply = reply_parse(client.finish());
    EXPECT_EQ(reply.get("Content-Length"), "5");
    ASSERT_EQ(origin.seen().size(), 1u);
    EXPECT_EQ(origin.seen()[0].header.rfind("HEAD /p HTTP/1.1\r\n", 0), 0u);
}

TEST_F(Exchange, LargeBodiesArriveWithIdenticalBytes)
{
    // 3 MiB plus 17 is not a multiple of any block size, and 70001-byte chunks do not line up with
    // the 64 KiB reads either.
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    struct Big {
        const char *what;
        std::string answer;
        bool close_after;
    } cases[] = {
        {"declared",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
             content,
         false},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(content, 70001), false},
        {"until close", "HTTP/1.0 200 OK\r\n\r\n" + content, true},
    };
    for (const Big &c : cases) {
        SCOPED_TRACE(c.what);
        Origin origin({{answer(c.answer, c.close_after)}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n", 10);
        // Started before protocol_http so the test's end drains the socketpair while the body
        // moves. A socketpair buffers only so much, and an undrained end would stall the proxy's
        // writes.
        client.start(); /* the client reads while the body moves */
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(client.conn->flags & CONN_FL_FAILED, 0u);
        // Both counts are content bytes only, equal to the content size for every framing.
        EXPECT_EQ(client.conn->bytes_received, content.size());
        EXPECT_EQ(client.conn->log.size, content.size());
        Reply reply = reply_parse(client.finish());
        // EXPECT_TRUE on == avoids printing megabytes on a mismatch; only the size is shown.
        EXPECT_TRUE(reply.body == content) << reply.body.size();
    }
}

/*-------------------------------------------------------- request bodies ---*/
TEST_F(Exchange, BufferedBodyGoesOutWithItsLength)
{
    // The body is placed in the record and BODY_PENDING is cleared, as if already read. The origin
    // must get it with Content-Length 9.
    Origin origin({{answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")}});
    Client client("POST " + url(origin) +
                  " HTTP/1.1\r\nContent-Length: 9\r\nContent-Type: text/plain\r\n\r\n");
    client.conn->body->Add("form=data", 9);
    client.conn->request->flags &= ~HEADER_FL_BODY_PENDING; /* the pipeline read it */
    EXPECT_EQ(protocol_http(client.conn), 1);
    Reply reply = reply_parse(client.finish());
    EXPECT_EQ(reply.code, 201);
    ASSERT_EQ(origin.seen().size(), 1u);
    EXPECT_EQ(origin.seen()[0].body, "form=data");
    EXPECT_NE(origin.seen()[0].header.find("Content-Length: 9\r\n"), std::string::npos);
}

TEST_F(Exchange, LargeBodyIsStreamedFromTheClient)
{
    const std::string content = pattern(2 * 1024 * 1024 + 3);
    Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")}});
    Client client("POST " + url(origin) +
                      " HTTP/1.1\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n",
                  10);
    // Streaming is chosen by this flag, so the body is read from the client while it is sent on.
    client.conn->flags |= CONN_FL_STREAM_BODY; /* over the upload buffer */
    client.start(content);
    EXPECT_EQ(protocol_http(client.conn), 1);
    // A cleared BODY_PENDING shows the whole body was taken from the client.
    EXPECT_EQ(client.conn->request->flags & HEADER_FL_BODY_PENDING, 0u);
    Reply reply = reply_parse(client.finish());
    EXPECT_EQ(reply.body, "done");
    ASSERT_EQ(origin.seen().size(), 1u);
    EXPECT_TRUE(origin.seen()[0].body == content) << origin.seen()[0].body.size();
}

TEST_F(Exchange, StreamedBodyCutShortByTheClientFails)
{
    Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}});
    // The client sends 15 of 100 declared bytes and then goes silent. The 1 s time-out ends the
    // wait, and -1 comes back with nothing kept.
    Client client("POST " + url(origin) + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 1);
    client.conn->flags |= CONN_FL_STREAM_BODY;
    client.start("only part of it");
    EXPECT_EQ(protocol_http(client.conn), -1);
    EXPECT_EQ(client.conn->server, nullptr);
    EXPECT_NE(client.conn->flags & CONN_FL_FAILED, 0u);
    EXPECT_EQ(client.conn->keepalive_client, 0);
    EXPECT_EQ(client.conn->keepalive_server, 0);
}

/* A server that refuses a streamed body before taking it all still gets its
 * answer to the client; neither connection is kept. */
TEST_F(Exchange, EarlyAnswerToAStreamedBodyReachesTheClient)
{
    // The origin answers without reading the 8 MiB body and stays silent for 2.5 s, longer than
    // the 1 s time-out. The record is marked failed, yet protocol_http returns 1 and the 413 still
    // reaches the client.
    OriginStep refuse = answer("HTTP/1.1 413 Too Large\r\nContent-Length: 9\r\n\r\ntoo large");
    refuse.skip_body = true;
    refuse.hold_ms = 2500;
    Origin origin({{refuse}});
    const std::string content = pattern(8 * 1024 * 1024);
    Client client("POST " + url(origin) +
                      " HTTP/1.1\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n",
                  1);
    client.conn->flags |= CONN_FL_STREAM_BODY;
    client.start(content);
    EXPECT_EQ(protocol_http(client.conn), 1);
    EXPECT_NE(client.conn->flags & CONN_FL_FAILED, 0u);
    EXPECT_EQ(client.conn->keepalive_client, 0);
    EXPECT_EQ(client.conn->keepalive_server, 0);
    Reply reply = reply_parse(client.finish());
    EXPECT_EQ(reply.code, 413);
    EXPECT_EQ(reply.body, "too large");
}

/* A chunked request body without a length: held whole it goes out with a
 * length; larger than the buffer, what is held goes first and the rest is
 * streamed, all in chunked coding. */
TEST_F(Exchange, ChunkedRequestBodyIsRelayed)
{
    // max_bytes 0 means no limit here; the "held whole" row reads 5000 bytes with it. 2100 bytes
    // in 700-byte chunks is exactly three chunks, so the 700-byte limit falls on a chunk boundary.
    struct ChunkedCase {
        const char *what;
        size_t size;
        size_t max_bytes;
        int want_read;
        bool want_chunked_out;
    } cases[] = {
        {"held whole", 5000, 0, HTTP_BODY_WHOLE, false},
        {"over the buffer", 5000, 1000, HTTP_BODY_PARTIAL, true},
        {"over the buffer at a chunk boundary", 2100, 700, HTTP_BODY_PARTIAL, true},
    };
    for (const ChunkedCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = pattern(c.size);
        Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}});
        Client client("POST " + url(origin) + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        client.start(chunked(content, 700));
        // Reads the client's chunked body before the exchange. A partial read sets
        // CONN_FL_STREAM_BODY, so protocol_http sends the held part and streams the rest.
        EXPECT_EQ(http_request_body_read(client.conn, c.max_bytes), c.want_read);
        EXPECT_EQ((client.conn->flags & CONN_FL_STREAM_BODY) != 0, c.want_chunked_out);
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(client.conn->flags & CONN_FL_FAILED, 0u);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.body, "ok");
        ASSERT_EQ(origin.seen().size(), 1u);
        // Only a streamed body goes out chunked; a body held whole goes out with a length.
        EXPECT_EQ(origin.seen()[0].is_chunked, c.want_chunked_out);
        EXPECT_TRUE(origin.seen()[0].body == content) << origin.seen()[0].body.size();
    }
}

TEST_F(Exchange, MalformedChunkedRequestBodyFails)
{
    // Only the body reader runs here, so the URL's server is never contacted. The size line "-1"
    // after one good chunk makes the read fail and marks the client not kept.
    Client client("POST http://127.0.0.1:9/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    client.start("5\r\nhello\r\n-1\r\n");
    EXPECT_EQ(http_request_body_read(client.conn, 0), HTTP_BODY_FAILED);
    EXPECT_NE(client.conn->flags & CONN_FL_FAILED, 0u);
    EXPECT_EQ(client.conn->keepalive_client, 0);
}

/*------------------------------------------------------ 100-continue ---*/
TEST_F(Exchange, ExpectContinue)
{
    // Fields after want_ks have defaults, so short rows in the table leave them as HTTP/1.1,
    // expectation passed on, client keep-alive unchecked.
    struct ExpectCase {
        const char *what;
        bool is_streamed;
        OriginStep step;
        int want_code;
        bool want_body_sent;
        int want_interim; /* 100 Continue answers the client saw */
        int want_ks;
        const char *version = "HTTP/1.1";
        bool want_expect_passed = true;
        int want_kc = -2; /* -2: not checked */
    };
    // Sends 100 Continue, then reads the body, then answers.
    OriginStep go = answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    go.is_continue = true;
    // Answers at once without reading the body.
    OriginStep refuse = answer("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
    refuse.skip_body = true;
    /* A server that knows nothing of 100: it waits for the body. */
    OriginStep silent = answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // want_interim is 1 only for streamed bodies that go ahead, where the proxy tells the client
    // to send. A held body was already sent, so that client sees no 100.
    ExpectCase cases[] = {
        {"held body after the server's 100", false, go, 200, true, 0, 1},
        {"streamed body after the server's 100, passed on", true, go, 200, true, 1, 1},
        {"a final answer instead of 100: no body", false, refuse, 417, false, 0, 0},
        {"the same with the body still at the client, which is not kept", true, refuse, 417, false,
         0, 0, "HTTP/1.1", true, 0},
        {"held body to a server that never answers 100: sent after a second", false, silent, 200,
         true, 0, 1},
        {"streamed body, the same; the client is asked for it then", true, silent, 200, true, 1, 1},
        {"an HTTP/1.0 request's expectation is not passed on", false, silent, 200, true, 0, 1,
         "HTTP/1.0", false},
    };
    for (const ExpectCase &c : cases) {
        SCOPED_TRACE(c.what);
        Origin origin({{c.step}});
        Client client("POST " + url(origin) + " " + c.version +
                      "\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
        if (c.is_streamed) {
            client.conn->flags |= CONN_FL_STREAM_BODY;
            // The client thread waits for the proxy's 100 before writing "abcdef", so a proxy that
            // never asks gets no body.
            client.start("abcdef", true);
        } else {
            client.conn->body->Add("abcdef", 6);
            client.conn->request->flags &= ~HEADER_FL_BODY_PENDING;
        }
        /* The client's 5 s time-out is far longer than the wait for a 100. */
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(protocol_http(client.conn), 1);
        // The silent-server cases must end well inside 3 s, so the proxy's own wait for a 100 is
        // short and not the 5 s time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
        EXPECT_EQ(client.conn->keepalive_server, c.want_ks);
        if (c.want_kc != -2) {
            EXPECT_EQ(client.conn->keepalive_client, c.want_kc);
        }
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.code, c.want_code);
        EXPECT_EQ(reply.n_interim, c.want_interim);
        ASSERT_EQ(origin.seen().size(), 1u);
        EXPECT_EQ(origin.seen()[0].header.find("Expect: 100-continue\r\n") != std::string::npos,
                  c.want_expect_passed);
        // When refused, the origin must see no body at all.
        EXPECT_EQ(origin.seen()[0].body, c.want_body_sent ? "abcdef" : "");
    }
}

/*----------------------------------------------------------- compression ---*/
TEST_F(Exchange, CompressionTowardsTheClient)
{
    // Compression is on for types matching the pattern "^text/". gz is the same page gzipped, for
    // the cases where the origin sends coded content.
    GeneralRule rule;
    rule.compressout = "true";
    rule.encodemime = "^text/";
    general_load(rule);
    const std::string page = pattern(5000);
    const std::string gz = gzip(page);
    struct CodingCase {
        const char *what;
        const char *accept; /* Accept-Encoding line, or NULL */
        std::string answer;
        bool want_gzip;
        std::string want_content; /* what the client reads after undoing its coding */
    } cases[] = {
        {"text to a client that takes gzip is compressed", "gzip, deflate",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n" + page, true,
         page},
        {"text to a client that refuses gzip is not", "gzip;q=0",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n" + page, false,
         page},
        {"a type outside the pattern is not", "gzip",
         "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\n\r\n" + page, false,
         page},
        {"without Accept-Encoding nothing is", nullptr,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n" + page, false,
         page},
        {"gzip from the server to a client without it is decoded", nullptr,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
         "Content-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz,
         false, page},
        {"chunked gzip from the server to a client that takes it is left alone", "gzip",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             chunked(gz, 1000),
         true, page},
    };
    for (const CodingCase &c : cases) {
        SCOPED_TRACE(c.what);
        Origin origin({{answer(c.answer)}});
        std::string request = "GET " + url(origin) + " HTTP/1.1\r\n";
        if (c.accept != nullptr)
            request += std::string("Accept-Encoding: ") + c.accept + "\r\n";
        Client client(request + "\r\n");
        EXPECT_EQ(protocol_http(client.conn), 1);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.code, 200);
        EXPECT_EQ(reply.get("Content-Encoding"), c.want_gzip ? "gzip" : "");
        // For a framed-by-length reply, the length must match the bytes actually sent after any
        // compression or decoding.
        if (!reply.is_chunked) {
            EXPECT_EQ(reply.get("Content-Length"), std::to_string(reply.raw_body.size()));
        }
        // Gzip is undone only where expected, so an unexpected coding shows as a content mismatch.
        std::string content = c.want_gzip ? gunzip(reply.body) : reply.body;
        EXPECT_TRUE(content == c.want_content) << content.size();
        if (c.want_gzip && !reply.is_chunked) {
            // Only the proxy's own compression is checked for Vary. The chunked row is the
            // server's gzip passed through.
            EXPECT_EQ(reply.get("Vary"), "Accept-Encoding");
        }
    }
}

TEST(ExchangeCoding, DecodesRawAndWrappedDeflate)
{
    const std::string text = pattern(3000);
    /* zlib-wrapped, as the standard names deflate */
    uLongf wrapped_len = compressBound(text.size());
    std::string wrapped(wrapped_len, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(&wrapped[0]), &wrapped_len,
                        reinterpret_cast<const Bytef *>(text.data()), text.size(), 6),
              Z_OK);
    wrapped.resize(wrapped_len);
    Filebuf raw_fb;
    raw_fb.Add(text.data(), text.size());
    // As gzip() uses it, Compress(0) gives raw deflate without the zlib wrapper.
    ASSERT_EQ(raw_fb.Compress(0), 1);
    std::string raw(raw_fb.data, raw_fb.size);
    std::string broken = wrapped;
    // The last four bytes of a zlib stream are its Adler-32, so flipping one bit of the last byte
    // leaves the data but breaks the check.
    broken[broken.size() - 1] ^= 1; /* Adler-32 no longer matches */

    // Coding names are matched without regard to case ("Deflate"). max_bytes 1000 is below the
    // 3000-byte output. A list of two codings, and an unknown one, both fail.
    struct DecodeCase {
        const char *what;
        const char *coding;
        std::string data;
        size_t max_bytes;
        int want;
    } cases[] = {
        {"raw deflate", "deflate", raw, 0, 1},
        {"zlib-wrapped deflate", "Deflate", wrapped, 0, 1},
        {"zlib-wrapped with a wrong checksum", "deflate", broken, 0, 0},
        {"gzip under another name", "x-gzip", gzip(text), 0, 1},
        {"output over the limit is a failed decode", "gzip", gzip(text), 1000, 0},
        {"stacked codings are not undone", "gzip, gzip", gzip(text), 0, 0},
        {"an unknown coding", "br", raw, 0, 0},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        CONNECTION_T *conn = connection_new();
        conn->response = header_new();
        header_text_set(&conn->response->content_encoding, c.coding);
        Filebuf fb;
        fb.Add(c.data.data(), c.data.size());
        EXPECT_EQ(http_body_decode(conn, &fb, c.max_bytes), c.want);
        std::string got(fb.data, fb.size);
        // On success the buffer holds the decoded text; on any failure it is left with the coded
        // bytes as given.
        EXPECT_TRUE(got == (c.want == 1 ? text : c.data));
        http_header_free(conn->response);
        conn->response = nullptr;
        connection_free(conn);
    }
}

// q=0 and q=0.0 both refuse. "*" accepts any coding it does not name. A missing header accepts
// nothing. CONN_FL_DECODE forces false even for "gzip".
TEST(ExchangeCoding, AcceptsEncodedContent)
{
    struct AcceptCase {
        const char *accept;
        unsigned flags;
        bool want;
    } cases[] = {
        {"gzip", 0, true},
        {"GZIP", 0, true},
        {"br, deflate;q=0.5", 0, true},
        {"gzip;q=0, deflate;q=0.0", 0, false},
        {"br", 0, false},
        {"*", 0, true},                         /* any coding not named */
        {"*, gzip;q=0, deflate;q=0", 0, false}, /* both named and refused */
        {nullptr, 0, false},
        {"gzip", CONN_FL_DECODE, false}, /* the proxy asked for coding itself */
    };
    for (const AcceptCase &c : cases) {
        SCOPED_TRACE(c.accept != nullptr ? c.accept : "(none)");
        CONNECTION_T *conn = connection_new();
        conn->request = header_new();
        header_text_set(&conn->request->accept_encoding, c.accept);
        conn->flags = c.flags;
        EXPECT_EQ(accepts_encoded_content(conn), c.want);
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
    }
}

/*------------------------------------------------------ buffer limits ---*/
/* Past the download buffer nothing more is held: what is held goes out
 * unprocessed and the rest follows as it comes. */
TEST_F(Exchange, BodyOverTheDownloadBufferIsRelayedUnprocessed)
{
    // A 4096-byte download buffer, against 20000 bytes of content.
    GeneralRule rule;
    rule.maxdbuffer = "4096";
    general_load(rule);
    const std::string content = pattern(20000);
    const std::string gz = gzip(std::string(300000, 'x')); /* inflates past the limit */
    // want_logged tells whether the "exceeds maximum download buffer" line must appear for the
    // case.
    struct LimitCase {
        const char *what;
        const char *version;
        std::string answer;
        bool close_after;
        std::string want_content;
        const char *want_frame;
        int want_kc;
        bool want_logged;
    } cases[] = {
        {"chunked to an HTTP/1.0 client ends with the close", "HTTP/1.0",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(content, 3000), false,
         content, "close", 0, true},
        {"chunked, encoded for a client that cannot read it, stays chunked", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Encoding: x-foo\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(content, 3000),
         false, content, "chunked", 1, true},
        {"open-ended, encoded", "HTTP/1.1",
         "HTTP/1.0 200 OK\r\nContent-Encoding: x-foo\r\n\r\n" + content, true, content, "close", 0,
         true},
        {"a declared length over the limit is streamed", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Encoding: x-foo\r\nContent-Length: 20000\r\n\r\n" + content,
         false, content, "length", 1, true},
        {"gzip that inflates past the limit is sent as it came", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz,
         false, gz, "length", 1, false},
    };
    // Each case asks to be kept alive. The HTTP/1.0 chunked row still ends with the close, so that
    // client is not kept.
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before the case, so the check after it sees only this case's log line.
        size_t logged = log_count("response exceeds maximum download buffer size");
        Origin origin({{answer(c.answer, c.close_after)}});
        Client client("GET " + url(origin) + " " + c.version +
                      "\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(client.conn->flags & CONN_FL_FAILED, 0u);
        EXPECT_EQ(client.conn->keepalive_client, c.want_kc);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.is_chunked, std::string(c.want_frame) == "chunked");
        if (std::string(c.want_frame) == "close") {
            EXPECT_FALSE(reply.has("Content-Length"));
        }
        EXPECT_TRUE(reply.body == c.want_content) << reply.body.size();
        EXPECT_EQ(log_count("response exceeds maximum download buffer size") > logged,
                  c.want_logged);
    }
}

/*------------------------------------------------------------ HTML tree ---*/
/* With the request's HTML stream set, the client gets the page of the body's
 * tree instead of the body, whatever its framing and coding; what the body
 * holds is escaped on the page. */
TEST_F(Exchange, HtmlStreamAnswersWithThePageOfTheTree)
{
    // Gzipped as well for the coded row. The hostile body puts a cell end and a script inside an
    // attribute value.
    const std::string html = "<html><body><p title=\"a b\">x &amp; y</p></body></html>";
    const std::string gz = gzip(html);
    const std::string hostile = "<a href=\"</td><script>alert(1)</script>\">t</a>";
    struct TreeCase {
        const char *what;
        std::string answer;
        bool has_stream;
        std::vector<std::string> want; /* in the body the client reads */
        std::vector<std::string> not_want;
    } cases[] = {
        {"a declared length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(html.size()) + "\r\n\r\n" + html,
         true,
         {"<title>HTML tree for 127.0.0.1/p</title>", "<td>html </td>",
          "<td width=\"36\"></td><td>body </td>", "<td>p title=\"a b\" </td>",
          "<td>\"x &amp;amp; y\"</td>", "<table class=\"list\">"},
         {"<p title"}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(html, 7),
         true,
         {"<td>p title=\"a b\" </td>"},
         {"<p title"}},
        {"gzip, to a client that does not take it",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz,
         true,
         {"<td>p title=\"a b\" </td>"},
         {"<p title"}},
        {"hostile markup",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(hostile.size()) + "\r\n\r\n" +
             hostile,
         true,
         {"href=\"&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;\" "},
         {"<script", "</td><script"}},
        {"without a stream the body goes as it is",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(html.size()) + "\r\n\r\n" + html,
         false,
         {html},
         {"HTML tree"}},
    };
    for (const TreeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Origin origin({{answer(c.answer)}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
        // Set on the record before the exchange, so the whole body is parsed into a tree and the
        // page replaces it.
        if (c.has_stream)
            client.conn->htmlstream = std::make_unique<HTMLStream>();
        EXPECT_EQ(protocol_http(client.conn), 1);
        // When the page replaces the body, the server connection is not kept.
        EXPECT_EQ(client.conn->keepalive_server, c.has_stream ? 0 : 1);
        EXPECT_EQ(client.conn->log.status, 200);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.code, 200);
        // Every row, page or not, must go out with a length matching its bytes and with no
        // Content-Encoding, even when the origin sent gzip.
        EXPECT_EQ(reply.get("Content-Length"), std::to_string(reply.raw_body.size()));
        EXPECT_EQ(reply.get("Content-Encoding"), "");
        if (c.has_stream) {
            EXPECT_EQ(reply.get("Content-Type"), "text/html");
            /* the record is the page's, not the origin's body */
            EXPECT_EQ(client.conn->log.content_type, "text/html");
            // The logged size is at least the page bytes sent.
            EXPECT_GE(client.conn->log.size, reply.raw_body.size());
        }
        for (const std::string &text : c.want)
            EXPECT_NE(reply.body.find(text), std::string::npos) << text << "\n" << reply.body;
        for (const std::string &text : c.not_want)
            EXPECT_EQ(reply.body.find(text), std::string::npos) << text << "\n" << reply.body;
    }
}

/*------------------------------------------------------------- limits ---*/
TEST_F(Exchange, DownloadAllowance)
{
    {
        // A declared 100 bytes against an allowance of 50 is refused before the body moves. The
        // record gets 403, filter "limit_section" and reason "50", and neither side is kept.
        SCOPED_TRACE("a declared length over the allowance gets the limit page");
        Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + pattern(100))}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
        client.conn->download_allowance = 50;
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(client.conn->log.status, 403);
        EXPECT_EQ(client.conn->log.filter_name, "limit_section");
        EXPECT_EQ(client.conn->log.reason, "50");
        EXPECT_EQ(client.conn->keepalive_client, 0);
        EXPECT_EQ(client.conn->keepalive_server, 0);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.get("X-Template"), "downloadlimit");
        EXPECT_NE(reply.body.find("50 bytes"), std::string::npos);
    }
    {
        // Without a length, the body is cut once 50 bytes have passed, the record is marked
        // failed, and the allowance is spent to 0.
        SCOPED_TRACE("a body without length is cut when the allowance is spent");
        Origin origin({{answer("HTTP/1.0 200 OK\r\n\r\n" + pattern(100), true)}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
        client.conn->download_allowance = 50;
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_NE(client.conn->flags & CONN_FL_FAILED, 0u);
        EXPECT_EQ(client.conn->download_allowance, 0);
        EXPECT_EQ(client.conn->keepalive_client, 0);
    }
    {
        // A body exactly equal to the allowance passes whole and leaves the allowance at 0, so the
        // limit is inclusive.
        SCOPED_TRACE("a body exactly the allowance passes");
        Origin origin({{answer("HTTP/1.0 200 OK\r\n\r\n" + pattern(100), true)}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
        client.conn->download_allowance = 100;
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(client.conn->flags & CONN_FL_FAILED, 0u);
        EXPECT_EQ(client.conn->download_allowance, 0);
        EXPECT_EQ(reply_parse(client.finish()).body, pattern(100));
    }
}

/*------------------------------------------- connections, pool, retries ---*/
TEST_F(Exchange, KeptServerConnectionIsReusedFromThePool)
{
    // One connection script with two steps, so both requests can use one connection.
    Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"),
                    answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo")}});
    int pooled = serverpool_global->Size();
    {
        Client client("GET " + url(origin, "/1") + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(reply_parse(client.finish()).body, "one");
        // The first exchange left its kept server connection in the pool.
        EXPECT_EQ(serverpool_global->Size(), pooled + 1);
    }
    {
        Client client("GET " + url(origin, "/2") + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(protocol_http(client.conn), 1);
        // The second exchange took the pooled connection, and the origin accepted only one
        // connection in all.
        EXPECT_NE(client.conn->flags & CONN_FL_SERVER_POOLED, 0u);
        EXPECT_EQ(reply_parse(client.finish()).body, "two");
    }
    EXPECT_EQ(origin.accepted(), 1);
    ASSERT_EQ(origin.seen().size(), 2u);
    EXPECT_EQ(origin.seen()[1].header.rfind("GET /2 HTTP/1.1\r\n", 0), 0u);
}

/* A pooled connection that the server drops before answering is replaced
 * and the request sent again; the client does not notice. */
TEST_F(Exchange, StalePooledConnectionIsReconnected)
{
    // The first connection answers /1, then reads /2 and closes unanswered. The second connection
    // answers /2, giving three requests in seen().
    OriginStep drop;
    drop.no_answer = true;
    Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"), drop},
                   {answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo")}});
    {
        Client client("GET " + url(origin, "/1") + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(protocol_http(client.conn), 1);
        client.finish();
    }
    // Counted before, so exactly one retry of this exchange is seen.
    size_t retries = log_count("retry:1 to get response headers from 127.0.0.1");
    Client client("GET " + url(origin, "/2") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(protocol_http(client.conn), 1);
    Reply reply = reply_parse(client.finish());
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, "two");
    EXPECT_EQ(origin.accepted(), 2);
    EXPECT_EQ(origin.seen().size(), 3u);
    EXPECT_EQ(log_count("retry:1 to get response headers from 127.0.0.1"), retries + 1);
}

TEST_F(Exchange, ServerThatGivesNothingGetsTheClientAPage)
{
    {
        // The second script is there to show no retry happens: a fresh connection that drops gives
        // 503 "noconnect" after one accept.
        SCOPED_TRACE("a fresh connection closed without an answer is not tried again");
        OriginStep drop;
        drop.no_answer = true;
        Origin origin({{drop}, {answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(protocol_http(client.conn), -1);
        EXPECT_EQ(client.conn->log.status, 503);
        EXPECT_EQ(client.conn->keepalive_server, 0);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.code, 503);
        EXPECT_EQ(reply.get("X-Template"), "noconnect");
        EXPECT_EQ(origin.accepted(), 1);
    }
    {
        SCOPED_TRACE("nobody listening");
        int port;
        {
            // Destroyed at the end of the block, so its listener is closed and nothing is left on
            // the port.
            Origin gone({});
            port = gone.port;
        }
        Client client("GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(protocol_http(client.conn), -1);
        EXPECT_EQ(client.conn->log.status, 503);
        EXPECT_EQ(reply_parse(client.finish()).get("X-Template"), "noconnect");
    }
}

/* A template named after a status replaces every response with that status;
 * the server's body is left unread, so its connection is not reused. */
TEST_F(Exchange, StatusTemplateStandsInForTheResponse)
{
    std::string file = test_dir.file("gone.html");
    test_util::write_file(file, "<p>our own page for @URL@</p>");
    // A template named and coded 410, with parse on, so its placeholders are replaced.
    general_load(GeneralRule(),
                 "<templates><directory>" + test_dir.path() +
                     "</directory><template><enabled>true</enabled><comment>t</comment>"
                     "<ldap_profiles></ldap_profiles><profiles></profiles><name>410</name><file>" +
                     file +
                     "</file><mime>text/html</mime><code>410</code><type>0</type>"
                     "<parse>true</parse></template></templates>\n");
    struct StatusCase {
        const char *status;
        const char *want_template;
        const char *want_body;
        int want_ks;
    } cases[] = {
        {"410 Gone", "410", "<p>our own page for http://x/</p>", 0},
        {"200 OK", "", "from the origin", 1},
    };
    // Only the 410 row is replaced. Its server is not kept because the origin's 15 body bytes stay
    // unread. The 200 row passes through with its server kept.
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.status);
        Origin origin({{answer(std::string("HTTP/1.1 ") + c.status +
                               "\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n"
                               "from the origin")}});
        Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
        client.conn->variables["URL"] = "http://x/";
        EXPECT_EQ(protocol_http(client.conn), 1);
        EXPECT_EQ(client.conn->keepalive_server, c.want_ks);
        Reply reply = reply_parse(client.finish());
        EXPECT_EQ(reply.code, atoi(c.status));
        EXPECT_EQ(reply.get("X-Template"), c.want_template);
        EXPECT_EQ(reply.body, c.want_body);
    }
}

/*----------------------------------------------------- what goes out ---*/
TEST_F(Exchange, RequestHeaderSentToTheOrigin)
{
    // With xforwardedfor on, the client's X-Forwarded-For is replaced by the record's ip,
    // 127.0.0.1.
    GeneralRule rule;
    rule.xforwardedfor = "true";
    general_load(rule);
    Origin origin({{answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}});
    Client client("GET " + url(origin, "/a?b=1") +
                  " HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV0OnB3\r\n"
                  "Authorization: Basic b3JpZ2luOnB3\r\nX-Forwarded-For: 10.9.9.9\r\n"
                  "X-Custom: kept\r\n\r\n");
    EXPECT_EQ(protocol_http(client.conn), 1);
    client.finish();
    ASSERT_EQ(origin.seen().size(), 1u);
    const std::string head = origin.seen()[0].header;
    EXPECT_EQ(head.rfind("GET /a?b=1 HTTP/1.1\r\n", 0), 0u);
    // Proxy-Authorization is for the proxy and must not reach the origin. Authorization and
    // unknown headers pass unchanged, and Connection: keep-alive is added.
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(head.find("Authorization: Basic b3JpZ2luOnB3\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Custom: kept\r\n"), std::string::npos);
    EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos);
    // The origin credential's value must not appear anywhere in the log.
    EXPECT_EQ(log_count("b3JpZ2luOnB3"), 0u); /* the log masks credentials */
}

TEST_F(Exchange, UnauthorizedResponseMakesTheServerConnectionPrivate)
{
    Origin origin({{answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                           "Content-Length: 0\r\n\r\n")}});
    Client client("GET " + url(origin) + " HTTP/1.1\r\n\r\n");
    // Read before the exchange, so the check after it sees the one connection the 401 adds.
    int private_before = serverpool_global->PrivateSize();
    EXPECT_EQ(protocol_http(client.conn), 1);
    // After a 401 the server connection is tied to this client: private_id takes client_id 7 and
    // the private part of the pool grows by one.
    EXPECT_EQ(client.conn->private_id, 7);
    EXPECT_EQ(serverpool_global->PrivateSize(), private_before + 1);
    Reply reply = reply_parse(client.finish());
    EXPECT_EQ(reply.code, 401);
    EXPECT_EQ(reply.get("WWW-Authenticate"), "Basic realm=\"r\"");
    // CloseMyTunnel is called with the same id, so the private connection does not outlive the
    // test.
    serverpool_global->CloseMyTunnel(7);
}

/*------------------------------------------------------- keep-alive ---*/
struct KeepAliveCase {
    // Fields after want_ks have defaults, so most rows leave the body read and the client input
    // open.
    const char *what;
    const char *request;
    const char *response; /* NULL: none yet */
    unsigned flags;
    bool is_server_closed;
    int want_kc;
    int want_ks;                  /* -2: not decided here */
    bool is_body_read = true;     /* the request body (if any) came from the client */
    bool is_client_ended = false; /* the client ended its input */
};

// Each row: description, request, response or null, record flags, whether the server socket is
// marked closed, then the client and server decisions.
const KeepAliveCase keepalive_cases[] = {
    {"a body that came", "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"framed by length and chunks",
     "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 0, 1},
    {"answered while its body is still at the client",
     "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
     "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n", 0, false, 0, 0, false},
    {"the client ended its input", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 0, 1, true, true},
    {"HTTP/1.1, nothing said", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"HTTP/1.1 before any response", "GET http://h/ HTTP/1.1\r\n\r\n", nullptr, 0, false, 1, -2},
    {"HTTP/1.1 Connection: close", "GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 0, 1},
    {"HTTP/1.1 Proxy-Connection: close",
     "GET http://h/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 0, 1},
    {"HTTP/1.0, nothing said", "GET http://h/ HTTP/1.0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 0, 1},
    {"HTTP/1.0 Proxy-Connection: keep-alive",
     "GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"HTTP/1.0 Connection: keep-alive", "GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"HTTP/1.0 Keep-Alive line", "GET http://h/ HTTP/1.0\r\nKeep-Alive: 300\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"CONNECT", "CONNECT h:443 HTTP/1.1\r\n\r\n", nullptr, 0, false, 0, -2},
    {"server HTTP/1.0 without keep-alive", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 0},
    {"server HTTP/1.0 with keep-alive", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"server HTTP/1.1 Proxy-Connection: close", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 0},
    {"server says close", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 0},
    {"a body only the close ends", "GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 0,
     false, 0, 0},
    {"HEAD answered without a length", "HEAD http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
     0, false, 1, 1},
    {"304 without a length", "GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n",
     0, false, 1, 1},
    {"chunked", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false, 1, 1},
    {"401 keeps the server for the handshake", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"407 keeps the server for the handshake", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 1},
    {"403 does not", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 0},
    {"416 does not", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 416 No\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 0},
    {"417 does", "GET http://h/ HTTP/1.1\r\n\r\n", "HTTP/1.1 417 No\r\nContent-Length: 0\r\n\r\n",
     0, false, 1, 1},
    {"505 does not", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 505 No\r\nContent-Length: 0\r\n\r\n", 0, false, 1, 0},
    {"a failed transfer keeps nothing", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", CONN_FL_FAILED, false, 0, 0},
    {"a server socket already closed", "GET http://h/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, true, 1, 0},
};

// Runs only the two keep-alive decisions on a hand-built record, with no exchange. The server
// check runs first, and only when the row decides it.
TEST(ExchangeKeepAlive, DecisionsForBothSides)
{
    for (const KeepAliveCase &c : keepalive_cases) {
        SCOPED_TRACE(c.what);
        CONNECTION_T *conn = connection_new();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->server = new Socket(fds[0]);
        // Only the flag is set; the socket itself stays open.
        conn->server->closed = c.is_server_closed ? 1 : 0;
        conn->flags = c.flags;
        // A null status pointer, since the parse result is checked only as non-null.
        conn->request = http_header_parse_request(c.request, strlen(c.request), nullptr);
        ASSERT_NE(conn->request, nullptr);
        // Clearing BODY_PENDING stands for a body already read. Rows with false leave the body
        // pending at the client.
        if (c.is_body_read)
            conn->request->flags &= ~HEADER_FL_BODY_PENDING;
        int client_fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client_fds), 0);
        conn->client = new Socket(client_fds[0]);
        conn->client->read_ended = c.is_client_ended ? 1 : 0;
        if (c.response != nullptr)
            conn->response = http_header_parse_response(c.response, strlen(c.response), nullptr);
        if (c.want_ks != -2)
            keepalive_check_server(conn);
        keepalive_check_client(conn);
        EXPECT_EQ(conn->keepalive_client, c.want_kc);
        if (c.want_ks != -2) {
            EXPECT_EQ(conn->keepalive_server, c.want_ks);
        }
        // Each side's socket and its peer end are freed, then the headers, so every row starts
        // from a fresh record.
        delete conn->server;
        conn->server = nullptr;
        close(fds[1]);
        delete conn->client;
        conn->client = nullptr;
        close(client_fds[1]);
        http_header_free(conn->request);
        http_header_free(conn->response);
        conn->request = conn->response = nullptr;
        connection_free(conn);
    }
}

/*-------------------------------------------------- buffer deadline ---*/
TEST_F(Exchange, BufferDeadlineLetsTheClientGo)
{
    // Only a record that is both buffering and storing, with its deadline passed, lets the client
    // go. An offset of -1 puts the deadline one second in the past.
    struct DeadlineCase {
        const char *what;
        unsigned flags;
        time_t deadline_from_now;
        bool want;
    } cases[] = {
        {"buffering for the cache past the deadline", CONN_FL_BUFFERED | CONN_FL_STORING, -1, true},
        {"before the deadline", CONN_FL_BUFFERED | CONN_FL_STORING, 100, false},
        {"not storing", CONN_FL_BUFFERED, -1, false},
        {"not buffering", CONN_FL_STORING, -1, false},
    };
    for (const DeadlineCase &c : cases) {
        SCOPED_TRACE(c.what);
        // No exchange runs, so the URL's server is never contacted; the URL variable fills the
        // "downloading" page.
        Client client("GET http://127.0.0.1:9/big HTTP/1.1\r\n\r\n");
        client.conn->variables["URL"] = "http://127.0.0.1:9/big";
        client.conn->flags |= c.flags;
        client.conn->buffer_deadline = time(nullptr) + c.deadline_from_now;
        // Shown on the "downloading" page, which the check below looks for.
        client.conn->bytes_received = 1234;
        EXPECT_EQ(buffertimeout_check(client.conn), c.want);
        EXPECT_EQ((client.conn->flags & CONN_FL_CLIENT_GONE) != 0, c.want);
        Reply reply = reply_parse(client.finish());
        if (c.want) {
            EXPECT_EQ(client.conn->keepalive_client, 0);
            EXPECT_EQ(reply.get("X-Template"), "downloading");
            EXPECT_NE(reply.body.find("1234"), std::string::npos);
        } else {
            // Code 0 means the client received no header block at all.
            EXPECT_EQ(reply.code, 0);
        }
    }
}

TEST(ExchangeBuffering, BufferTimeoutFollowsTheSetting)
{
    // Not a fixture test, so the rule is loaded here directly. The immediately called lambda
    // builds a rule with bufferwait 30.
    general_load([] {
        GeneralRule rule;
        rule.bufferwait = "30";
        return rule;
    }());
    CONNECTION_T *conn = connection_new();
    time_t now = time(nullptr);
    buffertimeout_set(conn);
    // Brackets the deadline between the times before and after the call, so a clock tick in
    // between does not fail the check.
    EXPECT_GE(conn->buffer_deadline, now + 30);
    EXPECT_LE(conn->buffer_deadline, time(nullptr) + 30);
    // The default rule's bufferwait of 0 leaves the deadline at 0. The default configuration stays
    // loaded for later tests.
    general_load(GeneralRule());
    conn->buffer_deadline = 0;
    buffertimeout_set(conn);
    EXPECT_EQ(conn->buffer_deadline, 0);
    connection_free(conn);
}

TEST(ExchangeRegistry, HttpSchemeRunsTheExchange)
{
    bool is_found = false;
    // The registry must hold an "http" entry whose function is protocol_http itself.
    for (const Protocol &p : protocols.entries())
        if (p.scheme == "http" && p.function == protocol_http)
            is_found = true;
    EXPECT_TRUE(is_found);
}

} // namespace
