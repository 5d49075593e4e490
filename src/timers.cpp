/*
 * timers.cpp - the timer list and the thread that runs it once a second.
 *
 * DESIGN: one mutex guards a list kept in due order. Only the timer thread
 * runs callbacks, one at a time and with the mutex held, so a callback sees no
 * other timer run beside it; the price is that a callback must not register a
 * timer. The mutex checks its owner, which turns that mistake into an
 * assertion instead of a silent hang.
 */
#include "timers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "assertion.h"
#include "log.h"
#include "mem.h"
#include "registry.h"

TIMERS *timers_global = nullptr;            /* set by the start-up */

static void timers_insert_locked(TIMERS *timers, TIMERS_LIST *entry);
static void timers_unlink_locked(TIMERS *timers, TIMERS_LIST *entry);

/*---------------------------------------------------------- life ---*/
TIMERS *
timers_init()
{
    TIMERS *timers = static_cast<TIMERS *>(xmalloc(sizeof(TIMERS)));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&timers->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    timers->next_id = 0;
    timers->head = nullptr;
    return timers;
}

void
timers_free(TIMERS *timers)
{
    if (timers == nullptr)
        return;
    TIMERS_LIST *entry = timers->head;
    while (entry != nullptr) {
        TIMERS_LIST *next = entry->next;
        free(entry);
        entry = next;
    }
    pthread_mutex_destroy(&timers->lock);
    free(timers);
}

/*---------------------------------------------------- registration ---*/
int
timers_add(TIMERS *timers, int interval_secs, int flags, timer_fn callback, void *arg)
{
    return timers_add_at(timers, time(nullptr), interval_secs, flags, callback, arg);
}

int
timers_add_at(TIMERS *timers, time_t now, int interval_secs, int flags, timer_fn callback,
              void *arg)
{
    PELM_ASSERT(timers != nullptr && callback != nullptr);
    TIMERS_LIST *entry = static_cast<TIMERS_LIST *>(xmalloc(sizeof(TIMERS_LIST)));
    entry->interval = interval_secs;
    entry->due = now + interval_secs;
    entry->flags = flags;
    entry->callback = callback;
    entry->arg = arg;

    int rc = pthread_mutex_lock(&timers->lock);
    if (rc == EDEADLK)
        free(entry);
    PELM_ASSERT(rc == 0);       /* EDEADLK: registered from inside a callback */
    int id = timers->next_id++;
    entry->id = id;
    timers_insert_locked(timers, entry);
    pthread_mutex_unlock(&timers->lock);

    putlog(LOG_DEBUG, "added timer %d", id);
    return id;
}

/*--------------------------------------------------------- running ---*/
void
timers_check(TIMERS *timers)
{
    timers_check_at(timers, time(nullptr));
}

void
timers_check_at(TIMERS *timers, time_t now)
{
    if (timers == nullptr)
        return;
    pthread_mutex_lock(&timers->lock);
    while (timers->head != nullptr && timers->head->due <= now) {
        TIMERS_LIST *entry = timers->head;
        entry->callback(entry->arg);
        timers_unlink_locked(timers, entry);
        if ((entry->flags & TIMER_FL_REPEAT) == 0) {
            free(entry);
            continue;
        }
        entry->due += entry->interval;
        if (entry->due <= now)
            entry->due = now + 1;
        timers_insert_locked(timers, entry);
    }
    pthread_mutex_unlock(&timers->lock);
}

void *
timer_thread(void *arg)
{
    TIMERS *timers = arg != nullptr ? static_cast<TIMERS *>(arg) : nullptr;
    for (;;) {
        sleep(1);
        timers_check(timers != nullptr ? timers : timers_global);
    }
    return nullptr;
}

/*--------------------------------------------------------- helpers ---*/
/* Puts <entry> before the first entry due later than it, so equal due times
 * keep their registration order. */
static void
timers_insert_locked(TIMERS *timers, TIMERS_LIST *entry)
{
    TIMERS_LIST *prev = nullptr;
    TIMERS_LIST *cur = timers->head;
    while (cur != nullptr && cur->due <= entry->due) {
        prev = cur;
        cur = cur->next;
    }
    entry->prev = prev;
    entry->next = cur;
    if (cur != nullptr)
        cur->prev = entry;
    if (prev != nullptr)
        prev->next = entry;
    else
        timers->head = entry;
}

static void
timers_unlink_locked(TIMERS *timers, TIMERS_LIST *entry)
{
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        timers->head = entry->next;
    if (entry->next != nullptr)
        entry->next->prev = entry->prev;
    entry->prev = entry->next = nullptr;
}

const Module timers_module = {
    .name = "timers",
    .threads = {{timer_thread, "timer_thread", false}},
};
