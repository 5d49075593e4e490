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
 */
class QuickSet
{
  public:
    /* Creates the epoll set (close-on-exec); failing that, Next() hands
     * every client straight to the client pool. At most <max_wakers>
     * threads sleep on the set itself, the others apart (0: four for each
     * processor); a thread that is not keeping the time wakes after
     * <idle_spell_ms> to see whether it is still needed. */
    explicit QuickSet(int max_wakers = 0, int64_t idle_spell_ms = 1000);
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

  private:
    struct Entry {
        CONNECTION_T *conn; /* NULL: a free entry */
        int64_t deadline_ms;
        uint32_t generation; /* bumped at each use, so a late event is told apart */
        bool arming;         /* listed, its registration not yet settled */
    };

    int epfd;
    int wakers;
    int64_t idle_ms;
    std::mutex lock; /* guards everything below */
    std::vector<Entry> entries;
    std::vector<uint32_t> free_entries;
    size_t n_parked = 0;
    /* No deadline here comes before this one (the first one, or earlier
     * when that client was taken since): expiry scans the set only then. */
    int64_t earliest_ms = INT64_MAX;
    size_t n_waiting = 0; /* threads inside Next() */
    bool has_keeper = false; /* a waiting thread wakes for the first deadline */
    int n_blocked = 0;       /* threads asleep in epoll_wait() */
    int n_benched = 0;       /* threads asleep on <bench> */
    std::condition_variable bench;

    uint64_t list_locked(CONNECTION_T *conn, int64_t deadline_ms);
    bool arm(CONNECTION_T *conn, uint64_t token);
    void settle_locked(uint64_t token, bool armed);
    CONNECTION_T *take_locked(uint64_t token);
    void expire_locked(int64_t now_ms, std::vector<CONNECTION_T *> *expired);
    void forget_locked(uint32_t index);
    void bench_call_locked();
};

/* The process's set, made on first use; never freed (threads may wait in
 * it until the process ends). */
QuickSet *quickset_global();

/* quickset_release() - a client that stayed silent for its whole quick wait
 * (or has none): into the client pool, or closed when there is none or its
 * socket has failed. */
void quickset_release(CONNECTION_T *conn);
