/*
 * network_test.cpp - listeners (address parsing, refusals, the full table,
 * accept with its addresses, fair service, wake-up on close), outgoing connect
 * (argument checks, refused and unresolvable targets, local address, socket
 * state), the socket utilities, the error texts and the "network" section's
 * listeners and outgoing interfaces.
 */
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "compat.h"
#include "connection.h"
#include "dns.h"
#include "hstream.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

/* One log buffer for the whole program: threads of a test may still log
 * while the next test starts, so it is never swapped or freed. */
LOGBUFFER *const test_log = [] {
    // Runs once, before any test, as the initializer of a namespace-scope constant. The program's
    // log then goes to this one buffer of 5000 from the start, whatever thread writes.
    log_buffer = logbuffer_new(5000);
    return log_buffer;
}();

// Counts the lines holding text in the shared buffer. Earlier tests leave their lines there too,
// so tests take a count before a call and expect a rise after it, never an absolute number.
int
log_count(const std::string &text)
{
    return test_util::log_buffer_count(test_log, text);
}

// Reads the socket's local address as a sockaddr_in, so it fits IPv4 sockets only. If getsockname
// fails, the zeroed address comes out as 0.0.0.0.
std::string
local_address(int fd)
{
    struct sockaddr_in sin = {};
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
    return text;
}

// Every test starts from net_init and ends with every listener closed. Slot numbers therefore
// begin at 0 in each test, and a failed assertion leaves no listener behind for the next test.
class Network : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        net_init();
    }
    void TearDown() override
    {
        net_listen_closeall();
    }
};

/*------------------------------------------------------------ listening ---*/

struct AddressCase {
    const char *text;
    int want_rc;
    const char *want; /* text form of the result when accepted */
};

// Accepted texts give the address in normal text form; refused ones have want nullptr. The table
// covers dotted IPv4, IPv6 bare or bracketed, and near misses of both.
const AddressCase address_cases[] = {
    {nullptr, 0, "0.0.0.0"}, /* none given: every address */
    {"", 0, "0.0.0.0"},
    {"127.0.0.1", 0, "127.0.0.1"},
    {"0.0.0.0", 0, "0.0.0.0"},
    {"255.255.255.255", 0, "255.255.255.255"},
    {"localhost", -1, nullptr}, /* names are not resolved for listeners */
    {"127.0.0", -1, nullptr},
    {"127.1", -1, nullptr}, /* the short forms inet_aton would take */
    {"1.2.3.4.5", -1, nullptr},
    {"256.0.0.1", -1, nullptr},
    {" 127.0.0.1", -1, nullptr},
    {"127.0.0.1 ", -1, nullptr},
    {"0x7f.0.0.1", -1, nullptr},
    /* IPv6, bare or in brackets as in "[::1]:8080" */
    {"::1", 0, "::1"},
    {"[::1]", 0, "::1"},
    {"::", 0, "::"},
    {"2001:DB8::0:1", 0, "2001:db8::1"},
    {"[::1", -1, nullptr},
    {"::1]", -1, nullptr},
    {"[127.0.0.1]", -1, nullptr}, /* brackets hold IPv6 only */
    {":::1", -1, nullptr},
    {"fe80::1%lo", -1, nullptr}, /* no zones */
    {"[::1]:8080", -1, nullptr}, /* the port has a field of its own */
};

TEST(NetworkAddress, ListenAddressParse)
{
    for (const AddressCase &c : address_cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        struct sockaddr_storage addr = {};
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x01020304);
        socklen_t len = 99;
        EXPECT_EQ(net_listen_address_parse(c.text, &addr, &len), c.want_rc);
        EXPECT_EQ(net_address_text(reinterpret_cast<const struct sockaddr *>(&addr)),
                  c.want != nullptr ? c.want : "1.2.3.4"); /* untouched on refusal */
        // Expected length: 99 on refusal, the sockaddr_in6 size when the wanted text has a colon
        // (IPv6, as "::1"), and the sockaddr_in size otherwise.
        socklen_t want_len = c.want == nullptr                ? 99
                             : strchr(c.want, ':') != nullptr ? sizeof(struct sockaddr_in6)
                                                              : sizeof(struct sockaddr_in);
        EXPECT_EQ(len, want_len);
        // The port stays 0 in every case because the listen address carries no port; the port is
        // given to net_listen separately.
        EXPECT_EQ(net_sockaddr_port(&addr), 0);
    }
}

struct RefusedCase {
    int port;
    const char *address;
    const char *logged;
};

// Each logged line joins address and port the way net_hostport does: IPv6 in brackets, as
// "[::1]:-2", and a text that is not an address as it stands, as "[::1:0". Ports -2 and 65536 are
// refused even with a valid address.
const RefusedCase refused_cases[] = {
    {0, "localhost", "refusing to listen on localhost:0"},
    {0, "127.0.0.256", "refusing to listen on 127.0.0.256:0"},
    {0, "127.0.0.1:80", "refusing to listen on 127.0.0.1:80:0"},
    {0, "[::1", "refusing to listen on [::1:0"},
    {-2, "::1", "refusing to listen on [::1]:-2"},
    {-2, "127.0.0.1", "refusing to listen on 127.0.0.1:-2"},
    {65536, "127.0.0.1", "refusing to listen on 127.0.0.1:65536"},
};

// Each refusal must return -1, add exactly one log line and take no slot, so a bad address never
// falls back to listening on every address.
TEST_F(Network, ListenRefusesWhatDoesNotParseInsteadOfWidening)
{
    for (const RefusedCase &c : refused_cases) {
        SCOPED_TRACE(c.logged);
        int before = log_count(c.logged);
        EXPECT_EQ(net_listen(c.port, c.address), -1);
        EXPECT_EQ(log_count(c.logged), before + 1);
        // Slot 0 reports -1 while unused. The fixture closes all slots before each test, so any
        // listener opened here would show in slot 0.
        EXPECT_EQ(net_listen_port(0), -1) << "no slot may be taken";
    }
}

TEST_F(Network, ListenOnPortZeroRecordsTheBoundPort)
{
    // Port 0 lets the kernel choose a free port. net_listen_port must report the port actually
    // bound, not the 0 asked for, and the log line names that port.
    int slot = net_listen(0, "127.0.0.1");
    ASSERT_EQ(slot, 0);
    int port = net_listen_port(slot);
    EXPECT_GT(port, 0);
    EXPECT_GE(log_count("listening on 127.0.0.1:" + std::to_string(port)), 1);
    // -1 comes back for an unused slot (1) and for indexes outside 0..NET_LISTEN_SLOTS-1.
    EXPECT_EQ(net_listen_port(1), -1);
    EXPECT_EQ(net_listen_port(-1), -1);
    EXPECT_EQ(net_listen_port(NET_LISTEN_SLOTS), -1);
}

TEST_F(Network, TwentyFirstListenerFails)
{
    // Slots are handed out lowest first, so the i-th call gets slot i, each listener on its own
    // kernel-chosen port.
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
    // With every slot taken, the refusal is logged as a bind failure on the address and port asked
    // for.
    int before = log_count("failed to bind to 127.0.0.1:0");
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_EQ(log_count("failed to bind to 127.0.0.1:0"), before + 1);
    net_listen_closeall();
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        EXPECT_EQ(net_listen_port(i), -1);
    // After closeall, slot numbering starts again at 0.
    EXPECT_EQ(net_listen(0, "127.0.0.1"), 0) << "closed slots are free again";
}

TEST_F(Network, AcceptBuildsTheConnectionRecord)
{
    int slot = net_listen(0, "127.0.0.1");
    ASSERT_GE(slot, 0);
    int port = net_listen_port(slot);
    // Returns a client descriptor, or a negative number on failure. The connection waits in the
    // listener's queue until net_accept takes it.
    int client = test_peer::connect_local(port);
    ASSERT_GE(client, 0);

    // net_accept's argument bounds the wait: 5 here, 0 and 1 in the timeout test, and -1 where
    // only closing the listeners should end the call.
    CONNECTION_T *conn = net_accept(5);
    ASSERT_NE(conn, nullptr);
    // Both ends are on loopback, so the client's address and the interface that took it are both
    // 127.0.0.1. The log fields repeat them, with the port as text.
    EXPECT_EQ(conn->ip, "127.0.0.1");
    EXPECT_EQ(conn->interface, "127.0.0.1");
    EXPECT_EQ(conn->port, port);
    EXPECT_EQ(conn->log.client, "127.0.0.1");
    EXPECT_EQ(conn->log.interface, "127.0.0.1");
    EXPECT_EQ(conn->log.port, std::to_string(port));
    ASSERT_NE(conn->client, nullptr);
    int fd = conn->client->fd;
    // The accepted descriptor must be close-on-exec and blocking.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // These two -1 values are the same defaults connection_new gives, as the record test below
    // checks.
    EXPECT_EQ(conn->keepalive_client, -1);
    EXPECT_EQ(conn->private_id, -1);

    /* what a request left behind goes with the connection (the leak check
     * sees it otherwise) */
    conn->htmlstream = std::make_unique<HTMLStream>();
    // A stream holding content stays on the record, so net_close is seen to release it together
    // with the connection.
    conn->htmlstream->Add("<p>x", 4);
    int before = log_count("127.0.0.1 disconnected after making 0 requests");
    net_close(conn);
    EXPECT_EQ(log_count("127.0.0.1 disconnected after making 0 requests"), before + 1);
    char byte;
    // recv returning 0 means end of stream: net_close shut the server's descriptor and the client
    // sees its peer gone.
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the server side was closed";
    close(client);
}

TEST_F(Network, AcceptTimesOutWithNothingPending)
{
    ASSERT_GE(net_listen(0, "127.0.0.1"), 0);
    auto start = std::chrono::steady_clock::now();
    // With nothing queued, short waits must return nullptr. Both calls together must finish within
    // 3 seconds, so a short bound never becomes a long or endless wait.
    EXPECT_EQ(net_accept(0), nullptr);
    EXPECT_EQ(net_accept(1), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Network, AcceptServesBusyListenersInTurn)
{
    int ports[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
        ports[i] = net_listen_port(i);
    }
    int clients[4];
    // Client i goes to listener i % 2: clients 0 and 2 to the first, 1 and 3 to the second. Each
    // listener has two queued, so it is still ready after one accept.
    for (int i = 0; i < 4; i++)
        ASSERT_GE(clients[i] = test_peer::connect_local(ports[i % 2]), 0);
    /* Both listeners stay ready throughout: each must be served in turn. */
    int served[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        CONNECTION_T *conn = net_accept(5);
        ASSERT_NE(conn, nullptr);
        // The comparison gives 0 or 1 and indexes served. Two accepts must take one connection
        // from each listener, not keep serving whichever was ready first.
        served[conn->port == ports[1]]++;
        net_close(conn);
    }
    EXPECT_EQ(served[0], 1);
    EXPECT_EQ(served[1], 1);
    for (int fd : clients)
        close(fd);
}

TEST_F(Network, CloseallWakesAWaitingAccept)
{
    ASSERT_GE(net_listen(0, "127.0.0.1"), 0);
    struct Waiter {
        std::atomic<bool> returned{false};
        // got starts non-null, so a nullptr seen afterwards can only come from net_accept. The
        // state is shared so the thread may outlive this scope if detached.
        CONNECTION_T *got = reinterpret_cast<CONNECTION_T *>(1);
    };
    auto state = std::make_shared<Waiter>();
    std::thread waiter([state] {
        // The call is given -1 and must still be waiting after 100 ms. Only net_listen_closeall is
        // expected to end it.
        state->got = net_accept(-1);
        state->returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(state->returned.load());
    net_listen_closeall();
    // Polls for the thread's return up to 100 times at 50 ms, about 5 seconds in all.
    for (int i = 0; i < 100 && !state->returned; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!state->returned) {
        waiter.detach(); /* stuck for good: do not hang the program */
        FAIL() << "accept still waits on closed listeners";
    }
    waiter.join();
    // A wait ended by closing the listeners returns nullptr, not a connection.
    EXPECT_EQ(state->got, nullptr);
}

TEST_F(Network, DescribeListsTheOpenListenersInSlotOrder)
{
    EXPECT_EQ(net_listen_describe(), "");
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    ASSERT_EQ(net_listen(0, "localhost"), -1); /* refused: not listed */
    ASSERT_EQ(net_listen(0, "127.0.0.2"), 1);
    EXPECT_EQ(net_listen_describe(), "127.0.0.1:" + std::to_string(net_listen_port(0)) +
                                         ", 127.0.0.2:" + std::to_string(net_listen_port(1)));
    net_listen_closeall();
    EXPECT_EQ(net_listen_describe(), "");
}

// Counts calls of the hook installed with compat_fd_failure_set while the descriptor table is
// full.
std::atomic<int> n_flushes{0};

void
flush_counting()
{
    n_flushes++;
}

TEST_F(Network, FullDescriptorTablePausesAcceptInsteadOfReturningAtOnce)
{
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int port = net_listen_port(0);
    int first = test_peer::connect_local(port);
    ASSERT_GE(first, 0);
    // held keeps one accepted connection open; its descriptor is the one freed later.
    CONNECTION_T *held = net_accept(5);
    ASSERT_NE(held, nullptr);
    // This second client waits in the listen queue. Accepting it needs a new descriptor, which the
    // lowered limit denies.
    int queued = test_peer::connect_local(port);
    ASSERT_GE(queued, 0);

    /* The lowest free descriptor becomes the limit: the table is full. While
     * it is, only plain code runs: the sanitizers' own checks need
     * descriptors, and gtest's messages trigger them. */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free descriptor, so every one below probe is in use. Setting the
    // limit to probe forbids probe and above. Example: with 0..6 open, probe is 7 and the limit of
    // 7 leaves nothing free.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(probe);
    // The counter is reset and the hook installed before the limit drops, so each failing attempt
    // below is counted from zero.
    n_flushes = 0;
    compat_fd_failure_set(flush_counting);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);

    const int N_ATTEMPTS = 3;
    std::chrono::steady_clock::duration waited[N_ATTEMPTS];
    CONNECTION_T *got[N_ATTEMPTS];
    // Each attempt is timed. Results are only recorded here and checked after the limit is
    // restored, since gtest must not run while the table is full.
    for (int attempt = 0; attempt < N_ATTEMPTS; attempt++) {
        auto start = std::chrono::steady_clock::now();
        got[attempt] = net_accept(-1);
        waited[attempt] = std::chrono::steady_clock::now() - start;
    }
    /* Closing a connection frees a descriptor for the queued client. */
    net_close(held);
    CONNECTION_T *conn = nullptr;
    // Up to three accepts, stopping at the first connection, now that closing held freed a
    // descriptor.
    for (int i = 0; i < 3 && conn == nullptr; i++)
        conn = net_accept(5);
    // Limit and hook are restored before any assertion runs.
    setrlimit(RLIMIT_NOFILE, &saved);
    compat_fd_failure_set(nullptr);

    for (int attempt = 0; attempt < N_ATTEMPTS; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(got[attempt], nullptr);
        // The bound is 80% of the back-off in integer arithmetic; for example, a back-off of 250
        // ms requires at least 200 ms.
        EXPECT_GE(waited[attempt], std::chrono::milliseconds(NET_ACCEPT_BACKOFF_MS * 8 / 10))
            << "returned at once: the accept loop would spin";
        EXPECT_LT(waited[attempt], std::chrono::seconds(2));
    }
    EXPECT_EQ(n_flushes.load(), N_ATTEMPTS) << "the pools are asked once an attempt";
    EXPECT_NE(conn, nullptr) << "the queued client is accepted once a descriptor is free";
    net_close(conn);
    close(first);
    close(queued);
}

/*------------------------------------------------------------ connecting ---*/

struct ConnectCase {
    const char *what;
    const char *host;
    int port;
    int want;
};

TEST_F(Network, ConnectFailures)
{
    int closed_port;
    // The port was bound and then closed, so nothing listens there and connecting is refused
    // rather than left waiting.
    int probe = test_peer::listen_local(&closed_port);
    ASSERT_GE(probe, 0);
    close(probe); /* nobody listens there now */

    // Codes by case: -1 for bad arguments (a null host, or a port of 0, below 0 or above 65535),
    // -3 for a name that does not resolve, -2 for a refused connection.
    const ConnectCase cases[] = {
        {"null host", nullptr, 80, -1},          {"port 0", "127.0.0.1", 0, -1},
        {"negative port", "127.0.0.1", -5, -1},  {"port too large", "127.0.0.1", 65536, -1},
        {"malformed name", "bad..name", 80, -3}, {"refused", "127.0.0.1", closed_port, -2},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(net_connect(c.host, c.port, 2), c.want);
    }
}

TEST_F(Network, ConnectGivesABlockingCloseOnExecDescriptor)
{
    int port;
    int listener = test_peer::listen_local(&port);
    ASSERT_GE(listener, 0);
    int fd = net_connect("127.0.0.1", port, 5);
    ASSERT_GE(fd, 0);
    // The connected descriptor must be blocking and close-on-exec, with TCP_NODELAY on.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
    struct sockaddr_in peer = {};
    len = sizeof(peer);
    // getpeername confirms the socket reached the listener's port.
    ASSERT_EQ(getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), port);
    close(fd);
    close(listener);
}

TEST_F(Network, ConnectBindsTheLocalAddressOrGoesOnWithout)
{
    int port;
    int listener = test_peer::listen_local(&port);
    ASSERT_GE(listener, 0);
    struct Case {
        const char *local;
        const char *want_local;
        bool bind_fails;
    } cases[] = {
        {"127.0.0.5", "127.0.0.5", false},
        {"192.0.2.1", "127.0.0.1", true}, /* not ours: logged, default address used */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local);
        struct in_addr local;
        // The parsed address goes to the four-argument net_connect, which binds it as the local
        // address before connecting.
        inet_pton(AF_INET, c.local, &local);
        std::string line = std::string("failed to bind on ") + c.local;
        int before = log_count(line);
        int fd = net_connect("127.0.0.1", port, local, 5);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(local_address(fd), c.want_local);
        EXPECT_EQ(log_count(line), before + (c.bind_fails ? 1 : 0));
        close(fd);
    }
    close(listener);
}

/*------------------------------------------------------------------ IPv6 ---*/

/* A TCP socket of <family> connected to <address>:<port>, -1 on failure. An
 * AF_INET6 socket may reach an IPv4 listener through ::ffff:a.b.c.d. */
int
connect_to(int family, const char *address, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_storage sa = {};
    sa.ss_family = static_cast<sa_family_t>(family);
    // where points at the address field of the family's own sockaddr type inside the storage, so
    // one inet_pton call fills either family.
    void *where = family == AF_INET6
                      ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr)
                      : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&sa)->sin_addr);
    int zero = 0;
    // Turning IPV6_V6ONLY off lets this IPv6 socket reach an IPv4 listener through a ::ffff:
    // mapped address.
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    // ss_family is set before this call, which receives only the storage in which to place the
    // port.
    net_sockaddr_port_set(&sa, port);
    // connect gets the exact size of the family's type, not the whole storage.
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (inet_pton(family, address, where) != 1 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&sa), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Whether this machine has an IPv6 loopback to test on. */
bool
has_ipv6_loopback()
{
    // Binding a TCP socket to ::1 on port 0 shows whether the IPv6 loopback is usable. The socket
    // is closed at once, whatever the result.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) == 0;
    close(fd);
    return ok;
}

// GTEST_SKIP returns from the function it appears in, so this macro must sit in the test body
// itself and not in a helper.
#define SKIP_WITHOUT_IPV6()                                                                        \
    do {                                                                                           \
        if (!has_ipv6_loopback())                                                                  \
            GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";                              \
    } while (0)

struct Accept6Case {
    const char *listen;        /* listening address */
    int family;                /* of the client */
    const char *connect_to;    /* the client's destination */
    const char *want_ip;       /* conn->ip and the log's client */
    const char *want_iface;    /* conn->interface */
    const char *want_describe; /* net_listen_describe() before the port */
};

// Two cases listen on ::1, bare and bracketed. Three listen on :: and take an IPv4 client, an IPv4
// client mapped through an IPv6 socket, and an IPv6 client. Both IPv4 forms are reported as
// 127.0.0.1.
const Accept6Case accept6_cases[] = {
    {"::1", AF_INET6, "::1", "::1", "::1", "[::1]"},
    {"[::1]", AF_INET6, "::1", "::1", "::1", "[::1]"},
    /* An IPv4 client of an IPv6 listener is known by its IPv4 address. */
    {"::", AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.1", "[::]"},
    {"::", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1", "[::]"},
    {"::", AF_INET6, "::1", "::1", "::1", "[::]"},
};

TEST_F(Network, AcceptOnIpv6ListenersGivesTextAddresses)
{
    SKIP_WITHOUT_IPV6();
    for (const Accept6Case &c : accept6_cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect_to);
        // Closes the previous case's listener so each case listens in slot 0.
        net_listen_closeall();
        ASSERT_EQ(net_listen(0, c.listen), 0);
        int port = net_listen_port(0);
        // IPv6 listeners are described with their address in brackets before the port.
        EXPECT_EQ(net_listen_describe(), std::string(c.want_describe) + ":" + std::to_string(port));
        int client = connect_to(c.family, c.connect_to, port);
        ASSERT_GE(client, 0);
        CONNECTION_T *conn = net_accept(5);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->ip, c.want_ip);
        EXPECT_EQ(conn->interface, c.want_iface);
        EXPECT_EQ(conn->log.client, c.want_ip);
        EXPECT_EQ(conn->log.interface, c.want_iface);
        net_close(conn);
        close(client);
    }
}

TEST_F(Network, ConnectReachesIpv6AddressesBareOrInBrackets)
{
    SKIP_WITHOUT_IPV6();
    ASSERT_EQ(net_listen(0, "::1"), 0);
    int port = net_listen_port(0);
    // Both spellings of the host must reach ::1, and the accepted record names the client by the
    // bare ::1.
    for (const char *host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        int fd = net_connect(host, port, 5);
        ASSERT_GE(fd, 0);
        CONNECTION_T *conn = net_accept(5);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->ip, "::1");
        net_close(conn);
        close(fd);
    }
    EXPECT_EQ(net_connect("[::1", port, 2), -3) << "half a bracket resolves to nothing";
}

/* Answers "both.test" with an address nobody listens on first, then the
 * one that does, as a name with a dead IPv6 address answers. */
HOSTENT *
resolve_dead_first(const char *name)
{
    // Only both.test resolves, to ::1 before 127.0.0.1. Any other name gets nullptr.
    return strcmp(name, "both.test") == 0 ? hostent_parse("::1 127.0.0.1") : nullptr;
}

TEST_F(Network, ConnectFallsBackToTheNextAddressOfTheName)
{
    SKIP_WITHOUT_IPV6();
    int port;
    int listener = test_peer::listen_local(&port); /* 127.0.0.1 only: ::1 refuses */
    ASSERT_GE(listener, 0);
    // Swapping the resolver and purging the cached entry makes net_connect ask resolve_dead_first,
    // not reuse an earlier answer.
    dns_resolver_set(resolve_dead_first);
    net_dns_purge("both.test");
    int before = log_count("net_connect: both.test: trying its next address, 127.0.0.1");
    int fd = net_connect("both.test", port, 5);
    // Both are restored before any assertion, so a failure cannot leave the test resolver or its
    // answer to later tests.
    dns_resolver_set(nullptr);
    net_dns_purge("both.test");
    ASSERT_GE(fd, 0) << "the second address was not tried";
    EXPECT_EQ(log_count("net_connect: both.test: trying its next address, 127.0.0.1"), before + 1);
    struct sockaddr_in peer = {};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len), 0);
    // The peer is IPv4, so the connection came from the second address after ::1 was refused.
    EXPECT_EQ(peer.sin_family, AF_INET);
    close(fd);
    close(listener);
}

struct HostPortCase {
    const char *host;
    int port;
    const char *want;
};

const HostPortCase hostport_cases[] = {
    {"127.0.0.1", 8080, "127.0.0.1:8080"},
    {"example.org", 80, "example.org:80"},
    {"::1", 8080, "[::1]:8080"},
    {"[::1]", 8080, "[::1]:8080"},
    {"2001:db8::1", 443, "[2001:db8::1]:443"},
    {"127.0.0.1:80", 0, "127.0.0.1:80:0"},
    {"[::1", 0, "[::1:0"}, /* not an address: as it stands */
};

TEST(NetworkAddress, HostPortPutsIpv6InBrackets)
{
    for (const HostPortCase &c : hostport_cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(net_hostport(c.host, c.port), c.want);
    }
}

struct SockaddrCase {
    int family;
    const char *address;
    const char *want;
};

// Zero-padded and uppercase IPv6 input must come out in the compressed lowercase form.
const SockaddrCase sockaddr_cases[] = {
    {AF_INET, "192.0.2.1", "192.0.2.1"},
    {AF_INET6, "::1", "::1"},
    {AF_INET6, "2001:0db8:0000:0000:0000:0000:0000:00ff", "2001:db8::ff"},
    {AF_INET6, "FE80::A", "fe80::a"},
    {AF_INET6, "::ffff:192.0.2.1", "192.0.2.1"}, /* mapped: the IPv4 client */
    {AF_INET6, "::192.0.2.1", "::192.0.2.1"},    /* compatible, not mapped: stays IPv6 */
};

TEST(NetworkAddress, AddressTextIsTheNormalForm)
{
    for (const SockaddrCase &c : sockaddr_cases) {
        SCOPED_TRACE(c.address);
        struct sockaddr_storage sa = {};
        sa.ss_family = static_cast<sa_family_t>(c.family);
        void *where = c.family == AF_INET6
                          ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr)
                          : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&sa)->sin_addr);
        ASSERT_EQ(inet_pton(c.family, c.address, where), 1);
        // The port is set and read back as 8080 for each family, and the address text is unchanged
        // by it.
        net_sockaddr_port_set(&sa, 8080);
        EXPECT_EQ(net_address_text(reinterpret_cast<const struct sockaddr *>(&sa)), c.want);
        EXPECT_EQ(net_sockaddr_port(&sa), 8080);
    }
    struct sockaddr_storage unix_sa = {};
    unix_sa.ss_family = AF_UNIX;
    // AF_UNIX, neither IPv4 nor IPv6, gives an empty text.
    EXPECT_EQ(net_address_text(reinterpret_cast<const struct sockaddr *>(&unix_sa)), "");
}

/*------------------------------------------------------------- utilities ---*/

TEST_F(Network, UnreadUnsentTypeAndBlocking)
{
    int port;
    int listener = test_peer::listen_local(&port);
    ASSERT_GE(listener, 0);
    int a = test_peer::connect_local(port);
    ASSERT_GE(a, 0);
    // a and b are the two ends of one loopback TCP connection: a writes, b reads.
    int b = accept(listener, nullptr, nullptr);
    ASSERT_GE(b, 0);

    // Before anything is sent the result is 0 with count 0. The preset of 99 shows that count was
    // written.
    unsigned long count = 99;
    EXPECT_EQ(net_get_unread(b, count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(send(a, "hello", 5, MSG_NOSIGNAL), 5);
    struct pollfd pfd = {b, POLLIN, 0};
    // poll waits up to 5 seconds for the bytes to arrive, so the count below is not read early.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    // With bytes waiting the result is 1 and the count is 5, the length of "hello".
    EXPECT_EQ(net_get_unread(b, count), 1);
    EXPECT_EQ(count, 5u);
    // -1 and descriptor 0 give -1, while the sending end a gives 0 or more.
    EXPECT_EQ(net_get_unread(-1, count), -1);
    EXPECT_EQ(net_get_unsent(0, count), -1);
    EXPECT_GE(net_get_unsent(a, count), 0);

    EXPECT_EQ(net_get_sock_type(a), SOCK_STREAM);
    EXPECT_LT(net_get_sock_type(-1), 0);
    // A healthy connected socket has no pending error, so the result is 0.
    EXPECT_EQ(net_get_error(a, "test", 1), 0);

    // false sets O_NONBLOCK and true clears it. Descriptor -1 still gives 0.
    EXPECT_EQ(net_blocking(a, false), 0);
    EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(net_blocking(a, true), 0);
    EXPECT_EQ(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(net_blocking(-1, true), 0);

    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(set_nodelay(udp, true), 0) << "not a stream: nothing to do";
    EXPECT_EQ(set_nodelay(0, true), -1);
    EXPECT_EQ(set_nodelay(a, false), 0);
    int nodelay = 1;
    socklen_t len = sizeof(nodelay);
    getsockopt(a, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 0);
    close(udp);
    close(a);
    close(b);
    close(listener);
}

struct ErrTextCase {
    int number;
    const char *want;
};

// Zero gives the empty string and a number with no entry gives OK. A known number gives its macro
// name, a colon and its text, as in "ECONNREFUSED: Connection refused".
const ErrTextCase errtext_cases[] = {
    {0, ""},
    {ECONNREFUSED, "ECONNREFUSED: Connection refused"},
    {ETIMEDOUT, "ETIMEDOUT: Connection timed out"},
    {EAGAIN, "EAGAIN: Resource temporarily unavailable"},
    {EPIPE, "EPIPE: Broken pipe"},
    {EINTR, "EINTR: Interrupted function call ."},
    {ENOMEM, "ENOMEM: Not enough space"},
    {EDEADLOCK, "EDEADLOCK: Resource deadlock avoided"},
    {EL3RST, "EL3RST: Level 3 halted"},
    {ENOBUFS, "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))"},
    {EINPROGRESS, "EINPROGRESS: Operation in progress"},
    {ENOTCONN, "ENOTCONN: The socket is not connected"},
    {ENETRESET, "ENETRESET: Connection aborted by network"},
    {ECONNRESET, "ECONNRESET: Connection reset"},
    {EPERM, "EPERM: Operation not permitted"},                   /* first */
    {EKEYREJECTED, "EKEYREJECTED: Key was rejected by service"}, /* last */
    {118, "OK"},
    {119, "OK"},
    {41, "OK"}, /* gaps in the numbering */
    {58, "OK"},
    {130, "OK"},
    {-1, "OK"},
    {1000000, "OK"},
};

TEST(NetworkText, WsaStrerror)
{
    for (const ErrTextCase &c : errtext_cases) {
        SCOPED_TRACE(c.number);
        // wsa_strerror returns C strings, so they are compared by content.
        EXPECT_STREQ(wsa_strerror(c.number), c.want);
    }
}

/*------------------------------------------------------------ the section ---*/

/* The real section file's "network" section; built once, like in the proxy. */
NetworkSection *
section()
{
    // Built once for the program. The section file is loaded only while the constructor reads it
    // and freed afterwards; the object is never deleted, so every test reuses it.
    static NetworkSection *built = [] {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        NetworkSection *s = new NetworkSection();
        sectionfile_free();
        return s;
    }();
    return built;
}

void
section_set(void (*fill)(Subsection *listen, Subsection *iface))
{
    NetworkSection *s = section();
    // Both subsections are emptied and refilled under the write lock, and update is called before
    // unlocking. Each test sets its own items this way, so none carry over.
    s->write_lock();
    Subsection *listen = s->subsection_get("listen");
    Subsection *iface = s->subsection_get("interface");
    listen->items.clear();
    iface->items.clear();
    fill(listen, iface);
    s->update();
    s->unlock();
}

void
listen_add(Subsection *sub, bool enabled, int port, const char *address)
{
    // The new item is built from its subsection, then fields 0, 2 and 3 are set: enabled, port and
    // address.
    sub->items.emplace_back(*sub);
    FieldVector &f = sub->items.back().fields;
    f[0].number = enabled;
    f[2].number = port;
    f[3].text = address;
}

void
interface_add(Subsection *sub, bool enabled, const char *profiles, const char *address)
{
    sub->items.emplace_back(*sub);
    FieldVector &f = sub->items.back().fields;
    f[0].number = enabled;
    // Field 3 is a list, cleared and then filled from the comma-separated profiles; field 4 holds
    // the address.
    f[3].list.clear();
    f[3].list.parse(profiles, ',');
    f[4].text = address;
}

TEST_F(Network, SectionOpensEnabledListenersOnly)
{
    section_set([](Subsection *listen, Subsection *) {
        listen_add(listen, true, 0, "127.0.0.1");  /* opened */
        listen_add(listen, false, 0, "127.0.0.1"); /* disabled */
        listen_add(listen, true, -1, "127.0.0.1"); /* no port */
        listen_add(listen, true, 0, "localhost");  /* refused, not widened */
        listen_add(listen, true, 0, "127.0.0.2");  /* opened */
    });
    int refused = log_count("refusing to listen on localhost:0");
    // 2 is expected, matching the two items that open a listener. The disabled item, the one with
    // port -1 and the refused localhost open nothing.
    EXPECT_EQ(section()->check(), 2);
    // The opened items take slots 0 and 1 in item order, and slot 2 stays empty.
    EXPECT_GT(net_listen_port(0), 0);
    EXPECT_GT(net_listen_port(1), 0);
    EXPECT_EQ(net_listen_port(2), -1);
    EXPECT_EQ(log_count("refusing to listen on localhost:0"), refused + 1);
}

TEST_F(Network, SectionChoosesTheFirstMatchingInterface)
{
    section_set([](Subsection *, Subsection *iface) {
        interface_add(iface, false, "", "127.0.0.2"); /* disabled */
        interface_add(iface, true, "office", "127.0.0.3");
        interface_add(iface, true, "lab", "not-an-address");
        interface_add(iface, true, "", "127.0.0.4"); /* everyone else */
    });
    struct Case {
        const char *profiles;
        const char *want; /* NULL: 0 */
    } cases[] = {
        {"office", "127.0.0.3"}, {"office,lab", "127.0.0.3"},
        {"lab", nullptr}, /* matches, but its address does not parse */
        {"", "127.0.0.4"},       {"other", "127.0.0.4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profiles);
        CONNECTION_T *conn = connection_new();
        conn->profiles.parse(c.profiles, ',');
        in_addr_t want = 0;
        if (c.want != nullptr)
            inet_pton(AF_INET, c.want, &want);
        // "lab" matches the item whose address does not parse and yields 0; the catch-all item
        // after it is not reached.
        EXPECT_EQ(section()->interface_select(conn), want);
        connection_free(conn);
    }

    // Emptying both subsections leaves no interface entries.
    section_set([](Subsection *, Subsection *) {});
    CONNECTION_T *conn = connection_new();
    EXPECT_EQ(section()->interface_select(conn), 0u) << "no entries: any address";
    connection_free(conn);
}

/*------------------------------------------------------------ the record ---*/

std::atomic<int> private_closed{0};
std::atomic<int> private_closed_id{0};

// The hook counts closes and keeps the last id, so the test sees which tunnel was closed.
void
record_private_close(int id)
{
    private_closed++;
    private_closed_id = id;
}

TEST(Connection, NewHasTheDefaultsAndFreeReleasesPrivateTunnels)
{
    // Installed before any record is freed, so every tunnel close passes through the counter.
    connection_private_close_set(record_private_close);
    CONNECTION_T *conn = connection_new();
    EXPECT_EQ(conn->thread, -1);
    EXPECT_EQ(conn->keepalive_client, -1);
    EXPECT_EQ(conn->keepalive_server, -1);
    EXPECT_EQ(conn->download_allowance, -1);
    EXPECT_EQ(conn->upload_allowance, -1);
    EXPECT_EQ(conn->proxy_type, CONN_PROXY_DIRECT);
    EXPECT_EQ(conn->private_id, -1);
    EXPECT_EQ(conn->timeout, 60);
    EXPECT_EQ(conn->connect_timeout, 60);
    EXPECT_EQ(conn->keepalive_timeout, 60);
    for (int score : conn->categories)
        EXPECT_EQ(score, -1);
    EXPECT_EQ(conn->client, nullptr);
    EXPECT_EQ(conn->ip, "");
    EXPECT_EQ(conn->flags, 0u);

    /* A record released before any request closes no tunnel. */
    connection_free(conn);
    EXPECT_EQ(private_closed.load(), 0);

    conn = connection_new();
    // A private_id other than -1 makes connection_free close a tunnel; 42 should come back through
    // the hook.
    conn->private_id = 42;
    conn->ip = "10.0.0.1"; /* owned texts are freed (ASan checks) */
    conn->username = "u";
    conn->variables["IP"] = "10.0.0.1";
    conn->profiles.push_back("p");
    connection_free(conn);
    EXPECT_EQ(private_closed.load(), 1);
    EXPECT_EQ(private_closed_id.load(), 42);
    // Freeing nullptr must be accepted.
    connection_free(nullptr);
    // The hook is removed so later tests free records without it.
    connection_private_close_set(nullptr);
}

} // namespace
