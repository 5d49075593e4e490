/*
 * compat.cpp - descriptor-exhaustion wrappers: a retry after the pools
 * have been asked to give descriptors back, and a short wait for them.
 */
#include "compat.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log.h"

/* Installed once at start-up, read by every thread afterwards. */
static std::atomic<compat_fd_failure_fn> compat_fd_failure_hook{nullptr};
/* A full table makes every pending client fail the same way until a
 * descriptor is freed: those failures are reported once a second. */
static LOG_RATE compat_accept_exhausted_rate = {1000, {0}, {0}};
/* Calls waiting for a descriptor after the pools were flushed. The flush hands
 * pooled clients to threads that close them a moment later, so the call waits
 * for those; meanwhile the accept loop takes no new client, which would take
 * the freed descriptors first. */
static std::atomic<int> compat_n_fd_waiters{0};

static bool compat_exhausted(int err);
static void compat_accept_report(int err);
static void compat_fd_failure();
static bool compat_failed(int fd);
static bool compat_failed(const void *pointer);
template <typename Call, typename Report>
static auto compat_retry(Call call, Report report) -> decltype(call());

/*---------------------------------------------------------- set-up ---*/
void
compat_fd_failure_set(compat_fd_failure_fn fn)
{
    compat_fd_failure_hook.store(fn);
}

bool
compat_fd_wanted()
{
    return compat_n_fd_waiters.load(std::memory_order_relaxed) > 0;
}

/*-------------------------------------------------------- wrappers ---*/
int
s_open(const char *path, int flags, mode_t mode)
{
    return compat_retry([&] { return open(path, flags, mode); },
                        [&](int err) {
                            putlog(LOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s",
                                   "s_open", err, strerror(err), path);
                        });
}

int
s_open64(const char *path, int flags, mode_t mode)
{
    return compat_retry([&] { return open64(path, flags, mode); },
                        [&](int err) {
                            putlog(LOG_ERROR,
                                   "[system: open64:%d:%s], in %s, failed to open file %s", err,
                                   strerror(err), "s_open64", path);
                        });
}

FILE *
s_fopen(const char *path, const char *mode)
{
    return compat_retry([&] { return fopen(path, mode); },
                        [](int err) {
                            putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file",
                                   err, strerror(err), "s_fopen");
                        });
}

DIR *
s_opendir(const char *path)
{
    return compat_retry([&] { return opendir(path); },
                        [](int err) {
                            putlog(LOG_ERROR,
                                   "[system: opendir:%d:%s], in %s, unable to open directory", err,
                                   strerror(err), "s_opendir");
                        });
}

int
s_socket(int domain, int type, int protocol)
{
    return compat_retry([&] { return socket(domain, type, protocol); },
                        [](int err) {
                            putlog(LOG_ERROR | LOG_NETWORK,
                                   "%s: [system: socket:%d:%s] unable to create socket", "s_socket",
                                   err, strerror(err));
                        });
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
    compat_accept_report(err);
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
            compat_accept_report(err);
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

/* Logs a failed accept: each one, except that exhaustion is logged at most
 * once a second with the number of failures it stands for. */
static void
compat_accept_report(int err)
{
    unsigned long n_held = 0;
    if (compat_exhausted(err) &&
        !log_rate_pass(&compat_accept_exhausted_rate, log_now_ms(), &n_held))
        return;
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket%s", err,
           strerror(err), "s_accept", log_rate_note(n_held).c_str());
}

static void
compat_fd_failure()
{
    compat_fd_failure_fn fn = compat_fd_failure_hook.load();
    if (fn != nullptr)
        fn();
}

/* A descriptor call failed: a negative descriptor or a NULL stream. */
static bool
compat_failed(int fd)
{
    return fd < 0;
}

static bool
compat_failed(const void *pointer)
{
    return pointer == nullptr;
}

/* compat_retry() - the body of every wrapper but s_accept(): runs <call> and,
 * when it failed because a descriptor table is full, asks the pools to give
 * descriptors back and runs it again, every COMPAT_FD_RETRY_MS for up to
 * COMPAT_FD_WAIT_MS while the table stays full. Only the last exhaustion is
 * reported, through <report>(errno). Returns what the last call returned,
 * with errno as that call left it. */
template <typename Call, typename Report>
static auto
compat_retry(Call call, Report report) -> decltype(call())
{
    auto result = call();
    if (!compat_failed(result) || !compat_exhausted(errno))
        return result;
    compat_fd_failure();
    result = call();
    if (compat_failed(result) && compat_exhausted(errno)) {
        compat_n_fd_waiters.fetch_add(1);
        for (int waited = 0; waited < COMPAT_FD_WAIT_MS; waited += COMPAT_FD_RETRY_MS) {
            usleep(COMPAT_FD_RETRY_MS * 1000);
            result = call();
            if (!compat_failed(result) || !compat_exhausted(errno))
                break;
        }
        compat_n_fd_waiters.fetch_sub(1);
    }
    if (compat_failed(result)) {
        int err = errno;
        if (compat_exhausted(err))
            report(err);
        errno = err;
    }
    return result;
}
