/*
 * socks.h - the SOCKS4 and SOCKS5 handshakes towards a SOCKS hop: on the
 * freshly connected server socket of a connection, ask the SOCKS server for
 * a connection to the request's host and port.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct CONNECTION_T;

/* Results of the handshakes. */
constexpr int SOCKS_OK = 1;
constexpr int SOCKS_BAD_REPLY = -1; /* a reply field that the protocol does not allow */
constexpr int SOCKS_FAILED = -2;    /* refused, no usable method or credentials, silent
                                     * for the time-out, or the server went away */
constexpr int SOCKS_BAD_HOST = -3;  /* no request host, it does not resolve (SOCKS4),
                                     * or it is longer than 255 bytes (SOCKS5) */
constexpr int SOCKS_IDENT = -4;     /* SOCKS4: the server's identd check failed */

/* socks4_connect() - on the freshly connected server socket, asks a SOCKS4
 * server to connect to the request's host (resolved here to its first IPv4
 * address; a host with none fails as SOCKS_BAD_HOST) and port, with the
 * name of the user the proxy runs as for user id. The reply is read with the
 * connection's time-out and must be exactly 8 bytes with version 0.
 * Returns SOCKS_OK, or a negative SOCKS_* code (logged). */
int socks4_connect(CONNECTION_T *conn);

/* socks5_connect() - the same for a SOCKS5 server (RFC 1928), asking it to
 * resolve the host itself; an IPv6 address ("[::1]") is sent as an address
 * (type 4), never as a name. User name and password authentication (RFC 1929)
 * is offered only when the connection has both <proxy_user> and
 * <proxy_password> (1 to 255 bytes each); the password is never logged. Every
 * reply field is checked: versions, method, status, reserved byte, address
 * type and length. Returns SOCKS_OK, or a negative SOCKS_* code (logged). */
int socks5_connect(CONNECTION_T *conn);

/* SocksExchange - one SOCKS handshake apart from its socket: whom it asks
 * for, and how it sends and reads (each read takes exactly <n> bytes or
 * fails, with the connection's time-out). */
struct SocksExchange {
    const char *ip = "";           /* the client, for the log lines */
    const char *host = "";         /* the request's host */
    int port = 0;                  /* the request's port */
    unsigned char address[4] = {}; /* SOCKS4: the host's IPv4 address */
    const char *user = nullptr;    /* SOCKS5: credentials, when both are set */
    const char *password = nullptr;
    std::function<bool(const std::string &data)> send;
    std::function<bool(unsigned char *buf, size_t n)> read;
};

/* socks4_handshake(), socks5_handshake() - the exchange of socks4_connect()
 * and socks5_connect() once the target is known: the same requests, the
 * same checks of every reply byte and the same results and log lines. */
int socks4_handshake(const SocksExchange &socks);
int socks5_handshake(const SocksExchange &socks);
