/*
 * relay_test.cpp - the relay primitives over loopback TCP with small peers on
 * threads: declared, chunked and open-ended bodies (relayed, re-framed,
 * collected, bounded), large bodies checked by digest, bodies from a TLS
 * server written in small records, failures (short bodies, silence, bad
 * framing, a receiver that leaves), the senders and the CONNECT tunnel.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "link_fixture.h"
#include "log.h"
#include "socket.h"
#include "ssl.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

using link_fixture::Link;
using link_fixture::read_all;

/*------------------------------------------------------------ peers ---*/

/* One write of a scripted peer, after a pause. */
struct Piece {
    // Milliseconds to sleep before writing; zero or less writes at once.
    int pause_ms;
    std::string bytes;
};

/* Plays <pieces> into <fd>; then ends the stream when <ends>, or stays
 * silent until the other end closes. */
void
play(int fd, std::vector<Piece> pieces, bool ends)
{
    // Writes each piece whole, in order. The pauses let the reader see the bytes as separate
    // arrivals.
    for (const Piece &p : pieces) {
        if (p.pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
        test_peer::write_all(fd, p.bytes);
    }
    // shutdown sends end-of-stream while keeping the read half open. Otherwise read_all blocks
    // until the proxy closes, so the source stays open and silent, which the time-out cases rely
    // on.
    if (ends)
        shutdown(fd, SHUT_WR);
    else
        read_all(fd);
}

/* Whatever is still unread at <sock>: its buffer, then the kernel's. */
std::string
leftover(Socket *sock)
{
    // Reads until Read returns zero or less and appends every byte it got.
    std::string rest;
    char buf[4096];
    int64_t n;
    while ((n = sock->Read(buf, sizeof(buf), 1)) > 0)
        rest.append(buf, static_cast<size_t>(n));
    return rest;
}

/*------------------------------------------------------------ bodies ---*/

/* <n> reproducible bytes of every value. */
std::string
pattern(size_t n, uint32_t seed = 1)
{
    std::string out(n, '\0');
    // A xorshift generator started from seed: the same seed and n give the same bytes, and each
    // output byte is the low byte of the state.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

/* <body> in chunked coding with chunks cycling through <sizes>. */
std::string
chunked(const std::string &body, const std::vector<size_t> &sizes, const char *ext = "")
{
    // For example, "hello" with sizes {3} gives "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n". Sizes are
    // written in upper-case hex with ext after them, and an empty body gives just "0\r\n\r\n".
    std::string out;
    size_t off = 0;
    for (size_t i = 0; off < body.size(); i++) {
        size_t n = std::min(sizes[i % sizes.size()], body.size() - off);
        char line[64];
        snprintf(line, sizeof(line), "%zX%s\r\n", n, ext);
        out += line;
        out.append(body, off, n);
        out += "\r\n";
        off += n;
    }
    return out + "0\r\n\r\n";
}

/* Decodes what the proxy writes in chunked coding: lower-case sizes, CRLF
 * everywhere, no extensions, no trailer, nothing after the last chunk.
 * False for anything else. */
bool
dechunk(const std::string &in, std::string &out)
{
    // For example, "3\r\nabc\r\n0\r\n\r\n" gives "abc" and true. "3\r\nABC\r\n0\r\n\r\n" also
    // decodes, but "A\r\n..." fails because sizes must be lower-case hex.
    out.clear();
    size_t pos = 0;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        // No line end at all, or an empty size line, is not the proxy's framing.
        if (eol == std::string::npos || eol == pos)
            return false;
        std::string line = in.substr(pos, eol - pos);
        // Only lower-case hex digits: upper-case digits, extensions and blanks all fail.
        if (line.find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
        size_t size = std::stoul(line, nullptr, 16);
        pos = eol + 2;
        // After the zero chunk exactly one CRLF must remain, so a trailer or any following byte
        // fails.
        if (size == 0)
            return in.compare(pos, std::string::npos, "\r\n") == 0;
        // The chunk's data and its closing CRLF must both be present, with the CRLF right where
        // the size says the data ends.
        if (in.size() < pos + size + 2 || in.compare(pos + size, 2, "\r\n") != 0)
            return false;
        out.append(in, pos, size);
        pos += size + 2;
    }
}

// Lower-case hex SHA-256 of data. Large bodies are compared by digest, so a mismatch prints 64
// characters instead of megabytes.
std::string
digest(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(two, sizeof(two), "%02x", md[i]);
        hex += two;
    }
    return hex;
}

/*==================================================== relaying a body ===*/

enum Framing { DECLARED, CHUNKED };

// One relay case. direction 0 is client to server (a request body), and the source is the side
// that direction reads from.
struct TransferCase {
    const char *what;
    int direction; /* 1: server to client */
    Framing framing;
    // Ignored for CHUNKED, where the framing itself ends the body.
    int64_t count;           /* DECLARED: bytes, -1 until the end */
    std::vector<Piece> sent; /* what the source sends */
    bool ends;               /* the source ends its stream afterwards */
    int timeout_secs;
    int64_t want_rc;
    std::string want_out;  /* what the destination receives */
    // Checked only when the source ends. For example, a declared length of 5 over "hel" + "loNEXT"
    // relays "hello" and leaves "NEXT" for the next response.
    std::string want_left; /* what stays unread at the source (when it ends) */
};

// clang-format off
const TransferCase transfer_cases[] = {
    {"declared length, the next response stays unread", 1, DECLARED, 5,
     {{0, "hel"}, {50, "loNEXT"}}, true, 5, 5, "hello", "NEXT"},
    {"declared length from the client (a request body)", 0, DECLARED, 7,
     {{0, "a=1"}, {50, "&b=2"}}, true, 5, 7, "a=1&b=2", ""},
    {"declared length, the source ends early", 1, DECLARED, 10, {{0, "hello"}}, true, 5, -1,
     "hello", ""},
    {"declared length, then silence for the time-out", 1, DECLARED, 10, {{0, "hello"}}, false, 1,
     -1, "hello", ""},
    {"until the end, across a pause longer than a second", 1, DECLARED, -1,
     {{0, "abc"}, {1500, "def"}}, true, 5, 6, "abcdef", ""},
    {"until the end, silence for the time-out is no end", 1, DECLARED, -1, {{0, "abc"}}, false, 1,
     -1, "abc", ""},
    {"chunked, framed anew: extensions and trailer dropped", 1, CHUNKED, 0,
     {{0, "5\r\nhello\r\n3;name=v\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\nNEXT"}}, true, 5, 8,
     "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", "NEXT"},
    {"chunked, bare line feeds and an upper-case size", 1, CHUNKED, 0,
     {{0, "A\n0123456789\n0\n\n"}}, true, 5, 10, "a\r\n0123456789\r\n0\r\n\r\n", ""},
    {"chunked, lines split across writes", 1, CHUNKED, 0,
     {{0, "1"}, {30, "0"}, {30, "\r"}, {30, "\n0123456789"}, {30, "abcdef\r"}, {30, "\n0"},
      {30, "\r\n"}, {30, "\r"}, {30, "\n"}},
     true, 5, 16, "10\r\n0123456789abcdef\r\n0\r\n\r\n", ""},
    {"chunked, empty body", 1, CHUNKED, 0, {{0, "0\r\n\r\n"}}, true, 5, 0, "0\r\n\r\n", ""},
    {"chunked from the client (a request body)", 0, CHUNKED, 0,
     {{0, "4\r\nabcd\r\n0\r\n\r\n"}}, true, 5, 4, "4\r\nabcd\r\n0\r\n\r\n", ""},
    {"chunked, the source ends inside a chunk", 1, CHUNKED, 0, {{0, "5\r\nhel"}}, true, 5, -1,
     "5\r\nhel", ""},
    {"chunked, silence before the last chunk", 1, CHUNKED, 0, {{0, "5\r\nhello\r\n"}}, false, 1,
     -1, "5\r\nhello\r\n", ""},
};
// clang-format on

TEST(Relay, BodiesAreRelayedWholeOrFail)
{
    for (const TransferCase &c : transfer_cases) {
        SCOPED_TRACE(c.what);
        Link link(c.timeout_secs);
        CONNECTION_T *conn = link.conn;
        // peer_of with true gives the peer that feeds the source side, and with false the peer
        // behind the destination, as their use here shows.
        link.peers.emplace_back(play, link.peer_of(c.direction, true), c.sent, c.ends);
        std::future<std::string> out = Link::collect(link.peer_of(c.direction, false));

        // In the chunked case with extensions and a trailer, the return is 8, the body bytes 5 +
        // 3, and the output is re-framed without either.
        int64_t rc = c.framing == CHUNKED ? net_transfer_chunked(conn, c.direction)
                                          : net_transfer(conn, c.direction, c.count);
        Socket *src = c.direction == 1 ? conn->server : conn->client;
        Socket *dst = c.direction == 1 ? conn->client : conn->server;
        // The destination is ended before out.get(), so the collecting peer's read can reach its
        // end.
        Link::end(dst);
        EXPECT_EQ(rc, c.want_rc);
        EXPECT_EQ(out.get(), c.want_out);
        // A failed relay marks the link failed and clears keep-alive on both sides; a successful
        // one keeps both at 1.
        if (c.want_rc == RELAY_FAILED) {
            EXPECT_TRUE(link.failed());
            EXPECT_EQ(conn->keepalive_client, 0);
            EXPECT_EQ(conn->keepalive_server, 0);
        } else {
            EXPECT_FALSE(link.failed());
            EXPECT_EQ(conn->keepalive_client, 1);
            EXPECT_EQ(conn->keepalive_server, 1);
            // Only a source that ended its stream is drained, so leftover stops at that end.
            if (c.ends) {
                EXPECT_EQ(leftover(src), c.want_left);
            }
        }
    }
}

/* Chunk framing that is not exactly right fails the transfer, relayed or read. */
TEST(Relay, MalformedChunkFramingFails)
{
    // clang-format off
    const struct {
        const char *what;
        std::string body;
    } cases[] = {
        {"size that is not hex", "g\r\nxx\r\n0\r\n\r\n"},
        {"empty size line", "\r\nhello\r\n0\r\n\r\n"},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n"},
        {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
        {"NUL in the size line", std::string("5\0\r\nhello\r\n0\r\n\r\n", 16)},
        {"size over 63 bits", "10000000000000000\r\nhello\r\n0\r\n\r\n"},
        {"size line over the length limit", std::string(1100, '0') + "5\r\nhello\r\n0\r\n\r\n"},
        {"chunk longer than its size", "5\r\nhelloX\r\n0\r\n\r\n"},
        {"chunk ended by a lone CR", "5\r\nhello\r\r\n0\r\n\r\n"},
        {"chunk followed by a byte, then a line feed", "5\r\nhelloX\n0\r\n\r\n"},
        {"trailer line without a colon", "5\r\nhello\r\n0\r\nno colon here\r\n\r\n"},
        {"trailer line with a control byte", "0\r\nX-A: b\x01\r\n\r\n"},
        {"trailer not ended", "5\r\nhello\r\n0\r\nX-A: b\r\n"},
        {"no last chunk", "5\r\nhello\r\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Each bad body is tried both relayed and collected into a Filebuf, and both must fail.
        for (bool collect : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (collect ? " (collected)" : " (relayed)"));
            Link link(2);
            link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, c.body}}, true);
            std::future<std::string> out = Link::collect(link.client_peer);
            Filebuf fb;
            // -7 is a sentinel: a failed collect must set the remaining chunk count to 0.
            int64_t left = -7;
            int64_t rc = collect ? net_filebuf_read_chunked(&fb, link.conn, 1, 0, &left)
                                 : net_transfer_chunked(link.conn, 1);
            Link::end(link.conn->client);
            // Waited for only so the peer thread finishes; what the client got is not checked.
            out.get();
            EXPECT_EQ(rc, RELAY_FAILED);
            EXPECT_TRUE(link.failed());
            EXPECT_EQ(link.conn->keepalive_server, 0);
            if (collect) {
                EXPECT_EQ(left, 0);
            }
        }
    }
}

/* 20 MB bodies arrive with the same bytes, relayed and collected. */
TEST(Relay, LargeBodiesKeepEveryByte)
{
    const std::string body = pattern(20 * 1024 * 1024, 7);
    const std::string want = digest(body);
    // Chunk sizes from 1 byte to 1 MB, cycling, so chunk boundaries fall at many offsets within
    // reads.
    const std::string body_chunked = chunked(body, {1, 8192, 100000, 3, 65536, 1000000, 4095});
    // clang-format off
    const struct {
        const char *what;
        // A reference into body or body_chunked, both declared above and alive for the whole loop.
        const std::string &sent;
        int kind; /* 0 relay declared, 1 relay until end, 2 relay chunked,
                   * 3 collect until end, 4 collect chunked */
    } cases[] = {
        {"relayed, declared length", body, 0},
        {"relayed, until the end", body, 1},
        {"relayed, chunked and framed anew", body_chunked, 2},
        {"collected, until the end", body, 3},
        {"collected, chunked", body_chunked, 4},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(10);
        link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, c.sent}}, true);
        std::future<std::string> out = Link::collect(link.client_peer);
        Filebuf fb;
        int64_t rc;
        switch (c.kind) {
        case 0:
            rc = net_transfer(link.conn, 1, static_cast<int64_t>(body.size()));
            break;
        case 1:
            rc = net_transfer(link.conn, 1, -1);
            break;
        case 2:
            rc = net_transfer_chunked(link.conn, 1);
            break;
        case 3:
            rc = net_filebuf_read(&fb, link.conn, 1, -1);
            break;
        default:
            rc = net_filebuf_read_chunked(&fb, link.conn, 1, 0, nullptr);
            break;
        }
        Link::end(link.conn->client);
        std::string got = out.get();
        EXPECT_EQ(rc, static_cast<int64_t>(body.size()));
        EXPECT_FALSE(link.failed());
        // Collected bodies never reach the client; the bytes are in fb instead.
        if (c.kind >= 3) {
            EXPECT_EQ(got, "");
            // fb.data is guarded against null before it is read.
            got.assign(fb.data != nullptr ? fb.data : "", fb.size);
        } else if (c.kind == 2) {
            // The relay re-frames chunks, so its output is decoded before the digest is compared.
            std::string framed = got;
            ASSERT_TRUE(dechunk(framed, got));
        }
        // Sizes are compared first, so a short body fails with a readable difference.
        EXPECT_EQ(got.size(), body.size());
        EXPECT_EQ(digest(got), want);
    }
}

/*================================================== reading into a Filebuf ===*/

TEST(Relay, FilebufReadCollectsBodies)
{
    // clang-format off
    const struct {
        const char *what;
        bool is_chunked;
        int64_t count;
        std::string sent;
        bool ends;
        int64_t want_rc;
        std::string want_fb;
    } cases[] = {
        {"declared", false, 5, "helloNEXT", true, 5, "hello"},
        {"until the end", false, -1, "hello world", true, 11, "hello world"},
        {"declared, cut short", false, 9, "hello", true, RELAY_FAILED, "hello"},
        {"until the end, silent", false, -1, "hello", false, RELAY_FAILED, "hello"},
        {"chunked, without framing", true, 0, "3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n", true, 5, "abcde"},
        {"chunked, silent inside a chunk", true, 0, "3\r\nab", false, RELAY_FAILED, "ab"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(1);
        link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, c.sent}}, c.ends);
        Filebuf fb;
        // The buffer starts with "old:", which shows that reads append to what it holds.
        fb.Add("old:", 4);
        int64_t rc = c.is_chunked ? net_filebuf_read_chunked(&fb, link.conn, 1, 0, nullptr)
                                  : net_filebuf_read(&fb, link.conn, 1, c.count);
        EXPECT_EQ(rc, c.want_rc);
        EXPECT_EQ(std::string(fb.data, fb.size), "old:" + c.want_fb);
        // The link counts as failed exactly in the cases expected to fail. For example, "declared,
        // cut short" keeps the 5 bytes it got and still fails.
        EXPECT_EQ(link.failed(), c.want_rc == RELAY_FAILED);
    }
}

/* A body larger than the caller's maximum stops there; the rest, relayed
 * afterwards, completes it byte for byte. */
TEST(Relay, FilebufReadStopsAtItsMaximum)
{
    const std::string body = pattern(100000, 3);
    // clang-format off
    const struct {
        const char *what;
        int kind; /* 0 declared, 1 until the end, 2 chunked */
        // With 7000-byte chunks, 30000 stops 2000 bytes into the fifth chunk, leaving 5000 of it.
        // 98000 is exactly 14 chunks, yet the call still returns RELAY_FULL because more chunks
        // follow.
        size_t max;
        int64_t want_rc;
    } cases[] = {
        {"declared, over the maximum", 0, 30000, RELAY_FULL},
        {"until the end, over the maximum", 1, 65536, RELAY_FULL},
        {"chunked, maximum inside a chunk", 2, 30000, RELAY_FULL},
        {"chunked, maximum at a chunk's end", 2, 98000, RELAY_FULL},
        {"declared, exactly the maximum", 0, 100000, 100000},
        {"chunked, under the maximum", 2, 200000, 100000},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(5);
        std::string sent = c.kind == 2 ? chunked(body, {7000}) : body;
        link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, sent}}, true);
        std::future<std::string> out = Link::collect(link.client_peer);
        Filebuf fb;
        // Set by the collect to the unread bytes of the current chunk, and handed to the relay
        // that finishes the body.
        int64_t chunk_left = -1;
        int64_t rc = c.kind == 2 ? net_filebuf_read_chunked(&fb, link.conn, 1, c.max, &chunk_left)
                                 : net_filebuf_read(&fb, link.conn, 1,
                                                    c.kind == 0 ? int64_t(body.size()) : -1, c.max);
        EXPECT_EQ(rc, c.want_rc);
        std::string held(fb.data, fb.size);
        std::string rest;
        if (rc == RELAY_FULL) {
            // A full buffer holds exactly the maximum, no more.
            EXPECT_EQ(fb.size, c.max);
            if (c.kind == 2) {
                EXPECT_GT(chunk_left, 0);
                // The rest is relayed starting inside the chunk the collect stopped in, so the
                // count left in that chunk is passed along; the output is re-framed.
                EXPECT_GT(net_transfer_chunked(link.conn, 1, chunk_left), 0);
            } else {
                // Declared: the bytes not yet collected, e.g. 100000 - 30000 = 70000. Until the
                // end: -1 again. Both must return the bytes still to come.
                int64_t count = c.kind == 0 ? int64_t(body.size() - fb.size) : -1;
                EXPECT_EQ(net_transfer(link.conn, 1, count), int64_t(body.size() - fb.size));
            }
        }
        Link::end(link.conn->client);
        rest = out.get();
        if (c.kind == 2 && rc == RELAY_FULL) {
            std::string framed = rest;
            ASSERT_TRUE(dechunk(framed, rest));
        }
        EXPECT_FALSE(link.failed());
        EXPECT_EQ(held.size() + rest.size(), body.size());
        // The collected part followed by the relayed part must be the body, byte for byte.
        EXPECT_TRUE(held + rest == body);
    }
}

/*================================================ the other side of a relay ===*/

TEST(Relay, ClientThatIsGoneGetsNothing)
{
    Link link;
    // With the client marked gone beforehand, the relay still reads the server's 11 bytes and the
    // senders report 4 bytes each, yet the client receives nothing and nothing counts as failed.
    link.conn->flags |= CONN_FL_CLIENT_GONE;
    link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, "hello world"}}, true);
    std::future<std::string> out = Link::collect(link.client_peer);
    EXPECT_EQ(net_transfer(link.conn, 1, 11), 11);
    Filebuf fb;
    fb.Add("page", 4);
    EXPECT_EQ(net_filebuf_send(&fb, link.conn, RELAY_TO_CLIENT), 4);
    EXPECT_EQ(net_filebuf_send_chunked(&fb, link.conn, RELAY_TO_CLIENT), 4);
    Link::end(link.conn->client);
    EXPECT_EQ(out.get(), "");
    EXPECT_FALSE(link.failed());
}

TEST(Relay, ClientLeavingMidwayFailsTheTransfer)
{
    // 8 MB, far more than the 100000 bytes the client reads before it closes.
    const std::string body = pattern(8 * 1024 * 1024);
    Link link(5);
    link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, body}}, true);
    int client = link.client_peer;
    // The thread closes this descriptor, so the Link is left without it.
    link.client_peer = -1;
    std::thread leaver([client] {
        read_all(client, 100000);
        close(client);
    });
    int64_t rc = net_transfer(link.conn, 1, static_cast<int64_t>(body.size()));
    leaver.join();
    EXPECT_EQ(rc, RELAY_FAILED);
    EXPECT_TRUE(link.failed());
    EXPECT_EQ(link.conn->client->closed, 1);
    // The failure is logged under the client's address in the global log_buffer.
    EXPECT_GE(test_util::log_buffer_count(log_buffer, "[IP: 127.0.0.1] transfer failed"), 1);
}

/* What the client sends while a response is relayed (its next request) is
 * kept for later, whether the response is relayed or collected. */
TEST(Relay, ClientBytesDuringAResponseAreKept)
{
    for (bool collect : {false, true}) {
        SCOPED_TRACE(collect ? "collected" : "relayed");
        Link link;
        const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
        link.peers.emplace_back(play, link.server_peer,
                                std::vector<Piece>{{0, "part one "}, {300, "part two"}}, true);
        // The client's next request is written before the response is relayed, so it is waiting on
        // the client socket throughout.
        test_peer::write_all(link.client_peer, next);
        std::future<std::string> out = Link::collect(link.client_peer);
        Filebuf fb;
        int64_t rc =
            collect ? net_filebuf_read(&fb, link.conn, 1, -1) : net_transfer(link.conn, 1, -1);
        // 17 is "part one " (9 bytes) plus "part two" (8 bytes). The client's bytes are not
        // counted.
        EXPECT_EQ(rc, 17);
        char buf[256];
        // The next request is still readable from the proxy's client socket, intact.
        int64_t n = link.conn->client->Read(buf, sizeof(buf), 1);
        EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), next);
        Link::end(link.conn->client);
        EXPECT_EQ(out.get(), collect ? "" : "part one part two");
        EXPECT_FALSE(link.failed());
    }
}

/* A receiver with small socket buffers that starts reading late: the body
 * (larger than those buffers, smaller than RELAY_PENDING_MAX) is read whole
 * while the receiver sleeps, so most of it still waits in the proxy's
 * pending buffer when the source ends; it arrives whole all the same, from
 * the relays, the sender and the tunnel. */
TEST(Relay, SlowReceiverGetsEveryByte)
{
    const std::string body = pattern(200000, 9);
    const std::string body_chunked = chunked(body, {5000, 70000});
    // clang-format off
    const struct {
        const char *what;
        int kind; /* 0 relay declared, 1 relay until end, 2 relay chunked, 3 send, 4 tunnel */
    } cases[] = {
        {"relayed, declared length", 0},
        {"relayed, until the end", 1},
        {"relayed, chunked", 2},
        {"sent from a Filebuf", 3},
        {"through the tunnel", 4},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(10);
        // 16384-byte buffers on both ends of the client connection, far below the 200000-byte
        // body.
        int small = 16384;
        setsockopt(link.conn->client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(link.client_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        // The Filebuf sender has no server; the body comes from fb.
        if (c.kind != 3)
            link.peers.emplace_back(play, link.server_peer,
                                    std::vector<Piece>{{0, c.kind == 2 ? body_chunked : body}},
                                    true);
        int client = link.client_peer;
        // The receiver sleeps a second before reading, so the source finishes first.
        std::future<std::string> out = std::async(std::launch::async, [client] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            return read_all(client);
        });
        Filebuf fb;
        // Filled in every case but read only by the Filebuf sender.
        fb.Add(body.data(), body.size());
        int64_t rc = c.kind == 0   ? net_transfer(link.conn, 1, int64_t(body.size()))
                     : c.kind == 1 ? net_transfer(link.conn, 1, -1)
                     : c.kind == 2 ? net_transfer_chunked(link.conn, 1)
                     : c.kind == 3 ? net_filebuf_send(&fb, link.conn, RELAY_TO_CLIENT)
                                   : net_proxy(link.conn, -1);
        Link::end(link.conn->client);
        std::string got = out.get();
        if (c.kind == 2) {
            std::string framed = got;
            ASSERT_TRUE(dechunk(framed, got));
        }
        EXPECT_EQ(rc, int64_t(body.size()));
        EXPECT_FALSE(link.failed());
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
    }
}

/* Records the largest pending buffer of the socket it observes. */
struct PendingWatch {
    Socket *sock;
    size_t max = 0;
    // Write callback on the watched socket. It ignores its other arguments, records the largest
    // wlen it sees and returns 0.
    static int observe(void *arg, int64_t, const char *)
    {
        PendingWatch *w = static_cast<PendingWatch *>(arg);
        w->max = std::max(w->max, w->sock->wlen);
        return 0;
    }
};

/* Towards a receiver that does not read for a while, the relay and the
 * tunnel stop reading their source instead of queueing the whole body. */
TEST(Relay, PendingBytesStayBounded)
{
    const std::string body = pattern(24 * 1024 * 1024, 13);
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "relay");
        Link link(10);
        // Watches the proxy's client socket, the side that cannot drain while the receiver sleeps.
        PendingWatch watch{link.conn->client};
        link.conn->client->CallBackAdd(PendingWatch::observe, &watch, SOCKET_EV_WRITE);
        link.peers.emplace_back(play, link.server_peer, std::vector<Piece>{{0, body}}, true);
        int client = link.client_peer;
        std::future<std::string> out = std::async(std::launch::async, [client] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            return read_all(client);
        });
        int64_t rc = tunnel ? net_proxy(link.conn, -1) : net_transfer(link.conn, 1, -1);
        Link::end(link.conn->client);
        EXPECT_EQ(rc, int64_t(body.size()));
        EXPECT_EQ(digest(out.get()), digest(body));
        // A non-zero maximum shows the callback ran while bytes were pending.
        EXPECT_GT(watch.max, 0u);
        // Pending bytes may exceed RELAY_PENDING_MAX by at most one block, far below the 24 MB
        // body.
        EXPECT_LE(watch.max, RELAY_PENDING_MAX + size_t(settings.sockets.block_size));
    }
}

/*=============================================================== senders ===*/

TEST(Relay, SendersFrameTheBuffer)
{
    const std::string body = pattern(20000, 5);
    // With 8192-byte blocks the 20000 bytes go out as 0x2000, 0x2000 and 0xe20 (3616) bytes, with
    // sizes in lower-case hex.
    const std::string chunks = "2000\r\n" + body.substr(0, 8192) + "\r\n2000\r\n" +
                               body.substr(8192, 8192) + "\r\ne20\r\n" + body.substr(16384) +
                               "\r\n";
    // clang-format off
    const struct {
        const char *what;
        // Kind 2 writes the chunks but not the zero chunk, so more can follow; given nothing, it
        // writes nothing at all.
        int kind; /* 0 plain, 1 chunked, 2 chunked without the last chunk */
        std::string data;
        int direction;
        std::string want;
    } cases[] = {
        {"plain, to the client", 0, body, RELAY_TO_CLIENT, body},
        {"plain, to the server", 0, "a=1", RELAY_TO_SERVER, "a=1"},
        {"plain, empty", 0, "", RELAY_TO_CLIENT, ""},
        {"chunked in BLOCKSIZE pieces", 1, body, RELAY_TO_CLIENT, chunks + "0\r\n\r\n"},
        {"chunked, more to follow", 2, body, RELAY_TO_CLIENT, chunks},
        {"chunked, empty", 1, "", RELAY_TO_CLIENT, "0\r\n\r\n"},
        {"chunked, empty, more to follow: no zero chunk", 2, "", RELAY_TO_CLIENT, ""},
        {"chunked, to the server", 1, "xyz", RELAY_TO_SERVER, "3\r\nxyz\r\n0\r\n\r\n"},
    };
    // clang-format on
    ASSERT_EQ(settings.sockets.block_size, 8192);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        bool to_server = c.direction == RELAY_TO_SERVER;
        std::future<std::string> out =
            Link::collect(to_server ? link.server_peer : link.client_peer);
        Filebuf fb;
        fb.Add(c.data.data(), c.data.size());
        int64_t rc = c.kind == 0   ? net_filebuf_send(&fb, link.conn, c.direction)
                     : c.kind == 1 ? net_filebuf_send_chunked(&fb, link.conn, c.direction)
                                   : net_filebuf_send_chunked_p(&fb, link.conn, c.direction);
        EXPECT_EQ(rc, static_cast<int64_t>(c.data.size()));
        // The side written to is ended, so its collector can finish.
        Link::end(to_server ? link.conn->server : link.conn->client);
        EXPECT_TRUE(out.get() == c.want);
    }
}

TEST(Relay, SendToAClientThatLeftFails)
{
    Link link(2);
    close(link.client_peer);
    link.client_peer = -1;
    Filebuf fb;
    // 4 MB is meant to exceed what loopback buffers absorb, so the send meets the closed peer.
    std::string body = pattern(4 * 1024 * 1024);
    fb.Add(body.data(), body.size());
    // A failed send returns -1, marks the client gone, clears keep-alive and closes the socket.
    EXPECT_EQ(net_filebuf_send(&fb, link.conn, RELAY_TO_CLIENT), -1);
    EXPECT_NE(link.conn->flags & CONN_FL_CLIENT_GONE, 0u);
    EXPECT_EQ(link.conn->keepalive_client, 0);
    EXPECT_EQ(link.conn->client->closed, 1);
    /* Once gone, later sends are skipped. */
    EXPECT_EQ(net_filebuf_send(&fb, link.conn, RELAY_TO_CLIENT), int64_t(body.size()));
}

/* Answers held in their clients' pending bytes and sent together settle
 * each on its own: the clients that read have theirs at once, and one that
 * reads nothing is let go at its time-out without holding the others back.
 * Pushed without the wait, that one keeps its bytes for a later flush. */
TEST(Relay, ClientsSentTogetherSettleEachOnTheirOwn)
{
    // Clients 0 and 2 get 4096 bytes; client 1 gets 2 MB, more than its 4096-byte buffers and the
    // pending buffer can pass on while it reads nothing.
    const std::string small = pattern(4096, 21);
    const std::string large = pattern(2 * 1024 * 1024, 22);
    for (bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "flushed" : "pushed");
        std::vector<std::unique_ptr<Link>> links;
        std::vector<CONNECTION_T *> conns;
        for (int i = 0; i < 3; i++) {
            links.push_back(std::make_unique<Link>(1, false));
            conns.push_back(links.back()->conn);
        }
        /* The middle client reads nothing and gets more than every buffer
         * between it and us holds. */
        int tiny = 4096;
        setsockopt(conns[1]->client->fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny));
        setsockopt(links[1]->client_peer, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
        for (int i = 0; i < 3; i++) {
            const std::string &answer = i == 1 ? large : small;
            // Frozen, each socket keeps the whole answer pending, as the assertion shows, until
            // flush or push sends it.
            conns[i]->client->Freeze(true);
            conns[i]->client->Write(answer.data(), answer.size());
            ASSERT_EQ(conns[i]->client->wlen, answer.size());
        }
        auto started = std::chrono::steady_clock::now();
        std::vector<int> result(3, -1);
        std::vector<double> after_secs(3, -1);
        // Records 1 when the client took its answer, 0 when it did not, with the seconds since
        // start; -1 means the callback never came for that client.
        auto settled = [&](size_t i, bool is_taken) {
            result[i] = is_taken ? 1 : 0;
            after_secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                          started)
                                .count();
        };
        if (waits)
            net_clients_flush(conns.data(), conns.size(), settled);
        else
            net_clients_push(conns.data(), conns.size(), settled);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                          .count();
        // The reading clients settle within half a second, before the stalled one's 1-second
        // time-out.
        for (int i : {0, 2}) {
            EXPECT_EQ(result[i], 1) << "client " << i;
            EXPECT_LT(after_secs[i], 0.5) << "client " << i << " waited for the stalled one";
            EXPECT_EQ(read_all(links[i]->client_peer, small.size()), small);
        }
        // Flushed: the stalled client is let go after about its 1-second time-out, marked gone,
        // its pending bytes dropped, and the wait logged.
        if (waits) {
            EXPECT_EQ(result[1], 0);
            EXPECT_GE(after_secs[1], 0.9) << "let go before its time-out";
            EXPECT_NE(conns[1]->flags & CONN_FL_CLIENT_GONE, 0u);
            EXPECT_EQ(conns[1]->client->wlen, 0u) << "its bytes are dropped";
            EXPECT_GE(test_util::log_buffer_count(log_buffer, "not taken in 1 seconds"), 1);
        } else {
            EXPECT_EQ(result[1], -1) << "settled without the wait";
            EXPECT_LT(took, 0.5);
            EXPECT_GT(conns[1]->client->wlen, 0u) << "its bytes are kept";
            EXPECT_EQ(conns[1]->flags & CONN_FL_CLIENT_GONE, 0u);
            // Dropped here, so the Link is torn down without pending bytes.
            conns[1]->client->Clear(SOCKET_WBUF);
        }
    }
}

/*================================================================ tunnel ===*/

/* A peer of the tunnel: sends <out> while receiving everything; when
 * <expect_in> bytes have come it ends its stream (when <ends>), else it ends
 * it once the other side's end reached it. Returns what it received. */
std::string
tunnel_peer(int fd, std::string out, size_t expect_in, bool ends)
{
    // Writes on its own thread while this one reads, so both directions flow and neither side
    // blocks on a full buffer. out is captured by reference, so the writer is joined before
    // returning.
    std::thread writer([fd, &out] { test_peer::write_all(fd, out); });
    std::string in = read_all(fd, expect_in);
    writer.join();
    // An ending peer half-closes once its expected bytes came, then reads whatever else arrives. A
    // peer that does not end half-closes only after the other side's end reached it.
    if (ends)
        shutdown(fd, SHUT_WR);
    in += read_all(fd);
    if (!ends)
        shutdown(fd, SHUT_WR);
    return in;
}

/* A peer that answers only once the other side ended its stream: it reads
 * everything, then sends <answer> and ends its own. Returns what it read. */
std::string
tunnel_answering_peer(int fd, std::string answer)
{
    // Sends its answer only after the other side's end arrived.
    std::string in = read_all(fd);
    test_peer::write_all(fd, answer);
    shutdown(fd, SHUT_WR);
    return in;
}

TEST(Relay, TunnelRelaysBothWaysUntilOneSideEnds)
{
    const std::string up = pattern(2 * 1024 * 1024, 11);
    const std::string down = pattern(3 * 1024 * 1024, 12);
    // clang-format off
    const struct {
        const char *what;
        std::string client_sends, server_sends;
        bool client_ends; /* else the server ends */
        // -1 is no limit. With 10, the server expects just 10 bytes and neither peer ends its
        // stream, so the limit alone stops the tunnel.
        int64_t limit;
        std::string want_server_got, want_client_got;
        // Bytes in both directions together, e.g. "ping" + "pong" is 8.
        int64_t want_moved;
    } cases[] = {
        {"heavy both ways, the server ends", up, down, false, -1, up, down,
         int64_t(up.size() + down.size())},
        {"the client ends", "bye", "", true, -1, "bye", "", 3},
        {"the server answers and ends", "ping", "pong", false, -1, "ping", "pong", 8},
        {"limit", std::string(100, 'x'), "", false, 10, std::string(10, 'x'), "", 10},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(5);
        bool limited = c.limit >= 0;
        std::future<std::string> client =
            std::async(std::launch::async, tunnel_peer, link.client_peer, c.client_sends,
                       c.server_sends.size(), c.client_ends);
        std::future<std::string> server = std::async(
            std::launch::async, tunnel_peer, link.server_peer, c.server_sends,
            limited ? size_t(c.limit) : c.client_sends.size(), !c.client_ends && !limited);
        // Returns only once the tunnel ends, so both peers run on their own threads.
        int64_t moved = net_proxy(link.conn, c.limit);
        Link::end(link.conn->client);
        Link::end(link.conn->server);
        EXPECT_EQ(moved, c.want_moved);
        std::string server_got = server.get();
        std::string client_got = client.get();
        EXPECT_EQ(server_got.size(), c.want_server_got.size());
        EXPECT_TRUE(server_got == c.want_server_got);
        EXPECT_EQ(client_got.size(), c.want_client_got.size());
        EXPECT_TRUE(client_got == c.want_client_got);
    }
}

/* One side ends its stream and then waits for the other's answer: the end
 * is passed on as a half-close and the answer still comes through. */
TEST(Relay, TunnelPassesAHalfCloseOn)
{
    const std::string question = pattern(300 * 1024, 13);
    const std::string answer = "read it all\n";
    for (bool client_ends_first : {true, false}) {
        SCOPED_TRACE(client_ends_first ? "the client ends first" : "the server ends first");
        Link link(5);
        // The asker half-closes after its question; the answerer replies only once that end
        // arrived through the tunnel.
        int first = client_ends_first ? link.client_peer : link.server_peer;
        int second = client_ends_first ? link.server_peer : link.client_peer;
        std::future<std::string> asker = std::async(std::launch::async, [first, &question] {
            test_peer::write_all(first, question);
            shutdown(first, SHUT_WR);
            return read_all(first);
        });
        std::future<std::string> answerer =
            std::async(std::launch::async, tunnel_answering_peer, second, answer);
        auto start = std::chrono::steady_clock::now();
        int64_t moved = net_proxy(link.conn, -1);
        // Under 4 seconds, with a 5-second time-out on the link: the half-close, not the time-out,
        // ended the tunnel.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        Link::end(link.conn->client);
        Link::end(link.conn->server);
        // The question and the answer both count in the bytes moved.
        EXPECT_EQ(moved, int64_t(question.size() + answer.size()));
        std::string asked = answerer.get();
        EXPECT_EQ(asked.size(), question.size());
        EXPECT_TRUE(asked == question);
        EXPECT_EQ(asker.get(), answer);
    }
}

/*================================================ bodies from a TLS server ===*/

struct Cert {
    // Owns a key and a certificate and frees both on destruction; null members are fine for these
    // OpenSSL free calls.
    EVP_PKEY *key = nullptr;
    X509 *x509 = nullptr;
    ~Cert()
    {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
};

// Builds the extension from its text form, with issuer and subject as context. It returns false if
// the extension cannot be made or added, and frees its own copy because X509_add_ext adds a copy.
bool
add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

/* A certificate for "localhost" signed by <issuer>, or a self-signed CA. */
bool
make_cert(Cert &out, const Cert *issuer)
{
    // An EC key on curve P-256.
    out.key = EVP_EC_gen("P-256");
    out.x509 = X509_new();
    X509 *x = out.x509;
    // 2 selects X.509 version 3, which extensions need.
    X509_set_version(x, 2);
    // Serial 1 for the CA, 2 for the server certificate.
    ASN1_INTEGER_set(X509_get_serialNumber(x), issuer != nullptr ? 2 : 1);
    // Valid from an hour ago until a day ahead, so small clock differences do not matter.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, out.key);
    const char *cn = issuer != nullptr ? "localhost" : "Relay Test CA";
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // The CA is its own issuer; the server certificate names the CA as issuer.
    X509 *signer = issuer != nullptr ? issuer->x509 : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    // The CA gets basic constraints CA:TRUE and key usage for signing certificates. The leaf gets
    // CA:FALSE, the name "localhost" and an authority key identifier taken from the CA's subject
    // key identifier.
    bool ok = add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr)
        ok = ok && add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    else
        ok = ok && add_ext(x, signer, NID_basic_constraints, "CA:FALSE") &&
             add_ext(x, signer, NID_subject_alt_name, "DNS:localhost") &&
             add_ext(x, signer, NID_authority_key_identifier, "keyid");
    // Signed with the issuer's key, or with its own key for the CA.
    return ok && X509_sign(x, issuer != nullptr ? issuer->key : out.key, EVP_sha256()) > 0;
}

// One CA and one server certificate are made for the whole suite and shared by every test through
// static pointers.
class RelayTls : public ::testing::Test
{
  protected:
    static test_util::TempDir *dir;
    static Cert *ca, *server;

    static void SetUpTestSuite()
    {
        SSL_thread_setup();
        dir = new test_util::TempDir;
        ca = new Cert;
        server = new Cert;
        ASSERT_TRUE(dir->make());
        ASSERT_TRUE(make_cert(*ca, nullptr));
        ASSERT_TRUE(make_cert(*server, ca));
        FILE *out = fopen(dir->file("ca.pem").c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, ca->x509);
        fclose(out);
        // The environment is set before ssl_client_ctx_reload, so the reloaded client context
        // picks up the test CA from OpenSSL's default paths.
        setenv("SSL_CERT_FILE", dir->file("ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", dir->path().c_str(), 1);
        ssl_client_ctx_reload();
    }
    static void TearDownTestSuite()
    {
        SSL_thread_cleanup();
        delete server;
        delete ca;
        delete dir;
    }
};

// Definitions of the suite's static pointers, set in SetUpTestSuite.
test_util::TempDir *RelayTls::dir;
Cert *RelayTls::ca;
Cert *RelayTls::server;

/* Writes <pieces> as separate TLS records, with a pause before some, then
 * closes the session. */
void
tls_serve(int fd, const Cert *cert, std::vector<Piece> pieces)
{
    // A new server context for each session, using the given certificate and key.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert->x509);
    SSL_CTX_use_PrivateKey(ctx, cert->key);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        // Each piece goes out in its own SSL_write. The largest size here is 16384, so each write
        // makes one record.
        for (const Piece &p : pieces) {
            if (p.pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
            // Stops writing once the session fails.
            if (SSL_write(ssl, p.bytes.data(), int(p.bytes.size())) <= 0)
                break;
        }
        // Sends the TLS close before the TCP half-close.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    shutdown(fd, SHUT_WR);
}

/* <data> cut into records of the sizes in <sizes>, cycling. */
std::vector<Piece>
records(const std::string &data, const std::vector<size_t> &sizes)
{
    std::vector<Piece> out;
    size_t off = 0;
    for (size_t i = 0; off < data.size(); i++) {
        size_t n = std::min(sizes[i % sizes.size()], data.size() - off);
        // Pauses 20 ms before every 97th record, starting with index 50.
        out.push_back({i % 97 == 50 ? 20 : 0, data.substr(off, n)});
        off += n;
    }
    return out;
}

TEST_F(RelayTls, BodiesInSmallRecordsArriveWhole)
{
    const std::string body = pattern(300000, 21);
    // Records as small as one byte, so a single read can end inside a chunk line or a CRLF.
    const std::vector<size_t> sizes = {1, 2, 5, 700, 3, 16384, 1, 9000};
    // clang-format off
    const struct {
        const char *what;
        int kind; /* 0 declared, 1 until the end, 2 chunked relay, 3 chunked collect */
    } cases[] = {
        {"declared length", 0},
        {"until the end", 1},
        {"chunked, relayed", 2},
        {"chunked, collected", 3},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(5);
        std::string sent = c.kind >= 2 ? chunked(body, {1, 4000, 10, 20000}) : body;
        // The TLS peer starts before Encrypt, because the handshake needs the server running.
        link.peers.emplace_back(tls_serve, link.server_peer, server, records(sent, sizes));
        // The proxy's server side becomes a TLS client for "localhost", the name in the server
        // certificate.
        ASSERT_TRUE(link.conn->server->Encrypt(SOCKET_TLS_CLIENT, "localhost", 5));
        std::future<std::string> out = Link::collect(link.client_peer);
        Filebuf fb;
        int64_t rc = c.kind == 0   ? net_transfer(link.conn, 1, int64_t(body.size()))
                     : c.kind == 1 ? net_transfer(link.conn, 1, -1)
                     : c.kind == 2 ? net_transfer_chunked(link.conn, 1)
                                   : net_filebuf_read_chunked(&fb, link.conn, 1, 0, nullptr);
        Link::end(link.conn->client);
        std::string got = out.get();
        EXPECT_EQ(rc, int64_t(body.size()));
        EXPECT_FALSE(link.failed());
        if (c.kind == 2) {
            std::string framed = got;
            ASSERT_TRUE(dechunk(framed, got));
        } else if (c.kind == 3) {
            got.assign(fb.data, fb.size);
        }
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
    }
}

} // namespace
