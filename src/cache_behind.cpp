/*
 * cache_behind.cpp - revalidating a stale copy after its client has it.
 *
 * DESIGN: runs on the connection's own thread, after the answer from the
 * cache went out and before the next request is read. The client socket is
 * set aside for the exchange, so that nothing can be written to it and a
 * client that leaves meanwhile does not cut the exchange short; every wait
 * on the server is bounded by the connection's connect time-out. The
 * server socket is closed afterwards: whatever body the server sent is not
 * read. One request at a time does this for an object (CACHE_BEHIND, set by
 * the lookup and cleared here).
 */
#include "cache_behind.h"

#include <cstddef>

#include "cache.h"
#include "cache_conditional.h"
#include "cache_refresh.h"
#include "connection.h"
#include "filebuf.h"
#include "forward.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "http_internal.h"
#include "log.h"
#include "mem.h"
#include "proto_http.h"
#include "protocol.h"
#include "relay.h"
#include "socket.h"

/* The wait for the server's answer when the connection has no connect
 * time-out of its own. */
static const int CACHE_BEHIND_WAIT_SECS = 60;
/* Interim answers skipped before the final one. */
static const int CACHE_BEHIND_INTERIM_MAX = 8;

static HEADER *cache_behind_ask(CONNECTION_T *conn);
static HEADER *cache_behind_answer(CONNECTION_T *conn);
static void cache_behind_settle(CONNECTION_T *conn, const HEADER *answer);

void
cache_behind_revalidate(CONNECTION_T *conn)
{
    if ((conn->flags & CONN_FL_BEHIND) == 0 || conn->cache == nullptr || conn->request == nullptr)
        return;
    conn->flags &= ~CONN_FL_BEHIND;
    /* The client has the whole answer before the server is asked. */
    if (conn->client != nullptr && (conn->flags & CONN_FL_CLIENT_GONE) == 0)
        net_client_flush(conn);
    HEADER *stored = cache_section->header_copy(conn->cache);
    if (stored != nullptr) {
        cache_revalidation_set(conn->request, stored);
        http_header_free(stored);
        Socket *client = conn->client;
        conn->client = nullptr;
        HEADER *answer = cache_behind_ask(conn);
        conn->client = client;
        if (answer != nullptr)
            cache_behind_settle(conn, answer);
        http_header_free(answer);
    }
    if (conn->cache != nullptr)
        cache_section->flag_unset(conn->cache, CACHE_BEHIND);
}

/* cache_behind_ask() - the conditional request along the request's route
 * and the server's final answer header (owned by the caller), or NULL. */
static HEADER *
cache_behind_ask(CONNECTION_T *conn)
{
    if (conn->server == nullptr) {
        conn->proxy_type = CONN_PROXY_DIRECT;
        conn->flags &= ~(CONN_FL_FORWARDED | CONN_FL_SERVER_POOLED);
        if (forward_section != nullptr)
            forward_section->forward_do(conn);
        if (protocol_start(conn) < 0 || conn->server == nullptr) {
            putlog(LOG_WARNING | LOG_CACHE, "revalidation behind: %s cannot be reached",
                   http_server_name(conn));
            return nullptr;
        }
    }
    HEADER *answer = cache_behind_answer(conn);
    /* A pooled connection the server closed meanwhile gives nothing: one
     * fresh connection is tried. */
    if (answer == nullptr && (conn->flags & CONN_FL_SERVER_POOLED) != 0) {
        conn->keepalive_server = 0;
        proto_http_server_release(conn);
        conn->flags &= ~CONN_FL_SERVER_POOLED;
        if (protocol_start(conn) >= 0 && conn->server != nullptr)
            answer = cache_behind_answer(conn);
    }
    conn->keepalive_server = 0;
    proto_http_server_release(conn);
    return answer;
}

/* cache_behind_answer() - sends the request on conn->server and reads the
 * final answer header, or NULL. */
static HEADER *
cache_behind_answer(CONNECTION_T *conn)
{
    HEADER_WRITE ctx = {};
    ctx.server_keep_alive = 0;
    ctx.peer = http_server_name(conn);
    Filebuf fb;
    if (protocol_request_build(conn, &fb, &ctx) < 0 ||
        net_filebuf_send(&fb, conn, RELAY_TO_SERVER) < 0)
        return nullptr;
    int wait_secs = conn->connect_timeout > 0 ? conn->connect_timeout : CACHE_BEHIND_WAIT_SECS;
    for (int interims = 0; interims <= CACHE_BEHIND_INTERIM_MAX; interims++) {
        char *text = nullptr;
        size_t len = 0;
        if (header_get_block(conn, RELAY_TO_SERVER, wait_secs, &text, &len) !=
            HEADER_BLOCK_COMPLETE)
            return nullptr;
        HEADER *answer = http_header_parse_response(text, len, nullptr);
        xfree(&text);
        if (answer == nullptr || answer->code < 100 || answer->code > 599) {
            http_header_free(answer);
            return nullptr;
        }
        if (answer->code >= 200)
            return answer;
        http_header_free(answer);
    }
    return nullptr;
}

/* cache_behind_settle() - what the server's <answer> does to conn->cache. */
static void
cache_behind_settle(CONNECTION_T *conn, const HEADER *answer)
{
    const char *url = conn->request->url != nullptr ? conn->request->url : "";
    if (answer->code == 304) {
        cache_header_freshen(conn->cache, answer);
        cache_section->validated(conn->cache);
        putlog(LOG_CACHE, "validated behind its answer: %s", url);
        return;
    }
    if (answer->code >= 500 && answer->code <= 504) {
        putlog(LOG_CACHE, "revalidation behind: server error %d, copy kept: %s", answer->code, url);
        return;
    }
    putlog(LOG_CACHE, "revalidation behind: the server has a new answer: %s", url);
    cache_section->invalidate(conn->cache);
    conn->cache = nullptr;
}
