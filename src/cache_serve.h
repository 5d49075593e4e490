/*
 * cache_serve.h - answering a request from its cache object, without a
 * server: a fresh hit, or a copy the server has just confirmed.
 */
#pragma once

struct CONNECTION_T;

/* cache_serve_answer() - answers <conn>'s request from <conn>->cache: its
 * stored header (with the stored length when complete, Age, a Warning when
 * stale and not validated, X-Cache) goes through http_respond() with the
 * stored body (304 Not Modified when the client's own conditions say it
 * has it; one part, 206, or 416, for its byte range of a complete copy); a
 * small complete answer may wait in the client's buffer
 * (relay_hold_answers()). <conn>->response is freed afterwards. Returns 1;
 * -1 when the stored header does not parse: the object is dropped
 * (<conn>->cache NULL, CONN_FL_REVALIDATE cleared, TCP_MISS) and nothing was
 * sent, so the request may go to the server. */
int cache_serve_answer(CONNECTION_T *conn);
