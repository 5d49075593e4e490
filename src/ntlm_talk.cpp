/*
 * ntlm_talk.cpp - NTLM and Negotiate single sign-on.
 *
 * DESIGN: a connection-oriented scheme authenticates the connection, so the
 * whole handshake runs inside one call on the connection's thread: each
 * challenge is sent to the client from here and the client's next request is
 * read from the same connection, replacing the current one. Kerberos is
 * tried first, its tokens handed to the acceptor of kerberos.h step by step;
 * when it does not sign the client on, every step is relayed to the
 * authentication service over one kept-alive HTTP connection that lives in
 * <conn>->server for the length of the call (the upstream connection, if
 * any, is set aside and put back). Every wait has a deadline: the connect
 * one of NTLM_SERVICE_CONNECT_SECS, the service's answer and the client's
 * next request the connection's time-out. Credentials never reach a log line
 * unmasked. Access control stands above this module: its service option and
 * its judged client address come through the routines it installs, read at
 * the moment they are needed, as the section may be reloaded meanwhile.
 */
#include "ntlm_talk.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "accesslog.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "http_body.h"
#include "kerberos.h"
#include "ldap_profile.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "relay.h"
#include "socket.h"
#include "template.h"
#include "urlcommand.h"

/* Installed by access control (ntlm_access_set()); NULL until then. */
static std::atomic<ntlm_service_fn> ntlm_service_routine{nullptr};
static std::atomic<ntlm_client_address_fn> ntlm_client_address_routine{nullptr};

static int try_kerberos_authentication(CONNECTION_T *conn);
static const char *ntlm_ip(const CONNECTION_T *conn);
static const char *ntlm_scheme_name(const CONNECTION_T *conn);
static std::string ntlm_client_address(const CONNECTION_T *conn);

/*---------------------------------------------------- access control ---*/
void
ntlm_access_set(ntlm_service_fn service, ntlm_client_address_fn client_address)
{
    ntlm_service_routine.store(service);
    ntlm_client_address_routine.store(client_address);
}

/*------------------------------------------------------- the sign-on ---*/
int
ntlm_communicate(CONNECTION_T *conn, const char * /* credentials */)
{
    const HEADER *first = conn->request;
    int result = 407;
    if (kerberos_is_ready())
        result = try_kerberos_authentication(conn);
    else
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] kerberos: not setup", ntlm_ip(conn));
    if (conn->auth_state == CONN_AUTH_STATE_DONE) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", ntlm_ip(conn),
               ntlm_scheme_name(conn), static_cast<int>(conn->requests), conn->auth_user.c_str());
        result = 200;
    } else if (conn->request != nullptr &&
               (conn->request == first || conn->keepalive_client != 0)) {
        /* Kerberos did not sign the client on; a client that left or sent
         * no credentials during its handshake has nothing for the service
         * either. */
        ntlm_service_fn service_get = ntlm_service_routine.load();
        std::string service = service_get != nullptr ? service_get() : "";
        std::string host;
        int port = 0;
        HOSTENT *found = nullptr;
        if (ntlm_service_parse(service, &host, &port))
            found = net_dns(host.c_str());
        if (found != nullptr) {
            hostent_free(found);
            putlog(LOG_DEBUG | LOG_SECURITY, "%s attempt alternative authentication to %s", "WILL",
                   host.c_str());
            Socket *upstream = conn->server;
            conn->server = nullptr;
            result = 407;
            if (make_new_httpauth_socket(conn, host, port) == 0) {
                while (result == 407) {
                    result = validate_auth_tracking(conn, host);
                    if (result != 407)
                        break;
                    if (send_auth_request_to_client(conn) < 0)
                        break;
                }
            }
            close_httpauth_socket(conn);
            conn->server = upstream;
        } else {
            putlog(LOG_WARNING | LOG_SECURITY, "%s attempt alternative authentication to %s",
                   "CAN NOT", host.empty() ? service.c_str() : host.c_str());
        }
    }

    if (conn->request != first && conn->request != nullptr) {
        /* The request to serve is now the client's last one: its commands
         * and its body are its own. */
        if (url_command_extract(conn) == 0) {
            conn->log.cache_code = ACCESSLOG_CACHE_TCP_DENIED;
            conn->log.peer_code = ACCESSLOG_PEER_DIRECT;
            conn->log.peer_host = TEMPLATE_PEER_HOST;
            conn->log.size = 0;
            conn->log.status = 400;
            conn->log.filter_name = "security-restrictions";
            conn->log.reason = "invalid url command";
            conn->keepalive_client = 0;
            return 407;
        }
        if (result == 200 && (conn->request->flags & HEADER_FL_BODY_PENDING) != 0 &&
            conn->body != nullptr) {
            conn->body->Resize(0);
            conn->flags &= ~CONN_FL_STREAM_BODY;
            conn->body_chunk_left = 0;
            if (http_request_body_read(conn, 0) == HTTP_BODY_FAILED) {
                conn->keepalive_client = 0;
                return 407;
            }
        }
    }
    return result == 200 ? 200 : 407;
}

const char *
ntlm_credentials(const HEADER *req)
{
    if (req == nullptr)
        return nullptr;
    if (req->proxy_authorization != nullptr)
        return req->proxy_authorization;
    if (req->type == HEADER_TYPE_TRANSPARENT)
        return req->authorization;
    return nullptr;
}

bool
ntlm_service_parse(const std::string &text, std::string *host, int *port)
{
    std::string value = text.empty() ? NTLM_SERVICE_DEFAULT : text;
    size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= value.size() ||
        colon + 6 < value.size())
        return false;
    std::string digits = value.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int number = atoi(digits.c_str());
    if (number < 1 || number > 65535)
        return false;
    *host = value.substr(0, colon);
    *port = number;
    return true;
}

/*------------------------------------------------------- the service ---*/
int
validate_auth_tracking(CONNECTION_T *conn, const std::string &host)
{
    flush_httpauth_socket(conn);
    const char *credentials = ntlm_credentials(conn->request);
    std::string forwarded = ntlm_client_address(conn);
    std::string step = "GET http://" + host + "/authenticate HTTP/1.1\r\n";
    step += "Host: " + host + "\r\n";
    step += "X-Forwarded-For: " + forwarded + "\r\n";
    step +=
        "Proxy-Authorization: " + std::string(credentials != nullptr ? credentials : "") + "\r\n";
    step += "Connection: Keep-Alive\r\n\r\n";
    Socket *service = conn->server;
    if (service == nullptr || service->Write(step.data(), static_cast<int64_t>(step.size())) < 0 ||
        (service->Flush(), service->closed != 0)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket write failed", ntlm_ip(conn),
               ntlm_scheme_name(conn), static_cast<int>(conn->requests), host.c_str());
        conn->auth_state = CONN_AUTH_STATE_FAILED;
        return 500;
    }

    char *text = nullptr;
    size_t len = 0;
    int rc = header_get_block(conn, 1, conn->timeout, &text, &len);
    if (rc != HEADER_BLOCK_COMPLETE && len == 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket read failed", ntlm_ip(conn),
               ntlm_scheme_name(conn), static_cast<int>(conn->requests), host.c_str());
        conn->auth_state = CONN_AUTH_STATE_FAILED;
        return 500;
    }
    HEADER *answer = nullptr;
    if (rc == HEADER_BLOCK_COMPLETE) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] auth service:\n%s", ntlm_ip(conn),
               header_text_for_log(text, len).c_str());
        answer = http_header_parse_response(text, len, nullptr);
    }
    xfree(&text);
    if (answer == nullptr) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", ntlm_ip(conn),
               ntlm_scheme_name(conn), static_cast<int>(conn->requests), host.c_str());
        conn->auth_state = CONN_AUTH_STATE_FAILED;
        return 500;
    }
    const char *challenge = answer->proxy_authenticate;
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: %s response code:%d challenge: %s",
           "validate_auth_tracking", __LINE__, host.c_str(), answer->code,
           challenge != nullptr ? challenge : "");

    int result = 500;
    if (answer->code == 200 && challenge != nullptr && challenge[0] != '\0') {
        conn->auth_user = challenge;
        conn->auth_state = CONN_AUTH_STATE_DONE;
        const char *location = answer->location != nullptr ? answer->location : "";
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]",
               ntlm_ip(conn), ntlm_scheme_name(conn), conn->auth_user.c_str(), location);
        /* The reported DN and groups are not kept: the user's cached
         * directory entry is dropped, and the directory is asked again. */
        if (location[0] != '\0') {
            std::string info = location;
            size_t cut = info.find(';');
            std::string dn = info.substr(0, cut);
            std::string groups = cut == std::string::npos ? "" : info.substr(cut + 1);
            update_dn_cache(conn->auth_user.c_str(), dn.c_str(), groups.c_str());
        }
        result = 200;
    } else if (answer->code == 407 && answer->proxy_keep_alive != 0 && challenge != nullptr &&
               challenge[0] != '\0') {
        conn->auth_challenge = challenge;
        conn->auth_state = CONN_AUTH_STATE_CHALLENGED;
        result = 407;
    } else {
        conn->auth_challenge.clear();
        if (answer->code != 407)
            putlog(LOG_ERROR | LOG_SECURITY, "code:%d challenge: %s", answer->code,
                   challenge != nullptr ? challenge : "");
    }
    http_header_free(answer);
    return result;
}

/*-------------------------------------------------------- the client ---*/
int
send_auth_request_to_client(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    const bool is_www = req != nullptr && req->type == HEADER_TYPE_TRANSPARENT;
    HEADER *challenge = header_new();
    challenge->type = HEADER_TYPE_RESPONSE;
    challenge->version = HEADER_VERSION_11;
    challenge->code = is_www ? 401 : 407;
    header_content_length_set(challenge, 0);
    challenge->headers.push_back(
        {1, is_www ? "WWW-Authenticate" : "Proxy-Authenticate", conn->auth_challenge.c_str()});
    challenge->headers.push_back({1, "Proxy-support", "Session-Based-Authentication"});
    conn->keepalive_client = 1;

    if (req != nullptr && (req->flags & HEADER_FL_BODY_PENDING) != 0) {
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
               "send_auth_request_to_client", __LINE__);
        if (http_transfer_discard(conn, HTTP_FROM_CLIENT) < 0) {
            http_header_free(challenge);
            conn->keepalive_client = 0;
            return -1;
        }
    }
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = 1;
    ctx.is_client_transparent = is_www ? 1 : 0;
    Filebuf out;
    int built = header_build(&out, challenge, &ctx, HEADER_KIND_CLIENT);
    http_header_free(challenge);
    if (built < 0 || net_filebuf_send(&out, conn, RELAY_TO_CLIENT) < 0) {
        conn->keepalive_client = 0;
        return -1;
    }

    char *text = nullptr;
    size_t len = 0;
    int rc = header_get_block(conn, 0, conn->timeout, &text, &len);
    if (rc == HEADER_GET_TIMEOUT || rc == HEADER_GET_CLOSED) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] no response from client", ntlm_ip(conn));
        conn->keepalive_client = 0;
        return -1;
    }
    HEADER *next = nullptr;
    if (rc == HEADER_BLOCK_COMPLETE) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] client authentication response headers:\n%s",
               ntlm_ip(conn), header_text_for_log(text, len).c_str());
        next = http_header_parse_request(text, len, nullptr);
    }
    if (next == nullptr) {
        xfree(&text);
        conn->keepalive_client = 0;
        return -1;
    }
    http_header_free(conn->request);
    conn->request = next;
    if (ntlm_credentials(next) == nullptr) {
        putlog(LOG_WARNING | LOG_SECURITY,
               "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s", ntlm_ip(conn),
               static_cast<int>(conn->requests), header_text_for_log(text, len).c_str());
        xfree(&text);
        conn->keepalive_client = 0;
        return -1;
    }
    xfree(&text);
    return 0;
}

/*--------------------------------------------- the service connection ---*/
int
make_new_httpauth_socket(CONNECTION_T *conn, const std::string &host, int port)
{
    int fd = net_connect(host.c_str(), port, NTLM_SERVICE_CONNECT_SECS);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "creating new %s connection:%d", "auth service", -1);
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] connection failed to %s:%d", ntlm_ip(conn),
               host.c_str(), port);
        return -1;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "creating new %s connection:%d", "auth service", fd);
    conn->server = new Socket(fd);
    conn->server->Set_timeout(conn->timeout);
    return 0;
}

void
flush_httpauth_socket(CONNECTION_T *conn)
{
    Socket *service = conn->server;
    if (service == nullptr)
        return;
    service->Clear(SOCKET_RBUF);
    char drop[4096];
    uint64_t count = 0;
    /* Bounded: what the kernel holds now, never a wait. */
    for (int round = 0; round < 64 && service->Unread(count) > 0; round++) {
        if (service->Read(drop, sizeof(drop), 0) <= 0)
            break;
        service->Clear(SOCKET_RBUF);
    }
}

void
close_httpauth_socket(CONNECTION_T *conn)
{
    flush_httpauth_socket(conn);
    delete conn->server;
    conn->server = nullptr;
}

/*------------------------------------------------- the Kerberos steps ---*/
/* try_kerberos_authentication() - the Negotiate handshake with the client on
 * <conn> through the Kerberos acceptor: each continuation token goes to the
 * client in a challenge and the client's next request carries the next step.
 * 200: signed on (<auth_user> the client principal, <auth_state> 2); 407
 * otherwise. A token that is not accepted, an error status and a source name
 * that cannot be shown never sign anybody on. */
static int
try_kerberos_authentication(CONNECTION_T *conn)
{
    std::unique_ptr<KERBEROS_AUTH, decltype(&kerberos_auth_free)> auth(kerberos_auth_new(),
                                                                      kerberos_auth_free);
    int result = 407;
    for (;;) {
        const HEADER *req = conn->request;
        const char *raw = req != nullptr && req->raw != nullptr ? req->raw : "";
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: request:%d auth_header:\n%s",
               "try_kerberos_authentication", __LINE__, static_cast<int>(conn->requests),
               header_text_for_log(raw, strlen(raw)).c_str());
        const char *value = ntlm_credentials(req);
        const char *space = value != nullptr ? strchr(value, ' ') : nullptr;
        if (space == nullptr)
            break;
        std::string scheme(value, space - value);
        const char *token = space;
        while (*token == ' ')
            token++;
        std::string answer, user;
        int state = kerberos_auth_step(auth.get(), token, &answer, &user);
        if (state == -1) {
            /* The credentials themselves stay out of the log. */
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s ***",
                   ntlm_ip(conn), "try_kerberos_authentication", __LINE__, scheme.c_str());
            break;
        }
        if (state == 200) {
            conn->auth_user = user;
            conn->auth_state = CONN_AUTH_STATE_DONE;
            result = 200;
            break;
        }
        std::string challenge = answer.empty() ? scheme : scheme + " " + answer;
        putlog(LOG_WARNING | LOG_SECURITY, "%s:%d: state:%d  challenge:[%s]",
               "try_kerberos_authentication", __LINE__, state, challenge.c_str());
        conn->auth_challenge = challenge;
        if (send_auth_request_to_client(conn) < 0)
            break;
    }
    return result;
}

/*------------------------------------------------------------ helpers ---*/
static const char *
ntlm_ip(const CONNECTION_T *conn)
{
    return conn->ip.c_str();
}

static const char *
ntlm_scheme_name(const CONNECTION_T *conn)
{
    return conn->auth_scheme == CONN_AUTH_NTLM ? "NTLM" : "Negotiate";
}

/* The address the service is told: the client as access control judges it
 * (a trusted forwarder's X-Forwarded-For, else the connection's peer). */
static std::string
ntlm_client_address(const CONNECTION_T *conn)
{
    std::string address = ntlm_ip(conn);
    ntlm_client_address_fn judge = ntlm_client_address_routine.load();
    if (judge != nullptr)
        judge(conn, &address);
    return address;
}
