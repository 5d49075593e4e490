/*
 * socks.cpp - the SOCKS4 and SOCKS5 handshakes: the request for the target,
 * the authentication by user name and password (SOCKS5), and the check of
 * every byte of the server's replies.
 *
 * The exchange itself (socks4_handshake(), socks5_handshake()) knows nothing
 * of sockets: it sends and reads through the two functions of a
 * SocksExchange, which socks4_connect() and socks5_connect() bind to the
 * connection's server socket. Everything runs on the thread that owns the
 * connection.
 */
#include "socks.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "connection.h"
#include "dns.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "relay.h"
#include "socket.h"

static const size_t SOCKS_FIELD_MAX = 255; /* bytes of a SOCKS5 host, user or password */

static const char *socks_client_ip(const CONNECTION_T *conn);
static bool socks_read_exact(Socket *sock, unsigned char *buf, size_t n, int64_t deadline_ms);
static const char *socks5_reply_text(unsigned code);

/*------------------------------------------------------- the handshakes ---*/
/* socks_target_check() - whether <conn> has a usable server socket and
 * a request host and port to ask the SOCKS server for. Returns SOCKS_OK,
 * or the failure code (logged under <proto>'s name). */
static int
socks_target_check(CONNECTION_T *conn, const char *proto)
{
    const HEADER *req = conn->request;
    const Socket *sock = conn->server;
    if (sock == nullptr || sock->fd < 0 || sock->closed)
        return SOCKS_FAILED;
    if (req == nullptr || req->host == nullptr || req->host[0] == '\0' || req->port < 1 ||
        req->port > 65535) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: no host and port to ask for",
               socks_client_ip(conn), proto);
        return SOCKS_BAD_HOST;
    }
    return SOCKS_OK;
}

/* socks_io() - <socks> sends and reads on <conn>'s server socket. The
 * replies of the whole exchange must come within the connection's time-out:
 * a server that trickles them a byte at a time cannot hold the thread for a
 * time-out per byte. */
static void
socks_io(SocksExchange *socks, CONNECTION_T *conn)
{
    Socket *sock = conn->server;
    int64_t deadline_ms = conn->timeout > 0 ? log_now_ms() + conn->timeout * 1000LL : -1;
    socks->send = [conn, sock](const std::string &data) {
        return relay_send_all(conn, sock, data);
    };
    socks->read = [sock, deadline_ms](unsigned char *buf, size_t n) {
        return socks_read_exact(sock, buf, n, deadline_ms);
    };
}

int
socks4_connect(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    const char *ip = socks_client_ip(conn);
    int usable = socks_target_check(conn, "socks4");
    if (usable != SOCKS_OK)
        return usable;
    HOSTENT *host = net_dns(req->host);
    if (host == nullptr) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: %s does not resolve", ip, req->host);
        return SOCKS_BAD_HOST;
    }
    /* SOCKS4 carries IPv4 addresses only. */
    const HOSTENT *v4 = host;
    while (v4 != nullptr && v4->length != 4)
        v4 = v4->next;
    if (v4 == nullptr) {
        hostent_free(host);
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: %s has no IPv4 address", ip, req->host);
        return SOCKS_BAD_HOST;
    }
    SocksExchange socks;
    socks.ip = ip;
    socks.host = req->host;
    socks.port = req->port;
    memcpy(socks.address, v4->addr, 4);
    hostent_free(host);
    socks_io(&socks, conn);
    return socks4_handshake(socks);
}

int
socks4_handshake(const SocksExchange &socks)
{
    const char *ip = socks.ip;
    std::string msg;
    msg += '\x04';
    msg += '\x01';
    msg += static_cast<char>((socks.port >> 8) & 0xff);
    msg += static_cast<char>(socks.port & 0xff);
    msg.append(reinterpret_cast<const char *>(socks.address), 4);
    msg.append(settings.names.user, strnlen(settings.names.user, sizeof(settings.names.user) - 1));
    msg += '\0';
    if (!socks.send(msg)) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: request could not be sent", ip);
        return SOCKS_FAILED;
    }

    unsigned char reply[8];
    if (!socks.read(reply, sizeof(reply))) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: no whole reply from the server", ip);
        return SOCKS_FAILED;
    }
    if (reply[0] != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: reply of version %u", ip, reply[0]);
        return SOCKS_BAD_REPLY;
    }
    switch (reply[1]) {
    case 90:
        putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] socks4: connected to %s:%d", ip, socks.host,
               socks.port);
        return SOCKS_OK;
    case 91:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: request for %s:%d rejected", ip,
               socks.host, socks.port);
        return SOCKS_FAILED;
    case 92:
    case 93:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: request for %s:%d failed the identd check",
               ip, socks.host, socks.port);
        return SOCKS_IDENT;
    default:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4: unknown reply code %u", ip, reply[1]);
        return SOCKS_BAD_REPLY;
    }
}

int
socks5_connect(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    int usable = socks_target_check(conn, "socks5");
    if (usable != SOCKS_OK)
        return usable;
    SocksExchange socks;
    socks.ip = socks_client_ip(conn);
    socks.host = req->host;
    socks.port = req->port;
    socks.user = conn->proxy_user.c_str();
    socks.password = conn->proxy_password.c_str();
    socks_io(&socks, conn);
    return socks5_handshake(socks);
}

int
socks5_handshake(const SocksExchange &socks)
{
    const char *ip = socks.ip;
    size_t host_len = strlen(socks.host);
    if (host_len > SOCKS_FIELD_MAX) {
        putlog(LOG_ERROR | LOG_NETWORK,
               "[IP:%s] socks5: a host name of %zu bytes cannot be sent (255 at most)", ip,
               host_len);
        return SOCKS_BAD_HOST;
    }
    const char *user = socks.user, *password = socks.password;
    size_t user_len = user != nullptr ? strlen(user) : 0;
    size_t password_len = password != nullptr ? strlen(password) : 0;
    bool has_credentials = user_len > 0 && password_len > 0;
    if (has_credentials && (user_len > SOCKS_FIELD_MAX || password_len > SOCKS_FIELD_MAX)) {
        putlog(LOG_ERROR | LOG_NETWORK,
               "[IP:%s] socks5: user name or password longer than 255 bytes", ip);
        return SOCKS_FAILED;
    }

    /* Offer user and password only when we have them: a server must not pick
     * a method we cannot follow. */
    std::string greeting =
        has_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    unsigned char reply[4];
    if (!socks.send(greeting) || !socks.read(reply, 2)) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: no answer to the greeting", ip);
        return SOCKS_FAILED;
    }
    if (reply[0] != 5) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: greeting answered with version %u", ip,
               reply[0]);
        return SOCKS_BAD_REPLY;
    }
    if (reply[1] == 0xff) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: no offered method acceptable", ip);
        return SOCKS_FAILED;
    }
    if (reply[1] == 0x02 && !has_credentials) {
        putlog(LOG_ERROR | LOG_NETWORK,
               "[IP:%s] socks5: the server wants a user name and password; none configured", ip);
        return SOCKS_FAILED;
    }
    if (reply[1] != 0x00 && reply[1] != 0x02) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: method %u was not offered", ip, reply[1]);
        return SOCKS_BAD_REPLY;
    }

    if (reply[1] == 0x02) {
        std::string auth;
        auth += '\x01';
        auth += static_cast<char>(user_len);
        auth.append(user, user_len);
        auth += static_cast<char>(password_len);
        auth.append(password, password_len);
        bool is_sent = socks.send(auth);
        /* The password leaves our memory as soon as it is sent. */
        std::fill(auth.begin(), auth.end(), '\0');
        if (!is_sent || !socks.read(reply, 2)) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: no answer to the credentials", ip);
            return SOCKS_FAILED;
        }
        if (reply[0] != 1) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: credentials answered with version %u",
                   ip, reply[0]);
            return SOCKS_BAD_REPLY;
        }
        if (reply[1] != 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: user %s refused", ip, user);
            return SOCKS_FAILED;
        }
    }

    /* An IPv6 address goes as one (type 4): as a name ("[::1]") no server
     * would resolve it. Names and IPv4 addresses go as names. */
    std::string request;
    std::string inner;
    unsigned char v6[16];
    if (dns_literal6(socks.host, &inner) && inet_pton(AF_INET6, inner.c_str(), v6) == 1) {
        request.assign("\x05\x01\x00\x04", 4);
        request.append(reinterpret_cast<const char *>(v6), sizeof(v6));
    } else {
        request.assign("\x05\x01\x00\x03", 4);
        request += static_cast<char>(host_len);
        request.append(socks.host, host_len);
    }
    request += static_cast<char>((socks.port >> 8) & 0xff);
    request += static_cast<char>(socks.port & 0xff);
    if (!socks.send(request) || !socks.read(reply, 4)) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: no answer to the request for %s:%d", ip,
               socks.host, socks.port);
        return SOCKS_FAILED;
    }
    if (reply[0] != 5) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: request answered with version %u", ip,
               reply[0]);
        return SOCKS_BAD_REPLY;
    }
    if (reply[1] != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: request for %s:%d refused: %s", ip,
               socks.host, socks.port, socks5_reply_text(reply[1]));
        return SOCKS_FAILED;
    }
    if (reply[2] != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: reserved byte %u in the reply", ip,
               reply[2]);
        return SOCKS_BAD_REPLY;
    }

    /* The bound address: its length follows from its type. */
    size_t rest;
    switch (reply[3]) {
    case 0x01:
        rest = 4 + 2;
        break;
    case 0x04:
        rest = 16 + 2;
        break;
    case 0x03: {
        unsigned char len;
        if (!socks.read(&len, 1)) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: reply cut short", ip);
            return SOCKS_FAILED;
        }
        if (len == 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: empty bound name in the reply", ip);
            return SOCKS_BAD_REPLY;
        }
        rest = static_cast<size_t>(len) + 2;
        break;
    }
    default:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: address type %u in the reply", ip,
               reply[3]);
        return SOCKS_BAD_REPLY;
    }
    unsigned char bound[255 + 2];
    if (!socks.read(bound, rest)) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks5: reply cut short", ip);
        return SOCKS_FAILED;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] socks5: connected to %s:%d", ip, socks.host,
           socks.port);
    return SOCKS_OK;
}

/*------------------------------------------------------------- helpers ---*/
/* socks_client_ip() - the client's address for the log lines, "" when unknown. */
static const char *
socks_client_ip(const CONNECTION_T *conn)
{
    return conn->ip.c_str();
}

/* socks_read_exact() - exactly <n> bytes from <sock> by <deadline_ms>
 * (log_now_ms(); -1: no limit). The socket waits in whole seconds, so the
 * last wait may end up to a second late. False when the stream ends, fails or
 * the deadline passes first. */
static bool
socks_read_exact(Socket *sock, unsigned char *buf, size_t n, int64_t deadline_ms)
{
    sock->Blocking(true);
    size_t got = 0;
    while (got < n) {
        int wait_secs = -1;
        if (deadline_ms >= 0) {
            int64_t left_ms = deadline_ms - log_now_ms();
            if (left_ms <= 0)
                return false;
            wait_secs = static_cast<int>((left_ms + 999) / 1000);
        }
        int64_t rc = sock->Read(reinterpret_cast<char *>(buf) + got, static_cast<int64_t>(n - got),
                                wait_secs);
        if (rc <= 0)
            return false;
        got += static_cast<size_t>(rc);
    }
    return true;
}

static const char *
socks5_reply_text(unsigned code)
{
    static const char *const texts[] = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    return code < sizeof(texts) / sizeof(texts[0]) ? texts[code] : "unassigned reply code";
}
