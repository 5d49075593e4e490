/*
 * compat.h - descriptor-exhaustion wrappers around the calls that open files
 * and sockets: when the descriptor table is full they let the idle pools give
 * their descriptors back and try again.
 */
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>

/* The routine that frees descriptors (the network layer installs one that
 * flushes the idle client and upstream pools). NULL, the default, means
 * nothing can be freed; the retry still happens. */
typedef void (*compat_fd_failure_fn)(void);
void compat_fd_failure_set(compat_fd_failure_fn fn);

/* How long a call waits for a descriptor after the pools were flushed, and
 * how often it tries again meanwhile. */
constexpr int COMPAT_FD_WAIT_MS = 250;
constexpr int COMPAT_FD_RETRY_MS = 5;

/* Same arguments and results as the calls they wrap. On EMFILE or ENFILE the
 * installed routine runs and the call is tried once more; if the table is
 * still full, again every COMPAT_FD_RETRY_MS for up to COMPAT_FD_WAIT_MS (the
 * pools' clients are closed by other threads a moment after the flush). An
 * exhaustion failure at the end of that is logged (LOG_ERROR). Failures for
 * any other reason are returned silently, with errno as the call left it. */
int s_open(const char *path, int flags, mode_t mode = 0);
int s_open64(const char *path, int flags, mode_t mode = 0);
FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);
int s_socket(int domain, int type, int protocol);

/* Whether a call above is waiting for a descriptor: the accept loop then
 * takes no new client, so the work under way gets the descriptors freed. */
bool compat_fd_wanted();

/* s_accept() - as accept(), but every failure except ENOTSOCK is logged,
 * including the first exhaustion failure before the retry. Exhaustion
 * failures repeat for as long as the table stays full: they are logged at
 * most once a second, each line saying how many it stands for. */
int s_accept(int fd, struct sockaddr *addr, socklen_t *addrlen);
