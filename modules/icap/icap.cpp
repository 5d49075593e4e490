/*
 * icap.cpp - the "icap" section: the ICAP client. REQMOD sends the client's
 * request (and its body, from the spool file when it was past the upload
 * buffer) to a server before anything goes upstream; RESPMOD
 * sends the buffered response, or a spooled one from its file piece by
 * piece. A 204 leaves the message alone; a 200 with a
 * new message puts it in place of the old one.
 *
 * DESIGN: update() copies the rules and asks each server once, with an
 * OPTIONS query, how large a preview it wants. An exchange borrows the
 * connection's server slot: the ICAP socket is installed there, so the
 * ordinary header reader, senders and chunked body reader talk to the ICAP
 * server, and the socket that was there comes back at the end. ICAP sockets
 * wait in the shared upstream pool under the scheme "icap". Every wait on a
 * server has a deadline; a request that got no answer at all is sent once
 * more on a fresh connection, then the exchange gives up and the message
 * stays as it was. A failed exchange never marks the HTTP transfer failed.
 */
#include "icap.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "blocks.h"
#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "protocol.h"
#include "relay.h"
#include "request_spool.h"
#include "spool_file.h"
#include "serverpool.h"
#include "socket.h"
#include "stages.h"

/* Positions of the fields of a rule. */
enum {
    ICAP_RULE_ENABLED = 0,
    ICAP_RULE_COMMENT,
    ICAP_RULE_PROFILES,
    ICAP_RULE_HOST,
    ICAP_RULE_SERVICE,
    ICAP_RULE_PORT,
    ICAP_RULE_MODES,
};

static const int ICAP_OPTION_ENABLED = 0; /* global option */

/* The declaration the positions above stand for. */
static const FieldType icap_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,        FieldType::STRING,
    FieldType::STRING, FieldType::INT,    FieldType::STRING_SELECT_MANY,
};

static const char ICAP_POOL_SCHEME[] = "icap";
static const int ICAP_CONTINUES_MAX = 8; /* 100 answers read before giving up on a final one */

ICAPSection *icap_section = nullptr;

/* How one sending of the request ended. */
enum IcapSent {
    ICAP_ANSWERED,   /* a final answer header is in hand */
    ICAP_UNANSWERED, /* the server closed, stayed silent or could not be written to */
};

/* The messages of one exchange, serialised once and sent as often as needed. */
struct IcapRequest {
    int mode;
    const char *label; /* "REQMOD" or "RESPMOD" */
    const char *host;
    const char *service;
    int port;
    unsigned preview;
    Filebuf http; /* the request header, then for RESPMOD the response header */
    size_t req_len = 0;
    size_t res_len = 0;
    const Filebuf *body;
    const IcapSpool *spool; /* the body is there instead when not NULL */
};

static const char *icap_label(int mode);
static int icap_wait(const CONNECTION_T *conn);
static void icap_socket_release(Socket *sock, const char *host, int port, bool is_reusable);
static bool icap_serialise(CONNECTION_T *conn, IcapRequest *req);
static uint64_t icap_body_size(const IcapRequest &req);
static bool icap_body_copy(const IcapRequest &req, uint64_t at, size_t len, Filebuf *out);
static bool icap_rest_send(CONNECTION_T *conn, const IcapRequest &req, uint64_t from,
                           uint64_t size);
static IcapSent icap_send(CONNECTION_T *conn, const IcapRequest &req, HEADER **answer);
static HEADER *icap_header_read(CONNECTION_T *conn, int wait, const char *what, const char *label,
                                bool *is_unparsable);
static int icap_final(CONNECTION_T *conn, Filebuf *body, const IcapRequest &req, HEADER *answer,
                      bool *is_reusable);
static std::string icap_unfold(const char *text, size_t len);
static HEADER *icap_part_read(CONNECTION_T *conn, int wait, bool is_request, int length,
                              const char *label);
static void icap_variables(CONNECTION_T *conn, const HEADER *answer, int mode);
static std::string icap_clean_value(const char *value);
static void icap_header_adopt(HEADER *into, HEADER *from);
static void icap_request_adopt(HEADER *old, HEADER *fresh);
static StageResult icap_reqmod_spooled(CONNECTION_T *conn, Filebuf *fb);

/*------------------------------------------------------------- rule ---*/
ICAP::ICAP(const Item &item)
    : enabled(item.fields[ICAP_RULE_ENABLED].number != 0),
      comment(item.fields[ICAP_RULE_COMMENT].text), profiles(item.fields[ICAP_RULE_PROFILES].list),
      host(item.fields[ICAP_RULE_HOST].text), service(item.fields[ICAP_RULE_SERVICE].text),
      port(static_cast<int>(item.fields[ICAP_RULE_PORT].number)),
      modes(static_cast<int>(item.fields[ICAP_RULE_MODES].number)), preview(ICAP_PREVIEW_NONE)
{
}

bool
ICAP::is_usable() const
{
    return enabled && !host.empty() && !service.empty();
}

bool
ICAP::applies(const CONNECTION_T *conn, int mode) const
{
    return is_usable() && (modes & mode) != 0 && profile_find(conn->profiles, profiles);
}

/*---------------------------------------------------------- section ---*/
ICAPSection::ICAPSection() : Section("icap", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(fields.size() == 1 && fields[ICAP_OPTION_ENABLED].type == FieldType::BOOL);
    const size_t n_types = sizeof icap_rule_types / sizeof *icap_rule_types;
    for (const Subsection &sub : subsections) {
        PELM_ASSERT(sub.fields.size() == n_types);
        for (size_t i = 0; i < n_types; i++)
            PELM_ASSERT(sub.fields[i].type == icap_rule_types[i]);
    }
    const StageScope scope = StageScope::bypassed_by(CONN_BYPASS_ICAP);
    processors.Add(icap_reqmod, PROC_REQUEST_MODIFY, "icap_reqmod", scope);
    /* RESPMOD sets the response's length before it asks whether the request
     * bypasses ICAP: it sees bypassing requests. */
    processors.Add(icap_respmod, PROC_RESPONSE_REWRITE, "icap_respmod");
    processors.Add(icap_buffcheck, PROC_BUFFER_CHECK, "icap_buffcheck", scope);
}

void
ICAPSection::update()
{
    rules.clear();
    for (const Subsection &sub : subsections) {
        for (const Item &item : sub.items) {
            rules.emplace_back(item);
            ICAP &rule = rules.back();
            if (rule.is_usable())
                rule.preview =
                    get_max_preview(rule.modes, rule.host.c_str(), rule.service.c_str(), rule.port);
        }
    }
}

std::list<ICAP>
ICAPSection::rules_copy()
{
    read_lock();
    std::list<ICAP> copy = rules;
    unlock();
    return copy;
}

int
ICAPSection::check_match(CONNECTION_T *conn, int mode)
{
    if (conn == nullptr)
        return 0;
    int found = 0;
    read_lock();
    if (!is_skipped_locked(conn)) {
        for (const ICAP &rule : rules) {
            if (rule.applies(conn, mode)) {
                found = 1;
                break;
            }
        }
    }
    unlock();
    return found;
}

int
ICAPSection::process(CONNECTION_T *conn, Filebuf *body, int mode, const IcapSpool *spool)
{
    if (conn == nullptr || body == nullptr)
        return 0;
    int result = 0;
    read_lock();
    if (!is_skipped_locked(conn)) {
        for (const ICAP &rule : rules) {
            if (!rule.applies(conn, mode))
                continue;
            putlog(LOG_ICAP | LOG_DEBUG, "%s%s processing %s", rule.host.c_str(),
                   rule.service.c_str(), mode == ICAP_REQMOD ? "requests" : "response");
            if (protocol_icap(conn, body, mode, rule.host.c_str(), rule.service.c_str(), rule.port,
                              rule.preview, spool) == 1) {
                result = 1;
                break;
            }
        }
    }
    unlock();
    return result;
}

/* Whether nothing applies to <conn>: the section is off or the request
 * bypasses ICAP. Caller holds the lock. */
bool
ICAPSection::is_skipped_locked(const CONNECTION_T *conn) const
{
    return fields[ICAP_OPTION_ENABLED].number == 0 || (conn->bypass & CONN_BYPASS_ICAP) != 0;
}

ICAPOffsets
ICAPSection::encapsulation_parse(const char *value)
{
    static const struct {
        const char *name;
        int ICAPOffsets::*offset;
    } parts[] = {
        {"req-hdr=", &ICAPOffsets::req_hdr},     {"res-hdr=", &ICAPOffsets::res_hdr},
        {"req-body=", &ICAPOffsets::req_body},   {"res-body=", &ICAPOffsets::res_body},
        {"null-body=", &ICAPOffsets::null_body},
    };
    ICAPOffsets offsets;
    if (value == nullptr)
        return offsets;
    const char *item = value;
    for (;;) {
        while (*item == ' ' || *item == '\t')
            item++;
        for (const auto &part : parts) {
            size_t len = strlen(part.name);
            if (strncasecmp(item, part.name, len) == 0) {
                offsets.*part.offset = atoi(item + len);
                break;
            }
        }
        const char *comma = strchr(item, ',');
        if (comma == nullptr)
            break;
        item = comma + 1;
    }
    return offsets;
}

/*--------------------------------------------------------- exchange ---*/
int
ICAPSection::protocol_icap(CONNECTION_T *conn, Filebuf *body, int mode, const char *host,
                           const char *service, int port, unsigned preview, const IcapSpool *spool)
{
    IcapRequest req;
    req.mode = mode;
    req.label = icap_label(mode);
    req.host = host;
    req.service = service;
    req.port = port;
    req.preview = preview;
    req.body = body;
    req.spool = spool;
    if (conn->request == nullptr || (mode == ICAP_RESPMOD && conn->response == nullptr))
        return 0;
    if (!icap_serialise(conn, &req))
        return 0;

    /* The exchange must not leave its faults on the HTTP transfer. */
    Socket *saved_server = conn->server;
    unsigned saved_flags = conn->flags & (CONN_FL_FAILED | CONN_FL_ICAP);
    int saved_keepalive_client = conn->keepalive_client;
    int saved_keepalive_server = conn->keepalive_server;
    int saved_timeout = conn->timeout;
    conn->flags |= CONN_FL_ICAP;
    /* Every send and read of the exchange waits at most this long. */
    conn->timeout = icap_wait(conn);

    int result = 0;
    for (int sending = 0; sending < ICAP_SENDS_MAX; sending++) {
        Socket *sock = get_icap_socket(host, port, sending == 0);
        if (sock == nullptr)
            break;
        conn->server = sock;
        HEADER *answer = nullptr;
        IcapSent sent = icap_send(conn, req, &answer);
        if (sent == ICAP_UNANSWERED) {
            icap_socket_release(sock, host, port, false);
            conn->server = nullptr;
            if (sending + 1 < ICAP_SENDS_MAX)
                putlog(LOG_ICAP, "%s: looping!", req.label);
            else
                putlog(LOG_ICAP | LOG_ERROR, "%s: no answer from %s:%d%s, message left as it was",
                       req.label, host, port, service);
            continue;
        }
        bool is_reusable = false;
        result = icap_final(conn, body, req, answer, &is_reusable);
        http_header_free(answer);
        icap_socket_release(sock, host, port, is_reusable);
        conn->server = nullptr;
        break;
    }

    conn->server = saved_server;
    conn->flags = (conn->flags & ~(CONN_FL_FAILED | CONN_FL_ICAP)) | saved_flags;
    if ((conn->flags & CONN_FL_CLIENT_GONE) == 0)
        conn->keepalive_client = saved_keepalive_client;
    conn->keepalive_server = saved_keepalive_server;
    conn->timeout = saved_timeout;
    return result;
}

/* The request header as it would go upstream and, for RESPMOD, the response
 * header as it would go to the client, one after the other. */
static bool
icap_serialise(CONNECTION_T *conn, IcapRequest *req)
{
    HEADER *hreq = conn->request;
    HEADER_WRITE ctx = {};
    ctx.server_keep_alive = 1;
    ctx.peer = hreq->host;
    bool is_proxied = !conn->proxy_host.empty();
    /* The client's proxy credentials are for this proxy, never for a
     * third party. */
    char *client_auth = hreq->proxy_authorization;
    hreq->proxy_authorization = nullptr;
    int rc = header_build(&req->http, hreq, &ctx,
                          is_proxied ? HEADER_KIND_UPSTREAM : HEADER_KIND_ORIGIN);
    hreq->proxy_authorization = client_auth;
    if (rc != 0) {
        putlog(LOG_ICAP | LOG_ERROR, "%s: the request header cannot be written", req->label);
        return false;
    }
    req->req_len = req->http.size;
    if (req->mode == ICAP_RESPMOD) {
        HEADER_WRITE out = {};
        out.client_keep_alive = conn->keepalive_client == 1 ? 1 : 0;
        out.is_client_transparent = hreq->type == HEADER_TYPE_TRANSPARENT;
        if (header_build(&req->http, conn->response, &out, HEADER_KIND_CLIENT) != 0) {
            putlog(LOG_ICAP | LOG_ERROR, "%s: the response header cannot be written", req->label);
            return false;
        }
        req->res_len = req->http.size - req->req_len;
    }
    return true;
}

/* One sending of the whole request on conn->server, through the 100
 * Continue that asks for the rest of a previewed body. ICAP_ANSWERED with
 * the final answer in <*answer>, or ICAP_UNANSWERED. */
static IcapSent
icap_send(CONNECTION_T *conn, const IcapRequest &req, HEADER **answer)
{
    *answer = nullptr;
    uint64_t body_size = icap_body_size(req);
    bool has_body = body_size > 0;

    HEADER *icap = header_new();
    icap->type = HEADER_TYPE_ICAP_REQUEST;
    header_text_set(&icap->method, req.label);
    header_text_set(&icap->scheme, "icap");
    header_text_set(&icap->host, req.host);
    header_text_set(&icap->file, req.service);
    icap->port = req.port;
    header_complete(icap);
    std::string encapsulated =
        req.mode == ICAP_REQMOD
            ? string_format("req-hdr=0, %s=%zu", has_body ? "req-body" : "null-body", req.req_len)
            : string_format("req-hdr=0, res-hdr=%zu, %s=%zu", req.req_len,
                            has_body ? "res-body" : "null-body", req.req_len + req.res_len);
    header_text_set(&icap->encapsulated, encapsulated.c_str());
    icap->headers.push_back({1, "X-Client-IP", conn->ip.c_str()});
    if (!conn->username.empty()) {
        std::string user = string_format("Local://%s", conn->username.c_str());
        std::string coded(BASE64_SIZE(user.size()), '\0');
        coded.resize(to64frombits(&coded[0], reinterpret_cast<const unsigned char *>(user.data()),
                                  user.size()));
        icap->headers.push_back({1, "X-Authenticated-User", coded});
    }
    if (has_body)
        icap->headers.push_back({1, "Preview", string_format("%u", req.preview)});
    icap->headers.push_back({1, "Allow", "204"});

    HEADER_WRITE ctx = {};
    ctx.server_keep_alive = 1;
    Filebuf out;
    int rc = header_build(&out, icap, &ctx, HEADER_KIND_ORIGIN);
    http_header_free(icap);
    if (rc != 0)
        return ICAP_UNANSWERED;
    out.Add(req.http.data, req.http.size);

    size_t first = has_body ? static_cast<size_t>(std::min<uint64_t>(body_size, req.preview)) : 0;
    bool is_whole = first == body_size;
    if (has_body) {
        if (first > 0) {
            out.Addf("%zx\r\n", first);
            if (!icap_body_copy(req, 0, first, &out))
                return ICAP_UNANSWERED;
            out.Add("\r\n", 2);
        }
        if (is_whole)
            out.Add("0; ieof\r\n\r\n", 11);
        else
            out.Add("0\r\n\r\n", 5);
    }
    if (net_filebuf_send(&out, conn, RELAY_TO_SERVER) < 0)
        return ICAP_UNANSWERED;
    if (has_body)
        putlog(LOG_ICAP | LOG_DEBUG, "%s: sent %s %d of %llu", req.label,
               is_whole ? "full" : "preview", static_cast<int>(first),
               static_cast<unsigned long long>(body_size));

    int wait = icap_wait(conn);
    bool is_unparsable = false;
    HEADER *resp = icap_header_read(conn, wait, "header-send", req.label, &is_unparsable);
    if (resp == nullptr && !is_unparsable)
        return ICAP_UNANSWERED;
    if (resp != nullptr)
        putlog(LOG_ICAP | LOG_DEBUG, "%s: header-send response: %d: %s", req.label, resp->code,
               resp->code == 100 ? "send body" : "get out");
    for (int continues = 0; resp != nullptr && resp->code == 100 && continues < ICAP_CONTINUES_MAX;
         continues++) {
        if (!is_whole) {
            if (!icap_rest_send(conn, req, first, body_size)) {
                http_header_free(resp);
                return ICAP_UNANSWERED;
            }
            putlog(LOG_ICAP | LOG_DEBUG, "%s: sent remaining data: %llu of %llu", req.label,
                   static_cast<unsigned long long>(body_size - first),
                   static_cast<unsigned long long>(body_size));
            is_whole = true;
        }
        HEADER *next = icap_header_read(conn, wait, "body-send", req.label, &is_unparsable);
        if (next == nullptr) {
            /* The 100 stays the answer the table below decides about when
             * what followed it did not parse. */
            if (!is_unparsable) {
                http_header_free(resp);
                return ICAP_UNANSWERED;
            }
            break;
        }
        putlog(LOG_ICAP | LOG_DEBUG, "%s: body-send response: %d", req.label, next->code);
        http_header_free(resp);
        resp = next;
    }
    *answer = resp; /* NULL: an answer came that did not parse */
    return ICAP_ANSWERED;
}

/* icap_body_size() - the bytes of the body the request carries. */
static uint64_t
icap_body_size(const IcapRequest &req)
{
    if (req.spool != nullptr)
        return req.spool->size;
    return req.body != nullptr ? req.body->size : 0;
}

/* icap_body_copy() - appends <len> bytes of the body from <at> to <out>;
 * false when the spool cannot be read. */
static bool
icap_body_copy(const IcapRequest &req, uint64_t at, size_t len, Filebuf *out)
{
    if (req.spool == nullptr)
        return out->Add(req.body->data + at, len) == 0;
    size_t start = out->size;
    if (out->Resize(start + len) != 0)
        return false;
    if (!spool_file_read(req.spool->fd, at, out->data + start, len)) {
        putlog(LOG_ICAP | LOG_ERROR, "%s: the spooled body cannot be read back", req.label);
        out->Resize(start);
        return false;
    }
    return true;
}

/* icap_rest_send() - the body after its preview, from <from> to <size>, as
 * chunks of at most ICAP_SPOOL_PIECE bytes, and the last chunk. */
static bool
icap_rest_send(CONNECTION_T *conn, const IcapRequest &req, uint64_t from, uint64_t size)
{
    Filebuf piece;
    for (uint64_t at = from; at < size;) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(ICAP_SPOOL_PIECE, size - at));
        piece.Resize(0);
        piece.Addf("%zx\r\n", len);
        if (!icap_body_copy(req, at, len, &piece))
            return false;
        piece.Add("\r\n", 2);
        if (net_filebuf_send(&piece, conn, RELAY_TO_SERVER) < 0)
            return false;
        at += len;
    }
    piece.Resize(0);
    piece.Add("0\r\n\r\n", 5);
    return net_filebuf_send(&piece, conn, RELAY_TO_SERVER) >= 0;
}

/* Reads one header block from conn->server within <wait> seconds and parses
 * it as an ICAP (or, inside one, an HTTP) response.
 * NULL when none came or it did not parse (<*is_unparsable> then true). The
 * ICAP answers are logged with <what> and <label>. */
static HEADER *
icap_header_read(CONNECTION_T *conn, int wait, const char *what, const char *label,
                 bool *is_unparsable)
{
    *is_unparsable = false;
    char *text = nullptr;
    size_t len = 0;
    int rc = header_get_block(conn, RELAY_FROM_SERVER, wait, &text, &len);
    if (what != nullptr) {
        if (rc == HEADER_BLOCK_COMPLETE)
            putlog(LOG_ICAP | LOG_DEBUG, "%s: %s: response:\n%s", label, what, text);
        else
            putlog(LOG_ICAP | LOG_DEBUG, "%s: %s: response:\n%s", label, what, "NULL");
    }
    if (rc != HEADER_BLOCK_COMPLETE) {
        *is_unparsable = rc != HEADER_GET_TIMEOUT && rc != HEADER_GET_CLOSED;
        if (*is_unparsable)
            putlog(LOG_ICAP | LOG_ERROR, "%s: parsing header from ICAP server", label);
        return nullptr;
    }
    int result = HEADER_OK;
    HEADER *hdr = icap_answer_parse(text, len, &result);
    xfree(&text);
    if (hdr == nullptr) {
        *is_unparsable = true;
        putlog(LOG_ICAP | LOG_ERROR, "%s: parsing header from ICAP server", label);
    }
    return hdr;
}

/* The final answer: what the status says to do, and the message it carries
 * taken over. Returns the exchange's result; <*is_reusable> says whether the
 * ICAP connection may go back to the pool. */
static int
icap_final(CONNECTION_T *conn, Filebuf *body, const IcapRequest &req, HEADER *answer,
           bool *is_reusable)
{
    const char *label = req.label;
    *is_reusable = false;
    if (answer == nullptr)
        return 0;
    answer->type = HEADER_TYPE_ICAP_RESPONSE;
    int code = answer->code;
    if (code == 100)
        putlog(LOG_ICAP, "%s: unsupported response: %d reget headers", label, code);
    bool allows_keepalive = answer->keep_alive != 0;
    if (code == 204) {
        putlog(LOG_ICAP, "%s: %d no modification needed", label, code);
        *is_reusable = allows_keepalive;
        return 0;
    }
    if (code >= 400 && code <= 499) {
        putlog(LOG_ICAP, "%s: %d: ICAP response indicates client error", label, code);
        *is_reusable = allows_keepalive && answer->encapsulated == nullptr;
        return 0;
    }
    if (code >= 500 && code <= 599) {
        putlog(LOG_ICAP, "%s: %d: ICAP response indicates server error", label, code);
        *is_reusable = allows_keepalive && answer->encapsulated == nullptr;
        return 0;
    }
    if (answer->encapsulated == nullptr) {
        putlog(LOG_ICAP, "%s: ICAP response:%d without encapsulated header", label, code);
        *is_reusable = allows_keepalive;
        return 0;
    }
    ICAPOffsets at = ICAPSection::encapsulation_parse(answer->encapsulated);
    if (at.req_body >= 0 && at.res_body >= 0) {
        putlog(LOG_ICAP, "%s: unable to handle response with both bodies", label);
        return 0;
    }
    putlog(LOG_ICAP, "%s:%d encapsulated response: %s", label, code, answer->encapsulated);
    int result = code == 200 ? 1 : 0;
    if (code == 200) {
        blocks_add(BLOCKS_ICAP);
        icap_variables(conn, answer, req.mode);
    }

    /* The encapsulated headers, in the order the offsets give them; each
     * one is as long as the distance to the part after it. */
    int wait = icap_wait(conn);
    HEADER *new_req = nullptr;
    HEADER *new_resp = nullptr;
    bool is_request_first = at.req_hdr >= 0 && (at.res_hdr < 0 || at.req_hdr < at.res_hdr);
    for (int part = 0; part < 2; part++) {
        bool is_request = (part == 0) == is_request_first;
        int offset = is_request ? at.req_hdr : at.res_hdr;
        if (offset < 0)
            continue;
        HEADER *hdr = icap_part_read(conn, wait, is_request, icap_part_length(at, offset), label);
        if (hdr == nullptr) {
            http_header_free(new_req);
            http_header_free(new_resp);
            return result;
        }
        putlog(LOG_ICAP | LOG_DEBUG, "%s: server response:\n%s", label,
               header_text_for_log(hdr->raw != nullptr ? hdr->raw : "",
                                   hdr->raw != nullptr ? strlen(hdr->raw) : 0)
                   .c_str());
        (is_request ? new_req : new_resp) = hdr;
    }

    Filebuf new_body;
    bool has_body = at.req_body >= 0 || at.res_body >= 0;
    if (has_body) {
        int64_t got = net_filebuf_read_chunked(&new_body, conn, RELAY_FROM_SERVER, 0, nullptr);
        if (got < 0) {
            putlog(LOG_ICAP | LOG_ERROR, "%s: server response: the body did not come whole", label);
            http_header_free(new_req);
            http_header_free(new_resp);
            return result;
        }
    }
    if (new_req != nullptr || new_resp != nullptr)
        putlog(LOG_ICAP | LOG_DEBUG, "%s: server response: %d body: %s size: %zu", label, code,
               has_body ? "YES" : "NULL", new_body.size);

    if (new_resp != nullptr) {
        if (req.mode == ICAP_REQMOD) {
            http_header_free(conn->response);
            conn->response = new_resp;
            new_resp = nullptr;
            body->Resize(0);
            body->Swap(&new_body);
            /* The request goes no further: the record shows the answer. */
            conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
            conn->log.status = conn->response->code;
            conn->log.size = body->size;
            if (conn->response->content_type != nullptr)
                conn->log.content_type = conn->response->content_type;
            putlog(LOG_ICAP, "%s: request modified", label);
        } else {
            icap_header_adopt(conn->response, new_resp);
            if (has_body) {
                body->Resize(0);
                body->Swap(&new_body);
            }
            putlog(LOG_ICAP, "%s: response modified", label);
        }
    } else if (new_req != nullptr) {
        if (req.mode == ICAP_REQMOD) {
            icap_request_adopt(conn->request, new_req);
            body->Resize(0);
            body->Swap(&new_body);
            putlog(LOG_ICAP, "%s: request ok but uselessly modified", label);
        } else {
            putlog(LOG_ICAP, "%s: got request modification when expecting response modification",
                   label);
        }
    }
    http_header_free(new_req);
    http_header_free(new_resp);
    *is_reusable = allows_keepalive;
    return result;
}

/* An ICAP header with its continuation lines joined to the line before
 * them: ICAP servers fold long values (X-Violations-Found lists one finding
 * per line), which an HTTP header may not do. */
static std::string
icap_unfold(const char *text, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        size_t eol = text[i] == '\r' && i + 1 < len && text[i + 1] == '\n' ? 2
                     : text[i] == '\n'                                     ? 1
                                                                           : 0;
        if (eol > 0 && i + eol < len && (text[i + eol] == ' ' || text[i + eol] == '\t')) {
            out += ' ';
            i += eol; /* the blank that began the continuation goes too */
            continue;
        }
        out += text[i];
    }
    return out;
}

HEADER *
icap_answer_parse(const char *text, size_t len, int *result)
{
    std::string unfolded = icap_unfold(text, len);
    return http_header_parse_response(unfolded.data(), unfolded.size(), result);
}

int
icap_part_length(const ICAPOffsets &at, int offset)
{
    int next = -1;
    for (int other : {at.req_hdr, at.res_hdr, at.req_body, at.res_body, at.null_body}) {
        if (other > offset && (next < 0 || other < next))
            next = other;
    }
    return next < 0 ? -1 : next - offset;
}

/* One encapsulated HTTP header of <length> bytes (-1: unknown, up to its
 * empty line) from conn->server, parsed as a request or a response. NULL
 * (logged) when it did not come or does not parse. */
static HEADER *
icap_part_read(CONNECTION_T *conn, int wait, bool is_request, int length, const char *label)
{
    HEADER *hdr = nullptr;
    int result = HEADER_OK;
    const char *why = "no header";
    if (length > 0 && static_cast<size_t>(length) <= HEADER_BLOCK_MAX) {
        Filebuf text;
        if (net_filebuf_read(&text, conn, RELAY_FROM_SERVER, length,
                             static_cast<size_t>(length) + 1) == length) {
            hdr = is_request ? http_header_parse_request(text.data, text.size, &result)
                             : http_header_parse_response(text.data, text.size, &result);
            why = "unparsable header";
        }
    } else if (length < 0 && !is_request) {
        /* A response header ends at its empty line, which the reader finds. */
        bool is_unparsable = false;
        hdr = icap_header_read(conn, wait, nullptr, label, &is_unparsable);
        why = is_unparsable ? "unparsable header" : "no header";
    } else {
        why = "no usable length";
    }
    if (hdr == nullptr)
        putlog(LOG_ICAP | LOG_ERROR, "%s: server response: %s", label, why);
    return hdr;
}

/* The filter name and reason of a 200 answer, for the pages and the log. */
static void
icap_variables(CONNECTION_T *conn, const HEADER *answer, int mode)
{
    const char *virus = header_value(answer, "X-Virus-ID");
    const char *istag = header_value(answer, "ISTag");
    if (virus != nullptr)
        putlog(LOG_ICAP, "%s: %s", "X-Virus-ID", virus);
    else if (istag != nullptr)
        putlog(LOG_ICAP, "%s: %s", "ISTag", istag);
    std::string reason = virus != nullptr ? icap_clean_value(virus) : "Missing_X-Virus-ID_header";
    std::string filter =
        istag != nullptr
            ? icap_clean_value(string_format("%s/%s/%s", "ICAP", istag, icap_label(mode)).c_str())
            : "Missing_ISTag_header";
    conn->variables["REASON"] = reason;
    conn->log.reason = reason;
    conn->variables["FILTER"] = filter;
    conn->log.filter_name = filter;
}

/* Double quotes become single quotes and spaces underscores. */
static std::string
icap_clean_value(const char *value)
{
    std::string out = value;
    for (char &c : out) {
        if (c == '"')
            c = '\'';
        else if (c == ' ')
            c = '_';
    }
    return out;
}

/* <into> takes the contents of <from>, which gets the old ones back: the
 * record itself stays where the pipeline holds it. */
static void
icap_header_adopt(HEADER *into, HEADER *from)
{
    std::swap(*into, *from);
}

/* A request that came back from REQMOD replaces the client's. Written to the
 * server in origin form it comes back path-only: it keeps going where the
 * client's went. Its body is the one the server sent, already here. */
static void
icap_request_adopt(HEADER *old, HEADER *fresh)
{
    /* What is still to come from the client is the client's business. */
    const unsigned stream_flags = HEADER_FL_BODY_PENDING | HEADER_FL_TWO_FRAMINGS;
    fresh->flags = (fresh->flags & ~stream_flags) | (old->flags & stream_flags);
    if (fresh->type == HEADER_TYPE_TRANSPARENT && old->type != HEADER_TYPE_TRANSPARENT) {
        fresh->type = old->type;
        header_text_set(&fresh->scheme, old->scheme);
        header_text_set(&fresh->host, old->host);
        fresh->port = old->port;
        fresh->flags |= old->flags & HEADER_FL_NO_PORT;
        header_complete(fresh);
    }
    icap_header_adopt(old, fresh);
}

/*------------------------------------------------------- connections ---*/
Socket *
get_icap_socket(const char *host, int port, bool may_pool)
{
    if (may_pool && serverpool_global != nullptr) {
        Socket *sock = serverpool_global->Find(ICAP_POOL_SCHEME, host, port, nullptr, nullptr,
                                               SERVERPOOL_COMMON);
        if (sock != nullptr) {
            if (protocol_socket_writable(sock))
                return sock;
            delete sock;
            putlog(LOG_NETWORK | LOG_WARNING, "icap: server pool returned an unusable ICAP socket");
        }
    }
    int fd = net_connect(host, port, settings.sockets.client_timeout_secs);
    if (fd < 0) {
        putlog(LOG_ICAP | LOG_ERROR, "%s: connection to %s:%d", "failed", host, port);
        return nullptr;
    }
    putlog(LOG_ICAP | LOG_DEBUG, "%s: connection to %s:%d", "successful", host, port);
    return new Socket(fd);
}

static void
icap_socket_release(Socket *sock, const char *host, int port, bool is_reusable)
{
    if (is_reusable && serverpool_global != nullptr && !sock->closed)
        serverpool_global->Add(sock, ICAP_POOL_SCHEME, host, port, nullptr, nullptr,
                               SERVERPOOL_COMMON);
    else
        delete sock;
}

/*--------------------------------------------------- OPTIONS query ---*/
unsigned
get_max_preview(int mode, const char *host, const char *service, int port)
{
    const char *label = (mode & ICAP_RESPMOD) != 0 ? "RESPMOD" : "REQMOD";
    Socket *sock = get_icap_socket(host, port);
    if (sock == nullptr)
        return ICAP_PREVIEW_NONE;

    /* A record of its own, without a client, carries the query. */
    CONNECTION_T *conn = connection_new();
    conn->flags = CONN_FL_CLIENT_GONE | CONN_FL_ICAP;
    conn->timeout = ICAP_OPTIONS_WAIT;
    conn->connect_timeout = ICAP_OPTIONS_WAIT;
    conn->server = sock;

    unsigned preview = ICAP_PREVIEW_NONE;
    bool is_reusable = false;
    Filebuf query;
    query.Addf("OPTIONS icap://%s:%d%s ICAP/1.0\r\nUser-Agent: Pelmora ICAP Client/%s\r\n"
               "Connection: keep-alive\r\n\r\n",
               host, port, service, PELMORA_VERSION);
    HEADER *resp = nullptr;
    char *text = nullptr;
    size_t len = 0;
    if (net_filebuf_send(&query, conn, RELAY_TO_SERVER) >= 0 &&
        header_get_block(conn, RELAY_FROM_SERVER, ICAP_OPTIONS_WAIT, &text, &len) ==
            HEADER_BLOCK_COMPLETE) {
        putlog(LOG_ICAP | LOG_DEBUG, "%s: options-query: response:\n%s", label, text);
        int result = HEADER_OK;
        resp = http_header_parse_response(text, len, &result);
        xfree(&text);
    } else {
        putlog(LOG_ICAP | LOG_ERROR, "no response for OPTIONS query");
        putlog(LOG_ICAP | LOG_DEBUG, "%s: options-query: response:\n%s", label, "NULL");
    }
    if (resp != nullptr) {
        putlog(LOG_ICAP | LOG_DEBUG, "%s: options-query response: %d: %s", label, resp->code,
               resp->code == 100 ? "send body" : "get out");
        if (resp->code != 200) {
            putlog(LOG_ICAP | LOG_ERROR, "failed to get response for options query");
        } else {
            const char *value = header_value(resp, "Preview");
            char *end = nullptr;
            unsigned long number = value != nullptr ? strtoul(value, &end, 10) : 0;
            if (value != nullptr && end != value && number <= ICAP_PREVIEW_NONE)
                preview = static_cast<unsigned>(number);
            is_reusable = resp->keep_alive != 0;
        }
        http_header_free(resp);
    }
    putlog(LOG_ICAP, "%s:%d/%s preview size set to: %zu", host, port, service,
           static_cast<size_t>(preview));
    conn->server = nullptr;
    icap_socket_release(sock, host, port, is_reusable);
    connection_free(conn);
    return preview;
}

/*------------------------------------------------------- processors ---*/
StageResult
icap_reqmod(CONNECTION_T *conn, Filebuf *fb)
{
    if (icap_section == nullptr || conn == nullptr || fb == nullptr || conn->response != nullptr)
        return StageResult::DECLINED;
    if ((conn->flags & CONN_FL_STREAM_BODY) != 0)
        return icap_reqmod_spooled(conn, fb);
    icap_section->process(conn, fb, ICAP_REQMOD);
    return stage_done_if(conn->response != nullptr);
}

/* A body past the upload buffer is still at the client: the service sees it
 * whole, from the spool file, before the origin gets a byte of it. */
static StageResult
icap_reqmod_spooled(CONNECTION_T *conn, Filebuf *fb)
{
    if (icap_section->check_match(conn, ICAP_REQMOD) == 0)
        return StageResult::OK;
    switch (request_spool_fill(conn)) {
    case REQUEST_SPOOL_WHOLE:
        break;
    case REQUEST_SPOOL_PASSED:
        return StageResult::OK;
    case REQUEST_SPOOL_REFUSED:
    case REQUEST_SPOOL_FAILED:
        return StageResult::DONE;
    }
    IcapSpool spooled;
    spooled.fd = conn->body_spool;
    spooled.size = conn->body_spool_size;
    int is_taken_over = icap_section->process(conn, fb, ICAP_REQMOD, &spooled);
    /* A block page, or a new request with another body (in <fb>): the
     * spooled body is not sent. A new request that brought the same body
     * back, or none, goes with the spooled one, declared as it is. */
    if (conn->response != nullptr ||
        (is_taken_over == 1 && fb->size > 0 && !request_spool_same(conn, *fb))) {
        conn->body_spool_close();
    } else if (is_taken_over == 1) {
        fb->Resize(0);
        header_content_length_set(conn->request, static_cast<int64_t>(conn->body_spool_size));
    }
    return stage_done_if(conn->response != nullptr);
}

StageResult
icap_respmod(CONNECTION_T *conn, Filebuf *fb)
{
    if (icap_section == nullptr || conn == nullptr || fb == nullptr || conn->response == nullptr)
        return StageResult::DECLINED;
    header_content_length_set(conn->response, static_cast<int64_t>(fb->size));
    /* The cache kept the body the server sent; once the service put another
     * message in its place, that copy must not be served later. */
    if (icap_section->process(conn, fb, ICAP_RESPMOD) == 1)
        cache_drop_stored(conn);
    return StageResult::OK;
}

StageResult
icap_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    if (icap_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(icap_section->check_match(conn, ICAP_RESPMOD) != 0);
}

/*---------------------------------------------------------- helpers ---*/
static const char *
icap_label(int mode)
{
    return mode == ICAP_RESPMOD ? "RESPMOD" : "REQMOD";
}

/* The longest wait for one answer: ICAP_EXCHANGE_WAIT, or the connection's
 * time-out when that is shorter. */
static int
icap_wait(const CONNECTION_T *conn)
{
    if (conn->timeout > 0 && conn->timeout < ICAP_EXCHANGE_WAIT)
        return conn->timeout;
    return ICAP_EXCHANGE_WAIT;
}
