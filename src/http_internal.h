/*
 * http_internal.h - what the files of the HTTP exchange share about one
 * exchange: the request's method and version, whether the response can
 * carry a body, names for log lines, the state of a socket, a failed
 * transfer, a page to the client and a general setting of the request.
 * Only the exchange's own files (proto_http, http_body, content_coding,
 * buffering, keepalive, http_answer, http_interim, cache_serve) include
 * this.
 */
#pragma once

class GeneralSection;
class Socket;
struct CONNECTION_T;
struct GeneralRequest;

/* http_is_head() - whether <conn>'s request is a HEAD (or taken as one). */
bool http_is_head(const CONNECTION_T *conn);

/* http_is_bodiless() - whether <conn>'s response carries no body whatever
 * its header says: none at all, a HEAD's, 1xx, 204, 304. */
bool http_is_bodiless(const CONNECTION_T *conn);

/* http_client_is_11() - whether the client asked in HTTP/1.1. */
bool http_client_is_11(const CONNECTION_T *conn);

/* http_server_name() - the request's host for log lines, "server" when it
 * has none. Points into the request. */
const char *http_server_name(const CONNECTION_T *conn);

/* http_client_name() - the client's address for log lines ("" unknown). */
const char *http_client_name(const CONNECTION_T *conn);

/* http_usable() - whether <sock> is there, open and not marked closed. */
bool http_usable(const Socket *sock);

/* http_client_gone() - whether the client left or was let go. */
bool http_client_gone(const CONNECTION_T *conn);

/* http_fail() - a body that cannot be completed: logs <why>, sets
 * CONN_FL_FAILED and keeps neither side alive. */
void http_fail(CONNECTION_T *conn, const char *why);

/* http_page() - template <name> to the client with <status> and <flags>
 * (TemplateSection::send()); 1 when sent, 0 without templates. */
int http_page(CONNECTION_T *conn, const char *name, int status, unsigned flags = 0);

/* http_general_flag() - the general setting <get> for <conn>'s groups and
 * profiles; false without a general section. */
bool http_general_flag(CONNECTION_T *conn, bool (GeneralSection::*get)(const GeneralRequest &));
