/*
 * http_answer.cpp - the answer to the client from a final response header:
 * the steps every answer takes (allowance, status pages, Location, header
 * filter, URL-command pages, MIME filter, buffering), then a bodiless,
 * streamed, buffered or held body, the response stages over a buffered one,
 * the HTML tree page, the object stored in the cache as the body passes,
 * the records, and the response header.
 *
 * DESIGN: runs on the connection's own thread and touches only that
 * connection's sockets and records. Memory is bounded: a buffered body stops
 * at the download buffer (256 MiB when none is set, or with the "process"
 * command) and what does not fit goes out unprocessed, what is held first
 * and the rest relayed after it. A body that does not arrive whole reaches
 * the client cut short, never as a shorter body presented as complete. The
 * body of an answer from the cache is sent by the caller's routine
 * (HttpAnswerBody), so that this file needs nothing of hit serving.
 */
#include "http_answer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "buffering.h"
#include "cache.h"
#include "cache_invalidation.h"
#include "cache_vary.h"
#include "connection.h"
#include "content_coding.h"
#include "cookies.h"
#include "diagnostic_pages.h"
#include "filebuf.h"
#include "header.h"
#include "header_build.h"
#include "headerfilter.h"
#include "hstream.h"
#include "hstream_page.h"
#include "http_body.h"
#include "http_internal.h"
#include "icap.h"
#include "interface.h"
#include "keepalive.h"
#include "log.h"
#include "mime.h"
#include "redirect.h"
#include "relay.h"
#include "scan_spool.h"
#include "scanner.h"
#include "socket.h"
#include "stages.h"
#include "stats.h"
#include "template.h"
#include "urlcommand.h"

static const int HTTP_STATUS_FORBIDDEN = 403;
static const size_t HTTP_HTMLTREE_PIECE = 1024 * 1024; /* bytes handed to the HTML stream at once */

static void http_respond_bodiless(CONNECTION_T *conn);
static void http_respond_streamed(CONNECTION_T *conn);
static bool http_respond_buffered(CONNECTION_T *conn);
static void http_respond_held(CONNECTION_T *conn, const HttpBody &body, Filebuf *fb, int result,
                              int64_t rest, ScanSpool *spool);
static bool http_is_spooled(CONNECTION_T *conn);
static bool http_respond_spool_start(CONNECTION_T *conn);
static bool http_respond_spooled(CONNECTION_T *conn, const HttpBody &body, Filebuf *held,
                                 int64_t rest);
static bool http_spool_respmod(CONNECTION_T *conn, const ScanSpool &spool);
static bool http_spool_over_limit(CONNECTION_T *conn, const HttpBody &body, ScanSpool *spool,
                                  int64_t rest);
static void http_htmltree_send(CONNECTION_T *conn, const Filebuf *fb);
static void http_log_response(CONNECTION_T *conn);
static void http_cache_prepare(CONNECTION_T *conn);
static void http_cache_store(CONNECTION_T *conn, unsigned flags);
static void http_cache_buffered(CONNECTION_T *conn);
static void http_cache_complete(CONNECTION_T *conn);

/*------------------------------------------------------------ the answer ---*/
int
http_respond(CONNECTION_T *conn, HttpAnswerBody body_send)
{
    HEADER *resp = conn->response;
    if (!transfer_limit_check(conn)) {
        conn->keepalive_server = 0;
        return 1;
    }
    /* A request that may have changed what its URL gives makes the
     * stored answers stale. */
    cache_invalidate_after(conn);
    http_cache_prepare(conn);

    /* A template named after the status stands in for the response. It is
     * looked up first: sending would also drop a request body still due. */
    char name[16];
    snprintf(name, sizeof(name), "%d", resp->code);
    std::unique_ptr<Filebuf> page(
        template_section != nullptr ? template_section->get(conn, name, nullptr) : nullptr);
    /* The status is the server's (or the template's own), not a refusal. */
    if (page != nullptr && http_page(conn, name, resp->code, TEMPLATE_FL_ASKED) == 1) {
        conn->log.status = resp->code;
        conn->keepalive_server = 0;
        return 1;
    }
    /* The redirect rules may rewrite the Location of a 301 or 302. A
     * redirect keeps the request's commands. */
    if ((resp->code == 301 || resp->code == 302) && resp->location != nullptr &&
        redirect_section != nullptr)
        redirect_section->redirect_do(conn, REDIRECT_LOCATION);
    if ((resp->code == 301 || resp->code == 302) && resp->location != nullptr &&
        conn->url_commands != nullptr)
        header_text_set(&resp->location, url_command_add(conn, resp->location).c_str());
    if (header_section != nullptr)
        header_section->filter(conn, HEADER_FILTER_RESPONSE);

    if (http_is_bodiless(conn)) {
        http_respond_bodiless(conn);
        http_log_finish(conn);
        http_cache_complete(conn); /* a 204 kept is whole with its header */
        return 1;
    }

    HttpBody body = http_body_of(conn, HTTP_FROM_SERVER);
    if (body.framing == HTTP_FRAME_CHUNKED || body.framing == HTTP_FRAME_LENGTH)
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d %s content body expected", "protocol_http", __LINE__,
               body.framing == HTTP_FRAME_CHUNKED ? "chunked" : "standard");
    else
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d no content body expected", "protocol_http",
               __LINE__);
    bool is_answered = url_command_response_page(conn, URLCMD_AT_BODY) != 0;
    if (!is_answered && mime_section != nullptr && mime_section->check_and_block(conn) == 0) {
        /* Blocked by its content type: the body stays unread at the server. */
        http_log_response(conn);
        conn->keepalive_server = 0;
        is_answered = true;
    }
    if (is_answered) {
        cache_drop_stored(conn);
        return 1;
    }

    putlog_lazy_words(LOG_REQUEST, {conn->request->method, conn->request->url});
    statincr_httprequests(conn);
    if ((conn->flags & CONN_FL_PROCESS) != 0 && buffer_check(conn)) {
        conn->flags |= CONN_FL_BUFFERED;
        http_cache_buffered(conn);
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", http_client_name(conn),
           (conn->flags & CONN_FL_BUFFERED) != 0 ? "TRUE" : "FALSE",
           (conn->flags & CONN_FL_PROCESS) != 0 ? "TRUE" : "FALSE");

    /* An answer from the cache sends its own body. */
    if (body_send != nullptr) {
        body_send(conn);
        return 1;
    }
    bool is_delivered = true;
    if ((conn->flags & CONN_FL_BUFFERED) != 0)
        is_delivered = http_respond_buffered(conn);
    else if (http_is_spooled(conn))
        is_delivered = http_respond_spool_start(conn);
    else
        http_respond_streamed(conn);
    /* A response that a stage or hook answered has its record already. */
    if (is_delivered)
        http_log_finish(conn);
    http_cache_complete(conn);
    return 1;
}

/* HEAD answers and statuses that never carry a body: the header only. */
static void
http_respond_bodiless(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d no content body expected", "protocol_http", __LINE__);
    if (resp->chunked && !http_client_is_11(conn))
        resp->chunked = 0;
    if (resp->code == 101)
        conn->keepalive_server = 0; /* the server switched to a protocol we do not speak */
    keepalive_check_client(conn);
    if (resp->code == 101)
        conn->keepalive_client = 0;
    http_response_header_send(conn);
}

/* The body goes to the client as it arrives. */
static void
http_respond_streamed(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    HttpBody body = http_body_of(conn, HTTP_FROM_SERVER);
    bool is_11 = http_client_is_11(conn);
    if (body.framing == HTTP_FRAME_CHUNKED && !is_11) {
        /* An HTTP/1.0 client cannot take chunks: the close ends the body. */
        resp->chunked = 0;
        resp->flags |= HEADER_FL_UNTIL_CLOSE;
    }
    keepalive_check_client(conn);
    /* A small body usually came with the header: then both go out together. */
    bool is_body_in_hand = body.framing == HTTP_FRAME_LENGTH && body.length > 0 &&
                           conn->server != nullptr &&
                           conn->server->Buffered() >= static_cast<uint64_t>(body.length);
    if (!http_response_header_send(conn, is_body_in_hand)) {
        /* Nobody to relay to, and a body that may never end: the server
         * connection goes with the unread body. */
        putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] client left before the body",
               http_client_name(conn));
        conn->keepalive_server = 0;
        return;
    }
    HttpObserver observer(conn);
    http_relay(conn, HTTP_FROM_SERVER, body, body.length, 0, is_11);
}

/* The whole body is read first (within the download buffer), then decoded,
 * processed, encoded for the client and sent with its length. False when a
 * response stage or hook answered instead. */
static bool
http_respond_buffered(CONNECTION_T *conn)
{
    buffertimeout_set(conn);
    HttpBody body = http_body_of(conn, HTTP_FROM_SERVER);
    std::unique_ptr<Filebuf> fb(new Filebuf());
    int64_t rest = 0;
    /* The "process" command holds bodies past the download buffer, up to
     * the ceiling that bounds every buffer. */
    size_t hold_max = http_maxdbuffer(conn);
    if (url_command_has(conn, "process"))
        hold_max = std::max(hold_max, HTTP_BUFFER_CEILING);
    int result = http_transfer_filebuf(conn, HTTP_FROM_SERVER, fb.get(), hold_max, &rest);
    if ((conn->flags & CONN_FL_CLIENT_GONE) != 0) {
        conn->keepalive_client = 0;
        return true;
    }
    if (result == HTTP_BODY_PARTIAL && ScanSpool::wanted(conn))
        return http_respond_spooled(conn, body, fb.get(), rest);
    if (result != HTTP_BODY_WHOLE) {
        http_respond_held(conn, body, fb.get(), result, rest, nullptr);
        return true;
    }
    return http_respond_whole(conn, fb.get());
}

/* http_respond_held() - a buffered body that did not come whole: past the
 * buffer limit (HTTP_BODY_PARTIAL) what is held goes out unprocessed and the
 * rest is relayed after it; after a failure (HTTP_BODY_FAILED) what is held
 * goes out framed as the server framed it, and the connection closes, so the
 * client sees the body cut short. */
static void
http_respond_held(CONNECTION_T *conn, const HttpBody &body, Filebuf *fb, int result, int64_t rest,
                  ScanSpool *spool)
{
    HEADER *resp = conn->response;
    bool is_11 = http_client_is_11(conn);
    if (result == HTTP_BODY_PARTIAL)
        putlog(LOG_DEBUG | LOG_REQUEST,
               "warn: [IP:%s] response exceeds maximum download buffer size",
               http_client_name(conn));
    if (body.framing == HTTP_FRAME_CHUNKED && !is_11) {
        resp->chunked = 0;
        resp->flags |= HEADER_FL_UNTIL_CLOSE;
    }
    keepalive_check_client(conn);
    http_response_header_send(conn);
    bool is_chunked_out = body.framing == HTTP_FRAME_CHUNKED && is_11;
    if (spool != nullptr) {
        if (!spool->send(is_chunked_out))
            conn->keepalive_server = 0;
    } else if (fb->size > 0) {
        if (is_chunked_out)
            net_filebuf_send_chunked_p(fb, conn, RELAY_TO_CLIENT);
        else
            net_filebuf_send(fb, conn, RELAY_TO_CLIENT);
    }
    if (result == HTTP_BODY_PARTIAL && http_client_gone(conn)) {
        conn->keepalive_server = 0;
        return;
    }
    if (result == HTTP_BODY_PARTIAL) {
        HttpObserver observer(conn);
        int64_t count = body.framing == HTTP_FRAME_LENGTH ? rest : -1;
        int64_t chunk_left = body.framing == HTTP_FRAME_CHUNKED ? rest : 0;
        http_relay(conn, HTTP_FROM_SERVER, body, count, chunk_left, is_chunked_out);
    }
}

/* http_is_spooled() - a response streamed because its declared length is
 * over the download buffer, which a virus scanner must see whole first. */
static bool
http_is_spooled(CONNECTION_T *conn)
{
    const HEADER *resp = conn->response;
    return (conn->flags & CONN_FL_PROCESS) != 0 && (resp->flags & HEADER_FL_LENGTH) != 0 &&
           !resp->chunked && resp->content_length > 0 &&
           static_cast<uint64_t>(resp->content_length) > http_maxdbuffer(conn) &&
           ScanSpool::wanted(conn);
}

/* http_respond_spool_start() - a declared length over the download buffer
 * goes to the spool from its first byte. While it is read the client is
 * handled as during any buffered download: past the buffer deadline it
 * gets the "downloading" page and the body goes on into the cache. */
static bool
http_respond_spool_start(CONNECTION_T *conn)
{
    conn->flags |= CONN_FL_BUFFERED;
    buffertimeout_set(conn);
    if (conn->buffer_deadline != 0)
        http_cache_buffered(conn);
    HttpBody body = http_body_of(conn, HTTP_FROM_SERVER);
    return http_respond_spooled(conn, body, nullptr, body.length);
}

/* http_respond_spooled() - a body past the download buffer that a virus
 * scanner must see: what the buffer holds (<held>, NULL for nothing) and
 * the rest (<rest> as http_transfer_more() takes it) go to the spool and
 * to the scanners as they arrive; the client gets the body from the spool
 * only after the verdict, with its length declared. False when the answer
 * was a block page (its record made). */
static bool
http_respond_spooled(CONNECTION_T *conn, const HttpBody &body, Filebuf *held, int64_t rest)
{
    ScanSpool spool;
    if (body.framing == HTTP_FRAME_LENGTH && static_cast<uint64_t>(body.length) > spool.limit.bytes)
        return http_spool_over_limit(conn, body, &spool, rest);
    if (!spool.open(conn)) {
        scanner_unscanned(conn, "no spool file");
        Filebuf none;
        http_respond_held(conn, body, held != nullptr ? held : &none, HTTP_BODY_PARTIAL, rest,
                          nullptr);
        return true;
    }
    /* A client asking for the same URL meanwhile gets the "downloading"
     * page, never the unscanned bytes of the copy being stored. */
    if (conn->cache != nullptr && (conn->flags & CONN_FL_STORING) != 0)
        cache_section->flag_set(conn->cache, CACHE_BUFFERWAIT);
    bool is_written = held == nullptr || spool.add(held->data, held->size);
    if (held != nullptr)
        held->Resize(0);
    int result = HTTP_BODY_PARTIAL;
    Filebuf piece;
    while (is_written && result == HTTP_BODY_PARTIAL && !spool.is_over_limit()) {
        piece.Resize(0);
        result = http_transfer_more(conn, HTTP_FROM_SERVER, &piece, SCAN_SPOOL_PIECE, &rest);
        is_written = spool.add(piece.data, piece.size);
    }
    if (!is_written || result == HTTP_BODY_FAILED) {
        /* Nothing unscanned goes out: the client sees the answer fail. */
        if (!is_written)
            http_fail(conn, "the spool file took no more");
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
        return true;
    }
    if (result == HTTP_BODY_PARTIAL)
        return http_spool_over_limit(conn, body, &spool, rest);
    if (spool.finish() == 1) {
        cache_drop_stored(conn);
        conn->keepalive_server = 0;
        http_log_response(conn);
        return false;
    }
    if (conn->cache != nullptr && scanner_marks_clean(conn))
        cache_section->flag_set(conn->cache, CACHE_CLEAN);
    HEADER *resp = conn->response;
    resp->chunked = 0;
    resp->flags &= ~HEADER_FL_UNTIL_CLOSE;
    header_content_length_set(resp, static_cast<int64_t>(spool.size()));
    if (http_spool_respmod(conn, spool))
        return true;
    if ((conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return true; /* sent the "downloading" page; the cache has the body */
    keepalive_check_client(conn);
    if (http_response_header_send(conn) && !http_is_head(conn) && !spool.send(false))
        conn->keepalive_client = 0;
    return true;
}

/* http_spool_respmod() - the spooled body, whole, through the ICAP RESPMOD
 * rules that apply. True when a service put another message in its place:
 * that one went to the client (unless it left), and the copy being stored
 * is dropped. */
static bool
http_spool_respmod(CONNECTION_T *conn, const ScanSpool &spool)
{
    if (icap_section == nullptr || icap_section->check_match(conn, ICAP_RESPMOD) == 0)
        return false;
    IcapSpool spooled;
    spooled.fd = spool.file();
    spooled.size = spool.size();
    Filebuf replacement;
    if (icap_section->process(conn, &replacement, ICAP_RESPMOD, &spooled) != 1)
        return false;
    cache_drop_stored(conn);
    if ((conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return true;
    keepalive_check_client(conn);
    header_content_length_set(conn->response, static_cast<int64_t>(replacement.size));
    if (http_response_header_send(conn))
        http_send_body(conn, &replacement);
    return true;
}

/* http_spool_over_limit() - the body is larger than the limit of spooled
 * scanning (the declared length, or what <spool> holds already): passed
 * unscanned, what was spooled first and the rest relayed after it, or
 * refused with the virus page, as the clamav section says. False when it
 * was refused. */
static bool
http_spool_over_limit(CONNECTION_T *conn, const HttpBody &body, ScanSpool *spool, int64_t rest)
{
    const ScanLimit &limit = spool->limit;
    char why[96];
    snprintf(why, sizeof why, "larger than the scanning limit of %llu bytes",
             static_cast<unsigned long long>(limit.bytes));
    if (limit.is_passed) {
        scanner_unscanned(conn, why);
        Filebuf none;
        http_respond_held(conn, body, &none, HTTP_BODY_PARTIAL, rest, spool);
        return true;
    }
    putlog(LOG_ANTIVIRUS | LOG_WARNING, "virus scanners: %s refused: %s",
           conn->request->url != nullptr ? conn->request->url : "-", why);
    cache_drop_stored(conn);
    conn->keepalive_server = 0; /* the rest of the body stays unread */
    conn->keepalive_client = 0;
    scanner_block_unscannable(conn, "Antivirus", "Scanner", why);
    http_log_response(conn);
    return false;
}

bool
http_respond_whole(CONNECTION_T *conn, Filebuf *fb)
{
    HEADER *resp = conn->response;
    if (fb->size > 0 && resp->content_encoding != nullptr && resp->content_encoding[0] != '\0') {
        if (http_body_decode(conn, fb, http_maxdbuffer(conn)) == 0) {
            /* Sent as it came: nothing can look into a body it cannot read. */
            keepalive_check_client(conn);
            header_content_length_set(resp, static_cast<int64_t>(fb->size));
            if (http_response_header_send(conn))
                http_send_body(conn, fb);
            return true;
        }
        header_text_set(&resp->content_encoding, nullptr);
    }
    if (fb->size > 0) {
        if (hooks.Execute(HOOK_PRE_RESPONSE, conn, fb) == StageResult::DONE)
            return false;
        if (!process_response(conn, fb)) {
            http_log_response(conn);
            return false;
        }
        if (hooks.Execute(HOOK_POST_RESPONSE, conn, fb) == StageResult::DONE)
            return false;
        if (url_command_has(conn, "raw")) {
            Filebuf page;
            show_filebuf(conn, fb, &page);
            interface_send_response(conn, &page);
            conn->log.peer_host = TEMPLATE_PEER_HOST;
            return false;
        }
        if (conn->htmlstream != nullptr) {
            http_htmltree_send(conn, fb);
            return false;
        }
        http_body_encode(conn, fb);
    }
    keepalive_check_client(conn);
    header_content_length_set(resp, static_cast<int64_t>(fb->size));
    if (http_response_header_send(conn))
        http_send_body(conn, fb);
    return true;
}

/* http_htmltree_send() - answers a request for the HTML tree: the body, as
 * the response stages left it, goes through the request's HTML stream and
 * the page of the tree goes out instead of it. The page's record is the
 * interface's; the server connection is not kept. */
static void
http_htmltree_send(CONNECTION_T *conn, const Filebuf *fb)
{
    for (size_t at = 0; at < fb->size; at += HTTP_HTMLTREE_PIECE)
        conn->htmlstream->Add(fb->data + at,
                              static_cast<unsigned>(std::min(HTTP_HTMLTREE_PIECE, fb->size - at)));
    conn->htmlstream->Add(nullptr, 0);
    keepalive_check_client(conn);
    hstream_page_send(conn);
    conn->keepalive_server = 0;
}

/*--------------------------------------------------------------- records ---*/
void
http_log_finish(CONNECTION_T *conn)
{
    conn->log.status = conn->response->code;
    http_log_response(conn);
}

/* The record of a response, whether delivered or refused by a filter (which
 * set the status already): bytes received, content type, agent, referrer. */
static void
http_log_response(CONNECTION_T *conn)
{
    const HEADER *resp = conn->response;
    conn->log.size = conn->bytes_received;
    if (resp->content_type != nullptr)
        conn->log.content_type = resp->content_type;
    statincr_mimes(conn);
    if (resp->user_agent != nullptr)
        conn->log.user_agent = resp->user_agent;
    if (resp->referer != nullptr)
        conn->log.referer = resp->referer;
}

bool
process_response(CONNECTION_T *conn, Filebuf *fb)
{
    if (processors.Execute(PROC_RESPONSE_CHECK, conn, fb) == StageResult::DONE) {
        /* The body was kept as it came in: a refused one must not be served
         * from the cache to the next client. */
        cache_drop_stored(conn);
        conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
        conn->log.status = HTTP_STATUS_FORBIDDEN;
        return false;
    }
    processors.Execute(PROC_RESPONSE_REWRITE, conn, fb);
    /* Only a body that a scanner saw, and no scanner failed on, is clean. */
    if (conn->cache != nullptr && scanner_marks_clean(conn))
        cache_section->flag_set(conn->cache, CACHE_CLEAN);
    return true;
}

/*-------------------------------------------------------------- headers ---*/
bool
http_response_header_send(CONNECTION_T *conn, bool is_held)
{
    if (http_client_gone(conn))
        return false;
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = conn->keepalive_client;
    ctx.server_keep_alive = conn->keepalive_server;
    ctx.is_client_transparent =
        conn->request != nullptr && conn->request->type == HEADER_TYPE_TRANSPARENT;
    ctx.peer = http_server_name(conn);
    ctx.cookie_filter = cookie_filter_line;
    ctx.cookie_arg = conn;
    Filebuf fb;
    if (header_build(&fb, conn->response, &ctx, HEADER_KIND_CLIENT) < 0)
        return false;
    http_log_header(http_client_name(conn), fb);
    if (is_held) {
        Socket *client = conn->client;
        client->Freeze(true);
        int64_t queued = client->Write(fb.data, static_cast<int64_t>(fb.size));
        if (!relay_holds_answers())
            client->Freeze(false);
        return queued >= 0;
    }
    return net_filebuf_send(&fb, conn, RELAY_TO_CLIENT) >= 0;
}

void
http_log_header(const char *peer, const Filebuf &fb)
{
    if (!log_debug_wanted(LOG_DEBUG | LOG_HEADER))
        return;
    std::string text = header_text_for_log(fb.data, fb.size);
    putlog(LOG_DEBUG | LOG_HEADER, "to %s:\n%s", peer, text.c_str());
}

/*------------------------------------------------------ storing a response ---*/
/* http_cache_prepare() - a response from the server: an object is opened
 * to store its body in when request and response may be kept. (A hit's
 * header was made by http_cache_answer().) */
static void
http_cache_prepare(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    if (conn->cache != nullptr && (conn->flags & CONN_FL_STORING) == 0)
        return;
    http_cache_store(conn, CACHE_WRITING);
    header_xcache_append(resp, false);
}

/* http_cache_store() - opens an object for the response's body with
 * <flags> when there is none yet and request and response may be kept. */
static void
http_cache_store(CONNECTION_T *conn, unsigned flags)
{
    HEADER *resp = conn->response;
    /* A coded body is kept only as the client that asked for it takes it,
     * and only when the server says it varies on Accept-Encoding, so that
     * it goes to clients that ask alike; the answer to a range request is a
     * part, or was not asked for whole; nothing is kept of an answer to a
     * request that says no-store. */
    if (conn->cache == nullptr && cache_section != nullptr && resp->raw != nullptr &&
        !http_is_head(conn) && conn->request->range == nullptr &&
        (resp->content_encoding == nullptr ||
         cache_vary_has(cache_vary_names(resp), "accept-encoding")) &&
        (conn->flags & CONN_FL_DECODE) == 0 && cacheable(conn->request) &&
        !cache_request_no_store(conn->request) && cacheable(resp)) {
        conn->cache = cache_section->cache_open(conn, conn->request->url, resp->raw, flags);
        if (conn->cache != nullptr)
            conn->flags |= CONN_FL_STORING;
    }
}

/* http_cache_buffered() - a buffered download is kept even where the rules
 * would refuse it (too large, a refresh rule that keeps nothing), so that a
 * client shown the status page meanwhile finds it later; an object opened for
 * that only goes with the first cleaning a minute after it was stored. */
static void
http_cache_buffered(CONNECTION_T *conn)
{
    if (conn->cache != nullptr)
        cache_section->flag_set(conn->cache, CACHE_FORCE);
    else
        http_cache_store(conn, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
}

/* http_cache_complete() - an object stored from this response is finished
 * as soon as the body is through, so the next request finds it complete;
 * after a failed transfer the end of the request drops it instead. */
static void
http_cache_complete(CONNECTION_T *conn)
{
    if (conn->cache == nullptr || (conn->flags & CONN_FL_STORING) == 0 ||
        (conn->flags & CONN_FL_FAILED) != 0)
        return;
    cache_section->flag_unset(conn->cache, CACHE_BUFFERWAIT);
    cache_section->cache_close(conn->cache, true);
    conn->cache = nullptr;
    conn->flags &= ~CONN_FL_STORING;
}
