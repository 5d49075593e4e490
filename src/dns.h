/*
 * dns.h - IPv4 name resolution through the system resolver, with a
 * process-wide cache of positive answers that expire after six minutes.
 */
#pragma once

#include <ctime>

constexpr unsigned DNS_CACHE_BUCKETS = 8111;
constexpr unsigned DNS_CACHE_TTL_SECS = 360; /* lifetime of an answer, for lookups and cleaning */
constexpr size_t DNS_KEY_MAX = 512;          /* bytes of a cache key, NUL included */
constexpr size_t DNS_NAME_MAX = 253;         /* characters of a host name the resolver is asked */
constexpr size_t DNS_WORK_AREA = 1024; /* bytes first given to the resolver; grows on demand */

/* HOSTENT - one IPv4 address handed to a caller, who frees it with hostent_free(). */
struct HOSTENT {
    unsigned char *addr; /* owned: 4 bytes, network byte order */
    int length;          /* bytes at addr: always 4 */
};

/* hostent_free() - frees the address, then the record. NULL is a no-op; a
 * record without an address is an assertion. */
void hostent_free(HOSTENT *host);

/* What a lookup ended in, for the counters (the statistics install a routine
 * that counts them). */
constexpr int DNS_EV_HIT = 1;  /* answered from the cache */
constexpr int DNS_EV_MISS = 2; /* resolved and cached */
constexpr int DNS_EV_FAIL = 3; /* did not resolve */
typedef void (*dns_count_fn)(int event);
void dns_count_hook_set(dns_count_fn fn);

/* The routine asked for names the cache lacks; p_gethostbyname() unless
 * another is installed (NULL restores it). Called without the cache lock. */
typedef HOSTENT *(*dns_resolver_fn)(const char *name);
void dns_resolver_set(dns_resolver_fn fn);

/* net_dns() - the address of <name>, a host name or dotted IPv4 address, as
 * a new HOSTENT owned by the caller; NULL when it does not resolve (logged
 * "DNS: failed: %s"). Dotted addresses never touch the cache; names are
 * looked up without regard to case, and a fresh answer is cached under the
 * time the lookup began. Failures are not cached. */
HOSTENT *net_dns(const char *name);
HOSTENT *net_dns_at(const char *name, time_t now);

/* net_dns_purge() - forgets <name>, so that its next lookup asks the
 * resolver. NULL, empty names and dotted addresses are ignored. */
void net_dns_purge(const char *name);

/* dnscache_clean() - removes every entry DNS_CACHE_TTL_SECS or more old. A
 * timer callback (<unused> is ignored); returns nothing. The _at form takes
 * the time and returns how many entries went. */
void dnscache_clean(void *unused);
int dnscache_clean_at(time_t now);

/* dnscache_foreach() - calls <fn> for every entry in bucket order, with the
 * cache lock held: <fn> must not call into this module. The texts are
 * borrowed for the call only. Returns the number of entries. */
typedef void (*dnscache_visit_fn)(void *arg, const char *name, const char *address,
                                  time_t entry_time);
int dnscache_foreach(dnscache_visit_fn fn, void *arg);

/* p_gethostbyname() - asks the system resolver for <name> and returns a new
 * HOSTENT with the first IPv4 address of the answer, or NULL. A name that is
 * not a well-formed host name (empty labels, a label over 63 characters, a
 * byte other than letters, digits, '-' and '_', more than DNS_NAME_MAX
 * characters) is refused without asking anyone. */
HOSTENT *p_gethostbyname(const char *name);

/* isip() - 1 when <text> is non-empty, only decimal digits and dots, with
 * exactly three dots; else 0. */
int isip(const char *text);
