/*
 * connection.cpp - creating and releasing the connection record.
 */
#include "connection.h"

#include <atomic>
#include <new>

#include "assertion.h"
#include "atom.h"
#include "header_host.h"
#include "mem.h"
#include "stages.h"

/* Installed once at start-up by the upstream pool, read by every thread. */
static std::atomic<connection_private_close_fn> connection_private_close{nullptr};

/*---------------------------------------------------------- life cycle ---*/
CONNECTION_T *
connection_new()
{
    /* The record holds C++ members, so it is built with new, not xmalloc;
     * value-initialisation zeroes every plain member first. */
    CONNECTION_T *conn = new (std::nothrow) CONNECTION_T();
    if (conn == nullptr)
        assertion_alloc_fail(__FILE__, __LINE__, __func__, sizeof(CONNECTION_T));
    conn->thread = -1;
    conn->keepalive_client = -1;
    conn->keepalive_server = -1;
    conn->download_allowance = -1;
    conn->upload_allowance = -1;
    conn->proxy_type = CONN_PROXY_DIRECT;
    for (int &score : conn->categories)
        score = -1;
    conn->private_id = -1;
    conn->connect_timeout = CONNECTION_TIMEOUT_DEFAULT;
    conn->timeout = CONNECTION_TIMEOUT_DEFAULT;
    conn->keepalive_timeout = CONNECTION_TIMEOUT_DEFAULT;
    conn->quick_gap_ms = -1;
    return conn;
}

void
connection_free(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return;
    if (conn->private_id != -1) {
        connection_private_close_fn close_private = connection_private_close.load();
        if (close_private != nullptr)
            close_private(conn->private_id);
    }
    conn->profiles.clear();
    conn->ldap_groups.clear();
    xfree(&conn->ip);
    xfree(&conn->interface);
    xfree(&conn->username);
    xfree(&conn->auth_user);
    xfree(&conn->auth_challenge);
    xfree(&conn->proxy_host);
    xfree(&conn->proxy_user);
    xfree(&conn->proxy_password);
    xfree(&conn->proxy_domain);
    xfree(&conn->upstream_auth);
    xfree(&conn->dn);
    atom_release(conn->rule_stats);
    conn->rule_stats = nullptr;
    conn->variables.clear();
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
