/*
 * interface_status.h - the read-only pages of the web interface: active
 * connections, the DNS cache, the request's own headers, the upstream pool,
 * the prefetch queue, the log buffer, the profiles and the URL-filter
 * verdict for a URL, and the pages of the URL blacklist and the category
 * profiles. They join the interface as one module.
 *
 * Every page appends to the interface frame (signature interface_page_fn)
 * and escapes everything that came from a request, a response, a log line
 * or a configuration value. Each takes the lock of what it lists only while
 * copying its rows.
 */
#pragma once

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

/* "/urlbl" and "/cprofile": the pages of the URL blacklist and the category
 * profiles; "/urlbl" says in one line when its section does not exist. */
void interface_page_urlbl(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
void interface_page_cprofile(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* interface_status_module - joins every page above. */
struct Module;
extern const Module interface_status_module;
