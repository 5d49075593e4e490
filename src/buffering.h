/*
 * buffering.h - whether an HTTP response is read whole before the client
 * gets it, the download buffer of a request, and the download allowance
 * checked against a response's declared length.
 */
#pragma once

#include <cstddef>

struct CONNECTION_T;

/* buffer_check() - whether the whole response must be read before anything
 * goes to the client: not when its declared length is over the download
 * buffer; yes for a content coding the client does not take, a chunked
 * answer to an HTTP/1.0 request, or a PROC_BUFFER_CHECK processor asking;
 * otherwise CONN_FL_PROCESS is cleared and the answer is yes only when the
 * body will be compressed for the client (compressout, a content type the
 * encodemime pattern lists, a client that takes gzip or deflate). */
bool buffer_check(CONNECTION_T *conn);

/* transfer_limit_check() - false (after sending the "downloadlimit" page and
 * filling the log record) when the response declares more bytes than the
 * download allowance; true otherwise and for requests to the web interface. */
bool transfer_limit_check(CONNECTION_T *conn);

/* http_maxdbuffer() - the download buffer of <conn>'s request: the general
 * maxdbuffer setting for its groups and profiles, HTTP_BUFFER_CEILING when
 * that is 0 or there is no general section. */
size_t http_maxdbuffer(CONNECTION_T *conn);
