/*
 * interface_dispatch.cpp - the web interface's dispatcher: "/template/NAME",
 * the interface grant, the login, the page frame with its menu, and running
 * the pages the joined modules bring.
 *
 * DESIGN: everything runs on the connection thread that owns the request.
 * The dispatcher names no page: it finds them in the registry's list
 * (registry_pages()), complete before any connection thread starts and read
 * without a lock, and builds the menu from their labels and slots. While a
 * page is built its response header sits in conn->response, so that a cookie
 * issued by this very response already counts for the anti-forgery token,
 * and a page that writes its own response can change its lines.
 */
#include "interface_dispatch.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "accesslog.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "header_host.h"
#include "interface.h"
#include "interface_session.h"
#include "log.h"
#include "registry.h"
#include "socket.h"
#include "template.h"

static const int INTERFACE_MENU_COLUMNS = 4;

static const ModulePage *interface_page_alone(const std::string &path);
static void interface_template_answer(CONNECTION_T *conn, const char *name, int status,
                                      unsigned flags);
static void interface_redirect(CONNECTION_T *conn);
static void interface_raw_page(CONNECTION_T *conn, const ModulePage *entry);
static void interface_html_page(CONNECTION_T *conn, const std::string &path,
                                const ModulePage *alone);
static int interface_login(CONNECTION_T *conn, CGIMap &form, HEADER *response, Filebuf *page);
static void interface_frame_start(CONNECTION_T *conn, Filebuf *page);
static void interface_pages_run(Filebuf *page, CGIMap &form, CONNECTION_T *conn,
                                const std::string &path, bool is_prefix);
static const ModulePage *interface_menu_entry(int slot);

/*-------------------------------------------------------------- requests ---*/
void
interface_dispatch(CONNECTION_T *conn)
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
    const ModulePage *alone = interface_page_alone(base);
    const bool is_any_client = alone != nullptr && (alone->flags & PAGE_ANY_CLIENT) != 0;
    if (!is_any_client && (conn->access & CONN_ACCESS_INTERFACE) == 0) {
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
    if (alone != nullptr && (alone->flags & PAGE_RAW) != 0) {
        interface_raw_page(conn, alone);
        return;
    }
    interface_html_page(conn, path, alone);
}

void
interface_dispatch_menu(Filebuf *page)
{
    page->Addf("<table class=\"menu\" align=\"center\">\n"
               "<tr><td class=\"menuhead\" colspan=\"%d\" align=\"center\">Top Menu</td></tr>\n",
               INTERFACE_MENU_COLUMNS);
    int n_rows = 0;
    for (const ModulePage *entry : registry_pages())
        if (entry->label != nullptr && entry->menu_slot / 10 > n_rows)
            n_rows = entry->menu_slot / 10;
    for (int row = 1; row <= n_rows; row++) {
        page->Addf("<tr>");
        for (int column = 1; column <= INTERFACE_MENU_COLUMNS; column++) {
            const ModulePage *entry = interface_menu_entry(row * 10 + column);
            if (entry == nullptr)
                page->Addf("<td></td>");
            else
                page->Addf("<td><a href=\"%s\">%s</a></td>", entry->path + 1, entry->label);
        }
        page->Addf("</tr>\n");
    }
    page->Addf("</table>\n");
}

static void
interface_dispatch_install()
{
    interface_dispatcher_set(interface_dispatch);
}

const Module interface_dispatch_module = {
    .name = "web interface",
    .start = interface_dispatch_install,
};

/*--------------------------------------------------------------- helpers ---*/
/* The page that runs alone (PAGE_NO_LOGIN or PAGE_RAW) at exactly <path>,
 * ignoring case; NULL when there is none. */
static const ModulePage *
interface_page_alone(const std::string &path)
{
    for (const ModulePage *entry : registry_pages())
        if ((entry->flags & (PAGE_NO_LOGIN | PAGE_RAW)) != 0 &&
            strcasecmp(entry->path, path.c_str()) == 0)
            return entry;
    return nullptr;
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

/* A page that writes its own response: <entry> fills the body and may change
 * the header lines of a 200 "text/html" response that no cache keeps. */
static void
interface_raw_page(CONNECTION_T *conn, const ModulePage *entry)
{
    HEADER *response = interface_response_new(200);
    http_header_free(conn->response);
    conn->response = response;
    CGIMap form;
    Filebuf body;
    entry->fn(&body, form, conn);
    conn->response = nullptr;
    interface_send(conn, response, &body);
    http_header_free(response);
}

/* An HTML page of the interface: the frame, then <alone> (a page shown
 * without the login) or the login form, or the menu and every page that
 * <path> names. */
static void
interface_html_page(CONNECTION_T *conn, const std::string &path, const ModulePage *alone)
{
    HEADER *req = conn->request;
    HEADER *response = interface_response_new(200);
    http_header_free(conn->response);
    conn->response = response;
    interface_browser_session_issue(conn, response);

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
    if (alone != nullptr) {
        alone->fn(&page, form, conn);
    } else if (interface_login(conn, form, response, &page) == 1) {
        interface_dispatch_menu(&page);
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
 * new login; the password checked as access control installed it, a
 * crypt(3) hash or clear text). Otherwise the login form goes into <page>
 * and 0 is returned. */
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
                              interface_password_check(password, form["password"].c_str());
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
    page->Addf("<tr><td><form method=\"POST\" action=\"%s\">\n", interface_escape(action).c_str());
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
    interface_head_start(page);
    page->Addf("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    interface_template_add(conn, page, "interface.css");
    interface_template_add(conn, page, "tooltip");
    std::string host = general_proxy_host();
    page->Addf("<title>Pelmora %s%s%s</title>\n</head>\n", PELMORA_VERSION,
               host.empty() ? "" : " on ", interface_escape(host).c_str());
    page->Addf("<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
    interface_template_add(conn, page, "interfacehead");
    page->Addf("<table class=\"frame\" align=\"center\"><tr><td align=\"center\">\n");
}

/* Every framed page whose path equals <path> ignoring case runs, in the
 * order of the page table; with <is_prefix> (parameters from the query string) every one whose
 * path begins with it. */
static void
interface_pages_run(Filebuf *page, CGIMap &form, CONNECTION_T *conn, const std::string &path,
                    bool is_prefix)
{
    for (const ModulePage *entry : registry_pages()) {
        if ((entry->flags & (PAGE_NO_LOGIN | PAGE_RAW)) != 0)
            continue;
        bool is_match = is_prefix ? strncasecmp(entry->path, path.c_str(), path.size()) == 0
                                  : strcasecmp(entry->path, path.c_str()) == 0;
        if (is_match)
            entry->fn(page, form, conn);
    }
}

/* The labelled page in menu slot <slot>, the first joined when several
 * claim it; NULL for an empty cell. */
static const ModulePage *
interface_menu_entry(int slot)
{
    for (const ModulePage *entry : registry_pages())
        if (entry->label != nullptr && entry->menu_slot == slot)
            return entry;
    return nullptr;
}
