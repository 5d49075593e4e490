/*
 * diagnostic_pages.h - the diagnostic pages about one request that URL
 * commands and the gateways show in place of an answer: its headers, its
 * template variables, a raw body, its transfer limits; and what such pages
 * share (the document's start and title, header lines as a page may show
 * them). The pages that look into the cache and the upstream route stand on
 * the exchange's floor (exchange_pages.h).
 *
 * Each page is a whole document built into <page> and sent by the caller
 * with interface_send_response(); everything from the request, the response
 * or a body is escaped, credentials and the interface's cookies masked.
 */
#pragma once

#include <string>

class Filebuf;
struct CONNECTION_T;
struct HTTP_HEADER;

/* show_headers() - "HTTP headers to/from <host><file>": the request and the
 * response header as received, credentials masked. */
void show_headers(CONNECTION_T *conn, Filebuf *page);

/* show_variables() - "Variables for <host><file>": every template variable
 * of the request in name order. */
void show_variables(CONNECTION_T *conn, Filebuf *page);

/* show_filebuf() - "Raw contents of <host><file>": <body> in a
 * preformatted block. */
void show_filebuf(CONNECTION_T *conn, const Filebuf *body, Filebuf *page);

/* limits_show() - "Transfer limits for <host><file>": the download and
 * upload allowance left ("unlimited" when none applies). */
void limits_show(CONNECTION_T *conn, Filebuf *page);

/*----------------------------------------------------- what pages share ---*/
/* diagnostic_title() - <what> followed by the request's host and file. */
std::string diagnostic_title(const CONNECTION_T *conn, const char *what);

/* diagnostic_start() - the document's start: its head (with the
 * interface's stylesheet when <with_stylesheet>) titled <title>, and the
 * body's heading; the caller ends it with "</body></html>". */
void diagnostic_start(CONNECTION_T *conn, Filebuf *page, const std::string &title,
                      bool with_stylesheet);

/* diagnostic_header_value() - the value of <line> as a page may show it:
 * "*" for Authorization and Proxy-Authorization, the interface's own
 * cookies masked in a Cookie line. */
std::string diagnostic_header_value(const HTTP_HEADER &line);

/* diagnostic_raw_masked() - a received header block as a page may show it,
 * its credentials and the interface's cookies masked. */
std::string diagnostic_raw_masked(const char *raw);
