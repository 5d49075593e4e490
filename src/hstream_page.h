/*
 * hstream_page.h - the page of a request's HTML stream.
 */
#pragma once

struct CONNECTION_T;

/* hstream_page_send() - sends the page of <conn>'s HTML stream: its tree under
 * the title "HTML tree for " and the request's host and file. */
void hstream_page_send(CONNECTION_T *conn);
