/*
 * request.h - the request pipeline: one request of a client connection from
 * the first byte of its header to the hand-off to an exchange (HTTP, a
 * CONNECT tunnel, a scheme handler), every refusal before that with its page
 * and access-log record, and the end-of-request work (logging, handing the
 * server connection back to the upstream pool, the per-request reset).
 */
#pragma once

struct CONNECTION_T;
class Filebuf;

/* handle_request() - serves one request of <conn> (client socket set, owned
 * by the calling connection thread): reads and parses the header, reads or
 * sets up the body, runs access control and the request stages, applies the
 * security rules for CONNECT, transparent and proxy requests, connects
 * upstream and runs the exchange. Every stop before the exchange fills
 * <conn>->log and, where the refusal has one, sends its page. Sets
 * <keepalive_client> (0 closes the client connection after the request).
 * Leaves the request state on <conn> for request_finish(). */
void handle_request(CONNECTION_T *conn);

/* process_request() - the access-control and request-modification step of
 * handle_request(): stage PROC_REQUEST_AUTH, then PROC_REQUEST_MODIFY, with
 * <body> the request body (or the page a stage prepared). Returns true to go
 * on; false when a response has been sent (a challenge, a refusal page). The
 * privileges come from access control; without it a request has none. */
bool process_request(CONNECTION_T *conn, Filebuf *body);

/* request_finish() - the end-of-request work after handle_request(): writes
 * the access-log record to both access logs, drops a failed transfer's state,
 * gives a reusable server connection to the upstream pool (or destroys it)
 * and resets the request members of <conn> (request, response, body, proxy
 * host, variables, profiles, privileges, counters, categories). */
void request_finish(CONNECTION_T *conn);

/* request_run() - handle_request() then request_finish(): the connection
 * threads' request handler (installed with request_pipeline_install()). */
void request_run(CONNECTION_T *conn);

/* request_records_wait() - waits at most <timeout_ms> until no request is
 * left between the end of its header wait (the first moment its client may
 * be answered) and its access-log records, not counting the caller's own.
 * Returns how many are still left: 0 when none. Any thread may call it.
 * request_records_drain() - the stop's routine (registered at start-up,
 * after the listeners close and before the log files): waits
 * REQUEST_RECORDS_WAIT_MS and logs how many requests are still unrecorded
 * when some are (a stalled exchange, a long download). */
constexpr int REQUEST_RECORDS_WAIT_MS = 2000;
int request_records_wait(int timeout_ms);
void request_records_drain();

/* request_pipeline_install() - makes request_run() the request handler of
 * every connection thread (process_handler_set()), and the profile rules the
 * setter of a new client's time-outs (process_new_client_set()). Call during
 * start-up. */
void request_pipeline_install();

/* request_module - the request handler of the connection threads; the stop writes the records of answered requests. */
struct Module;
extern const Module request_module;
