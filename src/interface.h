/*
 * interface.h - the web interface: recognising its requests, form
 * parameters, the login, the page frame and the page table.
 *
 * Pages are generated into a Filebuf and sent as one response. A page
 * function appends its HTML body to the frame the dispatcher builds; pages
 * that change state (the configuration editor, "/save", "/load", the log
 * buffer's clear and size) do nothing unless the request carries the
 * anti-forgery token of the browser's session.
 */
#pragma once

#include <map>
#include <string>

class Filebuf;
struct CONNECTION_T;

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

/*------------------------------------------------------------ requests ---*/
/* interface_request() - whether <conn>'s request is for the web interface:
 * a proxied request for the interface host, a direct one whose path begins
 * with "/" and the interface host, or one whose Host line names it (which is
 * from then on handled as a proxied request). */
bool interface_request(CONNECTION_T *conn);

/* interface_handle_request() - answers an interface request completely. */
void interface_handle_request(CONNECTION_T *conn);

/* interface_check_referer() - 1 when the Referer names the interface host or
 * the proxy's host name over plain http, else 0 (logged). A request that
 * fails the check is served without parameters. */
int interface_check_referer(CONNECTION_T *conn);

/* interface_send_response() - sends a finished HTML page with status 200,
 * "text/html", "Cache-Control: no-cache" and its length; records status,
 * size and content type in the access-log entry. */
void interface_send_response(CONNECTION_T *conn, Filebuf *page);

/* interface_stylesheet() - appends the "interface.css" template. */
void interface_stylesheet(CONNECTION_T *conn, Filebuf *page);

/* interface_cookies_strip() - takes out of <conn>'s request the cookies the
 * interface set (its login and browser-session cookies): a browser that
 * reached the interface through the path form of some host sends them with
 * every request to that host, and they must never reach it. For requests
 * that go on to a server. */
void interface_cookies_strip(CONNECTION_T *conn);

/* interface_cookies_masked() - the value of a Cookie line with the values
 * of the interface's own cookies shown as "*", for pages that show headers. */
std::string interface_cookies_masked(const std::string &value);

/*--------------------------------------------------------- anti-forgery ---*/
/* interface_form_token() - the anti-forgery token of the browser session
 * that made <conn>'s request (hexadecimal, safe in a URL and in HTML). */
std::string interface_form_token(CONNECTION_T *conn);

/* interface_form_token_valid() - whether <form> carries the token of
 * <conn>'s session. A page changes nothing when this is false. */
bool interface_form_token_valid(CONNECTION_T *conn, const CGIMap &form);

/*-------------------------------------------------------------- helpers ---*/
/* interface_ip() - the client's address for log lines, "-" when unknown. */
const char *interface_ip(const CONNECTION_T *conn);

/* xatoi() - -1 for the empty string, else atoi(). */
int xatoi(const char *s);

/* interface_escape() - <text> with the double and single quotes, "<", ">"
 * and "&" as entities: for anything a page shows that did not come from the
 * page's own markup, in text and in quoted attribute values alike. */
std::string interface_escape(const std::string &text);
