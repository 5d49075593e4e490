/*
 * interface_status.h - the read-only pages of the web interface: active
 * connections, the DNS cache, the request's own headers, the upstream pool,
 * the prefetch queue, the log buffer, the profiles and the URL-filter
 * verdict for a URL; the page table's entries of other modules' pages; and
 * the diagnostic pages about one request.
 *
 * Every page appends to the interface frame (signature interface_page_fn)
 * and escapes everything that came from a request, a response, a log line
 * or a configuration value. Each takes the lock of what it lists only while
 * copying its rows.
 */
#pragma once

#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

/* "/connections": the threads serving a client (table "Transferring" and
 * "Total Active Connections: %d"), then the idle clients of the client pool. */
void interface_page_connections(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/dnscache": every cached name with its address and age in seconds. */
void interface_page_dnscache(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/headers": the request's own header lines as received ("Unfiltered") and
 * as they would be written towards a server ("Filtered"); the values of
 * Authorization and Proxy-Authorization and the interface's own cookies are
 * masked. */
void interface_page_headers(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/pool": every idle upstream connection. */
void interface_page_pool(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/prefetch": the prefetch queue, always empty in this build. */
void interface_page_prefetch(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/log": the log buffer. "clear" ("on") empties it and "size" resizes it,
 * both only with the anti-forgery token; "pattern" (ignoring case) picks
 * the lines shown, every line when it is empty or does not compile. */
void interface_page_log(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/profiles" and "/urlfilter": for the URL in "url", the profiles the
 * rules give this client's GET of it, and which URL-filter rule decides it. */
void interface_page_profiles(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_urlfilter(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* "/cache", "/urlbl", "/ldap", "/password" and "/cprofile": the pages of
 * their modules (interface_cache, urlbl, interface_ldap, cprofiles) in the
 * page table's signature; "/cache" and "/urlbl" say in one line when their
 * section does not exist. */
void interface_page_cache(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_urlbl(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_ldap(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_password(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_cprofile(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/*------------------------------------------------------ diagnostic pages ---*/
/* Complete pages about <conn>'s request, each built into <page> and sent by
 * the caller with interface_send_response(). */

/* show_headers() - "HTTP headers to/from <host><file>": the request and the
 * response header as received, credentials masked. */
void show_headers(CONNECTION_T *conn, Filebuf *page);

/* show_variables() - "Variables for <host><file>": every template variable
 * of the request in name order. */
void show_variables(CONNECTION_T *conn, Filebuf *page);

/* show_filebuf() - "Raw contents of <host><file>": <body> in a
 * preformatted block. */
void show_filebuf(CONNECTION_T *conn, const Filebuf *body, Filebuf *page);

/* show_proxytest() - "Proxy test for <host><file>": without an upstream
 * HTTP proxy on the route, "Not forwarding through HTTP proxy"; otherwise the
 * proxy test runs through <conn>->server (proxy_test(), which rewrites the
 * request) and the page shows the header that came back, or that nothing
 * did. */
void show_proxytest(CONNECTION_T *conn, Filebuf *page);

/* cache_show() - "Cache information for <scheme>://<host>:<port><file>":
 * the stored object of the request's URL (its file, size, dates, freshness
 * rule, digest, flags and stored header block), or "Nothing found". */
void cache_show(CONNECTION_T *conn, Filebuf *page);

/* limits_show() - "Transfer limits for <host><file>": the download and
 * upload allowance left ("unlimited" when none applies). */
void limits_show(CONNECTION_T *conn, Filebuf *page);
