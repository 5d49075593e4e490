/*
 * urlcommand.cpp - URL commands: parsing and removal of the prefixes, the
 * Referer carry-over and its redirect, redirect targets that keep the
 * commands, the bypass bits, and the pages some commands show.
 *
 * DESIGN: every URL or header text made here is built in a std::string, so
 * no target is ever cut or overruns a buffer, and it passes through
 * urlcmd_escape(), which writes as "%xx" only the bytes that cannot stand
 * where the text goes: control bytes (CR and LF among them) can never reach
 * a header line.
 */
#include "urlcommand.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "accesslog.h"
#include "connection.h"
#include "cookies.h"
#include "diagnostic_pages.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "header_build.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "mime.h"
#include "profiles.h"
#include "relay.h"
#include "template.h"
#include "url.h"

// Each command begins with this prefix, matched ignoring case, and ends at the next ".".
static const char URLCMD_PREFIX[] = "xx--";
static const size_t URLCMD_PREFIX_LEN = sizeof(URLCMD_PREFIX) - 1;
static const size_t URLCMD_DECODE_MAX = 65536; /* bytes of a Referer or path segment looked at */

/* Installed at start-up by the exchange's floor; read without a lock after. */
static url_command_page_fn urlcmd_cache_page = nullptr;
static url_command_page_fn urlcmd_proxytest_page = nullptr;

/* Which bytes urlcmd_escape() writes as "%xx". */
enum UrlcmdEscape {
    URLCMD_ESC_LINE, /* a URL in a header line: blanks and control bytes */
    URLCMD_ESC_HOST, /* a command in the host part: also "%", "/", "?", "#", "@", "\" and
                      * bytes above 126, which would end the host or change its meaning */
    URLCMD_ESC_REST, /* a decoded URL written back: also "%", so decoding gives it again */
};

static void urlcmd_escape(std::string *out, const char *text, UrlcmdEscape kind);
static int urlcmd_redirect(CONNECTION_T *conn, const URL_COMMAND *commands);
static std::string urlcmd_request_host(const HEADER *req, int *port);
static void urlcmd_page_send(CONNECTION_T *conn, Filebuf *page);

/*----------------------------------------------------------------- parse ---*/
URL_COMMAND *
url_command_parse(char *text)
{
    if (text == nullptr)
        return nullptr;
    // The array always ends with an entry whose name is NULL. It stays nullptr when the text does
    // not start with the prefix.
    URL_COMMAND *commands = nullptr;
    size_t count = 0;
    char *at = text;
    // Example: "xx--bypass[+a-f].xx--nocache.example.com" gives bypass with option "+a-f" and
    // nocache without one, and the text becomes "example.com".
    while (strncasecmp(at, URLCMD_PREFIX, URLCMD_PREFIX_LEN) == 0) {
        char *dot = strchr(at + URLCMD_PREFIX_LEN, '.');
        // A prefix with no "." after it is not a command. Parsing stops and that prefix stays in
        // the text.
        if (dot == nullptr)
            break;
        const char *name = at + URLCMD_PREFIX_LEN;
        // "[" and "]" are searched only before the dot. A "[" without "]" ends the name at "[" and
        // leaves the option NULL.
        const char *open = static_cast<const char *>(memchr(name, '[', dot - name));
        const char *name_end = open != nullptr ? open : dot;
        const char *close = open != nullptr
                                ? static_cast<const char *>(memchr(open + 1, ']', dot - open - 1))
                                : nullptr;
        // count + 2 makes room for the new entry and the NULL-name terminator written below.
        commands = static_cast<URL_COMMAND *>(
            xrealloc(commands, (count + 2) * sizeof(URL_COMMAND)));
        commands[count].name = xstrndup(name, static_cast<size_t>(name_end - name));
        commands[count].option =
            close != nullptr ? xstrndup(open + 1, static_cast<size_t>(close - open - 1)) : nullptr;
        count++;
        commands[count].name = nullptr;
        commands[count].option = nullptr;
        at = dot + 1;
    }
    // The commands are removed in place. The text only shrinks, so the move stays inside its
    // buffer.
    if (at != text)
        memmove(text, at, strlen(at) + 1);
    return commands;
}

const URL_COMMAND *
url_command_find(const URL_COMMAND *commands, const char *name)
{
    if (commands == nullptr || name == nullptr)
        return nullptr;
    for (const URL_COMMAND *c = commands; c->name != nullptr; c++) {
        // The names compare ignoring case, so "BYPASS" finds a command written "bypass".
        if (strcasecmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

bool
url_command_has(const CONNECTION_T *conn, const char *name)
{
    return url_command_find(conn->url_commands, name) != nullptr;
}

void
url_command_free(URL_COMMAND *commands)
{
    if (commands == nullptr)
        return;
    for (URL_COMMAND *c = commands; c->name != nullptr; c++) {
        // xfree() takes the address of each pointer.
        xfree(&c->name);
        xfree(&c->option);
    }
    xfree(&commands);
}

void
url_command_log(const URL_COMMAND *commands)
{
    if (commands == nullptr)
        return;
    for (const URL_COMMAND *c = commands; c->name != nullptr; c++) {
        if (c->option != nullptr)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", c->name, c->option);
        else
            putlog(LOG_URLCOMMAND, "command: %s", c->name);
    }
}

/*---------------------------------------------------------------- create ---*/
std::string
url_command_create(const URL_COMMAND *commands)
{
    // Example: bypass with option "a" followed by nocache gives "xx--bypass[a].xx--nocache.",
    // ready to stand before a host.
    std::string out;
    if (commands == nullptr)
        return out;
    for (const URL_COMMAND *c = commands; c->name != nullptr; c++) {
        out += URLCMD_PREFIX;
        // Host escaping writes "/", "?", "#", "@", "%" and "\" as "%xx", so a name or option
        // cannot end the host part.
        urlcmd_escape(&out, c->name, URLCMD_ESC_HOST);
        if (c->option != nullptr) {
            out += '[';
            urlcmd_escape(&out, c->option, URLCMD_ESC_HOST);
            out += ']';
        }
        out += '.';
    }
    return out;
}

std::string
url_command_add(const CONNECTION_T *conn, const char *target)
{
    const HEADER *req = conn->request;
    const char *scheme = req != nullptr && req->scheme != nullptr ? req->scheme : "http";
    const std::string prefix = url_command_create(conn->url_commands);
    std::string out = scheme;
    out += "://";
    out += prefix;
    if (target == nullptr)
        target = "";

    // An absolute target keeps everything after its "://" behind the command prefix. The scheme
    // written is the request's, not the target's.
    const char *sep = strstr(target, "://");
    if (sep != nullptr) {
        urlcmd_escape(&out, sep + 3, URLCMD_ESC_LINE);
        return out;
    }
    int port = 0;
    urlcmd_escape(&out, urlcmd_request_host(req, &port).c_str(), URLCMD_ESC_LINE);
    out += ':';
    out += std::to_string(port);
    // Example: with file "/a/b.html?q=1/2" and target "c.html", path_len stops at "?", the last
    // slash gives "/a/", and the result ends in "/a/c.html". A target starting with "/" is
    // appended as it is.
    if (target[0] != '/') {
        const char *file = req != nullptr && req->file != nullptr ? req->file : "/";
        /* The directory is the path up to its last "/", the query left out. */
        size_t path_len = strcspn(file, "?");
        const char *slash = static_cast<const char *>(memrchr(file, '/', path_len));
        std::string dir = slash != nullptr ? std::string(file, slash - file + 1) : "/";
        urlcmd_escape(&out, dir.c_str(), URLCMD_ESC_LINE);
    }
    urlcmd_escape(&out, target, URLCMD_ESC_LINE);
    return out;
}

/*--------------------------------------------------------------- extract ---*/
int
url_command_extract(CONNECTION_T *conn)
{
    // The previous request's commands are freed first, so a reused connection never keeps them.
    url_command_free(conn->url_commands);
    conn->url_commands = nullptr;
    HEADER *req = conn->request;
    if (req == nullptr)
        return 1;

    // A transparent request has no host in its URL, so the commands come from the Host line, or
    // else from the first path segment.
    if (req->type == HEADER_TYPE_TRANSPARENT && req->host == nullptr) {
        if (req->host_header != nullptr) {
            // The Host line is parsed in place and loses its command prefix.
            conn->url_commands = url_command_parse(req->host_header);
        } else if (req->file != nullptr && req->file[0] == '/') {
            const char *next = strchr(req->file + 1, '/');
            if (next != nullptr) {
                // Example: "/xx--bypass./page" gives segment "xx--bypass.", which is decoded with
                // "+" kept and then parsed; the file becomes "/page". The file is changed only
                // when commands were found.
                std::string segment(req->file + 1, next - req->file - 1);
                char *decoded = url_decode(segment.c_str(), segment.size(), false);
                conn->url_commands = url_command_parse(decoded);
                xfree(&decoded);
                if (conn->url_commands != nullptr)
                    memmove(req->file, next, strlen(next) + 1);
            }
        }
    } else if (req->host != nullptr) {
        // The URL's host is parsed in place. header_complete() is called only when commands were
        // removed and the request has both scheme and file.
        conn->url_commands = url_command_parse(req->host);
        if (conn->url_commands != nullptr && req->scheme != nullptr && req->file != nullptr)
            header_complete(req);
    }

    if (req->referer == nullptr)
        return 1;
    // The part after "://" is decoded. A Referer without "://" is decoded whole.
    const char *sep = strstr(req->referer, "://");
    /* a URL, not a form: its "+" is a "+" */
    char *rest = url_decode(sep != nullptr ? sep + 3 : req->referer, URLCMD_DECODE_MAX, false);
    URL_COMMAND *carried = url_command_parse(rest);
    // A Referer without commands is left untouched.
    if (carried == nullptr) {
        xfree(&rest);
        return 1;
    }
    // The Referer is rebuilt from the request's scheme and the decoded text without its prefix.
    // Writing "%" as "%25" makes a later decode give the same text back.
    std::string referer = req->scheme != nullptr ? req->scheme : "http";
    referer += "://";
    urlcmd_escape(&referer, rest, URLCMD_ESC_REST);
    xfree(&rest);
    header_text_set(&req->referer, referer.c_str());

    // Commands in the request itself win, and the carried ones are dropped.
    if (conn->url_commands != nullptr) {
        url_command_free(carried);
        return 1;
    }
    // Only a GET with a known host is redirected. Any other request takes the carried commands for
    // itself.
    if (req->method == nullptr || strcasecmp(req->method, "GET") != 0 ||
        (req->host == nullptr && req->host_header == nullptr)) {
        conn->url_commands = carried;
        return 1;
    }
    // The redirect path is the only one that returns 0; every other path returns 1.
    int rc = urlcmd_redirect(conn, carried);
    url_command_free(carried);
    return rc;
}

/* Sends the 302 that puts <commands> back into the URL of the request. */
static int
urlcmd_redirect(CONNECTION_T *conn, const URL_COMMAND *commands)
{
    const HEADER *req = conn->request;
    int port = 0;
    std::string host = urlcmd_request_host(req, &port);
    std::string location = req->scheme != nullptr ? req->scheme : "http";
    location += "://";
    location += url_command_create(commands);
    urlcmd_escape(&location, host.c_str(), URLCMD_ESC_LINE);
    location += ':';
    location += std::to_string(port);
    urlcmd_escape(&location, req->file != nullptr ? req->file : "/", URLCMD_ESC_LINE);
    putlog(LOG_URLCOMMAND, "redirect to %s", location.c_str());
    url_command_redirect_send(conn, location);
    return 0;
}

void
url_command_redirect_send(CONNECTION_T *conn, const std::string &location)
{
    const HEADER *req = conn->request;
    HEADER *resp = header_new();
    resp->type = HEADER_TYPE_RESPONSE;
    resp->version = HEADER_VERSION_11;
    resp->code = 302;
    // No body follows the 302, hence the length of 0.
    header_content_length_set(resp, 0);
    header_text_set(&resp->location, location.c_str());
    HEADER_WRITE ctx = {};
    // Keep-alive is asked for only when keepalive_client is exactly 1.
    ctx.client_keep_alive = conn->keepalive_client == 1 ? 1 : 0;
    ctx.is_client_transparent = req->type == HEADER_TYPE_TRANSPARENT;
    Filebuf out;
    // When building fails, nothing is sent and the client connection is not kept alive. The
    // response is freed either way.
    if (header_build(&out, resp, &ctx, HEADER_KIND_CLIENT) == 0)
        net_filebuf_send(&out, conn, RELAY_TO_CLIENT);
    else
        conn->keepalive_client = 0;
    http_header_free(resp);
}

/* The request's host (the Host line's name when the URL has none) and port
 * (the URL's, else the Host line's, else the scheme's). */
static std::string
urlcmd_request_host(const HEADER *req, int *port)
{
    *port = req != nullptr ? req->port : 0;
    std::string host;
    // The URL's host wins. The Host line's port replaces req->port only when the line has a ":".
    if (req != nullptr && req->host != nullptr) {
        host = req->host;
    } else if (req != nullptr && req->host_header != nullptr) {
        host = req->host_header;
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            *port = atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
    }
    if (*port <= 0)
        *port = protocol_port(req != nullptr ? req->scheme : nullptr);
    // protocol_port() gives 0 for NULL or an unknown scheme such as "https", so the port then
    // becomes 80.
    if (*port <= 0)
        *port = 80;
    return host;
}

static void
urlcmd_escape(std::string *out, const char *text, UrlcmdEscape kind)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        unsigned char c = *p;
        // Every kind writes blanks, control bytes and DEL as upper-case "%xx", so CR becomes
        // "%0D".
        bool is_escaped = c <= ' ' || c == 0x7f;
        if (kind == URLCMD_ESC_HOST)
            is_escaped = is_escaped || c > 0x7e || strchr("%/?#@\\", c) != nullptr;
        else if (kind == URLCMD_ESC_REST)
            is_escaped = is_escaped || c == '%';
        if (is_escaped) {
            *out += '%';
            *out += hex[c >> 4];
            *out += hex[c & 0xf];
        } else {
            *out += static_cast<char>(c);
        }
    }
}

/*---------------------------------------------------------------- bypass ---*/
unsigned
url_command_bypass_bit(char letter)
{
    // OR-ing in 0x20 makes 'A' and 'a' give the same bit. Unknown letters give 0 and change
    // nothing.
    switch (letter | 0x20) {
    case 'a': return CONN_BYPASS_ANTIVIRUS;
    case 'c': return CONN_BYPASS_COOKIEFILTER;
    case 'd': return CONN_BYPASS_DNSBL;
    case 'e': return CONN_BYPASS_UNUSED;
    case 'f': return CONN_BYPASS_URLFILTER;
    case 'h': return CONN_BYPASS_HEADERFILTER;
    case 'i': return CONN_BYPASS_ICAP;
    case 'k': return CONN_BYPASS_KEYWORD;
    case 'm': return CONN_BYPASS_MIMEFILTER;
    case 'p': return CONN_BYPASS_FORWARD;
    case 'r': return CONN_BYPASS_REDIRECT;
    case 'w': return CONN_BYPASS_REWRITE;
    default: return 0;
    }
}

void
bypass_check(CONNECTION_T *conn)
{
    // Only connections whose access includes CONN_ACCESS_BYPASS may use the bypass command; for
    // others it is ignored.
    if ((conn->access & CONN_ACCESS_BYPASS) == 0)
        return;
    const URL_COMMAND *c = url_command_find(conn->url_commands, "bypass");
    if (c == nullptr)
        return;
    if (c->option == nullptr) {
        // "bypass" without an option sets every bit.
        conn->bypass = ~0u;
        return;
    }
    // Letters add bits until a "-" switches to clearing them. Example: "af-c" adds the antivirus
    // and URL-filter bits, then clears the cookie-filter bit. Bits not named keep their earlier
    // value.
    bool is_adding = true;
    for (const char *p = c->option; *p != '\0'; p++) {
        if (*p == '+' || *p == '-') {
            is_adding = *p == '+';
            continue;
        }
        unsigned bit = url_command_bypass_bit(*p);
        if (is_adding)
            conn->bypass |= bit;
        else
            conn->bypass &= ~bit;
    }
}

/*----------------------------------------------------------------- pages ---*/
void
url_command_exchange_pages_set(url_command_page_fn cache_page, url_command_page_fn proxytest_page)
{
    urlcmd_cache_page = cache_page;
    urlcmd_proxytest_page = proxytest_page;
}

int
url_command_request_page(CONNECTION_T *conn, int stage)
{
    if (conn->url_commands == nullptr)
        return 0;
    Filebuf page;
    // Each stage answers only its own command: limits at URLCMD_AT_LIMITS, proxytest at
    // URLCMD_AT_EXCHANGE, the rest at any other stage.
    if (stage == URLCMD_AT_LIMITS) {
        if (!url_command_has(conn, "limits"))
            return 0;
        limits_show(conn, &page);
        urlcmd_page_send(conn, &page);
        return 1;
    }
    if (stage == URLCMD_AT_EXCHANGE) {
        // Without an installed proxytest page, nothing is sent and 0 is returned.
        if (!url_command_has(conn, "proxytest") || urlcmd_proxytest_page == nullptr)
            return 0;
        urlcmd_proxytest_page(conn, &page);
        urlcmd_page_send(conn, &page);
        conn->keepalive_server = 0;
        return 1;
    }

    // The order sets precedence: template, then profiles, cache and filter. offline only sets a
    // flag and lets later commands run.
    const URL_COMMAND *tmpl = url_command_find(conn->url_commands, "template");
    if (tmpl != nullptr) {
        // A missing or empty option asks for "unknown". If another named template is not sent,
        // "unknown" is tried once.
        const char *name = tmpl->option != nullptr && tmpl->option[0] != '\0' ? tmpl->option
                                                                              : "unknown";
        int sent = 0;
        if (template_section != nullptr) {
            sent = template_section->send(name, conn, 200, TEMPLATE_FL_ASKED);
            if (sent == 0 && strcmp(name, "unknown") != 0)
                sent = template_section->send("unknown", conn, 200, TEMPLATE_FL_ASKED);
        }
        // When no template was sent, keep-alive is dropped, yet 1 is still returned and status 200
        // is logged.
        if (sent == 0)
            conn->keepalive_client = 0;
        conn->log.status = 200;
        conn->log.peer_host = TEMPLATE_PEER_HOST;
        conn->log.filter_name = "url-command";
        conn->log.reason = "template";
        return 1;
    }
    if (url_command_has(conn, "profiles")) {
        show_profiles(conn, &page);
        urlcmd_page_send(conn, &page);
        return 1;
    }
    if (url_command_has(conn, "offline"))
        conn->flags |= CONN_FL_OFFLINE;
    if (url_command_has(conn, "cache") && urlcmd_cache_page != nullptr) {
        urlcmd_cache_page(conn, &page);
        urlcmd_page_send(conn, &page);
        return 1;
    }
    // check_show() sends its own answer, so only the peer host is set here.
    if (url_command_has(conn, "filter") && filter_section != nullptr) {
        filter_section->check_show(conn);
        conn->log.peer_host = TEMPLATE_PEER_HOST;
        return 1;
    }
    return 0;
}

int
url_command_response_page(CONNECTION_T *conn, int stage)
{
    if (conn->url_commands == nullptr)
        return 0;
    Filebuf page;
    // The header stage checks variables, then mimeprofiles, then cookies. The body stage checks
    // mime, then headers. Any other stage, or none of these commands, returns 0.
    if (stage == URLCMD_AT_HEADER) {
        if (url_command_has(conn, "variables"))
            show_variables(conn, &page);
        else if (url_command_has(conn, "mimeprofiles"))
            show_profiles(conn, &page);
        else if (url_command_has(conn, "cookies"))
            interface_cookies_show(conn, &page);
        else
            return 0;
    } else if (stage == URLCMD_AT_BODY) {
        if (url_command_has(conn, "mime") && mime_section != nullptr)
            mime_section->show_page(conn, &page);
        else if (url_command_has(conn, "headers"))
            show_headers(conn, &page);
        else
            return 0;
    } else {
        return 0;
    }
    urlcmd_page_send(conn, &page);
    /* The body the server has started on is not read: the connection goes. */
    conn->keepalive_server = 0;
    return 1;
}

/* Sends a page of a command with the interface's response; the record is
 * the proxy's own. */
static void
urlcmd_page_send(CONNECTION_T *conn, Filebuf *page)
{
    interface_send_response(conn, page);
    conn->log.peer_host = TEMPLATE_PEER_HOST;
}
