/*
 * cache_refresh.cpp - the stored header refreshed from a 304 or from a HEAD
 * answer that matches the stored GET answer.
 *
 * DESIGN: runs on the connection's thread with a use of the object held;
 * the stored header is copied, changed outside the cache mutex and swapped
 * in by header_refresh(), which keeps the old one for users that may still
 * be copying it.
 */
#include "cache_refresh.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "cache.h"
#include "cache_conditional.h"
#include "connection.h"
#include "header.h"
#include "log.h"

static bool cache_head_matches(const HEADER *stored, size_t stored_body, const HEADER *head);
static bool cache_same_line(const HEADER *stored, const HEADER *head, const char *name);

void
cache_header_freshen(CACHEMAP *object, const HEADER *answer)
{
    HEADER *old = cache_section->header_copy(object);
    if (old == nullptr)
        return;
    HEADER *fresh = cache_refreshed_header(old, answer);
    http_header_free(old);
    if (!cache_section->header_refresh(object, fresh))
        http_header_free(fresh);
}

void
cache_head_freshen(CONNECTION_T *conn)
{
    const HEADER *head = conn->response;
    const HEADER *req = conn->request;
    if (cache_section == nullptr || head == nullptr || head->code != 200 || req == nullptr ||
        req->url == nullptr)
        return;
    /* Opened as the "offline" look-up does: the object as it is stored,
     * without the freshness decision of a request that would serve it. */
    CACHEMAP *object = cache_section->cache_open(conn, req->url, nullptr, CACHE_OFFLINE);
    if (object == nullptr)
        return;
    unsigned flags = 0;
    size_t body = 0;
    time_t born = 0;
    HEADER *stored = cache_section->snapshot(object, &flags, &body, &born);
    if (stored == nullptr || (flags & (CACHE_WRITING | CACHE_INVALID)) != 0) {
        http_header_free(stored);
        cache_section->cache_close(object, false);
        return;
    }
    if (cache_head_matches(stored, body, head)) {
        cache_header_freshen(object, head);
        cache_section->validated(object);
        cache_section->cache_close(object, false);
        putlog(LOG_CACHE, "refreshed from a HEAD answer: %s", req->url);
    } else {
        cache_section->invalidate(object);
        putlog(LOG_CACHE, "a HEAD answer differs from the stored one: %s", req->url);
    }
    http_header_free(stored);
}

/* cache_head_matches() - whether the HEAD answer <head> is about the stored
 * answer <stored> with <stored_body> bytes: each validator <head> has is
 * the stored one, and so is the length it declares. */
static bool
cache_head_matches(const HEADER *stored, size_t stored_body, const HEADER *head)
{
    if ((head->flags & HEADER_FL_LENGTH) != 0 && stored->code != 204 &&
        head->content_length != static_cast<int64_t>(stored_body))
        return false;
    return cache_same_line(stored, head, "ETag") && cache_same_line(stored, head, "Last-Modified");
}

/* cache_same_line() - whether <head> has no <name> line, or one whose value
 * is the stored answer's. */
static bool
cache_same_line(const HEADER *stored, const HEADER *head, const char *name)
{
    const char *theirs = header_value(head, name);
    if (theirs == nullptr)
        return true;
    const char *ours = header_value(stored, name);
    return ours != nullptr && strcmp(ours, theirs) == 0;
}
