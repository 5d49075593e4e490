/*
 * compat.cpp - descriptor-exhaustion wrappers: one retry after the pools
 * have been asked to give descriptors back.
 */
#include "compat.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log.h"

/* Installed once at start-up, read by every thread afterwards. */
static std::atomic<compat_fd_failure_fn> compat_fd_failure_hook{nullptr};

static bool compat_exhausted(int err);
static void compat_fd_failure();

/*---------------------------------------------------------- set-up ---*/
void
compat_fd_failure_set(compat_fd_failure_fn fn)
{
    compat_fd_failure_hook.store(fn);
}

/*-------------------------------------------------------- wrappers ---*/
int
s_open(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd >= 0 || !compat_exhausted(errno))
        return fd;
    compat_fd_failure();
    fd = open(path, flags, mode);
    if (fd < 0) {
        int err = errno;
        if (compat_exhausted(err))
            putlog(LOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s", "s_open", err,
                   strerror(err), path);
        errno = err;
    }
    return fd;
}

int
s_open64(const char *path, int flags, mode_t mode)
{
    int fd = open64(path, flags, mode);
    if (fd >= 0 || !compat_exhausted(errno))
        return fd;
    compat_fd_failure();
    fd = open64(path, flags, mode);
    if (fd < 0) {
        int err = errno;
        if (compat_exhausted(err))
            putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s", err,
                   strerror(err), "s_open64", path);
        errno = err;
    }
    return fd;
}

FILE *
s_fopen(const char *path, const char *mode)
{
    FILE *file = fopen(path, mode);
    if (file != nullptr || !compat_exhausted(errno))
        return file;
    compat_fd_failure();
    file = fopen(path, mode);
    if (file == nullptr) {
        int err = errno;
        if (compat_exhausted(err))
            putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", err,
                   strerror(err), "s_fopen");
        errno = err;
    }
    return file;
}

DIR *
s_opendir(const char *path)
{
    DIR *dir = opendir(path);
    if (dir != nullptr || !compat_exhausted(errno))
        return dir;
    compat_fd_failure();
    dir = opendir(path);
    if (dir == nullptr) {
        int err = errno;
        if (compat_exhausted(err))
            putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", err,
                   strerror(err), "s_opendir");
        errno = err;
    }
    return dir;
}

int
s_socket(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd >= 0 || !compat_exhausted(errno))
        return fd;
    compat_fd_failure();
    fd = socket(domain, type, protocol);
    if (fd < 0) {
        int err = errno;
        if (compat_exhausted(err))
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: socket:%d:%s] unable to create socket",
                   "s_socket", err, strerror(err));
        errno = err;
    }
    return fd;
}

int
s_accept(int fd, struct sockaddr *addr, socklen_t *addrlen)
{
    socklen_t want_len = addrlen != nullptr ? *addrlen : 0;
    int client = accept(fd, addr, addrlen);
    if (client >= 0)
        return client;
    int err = errno;
    if (err == ENOTSOCK)
        return -1;
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err,
           strerror(err), "s_accept");
    if (!compat_exhausted(err)) {
        errno = err;
        return -1;
    }
    compat_fd_failure();
    if (addrlen != nullptr)
        *addrlen = want_len;        /* the failed call may have changed it */
    client = accept(fd, addr, addrlen);
    if (client < 0) {
        err = errno;
        if (err != ENOTSOCK)
            putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket",
                   err, strerror(err), "s_accept");
        errno = err;
    }
    return client;
}

/*--------------------------------------------------------- helpers ---*/
/* EMFILE is our own table full, ENFILE the system's; the pools can help with
 * both, since their idle descriptors count against either table. */
static bool
compat_exhausted(int err)
{
    return err == EMFILE || err == ENFILE;
}

static void
compat_fd_failure()
{
    compat_fd_failure_fn fn = compat_fd_failure_hook.load();
    if (fn != nullptr)
        fn();
}
