/*
 * fetch.cpp - the internal HTTP client: one GET over a connection record
 * without a client, the response header and whole body handed back.
 *
 * DESIGN: each fetch builds its own connection record on the caller's thread
 * and releases it before returning; only the idle server socket it may leave
 * in the upstream pool outlives it. URLs are logged with their password
 * masked.
 */
#include "fetch.h"

#include <cstring>
#include <memory>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "protocol.h"
#include "registry.h"
#include "relay.h"
#include "socket.h"
#include "url.h"
#include "xml.h"

static HTTPRESPONSE *fetch_exchange(CONNECTION_T *conn, const char *shown);
static HEADER *fetch_request_new(const URL *url, bool is_tls, const std::list<HTTP_HEADER> *lines);
static bool fetch_server_reusable(const CONNECTION_T *conn, const HEADER *resp, bool is_framed);

/* The masked URL text of one fetch, for log lines. */
struct FetchShown {
    char *text;
    explicit FetchShown(const char *url) : text(url_mask_password(url != nullptr ? url : "")) {}
    ~FetchShown()
    {
        xfree(&text);
    }
};

/*------------------------------------------------------------- fetching ---*/
HTTPRESPONSE *
http_fetch(const char *url_text, const std::list<HTTP_HEADER> *lines)
{
    FetchShown shown(url_text);
    URL *url = url_parse(url_text);
    if (url == nullptr) {
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: not a URL: %s", shown.text);
        return nullptr;
    }
    bool is_tls = strcmp(url->scheme, "https") == 0;
    if (!is_tls && strcmp(url->scheme, "http") != 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: scheme %s is not fetched: %s", url->scheme,
               shown.text);
        url_free(url);
        return nullptr;
    }

    CONNECTION_T *conn = connection_new();
    /* No client: nothing is ever written towards one. */
    conn->flags = CONN_FL_CLIENT_GONE | CONN_FL_ICAP;
    if (is_tls)
        conn->flags |= CONN_FL_HTTPS | CONN_FL_HTTPS_2;
    conn->ip = "127.0.0.1";
    conn->interface = "127.0.0.1";
    conn->request = fetch_request_new(url, is_tls, lines);
    url_free(url);

    HTTPRESPONSE *response = nullptr;
    if (protocol_start(conn) >= 0)
        response = fetch_exchange(conn, shown.text);
    else
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: no connection for %s", shown.text);

    connection_free(conn); /* with its server socket and both headers */
    return response;
}

void
httpresponse_free(HTTPRESPONSE *response)
{
    if (response == nullptr)
        return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}

int64_t
authenicate_basic_response(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    if (req == nullptr)
        return -1;
    std::string pair = std::string(req->username != nullptr ? req->username : "") + ":" +
                       (req->password != nullptr ? req->password : "");
    std::string value(BASE64_SIZE(pair.size()), '\0');
    value.resize(
        to64frombits(&value[0], reinterpret_cast<const unsigned char *>(pair.data()), pair.size()));
    value = "Basic " + value;
    char *own = req->authorization;
    req->authorization = nullptr;
    header_text_set(&req->authorization, value.c_str());
    int64_t sent = protocol_request_send(conn);
    header_text_set(&req->authorization, nullptr);
    req->authorization = own;
    return sent;
}

/*--------------------------------------------------- the configuration ---*/
int
fetch_config(const std::string &url, std::string *body)
{
    HTTPRESPONSE *response = http_fetch(url.c_str(), nullptr);
    if (response == nullptr)
        return -1;
    int rc = -1;
    if (response->header->code == 200) {
        body->assign(response->body->data, response->body->size);
        rc = 0;
    } else {
        FetchShown shown(url.c_str());
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: %s answered %d", shown.text,
               response->header->code);
    }
    httpresponse_free(response);
    return rc;
}

void
fetch_init()
{
    config_fetch_hook = fetch_config;
}

/*--------------------------------------------------------------- helpers ---*/
/* Sends the request over <conn>->server, reads the answer and its whole
 * body; gives a reusable server connection to the pool. */
static HTTPRESPONSE *
fetch_exchange(CONNECTION_T *conn, const char *shown)
{
    HEADER *req = conn->request;
    conn->keepalive_server = 1;
    int64_t sent = req->username != nullptr && req->password != nullptr
                       ? authenicate_basic_response(conn)
                       : protocol_request_send(conn);
    if (sent < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: request could not be sent for %s", shown);
        return nullptr;
    }

    HEADER *resp = nullptr;
    for (int interim = 0; interim <= FETCH_INTERIM_MAX; interim++) {
        http_header_free(resp);
        resp = protocol_response_read(conn, FETCH_HEADER_TIMEOUT_SECS);
        if (resp == nullptr || resp->code < 100 || resp->code >= 200)
            break;
    }
    if (resp == nullptr || (resp->code >= 100 && resp->code < 200)) {
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: no response header from %s", shown);
        http_header_free(resp);
        return nullptr;
    }
    conn->response = resp;

    std::unique_ptr<Filebuf> body(new Filebuf());
    bool is_bodiless = resp->code == 204 || resp->code == 304;
    bool is_framed = is_bodiless || resp->chunked || (resp->flags & HEADER_FL_LENGTH) != 0;
    bool is_whole = true;
    if (is_bodiless) {
        /* Nothing follows the header. */
    } else if (resp->chunked) {
        is_whole = net_filebuf_read_chunked(body.get(), conn, RELAY_FROM_SERVER, 0, nullptr) >= 0;
    } else if ((resp->flags & HEADER_FL_LENGTH) != 0) {
        is_whole = resp->content_length == 0 ||
                   net_filebuf_read(body.get(), conn, RELAY_FROM_SERVER, resp->content_length) ==
                       resp->content_length;
    } else {
        is_whole = net_filebuf_read(body.get(), conn, RELAY_FROM_SERVER, -1) >= 0;
    }

    if (is_whole && fetch_server_reusable(conn, resp, is_framed)) {
        /* Pooled without the URL's credentials, as any fetch may find it. */
        xfree(&req->username);
        xfree(&req->password);
        protocol_pool_add(conn);
    }
    if (!is_whole) {
        putlog(LOG_ERROR | LOG_NETWORK, "fetch: the body from %s did not come whole", shown);
        return nullptr;
    }
    if (body->size == 0)
        return nullptr;
    HTTPRESPONSE *response = new HTTPRESPONSE{resp, body.release()};
    conn->response = nullptr;
    return response;
}

/* The GET request for <url>: absolute URL, HTTP/1.1, the URL's credentials. */
static HEADER *
fetch_request_new(const URL *url, bool is_tls, const std::list<HTTP_HEADER> *lines)
{
    HEADER *req = header_new();
    req->type = HEADER_TYPE_PROXY;
    req->version = HEADER_VERSION_11;
    req->port = url->port != 0 ? url->port : (is_tls ? 443 : 80);
    header_text_set(&req->method, "GET");
    header_text_set(&req->scheme, url->scheme);
    header_text_set(&req->host, url->host);
    header_text_set(&req->file, url->path != nullptr ? url->path : "/");
    header_text_set(&req->username, url->user);
    header_text_set(&req->password, url->password);
    header_complete(req);
    if (lines == nullptr) {
        header_text_set(&req->user_agent, FETCH_USER_AGENT);
    } else {
        for (HTTP_HEADER line : *lines) {
            line.pass = 1;
            req->headers.push_back(line);
        }
    }
    return req;
}

/* Whether the server connection can serve another fetch: the body ended by
 * its framing, the server did not say close, and the status leaves the
 * connection in a known state. */
static bool
fetch_server_reusable(const CONNECTION_T *conn, const HEADER *resp, bool is_framed)
{
    if (conn->server == nullptr || conn->server->closed || !is_framed)
        return false;
    int code = resp->code;
    if (code == 400 || (code >= 403 && code <= 406) || (code >= 408 && code <= 416) ||
        (code >= 500 && code <= 505))
        return false;
    if (resp->keep_alive == 0)
        return false;
    return resp->keep_alive == 1 || resp->version == HEADER_VERSION_11;
}

const Module fetch_module = {
    .name = "fetch",
    .start = fetch_init,
};
