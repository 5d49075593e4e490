/*
 * http_answer.h - the answer to the client from a final response header: the
 * download allowance, the status pages, the Location rewrite, the header
 * filter, bodiless, streamed, buffered and held answers, the response stages
 * over a buffered body, the answer's access-log record, and the response
 * header sent to the client.
 */
#pragma once

class Filebuf;
struct CONNECTION_T;

/* HttpAnswerBody - sends the body of an answer that does not come from the
 * server (a cached copy): called by http_respond() once the answer's header
 * is final and the buffering decided (CONN_FL_BUFFERED), it sends the header
 * and the body and fills the record's status and size. */
typedef void (*HttpAnswerBody)(CONNECTION_T *conn);

/* http_respond() - everything after a final response header <conn>->response
 * was taken: the download allowance, a page for the status, the Location
 * rewrite, the header filter, a bodiless answer, the URL commands' body
 * pages, the MIME filter, the buffering decision; then the body, from
 * <body_send> when that is not NULL, else from the server, streamed or
 * buffered, with a cache object stored as it passes when the response may
 * be kept. The client is answered unless it has left; the response header
 * stays with <conn>. Returns 1. */
int http_respond(CONNECTION_T *conn, HttpAnswerBody body_send);

/* process_response() - the response stages over the buffered body <fb>:
 * PROC_RESPONSE_CHECK (a DONE blocks: log cache code 9 and status 403),
 * then PROC_RESPONSE_REWRITE. Returns false when blocked, else true. */
bool process_response(CONNECTION_T *conn, Filebuf *fb);

/*--- for the exchange's own files ---------------------------------------------*/

/* http_respond_whole() - a body held whole in <fb>: decoded, through the
 * response stages and hooks, encoded for the client, sent with its length.
 * False when a stage blocked it, a hook answered or the page of its HTML
 * tree went out instead. */
bool http_respond_whole(CONNECTION_T *conn, Filebuf *fb);

/* http_log_finish() - the record of a delivered response: its status,
 * bytes received, content type, agent, referrer. */
void http_log_finish(CONNECTION_T *conn);

/* http_response_header_send() - the response header to the client. False
 * when the client is gone or writing failed. <is_held>: a body whose bytes
 * are all in hand follows at once, and the header waits for it in the client
 * socket's pending bytes so both leave in one packet (the end of the request
 * flushes it in any case). */
bool http_response_header_send(CONNECTION_T *conn, bool is_held = false);

/* http_log_header() - logs a header block <fb> going to <peer> (debug
 * header logging only), credentials masked. */
void http_log_header(const char *peer, const Filebuf &fb);
