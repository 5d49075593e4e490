/*
 * socket_test.cpp - the buffered socket over socketpairs and loopback TCP:
 * reads and lines, push-back, time-outs, a peer that goes away, pending and
 * frozen writes, callbacks, rate groups, and TLS towards a server run by the
 * test with certificates made at test time.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "ssl.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since t0, truncated. Tests compare it with bounds to tell
// a call that waited out its time-out from one that returned at once.
int64_t
ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

/* A connected socketpair: <ours> goes into a Socket, <peer> stays raw. */
struct Pair {
    // Taken from fds[0]. The destructor never closes it, so it stays open for the Socket that each
    // test builds on it.
    int ours = -1;
    int peer = -1;
    // Both members stay -1 when socketpair fails.
    Pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~Pair()
    {
        // Only the raw end is closed here. peer_close sets peer to -1, so after it the destructor
        // skips the close and the descriptor is not closed twice.
        if (peer >= 0)
            close(peer);
    }
    void peer_send(const std::string &text) const
    {
        // MSG_NOSIGNAL keeps a send to a closed end from raising SIGPIPE. Because the ASSERT sits
        // in a void helper, a short send ends only this helper, not the calling test.
        ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    /* Everything the peer can read now, without waiting. */
    std::string peer_drain() const
    {
        std::string got;
        char piece[4096];
        ssize_t n;
        // MSG_DONTWAIT makes recv fail with EAGAIN once the queue is empty, and a closed peer
        // yields 0; either ends the loop. An empty queue gives an empty string.
        while ((n = recv(peer, piece, sizeof(piece), MSG_DONTWAIT)) > 0)
            got.append(piece, static_cast<size_t>(n));
        return got;
    }
    void peer_close()
    {
        close(peer);
        peer = -1;
    }
};

/* A listener on 127.0.0.1 with a port chosen by the kernel. */
int
listen_loopback(int &port)
{
    // The zeroed sockaddr leaves sin_port at 0, so bind lets the kernel pick the port, and
    // getsockname reads it back. The port argument is written only on success.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The || chain stops at the first failure, so nothing is called on a bad descriptor. The
    // descriptor is closed, -1 is returned and port is left untouched.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(fd, 4) < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int
connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* Keeps the log lines written while it lives (debug lines are not kept). */
struct LogCapture {
    // The global log buffer that was in place before. The destructor frees the capture buffer and
    // puts this one back, so later tests log where they did before.
    LOGBUFFER *saved;
    LogCapture() : saved(log_buffer)
    {
        log_buffer = logbuffer_new(100);
    }
    ~LogCapture()
    {
        logbuffer_free(log_buffer);
        log_buffer = saved;
    }
    // Counts the kept lines that contain text anywhere, walking the list under the buffer's read
    // lock. A line that holds the text twice still counts once.
    int count(const std::string &text) const
    {
        int n = 0;
        pthread_rwlock_rdlock(&log_buffer->lock);
        for (LOGBUFFER_LINE *l = log_buffer->head; l != nullptr; l = l->next)
            n += std::string(l->line).find(text) != std::string::npos;
        pthread_rwlock_unlock(&log_buffer->lock);
        return n;
    }
};

/* Sets settings.sockets.block_size for one test and puts it back. */
struct BlockSize {
    // The global block size from before the test, written back by the destructor when the scope
    // ends.
    int saved;
    explicit BlockSize(int size) : saved(settings.sockets.block_size)
    {
        settings.sockets.block_size = size;
    }
    ~BlockSize()
    {
        settings.sockets.block_size = saved;
    }
};

// Builds deterministic filler text of len letters. Byte i is 'a' + (i*7 + i/251) % 26, so i=0
// gives 'a', i=1 gives 'h', and i=251 gives 1758 % 26 = 16, which is 'q'. The i/251 term breaks
// the plain 26-byte cycle of i*7.
std::string
pattern(size_t len)
{
    std::string text(len, '\0');
    for (size_t i = 0; i < len; i++)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

/*-------------------------------------------------------- reading ---*/
TEST(SocketRead, ServesReadAheadBeforeTheDescriptor)
{
    Pair pair;
    Socket sock(pair.ours);
    pair.peer_send("hello world");
    char buf[64] = {};

    // With a 1-second time-out, one block pulls all 11 sent bytes into the read-ahead buffer and
    // hands out 5. bytes_in counts what came off the descriptor (11), not what was copied out (5).
    EXPECT_EQ(sock.Read(buf, 5, 1), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(sock.rlen, 6u); /* the rest of the block waits in the buffer */
    EXPECT_EQ(sock.bytes_in, 11u);

    /* The peer is silent now: the buffered bytes come back at once, not after the time-out. */
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 6);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(sock.rlen, 0u);
}

TEST(SocketRead, BlockIntoReadAheadOnly)
{
    Pair pair;
    Socket sock(pair.ours);
    pair.peer_send("abcdef");
    // A null destination with length -1 only fills the read-ahead buffer and returns how many
    // bytes came in. Buffered() then reports the same count.
    EXPECT_EQ(sock.Read(nullptr, -1, 1), 6);
    EXPECT_EQ(sock.rlen, 6u);
    EXPECT_EQ(sock.Buffered(), 6u);
    char buf[8] = {};
    // Without a time-out argument, this read is met entirely from the 6 bytes already held.
    EXPECT_EQ(sock.Read(buf, 6), 6);
    EXPECT_STREQ(buf, "abcdef");
}

struct BadLengthCase {
    const char *what;
    std::function<int64_t(Socket &)> call;
};

TEST(SocketRead, RefusesLengthsThatDoNotFit)
{
    Pair pair;
    Socket sock(pair.ours);
    pair.peer_send("xyz");
    // Three bytes are held first so that each refused call can be shown to consume nothing.
    ASSERT_EQ(sock.Read(nullptr, -1, 1), 3);
    char buf[4];
    // Each call must fail with -1. The SIZE_MAX push-back would overflow when added to the 3 bytes
    // already buffered.
    const BadLengthCase cases[] = {
        {"Read below -1", [&](Socket &s) { return s.Read(buf, -2); }},
        {"Read into NULL", [&](Socket &s) { return s.Read(nullptr, 3); }},
        {"Write below -1", [&](Socket &s) { return s.Write("a", -2); }},
        {"Write from NULL", [&](Socket &s) { return s.Write(nullptr, 3); }},
        {"PushFront from NULL", [&](Socket &s) { return s.PushFront(nullptr, 3); }},
        {"PushFront past SIZE_MAX", [&](Socket &s) { return s.PushFront("a", SIZE_MAX); }},
        {"GetLine into size 0", [&](Socket &s) { return s.GetLine(buf, 0); }},
    };
    for (const BadLengthCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(sock), -1);
        // After every refusal the read-ahead buffer still holds its 3 bytes and nothing is queued
        // for writing.
        EXPECT_EQ(sock.rlen, 3u); /* nothing consumed */
        EXPECT_EQ(sock.wlen, 0u);
    }
    // None of the refused writes reached the peer.
    EXPECT_EQ(pair.peer_drain(), "");
}

TEST(SocketRead, TimesOutOnSilentPeer)
{
    Pair pair;
    Socket sock(pair.ours);
    char buf[16];
    Clock::time_point t0 = Clock::now();
    // With a silent peer and a 1-second time-out, Read returns 0 after about a second; the
    // 900–3000 ms window allows for scheduling. closed stays 0 because a time-out is not end of
    // stream.
    EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 0);
    int64_t waited = ms_since(t0);
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(sock.closed, 0);

    t0 = Clock::now();
    // GetLine keeps the same time-out rule: 0 after roughly the full second.
    EXPECT_EQ(sock.GetLine(buf, sizeof(buf), 1), 0);
    EXPECT_GE(ms_since(t0), 900);
}

/* After a readiness event, what waits is taken into the read-ahead buffer
 * without blocking, and read from there; a peer that left, or nothing
 * there at all, is told apart from a request. */
TEST(SocketRead, TakeWaitingReadsAheadWithoutBlocking)
{
    struct Case {
        const char *what;
        const char *sent;   /* NULL: nothing */
        bool peer_left;
        // Whether the descriptor is put in blocking mode before TakeWaiting. Even then the call
        // must return at once.
        bool blocking;      /* the descriptor in blocking mode (it must not block) */
        int want;
    } cases[] = {
        {"a request waits", "GET / HTTP/1.1\r\n\r\n", false, true, 1},
        {"the peer left", nullptr, true, true, 0},
        {"bytes, then the peer left", "tail", true, true, 1},
        {"nothing there", nullptr, false, true, 0},
        {"nothing there, non-blocking", nullptr, false, false, 0},
    };
    // A fresh pair for each case, so a peer closed in one case cannot affect the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        Socket sock(pair.ours);
        sock.Blocking(c.blocking);
        if (c.sent != nullptr)
            pair.peer_send(c.sent);
        if (c.peer_left)
            pair.peer_close();
        Clock::time_point t0 = Clock::now();
        // 1 means bytes were taken in, and 0 means nothing was there or the peer left with
        // nothing. The "bytes, then the peer left" case still gives 1 because 4 bytes arrived.
        EXPECT_EQ(sock.TakeWaiting(), c.want);
        // Under 500 ms even on a blocking descriptor shows the call only took what was already
        // there.
        EXPECT_LT(ms_since(t0), 500) << "it waited for the peer";
        std::string sent = c.sent != nullptr ? c.sent : "";
        EXPECT_EQ(sock.Buffered(), sent.size());
        // With the bytes now held and the descriptor drained, a second call must give the same
        // answer rather than 0.
        EXPECT_EQ(sock.TakeWaiting(), c.want) << "asked again with the bytes held";
        if (!sent.empty()) {
            char buf[64] = {};
            EXPECT_EQ(sock.Read(buf, static_cast<int64_t>(sent.size())),
                      static_cast<int64_t>(sent.size()));
            EXPECT_EQ(std::string(buf, sent.size()), sent);
        }
    }
}

TEST(SocketRead, PeerCloseMidReadKeepsWhatArrived)
{
    Pair pair;
    Socket sock(pair.ours);
    pair.peer_send("partial");
    pair.peer_close();
    char buf[64] = {};
    // The 7 bytes sent before the close come back in full on the first read.
    EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 7);
    EXPECT_EQ(std::string(buf, 7), "partial");
    // End of stream returns 0 without waiting out the time-out and sets closed to 1.
    EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 0); /* end of stream, no wait */
    EXPECT_EQ(sock.closed, 1);
    // Once closed is set, a read without a time-out also returns 0.
    EXPECT_EQ(sock.Read(buf, sizeof(buf)), 0);
}

TEST(SocketRead, TcpPeerCloseReturnsZero)
{
    int port = 0;
    int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // The listener is no longer needed once the one connection is accepted.
    close(listener);

    Socket sock(client);
    ASSERT_EQ(send(server, "ab", 2, MSG_NOSIGNAL), 2);
    // The server sends two bytes and then closes, so a FIN follows the data.
    close(server);
    char buf[16];
    // Both bytes come in with one block; one is handed out and the other stays in read-ahead.
    EXPECT_EQ(sock.Read(buf, 1, 1), 1);
    EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 1); /* the buffered byte first */
    Clock::time_point t0 = Clock::now();
    // The FIN is seen as end of stream, so 0 comes back well before the 1-second time-out.
    EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 0);
    EXPECT_LT(ms_since(t0), 500);
}

/*---------------------------------------------------------- lines ---*/
struct LineCase {
    const char *what;
    std::string input;
    int64_t size;
    int blocksize;
    int64_t want_rc;
    std::string want_line;
    // The size of the read-ahead buffer after GetLine, to show how much of the input was taken
    // from the descriptor or dropped.
    size_t want_left; /* bytes still buffered after the call */
};

// The return value is the line length including its line feed, or size when the line is cut. For
// "cut to size 10", 9 bytes plus a NUL are copied and the rest of the long line up to "\r\n" is
// dropped, so 16 bytes leave the buffer and "rest" (4) stays. With 4-byte blocks, the 16-byte
// request line ends exactly at a block boundary, so "Host" is never read.
const LineCase line_cases[] = {
    {"fits with its line feed", "short\nnext\n", 100, 8192, 6, "short\n", 5},
    {"cut to size 10", "ABCDEFGHIJKLMN\r\nrest", 10, 8192, 10, "ABCDEFGHI", 4},
    {"exactly size: the NUL replaces the line feed", "abc\n", 4, 8192, 4, "abc", 0},
    {"split over many blocks", "GET / HTTP/1.1\r\nHost", 64, 4, 16, "GET / HTTP/1.1\r\n", 0},
    {"empty line", "\nx", 8, 8192, 1, "\n", 1},
};

TEST(SocketLine, ReadsOneLineWithinSize)
{
    for (const LineCase &c : line_cases) {
        SCOPED_TRACE(c.what);
        // A new block size for each case, restored when the iteration ends.
        BlockSize block(c.blocksize);
        Pair pair;
        Socket sock(pair.ours);
        pair.peer_send(c.input);
        // The destination is filled with '#' eight bytes past size, so any byte GetLine leaves
        // unset shows up in the STREQ comparison.
        std::vector<char> dst(static_cast<size_t>(c.size) + 8, '#');
        EXPECT_EQ(sock.GetLine(dst.data(), c.size, 1), c.want_rc);
        EXPECT_STREQ(dst.data(), c.want_line.c_str());
        /* Small blocks stop reading as soon as the line is complete. */
        EXPECT_EQ(sock.rlen, c.want_left);
    }
}

TEST(SocketLine, DiscardsLinesAndDropsUnterminatedTail)
{
    Pair pair;
    Socket sock(pair.ours);
    pair.peer_send("skip me\nkeep\nno end");
    pair.peer_close();
    // A null destination with length -1 discards one line and returns a positive count.
    EXPECT_GT(sock.GetLine(nullptr, -1, 1), 0);
    char line[32];
    EXPECT_EQ(sock.GetLine(line, sizeof(line), 1), 5);
    EXPECT_STREQ(line, "keep\n");
    /* A last line without a line feed is not a line. */
    EXPECT_EQ(sock.GetLine(line, sizeof(line), 1), 0);
}

TEST(SocketLine, EndlessLineIsRefused)
{
    Pair pair;
    Socket sock(pair.ours);
    int peer = pair.peer;
    // The writer thread sends 64 KiB chunks until it has gone two chunks past SOCKET_LINE_MAX, or
    // until a send fails. It then shuts down its write side so that later reads see end of stream.
    std::thread writer([peer] {
        std::string chunk(65536, 'x');
        for (size_t sent = 0; sent < SOCKET_LINE_MAX + 2 * chunk.size(); sent += chunk.size())
            if (send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                break;
        shutdown(peer, SHUT_WR);
    });
    char line[128];
    // No line feed ever arrives, and GetLine gives up with -1 instead of buffering without end.
    EXPECT_EQ(sock.GetLine(line, sizeof(line), 5), -1);
    // The buffer holds at least the limit, but less than the limit plus one 64 KiB chunk plus 8192
    // bytes.
    EXPECT_GE(sock.rlen, SOCKET_LINE_MAX);
    EXPECT_LT(sock.rlen, SOCKET_LINE_MAX + 65536 + 8192);
    // The oversized buffer is dropped, and the loop drains the rest so the writer's blocking sends
    // can finish and join returns.
    sock.Clear(SOCKET_RBUF);
    char sink[65536];
    while (sock.Read(sink, sizeof(sink), 5) > 0) {
    }
    writer.join();
}

/*------------------------------------------------------ push-back ---*/
TEST(SocketPushFront, PutsBytesBackInFront)
{
    Pair pair;
    Socket sock(pair.ours);
    // PushFront returns the count buffered before the push: 0 here, 10 next (5 pushed plus 5
    // read), and 16 for the empty push.
    EXPECT_EQ(sock.PushFront("later", 5), 0);
    pair.peer_send("world");
    ASSERT_EQ(sock.Read(nullptr, -1, 1), 5);
    EXPECT_EQ(sock.PushFront("hello ", 6), 10);
    EXPECT_EQ(sock.PushFront("", 0), 16);
    char buf[32] = {};
    EXPECT_EQ(sock.Read(buf, 16), 16);
    // Pushed bytes come first, newest push in front, and bytes read from the descriptor follow
    // them.
    EXPECT_EQ(std::string(buf, 16), "hello laterworld");
}

TEST(SocketPushFront, ServedWithoutTouchingTheDescriptor)
{
    // A Socket with no descriptor, so every result below must come from pushed bytes alone.
    Socket sock; /* no descriptor at all */
    ASSERT_EQ(sock.PushFront("line one\nline two\n", 18), 0);
    char line[32];
    EXPECT_EQ(sock.GetLine(line, sizeof(line)), 9);
    EXPECT_STREQ(line, "line one\n");
    char buf[4];
    EXPECT_EQ(sock.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "line");
    // 18 pushed, minus the 9-byte line, minus 4 read, leaves 5.
    EXPECT_EQ(sock.rlen, 5u);
}

TEST(SocketBuffers, TransferToFilebuf)
{
    Socket sock;
    ASSERT_EQ(sock.PushFront("read-ahead", 10), 0);
    Filebuf fb;
    // The transfer returns the number of bytes moved out of the chosen buffer, appends them to the
    // Filebuf, and leaves that buffer empty.
    EXPECT_EQ(sock.XfertoFilebuf(&fb, SOCKET_RBUF), 10);
    EXPECT_EQ(std::string(fb.data, fb.size), "read-ahead");
    EXPECT_EQ(sock.rlen, 0u);

    // Frozen, so the write below only queues and leaves bytes in the write buffer to transfer.
    sock.Freeze(true);
    EXPECT_EQ(sock.Write("queued", 6), 0);
    EXPECT_EQ(sock.XfertoFilebuf(&fb, SOCKET_WBUF), 6);
    EXPECT_EQ(std::string(fb.data, fb.size), "read-aheadqueued");
    EXPECT_EQ(sock.wlen, 0u);

    ASSERT_EQ(sock.PushFront("dropped", 7), 0);
    // A null Filebuf still empties the buffer and reports 7 bytes.
    EXPECT_EQ(sock.XfertoFilebuf(nullptr, SOCKET_RBUF), 7);
    EXPECT_EQ(sock.rlen, 0u);
}

/*-------------------------------------------------------- writing ---*/
TEST(SocketWrite, SendsAndCounts)
{
    Pair pair;
    Socket sock(pair.ours);
    EXPECT_EQ(sock.Write("abc", 3), 3);
    // PutSock formats like printf: "200 OK\r\n" is 8 bytes.
    EXPECT_EQ(sock.PutSock("%d %s\r\n", 200, "OK"), 8);
    EXPECT_EQ(pair.peer_drain(), "abc200 OK\r\n");
    // bytes_out counts both sends: 3 + 8 = 11.
    EXPECT_EQ(sock.bytes_out, 11u);
    EXPECT_EQ(sock.wlen, 0u);
}

TEST(SocketWrite, PutSockCutsLongText)
{
    Pair pair;
    Socket sock(pair.ours);
    std::string text(SOCKET_PUTSOCK_MAX + 100, 'p');
    // Text longer than SOCKET_PUTSOCK_MAX is cut to one byte less than that size.
    EXPECT_EQ(sock.PutSock("%s", text.c_str()), static_cast<int64_t>(SOCKET_PUTSOCK_MAX - 1));
    EXPECT_EQ(pair.peer_drain().size(), SOCKET_PUTSOCK_MAX - 1);
}

TEST(SocketWrite, FrozenQueuesUntilFlush)
{
    Pair pair;
    Socket sock(pair.ours);
    // While frozen, Write returns 0 and only queues. The flush request Write(nullptr, -1) sends
    // nothing either.
    sock.Freeze(true);
    EXPECT_EQ(sock.Write("first ", 6), 0);
    EXPECT_EQ(sock.Write("second", 6), 0);
    EXPECT_EQ(sock.Write(nullptr, -1), 0);
    EXPECT_EQ(sock.wlen, 12u);
    EXPECT_EQ(pair.peer_drain(), "");
    // Flush lifts the freeze and sends all 12 queued bytes.
    sock.Flush();
    EXPECT_EQ(sock.frozen, 0);
    EXPECT_EQ(sock.wlen, 0u);
    EXPECT_EQ(pair.peer_drain(), "first second");
}

TEST(SocketWrite, FullKernelQueuesTheRestInOrder)
{
    Pair pair;
    Socket sock(pair.ours);
    // 4 MiB is more than a socketpair buffers without a reader, so a non-blocking Write cannot
    // send all of it.
    const std::string data = pattern(4 << 20);
    sock.Blocking(false);
    int64_t sent = sock.Write(data.data(), static_cast<int64_t>(data.size()));
    ASSERT_GE(sent, 0);
    EXPECT_LT(sent, static_cast<int64_t>(data.size()));
    // Whatever the kernel did not take is kept in the write buffer, exactly the unsent remainder.
    EXPECT_EQ(sock.wlen, data.size() - static_cast<size_t>(sent));

    std::string got;
    int peer = pair.peer;
    // The reader thread drains the peer so that Flush can push the queued rest; it stops once it
    // holds the full size or recv fails.
    std::thread reader([peer, &got, &data] {
        char piece[65536];
        while (got.size() < data.size()) {
            ssize_t n = recv(peer, piece, sizeof(piece), 0);
            if (n <= 0)
                break;
            got.append(piece, static_cast<size_t>(n));
        }
    });
    sock.Flush();
    reader.join();
    EXPECT_EQ(sock.wlen, 0u);
    EXPECT_TRUE(got == data) << "relayed bytes differ";
    // bytes_out covers both the first send and the bytes sent by Flush.
    EXPECT_EQ(sock.bytes_out, data.size());
}

/* What is pending leaves with the next data in one send. A packet socket
 * pair keeps each send a record of its own, so the records show the sends;
 * the kernel's room decides how much of the pair goes at once, and the rest
 * stays queued in order. */
TEST(SocketWrite, PendingBytesLeaveWithTheNextDataInOneSend)
{
    struct Case {
        const char *what;
        size_t pending, data;
        bool is_full; /* the kernel takes nothing now */
    } cases[] = {
        {"header and a small body", 120, 1024, false},
        {"a larger body", 300, 60000, false},
        {"kernel full: both queued", 120, 1024, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        // SOCK_SEQPACKET keeps each send as its own record, so one recv shows exactly what one
        // send carried.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        // 256 KiB send and receive buffers leave room for the largest pair, 300 + 60000 bytes, as
        // a single record.
        int size = 262144;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        std::vector<std::string> fillers;
        if (c.is_full) {
            /* Records until the kernel refuses one. */
            std::string filler(4096, 'f');
            // In the full case, 4 KiB records are sent until a non-blocking send fails, so the
            // kernel takes nothing more.
            while (send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
                fillers.push_back(filler);
        }
        Socket sock(fds[0]);
        const std::string head = pattern(c.pending), body = pattern(c.data);
        // Freezing queues the header. Once unfrozen, the body's Write sends the header and body
        // together.
        sock.Freeze(true);
        ASSERT_EQ(sock.Write(head.data(), static_cast<int64_t>(head.size())), 0);
        sock.Freeze(false);
        sock.Blocking(false);
        int64_t sent = sock.Write(body.data(), static_cast<int64_t>(body.size()));
        if (c.is_full) {
            // With a full kernel the queue keeps the header in front of the body and the call
            // reports 0.
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(sock.wlen, head.size() + body.size()) << "queued in order";
            /* Make room, then the queue goes out whole. */
            std::vector<char> record(size);
            // One recv for each filler record frees the room they took, after which Flush sends
            // the queue whole.
            for (size_t i = 0; i < fillers.size(); i++)
                ASSERT_GT(recv(fds[1], record.data(), record.size(), 0), 0);
            sock.Flush();
        } else {
            // When the pair goes out at once, the return counts only the body passed to this call.
            EXPECT_EQ(sent, static_cast<int64_t>(body.size()));
        }
        EXPECT_EQ(sock.wlen, 0u);
        std::vector<char> record(head.size() + body.size() + 1);
        ssize_t got = recv(fds[1], record.data(), record.size(), MSG_DONTWAIT);
        // A record of exactly head plus body shows they left in a single send.
        ASSERT_EQ(got, static_cast<ssize_t>(head.size() + body.size())) << "one record";
        EXPECT_TRUE(std::string(record.data(), static_cast<size_t>(got)) == head + body);
        // bytes_out includes the queued header bytes as well as the body.
        EXPECT_EQ(sock.bytes_out, head.size() + body.size() + 0u);
        close(fds[1]);
    }
}

TEST(SocketWrite, ClosedPeerFailsWithoutSignal)
{
    // SIGPIPE is set back to its default, so a send without protection would kill the test
    // process. The old action is restored at the end.
    struct sigaction old_action, default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, &old_action); /* a SIGPIPE would end the test */

    LogCapture log;
    Pair pair;
    Socket sock(pair.ours);
    pair.peer_close();
    // A write to a peer that is gone fails with -1, marks the socket closed, keeps nothing queued,
    // and logs the broken pipe once.
    EXPECT_EQ(sock.Write("lost", 4), -1);
    EXPECT_EQ(sock.closed, 1);
    EXPECT_EQ(sock.wlen, 0u);
    EXPECT_EQ(log.count("[socket write.2] Broken pipe"), 1);

    sigaction(SIGPIPE, &old_action, nullptr);
}

/*---------------------------------------------------------- modes ---*/
/* Blocking() remembers the mode it set; each read must behave as the mode
 * asked for, from either starting mode of the descriptor, when asked twice in
 * a row and when flipped back: non-blocking returns EAGAIN at once on an
 * empty socket, blocking waits for the peer's byte. A plain socket switches
 * with the send and receive flags, so its descriptor stays blocking. */
struct BlockingCase {
    // A case name, the descriptor's mode before the Socket takes it, and the on value of each
    // Blocking() call in order.
    const char *name;
    bool starts_nonblocking; /* O_NONBLOCK before the Socket sees the descriptor */
    std::vector<bool> steps; /* <on> of each Blocking() call */
};

static const BlockingCase blocking_cases[] = {
    {"from blocking", false, {false, false, true, true, false, true}},
    {"from non-blocking, first call asks for what is there", true, {false, true, false}},
    {"from non-blocking, first call changes it", true, {true, true, false, false}},
};

TEST(SocketModes, EveryReadBehavesAsTheLastBlockingCallSaid)
{
    for (const BlockingCase &c : blocking_cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        if (c.starts_nonblocking) {
            // O_NONBLOCK is set on the descriptor before the Socket is built on it.
            ASSERT_EQ(fcntl(pair.ours, F_SETFL, fcntl(pair.ours, F_GETFL) | O_NONBLOCK), 0);
        }
        Socket sock(pair.ours);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(sock.Blocking(c.steps[i]), 0);
            // The descriptor's O_NONBLOCK flag is clear after every call, even where the test set
            // it first, since the mode goes with each send and receive.
            EXPECT_EQ(fcntl(pair.ours, F_GETFL) & O_NONBLOCK, 0);
            char byte = 0;
            int peer = pair.peer;
            if (!c.steps[i]) {
                // errno is cleared so that the EAGAIN checked next can only come from this read.
                errno = 0;
                EXPECT_EQ(sock.Read(&byte, 1), -1);
                EXPECT_EQ(errno, EAGAIN);
                continue;
            }
            // The byte arrives 50 ms late, so a blocking read has to wait for it.
            std::thread late([peer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ(send(peer, "b", 1, MSG_NOSIGNAL), 1);
            });
            EXPECT_EQ(sock.Read(&byte, 1), 1); /* waited for the late byte */
            EXPECT_EQ(byte, 'b');
            late.join();
        }
    }
}

/* Every Flush() leaves Nagle off, also after a relay switched it on through
 * Nodelay(false) between two flushes; a switch to the setting already made
 * reaches no socket option (a Socket on a non-TCP descriptor is left alone). */
TEST(SocketModes, FlushSwitchesNagleOffAfterEveryRelaySwitch)
{
    int port = 0;
    int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    close(listener);

    Socket sock(client);
    // Reads TCP_NODELAY on the client descriptor; true means Nagle is off.
    auto nodelay = [client] {
        int value = -1;
        socklen_t len = sizeof(value);
        EXPECT_EQ(getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
        return value != 0;
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Nodelay(false) turns Nagle on. The second, identical call is the already-made setting
        // and must change nothing.
        sock.Nodelay(false);
        EXPECT_FALSE(nodelay());
        sock.Nodelay(false);
        EXPECT_FALSE(nodelay());
        ASSERT_GE(sock.Write("x", 1), 0);
        // Flush switches TCP_NODELAY back on. Both rounds show it does so after each relay switch.
        sock.Flush();
        EXPECT_TRUE(nodelay());
    }
    close(server);

    // On an AF_UNIX pair there is no TCP option, so no TCP_NODELAY failure should appear in the
    // log.
    Pair pair; /* a socket pair has no such option: nothing is logged */
    LogCapture log;
    Socket local(pair.ours);
    local.Nodelay(false);
    local.Flush();
    EXPECT_EQ(log.count("TCP_NODELAY"), 0);
}

/*------------------------------------------------------ callbacks ---*/
struct Seen {
    // Each entry is "length:data", in the order the callbacks ran.
    std::vector<std::string> calls;
    // When non-zero, record_call returns -1 to refuse the event.
    int refuse_event = 0;
};

// Records "len:text" for each event. A null pointer or a non-positive length records "(none)", so
// a flush request appears as "-1:(none)".
int
record_call(void *arg, int64_t len, const char *data)
{
    Seen *seen = static_cast<Seen *>(arg);
    std::string text = data != nullptr && len > 0 ? std::string(data, static_cast<size_t>(len))
                                                  : std::string("(none)");
    seen->calls.push_back(std::to_string(len) + ":" + text);
    return seen->refuse_event != 0 ? -1 : 0;
}

TEST(SocketCallBack, ObservesReadsAndWritesByMask)
{
    Pair pair;
    Socket sock(pair.ours);
    Seen reads, writes, both;
    // Keys are handed out in the order callbacks are added, starting at 0.
    int key_r = sock.CallBackAdd(record_call, &reads, SOCKET_EV_READ);
    int key_w = sock.CallBackAdd(record_call, &writes, SOCKET_EV_WRITE);
    int key_b = sock.CallBackAdd(record_call, &both, SOCKET_EV_READ | SOCKET_EV_WRITE);
    EXPECT_EQ(key_r, 0);
    EXPECT_EQ(key_w, 1);
    EXPECT_EQ(key_b, 2);
    EXPECT_EQ(sock.CallBackMaskGet(key_w), SOCKET_EV_WRITE);

    pair.peer_send("in");
    char buf[8];
    ASSERT_EQ(sock.Read(buf, 8, 1), 2);
    ASSERT_EQ(sock.Write("out", 3), 3);
    // The flush request still raises a write event, carrying length -1 and no data.
    ASSERT_EQ(sock.Write(nullptr, -1), 0);
    EXPECT_EQ(reads.calls, (std::vector<std::string>{"2:in"}));
    EXPECT_EQ(writes.calls, (std::vector<std::string>{"3:out", "-1:(none)"}));
    // A callback with both bits set sees the read and write events in the order they happened.
    EXPECT_EQ(both.calls, (std::vector<std::string>{"2:in", "3:out", "-1:(none)"}));

    // The removed callback and the one with mask 0 see nothing more. Only the write-only observer
    // records "1:x".
    sock.CallBackRemove(key_b);
    sock.CallBackMaskSet(key_r, 0);
    ASSERT_EQ(sock.Write("x", 1), 1);
    pair.peer_send("y");
    ASSERT_EQ(sock.Read(buf, 8, 1), 1);
    EXPECT_EQ(reads.calls.size(), 1u);
    EXPECT_EQ(both.calls.size(), 3u);
    EXPECT_EQ(writes.calls.back(), "1:x");
}

TEST(SocketCallBack, RefusalFailsTheRead)
{
    Pair pair;
    Socket sock(pair.ours);
    Seen first, second;
    // The first read callback refuses the event.
    first.refuse_event = SOCKET_EV_READ;
    sock.CallBackAdd(record_call, &first, SOCKET_EV_READ);
    sock.CallBackAdd(record_call, &second, SOCKET_EV_READ);
    pair.peer_send("data");
    char buf[8];
    EXPECT_EQ(sock.Read(buf, 8, 1), -1);
    EXPECT_EQ(first.calls.size(), 1u);
    // The read fails with -1, and the callback added after the refusing one is never called.
    EXPECT_TRUE(second.calls.empty()); /* the first refusal stops the walk */
}

TEST(SocketCallBack, ErrorEventOnFailedWrite)
{
    Pair pair;
    Socket sock(pair.ours);
    Seen errors;
    // On a failed write, the error callback is called once with length -1 and no data.
    sock.CallBackAdd(record_call, &errors, SOCKET_EV_ERROR);
    pair.peer_close();
    EXPECT_EQ(sock.Write("x", 1), -1);
    EXPECT_EQ(errors.calls, (std::vector<std::string>{"-1:(none)"}));
}

struct UnknownKeyCase {
    const char *what;
    std::function<void(Socket &)> call;
};

// Only key 0 exists, so 7 is unknown. Each call is run in a child process and must end it with
// exit code 1.
TEST(SocketCallBackDeathTest, UnknownKeyStopsTheServer)
{
    const UnknownKeyCase cases[] = {
        {"CallBackRemove", [](Socket &s) { s.CallBackRemove(7); }},
        {"CallBackMaskSet", [](Socket &s) { s.CallBackMaskSet(7, 1); }},
        {"CallBackMaskGet", [](Socket &s) { s.CallBackMaskGet(7); }},
    };
    for (const UnknownKeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                Socket sock;
                sock.CallBackAdd(record_call, nullptr, 0);
                c.call(sock);
            },
            ::testing::ExitedWithCode(1), "");
    }
}

/*--------------------------------------------------- rate groups ---*/
TEST(SocketRate, NoGroupMeansNoLimit)
{
    Socket sock;
    // With no group set, Throttle returns 0 whatever it is given.
    EXPECT_EQ(sock.Throttle(0), 0u);
    EXPECT_EQ(sock.Throttle(1), 0u);
}

TEST(SocketRate, WriteGroupPacesWindows)
{
    Pair pair;
    Socket sock(pair.ours);
    // The test expects a rate of 10000 to give a quota of 1000 bytes per window.
    LimitGroup *group = new LimitGroup(10000); /* 1000 bytes per 100 ms */
    EXPECT_EQ(group->quota, 1000u);
    sock.SetRate(nullptr, group);
    limitgroup_release(group); /* the socket holds it alone now */

    const std::string data = pattern(3000);
    Clock::time_point t0 = Clock::now();
    // The first window lets 1000 of the 3000 bytes go at once and queues the other 2000.
    EXPECT_EQ(sock.Write(data.data(), 3000), 1000);
    EXPECT_EQ(sock.wlen, 2000u);
    EXPECT_EQ(pair.peer_drain().size(), 1000u);
    // Flush has to wait for two more windows before the 2000 queued bytes can go, hence at least
    // 180 ms.
    sock.Flush();
    int64_t took = ms_since(t0);
    EXPECT_GE(took, 180); /* two more windows */
    EXPECT_LT(took, 2000);
    EXPECT_EQ(pair.peer_drain().size(), 2000u);
}

TEST(SocketRate, ReadGroupLimitsEachBlock)
{
    Pair pair;
    Socket sock(pair.ours);
    LimitGroup *group = new LimitGroup(10000);
    sock.SetRate(group, nullptr);
    limitgroup_release(group);

    pair.peer_send(pattern(3000));
    char buf[3000];
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // 3000 bytes are waiting, yet each read takes at most one quota of 1000; three reads span
        // about two windows.
        EXPECT_EQ(sock.Read(buf, sizeof(buf), 1), 1000);
    }
    EXPECT_GE(ms_since(t0), 180);
    EXPECT_EQ(sock.bytes_in, 3000u);
}

TEST(SocketRate, GroupIsSharedAcrossSockets)
{
    Pair pair_a, pair_b;
    Socket sock_a(pair_a.ours), sock_b(pair_b.ours);
    LimitGroup *group = new LimitGroup(10000);
    sock_a.SetRate(nullptr, group);
    sock_b.SetRate(nullptr, group);
    const std::string data = pattern(1000);

    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(sock_a.Write(data.data(), 1000), 1000);
    // The first socket uses the shared quota without waiting.
    EXPECT_LT(ms_since(t0), 50);
    // The second socket finds the quota spent by the first and waits for the next window.
    EXPECT_EQ(sock_b.Write(data.data(), 1000), 1000); /* waits for the next window */
    EXPECT_GE(ms_since(t0), 90);

    sock_a.SetRate(nullptr, nullptr);
    sock_b.SetRate(nullptr, nullptr);
    // Both sockets have dropped the group, so Delete reports true for the last remaining reference
    // before it is freed.
    EXPECT_TRUE(group->Delete()); /* only the creator's reference was left */
    delete group;
}

/*------------------------------------------------------------ TLS ---*/
struct Cert {
    // The certificate's own key and the certificate itself, both freed by reset.
    EVP_PKEY *key = nullptr;
    X509 *x509 = nullptr;
    ~Cert()
    {
        reset();
    }
    // Frees both objects and sets them to null, so a second reset, or reset followed by the
    // destructor, frees nothing twice.
    void reset()
    {
        X509_free(x509);
        x509 = nullptr;
        EVP_PKEY_free(key);
        key = nullptr;
    }
};

// Builds one extension from an OpenSSL config string in the context of issuer and cert, and
// appends it at the end. It returns false if the string cannot be turned into an extension or the
// add fails. X509_add_ext copies the extension, so the local one is freed.
bool
add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

/* A certificate for <cn>, signed by <issuer> (self-signed when NULL). */
bool
make_cert(Cert &out, const char *cn, const Cert *issuer, long serial)
{
    // A fresh P-256 key each time. If an allocation fails, what was made is freed later by the
    // Cert destructor or reset.
    out.key = EVP_EC_gen("P-256");
    out.x509 = X509_new();
    if (out.key == nullptr || out.x509 == nullptr)
        return false;
    X509 *x = out.x509;
    // Version value 2 marks an X.509 v3 certificate, which the extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from one hour ago until one day ahead, so small clock differences do not matter.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, out.key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // A null issuer means the certificate names and signs itself.
    X509 *signer = issuer != nullptr ? issuer->x509 : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    // Every certificate gets a subject key identifier, which the leaf's authority key identifier
    // ("keyid") looks up in its issuer.
    bool ok = add_ext(x, signer, NID_subject_key_identifier, "hash");
    // A self-signed certificate becomes a CA that may sign certificates. A signed one becomes a
    // server leaf for localhost and 127.0.0.1.
    if (issuer == nullptr) {
        ok = ok && add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_ext(x, signer, NID_basic_constraints, "CA:FALSE") &&
             add_ext(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
             add_ext(x, signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(x, signer, NID_authority_key_identifier, "keyid");
    }
    // The leaf is signed with its issuer's private key, a root with its own key.
    EVP_PKEY *sign_key = issuer != nullptr ? issuer->key : out.key;
    return ok && X509_sign(x, sign_key, EVP_sha256()) > 0;
}

/* One TLS server connection on a thread: handshake, then <serve>. */
class TlsServer
{
  public:
    // Written by listen_loopback in the constructor; clients connect to it.
    int port = 0;
    // Set by the server thread once SSL_accept succeeds. It is atomic because tests read it from
    // their own thread.
    std::atomic<bool> handshake_ok{false};

    // Sets up the listener and a context with the given certificate and key, then starts a thread
    // that accepts one connection, completes the handshake, runs serve and shuts the session down.
    TlsServer(const Cert &cert, std::function<void(SSL *)> serve)
    {
        listener = listen_loopback(port);
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert.x509);
        SSL_CTX_use_PrivateKey(ctx, cert.key);
        thread = std::thread([this, serve] {
            struct pollfd pfd = {listener, POLLIN, 0};
            // Waits at most 10 seconds for a client, so the thread ends, and the destructor's join
            // returns, even if nobody connects.
            if (poll(&pfd, 1, 10000) != 1)
                return;
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                handshake_ok = true;
                serve(ssl);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(fd);
            // Empties this thread's OpenSSL error queue, for example after a handshake the client
            // aborted.
            ERR_clear_error();
        });
    }
    // Join comes first because the thread still uses the listener and the context. It returns only
    // after serve ends, which for the echo server means after the client has closed.
    ~TlsServer()
    {
        thread.join();
        close(listener);
        SSL_CTX_free(ctx);
    }

  private:
    int listener = -1;
    SSL_CTX *ctx = nullptr;
    std::thread thread;
};

// Echoes each decrypted chunk back until SSL_read returns 0 or less, when the client closes or an
// error occurs, or until a write comes up short.
void
serve_echo(SSL *ssl)
{
    char buf[8192];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0)
        if (SSL_write(ssl, buf, n) != n)
            break;
}

class SocketTls : public ::testing::Test
{
  protected:
    // A temporary directory made with mkdtemp that holds the CA file for the whole suite.
    static std::string dir;
    // Shared by every test in the suite. rogue_server carries the same name as server, so only its
    // untrusted issuer sets it apart.
    static Cert ca, server, rogue_ca, rogue_server;

    static void SetUpTestSuite()
    {
        // SIGPIPE is ignored for the whole suite, as the comment gives, since TLS writes cannot
        // pass MSG_NOSIGNAL.
        signal(SIGPIPE, SIG_IGN); /* as the daemon does: TLS writes cannot pass MSG_NOSIGNAL */
        SSL_thread_setup();
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable.
        char path[] = "/tmp/socket_test.XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir = path;
        // ca signs server, and rogue_ca signs rogue_server. The four serial numbers differ.
        ASSERT_TRUE(make_cert(ca, "Pelmora Test CA", nullptr, 1));
        ASSERT_TRUE(make_cert(server, "localhost", &ca, 2));
        ASSERT_TRUE(make_cert(rogue_ca, "Untrusted CA", nullptr, 3));
        ASSERT_TRUE(make_cert(rogue_server, "localhost", &rogue_ca, 4));
        std::string ca_file = dir + "/ca.pem";
        FILE *out = fopen(ca_file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, ca.x509);
        fclose(out);
        /* Trust exactly the test CA: the file, and an empty directory for the rest. */
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
        setenv("SSL_CERT_DIR", dir.c_str(), 1);
        // Runs after both variables are set, so it sees the new paths in the environment.
        ssl_client_ctx_reload();
    }
    static void TearDownTestSuite()
    {
        // Frees the certificates, removes ca.pem and then the directory; rmdir needs the directory
        // to be empty, so the file goes first.
        SSL_thread_cleanup();
        for (Cert *cert : {&ca, &server, &rogue_ca, &rogue_server})
            cert->reset();
        unlink((dir + "/ca.pem").c_str());
        rmdir(dir.c_str());
    }

    /* A socket connected to <srv>, handshake not started. Declared after
     * <srv>, it goes first, which ends the server's session. */
    static std::unique_ptr<Socket> connect_to(const TlsServer &srv)
    {
        // The unique_ptr is empty when connect fails; callers assert against that.
        int fd = connect_loopback(srv.port);
        return std::unique_ptr<Socket>(fd >= 0 ? new Socket(fd) : nullptr);
    }
};

std::string SocketTls::dir;
Cert SocketTls::ca, SocketTls::server, SocketTls::rogue_ca, SocketTls::rogue_server;

struct VerifyCase {
    const char *what;
    const char *host; /* name the client expects */
    bool rogue;       /* server shows the certificate of the untrusted CA */
    bool want_ok;
    // The exact log line the failed check must produce once.
    const char *want_log; /* why it failed; NULL for a success */
};

// A name matches in any letter case, and the address matches through the certificate's IP entry. A
// mismatch or an unknown issuer fails with the logged reason, and an empty name fails before any
// check.
const VerifyCase verify_cases[] = {
    {"name matches", "localhost", false, true, nullptr},
    {"address matches", "127.0.0.1", false, true, nullptr},
    {"name matches, any case", "LocalHost", false, true, nullptr},
    {"wrong name", "wrong.example", false, false,
     "TLS: certificate of wrong.example not accepted: hostname mismatch"},
    {"wrong address", "127.0.0.2", false, false,
     "TLS: certificate of 127.0.0.2 not accepted: IP address mismatch"},
    {"untrusted issuer", "localhost", true, false,
     "TLS: certificate of localhost not accepted: unable to get local issuer certificate"},
    {"no name to check", "", false, false, "TLS: no server name to verify"},
};

TEST_F(SocketTls, VerifiesServerCertificateAndName)
{
    for (const VerifyCase &c : verify_cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The server is built before the socket, so the socket is destroyed first.
        TlsServer srv(c.rogue ? rogue_server : server, serve_echo);
        std::unique_ptr<Socket> sock = connect_to(srv);
        ASSERT_NE(sock, nullptr);
        // Encrypt gets a 5-second limit, returns true only when the certificate and name are
        // accepted, and sets tls to 1 only then.
        EXPECT_EQ(sock->Encrypt(SOCKET_TLS_CLIENT, c.host, 5), c.want_ok);
        EXPECT_EQ(sock->tls, c.want_ok ? 1 : 0);
        if (c.want_ok) {
            char line[16];
            // A line round trip through the echo server proves the session carries data.
            EXPECT_EQ(sock->PutSock("ping\n"), 5);
            EXPECT_EQ(sock->GetLine(line, sizeof(line), 5), 5);
            EXPECT_STREQ(line, "ping\n");
        }
        // Closing the client ends the server's echo loop, so the thread can finish before the
        // server object is destroyed at the end of the iteration.
        sock.reset(); /* ends the server's session either way */
        EXPECT_EQ(srv.handshake_ok.load(), c.want_ok);
        if (c.want_log != nullptr) {
            EXPECT_EQ(log.count(c.want_log), 1);
        }
    }
}

TEST_F(SocketTls, OtherModesStayPlain)
{
    Pair pair;
    Socket sock(pair.ours);
    // Modes 2 and 0 are refused and the socket stays plain, so the write below reaches the peer as
    // clear text.
    EXPECT_FALSE(sock.Encrypt(2, "localhost"));
    EXPECT_FALSE(sock.Encrypt(0, "localhost"));
    EXPECT_EQ(sock.tls, 0);
    EXPECT_EQ(sock.Write("plain", 5), 5);
    EXPECT_EQ(pair.peer_drain(), "plain");
}

TEST_F(SocketTls, RelaysBytesBothWays)
{
    TlsServer srv(server, serve_echo);
    std::unique_ptr<Socket> sock = connect_to(srv);
    ASSERT_NE(sock, nullptr);
    ASSERT_TRUE(sock->Encrypt(SOCKET_TLS_CLIENT, "localhost", 5));
    const std::string data = pattern(64 * 1024);
    std::string back;
    // 64 KiB goes out in 4096-byte pieces, and each piece's echo is read back in full before the
    // next is sent. A read may return fewer bytes than asked for, hence the inner loop.
    for (size_t off = 0; off < data.size(); off += 4096) {
        ASSERT_EQ(sock->Write(data.data() + off, 4096), 4096);
        char buf[4096];
        size_t got = 0;
        while (got < sizeof(buf)) {
            int64_t n = sock->Read(buf + got, static_cast<int64_t>(sizeof(buf) - got), 5);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        back.append(buf, got);
    }
    EXPECT_TRUE(back == data) << "echoed bytes differ";
    // Both counters equal the plaintext size: each direction carried all 64 KiB.
    EXPECT_EQ(sock->bytes_out, data.size());
    EXPECT_EQ(sock->bytes_in, data.size());
    sock.reset();
}

TEST_F(SocketTls, DecryptedDataCountsAsReadable)
{
    /* One 100-byte record read in 16-byte blocks leaves the rest inside the
     * TLS session, where poll() and FIONREAD cannot see it. */
    BlockSize block(16);
    std::atomic<bool> done{false};
    TlsServer srv(server, [&done](SSL *ssl) {
        std::string record = pattern(100);
        SSL_write(ssl, record.data(), static_cast<int>(record.size()));
        char c;
        // The server blocks here until the client closes, keeping the connection open while the
        // test reads.
        SSL_read(ssl, &c, 1); /* holds the connection open until the client ends */
        done = true;
    });
    std::unique_ptr<Socket> sock = connect_to(srv);
    ASSERT_NE(sock, nullptr);
    ASSERT_TRUE(sock->Encrypt(SOCKET_TLS_CLIENT, "127.0.0.1", 5));

    std::string got;
    char buf[16];
    Clock::time_point t0 = Clock::now();
    int64_t n = sock->Read(buf, sizeof(buf), 5);
    ASSERT_EQ(n, 16);
    got.append(buf, 16);
    uint64_t waiting = 0;
    // Unread reports 1 and 84 bytes waiting, that is 100 - 16, held by the TLS session and counted
    // by Buffered() as well.
    EXPECT_EQ(sock->Unread(waiting), 1);
    EXPECT_EQ(waiting, 84u);
    EXPECT_EQ(sock->Buffered(), 84u);
    while (got.size() < 100) {
        n = sock->Read(buf, sizeof(buf), 1);
        ASSERT_GT(n, 0) << "decrypted bytes were not seen after " << got.size();
        got.append(buf, static_cast<size_t>(n));
    }
    // The whole record arrives in under 900 ms, so none of the reads waited out its 1-second
    // time-out for bytes the session already held.
    EXPECT_LT(ms_since(t0), 900);
    EXPECT_EQ(got, pattern(100));
    sock.reset();
}

TEST_F(SocketTls, SilentServerTimesOutAfterSessionTicket)
{
    /* TLS 1.3 servers send tickets after the handshake: readable, yet no data. */
    TlsServer srv(server, [](SSL *ssl) {
        char c;
        SSL_read(ssl, &c, 1);
    });
    std::unique_ptr<Socket> sock = connect_to(srv);
    ASSERT_NE(sock, nullptr);
    ASSERT_TRUE(sock->Encrypt(SOCKET_TLS_CLIENT, "localhost", 5));
    char buf[16];
    Clock::time_point t0 = Clock::now();
    // Read must still wait the full second and return 0, even though the descriptor became
    // readable.
    EXPECT_EQ(sock->Read(buf, sizeof(buf), 1), 0);
    int64_t waited = ms_since(t0);
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 3000);
    sock.reset();
}

} // namespace
