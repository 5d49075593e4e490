/*
 * protocol.cpp - upstream connections: the route to the server, pooled
 * sockets, CONNECT tunnels, answering an upstream proxy's 407, the request
 * header as the server gets it, and the proxy test.
 *
 * DESIGN: everything runs on the connection's own thread and touches only its
 * record and sockets. Pooled sockets change hands through the ServerPool's
 * own lock. libntlm builds its messages in static state of its own, so every
 * call into it runs under protocol_ntlm_lock, held for no I/O. The client's
 * credentials never go upstream once the proxy used them itself, and no
 * password or Authorization value reaches the log.
 */
#include "protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <ntlm.h>

#include "accesslog.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "relay.h"
#include "serverpool.h"
#include "socket.h"
#include "socks.h"
#include "stages.h"
#include "stats.h"
#include "template.h"

/* The fixed part of an NTLM challenge (type 2) up to and including its
 * challenge bytes: signature, type, target name header, flags, challenge. */
static const size_t PROTOCOL_NTLM_CHALLENGE_MIN = 32;
/* A CONNECT whose tunnel could not be made: the record's status and the page's. */
static const int PROTOCOL_CONNECT_FAILED_STATUS = 503;
static const char PROTOCOL_NTLM_SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

static pthread_mutex_t protocol_ntlm_lock = PTHREAD_MUTEX_INITIALIZER; /* libntlm's calls */

static const char *protocol_ip(const CONNECTION_T *conn);
static const char *protocol_req_host(const CONNECTION_T *conn);
static bool protocol_has_proxy_host(const CONNECTION_T *conn);
static struct in_addr protocol_local_address(CONNECTION_T *conn);
static int protocol_build(CONNECTION_T *conn, Filebuf *fb, const HEADER_WRITE *base, int kind);
static HEADER *protocol_response_get(CONNECTION_T *conn, int timeout_secs, bool *is_unparsable);
static bool protocol_connect_upstream(CONNECTION_T *conn);
static void protocol_tunnel(CONNECTION_T *conn);
static bool protocol_proxy_reopen(CONNECTION_T *conn);
static std::string protocol_base64(const void *data, size_t len);
static bool protocol_ntlm_authenticate(const CONNECTION_T *conn, const char *challenge_text,
                                       std::string *answer);
static int protocol_probe_read(Socket *probe, int timeout_secs, HEADER **parsed);

/*---------------------------------------------------- opening the server ---*/
const char *
error_to_template(int code)
{
    switch (code) {
    case PROTOCOL_ERR_BADAUTH:
        return "badauth";
    case PROTOCOL_ERR_NODNS:
        return "nodns";
    case PROTOCOL_ERR_NOCONNECT:
        return "noconnect";
    default:
        return "unknown";
    }
}

int
protocol_start(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    const char *ip = protocol_ip(conn);
    delete conn->server;
    conn->server = nullptr;
    conn->keepalive_server = 0;
    if (req == nullptr || req->host == nullptr || req->host[0] == '\0') {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] no host to connect to", ip);
        return PROTOCOL_ERR_UNKNOWN;
    }

    int type = conn->proxy_type;
    bool via_proxy = type == CONN_PROXY_HTTP || type == CONN_PROXY_SOCKS4 ||
                     type == CONN_PROXY_SOCKS5 || type == CONN_PROXY_HTTP_TUNNEL;
    bool has_proxy_host = protocol_has_proxy_host(conn);
    if (type == CONN_PROXY_HTTP || type == CONN_PROXY_SOCKS4 || type == CONN_PROXY_HTTP_TUNNEL) {
        conn->log.peer_host = has_proxy_host ? conn->proxy_host : req->host;
    } else {
        conn->log.set_peercode(ACCESSLOG_PEER_DIRECT);
        conn->log.peer_host = req->host;
    }

    /* A request with a body never goes over a pooled socket: if the server
     * closed it meanwhile, the body would be lost or sent twice. */
    PROTOCOL_POOL_KEY key;
    if (req->type != HEADER_TYPE_CONNECT && !protocol_request_has_body(req) &&
        serverpool_global != nullptr && protocol_pool_key(conn, &key)) {
        Socket *sock = serverpool_global->Find(key.scheme.c_str(), key.host.c_str(), key.port,
                                               key.user.c_str(), key.password.c_str(), key.owner);
        /* Find() has just polled it: an error or hang-up would have shown
         * there, so it is not asked again whether it can be written. */
        if (sock != nullptr) {
            conn->server = sock;
            conn->flags |= CONN_FL_SERVER_POOLED;
            conn->keepalive_server = 1;
            putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s",
                   conn->private_id == static_cast<int>(conn->client_id) ? "private" : "common",
                   "");
            return sock->fd;
        }
    }

    const char *host = req->host;
    int port = req->port;
    if (via_proxy && has_proxy_host) {
        host = conn->proxy_host.c_str();
        port = conn->proxy_port;
    } else if (via_proxy && type != CONN_PROXY_HTTP) {
        /* Only an HTTP proxy route can fall back on the origin itself. */
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] no upstream server for the route", ip);
        return PROTOCOL_ERR_NOCONNECT;
    }
    int fd = net_connect(host, port, protocol_local_address(conn), conn->connect_timeout);
    if (fd < 0) {
        if (type == CONN_PROXY_HTTP && has_proxy_host)
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed", ip);
        return fd;
    }
    conn->server = new Socket(fd);

    bool is_ready = true;
    if (type == CONN_PROXY_SOCKS4) {
        is_ready = socks4_connect(conn) == SOCKS_OK;
        if (!is_ready)
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks4 server failed", ip);
    } else if (type == CONN_PROXY_SOCKS5) {
        /* A host name too long for SOCKS5 fails here too, as a refused connection. */
        is_ready = socks5_connect(conn) == SOCKS_OK;
        if (!is_ready)
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks5 server failed", ip);
    } else if (type == CONN_PROXY_HTTP_TUNNEL) {
        is_ready = proxy_connect(conn) == 1;
        if (!is_ready)
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to proxy failed", ip);
    }
    if (is_ready && (conn->flags & CONN_FL_HTTPS_2) != 0 && conn->server != nullptr)
        is_ready = conn->server->Encrypt(SOCKET_TLS_CLIENT, req->host, conn->connect_timeout);
    if (!is_ready || conn->server == nullptr) {
        delete conn->server;
        conn->server = nullptr;
        return PROTOCOL_ERR_NOCONNECT;
    }
    return conn->server->fd;
}

int
protocol_reconnect(CONNECTION_T *conn)
{
    delete conn->server;
    conn->server = nullptr;
    if (!protocol_body_resendable(conn)) {
        putlog(LOG_WARNING | LOG_NETWORK,
               "[IP:%s] the request body has been sent already: no new connection for it",
               protocol_ip(conn));
        return PROTOCOL_ERR_NOCONNECT;
    }
    if (conn->client != nullptr && (conn->flags & CONN_FL_CLIENT_GONE) == 0)
        net_client_flush(conn);
    return protocol_start(conn);
}

/*----------------------------------------------------------------- CONNECT ---*/
int
protocol_connect(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    const char *ip = protocol_ip(conn);
    const char *host = protocol_req_host(conn);
    int port = req != nullptr ? req->port : 0;
    putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", ip, host, port);
    statincr_connectrequests(conn);

    bool is_open = conn->server != nullptr && req != nullptr;
    if (!is_open)
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", ip, host, port);
    else if (conn->proxy_type == CONN_PROXY_HTTP)
        is_open = protocol_connect_upstream(conn);
    /* The other routes made the tunnel while connecting. */

    if (is_open) {
        protocol_tunnel(conn);
    } else {
        /* Never a 2xx here: the client would take it for an open tunnel. */
        if (template_section != nullptr)
            template_section->send("noconnect", conn, PROTOCOL_CONNECT_FAILED_STATUS);
        conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_CONNECTION_FAILED);
        conn->log.status = PROTOCOL_CONNECT_FAILED_STATUS;
    }
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    http_header_free(conn->response);
    conn->response = nullptr;
    return 0;
}

int
proxy_connect(CONNECTION_T *conn)
{
    HEADER *client_req = conn->request;
    if (client_req == nullptr || client_req->host == nullptr)
        return -2;
    const char *ip = protocol_ip(conn);
    HEADER *tunnel = header_new();
    tunnel->type = HEADER_TYPE_CONNECT;
    tunnel->version = HEADER_VERSION_11;
    tunnel->port = client_req->port;
    header_text_set(&tunnel->method, "CONNECT");
    header_text_set(&tunnel->scheme, "connect");
    header_text_set(&tunnel->host, client_req->host);
    header_text_set(&tunnel->user_agent, client_req->user_agent);
    /* Passed on only when the proxy did not use it (protocol_request_build). */
    header_text_set(&tunnel->proxy_authorization, client_req->proxy_authorization);

    /* A reconnect in the middle of an exchange must find its response again. */
    HEADER *saved_response = conn->response;
    conn->response = nullptr;
    conn->request = tunnel;
    int result = -2;
    if (protocol_request_send(conn) >= 0) {
        for (;;) {
            HEADER *answer = protocol_response_read(conn, conn->timeout);
            http_header_free(conn->response);
            conn->response = answer;
            if (answer == nullptr)
                break;
            if (answer->code == 407 && (conn->flags & CONN_FL_UPSTREAM_AUTHED) == 0 &&
                proxy_authenticate(conn) == 1) {
                putlog(LOG_DEBUG | LOG_REQUEST,
                       "[IP:%s]authentication required by proxy server for CONNECT to %s:%d", ip,
                       tunnel->host, tunnel->port);
                conn->flags |= CONN_FL_UPSTREAM_AUTHED;
                continue;
            }
            /* Only a 2xx opens a tunnel; after any other answer the proxy
             * would read the request as a new one of its own. */
            if (answer->code >= 200 && answer->code < 300)
                result = 1;
            else
                putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", ip,
                       tunnel->host, tunnel->port);
            break;
        }
    }
    http_header_free(conn->response);
    conn->response = saved_response;
    conn->request = client_req;
    http_header_free(tunnel);
    return result;
}

/*------------------------------------------------ upstream authentication ---*/
int
proxy_authenticate(CONNECTION_T *conn)
{
    const HEADER *resp = conn->response;
    if (resp == nullptr || resp->proxy_authenticate == nullptr || conn->server == nullptr ||
        conn->request == nullptr)
        return 0;
    if (!protocol_body_resendable(conn)) {
        putlog(LOG_WARNING | LOG_REQUEST,
               "[IP:%s] upstream proxy wants credentials after the request body was sent",
               protocol_ip(conn));
        return 0;
    }
    const char *challenge = resp->proxy_authenticate;
    if (strncmp(challenge, "NTLM", 4) == 0) {
        putlog(LOG_ADVICE, "[IP:%s] got NTLM header", protocol_ip(conn));
        return send_ntlm_response(conn);
    }
    if (strncasecmp(challenge, "Basic", 5) == 0)
        return send_basic_response(conn);
    return 0;
}

int
send_basic_response(CONNECTION_T *conn)
{
    if (conn->response == nullptr || conn->request == nullptr)
        return 0;
    int usable = protocol_response_discard(conn);
    /* Whatever happens next, the 407's body is gone: if it is passed on, it
     * goes without one. */
    header_content_length_set(conn->response, 0);
    if (usable < 0)
        return 0;
    if (usable == 0 && !protocol_proxy_reopen(conn))
        return 0;
    std::string pair = conn->proxy_user + ":" + conn->proxy_password;
    std::string answer = "Basic " + protocol_base64(pair.data(), pair.size());
    conn->upstream_auth = answer;
    int64_t sent = protocol_request_send(conn);
    conn->upstream_auth.clear();
    return sent >= 0 ? 1 : 0;
}

int
send_ntlm_response(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (conn->response == nullptr || req == nullptr)
        return 0;
    const char *ip = protocol_ip(conn);
    /* The 407 is framed for the method that was sent: drop its body first. */
    int usable = protocol_response_discard(conn);
    header_content_length_set(conn->response, 0);
    /* NTLM authenticates the connection it runs on: a proxy that closed after
     * its 407 gets the whole handshake on a new one. */
    if (usable < 0 || (usable == 0 && !protocol_proxy_reopen(conn))) {
        putlog(LOG_ADVICE, "error in NTLM forwarding");
        conn->keepalive_server = 0;
        return 0;
    }

    /* The handshake goes as a bodiless GET; the body follows the last step. */
    int saved_keepalive = conn->keepalive_server;
    bool had_method = req->method != nullptr;
    std::string saved_method = had_method ? req->method : "";
    unsigned saved_length_flag = req->flags & HEADER_FL_LENGTH;
    int64_t saved_length = req->content_length;
    int saved_chunked = req->chunked;
    conn->keepalive_server = 1;
    header_text_set(&req->method, "GET");
    req->flags &= ~HEADER_FL_LENGTH;
    req->chunked = 0;

    tSmbNtlmAuthRequest negotiate;
    memset(&negotiate, 0, sizeof negotiate);
    pthread_mutex_lock(&protocol_ntlm_lock);
    buildSmbNtlmAuthRequest(&negotiate, conn->proxy_user.c_str(), conn->proxy_domain.c_str());
    pthread_mutex_unlock(&protocol_ntlm_lock);
    std::string step = "NTLM " + protocol_base64(&negotiate, SmbLength(&negotiate));
    conn->upstream_auth = step;
    int64_t sent = protocol_request_send(conn);
    conn->upstream_auth.clear();

    bool is_unparsable = false;
    HEADER *answer = sent >= 0
                         ? protocol_response_get(conn, PROTOCOL_NTLM_CHALLENGE_SECS, &is_unparsable)
                         : nullptr;
    if (is_unparsable)
        putlog(LOG_ERROR, "[IP:%s] failed to parse header received from upstream proxy server", ip);
    std::string final_step;
    bool has_challenge = answer != nullptr && answer->proxy_authenticate != nullptr &&
                         strncasecmp(answer->proxy_authenticate, "NTLM ", 5) == 0;
    if (has_challenge) {
        http_header_free(conn->response);
        conn->response = answer;
        answer = nullptr;
        has_challenge =
            protocol_response_discard(conn) == 1 &&
            protocol_ntlm_authenticate(conn, conn->response->proxy_authenticate + 5, &final_step);
        header_content_length_set(conn->response, 0);
    }
    http_header_free(answer);

    conn->keepalive_server = saved_keepalive;
    header_text_set(&req->method, had_method ? saved_method.c_str() : nullptr);
    req->flags |= saved_length_flag;
    req->content_length = saved_length;
    req->chunked = saved_chunked;
    if (!has_challenge) {
        putlog(LOG_ADVICE, "error in NTLM forwarding");
        conn->keepalive_server = 0;
        return 0;
    }
    conn->upstream_auth = final_step;
    sent = protocol_request_send(conn);
    conn->upstream_auth.clear();
    return sent >= 0 ? 1 : 0;
}

/*---------------------------------------------------- sending the request ---*/
bool
protocol_client_credentials_passable(const CONNECTION_T *conn)
{
    if ((conn->auth_flags & CONN_AUTH_CLIENT_CREDENTIALS) != 0)
        return false;
    /* A single sign-on consumed the client's NTLM or Negotiate tokens. */
    return conn->auth_state != CONN_AUTH_STATE_DONE && conn->auth_user.empty();
}

bool
protocol_upstream_credentials_exist(const CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    if (req != nullptr && req->proxy_authorization != nullptr &&
        protocol_client_credentials_passable(conn))
        return true;
    return !conn->proxy_user.empty() && !conn->proxy_password.empty();
}

int
protocol_request_build(CONNECTION_T *conn, Filebuf *fb, const HEADER_WRITE *base)
{
    const HEADER *req = conn->request;
    if (req == nullptr)
        return -1;
    int kind = conn->proxy_type == CONN_PROXY_HTTP || req->type == HEADER_TYPE_CONNECT
                   ? HEADER_KIND_UPSTREAM
                   : HEADER_KIND_ORIGIN;
    return protocol_build(conn, fb, base, kind);
}

int64_t
protocol_request_send(CONNECTION_T *conn)
{
    if (conn->server == nullptr)
        return -1;
    Filebuf fb;
    if (protocol_request_build(conn, &fb, nullptr) != 0)
        return -1;
    return net_filebuf_send(&fb, conn, RELAY_TO_SERVER);
}

bool
protocol_request_has_body(const HEADER *req)
{
    if (req == nullptr)
        return false;
    return req->chunked != 0 || ((req->flags & HEADER_FL_LENGTH) != 0 && req->content_length > 0);
}

bool
protocol_body_resendable(const CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    if (!protocol_request_has_body(req) || (conn->flags & CONN_FL_STREAM_BODY) == 0)
        return true;
    /* Streamed: only while none of it has left the client. */
    return (req->flags & HEADER_FL_BODY_PENDING) != 0;
}

HEADER *
protocol_response_read(CONNECTION_T *conn, int timeout_secs)
{
    return protocol_response_get(conn, timeout_secs, nullptr);
}

int
protocol_response_discard(CONNECTION_T *conn)
{
    const HEADER *resp = conn->response;
    const HEADER *req = conn->request;
    if (resp == nullptr || conn->server == nullptr)
        return -1;
    int code = resp->code;
    bool is_head = req != nullptr && req->method != nullptr && strcasecmp(req->method, "HEAD") == 0;
    bool is_tunnel =
        req != nullptr && req->type == HEADER_TYPE_CONNECT && code >= 200 && code < 300;
    bool is_bodiless =
        (code >= 100 && code < 200) || code == 204 || code == 304 || is_head || is_tunnel;
    if (!is_bodiless) {
        if (resp->chunked) {
            if (net_filebuf_read_chunked(nullptr, conn, RELAY_FROM_SERVER, 0, nullptr) < 0)
                return -1;
        } else if ((resp->flags & HEADER_FL_LENGTH) != 0) {
            if (resp->content_length > 0 &&
                net_filebuf_read(nullptr, conn, RELAY_FROM_SERVER, resp->content_length) !=
                    resp->content_length)
                return -1;
        } else {
            /* Only the close ends this body. */
            net_filebuf_read(nullptr, conn, RELAY_FROM_SERVER, -1);
            return 0;
        }
    }
    bool says_close = resp->keep_alive == 0 || resp->proxy_keep_alive == 0;
    bool says_keep = resp->keep_alive == 1 || resp->proxy_keep_alive == 1;
    if (conn->server->closed || says_close || (resp->version != HEADER_VERSION_11 && !says_keep))
        return 0;
    return 1;
}

/*----------------------------------------------------------- the pool ---*/
bool
protocol_pool_key(const CONNECTION_T *conn, PROTOCOL_POOL_KEY *key)
{
    const HEADER *req = conn->request;
    if (req == nullptr || req->scheme == nullptr || req->host == nullptr)
        return false;
    /* A TLS socket must never serve a plain request to the same port, nor
     * the other way round. */
    key->scheme = (conn->flags & CONN_FL_HTTPS_2) != 0 ? "https" : req->scheme;
    key->host = req->host;
    key->port = req->port;
    if (conn->proxy_type == CONN_PROXY_HTTP && protocol_has_proxy_host(conn)) {
        key->host = conn->proxy_host;
        key->port = conn->proxy_port;
    }
    key->user = req->username != nullptr ? req->username : "";
    key->password = req->password != nullptr ? req->password : "";
    /* A connection an upstream proxy authenticated (NTLM holds for the
     * connection) serves only requests that go with the same credentials. */
    bool is_proxied =
        conn->proxy_type == CONN_PROXY_HTTP || conn->proxy_type == CONN_PROXY_HTTP_TUNNEL;
    if (is_proxied && key->user.empty() && key->password.empty()) {
        key->user = conn->proxy_user;
        key->password = conn->proxy_password;
    }
    key->owner = conn->private_id;
    return true;
}

int
protocol_pool_add(CONNECTION_T *conn)
{
    Socket *sock = conn->server;
    conn->server = nullptr;
    if (sock == nullptr)
        return 0;
    PROTOCOL_POOL_KEY key;
    if (serverpool_global == nullptr || !protocol_pool_key(conn, &key)) {
        delete sock;
        return 0;
    }
    return serverpool_global->Add(sock, key.scheme.c_str(), key.host.c_str(), key.port,
                                  key.user.c_str(), key.password.c_str(), key.owner);
}

/*-------------------------------------------------------------- proxy test ---*/
int
proxy_test(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    const char *ip = protocol_ip(conn);
    conn->keepalive_server = 0;
    if (req == nullptr || conn->server == nullptr || conn->server->fd < 0)
        return 0;

    struct sockaddr_storage local;
    socklen_t local_len = sizeof local;
    if (getsockname(conn->server->fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) !=
            0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: getsockname:%d:%s], in %s, no local address", err,
               strerror(err), __func__);
        return 0;
    }
    int listener = s_socket(local.ss_family, SOCK_STREAM, 0);
    if (listener < 0)
        return 0;
    net_sockaddr_port_set(&local, 0);
    socklen_t bind_len = local_len;
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&local), bind_len) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK,
               "[system: bind:%d:%s], in %s, unable to listen for the proxy test", err,
               strerror(err), __func__);
        close(listener);
        return 0;
    }
    std::string address = net_address_text(reinterpret_cast<const struct sockaddr *>(&local));
    /* The probe's URL names an IPv6 address in brackets. */
    header_text_set(&req->host,
                    local.ss_family == AF_INET6 && address.find(':') != std::string::npos
                        ? ("[" + address + "]").c_str()
                        : address.c_str());
    header_text_set(&req->file, "/");
    req->port = net_sockaddr_port(&local);
    header_complete(req);

    /* The probe asks for an absolute URL whatever the route. */
    Filebuf fb;
    bool is_sent = protocol_build(conn, &fb, nullptr, HEADER_KIND_UPSTREAM) == 0 &&
                   net_filebuf_send(&fb, conn, RELAY_TO_SERVER) >= 0;
    struct pollfd waiting = {listener, POLLIN, 0};
    int ready = 0;
    if (is_sent) {
        do
            ready =
                poll(&waiting, 1, conn->connect_timeout > 0 ? conn->connect_timeout * 1000 : -1);
        while (ready < 0 && errno == EINTR);
    }
    int accepted = ready > 0 ? s_accept(listener, nullptr, nullptr) : -1;
    close(listener);
    if (accepted < 0) {
        putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] proxy test: nothing arrived at %s", ip,
               net_hostport(address.c_str(), req->port).c_str());
        return 0;
    }
    Socket probe(accepted);
    HEADER *parsed = nullptr;
    protocol_probe_read(&probe, conn->timeout, &parsed);
    if (parsed == nullptr)
        return 0;
    http_header_free(conn->response);
    conn->response = parsed;
    return 1;
}

/*---------------------------------------------------------------- helpers ---*/
static const char *
protocol_ip(const CONNECTION_T *conn)
{
    return conn->ip.c_str();
}

static const char *
protocol_req_host(const CONNECTION_T *conn)
{
    return conn->request != nullptr && conn->request->host != nullptr ? conn->request->host : "";
}

static bool
protocol_has_proxy_host(const CONNECTION_T *conn)
{
    return !conn->proxy_host.empty();
}

static struct in_addr
protocol_local_address(CONNECTION_T *conn)
{
    struct in_addr local;
    local.s_addr = network_section != nullptr ? network_section->interface_select(conn) : 0;
    return local;
}

bool
protocol_socket_writable(const Socket *sock)
{
    if (sock->fd < 0 || sock->closed)
        return false;
    struct pollfd check = {sock->fd, POLLOUT, 0};
    if (poll(&check, 1, 0) != 1)
        return false;
    return (check.revents & POLLOUT) != 0 && (check.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

/* The request header written as <kind>, with the upstream credentials
 * chosen here and nowhere else. */
static int
protocol_build(CONNECTION_T *conn, Filebuf *fb, const HEADER_WRITE *base, int kind)
{
    HEADER *req = conn->request;
    HEADER_WRITE ctx = {};
    if (base != nullptr) {
        ctx = *base;
    } else {
        ctx.server_keep_alive =
            req->type == HEADER_TYPE_CONNECT || conn->keepalive_server == 1 ? 1 : 0;
        ctx.peer = req->host;
    }
    ctx.upstream_auth = conn->upstream_auth.c_str();
    /* The writer passes the client's own line when no upstream_auth is
     * given: hide it while writing when the proxy used it itself. */
    char *client_auth = req->proxy_authorization;
    bool is_hidden = client_auth != nullptr && conn->upstream_auth.empty() &&
                     !protocol_client_credentials_passable(conn);
    if (is_hidden)
        req->proxy_authorization = nullptr;
    int rc = header_build(fb, req, &ctx, kind);
    if (is_hidden)
        req->proxy_authorization = client_auth;
    return rc;
}

/* Reads and parses a response header; <*is_unparsable> (when not NULL) says
 * whether a block came that did not parse. */
static HEADER *
protocol_response_get(CONNECTION_T *conn, int timeout_secs, bool *is_unparsable)
{
    if (is_unparsable != nullptr)
        *is_unparsable = false;
    char *text = nullptr;
    size_t len = 0;
    int rc = header_get_block(conn, RELAY_FROM_SERVER, timeout_secs, &text, &len);
    if (rc != HEADER_BLOCK_COMPLETE) {
        if (is_unparsable != nullptr)
            *is_unparsable = rc != HEADER_GET_TIMEOUT && rc != HEADER_GET_CLOSED;
        return nullptr;
    }
    int result = HEADER_OK;
    HEADER *resp = http_header_parse_response(text, len, &result);
    xfree(&text);
    if (resp == nullptr && is_unparsable != nullptr)
        *is_unparsable = true;
    return resp;
}

/* Asks the upstream HTTP proxy for the client's tunnel; true when it
 * answered 2xx, false after logging "failed CONNECT". */
static bool
protocol_connect_upstream(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    const char *ip = protocol_ip(conn);
    if (protocol_request_send(conn) < 0) {
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", ip, req->host,
               req->port);
        return false;
    }
    for (;;) {
        HEADER *answer = protocol_response_read(conn, conn->timeout);
        http_header_free(conn->response);
        conn->response = answer;
        if (answer != nullptr && answer->code == 407 &&
            (conn->flags & CONN_FL_UPSTREAM_AUTHED) == 0 && proxy_authenticate(conn) == 1) {
            putlog(LOG_DEBUG | LOG_REQUEST,
                   "[IP:%s] authentication required by server for CONNECT to %s:%d", ip, req->host,
                   req->port);
            conn->flags |= CONN_FL_UPSTREAM_AUTHED;
            continue;
        }
        /* A 407 left unanswered ends here too: a tunnel the proxy refused
         * would carry the client's bytes to the proxy itself. */
        if (answer != nullptr && answer->code >= 200 && answer->code < 300)
            return true;
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", ip, req->host,
               req->port);
        return false;
    }
}

/* Tells the client that the tunnel stands, lets the tunnel-start hooks look
 * at it, and relays both ways until one side ends. Bytes the client sent
 * after its CONNECT header belong to the tunnel and go first. */
static void
protocol_tunnel(CONNECTION_T *conn)
{
    Socket *client = conn->client;
    if (client == nullptr || (conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return;
    static const char established[] = "HTTP/1.1 200 Connection Established\r\n"
                                      "Connection: Keep-Alive\r\n"
                                      "Proxy-Connection: Keep-Alive\r\n\r\n";
    if (net_bytes_send(established, sizeof established - 1, conn, RELAY_TO_CLIENT) < 0 ||
        client->closed) {
        conn->flags |= CONN_FL_CLIENT_GONE;
        return;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] established CONNECT to %s:%d", protocol_ip(conn),
           protocol_req_host(conn), conn->request->port);
    conn->log.status = 200;
    /* A tunnel-start hook may close the tunnel before a byte moves. */
    if (hooks.Execute(HOOK_TUNNEL_START, conn, nullptr) == StageResult::DONE)
        return;
    const int idle_secs = general_section != nullptr ? general_section->tunnel_idle_timeout_get()
                                                     : GENERAL_TUNNEL_IDLE_DEFAULT;
    int64_t moved = net_proxy(conn, -1, idle_secs);
    if (moved > 0)
        conn->log.size = static_cast<uint64_t>(moved);
}

/* Replaces the server socket by a fresh connection to the upstream HTTP
 * proxy, for a proxy that closed after its 407. The old socket stays when no
 * new one can be made. */
static bool
protocol_proxy_reopen(CONNECTION_T *conn)
{
    if (conn->proxy_type != CONN_PROXY_HTTP && conn->proxy_type != CONN_PROXY_HTTP_TUNNEL)
        return false;
    bool has_proxy_host = protocol_has_proxy_host(conn);
    const char *host = has_proxy_host ? conn->proxy_host.c_str() : protocol_req_host(conn);
    int port = has_proxy_host ? conn->proxy_port : conn->request->port;
    int fd = net_connect(host, port, protocol_local_address(conn), conn->connect_timeout);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed",
               protocol_ip(conn));
        return false;
    }
    delete conn->server;
    conn->server = new Socket(fd);
    conn->flags &= ~CONN_FL_SERVER_POOLED;
    return true;
}

static std::string
protocol_base64(const void *data, size_t len)
{
    std::string out(BASE64_SIZE(len), '\0');
    size_t n = to64frombits(&out[0], static_cast<const unsigned char *>(data), len);
    out.resize(n);
    return out;
}

/* Builds the NTLM authenticate message for the base64 challenge at
 * <challenge_text>. The challenge is checked before libntlm reads it: the
 * signature, the message type, and that the target name it points at lies
 * inside what arrived. */
static bool
protocol_ntlm_authenticate(const CONNECTION_T *conn, const char *challenge_text,
                           std::string *answer)
{
    while (*challenge_text == ' ' || *challenge_text == '\t')
        challenge_text++;
    tSmbNtlmAuthChallenge challenge;
    memset(&challenge, 0, sizeof challenge);
    unsigned char *raw = reinterpret_cast<unsigned char *>(&challenge);
    long n = from64tobits(raw, challenge_text, sizeof challenge);
    if (n < static_cast<long>(PROTOCOL_NTLM_CHALLENGE_MIN) ||
        memcmp(raw, PROTOCOL_NTLM_SIGNATURE, sizeof PROTOCOL_NTLM_SIGNATURE) != 0 || raw[8] != 2 ||
        raw[9] != 0 || raw[10] != 0 || raw[11] != 0) {
        putlog(LOG_ERROR, "[IP:%s] malformed NTLM challenge from upstream proxy server",
               protocol_ip(conn));
        return false;
    }
    uint64_t name_len = raw[12] | (raw[13] << 8);
    uint64_t name_offset = uint64_t(raw[16]) | uint64_t(raw[17]) << 8 | uint64_t(raw[18]) << 16 |
                           uint64_t(raw[19]) << 24;
    if (name_len > 0 && name_offset + name_len > static_cast<uint64_t>(n)) {
        putlog(LOG_ERROR, "[IP:%s] malformed NTLM challenge from upstream proxy server",
               protocol_ip(conn));
        return false;
    }
    tSmbNtlmAuthResponse response;
    memset(&response, 0, sizeof response);
    pthread_mutex_lock(&protocol_ntlm_lock);
    buildSmbNtlmAuthResponse(&challenge, &response, conn->proxy_user.c_str(),
                             conn->proxy_password.c_str());
    pthread_mutex_unlock(&protocol_ntlm_lock);
    *answer = "NTLM " + protocol_base64(&response, SmbLength(&response));
    return true;
}

/* Reads the request the proxy test sent to itself from <probe>, waiting
 * <timeout_secs> of silence. */
static int
protocol_probe_read(Socket *probe, int timeout_secs, HEADER **parsed)
{
    std::string area;
    char block[4096];
    for (;;) {
        size_t start = 0, end = 0;
        int found = header_block_find(area.data(), area.size(), 0, &start, &end);
        if (found == HEADER_BLOCK_COMPLETE) {
            int result = HEADER_OK;
            *parsed = http_header_parse_request(area.data() + start, end - start, &result);
            return *parsed != nullptr ? 0 : -1;
        }
        if (found != HEADER_BLOCK_PARTIAL)
            return -1;
        int64_t got = probe->Read(block, sizeof block, timeout_secs > 0 ? timeout_secs : -1);
        if (got <= 0)
            return -1;
        area.append(block, static_cast<size_t>(got));
    }
}
