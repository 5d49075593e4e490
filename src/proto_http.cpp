/*
 * proto_http.cpp - the HTTP exchange with the origin server (or an upstream
 * proxy): request and body out (Expect: 100-continue), response header in
 * (with reconnects over stale pooled connections), interim answers, an
 * upstream 407, revalidation of a cached copy, and the hand-back of a
 * reusable server connection. The answer to the client is http_answer's,
 * bodies move through http_body; a fresh hit never comes here (cache_serve).
 *
 * DESIGN: one call of protocol_http() serves one request on the connection's
 * own thread and touches only that connection's sockets and records. A
 * request body is sent once: a pooled connection that turns out stale gets
 * the request again only while its body, if any, is still held in memory. A
 * server that answered before it had the whole body is not reused, and a
 * body still at the client is not read as its next request.
 */
#include "proto_http.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "cache.h"
#include "cache_conditional.h"
#include "cache_refresh.h"
#include "cache_serve.h"
#include "connection.h"
#include "cookies.h"
#include "dns.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "http_answer.h"
#include "http_body.h"
#include "http_interim.h"
#include "http_internal.h"
#include "keepalive.h"
#include "log.h"
#include "mem.h"
#include "protocol.h"
#include "registry.h"
#include "relay.h"
#include "request_spool.h"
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
/* Interim answers a request may take before its final one; a server that
 * sends more is broken or hostile. */
static const int HTTP_INTERIM_MAX = 100;
/* The wait for the final answer once interim answers began, when the
 * connection has no connect time-out of its own. */
static const int HTTP_INTERIM_DEADLINE_SECS = 120;

static int http_request_send(CONNECTION_T *conn);
static int http_request_body_send(CONNECTION_T *conn, HttpExchange &ex);
static bool http_request_resend(CONNECTION_T *conn);
static HttpExpect http_expect(CONNECTION_T *conn);
static const char *http_expect_sent(const HEADER *req);
static void http_expect_hold(CONNECTION_T *conn);
static int http_header_read(CONNECTION_T *conn, int timeout_secs, char **text, size_t *len);
static HEADER *http_response_parse(CONNECTION_T *conn, char *text, size_t len);
static void http_body_discard_request(CONNECTION_T *conn);
static bool http_cache_revalidated(CONNECTION_T *conn);
static int http_response_failed(CONNECTION_T *conn, const char *page, int status);
static void http_cache_refresh(CONNECTION_T *conn);

/*---------------------------------------------------------- the exchange ---*/
int
protocol_http(CONNECTION_T *conn)
{
    if (conn == nullptr || conn->request == nullptr)
        return -1;
    HEADER *req = conn->request;
    HttpExchange ex;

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
    if (http_general_flag(conn, &GeneralSection::xforwardedfor_get) && !conn->ip.empty())
        header_text_set(&req->x_forwarded_for, conn->ip.c_str());
    if (http_general_flag(conn, &GeneralSection::via_get))
        header_via_append(req, (conn->interface.empty() ? "0.0.0.0" : conn->interface.c_str()),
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
    int interims = 0;
    time_t interim_deadline = 0; /* the final answer is due by then; 0: no interim yet */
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
        /* A status no client can make sense of is no answer either. */
        if (resp != nullptr && (resp->code < 100 || resp->code > 599)) {
            http_header_free(resp);
            resp = nullptr;
        }
        if (resp == nullptr) {
            putlog(LOG_ERROR, "[IP:%s] Bad response from server", http_client_name(conn));
            return http_response_failed(conn, "badresponse", HTTP_STATUS_BAD_GATEWAY);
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

        /* Interim answers (not 101, which ends the exchange) go on to the
         * client, and the final answer is waited for. */
        if (resp->code >= 100 && resp->code < 200 && resp->code != 101) {
            /* The server has the request: it is never sent again. Its
             * interim answers do not stretch the wait for the final one. */
            conn->flags &= ~CONN_FL_SERVER_POOLED;
            time_t now = time(nullptr);
            if (interim_deadline == 0)
                interim_deadline = now + (conn->connect_timeout > 0 ? conn->connect_timeout
                                                                    : HTTP_INTERIM_DEADLINE_SECS);
            if (++interims > HTTP_INTERIM_MAX) {
                putlog(LOG_ERROR, "[IP:%s] Bad response from server: more than %d interim answers",
                       http_client_name(conn), HTTP_INTERIM_MAX);
                return http_response_failed(conn, "badresponse", HTTP_STATUS_BAD_GATEWAY);
            }
            if (now >= interim_deadline) {
                putlog(LOG_WARNING | LOG_REQUEST,
                       "[IP:%s] failed to get response headers from %s: interim answers only",
                       http_client_name(conn), http_server_name(conn));
                conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
                return http_response_failed(conn, "noconnect", HTTP_STATUS_UNAVAILABLE);
            }
            http_interim_relay(conn, resp);
            timeout = static_cast<int>(interim_deadline - now);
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
        return cache_serve_answer(conn) >= 0 ? 1 : -1;
    }

    /* A HEAD answer tells about the stored GET answer of its URL. */
    if (http_is_head(conn) && conn->response->code == 200)
        cache_head_freshen(conn);

    int rc = http_respond(conn, nullptr);
    http_header_free(conn->response);
    conn->response = nullptr;
    proto_http_server_release(conn);
    return rc;
}

/*--------------------------------------------------------------- the cache ---*/

/* http_cache_revalidated() - the server's answer to a conditional request
 * for conn->cache: true when a 304 confirmed the stored copy, whose header
 * takes the 304's fields and which is then served; a full answer is the
 * answer (the copy is dropped and it goes on as a miss). */
static bool
http_cache_revalidated(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", resp->code,
           resp->last_modified != nullptr ? resp->last_modified : "NULL");
    conn->flags &= ~CONN_FL_REVALIDATE;
    /* A server error within the copy's stale-if-error window: the stale
     * copy answers instead, and stays stored. */
    if (resp->code >= 500 && resp->code <= 504 && resp->code != 501 &&
        !cache_section->stale_forbidden(conn->cache, conn->request) &&
        cache_section->stand_in(conn->cache, conn->request) == CacheStandIn::WITHIN) {
        putlog(LOG_CACHE, "server error %d: the stale copy stands in: %s", resp->code,
               conn->request->url);
        conn->log.cache_code = ACCESSLOG_CACHE_TCP_REF_FAIL_HIT;
        conn->keepalive_server = 0;
        http_header_free(conn->response);
        conn->response = nullptr;
        return true;
    }
    if (resp->code != 304) {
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
    http_cache_refresh(conn);
    cache_section->validated(conn->cache);
    http_header_free(conn->response);
    conn->response = nullptr;
    putlog(LOG_CACHE, "validated: %s", conn->request->url);
    return true;
}

/* http_cache_refresh() - the 304 in conn->response refreshes the stored
 * header of conn->cache: its fields replace the stored ones. */
static void
http_cache_refresh(CONNECTION_T *conn)
{
    cache_header_freshen(conn->cache, conn->response);
}

/*------------------------------------------------- the response header ---*/
/* http_response_failed() - no usable answer came: the client gets <page>
 * with <status>, and the server connection goes. Returns -1. */
static int
http_response_failed(CONNECTION_T *conn, const char *page, int status)
{
    http_page(conn, page, status);
    conn->log.status = status;
    conn->keepalive_server = 0;
    http_header_free(conn->response);
    conn->response = nullptr;
    proto_http_server_release(conn);
    return -1;
}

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
    /* What is held here: in memory, or in the spool file REQMOD read it to. */
    const bool is_spooled = conn->body_spool >= 0;
    size_t held = is_spooled              ? static_cast<size_t>(conn->body_spool_size)
                  : conn->body != nullptr ? conn->body->size
                                          : 0;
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
        int64_t sent = is_spooled ? (request_spool_send(conn, false) ? 0 : -1)
                       : req->chunked
                           ? net_filebuf_send_chunked(conn->body.get(), conn, RELAY_TO_SERVER)
                           : net_filebuf_send(conn->body.get(), conn, RELAY_TO_SERVER);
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
        const bool is_chunked = body.framing == HTTP_FRAME_CHUNKED;
        int64_t sent = is_spooled ? (request_spool_send(conn, is_chunked) ? 0 : -1)
                       : is_chunked
                           ? net_filebuf_send_chunked_p(conn->body.get(), conn, RELAY_TO_SERVER)
                           : net_filebuf_send(conn->body.get(), conn, RELAY_TO_SERVER);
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
 * body when that is held in memory or spooled whole. */
static bool
http_request_resend(CONNECTION_T *conn)
{
    if (http_request_send(conn) < 0)
        return false;
    HttpBody body = http_body_of(conn, HTTP_FROM_CLIENT);
    if (body.framing == HTTP_FRAME_NONE)
        return true;
    if (conn->body_spool >= 0 && (conn->flags & CONN_FL_STREAM_BODY) == 0)
        return request_spool_send(conn, false);
    if (conn->body == nullptr || conn->body->size == 0)
        return true;
    int64_t sent = conn->request->chunked
                       ? net_filebuf_send_chunked(conn->body.get(), conn, RELAY_TO_SERVER)
                       : net_filebuf_send(conn->body.get(), conn, RELAY_TO_SERVER);
    return sent >= 0;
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

const Module proto_http_module = {
    .name = "http",
    .start = proto_http_init,
};
