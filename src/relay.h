/*
 * relay.h - moving bodies between the two sockets of a connection: a relay
 * of a declared, chunked or open-ended body, collecting a body into a
 * Filebuf, sending a Filebuf (plainly or in chunked coding) and the two-way
 * CONNECT tunnel.
 *
 * Direction: for the relays and readers 1 means from the server socket to
 * the client socket, any other value from the client to the server. For the
 * senders 1 means to the server socket, any other value to the client.
 *
 * A transfer that does not deliver a whole body (the source ends, fails or
 * stays silent for the connection's time-out before the body is complete,
 * the destination goes away, a chunk is malformed) is a failed transfer:
 * CONN_FL_FAILED is set on the connection and both keep-alive marks are
 * cleared, so neither side is reused and the end of the request drops what
 * was being stored. Nothing here throws or stops the process.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class Filebuf;
class Socket;
struct CONNECTION_T;

constexpr int RELAY_FROM_SERVER = 1; /* relays and readers: server -> client */
constexpr int RELAY_FROM_CLIENT = 0; /* relays and readers: client -> server */
constexpr int RELAY_TO_SERVER = 1;   /* senders */
constexpr int RELAY_TO_CLIENT = 0;   /* senders */

/* Results besides byte counts. */
constexpr int RELAY_FAILED = -1; /* a failed transfer (flags set, logged) */
constexpr int RELAY_FULL = -2;   /* the Filebuf reached its maximum; the rest of
                                  * the body is still unread at the source */

/* Memory bounds. */
constexpr size_t RELAY_BUFFER_CEILING = 268435456; /* bytes a body read into a Filebuf may
                                                    * reach when the caller sets no maximum */
constexpr size_t RELAY_PENDING_MAX = 262144;       /* bytes queued towards a slow receiver before
                                                    * the relay stops reading its source */
constexpr size_t RELAY_OTHER_MAX = 81920;          /* bytes taken in from the watched other socket
                                                    * (a pipelined request, an early answer) */
constexpr size_t RELAY_TRAILER_MAX = 81920;        /* bytes of the trailer of a chunked body */
constexpr size_t RELAY_HELD_MAX = 65536;           /* bytes of an answer that may wait in the
                                                    * client socket's buffer (relay_hold_answers()) */

/*--- relaying -----------------------------------------------------------------*/

/* net_transfer() - relays <count> bytes (-1: until the source ends its
 * stream) from the source socket to the destination socket, while watching
 * the destination: bytes it sends meanwhile are kept in its read-ahead buffer
 * (at most RELAY_OTHER_MAX), and its departure ends the relay. The wait for
 * the source is the connection's <timeout> per silence (0 or less: none).
 * Towards a client that is gone (no client socket, or CONN_FL_CLIENT_GONE)
 * the bytes are read and dropped: the source's read callbacks still see
 * them. The destination is drained (with the same time-out) and left in
 * blocking mode. Returns the bytes read from the source, or RELAY_FAILED
 * when the body did not come whole or could not be delivered. */
int64_t net_transfer(CONNECTION_T *conn, int direction, int64_t count);

/* net_transfer_chunked() - relays a body in chunked coding from the source
 * to the destination, framed anew by the proxy: every chunk goes out as
 * "%x\r\n", its bytes and "\r\n", with extensions dropped; the trailer is read
 * and dropped and the body ends with "0\r\n\r\n". Size lines must be exactly
 * what header_chunk_size_parse() accepts and each chunk must end with CRLF
 * (or a bare LF); anything else is a failed transfer. Framing bytes never
 * reach the source's read callbacks; the chunk data does. With <chunk_left>
 * above 0 the relay starts inside a chunk of which that many bytes remain
 * (after net_filebuf_read_chunked() returned RELAY_FULL). Returns the bytes
 * of content relayed, or RELAY_FAILED. */
int64_t net_transfer_chunked(CONNECTION_T *conn, int direction, int64_t chunk_left = 0);

/*--- reading into a Filebuf ---------------------------------------------------*/

/* net_filebuf_read() - reads <count> bytes (-1: until the source ends its
 * stream) from the source socket and appends them to <fb> (NULL: read and
 * drop). While reading a response the client socket is watched as
 * net_transfer() watches its destination. <fb> grows to <max_bytes> at most
 * (0: RELAY_BUFFER_CEILING); no limit applies when <fb> is NULL.
 * Returns the bytes read; RELAY_FULL when <fb> holds <max_bytes> bytes and
 * the body goes on (the caller relays the rest: the count it asked for less
 * what was appended, or until the end for -1); RELAY_FAILED when the body did
 * not come whole (what was read stays in <fb>). */
int64_t net_filebuf_read(Filebuf *fb, CONNECTION_T *conn, int direction, int64_t count,
                         size_t max_bytes = 0);

/* net_filebuf_read_chunked() - reads a body in chunked coding, strictly as
 * net_transfer_chunked() does, and appends its content without framing to
 * <fb> (NULL: read and drop). Returns the bytes of content read; RELAY_FULL
 * when <fb> reached <max_bytes> (0: RELAY_BUFFER_CEILING) inside a chunk:
 * <*chunk_left> (when not NULL) is then how many bytes of that chunk remain,
 * for net_transfer_chunked() or the next read; RELAY_FAILED when the body is
 * malformed or did not come whole. With <start_left> above 0 the read starts
 * inside a chunk of which that many bytes remain. */
int64_t net_filebuf_read_chunked(Filebuf *fb, CONNECTION_T *conn, int direction, size_t max_bytes,
                                 int64_t *chunk_left, int64_t start_left = 0);

/*--- reading framing lines ------------------------------------------------------*/

/* relay_line() - takes one line, line feed included, from <sock> into <line>
 * without raising read events (framing is not content); what follows the
 * line stays buffered. <scratch> is working space kept by the caller.
 * Returns 1 with the line; 0 when the stream ended or stayed silent for
 * <timeout_secs> (0 or less: no limit) first; -1 when <max> bytes hold no
 * line feed or the read failed. */
int relay_line(Socket *sock, Filebuf &scratch, size_t max, int timeout_secs, std::string &line);

/*--- sending a Filebuf ----------------------------------------------------------*/

/* net_filebuf_send() - sends the whole of <fb> (NULL or empty: nothing) and
 * waits until the kernel took it, at most the connection's time-out per
 * stall. Towards a client that is gone nothing is sent and the size is
 * returned. Returns the bytes sent, or -1 when the peer went away or stalled:
 * the socket is marked closed, its keep-alive mark cleared, and for the
 * client CONN_FL_CLIENT_GONE is set. */
int64_t net_filebuf_send(const Filebuf *fb, CONNECTION_T *conn, int direction);

/* relay_shared_object_set() - installs the routine that tells whether
 * another request reads the cache object <conn> is storing (the cache
 * installs it). A relay whose client goes away while storing such an object
 * reads the body on for that one. NULL (the default): never. */
void relay_shared_object_set(bool (*fn)(CONNECTION_T *conn));

/* relay_hold_answers() - while on, what the calling thread sends its client
 * in one piece (net_bytes_send(), net_filebuf_send(), not chunked) stays in
 * the client socket's pending bytes as long as they stay within
 * RELAY_HELD_MAX, the socket frozen: the caller sends them later
 * (net_client_flush()).
 * A larger piece is sent at once, with what waits before it. Off by default;
 * for an answer complete in memory, which nothing in the same request waits
 * on. */
void relay_hold_answers(bool on);
bool relay_holds_answers();

/* net_client_flush() - sends what waits in the client's pending bytes (an
 * answer held back, a header left frozen) and waits until the kernel took
 * it, at most the connection's time-out per stall, as net_filebuf_send()
 * does. Leaves the socket blocking. False when the client went away or
 * stalled: its socket is marked closed, its pending bytes dropped, its
 * keep-alive mark cleared and CONN_FL_CLIENT_GONE set. */
bool net_client_flush(CONNECTION_T *conn);

/* net_clients_flush() - net_client_flush() of <n> clients at once: each is
 * given what the kernel takes at once, and the ones left are waited on
 * together, each at most its own time-out per stall, so a client that
 * stopped reading holds back none of the others. <settled>(i, is_taken) is
 * called for conns[i] as soon as its bytes are all taken (true) or it failed
 * as net_client_flush() says (false), with the log's client id lent to it. */
void net_clients_flush(CONNECTION_T *const *conns, size_t n,
                       const std::function<void(size_t, bool)> &settled);

/* net_clients_push() - net_clients_flush() without the wait: each client is
 * given what the kernel takes at once, and <settled> is called for those
 * whose bytes were all taken or that failed; the others keep theirs
 * pending, for a later net_clients_flush(). */
void net_clients_push(CONNECTION_T *const *conns, size_t n,
                      const std::function<void(size_t, bool)> &settled);

/* net_bytes_send() - net_filebuf_send() of the <len> bytes at <data>. */
int64_t net_bytes_send(const char *data, size_t len, CONNECTION_T *conn, int direction);

/* net_filebuf_send_chunked() - the same in chunked coding: pieces of at most
 * settings.sockets.block_size bytes, each as "%x\r\n", the bytes and "\r\n",
 * then the last chunk "0\r\n\r\n". Returns the bytes of content sent, or -1. */
int64_t net_filebuf_send_chunked(const Filebuf *fb, CONNECTION_T *conn, int direction);

/* net_filebuf_send_chunked_p() - the pieces only, without the last chunk:
 * more chunks follow. An empty buffer sends nothing (a zero-size chunk would
 * end the body). */
int64_t net_filebuf_send_chunked_p(const Filebuf *fb, CONNECTION_T *conn, int direction);

/* relay_send_all() - sends <data> to <sock>, one of <conn>'s sockets, and
 * waits until the kernel took it, at most the connection's time-out per
 * stall; leaves <sock> blocking. False when the peer went away or stalled:
 * <sock> is then marked closed and its pending bytes are dropped (a stall
 * is logged); the connection's flags stay as they are and the caller
 * reports the failure. For the messages of a handshake (SOCKS). */
bool relay_send_all(CONNECTION_T *conn, Socket *sock, const std::string &data);

/*--- tunnel ---------------------------------------------------------------------*/

/* net_proxy() - the two-way tunnel behind CONNECT between the client and the
 * server socket, until both sides have ended their streams, either fails, or
 * <limit> bytes (-1: none) have moved. The end of one side's stream is passed
 * on as the end of our sending to the other (a half-close), after what it
 * sent before; the other direction goes on (over TLS, where that cannot be
 * told apart from a close, the tunnel ends there). An idle tunnel, no byte
 * moving either way, ends (logged) after <idle_secs> seconds since the last
 * byte moved (0: it waits without limit); a half-closed one after the
 * connection's time-out since then; a receiver that takes nothing for that
 * time-out while bytes wait for it ends the tunnel. Both sockets are left in
 * blocking mode. Returns the bytes moved in both directions. */
int64_t net_proxy(CONNECTION_T *conn, int64_t limit, int idle_secs = 0);
