/*
 * urlcommand.h - commands a user puts in front of the host name of a URL
 * ("xx--headers.example.com") to steer the proxy for one request: taken out
 * of the request (or carried over from its Referer), written back into the
 * redirects the client is sent, and the "bypass" command's filter bits.
 *
 * The commands belong to the request (CONNECTION_T.url_commands): taken
 * again for every request and freed at its end. Everything here runs on the
 * connection's own thread and takes no lock.
 */
#pragma once

#include <string>

#include "connection.h"

class Filebuf;

/* URL_COMMAND (one command; the array ends with a NULL name) is declared
 * with the connection record that owns the array. */

/* url_command_parse() - takes the command prefixes ("xx--" in any case, a
 * name, an optional "[option]", and ".") off the start of <text>, in place.
 * A prefix without its closing "." stays in the text and ends the parse. A
 * "[" without a "]" before that "." gives no option; the name ends at the
 * "[" either way. Returns the commands in URL order (owned by the caller,
 * freed with url_command_free()), or NULL when <text> begins with none. */
URL_COMMAND *url_command_parse(char *text);

/* url_command_extract() - takes the commands of <conn>'s request from its
 * URL (the host; for a path-only request the Host line, or without one the
 * first path segment) and, failing those, from its Referer, whose commands
 * are always taken out of it. A GET that names its host but carries
 * commands only in its Referer is answered with a 302 to the same URL with
 * the commands in front of the host. Frees the previous request's commands
 * first. Returns 1 to go on, 0 when the redirect was sent. */
int url_command_extract(CONNECTION_T *conn);

/* url_command_find() - the first command called <name> (any case), or NULL;
 * NULL for a NULL array. */
const URL_COMMAND *url_command_find(const URL_COMMAND *commands, const char *name);

/* url_command_create() - the prefix text that stands for <commands>:
 * "xx--name[option]." or "xx--name." for each, in order. Bytes that cannot
 * stand in a host name of a URL (blanks, control bytes, bytes above 126,
 * "%", "/", "?", "#", "@", "\") are written as "%xx". */
std::string url_command_create(const URL_COMMAND *commands);

/* url_command_add() - <target> (a Location) rewritten to carry the commands
 * of <conn>'s request, with the request's scheme: an absolute target keeps
 * its host and path, a target starting with "/" goes to the request's host
 * and port, any other is taken relative to the directory of the request's
 * path. Blanks and control bytes (CR and LF among them) are written as
 * "%xx"; nothing else of the target is changed. */
std::string url_command_add(const CONNECTION_T *conn, const char *target);

/* url_command_redirect_send() - answers <conn>'s request with a bodiless 302 to
 * <location>, which must hold no byte below "!". */
void url_command_redirect_send(CONNECTION_T *conn, const std::string &location);

/* url_command_log() - one LOG_URLCOMMAND line per command. */
void url_command_log(const URL_COMMAND *commands);

/* url_command_free() - frees the array and its texts; NULL is a no-op. */
void url_command_free(URL_COMMAND *commands);

/* bypass_check() - applies the "bypass" command to <conn>->bypass when the
 * access rule allows it (CONN_ACCESS_BYPASS): without an option every
 * filter is skipped; otherwise the option's letters add (at the start and
 * after "+") or remove (after "-") their filter's bit; other characters are
 * ignored. */
void bypass_check(CONNECTION_T *conn);

/* url_command_bypass_bit() - the CONN_BYPASS_* bit of a bypass letter (any
 * case), 0 for a character that names none. */
unsigned url_command_bypass_bit(char letter);

/*--- the commands' pages and effects --------------------------------------*/

/* url_command_request_page() - commands that answer before the response
 * is read ("template", "profiles", "filter", "limits", "proxytest"), and
 * "offline" (a flag only), each at its <stage>, which is
 * URLCMD_AT_LIMITS (the "limits" page), URLCMD_AT_LOCAL (template,
 * profiles, offline, cache, filter) or URLCMD_AT_EXCHANGE (proxytest, with
 * the server connection open). Returns 1 when a page was sent (the request
 * ends), 0 to go on. */
constexpr int URLCMD_AT_LIMITS = 0;
constexpr int URLCMD_AT_LOCAL = 1;
constexpr int URLCMD_AT_EXCHANGE = 2;
int url_command_request_page(CONNECTION_T *conn, int stage);

/* The pages of the "cache" and "proxytest" commands look into the cache and
 * the upstream route, a floor above this one, which installs them at
 * start-up (url_command_exchange_pages_set()); a command whose page is not
 * installed shows none. A page is a whole document built into <page>. */
typedef void (*url_command_page_fn)(CONNECTION_T *conn, Filebuf *page);
void url_command_exchange_pages_set(url_command_page_fn cache_page,
                                    url_command_page_fn proxytest_page);

/* url_command_response_page() - commands that show a page instead of the
 * response once its header has arrived: at URLCMD_AT_HEADER "variables"
 * and "mimeprofiles"; at URLCMD_AT_BODY (a body is expected) "mime" (the
 * MIME filter's verdict) and "headers".
 * Returns 1 when a page was sent, 0 to go on. */
constexpr int URLCMD_AT_HEADER = 3;
constexpr int URLCMD_AT_BODY = 4;
int url_command_response_page(CONNECTION_T *conn, int stage);

/* url_command_has() - <conn>'s request carries the command <name>. */
bool url_command_has(const CONNECTION_T *conn, const char *name);
