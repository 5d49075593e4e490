/*
 * interface.cpp - the web interface's page toolkit: recognising its
 * requests, form parameters, the Referer check, anti-forgery tokens, the
 * interface's cookies, sending a page, and the tables and dialogs pages draw.
 *
 * DESIGN: everything runs on the connection thread that owns the request. A
 * page is built whole into a Filebuf and sent as one response that no cache
 * may keep. Two secrets bind a browser to its pages: the "login" cookie (a
 * random token in the login table, when the access rule names interface
 * credentials) and the "session" cookie (a random value the proxy tags under
 * its own key, set for every browser). The anti-forgery token of a page is a
 * keyed digest of the login token when there is a login, else of the session
 * value; while a page is built its response header sits in conn->response,
 * so a cookie issued by this very response already counts. The dispatcher is
 * installed once at start-up, before any connection thread runs, and read
 * without a lock afterwards.
 */
#include "interface.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "accesslog.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_build.h"
#include "header_host.h"
#include "interface_session.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "relay.h"
#include "socket.h"
#include "template.h"
#include "url.h"

/* One cookie of a Cookie line. */
struct InterfaceCookie {
    // The pair from its name on, as sent, so a Cookie line can be rebuilt with the other cookies
    // unchanged.
    std::string pair; /* as sent */
    std::string name;
    // Everything after the first "=", which may itself contain "=".
    std::string value; /* "" when it has no "=" */
};

/* Answers the interface's requests; installed at start-up. */
static interface_dispatch_fn interface_dispatcher = nullptr;

static int interface_host_line(const char *line, std::string *host, int *port);
static std::string interface_cookie_issued(const HEADER *response, const char *name);
static std::vector<InterfaceCookie> interface_cookie_split(const std::string &line);
static bool interface_referer_names(const char *referer, const char *scheme, const char *host);
static std::string interface_browser_value(const CONNECTION_T *conn);
static bool interface_cookie_ours(const std::string &name, const std::string &value);
static std::string interface_decode(const std::string &text);

/*---------------------------------------------------------------- CGIMap ---*/
CGIMap::CGIMap(const char *args)
{
    parse(args);
}

// Splits at "&", then each pair at its last "=", and URL-decodes both halves; a pair without "="
// is skipped and a repeated name keeps its last value. "a=1&password=x" logs "a=1&password=*".
void
CGIMap::parse(const char *args)
{
    if (args == nullptr)
        return;
    std::string text = args;
    std::string shown; /* the arguments for the log, secrets masked */
    size_t start = 0;
    // "<=" lets the text after the last "&" be read; a trailing "&" yields an empty pair, which
    // has no "=" and is skipped.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        start = end + 1;
        size_t eq = pair.rfind('=');
        if (eq == std::string::npos)
            continue;
        std::string name = interface_decode(pair.substr(0, eq));
        std::string value = interface_decode(pair.substr(eq + 1));
        // The mask is chosen on the decoded name, but the log shows the pair's raw, undecoded
        // text.
        bool is_secret = name.find("password") != std::string::npos ||
                         name == INTERFACE_TOKEN_PARAM || name == "scode" || name == "scode1";
        if (!shown.empty())
            shown += "&";
        shown += pair.substr(0, eq) + "=" + (is_secret ? "*" : pair.substr(eq + 1));
        values[name] = value;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "cgi arguments: %s", shown.c_str());
}

// A missing name yields a reference to one static empty string, so the result stays valid; use
// has() to tell a missing name from an empty value.
const std::string &
CGIMap::operator[](const std::string &name) const
{
    static const std::string empty;
    auto found = values.find(name);
    return found != values.end() ? found->second : empty;
}

bool
CGIMap::has(const std::string &name) const
{
    return values.count(name) != 0;
}

void
CGIMap::set(const std::string &name, const std::string &value)
{
    values[name] = value;
}

/*-------------------------------------------------------------- requests ---*/
bool
interface_request(CONNECTION_T *conn)
{
    if (!connection_is_interface_request(conn))
        return false;
    HEADER *req = conn->request;
    // Proxied requests and those in path form are left as they are; only a transparent request
    // sent to the interface by its Host line is rewritten.
    if (req->type != HEADER_TYPE_TRANSPARENT || interface_path_form(req))
        return true;
    /* Named by the Host line: from now on it is asked of the interface host
     * like a proxied request, and recorded so. */
    std::string host;
    int port = -1;
    // A Host line that does not parse leaves the request unchanged, yet it still counts as an
    // interface request.
    if (req->host_header != nullptr && interface_host_line(req->host_header, &host, &port) == 0) {
        header_text_set(&req->host, host.c_str());
        // With no port on the Host line the request is taken as asked on port 80.
        req->port = port > 0 ? port : 80;
        header_complete(req);
        // The log keeps its earlier URL unless header_complete() left one on the request.
        if (req->url != nullptr)
            conn->log.url = req->url;
    }
    return true;
}

void
interface_dispatcher_set(interface_dispatch_fn fn)
{
    // Called once before connection threads start; interface_handle_request() reads the pointer
    // without a lock.
    interface_dispatcher = fn;
}

void
interface_handle_request(CONNECTION_T *conn)
{
    if (interface_dispatcher != nullptr) {
        interface_dispatcher(conn);
        return;
    }
    putlog(LOG_ERROR, "[IP:%s] web interface: no dispatcher to answer the request",
           interface_ip(conn));
    // Without a dispatcher nothing is sent, and dropping keep-alive keeps the connection from
    // waiting for another request.
    conn->keepalive_client = 0;
}

int
interface_check_referer(CONNECTION_T *conn)
{
    const char *referer = conn->request != nullptr ? conn->request->referer : nullptr;
    if (referer == nullptr) {
        putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request without referer",
               interface_ip(conn));
        return 0;
    }
    // Only an "http" referer naming the interface host or the configured proxy host passes; a
    // missing referer is refused and logged.
    if (interface_referer_from(conn, "http", INTERFACE_HOST))
        return 1;
    std::string host = general_proxy_host();
    if (!host.empty() && interface_referer_from(conn, "http", host.c_str()))
        return 1;
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request from invalid referer (%s)",
           interface_ip(conn), referer);
    return 0;
}

bool
interface_referer_from(const CONNECTION_T *conn, const char *scheme, const char *host)
{
    const char *referer = conn->request != nullptr ? conn->request->referer : nullptr;
    return referer != nullptr && interface_referer_names(referer, scheme, host);
}

bool
interface_path_form(const HEADER *req)
{
    if (req == nullptr || req->type != HEADER_TYPE_TRANSPARENT || req->file == nullptr ||
        req->file[0] != '/')
        return false;
    // The file must be "/" followed by INTERFACE_HOST, compared ignoring case, and then end or go
    // on with "/" or "?", so a longer name that begins with the host is refused.
    const size_t len = strlen(INTERFACE_HOST);
    if (strncasecmp(req->file + 1, INTERFACE_HOST, len) != 0)
        return false;
    char after = req->file[1 + len];
    return after == '\0' || after == '/' || after == '?';
}

bool
interface_host_trusted(const CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    // Only path-form requests are checked here; every other request counts as trusted.
    if (!interface_path_form(req))
        return true;
    // A missing Host line is accepted only from a client that did not speak HTTP/1.1.
    if (req->host_header == nullptr)
        return req->version != HEADER_VERSION_11;
    std::string host;
    int port = -1;
    if (header_host_parse(req->host_header, &host, &port) != 0)
        return false;
    /* An IPv6 address is written in brackets on the Host line only. */
    std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2)
                                                              : host;
    const std::string own_name = general_proxy_host();
    // Names are compared in the form the Host line wrote them; only the connection's interface
    // address is compared without brackets, so "[::1]" matches an interface of "::1".
    return strcasecmp(host.c_str(), INTERFACE_HOST) == 0 || host == "localhost" ||
           (!own_name.empty() && strcasecmp(host.c_str(), own_name.c_str()) == 0) ||
           (!conn->interface.empty() && strcasecmp(bare.c_str(), conn->interface.c_str()) == 0);
}

/*------------------------------------------------------------- responses ---*/
HEADER *
interface_response_new(int code)
{
    // The caller owns the header and frees it with http_header_free().
    HEADER *response = header_new();
    response->type = HEADER_TYPE_RESPONSE;
    response->version = HEADER_VERSION_11;
    response->code = code;
    header_text_set(&response->content_type, "text/html");
    header_text_set(&response->cache_control, "no-cache");
    response->headers.push_back(HTTP_HEADER{1, "Date", interface_http_date(time(nullptr))});
    response->headers.push_back(HTTP_HEADER{1, "X-Frame-Options", "DENY"});
    response->headers.push_back(HTTP_HEADER{1, "X-Content-Type-Options", "nosniff"});
    response->headers.push_back(HTTP_HEADER{1, "Referrer-Policy", "same-origin"});
    return response;
}

int
interface_send(CONNECTION_T *conn, HEADER *response, const Filebuf *body)
{
    Socket *client = conn->client;
    // Writes nothing and returns 0 when the client socket is gone, closed, or already marked as
    // left.
    if (client == nullptr || client->fd < 0 || client->closed ||
        (conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return 0;
    // Any keep-alive value other than 1 is settled as 0, so the response closes the connection
    // unless the client is known to keep it.
    if (conn->keepalive_client != 1)
        conn->keepalive_client = 0;
    // Content-Length is always the body's size, also for HEAD, where only the header is written.
    header_content_length_set(response, static_cast<int64_t>(body->size));
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = conn->keepalive_client;
    ctx.is_client_transparent =
        conn->request != nullptr && conn->request->type == HEADER_TYPE_TRANSPARENT;
    Filebuf out;
    if (header_build(&out, response, &ctx, HEADER_KIND_CLIENT) < 0) {
        conn->keepalive_client = 0;
        return 0;
    }
    if ((conn->flags & CONN_FL_HEAD) == 0 && body->size > 0)
        out.Add(body->data, body->size);
    // The bytes written are measured as the change in the socket's counter, so the log records
    // what reached the client.
    const uint64_t before = client->bytes_out;
    net_filebuf_send(&out, conn, RELAY_TO_CLIENT); /* at most the client's time-out per stall */
    const uint64_t written = client->bytes_out - before;
    LogEntry &log = conn->log;
    log.status = response->code;
    log.size = written;
    log.content_type = response->content_type != nullptr ? response->content_type : "-";
    log.set_peercode(ACCESSLOG_PEER_DIRECT);
    log.peer_host = TEMPLATE_PEER_HOST;
    // A short write marks the client as gone and ends keep-alive; the log line still records the
    // bytes that did go out.
    if (written != out.size) {
        conn->flags |= CONN_FL_CLIENT_GONE;
        conn->keepalive_client = 0;
        return 0;
    }
    return 1;
}

void
interface_send_response(CONNECTION_T *conn, Filebuf *page)
{
    // Sends a plain 200 page; the result of the send is not passed on, and the header is freed
    // either way.
    HEADER *response = interface_response_new(200);
    interface_send(conn, response, page);
    http_header_free(response);
}

void
interface_template_add(CONNECTION_T *conn, Filebuf *page, const char *name)
{
    // Falls back to the built-in copy when no template section is set; a name with neither adds
    // nothing.
    if (template_section != nullptr) {
        template_section->insert(conn, page, name);
        return;
    }
    const TemplateBuiltin *builtin = template_builtin_find(name);
    if (builtin != nullptr)
        page->Add(builtin->content.data(), builtin->content.size());
}

void
interface_head_start(Filebuf *page)
{
    static const char head[] =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
        "<html><head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n";
    // sizeof counts the array's terminating zero, which the page must not contain.
    page->Add(head, sizeof(head) - 1);
}

void
interface_stylesheet(CONNECTION_T *conn, Filebuf *page)
{
    interface_template_add(conn, page, "interface.css");
}

std::string
interface_http_date(time_t when)
{
    struct tm tm_gmt;
    char text[64];
    // gmtime_r writes to the caller's struct, so connection threads can call this at the same
    // time.
    gmtime_r(&when, &tm_gmt);
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &tm_gmt);
    return text;
}

/*--------------------------------------------------------------- cookies ---*/
void
interface_cookie_set(HEADER *response, const char *name, const std::string &value, bool is_login)
{
    const std::string prefix = std::string(name) + "=";
    // Drops an earlier Set-Cookie for the same name in this response, so only the last value set
    // goes out and interface_cookie_issued() finds it.
    response->headers.remove_if([&prefix](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "Set-Cookie") == 0 &&
               line.value.compare(0, prefix.size(), prefix) == 0;
    });
    std::string cookie = prefix + value + "; path=/";
    // Only the login cookie gets an expiry and Max-Age; every other cookie set here lasts for the
    // browser session.
    if (is_login) {
        /* The expiry is written as the cookie filter writes one. */
        time_t expiry = time(nullptr) + INTERFACE_LOGIN_SECS;
        struct tm expiry_gmt;
        gmtime_r(&expiry, &expiry_gmt);
        cookie += "; expires=" + cookie_expires_text(expiry_gmt) +
                  "; Max-Age=" + std::to_string(static_cast<long>(INTERFACE_LOGIN_SECS));
    }
    cookie += "; HttpOnly; SameSite=Strict";
    response->headers.push_back(HTTP_HEADER{1, "Set-Cookie", cookie});
}

std::string
interface_cookie_get(const HEADER *req, const char *name)
{
    if (req == nullptr)
        return "";
    // Returns the value of the first cookie with that name across all Cookie lines; "" when absent
    // or set without "=".
    for (const HTTP_HEADER &line : req->headers) {
        if (strcasecmp(line.name.c_str(), "Cookie") != 0)
            continue;
        for (const InterfaceCookie &cookie : interface_cookie_split(line.value))
            if (cookie.name == name)
                return cookie.value;
    }
    return "";
}

void
interface_cookies_strip(CONNECTION_T *conn)
{
    HEADER *req = conn != nullptr ? conn->request : nullptr;
    if (req == nullptr)
        return;
    for (HTTP_HEADER &line : req->headers) {
        // Lines already marked not to be sent are skipped.
        if (line.pass == 0 || strcasecmp(line.name.c_str(), "Cookie") != 0)
            continue;
        std::string kept;
        bool is_changed = false;
        for (const InterfaceCookie &cookie : interface_cookie_split(line.value)) {
            if (interface_cookie_ours(cookie.name, cookie.value)) {
                // Keeps the first browser-session value taken out, so interface_browser_value()
                // still finds it after the Cookie line loses it.
                if (cookie.name == INTERFACE_BROWSER_COOKIE && conn->interface_browser.empty())
                    conn->interface_browser = cookie.value;
                is_changed = true;
                continue;
            }
            kept += (kept.empty() ? "" : "; ") + cookie.pair;
        }
        if (!is_changed)
            continue;
        putlog(LOG_DEBUG | LOG_SECURITY,
               "[IP:%s] the web interface's cookies are not sent on to %s", interface_ip(conn),
               req->host != nullptr ? req->host : "-");
        line.value = kept;
        // A line left with no cookies is not sent on at all.
        if (kept.empty())
            line.pass = 0;
    }
}

std::string
interface_cookies_masked(const std::string &value)
{
    std::string shown;
    for (const InterfaceCookie &cookie : interface_cookie_split(value)) {
        // Masks by name alone, whether or not the value would be recognised as the interface's.
        const bool is_ours =
            cookie.name == INTERFACE_LOGIN_COOKIE || cookie.name == INTERFACE_BROWSER_COOKIE;
        shown += (shown.empty() ? "" : "; ") + (is_ours ? cookie.name + "=*" : cookie.pair);
    }
    return shown;
}

/*--------------------------------------------------------- anti-forgery ---*/
void
interface_browser_session_issue(const CONNECTION_T *conn, HEADER *response)
{
    // A new browser-session cookie is issued only when the request carries no valid one.
    if (!interface_browser_value(conn).empty())
        return;
    std::string browser = interface_tagged_new(INTERFACE_BROWSER_COOKIE);
    // An empty result from interface_tagged_new() means no cookie is set on the response.
    if (!browser.empty())
        interface_cookie_set(response, INTERFACE_BROWSER_COOKIE, browser, false);
}

std::string
interface_form_token(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return "";
    const HEADER *response = conn->response;
    // Precedence: a login cookie this response sets, then a known login token from the request,
    // then a browser cookie this response sets, then the request's valid browser value.
    std::string base = interface_cookie_issued(response, INTERFACE_LOGIN_COOKIE);
    // The request's login token counts only when the connection carries interface credentials and
    // the token is in the session table.
    if (base.empty() && !conn->interface_username.empty() && !conn->interface_password.empty()) {
        std::string login = interface_cookie_get(conn->request, INTERFACE_LOGIN_COOKIE);
        if (!login.empty() && interface_sessions().Known(login))
            base = login;
    }
    if (base.empty())
        base = interface_cookie_issued(response, INTERFACE_BROWSER_COOKIE);
    if (base.empty())
        base = interface_browser_value(conn);
    if (base.empty())
        return "";
    return interface_keyed_digest("form", base, INTERFACE_FORM_TOKEN_HEX);
}

bool
interface_form_token_valid(CONNECTION_T *conn, const CGIMap &form)
{
    // A form without the token parameter is compared as "".
    return interface_secret_equal(interface_form_token(conn), form[INTERFACE_TOKEN_PARAM]);
}

/*--------------------------------------------------------------- drawing ---*/
void
interface_table(Filebuf *page, const char *heading, const std::vector<const char *> &heads,
                const std::vector<InterfaceRow> &rows)
{
    // Only the heading is escaped here; column heads and cells are placed as given, so callers
    // escape them.
    page->Addf("<table class=\"list\" align=\"center\">\n"
               "<tr class=\"listhead1\"><td colspan=\"%d\" align=\"center\">%s</td></tr>\n"
               "<tr class=\"listhead\">",
               static_cast<int>(heads.size()), interface_escape(heading).c_str());
    for (const char *head : heads)
        page->Addf("<td>%s</td>", head);
    page->Addf("</tr>\n");
    // Rows alternate from "listeven" on the first row.
    bool is_even = true;
    for (const InterfaceRow &row : rows) {
        page->Addf("<tr class=\"%s\">", is_even ? "listeven" : "listodd");
        for (const std::string &cell : row) {
            page->Addf("<td>");
            page->Add(cell.data(), cell.size());
            page->Addf("</td>");
        }
        page->Addf("</tr>\n");
        is_even = !is_even;
    }
    page->Addf("</table>\n");
}

void
interface_dialog_start(Filebuf *page, const char *heading)
{
    page->Addf("<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td align=\"center\">%s</td></tr>\n",
               heading);
}

void
interface_note(Filebuf *page, const char *heading, const char *text)
{
    interface_dialog_start(page, heading);
    // Closes the table that interface_dialog_start() opened, so a note is one whole dialog.
    page->Addf("<tr><td>%s</td></tr>\n</table>\n", text);
}

/*----------------------------------------------------------------- values ---*/
int
xatoi(const char *s)
{
    // -1 for null or empty text; otherwise atoi, so "abc" gives 0 and "12x" gives 12.
    if (s == nullptr || s[0] == '\0')
        return -1;
    return atoi(s);
}

const char *
interface_ip(const CONNECTION_T *conn)
{
    return conn != nullptr ? conn->ip_or("-") : "-";
}

std::string
interface_escape(const std::string &text)
{
    // Single quotes become "&#39;" after string_to_html(), so the text can go inside an attribute
    // quoted either way; a null result reads as empty.
    char *escaped = string_to_html(text.c_str(), 0);
    std::string out;
    for (const char *p = escaped != nullptr ? escaped : ""; *p != '\0'; p++) {
        if (*p == '\'')
            out += "&#39;";
        else
            out.push_back(*p);
    }
    xfree(&escaped);
    return out;
}

/*---------------------------------------------------------------- helpers ---*/
/* A Host line: the host in lower case and the port (-1 when none is given).
 * Returns 0, or -1 for a line that is not "host[:port]". */
static int
interface_host_line(const char *line, std::string *host, int *port)
{
    // "Example.com:8080" gives "example.com" and 8080; "host:" gives port -1; ":80" and "host:0"
    // return -1.
    const char *colon = strchr(line, ':');
    size_t len = colon != nullptr ? static_cast<size_t>(colon - line) : strlen(line);
    if (len == 0)
        return -1;
    host->assign(line, len);
    for (char &c : *host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    *port = -1;
    if (colon != nullptr && colon[1] != '\0') {
        char *end = nullptr;
        long value = strtol(colon + 1, &end, 10);
        // The whole port must be digits forming a number from 1 to 65535; trailing text is
        // refused.
        if (*end != '\0' || value < 1 || value > 65535)
            return -1;
        *port = static_cast<int>(value);
    }
    return 0;
}

/* The value of cookie <name> that <response> is setting, or "". */
static std::string
interface_cookie_issued(const HEADER *response, const char *name)
{
    // Takes the first Set-Cookie for <name> and its value up to the first ";".
    if (response == nullptr)
        return "";
    const std::string prefix = std::string(name) + "=";
    for (const HTTP_HEADER &line : response->headers) {
        if (strcasecmp(line.name.c_str(), "Set-Cookie") != 0 ||
            line.value.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string value = line.value.substr(prefix.size());
        return value.substr(0, value.find(';'));
    }
    return "";
}

/* The cookies of a Cookie line, in order, without the blanks before each. */
static std::vector<InterfaceCookie>
interface_cookie_split(const std::string &line)
{
    std::vector<InterfaceCookie> cookies;
    size_t start = 0;
    // "a=1; b; c=2" gives "a"="1", "b"="" and "c"="2"; a piece of blanks only is skipped.
    while (start < line.size()) {
        size_t end = line.find(';', start);
        if (end == std::string::npos)
            end = line.size();
        std::string pair = line.substr(start, end - start);
        start = end + 1;
        // Strips leading blanks only; blanks before ";" stay in the pair.
        size_t first = pair.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        pair.erase(0, first);
        size_t eq = pair.find('=');
        cookies.push_back(InterfaceCookie{pair, pair.substr(0, eq),
                                          eq != std::string::npos ? pair.substr(eq + 1) : ""});
    }
    return cookies;
}

/* Whether <referer> begins, ignoring case, with <scheme>, "://" and <host>
 * followed by ":" or "/". */
static bool
interface_referer_names(const char *referer, const char *scheme, const char *host)
{
    const size_t scheme_len = strlen(scheme);
    const size_t host_len = strlen(host);
    if (strncasecmp(referer, scheme, scheme_len) != 0 ||
        strncmp(referer + scheme_len, "://", 3) != 0 ||
        strncasecmp(referer + scheme_len + 3, host, host_len) != 0)
        return false;
    char after = referer[scheme_len + 3 + host_len];
    return after == ':' || after == '/';
}

/* The valid browser-session value <conn>'s request carries: in its Cookie
 * lines, or taken out of them before the request went on; "" when none. */
static std::string
interface_browser_value(const CONNECTION_T *conn)
{
    // Looks in the Cookie lines first, then in the value interface_cookies_strip() saved; either
    // is returned only when its tag checks out.
    std::string browser = interface_cookie_get(conn->request, INTERFACE_BROWSER_COOKIE);
    if (browser.empty())
        browser = conn->interface_browser;
    return interface_tagged_valid(INTERFACE_BROWSER_COOKIE, browser) ? browser : "";
}

/* Whether the cookie <name>=<value> is one the interface set: a login token
 * or a browser-session value, recognised by its tag under the process key. */
static bool
interface_cookie_ours(const std::string &name, const std::string &value)
{
    // A login cookie counts as the interface's when its tag checks out or when the session table
    // knows it.
    if (name == INTERFACE_LOGIN_COOKIE)
        return interface_tagged_valid(INTERFACE_LOGIN_COOKIE, value) ||
               interface_sessions().Known(value);
    if (name == INTERFACE_BROWSER_COOKIE)
        return interface_tagged_valid(INTERFACE_BROWSER_COOKIE, value);
    return false;
}

static std::string
interface_decode(const std::string &text)
{
    // The result is copied into a std::string, and the buffer url_decode() allocated is then
    // freed.
    char *decoded = url_decode(text.c_str(), text.size());
    std::string out = decoded != nullptr ? decoded : "";
    xfree(&decoded);
    return out;
}
