/*
 * sni.h - the server name of a CONNECT tunnel: the TLS ClientHello read from
 * the client's first records (without taking them from the tunnel), its
 * server_name extension, and the URL filter, the URL blacklist and the
 * category profiles run on each name as on the host of a request to
 * https://<name>:<port>/. A blocked name closes the tunnel unused.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "stages.h"

struct CONNECTION_T;

constexpr size_t SNI_WAIT_MAX = 65536;   /* bytes of records read looking for the hello */
constexpr size_t SNI_RECORD_MAX = 16384; /* bytes of one record's fragment */
constexpr size_t SNI_NAMES_MAX = 4;      /* host names of one hello that are checked */
constexpr size_t SNI_NAME_MAX = 255;     /* bytes of one host name */

/* sni_parse() results. */
constexpr int SNI_FOUND = 0;     /* a complete ClientHello with at least one host name */
constexpr int SNI_NONE = 1;      /* a complete ClientHello without a host name */
constexpr int SNI_PARTIAL = 2;   /* TLS handshake records so far: more bytes are needed */
constexpr int SNI_NOT_TLS = 3;   /* the first bytes are no TLS handshake record (plain
                                  * bytes, another record type, an SSLv2-style hello) */
constexpr int SNI_MALFORMED = 4; /* handshake records that hold no valid ClientHello: a
                                  * length that runs past its container, a record or
                                  * hello over the limits, another record type or message
                                  * between, a host name that is no host name */
constexpr int SNI_TOO_LARGE = 5; /* a hello that cannot be whole within SNI_WAIT_MAX bytes
                                  * of records: its name cannot be read */

/* sni_parse() - reads the first <len> bytes a client sent into a tunnel. The
 * ClientHello may be split over several handshake records; the bytes after
 * it are not looked at, so more bytes never change a result other than
 * SNI_PARTIAL. With SNI_FOUND, <*names> holds the host names of the
 * server_name extension in their order, without repeats, at most
 * SNI_NAMES_MAX (the first ones): lower case, one trailing "." removed, only
 * letters, digits, "-", "_" and "."; otherwise it is empty. A hello whose
 * declared length could not arrive within SNI_WAIT_MAX bytes (with the
 * fewest records that can carry it) is SNI_TOO_LARGE. Takes no lock;
 * touches nothing but <*names>. */
int sni_parse(const unsigned char *data, size_t len, std::vector<std::string> *names);

/* sni_tunnel_check() - the tunnel-start hook (HOOK_TUNNEL_START), with the
 * CONNECTION_T in <conn_arg>: waits for the client's ClientHello, at most
 * SNI_WAIT_MAX bytes and the connection's time-out, and no longer once the
 * server sends first; the bytes read go back in front of the client socket's
 * read-ahead buffer. Each host name that differs from the CONNECT host (which
 * was checked already) gets its category scores and profiles, then the URL
 * filter and the URL blacklist; the first that blocks is logged as those
 * filters log a block, fills the access-log record (the filter's name and
 * reason, TCP_DENIED, DIRECT, peer host "pelmora", status 403, size 0, URL
 * https://<name>:<port>/) and returns DONE: the tunnel is closed unused (no
 * page can be sent: the client has its 200). A hello too large to read
 * (SNI_TOO_LARGE, or handshake records still incomplete at SNI_WAIT_MAX
 * bytes) is refused the same way (filter "sni", URL of the CONNECT host)
 * while the URL filter or the URL blacklist applies to the connection: its
 * name could be one they block. Anything else leaves the
 * connection's profiles, variables and record as they were and returns OK
 * (DECLINED without a connection, its request's host or its sockets). */
StageResult sni_tunnel_check(void *conn_arg, void *unused);

/* sni_install() - registers sni_tunnel_check() as a tunnel-start hook. Call
 * once at start-up, before any connection thread runs. */
void sni_install();
