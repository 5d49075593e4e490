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
#include "socket.h"
#include "threads.h"

ClientPool *clientpool_global = nullptr;

static const int CLIENTPOOL_POLL_EVENTS = POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDHUP;

/* What a poll cycle does with a pooled client. */
enum { CLIENTPOOL_KEEP, CLIENTPOOL_HAND, CLIENTPOOL_CLOSE };

static int clientpool_limit_secs(const CONNECTION_T *conn);

/*--------------------------------------------------------- life cycle ---*/
ClientPool::ClientPool(clientpool_handover_fn handover_fn)
    : handover(handover_fn != nullptr ? handover_fn : process_new)
{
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
    PELM_ASSERT(conn != nullptr && conn->client != nullptr);
    conn->client->Blocking(true);
    pthread_mutex_lock(&incoming_lock);
    incoming.push_back(clientpool_t{conn, now});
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

    pthread_mutex_lock(&pool_lock);
    pthread_mutex_lock(&incoming_lock);
    if (wakepipe_calls > 0) {
        pool.insert(pool.end(), incoming.begin(), incoming.end());
        incoming.clear();
    }
    wakepipe_calls = 0;
    pthread_mutex_unlock(&incoming_lock);

    /* Sleep until the first client can expire, but at least a second (the
     * times are whole seconds) and never longer than the nearest expiry. */
    long wait_secs = -1;
    size_t n_polled = pool.size();
    pollset.resize(n_polled + 1);
    pollset[0] = pollfd{wakepipe[0], POLLIN, 0};
    for (size_t i = 0; i < n_polled; i++) {
        const CONNECTION_T *conn = pool[i].conn;
        pollset[i + 1] = pollfd{conn->client->fd, CLIENTPOOL_POLL_EVENTS, 0};
        long remaining = clientpool_limit_secs(conn) - static_cast<long>(now - pool[i].added);
        if (remaining < 0)
            remaining = 0;
        if (wait_secs < 0 || remaining < wait_secs)
            wait_secs = remaining;
    }
    unsigned long generation = clean_generation;
    pthread_mutex_unlock(&pool_lock);
    performance_log.set_clients_in_pool(n_polled);

    if (wait_secs < 1)
        wait_secs = 1;
    int ready = poll(pollset.data(), n_polled + 1, static_cast<int>(wait_secs * 1000));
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
    int handled = 0;
    unsigned n_handover_failed = 0;
    unsigned own_id = log_client_id_get();
    pthread_mutex_lock(&pool_lock);
    if (generation == clean_generation) {
        /* Entries [0, n_polled) are the ones polled, in order: nobody else
         * adds or removes single entries. Keep the survivors in place. */
        size_t kept = 0;
        for (size_t i = 0; i < pool.size(); i++) {
            clientpool_t entry = pool[i];
            CONNECTION_T *conn = entry.conn;
            int outcome = CLIENTPOOL_KEEP;
            if (i < n_polled) {
                short revents = pollset[i + 1].revents;
                uint64_t waiting = 0;
                if ((revents & POLLIN) != 0)
                    /* Bytes: the next request. None: the client has left. */
                    outcome =
                        conn->client->Unread(waiting) > 0 ? CLIENTPOOL_HAND : CLIENTPOOL_CLOSE;
                else if ((revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0)
                    outcome = CLIENTPOOL_CLOSE;
                else if (now - entry.added >= clientpool_limit_secs(conn))
                    outcome = CLIENTPOOL_CLOSE;
            }
            if (outcome == CLIENTPOOL_KEEP) {
                pool[kept++] = entry;
                continue;
            }
            if (outcome == CLIENTPOOL_HAND) {
                log_client_id_set(conn->client_id); /* for what the hand-over logs */
                if (handover(conn) < 0) {
                    threading_errs++; /* no thread can take it: closed below */
                    n_handover_failed++;
                    outcome = CLIENTPOOL_CLOSE;
                }
            }
            if (outcome == CLIENTPOOL_CLOSE)
                closing.push_back(conn);
            handled++;
        }
        pool.resize(kept);
        log_client_id_set(own_id);
    }
    pthread_mutex_unlock(&pool_lock);
    performance_log.set_threading_error(n_handover_failed);

    close_all(closing);
    return handled;
}

void
ClientPool::Clean()
{
    putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
    std::vector<CONNECTION_T *> shed;
    pthread_mutex_lock(&pool_lock);
    pthread_mutex_lock(&incoming_lock);
    /* Queued clients hold descriptors too; shed them with the pooled ones. */
    for (const clientpool_t &entry : incoming)
        shed.push_back(entry.conn);
    incoming.clear();
    wakepipe_calls = 0;
    pthread_mutex_unlock(&incoming_lock);
    for (const clientpool_t &entry : pool)
        shed.push_back(entry.conn);
    pool.clear();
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
    unsigned own_id = log_client_id_get();
    for (CONNECTION_T *conn : conns) {
        log_client_id_set(conn->client_id);
        conn->client->closed = 1;
        net_close(conn);
    }
    log_client_id_set(own_id);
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
                   even ? "listeven" : "listodd", entry.conn->client_id,
                   entry.conn->ip != nullptr ? entry.conn->ip : "",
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
