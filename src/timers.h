/*
 * timers.h - the timer list: callbacks registered with a period in seconds
 * and run by the timer thread once they fall due.
 */
#pragma once

#include <pthread.h>

#include <ctime>

/* A timer callback; it runs on the timer thread with the list's mutex held,
 * so it must not register a timer itself. */
typedef void (*timer_fn)(void *arg);

constexpr int TIMER_FL_REPEAT = 0x1;        /* run every interval, not once */

/* TIMERS_LIST - one registration. */
struct TIMERS_LIST {
    TIMERS_LIST *prev, *next;               /* next is due later (or equally, registered later) */
    int id;
    int interval;                           /* seconds */
    time_t due;                             /* epoch seconds of the next run */
    int flags;                              /* TIMER_FL_* */
    timer_fn callback;
    void *arg;                              /* borrowed: passed to callback */
};

/* TIMERS - the list, ordered by due time. */
struct TIMERS {
    pthread_mutex_t lock;                   /* guards everything below; error-checking */
    int next_id;                            /* starts at 0 */
    TIMERS_LIST *head;                      /* due first */
};

/* The process's list, created at start-up and run by timer_thread(). */
extern TIMERS *timers_global;

/* timers_init() - a new, empty list; freed by timers_free(), which takes NULL.
 * An allocation failure is an assertion. */
TIMERS *timers_init();
void timers_free(TIMERS *timers);

/* timers_add() - registers <callback>(<arg>) to run <interval_secs> from now,
 * once or, with TIMER_FL_REPEAT in <flags>, every <interval_secs>. Returns the
 * timer's id (0 for the first, then one more each). Calling it from inside a
 * callback is an assertion (it would wait for the mutex it holds). There is no
 * way to cancel a registration. */
int timers_add(TIMERS *timers, int interval_secs, int flags, timer_fn callback, void *arg);
/* The same with the registration time <now> given. */
int timers_add_at(TIMERS *timers, time_t now, int interval_secs, int flags, timer_fn callback,
                  void *arg);

/* timers_check() - runs, in due order, every entry due at the current time.
 * A one-shot entry is freed after its run. A repeating entry is due again one
 * interval after its last due time, but never earlier than one second after
 * <now>: a slow callback is not run several times to catch up. */
void timers_check(TIMERS *timers);
void timers_check_at(TIMERS *timers, time_t now);

/* timer_thread() - the service thread: forever sleeps one second, then checks
 * <arg> (a TIMERS *), or timers_global when <arg> is NULL. Never returns. */
void *timer_thread(void *arg);

/* timers_module - the timer thread. */
struct Module;
extern const Module timers_module;
