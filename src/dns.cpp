/*
 * dns.cpp - name resolution with an expiring cache of positive answers.
 *
 * DESIGN: the cache is one HASH_TABLE (lower-case name -> dotted address
 * text, stamped with the second the inserting lookup began) behind
 * dns_cache_lock. The lock is held for table operations only, never across
 * the resolver call, so several threads may resolve one name at once; the
 * first answer stored wins and later ones only refresh its time.
 */
#include "dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "hash.h"
#include "log.h"
#include "mem.h"

static const size_t DNS_LABEL_MAX = 63;
static const size_t DNS_WORK_AREA_MAX = 65536; /* bytes: the resolver's area stops growing here */

static pthread_once_t dns_cache_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t dns_cache_lock = PTHREAD_MUTEX_INITIALIZER; /* after section locks */
static HASH_TABLE *dns_cache = nullptr; /* name -> address text; dns_cache_lock */

/* Installed at start-up (or by tests), read by every thread afterwards. */
static std::atomic<dns_count_fn> dns_count_hook{nullptr};
static std::atomic<dns_resolver_fn> dns_resolver{nullptr};

static void dns_cache_create();
static HOSTENT *dns_hostent_new(const struct in_addr *addr);
static HOSTENT *dns_hostent_parse(const char *text);
static bool dns_name_valid(const char *name);
static void dns_count(int event);
static void dns_make_key(const char *name, char *key);

/*---------------------------------------------------------- set-up ---*/
void
dns_count_hook_set(dns_count_fn fn)
{
    dns_count_hook.store(fn);
}

void
dns_resolver_set(dns_resolver_fn fn)
{
    dns_resolver.store(fn);
}

/*---------------------------------------------------------- lookup ---*/
HOSTENT *
net_dns(const char *name)
{
    return net_dns_at(name, time(nullptr));
}

HOSTENT *
net_dns_at(const char *name, time_t now)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    if (isip(name))
        return dns_hostent_parse(name);
    if (strlen(name) >= DNS_KEY_MAX) {
        /* A cut key would let two long names share one answer. */
        dns_count(DNS_EV_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %.64s... (name too long)", name);
        return nullptr;
    }
    pthread_once(&dns_cache_once, dns_cache_create);
    char key[DNS_KEY_MAX];
    dns_make_key(name, key);

    char cached[INET_ADDRSTRLEN] = "";
    pthread_mutex_lock(&dns_cache_lock);
    HASH_ENTRY *entry = hash_search(dns_cache, key);
    if (entry != nullptr) {
        if (entry->time + static_cast<time_t>(DNS_CACHE_TTL_SECS) >= now)
            snprintf(cached, sizeof(cached), "%s", static_cast<const char *>(entry->value));
        else
            hash_purge(dns_cache, key);
    }
    pthread_mutex_unlock(&dns_cache_lock);

    if (cached[0] != '\0') {
        HOSTENT *host = dns_hostent_parse(cached);
        if (host != nullptr) {
            dns_count(DNS_EV_HIT);
            putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", key, cached);
            return host;
        }
    }

    dns_resolver_fn resolver = dns_resolver.load();
    HOSTENT *host = resolver != nullptr ? resolver(name) : p_gethostbyname(name);
    if (host == nullptr) {
        dns_count(DNS_EV_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    if (host->addr == nullptr || host->length != 4 ||
        inet_ntop(AF_INET, host->addr, text, sizeof(text)) == nullptr) {
        hostent_free(host);
        dns_count(DNS_EV_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return nullptr;
    }
    pthread_mutex_lock(&dns_cache_lock);
    entry = hash_insert(dns_cache, key, xstrdup(text));
    if (entry != nullptr)
        entry->time = now;
    pthread_mutex_unlock(&dns_cache_lock);
    dns_count(DNS_EV_MISS);
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", key, text);
    return host;
}

void
net_dns_purge(const char *name)
{
    if (name == nullptr || name[0] == '\0' || isip(name) || strlen(name) >= DNS_KEY_MAX)
        return;
    putlog(LOG_NETWORK, "purged dns: %s", name);
    pthread_once(&dns_cache_once, dns_cache_create);
    char key[DNS_KEY_MAX];
    dns_make_key(name, key);
    pthread_mutex_lock(&dns_cache_lock);
    hash_purge(dns_cache, key);
    pthread_mutex_unlock(&dns_cache_lock);
}

/*---------------------------------------------------------- upkeep ---*/
void
dnscache_clean(void *unused)
{
    (void)unused;
    dnscache_clean_at(time(nullptr));
}

int
dnscache_clean_at(time_t now)
{
    pthread_once(&dns_cache_once, dns_cache_create);
    pthread_mutex_lock(&dns_cache_lock);
    int n_removed = hash_expire_at(dns_cache, DNS_CACHE_TTL_SECS, now);
    pthread_mutex_unlock(&dns_cache_lock);
    return n_removed;
}

int
dnscache_foreach(dnscache_visit_fn fn, void *arg)
{
    pthread_once(&dns_cache_once, dns_cache_create);
    int n_entries = 0;
    pthread_mutex_lock(&dns_cache_lock);
    for (unsigned i = 0; i < dns_cache->n_buckets; i++) {
        for (HASH_ENTRY *entry = dns_cache->buckets[i]; entry != nullptr; entry = entry->next) {
            if (fn != nullptr)
                fn(arg, entry->key, static_cast<const char *>(entry->value), entry->time);
            n_entries++;
        }
    }
    pthread_mutex_unlock(&dns_cache_lock);
    return n_entries;
}

/*-------------------------------------------------------- resolver ---*/
HOSTENT *
p_gethostbyname(const char *name)
{
    if (!dns_name_valid(name))
        return nullptr;
    size_t area_len = DNS_WORK_AREA;
    for (;;) {
        char *area = static_cast<char *>(xmalloc(area_len));
        struct hostent result;
        struct hostent *answer = nullptr;
        int h_err = 0;
        int rc = gethostbyname_r(name, &result, area, area_len, &answer, &h_err);
        if (rc == ERANGE && area_len < DNS_WORK_AREA_MAX) {
            /* An answer with many aliases or addresses: give it more room. */
            xfree(&area);
            area_len *= 2;
            continue;
        }
        HOSTENT *host = nullptr;
        if (rc == 0 && answer != nullptr && answer->h_addrtype == AF_INET &&
            answer->h_length == 4 && answer->h_addr_list[0] != nullptr) {
            struct in_addr addr;
            memcpy(&addr, answer->h_addr_list[0], sizeof(addr));
            host = dns_hostent_new(&addr);
        }
        xfree(&area);
        return host;
    }
}

int
isip(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    int n_dots = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '.')
            n_dots++;
        else if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    }
    return n_dots == 3 ? 1 : 0;
}

void
hostent_free(HOSTENT *host)
{
    if (host == nullptr)
        return;
    PELM_ASSERT_IN(host->addr != nullptr, "hostent_free");
    xfree(&host->addr);
    free(host);
}

/*--------------------------------------------------------- helpers ---*/
static void
dns_cache_create()
{
    dns_cache = hash_create(DNS_CACHE_BUCKETS);
    PELM_ASSERT_IN(dns_cache != nullptr, "dns_cache_create");
}

static HOSTENT *
dns_hostent_new(const struct in_addr *addr)
{
    HOSTENT *host = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    host->addr = static_cast<unsigned char *>(xmalloc(sizeof(*addr)));
    memcpy(host->addr, addr, sizeof(*addr));
    host->length = sizeof(*addr);
    return host;
}

/* A dotted address that does not parse (a number over 255, say) resolves to
 * nothing rather than to a wrong address. */
static HOSTENT *
dns_hostent_parse(const char *text)
{
    struct in_addr addr;
    if (inet_pton(AF_INET, text, &addr) != 1) {
        dns_count(DNS_EV_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %s", text);
        return nullptr;
    }
    return dns_hostent_new(&addr);
}

/* Letters, digits, '-' and '_' in labels of 1 to 63 characters, at most
 * DNS_NAME_MAX characters in all, one final dot allowed. Anything else could
 * never be answered, and is not worth a query. */
static bool
dns_name_valid(const char *name)
{
    if (name == nullptr)
        return false;
    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '.')
        len--;
    if (len == 0 || len > DNS_NAME_MAX)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (isalnum(c) || c == '-' || c == '_') {
            if (++label > DNS_LABEL_MAX)
                return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

static void
dns_count(int event)
{
    dns_count_fn fn = dns_count_hook.load();
    if (fn != nullptr)
        fn(event);
}

/* <key> of DNS_KEY_MAX bytes: <name> in lower case; the caller made sure it fits. */
static void
dns_make_key(const char *name, char *key)
{
    size_t i = 0;
    for (; name[i] != '\0' && i < DNS_KEY_MAX - 1; i++)
        key[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    key[i] = '\0';
}
