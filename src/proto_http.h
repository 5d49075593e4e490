/*
 * proto_http.h - the HTTP exchange: one request carried to the origin server
 * (or an upstream proxy) and its response back to the client. Sending the
 * request and its body (buffered or streamed, with Expect: 100-continue),
 * reading the response header (reconnecting once a pooled connection turns
 * out stale), HTTP/0.9 answers, interim answers, an upstream 407, the
 * revalidation of a cached copy, and handing a reusable server connection
 * back to the pool. The answer to the client is http_answer's; the bodies
 * move through http_body.
 */
#pragma once

struct CONNECTION_T;

/* How long a server has to answer an Expect line before the request body
 * goes all the same (clients wait as long for the proxy). */
constexpr int HTTP_EXPECT_WAIT_SECS = 1;

/*--- the exchange ------------------------------------------------------------*/

/* protocol_http() - the scheme handler for "http": sends <conn>'s request to
 * <conn>->server (connecting first with protocol_start() when there is none),
 * reads the response and answers the client with it. Whatever happens, the
 * client is answered (the response, or a page) unless it has left. A server
 * connection that may be reused goes back to the upstream pool; any other is
 * destroyed; <conn>->server is NULL afterwards and <conn>->response freed.
 * Returns 1 when the exchange finished, -1 when it ended without a usable
 * response (no connection, no header, a malformed one: a page was sent).
 * A copy in <conn>->cache marked CONN_FL_REVALIDATE is asked for
 * conditionally and, when the server confirms it, served from the cache
 * (cache_serve_answer()); a fresh one is served by the pipeline, not here. */
int protocol_http(CONNECTION_T *conn);

/*--- reading the response header ---------------------------------------------*/

/* header_get_reconnect() - the next response header block from the server,
 * waiting <timeout_secs> for it to begin (0 or less: as long as the client
 * stays) and, once begun, as header_get_block() allows for the whole block.
 * When nothing at all comes over a pooled connection whose request body, if
 * any, is still held in memory, reconnects (protocol_reconnect()) and sends
 * the request again, as often as pooled connections fail; a response that
 * began and stopped is never asked for again. Otherwise the client
 * gets a page ("noconnect", or the page of the connect error) and the log
 * record status 503. Returns the text (owned by the caller, xfree) or NULL. */
char *header_get_reconnect(CONNECTION_T *conn, int timeout_secs);

/* handle_expect_and_continue() - for a request with an Expect line, waits
 * (HTTP_EXPECT_WAIT_SECS) for the server's interim answer. Returns true
 * when it answered 100. A final answer instead is left for the next header
 * read (pushed back into the server socket); no answer at all is logged.
 * False in every case but 100. */
bool handle_expect_and_continue(CONNECTION_T *conn);

/*--- the server connection -----------------------------------------------------*/

/* proto_http_server_release() - ends the request's use of <conn>->server:
 * gives it to the upstream pool when <keepalive_server> is 1, the transfer
 * did not fail and the socket is intact, keyed as protocol_start() looks
 * for it (private to <private_id> when that is set); destroys it otherwise.
 * <conn>->server is NULL afterwards. Nothing when there is no server socket. */
void proto_http_server_release(CONNECTION_T *conn);

/* proto_http_init() - registers protocol_http() for the scheme "http" and
 * the request-body discarder of the templates. Call once during start-up,
 * before any connection thread runs. */
void proto_http_init();

/* proto_http_module - registers the HTTP scheme handlers. */
struct Module;
extern const Module proto_http_module;
