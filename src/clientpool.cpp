/*
 * clientpool.cpp - idle keep-alive clients, watched with one poll() and handed
 * back to connection threads.
 *
 * DESIGN: a connection thread that parks a client calls Add(), which only
 * appends to the incoming list under the incoming lock and, for the first
 * addition of a cycle, writes one byte to the wake-up pipe. The poll thread
 * moves the incoming list into the pool under both locks, builds its pollfd
 * array (reused from cycle to cycle, so thousands of clients cost no
 * allocation per cycle), polls with no lock held, then walks the pool once
 * under the pool lock: a client that sent its next request goes to a thread,
 * one that left or expired is closed once the lock is released. Only the poll thread adds
 * or removes single entries; Clean() (any thread: SIGHUP, descriptor
 * exhaustion) may empty the pool while the poll runs, which the clean
 * generation tells apart. Log lines about a client carry its client id: the
 * id is stamped on the calling thread's log lines for the while.
 *
 * New clients wait here too until they send their first bytes, so a silent
 * connection holds a descriptor and a record but no thread. One that leaves
 * or outlasts its header time-out is finished on this thread: what is left
 * to do for it (its close, or the time-out's records) waits for nothing, and
 * a thousand of them ending together must not start a thousand threads.
 */
#include "clientpool.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "network.h"
#include "performance.h"
#include "registry.h"
#include "socket.h"

ClientPool *clientpool_global = nullptr;

static const int CLIENTPOOL_POLL_EVENTS = POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDHUP;

/* What a poll cycle does with a pooled client. */
enum { CLIENTPOOL_KEEP, CLIENTPOOL_HAND, CLIENTPOOL_CLOSE, CLIENTPOOL_FINISH };

static int clientpool_limit_secs(const CONNECTION_T *conn);
static int64_t clientpool_first_left_ms(const CONNECTION_T *conn, int64_t now_ms);
static int clientpool_outcome(const clientpool_t &entry, short revents, time_t now, int64_t now_ms);

/*--------------------------------------------------------- life cycle ---*/
ClientPool::ClientPool(clientpool_handover_fn handover_fn, clientpool_new_fn refuse_fn,
                       clientpool_new_fn finish_fn)
    : handover(handover_fn), refuse(refuse_fn), finish(finish_fn)
{
    PELM_ASSERT(handover != nullptr && refuse != nullptr && finish != nullptr);
    PELM_ASSERT(pipe2(wakepipe, O_CLOEXEC | O_NONBLOCK) == 0);
    pthread_mutex_init(&pool_lock, nullptr);
    pthread_mutex_init(&incoming_lock, nullptr);
}

ClientPool::~ClientPool()
{
    for (clientpool_t &entry : pool)
        net_close(entry.conn);
    for (clientpool_t &entry : incoming)
        net_close(entry.conn);
    pool.clear();
    incoming.clear();
    close(wakepipe[0]);
    close(wakepipe[1]);
    pthread_mutex_destroy(&pool_lock);
    pthread_mutex_destroy(&incoming_lock);
}

/*------------------------------------------------------------ adding ---*/
void
ClientPool::Add(CONNECTION_T *conn)
{
    Add(conn, time(nullptr));
}

void
ClientPool::Add(CONNECTION_T *conn, time_t now)
{
    add_entry(conn, now, false);
}

void
ClientPool::AddNew(CONNECTION_T *conn)
{
    if (conn->first_wait_ms == 0)
        conn->first_wait_ms = log_now_ms();
    conn->first_wait_over = false;
    add_entry(conn, time(nullptr), true);
}

void
ClientPool::add_entry(CONNECTION_T *conn, time_t now, bool is_new)
{
    PELM_ASSERT(conn != nullptr && conn->client != nullptr);
    conn->client->FreeIdleBuffers();
    conn->client->Blocking(true);
    pthread_mutex_lock(&incoming_lock);
    incoming.push_back(clientpool_t{conn, now, is_new});
    bool first = wakepipe_calls++ == 0;
    pthread_mutex_unlock(&incoming_lock);
    /* One byte per cycle is enough: the poll thread takes the whole list. */
    if (first)
        Wakeup();
}

void
ClientPool::Wakeup()
{
    ssize_t written = write(wakepipe[1], "", 1);
    if (written == 1) {
        pthread_mutex_lock(&incoming_lock);
        wakeups_written++;
        pthread_mutex_unlock(&incoming_lock);
    }
    /* EAGAIN: the pipe is full of wake-ups the poll thread has not read yet. */
}

/*----------------------------------------------------------- polling ---*/
int
ClientPool::Poll()
{
    time_t now = time(nullptr);
    int64_t now_ms = log_now_ms();

    pthread_mutex_lock(&pool_lock);
    pthread_mutex_lock(&incoming_lock);
    if (wakepipe_calls > 0) {
        pool.insert(pool.end(), incoming.begin(), incoming.end());
        incoming.clear();
    }
    wakepipe_calls = 0;
    pthread_mutex_unlock(&incoming_lock);

    /* Sleep until the first client can expire: kept clients' times are whole
     * seconds, so at least a second for them; a new client's header wait ends
     * to the millisecond. With nothing to expire, a second. */
    int64_t wait_ms = -1;
    size_t n_polled = pool.size();
    pollset.resize(n_polled + 1);
    pollset[0] = pollfd{wakepipe[0], POLLIN, 0};
    for (size_t i = 0; i < n_polled; i++) {
        const CONNECTION_T *conn = pool[i].conn;
        pollset[i + 1] = pollfd{conn->client->fd, CLIENTPOOL_POLL_EVENTS, 0};
        int64_t remaining_ms;
        if (pool[i].is_new) {
            remaining_ms = clientpool_first_left_ms(conn, now_ms);
            if (remaining_ms < 0)
                continue; /* no limit */
        } else {
            long remaining = clientpool_limit_secs(conn) - static_cast<long>(now - pool[i].added);
            remaining_ms = remaining < 1 ? 1000 : int64_t(remaining) * 1000;
        }
        if (wait_ms < 0 || remaining_ms < wait_ms)
            wait_ms = remaining_ms;
    }
    unsigned long generation = clean_generation;
    pthread_mutex_unlock(&pool_lock);
    performance_log.set_clients_in_pool(n_polled);

    if (wait_ms < 0)
        wait_ms = 1000;
    int ready = poll(pollset.data(), n_polled + 1, static_cast<int>(wait_ms));
    if (ready < 0) {
        int err = errno;
        if (err != EINTR) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll",
                   err, strerror(err));
            fd_failure();
        }
        return 0;
    }

    if ((pollset[0].revents & POLLIN) != 0) {
        char drain[256];
        ssize_t got = read(wakepipe[0], drain, sizeof(drain));
        if (got < 0 && errno != EAGAIN) {
            int err = errno;
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe",
                   "Poll", err, strerror(err));
            putlog(LOG_NETWORK, "system unstable, please restart the service");
        } else {
            putlog(LOG_DEBUG | LOG_NETWORK, "client pool: size:%zu poll received wakeup %d signals",
                   n_polled, static_cast<int>(got > 0 ? got : 0));
        }
    }

    now = time(nullptr);
    now_ms = log_now_ms();
    int handled = 0;
    unsigned n_handover_failed = 0;
    LogClientLend as_client;
    pthread_mutex_lock(&pool_lock);
    if (generation == clean_generation) {
        /* Entries [0, n_polled) are the ones polled, in order: nobody else
         * adds or removes single entries. Keep the survivors in place. */
        size_t kept = 0;
        for (size_t i = 0; i < pool.size(); i++) {
            clientpool_t entry = pool[i];
            CONNECTION_T *conn = entry.conn;
            int outcome = i < n_polled
                              ? clientpool_outcome(entry, pollset[i + 1].revents, now, now_ms)
                              : CLIENTPOOL_KEEP;
            if (outcome == CLIENTPOOL_KEEP) {
                pool[kept++] = entry;
                continue;
            }
            if (outcome == CLIENTPOOL_HAND) {
                as_client.Lend(conn->client_id); /* for what the hand-over logs */
                if (handover(conn) < 0) {
                    threading_errs++; /* no thread can take it: closed below */
                    n_handover_failed++;
                    outcome = CLIENTPOOL_CLOSE;
                    if (entry.is_new)
                        refusing.push_back(conn);
                }
            }
            if (outcome == CLIENTPOOL_FINISH)
                finishing.push_back(conn);
            if (outcome == CLIENTPOOL_CLOSE)
                closing.push_back(conn);
            handled++;
        }
        pool.resize(kept);
    }
    pthread_mutex_unlock(&pool_lock);
    performance_log.set_threading_error(n_handover_failed);

    /* Refused clients are in <closing> too: told first, closed after. */
    for (CONNECTION_T *conn : refusing) {
        as_client.Lend(conn->client_id);
        refuse(conn);
    }
    refusing.clear();
    for (CONNECTION_T *conn : finishing) {
        as_client.Lend(conn->client_id);
        finish(conn);
    }
    finishing.clear();
    close_all(closing);
    return handled;
}

void
ClientPool::Clean()
{
    putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
    std::vector<CONNECTION_T *> shed;
    /* Queued clients hold descriptors too; shed them with the pooled ones.
     * New clients stay: they wait for their first request as they would on
     * a thread of their own, until it comes or their header time-out ends. */
    auto shed_kept_alive = [&shed](std::vector<clientpool_t> &entries) {
        size_t kept = 0;
        for (const clientpool_t &entry : entries) {
            if (entry.is_new)
                entries[kept++] = entry;
            else
                shed.push_back(entry.conn);
        }
        entries.resize(kept);
    };
    pthread_mutex_lock(&pool_lock);
    pthread_mutex_lock(&incoming_lock);
    shed_kept_alive(incoming);
    if (incoming.empty())
        wakepipe_calls = 0;
    pthread_mutex_unlock(&incoming_lock);
    shed_kept_alive(pool);
    clean_generation++;
    pthread_mutex_unlock(&pool_lock);
    close_all(shed);
    Wakeup();
}

/* Closes (net_close) and forgets every connection in <conns>, each marked
 * closed, with its client id on the log lines. Called with no pool lock held:
 * closing reaches other modules (the upstream pool's private connections),
 * which must not run under our lock. Expired, departed and shed clients are
 * closed here rather than handed to threads: closing needs no thread, and
 * thousands expiring together must not start thousands of threads (nor wait
 * for them when descriptors have run out). */
void
ClientPool::close_all(std::vector<CONNECTION_T *> &conns)
{
    LogClientLend as_client;
    for (CONNECTION_T *conn : conns) {
        as_client.Lend(conn->client_id);
        conn->client->closed = 1;
        net_close(conn);
    }
    conns.clear();
}

/*------------------------------------------------------------ display ---*/
void
ClientPool::show_connections(Filebuf *page)
{
    time_t now = time(nullptr);
    page->Addf("<table class=\"list\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td>"
               "</tr>\n");
    page->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td>"
               "<td>Idle</td></tr>\n");
    pthread_mutex_lock(&pool_lock);
    bool even = true;
    for (const clientpool_t &entry : pool) {
        page->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                   even ? "listeven" : "listodd", entry.conn->client_id, entry.conn->ip.c_str(),
                   static_cast<int>(entry.conn->requests), static_cast<int>(now - entry.added));
        even = !even;
    }
    pthread_mutex_unlock(&pool_lock);
    page->Addf("</table>\n");
}

size_t
ClientPool::size()
{
    pthread_mutex_lock(&pool_lock);
    pthread_mutex_lock(&incoming_lock);
    size_t n = pool.size() + incoming.size();
    pthread_mutex_unlock(&incoming_lock);
    pthread_mutex_unlock(&pool_lock);
    return n;
}

unsigned long
ClientPool::wakeups()
{
    pthread_mutex_lock(&incoming_lock);
    unsigned long n = wakeups_written;
    pthread_mutex_unlock(&incoming_lock);
    return n;
}

unsigned long
ClientPool::threading_errors()
{
    pthread_mutex_lock(&pool_lock);
    unsigned long n = threading_errs;
    pthread_mutex_unlock(&pool_lock);
    return n;
}

/*------------------------------------------------------------- thread ---*/
void *
clientpool_thread(void *arg)
{
    ClientPool *pool = arg != nullptr ? static_cast<ClientPool *>(arg) : clientpool_global;
    for (;;)
        pool->Poll();
    return nullptr;
}

/*----------------------------------------------------------- helpers ---*/
/* A client that has made requests may idle its keep-alive time; one that has
 * not yet sent a whole request gets the ordinary read time-out. */
static int
clientpool_limit_secs(const CONNECTION_T *conn)
{
    return conn->requests > 0 ? conn->keepalive_timeout : conn->timeout;
}

/* Milliseconds a new client may still wait for its first header (0: none
 * left); -1 when its wait has no limit. */
static int64_t
clientpool_first_left_ms(const CONNECTION_T *conn, int64_t now_ms)
{
    if (conn->timeout <= 0)
        return -1;
    int64_t left = conn->first_wait_ms + int64_t(conn->timeout) * 1000 - now_ms;
    return left > 0 ? left : 0;
}

/* What this cycle does with <entry>, whose poll gave <revents>. A kept client
 * that speaks goes to a thread, one that left or expired is closed; a new
 * one that speaks goes to a thread too, and one that left or expired is
 * finished, marked as having waited long enough. */
static int
clientpool_outcome(const clientpool_t &entry, short revents, time_t now, int64_t now_ms)
{
    CONNECTION_T *conn = entry.conn;
    const int gone = entry.is_new ? CLIENTPOOL_FINISH : CLIENTPOOL_CLOSE;
    uint64_t waiting = 0;
    if ((revents & POLLIN) != 0)
        /* Bytes: the next request. None: the client has left. */
        return conn->client->Unread(waiting) > 0 ? CLIENTPOOL_HAND : gone;
    if ((revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0)
        return gone;
    if (!entry.is_new)
        return now - entry.added >= clientpool_limit_secs(conn) ? CLIENTPOOL_CLOSE
                                                                : CLIENTPOOL_KEEP;
    if (clientpool_first_left_ms(conn, now_ms) != 0)
        return CLIENTPOOL_KEEP;
    conn->first_wait_over = true;
    return CLIENTPOOL_FINISH;
}

const Module clientpool_module = {
    .name = "client pool",
    .threads = {{clientpool_thread, "client pool", true}},
};
