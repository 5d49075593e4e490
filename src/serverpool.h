/*
 * serverpool.h - ServerPool, the idle upstream connections kept open after a
 * keep-alive response so that a later request to the same server (or through
 * the same upstream proxy, with the same credentials) can reuse one, and the
 * service thread that trims it.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

class Socket;

constexpr int SERVERPOOL_COMMON = -1;          /* owner of a socket any client may use */
constexpr unsigned SERVERPOOL_CLEAN_SECS = 10; /* period of serverpool_clean() */

/* The two settings the pool obeys, read at each use. */
struct ServerPoolLimits {
    int size;         /* entries; 0 or less: nothing is pooled */
    int timeout_secs; /* how long a common socket may idle */
};

/* ServerPoolView - one pooled socket as a status page lists it. */
struct ServerPoolView {
    std::string scheme;
    std::string host;
    int port;
    std::string user; /* "" for none; the password is never shown */
    time_t added_time;
    int owner; /* SERVERPOOL_COMMON or a client id */
};

/* Where a pool reads its limits: the default reads the general section's
 * pool size and pool time-out (64 entries and 30 s while it does not exist). */
typedef ServerPoolLimits (*serverpool_limits_fn)(void);
ServerPoolLimits serverpool_general_limits();

/*
 * ServerPool - idle server sockets keyed by scheme, host, port, user name,
 * password and owner. A common socket (owner SERVERPOOL_COMMON) may serve any
 * client; a private one (owner = a client id) carries that client's upstream
 * authentication and serves only it. Every method takes the pool's mutex
 * (internally; never call one with it held). A pooled Socket is owned by the
 * pool; Find() hands ownership back to the caller.
 */
class ServerPool
{
  public:
    explicit ServerPool(serverpool_limits_fn limits = serverpool_general_limits);
    /* Destroys every pooled socket, private ones included. */
    ~ServerPool();
    ServerPool(const ServerPool &) = delete;
    ServerPool &operator=(const ServerPool &) = delete;

    /* Add() - takes <sock> (not NULL; the pool owns it from now on, pooled or
     * destroyed). <scheme> and <host> must be set (an assertion otherwise);
     * <user> and <password> may be NULL or "" for none. Destroys first every
     * socket pooled for the same private <owner>. A socket whose peer has
     * closed, that holds unread or unsent bytes, or that arrives while the
     * pool size is 0 is destroyed instead of pooled. A full pool destroys its
     * oldest entry to make room and warns once per length that it is too
     * small. Returns 1 when pooled, 0 when destroyed. */
    int Add(Socket *sock, const char *scheme, const char *host, int port, const char *user,
            const char *password, int owner);

    /* Find() - takes out the oldest socket pooled for exactly this key:
     * same owner, scheme and host (without regard to case), port, and the
     * same user name and password compared exactly (NULL and "" both mean
     * none, and none matches only none). A candidate whose peer has closed
     * or sent anything meanwhile is destroyed and the search goes on.
     * Returns the socket, now the caller's, or NULL (a miss). */
    Socket *Find(const char *scheme, const char *host, int port, const char *user,
                 const char *password, int owner);

    /* CloseMyTunnel() - destroys every socket private to <owner>; nothing for
     * SERVERPOOL_COMMON. Returns how many. */
    int CloseMyTunnel(int owner);

    /* Clean() - the trimming pass at the current time; see CleanAt(). */
    int Clean(bool force);

    /* CleanAt() - the trimming pass as of <now>: destroys each common socket
     * when <force> is set or when it has idled the pool time-out or longer;
     * destroys any socket, private ones too, whose peer has closed; then,
     * while the pool still holds more than the pool size, its oldest common
     * sockets. Other private sockets stay. Returns how many were destroyed. */
    int CleanAt(bool force, time_t now);

    /* List() - a copy of every entry, oldest first. */
    std::vector<ServerPoolView> List();

    /* Entries held now, all and private ones. */
    int Size();
    int PrivateSize();

    /* Lookups that found a socket and lookups that did not, since start. */
    uint64_t Hits() const
    {
        return n_hits.load();
    }
    uint64_t Misses() const
    {
        return n_misses.load();
    }

  private:
    struct Entry {
        Socket *sock;      /* owned */
        time_t added_time; /* when it was pooled */
        std::string scheme;
        std::string host;
        std::string user;     /* "" for none */
        std::string password; /* "" for none; never logged */
        int port;
        int owner; /* SERVERPOOL_COMMON or a client id */
    };

    pthread_mutex_t lock;        /* guards entries and warn_level; before the log locks */
    std::list<Entry> entries;    /* oldest first; lock */
    int warn_level = 0;          /* pool length last warned about as inadequate; lock */
    serverpool_limits_fn limits; /* never NULL */
    std::atomic<uint64_t> n_hits{0};
    std::atomic<uint64_t> n_misses{0};

    int CloseMyTunnelLocked(int owner, std::list<Entry> &doomed);
};

/* The process's pool, created at start-up. */
extern ServerPool *serverpool_global;

/* serverpool_clean() - the service thread body: every SERVERPOOL_CLEAN_SECS
 * seconds trims <arg> (a ServerPool *), or serverpool_global when NULL.
 * Never returns. */
void *serverpool_clean(void *arg);

/* serverpool_flush() - destroys every common socket of serverpool_global
 * (nothing when there is none); the descriptor-exhaustion and SIGHUP routine.
 * serverpool_close_private() - CloseMyTunnel(<private_id>) on it; run when a
 * client connection is released. */
void serverpool_flush();
void serverpool_close_private(int private_id);

/* serverpool_module - the trimming thread of the upstream pool. */
struct Module;
extern const Module serverpool_module;
