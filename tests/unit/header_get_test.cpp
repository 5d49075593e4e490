/*
 * header_get_test.cpp - reading a header block from a connection: whole,
 * split and pipelined blocks, what follows a block, the size limits, the
 * time-out and the deadline of a block that has begun, a peer that leaves,
 * and the other socket of the connection (an idle upstream connection, a
 * client that hangs up or just ends its input).
 */
#include "header_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "socket.h"
#include "test_peer.h"

namespace
{

LOGBUFFER *const test_log = [] {
    signal(SIGPIPE, SIG_IGN);
    log_buffer = logbuffer_new(1000);
    return log_buffer;
}();

void
peer_send(int peer, const std::string &text)
{
    ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

/* A connection whose client end is ours; <client_peer> is the client. */
struct Fixture {
    CONNECTION_T *conn = connection_new();
    int client_peer = -1;
    int server_peer = -1;

    Fixture()
    {
        int mine;
        test_peer::loopback_pair(&mine, &client_peer);
        conn->client = new Socket(mine);
        conn->ip = "127.0.0.1";
    }
    /* Adds a server socket; <server_peer> is the server. */
    void with_server()
    {
        int mine;
        test_peer::loopback_pair(&mine, &server_peer);
        conn->server = new Socket(mine);
    }
    ~Fixture()
    {
        net_close(conn);
        if (client_peer >= 0)
            close(client_peer);
        if (server_peer >= 0)
            close(server_peer);
    }
};

/* Header lines of about <bytes> bytes in all, none of them too long. */
std::string
filler_lines(size_t bytes)
{
    std::string lines;
    while (lines.size() <= bytes)
        lines += "X-Filler: " + std::string(88, 'f') + "\r\n";
    return lines;
}

struct BlockCase {
    const char *what;
    std::string sent;
    int want_rc;
    std::string want_text; /* for a complete block */
};

TEST(HeaderGet, BlocksAndLimits)
{
    const BlockCase cases[] = {
        {"whole", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HEADER_BLOCK_COMPLETE,
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HEADER_BLOCK_COMPLETE,
         "GET / HTTP/1.1\r\n\r\n"},
        {"bare line feeds", "GET / HTTP/1.0\nHost: a\n\n", HEADER_BLOCK_COMPLETE,
         "GET / HTTP/1.0\nHost: a\n\n"},
        {"NUL byte", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), HEADER_ERR_INVALID, ""},
        {"request line too long", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n",
         HEADER_ERR_URI_TOO_LONG, ""},
        {"block too large", "GET / HTTP/1.1\r\n" + filler_lines(HEADER_BLOCK_MAX),
         HEADER_ERR_TOO_LARGE, ""},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        std::thread sender([&] { peer_send(f.client_peer, c.sent); });
        char *text = nullptr;
        size_t len = 0;
        EXPECT_EQ(header_get_block(f.conn, 0, 5, &text, &len), c.want_rc);
        sender.join();
        if (c.want_rc == HEADER_BLOCK_COMPLETE) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text, len), c.want_text);
            EXPECT_EQ(strlen(text), len);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        xfree(&text);
    }
}

/* The thread keeps its work area from block to block: a short block that
 * comes in two pieces after a long one must be read from its own bytes only,
 * never completed by what the long one left in the area. */
TEST(HeaderGet, ShortBlockAfterALongOneIsItsOwnBytesOnly)
{
    const std::string first = "GET /long HTTP/1.1\r\n" + filler_lines(20000) + "\r\n";
    const std::string second = "GET /b HTTP/1.1\r\nX-Filler: f";
    Fixture f;
    peer_send(f.client_peer, first + second);
    char *text = header_get(f.conn, 0, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), first);
    xfree(&text);

    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer_send(f.client_peer, "\r\n\r\n");
    });
    text = header_get(f.conn, 0, 5);
    rest.join();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), second + "\r\n\r\n");
    xfree(&text);
}

TEST(HeaderGet, PipelinedBlocksAndBodiesStayForTheNextReader)
{
    Fixture f;
    peer_send(f.client_peer, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                             "GET /next HTTP/1.1\r\n\r\n");
    char *text = header_get(f.conn, 0, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    xfree(&text);
    char body[5] = "";
    EXPECT_EQ(f.conn->client->Read(body, 4, 1), 4);
    EXPECT_STREQ(body, "body");

    /* The next block is held already: it must come without waiting for the
     * kernel. Should it wait, the watchdog's end of stream releases it. */
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 40 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done)
            shutdown(f.client_peer, SHUT_WR);
    });
    auto start = std::chrono::steady_clock::now();
    text = header_get(f.conn, 0, 5);
    done = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "GET /next HTTP/1.1\r\n\r\n");
    xfree(&text);
}

TEST(HeaderGet, BlockInPiecesWithinItsDeadline)
{
    Fixture f;
    /* The first piece after half the 1 s time-out, the last 0.6 s after
     * it: 1.1 s in all, the wait for the first byte not counted. */
    std::thread sender([&] {
        const char *pieces[] = {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n"};
        int pause_ms = 500;
        for (const char *piece : pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            peer_send(f.client_peer, piece);
            pause_ms = 300;
        }
    });
    char *text = header_get(f.conn, 0, 1);
    sender.join();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    xfree(&text);
}

/* A peer that sends a byte now and then must finish within the time-out of
 * its first byte, on either side; a time-out of 0 stands for the
 * connection's time-out of that side. What came is given back. */
TEST(HeaderGet, TrickledBlockEndsAtTheDeadlineOfItsFirstByte)
{
    struct TrickleCase {
        const char *what;
        int direction;
        int timeout_secs;
        const char *text;
    } cases[] = {
        {"request, 1 s", 0, 1, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"},
        {"request, the client-side time-out", 0, 0, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"},
        {"response, 1 s", 1, 1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"response, the server-side time-out", 1, -1,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const TrickleCase &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.with_server();
        f.conn->timeout = c.direction == 0 ? 1 : 30;
        f.conn->connect_timeout = c.direction == 1 ? 1 : 30;
        int peer = c.direction == 1 ? f.server_peer : f.client_peer;
        std::atomic<bool> is_done{false};
        /* The first byte goes at once, then one every 150 ms: 6 s or more. */
        auto start = std::chrono::steady_clock::now();
        std::thread sender([&] {
            for (const char *p = c.text; *p != '\0' && !is_done; p++) {
                send(peer, p, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });
        char *text = nullptr;
        size_t len = 0;
        int rc = header_get_block(f.conn, c.direction, c.timeout_secs, &text, &len);
        auto took = std::chrono::steady_clock::now() - start;
        is_done = true;
        sender.join();
        EXPECT_EQ(rc, HEADER_GET_TIMEOUT);
        EXPECT_EQ(text, nullptr);
        /* Whole milliseconds on the reader's clock: it may end a hair early. */
        EXPECT_GE(took, std::chrono::milliseconds(950));
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        Socket *sock = c.direction == 1 ? f.conn->server : f.conn->client;
        EXPECT_GT(len, 0u);
        EXPECT_EQ(sock->Buffered(), len) << "what came is back in the socket";
        xfree(&text);
    }
}

TEST(HeaderGet, TimeOutAndDeparture)
{
    {
        Fixture f;
        peer_send(f.client_peer, "GET / HTTP/1.1\r\n");
        auto start = std::chrono::steady_clock::now();
        char *text = nullptr;
        size_t len = 0;
        EXPECT_EQ(header_get_block(f.conn, 0, 1, &text, &len), HEADER_GET_TIMEOUT);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(f.conn->client->closed, 0);
    }
    {
        Fixture f;
        f.conn->keepalive_client = 1;
        peer_send(f.client_peer, "GET / HTTP/1.1\r\n");
        shutdown(f.client_peer, SHUT_WR);
        char *text = nullptr;
        size_t len = 0;
        EXPECT_EQ(header_get_block(f.conn, 0, 5, &text, &len), HEADER_GET_CLOSED);
        EXPECT_EQ(f.conn->client->closed, 1);
        EXPECT_EQ(f.conn->keepalive_client, 0);
    }
    {
        CONNECTION_T *conn = connection_new();
        EXPECT_EQ(header_get(conn, 0, 1), nullptr) << "no socket";
        EXPECT_EQ(header_get(conn, 1, 1), nullptr);
        connection_free(conn);
    }
}

TEST(HeaderGet, IdleUpstreamThatHangsUpIsDroppedWhileTheClientIsRead)
{
    Fixture f;
    f.with_server();
    close(f.server_peer);
    f.server_peer = -1;
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer_send(f.client_peer, "GET / HTTP/1.1\r\n\r\n");
    });
    char *text = header_get(f.conn, 0, 5);
    sender.join();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(f.conn->server, nullptr);
    xfree(&text);
}

TEST(HeaderGet, ResponseWaitEndsWhenTheClientHangsUp)
{
    Fixture f;
    f.with_server();
    f.conn->keepalive_client = 1;
    f.conn->keepalive_server = 1;
    /* An abortive close: the client is gone, not just done asking. */
    struct linger abort_close = {1, 0};
    setsockopt(f.client_peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    close(f.client_peer);
    f.client_peer = -1;
    auto start = std::chrono::steady_clock::now();
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(header_get_block(f.conn, 1, 10, &text, &len), HEADER_GET_CLOSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(f.conn->client->closed, 1);
    EXPECT_EQ(f.conn->keepalive_client, 0);
    EXPECT_EQ(f.conn->keepalive_server, 0);

    /* A response read while the client stays: the client's early bytes wait. */
    Fixture g;
    g.with_server();
    peer_send(g.client_peer, "GET /2 HTTP/1.1\r\n\r\n");
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer_send(g.server_peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    char *response = header_get(g.conn, 1, 5);
    server.join();
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    xfree(&response);
    char *next = header_get(g.conn, 0, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "GET /2 HTTP/1.1\r\n\r\n");
    xfree(&next);
}

} // namespace

/* A client may end its sending side once it has asked: the answer is still
 * read for it. Without a time-out the wait is then bounded by the server
 * side's, since the client can no longer show that it left. */
TEST(HeaderGet, ClientThatEndsItsInputStillGetsItsAnswer)
{
    struct EndCase {
        const char *what;
        int answer_ms; /* -1: the server stays silent */
        int timeout_secs;
        int want_rc;
    } cases[] = {
        {"the answer comes", 300, 5, HEADER_BLOCK_COMPLETE},
        {"the answer comes, no time-out", 300, -1, HEADER_BLOCK_COMPLETE},
        {"silence, no time-out: the server-side time-out", -1, -1, HEADER_GET_TIMEOUT},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.with_server();
        f.conn->connect_timeout = 1;
        f.conn->keepalive_server = 1;
        shutdown(f.client_peer, SHUT_WR);
        std::thread server([&] {
            if (c.answer_ms < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answer_ms));
            peer_send(f.server_peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        auto start = std::chrono::steady_clock::now();
        char *text = nullptr;
        size_t len = 0;
        EXPECT_EQ(header_get_block(f.conn, 1, c.timeout_secs, &text, &len), c.want_rc);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        server.join();
        EXPECT_EQ(f.conn->client->closed, 0);
        EXPECT_EQ(f.conn->client->read_ended, 1);
        EXPECT_EQ(f.conn->keepalive_server, 1);
        if (c.want_rc == HEADER_BLOCK_COMPLETE) {
            EXPECT_STREQ(text, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
        xfree(&text);
    }
}
