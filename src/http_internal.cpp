/*
 * http_internal.cpp - the small facts about one HTTP exchange that the
 * exchange's files share: HEAD and bodiless answers, the client's version,
 * names for log lines, usable sockets, a failed transfer, pages and the
 * general settings of the request.
 */
#include "http_internal.h"

#include <strings.h>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include "template.h"

bool
http_is_head(const CONNECTION_T *conn)
{
    return (conn->flags & CONN_FL_HEAD) != 0 ||
           (conn->request != nullptr && conn->request->method != nullptr &&
            strcasecmp(conn->request->method, "HEAD") == 0);
}

/* A response that carries no body whatever its header says. */
bool
http_is_bodiless(const CONNECTION_T *conn)
{
    const HEADER *resp = conn->response;
    if (resp == nullptr)
        return true;
    return http_is_head(conn) || (resp->code >= 100 && resp->code < 200) || resp->code == 204 ||
           resp->code == 304;
}

bool
http_client_is_11(const CONNECTION_T *conn)
{
    return conn->request != nullptr && conn->request->version == HEADER_VERSION_11;
}

const char *
http_server_name(const CONNECTION_T *conn)
{
    if (conn->request != nullptr && conn->request->host != nullptr && conn->request->host[0])
        return conn->request->host;
    return "server";
}

const char *
http_client_name(const CONNECTION_T *conn)
{
    return conn->ip.c_str();
}

bool
http_usable(const Socket *sock)
{
    return sock != nullptr && sock->fd >= 0 && !sock->closed;
}

bool
http_client_gone(const CONNECTION_T *conn)
{
    return (conn->flags & CONN_FL_CLIENT_GONE) != 0 || !http_usable(conn->client);
}

/* http_fail() - a body that cannot be completed: nothing is kept alive. */
void
http_fail(CONNECTION_T *conn, const char *why)
{
    putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed: %s", http_client_name(conn), why);
    conn->flags |= CONN_FL_FAILED;
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

/* http_page() - template <name> to the client with <status> and <flags>
 * (TemplateSection::send()); 1 when sent. */
int
http_page(CONNECTION_T *conn, const char *name, int status, unsigned flags)
{
    if (template_section == nullptr)
        return 0;
    return template_section->send(name, conn, status, flags);
}

bool
http_general_flag(CONNECTION_T *conn, bool (GeneralSection::*get)(const GeneralRequest &))
{
    if (general_section == nullptr)
        return false;
    GeneralRequest request{conn->ldap_groups, conn->profiles};
    return (general_section->*get)(request);
}
