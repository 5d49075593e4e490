/*
 * keepalive.h - whether the connections of an HTTP exchange outlive it: the
 * client's, from its request and the answer it gets, and the server's, from
 * its response.
 */
#pragma once

struct CONNECTION_T;

/* keepalive_check_client() - decides <keepalive_client>: 0 after a failed
 * transfer (and <keepalive_server> 0 too), for CONNECT, when the request says
 * close in Connection or Proxy-Connection, or when the response that goes to
 * the client can only be ended by closing; otherwise 1 when the request asks
 * for keep-alive or is HTTP/1.1, else 0. */
void keepalive_check_client(CONNECTION_T *conn);

/* keepalive_check_server() - decides <keepalive_server> from the response:
 * 0 when the server socket is gone or closed, when resp_code_check() refuses
 * the status or the response says close; a failed transfer or a body that
 * only the close can end sets both decisions to 0; otherwise 1 when the
 * response asks for keep-alive or is HTTP/1.1, else 0. */
void keepalive_check_server(CONNECTION_T *conn);

/* resp_code_check() - false for statuses after which the server connection
 * is not reused (400, 403 to 406, 408 to 416, 500 to 505), else true. */
bool resp_code_check(int status);
