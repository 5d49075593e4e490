/*
 * connection.h - CONNECTION_T, the record that travels with one client
 * connection from accept to close: its sockets, the current request and
 * response, what access control decided, the upstream route and the
 * per-request counters read by limits and statistics.
 *
 * One thread at a time owns a record: the connection thread serving it, or the
 * client pool while it is idle. Members marked "request" are reset after each
 * request; the others live until the connection is closed by net_close().
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "accesslog.h"
#include "section.h"

class Filebuf;
class Socket;
class HTMLStream;
class Atom;
struct CACHEMAP;
struct HEADER;
struct StageRequest;

constexpr int CONNECTION_CATEGORIES = 32;      /* entries of <categories> */
constexpr int CONNECTION_TIMEOUT_DEFAULT = 60; /* seconds, the three time-outs */

/* CONNECTION_T.flags: request scope, cleared when the next request starts. */
constexpr unsigned CONN_FL_BUFFERED = 0x1;         /* body read whole before it is sent */
constexpr unsigned CONN_FL_REVALIDATE = 0x2;       /* conditional request for a cached object */
constexpr unsigned CONN_FL_VALIDATED = 0x4;        /* the server confirmed the cached object */
constexpr unsigned CONN_FL_STORING = 0x8;          /* the response goes into <cache> */
constexpr unsigned CONN_FL_UPSTREAM_AUTHED = 0x10; /* upstream proxy authentication answered */
constexpr unsigned CONN_FL_OFFLINE = 0x20;         /* answer only from the cache */
constexpr unsigned CONN_FL_PROCESS = 0x40;         /* filters and scanners may see the body */
constexpr unsigned CONN_FL_SERVER_POOLED = 0x80;   /* <server> came from the upstream pool */
constexpr unsigned CONN_FL_LIMITED = 0x100;        /* a transfer limit applies */
constexpr unsigned CONN_FL_BEHIND = 0x200;         /* revalidate <cache> once its client has it */
constexpr unsigned CONN_FL_DECODE = 0x400;         /* compressed content asked for: decode it */
constexpr unsigned CONN_FL_FAILED = 0x800;         /* the transfer failed */
constexpr unsigned CONN_FL_HTTPS = 0x1000;         /* the "https" URL command: TLS to the */
constexpr unsigned CONN_FL_HTTPS_2 = 0x2000;       /*   server (both bits are set together) */
constexpr unsigned CONN_FL_CLIENT_GONE = 0x4000;   /* write nothing more; close after this */
constexpr unsigned CONN_FL_ICAP = 0x8000;          /* an ICAP exchange uses the connection */
constexpr unsigned CONN_FL_HEAD = 0x10000;         /* the method is HEAD */
constexpr unsigned CONN_FL_FORWARDED = 0x20000;    /* set by upstream selection for the cache */
constexpr unsigned CONN_FL_STREAM_BODY = 0x40000;  /* request body streamed, not buffered */
constexpr unsigned CONN_FL_CATEGORIES_ASKED = 0x80000; /* the category service was asked */
constexpr unsigned CONN_FL_INTERFACE = 0x100000;       /* addressed to the web interface: the
                                                        * stage runner skips the filters */

/* CONNECTION_T.auth_flags */
constexpr unsigned CONN_AUTH_PENDING = 0x2; /* the access rule wants authentication
                                             * that has not succeeded yet */
constexpr unsigned CONN_AUTH_CLIENT_CREDENTIALS = 0x4; /* the proxy used the client's own
                                                      * credentials (an authenticating or
                                                      * local-account access rule matched):
                                                      * its Proxy-Authorization never goes
                                                      * to an upstream proxy */

/* CONNECTION_T.access: what the matched access rule allows. */
constexpr unsigned CONN_ACCESS_INTERFACE = 0x1;
constexpr unsigned CONN_ACCESS_PROXY = 0x2;
constexpr unsigned CONN_ACCESS_TRANSPARENT = 0x4;
constexpr unsigned CONN_ACCESS_TRANSPARENT_HOST = 0x8; /* host taken from the Host line */
constexpr unsigned CONN_ACCESS_CONNECT = 0x10;
constexpr unsigned CONN_ACCESS_BYPASS = 0x20; /* the "bypass" URL command */
constexpr unsigned CONN_ACCESS_URLCOMMANDS = 0x40;

/* CONNECTION_T.bypass: filters skipped; ~0u skips them all. */
constexpr unsigned CONN_BYPASS_URLFILTER = 0x1;
constexpr unsigned CONN_BYPASS_HEADERFILTER = 0x2;
constexpr unsigned CONN_BYPASS_MIMEFILTER = 0x4;
constexpr unsigned CONN_BYPASS_REDIRECT = 0x8;
constexpr unsigned CONN_BYPASS_COOKIEFILTER = 0x10;
constexpr unsigned CONN_BYPASS_REWRITE = 0x20;
constexpr unsigned CONN_BYPASS_UNUSED = 0x40; /* set by the command, read by none */
constexpr unsigned CONN_BYPASS_FORWARD = 0x80;
constexpr unsigned CONN_BYPASS_KEYWORD = 0x100;
constexpr unsigned CONN_BYPASS_DNSBL = 0x200;
constexpr unsigned CONN_BYPASS_LIMITS = 0x400;
constexpr unsigned CONN_BYPASS_ANTIVIRUS = 0x800;
constexpr unsigned CONN_BYPASS_ICAP = 0x1000;
constexpr unsigned CONN_BYPASS_URLBL = 0x2000;

/* CONNECTION_T.proxy_type: how the server is reached. */
constexpr int CONN_PROXY_HTTP = 0;
constexpr int CONN_PROXY_SOCKS4 = 1;
constexpr int CONN_PROXY_SOCKS5 = 2;
constexpr int CONN_PROXY_HTTP_TUNNEL = 3; /* HTTP proxy reached through CONNECT */
constexpr int CONN_PROXY_DIRECT = 4;

/* CONNECTION_T.auth_scheme */
constexpr int CONN_AUTH_BASIC = 0;
constexpr int CONN_AUTH_NTLM = 1;
constexpr int CONN_AUTH_NEGOTIATE = 2;

/* CONNECTION_T.auth_state */
constexpr int CONN_AUTH_STATE_CHALLENGED = 0;
constexpr int CONN_AUTH_STATE_DONE = 2;
constexpr int CONN_AUTH_STATE_FAILED = -1;

/* URL_COMMAND - one command a user put in front of the host name of a URL
 * ("xx--headers."). An array of them ends with an entry whose <name> is
 * NULL. Both texts are owned by the array (urlcommand.h reads and frees it). */
struct URL_COMMAND {
    char *name;   /* as written in the URL */
    char *option; /* the text between "[" and "]"; NULL when none was given */
};

/*
 * CONNECTION_T - one client connection. Its texts are std::string members,
 * empty while unset (no reader tells an unset text from an empty one). The
 * record owns what it points to unless a member's comment names another
 * owner:
 * - connection scope (<client>, <server> still held at the close, a
 *   <request> or <response> still held, <body>, <htmlstream>, the upstream
 *   tunnel private to <private_id>, the <rule_stats> reference) is released
 *   by the destructor, which is reached through net_close() (or
 *   connection_free() for a record that never had a client);
 * - request scope is released by reset_request(), which request_finish()
 *   calls once the cache object and the server connection have gone to
 *   their next owners. <cache> and <url_commands> belong to modules above
 *   this record: request_finish() releases them, and only it.
 * Built by connection_new() (normally through net_accept()); the members'
 * initialisers are the defaults of a new connection.
 */
struct CONNECTION_T {
    CONNECTION_T();
    ~CONNECTION_T();
    CONNECTION_T(const CONNECTION_T &) = delete;
    CONNECTION_T &operator=(const CONNECTION_T &) = delete;

    /* reset_request() - releases what the current request holds: <request>,
     * <response>, <body>, <htmlstream>, the upstream route's texts, the
     * variables, profiles and LDAP groups, the privileges, the byte counters
     * and the category scores. Leaves <cache>, <url_commands> and <server>
     * to request_finish() (they go back to their pools first). */
    void reset_request();

    /* body_spool_close() - closes <body_spool>, if open; the file goes with it. */
    void body_spool_close();

    /* ip_or() - the client address for a log line, or <none> while the
     * record has none (a record built without a client). */
    const char *ip_or(const char *none) const
    {
        return ip.empty() ? none : ip.c_str();
    }

    int thread = -1;          /* thread-table slot serving it; -1 before hand-over */
    unsigned client_id = 0;   /* numbered by the accept loop */
    unsigned flags = 0;       /* CONN_FL_*; request */
    unsigned auth_flags = 0;  /* CONN_AUTH_PENDING, CONN_AUTH_CLIENT_CREDENTIALS */
    Socket *client = nullptr; /* owned; <closed> marks a client to be dropped; closed
                               * by the destructor (through net_close()) */
    Socket *server = nullptr; /* owned while set; request: origin or upstream proxy (or,
                               * during an NTLM relay, the authentication service).
                               * request_finish() hands a reusable one to the upstream
                               * pool (which clears this member) or deletes it */
    int auth_state = CONN_AUTH_STATE_CHALLENGED; /* CONN_AUTH_STATE_*; the zero value */
    std::string ip;                              /* client address, dotted */
    int port = 0;                                /* local port the client connected to */
    std::string interface;                       /* local address the client connected to, dotted */
    unsigned requests = 0;                       /* completed requests; 0 during the first */
    int keepalive_client = -1;                   /* request: -1 undecided, 0 close, 1 keep open */
    int keepalive_server = -1;          /* request: the same for <server>; 1 returns it to the
                                         * upstream pool */
    time_t buffer_deadline = 0;         /* request: epoch seconds; 0 for none */
    uint64_t bytes_received = 0;        /* request: bytes from the server */
    int download_allowance = -1;        /* request: bytes, -1 for no limit */
    size_t upload_size = 0;             /* request: bytes of the request body */
    int upload_allowance = -1;          /* request: bytes, -1 for no limit */
    int64_t body_chunk_left = 0;        /* request: bytes of the request body's current chunk
                                         * still at the client after a partial read */
    std::string upstream_auth;          /* request: Proxy-Authorization for an upstream proxy */
    std::string proxy_host;             /* request: upstream proxy or SOCKS server */
    int proxy_port = 0;                 /* request: its port; 0 while unset */
    int proxy_type = CONN_PROXY_DIRECT; /* request: CONN_PROXY_* */
    std::string username;               /* the user the request is attributed to */
    std::string auth_user;              /* user established by NTLM or Negotiate */
    std::string auth_challenge;         /* challenge for the next 407 or 401 */
    std::string dn;                     /* LDAP distinguished name */
    StringList ldap_groups;         /* request: the user's LDAP groups */
    std::string proxy_user;         /* credentials for the upstream proxy; kept */
    std::string proxy_password;     /*   across requests, replaced only by */
    std::string proxy_domain;       /*   non-empty values */
    std::string interface_username; /* web interface login from the access rule */
    std::string interface_password;
    /* request: the interface's browser-session value its cookies carried
     * before they were taken out (interface_cookies_strip()) */
    std::string interface_browser;
    unsigned access = 0;                          /* request: CONN_ACCESS_* */
    unsigned bypass = 0;                          /* CONN_BYPASS_*; kept across requests */
    unsigned scans = 0;                           /* request: SCAN_SEEN_* of the virus scans */
    Atom *rule_stats = nullptr;                   /* one reference to the statistics (a Stats)
                                                   * of the access rule that admitted the last
                                                   * request; NULL before one did */
    URL_COMMAND *url_commands = nullptr;          /* request: owned; url_command_free() in
                                                   * request_finish() */
    StringList profiles;                          /* request: profiles in force */
    CACHEMAP *cache = nullptr;                    /* request: one reference to the cache object,
                                                   * closed by request_finish() */
    /* request: a complete stored body being served by the hit's answer, read
     * without the cache mutex while <cache> holds the object; NULL otherwise */
    const char *cache_body = nullptr;
    size_t cache_body_size = 0;
    HEADER *request = nullptr;                    /* request: owned */
    HEADER *response = nullptr;                   /* request: owned */
    std::unique_ptr<Filebuf> body;                /* request: the request body, when read */
    /* request: a private unnamed file holding the request body (or, past the
     * scanning limit, its first part) read whole for ICAP REQMOD, and how
     * many bytes it holds; -1 for none. Closed by body_spool_close(), which
     * reset_request() and the destructor call */
    int body_spool = -1;
    uint64_t body_spool_size = 0;
    std::unique_ptr<HTMLStream> htmlstream;       /* request: the "htmltree" command's parser */
    std::map<std::string, std::string> variables; /* request: template variables */
    LogEntry log;                                 /* request: the access-log record (its client,
                                                   * interface, port and client id belong to the
                                                   * connection and survive Reset()) */
    int auth_scheme = CONN_AUTH_BASIC;            /* CONN_AUTH_BASIC, _NTLM, _NEGOTIATE */
    int categories[CONNECTION_CATEGORIES];        /* request: category scores, -1 not looked up
                                                   * (set by the constructor) */
    int private_id = -1;                          /* client id owning the current server
                                                   * connection privately; -1 for none */
    int connect_timeout = CONNECTION_TIMEOUT_DEFAULT;   /* seconds: connecting to servers */
    int timeout = CONNECTION_TIMEOUT_DEFAULT;           /* seconds: reading headers and bodies */
    int keepalive_timeout = CONNECTION_TIMEOUT_DEFAULT; /* seconds idle in the client pool */
    int quick_gap_ms = -1;                              /* milliseconds the client took last to send
                                                         * its next request; -1 not yet seen */
    int64_t parked_ms = 0;        /* monotonic ms of parking; 0 while not parked */
    int64_t first_wait_ms = 0;    /* monotonic ms a new client began to wait
                                   * for its first request header in the client
                                   * pool; 0: the wait begins with the read */
    bool first_wait_over = false; /* the pool found that wait over: the first
                                   * header read gives up at once */
};

/* connection_new() - a new record with the defaults of its member
 * initialisers: no sockets, texts empty, lists and variables empty,
 * keep-alive decisions and allowances -1, proxy type direct, every category
 * -1, private id -1, time-outs 60 s, thread -1, no gap between requests seen
 * yet. Owned by the caller; never NULL (out of memory is an assertion). */
CONNECTION_T *connection_new();

/* connection_free() - deletes <conn> (the destructor): its sockets, the
 * request and response headers and buffers it still holds, then the
 * upstream tunnel private to <private_id> (closed through the installed
 * routine when it is not -1) and the reference to <rule_stats>. A client
 * connection is ended by net_close() instead, which logs and counts the
 * close. NULL is a no-op. */
void connection_free(CONNECTION_T *conn);

/* The routine that closes an upstream connection kept private to a client id;
 * the upstream pool installs it. NULL (the default) means there is none. */
typedef void (*connection_private_close_fn)(int private_id);
void connection_private_close_set(connection_private_close_fn fn);

/* connection_is_interface_request() - whether <conn>'s request is addressed
 * to the web interface (header_host_is_interface()). False without a
 * connection or a request. */
bool connection_is_interface_request(const CONNECTION_T *conn);

/* connection_interface_note() - sets CONN_FL_INTERFACE when <conn>'s request
 * is addressed to the web interface, clears it otherwise. The pipeline calls
 * it once the request is parsed, and again where the request is replaced. */
void connection_interface_note(CONNECTION_T *conn);

/* connection_stage_request() - what the stage runner reads of <conn>: the
 * interface flag and the bypass bits. Start-up installs it as the runner's
 * reader (stage_request_reader_set()). */
StageRequest connection_stage_request(const CONNECTION_T *conn);
