/*
 * request_spool.h - a request body past the upload buffer that an ICAP
 * REQMOD rule must see whole: read from the client into a spool_file before
 * anything goes upstream, and sent to the server from that file once the
 * service allowed it.
 */
#pragma once

#include <cstdint>

struct CONNECTION_T;
class Filebuf;

/* How reading a request body into the spool ended. */
enum RequestSpoolResult {
    REQUEST_SPOOL_WHOLE,   /* the whole body is in the file, declared by its length */
    REQUEST_SPOOL_PASSED,  /* larger than the scanning limit and passed unscanned: the
                            * file holds the first part, the rest is at the client */
    REQUEST_SPOOL_REFUSED, /* larger than the scanning limit and refused: the page went out */
    REQUEST_SPOOL_FAILED,  /* the body did not come whole, or no file took it: closing */
};

/* request_spool_fill() - reads the request body that request_body_read()
 * left at the client (CONN_FL_STREAM_BODY), after what it held, into
 * <conn>->body_spool, each read waiting at most the client time-out. Bounded
 * by the clamav section's max_scan_size and pass_unscanned, as spooled
 * responses are. On REQUEST_SPOOL_WHOLE the request is no longer streamed:
 * its body is the file's, with its length declared. */
RequestSpoolResult request_spool_fill(CONNECTION_T *conn);

/* request_spool_send() - the spooled body (or its first part) to the
 * server, framed as chunks when <is_chunked>. False when it could not go. */
bool request_spool_send(CONNECTION_T *conn, bool is_chunked);

/* request_spool_same() - whether <body> is byte for byte the spooled body
 * (a service that sent the request back unchanged). */
bool request_spool_same(const CONNECTION_T *conn, const Filebuf &body);
