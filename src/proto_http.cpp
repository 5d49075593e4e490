/*
 * proto_http.cpp - the HTTP exchange: request and body out, response header
 * in (with reconnects over stale pooled connections), streamed and buffered
 * answers, and the hand-back of a reusable server connection. Bodies move
 * through http_body; content coding, keep-alive and buffering decisions are
 * content_coding's, keepalive's and buffering's.
 *
 * DESIGN: one call of protocol_http() serves one request on the connection's
 * own thread and touches only that connection's sockets and records. Memory
 * is bounded everywhere: a buffered body stops at the download (or upload)
 * buffer, 256 MiB when none is set, and what does not fit is relayed
 * unprocessed. A body that does not arrive whole is a failed transfer
 * (CONN_FL_FAILED): nothing is kept alive and the client sees the body cut
 * short, never a shorter body presented as complete.
 */
#include "proto_http.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "buffering.h"
#include "cache.h"
#include "connection.h"
#include "content_coding.h"
#include "cookies.h"
#include "dns.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_get.h"
#include "headerfilter.h"
#include "hstream.h"
#include "hstream_page.h"
#include "http_body.h"
#include "http_internal.h"
#include "interface.h"
#include "interface_status.h"
#include "keepalive.h"
#include "log.h"
#include "mem.h"
#include "mime.h"
#include "protocol.h"
#include "quickset.h"
#include "redirect.h"
#include "relay.h"
#include "scanner.h"
#include "serverpool.h"
#include "socket.h"
#include "stages.h"
#include "stats.h"
#include "template.h"
#include "urlcommand.h"

/* What one exchange remembers between sending and answering. */
struct HttpExchange {
    bool is_body_sent = false;     /* request body bytes went to the server */
    bool is_expect_done = false;   /* the Expect handshake ran once */
    bool is_body_withheld = false; /* the server answered before the body was sent */
};

/* Answers of the server to an Expect line. */
enum HttpExpect {
    HTTP_EXPECT_CONTINUE, /* 100: send the body */
    HTTP_EXPECT_FINAL,    /* a final answer: do not send the body */
    HTTP_EXPECT_NONE,     /* nothing usable in time: send the body */
};

static const int HTTP_STATUS_BAD_GATEWAY = 502;
static const int HTTP_STATUS_UNAVAILABLE = 503;
static const int HTTP_STATUS_FORBIDDEN = 403;
static const size_t HTTP_HTMLTREE_PIECE = 1024 * 1024; /* bytes handed to the HTML stream at once */

static int http_request_send(CONNECTION_T *conn);
static int http_request_body_send(CONNECTION_T *conn, HttpExchange &ex);
static bool http_request_resend(CONNECTION_T *conn);
static HttpExpect http_expect(CONNECTION_T *conn);
static const char *http_expect_sent(const HEADER *req);
static void http_expect_hold(CONNECTION_T *conn);
static int http_header_read(CONNECTION_T *conn, int timeout_secs, char **text, size_t *len);
static HEADER *http_response_parse(CONNECTION_T *conn, char *text, size_t len);
static bool http_response_header_send(CONNECTION_T *conn, bool is_held = false);
static void http_log_header(const char *peer, const Filebuf &fb);
static int http_respond(CONNECTION_T *conn);
static void http_respond_bodiless(CONNECTION_T *conn);
static void http_respond_streamed(CONNECTION_T *conn);
static bool http_respond_buffered(CONNECTION_T *conn);
static void http_respond_held(CONNECTION_T *conn, const HttpBody &body, Filebuf *fb, int result,
                              int64_t rest);
static bool http_respond_whole(CONNECTION_T *conn, Filebuf *fb);
static void http_htmltree_send(CONNECTION_T *conn, const Filebuf *fb);
static void http_log_finish(CONNECTION_T *conn);
static void http_log_response(CONNECTION_T *conn);
static void http_body_discard_request(CONNECTION_T *conn);
static int http_cache_answer(CONNECTION_T *conn);
static bool http_cache_revalidated(CONNECTION_T *conn);
static void http_cache_prepare(CONNECTION_T *conn);
static void http_cache_store(CONNECTION_T *conn, unsigned flags);
static void http_cache_buffered(CONNECTION_T *conn);
static void http_cache_respond(CONNECTION_T *conn);
static void http_cache_complete(CONNECTION_T *conn);

/*---------------------------------------------------------- the exchange ---*/
int
protocol_http(CONNECTION_T *conn)
{
    if (conn == nullptr || conn->request == nullptr)
        return -1;
    HEADER *req = conn->request;
    HttpExchange ex;

    /* A cached copy that needs no revalidation is answered from its stored
     * header; one that cannot be read is fetched again. */
    if (conn->cache != nullptr && (conn->flags & CONN_FL_REVALIDATE) == 0) {
        int rc = http_cache_answer(conn);
        if (rc >= 0)
            return rc;
    }
    if (conn->server == nullptr) {
        conn->flags &= ~CONN_FL_SERVER_POOLED;
        int rc = protocol_start(conn);
        if (rc < 0 || conn->server == nullptr) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s",
                   http_client_name(conn), http_server_name(conn));
            conn->variables.erase("FILTER");
            conn->variables.erase("REASON");
            http_page(conn, error_to_template(rc), HTTP_STATUS_UNAVAILABLE);
            conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
            conn->log.status = HTTP_STATUS_UNAVAILABLE;
            conn->keepalive_server = 0;
            return -1;
        }
    }

    /* Sending. */
    if (http_general_flag(conn, &GeneralSection::xforwardedfor_get) && conn->ip != nullptr)
        header_text_set(&req->x_forwarded_for, conn->ip);
    if (http_general_flag(conn, &GeneralSection::via_get))
        header_via_append(req, conn->interface != nullptr ? conn->interface : "0.0.0.0",
                          conn->port);
    /* A chunked body held whole goes out with its length. */
    if (req->chunked && conn->body != nullptr && (conn->flags & CONN_FL_STREAM_BODY) == 0 &&
        (req->flags & HEADER_FL_BODY_PENDING) == 0)
        header_content_length_set(req, static_cast<int64_t>(conn->body->size));
    conn->keepalive_server = 1;
    http_request_send(conn); /* a failure shows as a missing header below */
    if (http_request_body_send(conn, ex) < 0) {
        if (http_usable(conn->server) && conn->server->Buffered() == 0) {
            /* The client's body stopped short: the server has an incomplete
             * request, so no answer from it can be trusted. A server that
             * already answered (a 413 while it stopped taking the body, seen
             * by the relay) is read below instead. */
            conn->log.status = 400;
            proto_http_server_release(conn);
            return -1;
        }
        /* The server stopped taking the body; it may have said why (a 413)
         * before it did: its answer is read, it is never reused. */
        if (conn->server != nullptr && conn->server->fd >= 0)
            conn->server->closed = 0;
    }

    int timeout = ex.is_body_sent ? -1 : conn->connect_timeout;
    for (;;) {
        char *text = header_get_reconnect(conn, timeout);
        if (text == nullptr) {
            conn->keepalive_server = 0;
            http_header_free(conn->response);
            conn->response = nullptr;
            proto_http_server_release(conn);
            return -1;
        }
        HEADER *resp = http_response_parse(conn, text, strlen(text));
        xfree(&text);
        if (resp == nullptr) {
            putlog(LOG_ERROR, "[IP:%s] Bad response from server", http_client_name(conn));
            http_page(conn, "badresponse", HTTP_STATUS_BAD_GATEWAY);
            conn->log.status = HTTP_STATUS_BAD_GATEWAY;
            conn->keepalive_server = 0;
            http_header_free(conn->response);
            conn->response = nullptr;
            proto_http_server_release(conn);
            return -1;
        }
        http_header_free(conn->response);
        conn->response = resp;

        if (resp->code == 401)
            conn->private_id = static_cast<int>(conn->client_id);
        conn->log.status = resp->code;
        header_text_set(&resp->host, req->host);
        header_text_set(&resp->file, req->file);
        header_variables(conn->variables, "SERVER", resp->headers);
        /* The profiles would be computed again here; they follow no response
         * line yet. */

        keepalive_check_server(conn);

        /* Interim answers (not 101, which ends the exchange) are dropped. */
        if (resp->code >= 100 && resp->code < 200 && resp->code != 101) {
            putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] interim response %d dropped",
                   http_client_name(conn), resp->code);
            timeout = ex.is_body_sent ? -1 : conn->connect_timeout;
            continue;
        }

        /* An upstream proxy asking for credentials, answered once. A body
         * already streamed cannot go out a second time: its 407 goes on. */
        if (resp->code == 407 && conn->proxy_type == CONN_PROXY_HTTP &&
            (conn->flags & CONN_FL_UPSTREAM_AUTHED) == 0 && protocol_body_resendable(conn) &&
            protocol_upstream_credentials_exist(conn)) {
            if (proxy_authenticate(conn) == 1) {
                conn->flags |= CONN_FL_UPSTREAM_AUTHED;
                http_header_free(conn->response);
                conn->response = nullptr;
                ex.is_body_sent = false;
                http_request_body_send(conn, ex);
                timeout = ex.is_body_sent ? -1 : conn->connect_timeout;
                continue;
            }
            header_text_set(&conn->response->proxy_authenticate, nullptr);
        }
        break;
    }

    /* The server answered before it had the body: it may still wait for
     * it or have stopped reading, so its connection is not reused, and a
     * body still at the client is not read as the next request. */
    if (ex.is_body_withheld) {
        conn->keepalive_server = 0;
        if ((conn->request->flags & HEADER_FL_BODY_PENDING) != 0)
            conn->keepalive_client = 0;
    }

    /* Commands that show a page about the answer instead of it. */
    if (url_command_response_page(conn, URLCMD_AT_HEADER) != 0) {
        http_header_free(conn->response);
        conn->response = nullptr;
        proto_http_server_release(conn);
        return 1;
    }

    if (conn->cache != nullptr && (conn->flags & CONN_FL_REVALIDATE) != 0 &&
        http_cache_revalidated(conn)) {
        proto_http_server_release(conn);
        return http_cache_answer(conn) >= 0 ? 1 : -1;
    }

    int rc = http_respond(conn);
    http_header_free(conn->response);
    conn->response = nullptr;
    proto_http_server_release(conn);
    return rc;
}

/*--------------------------------------------------------------- the cache ---*/

/* http_cache_answer() - answers the request from conn->cache with its
 * stored header and body. -1 when the stored header does not parse: the
 * object is dropped and the request goes to the server. */
static int
http_cache_answer(CONNECTION_T *conn)
{
    unsigned flags = 0;
    size_t body = 0;
    time_t stored = 0;
    const char *body_data = nullptr;
    HEADER *resp = cache_section->snapshot(conn->cache, &flags, &body, &stored, &body_data);
    if (resp == nullptr) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", conn->request->url);
        cache_section->invalidate(conn->cache);
        conn->cache = nullptr;
        conn->flags &= ~CONN_FL_REVALIDATE;
        conn->log.cache_code = ACCESSLOG_CACHE_TCP_MISS;
        return -1;
    }
    http_header_free(conn->response);
    conn->response = resp;
    header_text_set(&resp->host, conn->request->host);
    header_text_set(&resp->file, conn->request->file);
    conn->log.status = resp->code;
    /* A complete copy declares its stored length; it tells its age, and
     * whether it is stale (served so when the server could not be asked). */
    if ((flags & CACHE_WRITING) == 0)
        header_content_length_set(resp, static_cast<int64_t>(body));
    time_t age = time(nullptr) - stored;
    header_text_set(&resp->age, std::to_string(age < 0 ? 0 : age).c_str());
    if ((conn->flags & CONN_FL_VALIDATED) == 0 && (flags & CACHE_EXPIRED) != 0)
        header_text_set(&resp->warning, "110 stale cache");
    header_xcache_append(resp, true);
    /* A complete copy's body is sent from where it lies, with no further
     * look at the object under the cache mutex. */
    conn->cache_body = body_data;
    conn->cache_body_size = body;
    /* A small complete answer may wait in the client's buffer when the
     * request ends: a seated thread sends it with the answers of the next
     * clients that spoke (process_serve()). */
    relay_hold_answers((flags & CACHE_WRITING) == 0 && body <= RELAY_HELD_MAX && quickset_seated());
    int rc = http_respond(conn);
    relay_hold_answers(false);
    conn->cache_body = nullptr;
    conn->cache_body_size = 0;
    http_header_free(conn->response);
    conn->response = nullptr;
    return rc;
}

/* http_cache_revalidated() - the server's answer to a conditional request
 * for conn->cache: true when it confirmed the stored copy (which is then
 * served); otherwise the copy is dropped and the answer goes on as a miss. */
static bool
http_cache_revalidated(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", resp->code,
           resp->last_modified != nullptr ? resp->last_modified : "NULL");
    time_t lm = cache_section->get_lmtime(conn->cache);
    bool is_same = resp->code == 304;
    if (!is_same && resp->code == 200 && resp->last_modified != nullptr && lm != 0) {
        struct tm tm = {};
        const char *end = strptime(resp->last_modified, "%a, %d %b %Y %T GMT", &tm);
        is_same = end != nullptr && timegm(&tm) == lm;
        if (is_same)
            conn->keepalive_server = 0; /* its body stays unread */
    }
    conn->flags &= ~CONN_FL_REVALIDATE;
    if (!is_same) {
        statincr_cacherefreshmiss(conn);
        conn->log.cache_code = ACCESSLOG_CACHE_TCP_REFRESH_MISS;
        putlog(LOG_CACHE, "failed validation: %s", conn->request->url);
        cache_section->invalidate(conn->cache);
        conn->cache = nullptr;
        return false;
    }
    statincr_cacherefreshhit(conn);
    conn->log.cache_code = ACCESSLOG_CACHE_TCP_REFRESH_HIT;
    conn->flags |= CONN_FL_VALIDATED;
    cache_section->validated(conn->cache);
    http_header_free(conn->response);
    conn->response = nullptr;
    putlog(LOG_CACHE, "validated: %s", conn->request->url);
    return true;
}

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
    /* A coded body is kept only as the client that asked for it takes it. */
    if (conn->cache == nullptr && cache_section != nullptr && resp->raw != nullptr &&
        !http_is_head(conn) && resp->content_encoding == nullptr &&
        (conn->flags & CONN_FL_DECODE) == 0 && cacheable(conn->request) && cacheable(resp)) {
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

/* http_cache_body_send() - a hit's body: a complete copy straight from where
 * it lies, one being written followed through the cache until it completes.
 * The bytes sent, or -1. */
static int
http_cache_body_send(CONNECTION_T *conn)
{
    if (conn->cache_body == nullptr)
        return cache_section->send(conn->cache, conn, RELAY_TO_CLIENT);
    if (conn->cache_body_size > 0 &&
        net_bytes_send(conn->cache_body, conn->cache_body_size, conn, RELAY_TO_CLIENT) < 0)
        return -1;
    return static_cast<int>(conn->cache_body_size);
}

/* http_cache_respond() - a hit's body: from the stored copy, through the
 * response stages when the body is processed, else straight from memory. */
static void
http_cache_respond(CONNECTION_T *conn)
{
    if ((conn->flags & CONN_FL_BUFFERED) != 0) {
        std::unique_ptr<Filebuf> fb(cache_section->read_filebuf(conn->cache));
        if (fb == nullptr) {
            conn->keepalive_client = 0;
            conn->flags |= CONN_FL_FAILED;
            return;
        }
        if (http_respond_whole(conn, fb.get()))
            http_log_finish(conn);
        conn->log.size = fb->size;
        return;
    }
    keepalive_check_client(conn);
    /* A complete copy is sent at once: the header goes out with its body. */
    bool is_complete = conn->cache_body != nullptr ||
                       (cache_section->flag_get(conn->cache) & CACHE_WRITING) == 0;
    if (!http_response_header_send(conn, is_complete))
        return;
    int sent = http_cache_body_send(conn);
    http_log_finish(conn);
    if (sent < 0) {
        /* The copy broke off or the client left: the body is cut short. */
        conn->keepalive_client = 0;
        conn->log.size = 0;
        return;
    }
    conn->log.size = static_cast<uint64_t>(sent);
}

/* http_respond() - everything after a final response header was taken:
 * the download allowance, a page for the status, the header filter, then a
 * bodiless, streamed or buffered answer. Returns 1. */
static int
http_respond(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    if (!transfer_limit_check(conn)) {
        conn->keepalive_server = 0;
        return 1;
    }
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
        if (conn->cache != nullptr && (conn->flags & CONN_FL_STORING) != 0) {
            cache_section->invalidate(conn->cache);
            conn->cache = nullptr;
            conn->flags &= ~CONN_FL_STORING;
        }
        return 1;
    }

    putlog_lazy(LOG_REQUEST, "%s %s",
                conn->request->method != nullptr ? conn->request->method : "-",
                conn->request->url != nullptr ? conn->request->url : "-");
    statincr_httprequests(conn);
    if ((conn->flags & CONN_FL_PROCESS) != 0 && buffer_check(conn)) {
        conn->flags |= CONN_FL_BUFFERED;
        http_cache_buffered(conn);
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", http_client_name(conn),
           (conn->flags & CONN_FL_BUFFERED) != 0 ? "TRUE" : "FALSE",
           (conn->flags & CONN_FL_PROCESS) != 0 ? "TRUE" : "FALSE");

    if (conn->cache != nullptr && (conn->flags & CONN_FL_STORING) == 0) {
        http_cache_respond(conn);
        return 1;
    }
    bool is_delivered = true;
    if ((conn->flags & CONN_FL_BUFFERED) != 0)
        is_delivered = http_respond_buffered(conn);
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
    if (result != HTTP_BODY_WHOLE) {
        http_respond_held(conn, body, fb.get(), result, rest);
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
http_respond_held(CONNECTION_T *conn, const HttpBody &body, Filebuf *fb, int result, int64_t rest)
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
    if (fb->size > 0) {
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

/* http_respond_whole() - a body held whole: decoded, through the response
 * stages and hooks, encoded for the client, sent with its length. False when
 * a stage blocked it, a hook answered or the page of its HTML tree went out
 * instead. */
static bool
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
        if (hooks.Execute(HOOK_PRE_RESPONSE, conn, fb) == STAGE_STOP)
            return false;
        if (!process_response(conn, fb)) {
            http_log_response(conn);
            return false;
        }
        if (hooks.Execute(HOOK_POST_RESPONSE, conn, fb) != 0)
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

/* The record of a delivered response. */
static void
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
    if (processors.Execute(PROC_RESPONSE_CHECK, conn, fb) == STAGE_STOP) {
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

/*------------------------------------------------- the response header ---*/
char *
header_get_reconnect(CONNECTION_T *conn, int timeout_secs)
{
    const char *host = http_server_name(conn);
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d",
           "header_get_reconnect", __LINE__, host, timeout_secs);
    char *text = nullptr;
    size_t len = 0;
    int rc = http_header_read(conn, timeout_secs, &text, &len);
    if (rc == HEADER_ERR_INVALID || rc == HEADER_ERR_TOO_LARGE || rc == HEADER_ERR_URI_TOO_LONG) {
        putlog(LOG_ERROR, "[IP:%s] Bad response from server", http_client_name(conn));
        http_page(conn, "badresponse", HTTP_STATUS_BAD_GATEWAY);
        conn->log.status = HTTP_STATUS_BAD_GATEWAY;
        conn->keepalive_server = 0;
        return nullptr;
    }

    /* A fresh connection that gives nothing is not tried again, nor one over
     * which a body went that is no longer held, since a request body is never
     * sent twice. Nor is one that began an answer: the server has the request
     * and may have acted on it. */
    bool is_retry =
        (conn->flags & (CONN_FL_SERVER_POOLED | CONN_FL_UPSTREAM_AUTHED)) != 0 && len == 0;
    if (rc != HEADER_BLOCK_COMPLETE && !is_retry) {
        http_page(conn, "noconnect", HTTP_STATUS_UNAVAILABLE);
        conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
        conn->log.status = HTTP_STATUS_UNAVAILABLE;
        if (conn->request != nullptr && conn->request->host != nullptr)
            net_dns_purge(conn->request->host);
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed to get response headers from %s ",
               http_client_name(conn), host);
        return nullptr;
    }
    if (rc != HEADER_BLOCK_COMPLETE && !protocol_body_resendable(conn)) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s dropped connection during direct POST",
               http_client_name(conn), host);
        conn->keepalive_client = 0;
        http_page(conn, "noconnect", HTTP_STATUS_UNAVAILABLE);
        conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
        conn->log.status = HTTP_STATUS_UNAVAILABLE;
        return nullptr;
    }

    for (int retry = 1; rc != HEADER_BLOCK_COMPLETE; retry++) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] retry:%d to get response headers from %s ",
               http_client_name(conn), retry, host);
        conn->flags &= ~CONN_FL_SERVER_POOLED;
        int code = protocol_reconnect(conn);
        if (code < 0 || conn->server == nullptr) {
            http_page(conn, error_to_template(code), HTTP_STATUS_UNAVAILABLE);
            conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
            conn->log.status = HTTP_STATUS_UNAVAILABLE;
            putlog(LOG_WARNING | LOG_REQUEST,
                   "[IP:%s] retrying failed to get response headers from %s ",
                   http_client_name(conn), host);
            return nullptr;
        }
        conn->keepalive_server = 1;
        http_request_resend(conn);
        rc = http_header_read(conn, timeout_secs, &text, &len);
        if (rc == HEADER_BLOCK_COMPLETE)
            break;
        if ((conn->flags & CONN_FL_SERVER_POOLED) == 0 || rc != HEADER_GET_CLOSED || len > 0) {
            bool is_silent = rc == HEADER_GET_TIMEOUT || rc == HEADER_GET_CLOSED;
            int status = is_silent ? HTTP_STATUS_UNAVAILABLE : HTTP_STATUS_BAD_GATEWAY;
            http_page(conn, is_silent ? "noconnect" : "badresponse", status);
            if (is_silent)
                conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
            conn->log.status = status;
            conn->keepalive_server = 0;
            return nullptr;
        }
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] response headers from %s:\n%s", http_client_name(conn),
           host, text);
    return text;
}

/* http_header_read() - one response header block from the server. */
static int
http_header_read(CONNECTION_T *conn, int timeout_secs, char **text, size_t *len)
{
    *text = nullptr;
    *len = 0;
    /* A server marked closed may still have answered before it left (a 413
     * to a body it would not take): what it sent is read first. */
    if (conn->server == nullptr || conn->server->fd < 0)
        return HEADER_GET_CLOSED;
    return header_get_block(conn, HTTP_FROM_SERVER, timeout_secs, text, len);
}

/* http_response_parse() - the response header: the header processors over
 * a status line's text, then the parser. An HTTP/0.9 answer's text is put
 * back in front of the server socket, where the body relay will find it. */
static HEADER *
http_response_parse(CONNECTION_T *conn, char *text, size_t len)
{
    std::string kept;
    if (header_type(text, len) == 1 && !processors.entries().empty()) {
        Filebuf fb;
        fb.Add(text, len + 1);
        processors.Execute(PROC_RESPONSE_HEADER, conn, &fb);
        if (fb.size > 0 && fb.data != nullptr)
            kept.assign(fb.data, strnlen(fb.data, fb.size));
        text = const_cast<char *>(kept.c_str());
        len = kept.size();
    }
    int result = HEADER_OK;
    HEADER *resp = http_header_parse_response(text, len, &result);
    if (resp == nullptr)
        return nullptr;
    if (resp->version == HEADER_VERSION_09) {
        if (conn->server != nullptr)
            conn->server->PushFront(text, len);
        putlog(LOG_WARNING | LOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s",
               http_server_name(conn), text);
        conn->private_id = static_cast<int>(conn->client_id);
    }
    return resp;
}

bool
handle_expect_and_continue(CONNECTION_T *conn)
{
    return http_expect(conn) == HTTP_EXPECT_CONTINUE;
}

/* http_expect() - waits HTTP_EXPECT_WAIT_SECS for the server's answer to
 * the Expect line that went out with the request, if one did. A server that
 * never heard of interim answers just waits for the body, so it is not
 * waited for long; a final answer that came instead is pushed back for the
 * next header read, which relays it. */
static HttpExpect
http_expect(CONNECTION_T *conn)
{
    const char *expect = http_expect_sent(conn->request);
    if (expect == nullptr)
        return HTTP_EXPECT_NONE;
    putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response", "Expect",
           expect);
    char *text = nullptr;
    size_t len = 0;
    int rc = http_header_read(conn, HTTP_EXPECT_WAIT_SECS, &text, &len);
    if (rc != HEADER_BLOCK_COMPLETE) {
        putlog(LOG_ERROR | LOG_HEADER,
               "the server did not respond to the Expect: 100-continue in request headers");
        return HTTP_EXPECT_NONE;
    }
    int result = HEADER_OK;
    HEADER *resp = http_header_parse_response(text, len, &result);
    int code = resp != nullptr ? resp->code : -1;
    http_header_free(resp);
    if (code == 100) {
        putlog(LOG_REQUEST, "got response to the 100 continue request");
        xfree(&text);
        return HTTP_EXPECT_CONTINUE;
    }
    /* Whatever else came is the answer: the next header read takes it. */
    conn->server->PushFront(text, len);
    xfree(&text);
    return resp != nullptr && code >= 200 ? HTTP_EXPECT_FINAL : HTTP_EXPECT_NONE;
}

/* http_expect_sent() - the value of the Expect line that goes to the server
 * with <req>, or NULL when none does. */
static const char *
http_expect_sent(const HEADER *req)
{
    if (req == nullptr)
        return nullptr;
    for (const HTTP_HEADER &line : req->headers)
        if (line.pass == 1 && strcasecmp(line.name.c_str(), "Expect") == 0)
            return line.value.c_str();
    return nullptr;
}

/* http_expect_hold() - keeps the 100-continue expectation of an HTTP/1.0
 * request from the server: it means nothing in HTTP/1.0, and a server may
 * well answer such a request in HTTP/1.0, which has no interim answers. (A
 * request with a body never goes over a pooled connection, so the server's
 * own version is not known before it answers.) The line is dropped from
 * <conn>'s request for good. */
static void
http_expect_hold(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (req->version == HEADER_VERSION_11)
        return;
    for (HTTP_HEADER &line : req->headers) {
        if (line.pass == 1 && strcasecmp(line.name.c_str(), "Expect") == 0 &&
            strcasecmp(line.value.c_str(), "100-continue") == 0) {
            line.pass = 0;
            putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] Expect: 100-continue not passed on to %s",
                   http_client_name(conn), http_server_name(conn));
        }
    }
}

/*--------------------------------------------------------- the request ---*/
/* http_request_send() - the request header to the server: absolute form to
 * an upstream HTTP proxy, origin form otherwise. Returns 0 or -1. */
static int
http_request_send(CONNECTION_T *conn)
{
    http_expect_hold(conn);
    const HEADER *req = conn->request;
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = conn->keepalive_client;
    ctx.server_keep_alive = conn->keepalive_server;
    ctx.is_client_transparent = req->type == HEADER_TYPE_TRANSPARENT;
    ctx.peer = http_server_name(conn);
    ctx.cookie_filter = cookie_filter_line;
    ctx.cookie_arg = conn;
    Filebuf fb;
    /* The Proxy-Authorization line is chosen there: the client's own only
     * when the proxy did not use it itself. */
    if (protocol_request_build(conn, &fb, &ctx) < 0) {
        putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] request header for %s cannot be written",
               http_client_name(conn), http_server_name(conn));
        return -1;
    }
    http_log_header(http_server_name(conn), fb);
    return net_filebuf_send(&fb, conn, RELAY_TO_SERVER) < 0 ? -1 : 0;
}

/* http_request_body_send() - the request body after its header: the held
 * body, or, when it is streamed, what is held and then the rest from the
 * client. Sets <ex.is_body_sent> when body bytes went out. Returns 0, or -1
 * when the body could not go whole. */
static int
http_request_body_send(CONNECTION_T *conn, HttpExchange &ex)
{
    HEADER *req = conn->request;
    HttpBody body = http_body_of(conn, HTTP_FROM_CLIENT);
    if (body.framing == HTTP_FRAME_NONE)
        return 0;
    size_t held = conn->body != nullptr ? conn->body->size : 0;
    if ((req->flags & HEADER_FL_BODY_PENDING) != 0)
        conn->flags |= CONN_FL_STREAM_BODY;
    bool is_streamed = (conn->flags & CONN_FL_STREAM_BODY) != 0;

    if (!ex.is_expect_done) {
        ex.is_expect_done = true;
        HttpExpect answer = http_expect(conn);
        if (answer == HTTP_EXPECT_FINAL) {
            ex.is_body_withheld = true;
            return 0;
        }
        /* A client waiting to be asked for its body is asked now. */
        const char *expect = header_value(req, "Expect");
        if (is_streamed && expect != nullptr && strcasecmp(expect, "100-continue") == 0 &&
            req->version == HEADER_VERSION_11 && !http_client_gone(conn)) {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            Filebuf fb;
            fb.Add(cont, sizeof(cont) - 1);
            net_filebuf_send(&fb, conn, RELAY_TO_CLIENT);
        }
    }

    const char *host = http_server_name(conn);
    ex.is_body_withheld = false;
    if (!is_streamed) {
        if (held == 0)
            return 0;
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sending buffered POST body from client to server",
               "protocol_http", __LINE__);
        int64_t sent = req->chunked ? net_filebuf_send_chunked(conn->body, conn, RELAY_TO_SERVER)
                                    : net_filebuf_send(conn->body, conn, RELAY_TO_SERVER);
        ex.is_body_sent = true;
        if (sent < 0)
            return -1;
        putlog(LOG_DEBUG | LOG_NETWORK,
               "%s:%d sent buffered POST body %zu bytes from client to server", "protocol_http",
               __LINE__, held);
        return 0;
    }

    putlog(LOG_DEBUG | LOG_NETWORK,
           "%s:%d starting unbuffered transfer of POST body from client to server", "protocol_http",
           __LINE__);
    ex.is_body_sent = true;
    if (held > 0) {
        int64_t sent = body.framing == HTTP_FRAME_CHUNKED
                           ? net_filebuf_send_chunked_p(conn->body, conn, RELAY_TO_SERVER)
                           : net_filebuf_send(conn->body, conn, RELAY_TO_SERVER);
        if (sent < 0) {
            http_fail(conn, "the request body could not be sent");
            return -1;
        }
    }
    int64_t count =
        body.framing == HTTP_FRAME_LENGTH ? body.length - static_cast<int64_t>(held) : 0;
    int64_t moved = 0;
    if (body.framing == HTTP_FRAME_CHUNKED || count > 0)
        moved = http_relay(conn, HTTP_FROM_CLIENT, body, count, conn->body_chunk_left, true);
    if (moved < 0) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] request body to %s cut short",
               http_client_name(conn), host);
        return -1;
    }
    req->flags &= ~HEADER_FL_BODY_PENDING;
    conn->body_chunk_left = 0;
    putlog(LOG_DEBUG | LOG_NETWORK,
           "%s:%d completed unbuffered transfer of POST body from client to server",
           "protocol_http", __LINE__);
    return 0;
}

/* http_request_resend() - the request again over a new connection, with its
 * body when that is held in memory. */
static bool
http_request_resend(CONNECTION_T *conn)
{
    if (http_request_send(conn) < 0)
        return false;
    HttpBody body = http_body_of(conn, HTTP_FROM_CLIENT);
    if (body.framing == HTTP_FRAME_NONE || conn->body == nullptr || conn->body->size == 0)
        return true;
    int64_t sent = conn->request->chunked
                       ? net_filebuf_send_chunked(conn->body, conn, RELAY_TO_SERVER)
                       : net_filebuf_send(conn->body, conn, RELAY_TO_SERVER);
    return sent >= 0;
}

/* http_response_header_send() - the response header to the client. False
 * when the client is gone or writing failed. <is_held>: a body whose bytes
 * are all in hand follows at once, and the header waits for it in the client
 * socket's pending bytes so both leave in one packet (the end of the request
 * flushes it in any case). */
static bool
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

/* http_log_header() - logs a header block going to <peer>, credentials masked. */
static void
http_log_header(const char *peer, const Filebuf &fb)
{
    if (!log_debug_wanted(LOG_DEBUG | LOG_HEADER))
        return;
    std::string text = header_text_for_log(fb.data, fb.size);
    putlog(LOG_DEBUG | LOG_HEADER, "to %s:\n%s", peer, text.c_str());
}

/*--------------------------------------------------- the server connection ---*/
void
proto_http_server_release(CONNECTION_T *conn)
{
    Socket *sock = conn->server;
    if (sock == nullptr)
        return;
    if (conn->keepalive_server == 1 && (conn->flags & CONN_FL_FAILED) == 0 && http_usable(sock)) {
        protocol_pool_add(conn);
        return;
    }
    conn->server = nullptr;
    delete sock;
}

void
proto_http_init()
{
    protocols.Add(protocol_http, "http");
    template_body_discard_set(http_body_discard_request);
}

/*-------------------------------------------------------------- helpers ---*/
/* The templates drop an unread request body through this. */
static void
http_body_discard_request(CONNECTION_T *conn)
{
    if (conn->request != nullptr && (conn->request->flags & HEADER_FL_BODY_PENDING) != 0)
        http_transfer_discard(conn, HTTP_FROM_CLIENT);
}
