/*
 * exchange_pages.h - the diagnostic pages about one request that look into
 * the exchange's floor: the "cache" command's page of the stored object of
 * the request's URL and the "proxytest" command's test of the upstream
 * proxy. The URL commands reach them through the routines this module
 * installs at its start (url_command_exchange_pages_set()).
 *
 * Each page is a whole document built into <page> (diagnostic_pages.h) and
 * sent by the caller with interface_send_response().
 */
#pragma once

class Filebuf;
struct CONNECTION_T;
struct Module;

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

/* exchange_pages_module - installs both pages for the URL commands. */
extern const Module exchange_pages_module;
