/*
 * http_body.h - moving the bodies of an HTTP exchange: the request's from
 * the client and the response's from the server, relayed as their headers
 * frame them (a declared length, chunked coding, until the server closes),
 * read into a bounded buffer or dropped, the observer that counts a
 * response's bytes against the download allowance, and the buffer deadline.
 */
#pragma once

#include <cstddef>
#include <cstdint>

class Filebuf;
class Socket;
struct CONNECTION_T;

/* The most a buffered body may hold when the general settings set no limit
 * (maxdbuffer or maxubuffer 0); also the most an inflated body may reach. */
constexpr size_t HTTP_BUFFER_CEILING = 268435456; /* bytes (256 MiB) */

/* Directions of the body movers: where the body comes from. */
constexpr int HTTP_FROM_CLIENT = 0; /* the request body */
constexpr int HTTP_FROM_SERVER = 1; /* the response body */

/* Results of http_transfer_filebuf() and http_request_body_read(). */
constexpr int HTTP_BODY_WHOLE = 0;   /* the whole body is in the buffer */
constexpr int HTTP_BODY_PARTIAL = 1; /* the buffer reached its limit; the rest is unread */
constexpr int HTTP_BODY_FAILED = -1; /* the body did not come whole (CONN_FL_FAILED set) */

/*--- bodies ------------------------------------------------------------------*/

/* http_transfer() - relays the body of the request (<direction>
 * HTTP_FROM_CLIENT) to the server or of the response (HTTP_FROM_SERVER) to
 * the client, as its header frames it: a declared length, chunked coding
 * (framed anew; de-chunked for an HTTP/1.0 client) or, for a response, until
 * the server closes. While a response moves, the read observer counts the
 * bytes, applies the download allowance and the buffer deadline. A request
 * body's pending mark (HEADER_FL_BODY_PENDING) is cleared once it moved.
 * Returns the bytes of content read, or -1 for a failed transfer
 * (CONN_FL_FAILED set, neither side kept alive). */
int64_t http_transfer(CONNECTION_T *conn, int direction);

/* http_transfer_filebuf() - reads the body of <direction> (framed as for
 * http_transfer()) into <fb>, chunked content without its framing, until the
 * body ends or <fb> holds <max_bytes> (0: HTTP_BUFFER_CEILING). Returns
 * HTTP_BODY_WHOLE; HTTP_BODY_PARTIAL with <*rest> (when not NULL) what is
 * left: the bytes still due for a declared length, of the current chunk for
 * a chunked body, -1 for a body until close; HTTP_BODY_FAILED when the body
 * did not come whole (what was read stays in <fb>). */
int http_transfer_filebuf(CONNECTION_T *conn, int direction, Filebuf *fb, size_t max_bytes,
                          int64_t *rest);

/* http_transfer_more() - goes on reading the body of <direction> into <fb>
 * after http_transfer_filebuf() or an earlier call returned
 * HTTP_BODY_PARTIAL with <*rest>, until the body ends or <fb> holds
 * <max_bytes> (0: HTTP_BUFFER_CEILING). Returns as http_transfer_filebuf()
 * does, with <*rest> updated for the next call. */
int http_transfer_more(CONNECTION_T *conn, int direction, Filebuf *fb, size_t max_bytes,
                       int64_t *rest);

/* http_transfer_discard() - reads the body of <direction> and drops it.
 * Returns 0, or -1 for a failed transfer. */
int http_transfer_discard(CONNECTION_T *conn, int direction);

/* http_request_body_read() - reads the request body (declared length or
 * chunked) from the client into <conn>->body (created when NULL), at most
 * <max_bytes> (0: HTTP_BUFFER_CEILING). A body that does not fit stays partly
 * in <conn>->body and the rest is streamed by the exchange: CONN_FL_STREAM_BODY
 * is set (and <body_chunk_left> remembers a chunk read part-way). The pending
 * mark is cleared once the whole body is held. Returns HTTP_BODY_WHOLE,
 * HTTP_BODY_PARTIAL or HTTP_BODY_FAILED (the client is then not kept). A
 * request without a body gives HTTP_BODY_WHOLE and an empty buffer. */
int http_request_body_read(CONNECTION_T *conn, size_t max_bytes);

/* next_chunksize() - reads and parses one chunk-size line (hex digits,
 * optional extensions, CRLF or LF) from the side <direction> reads from,
 * waiting the connection's time-out. Returns the size (0 for the last
 * chunk), or -1 when the line is malformed, too long or does not come. */
int64_t next_chunksize(CONNECTION_T *conn, int direction);

/* http_send_body() - sends <fb> to the client, unless the request is HEAD.
 * Returns the bytes sent (the size when nothing had to go), or -1. */
int64_t http_send_body(CONNECTION_T *conn, const Filebuf *fb);

/*--- the buffer deadline -----------------------------------------------------*/

/* buffertimeout_set() - starts the buffer deadline from the general
 * bufferwait setting (none when it is 0). */
void buffertimeout_set(CONNECTION_T *conn);

/* buffertimeout_check() - while a buffered response is being stored for the
 * cache with the client still waiting: once the deadline has passed, the
 * client gets the "downloading" page and is let go (not kept alive,
 * CONN_FL_CLIENT_GONE); the download goes on. Returns true when it let the
 * client go now. */
bool buffertimeout_check(CONNECTION_T *conn);

/*--- for the exchange's own files ---------------------------------------------*/

/* How a body is framed on the wire. */
enum HttpFraming {
    HTTP_FRAME_NONE,    /* no body */
    HTTP_FRAME_LENGTH,  /* <length> bytes */
    HTTP_FRAME_CHUNKED, /* chunked coding */
    HTTP_FRAME_CLOSE,   /* until the sender closes (responses only) */
};

struct HttpBody {
    HttpFraming framing;
    int64_t length; /* bytes, for HTTP_FRAME_LENGTH */
};


/* http_read_observer() keeps the download allowance; this watches it for the
 * length of one body transfer. */
class HttpObserver
{
  public:
    explicit HttpObserver(CONNECTION_T *conn);
    ~HttpObserver();
    HttpObserver(const HttpObserver &) = delete;
    HttpObserver &operator=(const HttpObserver &) = delete;

  private:
    Socket *sock = nullptr; /* borrowed: the server socket it was added to */
    int key = -1;
};

/* http_body_of() - how the body of the request (HTTP_FROM_CLIENT) or the
 * response (HTTP_FROM_SERVER) is framed, read from its header. */
HttpBody http_body_of(const CONNECTION_T *conn, int direction);

/* http_relay() - moves a body of <direction>: <count> bytes of a declared
 * one, a chunked one (starting <chunk_left> bytes into a chunk) framed anew
 * when <is_dest_chunked> and de-chunked otherwise, or one until close.
 * Returns the bytes moved, or -1. */
int64_t http_relay(CONNECTION_T *conn, int direction, const HttpBody &body, int64_t count,
                   int64_t chunk_left, bool is_dest_chunked);
