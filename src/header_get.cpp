/*
 * header_get.cpp - reads one header block from a connection's socket: waits
 * for its first byte, then gives the whole block one deadline, keeps an eye
 * on the connection's other socket, stops at the parser's size limits and
 * gives back what follows the block.
 */
#include "header_get.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "socket.h"

/* Bytes the other socket may collect while we wait for this one: a client
 * that keeps sending while the server thinks must not fill our memory. */
static const uint64_t HEADER_GET_OTHER_MAX = HEADER_BLOCK_MAX;
static const size_t HEADER_GET_AREA_STEP = 8192; /* bytes the work area grows by */

/* The thread's work area, kept from header to header (a fresh zero-filled
 * area for each of a request's two headers was a tenth of a small request's
 * work); a read that runs while another on the thread holds it gets its own.
 * Only the bytes read into it are ever looked at. */
static thread_local std::string header_get_thread_area;
static thread_local bool header_get_area_busy = false;

class HeaderAreaHold
{
  public:
    explicit HeaderAreaHold(bool is_shared) : is_shared_(is_shared)
    {
        if (is_shared_)
            header_get_area_busy = true;
    }
    ~HeaderAreaHold()
    {
        if (is_shared_)
            header_get_area_busy = false;
    }
    HeaderAreaHold(const HeaderAreaHold &) = delete;
    HeaderAreaHold &operator=(const HeaderAreaHold &) = delete;

  private:
    bool is_shared_;
};

static int header_get_other(CONNECTION_T *conn, bool server_side, short revents);

/*------------------------------------------------------------ reading ---*/
int
header_get_block(CONNECTION_T *conn, int direction, int timeout_secs, char **text, size_t *len)
{
    *text = nullptr;
    *len = 0;
    bool server_side = direction == 1;
    Socket *sock = server_side ? conn->server : conn->client;
    if (sock == nullptr || sock->fd < 0)
        return HEADER_GET_CLOSED;
    const char *peer = server_side ? (conn->request != nullptr && conn->request->host != nullptr
                                          ? conn->request->host
                                          : "server")
                                   : conn->ip.c_str();

    /* The work area grows as the block does, up to one byte more than a
     * block may hold, so the finder can tell "too large"; most requests need
     * its first step only. */
    const size_t capacity = HEADER_BLOCK_MAX + 1;
    std::string own_area;
    const bool is_shared = !header_get_area_busy;
    std::string &area = is_shared ? header_get_thread_area : own_area;
    HeaderAreaHold hold(is_shared);
    if (area.size() < HEADER_GET_AREA_STEP)
        area.resize(HEADER_GET_AREA_STEP);
    size_t have = 0;
    /* A new client that waited in the client pool has been waiting for its
     * first byte since it was put there, not since this read began; when the
     * pool found that wait over, nothing more is waited for. */
    int64_t start_ms = log_now_ms();
    bool is_wait_over = false;
    if (!server_side && conn->first_wait_ms > 0) {
        start_ms = conn->first_wait_ms;
        is_wait_over = conn->first_wait_over;
        conn->first_wait_ms = 0;
        conn->first_wait_over = false;
    }
    int64_t first_ms = start_ms;
    /* Once a block has begun it must come whole within this, counted from
     * its first byte: a peer that trickles a byte now and then must not
     * hold the thread for ever. */
    const int whole_secs = timeout_secs > 0 ? timeout_secs
                           : server_side    ? conn->connect_timeout
                                            : conn->timeout;
    sock->Blocking(true);

    for (;;) {
        Socket *other = server_side ? conn->client : conn->server;
        int limit_secs = have > 0 ? whole_secs : timeout_secs;
        /* Without a limit the wait for an answer lasts while the client can
         * still show that it left; once its input has ended it cannot, and
         * the server-side time-out bounds the wait. */
        if (limit_secs <= 0 && server_side && other != nullptr && other->read_ended)
            limit_secs = conn->connect_timeout;
        bool buffered = sock->Buffered() > 0;
        int wait_ms = -1;
        if (!buffered && limit_secs > 0) {
            int64_t from_ms = have > 0 ? first_ms : start_ms;
            int64_t left = from_ms + int64_t(limit_secs) * 1000 - log_now_ms();
            if (left <= 0 || (have == 0 && is_wait_over)) {
                putlog(LOG_NETWORK, "%s:%d %s timedout: %ld of %d", "header_get", __LINE__, peer,
                       static_cast<long>((log_now_ms() - from_ms) / 1000), limit_secs);
                /* What came is given back: a later read (the answer after
                 * an unanswered Expect) goes on from there. */
                if (have > 0)
                    sock->PushFront(area.data(), have);
                *len = have;
                return HEADER_GET_TIMEOUT;
            }
            wait_ms = static_cast<int>(left);
        }

        bool watch_other = other != nullptr && other->fd >= 0 && !other->closed;
        /* The other side's input is taken in while there is room and it has
         * not ended; its departure is watched in any case. */
        short other_events =
            other != nullptr && !other->read_ended && other->Buffered() < HEADER_GET_OTHER_MAX
                ? POLLIN | POLLRDHUP
                : 0;
        struct pollfd fds[2] = {{sock->fd, POLLIN | POLLRDHUP, 0},
                                {watch_other ? other->fd : -1, other_events, 0}};
        /* Bytes held already are read without asking the kernel, unless
         * the other side is watched as well. A wait for the peer gives up
         * this thread's seat in the quick set. */
        if (!buffered)
            socket_peer_wait();
        int ready =
            buffered && !watch_other ? 0 : poll(fds, watch_other ? 2 : 1, buffered ? 0 : wait_ms);
        if (ready < 0) {
            int err = errno;
            if (err == EINTR || err == EINPROGRESS)
                continue;
            if (!buffered) {
                net_get_error(sock->fd, "header_get", __LINE__);
                *len = have;
                return HEADER_GET_CLOSED;
            }
        }
        if (ready > 0 && watch_other && fds[1].revents != 0 &&
            header_get_other(conn, server_side, fds[1].revents) != 0) {
            *len = have;
            return HEADER_GET_CLOSED;
        }
        if (!buffered && (fds[0].revents == 0 || ready <= 0))
            continue;

        if (have >= capacity) { /* the finder reports the limit before this */
            *len = have;
            return HEADER_ERR_TOO_LARGE;
        }
        if (area.size() - have < HEADER_GET_AREA_STEP / 2)
            area.resize(std::min(capacity, area.size() + HEADER_GET_AREA_STEP));
        /* With bytes held already, ask for exactly those: asking for more
         * would block in the kernel for input that may never come. */
        size_t want = area.size() - have;
        if (sock->rlen > 0 && sock->rlen < want)
            want = sock->rlen;
        int64_t got = sock->Read(&area[have], static_cast<int64_t>(want), -1);
        if (got <= 0) {
            /* End of stream, reset or a refusing observer: no block will come. */
            sock->closed = 1;
            if (!server_side)
                conn->keepalive_client = 0;
            *len = have;
            return HEADER_GET_CLOSED;
        }
        if (have == 0)
            first_ms = log_now_ms();
        have += static_cast<size_t>(got);

        size_t start = 0, end = 0;
        int found = header_block_find(area.data(), have, server_side ? 1 : 0, &start, &end);
        if (found == HEADER_BLOCK_COMPLETE) {
            if (end < have)
                sock->PushFront(area.data() + end, have - end);
            *text = xstrndup(area.data() + start, end - start);
            *len = end - start;
            return HEADER_BLOCK_COMPLETE;
        }
        if (found != HEADER_BLOCK_PARTIAL) {
            *len = have;
            return found;
        }
    }
}

char *
header_get(CONNECTION_T *conn, int direction, int timeout_secs)
{
    char *text = nullptr;
    size_t len = 0;
    if (header_get_block(conn, direction, timeout_secs, &text, &len) != HEADER_BLOCK_COMPLETE)
        return nullptr;
    return text;
}

/*----------------------------------------------------------- helpers ---*/
/* Something happened on the socket we are not reading. While a request is
 * read the other one is an idle upstream connection: one that speaks unasked
 * or hangs up cannot be reused, so it is dropped and reading goes on. While a
 * response is read it is the client: its bytes are kept for later, and its
 * departure ends the exchange. The end of its input is no departure: a
 * client may shut its sending side once it has asked (it reads the answer
 * all the same); it just asks nothing more. Returns -1 to stop reading. */
static int
header_get_other(CONNECTION_T *conn, bool server_side, short revents)
{
    if (!server_side) {
        delete conn->server;
        conn->server = nullptr;
        return 0;
    }
    Socket *client = conn->client;
    const char *ip = conn->ip.c_str();
    bool is_error = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if ((revents & POLLIN) != 0 && !client->read_ended) {
        errno = 0;
        int64_t got = client->Read(nullptr, -1, -1);
        if (got > 0)
            return 0;
        if (got == 0 && !is_error) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %s ended its input: the answer still goes out",
                   "header_get", __LINE__, ip);
            return 0;
        }
        if (got < 0 && errno != 0)
            putlog(LOG_ERROR | LOG_HEADER, "%s:%d %s %s", "header_get", __LINE__, ip,
                   wsa_strerror(errno));
        is_error = true;
    }
    if (!is_error)
        return 0;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    client->closed = 1;
    return -1;
}
