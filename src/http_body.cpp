/*
 * http_body.cpp - moving the bodies of an HTTP exchange: relays as the
 * header frames a body, reads into a bounded buffer, discards, the
 * chunk-size line, the observer of a response's bytes and the buffer
 * deadline.
 *
 * DESIGN: every call runs on the connection's own thread and touches only
 * that connection's sockets and records. How a body is framed is read from
 * its header (http_body_of()) before the response header is changed for the
 * client, so that the relay always reads the server's framing while the
 * client gets its own: a chunked body is framed anew for an HTTP/1.1 client
 * and de-chunked for an HTTP/1.0 one. A body that does not arrive whole is
 * a failed transfer (CONN_FL_FAILED): nothing is kept alive.
 *
 * While a response body moves, an observer on the server socket counts its
 * bytes, spends the download allowance and checks the buffer deadline; the
 * relays keep chunk framing away from it, so it sees content only.
 */
#include "http_body.h"

#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "http_internal.h"
#include "log.h"
#include "relay.h"
#include "socket.h"
#include "template.h"

static int64_t http_dechunk_relay(CONNECTION_T *conn, int64_t chunk_left);
static bool http_chunk_end(CONNECTION_T *conn, Socket *sock);
static bool http_trailer_skip(CONNECTION_T *conn, Socket *sock);
static int http_read_observer(void *arg, int64_t len, const char *data);

/*--------------------------------------------------------------- bodies ---*/
int64_t
http_transfer(CONNECTION_T *conn, int direction)
{
    HttpBody body = http_body_of(conn, direction);
    if (body.framing == HTTP_FRAME_NONE) {
        if (direction == HTTP_FROM_CLIENT && conn->request != nullptr)
            conn->request->flags &= ~HEADER_FL_BODY_PENDING;
        return 0;
    }
    int64_t moved;
    if (direction == HTTP_FROM_SERVER) {
        HttpObserver observer(conn);
        moved = http_relay(conn, direction, body, body.length, 0, http_client_is_11(conn));
    } else {
        moved = http_relay(conn, direction, body, body.length, 0, true);
        if (moved >= 0)
            conn->request->flags &= ~HEADER_FL_BODY_PENDING;
    }
    return moved;
}

int
http_transfer_filebuf(CONNECTION_T *conn, int direction, Filebuf *fb, size_t max_bytes,
                      int64_t *rest)
{
    HttpBody body = http_body_of(conn, direction);
    /* Nothing read yet: all of a declared length, no chunk begun, or until
     * the close. */
    int64_t left = body.framing == HTTP_FRAME_LENGTH  ? body.length
                   : body.framing == HTTP_FRAME_CLOSE ? -1
                                                      : 0;
    int result = http_transfer_more(conn, direction, fb, max_bytes, &left);
    if (rest != nullptr)
        *rest = result == HTTP_BODY_PARTIAL ? left : 0;
    return result;
}

int
http_transfer_more(CONNECTION_T *conn, int direction, Filebuf *fb, size_t max_bytes, int64_t *rest)
{
    HttpBody body = http_body_of(conn, direction);
    if (body.framing == HTTP_FRAME_NONE)
        return HTTP_BODY_WHOLE;
    size_t max = max_bytes != 0 ? max_bytes : HTTP_BUFFER_CEILING;
    std::unique_ptr<HttpObserver> observer;
    if (direction == HTTP_FROM_SERVER)
        observer.reset(new HttpObserver(conn));
    size_t before = fb->size;
    int64_t got;
    int64_t start = *rest;
    switch (body.framing) {
    case HTTP_FRAME_CHUNKED:
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer",
               "http_transfer_filebuf", __LINE__);
        got = net_filebuf_read_chunked(fb, conn, direction, max, rest, start);
        if (got >= 0)
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer",
                   "http_transfer_filebuf", __LINE__, static_cast<ssize_t>(got));
        break;
    case HTTP_FRAME_LENGTH:
        got = net_filebuf_read(fb, conn, direction, start, max);
        *rest = start - static_cast<int64_t>(fb->size - before);
        break;
    default:
        got = net_filebuf_read(fb, conn, direction, -1, max);
        *rest = -1;
        break;
    }
    if (got == RELAY_FULL)
        return HTTP_BODY_PARTIAL;
    return got < 0 ? HTTP_BODY_FAILED : HTTP_BODY_WHOLE;
}

int
http_transfer_discard(CONNECTION_T *conn, int direction)
{
    HttpBody body = http_body_of(conn, direction);
    int64_t got = 0;
    switch (body.framing) {
    case HTTP_FRAME_NONE:
        break;
    case HTTP_FRAME_CHUNKED:
        got = net_filebuf_read_chunked(nullptr, conn, direction, 0, nullptr);
        break;
    case HTTP_FRAME_LENGTH:
        got = net_filebuf_read(nullptr, conn, direction, body.length);
        break;
    case HTTP_FRAME_CLOSE:
        got = net_filebuf_read(nullptr, conn, direction, -1);
        break;
    }
    if (got < 0)
        return -1;
    if (direction == HTTP_FROM_CLIENT && conn->request != nullptr)
        conn->request->flags &= ~HEADER_FL_BODY_PENDING;
    return 0;
}

int
http_request_body_read(CONNECTION_T *conn, size_t max_bytes)
{
    HEADER *req = conn->request;
    if (req == nullptr)
        return HTTP_BODY_WHOLE;
    if (conn->body == nullptr)
        conn->body = std::make_unique<Filebuf>();
    HttpBody body = http_body_of(conn, HTTP_FROM_CLIENT);
    if (body.framing == HTTP_FRAME_NONE) {
        req->flags &= ~HEADER_FL_BODY_PENDING;
        return HTTP_BODY_WHOLE;
    }
    int64_t rest = 0;
    int result = http_transfer_filebuf(conn, HTTP_FROM_CLIENT, conn->body.get(), max_bytes, &rest);
    switch (result) {
    case HTTP_BODY_WHOLE:
        req->flags &= ~HEADER_FL_BODY_PENDING;
        conn->upload_size = conn->body->size;
        break;
    case HTTP_BODY_PARTIAL:
        conn->flags |= CONN_FL_STREAM_BODY;
        conn->body_chunk_left = body.framing == HTTP_FRAME_CHUNKED ? rest : 0;
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] request body over %zu bytes: the rest is streamed",
               http_client_name(conn), conn->body->size);
        break;
    default:
        conn->keepalive_client = 0;
        break;
    }
    return result;
}

int64_t
next_chunksize(CONNECTION_T *conn, int direction)
{
    Socket *sock = direction == HTTP_FROM_SERVER ? conn->server : conn->client;
    if (!http_usable(sock))
        return -1;
    Filebuf scratch;
    std::string line;
    if (relay_line(sock, scratch, HEADER_CHUNK_LINE_MAX, conn->timeout, line) != 1)
        return -1;
    int64_t size = 0;
    size_t line_len = 0;
    if (header_chunk_size_parse(line.data(), line.size(), &size, &line_len) !=
            HEADER_BLOCK_COMPLETE ||
        line_len != line.size())
        return -1;
    return size;
}

int64_t
http_send_body(CONNECTION_T *conn, const Filebuf *fb)
{
    if (http_is_head(conn) || fb == nullptr || fb->size == 0)
        return fb != nullptr ? static_cast<int64_t>(fb->size) : 0;
    return net_filebuf_send(fb, conn, RELAY_TO_CLIENT);
}

int64_t
http_relay(CONNECTION_T *conn, int direction, const HttpBody &body, int64_t count,
           int64_t chunk_left, bool is_dest_chunked)
{
    switch (body.framing) {
    case HTTP_FRAME_LENGTH:
        return count > 0 ? net_transfer(conn, direction, count) : 0;
    case HTTP_FRAME_CHUNKED:
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer",
               __LINE__);
        {
            int64_t moved = is_dest_chunked ? net_transfer_chunked(conn, direction, chunk_left)
                                            : http_dechunk_relay(conn, chunk_left);
            if (moved >= 0)
                putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "http_transfer",
                       __LINE__);
            return moved;
        }
    case HTTP_FRAME_CLOSE:
        return net_transfer(conn, direction, -1);
    default:
        return 0;
    }
}

HttpBody
http_body_of(const CONNECTION_T *conn, int direction)
{
    const HEADER *hdr = direction == HTTP_FROM_SERVER ? conn->response : conn->request;
    if (hdr == nullptr)
        return {HTTP_FRAME_NONE, 0};
    if (hdr->chunked)
        return {HTTP_FRAME_CHUNKED, 0};
    if ((hdr->flags & HEADER_FL_UNTIL_CLOSE) == 0 && (hdr->flags & HEADER_FL_LENGTH) != 0)
        return hdr->content_length > 0 ? HttpBody{HTTP_FRAME_LENGTH, hdr->content_length}
                                       : HttpBody{HTTP_FRAME_NONE, 0};
    if (direction == HTTP_FROM_SERVER && !http_is_bodiless(conn))
        return {HTTP_FRAME_CLOSE, -1};
    return {HTTP_FRAME_NONE, 0};
}

/*---------------------------------------------------- the buffer deadline ---*/
void
buffertimeout_set(CONNECTION_T *conn)
{
    int wait = 0;
    if (general_section != nullptr) {
        GeneralRequest request{conn->ldap_groups, conn->profiles};
        wait = general_section->bufferwait_get(request);
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %u", http_client_name(conn),
           static_cast<unsigned>(wait));
    if (wait > 0)
        conn->buffer_deadline = time(nullptr) + wait;
}

bool
buffertimeout_check(CONNECTION_T *conn)
{
    const unsigned wanted = CONN_FL_BUFFERED | CONN_FL_STORING;
    if ((conn->flags & wanted) != wanted || http_client_gone(conn) || conn->buffer_deadline == 0 ||
        time(nullptr) < conn->buffer_deadline)
        return false;
    /* The object goes on downloading in the background; a client that asks
     * for it meanwhile gets the same page, showing how far it got. */
    if (conn->cache != nullptr) {
        cache_section->flag_set(conn->cache, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
        conn->variables["MTIME"] = std::to_string(cache_section->get_mtime(conn->cache));
    }
    char text[32];
    if (conn->response != nullptr && (conn->response->flags & HEADER_FL_LENGTH) != 0) {
        snprintf(text, sizeof(text), "%lld",
                 static_cast<long long>(conn->response->content_length));
        conn->variables["SIZE"] = text;
    }
    snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(conn->bytes_received));
    conn->variables["TRANSFERRED"] = text;
    /* Not a refusal: the page follows the download the client asked for. */
    http_page(conn, "downloading", 200, TEMPLATE_FL_ASKED);
    conn->keepalive_client = 0;
    if (conn->client != nullptr) {
        conn->client->closed = 1;
        if (conn->client->fd >= 0)
            shutdown(conn->client->fd, SHUT_RDWR);
    }
    conn->flags |= CONN_FL_CLIENT_GONE;
    putlog(LOG_DEBUG | LOG_REQUEST,
           "[IP:%s] buffer time-out: the download goes on without the client",
           http_client_name(conn));
    return true;
}

/*------------------------------------------------------------ the observer ---*/
HttpObserver::HttpObserver(CONNECTION_T *conn)
{
    if (conn->server != nullptr && (conn->flags & CONN_FL_ICAP) == 0) {
        sock = conn->server;
        key = sock->CallBackAdd(http_read_observer, conn, SOCKET_EV_READ);
    }
}

HttpObserver::~HttpObserver()
{
    if (sock != nullptr)
        sock->CallBackRemove(key);
}

/* http_read_observer() - every block of response body from the server:
 * counted, taken from the download allowance (refused once it would go
 * over, which fails the transfer) and checked against the buffer deadline.
 * The HTML stream and a cache object being stored would be fed here. */
static int
http_read_observer(void *arg, int64_t len, const char *data)
{
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(arg);
    if (len <= 0)
        return 0;
    if ((conn->flags & CONN_FL_STORING) != 0 && conn->cache != nullptr)
        cache_section->add(conn->cache, data, static_cast<unsigned>(len));
    conn->bytes_received += static_cast<uint64_t>(len);
    if (conn->download_allowance >= 0) {
        if (len > conn->download_allowance) {
            conn->download_allowance = 0;
            conn->flags |= CONN_FL_FAILED;
            putlog(LOG_WARNING | LOG_LIMITS, "[IP:%s] download allowance spent: transfer stopped",
                   http_client_name(conn));
            return -1;
        }
        conn->download_allowance -= static_cast<int>(len);
    }
    buffertimeout_check(conn);
    return 0;
}

/*-------------------------------------------------------------- helpers ---*/
/* http_dechunk_relay() - a chunked response to a client that cannot take
 * chunks: the content of each chunk goes out as it is, the framing stays
 * here. Size lines are parsed strictly; anything malformed fails. */
static int64_t
http_dechunk_relay(CONNECTION_T *conn, int64_t chunk_left)
{
    Socket *src = conn->server;
    int64_t total = 0;
    if (chunk_left > 0) {
        int64_t moved = net_transfer(conn, HTTP_FROM_SERVER, chunk_left);
        if (moved < 0)
            return -1;
        total += moved;
        if (!http_chunk_end(conn, src))
            return -1;
    }
    for (;;) {
        int64_t size = next_chunksize(conn, HTTP_FROM_SERVER);
        if (size < 0) {
            http_fail(conn, "malformed or missing chunk size line");
            return -1;
        }
        if (size == 0)
            break;
        int64_t moved = net_transfer(conn, HTTP_FROM_SERVER, size);
        if (moved < 0)
            return -1;
        total += moved;
        if (!http_chunk_end(conn, src))
            return -1;
    }
    if (!http_trailer_skip(conn, src))
        return -1;
    return total;
}

/* http_chunk_end() - the line end after a chunk's data. */
static bool
http_chunk_end(CONNECTION_T *conn, Socket *sock)
{
    Filebuf scratch;
    std::string line;
    if (!http_usable(sock) || relay_line(sock, scratch, 2, conn->timeout, line) != 1 ||
        (line != "\r\n" && line != "\n")) {
        http_fail(conn, "chunk not ended by a line end");
        return false;
    }
    return true;
}

/* http_trailer_skip() - the trailer after the last chunk, up to its empty
 * line: header fields, read and dropped, RELAY_TRAILER_MAX bytes at most. */
static bool
http_trailer_skip(CONNECTION_T *conn, Socket *sock)
{
    Filebuf scratch;
    size_t total = 0;
    for (;;) {
        std::string line;
        if (!http_usable(sock) ||
            relay_line(sock, scratch, HEADER_LINE_MAX + 2, conn->timeout, line) != 1) {
            http_fail(conn, "no end of the trailer");
            return false;
        }
        if (line == "\r\n" || line == "\n")
            return true;
        total += line.size();
        size_t colon = line.find(':');
        bool is_bad = total > RELAY_TRAILER_MAX || colon == 0 || colon == std::string::npos;
        for (size_t i = 0; !is_bad && i < line.size(); i++) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            bool is_end =
                (c == '\r' && i + 2 == line.size()) || (c == '\n' && i + 1 == line.size());
            if (((c < 0x20 && c != '\t') || c == 0x7f) && !is_end)
                is_bad = true;
            if (i < colon && (c == ' ' || c == '\t'))
                is_bad = true;
        }
        if (is_bad) {
            http_fail(conn, "malformed trailer");
            return false;
        }
    }
}
