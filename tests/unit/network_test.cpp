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
    log_buffer = logbuffer_new(5000);
    return log_buffer;
}();

int
log_count(const std::string &text)
{
    return test_util::log_buffer_count(test_log, text);
}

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
    const char *want; /* dotted form of the result when accepted */
};

const AddressCase address_cases[] = {
    {nullptr, 0, "0.0.0.0"}, /* none given: every address */
    {"", 0, "0.0.0.0"},          {"127.0.0.1", 0, "127.0.0.1"},
    {"0.0.0.0", 0, "0.0.0.0"},   {"255.255.255.255", 0, "255.255.255.255"},
    {"localhost", -1, nullptr},                          /* names are not resolved for listeners */
    {"127.0.0", -1, nullptr},    {"127.1", -1, nullptr}, /* the short forms inet_aton would take */
    {"1.2.3.4.5", -1, nullptr},  {"256.0.0.1", -1, nullptr},
    {" 127.0.0.1", -1, nullptr}, {"127.0.0.1 ", -1, nullptr},
    {"::1", -1, nullptr}, /* IPv4 only */
    {"0x7f.0.0.1", -1, nullptr},
};

TEST(NetworkAddress, ListenAddressParse)
{
    for (const AddressCase &c : address_cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        struct in_addr addr;
        addr.s_addr = htonl(0x01020304);
        EXPECT_EQ(net_listen_address_parse(c.text, &addr), c.want_rc);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, text, sizeof(text));
        EXPECT_STREQ(text, c.want != nullptr ? c.want : "1.2.3.4"); /* untouched on refusal */
    }
}

struct RefusedCase {
    int port;
    const char *address;
    const char *logged;
};

const RefusedCase refused_cases[] = {
    {0, "localhost", "refusing to listen on localhost:0"},
    {0, "127.0.0.256", "refusing to listen on 127.0.0.256:0"},
    {0, "127.0.0.1:80", "refusing to listen on 127.0.0.1:80:0"},
    {-2, "127.0.0.1", "refusing to listen on 127.0.0.1:-2"},
    {65536, "127.0.0.1", "refusing to listen on 127.0.0.1:65536"},
};

TEST_F(Network, ListenRefusesWhatDoesNotParseInsteadOfWidening)
{
    for (const RefusedCase &c : refused_cases) {
        SCOPED_TRACE(c.logged);
        int before = log_count(c.logged);
        EXPECT_EQ(net_listen(c.port, c.address), -1);
        EXPECT_EQ(log_count(c.logged), before + 1);
        EXPECT_EQ(net_listen_port(0), -1) << "no slot may be taken";
    }
}

TEST_F(Network, ListenOnPortZeroRecordsTheBoundPort)
{
    int slot = net_listen(0, "127.0.0.1");
    ASSERT_EQ(slot, 0);
    int port = net_listen_port(slot);
    EXPECT_GT(port, 0);
    EXPECT_GE(log_count("listening on 127.0.0.1:" + std::to_string(port)), 1);
    EXPECT_EQ(net_listen_port(1), -1);
    EXPECT_EQ(net_listen_port(-1), -1);
    EXPECT_EQ(net_listen_port(NET_LISTEN_SLOTS), -1);
}

TEST_F(Network, TwentyFirstListenerFails)
{
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        ASSERT_EQ(net_listen(0, "127.0.0.1"), i);
    int before = log_count("failed to bind to 127.0.0.1:0");
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_EQ(log_count("failed to bind to 127.0.0.1:0"), before + 1);
    net_listen_closeall();
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        EXPECT_EQ(net_listen_port(i), -1);
    EXPECT_EQ(net_listen(0, "127.0.0.1"), 0) << "closed slots are free again";
}

TEST_F(Network, AcceptBuildsTheConnectionRecord)
{
    int slot = net_listen(0, "127.0.0.1");
    ASSERT_GE(slot, 0);
    int port = net_listen_port(slot);
    int client = test_peer::connect_local(port);
    ASSERT_GE(client, 0);

    CONNECTION_T *conn = net_accept(5);
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(conn->ip, "127.0.0.1");
    EXPECT_STREQ(conn->interface, "127.0.0.1");
    EXPECT_EQ(conn->port, port);
    EXPECT_EQ(conn->log.client, "127.0.0.1");
    EXPECT_EQ(conn->log.interface, "127.0.0.1");
    EXPECT_EQ(conn->log.port, std::to_string(port));
    ASSERT_NE(conn->client, nullptr);
    int fd = conn->client->fd;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(conn->keepalive_client, -1);
    EXPECT_EQ(conn->private_id, -1);

    /* what a request left behind goes with the connection (the leak check
     * sees it otherwise) */
    conn->htmlstream = new HTMLStream();
    conn->htmlstream->Add("<p>x", 4);
    int before = log_count("127.0.0.1 disconnected after making 0 requests");
    net_close(conn);
    EXPECT_EQ(log_count("127.0.0.1 disconnected after making 0 requests"), before + 1);
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the server side was closed";
    close(client);
}

TEST_F(Network, AcceptTimesOutWithNothingPending)
{
    ASSERT_GE(net_listen(0, "127.0.0.1"), 0);
    auto start = std::chrono::steady_clock::now();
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
    for (int i = 0; i < 4; i++)
        ASSERT_GE(clients[i] = test_peer::connect_local(ports[i % 2]), 0);
    /* Both listeners stay ready throughout: each must be served in turn. */
    int served[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        CONNECTION_T *conn = net_accept(5);
        ASSERT_NE(conn, nullptr);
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
        CONNECTION_T *got = reinterpret_cast<CONNECTION_T *>(1);
    };
    auto state = std::make_shared<Waiter>();
    std::thread waiter([state] {
        state->got = net_accept(-1);
        state->returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(state->returned.load());
    net_listen_closeall();
    for (int i = 0; i < 100 && !state->returned; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!state->returned) {
        waiter.detach(); /* stuck for good: do not hang the program */
        FAIL() << "accept still waits on closed listeners";
    }
    waiter.join();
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
    CONNECTION_T *held = net_accept(5);
    ASSERT_NE(held, nullptr);
    int queued = test_peer::connect_local(port);
    ASSERT_GE(queued, 0);

    /* The lowest free descriptor becomes the limit: the table is full. While
     * it is, only plain code runs: the sanitizers' own checks need
     * descriptors, and gtest's messages trigger them. */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(probe);
    n_flushes = 0;
    compat_fd_failure_set(flush_counting);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);

    const int N_ATTEMPTS = 3;
    std::chrono::steady_clock::duration waited[N_ATTEMPTS];
    CONNECTION_T *got[N_ATTEMPTS];
    for (int attempt = 0; attempt < N_ATTEMPTS; attempt++) {
        auto start = std::chrono::steady_clock::now();
        got[attempt] = net_accept(-1);
        waited[attempt] = std::chrono::steady_clock::now() - start;
    }
    /* Closing a connection frees a descriptor for the queued client. */
    net_close(held);
    CONNECTION_T *conn = nullptr;
    for (int i = 0; i < 3 && conn == nullptr; i++)
        conn = net_accept(5);
    setrlimit(RLIMIT_NOFILE, &saved);
    compat_fd_failure_set(nullptr);

    for (int attempt = 0; attempt < N_ATTEMPTS; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(got[attempt], nullptr);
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
    int probe = test_peer::listen_local(&closed_port);
    ASSERT_GE(probe, 0);
    close(probe); /* nobody listens there now */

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
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
    struct sockaddr_in peer = {};
    len = sizeof(peer);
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

/*------------------------------------------------------------- utilities ---*/

TEST_F(Network, UnreadUnsentTypeAndBlocking)
{
    int port;
    int listener = test_peer::listen_local(&port);
    ASSERT_GE(listener, 0);
    int a = test_peer::connect_local(port);
    ASSERT_GE(a, 0);
    int b = accept(listener, nullptr, nullptr);
    ASSERT_GE(b, 0);

    unsigned long count = 99;
    EXPECT_EQ(net_get_unread(b, count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(send(a, "hello", 5, MSG_NOSIGNAL), 5);
    struct pollfd pfd = {b, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(net_get_unread(b, count), 1);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(net_get_unread(-1, count), -1);
    EXPECT_EQ(net_get_unsent(0, count), -1);
    EXPECT_GE(net_get_unsent(a, count), 0);

    EXPECT_EQ(net_get_sock_type(a), SOCK_STREAM);
    EXPECT_LT(net_get_sock_type(-1), 0);
    EXPECT_EQ(net_get_error(a, "test", 1), 0);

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
        EXPECT_STREQ(wsa_strerror(c.number), c.want);
    }
}

/*------------------------------------------------------------ the section ---*/

/* The real section file's "network" section; built once, like in the proxy. */
NetworkSection *
section()
{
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
    EXPECT_EQ(section()->check(), 2);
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
        EXPECT_EQ(section()->interface_select(conn), want);
        connection_free(conn);
    }

    section_set([](Subsection *, Subsection *) {});
    CONNECTION_T *conn = connection_new();
    EXPECT_EQ(section()->interface_select(conn), 0u) << "no entries: any address";
    connection_free(conn);
}

/*------------------------------------------------------------ the record ---*/

std::atomic<int> private_closed{0};
std::atomic<int> private_closed_id{0};

void
record_private_close(int id)
{
    private_closed++;
    private_closed_id = id;
}

TEST(Connection, NewHasTheDefaultsAndFreeReleasesPrivateTunnels)
{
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
    EXPECT_EQ(conn->ip, nullptr);
    EXPECT_EQ(conn->flags, 0u);

    /* A record released before any request closes no tunnel. */
    connection_free(conn);
    EXPECT_EQ(private_closed.load(), 0);

    conn = connection_new();
    conn->private_id = 42;
    conn->ip = xstrdup("10.0.0.1"); /* owned texts are freed (ASan checks) */
    conn->username = xstrdup("u");
    conn->variables["IP"] = "10.0.0.1";
    conn->profiles.push_back("p");
    connection_free(conn);
    EXPECT_EQ(private_closed.load(), 1);
    EXPECT_EQ(private_closed_id.load(), 42);
    connection_free(nullptr);
    connection_private_close_set(nullptr);
}

} // namespace
