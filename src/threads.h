/*
 * threads.h - the thread table: one slot per connection or service thread,
 * the hand-over of a connection to an idle or new thread, the body of a
 * connection thread (process_entry) with its quick wait for the next request,
 * the state counts and the resource-usage totals of exited threads.
 */
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <ctime>

#include "globals.h"
#include "performance.h"

class Filebuf;
struct CONNECTION_T;

/* thread_slot_t.state */
constexpr int THREAD_UNUSED = 0;   /* free slot */
constexpr int THREAD_CLIENT = 1;   /* serving a connection */
constexpr int THREAD_WAITING = 2;  /* idle, waiting on <cond> for a connection */
constexpr int THREAD_SPECIAL = 3;  /* handed a connection, not started on it yet; also
                                    * service threads and the main thread (slot 0) */
constexpr int THREAD_PREFETCH = 4; /* counted, never entered */

/* thread_slot_t - one slot of the table; threadlistlock guards every member. */
struct thread_slot_t {
    pthread_t id;             /* the thread in the slot */
    pthread_cond_t cond;      /* an idle thread waits here (CLOCK_MONOTONIC) */
    CONNECTION_T *connection; /* handed over, not yet taken; borrowed */
    unsigned client_id;       /* connection being served; 0 for none */
    int state;                /* THREAD_* */
    unsigned requests;        /* the connection's count when its request began */
    char *ip;                 /* owned copies, for display; NULL when unset */
    char *url;
    char *method;
    time_t started; /* epoch seconds the current request began */
};

/* The table: only the first settings.threads.max slots are used. */
extern thread_slot_t threads[THREADS_TABLE_SIZE];
extern pthread_mutex_t threadlistlock; /* guards threads[]; may be taken with the client
                                        * pool's locks held; no lock but the log's is taken
                                        * while it is held */

/* RUSAGE_TOTALS - CPU time and page faults of the connection threads that
 * have exited; microseconds are carried into seconds at each addition. */
struct RUSAGE_TOTALS {
    long user_sec, user_usec;
    long sys_sec, sys_usec;
    long minflt, majflt;
};

/* threads_init() - every slot THREAD_UNUSED with no connection and a fresh
 * condition variable; slot 0 becomes the calling (main) thread's, THREAD_SPECIAL
 * with client id 0. Call once before any other thread uses the table; tests
 * may call it again when no thread of theirs holds a slot. */
void threads_init();

/* thread_find() - the calling thread's slot. A thread without one is an
 * assertion. thread_get_clientid() and thread_set_clientid() read or set its
 * client id; the setter also stamps the id on the thread's log lines. */
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned client_id);

/* thread_create() - starts a detached connection thread with a stack of
 * settings.threads.stack_bytes bytes running <start>(<conn>) in the first
 * free slot, which becomes THREAD_SPECIAL with the connection. Returns the
 * slot, or -1 when the table is full (silently) or the thread could not be
 * started (logged). */
int thread_create(void *(*start)(void *), CONNECTION_T *conn);

/* thread_create_internal() - the same for a service thread running
 * <start>(<arg>) with a 10 MiB stack; a full table logs "increase MAXTHREADS:
 * %d maybe inadequate". */
int thread_create_internal(void *(*start)(void *), void *arg);

/* process_new() - hands <conn> to the first waiting thread, or to a new one.
 * Returns the slot, or -1 (the caller still owns <conn>). May be called with
 * the client pool's lock held. */
int process_new(CONNECTION_T *conn);

/* add_new_connection() - the accept loop's hand-over. A client that has
 * sent nothing yet waits in the client pool (when there is one), its
 * time-outs set first by the routine process_new_client_set() names, and
 * gets a thread when its first bytes come. Any other goes to a thread at
 * once. When no thread can take <conn> the client gets a 503 with the
 * "noconnect" page, written without waiting on the client, and is closed; a
 * full table is logged as "thread limit %d reached" at most once a second,
 * with how many refusals the line stands for. Takes <conn>. */
void add_new_connection(CONNECTION_T *conn);

/* process_refuse_new() - tells a new client that no thread can take it, as
 * add_new_connection() does (the "thread limit" line when the table is full,
 * the 503 page); the caller closes it. The client pool's refusal. */
void process_refuse_new(CONNECTION_T *conn);

/* process_without_thread() - ends a new client that left, or whose wait for
 * its first request header the client pool found over, on the calling thread
 * (one with a slot: the pool's): the request handler runs once as on a
 * connection thread, and finds the client gone or gives up on the header at
 * once, so nothing waits; the connection is then closed as a connection
 * thread closes it (the same log lines and access-log records). The slot is
 * left as it was found. Takes <conn>. */
void process_without_thread(CONNECTION_T *conn);

/* process_entry() - the body of a connection thread; <arg> is the
 * CONNECTION_T it starts with. Serves requests on a connection while the
 * client keeps it alive and answers quickly, parks it in the client pool
 * otherwise, then waits settings.threads.idle_secs seconds for another
 * hand-over before it exits. */
void *process_entry(void *arg);

/* process_quick_wait() - seconds the thread in <slot> waits for a keep-alive
 * client's next request before parking it:
 *     (max - slot) * <wait_base_secs> / (max + slot * overload_factor)
 * with max and overload_factor from settings.threads, an overload_factor
 * below 1 counted as 1. Later slots, which exist only under load, wait
 * less. */
int process_quick_wait(int slot, int wait_base_secs);

/* process_quick_wait_ms() - when process_quick_wait() gives 0 seconds, the
 * milliseconds a client whose last gap between answer and next request was
 * <last_gap_ms> (-1: none seen yet) waits in the quick set for its next
 * request: quick_wait_max_ms, or 0 (park at once) for a client slower than
 * that. A prompt client so stays out of the client pool; a slow one is
 * parked as soon as before. The whole spell, not a multiple of the last
 * gap: on a busy machine a prompt client is often descheduled for a few
 * milliseconds, and a hand-over through the pool then cost more than the
 * wait (a client waiting in the set holds no thread of its own). */
int process_quick_wait_ms(int last_gap_ms);
extern int quick_wait_max_ms; /* default 20 */

/* The routine that serves one request on a connection and does the
 * end-of-request work; process_entry() calls it once per request. It sets
 * <keepalive_client> (1 to keep the connection) and may set CONN_FL_CLIENT_GONE
 * or the client socket's <closed>. NULL restores the interim handler, which
 * reads and parses the request header and answers it with an error status
 * (the request pipeline is not built yet): 503 with keep-alive as the client
 * asked, 400 for an invalid header, 414 for a request line that is too long. */
typedef void (*process_request_fn)(CONNECTION_T *conn);
void process_handler_set(process_request_fn fn);

/* The routine that sets a new client's time-outs before it waits in the
 * client pool for its first request (the request pipeline's profile rules).
 * NULL (the default) leaves the record's, which the interim handler reads its
 * first header with. */
void process_new_client_set(process_request_fn fn);

/* The routine that builds the whole answer (status line to body) for a
 * client no thread can take, into <fb>: the request pipeline's "noconnect"
 * page with 503. False, or NULL installed (the default), sends a plain 503
 * with no body instead. */
typedef bool (*process_busy_page_fn)(CONNECTION_T *conn, Filebuf *fb);
void process_busy_page_set(process_busy_page_fn fn);

/* process_interim_request() - the interim handler described above. */
void process_interim_request(CONNECTION_T *conn);

/* thread_request_start() - marks the caller's slot THREAD_CLIENT for a new
 * request of <conn>: its request count, client address and start time.
 * thread_request_describe() - records the request's URL and method. */
void thread_request_start(const CONNECTION_T *conn);
void thread_request_describe(const char *url, const char *method);

/* thread_report() - the state counts of the first settings.threads.max slots. */
void thread_report(thread_repo_t *repo);

/* rusage_update() - adds the calling thread's own resource usage to the
 * totals; rusage_totals_get() copies them. */
void rusage_update();
void rusage_totals_get(RUSAGE_TOTALS *totals);
