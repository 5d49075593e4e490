/*
 * protocol.h - upstream connections: opening the server connection along the
 * chosen route (direct, HTTP proxy, SOCKS4, SOCKS5, HTTP proxy through a
 * CONNECT tunnel, optionally TLS to the origin), reusing idle pooled ones,
 * the client's CONNECT tunnel, answering an upstream proxy's 407 with Basic
 * or NTLM credentials, sending the request header with the right upstream
 * credentials, and the proxy test.
 *
 * Credentials stay home: the client's own Proxy-Authorization goes to an
 * upstream proxy only while CONN_AUTH_CLIENT_CREDENTIALS is clear and no
 * single sign-on ran on the connection (see protocol_client_credentials_passable());
 * otherwise an upstream proxy gets the configured credentials, when it asks,
 * or none. No password is ever written to the log.
 */
#pragma once

#include <cstdint>
#include <string>

class Filebuf;
class Socket;
struct CONNECTION_T;
struct HEADER;
struct HEADER_WRITE;

/* Failure codes of protocol_start() and protocol_reconnect(); the pages they
 * lead to are those of error_to_template(). */
constexpr int PROTOCOL_ERR_UNKNOWN = -1;   /* "unknown": no request, host or port */
constexpr int PROTOCOL_ERR_NOCONNECT = -2; /* "noconnect" */
constexpr int PROTOCOL_ERR_NODNS = -3;     /* "nodns" */
constexpr int PROTOCOL_ERR_BADAUTH = -4;   /* "badauth" */

/* error_to_template() - the template sent for connection failure <code>:
 * -4 "badauth", -3 "nodns", -2 "noconnect", anything else "unknown". */
const char *error_to_template(int code);

/* Seconds an upstream proxy has to send its NTLM challenge. */
constexpr int PROTOCOL_NTLM_CHALLENGE_SECS = 1;

/*--- opening the server connection ---------------------------------------------*/

/* protocol_start() - makes <conn>->server along the route in <proxy_type>
 * (CONN_PROXY_*) for <conn>->request, destroying any server socket left on
 * the record. Sets <keepalive_server> to 0 and the access-log peer host (and
 * for SOCKS5 and direct routes the peer code DIRECT). A request that is not
 * CONNECT and has no body first takes a matching idle socket from the
 * upstream pool (protocol_pool_key()); a usable one sets CONN_FL_SERVER_POOLED
 * and <keepalive_server> 1. Otherwise it connects from the local address the
 * network section picks, waiting <connect_timeout>; runs the SOCKS
 * handshake or the upstream CONNECT for those routes; and with the "https"
 * command (CONN_FL_HTTPS_2) starts TLS to the origin, verifying its
 * certificate and name. Returns the descriptor (>= 0), or a PROTOCOL_ERR_*
 * code with <conn>->server NULL: the code of the failed connect, or
 * PROTOCOL_ERR_NOCONNECT for a failed handshake, tunnel or TLS start. */
int protocol_start(CONNECTION_T *conn);

/* protocol_reconnect() - drops <conn>->server, flushes the client socket and
 * runs protocol_start() again. A request body is never sent twice: when the
 * body was streamed and has left the client already (CONN_FL_STREAM_BODY set,
 * HEADER_FL_BODY_PENDING clear) nothing is connected and
 * PROTOCOL_ERR_NOCONNECT is returned. Otherwise as protocol_start(). */
int protocol_reconnect(CONNECTION_T *conn);

/*--- CONNECT --------------------------------------------------------------------*/

/* protocol_connect() - serves the client's CONNECT request over
 * <conn>->server, which protocol_start() made. Through an HTTP proxy
 * (<proxy_type> CONN_PROXY_HTTP) the CONNECT goes to that proxy first, and a
 * 407 is answered once (proxy_authenticate()). When the tunnel stands the
 * client gets "HTTP/1.1 200 Connection Established" and bytes move both ways
 * until one side ends; the log record gets status 200 and the bytes moved.
 * When the proxy refuses, does not answer, or asks again for credentials,
 * the client gets the "noconnect" page and the log record cache code
 * TCP_CONNECTION_FAILED and status 503. Both keep-alive decisions end at 0,
 * <conn>->response is freed. Returns 0. */
int protocol_connect(CONNECTION_T *conn);

/* proxy_connect() - for the route CONN_PROXY_HTTP_TUNNEL, right after
 * connecting to the upstream proxy: asks it with CONNECT for a tunnel to the
 * request's host and port, answering one 407. <conn>->request is the
 * client's again afterwards. Returns 1 when the proxy answered 2xx (the
 * socket is then the tunnel); -2 when it did not answer, its answer did not
 * parse, or it refused (any other status). */
int proxy_connect(CONNECTION_T *conn);

/*--- upstream proxy authentication ------------------------------------------------*/

/* proxy_authenticate() - answers the 407 in <conn>->response on the server
 * connection: a Proxy-Authenticate starting with "NTLM" runs
 * send_ntlm_response(), one starting with "Basic" (any case)
 * send_basic_response(). Refuses (0) for any other or no challenge, and when
 * the request body cannot be sent again (see protocol_reconnect()). Returns
 * 1 when the request header went out again with credentials; the caller
 * then sends the body, if any, and reads the next answer. */
int proxy_authenticate(CONNECTION_T *conn);

/* send_basic_response() - drops the 407's body, sets <upstream_auth> to
 * "Basic " and the base64 of <proxy_user>:<proxy_password> (empty when
 * unset) and sends the request header again; a proxy that closes after its
 * 407 is connected again first. <upstream_auth> is cleared afterwards.
 * Returns 1, or 0 when the body could not be dropped or nothing could be
 * sent (the 407 then declares no body). */
int send_basic_response(CONNECTION_T *conn);

/* send_ntlm_response() - the NTLM handshake on the proxy connection (a new
 * one when the proxy closed after its 407), built with libntlm: drops the
 * 407's body, sends the request header without its body
 * as GET with a negotiate message for <proxy_user> and <proxy_domain>, waits
 * PROTOCOL_NTLM_CHALLENGE_SECS for the challenge, and sends the request header
 * again, method and length restored, with the authenticate message built from
 * the challenge, <proxy_user> and <proxy_password>. Returns 1 then, the
 * challenge being the new <conn>->response. Returns 0 after logging "error in
 * NTLM forwarding" when the proxy closes, answers anything else or sends a
 * malformed challenge; <keepalive_server> is then 0 and the 407 declares no
 * body. */
int send_ntlm_response(CONNECTION_T *conn);

/*--- sending the request ------------------------------------------------------------*/

/* protocol_client_credentials_passable() - whether the client's own
 * Proxy-Authorization may go to an upstream proxy: only when the proxy did
 * not use it itself (CONN_AUTH_CLIENT_CREDENTIALS clear in <auth_flags>, and
 * no NTLM or Negotiate sign-on established a user on the connection). */
bool protocol_client_credentials_passable(const CONNECTION_T *conn);

/* protocol_upstream_credentials_exist() - whether a 407 can be answered at
 * all: the client's own Proxy-Authorization may pass, or both <proxy_user>
 * and <proxy_password> are set. */
bool protocol_upstream_credentials_exist(const CONNECTION_T *conn);

/* protocol_request_build() - appends <conn>->request, written for the
 * server, to <fb>: absolute form (HEADER_KIND_UPSTREAM) through an HTTP
 * proxy (<proxy_type> CONN_PROXY_HTTP) and for CONNECT, origin form
 * otherwise. <base> (NULL: all zero, server keep-alive from
 * <keepalive_server>) supplies the other writer settings; its
 * <upstream_auth> is ignored: the Proxy-Authorization line is
 * <conn>->upstream_auth when set, else the client's own when
 * protocol_client_credentials_passable(), else none. Returns what
 * header_build() returns. */
int protocol_request_build(CONNECTION_T *conn, Filebuf *fb, const HEADER_WRITE *base);

/* protocol_request_send() - protocol_request_build() with no <base>, sent to
 * the server. Returns the bytes sent, or -1 (nothing to send, or the send
 * failed). */
int64_t protocol_request_send(CONNECTION_T *conn);

/* protocol_request_has_body() - whether <req> declares a body: a length
 * above 0 or chunked coding. */
bool protocol_request_has_body(const HEADER *req);

/* protocol_body_resendable() - whether the request body, if any, can still
 * be sent (again) on a new or re-authenticated connection: no body, a body
 * held in memory, or a streamed body that has not left the client yet. */
bool protocol_body_resendable(const CONNECTION_T *conn);

/* protocol_response_read() - reads and parses the next response header from
 * the server, waiting <timeout_secs> of silence. Returns a new HEADER owned by
 * the caller, or NULL (nothing came, or it did not parse: logged). */
HEADER *protocol_response_read(CONNECTION_T *conn, int timeout_secs);

/* protocol_response_discard() - reads and drops the body of
 * <conn>->response from the server as its header frames it (none for 1xx,
 * 204, 304, HEAD and answers to CONNECT). Returns 1 when the server
 * connection can carry another request afterwards, 0 when the body ran until
 * the server closed or the response says close, -1 when the body did not
 * come whole. */
int protocol_response_discard(CONNECTION_T *conn);

/*--- the upstream pool --------------------------------------------------------------*/

/* PROTOCOL_POOL_KEY - where a server connection leads, as the pool files it. */
struct PROTOCOL_POOL_KEY {
    std::string scheme; /* the request's, "https" when TLS runs to the origin */
    std::string host;   /* the HTTP proxy's, or the request's */
    int port;
    std::string user;     /* the URL's credentials; through an HTTP proxy without */
    std::string password; /*   them, the proxy credentials in use ("" for none) */
    int owner;            /* <private_id>: SERVERPOOL_COMMON or a client id */
};

/* protocol_pool_key() - the pool key of <conn>'s server connection. False
 * (key unset) when the request has no scheme or host. */
bool protocol_pool_key(const CONNECTION_T *conn, PROTOCOL_POOL_KEY *key);

/* protocol_pool_add() - gives <conn>->server to the upstream pool under
 * protocol_pool_key() (destroying it when there is no pool or no key);
 * <conn>->server is NULL afterwards. Returns 1 when pooled, else 0. */
int protocol_pool_add(CONNECTION_T *conn);

/* protocol_socket_writable() - whether a pooled <sock> may be used: the
 * kernel would take bytes now and the peer has not hung up. */
bool protocol_socket_writable(const Socket *sock);

/*--- proxy test -----------------------------------------------------------------------*/

/* proxy_test() - the "proxytest" command: listens on the local address of
 * <conn>->server, rewrites the request to ask for "/" at that address and
 * port, sends it through the server connection, and waits up to
 * <connect_timeout> for it to come back. The request that arrived, parsed,
 * becomes <conn>->response. <keepalive_server> ends at 0. Returns 1 when a
 * request arrived, 0 otherwise. */
int proxy_test(CONNECTION_T *conn);
