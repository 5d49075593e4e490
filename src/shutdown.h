/*
 * shutdown.h - the orderly stop: every way out of the process after start-up
 * (SIGTERM, a fatal signal, an assertion) closes the listeners, lets the
 * stores write out their state, removes the pid file and exits.
 */
#pragma once

/* A routine run by the orderly stop, in registration order (closing the
 * listeners, the cache's graceful exit, ...). Registered during start-up. */
typedef void (*shutdown_fn)(void);

/* Set to 1 by the start-up once it has written the pid file
 * (settings.paths.pid): only then does the stop delete it. */
extern int pidfile_written;

void shutdown_register(shutdown_fn fn);

/* sigterm() - logs "Received Signal for Termination", runs the stop routines,
 * deletes the pid file and exits with <status>. Runs once: a second caller
 * (another thread) waits for the first to finish the process. */
[[noreturn]] void sigterm_status(int status);
[[noreturn]] void sigterm();    /* status 0 */
