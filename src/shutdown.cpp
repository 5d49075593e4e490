/*
 * shutdown.cpp - the orderly stop: log it, run the registered stop routines
 * once, remove our pid file, exit.
 *
 * DESIGN: the routines are registered during start-up, before other threads
 * exist, and only read afterwards. The stop may be reached from several
 * threads at once (a signal and an assertion); the first caller does the work
 * and exits, later callers from other threads wait forever for the exit. A
 * thread that re-enters the stop from inside it (a stop routine failing an
 * assertion) exits at once rather than waiting for itself.
 */
#include "shutdown.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "globals.h"
#include "log.h"

int pidfile_written = 0;

static std::mutex shutdown_lock;                    /* guards shutdown_routines */
static std::vector<shutdown_fn> shutdown_routines;  /* in registration order */
static std::atomic<bool> shutdown_started{false};
static thread_local bool shutdown_in_this_thread = false;

/*-------------------------------------------------------- set-up ---*/
void
shutdown_register(shutdown_fn fn)
{
    if (fn == nullptr)
        return;
    std::lock_guard<std::mutex> guard(shutdown_lock);
    shutdown_routines.push_back(fn);
}

/*---------------------------------------------------------- stop ---*/
void
sigterm_status(int status)
{
    if (shutdown_in_this_thread) {
        fflush(stdout);
        _exit(status);
    }
    if (shutdown_started.exchange(true)) {
        /* Another thread is stopping the process; its exit ends us too. */
        for (;;)
            pause();
    }
    shutdown_in_this_thread = true;

    putlog(0, "Received Signal for Termination");
    std::vector<shutdown_fn> routines;
    {
        std::lock_guard<std::mutex> guard(shutdown_lock);
        routines = shutdown_routines;
    }
    for (shutdown_fn fn : routines)
        fn();
    /* Only the pid file we wrote: a file left by a live instance is not ours. */
    if (pidfile_written && settings.paths.pid[0] != '\0')
        unlink(settings.paths.pid);
    fflush(stdout);
    /* Other threads keep running until the end: _exit skips the static
     * destructors they might still be using. */
    _exit(status);
}

void
sigterm()
{
    sigterm_status(0);
}
