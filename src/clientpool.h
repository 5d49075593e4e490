/*
 * clientpool.h - the client pool: idle keep-alive client connections, and new
 * ones that have sent nothing yet, watched by one service thread with poll();
 * a client is handed to a connection thread as soon as it sends a request.
 */
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstddef>
#include <ctime>
#include <vector>

class Filebuf;
struct CONNECTION_T;

/* clientpool_t - one pooled connection and when it was added. */
struct clientpool_t {
    CONNECTION_T *conn; /* owned by the pool while listed */
    time_t added;       /* epoch seconds */
    bool is_new;        /* a new client waiting for its first request (AddNew()) */
};

/* The routine that gives a client with a new request to a thread: returns a
 * thread slot (>= 0) when a thread took it, -1 when none could (the pool then
 * closes it). The connection threads' is process_new(). */
typedef int (*clientpool_handover_fn)(CONNECTION_T *conn);

/* A routine the pool calls, with none of its locks held, on a new client that
 * it does not hand to a thread:
 * - refuse: no thread could take its request; it is told so (the pool closes
 *   it afterwards). The connection threads' is process_refuse_new().
 * - finish: it left, or its wait for the first request header ran out
 *   (<first_wait_over> set); the routine takes the connection and ends it
 *   without a thread. The connection threads' is process_without_thread(). */
typedef void (*clientpool_new_fn)(CONNECTION_T *conn);

/*
 * ClientPool - the pool. Add() is called by connection threads and takes only
 * the incoming lock, so adding never waits for a poll cycle; Poll() is run
 * over and over by one thread. Lock order: pool lock, then incoming lock, then
 * (inside the hand-over) threadlistlock.
 */
class ClientPool
{
  public:
    /* Creates the wake-up pipe (close-on-exec, non-blocking); failure is an
     * assertion. The three routines are those named above; none may be NULL. */
    ClientPool(clientpool_handover_fn handover, clientpool_new_fn refuse,
               clientpool_new_fn finish);
    /* Closes every connection still pooled and the pipe. Only when no thread
     * runs Poll() any more (tests). */
    ~ClientPool();
    ClientPool(const ClientPool &) = delete;
    ClientPool &operator=(const ClientPool &) = delete;

    /* Add() - takes <conn> (its client socket switched to blocking): queued
     * for the next poll cycle, with the wake-up pipe written only for the
     * first addition of a cycle. <now> is the time it is recorded as added. */
    void Add(CONNECTION_T *conn);
    void Add(CONNECTION_T *conn, time_t now);

    /* AddNew() - takes a new client that has sent nothing yet, queued like
     * Add(). Its wait for the first request header counts from
     * <first_wait_ms> (set to now when 0) and ends <timeout> seconds later
     * (never when <timeout> is 0 or less). */
    void AddNew(CONNECTION_T *conn);

    /* Poll() - one cycle: takes the queued connections in, polls every pooled
     * client (and the pipe) for at most until the first one can expire, at
     * least 1 s (new clients: to the millisecond), then hands each client that
     * sent its next request to a thread, and closes (net_close) each one that
     * hung up, failed or expired. A client expires <keepalive_timeout> seconds
     * after being added when it has made requests, <timeout> seconds
     * otherwise. A new client (AddNew()) that hung up, failed or expired is
     * not closed but finished (its wait marked over when it expired), and one
     * whose request no thread takes is refused, then closed. Returns the
     * number handed over, finished or closed. */
    int Poll();

    /* Clean() - "load shedding": closes every pooled and queued keep-alive
     * client at once, in the caller's thread; wakes Poll(). New clients stay
     * until they speak or their header time-out ends, as on a thread. */
    void Clean();

    /* Wakeup() - one byte into the wake-up pipe. */
    void Wakeup();

    /* show_connections() - appends the table of pooled connections to <page>. */
    void show_connections(Filebuf *page);

    /* Pooled plus queued connections. */
    size_t size();
    /* Bytes written to the wake-up pipe so far. */
    unsigned long wakeups();
    /* Connections closed because no thread could take them. */
    unsigned long threading_errors();

  private:
    int wakepipe[2]; /* read end, write end */
    clientpool_handover_fn handover;
    clientpool_new_fn refuse;
    clientpool_new_fn finish;

    pthread_mutex_t pool_lock; /* guards pool, clean_generation, threading_errs */
    std::vector<clientpool_t> pool;
    unsigned long clean_generation = 0; /* bumped by Clean(), which may empty pool mid-poll */
    unsigned long threading_errs = 0;

    pthread_mutex_t incoming_lock; /* guards incoming, wakepipe_calls, wakeups_written */
    std::vector<clientpool_t> incoming;
    int wakepipe_calls = 0; /* additions since the last cycle */
    unsigned long wakeups_written = 0;

    std::vector<struct pollfd> pollset;  /* Poll()'s thread only; reused, grows as needed */
    std::vector<CONNECTION_T *> closing; /* Poll()'s thread only: to close after a cycle */
    std::vector<CONNECTION_T *> refusing;  /* ... new clients to refuse, then close */
    std::vector<CONNECTION_T *> finishing; /* ... new clients to finish */

    void add_entry(CONNECTION_T *conn, time_t now, bool is_new);
    void close_all(std::vector<CONNECTION_T *> &conns);
};

/* The process's pool, created at start-up. */
extern ClientPool *clientpool_global;

/* clientpool_thread() - the service thread: Poll() for ever on <arg> (a
 * ClientPool *), or on clientpool_global when <arg> is NULL. */
void *clientpool_thread(void *arg);

/* clientpool_module - the client pool's thread. */
struct Module;
extern const Module clientpool_module;
