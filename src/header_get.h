/*
 * header_get.h - reading one HTTP header block from a connection's socket,
 * with a deadline for the whole block and the size limits of the header
 * parser.
 */
#pragma once

#include <cstddef>

struct CONNECTION_T;

/* Results of header_get_block() besides those of header_block_find(). */
constexpr int HEADER_GET_TIMEOUT = -10; /* silent for the whole time-out */
constexpr int HEADER_GET_CLOSED = -11;  /* the peer left (or failed) before a whole block */

/* header_get_block() - reads one header block from <conn>'s server socket
 * (<direction> 1) or client socket (any other value), while watching the
 * other socket of the connection when it has one. <timeout_secs> is the
 * longest wait for the first byte (0 or less: none); once a block has begun
 * it must come whole within <timeout_secs> of its first byte (0 or less: the
 * connection's time-out of that side, <connect_timeout> for the server,
 * <timeout> for the client), however the bytes trickle in. A client whose
 * input ended while an answer is awaited has not left: its answer is still
 * read, but a wait without limit then lasts <connect_timeout> at most. For a
 * new client that waited in the client pool (<first_wait_ms> set) the wait
 * for the first byte counts from when it began to wait there, and is over at
 * once when the pool found it over (<first_wait_over>); both are cleared by
 * the read. Bytes
 * after the block (a body, a pipelined request) are pushed back into the
 * socket for the next reader.
 * Returns:
 *   HEADER_BLOCK_COMPLETE - <*text> is the block from its first line to its
 *     closing blank line, NUL-terminated and owned by the caller (xfree), and
 *     <*len> its length;
 *   HEADER_GET_TIMEOUT, HEADER_GET_CLOSED - no block (logged); the socket
 *     read from is marked closed when the peer left, and for the client the
 *     connection's client keep-alive is switched off; after a time-out the
 *     bytes that came are back in the socket, so a later read goes on;
 *   HEADER_ERR_INVALID, HEADER_ERR_URI_TOO_LONG, HEADER_ERR_TOO_LARGE - the
 *     bytes cannot be a valid block (see header_block_find()).
 * <*text> is NULL unless the block is complete; then <*len> is how many bytes
 * of a block had arrived (0: nothing at all). A missing socket gives
 * HEADER_GET_CLOSED. */
int header_get_block(CONNECTION_T *conn, int direction, int timeout_secs, char **text, size_t *len);

/* header_get() - the text of header_get_block(), or NULL for any other
 * result. Owned by the caller. */
char *header_get(CONNECTION_T *conn, int direction, int timeout_secs);
