/*
 * http_interim.h - interim (1xx) answers of the server on their way to the
 * client: passed on to an HTTP/1.1 client before the final answer (a 100
 * only to a client that asked for one), never stored.
 */
#pragma once

struct CONNECTION_T;
struct HEADER;

/* http_interim_relay() - sends the interim answer <interim> of <conn>'s
 * server to the client when the client may take it: the status line and
 * the lines that are not hop-by-hop. Nothing for an HTTP/1.0 client, for
 * 101 (which ends the exchange) or for a 100 the client did not ask for. */
void http_interim_relay(CONNECTION_T *conn, const HEADER *interim);
