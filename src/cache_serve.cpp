/*
 * cache_serve.cpp - answering a request from its cache object: a fresh hit,
 * or a copy the server has just confirmed. The stored header with Age,
 * Warning and X-Cache goes through the steps every answer takes
 * (http_respond()), and the body comes from the stored copy: straight from
 * memory, followed through the cache while it is still being written, or
 * through the response stages when the body is processed.
 *
 * DESIGN: runs on the connection's own thread; a hit needs no server and
 * never enters the origin exchange. The stored header is copied once under
 * the cache mutex (snapshot()); a complete copy's body is then sent from
 * where it lies without another look at the object under the mutex. This is
 * the proxy's hottest path: it allocates nothing beyond that header.
 */
#include "cache_serve.h"

#include <strings.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "cache.h"
#include "cache_conditional.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "http_answer.h"
#include "keepalive.h"
#include "log.h"
#include "quickset.h"
#include "relay.h"

static int cache_serve_body_send(CONNECTION_T *conn, size_t *delivered);
static void cache_serve_respond(CONNECTION_T *conn);
static void cache_serve_conditions(CONNECTION_T *conn, time_t stored);
static void cache_serve_range_undo(CONNECTION_T *conn);

/*--------------------------------------------------------------- the hit ---*/
int
cache_serve_answer(CONNECTION_T *conn)
{
    unsigned flags = 0;
    size_t body = 0;
    time_t born = 0;
    const char *body_data = nullptr;
    HEADER *resp = cache_section->snapshot(conn->cache, &flags, &body, &born, &body_data);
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
    /* A complete copy declares its stored length (a 204 none); it tells its
     * age, in place of the one it came with, and whether it is stale
     * (served so when the server could not be asked; not when its
     * stale-while-revalidate window lets it go out while it is
     * revalidated behind). */
    if ((flags & CACHE_WRITING) == 0 && resp->code != 204)
        header_content_length_set(resp, static_cast<int64_t>(body));
    time_t age = time(nullptr) - born;
    header_text_set(&resp->age, std::to_string(age < 0 ? 0 : age).c_str());
    if ((conn->flags & CONN_FL_VALIDATED) == 0 &&
        (flags & (CACHE_EXPIRED | CACHE_BEHIND)) == CACHE_EXPIRED)
        header_text_set(&resp->warning, "110 stale cache");
    header_xcache_append(resp, true);
    /* A complete copy's body is sent from where it lies, with no further
     * look at the object under the cache mutex. */
    conn->cache_body = body_data;
    conn->cache_body_size = body;
    cache_serve_conditions(conn, born);
    /* A small complete answer may wait in the client's buffer when the
     * request ends: a seated thread sends it with the answers of the next
     * clients that spoke (process_serve()). */
    relay_hold_answers((flags & CACHE_WRITING) == 0 && body <= RELAY_HELD_MAX && quickset_seated());
    int rc = http_respond(conn, cache_serve_respond);
    relay_hold_answers(false);
    conn->cache_body = nullptr;
    conn->cache_body_size = 0;
    http_header_free(conn->response);
    conn->response = nullptr;
    return rc;
}

/*-------------------------------------------------------------- the body ---*/
/* cache_serve_respond() - a hit's body: from the stored copy, through the
 * response stages when the body is processed, else straight from memory. */
static void
cache_serve_respond(CONNECTION_T *conn)
{
    /* A processed body may change its length: no part of it is promised. */
    if ((conn->flags & CONN_FL_BUFFERED) != 0 && conn->response->code == 206)
        cache_serve_range_undo(conn);
    if ((conn->flags & CONN_FL_BUFFERED) != 0 && conn->response->code != 416) {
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
    size_t delivered = 0;
    int sent = cache_serve_body_send(conn, &delivered);
    http_log_finish(conn);
    /* The record counts what the client was given, also of a body cut
     * short (the copy broke off, or the client left). */
    conn->log.size = delivered;
    if (sent < 0)
        conn->keepalive_client = 0;
}

/* cache_serve_body_send() - a hit's body: a complete copy straight from where
 * it lies, one being written followed through the cache until it completes.
 * The bytes sent, or -1 when it did not go out whole; <*delivered> is what
 * did go out either way. */
static int
cache_serve_body_send(CONNECTION_T *conn, size_t *delivered)
{
    *delivered = 0;
    if (conn->cache_body == nullptr)
        return cache_section->send(conn->cache, conn, RELAY_TO_CLIENT, delivered);
    if (conn->cache_body_size > 0 &&
        net_bytes_send(conn->cache_body, conn->cache_body_size, conn, RELAY_TO_CLIENT) < 0)
        return -1;
    *delivered = conn->cache_body_size;
    return static_cast<int>(conn->cache_body_size);
}

/*------------------------------------------------------ conditions, ranges ---*/
/* cache_serve_conditions() - the client's own conditions and range over
 * the stored answer: 304 Not Modified when they say the client has it,
 * else, for a complete copy whose body is in hand, 206 with one part of the
 * body, or 416 when no range starts inside it. Otherwise the answer stays
 * the stored one (a copy still downloading goes out whole). */
static void
cache_serve_conditions(CONNECTION_T *conn, time_t stored)
{
    HEADER *req = conn->request;
    HEADER *resp = conn->response;
    if (cache_not_modified(req, resp, stored)) {
        cache_validator_answer(resp, 304);
        conn->cache_body_size = 0;
        conn->log.status = 304;
        return;
    }
    if (conn->cache_body == nullptr)
        return;
    uint64_t length = conn->cache_body_size, first = 0, last = 0;
    CacheRange range = cache_range_select(req, resp, length, &first, &last);
    if (range == CacheRange::WHOLE)
        return;
    std::string content_range =
        range == CacheRange::PART
            ? "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                  std::to_string(length)
            : "bytes */" + std::to_string(length);
    if (range == CacheRange::UNSATISFIABLE) {
        cache_validator_answer(resp, 416);
        conn->cache_body_size = 0;
    } else {
        resp->code = 206;
        header_content_length_set(resp, static_cast<int64_t>(last - first + 1));
        conn->cache_body += first;
        conn->cache_body_size = static_cast<size_t>(last - first + 1);
    }
    conn->log.status = resp->code;
    resp->headers.push_back({1, "Content-Range", content_range});
}

/* cache_serve_range_undo() - a 206 becomes the whole stored answer again. */
static void
cache_serve_range_undo(CONNECTION_T *conn)
{
    HEADER *resp = conn->response;
    resp->code = 200;
    conn->log.status = 200;
    auto is_content_range = [](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "Content-Range") == 0;
    };
    resp->headers.remove_if(is_content_range);
    resp->filtered.remove_if(is_content_range); /* the header filter's copy */
}
