/*
 * connection.cpp - creating and releasing the connection record: its
 * defaults, what it releases at the end of a request and at the end of the
 * connection.
 */
#include "connection.h"

#include <unistd.h>

#include <atomic>
#include <new>

#include "assertion.h"
#include "atom.h"
#include "filebuf.h"
#include "header.h"
#include "header_host.h"
#include "hstream.h"
#include "mem.h"
#include "socket.h"
#include "stages.h"

/* Installed once at start-up by the upstream pool, read by every thread. */
static std::atomic<connection_private_close_fn> connection_private_close{nullptr};

/*---------------------------------------------------------- life cycle ---*/
/* Defined here, where Filebuf and HTMLStream are complete types. */
CONNECTION_T::CONNECTION_T()
{
    for (int &score : categories)
        score = -1;
}

/* The order is the one a closing connection has always had: the sockets
 * and what the last request left behind, then the private upstream tunnel,
 * then the statistics reference. */
CONNECTION_T::~CONNECTION_T()
{
    delete client;
    delete server;
    http_header_free(request);
    http_header_free(response);
    body.reset();
    body_spool_close();
    htmlstream.reset();
    if (private_id != -1) {
        connection_private_close_fn close_private = connection_private_close.load();
        if (close_private != nullptr)
            close_private(private_id);
    }
    atom_release(rule_stats);
}

void
CONNECTION_T::reset_request()
{
    htmlstream.reset();
    body.reset();
    body_spool_close();
    proxy_host.clear();
    upstream_auth.clear();
    http_header_free(response);
    response = nullptr;
    variables.clear();
    profiles.clear();
    ldap_groups.clear();
    interface_browser.clear();
    access = 0;
    bytes_received = 0;
    upload_size = 0;
    http_header_free(request);
    request = nullptr;
    for (int &score : categories)
        score = -1;
}

void
CONNECTION_T::body_spool_close()
{
    if (body_spool >= 0)
        close(body_spool);
    body_spool = -1;
    body_spool_size = 0;
}

CONNECTION_T *
connection_new()
{
    /* The record holds C++ members, so it is built with new, not xmalloc. */
    CONNECTION_T *conn = new (std::nothrow) CONNECTION_T();
    if (conn == nullptr)
        assertion_alloc_fail(__FILE__, __LINE__, __func__, sizeof(CONNECTION_T));
    return conn;
}

void
connection_free(CONNECTION_T *conn)
{
    delete conn;
}

void
connection_private_close_set(connection_private_close_fn fn)
{
    connection_private_close.store(fn);
}

bool
connection_is_interface_request(const CONNECTION_T *conn)
{
    return conn != nullptr && header_host_is_interface(conn->request);
}

void
connection_interface_note(CONNECTION_T *conn)
{
    if (connection_is_interface_request(conn))
        conn->flags |= CONN_FL_INTERFACE;
    else
        conn->flags &= ~CONN_FL_INTERFACE;
}

StageRequest
connection_stage_request(const CONNECTION_T *conn)
{
    StageRequest request;
    request.is_interface = (conn->flags & CONN_FL_INTERFACE) != 0;
    request.bypass = conn->bypass;
    return request;
}
