/*
 * header.h - HEADER, the parsed HTTP (or ICAP) message header: the strict
 * request and response parsers, the header-block finder, the helpers that
 * change a record, and the chunk-size line parser used by the body relay.
 * The writer that puts a header back together is header_build.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>

/*--- limits -----------------------------------------------------------------*/

constexpr size_t HEADER_BLOCK_MAX = 81920;       /* bytes of a header block, leading blank lines and
                                                  * the closing blank line included */
constexpr size_t HEADER_LINE_MAX = 16384;        /* bytes of one header line, line end excluded */
constexpr size_t HEADER_METHOD_MAX = 23;         /* bytes of a request method */
constexpr size_t HEADER_TARGET_MAX = 2047;       /* bytes of a request target */
constexpr size_t HEADER_REQUEST_LINE_MAX = 4096; /* bytes of a request line, line end excluded */
constexpr size_t HEADER_STATUS_LINE_MAX = 255;   /* bytes of a status line, line end excluded */
constexpr size_t HEADER_VARIABLE_NAME_MAX = 1023; /* bytes of a header name in a variable name */

/*--- results of the finder and the parsers ----------------------------------*/

constexpr int HEADER_OK = 0;
constexpr int HEADER_BLOCK_PARTIAL = 0;     /* header_block_find(): no blank line yet */
constexpr int HEADER_BLOCK_COMPLETE = 1;    /* header_block_find(): a whole block */
constexpr int HEADER_ERR_INVALID = -1;      /* malformed or ambiguous: answer 400 (502 for a
                                             * response) and close */
constexpr int HEADER_ERR_URI_TOO_LONG = -2; /* the request line or target is too long: 414 */
constexpr int HEADER_ERR_TOO_LARGE = -3;    /* the block or one of its lines is too long: 431 */
constexpr int HEADER_ERR_NOT_IMPLEMENTED = -4; /* a request's transfer coding we cannot undo: 501 */

/* header_error_status() - the status that answers a request header refused
 * with <result>: 414 for HEADER_ERR_URI_TOO_LONG, 431 for
 * HEADER_ERR_TOO_LARGE, 501 for HEADER_ERR_NOT_IMPLEMENTED, 400 for anything
 * else. */
int header_error_status(int result);

/*--- HEADER ------------------------------------------------------------------*/

/* HEADER.type */
constexpr int HEADER_TYPE_CONNECT = 0;     /* CONNECT request */
constexpr int HEADER_TYPE_RESPONSE = 1;    /* HTTP response */
constexpr int HEADER_TYPE_PROXY = 2;       /* request whose target is an absolute URL */
constexpr int HEADER_TYPE_TRANSPARENT = 3; /* request whose target is a path only */
constexpr int HEADER_TYPE_ICAP_REQUEST = 4;
constexpr int HEADER_TYPE_ICAP_RESPONSE = 5;   /* 5 and 6: ICAP responses; the ICAP client */
constexpr int HEADER_TYPE_ICAP_RESPONSE_6 = 6; /* tells the two apart */

/* HEADER.version */
constexpr int HEADER_VERSION_09 = 0; /* responses only: no status line */
constexpr int HEADER_VERSION_10 = 1; /* HTTP/1.0 and anything that is not HTTP/1.1 */
constexpr int HEADER_VERSION_11 = 2;

/* HEADER.flags */
constexpr unsigned HEADER_FL_FILTERED = 0x1;    /* write <filtered> instead of <headers> */
constexpr unsigned HEADER_FL_LENGTH = 0x2;      /* <content_length> is the body's length */
constexpr unsigned HEADER_FL_NO_PORT = 0x4;     /* the request URL named no port */
constexpr unsigned HEADER_FL_CREDENTIALS = 0x8; /* credentials or a challenge: user info in the
                                                 * URL, Authorization, WWW-Authenticate, 401, 407 */
/* HEADER_FL_ACCEPT_ENCODING_LOCAL: <accept_encoding> is the client's, kept for
 * the proxy's own coding decisions and not written towards a server. */
constexpr unsigned HEADER_FL_ACCEPT_ENCODING_LOCAL = 0x10;
constexpr unsigned HEADER_FL_BODY_PENDING = 0x100000; /* a request body (declared length > 0 or
                                                       * chunked) has still to be read */
constexpr unsigned HEADER_FL_UNTIL_CLOSE = 0x200000;  /* a response whose framing the proxy does not
                                                       * take (a transfer coding other than chunked,
                                                       * or HTTP/0.9): its body runs until the server
                                                       * closes; <content_length> is -1 */
/* HEADER_FL_TWO_FRAMINGS: the message declared both a Content-Length and a
 * Transfer-Encoding. Its coding frames it; the length is dropped. A client
 * that sent such a request may have meant the other framing, so nothing after
 * it on the same connection is read as a request: the connection closes
 * after the answer. */
constexpr unsigned HEADER_FL_TWO_FRAMINGS = 0x400000;

/* HTTP_HEADER - one header line as received (or as added by the header filter). */
struct HTTP_HEADER {
    int pass;          /* 1: written out as it stands; 0: a dedicated field
                        * stands for it, or it is dropped */
    std::string name;  /* as received; a token */
    std::string value; /* surrounding blanks removed; no CR, LF or NUL */
};

/* HEADER - one message header. Every char * is owned (free()d by
 * http_header_free()) and NULL when absent. Create with header_new(), a
 * parser, http_header_dup() or auth_header(); never with malloc: the lists are
 * C++ objects. */
struct HEADER {
    char *raw;              /* the received block, first line to blank line */
    char *url;              /* "scheme://host:port/file" (header_complete()) */
    int type;               /* HEADER_TYPE_* */
    int version;            /* HEADER_VERSION_* */
    int port;               /* the request's port */
    int code;               /* response status; -1 in a new record */
    int64_t content_length; /* bytes; meaningful with HEADER_FL_LENGTH only;
                             * -1 with HEADER_FL_UNTIL_CLOSE */
    int chunked;            /* 1: the body is sent in chunked coding */
    int keep_alive;         /* Connection: -1 not said, 0 close, 1 keep-alive */
    int proxy_keep_alive;   /* the same from Proxy-Connection */
    char *username;         /* from the request URL, URL-decoded */
    char *password;         /* from the request URL, URL-decoded */
    char *method;           /* as received */
    char *scheme;           /* lower case; "http" for path-only requests,
                             * "connect" for CONNECT */
    char *host;             /* lower case, URL-decoded */
    char *file;             /* path and query, no fragment; "/" at least */
    /* One per recognised header line; the value as received. */
    char *referer;
    char *user_agent;
    char *location;
    char *content_type;
    char *content_encoding;
    char *accept_encoding;
    char *www_authenticate; /* several challenges joined by
                             * "\r\nWWW-Authenticate: " */
    char *authorization;
    char *range;
    char *proxy_authenticate;
    char *proxy_authorization;
    char *host_header; /* the Host line */
    char *mime_type;   /* content_type up to its first ";" */
    char *cache_control; /* every Cache-Control line, as one list */
    char *expires;
    char *if_modified_since;
    char *if_none_match; /* never parsed: the stored entity tag a revalidation
                          * asks about; a client's own If-None-Match lines
                          * stay among <headers> */
    char *last_modified;
    char *warning; /* never parsed; set for stale cache hits */
    char *age;     /* every Age line, as one list; a hit's own age */
    char *x_cache;
    char *x_forwarded_for;
    char *via;
    char *encapsulated;              /* ICAP */
    std::list<HTTP_HEADER> headers;  /* every parsed line, in received order */
    std::list<HTTP_HEADER> filtered; /* built by the header filter */
    unsigned flags;                  /* HEADER_FL_* */
};

/* header_new() - an empty record owned by the caller: texts NULL, lists
 * empty, <code>, <keep_alive> and <proxy_keep_alive> -1, other numbers 0. */
HEADER *header_new();

/* http_header_free() - frees <hdr> and everything it owns; NULL is a no-op. */
void http_header_free(HEADER *hdr);

/* http_header_dup() - a deep copy of <hdr> (every text, both lists), owned by
 * the caller; NULL for NULL. */
HEADER *http_header_dup(const HEADER *hdr);

/*--- reading -----------------------------------------------------------------*/

/* header_block_find() - looks for a complete header block at the start of the
 * <len> bytes at <buf>, as the socket reader collects them. Empty lines before
 * the first line are skipped. A line ends with CRLF or a bare LF.
 * Returns:
 *   HEADER_BLOCK_COMPLETE - the block is [*start, *end): from its first line
 *     to its closing blank line included. With <server_side> 1 a first line
 *     that is not a status line (an HTTP/0.9 response) completes the block on
 *     its own.
 *   HEADER_BLOCK_PARTIAL - no end yet: read more and call again.
 *   HEADER_ERR_INVALID - a NUL byte, a CR not followed by LF, or (server side)
 *     a status line longer than HEADER_STATUS_LINE_MAX.
 *   HEADER_ERR_URI_TOO_LONG - (client side) a request line longer than
 *     HEADER_REQUEST_LINE_MAX.
 *   HEADER_ERR_TOO_LARGE - a line longer than HEADER_LINE_MAX, or no end
 *     within HEADER_BLOCK_MAX bytes.
 * Errors are final: more bytes never repair them. <start> and <end> are set
 * only for HEADER_BLOCK_COMPLETE. */
int header_block_find(const char *buf, size_t len, int server_side, size_t *start, size_t *end);

/* http_header_parse_request() - parses the request header block at the start
 * of the <len> bytes at <text> (bytes after the block are not looked at).
 * Returns a new record owned by the caller, or NULL with the reason in
 * <*result> (when <result> is not NULL): HEADER_ERR_URI_TOO_LONG for a target
 * over HEADER_TARGET_MAX or a request line over HEADER_REQUEST_LINE_MAX,
 * HEADER_ERR_TOO_LARGE for a block or line over its limit, HEADER_ERR_INVALID
 * for anything malformed or ambiguous: an incomplete block, a NUL byte, a
 * bare CR, a control byte in a line, a method that is not a token, a target
 * with blanks or control bytes, a version that is not "HTTP/d.d", a bad URL
 * authority or port, a header name that is not a token (white space before
 * the colon included), a line without a colon, a folded (continuation) line,
 * several Host lines, a Transfer-Encoding that is repeated or comes with
 * HTTP/1.0, a Content-Length that is not all digits,
 * overflows 63 bits or differs from another one; HEADER_ERR_NOT_IMPLEMENTED
 * for an HTTP/1.1 Transfer-Encoding that is not one "chunked". Every failure
 * is logged. On success <*result> is HEADER_OK. */
HEADER *http_header_parse_request(const char *text, size_t len, int *result);

/* http_header_parse_response() - parses a response (or ICAP response) block
 * as above. A first line that does not look like a status line at all is an
 * HTTP/0.9 response: version 0, code 200, no header lines, <raw>
 * "HTTP/1.1 200 OK\r\n\r\n" and HEADER_FL_UNTIL_CLOSE. A line that starts as
 * HTTP or ICAP but is not "PROTO/d.d ddd[ reason]" fails, as do a status line
 * over HEADER_STATUS_LINE_MAX and the line-level faults listed for requests.
 * A Transfer-Encoding that is not one "chunked", or any in an HTTP/1.0
 * response, makes the body run until close (HEADER_FL_UNTIL_CLOSE). */
HEADER *http_header_parse_response(const char *text, size_t len, int *result);

/* http_header_list_parse() - parses the header lines of the block at <text>
 * (its first line is skipped) into <hdr>, whose <type> and <version> must be
 * set already, then settles the body framing. Returns HEADER_OK or a
 * HEADER_ERR_* code; on failure <hdr> may hold part of the lines and must be
 * freed. Neither Content-Length nor Transfer-Encoding is ever left to pass:
 * the writer puts in its own. Lines named by a Connection line are hop-by-hop
 * and do not pass either. */
int http_header_list_parse(HEADER *hdr, const char *text, size_t len);

/* header_complete() - rebuilds <url> as "%s://%s:%d%s" from scheme, host,
 * port and file. Returns 0, or -1 (url unchanged) when one of them is NULL. */
int header_complete(HEADER *hdr);

/* header_type() - 1 when <text> starts with "HTTP/" (any case), else 3.
 * At most <len> bytes are read. */
int header_type(const char *text, size_t len);

/* header_length() - the length of the block at <text>: up to and including
 * the second line feed in a row (CRs between them do not break the row), or
 * to the first NUL or <max> bytes. */
size_t header_length(const char *text, size_t max);

/* detect_end_of_headers() - 1 when the <len> bytes at <text> end with an
 * empty line ("\n\n" or "\n\r\n"), else 0. */
int detect_end_of_headers(const char *text, size_t len);

/* header_text_for_log() - a copy of the raw header block <text> (<len> bytes)
 * fit for a log line: the values of Authorization and Proxy-Authorization
 * lines (names in any case) keep their scheme and lose the rest
 * ("Negotiate ***"; a value of one word becomes "***"); user information in an
 * absolute request target becomes "*". Passwords never reach the log, at any
 * level. */
std::string header_text_for_log(const char *text, size_t len);

/* header_value() - the value of the first line named <name> (any case) in
 * <hdr>'s received lines, or NULL. Points into <hdr>; valid until it changes. */
const char *header_value(const HEADER *hdr, const char *name);

/* header_is_response_type() - whether HEADER_TYPE_* <type> is a response's
 * (HTTP or ICAP). */
bool header_is_response_type(int type);

/* header_is_tchar() - whether <c> may stand in a token (a method, a header
 * name). */
bool header_is_tchar(unsigned char c);

/*--- changing a header -------------------------------------------------------*/

/* header_text_set() - replaces the owned text at <field> (e.g. &hdr->age) by
 * a copy of <value>; NULL <value> clears it. */
void header_text_set(char **field, const char *value);

/* header_content_length_set() - declares a body of <length> bytes: sets
 * <content_length> and HEADER_FL_LENGTH, clears <chunked> and
 * HEADER_FL_UNTIL_CLOSE. */
void header_content_length_set(HEADER *hdr, int64_t length);

/* header_via_append() - the request's <via> becomes "%s, %s:%d (Pelmora %s)"
 * with the old value, or "%s:%d (Pelmora %s)": <address> and <port> are where
 * the client reached the proxy; an IPv6 address is written in brackets,
 * "[::1]:8080". */
void header_via_append(HEADER *hdr, const char *address, int port);

/* header_xcache_append() - the response's <x_cache> becomes
 * "%s, %s from Pelmora %s" with the old value, or "%s from Pelmora %s",
 * with "HIT" or "MISS". */
void header_xcache_append(HEADER *hdr, bool hit);

/* header_conditional_set() - <if_modified_since> becomes <date> as
 * "%a, %d %b %Y %T GMT" in UTC. */
void header_conditional_set(HEADER *hdr, time_t date);

/* auth_header() - a new 401 (<www>) or 407 response with a zero-length body
 * asking for credentials: lines "WWW-Authenticate" (or "Proxy-Authenticate")
 * "Negotiate" and "NTLM" when <negotiate>, then "Basic realm=\"<realm>\""
 * (quote and backslash escaped, control bytes dropped). Owned by the caller. */
HEADER *auth_header(bool www, bool negotiate, const char *realm);

/* header_variables() - sets <variables>[<prefix> "[" lower-case name "]"] to
 * the value of each line of <lines> (a name cut at HEADER_VARIABLE_NAME_MAX
 * bytes); a later line replaces an earlier one of the same name. */
void header_variables(std::map<std::string, std::string> &variables, const std::string &prefix,
                      const std::list<HTTP_HEADER> &lines);

/*--- chunked bodies ----------------------------------------------------------*/

constexpr size_t HEADER_CHUNK_LINE_MAX = 1024; /* bytes of a chunk-size line, line end included */

/* header_chunk_size_parse() - reads the chunk-size line at the start of the
 * <len> bytes at <buf>: one or more hex digits, optionally blanks and
 * ";extensions" (no control bytes but tab), then CRLF or a bare LF.
 * Returns HEADER_BLOCK_COMPLETE with the size (at most INT64_MAX) in <*size>
 * and the line's length, line end included, in <*line_len>;
 * HEADER_BLOCK_PARTIAL when no line end has come yet within
 * HEADER_CHUNK_LINE_MAX bytes; HEADER_ERR_INVALID for anything else
 * (including a size over 63 bits and a line longer than the limit). */
int header_chunk_size_parse(const char *buf, size_t len, int64_t *size, size_t *line_len);
