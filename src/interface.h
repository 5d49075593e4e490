/*
 * interface.h - the web interface's page toolkit: recognising its requests,
 * form parameters, the Referer check, anti-forgery tokens, the interface's
 * cookies, escaping, the tables and dialogs its pages draw, and sending a
 * page. What the filters and the page modules use; the dispatcher that
 * answers a request (interface_dispatch) stands on a higher floor and is
 * installed at start-up.
 *
 * Pages are generated into a Filebuf and sent as one response. A page
 * function appends its HTML body to the frame the dispatcher builds; pages
 * that change state (the configuration editor, "/save", "/load", the log
 * buffer's clear and size) do nothing unless the request carries the
 * anti-forgery token of the browser's session.
 */
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

class Filebuf;
struct CONNECTION_T;
struct HEADER;

/* CGIMap - the form parameters of one interface request, in name order. A
 * name that was not sent reads as the empty string. */
class CGIMap
{
  public:
    CGIMap() = default;
    /* Parses <args> as parse() does. */
    explicit CGIMap(const char *args);

    /* parse() - splits <args> at "&"; in each pair the name ends at the last
     * "=", and name and value are URL-decoded. A later pair replaces an
     * earlier one of the same name; a pair without "=" is not stored. */
    void parse(const char *args);

    /* The value of <name>, or "" when it was not sent. */
    const std::string &operator[](const std::string &name) const;
    bool has(const std::string &name) const;
    void set(const std::string &name, const std::string &value);

    std::map<std::string, std::string> values;
};

/* A page of the interface: appends its body to <page>. */
typedef void (*interface_page_fn)(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* The name of the anti-forgery parameter: a hidden field of every form that
 * changes state, and the last parameter of every link that does. */
constexpr char INTERFACE_TOKEN_PARAM[] = "token";

/* The interface's cookies: the login token, and the browser session that
 * binds forms when there is no login. */
constexpr char INTERFACE_LOGIN_COOKIE[] = "login";
constexpr char INTERFACE_BROWSER_COOKIE[] = "session";

/*------------------------------------------------------------ requests ---*/
/* interface_request() - whether <conn>'s request is for the web interface:
 * a proxied request for the interface host, a direct one whose path begins
 * with "/" and the interface host, or one whose Host line names it (which is
 * from then on handled as a proxied request). */
bool interface_request(CONNECTION_T *conn);

/* interface_path_form() - whether <req> is a path-only request whose path
 * begins with "/" and the interface host name: the interface reached through
 * the proxy's own address, or through any host when requests are
 * intercepted. */
bool interface_path_form(const HEADER *req);

/* interface_host_trusted() - whether a path-form interface request may be
 * answered: its Host line names the proxy (its host name, the interface
 * host, "localhost" or the address the client reached), or an HTTP/1.0
 * request has none. A page that a browser was made to ask of the proxy
 * under another name (DNS rebinding) must not be read by that page. Other
 * forms of interface request are always trusted. */
bool interface_host_trusted(const CONNECTION_T *conn);

/* The dispatcher: answers an interface request completely. */
typedef void (*interface_dispatch_fn)(CONNECTION_T *conn);

/* interface_dispatcher_set() - <fn> answers the interface's requests from
 * now on (the dispatcher installs itself at start-up). */
void interface_dispatcher_set(interface_dispatch_fn fn);

/* interface_handle_request() - answers an interface request completely
 * through the installed dispatcher. Without one the client gets no answer
 * and the connection is not kept alive. */
void interface_handle_request(CONNECTION_T *conn);

/* interface_check_referer() - 1 when the Referer names the interface host or
 * the proxy's host name over plain http, else 0 (logged). A request that
 * fails the check is served without parameters. */
int interface_check_referer(CONNECTION_T *conn);

/* interface_referer_from() - whether the Referer of <conn>'s request begins,
 * ignoring case, with <scheme>"://"<host> followed by ":" or "/": the form
 * that sent it was a page of that site. False without a Referer. */
bool interface_referer_from(const CONNECTION_T *conn, const char *scheme, const char *host);

/*------------------------------------------------------------ responses ---*/
/* interface_response_new() - a response of the interface, owned by the
 * caller: <code>, text/html, never cached, dated, and neither framed by nor
 * referring to other sites. */
HEADER *interface_response_new(int code);

/* interface_send() - sends <response> with <body> (its length declared; no
 * body for HEAD) and records status, size and content type. Returns 1 when
 * it went out; 0 when the client is gone or the write failed (not kept
 * alive). <response> stays the caller's. */
int interface_send(CONNECTION_T *conn, HEADER *response, const Filebuf *body);

/* interface_send_response() - sends a finished HTML page with status 200,
 * "text/html", "Cache-Control: no-cache" and its length; records status,
 * size and content type in the access-log entry. */
void interface_send_response(CONNECTION_T *conn, Filebuf *page);

/* interface_head_start() - appends what every page of the interface and of
 * the URL commands begins with: the HTML 4.01 Transitional document type
 * line, "<html><head>" and the UTF-8 content type; the title, the style
 * sheet and the close of the head are the caller's. */
void interface_head_start(Filebuf *page);

/* interface_template_add() - template <name>'s content into <page>: through
 * the templates section, or the built-in as it stands while there is none. */
void interface_template_add(CONNECTION_T *conn, Filebuf *page, const char *name);

/* interface_stylesheet() - appends the "interface.css" template. */
void interface_stylesheet(CONNECTION_T *conn, Filebuf *page);

/* interface_http_date() - <when> as an HTTP date ("Sun, 06 Nov 1994
 * 08:49:37 GMT"). */
std::string interface_http_date(time_t when);

/*-------------------------------------------------------------- cookies ---*/
/* interface_cookie_set() - adds (or replaces) a Set-Cookie line of
 * <response> for <name>: path "/", HttpOnly, SameSite=Strict; a login
 * expires INTERFACE_LOGIN_SECS from now, a browser session with the
 * browser. */
void interface_cookie_set(HEADER *response, const char *name, const std::string &value,
                          bool is_login);

/* interface_cookie_get() - the value of the first cookie <name> in the
 * Cookie lines of <req>, or "". */
std::string interface_cookie_get(const HEADER *req, const char *name);

/* interface_cookies_strip() - takes out of <conn>'s request the cookies the
 * interface set (its login and browser-session cookies): a browser that
 * reached the interface through the path form of some host sends them with
 * every request to that host, and they must never reach it. For requests
 * that go on to a server. A browser-session value taken out stays in
 * conn->interface_browser, so a page the proxy draws for the request
 * itself (the FTP listing) can still bind its forms to it. */
void interface_cookies_strip(CONNECTION_T *conn);

/* interface_cookies_masked() - the value of a Cookie line with the values
 * of the interface's own cookies shown as "*", for pages that show headers. */
std::string interface_cookies_masked(const std::string &value);

/*--------------------------------------------------------- anti-forgery ---*/
/* interface_browser_session_issue() - sets a new browser-session cookie on
 * <response> unless <conn>'s request carries a valid one (in its Cookie
 * lines, or taken out of them into conn->interface_browser). Put <response>
 * in conn->response while the page is drawn, so that its forms carry the
 * token of the new session. */
void interface_browser_session_issue(const CONNECTION_T *conn, HEADER *response);

/* interface_form_token() - the anti-forgery token of the browser session
 * that made <conn>'s request (hexadecimal, safe in a URL and in HTML). */
std::string interface_form_token(CONNECTION_T *conn);

/* interface_form_token_valid() - whether <form> carries the token of
 * <conn>'s session. A page changes nothing when this is false. */
bool interface_form_token_valid(CONNECTION_T *conn, const CGIMap &form);

/*---------------------------------------------------------------- drawing ---*/
/* One row of a table: its cells, each already HTML. */
typedef std::vector<std::string> InterfaceRow;

/* interface_table() - a table of class "list": <heading> (escaped here)
 * across it, a head row of <heads> (markup of ours), then <rows>
 * alternating "listeven" and "listodd". */
void interface_table(Filebuf *page, const char *heading, const std::vector<const char *> &heads,
                     const std::vector<InterfaceRow> &rows);

/* interface_dialog_start() - opens a table of class "dialog" with
 * <heading> (markup of ours) across it; the caller adds rows and closes it. */
void interface_dialog_start(Filebuf *page, const char *heading);

/* interface_note() - a dialog with one line of <text> (markup of ours). */
void interface_note(Filebuf *page, const char *heading, const char *text);

/*-------------------------------------------------------------- helpers ---*/
/* interface_ip() - the client's address for log lines, "-" when unknown. */
const char *interface_ip(const CONNECTION_T *conn);

/* xatoi() - -1 for the empty string, else atoi(). */
int xatoi(const char *s);

/* interface_escape() - <text> with the double and single quotes, "<", ">"
 * and "&" as entities: for anything a page shows that did not come from the
 * page's own markup, in text and in quoted attribute values alike. */
std::string interface_escape(const std::string &text);
