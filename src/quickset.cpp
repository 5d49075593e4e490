/*
 * quickset.cpp - keep-alive clients between two requests, in one epoll set
 * that the threads which served them wait on together.
 *
 * DESIGN: each client here is registered one-shot under a token (its entry's
 * index and generation), so an event goes to one waiting thread, and a
 * token whose entry was taken or expired meanwhile is recognised and
 * dropped. The lock guards the entries and every count. A client is listed
 * under it and registered after (expiry leaves it alone until then), so no
 * thread waits for that system call; a look for a client that spoke already
 * (epoll_wait() without a time-out) is made under it, a sleep on the set
 * without it. At most <wakers> threads sleep on the set; the rest sleep
 * apart on <bench>, and one is called in whenever no thread sleeps on the
 * set. One sleeper keeps the time and wakes for the first
 * deadline. A thread leaves only while more threads wait than clients are
 * here, so every client keeps a thread to take it; a thread that takes a
 * client serves it and comes back with it (or without it, when it closed).
 * Clients past their deadline that have not spoken leave the epoll set under
 * the lock and go to the client pool after it is let go.
 */
#include "quickset.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "clientpool.h"
#include "connection.h"
#include "log.h"
#include "network.h"
#include "socket.h"

static const uint32_t QUICKSET_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
/* Threads that sleep on the epoll set itself, at most, for each processor
 * (measured: fewer left ready clients waiting, more gave no gain). */
static const int QUICKSET_WAKERS_PER_CPU = 4;

static void quickset_close_gone(CONNECTION_T *conn);

/*--------------------------------------------------------- life cycle ---*/
QuickSet::QuickSet(int max_wakers, int64_t idle_spell_ms)
    : epfd(epoll_create1(EPOLL_CLOEXEC)), wakers(max_wakers), idle_ms(idle_spell_ms)
{
    if (wakers <= 0) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        wakers = static_cast<int>(cpus > 0 ? cpus * QUICKSET_WAKERS_PER_CPU : 2);
        if (wakers < 2)
            wakers = 2;
    }
    if (epfd < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: epoll_create1:%d:%s] keep-alive clients "
               "wait in the client pool", "QuickSet", err, strerror(err));
    }
}

QuickSet::~QuickSet()
{
    for (Entry &entry : entries) {
        if (entry.conn != nullptr)
            net_close(entry.conn);
    }
    if (epfd >= 0)
        close(epfd);
}

QuickSet *
quickset_global()
{
    static QuickSet *set = new QuickSet();
    return set;
}

/*------------------------------------------------------------ waiting ---*/
CONNECTION_T *
QuickSet::Next(CONNECTION_T *conn, int64_t deadline_ms)
{
    std::vector<CONNECTION_T *> expired;
    std::unique_lock<std::mutex> hold(lock);
    n_waiting++;
    if (conn != nullptr) {
        /* The client is listed under the lock and registered without it:
         * the registration is a system call that others need not wait for. */
        uint64_t token = list_locked(conn, deadline_ms);
        hold.unlock();
        bool armed = arm(conn, token);
        hold.lock();
        settle_locked(token, armed);
        if (!armed) {
            n_waiting--;
            hold.unlock();
            quickset_release(conn);
            return nullptr;
        }
    }
    bool is_keeper = false;
    for (;;) {
        int64_t now_ms = log_now_ms();
        if (is_keeper || !has_keeper)
            expire_locked(now_ms, &expired);
        if (!expired.empty()) {
            hold.unlock();
            for (CONNECTION_T *gone : expired)
                quickset_release(gone);
            expired.clear();
            hold.lock();
            continue;
        }
        if (n_waiting > n_parked)
            break;
        struct epoll_event event;
        int ready = epoll_wait(epfd, &event, 1, 0);
        if (ready != 1 && n_blocked >= wakers && !is_keeper) {
            n_benched++;
            bench.wait_for(hold, std::chrono::milliseconds(idle_ms));
            n_benched--;
            continue;
        }
        if (ready != 1) {
            /* One thread keeps the time and wakes for the first deadline;
             * the others sleep until a client speaks, or an idle spell ends. */
            if (!has_keeper)
                has_keeper = is_keeper = true;
            int64_t wait_ms = idle_ms;
            if (is_keeper) {
                if (earliest_ms - now_ms < wait_ms)
                    wait_ms = earliest_ms > now_ms ? earliest_ms - now_ms : 1;
            }
            n_blocked++;
            hold.unlock();
            ready = epoll_wait(epfd, &event, 1, static_cast<int>(wait_ms));
            hold.lock();
            n_blocked--;
            bench_call_locked();
        }
        if (ready != 1)
            continue; /* a deadline came, an idle spell ended, or a signal */
        CONNECTION_T *taken = take_locked(event.data.u64);
        if (taken == nullptr)
            continue; /* expired before its event came */
        n_waiting--;
        if (is_keeper)
            has_keeper = is_keeper = false;
        hold.unlock();
        if (taken->client->TakeWaiting() > 0)
            return taken;
        /* Readable with nothing to read, or hung up: the client has left. */
        quickset_close_gone(taken);
        hold.lock();
        n_waiting++;
    }
    n_waiting--;
    if (is_keeper)
        has_keeper = false;
    bench_call_locked();
    return nullptr;
}

size_t
QuickSet::size()
{
    std::lock_guard<std::mutex> hold(lock);
    return n_parked;
}

void
quickset_release(CONNECTION_T *conn)
{
    unsigned own_id = log_client_id_get();
    log_client_id_set(conn->client_id);
    if (net_get_error(conn->client->fd, "process_entry", __LINE__) != 0 ||
        clientpool_global == nullptr) {
        net_close(conn);
    } else {
        putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
        clientpool_global->Add(conn);
    }
    log_client_id_set(own_id);
}

/*----------------------------------------------------------- helpers ---*/
/* Lists <conn> until <deadline_ms> under a new token (its entry's index
 * and generation), marked as being armed: expiry leaves it alone until
 * settle_locked(). */
uint64_t
QuickSet::list_locked(CONNECTION_T *conn, int64_t deadline_ms)
{
    uint32_t index;
    if (!free_entries.empty()) {
        index = free_entries.back();
        free_entries.pop_back();
    } else {
        index = static_cast<uint32_t>(entries.size());
        entries.push_back(Entry{nullptr, 0, 0, false});
    }
    Entry &entry = entries[index];
    entry.generation++;
    entry.conn = conn;
    entry.deadline_ms = deadline_ms;
    entry.arming = true;
    if (deadline_ms < earliest_ms)
        earliest_ms = deadline_ms;
    n_parked++;
    return (uint64_t(entry.generation) << 32) | index;
}

/* Registers <conn> one-shot under <token>: re-armed when its descriptor is
 * known to the set from an earlier wait, added otherwise. Called without
 * the lock; once it succeeds another thread may take the client at once.
 * false (nothing registered) when epoll refuses it. */
bool
QuickSet::arm(CONNECTION_T *conn, uint64_t token)
{
    if (epfd < 0)
        return false;
    struct epoll_event event;
    event.events = QUICKSET_EVENTS;
    event.data.u64 = token;
    int fd = conn->client->fd;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &event) == 0 ||
        (errno == ENOENT && epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) == 0))
        return true;
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: epoll_ctl:%d:%s] fd: %d waits in the client pool",
           "QuickSet", err, strerror(err), fd);
    return false;
}

/* The arming of <token> is over: the entry may expire from now on, or,
 * when it was not <armed>, leaves the set (nothing can take it, as no event
 * names it). An entry taken meanwhile has a new generation or none. */
void
QuickSet::settle_locked(uint64_t token, bool armed)
{
    uint32_t index = static_cast<uint32_t>(token);
    Entry &entry = entries[index];
    if (entry.conn == nullptr || entry.generation != static_cast<uint32_t>(token >> 32))
        return;
    entry.arming = false;
    if (!armed)
        forget_locked(index);
}

/* The client whose event carried <token>; NULL when its entry has been
 * taken or expired since. Its registration was used up by the event. */
CONNECTION_T *
QuickSet::take_locked(uint64_t token)
{
    uint32_t index = static_cast<uint32_t>(token);
    uint32_t generation = static_cast<uint32_t>(token >> 32);
    if (index >= entries.size() || entries[index].conn == nullptr ||
        entries[index].generation != generation)
        return nullptr;
    CONNECTION_T *conn = entries[index].conn;
    forget_locked(index);
    return conn;
}

/* Moves every client whose deadline is at or before <now_ms> out of the set
 * into <expired>; their registrations are removed, so no late event names
 * them. */
void
QuickSet::expire_locked(int64_t now_ms, std::vector<CONNECTION_T *> *expired)
{
    if (now_ms < earliest_ms)
        return;
    earliest_ms = INT64_MAX;
    for (uint32_t i = 0; i < entries.size(); i++) {
        Entry &entry = entries[i];
        if (entry.conn == nullptr)
            continue;
        if (entry.arming || entry.deadline_ms > now_ms) {
            earliest_ms = std::min(earliest_ms, entry.deadline_ms);
            continue;
        }
        /* One that spoke in time waits for a thread to take it: its event is
         * queued already, and it is not asked again. */
        uint64_t unread = 0;
        if (entry.conn->client->Unread(unread) > 0) {
            entry.deadline_ms = INT64_MAX;
            continue;
        }
        epoll_ctl(epfd, EPOLL_CTL_DEL, entry.conn->client->fd, nullptr);
        expired->push_back(entry.conn);
        forget_locked(i);
    }
}

/* With no thread asleep on the set, a thread asleep apart is called in: to
 * watch the clients here, or to see that it is not needed and leave. */
void
QuickSet::bench_call_locked()
{
    if (n_blocked == 0 && n_benched > 0)
        bench.notify_one();
}

void
QuickSet::forget_locked(uint32_t index)
{
    entries[index].conn = nullptr;
    free_entries.push_back(index);
    n_parked--;
}

static void
quickset_close_gone(CONNECTION_T *conn)
{
    unsigned own_id = log_client_id_get();
    log_client_id_set(conn->client_id);
    net_close(conn);
    log_client_id_set(own_id);
}
