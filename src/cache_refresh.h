/*
 * cache_refresh.h - a stored answer refreshed by the server's word: the
 * header fields of a 304 to a revalidation, or of a 200 to a HEAD whose
 * validators match the stored GET answer, take the place of the stored ones.
 */
#pragma once

struct CACHEMAP;
struct CONNECTION_T;
struct HEADER;

/* cache_header_freshen() - <answer> (a 304, or a HEAD answer that matches)
 * refreshes the stored header of the complete <object>: the stored answer
 * with <answer>'s fields in place (cache_refreshed_header()) becomes the
 * object's header. */
void cache_header_freshen(CACHEMAP *object, const HEADER *answer);

/* cache_head_freshen() - the server's 200 in conn->response to <conn>'s
 * HEAD request, against the stored GET answer the same request would be
 * given: when every validator the HEAD answer has (ETag, Last-Modified)
 * matches the stored one and its Content-Length, if any, is the stored
 * body's length, the stored header is refreshed and counts as confirmed
 * now; otherwise the stored answer is dropped (the next GET fetches it).
 * Nothing without a complete stored answer. */
void cache_head_freshen(CONNECTION_T *conn);
