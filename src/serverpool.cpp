/*
 * serverpool.cpp - the pool of idle upstream connections and its trimming
 * thread.
 *
 * DESIGN: one mutex guards the entry list. Entries are looked at, added and
 * unlinked under it; sockets are destroyed only after it is released (a
 * socket's destruction may flush and end TLS, which talks to the peer), by
 * collecting the unlinked entries in a local list first. Find() checks a
 * candidate's liveness outside the mutex too, once the entry is unlinked and
 * the socket is the caller's. The trimming thread and every connection thread
 * share the pool. Passwords are kept for matching only: no log line shows one.
 */
#include "serverpool.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <ctime>
#include <iterator>

#include "assertion.h"
#include "general.h"
#include "log.h"
#include "performance.h"
#include "registry.h"
#include "socket.h"
#include "stats.h"

static const int SERVERPOOL_DEFAULT_SIZE = 64;    /* entries, before the configuration exists */
static const int SERVERPOOL_DEFAULT_TIMEOUT = 30; /* seconds, likewise */

ServerPool *serverpool_global = nullptr;

static const char *serverpool_text(const char *text);
static const char *serverpool_kind(int owner);
static bool serverpool_socket_alive(const Socket *sock);

/* Holds a pthread mutex for one scope. */
class ServerPoolLock
{
  public:
    explicit ServerPoolLock(pthread_mutex_t *mutex) : mutex_(mutex)
    {
        pthread_mutex_lock(mutex_);
    }
    ~ServerPoolLock()
    {
        pthread_mutex_unlock(mutex_);
    }
    ServerPoolLock(const ServerPoolLock &) = delete;
    ServerPoolLock &operator=(const ServerPoolLock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

/*------------------------------------------------------------ limits ---*/
ServerPoolLimits
serverpool_general_limits()
{
    if (general_section == nullptr)
        return ServerPoolLimits{SERVERPOOL_DEFAULT_SIZE, SERVERPOOL_DEFAULT_TIMEOUT};
    return ServerPoolLimits{general_section->poolsize_get(), general_section->pooltimeout_get()};
}

/*-------------------------------------------------------- life cycle ---*/
ServerPool::ServerPool(serverpool_limits_fn limits_fn)
    : limits(limits_fn != nullptr ? limits_fn : serverpool_general_limits)
{
    pthread_mutex_init(&lock, nullptr);
}

ServerPool::~ServerPool()
{
    for (Entry &entry : entries)
        delete entry.sock;
    entries.clear();
    pthread_mutex_destroy(&lock);
}

/*------------------------------------------------------ add and find ---*/
int
ServerPool::Add(Socket *sock, const char *scheme, const char *host, int port, const char *user,
                const char *password, int owner)
{
    PELM_ASSERT_IN(sock != nullptr, "Add");
    PELM_ASSERT_IN(scheme != nullptr && scheme[0] != '\0', "Add");
    PELM_ASSERT_IN(host != nullptr && host[0] != '\0', "Add");
    putlog(LOG_DEBUG | LOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", serverpool_kind(owner),
           owner, host, port);

    /* Bytes the exchange left unread mean the server sent more than its
     * response; unsent ones mean a request never went out whole. Either way
     * the next request would meet a stream out of step: do not keep it.
     * Whether the server has closed it since is asked when it is taken
     * (Find()), not here as well: one look per use is enough. */
    bool is_poolable = sock->Buffered() == 0 && sock->wlen == 0 && sock->fd >= 0 && !sock->closed;
    sock->Clear(SOCKET_RBUF);
    sock->Clear(SOCKET_WBUF);

    ServerPoolLimits limit = limits();
    std::list<Entry> doomed;
    int warn_length = -1;
    {
        ServerPoolLock hold(&lock);
        CloseMyTunnelLocked(owner, doomed);
        if (is_poolable && limit.size > 0) {
            int length = static_cast<int>(entries.size());
            if (length >= limit.size && length != warn_level) {
                warn_level = length;
                warn_length = length;
            }
            while (static_cast<int>(entries.size()) >= limit.size)
                doomed.splice(doomed.end(), entries, entries.begin());
            entries.push_back(Entry{sock, time(nullptr), scheme, host, serverpool_text(user),
                                    serverpool_text(password), port, owner});
            sock = nullptr;
        }
    }
    for (Entry &entry : doomed)
        delete entry.sock;
    if (sock != nullptr) {
        putlog(LOG_DEBUG | LOG_NETWORK, "connection pool: not keeping the connection to %s:%d",
               host, port);
        delete sock;
        return 0;
    }
    /* The password is never shown: a log line may travel further than the
     * credential should. */
    if (warn_length >= 0)
        putlog(0,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could "
               "report problems, consider increasing this, else reduce Connection Pool Timeout",
               warn_length, scheme, serverpool_text(user), "*", host, port);
    return 1;
}

Socket *
ServerPool::Find(const char *scheme, const char *host, int port, const char *user,
                 const char *password, int owner)
{
    const char *want_user = serverpool_text(user);
    const char *want_password = serverpool_text(password);
    for (;;) {
        Socket *found = nullptr;
        {
            ServerPoolLock hold(&lock);
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                /* Credentials compare exactly: a pooled connection that
                 * authenticated as one user must never serve another whose
                 * name or password differs only in case. */
                if (it->owner != owner || it->port != port || it->user != want_user ||
                    it->password != want_password ||
                    strcasecmp(it->scheme.c_str(), serverpool_text(scheme)) != 0 ||
                    strcasecmp(it->host.c_str(), serverpool_text(host)) != 0)
                    continue;
                found = it->sock;
                entries.erase(it);
                break;
            }
        }
        if (found == nullptr) {
            n_misses++;
            stats_global(STATQ_POOL_MISS);
            putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d",
                   serverpool_kind(owner), serverpool_text(scheme), want_user,
                   serverpool_text(host), port);
            return nullptr;
        }
        if (!serverpool_socket_alive(found)) {
            /* The server closed it (or wrote into an idle connection) while
             * it was pooled: no use to anyone, try the next one. */
            putlog(LOG_DEBUG | LOG_NETWORK, "connection pool: dropped a closed connection to %s:%d",
                   serverpool_text(host), port);
            delete found;
            continue;
        }
        found->Clear(SOCKET_RBUF);
        found->Clear(SOCKET_WBUF);
        n_hits++;
        performance_log.set_connection_pool_hit(1);
        stats_global(STATQ_POOL_HIT);
        putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d",
               serverpool_kind(owner), serverpool_text(scheme), want_user, serverpool_text(host),
               port);
        return found;
    }
}

/*---------------------------------------------------------- trimming ---*/
int
ServerPool::CloseMyTunnel(int owner)
{
    std::list<Entry> doomed;
    int n;
    {
        ServerPoolLock hold(&lock);
        n = CloseMyTunnelLocked(owner, doomed);
    }
    for (Entry &entry : doomed)
        delete entry.sock;
    return n;
}

int
ServerPool::Clean(bool force)
{
    return CleanAt(force, time(nullptr));
}

int
ServerPool::CleanAt(bool force, time_t now)
{
    ServerPoolLimits limit = limits();
    std::list<Entry> doomed;
    int n_before;
    {
        ServerPoolLock hold(&lock);
        n_before = static_cast<int>(entries.size());
        performance_log.set_connection_pool_size(static_cast<uint64_t>(n_before));
        for (auto it = entries.begin(); it != entries.end();) {
            auto next = std::next(it);
            bool is_common = it->owner == SERVERPOOL_COMMON;
            bool is_expired = now - it->added_time >= static_cast<time_t>(limit.timeout_secs);
            /* A poll without waiting: cheap enough to do under the mutex. */
            if ((is_common && (force || is_expired)) || !serverpool_socket_alive(it->sock))
                doomed.splice(doomed.end(), entries, it);
            it = next;
        }
        /* A pool size lowered while the pool was full: trim to it now, the
         * oldest common sockets first. */
        int keep = limit.size > 0 ? limit.size : 0;
        for (auto it = entries.begin();
             static_cast<int>(entries.size()) > keep && it != entries.end();) {
            auto next = std::next(it);
            if (it->owner == SERVERPOOL_COMMON)
                doomed.splice(doomed.end(), entries, it);
            it = next;
        }
        warn_level = 0;
    }
    int n_deleted = static_cast<int>(doomed.size());
    for (Entry &entry : doomed)
        delete entry.sock;
    putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", n_deleted, n_before);
    return n_deleted;
}

int
ServerPool::Size()
{
    ServerPoolLock hold(&lock);
    return static_cast<int>(entries.size());
}

std::vector<ServerPoolView>
ServerPool::List()
{
    std::vector<ServerPoolView> views;
    ServerPoolLock hold(&lock);
    views.reserve(entries.size());
    for (const Entry &entry : entries)
        views.push_back(ServerPoolView{entry.scheme, entry.host, entry.port, entry.user,
                                       entry.added_time, entry.owner});
    return views;
}

int
ServerPool::PrivateSize()
{
    ServerPoolLock hold(&lock);
    int n = 0;
    for (const Entry &entry : entries)
        n += entry.owner != SERVERPOOL_COMMON ? 1 : 0;
    return n;
}

/* Moves every entry private to <owner> into <doomed>; returns how many.
 * Caller holds the lock and destroys <doomed> after releasing it. */
int
ServerPool::CloseMyTunnelLocked(int owner, std::list<Entry> &doomed)
{
    if (owner == SERVERPOOL_COMMON)
        return 0;
    int n = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        auto next = std::next(it);
        if (it->owner == owner) {
            doomed.splice(doomed.end(), entries, it);
            n++;
        }
        it = next;
    }
    return n;
}

/*------------------------------------------------ process-wide pool ---*/
void *
serverpool_clean(void *arg)
{
    ServerPool *pool = arg != nullptr ? static_cast<ServerPool *>(arg) : serverpool_global;
    log_client_id_set(0);
    for (;;) {
        struct timespec wait = {static_cast<time_t>(SERVERPOOL_CLEAN_SECS), 0};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        if (pool != nullptr)
            pool->Clean(false);
    }
    return nullptr;
}

void
serverpool_flush()
{
    if (serverpool_global != nullptr)
        serverpool_global->Clean(true);
}

void
serverpool_close_private(int private_id)
{
    if (serverpool_global != nullptr)
        serverpool_global->CloseMyTunnel(private_id);
}

/*----------------------------------------------------------- helpers ---*/
/* NULL reads as "": none, in keys and in log lines alike. */
static const char *
serverpool_text(const char *text)
{
    return text != nullptr ? text : "";
}

static const char *
serverpool_kind(int owner)
{
    return owner == SERVERPOOL_COMMON ? "common" : "private";
}

/* An idle upstream connection is usable only while nothing has happened on
 * it: readable means the server closed it or sent bytes nobody asked for,
 * and either leaves the stream unusable for a new request. */
static bool
serverpool_socket_alive(const Socket *sock)
{
    if (sock->fd < 0 || sock->closed)
        return false;
    struct pollfd pfd = {sock->fd, POLLIN | POLLRDHUP, 0};
    int n;
    do {
        n = poll(&pfd, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

const Module serverpool_module = {
    .name = "server pool",
    .threads = {{serverpool_clean, "server pool", true}},
};
