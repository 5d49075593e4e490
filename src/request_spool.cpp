/*
 * request_spool.cpp - request bodies past the upload buffer read whole into
 * a private file for ICAP REQMOD, and sent upstream from it.
 *
 * DESIGN: request_body_read() holds what fits in the upload buffer and
 * leaves the rest at the client for the exchange to stream. When a REQMOD
 * rule applies that will not do: the service must see the whole body before
 * the origin sees a byte of it. So the REQMOD stage, before it asks the
 * service, moves what is held and then the rest of the body, piece by piece
 * on the connection's own thread, into a spool_file kept on the connection
 * record. Memory stays at one piece; the file goes when the record lets the
 * request go (reset_request()) or the connection closes, whatever happened
 * in between. The size limit is the one of spooled response scanning: past
 * it the body is either passed unscanned, the part already spooled first
 * and the rest streamed after it, or refused.
 */
#include "request_spool.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "accesslog.h"
#include "clamav.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "http_body.h"
#include "http_internal.h"
#include "log.h"
#include "relay.h"
#include "scanner.h"
#include "spool_file.h"

static void request_spool_continue(CONNECTION_T *conn);
static RequestSpoolResult request_spool_unscannable(CONNECTION_T *conn, const ScanLimit &limit,
                                                    int64_t rest, bool is_fileless);
static bool request_spool_discard(CONNECTION_T *conn, int64_t rest);

RequestSpoolResult
request_spool_fill(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    /* Without a clamav section, the limit is the ceiling of any buffered
     * body (its section file's default too), refused past it. */
    ScanLimit limit;
    limit.bytes = HTTP_BUFFER_CEILING;
    if (clamav_section != nullptr)
        limit = clamav_section->limit_get();
    HttpBody body = http_body_of(conn, HTTP_FROM_CLIENT);
    Filebuf *held = conn->body.get();
    const uint64_t held_size = held != nullptr ? held->size : 0;
    /* Where http_transfer_more() goes on: the bytes of a declared length
     * still to come, or what is left of the chunk being read. */
    int64_t rest = body.framing == HTTP_FRAME_LENGTH ? body.length - static_cast<int64_t>(held_size)
                                                     : conn->body_chunk_left;
    if (body.framing == HTTP_FRAME_LENGTH && static_cast<uint64_t>(body.length) > limit.bytes)
        return request_spool_unscannable(conn, limit, rest, false);

    std::string dir = scanner_tmpdir();
    conn->body_spool = spool_file_open(dir);
    if (conn->body_spool < 0) {
        putlog(LOG_ICAP | LOG_ERROR, "REQMOD: cannot create a spool file in %s: %s",
               spool_file_dir(dir), strerror(errno));
        return request_spool_unscannable(conn, limit, rest, true);
    }
    if (held_size == 0)
        request_spool_continue(conn);
    bool is_written = held_size == 0 || spool_file_write(conn->body_spool, held->data, held->size);
    conn->body_spool_size = held_size;
    if (held != nullptr)
        held->Resize(0);
    int result = HTTP_BODY_PARTIAL;
    Filebuf piece;
    while (is_written && result == HTTP_BODY_PARTIAL && conn->body_spool_size <= limit.bytes) {
        piece.Resize(0);
        result = http_transfer_more(conn, HTTP_FROM_CLIENT, &piece, SPOOL_FILE_PIECE, &rest);
        is_written = spool_file_write(conn->body_spool, piece.data, piece.size);
        conn->body_spool_size += piece.size;
    }
    if (!is_written || result == HTTP_BODY_FAILED) {
        putlog(LOG_ICAP | LOG_WARNING, "[IP:%s] REQMOD: %s", http_client_name(conn),
               is_written ? "the request body did not come whole" : "the spool file took no more");
        conn->body_spool_close();
        req->flags &= ~HEADER_FL_BODY_PENDING; /* nothing more is read from this client */
        conn->keepalive_client = 0;
        conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
        conn->log.status = 400;
        return REQUEST_SPOOL_FAILED;
    }
    if (result == HTTP_BODY_PARTIAL) {
        conn->body_chunk_left = body.framing == HTTP_FRAME_CHUNKED ? rest : 0;
        return request_spool_unscannable(conn, limit, rest, false);
    }
    /* Whole: from here on the body is the file's, declared by its length. */
    req->flags &= ~HEADER_FL_BODY_PENDING;
    conn->flags &= ~CONN_FL_STREAM_BODY;
    conn->body_chunk_left = 0;
    req->chunked = 0;
    header_content_length_set(req, static_cast<int64_t>(conn->body_spool_size));
    conn->upload_size = static_cast<size_t>(conn->body_spool_size);
    putlog(LOG_DEBUG | LOG_ICAP, "[IP:%s] REQMOD: request body of %llu bytes spooled",
           http_client_name(conn), static_cast<unsigned long long>(conn->body_spool_size));
    return REQUEST_SPOOL_WHOLE;
}

bool
request_spool_send(CONNECTION_T *conn, bool is_chunked)
{
    return spool_file_send(conn->body_spool, conn->body_spool_size, conn, RELAY_TO_SERVER,
                           is_chunked);
}

bool
request_spool_same(const CONNECTION_T *conn, const Filebuf &body)
{
    if (conn->body_spool < 0 || body.size != conn->body_spool_size)
        return false;
    Filebuf piece;
    if (piece.Resize(SPOOL_FILE_PIECE) != 0)
        return false;
    for (size_t at = 0; at < body.size; at += SPOOL_FILE_PIECE) {
        size_t want = std::min(SPOOL_FILE_PIECE, body.size - at);
        if (!spool_file_read(conn->body_spool, at, piece.data, want) ||
            memcmp(piece.data, body.data + at, want) != 0)
            return false;
    }
    return true;
}

/* request_spool_continue() - a client that waits for a 100 before it sends
 * its body is asked for it now, once: the Expect line is answered here and
 * does not go upstream (the origin gets the body without waiting). */
static void
request_spool_continue(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    const char *expect = header_value(req, "Expect");
    if (expect == nullptr || strcasecmp(expect, "100-continue") != 0)
        return;
    auto &lines = req->headers;
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const HTTP_HEADER &line) {
                                   return strcasecmp(line.name.c_str(), "Expect") == 0;
                               }),
                lines.end());
    if (req->version != HEADER_VERSION_11 || http_client_gone(conn))
        return;
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    Filebuf fb;
    fb.Add(cont, sizeof(cont) - 1);
    net_filebuf_send(&fb, conn, RELAY_TO_CLIENT);
}

/* request_spool_unscannable() - the body is larger than the limit of spooled
 * scanning (its declared length, or what the file holds already), or no
 * file could be made (<is_fileless>): passed unscanned, logged as such, or
 * refused with the scanners' page after the rest of the body was read and
 * dropped (a client still sending would not see the page). <rest> as
 * http_transfer_more() takes it. */
static RequestSpoolResult
request_spool_unscannable(CONNECTION_T *conn, const ScanLimit &limit, int64_t rest,
                          bool is_fileless)
{
    char why[96];
    if (is_fileless)
        snprintf(why, sizeof why, "no spool file");
    else
        snprintf(why, sizeof why, "larger than the scanning limit of %llu bytes",
                 static_cast<unsigned long long>(limit.bytes));
    if (limit.is_passed) {
        scanner_unscanned(conn, why);
        putlog(LOG_ICAP | LOG_WARNING, "REQMOD: request body passed unscanned: %s", why);
        return REQUEST_SPOOL_PASSED;
    }
    putlog(LOG_ICAP | LOG_WARNING, "REQMOD: %s refused: %s",
           conn->request->url != nullptr ? conn->request->url : "-", why);
    conn->body_spool_close();
    if (!request_spool_discard(conn, rest))
        conn->keepalive_client = 0;
    scanner_block_unscannable(conn, "ICAP", "ICAP", why);
    return REQUEST_SPOOL_REFUSED;
}

/* request_spool_discard() - reads the rest of the request body and drops it,
 * one piece at a time. False when it did not come whole. */
static bool
request_spool_discard(CONNECTION_T *conn, int64_t rest)
{
    Filebuf piece;
    int result = HTTP_BODY_PARTIAL;
    while (result == HTTP_BODY_PARTIAL) {
        piece.Resize(0);
        result = http_transfer_more(conn, HTTP_FROM_CLIENT, &piece, SPOOL_FILE_PIECE, &rest);
    }
    conn->request->flags &= ~HEADER_FL_BODY_PENDING;
    conn->body_chunk_left = 0;
    return result == HTTP_BODY_WHOLE;
}
