/*
 * network.cpp - listeners and accept, outgoing connect, socket utilities,
 * error texts, descriptor flushers and the "network" section.
 *
 * DESIGN: the listening table is written at start-up and by
 * net_listen_closeall(), which may run on the signal thread while the main
 * thread waits in net_accept(). Both take net_listen_lock; net_accept() copies
 * the descriptors under it, polls without it (together with a wake-up pipe that
 * closeall writes to), and takes it again to accept, checking that the slot
 * still holds the descriptor it polled. net_connect() and the utilities share
 * no state.
 */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "assertion.h"
#include "compat.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "hstream.h"
#include "log.h"
#include "mem.h"
#include "performance.h"
#include "registry.h"
#include "socket.h"
#include "stats.h"

/* Positions of the fields of a Listen entry and of an Interface entry. */
enum { LISTEN_ENABLED = 0, LISTEN_COMMENT, LISTEN_PORT, LISTEN_ADDRESS };
// Each enum gives a field's position in an item's FieldVector, and update() reads the fields by
// these positions. The constructor asserts that the declared fields match listen_types and
// interface_types in order, so adding a field means changing the enum, the type array and update()
// together.
enum {
    INTERFACE_ENABLED = 0,
    INTERFACE_COMMENT,
    INTERFACE_LDAP_PROFILES,
    INTERFACE_PROFILES,
    INTERFACE_ADDRESS,
};

// Expected types of a listen item's fields, in LISTEN_* order. The NetworkSection constructor
// checks them against the declared subsection.
static const FieldType listen_types[] = {
    FieldType::BOOL,
    FieldType::STRING,
    FieldType::INT,
    FieldType::STRING,
};
// Expected types of an interface item's fields, in INTERFACE_* order. Both profile fields are
// lists that interface_select() matches against the connection.
static const FieldType interface_types[] = {
    FieldType::BOOL,        FieldType::STRING, FieldType::STRING_LIST,
    FieldType::STRING_LIST, FieldType::STRING,
};

/* One slot of the listening table. */
struct NET_LISTENER {
    int in_use; /* 1: listening */
    // -1 whenever in_use is 0, because net_init() and net_listen_closeall() both set it so.
    // net_accept() compares it with the descriptor it polled before accepting.
    int fd;
    int port;      /* host order; the bound port when 0 was asked */
    char *address; /* owned; NULL: every address */
};

static pthread_mutex_t net_listen_lock = PTHREAD_MUTEX_INITIALIZER; /* guards below */
// In-use slots always form a prefix of the table. net_listen() fills the lowest free slot, and
// only net_listen_closeall() frees slots, all at once. net_accept() relies on this when it stops
// copying at the first free slot.
static NET_LISTENER socklist[NET_LISTEN_SLOTS];
static int net_wakepipe[2] = {-1, -1}; /* closeall, net_close -> net_accept; created once */
// An index into net_accept()'s poll order, reduced modulo the number of listeners each time it is
// used. It is set past the listener served last, so ready listeners take turns.
static int net_accept_next;            /* slot served first by the next accept */

/* Set while net_accept() waits for a descriptor after the table was full:
 * net_close() then writes to the wake-up pipe, since the descriptor it frees
 * lets the next client in. */
static std::atomic<bool> net_accept_starved{false};
/* fd_failure() runs on every exhausted call, as often as a loop can run. */
static LOG_RATE net_fd_failure_rate = {1000, {0}, {0}};

/* Installed once at start-up by the upstream pool. */
static std::atomic<net_pool_clean_fn> net_server_pool_clean{nullptr};
// Both clean routines are atomics: fd_failure() may read them on any thread, while the upstream
// pool stores them at start-up.
static std::atomic<net_pool_clean_fn> net_client_pool_clean{nullptr};

// nullptr until it is assigned. Readers that can run before the configuration is built must check
// it.
NetworkSection *network_section = nullptr;

// One entry of net_errtexts. wsa_strerror() finds entries by binary search on number, so the table
// must stay in ascending number order.
struct NET_ERRTEXT {
    int number;
    const char *text;
};

/* In number order; 118 and 119 (and the other gaps) are deliberately absent. */
static const NET_ERRTEXT net_errtexts[] = {
    {EPERM, "EPERM: Operation not permitted"},
    {ENOENT, "ENOENT: No such file or directory"},
    {ESRCH, "ESRCH: No such process"},
    {EINTR, "EINTR: Interrupted function call ."},
    {EIO, "EIO: Input/output error"},
    {ENXIO, "ENXIO: No such device or address"},
    {E2BIG, "E2BIG: Arg list too long"},
    {ENOEXEC, "ENOEXEC: Exec format error"},
    {EBADF, "EBADF: Bad file descriptor"},
    {ECHILD, "ECHILD: No child processes"},
    {EAGAIN, "EAGAIN: Resource temporarily unavailable"},
    {ENOMEM, "ENOMEM: Not enough space"},
    {EACCES, "EACCES: Permission denied"},
    {EFAULT, "EFAULT: Bad address"},
    {ENOTBLK, "ENOTBLK: Block device required"},
    {EBUSY, "EBUSY: Resource busy"},
    {EEXIST, "EEXIST: File exists"},
    {EXDEV, "EXDEV: Improper link"},
    {ENODEV, "ENODEV: No such device"},
    {ENOTDIR, "ENOTDIR: Not a directory"},
    {EISDIR, "EISDIR: Is a directory"},
    {EINVAL, "EINVAL: Invalid argument"},
    {ENFILE, "ENFILE: Too many open files in system"},
    {EMFILE, "EMFILE: Too many open files"},
    {ENOTTY, "ENOTTY: Inappropriate I/O control operation"},
    {ETXTBSY, "ETXTBSY: Text file busy"},
    {EFBIG, "EFBIG: File too large"},
    {ENOSPC, "ENOSPC: No space left on device"},
    {ESPIPE, "ESPIPE: Invalid seek"},
    {EROFS, "EROFS: Read-only file system"},
    {EMLINK, "EMLINK: Too many links"},
    {EPIPE, "EPIPE: Broken pipe"},
    {EDOM, "EDOM: Domain error"},
    {ERANGE, "ERANGE: Result too large"},
    {EDEADLOCK, "EDEADLOCK: Resource deadlock avoided"},
    {ENAMETOOLONG, "ENAMETOOLONG: Filename too long"},
    {ENOLCK, "ENOLCK: No locks available"},
    {ENOSYS, "ENOSYS: Function not implemented"},
    {ENOTEMPTY, "ENOTEMPTY: Directory not empty"},
    {ELOOP, "ELOOP: Too many levels of symbolic links"},
    {ENOMSG, "ENOMSG: No message of the desired type"},
    {EIDRM, "EIDRM: Identifier removed"},
    {ECHRNG, "ECHRNG: Channel number out of range"},
    {EL2NSYNC, "EL2NSYNC: Level 2 not synchronized"},
    {EL3HLT, "EL3HLT: Level 3 halted"},
    {EL3RST, "EL3RST: Level 3 halted"},
    {EUNATCH, "EUNATCH: Protocol driver not attached"},
    {EL2HLT, "EL2HLT: Level 2 halted"},
    {EBADE, "EBADE: Invalid exchange"},
    {EBADR, "EBADR: Invalid request descriptor"},
    {EXFULL, "EXFULL: Exchange full"},
    {EBADRQC, "EBADRQC: Invalid request code"},
    {EBADSLT, "EBADSLT: Invalid slot"},
    {ENOSTR, "ENOSTR: Not a STREAM"},
    {ENODATA, "ENODATA: No message is available on the STREAM head read queue"},
    {ETIME, "ETIME: Timer expired"},
    {ENOSR, "ENOSR: No STREAM resources"},
    {ENONET, "ENONET: Machine is not on the network"},
    {ENOPKG, "ENOPKG: Package not installed"},
    {EREMOTE, "EREMOTE: Object is remote"},
    {ENOLINK, "ENOLINK: Link has been severed"},
    {ECOMM, "ECOMM: Communication error on send"},
    {EPROTO, "EPROTO: Protocol error"},
    {EMULTIHOP, "EMULTIHOP: Multihop attempted"},
    {EBADMSG, "EBADMSG: Bad message"},
    {EOVERFLOW, "EOVERFLOW: Value too large to be stored in data type"},
    {ENOTUNIQ, "ENOTUNIQ: Name not unique on network"},
    {EBADFD, "EBADFD: File descriptor in bad state"},
    {EREMCHG, "EREMCHG: Remote address changed"},
    {ELIBACC, "ELIBACC: Cannot access a needed shared library"},
    {ELIBBAD, "ELIBBAD: Accessing a corrupted shared library"},
    {ELIBSCN, "ELIBSCN: .lib section in a.out corrupted"},
    {ELIBMAX, "ELIBMAX: Attempting to link in too many shared libraries"},
    {ELIBEXEC, "ELIBEXEC: Cannot exec a shared library directly"},
    {EILSEQ, "EILSEQ: Illegal byte sequence"},
    {ERESTART, "ERESTART: Interrupted system call should be restarted"},
    {ESTRPIPE, "ESTRPIPE: Streams pipe error"},
    {EUSERS, "EUSERS: Too many users"},
    {ENOTSOCK, "ENOTSOCK: Not a socket"},
    {EDESTADDRREQ, "EDESTADDRREQ: Destination address required"},
    {EMSGSIZE, "EMSGSIZE: Message too long"},
    {EPROTOTYPE, "EPROTOTYPE: Protocol wrong type for socket"},
    {ENOPROTOOPT, "ENOPROTOOPT: Protocol not available"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT: Protocol not supported"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT: Socket type not supported"},
    {EOPNOTSUPP, "EOPNOTSUPP: Operation not supported on socket"},
    {EPFNOSUPPORT, "EPFNOSUPPORT: Protocol family not supported"},
    {EAFNOSUPPORT, "EAFNOSUPPORT: Address family not supported"},
    {EADDRINUSE, "EADDRINUSE: Address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL: Address not available"},
    {ENETDOWN, "ENETDOWN: Network is down"},
    {ENETUNREACH, "ENETUNREACH: Network unreachable"},
    {ENETRESET, "ENETRESET: Connection aborted by network"},
    {ECONNABORTED, "ECONNABORTED: Connection aborted"},
    {ECONNRESET, "ECONNRESET: Connection reset"},
    {ENOBUFS, "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))"},
    {EISCONN, "EISCONN: Socket is connected"},
    {ENOTCONN, "ENOTCONN: The socket is not connected"},
    {ESHUTDOWN, "ESHUTDOWN: Cannot send after transport endpoint shutdown"},
    {ETIMEDOUT, "ETIMEDOUT: Connection timed out"},
    {ECONNREFUSED, "ECONNREFUSED: Connection refused"},
    {EHOSTDOWN, "EHOSTDOWN: Host is down"},
    {EHOSTUNREACH, "EHOSTUNREACH: Host is unreachable"},
    {EALREADY, "EALREADY: Connection already in progress"},
    {EINPROGRESS, "EINPROGRESS: Operation in progress"},
    {ESTALE, "ESTALE: Stale file handle"},
    {EUCLEAN, "EUCLEAN: Structure needs cleaning"},
    {EISNAM, "EISNAM: Is a named type file"},
    {EREMOTEIO, "EREMOTEIO: Remote I/O error"},
    {EDQUOT, "EDQUOT: Disk quota exceeded"},
    {ENOMEDIUM, "ENOMEDIUM: No medium found"},
    {EMEDIUMTYPE, "EMEDIUMTYPE: Wrong medium type"},
    {ECANCELED, "ECANCELED: Operation canceled"},
    {ENOKEY, "ENOKEY: Required key not available"},
    {EKEYEXPIRED, "EKEYEXPIRED: Key has expired"},
    {EKEYREVOKED, "EKEYREVOKED: Key has been revoked"},
    {EKEYREJECTED, "EKEYREJECTED: Key was rejected by service"},
};

static int net_somaxconn();
static void net_accept_backoff(int wakefd);
static void net_tune_buffers(int fd, bool log_defaults);
static void net_tune_keepalive(int fd, bool log_defaults);
// Returns a connected descriptor, or -1 for a bad host or port, -3 when the name does not resolve,
// and -2 when no address connects.
static int net_connect_try(const char *host, int port, struct in_addr local, int timeout_secs);
static int net_connect_address(const char *host, int port, const HOSTENT *address,
                               struct in_addr local, int64_t deadline_ms);
static int net_connect_fail(int fd, const char *host);
static void net_accept_wake();

/*------------------------------------------------------- listening ---*/
void
net_init()
{
    // net_listen_closeall() takes net_listen_lock itself, so it must run before the lock is taken
    // here. It also closes the listeners of an earlier start, so a second net_init() begins from
    // an empty table.
    net_listen_closeall();
    pthread_mutex_lock(&net_listen_lock);
    // Zeroing leaves every fd at 0. The loop then sets each one to -1, the value that marks a free
    // slot.
    memset(socklist, 0, sizeof(socklist));
    for (NET_LISTENER &slot : socklist)
        slot.fd = -1;
    // The first accept after a start serves slot 0 first.
    net_accept_next = 0;
    // The pipe is created only once and outlives later calls. Both ends are non-blocking, so
    // wake-up writes never block and drains stop when the pipe is empty. If creation fails, both
    // ends stay -1: net_accept() then polls only the listeners, and net_accept_wake() does
    // nothing.
    if (net_wakepipe[0] < 0 && pipe2(net_wakepipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK,
               "[system: pipe:%d:%s], in %s, unable to create wake-up pipe", err, strerror(err),
               "net_init");
        net_wakepipe[0] = net_wakepipe[1] = -1;
    }
    /* The wake-up that closing old listeners left is not for the next accept. */
    char drain[64];
    // read() fails with EAGAIN once the non-blocking pipe is empty, which ends the loop.
    while (net_wakepipe[0] >= 0 && read(net_wakepipe[0], drain, sizeof(drain)) > 0) {
    }
    pthread_mutex_unlock(&net_listen_lock);
}

// Fills <addr> and <len> for bind(), leaving the port 0 for the caller to set. NULL or "" gives
// the IPv4 any-address. A dotted IPv4 literal is parsed as such. Otherwise a text that
// dns_literal6() accepts is parsed, in the unwrapped form it returns, as IPv6. Returns 0, or -1
// with <addr> and <len> untouched.
int
net_listen_address_parse(const char *text, struct sockaddr_storage *addr, socklen_t *len)
{
    // Zeroed, so the port and the unused bytes are 0. On failure nothing of it reaches <*addr>.
    struct sockaddr_storage parsed = {};
    std::string inner;
    if (text == nullptr || text[0] == '\0') {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&parsed);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        *len = sizeof(*sin);
    } else if (inet_pton(AF_INET, text,
                         &reinterpret_cast<struct sockaddr_in *>(&parsed)->sin_addr) == 1) {
        // inet_pton() wrote only the address through the sockaddr_in view, so the family is set
        // afterwards.
        parsed.ss_family = AF_INET;
        *len = sizeof(struct sockaddr_in);
    } else if (dns_literal6(text, &inner) &&
               inet_pton(AF_INET6, inner.c_str(),
                         &reinterpret_cast<struct sockaddr_in6 *>(&parsed)->sin6_addr) == 1) {
        parsed.ss_family = AF_INET6;
        *len = sizeof(struct sockaddr_in6);
    } else {
        return -1;
    }
    *addr = parsed;
    return 0;
}

// Opens a listener in the first free slot and returns the slot index. On failure it returns -1,
// logs the reason and, when <why> is not NULL, sets it to "host:port: reason". Port 0 asks the
// kernel for a free port; the slot then records the port actually bound, which net_listen_port()
// reports.
int
net_listen(int port, const char *address, std::string *why)
{
    std::string bare = address != nullptr && address[0] != '\0' ? address : "0.0.0.0";
    dns_literal6(bare.c_str(), &bare); /* "[::1]" is kept as "::1" */
    const std::string shown = net_hostport(bare.c_str(), port);
    struct sockaddr_storage sa = {};
    socklen_t sa_len = 0;
    /* A typing error in the address must not open the proxy to every
     * network: refuse instead of falling back to INADDR_ANY. */
    const char *refusal = nullptr;
    // Out-of-range ports must be refused here because net_sockaddr_port_set() keeps only the low
    // 16 bits, so 65536 would bind port 0.
    if (net_listen_address_parse(address, &sa, &sa_len) != 0)
        refusal = "the address is not an IPv4 or IPv6 address";
    else if (port < 0 || port > 65535)
        refusal = "no such port (ports run from 0 to 65535)";
    if (refusal != nullptr) {
        putlog(LOG_ERROR | LOG_NETWORK, "refusing to listen on %s: %s", shown.c_str(), refusal);
        if (why != nullptr)
            *why = shown + ": " + refusal;
        return -1;
    }
    net_sockaddr_port_set(&sa, port);

    // Backlog is the smaller of the system limit and settings.threads.max. For example, somaxconn
    // 4096 and threads.max 500 give a backlog of 500.
    int somaxconn = net_somaxconn();
    int backlog = somaxconn < settings.threads.max ? somaxconn : settings.threads.max;
    putlog(LOG_NETWORK, "listen queue: %d", backlog);

    // The lock stays held through socket() and bind(), so the free slot found here is still free
    // when it is filled below.
    pthread_mutex_lock(&net_listen_lock);
    int slot = -1;
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        if (!socklist[i].in_use) {
            slot = i;
            break;
        }
    int fd = -1;
    // This default reason covers only a full table, where no socket was tried. The socket and bind
    // failures replace it with strerror() text.
    std::string reason = "every listener slot is taken";
    if (slot >= 0) {
        // A non-blocking listener makes an accept after poll() fail with EAGAIN, instead of
        // blocking, when the client has already gone.
        fd = s_socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0)
            reason = strerror(errno);
    }
    if (fd >= 0) {
        int one = 1;
        // SO_REUSEADDR lets a restart bind the port again while connections of the previous run
        // are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (sa.ss_family == AF_INET6) {
            /* "::" takes IPv4 clients too (seen as ::ffff:a.b.c.d, logged
             * and judged as a.b.c.d), whatever the system's default. */
            int zero = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        }
        // With log_defaults true, these calls log the system defaults and may raise
        // settings.sockets.block_size, once for each listener opened.
        net_tune_buffers(fd, true);
        net_tune_keepalive(fd, true);
        struct sockaddr_storage bound = {};
        socklen_t bound_len = sizeof(bound);
        // The calls are chained, so the first one to fail stops the rest. Its errno becomes the
        // reason, and the socket is closed.
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sa_len) != 0 ||
            listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &bound_len) != 0) {
            reason = strerror(errno);
            close(fd);
            fd = -1;
        } else {
            // Replaces the requested port with the bound one. For example, asking for 0 may give
            // 41234, which is then logged and stored.
            port = net_sockaddr_port(&bound);
        }
    }
    if (fd < 0) {
        pthread_mutex_unlock(&net_listen_lock);
        putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s: %s", shown.c_str(), reason.c_str());
        if (why != nullptr)
            *why = shown + ": " + reason;
        return -1;
    }
    // The slot is filled only after every step has succeeded, so net_accept() never sees a
    // half-made listener.
    socklist[slot].in_use = 1;
    socklist[slot].fd = fd;
    socklist[slot].port = port;
    socklist[slot].address =
        address != nullptr && address[0] != '\0' ? xstrdup(bare.c_str()) : nullptr;
    pthread_mutex_unlock(&net_listen_lock);
    putlog(LOG_NETWORK, "listening on %s", net_hostport(bare.c_str(), port).c_str());
    return slot;
}

// The bound port of <slot>, or -1 when the index is out of range or the slot is free.
int
net_listen_port(int slot)
{
    if (slot < 0 || slot >= NET_LISTEN_SLOTS)
        return -1;
    pthread_mutex_lock(&net_listen_lock);
    int port = socklist[slot].in_use ? socklist[slot].port : -1;
    pthread_mutex_unlock(&net_listen_lock);
    return port;
}

std::string
net_listen_describe()
{
    std::string text;
    pthread_mutex_lock(&net_listen_lock);
    for (const NET_LISTENER &slot : socklist) {
        if (!slot.in_use)
            continue;
        if (!text.empty())
            text += ", ";
        text += net_hostport(slot.address != nullptr ? slot.address : "0.0.0.0", slot.port);
    }
    pthread_mutex_unlock(&net_listen_lock);
    return text;
}

// Closes every listener and returns each slot to the free state that net_init() sets: fd -1, port
// 0, address NULL. It can be called again harmlessly. It may run on the signal thread while
// net_accept() is polling the descriptors it closes.
void
net_listen_closeall()
{
    pthread_mutex_lock(&net_listen_lock);
    for (NET_LISTENER &slot : socklist) {
        if (!slot.in_use)
            continue;
        close(slot.fd);
        slot.fd = -1;
        slot.port = 0;
        xfree(&slot.address);
        slot.in_use = 0;
    }
    // The wake-up is written under the lock, and even when no slot was in use. net_init() drains
    // whatever is left over.
    net_accept_wake();
    pthread_mutex_unlock(&net_listen_lock);
}

/*--------------------------------------------------------- accepting ---*/
CONNECTION_T *
net_accept(int timeout_secs)
{
    // Waits up to <timeout_secs> (a negative value waits with no limit) for a client on any
    // listener. Returns a new connection that owns the accepted socket. Returns nullptr on a
    // time-out, a wake-up, a backoff, or when no ready listener yields a usable client. Callers
    // call it in a loop.
    struct pollfd fds[NET_LISTEN_SLOTS + 1];
    int slots[NET_LISTEN_SLOTS];
    int n = 0;

    pthread_mutex_lock(&net_listen_lock);
    // Copying stops at the first free slot because in-use slots form a prefix. As a result, poll
    // index k is also slot k.
    for (int i = 0; i < NET_LISTEN_SLOTS && socklist[i].in_use; i++) {
        fds[n].fd = socklist[i].fd;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        slots[n++] = i;
    }
    // For example, with n = 2 and net_accept_next = 3, the first listener tried is index 1, then
    // index 0.
    int first = n > 0 ? net_accept_next % n : 0;
    // The pipe is never closed once it exists, so its descriptor stays valid after the lock is
    // dropped.
    int wakefd = net_wakepipe[0];
    pthread_mutex_unlock(&net_listen_lock);

    int nfds = n;
    if (wakefd >= 0) {
        fds[nfds].fd = wakefd;
        fds[nfds].events = POLLIN;
        fds[nfds].revents = 0;
        nfds++;
    }
    /* With nothing to watch this only waits out the time-out, so a caller
     * that loops does not spin. */
    int ready = poll(fds, nfds, timeout_secs < 0 ? -1 : timeout_secs * 1000);
    // 0 means the time-out passed. A negative value includes EINTR from a signal. Both return
    // nullptr, and the caller's loop calls again.
    if (ready <= 0)
        return nullptr;
    // fds[n] is the pipe's entry, right after the n listeners. It is drained so the same wake-up
    // does not end the next poll at once. Listeners that were ready at the same time are still
    // served below.
    if (wakefd >= 0 && (fds[n].revents & POLLIN) != 0) {
        char drain[64];
        while (read(wakefd, drain, sizeof(drain)) > 0) {
        }
    }

    // Clients stay in the listen queue here. The backoff keeps the still-readable listeners from
    // making the caller's loop spin.
    if (compat_fd_wanted()) {
        /* A request under way waits for a descriptor: a new client would
         * take the one it waits for. */
        net_accept_backoff(wakefd);
        return nullptr;
    }
    // Ready listeners are tried starting from <first>, and the first client accepted is returned.
    // Because net_accept_next then moves past that listener, a busy listener cannot keep the
    // others waiting.
    for (int k = 0; k < n; k++) {
        int i = (first + k) % n;
        // POLLERR and POLLHUP are tried as well, so the error surfaces through accept and the loop
        // moves on.
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        struct sockaddr_storage peer = {};
        socklen_t peer_len = sizeof(peer);
        int port = 0;
        pthread_mutex_lock(&net_listen_lock);
        /* The table may have been closed (and the descriptor reused) while we
         * polled: accept only from the listener we polled. */
        int fd = -1;
        int err = 0;
        // The port is read under the same lock as the check, so the connection records the port of
        // the listener it actually came through.
        if (socklist[slots[i]].in_use && socklist[slots[i]].fd == fds[i].fd) {
            port = socklist[slots[i]].port;
            fd = s_accept(fds[i].fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len);
            // errno is saved before putlog() or the unlock can change it.
            err = fd < 0 ? errno : 0;
            /* s_accept() has reported a full table already, once a second. */
            if (fd < 0 && err != ENOTSOCK && err != EAGAIN && err != EMFILE && err != ENFILE)
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[system: accept:%d:%s], in %s, failed to accept a new connection", err,
                       strerror(err), "net_accept");
            // Set even when accept failed, so the next call starts after this listener.
            net_accept_next = i + 1;
        }
        pthread_mutex_unlock(&net_listen_lock);
        if (fd < 0 && (err == EMFILE || err == ENFILE)) {
            /* The pools have been flushed and the client still waits in the
             * listen queue, so the listener stays readable: polling it again
             * at once would spin. Wait until a connection is closed, or a
             * short while for descriptors freed elsewhere. */
            net_accept_backoff(wakefd);
            return nullptr;
        }
        // Other failures, such as EAGAIN when the client left before accept or a slot that
        // changed, go on to the next ready listener.
        if (fd < 0)
            continue;
        /* accept4() would do it atomically, but the exhaustion wrapper wraps
         * accept(); nothing in this process forks while it accepts. */
        fcntl(fd, F_SETFD, FD_CLOEXEC);

        // An IPv4 client on an IPv6 listener is shown in dotted IPv4 form. Any family other than
        // IPv4 or IPv6 gives "", and that client is refused.
        std::string ip = net_address_text(reinterpret_cast<const struct sockaddr *>(&peer));
        if (ip.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
            close(fd);
            continue;
        }
        // The local address shows which interface address the client reached, which matters when
        // the listener is on every address.
        struct sockaddr_storage local = {};
        socklen_t local_len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) != 0) {
            int err = errno;
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", err,
                   strerror(err), "net_accept");
            close(fd);
            continue;
        }
        std::string iface = net_address_text(reinterpret_cast<const struct sockaddr *>(&local));
        if (iface.empty()) {
            putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
            close(fd);
            continue;
        }

        // From here the Socket holds the descriptor. net_close() releases it when it deletes the
        // connection.
        CONNECTION_T *conn = connection_new();
        conn->client = new Socket(fd);
        conn->port = port;
        conn->ip = ip;
        conn->interface = iface;
        conn->log.client = ip;
        conn->log.interface = iface;
        conn->log.port = std::to_string(port);
        return conn;
    }
    // Reached when every ready listener failed, or when only the wake-up pipe was ready.
    return nullptr;
}

/*--------------------------------------------------------- connecting ---*/
int
net_connect(const char *host, int port, struct in_addr local, int timeout_secs)
{
    // Counts the outcome once for each call. A -3 (the name did not resolve) is counted both as a
    // DNS failure and as a connect failure. A -1 (bad arguments) counts as a connect failure too.
    int fd = net_connect_try(host, port, local, timeout_secs);
    if (fd >= 0) {
        stats_global(STATQ_CONNECT_OK);
        performance_log.set_new_connection(1);
        return fd;
    }
    if (fd == -3)
        stats_global(STATQ_DNS_FAILURE);
    stats_global(STATQ_CONNECT_FAIL);
    performance_log.set_connection_fail(1);
    return fd;
}

// A zero source address means no bind, because net_connect_address() binds only when s_addr is not
// 0.
int
net_connect(const char *host, int port, int timeout_secs)
{
    struct in_addr any = {};
    return net_connect(host, port, any, timeout_secs);
}

// A timeout of -1 means no deadline: each connect waits as long as the kernel lets it.
int
net_connect(const char *host, int port)
{
    return net_connect(host, port, -1);
}

/* The connection attempt of net_connect(), which counts its outcome: each
 * address of the answer in turn, until one connects or the deadline passes. */
static int
net_connect_try(const char *host, int port, struct in_addr local, int timeout_secs)
{
    // Port 0 is refused here, unlike in net_listen(), because a connection needs a real
    // destination port.
    if (host == nullptr || port <= 0 || port > 65535)
        return -1;
    HOSTENT *resolved = net_dns(host);
    if (resolved == nullptr)
        return -3;
    // The deadline is absolute and shared by all addresses. For example, a timeout of 10 seconds
    // started at time T gives T+10000 ms. If the first address fails after 7 s, the second address
    // gets only the remaining 3000 ms.
    int64_t deadline = timeout_secs < 0 ? -1 : log_now_ms() + int64_t(timeout_secs) * 1000;
    // Starting at -2 keeps the loop going while no address has connected. It is also the result
    // when the deadline stops the loop.
    int fd = -2;
    for (const HOSTENT *address = resolved; address != nullptr && fd < 0; address = address->next) {
        if (address != resolved) {
            // The deadline is checked only before later addresses. The first address is always
            // tried, even with a timeout of 0, in which case its poll waits 0 ms.
            if (deadline >= 0 && log_now_ms() >= deadline)
                break;
            putlog(LOG_NETWORK, "%s: %s: trying its next address, %s", "net_connect", host,
                   hostent_text(address).c_str());
        }
        fd = net_connect_address(host, port, address, local, deadline);
    }
    hostent_free(resolved);
    return fd;
}

/* One address of net_connect_try(): a connected descriptor, or -2 (logged).
 * <local> is bound for an IPv4 address only. <deadline_ms>: -1 for none. */
static int
net_connect_address(const char *host, int port, const HOSTENT *address, struct in_addr local,
                    int64_t deadline_ms)
{
    struct sockaddr_storage sa = {};
    socklen_t sa_len;
    // A 16-byte address is IPv6. Any other length is read as a 4-byte IPv4 address.
    if (address->length == 16) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&sa);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, address->addr, sizeof(sin6->sin6_addr));
        sa_len = sizeof(*sin6);
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&sa);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, address->addr, sizeof(sin->sin_addr));
        sa_len = sizeof(*sin);
    }
    net_sockaddr_port_set(&sa, port);

    // The socket is non-blocking, so connect() returns EINPROGRESS and the wait below can be
    // bounded by the deadline.
    int fd = s_socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return -2;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    net_tune_buffers(fd, false);
    net_tune_keepalive(fd, false);

    // The source address is bound only for IPv4 destinations. A failed bind is logged, and the
    // connect goes ahead from an address the kernel chooses.
    if (local.s_addr != 0 && sa.ss_family == AF_INET) {
        /* Let connect() choose the port with the destination known, so a
         * bound source address does not use up the ephemeral range. */
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr = local;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof(from)) != 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &local, text, sizeof(text));
            putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection", text);
        }
    }

    int rc;
    // Retried while a signal interrupts the call.
    do {
        rc = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sa_len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        // Any error other than EINPROGRESS is an immediate failure, such as a refused loopback
        // connect.
        if (err != EINPROGRESS) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s %s:%s", "net_connect", host, wsa_strerror(err));
            close(fd);
            return -2;
        }
        putlog(LOG_DEBUG | LOG_NETWORK, "%s %s:%s", "net_connect", host, wsa_strerror(err));
        for (;;) {
            // The wait is recomputed on each round, so a retry after EINTR keeps the same
            // deadline. Once the deadline has passed the wait is 0, poll() returns 0 at once, and
            // the attempt ends.
            int wait_ms = -1;
            if (deadline_ms >= 0) {
                int64_t left = deadline_ms - log_now_ms();
                wait_ms = left > 0 ? static_cast<int>(left) : 0;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            socket_peer_wait();
            int ready = poll(&pfd, 1, wait_ms);
            if (ready > 0) {
                // Writability only means the attempt has finished. SO_ERROR tells whether it
                // succeeded.
                if (net_get_error(fd, "net_connect", __LINE__) != 0)
                    return net_connect_fail(fd, host);
                break;
            }
            // A poll() result of 0 is logged as EINPROGRESS: the connect was still pending when
            // time ran out.
            int perr = ready == 0 ? EINPROGRESS : errno;
            putlog(LOG_ERROR | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host, ready,
                   wsa_strerror(perr));
            if (ready < 0 && perr == EINTR)
                continue;
            /* A time-out ends the attempt: the caller asked for a bound. */
            putlog(LOG_ERROR | LOG_NETWORK, "%s: failed to %s", "net_connect", host);
            close(fd);
            return -2;
        }
    }
    // Callers receive a blocking descriptor. Non-blocking mode was needed only for the bounded
    // connect.
    net_blocking(fd, true);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: successful [fd:%d] to %s", "net_connect", fd,
           net_hostport(host, port).c_str());
    return fd;
}

/*---------------------------------------------------------- utilities ---*/
std::string
net_address_text(const struct sockaddr *sa)
{
    // Numeric text of the address, or "" for any family other than IPv4 or IPv6.
    char text[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, text,
                  sizeof(text));
    } else if (sa->sa_family == AF_INET6) {
        const struct in6_addr *addr = &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(addr))
            inet_ntop(AF_INET, addr->s6_addr + 12, text, sizeof(text));
        else
            inet_ntop(AF_INET6, addr, text, sizeof(text));
    }
    return text;
}

std::string
net_hostport(const char *host, int port)
{
    // A NULL host gives just ":port".
    std::string text = host != nullptr ? host : "";
    if (text.find(':') != std::string::npos && text[0] != '[' && dns_literal6(host, nullptr))
        text = "[" + text + "]";
    return text + ":" + std::to_string(port);
}

// The port in host order, or 0 for a family other than IPv4 or IPv6.
int
net_sockaddr_port(const struct sockaddr_storage *sa)
{
    if (sa->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
    if (sa->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

void
net_sockaddr_port_set(struct sockaddr_storage *sa, int port)
{
    // The cast keeps the low 16 bits of <port>. For any other family the address is left
    // unchanged.
    uint16_t value = htons(static_cast<uint16_t>(port));
    if (sa->ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(sa)->sin_port = value;
    else if (sa->ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_port = value;
}

// Reads and logs the socket's pending error (SO_ERROR), which the read clears. Returns that error,
// the errno of a failed getsockopt(), or 0. An fd below 1 is logged but still queried.
int
net_get_error(int fd, const char *where, int line)
{
    if (fd < 1)
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, wsa_strerror(err));
        return err;
    }
    if (value != 0)
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, wsa_strerror(value));
    return value;
}

// Sets <count> to the number of bytes waiting to be read, and to 0 on any failure. Returns 1 when
// bytes are waiting, 0 when none are, -1 for an fd below 1, and -errno when ioctl() fails.
int
net_get_unread(int fd, unsigned long &count)
{
    count = 0;
    if (fd < 1)
        return -1;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unread data:[%d: %s]", err, strerror(err));
        return -err;
    }
    count = waiting > 0 ? static_cast<unsigned long>(waiting) : 0;
    return count > 0 ? 1 : 0;
}

// Like net_get_unread(), but for the bytes still in the socket's send queue, which SIOCOUTQ
// reports.
int
net_get_unsent(int fd, unsigned long &count)
{
    count = 0;
    if (fd < 1)
        return -1;
    int waiting = 0;
    if (ioctl(fd, SIOCOUTQ, &waiting) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unsent data:[%d: %s]", err, strerror(err));
        return -err;
    }
    count = waiting > 0 ? static_cast<unsigned long>(waiting) : 0;
    return count > 0 ? 1 : 0;
}

// The socket's SOCK_* type, or -errno when getsockopt() fails.
int
net_get_sock_type(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "getsockopt %s", strerror(err));
        return -err;
    }
    return type;
}

// Changes TCP_NODELAY only on stream sockets. Any other type, including a failed type query,
// returns 0 with nothing changed.
int
set_nodelay(int fd, bool on)
{
    if (fd < 1)
        return -1;
    if (net_get_sock_type(fd) != SOCK_STREAM)
        return 0;
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[socket TCP_NODELAY retune] %s", strerror(err));
        return -err;
    }
    return 0;
}

// Switches O_NONBLOCK on stream sockets only. A negative fd, a failed query or another socket type
// returns 0 untouched. Flags are written only when they would change. Returns 0, or the errno of a
// failed fcntl().
int
net_blocking(int fd, bool blocking)
{
    if (fd < 0)
        return 0;
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return 0;
    int flags = fcntl(fd, F_GETFL);
    // When F_GETFL fails, <wanted> keeps the negative value, and the test below reports the error
    // without calling F_SETFL.
    int wanted = flags < 0 ? flags : blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (flags < 0 || (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0)) {
        int err = errno;
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, strerror(err));
        return err;
    }
    return 0;
}

// After this, close() resets the connection and drops any unsent data, instead of going through an
// orderly shutdown.
void
net_linger_off(int fd)
{
    if (fd < 1)
        return;
    struct linger abort_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    int zero = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof(zero));
}

// Turns quick ACKs on or off. The kernel may leave quick-ack mode on its own, so callers set it at
// each point where they need it.
void
SetACK(int fd, bool on)
{
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof(value));
}

// Deleting the connection closes its sockets. Only while net_accept() waits for descriptors does a
// close also wake it, since the descriptor just freed can admit the waiting client.
void
net_close(CONNECTION_T *conn)
{
    performance_log.set_connections_closed(1);
    if (conn == nullptr)
        return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", conn->ip.c_str(),
           static_cast<int>(conn->requests));
    /* The destructor closes the client and server sockets first, then frees
     * whatever a request left behind. */
    delete conn;
    // An ordinary close writes nothing, so the pipe receives bytes only while accept is starved.
    if (net_accept_starved.load())
        net_accept_wake();
}

// Returns the text for <err> from net_errtexts, found by binary search, and "" for 0.
const char *
wsa_strerror(int err)
{
    if (err == 0)
        return "";
    size_t low = 0, high = sizeof(net_errtexts) / sizeof(net_errtexts[0]);
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (net_errtexts[mid].number == err)
            return net_errtexts[mid].text;
        if (net_errtexts[mid].number < err)
            low = mid + 1;
        else
            high = mid;
    }
    return "OK";
}

/*------------------------------------------------- freeing descriptors ---*/
/* Runs the clean routine installed in <slot>, if any. */
static void
net_pool_clean(const std::atomic<net_pool_clean_fn> &slot)
{
    // The routine is nullptr until the upstream pool installs it, and until then nothing is
    // cleaned.
    if (net_pool_clean_fn clean = slot.load())
        clean();
}

// Asks the client pool to give back its descriptors. The message is logged on every call.
void
client_pool_failure()
{
    putlog(LOG_ERROR | LOG_NETWORK, "flushing client pool, attempting to free resources");
    net_pool_clean(net_client_pool_clean);
}

// The same for outbound connections, through the routine installed by net_server_pool_clean_set().
void
server_pool_failure()
{
    putlog(LOG_ERROR | LOG_NETWORK, "flushing outbound connections, attempting to free resources");
    net_pool_clean(net_server_pool_clean);
}

// The log line goes out only when log_rate_pass() lets it through, noting how many lines were held
// back. Both pools are still cleaned on every call.
void
fd_failure()
{
    unsigned long n_held = 0;
    if (log_rate_pass(&net_fd_failure_rate, log_now_ms(), &n_held))
        putlog(LOG_ERROR | LOG_NETWORK,
               "failure opening file descriptor, attempting to free resources%s",
               log_rate_note(n_held).c_str());
    net_pool_clean(net_client_pool_clean);
    net_pool_clean(net_server_pool_clean);
}

// Installs the routine that server_pool_failure() and fd_failure() run. It may be replaced at any
// time.
void
net_server_pool_clean_set(net_pool_clean_fn fn)
{
    net_server_pool_clean.store(fn);
}

// Installs the routine that client_pool_failure() and fd_failure() run.
void
net_client_pool_clean_set(net_pool_clean_fn fn)
{
    net_client_pool_clean.store(fn);
}

/*--------------------------------------------------- the section ---*/
NetworkSection::NetworkSection() : Section("network", SECTION_LOCK_RW)
{
    // The entries are read by fixed positions, so the section refuses to construct when either
    // subsection is missing or its field types differ from the arrays above.
    Subsection *listen = subsection_get("listen");
    Subsection *iface = subsection_get("interface");
    /* Entries are read by position: check the declaration once here. */
    PELM_ASSERT(listen != nullptr && iface != nullptr);
    PELM_ASSERT(section_fields_match(listen->fields, listen_types,
                                     sizeof listen_types / sizeof *listen_types));
    PELM_ASSERT(section_fields_match(iface->fields, interface_types,
                                     sizeof interface_types / sizeof *interface_types));
}

void
NetworkSection::update()
{
    // Both lists are rebuilt from scratch, so removed items disappear. Items of any other
    // subsection name are skipped.
    listens.clear();
    interfaces.clear();
    for (const Subsection &subsection : subsections) {
        for (const Item &item : subsection.items) {
            const FieldVector &f = item.fields;
            if (subsection.name == "listen") {
                listens.push_back(NetworkListen{f[LISTEN_ENABLED].number != 0,
                                                f[LISTEN_COMMENT].text, f[LISTEN_PORT].number,
                                                f[LISTEN_ADDRESS].text});
            } else if (subsection.name == "interface") {
                interfaces.push_back(
                    NetworkInterface{f[INTERFACE_ENABLED].number != 0, f[INTERFACE_COMMENT].text,
                                     f[INTERFACE_LDAP_PROFILES].list, f[INTERFACE_PROFILES].list,
                                     f[INTERFACE_ADDRESS].text});
            }
        }
    }
}

// Opens every enabled listen entry and returns how many opened. When <failures> is not NULL, it
// receives the "host:port: reason" text of each failure. The read lock is held across the
// net_listen() calls, so the entries cannot change in between.
int
NetworkSection::check(std::vector<std::string> *failures)
{
    int opened = 0;
    read_lock();
    for (const NetworkListen &entry : listens) {
        // A port of -1 is skipped without counting as a failure.
        if (!entry.enabled || entry.port == -1)
            continue;
        std::string why;
        // An empty address is passed as NULL, which means every address.
        if (net_listen(entry.port, entry.address.empty() ? nullptr : entry.address.c_str(), &why) >=
            0)
            opened++;
        else if (failures != nullptr)
            failures->push_back(why);
    }
    unlock();
    return opened;
}

// The source address for outgoing connections of <conn>, in network byte order, as net_connect()
// expects it. Returns 0 for no binding.
in_addr_t
NetworkSection::interface_select(const CONNECTION_T *conn)
{
    in_addr_t chosen = 0;
    read_lock();
    for (const NetworkInterface &entry : interfaces) {
        // An entry applies only when profile_find() accepts both its LDAP profile list and its
        // profile list for this connection.
        if (!entry.enabled || !profile_find(conn->ldap_groups, entry.ldap_profiles) ||
            !profile_find(conn->profiles, entry.profiles))
            continue;
        putlog(LOG_NETWORK, "binding outgoing connection to %s", entry.address.c_str());
        struct in_addr addr;
        // The first entry that applies decides the result. If its address is not IPv4, the result
        // stays 0 and no later entry is tried.
        if (inet_pton(AF_INET, entry.address.c_str(), &addr) == 1)
            chosen = addr.s_addr;
        break;
    }
    unlock();
    return chosen;
}

/*----------------------------------------------------------- helpers ---*/
static int
net_somaxconn()
{
    // The mode "re" opens the file close-on-exec. A missing file gives NET_SOMAXCONN_DEFAULT,
    // logged as a normal line. Text that does not parse, or a value above INT_MAX, leaves -1,
    // which is logged as an error and also gives the default.
    int value = -1;
    FILE *file = fopen(NET_SOMAXCONN_PATH, "re");
    if (file == nullptr)
        value = NET_SOMAXCONN_DEFAULT;
    else {
        unsigned parsed;
        if (fscanf(file, "%u", &parsed) == 1 && parsed <= 0x7fffffff)
            value = static_cast<int>(parsed);
        fclose(file);
    }
    if (value < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "default system somaxconn: %d", NET_SOMAXCONN_DEFAULT);
        return NET_SOMAXCONN_DEFAULT;
    }
    putlog(LOG_NETWORK, "default system somaxconn: %d", value);
    return value;
}

// Returns 0 when getsockopt() fails, so the logs show 0 and the block-size updates below are
// skipped.
static int
net_sockopt_get(int fd, int level, int name)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, name, &value, &len) != 0)
        return 0;
    return value;
}

/* Buffer sizes, for listeners (which log and size settings.sockets.block_size
 * by them) and for outgoing sockets. The kernel doubles what it is given,
 * hence the halving. */
static void
net_tune_buffers(int fd, bool log_defaults)
{
    // settings.sockets.block_size becomes the largest of the default receive and send sizes and
    // the sizes the kernel allowed. Only listeners do this, because only they pass log_defaults.
    if (log_defaults) {
        int rcv = net_sockopt_get(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(LOG_NETWORK, "System Default TCP Buffer size for client->pelmora->website %d bytes",
               rcv);
        if (rcv != 0)
            settings.sockets.block_size = rcv;
        int snd = net_sockopt_get(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-pelmora<-website %d bytes ",
               snd);
        if (snd > settings.sockets.block_size)
            settings.sockets.block_size = snd;
    }
    if (settings.sockets.receive_buffer > 0) {
        // For example, a receive_buffer of 262144 asks for 131072. The kernel doubles that and
        // reads back 262144, unless the system maximum caps it.
        int half = settings.sockets.receive_buffer / 2;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));
        if (log_defaults) {
            int allowed = net_sockopt_get(fd, SOL_SOCKET, SO_RCVBUF);
            putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
                   half * 2, allowed);
            if (allowed > settings.sockets.block_size)
                settings.sockets.block_size = allowed;
        }
    }
    if (settings.sockets.send_buffer > 0) {
        int half = settings.sockets.send_buffer / 2;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof(half));
        if (log_defaults) {
            int allowed = net_sockopt_get(fd, SOL_SOCKET, SO_SNDBUF);
            putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
                   half * 2, allowed);
            if (allowed > settings.sockets.block_size)
                settings.sockets.block_size = allowed;
        }
    }
    if (log_defaults)
        putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes",
               settings.sockets.block_size);
}

static void
net_tune_keepalive(int fd, bool log_defaults)
{
    if (log_defaults) {
        putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
               net_sockopt_get(fd, IPPROTO_TCP, TCP_KEEPIDLE));
        putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
               net_sockopt_get(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
               net_sockopt_get(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
    // Each value is applied only when it is above 0, so 0 keeps the system default. The setting is
    // passed as an int by address.
    if (settings.sockets.keepalive_idle_secs > 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings.sockets.keepalive_idle_secs,
                   sizeof(int));
        if (log_defaults)
            putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
                   net_sockopt_get(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (settings.sockets.keepalive_interval_secs > 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings.sockets.keepalive_interval_secs,
                   sizeof(int));
        if (log_defaults)
            putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
                   net_sockopt_get(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    if (settings.sockets.keepalive_probes > 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &settings.sockets.keepalive_probes, sizeof(int));
        if (log_defaults)
            putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
                   net_sockopt_get(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
}

// Logs the pending socket error, closes <fd>, and returns -2, the failure code of one address.
static int
net_connect_fail(int fd, const char *host)
{
    net_get_error(fd, "net_connect", __LINE__);
    putlog(LOG_ERROR | LOG_NETWORK, "%s: failed to %s", "net_connect", host);
    close(fd);
    return -2;
}

/* net_accept_backoff() - waits up to NET_ACCEPT_BACKOFF_MS on the wake-up
 * pipe <wakefd> (-1: just sleeps) and empties it. */
static void
net_accept_backoff(int wakefd)
{
    // The flag is set before waiting, so a net_close() during the wait writes a wake-up. It is
    // cleared afterwards, so ordinary closes stay silent.
    net_accept_starved.store(true);
    struct pollfd pfd = {wakefd, POLLIN, 0};
    int ready;
    do {
        // With no pipe, poll() on zero descriptors is only a sleep. An EINTR restarts the wait
        // with its full length.
        ready = poll(&pfd, wakefd >= 0 ? 1 : 0, NET_ACCEPT_BACKOFF_MS);
    } while (ready < 0 && errno == EINTR);
    net_accept_starved.store(false);
    char drain[64];
    while (wakefd >= 0 && read(wakefd, drain, sizeof(drain)) > 0) {
    }
}

/* Wakes net_accept() from its poll or from net_accept_backoff(), or makes
 * its next wait return at once; a full pipe already holds a wake-up. */
static void
net_accept_wake()
{
    // Writes one byte to the non-blocking write end. When the pipe is full, write() fails at once
    // instead of blocking.
    int fd = net_wakepipe[1];
    if (fd >= 0) {
        ssize_t ignored = write(fd, "", 1);
        (void)ignored;
    }
}

// Listeners are closed before the pools are cleaned. This order means no new client takes a
// descriptor that the cleaning frees.
static void
network_hangup()
{
    net_listen_closeall();
    fd_failure();
}

// modules_start() runs net_init() once, registers net_listen_closeall() with the orderly stop and
// adds network_hangup() to the SIGHUP routines. No timers or threads are listed, so none are
// started for this module.
const Module network_module = {
    .name = "network",
    .start = net_init,
    /* The stop closes the listeners before anything else. */
    .stop = net_listen_closeall,
    /* SIGHUP: accept no more clients, then give back what the pools hold. */
    .hangup = network_hangup,
};
