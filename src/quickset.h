/*
 * quickset.h - the quick set: keep-alive clients between two requests,
 * watched by one epoll set that the connection threads which served them
 * wait on together. A thread that has answered leaves its client here and
 * takes whichever client speaks first, so a busy proxy goes from one ready
 * client to the next without a thread sleeping per request.
 */
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct CONNECTION_T;

/*
 * QuickSet - the set. Every client here has a deadline (its quick wait);
 * one still silent then goes to the client pool (closed when there is none).
 * A thread may leave its wait when more threads wait than clients are here,
 * so a client here always has a thread to take it.
 *
 * Only a thread with a seat takes clients from the set, and there is one
 * seat for each two processors: a busy proxy runs few threads, as an event
 * loop would, rather than many that preempt one another halfway through
 * their requests and leave the clients no processor. A thread keeps its
 * seat from one client to the next; it gives it up when it waits for a peer
 * (quickset_peer_wait()), and loses it to a thread asleep apart when it
 * serves one client longer than its lease.
 */
class QuickSet
{
  public:
    /* Creates the epoll set (close-on-exec); failing that, Next() hands
     * every client straight to the client pool. <max_seats> threads at
     * most take clients at once (0: one for each two processors, at least
     * one). A seat held by a thread serving one client longer than
     * <lease_spell_ms>, or left free that long, is taken by a thread
     * asleep apart: a request that runs longer is waiting for something (a
     * peer, a disk, the processor), and the clients that speak meanwhile
     * should not wait with it. A seated thread not keeping the time wakes
     * after <idle_spell_ms> to see whether it is still needed, one without
     * a seat every 25 leases at most (every lease, the watcher). */
    explicit QuickSet(int max_seats = 0, int64_t idle_spell_ms = 1000,
                      int64_t lease_spell_ms = 2);
    /* Closes every client still here. Only when no thread waits (tests). */
    ~QuickSet();
    QuickSet(const QuickSet &) = delete;
    QuickSet &operator=(const QuickSet &) = delete;

    /* Next() - leaves <conn> (when not NULL) here until <deadline_ms>
     * (log_now_ms() clock) and waits for a client here to send bytes:
     * returns it, taken out of the set and its own again, the caller's to
     * serve. A client that hung up meanwhile is closed here. Returns NULL
     * when the caller is not needed: more threads wait than clients are
     * here, or <conn> could not be watched (it went to the pool). */
    CONNECTION_T *Next(CONNECTION_T *conn, int64_t deadline_ms);

    /* Clients here now. */
    size_t size();

    /* TakeReady() - for a seated thread that has just answered: a client
     * here that spoke already, taken as Next() would, without waiting;
     * NULL when none has (or the caller has no seat). The caller's answers
     * may so wait in their buffers while it serves the next client, and go
     * out together. With a client returned, the caller's own (whose answer
     * now waits) counts as a client here until Park(.., true) or
     * HeldGone(): threads stay for it as for the clients here, since it
     * comes back. */
    CONNECTION_T *TakeReady();

    /* Park() - leaves <conn> here until <deadline_ms>, as Next() does,
     * without waiting for a client (to the pool when epoll refuses it).
     * <was_held>: <conn> is a client counted since TakeReady(). */
    void Park(CONNECTION_T *conn, int64_t deadline_ms, bool was_held = false);

    /* HeldGone() - a client counted since TakeReady() was closed instead. */
    void HeldGone();

    /* LeaveSeat() - the calling thread gives up its seat, if it has one
     * here; a thread coming back, or the watcher, takes it. */
    void LeaveSeat();

  private:
    struct Entry {
        CONNECTION_T *conn; /* NULL: a free entry */
        int64_t deadline_ms;
        uint32_t generation; /* bumped at each use, so a late event is told apart */
        bool arming;         /* listed, its registration not yet settled */
    };

    enum SeatState { SEAT_FREE, SEAT_WAITING, SEAT_SERVING };
    struct Seat {
        SeatState state;
        int64_t since_ms;    /* SEAT_SERVING: when its client was taken */
        uint32_t generation; /* bumped each time the seat changes hands */
    };

    int epfd;
    int64_t idle_ms;
    int64_t lease_ms;
    std::mutex lock; /* guards everything below */
    std::vector<Entry> entries;
    std::vector<uint32_t> free_entries;
    size_t n_parked = 0;
    size_t n_held = 0; /* clients away whose answers wait (TakeReady()) */
    /* No deadline here comes before this one (the first one, or earlier
     * when that client was taken since): expiry scans the set only then. */
    int64_t earliest_ms = INT64_MAX;
    size_t n_waiting = 0; /* threads inside Next() */
    bool has_keeper = false;  /* a seated thread wakes for the first deadline */
    bool has_watcher = false; /* a thread asleep apart wakes when a lease ends */
    int n_blocked = 0;        /* seated threads asleep in epoll_wait() */
    int n_benched = 0;        /* threads asleep on <bench> */
    std::condition_variable bench;
    std::vector<Seat> seats;

    uint64_t list_locked(CONNECTION_T *conn, int64_t deadline_ms);
    bool arm(CONNECTION_T *conn, uint64_t token);
    void settle_locked(uint64_t token, bool armed);
    CONNECTION_T *take_locked(uint64_t token);
    void expire_locked(int64_t now_ms, std::vector<CONNECTION_T *> *expired);
    void forget_locked(uint32_t index);
    bool park_locked(std::unique_lock<std::mutex> &hold, CONNECTION_T *conn,
                     int64_t deadline_ms);
    CONNECTION_T *look_locked(std::unique_lock<std::mutex> &hold, int wait_ms);
    size_t clients_locked() const { return n_parked + n_held; }
    bool seat_held_locked() const;
    bool seat_take_locked(int64_t now_ms);
    void seat_serve_locked();
    void seat_free_locked(bool call_in);
};

/* The process's set, made on first use; never freed (threads may wait in
 * it until the process ends). */
QuickSet *quickset_global();

/* quickset_peer_wait() - the calling thread is about to wait for a peer: it
 * gives up its seat in the quick set, if it holds one, so that another
 * thread takes the clients that speak; back in the set, it may take a
 * client that spoke already without a seat. Costs nothing without a seat. */
void quickset_peer_wait();

/* quickset_on_peer_wait() - <hook> runs first in every quickset_peer_wait(),
 * on the calling thread (a connection thread sends the answers it holds).
 * Set once at start-up, before any thread waits. */
void quickset_on_peer_wait(void (*hook)());

/* quickset_leave_seat() - the calling thread is done with the set's clients
 * (its own connection ended): it gives up its seat, if it holds one. */
void quickset_leave_seat();

/* quickset_seated() - the calling thread holds a seat in a quick set. */
bool quickset_seated();

/* quickset_release() - a client that stayed silent for its whole quick wait
 * (or has none): into the client pool, or closed when there is none or its
 * socket has failed. */
void quickset_release(CONNECTION_T *conn);
