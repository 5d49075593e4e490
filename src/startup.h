/*
 * startup.h - the process's life from the command line to the accept loop:
 * options, file checks, daemon mode, pid file, user and group, the start-up
 * sequence and the signal thread.
 */
#pragma once

#include <sys/types.h>

#include <string>

/* startup_main() - parses <argv>, daemonises when asked and runs the proxy.
 * Returns only the exit status of an option that prints and stops (-h, -v). */
int startup_main(int argc, char **argv);

void show_help(char **argv);

/* startup_logs_describe() - where the log files named by <system_path>,
 * <access_path> and <extended_path> ("" or NULL: not written) are, for the
 * line printed once the proxy is ready: "in <dir>/" when every named file is
 * in that directory, "in <file>, <file>" when they are in different ones,
 * "on standard output" when there is none. */
std::string startup_logs_describe(const char *system_path, const char *access_path,
                                  const char *extended_path);

/* pid_check() - the pid of a live instance recorded in <path>; otherwise
 * (re)writes our own pid and returns 0, or 1 with errno set when the file
 * cannot be created or written. */
pid_t pid_check(const char *path);

/* Switch to the configured group and user, or record the current ones when
 * none is configured. Exit 1 on an unknown name or a failed switch. */
void fix_gid();
void fix_uid();

/* config() - the start-up sequence: log buffer, section file, the section
 * objects in their fixed order, the configuration, the timers and the
 * service threads. */
void config();

/* signal_setup() - blocks the process signals in every thread and starts the
 * thread that acts on them; installs the fatal-signal handlers. Must run
 * before any other thread is created. */
void signal_setup();

