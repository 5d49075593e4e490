/*
 * request.cpp - the request pipeline: handle_request(), process_request(),
 * the refusals before the exchange with their pages and access-log records,
 * and the end-of-request work.
 *
 * DESIGN: everything here runs on the connection thread that owns <conn>; the
 * only shared state touched is the thread table (through thread_request_*,
 * under threadlistlock), the sections (through their getters, which take
 * their own read locks) and the upstream pool (its own mutex). A request
 * moves through fixed steps; any step may stop it, and a stop always leaves
 * a complete access-log record on <conn>->log, which request_finish() writes.
 *
 * Requests between the end of their header wait and their access-log records
 * are counted (requests_unrecorded, one atomic per request and thread-local
 * marks), so that the stop can wait for the records of every answer a client
 * may already hold before it closes the logs.
 *
 * Later features have their call sites here already, each returning what
 * "nothing configured" means for it: no URL commands. The cache is consulted
 * between the request filters and the upstream connection: a hit needs no
 * server unless it must be revalidated.
 */
#include "request.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "access.h"
#include "accesslog.h"
#include "blocks.h"
#include "cache.h"
#include "cache_behind.h"
#include "cache_conditional.h"
#include "cache_serve.h"
#include "connection.h"
#include "content_coding.h"
#include "cprofiles.h"
#include "filebuf.h"
#include "forward.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "header_host.h"
#include "headerfilter.h"
#include "hstream.h"
#include "http_body.h"
#include "interface.h"
#include "keepalive.h"
#include "limit.h"
#include "log.h"
#include "mem.h"
#include "performance.h"
#include "profiles.h"
#include "proto_http.h"
#include "protocol.h"
#include "redirect.h"
#include "registry.h"
#include "relay.h"
#include "sni.h"
#include "socket.h"
#include "stages.h"
#include "stats.h"
#include "template.h"
#include "threads.h"
#include "url.h"
#include "urlcommand.h"

/* The refusals made before the exchange. */
enum RequestStopKind {
    STOP_HEADER_TIMEOUT,
    STOP_INVALID_HEADER,
    STOP_URI_TOO_LONG,
    STOP_HEADER_TOO_LARGE,
    STOP_NOT_IMPLEMENTED,
    STOP_UPLOAD_LIMIT,
    STOP_BODY_INCOMPLETE,
    STOP_CONNECT_REFUSED,
    STOP_CONNECT_PORT,
    STOP_KIND_REFUSED,
    STOP_MALFORMED,
    STOP_PROXY_ITSELF,
    STOP_CONNECTION_FAILED,
    STOP_BAD_PROTOCOL,
    STOP_URL_COMMAND,
    STOP_OFFLINE_MISS,
    STOP_INTERFACE_HOST,
    STOP_STALE_FORBIDDEN,
};

/* RequestStop - what a refusal sends and records. The "REASON" variable and
 * the record's reason are given at the call: several refusals word them
 * differently. The page goes out with the record's status, so that the client
 * is told what the log says (and a refusal is never taken for a success). */
struct RequestStop {
    const char *page;       /* template sent; NULL: no page (or chosen at the call) */
    const char *filter_var; /* the "FILTER" variable; NULL: "FILTER" and "REASON" erased */
    int status;             /* the record's status and the page's */
    int cache_code;         /* the record's cache result code */
    const char *filter;     /* the record's filter name */
    bool is_closing;        /* the client connection is not kept alive */
};

static const RequestStop request_stops[] = {
    /* STOP_HEADER_TIMEOUT */
    {nullptr, nullptr, 408, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", true},
    /* STOP_INVALID_HEADER: the stream cannot be resynchronised after it, so
     * the answer is the last thing on the connection; and the next three */
    {"badrequest", nullptr, 400, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", true},
    /* STOP_URI_TOO_LONG */
    {"badrequest", nullptr, 414, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", true},
    /* STOP_HEADER_TOO_LARGE */
    {"badrequest", nullptr, 431, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", true},
    /* STOP_NOT_IMPLEMENTED: a transfer coding the proxy cannot undo */
    {"badrequest", nullptr, 501, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", true},
    /* STOP_UPLOAD_LIMIT */
    {"uploadlimit", "Upload Limits", 403, ACCESSLOG_CACHE_TCP_DENIED, "limit_section", true},
    /* STOP_BODY_INCOMPLETE: the client sent less than it announced */
    {nullptr, nullptr, 400, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", true},
    /* STOP_CONNECT_REFUSED */
    {"noaccess", "Security", 403, ACCESSLOG_CACHE_TCP_DENIED, "security", true},
    /* STOP_CONNECT_PORT */
    {"noaccess", "security-restrictions", 403, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions",
     true},
    /* STOP_KIND_REFUSED */
    {"noaccess", "Security", 403, ACCESSLOG_CACHE_TCP_DENIED, "security", true},
    /* STOP_MALFORMED */
    {"nofile", "Security", 403, ACCESSLOG_CACHE_TCP_DENIED, "security", true},
    /* STOP_PROXY_ITSELF */
    {"nofile", "security-restrictions", 405, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions",
     false},
    /* STOP_CONNECTION_FAILED: the page is chosen from the connect error */
    {nullptr, nullptr, 503, ACCESSLOG_CACHE_TCP_CONNECTION_FAILED, "-", false},
    /* STOP_BAD_PROTOCOL */
    {"badprotocol", "Security", 403, ACCESSLOG_CACHE_TCP_DENIED, "security", true},
    /* STOP_URL_COMMAND: the client was sent a redirect that puts the
     * commands of its Referer into the URL */
    {nullptr, nullptr, 400, ACCESSLOG_CACHE_TCP_DENIED, "security-restrictions", false},
    /* STOP_OFFLINE_MISS: answers only from the cache, and it holds nothing */
    {"nocache", nullptr, 404, ACCESSLOG_CACHE_TCP_MISS, "-", false},
    /* STOP_INTERFACE_HOST: an interface page asked for under a name that is
     * not the proxy's */
    {"noaccess", "Security", 403, ACCESSLOG_CACHE_TCP_DENIED, "security", false},
    /* STOP_STALE_FORBIDDEN: the server cannot be reached and the cached copy
     * may not go out unconfirmed; the page is chosen from the connect error */
    {nullptr, nullptr, 504, ACCESSLOG_CACHE_TCP_CONNECTION_FAILED, "-", false},
};
static_assert(sizeof(request_stops) / sizeof(request_stops[0]) == STOP_STALE_FORBIDDEN + 1,
              "one entry per RequestStopKind, in its order");

/* Requests whose header wait is over and whose records are not written yet:
 * each thread counts its own request once (is_request_unrecorded). */
static std::atomic<int> requests_unrecorded{0};
static thread_local bool is_request_unrecorded = false;
static const int REQUEST_RECORDS_POLL_MS = 5;

static void request_unrecorded_begin();
static void request_unrecorded_end();
static const char *request_ip(const CONNECTION_T *conn);
static void request_stop(CONNECTION_T *conn, RequestStopKind kind, const std::string &var_reason,
                         const std::string &log_reason, const char *page = nullptr);
static void request_state_reset(CONNECTION_T *conn);
static void request_profiles_update(CONNECTION_T *conn);
static void request_variables_connection(CONNECTION_T *conn);
static void request_variables_request(CONNECTION_T *conn, bool with_url);
static void request_log_request(CONNECTION_T *conn);
static int request_header_read(CONNECTION_T *conn);
static void request_header_refuse(CONNECTION_T *conn, int result);
static void request_client_drain(CONNECTION_T *conn);
static int request_header_processors(CONNECTION_T *conn, bool *is_replaced);
static int request_body_read(CONNECTION_T *conn);
static int request_security(CONNECTION_T *conn);
static void request_encoding(CONNECTION_T *conn);
static int request_cache_lookup(CONNECTION_T *conn);
static void request_revalidation_set(CONNECTION_T *conn);
static int request_upstream(CONNECTION_T *conn);
static void request_exchange(CONNECTION_T *conn);
static bool request_has_protocol(const char *scheme);
static bool request_stage_used(int stage);
static bool request_busy_page(CONNECTION_T *conn, Filebuf *fb);

/* What a phase tells the pipeline: go on with the next phase, or the
 * request is over (answered, refused or ended), its record on <conn>->log. */
enum PhaseResult { PHASE_NEXT, PHASE_DONE };

static PhaseResult phase_start(CONNECTION_T *conn);
static PhaseResult phase_header(CONNECTION_T *conn);
static PhaseResult phase_categories(CONNECTION_T *conn);
static PhaseResult phase_header_processors(CONNECTION_T *conn);
static PhaseResult phase_profiles(CONNECTION_T *conn);
static PhaseResult phase_limits(CONNECTION_T *conn);
static PhaseResult phase_body(CONNECTION_T *conn);
static PhaseResult phase_access(CONNECTION_T *conn);
static PhaseResult phase_commands(CONNECTION_T *conn);
static PhaseResult phase_header_filter(CONNECTION_T *conn);
static PhaseResult phase_security(CONNECTION_T *conn);
static PhaseResult phase_filters(CONNECTION_T *conn);
static PhaseResult phase_cache(CONNECTION_T *conn);
static PhaseResult phase_upstream(CONNECTION_T *conn);
static PhaseResult phase_exchange(CONNECTION_T *conn);

/* RequestPhase - one step of handle_request(). */
struct RequestPhase {
    const char *name; /* for the debug log line of the phase that ended a request */
    PhaseResult (*run)(CONNECTION_T *conn);
};

/* The pipeline, in run order. Each phase runs on the connection's thread
 * with the request as the phases before it left it; PHASE_DONE from any of
 * them ends the request (request_finish() writes its record). */
// clang-format off
static const RequestPhase request_phases[] = {
    /* reset the request state; the first request's log line and time-outs;
     * the connection's template variables */
    {"start",         phase_start},
    /* read and parse the header; the client's keep-alive wish; the URL
     * commands taken off the request */
    {"header",        phase_header},
    /* the site's categories and the profiles they and the rules give */
    {"categories",    phase_categories},
    /* the header processors (PROC_REQUEST_HEADER), which may ask for those
     * profiles; the request parsed again from what they leave */
    {"header processors", phase_header_processors},
    /* the request logged; the client's header as variables; HEAD noted */
    {"profiles",      phase_profiles},
    /* the profiles again, then the time windows and request counts */
    {"limits",        phase_limits},
    /* the request body (upload allowance, streamed or held) */
    {"body",          phase_body},
    /* access control and authentication, then the request processors
     * (PROC_REQUEST_AUTH, PROC_REQUEST_MODIFY); may replace the request */
    {"access",        phase_access},
    /* the limits once more, for the user and profiles access found */
    {"limits again",  phase_limits},
    /* bypasses, the URL commands the user may give, the limits page, the
     * redirect rules, the "https" and "htmltree" commands */
    {"commands",      phase_commands},
    /* the header filter on the request's lines */
    {"header filter", phase_header_filter},
    /* the security rules (methods, ports, the proxy itself); the request's
     * variables; pages of the commands answered locally */
    {"security",      phase_security},
    /* the request filters (PROC_REQUEST_FILTER): URL filter, blacklists */
    {"filters",       phase_filters},
    /* the cache: a hit, a revalidation, or a miss (offline: the refusal) */
    {"cache",         phase_cache},
    /* the content coding asked of the server; the upstream route */
    {"upstream",      phase_upstream},
    /* the exchange: CONNECT, a command's page, a hit, or the scheme's
     * handler */
    {"exchange",      phase_exchange},
};
// clang-format on

/*----------------------------------------------------------- installing ---*/
void
request_pipeline_install()
{
    process_handler_set(request_run);
    process_busy_page_set(request_busy_page);
    /* A new client that waits in the client pool is given the client-side
     * time-out of its general rule before it waits, as its thread does. */
    process_new_client_set(request_profiles_update);
    /* The stage runner learns from the record whom a request is for and
     * what it bypasses. */
    stage_request_reader_set(connection_stage_request);
}

void
request_run(CONNECTION_T *conn)
{
    handle_request(conn);
    request_finish(conn);
}

/*--------------------------------------------------------------- request ---*/
void
handle_request(CONNECTION_T *conn)
{
    for (const RequestPhase &phase : request_phases) {
        if (phase.run(conn) == PHASE_DONE) {
            if (log_debug_wanted(LOG_DEBUG | LOG_REQUEST))
                putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] request over at its %s phase",
                       request_ip(conn), phase.name);
            return;
        }
    }
}

/*---------------------------------------------------------------- phases ---*/
static PhaseResult
phase_start(CONNECTION_T *conn)
{
    request_state_reset(conn);
    thread_request_start(conn);
    if (conn->requests == 0) {
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", conn->client->fd,
               request_ip(conn), conn->port);
        /* The client-side time-out of the general rule applies to the first
         * header too, not only to the requests after it. */
        request_profiles_update(conn);
    }
    request_variables_connection(conn);
    return PHASE_NEXT;
}

static PhaseResult
phase_header(CONNECTION_T *conn)
{
    if (request_header_read(conn) < 0)
        return PHASE_DONE;
    keepalive_check_client(conn);
    if (url_command_extract(conn) == 0) {
        request_log_request(conn);
        request_stop(conn, STOP_URL_COMMAND, "", "invalid url command");
        return PHASE_DONE;
    }
    return PHASE_NEXT;
}

static PhaseResult
phase_categories(CONNECTION_T *conn)
{
    /* The site's category scores, and the profiles they give, before the
     * profile rules run. */
    cprofiles_first(conn);
    request_profiles_update(conn);
    return PHASE_NEXT;
}

static PhaseResult
phase_header_processors(CONNECTION_T *conn)
{
    bool is_replaced = false;
    if (request_header_processors(conn, &is_replaced) < 0)
        return PHASE_DONE;
    /* Whether the request is for the web interface is decided here, once,
     * for every stage after this one. */
    connection_interface_note(conn);
    if (!is_replaced)
        return PHASE_NEXT;
    /* A new request: its own commands, and the profiles it gives. */
    if (url_command_extract(conn) == 0) {
        request_log_request(conn);
        request_stop(conn, STOP_URL_COMMAND, "", "invalid url command");
        return PHASE_DONE;
    }
    request_profiles_update(conn);
    return PHASE_NEXT;
}

static PhaseResult
phase_profiles(CONNECTION_T *conn)
{
    request_log_request(conn);
    url_command_log(conn->url_commands);

    HEADER *req = conn->request;
    header_variables(conn->variables, "CLIENT", req->headers);
    if (req->method != nullptr && strcasecmp(req->method, "HEAD") == 0)
        conn->flags |= CONN_FL_HEAD;
    return PHASE_NEXT;
}

static PhaseResult
phase_limits(CONNECTION_T *conn)
{
    request_profiles_update(conn);
    if (limit_section != nullptr && limit_section->check_and_block(conn) != 0)
        return PHASE_DONE;
    return PHASE_NEXT;
}

static PhaseResult
phase_body(CONNECTION_T *conn)
{
    if (request_body_read(conn) < 0)
        return PHASE_DONE;
    request_variables_request(conn, false);
    return PHASE_NEXT;
}

static PhaseResult
phase_access(CONNECTION_T *conn)
{
    /* Single sign-on reads the client's later requests of its handshake:
     * the one to serve may have replaced the first. */
    return process_request(conn, conn->body.get()) ? PHASE_NEXT : PHASE_DONE;
}

static PhaseResult
phase_commands(CONNECTION_T *conn)
{
    bypass_check(conn);
    if ((conn->access & CONN_ACCESS_URLCOMMANDS) == 0) {
        url_command_free(conn->url_commands);
        conn->url_commands = nullptr;
    }
    if (url_command_request_page(conn, URLCMD_AT_LIMITS) != 0)
        return PHASE_DONE;
    if (redirect_section != nullptr && redirect_section->redirect_do(conn, REDIRECT_REQUEST) != 0)
        return PHASE_DONE;
    HEADER *req = conn->request;
    if (url_command_has(conn, "https")) {
        conn->flags |= CONN_FL_HTTPS | CONN_FL_HTTPS_2;
        if ((req->flags & HEADER_FL_NO_PORT) != 0 && req->host != nullptr) {
            req->port = 443;
            header_complete(req);
        }
    }
    if (url_command_has(conn, "htmltree") && conn->htmlstream == nullptr)
        conn->htmlstream = std::make_unique<HTMLStream>();
    return PHASE_NEXT;
}

static PhaseResult
phase_header_filter(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    thread_request_describe(req->url != nullptr ? req->url : req->file, req->method);
    if (header_section != nullptr)
        header_section->filter(conn, HEADER_FILTER_REQUEST);
    return PHASE_NEXT;
}

static PhaseResult
phase_security(CONNECTION_T *conn)
{
    if (request_security(conn) < 0)
        return PHASE_DONE;
    request_variables_request(conn, true);
    request_log_request(conn);
    statincr_hosts(conn);
    if (url_command_request_page(conn, URLCMD_AT_LOCAL) != 0)
        return PHASE_DONE;
    return PHASE_NEXT;
}

static PhaseResult
phase_filters(CONNECTION_T *conn)
{
    if (processors.Execute(PROC_REQUEST_FILTER, conn, nullptr) == StageResult::DONE) {
        conn->log.cache_code = ACCESSLOG_CACHE_TCP_DENIED;
        return PHASE_DONE;
    }
    return PHASE_NEXT;
}

static PhaseResult
phase_cache(CONNECTION_T *conn)
{
    conn->log.cache_code = ACCESSLOG_CACHE_TCP_MISS;
    if (request_cache_lookup(conn) < 0)
        return PHASE_DONE;
    if ((conn->flags & CONN_FL_OFFLINE) != 0 && conn->cache == nullptr) {
        request_stop(conn, STOP_OFFLINE_MISS, "", "");
        return PHASE_DONE;
    }
    return PHASE_NEXT;
}

static PhaseResult
phase_upstream(CONNECTION_T *conn)
{
    request_encoding(conn);
    return request_upstream(conn) < 0 ? PHASE_DONE : PHASE_NEXT;
}

static PhaseResult
phase_exchange(CONNECTION_T *conn)
{
    request_exchange(conn);
    return PHASE_DONE;
}

/*----------------------------------------------------------- processing ---*/
bool
process_request(CONNECTION_T *conn, Filebuf *body)
{
    /* Access control sets the privileges; without it none are granted and
     * every request is refused by the security rules. */
    bool is_answered = processors.Execute(PROC_REQUEST_AUTH, conn, body) == StageResult::DONE;
    /* A single sign-on handshake may have read a later request in its place. */
    connection_interface_note(conn);

    if (!conn->username.empty()) {
        statincr_users(conn);
        conn->log.user = conn->username;
        conn->variables["USERNAME"] = conn->username;
    }

    if (!is_answered)
        is_answered = processors.Execute(PROC_REQUEST_MODIFY, conn, body) == StageResult::DONE;
    HEADER *req = conn->request;
    if (!is_answered) {
        /* A body held in memory goes on with its length declared; a
         * streamed one keeps its own framing. */
        if ((conn->flags & CONN_FL_STREAM_BODY) == 0) {
            req->chunked = 0;
            if (body != nullptr && body->size > 0)
                header_content_length_set(req, static_cast<int64_t>(body->size));
        }
        return true;
    }

    /* A stage prepared the answer in conn->response and its page in <body>. */
    if ((req->flags & HEADER_FL_BODY_PENDING) != 0) {
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
               "process_request", __LINE__);
        if (http_transfer_discard(conn, HTTP_FROM_CLIENT) < 0)
            conn->keepalive_client = 0;
    }
    if (conn->response != nullptr) {
        size_t size = body != nullptr ? body->size : 0;
        header_content_length_set(conn->response, static_cast<int64_t>(size));
        HEADER_WRITE ctx = {};
        ctx.client_keep_alive = conn->keepalive_client == 1 ? 1 : 0;
        ctx.is_client_transparent = req->type == HEADER_TYPE_TRANSPARENT;
        Filebuf out;
        if (header_build(&out, conn->response, &ctx, HEADER_KIND_CLIENT) == 0) {
            if (size > 0 && (conn->flags & CONN_FL_HEAD) == 0)
                out.Add(body->data, size);
            net_filebuf_send(&out, conn, RELAY_TO_CLIENT);
        } else {
            conn->keepalive_client = 0;
        }
        http_header_free(conn->response);
        conn->response = nullptr;
    }
    return false;
}

/*------------------------------------------------------- end of request ---*/
void
request_finish(CONNECTION_T *conn)
{
    conn->log.Write();
    conn->log.apache_Write();
    request_unrecorded_end();
    performance_log.set_requests_completed(1);
    request_profiles_update(conn);

    if (conn->bytes_received > 0 && conn->download_allowance == 0)
        putlog(LOG_LIMITS,
               "[IP:%s] process: transfer prematurely terminated due to transfer limit "
               "restrictions",
               request_ip(conn));
    /* Only a request that was read counts against the limits. */
    if (limit_section != nullptr && conn->request != nullptr)
        limit_section->update(conn);

    if ((conn->flags & CONN_FL_FAILED) != 0) {
        putlog(LOG_WARNING, "[IP:%s] process: transfer failed", request_ip(conn));
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    }
    if (conn->cache != nullptr && cache_section != nullptr) {
        /* A revalidation behind the answer that never ran leaves the
         * object to the next request that finds it stale. */
        if ((conn->flags & CONN_FL_BEHIND) != 0)
            cache_section->flag_unset(conn->cache, CACHE_BEHIND);
        if ((conn->flags & CONN_FL_FAILED) != 0) {
            cache_section->invalidate(conn->cache);
        } else {
            if ((conn->flags & CONN_FL_STORING) != 0)
                cache_section->flag_unset(conn->cache, CACHE_BUFFERWAIT);
            cache_section->cache_close(conn->cache, (conn->flags & CONN_FL_STORING) != 0);
        }
    }
    conn->cache = nullptr;
    url_command_free(conn->url_commands);
    conn->url_commands = nullptr;

    /* Usually the exchange has given the server connection back already;
     * a tunnel's or a refused request's is released here. */
    proto_http_server_release(conn);
    conn->reset_request();

    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", "process_entry", __LINE__,
           conn->keepalive_client == 1 ? "TRUE" : "FALSE");
}

/*------------------------------------------------------------- the stop ---*/
int
request_records_wait(int timeout_ms)
{
    /* A stop reached from inside a request (an assertion) does not wait
     * for its own records. */
    const int own = is_request_unrecorded ? 1 : 0;
    const int64_t deadline = log_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int n_open = requests_unrecorded.load() - own;
        if (n_open <= 0)
            return 0;
        if (log_now_ms() >= deadline)
            return n_open;
        struct timespec pause = {0, REQUEST_RECORDS_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void
request_records_drain()
{
    int n_open = request_records_wait(REQUEST_RECORDS_WAIT_MS);
    if (n_open > 0)
        putlog(LOG_WARNING | LOG_REQUEST, "stopping with %d request%s not yet logged", n_open,
               n_open == 1 ? "" : "s");
}


/*--------------------------------------------------------------- helpers ---*/
/* The answer to a client no thread can take: the "noconnect" page, 503. */
static bool
request_busy_page(CONNECTION_T *conn, Filebuf *fb)
{
    return template_section != nullptr &&
           template_section->response_build("noconnect", conn, 503, 0, fb);
}

static void
request_unrecorded_begin()
{
    if (is_request_unrecorded)
        return;
    is_request_unrecorded = true;
    requests_unrecorded.fetch_add(1);
}

static void
request_unrecorded_end()
{
    if (!is_request_unrecorded)
        return;
    is_request_unrecorded = false;
    requests_unrecorded.fetch_sub(1);
}

static const char *
request_ip(const CONNECTION_T *conn)
{
    return conn->ip_or("-");
}

/* request_stop() - ends the request with refusal <kind>: sets the
 * variables, sends the page (<page> when the table names none), then fills
 * the record: the table's status, cache code and filter, <log_reason>, peer
 * code DIRECT, peer host TEMPLATE_PEER_HOST, size 0. The record is filled
 * after the page so that its values win over what sending recorded. */
static void
request_stop(CONNECTION_T *conn, RequestStopKind kind, const std::string &var_reason,
             const std::string &log_reason, const char *page)
{
    const RequestStop &stop = request_stops[kind];
    if (stop.is_closing)
        conn->keepalive_client = 0;
    if (stop.page != nullptr)
        page = stop.page;
    if (page != nullptr) {
        for (const char *name : {"FILTER", "REASON", "LIMIT_TYPE", "UPLOADLIMIT", "DOWNLOADLIMIT"})
            conn->variables.erase(name);
        if (stop.filter_var != nullptr) {
            conn->variables["FILTER"] = stop.filter_var;
            conn->variables["REASON"] = var_reason;
        }
        if (kind == STOP_UPLOAD_LIMIT) {
            conn->variables["LIMIT_TYPE"] = "Upload Limit";
            conn->variables["UPLOADLIMIT"] = var_reason;
        }
        if (template_section == nullptr || template_section->send(page, conn, stop.status) == 0)
            conn->keepalive_client = 0;
    }
    LogEntry &log = conn->log;
    log.cache_code = stop.cache_code;
    log.peer_code = ACCESSLOG_PEER_DIRECT;
    log.peer_host = TEMPLATE_PEER_HOST;
    log.size = 0;
    log.status = stop.status;
    log.filter_name = stop.filter;
    log.reason = log_reason.empty() ? "-" : log_reason;
}

/* Request members that a previous request may have left changed. The two
 * allowances belong to the limits, which set them for every request. */
static void
request_state_reset(CONNECTION_T *conn)
{
    conn->keepalive_server = -1;
    conn->buffer_deadline = 0;
    conn->bytes_received = 0;
    conn->upload_size = 0;
    conn->scans = 0;
    conn->body_chunk_left = 0;
    conn->proxy_port = 0;
    conn->proxy_type = CONN_PROXY_DIRECT;
}

/* Evaluates the profile rules again as far as the request is known; that
 * also refreshes the record's profile field and the three time-outs of the
 * general rule. Without the profiles section only the time-outs are. */
static void
request_profiles_update(CONNECTION_T *conn)
{
    if (profile_section != nullptr) {
        profile_section->profiles_update(conn);
        return;
    }
    if (general_section == nullptr)
        return;
    GeneralTimeouts timeouts;
    general_section->set_general_properties(GeneralRequest{conn->ldap_groups, conn->profiles},
                                            &timeouts);
    conn->timeout = timeouts.ctimeout_secs;
    conn->connect_timeout = timeouts.timeout_secs;
    conn->keepalive_timeout = timeouts.keeptimeout_secs;
}

/* The variables and record fields that come from the connection. */
static void
request_variables_connection(CONNECTION_T *conn)
{
    /* Numbers by std::to_string: this runs for every request. */
    conn->variables["IP"] = request_ip(conn);
    std::string &port = conn->variables["PORT"];
    port = std::to_string(conn->port);
    conn->log.port = port;
    conn->variables["TIME"] = std::to_string(static_cast<unsigned>(time(nullptr)));
    conn->variables["INTERFACE"] = conn->interface;
    conn->log.interface = (conn->interface.empty() ? "-" : conn->interface.c_str());
    conn->variables["VERSION"] = PELMORA_VERSION;
    conn->variables["CLIENTID"] = std::to_string(conn->client_id);
    conn->log.client_id = conn->client_id;
    /* The connection's own address; a forwarded-for line is the client's
     * word, which only access control may believe (trusted forwarders). */
    conn->log.client = request_ip(conn);
}

/* "HTTP_HOST", "HTTP_FILE", "HTTP_METHOD", "HTTP_PROTO", "HTTP_PORT" and,
 * with <with_url>, "URL". */
static void
request_variables_request(CONNECTION_T *conn, bool with_url)
{
    const HEADER *req = conn->request;
    if (req->host != nullptr)
        conn->variables["HTTP_HOST"] = req->host;
    conn->variables["HTTP_FILE"] = req->file != nullptr ? req->file : "";
    conn->variables["HTTP_METHOD"] = req->method != nullptr ? req->method : "";
    conn->variables["HTTP_PROTO"] = req->scheme != nullptr ? req->scheme : "";
    conn->variables["HTTP_PORT"] = std::to_string(req->port);
    if (with_url)
        conn->variables["URL"] = req->url != nullptr ? req->url : (req->file ? req->file : "");
}

/* Method, URL, user agent and referer into the record; LogEntry escapes
 * them when it builds its lines. */
static void
request_log_request(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    LogEntry &log = conn->log;
    log.method = req->method != nullptr ? req->method : "-";
    log.url = req->url != nullptr ? req->url : (req->file != nullptr ? req->file : "-");
    log.user_agent = req->user_agent != nullptr ? req->user_agent : "-";
    log.referer = req->referer != nullptr ? req->referer : "-";
}

/* Reads and parses the request header into conn->request. Returns 0, or -1
 * after a stop. */
static int
request_header_read(CONNECTION_T *conn)
{
    conn->client->Set_timeout(settings.sockets.client_timeout_secs);
    char *text = nullptr;
    size_t len = 0;
    int rc = header_get_block(conn, 0, conn->timeout, &text, &len);
    /* From here on every way out may answer the client first. */
    request_unrecorded_begin();
    conn->log.Reset();
    const bool is_first = conn->requests == 0;

    if (rc == HEADER_GET_TIMEOUT) {
        putlog(LOG_WARNING | LOG_REQUEST, "timeout waiting for request #%d header from %s",
               static_cast<int>(conn->requests) + 1, request_ip(conn));
        request_stop(conn, STOP_HEADER_TIMEOUT, "",
                     is_first ? "keepalive timeout" : "header timeout");
        return -1;
    }
    if (rc == HEADER_GET_CLOSED) {
        /* Nothing was asked and nothing is answered: no record. */
        conn->keepalive_client = 0;
        return -1;
    }
    HEADER *req = nullptr;
    int result = rc;
    if (rc == HEADER_BLOCK_COMPLETE) {
        if (log_debug_wanted(LOG_DEBUG | LOG_HEADER))
            putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s",
                   request_ip(conn), static_cast<int>(conn->requests) + 1,
                   header_text_for_log(text, len).c_str());
        req = http_header_parse_request(text, len, &result);
    }
    if (req == nullptr) {
        if (is_first)
            putlog(LOG_WARNING | LOG_REQUEST, "invalid header recieved from %s", request_ip(conn));
        xfree(&text);
        request_header_refuse(conn, result);
        return -1;
    }
    conn->request = req;
    xfree(&text);
    return 0;
}

/* A request header that cannot be taken is answered with the status its
 * fault calls for (HEADER_ERR_*; anything else is a plain bad request),
 * and the connection ends after the answer. */
static void
request_header_refuse(CONNECTION_T *conn, int result)
{
    RequestStopKind kind = STOP_INVALID_HEADER;
    for (RequestStopKind refusal : {STOP_URI_TOO_LONG, STOP_HEADER_TOO_LARGE, STOP_NOT_IMPLEMENTED})
        if (request_stops[refusal].status == header_error_status(result))
            kind = refusal;
    request_stop(conn, kind, "", "invalid headers");
    request_client_drain(conn);
}

/* A client whose header was refused may still be sending it. Closing on
 * bytes not read would reset the connection, and a reset can take the
 * refusal with it before the client reads it; so the sending side is shut
 * and what still comes is read and dropped, for a moment and a bounded
 * amount, before the close. */
static void
request_client_drain(CONNECTION_T *conn)
{
    static const int DRAIN_MS = 2000;
    static const size_t DRAIN_BYTES = 64 * 1024;
    Socket *client = conn->client;
    if (client == nullptr || client->fd < 0 || client->closed)
        return;
    client->Flush();
    shutdown(client->fd, SHUT_WR);
    /* A client that never stops gets no more room than what is dropped. */
    int small = static_cast<int>(DRAIN_BYTES / 4);
    setsockopt(client->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    char dropped[16384];
    size_t total = 0;
    const int64_t deadline = log_now_ms() + DRAIN_MS;
    while (total < DRAIN_BYTES) {
        const int64_t left = deadline - log_now_ms();
        struct pollfd waiting = {client->fd, POLLIN, 0};
        if (left <= 0 || poll(&waiting, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t got = recv(client->fd, dropped, sizeof(dropped), MSG_DONTWAIT);
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
}

/* The header processors rewrite the raw header text of conn->request; the
 * request is parsed again from what they leave (<*is_replaced> then set).
 * Skipped when none is registered, and the first parse kept when they leave
 * the text as it was: parsing the same text again would give the same
 * request. Returns 0, or -1 after a stop. */
static int
request_header_processors(CONNECTION_T *conn, bool *is_replaced)
{
    if (!request_stage_used(PROC_REQUEST_HEADER))
        return 0;

    /* The processors see no parsed request, as before they had one. */
    HEADER *parsed = conn->request;
    conn->request = nullptr;
    const size_t len = strlen(parsed->raw);
    Filebuf fb;
    fb.Add(parsed->raw, len + 1); /* the terminating NUL counts */
    processors.Execute(PROC_REQUEST_HEADER, conn, &fb);
    size_t used = fb.size > 0 && fb.data != nullptr ? strnlen(fb.data, fb.size) : 0;
    if (used == len && memcmp(fb.data, parsed->raw, used) == 0) {
        conn->request = parsed;
        return 0;
    }
    http_header_free(parsed);
    *is_replaced = true;
    const bool is_first = conn->requests == 0;
    if (used == 0) {
        if (is_first)
            putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] processors: headers: invalid results",
                   request_ip(conn));
        request_stop(conn, STOP_INVALID_HEADER, "", "invalid headers");
        return -1;
    }
    conn->request = http_header_parse_request(fb.data, used, nullptr);
    if (conn->request == nullptr) {
        if (is_first)
            putlog(LOG_WARNING | LOG_REQUEST, "invalid header received from %s", request_ip(conn));
        request_stop(conn, STOP_INVALID_HEADER, "", "invalid headers");
        return -1;
    }
    return 0;
}

/* Reads the request body into conn->body, or leaves it (or what did not fit)
 * at the client to be streamed by the exchange (CONN_FL_STREAM_BODY).
 * Returns 0, or -1 after a stop. Memory stays bounded: a body is held up to
 * the general upload buffer (HTTP_BUFFER_CEILING when that is 0); one that
 * an authentication challenge may make us send again (credentials in the
 * request, or upstream proxy credentials known) up to the larger of the two. */
static int
request_body_read(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    conn->body = std::make_unique<Filebuf>();
    const bool has_length = (req->flags & HEADER_FL_LENGTH) != 0 && req->content_length > 0;
    /* A CONNECT's bytes after its header belong to the tunnel. */
    if (req->type == HEADER_TYPE_CONNECT || (!has_length && req->chunked != 1))
        return 0;

    if (has_length && conn->upload_allowance >= 0 &&
        static_cast<uint64_t>(req->content_length) >
            static_cast<uint64_t>(conn->upload_allowance)) {
        putlog(LOG_WARNING | LOG_LIMITS, "blocked: upload size: %zu limit: %zu",
               static_cast<size_t>(req->content_length),
               static_cast<size_t>(conn->upload_allowance));
        std::string allowance = std::to_string(conn->upload_allowance);
        blocks_add(BLOCKS_LIMITS);
        request_stop(conn, STOP_UPLOAD_LIMIT, allowance, allowance);
        conn->log.size = static_cast<uint64_t>(req->content_length);
        return -1;
    }

    unsigned int setting = 0;
    if (general_section != nullptr)
        setting =
            general_section->maxubuffer_get(GeneralRequest{conn->ldap_groups, conn->profiles});
    const uint64_t limit = setting > 0 ? setting : HTTP_BUFFER_CEILING;
    const bool has_credentials =
        (req->username != nullptr && req->password != nullptr) || req->authorization != nullptr;
    const bool has_proxy_user = !conn->proxy_user.empty();
    const uint64_t hold_max =
        has_credentials || has_proxy_user ? std::max<uint64_t>(limit, HTTP_BUFFER_CEILING) : limit;

    if (has_length) {
        const uint64_t length = static_cast<uint64_t>(req->content_length);
        conn->upload_size = static_cast<size_t>(length);
        if (length > limit && !has_credentials && has_proxy_user && length <= hold_max)
            putlog(LOG_REQUEST,
                   "forced buffering of POST request for proxy that requries authentication");
        if (length > hold_max) {
            /* Nothing is read: the exchange moves the whole body. */
            conn->flags |= CONN_FL_STREAM_BODY;
            putlog(LOG_DEBUG | LOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%d)",
                   static_cast<size_t>(length), static_cast<int>(setting));
            return 0;
        }
    }
    int rc = http_request_body_read(conn, static_cast<size_t>(hold_max));
    if (rc == HTTP_BODY_FAILED) {
        request_stop(conn, STOP_BODY_INCOMPLETE, "", "incomplete request body");
        return -1;
    }
    if (rc == HTTP_BODY_PARTIAL) {
        /* A chunked body larger than the buffer: the exchange sends what is
         * held and streams the rest. */
        conn->flags |= CONN_FL_STREAM_BODY;
        putlog(LOG_DEBUG | LOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%d)",
               conn->body->size, static_cast<int>(setting));
        return 0;
    }
    if (!has_length)
        conn->upload_size = conn->body->size;
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request",
           __LINE__, conn->body->size);
    return 0;
}

/* The rules for CONNECT, interface, transparent and proxy requests. Returns
 * 0 to go on, -1 after a stop. */
static int
request_security(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (req->type == HEADER_TYPE_CONNECT) {
        if ((conn->access & CONN_ACCESS_CONNECT) == 0) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
                   request_ip(conn));
            request_stop(conn, STOP_CONNECT_REFUSED, "CONNECT Method", "CONNECT Method");
            return -1;
        }
        if (general_section != nullptr &&
            !general_section->cportrange_check(GeneralRequest{conn->ldap_groups, conn->profiles},
                                               req->port)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
                   request_ip(conn), req->port);
            std::string reason = "CONNECT:" + std::to_string(req->port);
            request_stop(conn, STOP_CONNECT_PORT, reason, reason);
            return -1;
        }
        return 0;
    }

    if (interface_request(conn)) {
        if (!interface_host_trusted(conn)) {
            const char *named = conn->request->host_header;
            putlog(LOG_SECURITY, "[IP:%s] Breach: web interface asked for as host %s",
                   request_ip(conn), named != nullptr ? named : "(none)");
            request_stop(conn, STOP_INTERFACE_HOST, "Interface host", "interface host");
            return -1;
        }
        putlog(LOG_REQUEST, "request for web interface from %s", request_ip(conn));
        interface_handle_request(conn);
        return -1;
    }
    /* The interface's cookies are for the interface alone. */
    interface_cookies_strip(conn);

    if (req->type == HEADER_TYPE_TRANSPARENT) {
        if ((conn->access & CONN_ACCESS_TRANSPARENT) == 0) {
            putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
                   request_ip(conn));
            request_stop(conn, STOP_KIND_REFUSED, "Transparent", "Transparent");
            return -1;
        }
        if (req->host != nullptr)
            return 0;
        std::string host;
        int port = -1;
        if ((conn->access & CONN_ACCESS_TRANSPARENT_HOST) == 0 || req->host_header == nullptr ||
            header_host_parse(req->host_header, &host, &port) != 0) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", request_ip(conn));
            putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", request_ip(conn),
                   req->host_header != nullptr ? req->host_header : "",
                   req->file != nullptr ? req->file : "");
            request_stop(conn, STOP_MALFORMED, "malformatted request", "malformatted request");
            return -1;
        }
        header_text_set(&req->host, host.c_str());
        if (port < 0) {
            req->flags |= HEADER_FL_NO_PORT;
            port = protocol_port(req->scheme);
        }
        req->port = port;
        request_profiles_update(conn);
        if (redirect_section != nullptr &&
            redirect_section->redirect_do(conn, REDIRECT_REQUEST) != 0)
            return -1;
        if (req->port == conn->port) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", request_ip(conn),
                   req->port);
            std::string reason = "request to " + std::to_string(req->port);
            request_stop(conn, STOP_PROXY_ITSELF, reason, reason);
            return -1;
        }
        header_complete(req);
        return 0;
    }

    if ((conn->access & CONN_ACCESS_PROXY) == 0) {
        putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
               request_ip(conn));
        request_stop(conn, STOP_KIND_REFUSED, "Proxy", "Proxy");
        return -1;
    }
    return 0;
}


/* Compressed content asked of the server on the client's behalf, or none
 * asked at all, as the general rule says. Without compression towards the
 * server the client's Accept-Encoding stays on the request for the decision
 * to compress towards the client, but is not sent on. */
static void
request_encoding(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    bool is_wanted =
        general_section != nullptr &&
        general_section->compressin_get(GeneralRequest{conn->ldap_groups, conn->profiles});
    if (!is_wanted) {
        req->flags |= HEADER_FL_ACCEPT_ENCODING_LOCAL;
        return;
    }
    req->flags &= ~HEADER_FL_ACCEPT_ENCODING_LOCAL;
    if (!accepts_encoded_content(conn)) {
        conn->flags |= CONN_FL_DECODE;
        header_text_set(&req->accept_encoding, "gzip, deflate");
        putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
    }
}

/* Connects the server socket along the chosen route. Returns 0, or -1
 * after the connection-failed stop. */
static int
request_upstream(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (conn->server != nullptr)
        return 0;
    /* A cached copy that needs no revalidation is answered without a server. */
    if (conn->cache != nullptr && (conn->flags & CONN_FL_REVALIDATE) == 0)
        return 0;
    conn->flags &= ~CONN_FL_SERVER_POOLED;
    int rc = 0;
    /* A CARP member that cannot be reached hands its URLs to the others. */
    for (int attempt = 1;; attempt++) {
        conn->proxy_type = CONN_PROXY_DIRECT;
        conn->flags &= ~CONN_FL_FORWARDED;
        if (forward_section != nullptr)
            forward_section->forward_do(conn);
        rc = protocol_start(conn);
        if (rc >= 0)
            return 0;
        if (conn->proxy_type == CONN_PROXY_DIRECT || attempt >= FORWARD_CARP_ATTEMPTS ||
            !forward_section->peer_failed(conn))
            break;
    }
    if (conn->cache != nullptr && cache_section->stale_forbidden(conn->cache, req)) {
        putlog(LOG_WARNING | LOG_CACHE, "cached copy may not go out unvalidated: %s",
               req->url != nullptr ? req->url : "");
        request_stop(conn, STOP_STALE_FORBIDDEN, "", "", error_to_template(rc));
        return -1;
    }
    /* A stale-if-error window bounds how stale a stand-in may be. */
    if (conn->cache != nullptr &&
        cache_section->stand_in(conn->cache, req) == CacheStandIn::OUTSIDE) {
        putlog(LOG_WARNING | LOG_CACHE, "cached copy past its stale-if-error window: %s",
               req->url != nullptr ? req->url : "");
        request_stop(conn, STOP_CONNECTION_FAILED, "", "", error_to_template(rc));
        return -1;
    }
    if (conn->cache != nullptr) {
        putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
        conn->flags &= ~CONN_FL_REVALIDATE;
        conn->proxy_type = CONN_PROXY_DIRECT;
        return 0;
    }
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", request_ip(conn),
           req->host != nullptr ? req->host : "");
    request_stop(conn, STOP_CONNECTION_FAILED, "", "", error_to_template(rc));
    return -1;
}

/* request_cache_lookup() - a cacheable request looks for its object: a hit
 * is kept in conn->cache (made conditional when it must be revalidated), an
 * object still downloading for a waiting client shows its status page.
 * Returns 0 to go on, -1 when the request was answered. */
static int
request_cache_lookup(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (cache_section == nullptr || !cacheable(req) || req->url == nullptr ||
        url_command_has(conn, "fresh"))
        return 0;
    bool is_offline = (conn->flags & CONN_FL_OFFLINE) != 0;
    CacheHit hit;
    CACHEMAP *object =
        cache_section->lookup(conn, req->url, is_offline ? CACHE_OFFLINE : 0, &hit);
    if (object == nullptr) {
        statincr_cachemiss(conn);
        return 0;
    }
    statincr_cachehit(conn);
    if ((hit.flags & CACHE_BUFFERWAIT) != 0 && (hit.flags & CACHE_WRITING) != 0) {
        cache_section->send_status(conn, object);
        cache_section->cache_close(object, false);
        conn->log.cache_code = ACCESSLOG_CACHE_TCP_HIT;
        return -1;
    }
    putlog_lazy_words(LOG_CACHE, {"hit:", req->url});
    conn->cache = object;
    if (hit.revalidate) {
        conn->flags |= CONN_FL_REVALIDATE;
        request_revalidation_set(conn);
    }
    if (hit.behind)
        conn->flags |= CONN_FL_BEHIND;
    conn->log.cache_code = ACCESSLOG_CACHE_TCP_HIT;
    return 0;
}

/* request_revalidation_set() - the request asks the server about its stored
 * object with the object's own validators (ETag, Last-Modified); without
 * them it is a plain request. */
static void
request_revalidation_set(CONNECTION_T *conn)
{
    HEADER *resp = cache_section->header_copy(conn->cache);
    cache_revalidation_set(conn->request, resp);
    http_header_free(resp);
}

/* Hands the request to its exchange. */
static void
request_exchange(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (req->type == HEADER_TYPE_CONNECT) {
        protocol_connect(conn);
        return;
    }
    if (url_command_request_page(conn, URLCMD_AT_EXCHANGE) != 0)
        return;
    conn->flags |= CONN_FL_PROCESS;
    const char *scheme = req->scheme != nullptr ? req->scheme : "";
    /* A fresh hit is answered from the cache without a server, whatever
     * the route; a copy that cannot be read is fetched again. */
    if (conn->cache != nullptr && (conn->flags & CONN_FL_REVALIDATE) == 0) {
        if (cache_serve_answer(conn) < 0)
            protocol_http(conn);
        else
            cache_behind_revalidate(conn);
        return;
    }
    if (conn->proxy_type == CONN_PROXY_HTTP) {
        protocol_http(conn);
        return;
    }
    if (request_has_protocol(scheme)) {
        protocols.Execute(scheme, conn);
        return;
    }
    if (strcasecmp(scheme, "http") == 0) {
        protocol_http(conn);
        return;
    }
    /* A scheme without a handler ("ftp" has one: the FTP gateway). */
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", request_ip(conn), scheme);
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", request_ip(conn),
           req->host != nullptr ? req->host : "", req->file != nullptr ? req->file : "");
    request_stop(conn, STOP_BAD_PROTOCOL, "URL Filtering Policy", "bad protocol");
}

static bool
request_has_protocol(const char *scheme)
{
    for (const Protocol &p : protocols.entries()) {
        if (p.scheme == scheme)
            return true;
    }
    return false;
}

static bool
request_stage_used(int stage)
{
    for (const Processor &p : processors.entries()) {
        if (p.stage == stage)
            return true;
    }
    return false;
}

/* Connection threads serve requests through the pipeline from the first
 * client on, and CONNECT tunnels are checked by their TLS server name too.
 * The stop closes the listeners first; then the requests already answered
 * get their records written before the logs close. */
static void
request_start()
{
    request_pipeline_install();
    sni_install();
}

const Module request_module = {
    .name = "pipeline",
    .start = request_start,
    .stop = request_records_drain,
};
