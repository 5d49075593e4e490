/*
 * network.h - the thin layer over TCP sockets: the listening table and accept,
 * the outgoing connect with its socket options and local address, small socket
 * utilities, the error-number texts of network log lines, the descriptor
 * flushers, and the "network" section (listening ports, outgoing interfaces).
 * IPv4 and IPv6; an IPv4 client reaching an IPv6 listener is known by its
 * IPv4 address.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <list>
#include <string>
#include <vector>

#include "section.h"

struct CONNECTION_T;

constexpr int NET_LISTEN_SLOTS = 20;      /* size of the listening table */
constexpr int NET_SOMAXCONN_DEFAULT = 25; /* backlog when the kernel's is unknown */
constexpr const char *NET_SOMAXCONN_PATH = "/proc/sys/net/core/somaxconn";
/* Longest pause of net_accept() after the descriptor table was full. */
constexpr int NET_ACCEPT_BACKOFF_MS = 100;

/*--- listening and accepting ------------------------------------------------*/

/* net_init() - closes any listener still open (only tests have any) and
 * clears the table; creates the wake-up pipe through which net_listen_closeall()
 * interrupts a waiting net_accept(). Call before any listen. */
void net_init();

/* net_listen_address_parse() - <text> as a listening address: NULL or "" is
 * every IPv4 address (INADDR_ANY); otherwise a dotted IPv4 address (inet_pton:
 * four decimal parts, no blanks) or an IPv6 address, bare or in brackets
 * ("::1", "[::1]"; "::" is every address of both families). Sets <*addr>
 * (family and address, port 0) and <*len>, and returns 0; or returns -1 and
 * leaves both alone. */
int net_listen_address_parse(const char *text, struct sockaddr_storage *addr, socklen_t *len);

/* net_listen() - opens a listener on <address> (NULL or "": every IPv4
 * address; see net_listen_address_parse()) and <port> (0: a port chosen by
 * the kernel, read back and recorded) in the first free slot, with
 * SO_REUSEADDR, SO_KEEPALIVE, TCP_NODELAY, the buffer and keep-alive
 * settings, close-on-exec and non-blocking accepts; an IPv6 listener takes
 * IPv4 clients too (IPV6_V6ONLY off). Returns the slot (0..19), or -1 after
 * logging: an address that does not parse is refused (never widened to every
 * address), as is a port outside 0..65535 ("refusing to listen on %s:
 * <reason>"); a full table or a failed socket, bind or listen logs "failed to
 * bind to %s: <reason>" with net_hostport() and the system's reason. <why>,
 * when not NULL, receives "<address:port>: <reason>" on a failure. Start-up
 * only; the accepting thread must not be running. */
int net_listen(int port, const char *address, std::string *why = nullptr);

/* net_listen_port() - the port slot <slot> listens on, or -1 when the slot
 * is free or out of range. */
int net_listen_port(int slot);

/* net_listen_describe() - where the proxy listens, for people: every open
 * listener as net_hostport() writes it ("0.0.0.0" for every address), in slot
 * order, separated by ", "; "" when none is open. */
std::string net_listen_describe();

/* net_listen_closeall() - closes every listener, frees its address copy and
 * frees its slot; a net_accept() waiting in another thread returns NULL.
 * Safe from any thread (the orderly stop, SIGHUP). */
void net_listen_closeall();

/* net_accept() - waits up to <timeout_secs> (-1: for ever) for a client on
 * the listeners and accepts one. Returns a new connection record (owned by
 * the caller, released with net_close()) whose <client> socket, <ip>, <port>
 * and <interface> are set; NULL on time-out, interruption, after
 * net_listen_closeall(), or when the ready listeners gave nothing usable
 * (each failure logged; a descriptor whose addresses cannot be read is
 * closed). Listeners are served in turn, so a busy one cannot starve the
 * others. The accepted descriptor is close-on-exec and blocking. When the
 * descriptor table is full (after s_accept() has flushed the pools and tried
 * again) it waits until net_close() frees a descriptor or
 * NET_ACCEPT_BACKOFF_MS pass, then returns NULL, so a caller that loops
 * does not spin on a listener it cannot accept from. */
CONNECTION_T *net_accept(int timeout_secs);

/*--- connecting --------------------------------------------------------------*/

/* net_connect() - a connected, blocking, close-on-exec descriptor to <host>
 * (a name, a dotted address or an IPv6 address, bare or in brackets) and
 * <port>, from the local address <local> (0: any; bound for IPv4
 * destinations only), waiting at most <timeout_secs> (-1: for ever) for the
 * connection. The addresses of a name are tried in net_dns()'s order until
 * one connects; the time-out bounds them all together. Owned by the caller.
 * Returns -1 for a NULL host or a port outside 1..65535, -3 when the name
 * does not resolve, -2 for every other failure, the time-out included (each
 * logged). A local address that cannot be bound is logged and the
 * connection is made from the default address. Each outcome is counted:
 * "successful connections", or "failed connections" (and "DNS failures" for
 * -3) in the statistics, and a new or failed connection in the performance
 * log. */
int net_connect(const char *host, int port, struct in_addr local, int timeout_secs);
int net_connect(const char *host, int port, int timeout_secs);
int net_connect(const char *host, int port);

/*--- socket utilities ---------------------------------------------------------*/

/* net_address_text() - the address of <sa> in its normal text form: dotted
 * for AF_INET and for an IPv4-mapped AF_INET6 address (::ffff:a.b.c.d is
 * a.b.c.d), the shortest IPv6 form otherwise; "" for another family. */
std::string net_address_text(const struct sockaddr *sa);

/* net_hostport() - "<host>:<port>", with an IPv6 address put in brackets
 * ("[::1]:8080") so the port can be told from it. A host already in
 * brackets, a name or an IPv4 address is written as it stands. */
std::string net_hostport(const char *host, int port);

/* net_sockaddr_port() and net_sockaddr_port_set() - the port (host order)
 * of an AF_INET or AF_INET6 address; 0 (or no change) for another family. */
int net_sockaddr_port(const struct sockaddr_storage *sa);
void net_sockaddr_port_set(struct sockaddr_storage *sa, int port);

/* net_get_error() - the pending error of <fd> (SO_ERROR), cleared by reading
 * it: 0 for none; otherwise the error number, logged as "%s:%d [%s]" with
 * <where> and <line>. When the query itself fails its error number is
 * returned and logged the same way. */
int net_get_error(int fd, const char *where, int line);

/* net_get_unread() and net_get_unsent() - bytes waiting to be read (FIONREAD)
 * or still in the kernel's send queue (TIOCOUTQ) into <count>. Return 1 when
 * count > 0, 0 when 0, -1 for fd < 1, the negated error number when the
 * query fails (logged; count 0). */
int net_get_unread(int fd, unsigned long &count);
int net_get_unsent(int fd, unsigned long &count);

/* net_get_sock_type() - SO_TYPE (SOCK_STREAM is 1), or the negated error
 * number (logged). */
int net_get_sock_type(int fd);

/* set_nodelay() - TCP_NODELAY <on> for stream sockets. -1 for fd < 1; 0 when
 * done or not a stream socket; the negated error number on failure (logged). */
int set_nodelay(int fd, bool on);

/* net_blocking() - clears (<blocking>) or sets O_NONBLOCK on a stream socket;
 * fd < 0 or another type does nothing. Returns 0, or the error number
 * (logged). */
int net_blocking(int fd, bool blocking);

/* net_linger_off() - makes the next close of <fd> abortive (SO_LINGER 0,
 * TCP_LINGER2 0). For fd >= 1 only. */
void net_linger_off(int fd);

/* SetACK() - TCP_QUICKACK <on>. */
void SetACK(int fd, bool on);

/* net_close() - ends a client connection: counts a closed connection in the
 * performance log, logs "%s disconnected after making %d requests", then
 * deletes the record, whose destructor closes the client and server sockets
 * and frees what the record still holds (CONNECTION_T). NULL is only
 * counted. Wakes a net_accept() that waits for a free descriptor. */
void net_close(CONNECTION_T *conn);

/* wsa_strerror() - "ECONNREFUSED: Connection refused" and the like: "" for 0,
 * "OK" for a number the table does not hold. Static text. */
const char *wsa_strerror(int err);

/*--- freeing descriptors -------------------------------------------------------*/

/* client_pool_failure() - logs and hands every idle pooled client to a thread
 * for closing. server_pool_failure() - logs and empties the idle upstream
 * pool (through the routine it installs). fd_failure() - logs once and does
 * both; installed as the descriptor-exhaustion routine of compat.h. While the
 * table stays full it runs on every failed call, so its line is written at
 * most once a second, saying how many calls it stands for. */
void client_pool_failure();
void server_pool_failure();
void fd_failure();

/* The routines that empty the two pools of idle connections, installed at
 * start-up: every idle upstream connection (the server pool), every idle
 * client (the client pool). NULL (the default): there is no pool to empty. */
typedef void (*net_pool_clean_fn)(void);
void net_server_pool_clean_set(net_pool_clean_fn fn);
void net_client_pool_clean_set(net_pool_clean_fn fn);

/*--- the "network" section ------------------------------------------------------*/

/* NetworkListen - one Listen entry. */
struct NetworkListen {
    bool enabled;
    std::string comment;
    int port;            /* -1: no port, the entry is skipped */
    std::string address; /* "": every address */
};

/* NetworkInterface - one Interface entry: the local address of outgoing
 * connections for requests that match its profile conditions. */
struct NetworkInterface {
    bool enabled;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string address; /* dotted IPv4 */
};

/* NetworkSection - "network", two subsections: "listen" and "interface". */
class NetworkSection : public Section
{
  public:
    /* Reads the declaration; entry fields of another count or type stop the
     * process (assertion). */
    NetworkSection();

    /* update() - rebuilds both lists from the Items. Caller holds the write
     * lock. */
    void update() override;

    /* check() - under the read lock, net_listen() for every enabled Listen
     * entry whose port is not -1, in order. Returns how many listeners
     * opened; <failures>, when not NULL, receives "<address:port>: <reason>"
     * for each that did not. Start-up only: listeners are not reopened on
     * later changes. */
    int check(std::vector<std::string> *failures = nullptr);

    /* interface_select() - under the read lock, the address (network order)
     * of the first enabled Interface entry whose profile conditions match
     * <conn>'s LDAP groups and profiles (logged "binding outgoing connection
     * to %s"); 0 when none matches or its address does not parse. */
    in_addr_t interface_select(const CONNECTION_T *conn);

  private:
    std::list<NetworkListen> listens;       /* section lock */
    std::list<NetworkInterface> interfaces; /* section lock */
};

extern NetworkSection *network_section;

/* network_module - listeners: opened, closed at the stop and on SIGHUP. */
struct Module;
extern const Module network_module;
