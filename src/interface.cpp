/*
 * interface.cpp - the web interface: recognising its requests, form
 * parameters, the Referer check, logins and anti-forgery tokens, the page
 * frame with its menu, and the page table.
 *
 * DESIGN: everything runs on the connection thread that owns the request. A
 * page is built whole into a Filebuf and sent as one response that no cache
 * may keep. Two secrets bind a browser to its pages: the "login" cookie (a
 * random token in the login table, when the access rule names interface
 * credentials) and the "session" cookie (a random value the proxy tags under
 * its own key, set for every browser). The anti-forgery token of a page is a
 * keyed digest of the login token when there is a login, else of the session
 * value; while a page is built its response header sits in conn->response,
 * so a cookie issued by this very response already counts.
 */
#include "interface.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "access.h"
#include "accesslog.h"
#include "config_editor.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_build.h"
#include "header_host.h"
#include "interface_ldap.h"
#include "interface_session.h"
#include "interface_status.h"
#include "log.h"
#include "mem.h"
#include "metrics.h"
#include "misc.h"
#include "profiles.h"
#include "relay.h"
#include "socket.h"
#include "stats.h"
#include "template.h"
#include "url.h"

static const char INTERFACE_LOGIN_COOKIE[] = "login";
static const char INTERFACE_BROWSER_COOKIE[] = "session";

/* One cookie of a Cookie line. */
struct InterfaceCookie {
    std::string pair; /* as sent */
    std::string name;
    std::string value; /* "" when it has no "=" */
};

/* One entry of the page table. */
struct InterfacePage {
    const char *path;  /* compared ignoring case */
    const char *label; /* its link in the menu */
    interface_page_fn fn;
};

static const InterfacePage interface_pages[] = {
    {"/connections", "Active connections", interface_page_connections},
    {"/dnscache", "DNS cache", interface_page_dnscache},
    {"/headers", "Show headers", interface_page_headers},
    {"/config", "Config", interface_page_config},
    {"/save", "Save settings", interface_page_save},
    {"/load", "Load settings", interface_page_load},
    {"/log", "View log entries", interface_page_log},
    {"/cache", "View cache entries", interface_page_cache},
    {"/pool", "Connection pool", interface_page_pool},
    {"/prefetch", "Prefetch queue", interface_page_prefetch},
    {"/stats", "Statistics", interface_page_stats},
    {"/urlbl", "URL blacklist", interface_page_urlbl},
    {"/ldap", "Show LDAP Profiles", interface_page_ldap},
    {"/password", "Encrypt Password", interface_page_password},
    {"/cprofile", "Test cProfiles", interface_page_cprofile},
    {"/profiles", "Show profiles", interface_page_profiles},
    {"/urlfilter", "Test URL filter", interface_page_urlfilter},
};

/* The user statistics of the admitting access rule: shown without a login. */
static const interface_page_fn interface_page_userstats_fn = interface_page_userstats;

/* The menu, one row per group; each name is a page path without its "/". */
static const char *const interface_menu[][4] = {
    {"connections", "stats", "dnscache", "headers"},
    {"cache", "pool", "prefetch", "urlbl"},
    {"config", "log", "save", "load"},
    {"ldap", "password", "cprofile", nullptr},
    {"profiles", "urlfilter", nullptr, nullptr},
};

static bool interface_path_form(const HEADER *req);
static int interface_host_line(const char *line, std::string *host, int *port);
static void interface_template_answer(CONNECTION_T *conn, const char *name, int status,
                                      unsigned flags);
static void interface_redirect(CONNECTION_T *conn);
static void interface_ldapcache(CONNECTION_T *conn);
static void interface_metrics(CONNECTION_T *conn);
static void interface_html_page(CONNECTION_T *conn, const std::string &path, bool is_userstats);
static int interface_login(CONNECTION_T *conn, CGIMap &form, HEADER *response, Filebuf *page);
static void interface_frame_start(CONNECTION_T *conn, Filebuf *page);
static void interface_menu_add(Filebuf *page);
static void interface_pages_run(Filebuf *page, CGIMap &form, CONNECTION_T *conn,
                                const std::string &path, bool is_prefix);
static void interface_template_add(CONNECTION_T *conn, Filebuf *page, const char *name);
static int interface_send(CONNECTION_T *conn, HEADER *response, const Filebuf *body);
static HEADER *interface_response_new(int code);
static void interface_cookie_set(HEADER *response, const char *name, const std::string &value,
                                 bool is_login);
static std::string interface_cookie_issued(const HEADER *response, const char *name);
static std::string interface_cookie_get(const HEADER *req, const char *name);
static std::vector<InterfaceCookie> interface_cookie_split(const std::string &line);
static bool interface_referer_names(const char *referer, const char *host);
static bool interface_cookie_ours(const std::string &name, const std::string &value);
static std::string interface_decode(const std::string &text);
static std::string interface_http_date(time_t when);

/*---------------------------------------------------------------- CGIMap ---*/
CGIMap::CGIMap(const char *args)
{
    parse(args);
}

void
CGIMap::parse(const char *args)
{
    if (args == nullptr)
        return;
    std::string text = args;
    std::string shown; /* the arguments for the log, secrets masked */
    size_t start = 0;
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
        bool is_secret = name.find("password") != std::string::npos ||
                         name == INTERFACE_TOKEN_PARAM || name == "scode" || name == "scode1";
        if (!shown.empty())
            shown += "&";
        shown += pair.substr(0, eq) + "=" + (is_secret ? "*" : pair.substr(eq + 1));
        values[name] = value;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "cgi arguments: %s", shown.c_str());
}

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
    if (req->type != HEADER_TYPE_TRANSPARENT || interface_path_form(req))
        return true;
    /* Named by the Host line: from now on it is asked of the interface host
     * like a proxied request, and recorded so. */
    std::string host;
    int port = -1;
    if (req->host_header != nullptr && interface_host_line(req->host_header, &host, &port) == 0) {
        header_text_set(&req->host, host.c_str());
        req->port = port > 0 ? port : 80;
        header_complete(req);
        if (req->url != nullptr)
            conn->log.url = req->url;
    }
    return true;
}

void
interface_handle_request(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    const bool is_path_form = interface_path_form(req);
    std::string path = req->file != nullptr ? req->file : "/";
    if (is_path_form)
        path.erase(0, 1 + strlen(INTERFACE_HOST));

    if (strncasecmp(path.c_str(), "/template", 9) == 0) {
        std::string name = path.size() > 10 ? path.substr(10) : "";
        name = name.substr(0, name.find('?'));
        interface_template_answer(conn, name.c_str(), 200, TEMPLATE_FL_ASKED);
        return;
    }

    LogEntry &log = conn->log;
    log.set_cachecode(ACCESSLOG_CACHE_TCP_MISS);
    log.set_peercode(ACCESSLOG_PEER_DIRECT);
    log.peer_host = TEMPLATE_PEER_HOST;
    log.status = 200;
    const std::string base = path.substr(0, path.find('?'));
    const bool is_userstats = strcasecmp(base.c_str(), "/userstats") == 0;
    if (!is_userstats && (conn->access & CONN_ACCESS_INTERFACE) == 0) {
        putlog(LOG_SECURITY, "[IP:%s] web interface: not granted to this client",
               interface_ip(conn));
        interface_template_answer(conn, "noaccess", 403, 0);
        log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
        log.status = 403;
        log.filter_name = "security";
        log.reason = "web interface";
        return;
    }
    if (is_path_form && (path.empty() || path[0] != '/')) {
        interface_redirect(conn);
        return;
    }
    if (strcasecmp(base.c_str(), "/ldapcache") == 0) {
        interface_ldapcache(conn);
        return;
    }
    if (strcasecmp(base.c_str(), "/metrics") == 0) {
        interface_metrics(conn);
        return;
    }
    interface_html_page(conn, path, is_userstats);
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
    if (interface_referer_names(referer, INTERFACE_HOST))
        return 1;
    std::string host = profiles_proxy_host();
    if (!host.empty() && interface_referer_names(referer, host.c_str()))
        return 1;
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request from invalid referer (%s)",
           interface_ip(conn), referer);
    return 0;
}

void
interface_send_response(CONNECTION_T *conn, Filebuf *page)
{
    HEADER *response = interface_response_new(200);
    interface_send(conn, response, page);
    http_header_free(response);
}

void
interface_stylesheet(CONNECTION_T *conn, Filebuf *page)
{
    interface_template_add(conn, page, "interface.css");
}

void
interface_cookies_strip(CONNECTION_T *conn)
{
    HEADER *req = conn != nullptr ? conn->request : nullptr;
    if (req == nullptr)
        return;
    for (HTTP_HEADER &line : req->headers) {
        if (line.pass == 0 || strcasecmp(line.name.c_str(), "Cookie") != 0)
            continue;
        std::string kept;
        bool is_changed = false;
        for (const InterfaceCookie &cookie : interface_cookie_split(line.value)) {
            if (interface_cookie_ours(cookie.name, cookie.value)) {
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
        if (kept.empty())
            line.pass = 0;
    }
}

std::string
interface_cookies_masked(const std::string &value)
{
    std::string shown;
    for (const InterfaceCookie &cookie : interface_cookie_split(value)) {
        const bool is_ours =
            cookie.name == INTERFACE_LOGIN_COOKIE || cookie.name == INTERFACE_BROWSER_COOKIE;
        shown += (shown.empty() ? "" : "; ") + (is_ours ? cookie.name + "=*" : cookie.pair);
    }
    return shown;
}

std::string
interface_escape(const std::string &text)
{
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

/*--------------------------------------------------------- anti-forgery ---*/
std::string
interface_form_token(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return "";
    const HEADER *response = conn->response;
    std::string base = interface_cookie_issued(response, INTERFACE_LOGIN_COOKIE);
    if (base.empty() && !conn->interface_username.empty() && !conn->interface_password.empty()) {
        std::string login = interface_cookie_get(conn->request, INTERFACE_LOGIN_COOKIE);
        if (!login.empty() && interface_sessions().Known(login))
            base = login;
    }
    if (base.empty())
        base = interface_cookie_issued(response, INTERFACE_BROWSER_COOKIE);
    if (base.empty()) {
        std::string browser = interface_cookie_get(conn->request, INTERFACE_BROWSER_COOKIE);
        if (interface_tagged_valid(INTERFACE_BROWSER_COOKIE, browser))
            base = browser;
    }
    if (base.empty())
        return "";
    return interface_keyed_digest("form", base, INTERFACE_FORM_TOKEN_HEX);
}

bool
interface_form_token_valid(CONNECTION_T *conn, const CGIMap &form)
{
    return interface_secret_equal(interface_form_token(conn), form[INTERFACE_TOKEN_PARAM]);
}

/*-------------------------------------------------------------- helpers ---*/
int
xatoi(const char *s)
{
    if (s == nullptr || s[0] == '\0')
        return -1;
    return atoi(s);
}

const char *
interface_ip(const CONNECTION_T *conn)
{
    return conn != nullptr ? conn->ip_or("-") : "-";
}

/* Whether <req> is a path-only request whose path begins with "/" and the
 * interface host name: the interface reached through the proxy's own
 * address, or through any host when requests are intercepted. */
static bool
interface_path_form(const HEADER *req)
{
    if (req == nullptr || req->type != HEADER_TYPE_TRANSPARENT || req->file == nullptr ||
        req->file[0] != '/')
        return false;
    const size_t len = strlen(INTERFACE_HOST);
    if (strncasecmp(req->file + 1, INTERFACE_HOST, len) != 0)
        return false;
    char after = req->file[1 + len];
    return after == '\0' || after == '/' || after == '?';
}

/* A Host line: the host in lower case and the port (-1 when none is given).
 * Returns 0, or -1 for a line that is not "host[:port]". */
static int
interface_host_line(const char *line, std::string *host, int *port)
{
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
        if (*end != '\0' || value < 1 || value > 65535)
            return -1;
        *port = static_cast<int>(value);
    }
    return 0;
}

/* Sends template <name> as the whole answer and records what went out:
 * <status> with <flags> as TemplateSection::send() takes them, or a
 * configured template's own code. A name with no template gets "nofile"
 * with 404. */
static void
interface_template_answer(CONNECTION_T *conn, const char *name, int status, unsigned flags)
{
    LogEntry &log = conn->log;
    Socket *client = conn->client;
    const uint64_t before = client != nullptr ? client->bytes_out : 0;
    int sent = 0;
    int code = -1;
    std::string content_type;
    Filebuf *found = template_section != nullptr
                         ? template_section->get(conn, name, &code, &content_type)
                         : nullptr;
    if (found != nullptr) {
        delete found;
        status = template_status_choose(name, code, status, flags);
        sent = template_section->send(name, conn, status, flags);
    } else if (template_section != nullptr) {
        conn->variables["HTTP_FILE"] = conn->request->file != nullptr ? conn->request->file : "";
        name = "nofile";
        status = 404;
        content_type = "text/html";
        sent = template_section->send(name, conn, status);
    }
    if (sent == 0)
        conn->keepalive_client = 0;
    log.set_cachecode(ACCESSLOG_CACHE_TCP_MISS);
    log.set_peercode(ACCESSLOG_PEER_DIRECT);
    log.peer_host = TEMPLATE_PEER_HOST;
    log.status = status;
    log.size = client != nullptr ? client->bytes_out - before : 0;
    log.content_type = content_type.empty() ? "text/plain" : content_type;
}

/* The path form without a page path ("/" and the interface host name, maybe
 * a query): sent on to the interface's front page. "pelmora.proxy/" read
 * against ".../pelmora.proxy" leads to ".../pelmora.proxy/". */
static void
interface_redirect(CONNECTION_T *conn)
{
    HEADER *response = interface_response_new(302);
    std::string location = std::string(INTERFACE_HOST) + "/";
    header_text_set(&response->location, location.c_str());
    header_text_set(&response->content_type, nullptr);
    Filebuf empty;
    interface_send(conn, response, &empty);
    http_header_free(response);
    conn->log.status = 302;
    conn->log.content_type = "-";
}

/* The DN cache export: one line per user (login, DN, profiles). Never kept
 * alive. */
static void
interface_ldapcache(CONNECTION_T *conn)
{
    HEADER *response = interface_response_new(200);
    header_text_set(&response->content_type, "text/xml");
    std::string now = interface_http_date(time(nullptr));
    header_text_set(&response->last_modified, now.c_str());
    conn->keepalive_client = 0;
    Filebuf body;
    interface_ldap_cache_body(&body);
    interface_send(conn, response, &body);
    http_header_free(response);
    conn->log.content_type = "text/xml";
}

/* The metrics page: plain text for a scraper, which cannot log in, so it
 * asks for no login; only clients that access control grants the
 * interface get this far. Never cached. */
static void
interface_metrics(CONNECTION_T *conn)
{
    HEADER *response = interface_response_new(200);
    header_text_set(&response->content_type, METRICS_CONTENT_TYPE);
    const std::string text = metrics_page();
    Filebuf body;
    body.Add(text.data(), text.size());
    interface_send(conn, response, &body);
    http_header_free(response);
}

/* An HTML page of the interface: the frame, then the login form, or the
 * menu and every page that <path> names. */
static void
interface_html_page(CONNECTION_T *conn, const std::string &path, bool is_userstats)
{
    HEADER *req = conn->request;
    HEADER *response = interface_response_new(200);
    http_header_free(conn->response);
    conn->response = response;
    if (!interface_tagged_valid(INTERFACE_BROWSER_COOKIE,
                                interface_cookie_get(req, INTERFACE_BROWSER_COOKIE))) {
        std::string browser = interface_tagged_new(INTERFACE_BROWSER_COOKIE);
        if (!browser.empty())
            interface_cookie_set(response, INTERFACE_BROWSER_COOKIE, browser, false);
    }

    const bool is_post = req->method != nullptr && strcasecmp(req->method, "POST") == 0;
    /* A body too large to hold is no form; it stays unread, so the
     * connection ends with this page. */
    const bool is_body_held =
        (conn->flags & CONN_FL_STREAM_BODY) == 0 && (req->flags & HEADER_FL_BODY_PENDING) == 0;
    if (!is_body_held)
        conn->keepalive_client = 0;
    const size_t query = path.find('?');
    CGIMap form;
    if (interface_check_referer(conn)) {
        if (!is_post && query != std::string::npos)
            form.parse(path.c_str() + query + 1);
        else if (is_post && is_body_held && conn->body != nullptr && conn->body->size > 0)
            form.parse(std::string(conn->body->data, conn->body->size).c_str());
    }

    Filebuf page;
    interface_frame_start(conn, &page);
    if (is_userstats) {
        interface_page_userstats_fn(&page, form, conn);
    } else if (interface_login(conn, form, response, &page) == 1) {
        interface_menu_add(&page);
        const std::string base = path.substr(0, query);
        interface_pages_run(&page, form, conn, base, !is_post && query != std::string::npos);
    }
    page.Addf("</td></tr></table></body></html>\n");

    conn->response = nullptr;
    interface_send(conn, response, &page);
    http_header_free(response);
}

/* interface_login() - 1 when the user may see the pages: the access rule
 * names no interface credentials, or the request carries a live login for
 * them (renewed), or the form holds them with a good anti-forgery token (a
 * new login; the configured password may be a crypt(3) hash). Otherwise the
 * login form goes into <page> and 0 is returned. */
static int
interface_login(CONNECTION_T *conn, CGIMap &form, HEADER *response, Filebuf *page)
{
    const std::string &user = conn->interface_username;
    const std::string &password = conn->interface_password;
    if (user.empty() || password.empty())
        return 1;
    const time_t now = time(nullptr);
    InterfaceSessions &sessions = interface_sessions();
    std::string token = interface_cookie_get(conn->request, INTERFACE_LOGIN_COOKIE);
    if (!token.empty() && sessions.Renew(token, user, password, now)) {
        interface_cookie_set(response, INTERFACE_LOGIN_COOKIE, token, true);
        return 1;
    }
    if (form.has("username") || form.has("password")) {
        const bool is_match = interface_secret_equal(form["username"], user) &&
                              access_password_check(password, form["password"].c_str());
        if (is_match && interface_form_token_valid(conn, form)) {
            token = sessions.Open(user, password, now);
            if (!token.empty()) {
                putlog(LOG_SECURITY, "[IP:%s] web interface: %s logged in", interface_ip(conn),
                       user.c_str());
                interface_cookie_set(response, INTERFACE_LOGIN_COOKIE, token, true);
                return 1;
            }
        } else {
            putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] web interface: login refused",
                   interface_ip(conn));
        }
    }

    std::string action = conn->request->file != nullptr ? conn->request->file : "/";
    action = action.substr(0, action.find('?'));
    page->Addf("<table class=\"bigdialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login"
               "</td></tr>\n");
    page->Addf("<tr><td><form method=\"POST\" action=\"%s\">\n",
               interface_escape(action).c_str());
    page->Addf("<input type=\"hidden\" name=\"%s\" value=\"%s\">\n", INTERFACE_TOKEN_PARAM,
               interface_form_token(conn).c_str());
    page->Addf("<table align=\"center\">\n"
               "<tr><td align=\"right\"><label for=\"username\">Username</label></td>"
               "<td><input type=\"text\" id=\"username\" name=\"username\" size=\"80\" "
               "autocomplete=\"username\" autofocus></td></tr>\n"
               "<tr><td align=\"right\"><label for=\"password\">Password</label></td>"
               "<td><input type=\"password\" id=\"password\" name=\"password\" size=\"80\" "
               "autocomplete=\"current-password\"></td></tr>\n"
               "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\">"
               "</td></tr>\n</table>\n</form></td></tr>\n</table>\n");
    return 0;
}

static void
interface_frame_start(CONNECTION_T *conn, Filebuf *page)
{
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
               "<html><head>\n"
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    interface_template_add(conn, page, "interface.css");
    interface_template_add(conn, page, "tooltip");
    std::string host = profiles_proxy_host();
    page->Addf("<title>Pelmora %s%s%s</title>\n</head>\n", PELMORA_VERSION,
               host.empty() ? "" : " on ", interface_escape(host).c_str());
    page->Addf("<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
    interface_template_add(conn, page, "interfacehead");
    page->Addf("<table class=\"frame\" align=\"center\"><tr><td align=\"center\">\n");
}

static void
interface_menu_add(Filebuf *page)
{
    page->Addf("<table class=\"menu\" align=\"center\">\n"
               "<tr><td class=\"menuhead\" colspan=\"4\" align=\"center\">Top Menu</td></tr>\n");
    for (const auto &row : interface_menu) {
        page->Addf("<tr>");
        for (const char *name : row) {
            if (name == nullptr) {
                page->Addf("<td></td>");
                continue;
            }
            const char *label = name;
            for (const InterfacePage &entry : interface_pages)
                if (strcmp(entry.path + 1, name) == 0)
                    label = entry.label;
            page->Addf("<td><a href=\"%s\">%s</a></td>", name, label);
        }
        page->Addf("</tr>\n");
    }
    page->Addf("</table>\n");
}

/* Every page whose path equals <path> ignoring case runs; with <is_prefix>
 * (parameters from the query string) every page whose path begins with it. */
static void
interface_pages_run(Filebuf *page, CGIMap &form, CONNECTION_T *conn, const std::string &path,
                    bool is_prefix)
{
    for (const InterfacePage &entry : interface_pages) {
        bool is_match = is_prefix ? strncasecmp(entry.path, path.c_str(), path.size()) == 0
                                  : strcasecmp(entry.path, path.c_str()) == 0;
        if (is_match)
            entry.fn(page, form, conn);
    }
}

/* A template's content into <page>: through the templates section, or the
 * built-in as it stands while there is none. */
static void
interface_template_add(CONNECTION_T *conn, Filebuf *page, const char *name)
{
    if (template_section != nullptr) {
        template_section->insert(conn, page, name);
        return;
    }
    const TemplateBuiltin *builtin = template_builtin_find(name);
    if (builtin != nullptr)
        page->Add(builtin->content.data(), builtin->content.size());
}

/* Sends <response> with <body> (its length declared; no body for HEAD or a
 * 302) and records status, size and content type. Returns 1 when it went
 * out; 0 when the client is gone or the write failed (not kept alive). */
static int
interface_send(CONNECTION_T *conn, HEADER *response, const Filebuf *body)
{
    Socket *client = conn->client;
    if (client == nullptr || client->fd < 0 || client->closed ||
        (conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return 0;
    if (conn->keepalive_client != 1)
        conn->keepalive_client = 0;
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
    const uint64_t before = client->bytes_out;
    net_filebuf_send(&out, conn, RELAY_TO_CLIENT); /* at most the client's time-out per stall */
    const uint64_t written = client->bytes_out - before;
    LogEntry &log = conn->log;
    log.status = response->code;
    log.size = written;
    log.content_type = response->content_type != nullptr ? response->content_type : "-";
    log.set_peercode(ACCESSLOG_PEER_DIRECT);
    log.peer_host = TEMPLATE_PEER_HOST;
    if (written != out.size) {
        conn->flags |= CONN_FL_CLIENT_GONE;
        conn->keepalive_client = 0;
        return 0;
    }
    return 1;
}

/* A response of the interface: <code>, text/html, never cached, dated, and
 * neither framed by nor referring to other sites. */
static HEADER *
interface_response_new(int code)
{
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

/* Adds (or replaces) a Set-Cookie line for <name>: path "/", HttpOnly,
 * SameSite=Strict; a login expires INTERFACE_LOGIN_SECS from now, a browser
 * session with the browser. */
static void
interface_cookie_set(HEADER *response, const char *name, const std::string &value, bool is_login)
{
    const std::string prefix = std::string(name) + "=";
    response->headers.remove_if([&prefix](const HTTP_HEADER &line) {
        return strcasecmp(line.name.c_str(), "Set-Cookie") == 0 &&
               line.value.compare(0, prefix.size(), prefix) == 0;
    });
    std::string cookie = prefix + value + "; path=/";
    if (is_login)
        cookie += "; expires=" + interface_http_date(time(nullptr) + INTERFACE_LOGIN_SECS) +
                  "; Max-Age=" + std::to_string(static_cast<long>(INTERFACE_LOGIN_SECS));
    cookie += "; HttpOnly; SameSite=Strict";
    response->headers.push_back(HTTP_HEADER{1, "Set-Cookie", cookie});
}

/* The value of cookie <name> that <response> is setting, or "". */
static std::string
interface_cookie_issued(const HEADER *response, const char *name)
{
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

/* The value of the first cookie <name> in the Cookie lines of <req>, or "". */
static std::string
interface_cookie_get(const HEADER *req, const char *name)
{
    if (req == nullptr)
        return "";
    for (const HTTP_HEADER &line : req->headers) {
        if (strcasecmp(line.name.c_str(), "Cookie") != 0)
            continue;
        for (const InterfaceCookie &cookie : interface_cookie_split(line.value))
            if (cookie.name == name)
                return cookie.value;
    }
    return "";
}

/* The cookies of a Cookie line, in order, without the blanks before each. */
static std::vector<InterfaceCookie>
interface_cookie_split(const std::string &line)
{
    std::vector<InterfaceCookie> cookies;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(';', start);
        if (end == std::string::npos)
            end = line.size();
        std::string pair = line.substr(start, end - start);
        start = end + 1;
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

/* Whether <referer> begins, ignoring case, with "http://" and <host>
 * followed by ":" or "/". */
static bool
interface_referer_names(const char *referer, const char *host)
{
    static const char scheme[] = "http://";
    const size_t scheme_len = sizeof(scheme) - 1;
    const size_t host_len = strlen(host);
    if (strncasecmp(referer, scheme, scheme_len) != 0 ||
        strncasecmp(referer + scheme_len, host, host_len) != 0)
        return false;
    char after = referer[scheme_len + host_len];
    return after == ':' || after == '/';
}

/* Whether the cookie <name>=<value> is one the interface set: a login token
 * or a browser-session value, recognised by its tag under the process key. */
static bool
interface_cookie_ours(const std::string &name, const std::string &value)
{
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
    char *decoded = url_decode(text.c_str(), text.size());
    std::string out = decoded != nullptr ? decoded : "";
    xfree(&decoded);
    return out;
}

static std::string
interface_http_date(time_t when)
{
    struct tm tm_gmt;
    char text[64];
    gmtime_r(&when, &tm_gmt);
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &tm_gmt);
    return text;
}
