/*
 * relay.cpp - moves bodies between the client and server sockets of a
 * connection: relays, readers into a Filebuf, senders and the CONNECT
 * tunnel.
 *
 * DESIGN: every function runs on the thread that owns the connection and
 * touches only that connection's sockets. The loops poll the descriptors
 * themselves and read and write in non-blocking mode, so a receiver that is
 * slow to take its bytes never blocks the thread while the other side waits:
 * what the kernel does not take stays in the Socket's pending buffer, and the
 * source is not read while that holds RELAY_PENDING_MAX bytes or more. Every
 * wait is bounded by the connection's time-out, counted from the last byte
 * that moved; an idle tunnel by its own idle limit, which may be none.
 *
 * Over TLS a descriptor may be readable while no application data can be
 * taken yet (a partial record, a session ticket): such a read fails with
 * EAGAIN and the loop polls again. Socket::Buffered() and Socket::Unread()
 * count the bytes OpenSSL holds already, so the loops never wait for input
 * that has in fact arrived.
 *
 * The size lines, chunk ends and trailers of a chunked body are taken out of
 * the read-ahead buffer directly (XfertoFilebuf() and PushFront()), which
 * raises no read event: the socket's observers (cache, HTML stream, limits)
 * see the content of the body and nothing of its framing.
 */
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "network.h"
#include "socket.h"

static const size_t RELAY_BLOCK_DEFAULT = 8192; /* bytes, when the block size is unusable */

/* How one move of bytes ended. */
enum RelayStatus {
    MOVE_DONE,        /* the count was reached */
    MOVE_EOF,         /* the source ended its stream */
    MOVE_FULL,        /* the Filebuf reached its maximum */
    MOVE_TIMEOUT,     /* nothing moved for the time-out */
    MOVE_SRC_FAILED,  /* reading the source failed, or an observer refused the bytes */
    MOVE_DST_GONE,    /* the destination (or the watched socket) went away */
    MOVE_BAD_FRAMING, /* a chunk-size line, chunk end or trailer line is malformed */
};

/* A relay's read block: the thread's own, kept from relay to relay (a fresh
 * zero-filled block per relay was a tenth of a small request's work), or one
 * of its own for a relay that runs while another on the same thread holds the
 * thread's. Every byte is read into before it is passed on. */
struct RelayThreadBlock {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool in_use = false;
};
static thread_local RelayThreadBlock relay_thread_block;

class RelayBlock
{
  public:
    RelayBlock() = default;
    RelayBlock(const RelayBlock &) = delete;
    RelayBlock &operator=(const RelayBlock &) = delete;
    ~RelayBlock() { Release(); }

    /* Take() - <n> bytes of block, the thread's when it is free. */
    void Take(size_t n)
    {
        Release();
        RelayThreadBlock &mine = relay_thread_block;
        if (mine.in_use) {
            own_.reset(new char[n]);
            ptr_ = own_.get();
        } else {
            if (mine.size < n) {
                mine.data.reset(new char[n]);
                mine.size = n;
            }
            mine.in_use = true;
            is_shared_ = true;
            ptr_ = mine.data.get();
        }
        size_ = n;
    }
    char *data() { return ptr_; }
    size_t size() const { return size_; }

  private:
    void Release()
    {
        if (is_shared_)
            relay_thread_block.in_use = false;
        is_shared_ = false;
        own_.reset();
        ptr_ = nullptr;
        size_ = 0;
    }
    char *ptr_ = nullptr;
    size_t size_ = 0;
    bool is_shared_ = false;
    std::unique_ptr<char[]> own_;
};

/* RelayMove - one relay or read in progress. */
struct RelayMove {
    CONNECTION_T *conn;
    Socket *src;      /* borrowed: read from */
    Socket *dst;      /* borrowed: written to; NULL to drop or collect */
    Socket *watch;    /* borrowed: the other socket, watched for input and
                       * departure; the same as <dst> when there is one */
    Filebuf *fb;      /* borrowed: collects the bytes when not NULL */
    size_t fb_max;    /* bytes <fb> may reach */
    const char *func; /* the public function, for log lines */
    const char *src_name;
    const char *dst_name;
    int timeout_secs; /* 0 or less: no limit */
    RelayBlock block;
    int64_t total = 0;         /* bytes read from <src> */
    bool is_watch_eof = false; /* <watch> ended its stream: its input is not polled */
};

/* whether another request reads the object a connection stores (cache) */
static std::atomic<bool (*)(CONNECTION_T *)> relay_shared_object{nullptr};

static int64_t relay_now_ms();
static bool relay_again(int err);
static size_t relay_block_size();
static int relay_wait_ms(int timeout_secs, int64_t last_ms);
static void relay_nodelay(Socket *sock, bool on);
static const char *relay_server_name(const CONNECTION_T *conn);
static const char *relay_client_name(const CONNECTION_T *conn);
static bool relay_client_gone(const CONNECTION_T *conn);
static bool relay_usable(const Socket *sock);
static void relay_fail(CONNECTION_T *conn);
static void relay_rate_log(const char *func, int64_t total, int64_t start_ms);
static bool relay_write(Socket *sock, const char *data, size_t len);
static bool relay_push(Socket *sock);
static bool relay_drain(Socket *sock, size_t threshold, int timeout_secs);
static void relay_send_failed(CONNECTION_T *conn, Socket *sock, bool to_server);
static void relay_clients_push(CONNECTION_T *const *conns, size_t n,
                               const std::function<void(size_t, bool)> &settled,
                               std::vector<size_t> *left);
static void relay_client_settle(CONNECTION_T *conn, bool is_ok);
static int relay_move(RelayMove &m, int64_t count);
static bool relay_client_detach(RelayMove &m);
static int relay_watch_event(RelayMove &m, short revents, int64_t left);
static bool relay_trailer_line_ok(const std::string &line);
static int relay_chunked(RelayMove &m, int64_t chunk_left, int64_t *left_out);
static int relay_chunk_data(RelayMove &m, Filebuf &scratch, int64_t size, int64_t *left_out);
static int relay_put(RelayMove &m, const char *text, size_t len);
static void relay_setup(RelayMove &m, CONNECTION_T *conn, int direction, const char *func);
static bool relay_setup_read(RelayMove &m, CONNECTION_T *conn, int direction, const char *func,
                             Filebuf *fb, size_t max_bytes);
static void relay_finish(RelayMove &m);
static int64_t relay_send(const char *data, size_t size, CONNECTION_T *conn, int direction,
                          int chunked);
static int64_t relay_send_filebuf(const Filebuf *fb, CONNECTION_T *conn, int direction,
                                  int chunked);

/* An answer complete in memory may wait in the client socket's buffer. */
static thread_local bool relay_holding = false;

void
relay_shared_object_set(bool (*fn)(CONNECTION_T *conn))
{
    relay_shared_object.store(fn);
}

void
relay_hold_answers(bool on)
{
    relay_holding = on;
}

bool
relay_holds_answers()
{
    return relay_holding;
}

/*------------------------------------------------------------ relays ---*/
int64_t
net_transfer(CONNECTION_T *conn, int direction, int64_t count)
{
    if (count == 0)
        return 0;
    RelayMove m;
    relay_setup(m, conn, direction, "net_transfer");
    if (m.src == nullptr) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d no %s socket to read from", m.func, __LINE__,
               m.src_name);
        relay_fail(conn);
        return RELAY_FAILED;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %lld bytes from %s to %s", m.func, __LINE__,
           static_cast<long long>(count), m.src_name, m.dst_name);
    /* Nagle stays off: the relay hands the kernel whole blocks (or what a
     * stream brings), and switching it on and off again around every body
     * cost two system calls per request. */
    if (m.dst != nullptr)
        relay_nodelay(m.dst, true);

    int64_t start_ms = relay_now_ms();
    int status = relay_move(m, count);
    bool is_ok = status == MOVE_DONE || (status == MOVE_EOF && count == -1);
    relay_finish(m);
    if (m.dst != nullptr && m.dst->closed)
        is_ok = false;
    if (!is_ok) {
        relay_fail(conn);
        return RELAY_FAILED;
    }
    relay_rate_log(m.func, m.total, start_ms);
    return m.total;
}

int64_t
net_transfer_chunked(CONNECTION_T *conn, int direction, int64_t chunk_left)
{
    RelayMove m;
    relay_setup(m, conn, direction, "net_transfer_chunked");
    if (m.src == nullptr || chunk_left < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d no %s socket to read from, or %lld bytes left",
               m.func, __LINE__, m.src_name, static_cast<long long>(chunk_left));
        relay_fail(conn);
        return RELAY_FAILED;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d chunked body from %s to %s", m.func, __LINE__,
           m.src_name, m.dst_name);
    if (m.dst != nullptr)
        relay_nodelay(m.dst, true);

    int64_t start_ms = relay_now_ms();
    int status = relay_chunked(m, chunk_left, nullptr);
    relay_finish(m);
    if (status != MOVE_DONE || (m.dst != nullptr && m.dst->closed)) {
        relay_fail(conn);
        return RELAY_FAILED;
    }
    relay_rate_log(m.func, m.total, start_ms);
    return m.total;
}

/*------------------------------------------------ reading into a Filebuf ---*/
int64_t
net_filebuf_read(Filebuf *fb, CONNECTION_T *conn, int direction, int64_t count, size_t max_bytes)
{
    if (count == 0)
        return 0;
    RelayMove m;
    if (!relay_setup_read(m, conn, direction, "net_filebuf_read", fb, max_bytes))
        return RELAY_FAILED;

    int64_t start_ms = relay_now_ms();
    int status = relay_move(m, count);
    relay_finish(m);
    if (status == MOVE_FULL) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d buffer limit of %zu bytes reached", m.func, __LINE__,
               m.fb_max);
        return RELAY_FULL;
    }
    if (status != MOVE_DONE && !(status == MOVE_EOF && count == -1)) {
        int64_t ms = relay_now_ms() - start_ms;
        putlog(LOG_ERROR | LOG_NETWORK,
               "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ", m.func,
               static_cast<size_t>(m.total), static_cast<ssize_t>(count), static_cast<long>(ms),
               static_cast<double>(m.total) / (ms < 1 ? 0.0001 : static_cast<double>(ms)));
        relay_fail(conn);
        return RELAY_FAILED;
    }
    relay_rate_log(m.func, m.total, start_ms);
    return m.total;
}

int64_t
net_filebuf_read_chunked(Filebuf *fb, CONNECTION_T *conn, int direction, size_t max_bytes,
                         int64_t *chunk_left, int64_t start_left)
{
    if (chunk_left != nullptr)
        *chunk_left = 0;
    RelayMove m;
    if (!relay_setup_read(m, conn, direction, "net_filebuf_read_chunked", fb, max_bytes))
        return RELAY_FAILED;

    int64_t start_ms = relay_now_ms();
    int64_t left = 0;
    int status = relay_chunked(m, start_left, &left);
    relay_finish(m);
    if (status == MOVE_FULL) {
        if (chunk_left != nullptr)
            *chunk_left = left;
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d buffer limit of %zu bytes reached", m.func, __LINE__,
               m.fb_max);
        return RELAY_FULL;
    }
    if (status != MOVE_DONE) {
        relay_fail(conn);
        return RELAY_FAILED;
    }
    relay_rate_log(m.func, m.total, start_ms);
    return m.total;
}

/*------------------------------------------------------ sending a Filebuf ---*/
int64_t
net_filebuf_send(const Filebuf *fb, CONNECTION_T *conn, int direction)
{
    return relay_send_filebuf(fb, conn, direction, 0);
}

int64_t
net_bytes_send(const char *data, size_t len, CONNECTION_T *conn, int direction)
{
    return relay_send(data, len, conn, direction, 0);
}

int64_t
net_filebuf_send_chunked(const Filebuf *fb, CONNECTION_T *conn, int direction)
{
    return relay_send_filebuf(fb, conn, direction, 2);
}

int64_t
net_filebuf_send_chunked_p(const Filebuf *fb, CONNECTION_T *conn, int direction)
{
    return relay_send_filebuf(fb, conn, direction, 1);
}

bool
net_client_flush(CONNECTION_T *conn)
{
    bool is_ok = false;
    net_clients_flush(&conn, 1, [&is_ok](size_t, bool is_taken) { is_ok = is_taken; });
    return is_ok;
}

void
net_clients_push(CONNECTION_T *const *conns, size_t n,
                 const std::function<void(size_t, bool)> &settled)
{
    std::vector<size_t> left;
    relay_clients_push(conns, n, settled, &left);
}

void
net_clients_flush(CONNECTION_T *const *conns, size_t n,
                  const std::function<void(size_t, bool)> &settled)
{
    std::vector<size_t> left;
    relay_clients_push(conns, n, settled, &left);
    if (left.empty())
        return;
    /* The rest are waited on together, each for its own time-out from the
     * last time any of its bytes moved. */
    std::vector<int64_t> last_ms(left.size(), relay_now_ms());
    std::vector<struct pollfd> fds;
    LogClientLend as_client;
    auto settle = [&](size_t w, bool is_ok) {
        CONNECTION_T *conn = conns[left[w]];
        as_client.Lend(conn->client_id);
        relay_client_settle(conn, is_ok);
        settled(left[w], is_ok);
        left.erase(left.begin() + static_cast<ptrdiff_t>(w));
        last_ms.erase(last_ms.begin() + static_cast<ptrdiff_t>(w));
    };
    while (!left.empty()) {
        int wait_ms = -1;
        for (size_t w = left.size(); w-- > 0;) {
            CONNECTION_T *conn = conns[left[w]];
            int left_ms = relay_wait_ms(conn->timeout, last_ms[w]);
            if (left_ms == 0) {
                as_client.Lend(conn->client_id);
                putlog(LOG_ERROR | LOG_NETWORK, "%zu bytes not taken in %d seconds",
                       conn->client->wlen, conn->timeout);
                settle(w, false);
            } else if (left_ms > 0 && (wait_ms < 0 || left_ms < wait_ms)) {
                wait_ms = left_ms;
            }
        }
        fds.clear();
        for (size_t index : left)
            fds.push_back(pollfd{conns[index]->client->fd, POLLOUT, 0});
        if (fds.empty())
            break;
        socket_peer_wait();
        if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
            while (!left.empty())
                settle(left.size() - 1, false);
            break;
        }
        /* From the end, so that settling one leaves the earlier ones where
         * their descriptors are. */
        for (size_t w = left.size(); w-- > 0;) {
            if (fds[w].revents == 0)
                continue;
            Socket *sock = conns[left[w]]->client;
            size_t before = sock->wlen;
            as_client.Lend(conns[left[w]]->client_id);
            bool is_ok = relay_push(sock);
            if (!is_ok || sock->wlen == 0)
                settle(w, is_ok);
            else if (sock->wlen < before)
                last_ms[w] = relay_now_ms();
        }
    }
}

/*------------------------------------------------------------------ tunnel ---*/
int64_t
net_proxy(CONNECTION_T *conn, int64_t limit, int idle_secs)
{
    Socket *side[2] = {conn->client, conn->server};
    const char *name[2] = {relay_client_name(conn), relay_server_name(conn)};
    if (!relay_usable(side[0]) || !relay_usable(side[1])) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d tunnel without two open sockets", "net_proxy",
               __LINE__);
        return 0;
    }
    for (Socket *sock : side) {
        sock->Freeze(false);
        relay_nodelay(sock, false);
    }
    RelayBlock block;
    block.Take(relay_block_size());
    int64_t moved = 0;
    int64_t last_ms = relay_now_ms();
    bool is_end = false;
    /* A side that ended its stream (<is_ended>) may still read: the end is
     * passed on as the end of our sending towards the other side
     * (<is_shut>), once what waits for it went out. Over TLS that cannot be
     * said apart from a close, so there the tunnel ends. */
    bool is_ended[2] = {side[0]->read_ended != 0, side[1]->read_ended != 0};
    bool is_shut[2] = {false, false};

    while (!is_end && (limit < 0 || moved < limit)) {
        for (int i = 0; i < 2; i++) {
            if (is_ended[1 - i] && !is_shut[i] && side[i]->wlen == 0) {
                if (side[i]->tls || shutdown(side[i]->fd, SHUT_WR) != 0) {
                    is_end = true;
                    break;
                }
                is_shut[i] = true;
                putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %s ended its stream: passed on to %s",
                       "net_proxy", __LINE__, name[1 - i], name[i]);
            }
        }
        if (is_end || (is_ended[0] && is_ended[1]))
            break;
        struct pollfd fds[2];
        bool is_buffered = false;
        for (int i = 0; i < 2; i++) {
            Socket *sock = side[i], *peer = side[1 - i];
            bool has_room = peer->wlen < RELAY_PENDING_MAX && !is_ended[i];
            short events = has_room ? POLLIN : 0;
            if (sock->wlen > 0)
                events |= POLLOUT;
            if (has_room && sock->Buffered() > 0)
                is_buffered = true;
            fds[i] = {sock->fd, events, 0};
        }
        bool is_pending = side[0]->wlen > 0 || side[1]->wlen > 0;
        /* Half-closed, the tunnel waits for the other side's end no longer
         * than the time-out since the last byte moved. */
        bool is_half = is_ended[0] || is_ended[1];
        /* An idle one, nothing moving either way, holds its thread no
         * longer than <idle_secs> (0: without limit). */
        int wait_ms = is_buffered             ? 0
                      : is_pending || is_half ? relay_wait_ms(conn->timeout, last_ms)
                                              : relay_wait_ms(idle_secs, last_ms);
        if (wait_ms == 0 && !is_buffered) {
            if (is_pending)
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[IP: %s] tunnel stalled: nothing taken for %d seconds",
                       relay_client_name(conn), conn->timeout);
            else if (is_half)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] half-closed tunnel silent for %d seconds",
                       relay_client_name(conn), conn->timeout);
            else
                putlog(LOG_NETWORK, "[IP: %s] idle tunnel closed: nothing moved for %d seconds",
                       relay_client_name(conn), idle_secs);
            break;
        }
        if (wait_ms != 0)
            socket_peer_wait();
        int ready = poll(fds, 2, wait_ms);
        if (ready < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            putlog(LOG_ERROR | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__, strerror(err));
            if (!is_buffered)
                break;
            fds[0].revents = fds[1].revents = 0;
        }

        /* Push what waits first: it frees room for the next reads. */
        for (int i = 0; i < 2 && !is_end; i++) {
            if ((fds[i].revents & POLLOUT) == 0)
                continue;
            size_t before = side[i]->wlen;
            if (!relay_push(side[i])) {
                putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
                       strerror(errno), name[i]);
                is_end = true;
            } else if (side[i]->wlen < before) {
                last_ms = relay_now_ms();
            }
        }

        for (int i = 0; i < 2 && !is_end; i++) {
            Socket *sock = side[i], *peer = side[1 - i];
            short revents = fds[i].revents;
            bool can_read = peer->wlen < RELAY_PENDING_MAX && !is_ended[i];
            if (can_read &&
                (sock->Buffered() > 0 || (revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
                size_t want = block.size();
                if (limit >= 0 && static_cast<uint64_t>(limit - moved) < want)
                    want = static_cast<size_t>(limit - moved);
                sock->Blocking(false);
                errno = 0;
                int64_t got = sock->Read(block.data(), static_cast<int64_t>(want));
                int err = errno;
                if (got < 0 && relay_again(err))
                    continue;
                if (got == 0) {
                    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %s ended its stream", "net_proxy",
                           __LINE__, name[i]);
                    is_ended[i] = true;
                    continue;
                }
                if (got < 0) {
                    putlog(LOG_ERROR | LOG_NETWORK,
                           i == 0 ? "[IP: %s] active client socket lost while trying to make a "
                                    "connection"
                                  : "[IP: %s] active outgoing socket lost while trying to make a "
                                    "connection",
                           relay_client_name(conn));
                    if (err != 0)
                        sock->closed = 1;
                    is_end = true;
                    break;
                }
                moved += got;
                last_ms = relay_now_ms();
                if (!relay_write(peer, block.data(), static_cast<size_t>(got))) {
                    putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
                           strerror(errno), name[1 - i]);
                    is_end = true;
                    break;
                }
            } else if ((revents & (POLLERR | POLLNVAL)) != 0 ||
                       ((revents & POLLHUP) != 0 && (fds[i].events & POLLIN) == 0)) {
                putlog(LOG_ERROR | LOG_NETWORK,
                       i == 0 ? "[IP: %s] active client socket lost while trying to make a "
                                "connection"
                              : "[IP: %s] active outgoing socket lost while trying to make a "
                                "connection",
                       relay_client_name(conn));
                sock->closed = 1;
                is_end = true;
            }
        }
    }

    /* What one side sent before the end still goes to the other. */
    for (int i = 0; i < 2; i++) {
        if (!side[i]->closed && !relay_drain(side[i], 0, conn->timeout))
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s",
                   strerror(errno), name[i]);
        side[i]->Blocking(true);
    }
    return moved;
}

/*------------------------------------------------------------- the mover ---*/
/* relay_move() - moves <count> bytes (-1: until the source ends) from
 * m.src to m.dst (or into m.fb, or nowhere), watching m.watch. Logs the
 * failures it sees. Returns a RelayStatus; m.total grows by the bytes read. */
static int
relay_move(RelayMove &m, int64_t count)
{
    int64_t left = count;
    int64_t last_ms = relay_now_ms();
    while (count == -1 || left > 0) {
        if (m.fb != nullptr && m.fb->size >= m.fb_max)
            return MOVE_FULL;
        if (m.dst != nullptr && m.dst->closed && !relay_client_detach(m))
            return MOVE_DST_GONE;
        Socket *watch = relay_usable(m.watch) ? m.watch : nullptr;
        bool is_backlog = m.dst != nullptr && m.dst->wlen >= RELAY_PENDING_MAX;
        bool is_buffered = !is_backlog && m.src->Buffered() > 0;

        /* While the destination is backlogged the source is not polled at
         * all: its hang-up would otherwise wake us again and again. */
        struct pollfd fds[2] = {{is_backlog ? -1 : m.src->fd, POLLIN, 0}, {-1, 0, 0}};
        int nfds = 1;
        if (watch != nullptr) {
            short events = 0;
            if (!m.is_watch_eof && watch->Buffered() < RELAY_OTHER_MAX)
                events |= POLLIN;
            if (watch == m.dst && watch->wlen > 0)
                events |= POLLOUT;
            fds[1] = {watch->fd, events, 0};
            nfds = 2;
        }
        int wait_ms = is_buffered ? 0 : relay_wait_ms(m.timeout_secs, last_ms);
        if (wait_ms == 0 && !is_buffered) {
            if (is_backlog)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s took nothing for %d seconds",
                       relay_client_name(m.conn), m.dst_name, m.timeout_secs);
            else
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[IP:%s] %s silent for %d seconds with %lld bytes unread",
                       relay_client_name(m.conn), m.src_name, m.timeout_secs,
                       static_cast<long long>(left));
            return MOVE_TIMEOUT;
        }
        /* Bytes already read from the source go out at once: polling first
         * would only find the destination writable and push what it has
         * pending (a header) in a send of its own. The watch is looked at
         * when the relay next has to wait. */
        if (is_buffered)
            nfds = 0;
        else if (wait_ms != 0)
            socket_peer_wait();
        int ready = nfds == 0 ? 0 : poll(fds, nfds, wait_ms);
        if (ready < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %lld bytes: poll: %s", m.func,
                   static_cast<long long>(left), strerror(err));
            if (!is_buffered)
                return MOVE_SRC_FAILED;
            fds[0].revents = fds[1].revents = 0;
        }
        if (nfds == 2 && fds[1].revents != 0) {
            size_t pending = watch->wlen;
            int status = relay_watch_event(m, fds[1].revents, left);
            if (status == MOVE_DST_GONE && relay_client_detach(m))
                continue;
            if (status != MOVE_DONE)
                return status;
            if (watch->wlen < pending)
                last_ms = relay_now_ms();
        }
        if (is_backlog || (!is_buffered && fds[0].revents == 0))
            continue;

        size_t want = m.block.size();
        if (count != -1 && static_cast<uint64_t>(left) < want)
            want = static_cast<size_t>(left);
        if (m.fb != nullptr && m.fb_max - m.fb->size < want)
            want = m.fb_max - m.fb->size;
        m.src->Blocking(false);
        errno = 0;
        int64_t got = m.src->Read(m.block.data(), static_cast<int64_t>(want));
        int err = errno;
        if (got < 0 && relay_again(err))
            continue; /* readable, but no data yet (TLS records without any) */
        if (got == 0) {
            if (count != -1)
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[IP:%s] %s %s closed connection while reading from %s %lld bytes unread",
                       relay_client_name(m.conn), "end of stream", m.src_name, m.dst_name,
                       static_cast<long long>(left));
            return MOVE_EOF;
        }
        if (got < 0) {
            /* errno 0: an observer of the socket refused the bytes (a limit). */
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[IP:%s] %s %s closed connection while reading from %s %lld bytes unread",
                   relay_client_name(m.conn), err != 0 ? wsa_strerror(err) : "refused", m.src_name,
                   m.dst_name, static_cast<long long>(left));
            if (err != 0)
                m.src->closed = 1;
            return MOVE_SRC_FAILED;
        }
        m.total += got;
        if (count != -1)
            left -= got;
        last_ms = relay_now_ms();
        if (m.fb != nullptr) {
            if (m.fb->Add(m.block.data(), static_cast<size_t>(got)) < 0)
                return MOVE_SRC_FAILED;
        } else if (m.dst != nullptr &&
                   !relay_write(m.dst, m.block.data(), static_cast<size_t>(got))) {
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s %s failed send to: %s", strerror(errno),
                   m.func, m.dst_name);
            if (!relay_client_detach(m))
                return MOVE_DST_GONE;
        }
    }
    return MOVE_DONE;
}

/* relay_client_detach() - the client of a response being stored went away
 * while another request reads the same cache object: the body is read on
 * to its end for that one, and nothing more goes to this client. False when
 * that is not the case (the relay stops). */
static bool
relay_client_detach(RelayMove &m)
{
    CONNECTION_T *conn = m.conn;
    if (conn == nullptr || m.dst == nullptr || m.dst != conn->client || m.src != conn->server ||
        (conn->flags & CONN_FL_STORING) == 0 || conn->cache == nullptr)
        return false;
    bool (*is_shared)(CONNECTION_T *) = relay_shared_object.load();
    if (is_shared == nullptr || !is_shared(conn))
        return false;
    putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] allowing transfer with no client to continue",
           relay_client_name(conn));
    m.dst->closed = 1;
    m.dst->Clear(SOCKET_WBUF);
    conn->flags |= CONN_FL_CLIENT_GONE;
    conn->keepalive_client = 0;
    if (m.watch == m.dst)
        m.watch = nullptr;
    m.dst = nullptr;
    return true;
}

/* relay_watch_event() - handles what poll reported for m.watch: pushes its
 * pending bytes, keeps what it sends in its read-ahead buffer, and notices
 * its departure. An end of its stream alone is not a departure (a client may
 * half-close after its request); an error or hang-up is. Returns MOVE_DONE to
 * go on, MOVE_DST_GONE to stop. */
static int
relay_watch_event(RelayMove &m, short revents, int64_t left)
{
    Socket *watch = m.watch;
    const char *name = watch == m.dst ? m.dst_name : relay_client_name(m.conn);
    if ((revents & POLLOUT) != 0 && !relay_push(watch)) {
        putlog(LOG_ERROR | LOG_NETWORK, "write: %s %s failed send to: %s", strerror(errno), m.func,
               name);
        return MOVE_DST_GONE;
    }
    if ((revents & POLLIN) != 0 && !m.is_watch_eof) {
        watch->Blocking(false);
        errno = 0;
        int64_t got = watch->Read(nullptr, -1);
        int err = errno;
        if (got == 0)
            m.is_watch_eof = true;
        else if (got < 0 && !relay_again(err))
            revents |= POLLERR;
    }
    bool is_hangup = (revents & POLLHUP) != 0 && ((revents & POLLIN) == 0 || m.is_watch_eof);
    if ((revents & (POLLERR | POLLNVAL)) != 0 || is_hangup) {
        putlog(LOG_ERROR | LOG_NETWORK,
               "[IP: %s] %s lost while reading %lld bytes pending data from %s",
               relay_client_name(m.conn), name, static_cast<long long>(left), m.src_name);
        watch->closed = 1;
        return MOVE_DST_GONE;
    }
    return MOVE_DONE;
}

/*----------------------------------------------------------- chunked bodies ---*/
/* relay_chunked() - a chunked body from m.src: into m.fb, to m.dst framed
 * anew, or nowhere. <chunk_left> > 0 starts inside a chunk. On MOVE_FULL
 * <*left_out> is what remains of the chunk being read. */
static int
relay_chunked(RelayMove &m, int64_t chunk_left, int64_t *left_out)
{
    Filebuf scratch;
    std::string line;
    if (chunk_left > 0) {
        int status = relay_put(m, nullptr, static_cast<size_t>(chunk_left));
        if (status == MOVE_DONE)
            status = relay_chunk_data(m, scratch, chunk_left, left_out);
        if (status != MOVE_DONE)
            return status;
    }
    for (;;) {
        int rc = relay_line(m.src, scratch, HEADER_CHUNK_LINE_MAX, m.timeout_secs, line);
        int64_t size = 0;
        size_t line_len = 0;
        if (rc == 1 && header_chunk_size_parse(line.data(), line.size(), &size, &line_len) !=
                           HEADER_BLOCK_COMPLETE)
            rc = -1;
        if (rc != 1) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: %s chunk size line from %s",
                   relay_client_name(m.conn), m.func, rc == 0 ? "no" : "malformed", m.src_name);
            return rc == 0 ? MOVE_EOF : MOVE_BAD_FRAMING;
        }
        if (size == 0)
            break;
        int status = relay_put(m, nullptr, static_cast<size_t>(size));
        if (status == MOVE_DONE)
            status = relay_chunk_data(m, scratch, size, left_out);
        if (status != MOVE_DONE)
            return status;
    }

    /* The trailer: header lines up to an empty line, read and dropped. */
    size_t trailer = 0;
    for (;;) {
        int rc = relay_line(m.src, scratch, HEADER_LINE_MAX + 2, m.timeout_secs, line);
        if (rc == 1 && (line == "\r\n" || line == "\n"))
            break;
        trailer += line.size();
        if (rc != 1 || trailer > RELAY_TRAILER_MAX || !relay_trailer_line_ok(line)) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: %s trailer from %s",
                   relay_client_name(m.conn), m.func, rc == 0 ? "no end of the" : "malformed",
                   m.src_name);
            return rc == 0 ? MOVE_EOF : MOVE_BAD_FRAMING;
        }
    }
    return relay_put(m, "0\r\n\r\n", 5);
}

/* relay_chunk_data() - the <size> bytes of one chunk and the line end that
 * follows them; "\r\n" goes to m.dst after them. */
static int
relay_chunk_data(RelayMove &m, Filebuf &scratch, int64_t size, int64_t *left_out)
{
    int64_t before = m.total;
    int status = relay_move(m, size);
    if (status == MOVE_FULL && left_out != nullptr)
        *left_out = size - (m.total - before);
    if (status != MOVE_DONE)
        return status;
    std::string line;
    int rc = relay_line(m.src, scratch, 2, m.timeout_secs, line);
    if (rc != 1 || (line != "\r\n" && line != "\n")) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: chunk from %s %s", relay_client_name(m.conn),
               m.func, m.src_name, rc == 0 ? "not ended" : "not ended by a line end");
        return rc == 0 ? MOVE_EOF : MOVE_BAD_FRAMING;
    }
    return relay_put(m, "\r\n", 2);
}

/* relay_put() - writes framing to m.dst when there is one: <text>, or with
 * <text> NULL the size line of a chunk of <len> bytes. */
static int
relay_put(RelayMove &m, const char *text, size_t len)
{
    if (m.dst == nullptr)
        return MOVE_DONE;
    char size_line[32];
    if (text == nullptr) {
        int n = snprintf(size_line, sizeof(size_line), "%zx\r\n", len);
        text = size_line;
        len = static_cast<size_t>(n);
    }
    if (!relay_write(m.dst, text, len)) {
        putlog(LOG_ERROR | LOG_NETWORK, "write: %s %s failed send to: %s", strerror(errno), m.func,
               m.dst_name);
        return MOVE_DST_GONE;
    }
    return MOVE_DONE;
}

int
relay_line(Socket *sock, Filebuf &scratch, size_t max, int timeout_secs, std::string &line)
{
    sock->Blocking(true);
    for (;;) {
        scratch.Resize(0);
        if (sock->XfertoFilebuf(&scratch, SOCKET_RBUF) < 0)
            return -1;
        const char *lf = static_cast<const char *>(
            scratch.size > 0 ? memchr(scratch.data, '\n', std::min(scratch.size, max)) : nullptr);
        if (lf != nullptr) {
            size_t len = static_cast<size_t>(lf - scratch.data) + 1;
            line.assign(scratch.data, len);
            if (len < scratch.size)
                sock->PushFront(scratch.data + len, scratch.size - len);
            return 1;
        }
        if (scratch.size > 0)
            sock->PushFront(scratch.data, scratch.size);
        if (scratch.size >= max)
            return -1;
        errno = 0;
        int64_t got = sock->Read(nullptr, -1, timeout_secs > 0 ? timeout_secs : -1);
        if (got == 0)
            return 0;
        if (got < 0 && !relay_again(errno))
            return -1;
    }
}

/* relay_trailer_line_ok() - a trailer field: a token, a colon, a value
 * without control bytes other than tab, and the line end. */
static bool
relay_trailer_line_ok(const std::string &line)
{
    size_t end = line.size();
    if (end > 0 && line[end - 1] == '\n')
        end--;
    if (end > 0 && line[end - 1] == '\r')
        end--;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos || colon > end)
        return false;
    static const char *const token_marks = "!#$%&'*+-.^_`|~";
    for (size_t i = 0; i < colon; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (!isalnum(c) && strchr(token_marks, c) == nullptr)
            return false;
    }
    for (size_t i = colon + 1; i < end; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

/*--------------------------------------------------------------- sending ---*/
/* relay_send_filebuf() - relay_send() of a buffer's bytes; NULL sends none. */
static int64_t
relay_send_filebuf(const Filebuf *fb, CONNECTION_T *conn, int direction, int chunked)
{
    return relay_send(fb != nullptr ? fb->data : nullptr, fb != nullptr ? fb->size : 0, conn,
                      direction, chunked);
}

/* relay_send() - <chunked> 0: the buffer as it is; 1: as chunks without the
 * last chunk; 2: as chunks with the last chunk. */
static int64_t
relay_send(const char *data, size_t size, CONNECTION_T *conn, int direction, int chunked)
{
    bool to_server = direction == 1;
    if (!to_server && relay_client_gone(conn))
        return static_cast<int64_t>(size);
    Socket *sock = to_server ? conn->server : conn->client;
    const char *name = to_server ? relay_server_name(conn) : relay_client_name(conn);
    if (!relay_usable(sock)) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d no open socket to %s", "net_filebuf_send", __LINE__,
               name);
        return -1;
    }
    bool is_held = relay_holding && !to_server && chunked == 0 &&
                   sock->wlen + size <= RELAY_HELD_MAX;
    if (!is_held)
        sock->Freeze(false);
    relay_nodelay(sock, true);

    bool is_ok = true;
    if (chunked == 0) {
        is_ok = size == 0 || relay_write(sock, data, size);
    } else {
        size_t block = relay_block_size();
        for (size_t off = 0; is_ok && off < size; off += block) {
            size_t piece = std::min(block, size - off);
            char size_line[32];
            int n = snprintf(size_line, sizeof(size_line), "%zx\r\n", piece);
            is_ok = relay_write(sock, size_line, static_cast<size_t>(n)) &&
                    relay_write(sock, data + off, piece) && relay_write(sock, "\r\n", 2) &&
                    relay_drain(sock, RELAY_PENDING_MAX, conn->timeout);
        }
        if (is_ok && chunked == 2)
            is_ok = relay_write(sock, "0\r\n\r\n", 5);
    }
    if (is_ok && !is_held)
        is_ok = relay_drain(sock, 0, conn->timeout);
    sock->Blocking(true);
    if (!is_ok) {
        putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_filebuf_send failed send to: %s",
               strerror(errno), name);
        relay_send_failed(conn, sock, to_server);
        return -1;
    }
    return static_cast<int64_t>(size);
}

bool
relay_send_all(CONNECTION_T *conn, Socket *sock, const std::string &data)
{
    sock->Freeze(false);
    bool is_ok = relay_write(sock, data.data(), data.size()) && relay_drain(sock, 0, conn->timeout);
    sock->Blocking(true);
    if (!is_ok)
        sock->Clear(SOCKET_WBUF);
    return is_ok;
}

/*------------------------------------------------------------ socket writes ---*/
/* relay_write() - <len> bytes to <sock> without blocking: what the kernel
 * does not take is queued. False (errno set) when the peer is gone. */
static bool
relay_write(Socket *sock, const char *data, size_t len)
{
    if (len == 0)
        return !sock->closed;
    sock->Blocking(false);
    errno = 0;
    int64_t rc = sock->Write(data, static_cast<int64_t>(len));
    int err = errno;
    if ((rc < 0 && !relay_again(err)) || sock->closed) {
        sock->closed = 1;
        errno = err != 0 ? err : EPIPE;
        return false;
    }
    return true;
}

/* relay_push() - sends what <sock> has pending, once, without blocking.
 * False (errno set) when the peer is gone. */
static bool
relay_push(Socket *sock)
{
    if (sock->wlen == 0)
        return true;
    sock->Blocking(false);
    errno = 0;
    int64_t rc = sock->Write(nullptr, -1);
    int err = errno;
    if ((rc < 0 && !relay_again(err)) || sock->closed) {
        sock->closed = 1;
        errno = err != 0 ? err : EPIPE;
        return false;
    }
    return true;
}

/* The first pass of net_clients_flush(): each client is given what the
 * kernel takes at once and settled when that was all of it or it failed;
 * the indexes of the others are added to <left>, their bytes still pending. */
static void
relay_clients_push(CONNECTION_T *const *conns, size_t n,
                   const std::function<void(size_t, bool)> &settled, std::vector<size_t> *left)
{
    LogClientLend as_client;
    for (size_t i = 0; i < n; i++) {
        Socket *sock = conns[i]->client;
        if (sock == nullptr) {
            settled(i, false);
            continue;
        }
        as_client.Lend(conns[i]->client_id);
        sock->Freeze(false);
        bool is_ok = !sock->closed;
        if (is_ok && sock->wlen > 0) {
            relay_nodelay(sock, true);
            is_ok = relay_push(sock);
        }
        if (is_ok && sock->wlen > 0) {
            left->push_back(i);
            continue;
        }
        relay_client_settle(conns[i], is_ok);
        settled(i, is_ok);
    }
}

/* A client whose pending bytes were all taken (<is_ok>) or not: its socket
 * blocking again, and in the second case marked as a failed send. */
static void
relay_client_settle(CONNECTION_T *conn, bool is_ok)
{
    conn->client->Blocking(true);
    if (!is_ok)
        relay_send_failed(conn, conn->client, false);
}

/* A send to <sock> failed or stalled: the socket is marked closed, what
 * waits in it is dropped, and the connection no longer keeps that side
 * alive (a client is marked gone). */
static void
relay_send_failed(CONNECTION_T *conn, Socket *sock, bool to_server)
{
    sock->closed = 1;
    sock->Clear(SOCKET_WBUF);
    if (to_server) {
        conn->keepalive_server = 0;
    } else {
        conn->keepalive_client = 0;
        conn->flags |= CONN_FL_CLIENT_GONE;
    }
}

/* relay_drain() - pushes <sock>'s pending bytes until at most <threshold>
 * remain, waiting at most <timeout_secs> (0 or less: no limit) for the peer
 * to take any. False when it went away or stalled: it is then marked closed
 * and its pending bytes dropped. */
static bool
relay_drain(Socket *sock, size_t threshold, int timeout_secs)
{
    int64_t last_ms = relay_now_ms();
    while (sock->wlen > threshold) {
        size_t before = sock->wlen;
        if (!relay_push(sock)) {
            sock->Clear(SOCKET_WBUF);
            return false;
        }
        if (sock->wlen < before) {
            last_ms = relay_now_ms();
            continue;
        }
        int wait_ms = relay_wait_ms(timeout_secs, last_ms);
        if (wait_ms == 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "%zu bytes not taken in %d seconds", sock->wlen,
                   timeout_secs);
            sock->closed = 1;
            sock->Clear(SOCKET_WBUF);
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd pfd = {sock->fd, POLLOUT, 0};
        socket_peer_wait();
        if (poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
            sock->closed = 1;
            sock->Clear(SOCKET_WBUF);
            return false;
        }
    }
    return true;
}

/*--------------------------------------------------------------- helpers ---*/
/* relay_setup() - the sockets and names of a relay in <direction>. A client
 * that is gone is no destination: the body is then read and dropped. */
static void
relay_setup(RelayMove &m, CONNECTION_T *conn, int direction, const char *func)
{
    bool from_server = direction == 1;
    m.conn = conn;
    m.func = func;
    m.src = from_server ? conn->server : conn->client;
    m.dst = from_server ? conn->client : conn->server;
    m.src_name = from_server ? relay_server_name(conn) : relay_client_name(conn);
    m.dst_name = from_server ? relay_client_name(conn) : relay_server_name(conn);
    if (!relay_usable(m.src))
        m.src = nullptr;
    if (!relay_usable(m.dst) || (from_server && relay_client_gone(conn)))
        m.dst = nullptr;
    m.watch = m.dst;
    m.is_watch_eof = m.watch != nullptr && m.watch->read_ended;
    m.fb = nullptr;
    m.fb_max = 0;
    m.timeout_secs = conn->timeout;
    m.block.Take(relay_block_size());
    if (m.dst != nullptr)
        m.dst->Freeze(false);
}

/* relay_setup_read() - relay_setup() for a read into <fb>, at most
 * <max_bytes> (0: RELAY_BUFFER_CEILING). Nothing is written: the client is
 * only watched while a response is read. False (logged, the connection
 * failed) when there is no socket to read from. */
static bool
relay_setup_read(RelayMove &m, CONNECTION_T *conn, int direction, const char *func, Filebuf *fb,
                 size_t max_bytes)
{
    relay_setup(m, conn, direction, func);
    m.dst = nullptr;
    if (direction != 1)
        m.watch = nullptr;
    m.fb = fb;
    m.fb_max = max_bytes != 0 ? max_bytes : RELAY_BUFFER_CEILING;
    if (m.src == nullptr) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d no %s socket to read from", m.func, __LINE__,
               m.src_name);
        relay_fail(conn);
        return false;
    }
    return true;
}

/* relay_finish() - drains the destination and leaves every socket of the
 * relay in blocking mode. */
static void
relay_finish(RelayMove &m)
{
    if (m.dst != nullptr && !m.dst->closed) {
        relay_nodelay(m.dst, true);
        if (!relay_drain(m.dst, 0, m.timeout_secs))
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s %s failed send to: %s", strerror(errno),
                   m.func, m.dst_name);
    }
    for (Socket *sock : {m.src, m.dst, m.watch})
        if (sock != nullptr && sock->fd >= 0)
            sock->Blocking(true);
}

static void
relay_fail(CONNECTION_T *conn)
{
    putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", relay_client_name(conn));
    conn->flags |= CONN_FL_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

static void
relay_rate_log(const char *func, int64_t total, int64_t start_ms)
{
    int64_t ms = relay_now_ms() - start_ms;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", func,
           static_cast<size_t>(total), static_cast<long>(ms),
           static_cast<double>(total) / (ms < 1 ? 0.0001 : static_cast<double>(ms)));
}

static const char *
relay_server_name(const CONNECTION_T *conn)
{
    if (conn->request != nullptr && conn->request->host != nullptr && conn->request->host[0])
        return conn->request->host;
    return "server";
}

static const char *
relay_client_name(const CONNECTION_T *conn)
{
    return conn->ip.c_str();
}

static bool
relay_client_gone(const CONNECTION_T *conn)
{
    return (conn->flags & CONN_FL_CLIENT_GONE) != 0 || !relay_usable(conn->client);
}

static bool
relay_usable(const Socket *sock)
{
    return sock != nullptr && sock->fd >= 0 && !sock->closed;
}

/* TCP_NODELAY on TCP sockets only: a socket pair has no such option. */
static void
relay_nodelay(Socket *sock, bool on)
{
    if (sock->fd >= 1)
        sock->Nodelay(on);
}

/* relay_wait_ms() - milliseconds left of <timeout_secs> since <last_ms>: -1
 * for no limit, 0 when it has run out. */
static int
relay_wait_ms(int timeout_secs, int64_t last_ms)
{
    if (timeout_secs <= 0)
        return -1;
    int64_t left = last_ms + static_cast<int64_t>(timeout_secs) * 1000 - relay_now_ms();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

static size_t
relay_block_size()
{
    return settings.sockets.block_size > 0 ? static_cast<size_t>(settings.sockets.block_size)
                                           : RELAY_BLOCK_DEFAULT;
}

static bool
relay_again(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

static int64_t
relay_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
