/*
 * dns.h - name resolution (IPv4 and IPv6) through the system resolver, with a
 * process-wide cache of positive answers that expire after six minutes.
 */
#pragma once

#include <ctime>
#include <string>

constexpr unsigned DNS_CACHE_BUCKETS = 8111;
constexpr unsigned DNS_CACHE_TTL_SECS = 360; /* lifetime of an answer, for lookups and cleaning */
constexpr size_t DNS_KEY_MAX = 512;          /* bytes of a cache key, NUL included */
constexpr size_t DNS_NAME_MAX = 253;         /* characters of a host name the resolver is asked */
constexpr int DNS_ADDRESSES_MAX = 8;         /* addresses of one answer kept and tried */

/* HOSTENT - the addresses of one answer, in the order they are to be tried,
 * handed to a caller who frees the chain with hostent_free(). The IPv4
 * addresses of an answer come before its IPv6 ones. */
struct HOSTENT {
    unsigned char *addr; /* owned: <length> bytes, network byte order */
    int length;          /* bytes at addr: 4 (IPv4) or 16 (IPv6) */
    HOSTENT *next;       /* owned: the next address of the answer; NULL: the last */
};

/* hostent_free() - frees every record of the chain with its address. NULL
 * is a no-op; a record without an address is an assertion. */
void hostent_free(HOSTENT *host);

/* hostent_text() - the normal text form of <host>'s first address ("" for
 * NULL or a length other than 4 and 16); hostent_list_text() - every address
 * of the chain, joined by " ". */
std::string hostent_text(const HOSTENT *host);
std::string hostent_list_text(const HOSTENT *host);

/* hostent_parse() - a new chain from <text>: addresses (dotted IPv4, IPv6)
 * separated by blanks, at most DNS_ADDRESSES_MAX. NULL when <text> is NULL,
 * holds no address or holds anything that is not one. */
HOSTENT *hostent_parse(const char *text);

/* What a lookup ended in, for the counters (the statistics install a routine
 * that counts them). */
constexpr int DNS_EV_HIT = 1;  /* answered from the cache */
constexpr int DNS_EV_MISS = 2; /* resolved and cached */
constexpr int DNS_EV_FAIL = 3; /* did not resolve */
typedef void (*dns_count_fn)(int event);
void dns_count_hook_set(dns_count_fn fn);

/* The routine asked for names the cache lacks; dns_resolve() unless another
 * is installed (NULL restores it). Called without the cache lock. */
typedef HOSTENT *(*dns_resolver_fn)(const char *name);
void dns_resolver_set(dns_resolver_fn fn);

/* net_dns() - the addresses of <name>, a host name, a dotted IPv4 address or
 * an IPv6 address (bare, "::1", or in brackets as in a URL, "[::1]"), as a
 * new HOSTENT chain owned by the caller; NULL when it does not resolve
 * (logged "DNS: failed: %s"). Addresses never touch the cache; names are
 * looked up without regard to case, and a fresh answer (every address of
 * it) is cached under the time the lookup began. Failures are not cached. */
HOSTENT *net_dns(const char *name);
HOSTENT *net_dns_at(const char *name, time_t now);

/* net_dns_purge() - forgets <name>, so that its next lookup asks the
 * resolver. NULL, empty names and addresses are ignored. */
void net_dns_purge(const char *name);

/* dnscache_clean() - removes every entry DNS_CACHE_TTL_SECS or more old. A
 * timer callback (<unused> is ignored); returns nothing. The _at form takes
 * the time and returns how many entries went. */
void dnscache_clean(void *unused);
int dnscache_clean_at(time_t now);

/* dnscache_foreach() - calls <fn> for every entry in bucket order, with the
 * cache lock held: <fn> must not call into this module. <address> is every
 * address of the answer joined by " ". The texts are borrowed for the call
 * only. Returns the number of entries. */
typedef void (*dnscache_visit_fn)(void *arg, const char *name, const char *address,
                                  time_t entry_time);
int dnscache_foreach(dnscache_visit_fn fn, void *arg);

/* dns_resolve() - asks the system resolver (getaddrinfo) for <name> and
 * returns a new chain of its addresses, IPv4 ones first, each once, at most
 * DNS_ADDRESSES_MAX; NULL when there is none. A name that is not a
 * well-formed host name (empty labels, a label over 63 characters, a byte
 * other than letters, digits, '-' and '_', more than DNS_NAME_MAX
 * characters) is refused without asking anyone. */
HOSTENT *dns_resolve(const char *name);

/* hostent_from_addrinfo() - dns_resolve()'s chain made of a getaddrinfo()
 * answer: its AF_INET addresses in their order, then its AF_INET6 ones, each
 * address once, at most DNS_ADDRESSES_MAX; other families are skipped. NULL
 * when none is left. The answer is not freed. */
struct addrinfo;
HOSTENT *hostent_from_addrinfo(const struct addrinfo *answer);

/* isip() - 1 when <text> is non-empty, only decimal digits and dots, with
 * exactly three dots; else 0. */
int isip(const char *text);

/* dns_literal6() - <name> is an IPv6 address, bare or in brackets; *<inner>
 * (when not NULL) gets the bare form. */
bool dns_literal6(const char *name, std::string *inner);

/* dns_module - the DNS cache's cleaning timer. */
struct Module;
extern const Module dns_module;
