/*
 * content_coding.h - content coding of HTTP bodies: whether a client takes
 * gzip or deflate, decoding a buffered response body the server coded, and
 * compressing one for the client.
 */
#pragma once

#include <cstddef>

class Filebuf;
struct CONNECTION_T;

/* accepts_encoded_content() - whether the client takes a gzip or deflate
 * body: false when the proxy asked for coding on its behalf
 * (CONN_FL_DECODE); true when its Accept-Encoding lists gzip or deflate
 * without q=0. */
bool accepts_encoded_content(CONNECTION_T *conn);

/* http_body_decode() - replaces the content of <fb> by its decoded form
 * following the response's Content-Encoding (one coding: gzip, x-gzip or
 * deflate, raw or zlib-wrapped), at most <max_bytes> (0: HTTP_BUFFER_CEILING).
 * Returns 1 when decoded; 0 (content unchanged, logged) for another or a
 * stacked coding, bad data or output over the limit. */
int http_body_decode(CONNECTION_T *conn, Filebuf *fb, size_t max_bytes);

/* http_body_encode() - compresses <fb> for the client with gzip (or deflate
 * when only that is accepted) when the general compressout setting is on for
 * the request, the client accepts it and the proxy did not ask for coding on
 * its behalf. Sets the response's Content-Encoding and Vary. Returns 1 when
 * the content was transformed, else 0 (content unchanged). */
int http_body_encode(CONNECTION_T *conn, Filebuf *fb);

/* http_coding_accepted() - whether the Accept-Encoding value <accept> lists
 * <coding> (or "*") without q=0; "identity" is always taken unless refused.
 * NULL <accept> takes identity only. */
bool http_coding_accepted(const char *accept, const char *coding);
