/*
 * cache_behind.h - a stale copy revalidated behind its answer: the request
 * that sent a copy within its stale-while-revalidate window asks the
 * server about it once its client has the answer, before the connection
 * takes its next request.
 */
#pragma once

struct CONNECTION_T;

/* cache_behind_revalidate() - when <conn>'s request took the revalidation of
 * its stale conn->cache (CONN_FL_BEHIND), asks the server with the copy's
 * validators along the request's route: a 304 refreshes the stored header
 * and makes the copy fresh; a full answer other than a server error
 * (500-504) drops the copy, so the next request fetches it; a server error
 * or no answer within the connect time-out leaves it as it is. The client
 * is not written to. Nothing for any other request. */
void cache_behind_revalidate(CONNECTION_T *conn);
