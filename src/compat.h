/*
 * compat.h - descriptor-exhaustion wrappers around the calls that open files
 * and sockets: when the descriptor table is full they let the idle pools give
 * their descriptors back and try once more.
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

/* Same arguments and results as the calls they wrap. On EMFILE or ENFILE the
 * installed routine runs and the call is tried exactly once more; a second
 * exhaustion failure is logged (LOG_ERROR). Failures for any other reason are
 * returned silently, with errno as the call left it. */
int s_open(const char *path, int flags, mode_t mode = 0);
int s_open64(const char *path, int flags, mode_t mode = 0);
FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);
int s_socket(int domain, int type, int protocol);

/* s_accept() - as accept(), but every failure except ENOTSOCK is logged,
 * including the first exhaustion failure before the retry. Exhaustion
 * failures repeat for as long as the table stays full: they are logged at
 * most once a second, each line saying how many it stands for. */
int s_accept(int fd, struct sockaddr *addr, socklen_t *addrlen);
