/*
 * threads.cpp - the thread table, connection hand-over, the connection
 * thread's loop and the interim request handler.
 *
 * DESIGN: threadlistlock guards every slot. A connection moves between owners
 * only under it: the accept loop or the client pool stores it in a waiting
 * slot (or in the slot of a thread it creates) and the slot's thread takes it
 * out; the giver never touches it again. Between two requests a kept-alive
 * client waits in the quick set, and the thread that served it waits there
 * too and serves whichever client speaks first; a client silent for its
 * quick wait goes to the client pool. A thread the quick set does not need
 * waits settings.threads.idle_secs seconds on its slot's condition for
 * another connection before it exits. Slots are reserved and their thread
 * ids stored while the lock is held across pthread_create(), so a new
 * thread that looks for its slot always finds it.
 */
#include "threads.h"

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "assertion.h"
#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_build.h"
#include "header_get.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "performance.h"
#include "quickset.h"
#include "relay.h"
#include "socket.h"

static const size_t THREAD_SERVICE_STACK = 10485760; /* bytes */
/* What a refused client may have sent already is dropped, this much at most. */
static const int PROCESS_REFUSE_DRAIN_BYTES = 65536;
/* Answers that wait in their clients' buffers while a thread serves the
 * next client, at most (measured with 1 KiB hits: 4 and 16 alike, 32 and
 * 64 no better). */
static const size_t PROCESS_HELD_MAX = 16;

/* An answer left in its client's buffer, and the client's quick wait;
 * <counted> while the quick set counts the client (QuickSet::TakeReady()). */
struct HeldAnswer {
    CONNECTION_T *conn;
    int wait_ms;
    bool counted;
};
/* The answers the calling thread holds (process_serve()): they go out
 * before it waits for a peer (process_held_push()). */
static thread_local std::vector<HeldAnswer> *process_held_list = nullptr;

thread_slot_t threads[THREADS_TABLE_SIZE];
pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;

static pthread_mutex_t rusage_lock = PTHREAD_MUTEX_INITIALIZER; /* guards rusage_totals */
static RUSAGE_TOTALS rusage_totals;

/* Installed at start-up (the request pipeline), read by every connection thread. */
static std::atomic<process_request_fn> process_handler{nullptr};
/* Installed with it, read by the accept loop. */
static std::atomic<process_request_fn> process_new_client{nullptr};
static std::atomic<process_busy_page_fn> process_busy_page{nullptr};

int quick_wait_max_ms = 20;

/* The caller's slot, remembered so that finding it is not a scan of the table. */
static thread_local int thread_slot_cached = -1;

/* A full table refuses every new client until a thread is free. */
static LOG_RATE process_limit_rate = {1000, {0}, {0}};

static int thread_find_locked();
static int thread_slot_claim_locked(CONNECTION_T *conn);
static int thread_start_locked(int slot, void *(*start)(void *), void *arg, size_t stack,
                               const char *caller, const char *init_failure);
static void thread_slot_display_free_locked(thread_slot_t *slot);
static int process_hand_over(CONNECTION_T *conn, bool *is_table_full);
static void process_refuse(CONNECTION_T *conn);
static void process_limit_note(bool is_table_full);
static void process_serve(CONNECTION_T *conn, int slot);
static bool process_request_done(CONNECTION_T *conn, bool is_held = false);
static void process_close_pooled(CONNECTION_T *conn, int slot);
static void process_gap_note(CONNECTION_T *conn);
static CONNECTION_T *process_switch_to(CONNECTION_T *next, int slot);
static bool process_answer_may_wait(CONNECTION_T *conn, int wait_ms);
static bool process_held_send(std::vector<HeldAnswer> &held);
static void process_held_push();
static std::vector<CONNECTION_T *> &process_held_conns(const std::vector<HeldAnswer> &held);
static void process_held_settle(const HeldAnswer &answer, bool is_taken);
static CONNECTION_T *process_stay_for_listed(bool listed, int slot);

/*------------------------------------------------------------- table ---*/
void
threads_init()
{
    quickset_on_peer_wait(process_held_push);
    socket_peer_wait_set(quickset_peer_wait);
    pthread_mutex_lock(&threadlistlock);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    static bool initialised = false;
    for (thread_slot_t &slot : threads) {
        if (initialised) {
            thread_slot_display_free_locked(&slot);
            pthread_cond_destroy(&slot.cond);
        }
        slot.id = pthread_t();
        pthread_cond_init(&slot.cond, &attr);
        slot.connection = nullptr;
        slot.client_id = 0;
        slot.state = THREAD_UNUSED;
        slot.requests = 0;
        slot.ip = slot.url = slot.method = nullptr;
        slot.started = 0;
    }
    initialised = true;
    pthread_condattr_destroy(&attr);
    threads[0].id = pthread_self();
    threads[0].state = THREAD_SPECIAL;
    threads[0].client_id = 0;
    thread_slot_cached = 0;
    pthread_mutex_unlock(&threadlistlock);
}

int
thread_find()
{
    pthread_mutex_lock(&threadlistlock);
    int slot = thread_find_locked();
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

unsigned
thread_get_clientid()
{
    pthread_mutex_lock(&threadlistlock);
    unsigned id = threads[thread_find_locked()].client_id;
    pthread_mutex_unlock(&threadlistlock);
    return id;
}

void
thread_set_clientid(unsigned client_id)
{
    pthread_mutex_lock(&threadlistlock);
    threads[thread_find_locked()].client_id = client_id;
    pthread_mutex_unlock(&threadlistlock);
    log_client_id_set(client_id);
}

int
thread_create(void *(*start)(void *), CONNECTION_T *conn)
{
    pthread_mutex_lock(&threadlistlock);
    int slot = thread_slot_claim_locked(conn);
    if (slot >= 0 && thread_start_locked(slot, start, conn, settings.threads.stack_bytes,
                                         "thread_create", "failed to initialize thread") != 0)
        slot = -1;
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

int
thread_create_internal(void *(*start)(void *), void *arg)
{
    pthread_mutex_lock(&threadlistlock);
    int slot = thread_slot_claim_locked(nullptr);
    if (slot < 0) {
        pthread_mutex_unlock(&threadlistlock);
        putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate",
               settings.threads.max);
        return -1;
    }
    if (thread_start_locked(slot, start, arg, THREAD_SERVICE_STACK, "thread_create_internal",
                            "failed to inititalise thread") != 0)
        slot = -1;
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

/*---------------------------------------------------------- hand-over ---*/
int
process_new(CONNECTION_T *conn)
{
    bool is_table_full = false;
    return process_hand_over(conn, &is_table_full);
}

void
add_new_connection(CONNECTION_T *conn)
{
    unsigned client_id = conn->client_id;
    thread_set_clientid(client_id);
    ClientPool *pool = clientpool_global;
    uint64_t unread = 0;
    if (pool != nullptr && conn->client->Unread(unread) == 0) {
        /* Nothing sent yet: the client waits in the pool, not on a thread,
         * with the time-out its first header is read with. */
        process_request_fn set_timeouts = process_new_client.load();
        if (set_timeouts != nullptr)
            set_timeouts(conn);
        conn->first_wait_ms = log_now_ms();
        pool->AddNew(conn);
        performance_log.set_connections_handled(client_id);
        thread_set_clientid(0);
        return;
    }
    bool is_table_full = false;
    int slot = process_hand_over(conn, &is_table_full);
    performance_log.set_connections_handled(client_id);
    if (slot < 0) {
        process_limit_note(is_table_full);
        process_refuse(conn);
        conn->client->closed = 1;
        net_close(conn);
    }
    thread_set_clientid(0);
}

void
process_refuse_new(CONNECTION_T *conn)
{
    bool is_table_full = true;
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < settings.threads.max && is_table_full; i++)
        is_table_full = threads[i].state != THREAD_UNUSED;
    pthread_mutex_unlock(&threadlistlock);
    process_limit_note(is_table_full);
    process_refuse(conn);
}

void
process_without_thread(CONNECTION_T *conn)
{
    int slot = thread_find();
    pthread_mutex_lock(&threadlistlock);
    const int own_state = threads[slot].state;
    const unsigned own_id = threads[slot].client_id;
    pthread_mutex_unlock(&threadlistlock);
    /* The request's lines carry the client's id; the thread's own come back after. */
    LogClientLend as_client;

    conn->thread = slot;
    thread_set_clientid(conn->client_id);
    process_request_fn handler = process_handler.load();
    (handler != nullptr ? handler : process_interim_request)(conn);
    /* Nothing is left to read: the client has gone or waited too long. */
    if (!process_request_done(conn)) {
        conn->client->closed = 1;
        net_close(conn);
    }

    pthread_mutex_lock(&threadlistlock);
    thread_slot_t *me = &threads[slot];
    thread_slot_display_free_locked(me);
    me->state = own_state;
    me->requests = 0;
    me->client_id = own_id;
    me->started = 0;
    pthread_mutex_unlock(&threadlistlock);
}

/*--------------------------------------------------- connection thread ---*/
void *
process_entry(void *arg)
{
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(arg);
    int slot = thread_find();

    for (;;) {
        /* The slot's <connection> is only a mailbox for the hand-over. */
        pthread_mutex_lock(&threadlistlock);
        threads[slot].connection = nullptr;
        threads[slot].state = THREAD_CLIENT;
        pthread_mutex_unlock(&threadlistlock);

        conn->thread = slot;
        process_serve(conn, slot);
        conn = nullptr;

        pthread_mutex_lock(&threadlistlock);
        thread_slot_t *me = &threads[slot];
        thread_slot_display_free_locked(me);
        me->state = THREAD_WAITING;
        me->requests = 0;
        me->client_id = 0;
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += settings.threads.idle_secs;
        int rc = 0;
        while (me->connection == nullptr && rc == 0)
            rc = pthread_cond_timedwait(&me->cond, &threadlistlock, &deadline);
        /* A connection handed over just as the wait timed out is served, not
         * dropped: the giver has already let go of it. */
        if (me->connection != nullptr) {
            conn = me->connection;
            me->connection = nullptr;
            me->state = THREAD_CLIENT;
            pthread_mutex_unlock(&threadlistlock);
            continue;
        }
        me->state = THREAD_UNUSED;
        thread_slot_cached = -1;
        pthread_mutex_unlock(&threadlistlock);
        log_client_id_set(0);
        rusage_update();
        return nullptr;
    }
}

int
process_quick_wait(int slot, int wait_base_secs)
{
    long long factor = settings.threads.overload_factor >= 1 ? settings.threads.overload_factor : 1;
    long long denominator = static_cast<long long>(settings.threads.max) + slot * factor;
    if (denominator <= 0)
        return 0;
    long long wait =
        static_cast<long long>(settings.threads.max - slot) * wait_base_secs / denominator;
    return wait > 0 ? static_cast<int>(wait) : 0;
}

int
process_quick_wait_ms(int last_gap_ms)
{
    int most = quick_wait_max_ms > 0 ? quick_wait_max_ms : 0;
    return last_gap_ms > most ? 0 : most;
}

void
process_handler_set(process_request_fn fn)
{
    process_handler.store(fn);
}

void
process_new_client_set(process_request_fn fn)
{
    process_new_client.store(fn);
}

void
process_busy_page_set(process_busy_page_fn fn)
{
    process_busy_page.store(fn);
}

/* process_hand_over() - process_new(): a waiting thread, else a new one.
 * <*is_table_full> tells whether a failure (-1) was for want of a free slot
 * rather than a failed thread start (which is logged). */
static int
process_hand_over(CONNECTION_T *conn, bool *is_table_full)
{
    *is_table_full = false;
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < settings.threads.max; i++) {
        if (threads[i].state != THREAD_WAITING)
            continue;
        threads[i].connection = conn;
        threads[i].state = THREAD_SPECIAL;
        pthread_cond_signal(&threads[i].cond);
        pthread_mutex_unlock(&threadlistlock);
        return i;
    }
    int slot = thread_slot_claim_locked(conn);
    if (slot < 0)
        *is_table_full = true;
    else if (thread_start_locked(slot, process_entry, conn, settings.threads.stack_bytes,
                                 "thread_create", "failed to initialize thread") != 0)
        slot = -1;
    pthread_mutex_unlock(&threadlistlock);
    return slot;
}

/* A refusal because the table is full is logged at most once a second. */
static void
process_limit_note(bool is_table_full)
{
    unsigned long n_held = 0;
    if (is_table_full && log_rate_pass(&process_limit_rate, log_now_ms(), &n_held))
        putlog(LOG_NETWORK | LOG_WARNING, "thread limit %d reached%s", settings.threads.max,
               log_rate_note(n_held).c_str());
}

/* process_refuse() - tells a client that no thread can take it: 503 with the
 * "noconnect" page naming the proxy's own address and port. Runs on the
 * accepting thread or the client pool's, so nothing here may wait on the
 * client: what it sent already is read and dropped (unread bytes would make
 * the close reset the connection under the page), the answer is written once
 * without blocking (a client that cannot take it at once gets less), and our
 * side is shut. The caller closes the connection. */
static void
process_refuse(CONNECTION_T *conn)
{
    Socket *client = conn->client;
    if (client == nullptr || client->fd < 0)
        return;
    int fd = client->fd;
    char drain[4096];
    for (int got = 0; got < PROCESS_REFUSE_DRAIN_BYTES;) {
        ssize_t n = recv(fd, drain, sizeof(drain), MSG_DONTWAIT);
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }

    conn->keepalive_client = 0;
    conn->variables["HTTP_HOST"] = conn->interface;
    conn->variables["HTTP_PORT"] = std::to_string(conn->port);
    Filebuf answer;
    process_busy_page_fn busy_page = process_busy_page.load();
    if (busy_page == nullptr || !busy_page(conn, &answer)) {
        static const char plain[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                    "Content-Type: text/plain\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\nProxy-Connection: close\r\n\r\n";
        answer.Add(plain, sizeof(plain) - 1);
    }
    ssize_t sent = send(fd, answer.data, answer.size, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    shutdown(fd, SHUT_WR);
}

/* The requests of one connection, until it is closed or parked. */
static void
process_serve(CONNECTION_T *conn, int slot)
{
    const int wait_base = settings.sockets.client_timeout_secs;
    process_gap_note(conn);
    /* The slot shows the connection's id from here on (each request's start
     * shows a client the quick set gave); the log's thread-local copy is set
     * again for each request, as the handler may lend the thread's log lines
     * to another id for a while. */
    thread_set_clientid(conn->client_id);
    /* However the thread leaves, a seat it holds in the quick set is freed. */
    struct SeatGuard {
        ~SeatGuard()
        {
            process_held_list = nullptr;
            quickset_leave_seat();
        }
    } seat_guard;
    std::vector<HeldAnswer> held;
    process_held_list = &held;
    for (;;) {
        log_client_id_set(conn->client_id);
        if (conn->client->closed) {
            bool listed = process_held_send(held);
            process_close_pooled(conn, slot);
            conn = process_stay_for_listed(listed, slot);
            if (conn == nullptr)
                return;
            continue;
        }

        process_request_fn handler = process_handler.load();
        (handler != nullptr ? handler : process_interim_request)(conn);
        int wait_secs = process_quick_wait(slot, wait_base);
        /* A small answer from memory may wait in the client's buffer while
         * this thread serves the next client that spoke already; the answers
         * then leave together, and a client wakes once for several of them
         * (woken for each answer, the clients and the kernel's wake-ups
         * cost more than the answers). */
        int wait_ms = wait_secs > 0 ? wait_secs * 1000 : process_quick_wait_ms(conn->quick_gap_ms);
        bool may_wait = process_answer_may_wait(conn, wait_ms);
        if (may_wait && held.size() < PROCESS_HELD_MAX) {
            CONNECTION_T *next = quickset_global()->TakeReady();
            if (next != nullptr) {
                /* Kept alive and not gone (it may wait): it stays open. */
                process_request_done(conn, true);
                held.push_back(HeldAnswer{conn, wait_ms, true});
                conn = process_switch_to(next, slot);
                continue;
            }
        }
        if (may_wait && !held.empty()) {
            /* Its answer leaves with the ones held, so that a client among
             * them that stopped reading holds back neither this answer nor
             * this client's next request. */
            process_request_done(conn, true);
            held.push_back(HeldAnswer{conn, wait_ms, false});
            process_held_send(held);
            conn = process_stay_for_listed(true, slot);
            if (conn == nullptr)
                return;
            continue;
        }
        bool listed = process_held_send(held);
        if (process_request_done(conn)) {
            conn = process_stay_for_listed(listed, slot);
            if (conn == nullptr)
                return;
            continue;
        }

        if (conn->client->Buffered() > 0) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Pipelined Request", "process_entry", __LINE__);
            continue;
        }
        if (wait_ms > 0) {
            /* The client joins the quick set, and this thread serves whichever
             * client there speaks first: under load that is seldom its own.
             * A request the kernel holds already is seen there at once (a
             * client is armed readable as it joins), so it is not asked for
             * here: most clients wait for the answer before they speak. */
            conn->parked_ms = log_now_ms();
            CONNECTION_T *next = quickset_global()->Next(conn, conn->parked_ms + wait_ms);
            if (next == nullptr)
                return;
            conn = process_switch_to(next, slot);
            continue;
        }
        /* A slow client: it goes to the client pool unless it spoke already. */
        struct pollfd pfd = {conn->client->fd, POLLIN | POLLRDHUP, 0};
        int ready;
        do {
            ready = poll(&pfd, 1, 0);
        } while (ready < 0 && errno == EINTR);
        uint64_t unread = 0;
        if (ready > 0 && (pfd.revents & POLLIN) != 0 && conn->client->Unread(unread) > 0) {
            conn->quick_gap_ms = 0;
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", "process_entry",
                   __LINE__);
            continue;
        }
        /* Readable with nothing to read, or hung up: the client has left. */
        if (ready != 0) {
            net_close(conn);
        } else {
            conn->parked_ms = log_now_ms();
            quickset_release(conn);
        }
        conn = process_stay_for_listed(listed, slot);
        if (conn == nullptr)
            return;
    }
}

/* <next>, a client taken from the quick set, becomes the thread's. */
static CONNECTION_T *
process_switch_to(CONNECTION_T *next, int slot)
{
    next->thread = slot;
    process_gap_note(next);
    log_client_id_set(next->client_id);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", "process_entry", __LINE__);
    return next;
}

/* Whether <conn>'s answer may wait in its buffer for a while: it is held
 * there whole (relay_hold_answers()), and the client stays and has a quick
 * wait. */
static bool
process_answer_may_wait(CONNECTION_T *conn, int wait_ms)
{
    Socket *client = conn->client;
    return wait_ms > 0 && client->frozen && client->wlen > 0 &&
           client->Buffered() == 0 && !client->closed && conn->keepalive_client != 0 &&
           (conn->flags & CONN_FL_CLIENT_GONE) == 0;
}

/* Sends the answers that waited, and leaves each client in the quick set
 * for its next request as soon as its answer is taken (a client whose
 * answer could not be sent is closed). True when it left any there. */
static bool
process_held_send(std::vector<HeldAnswer> &held)
{
    if (held.empty())
        return false;
    /* The waits below must not send them again (process_held_push()). */
    process_held_list = nullptr;
    std::vector<CONNECTION_T *> &conns = process_held_conns(held);
    net_clients_flush(conns.data(), conns.size(),
                      [&held](size_t i, bool is_taken) { process_held_settle(held[i], is_taken); });
    held.clear();
    process_held_list = &held;
    return true;
}

/* The thread is about to wait for a peer (the next client's origin, say):
 * the answers it holds go out first, and each client whose answer the
 * kernel took at once goes back to the quick set; the rest stay held until
 * the end of the request (one that failed is closed there, not in the
 * middle of another client's request). */
static void
process_held_push()
{
    std::vector<HeldAnswer> *held = process_held_list;
    if (held == nullptr || held->empty())
        return;
    std::vector<CONNECTION_T *> &conns = process_held_conns(*held);
    net_clients_push(conns.data(), conns.size(), [held](size_t i, bool is_taken) {
        if (is_taken) {
            process_held_settle((*held)[i], true);
            (*held)[i].conn = nullptr;
        }
    });
    held->erase(std::remove_if(held->begin(), held->end(),
                               [](const HeldAnswer &answer) { return answer.conn == nullptr; }),
                held->end());
}

/* The clients of <held>, in its order, in the thread's own list (kept from
 * batch to batch). */
static std::vector<CONNECTION_T *> &
process_held_conns(const std::vector<HeldAnswer> &held)
{
    static thread_local std::vector<CONNECTION_T *> conns;
    conns.clear();
    for (const HeldAnswer &answer : held)
        conns.push_back(answer.conn);
    return conns;
}

/* A held answer is out (<is_taken>): its client waits in the quick set for
 * its next request. Or it could not be sent: the client is closed. */
static void
process_held_settle(const HeldAnswer &answer, bool is_taken)
{
    CONNECTION_T *conn = answer.conn;
    if (!is_taken) {
        if (answer.counted)
            quickset_global()->HeldGone();
        net_close(conn);
        return;
    }
    conn->parked_ms = log_now_ms();
    quickset_global()->Park(conn, conn->parked_ms + answer.wait_ms, answer.counted);
}

/* After this thread's own client ended: when it has just left other clients
 * in the quick set (their answers sent together), it waits there with them
 * rather than leave them without a thread. The client to serve next, or
 * NULL when the thread is not needed. */
static CONNECTION_T *
process_stay_for_listed(bool listed, int slot)
{
    if (!listed)
        return nullptr;
    CONNECTION_T *next = quickset_global()->Next(nullptr, 0);
    return next != nullptr ? process_switch_to(next, slot) : nullptr;
}

/* The end of a request: the count, the flags cleared, what is written out
 * (with <is_held> the answer stays in the client's buffer, sent later with
 * others: process_held_send()). Returns true when the connection was closed
 * (the client left, or it is not kept alive), false when it stays open for
 * the next request. */
static bool
process_request_done(CONNECTION_T *conn, bool is_held)
{
    if ((conn->flags & CONN_FL_CLIENT_GONE) != 0) {
        net_close(conn);
        return true;
    }
    conn->requests++;
    conn->flags = 0;
    /* Bounded as every send to the client is: one that stopped reading
     * must not keep the thread for ever. */
    if (!is_held)
        net_client_flush(conn);
    if (conn->keepalive_client == 0 || conn->client->closed) {
        net_close(conn);
        return true;
    }
    conn->keepalive_client = 0;
    return false;
}

/* A client back from waiting (the quick set or the client pool): how long it
 * took to send this time, which sets its next quick wait. */
static void
process_gap_note(CONNECTION_T *conn)
{
    if (conn->parked_ms == 0)
        return;
    int64_t gap = log_now_ms() - conn->parked_ms;
    conn->quick_gap_ms = static_cast<int>(gap < INT32_MAX ? gap : INT32_MAX);
    conn->parked_ms = 0;
}

/* A client handed over already marked closed (its giver found it gone): the
 * slot shows whose connection is being closed while the close is logged. */
static void
process_close_pooled(CONNECTION_T *conn, int slot)
{
    pthread_mutex_lock(&threadlistlock);
    thread_slot_t *me = &threads[slot];
    me->state = THREAD_CLIENT;
    me->requests = conn->requests;
    xfree(&me->ip);
    if (!conn->ip.empty())
        me->ip = xstrdup(conn->ip.c_str());
    pthread_mutex_unlock(&threadlistlock);
    net_close(conn);
}

/*------------------------------------------------------ slot display ---*/
/* Every request of every thread shows itself in the table: the copies are
 * made and the old ones freed outside threadlistlock, so the lock is held for
 * a few stores only and never waits on the allocator. */
void
thread_request_start(const CONNECTION_T *conn)
{
    time_t now = time(nullptr);
    pthread_mutex_lock(&threadlistlock);
    thread_slot_t *me = &threads[thread_find_locked()];
    me->state = THREAD_CLIENT;
    me->client_id = conn->client_id; /* the quick set may have given it another client */
    me->requests = conn->requests;
    me->started = now;
    /* The same client as the last request: its address is shown already. */
    bool is_same_ip = !conn->ip.empty() && me->ip != nullptr && conn->ip == me->ip;
    pthread_mutex_unlock(&threadlistlock);
    if (is_same_ip)
        return;
    char *ip = !conn->ip.empty() ? xstrdup(conn->ip.c_str()) : nullptr;
    pthread_mutex_lock(&threadlistlock);
    me = &threads[thread_find_locked()];
    char *old_ip = me->ip;
    me->ip = ip;
    pthread_mutex_unlock(&threadlistlock);
    xfree(&old_ip);
}

void
thread_request_describe(const char *url, const char *method)
{
    char *new_url = url != nullptr ? xstrdup(url) : nullptr;
    char *new_method = method != nullptr ? xstrdup(method) : nullptr;
    pthread_mutex_lock(&threadlistlock);
    thread_slot_t *me = &threads[thread_find_locked()];
    std::swap(me->url, new_url);
    std::swap(me->method, new_method);
    pthread_mutex_unlock(&threadlistlock);
    xfree(&new_url);
    xfree(&new_method);
}

/*------------------------------------------------------------ figures ---*/
void
thread_report(thread_repo_t *repo)
{
    *repo = thread_repo_t{};
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < settings.threads.max; i++) {
        switch (threads[i].state) {
        case THREAD_UNUSED:
            repo->spare++;
            break;
        case THREAD_CLIENT:
            repo->in_use++;
            break;
        case THREAD_WAITING:
            repo->waiting++;
            break;
        case THREAD_SPECIAL:
            repo->starting++;
            break;
        case THREAD_PREFETCH:
            repo->prefetch++;
            break;
        default:
            break;
        }
    }
    pthread_mutex_unlock(&threadlistlock);
}

/* The thread's own usage, not the process's: adding the process totals at
 * every thread exit would count the same seconds over and over. */
void
rusage_update()
{
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return;
    pthread_mutex_lock(&rusage_lock);
    RUSAGE_TOTALS &t = rusage_totals;
    t.user_sec += usage.ru_utime.tv_sec;
    t.user_usec += usage.ru_utime.tv_usec;
    t.sys_sec += usage.ru_stime.tv_sec;
    t.sys_usec += usage.ru_stime.tv_usec;
    t.user_sec += t.user_usec / 1000000;
    t.user_usec %= 1000000;
    t.sys_sec += t.sys_usec / 1000000;
    t.sys_usec %= 1000000;
    t.minflt += usage.ru_minflt;
    t.majflt += usage.ru_majflt;
    pthread_mutex_unlock(&rusage_lock);
}

void
rusage_totals_get(RUSAGE_TOTALS *totals)
{
    pthread_mutex_lock(&rusage_lock);
    *totals = rusage_totals;
    pthread_mutex_unlock(&rusage_lock);
}

/*------------------------------------------------- interim handler ---*/
/* The reason phrase of an interim answer's status line. */
static const char *
process_interim_reason(int code)
{
    /* The busy answer is the server's own unavailability, not a failed
     * connection to another. */
    return code == 503 ? "Service Unavailable" : code_to_error(code);
}

/* Sends a short text answer with its length and the keep-alive decision. */
static void
process_interim_answer(CONNECTION_T *conn, int code, const char *text, bool head)
{
    const char *connection = conn->keepalive_client == 1 ? "keep-alive" : "close";
    Filebuf page;
    page.Addf("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
              "Connection: %s\r\nProxy-Connection: %s\r\n\r\n",
              code, process_interim_reason(code), strlen(text), connection, connection);
    if (!head)
        page.Add(text, strlen(text));
    conn->client->WriteFilebuf(&page);
}

void
process_interim_request(CONNECTION_T *conn)
{
    thread_request_start(conn);
    if (conn->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", conn->client->fd,
               conn->ip.c_str(), conn->port);
    conn->client->Set_timeout(settings.sockets.client_timeout_secs);

    char *text = nullptr;
    size_t len = 0;
    int rc = header_get_block(conn, 0, conn->timeout, &text, &len);
    if (rc == HEADER_GET_TIMEOUT || rc == HEADER_GET_CLOSED) {
        if (rc == HEADER_GET_TIMEOUT)
            putlog(LOG_WARNING | LOG_REQUEST, "timeout waiting for request #%d header from %s",
                   static_cast<int>(conn->requests) + 1, conn->ip.c_str());
        conn->keepalive_client = 0;
        return;
    }
    int result = rc;
    HEADER *request = nullptr;
    if (rc == HEADER_BLOCK_COMPLETE) {
        request = http_header_parse_request(text, len, &result);
        xfree(&text);
    }
    if (request == nullptr) {
        /* The stream cannot be resynchronised after a bad header: close. */
        conn->keepalive_client = 0;
        if (conn->requests == 0)
            putlog(LOG_WARNING | LOG_REQUEST, "invalid header recieved from %s", conn->ip.c_str());
        const int status = header_error_status(result);
        process_interim_answer(conn, status,
                               (std::string("The request header is refused: ") +
                                code_to_error(status) + ".\n")
                                   .c_str(),
                               false);
        return;
    }
    conn->request = request;
    thread_request_describe(request->url != nullptr ? request->url : request->file,
                            request->method);

    GeneralTimeouts timeouts;
    if (general_section != nullptr) {
        general_section->set_general_properties(GeneralRequest{conn->ldap_groups, conn->profiles},
                                                &timeouts);
        conn->timeout = timeouts.ctimeout_secs;
        conn->connect_timeout = timeouts.timeout_secs;
        conn->keepalive_timeout = timeouts.keeptimeout_secs;
    }

    /* HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 only when
     * asked. A request body is not read yet, so such a request closes. */
    int said = request->type == HEADER_TYPE_TRANSPARENT ? request->keep_alive
               : request->proxy_keep_alive != -1        ? request->proxy_keep_alive
                                                        : request->keep_alive;
    bool keep = request->version == HEADER_VERSION_11 ? said != 0 : said == 1;
    if ((request->flags & HEADER_FL_BODY_PENDING) != 0 || request->type == HEADER_TYPE_CONNECT)
        keep = false;
    conn->keepalive_client = keep ? 1 : 0;

    bool head = request->method != nullptr && strcasecmp(request->method, "HEAD") == 0;
    process_interim_answer(conn, 503, "This proxy does not serve requests yet.\n", head);

    http_header_free(conn->request);
    conn->request = nullptr;
    conn->variables.clear();
    conn->profiles.clear();
    conn->ldap_groups.clear();
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", "process_entry", __LINE__,
           conn->keepalive_client == 1 ? "TRUE" : "FALSE");
}

/*----------------------------------------------------------- helpers ---*/
/* Caller holds threadlistlock. A thread without a slot is our bug. */
static int
thread_find_locked()
{
    pthread_t self = pthread_self();
    int cached = thread_slot_cached;
    if (cached >= 0 && cached < THREADS_TABLE_SIZE && threads[cached].state != THREAD_UNUSED &&
        pthread_equal(threads[cached].id, self))
        return cached;
    for (int i = 0; i < THREADS_TABLE_SIZE; i++) {
        if (threads[i].state != THREAD_UNUSED && pthread_equal(threads[i].id, self)) {
            thread_slot_cached = i;
            return i;
        }
    }
    pthread_mutex_unlock(&threadlistlock);
    assertion_fail(__FILE__, __LINE__, "thread_find");
}

/* thread_slot_claim_locked() - the first unused slot, made ready for a
 * thread serving <conn> (NULL: a service thread); -1 when every slot is in
 * use. */
static int
thread_slot_claim_locked(CONNECTION_T *conn)
{
    for (int i = 0; i < settings.threads.max; i++) {
        if (threads[i].state == THREAD_UNUSED) {
            threads[i].connection = conn;
            threads[i].client_id = 0;
            threads[i].requests = 0;
            return i;
        }
    }
    return -1;
}

/* Caller holds threadlistlock, so the new thread, which looks for its slot
 * first, waits until the slot holds its id. Returns 0, or -1 (logged) with
 * the slot left free. */
static int
thread_start_locked(int slot, void *(*start)(void *), void *arg, size_t stack, const char *caller,
                    const char *init_failure)
{
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", err,
               strerror(err), caller, init_failure);
        return -1;
    }
    int rc = -1;
    err = pthread_attr_setstacksize(&attr, stack);
    if (err != 0) {
        putlog(LOG_ERROR,
               "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread "
               "stack_size: %d",
               err, strerror(err), caller, static_cast<int>(stack));
    } else if ((err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        putlog(LOG_ERROR,
               "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start "
               "thread",
               err, strerror(err), caller);
    } else {
        threads[slot].state = THREAD_SPECIAL;
        pthread_t tid;
        err = pthread_create(&tid, &attr, start, arg);
        if (err != 0) {
            putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", err,
                   strerror(err), caller);
            threads[slot].state = THREAD_UNUSED;
            threads[slot].connection = nullptr;
        } else {
            threads[slot].id = tid;
            rc = 0;
        }
    }
    pthread_attr_destroy(&attr);
    return rc;
}

static void
thread_slot_display_free_locked(thread_slot_t *slot)
{
    xfree(&slot->ip);
    xfree(&slot->url);
    xfree(&slot->method);
}
