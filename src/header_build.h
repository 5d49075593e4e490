/*
 * header_build.h - the header writer: a HEADER put back together as text in
 * the proxy's own order, for the origin server, an upstream proxy or the
 * client, with the framing and connection lines the proxy itself relays,
 * cookie lines through a hook; and the reason phrases of status lines.
 */
#pragma once

#include <string>

class Filebuf;
struct HEADER;
struct HTTP_HEADER;

/* Kinds of header_build(). */
constexpr int HEADER_KIND_ORIGIN = 0;   /* request sent straight to the origin server */
constexpr int HEADER_KIND_UPSTREAM = 1; /* request sent to an upstream proxy */
constexpr int HEADER_KIND_CLIENT = 2;   /* response sent to the client */
constexpr int HEADER_KIND_CLIENT_5 = 5; /* written like HEADER_KIND_CLIENT */
/* Any other kind writes the first line, the passed lines, the entity lines
 * and the blank line only. */

/* Results of a cookie filter hook. */
constexpr int HEADER_COOKIE_DROP = 0;    /* the line is not written */
constexpr int HEADER_COOKIE_KEEP = 1;    /* written as received */
constexpr int HEADER_COOKIE_REPLACE = 2; /* written with the value stored in <*value> */

/* header_cookie_fn - decides about one Cookie or Set-Cookie line of <hdr>
 * (lines whose name starts with "Cookie" or "Set-Cookie", any case). */
typedef int (*header_cookie_fn)(void *arg, const HEADER *hdr, const HTTP_HEADER &line,
                                std::string *value);

/* HEADER_WRITE - what header_build() needs to know about the connection. */
struct HEADER_WRITE {
    int client_keep_alive;          /* 1: Connection/Proxy-Connection "keep-alive" to
                                     * the client, else "close" */
    int server_keep_alive;          /* 1: Connection "keep-alive" to the server */
    int is_client_transparent;      /* 1: the client's request was path-only, so the
                                     * client is told "Connection", not
                                     * "Proxy-Connection" */
    const char *upstream_auth;      /* borrowed; Proxy-Authorization for an upstream
                                     * proxy, NULL to pass the client's own */
    const char *peer;               /* borrowed; host named in cookie log lines */
    header_cookie_fn cookie_filter; /* NULL: cookie lines pass as received */
    void *cookie_arg;               /* borrowed; handed to <cookie_filter> */
};

/* header_build() - appends the text of <hdr> written as <kind> (HEADER_KIND_*)
 * to <fb>: the first line (requests always as HTTP/1.1), the lines that pass
 * (of <filtered> when HEADER_FL_FILTERED is set), the entity lines, the lines
 * of <kind> from the dedicated fields, and the blank line. A passed line that
 * would frame the message (Content-Length, Transfer-Encoding, Connection,
 * Proxy-Connection, Host), whose name is not a token or whose value holds CR,
 * LF or NUL is left out and logged. <ctx> NULL means all zero. Returns 0, or
 * -1 (nothing appended) when a field the first line needs is missing. */
int header_build(Filebuf *fb, const HEADER *hdr, const HEADER_WRITE *ctx, int kind);

/* code_to_error() - the reason phrase of HTTP status <status>; "Unknown"
 * for a status without one. */
const char *code_to_error(int status);
