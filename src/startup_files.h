/*
 * startup_files.h - the files the proxy writes, tried once at start-up as the
 * account it runs as, so a file it cannot open stops the start instead of
 * losing every line it would have held.
 */
#pragma once

#include <string>

/* startup_files_check() - opens for appending (one that is missing is made
 * and removed again: the file system is left as it was) the system, access
 * and extended logs the command line names, and the
 * performance log <performance_path> ("": none to try; the built-in default
 * is left to the performance log's own reports). Returns "" when each opens,
 * else one line naming the first that does not and the system's reason
 * ("cannot open the log file /var/log/p.log: Permission denied"). Run after
 * the switch to the proxy's user and group. */
std::string startup_files_check(const char *performance_path);

/* startup_file_open_error() - the line for a file the proxy could not
 * open: <what> ("the pid file"), its <path> and strerror(<err>). */
std::string startup_file_open_error(const char *what, const char *path, int err);
