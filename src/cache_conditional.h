/*
 * cache_conditional.h - a client's conditional and range requests judged
 * against a stored answer (entity tags, If-None-Match, If-Modified-Since,
 * Range, If-Range), the request that revalidates a stored answer with its
 * own validators, and the stored header refreshed by a 304.
 */
#pragma once

#include <cstdint>
#include <ctime>

struct HEADER;

/* cache_etag_list_matches() - whether the If-None-Match value <list> (entity
 * tags separated by commas, or "*") names <etag> by weak comparison: the
 * opaque tags are equal, "W/" on either side ignored. "*" matches any
 * stored answer, one without an ETag too; otherwise a NULL <etag> never
 * matches, nor does a malformed list. */
bool cache_etag_list_matches(const char *list, const char *etag);

/* cache_not_modified() - whether <request> (a GET or HEAD) may be answered
 * 304 Not Modified from the stored answer <stored>, received at
 * <stored_time>: its If-None-Match names the stored ETag, or, without an
 * If-None-Match, its If-Modified-Since is a valid date no earlier than the
 * stored Last-Modified (else the stored Date, else <stored_time>). The
 * request's received lines are read, so a revalidation's own validators
 * (set by cache_revalidation_set()) do not count. */
bool cache_not_modified(const HEADER *request, const HEADER *stored, time_t stored_time);

/* CacheRange - what a request's Range asks of a stored body. */
enum class CacheRange {
    WHOLE,         /* no usable Range (absent, not bytes, malformed, not a GET,
                    * an If-Range that does not hold, several parts): the whole body */
    PART,          /* one satisfiable range: 206 with <first>..<last> */
    UNSATISFIABLE, /* no range starts inside the body: 416 */
};

/* cache_range_select() - the answer to <request>'s Range (and If-Range)
 * for the stored answer <stored> whose body has <length> bytes. For PART,
 * <*first> and <*last> are the byte positions, both included. */
CacheRange cache_range_select(const HEADER *request, const HEADER *stored, uint64_t length,
                              uint64_t *first, uint64_t *last);

/* cache_validator_answer() - turns <resp>, a copy of a stored answer, into
 * the header of a bodiless answer with status <code> (304, or 416): only the
 * lines that describe the stored answer to a cache stay (ETag,
 * Cache-Control, Content-Location, Date, Expires, Vary, Last-Modified); no
 * length, type or coding is declared. */
void cache_validator_answer(HEADER *resp, int code);

/* cache_revalidation_set() - makes <request> ask the server about the
 * stored answer <stored>: If-None-Match with the stored ETag and
 * If-Modified-Since with the stored Last-Modified, each only when the
 * stored answer has it. The client's own conditions, Range and If-Range do
 * not go to the server (a 304 must be about the stored answer, and a full
 * answer must be whole to be stored); its received lines keep them for
 * cache_not_modified() and cache_range_select(). */
void cache_revalidation_set(HEADER *request, const HEADER *stored);

/* cache_refreshed_header() - a new copy of the stored answer <stored> with
 * the header fields of the 304 <not_modified> in place of its own (RFC 9111
 * 3.2): every end-to-end line of the 304 replaces the stored lines of its
 * name, except those that frame or code the stored body (Content-Length,
 * Transfer-Encoding, Content-Encoding, Content-Range) and the proxy's own
 * (Age, X-Cache). Owned by the caller. */
HEADER *cache_refreshed_header(const HEADER *stored, const HEADER *not_modified);
