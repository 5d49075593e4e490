/*
 * keepalive.cpp - the keep-alive decisions of an HTTP exchange: the client's
 * connection (its request, a failed transfer, an answer only the close can
 * end), the server's (its status, its Connection lines, how its body ends).
 */
#include "keepalive.h"

#include "connection.h"
#include "header.h"
#include "http_internal.h"
#include "socket.h"

/*------------------------------------------------------------ keep-alive ---*/
void
keepalive_check_client(CONNECTION_T *conn)
{
    if ((conn->flags & CONN_FL_FAILED) != 0) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
        return;
    }
    const HEADER *req = conn->request;
    if (req == nullptr || req->type == HEADER_TYPE_CONNECT || req->keep_alive == 0 ||
        req->proxy_keep_alive == 0) {
        conn->keepalive_client = 0;
        return;
    }
    /* A request framed two ways leaves the rest of the stream in doubt, as
     * does one answered while its body is still at the client (the server
     * refused it before it came); a client whose input ended, with no
     * request of its left, asks nothing more. */
    if ((req->flags & HEADER_FL_TWO_FRAMINGS) != 0 ||
        (conn->response != nullptr && (req->flags & HEADER_FL_BODY_PENDING) != 0) ||
        (conn->client != nullptr && conn->client->read_ended && conn->client->Buffered() == 0)) {
        conn->keepalive_client = 0;
        return;
    }
    /* A response whose end only the close can show leaves nothing to keep. */
    const HEADER *resp = conn->response;
    if (resp != nullptr && !http_is_bodiless(conn) &&
        ((resp->flags & HEADER_FL_UNTIL_CLOSE) != 0 ||
         (!resp->chunked && (resp->flags & HEADER_FL_LENGTH) == 0))) {
        conn->keepalive_client = 0;
        return;
    }
    /* HTTP/1.1 connections persist unless one side says close. */
    conn->keepalive_client =
        req->proxy_keep_alive == 1 || req->keep_alive == 1 || req->version == HEADER_VERSION_11;
}

void
keepalive_check_server(CONNECTION_T *conn)
{
    const HEADER *resp = conn->response;
    if (!http_usable(conn->server) || resp == nullptr || !resp_code_check(resp->code) ||
        resp->keep_alive == 0) {
        conn->keepalive_server = 0;
        return;
    }
    if ((conn->flags & CONN_FL_FAILED) != 0) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
        return;
    }
    if (!http_is_bodiless(conn) && ((resp->flags & HEADER_FL_UNTIL_CLOSE) != 0 ||
                                    (!resp->chunked && (resp->flags & HEADER_FL_LENGTH) == 0))) {
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
        return;
    }
    conn->keepalive_server = resp->keep_alive == 1 || resp->proxy_keep_alive == 1 ||
                             (resp->version == HEADER_VERSION_11 && resp->keep_alive != 0 &&
                              resp->proxy_keep_alive != 0);
}

bool
resp_code_check(int status)
{
    return !(status == 400 || (status >= 403 && status <= 406) ||
             (status >= 408 && status <= 416) || (status >= 500 && status <= 505));
}
