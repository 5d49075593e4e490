/*
 * ntlm_talk.h - NTLM and Negotiate single sign-on: the connection-bound
 * handshake with the client, tried first with the Kerberos acceptor
 * (kerberos.h) and otherwise relayed step by step to the outside
 * authentication service over HTTP, which names the user at the end. Access
 * control, which starts the handshake, tells it the service and the client's
 * address through the routines it installs.
 */
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;

/* The authentication service when the "access" section names none. */
constexpr const char *NTLM_SERVICE_DEFAULT = "pelmora-auth:8080";
constexpr int NTLM_SERVICE_CONNECT_SECS = 10; /* connecting to the service */

/* ntlm_service_fn - the authentication service access control names
 * ("host:port"; "" for NTLM_SERVICE_DEFAULT), read when it is needed. */
typedef std::string (*ntlm_service_fn)();

/* ntlm_client_address_fn - stores in <*address> the address access control
 * judges <conn>'s client by (a trusted forwarder's X-Forwarded-For, else the
 * connection's peer); leaves <*address> alone when it has nothing to say. */
typedef void (*ntlm_client_address_fn)(const CONNECTION_T *conn, std::string *address);

/* ntlm_access_set() - installs the routines through which the handshake
 * asks access control (access installs them when its section is built).
 * NULL (the default): NTLM_SERVICE_DEFAULT, and the connection's own
 * address. */
void ntlm_access_set(ntlm_service_fn service, ntlm_client_address_fn client_address);

/* ntlm_communicate() - runs the whole sign-on of <conn> inside this call:
 * Kerberos first when it is set up, then the authentication service; each
 * challenge goes to the client, whose next request replaces <conn>->request.
 * Returns 200 when the connection is signed on (<auth_state> 2, <auth_user>
 * set; the request that carried the last token is the one to serve, its body
 * read), 407 otherwise (<keepalive_client> 0 when the client left or
 * answered without credentials). <credentials> is not used. When the
 * URL commands of a replacing request were answered with a redirect, the
 * access-log record says "invalid url command", <conn>->response stays NULL
 * and <keepalive_client> is 0. */
int ntlm_communicate(CONNECTION_T *conn, const char *credentials);

/* ntlm_credentials() - the credentials line of <req> the handshake reads:
 * Proxy-Authorization, or for a path-only request without one its
 * Authorization line. NULL when there is none. */
const char *ntlm_credentials(const HEADER *req);

/* ntlm_service_parse() - splits the "host:port" text <text> (empty:
 * NTLM_SERVICE_DEFAULT) into <*host> and <*port>. False when there is no
 * host or the port is not a number in 1..65535. */
bool ntlm_service_parse(const std::string &text, std::string *host, int *port);

/* validate_auth_tracking() - one step with the service held in
 * <conn>->server (named <host>): sends the client's current credentials and
 * its address (ntlm_client_address_fn), reads the answer with
 * <conn>->timeout. 200: signed on (<auth_user> is the user); 407:
 * <auth_challenge> is the next challenge for the client; 500: the service
 * failed or refused (<auth_state> -1 for a write or read failure). */
int validate_auth_tracking(CONNECTION_T *conn, const std::string &host);

/* send_auth_request_to_client() - sends <conn>->auth_challenge in a 407
 * (401 with WWW-Authenticate for a path-only request) with an empty body,
 * after discarding a request body still at the client, then reads the
 * client's next request with <conn>->timeout; it replaces <conn>->request.
 * Returns 0, or -1 (<keepalive_client> 0) when no request came, it did not
 * parse, or it carries no credentials. */
int send_auth_request_to_client(CONNECTION_T *conn);

/* make_new_httpauth_socket() - connects to the service at <host>:<port>
 * (NTLM_SERVICE_CONNECT_SECS) and puts it in the empty <conn>->server.
 * Returns 0, or -1 when the connection fails (logged). */
int make_new_httpauth_socket(CONNECTION_T *conn, const std::string &host, int port);

/* flush_httpauth_socket() - drops input from the service not read yet. */
void flush_httpauth_socket(CONNECTION_T *conn);

/* close_httpauth_socket() - flushes, destroys and empties <conn>->server. */
void close_httpauth_socket(CONNECTION_T *conn);
