/*
 * link_fixture.h - a connection whose client and server sockets are loopback
 * pairs with their peer ends held by the test (Link), and a peer's reader
 * that takes everything until the other end ends its stream. Shared by the
 * tests of the code that moves bytes over a connection's sockets (relays,
 * the CONNECT tunnel, the SOCKS handshakes), with SIGPIPE ignored and a log
 * buffer for the tests to read. Header-only.
 */
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "socket.h"
#include "test_peer.h"

namespace link_fixture
{

/* Set up once per test program: a peer that leaves must not stop it with
 * SIGPIPE, and the tests count lines in the log buffer. */
inline LOGBUFFER *const test_log = [] {
    signal(SIGPIPE, SIG_IGN);
    log_buffer = logbuffer_new(1000);
    return log_buffer;
}();

/* Everything <fd> receives until the other end ends its stream, at most
 * <limit> bytes, giving up after <wait_ms> of silence. */
inline std::string
read_all(int fd, size_t limit = SIZE_MAX, int wait_ms = 20000)
{
    std::string got;
    char buf[65536];
    while (got.size() < limit) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0)
            break;
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), limit - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

/* A connection with a client and a server socket, each with its peer end
 * for the test. The destructor closes our ends first, which releases any
 * peer still blocked, then joins the peers. */
struct Link {
    CONNECTION_T *conn = connection_new();
    int client_peer = -1;
    int server_peer = -1;
    std::vector<std::thread> peers;

    explicit Link(int timeout_secs = 5, bool with_server = true)
    {
        int mine;
        test_peer::loopback_pair(&mine, &client_peer);
        conn->client = new Socket(mine);
        if (with_server) {
            test_peer::loopback_pair(&mine, &server_peer);
            conn->server = new Socket(mine);
        }
        conn->ip = "127.0.0.1";
        conn->timeout = timeout_secs;
        conn->keepalive_client = 1;
        conn->keepalive_server = 1;
        conn->request = header_new();
        conn->request->host = xstrdup("origin.test");
        conn->request->port = 80;
    }
    ~Link()
    {
        net_close(conn);
        for (std::thread &t : peers)
            t.join();
        if (client_peer >= 0)
            close(client_peer);
        if (server_peer >= 0)
            close(server_peer);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    int peer_of(int direction_from_server, bool source) const
    {
        bool server = (direction_from_server == 1) == source;
        return server ? server_peer : client_peer;
    }
    /* What the peer <fd> receives until our end of it ends its stream. */
    static std::future<std::string> collect(int fd)
    {
        return std::async(std::launch::async, [fd] { return read_all(fd); });
    }
    /* Ends our side's stream on <sock>, so a collecting peer finishes. */
    static void end(Socket *sock)
    {
        if (sock != nullptr && sock->fd >= 0)
            shutdown(sock->fd, SHUT_WR);
    }
    bool failed() const
    {
        return (conn->flags & CONN_FL_FAILED) != 0;
    }
};

} // namespace link_fixture
