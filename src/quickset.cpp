/*
 * quickset.cpp - keep-alive clients between two requests, in one epoll set
 * that the threads which served them wait on together.
 *
 * DESIGN: each client here is registered one-shot under a token (its entry's
 * index and generation), so an event goes to one waiting thread, and a
 * token whose entry was taken or expired meanwhile is recognised and
 * dropped. The lock guards the entries, the seats and every count, and is
 * never held for a system call on the set: a client is listed under it and
 * registered after (expiry leaves it alone until then), and every
 * epoll_wait() runs without it, its event taken under it. Only seated
 * threads sleep on the set; the rest sleep apart on <bench>. A seat freed by
 * a thread that leaves calls one of them in when no seated thread sleeps on
 * the set; a seat freed for a peer wait is taken by a thread coming back,
 * or by the watcher, the one asleep apart that looks again every lease (for
 * a free seat, or one held past its lease); the others look less often,
 * and one takes its part when the watcher sits down. One seated sleeper
 * keeps the time and wakes for the first deadline. A thread leaves only
 * while more threads wait than clients are here (a client whose answer
 * waits while its thread serves another counts as here), so every client
 * keeps a thread to take it; one that leaves calls in another asleep apart
 * to see whether it is needed. A thread that takes a client serves it and
 * comes back with it (or without it, when it closed).
 * Clients past their deadline that have not spoken leave the epoll set under
 * the lock and go to the client pool after it is let go.
 */
#include "quickset.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>

#include "clientpool.h"
#include "connection.h"
#include "log.h"
#include "network.h"
#include "socket.h"

static const uint32_t QUICKSET_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
/* Processors for each seat: the clients, and the kernel's network work for
 * them, need the others (measured with 1 KiB keep-alive hits on two
 * processors: with a seat each, 61,000 answers a second at a p99 of 4 ms;
 * with one seat, 49,000 at 2.1-2.5 ms). */
static const long QUICKSET_CPUS_PER_SEAT = 2;
/* How many leases a thread asleep apart sleeps at most (the watcher sleeps
 * one): a seat left free while no thread watches is taken within this many.
 * Waking a thread to watch each time the watcher sat down cost a relay of
 * 1 KiB answers 6% of its rate. */
static const int64_t QUICKSET_APART_LEASES = 25;

/* The seat the calling thread holds, if any: a seat taken from it since
 * has another generation. */
struct QuickSetSeat {
    QuickSet *set;
    uint32_t index;
    uint32_t generation;
};
static thread_local QuickSetSeat quickset_seat = {nullptr, 0, 0};
/* The calling thread waited for a peer since it last came to the set. */
static thread_local bool quickset_waited = false;
/* Runs before each peer wait (quickset_on_peer_wait()). */
static std::atomic<void (*)()> quickset_peer_wait_hook{nullptr};

static bool quickset_speaks(CONNECTION_T *conn);

/*--------------------------------------------------------- life cycle ---*/
QuickSet::QuickSet(int max_seats, int64_t idle_spell_ms, int64_t lease_spell_ms)
    : epfd(epoll_create1(EPOLL_CLOEXEC)), idle_ms(idle_spell_ms), lease_ms(lease_spell_ms)
{
    if (max_seats <= 0) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        max_seats = static_cast<int>(cpus / QUICKSET_CPUS_PER_SEAT);
        if (max_seats < 1)
            max_seats = 1;
    }
    seats.assign(static_cast<size_t>(max_seats), Seat{SEAT_FREE, 0, 0});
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
    if (conn != nullptr && !park_locked(hold, conn, deadline_ms)) {
        n_waiting--;
        hold.unlock();
        quickset_release(conn);
        return nullptr;
    }
    /* A thread back from serving keeps its seat, unless it was taken. */
    if (seat_held_locked())
        seats[quickset_seat.index].state = SEAT_WAITING;
    else
        quickset_seat.set = nullptr;
    /* A thread whose request waited for a peer gave its seat up meanwhile;
     * it is running, so it takes a client that spoke already, seat or no
     * seat, rather than sleep while another thread sits down. */
    bool may_take_unseated = quickset_waited;
    quickset_waited = false;
    bool is_keeper = false;
    bool is_watcher = false;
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
            /* Threads asleep apart that are no longer needed leave now,
             * not after their idle spell: each one leaving calls in the next. */
            if (n_waiting > clients_locked() + 1 && n_benched > 0)
                bench.notify_one();
            continue;
        }
        if (n_waiting > clients_locked())
            break;
        bool is_seated = seat_held_locked() || seat_take_locked(now_ms);
        if (!is_seated && !may_take_unseated) {
            /* Every seat is taken: this thread sleeps apart. One of those
             * asleep apart (the watcher) looks again each lease, for a seat
             * left free or held past its lease. A watcher that sits down
             * leaves no watcher, so the others look every
             * QUICKSET_APART_LEASES leases too, and one becomes the
             * watcher. */
            int64_t wait_ms = std::min(idle_ms, lease_ms * QUICKSET_APART_LEASES);
            if (!has_watcher || is_watcher) {
                has_watcher = is_watcher = true;
                wait_ms = std::min(idle_ms, lease_ms);
            }
            n_benched++;
            bench.wait_for(hold, std::chrono::milliseconds(wait_ms));
            n_benched--;
            if (is_watcher)
                has_watcher = is_watcher = false;
            continue;
        }
        may_take_unseated = false;
        /* Seated: take a client that spoke (at once when one has), or sleep
         * on the set. One seated thread keeps the time and wakes for the
         * first deadline; the others sleep until a client speaks, or an
         * idle spell ends. Unseated: only a client that spoke already. */
        int64_t wait_ms = 0;
        if (is_seated) {
            if (!has_keeper)
                has_keeper = is_keeper = true;
            wait_ms = idle_ms;
            if (is_keeper && earliest_ms - now_ms < wait_ms)
                wait_ms = earliest_ms > now_ms ? earliest_ms - now_ms : 1;
        }
        CONNECTION_T *taken = look_locked(hold, static_cast<int>(wait_ms));
        if (taken == nullptr)
            continue; /* none spoke, a deadline came, an idle spell ended, a signal */
        n_waiting--;
        if (is_keeper)
            has_keeper = is_keeper = false;
        if (is_seated && seat_held_locked())
            seat_serve_locked();
        hold.unlock();
        if (quickset_speaks(taken))
            return taken;
        hold.lock();
        n_waiting++;
        if (seat_held_locked())
            seats[quickset_seat.index].state = SEAT_WAITING;
    }
    n_waiting--;
    if (is_keeper)
        has_keeper = false;
    if (seat_held_locked())
        seat_free_locked(true);
    quickset_seat.set = nullptr;
    if (n_waiting > clients_locked() && n_benched > 0)
        bench.notify_one(); /* another that is not needed either */
    return nullptr;
}

CONNECTION_T *
QuickSet::TakeReady()
{
    std::unique_lock<std::mutex> hold(lock);
    if (!seat_held_locked())
        return nullptr;
    CONNECTION_T *taken = look_locked(hold, 0);
    if (taken == nullptr)
        return nullptr;
    if (seat_held_locked())
        seat_serve_locked();
    n_held++;
    hold.unlock();
    if (quickset_speaks(taken))
        return taken;
    HeldGone();
    return nullptr;
}

void
QuickSet::Park(CONNECTION_T *conn, int64_t deadline_ms, bool was_held)
{
    std::unique_lock<std::mutex> hold(lock);
    if (was_held)
        n_held--;
    if (!park_locked(hold, conn, deadline_ms)) {
        hold.unlock();
        quickset_release(conn);
    }
}

void
QuickSet::HeldGone()
{
    std::lock_guard<std::mutex> hold(lock);
    n_held--;
}

void
QuickSet::LeaveSeat()
{
    std::lock_guard<std::mutex> hold(lock);
    if (seat_held_locked())
        seat_free_locked(false);
    quickset_seat.set = nullptr;
}

void
quickset_leave_seat()
{
    if (quickset_seat.set != nullptr)
        quickset_seat.set->LeaveSeat();
}

void
quickset_on_peer_wait(void (*hook)())
{
    quickset_peer_wait_hook.store(hook);
}

void
quickset_peer_wait()
{
    void (*hook)() = quickset_peer_wait_hook.load(std::memory_order_relaxed);
    if (hook != nullptr)
        hook();
    quickset_waited = true;
    quickset_leave_seat();
}

bool
quickset_seated()
{
    return quickset_seat.set != nullptr;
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
    LogClientLend as_client(conn->client_id);
    if (net_get_error(conn->client->fd, "process_entry", __LINE__) != 0 ||
        clientpool_global == nullptr) {
        net_close(conn);
    } else {
        putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
        clientpool_global->Add(conn);
    }
}

/*----------------------------------------------------------- helpers ---*/
/* Lists and registers <conn> until <deadline_ms>; false (nothing listed)
 * when epoll refuses it. The lock is let go for the registration. */
bool
QuickSet::park_locked(std::unique_lock<std::mutex> &hold, CONNECTION_T *conn, int64_t deadline_ms)
{
    uint64_t token = list_locked(conn, deadline_ms);
    hold.unlock();
    bool armed = arm(conn, token);
    hold.lock();
    settle_locked(token, armed);
    return armed;
}

/* Waits up to <wait_ms> (0: not at all) for a client here to speak, with
 * the lock let go, and takes it: NULL when none did, or its entry was taken
 * or expired before its event came. A thread that sleeps here is counted
 * in n_blocked. */
CONNECTION_T *
QuickSet::look_locked(std::unique_lock<std::mutex> &hold, int wait_ms)
{
    struct epoll_event event;
    if (wait_ms != 0)
        n_blocked++;
    hold.unlock();
    int ready = epoll_wait(epfd, &event, 1, wait_ms);
    hold.lock();
    if (wait_ms != 0)
        n_blocked--;
    return ready == 1 ? take_locked(event.data.u64) : nullptr;
}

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

/*------------------------------------------------------------- seats ---*/
bool
QuickSet::seat_held_locked() const
{
    return quickset_seat.set == this && seats[quickset_seat.index].state != SEAT_FREE &&
           seats[quickset_seat.index].generation == quickset_seat.generation;
}

/* A free seat for the calling thread, or one whose holder has served past
 * its lease (that holder finds it gone when it comes back). */
bool
QuickSet::seat_take_locked(int64_t now_ms)
{
    size_t found = seats.size();
    for (size_t i = 0; i < seats.size() && found == seats.size(); i++) {
        if (seats[i].state == SEAT_FREE)
            found = i;
    }
    for (size_t i = 0; i < seats.size() && found == seats.size(); i++) {
        if (seats[i].state == SEAT_SERVING && seats[i].since_ms + lease_ms <= now_ms)
            found = i;
    }
    if (found == seats.size())
        return false;
    Seat &seat = seats[found];
    seat.state = SEAT_WAITING;
    seat.generation++;
    quickset_seat = QuickSetSeat{this, static_cast<uint32_t>(found), seat.generation};
    return true;
}

/* The calling thread's seat serves a client from now on. */
void
QuickSet::seat_serve_locked()
{
    Seat &seat = seats[quickset_seat.index];
    seat.state = SEAT_SERVING;
    seat.since_ms = log_now_ms();
}

/* The calling thread's seat comes free. With <call_in>, and no seated
 * thread asleep on the set to take the clients that speak, a thread asleep
 * apart is called in to sit; otherwise a returning thread or the watcher
 * takes the seat. */
void
QuickSet::seat_free_locked(bool call_in)
{
    Seat &seat = seats[quickset_seat.index];
    seat.state = SEAT_FREE;
    seat.generation++;
    if (call_in && n_blocked == 0 && n_benched > 0)
        bench.notify_one();
}

void
QuickSet::forget_locked(uint32_t index)
{
    entries[index].conn = nullptr;
    free_entries.push_back(index);
    n_parked--;
}

/* A client taken on its event: true when it sent bytes (read ahead now);
 * readable with nothing to read, or hung up, it has left and is closed. */
static bool
quickset_speaks(CONNECTION_T *conn)
{
    if (conn->client->TakeWaiting() > 0)
        return true;
    LogClientLend as_client(conn->client_id);
    net_close(conn);
    return false;
}
