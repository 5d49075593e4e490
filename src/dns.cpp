/*
 * dns.cpp - name resolution with an expiring cache of positive answers.
 *
 * DESIGN: the cache is one HASH_TABLE (lower-case name -> the answer's
 * addresses as text, joined by blanks, stamped with the second the inserting
 * lookup began) behind dns_cache_lock. The lock is held for table operations
 * only, never across the resolver call, so several threads may resolve one
 * name at once; the first answer stored wins and later ones only refresh its
 * time.
 */
#include "dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "hash.h"
#include "log.h"
#include "mem.h"
#include "registry.h"
#include "socket.h"

static const size_t DNS_LABEL_MAX = 63;
/* Room for DNS_ADDRESSES_MAX IPv6 texts and their blanks. */
static const size_t DNS_VALUE_MAX = DNS_ADDRESSES_MAX * INET6_ADDRSTRLEN;

static pthread_once_t dns_cache_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t dns_cache_lock = PTHREAD_MUTEX_INITIALIZER; /* after section locks */
static HASH_TABLE *dns_cache = nullptr; /* name -> addresses text; dns_cache_lock */

/* Installed at start-up (or by tests), read by every thread afterwards. */
static std::atomic<dns_count_fn> dns_count_hook{nullptr};
static std::atomic<dns_resolver_fn> dns_resolver{nullptr};

static void dns_cache_create();
static HOSTENT *dns_hostent_new(const void *addr, int length);
static HOSTENT *dns_hostent_literal(const char *text);
static void dns_hostent_append(HOSTENT **head, HOSTENT **tail, const void *addr, int length);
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
    if (isip(name) || dns_literal6(name, nullptr) || name[0] == '[')
        return dns_hostent_literal(name);
    if (strlen(name) >= DNS_KEY_MAX) {
        /* A cut key would let two long names share one answer. */
        dns_count(DNS_EV_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %.64s... (name too long)", name);
        return nullptr;
    }
    pthread_once(&dns_cache_once, dns_cache_create);
    char key[DNS_KEY_MAX];
    dns_make_key(name, key);

    char cached[DNS_VALUE_MAX] = "";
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
        HOSTENT *host = hostent_parse(cached);
        if (host != nullptr) {
            dns_count(DNS_EV_HIT);
            putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", key, cached);
            return host;
        }
    }

    dns_resolver_fn resolver = dns_resolver.load();
    /* A lookup may wait on a name server: the thread's seat and the answers
     * it holds for other clients go first. */
    socket_peer_wait();
    HOSTENT *host = resolver != nullptr ? resolver(name) : dns_resolve(name);
    /* Every address must be whole: a record of another length would be
     * read past its end by whoever connects to it. */
    bool is_whole = host != nullptr;
    for (const HOSTENT *h = host; h != nullptr; h = h->next)
        if (h->addr == nullptr || (h->length != 4 && h->length != 16))
            is_whole = false;
    if (!is_whole) {
        hostent_free(host);
        dns_count(DNS_EV_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return nullptr;
    }
    std::string text = hostent_list_text(host);
    pthread_mutex_lock(&dns_cache_lock);
    entry = hash_insert(dns_cache, key, xstrdup(text.c_str()));
    if (entry != nullptr)
        entry->time = now;
    pthread_mutex_unlock(&dns_cache_lock);
    dns_count(DNS_EV_MISS);
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", key, text.c_str());
    return host;
}

void
net_dns_purge(const char *name)
{
    if (name == nullptr || name[0] == '\0' || isip(name) || dns_literal6(name, nullptr) ||
        strlen(name) >= DNS_KEY_MAX)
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
dns_resolve(const char *name)
{
    if (!dns_name_valid(name))
        return nullptr;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    /* No AI_ADDRCONFIG: it hides ::1 from a host whose only IPv6 address
     * is the loopback, and a connect that fails moves on to the next
     * address anyway. */
    struct addrinfo *answer = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answer) != 0)
        return nullptr;
    HOSTENT *host = hostent_from_addrinfo(answer);
    freeaddrinfo(answer);
    return host;
}

HOSTENT *
hostent_from_addrinfo(const struct addrinfo *answer)
{
    HOSTENT *head = nullptr, *tail = nullptr;
    /* IPv4 first, as before there was IPv6: on an IPv4 network nothing
     * changes, and a name with only IPv6 addresses still resolves. */
    for (int family : {AF_INET, AF_INET6}) {
        for (const struct addrinfo *a = answer; a != nullptr; a = a->ai_next) {
            if (a->ai_family != family || a->ai_addr == nullptr)
                continue;
            if (family == AF_INET)
                dns_hostent_append(
                    &head, &tail,
                    &reinterpret_cast<const struct sockaddr_in *>(a->ai_addr)->sin_addr, 4);
            else
                dns_hostent_append(
                    &head, &tail,
                    &reinterpret_cast<const struct sockaddr_in6 *>(a->ai_addr)->sin6_addr, 16);
        }
    }
    return head;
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

bool
dns_literal6(const char *name, std::string *inner)
{
    if (name == nullptr)
        return false;
    std::string bare = name;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    struct in6_addr addr;
    if (inet_pton(AF_INET6, bare.c_str(), &addr) != 1)
        return false;
    if (inner != nullptr)
        *inner = bare;
    return true;
}

void
hostent_free(HOSTENT *host)
{
    while (host != nullptr) {
        PELM_ASSERT_IN(host->addr != nullptr, "hostent_free");
        HOSTENT *next = host->next;
        xfree(&host->addr);
        free(host);
        host = next;
    }
}

std::string
hostent_text(const HOSTENT *host)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (host == nullptr || host->addr == nullptr)
        return "";
    if (host->length == 4)
        inet_ntop(AF_INET, host->addr, text, sizeof(text));
    else if (host->length == 16)
        inet_ntop(AF_INET6, host->addr, text, sizeof(text));
    return text;
}

std::string
hostent_list_text(const HOSTENT *host)
{
    std::string text;
    for (; host != nullptr; host = host->next) {
        if (!text.empty())
            text += ' ';
        text += hostent_text(host);
    }
    return text;
}

HOSTENT *
hostent_parse(const char *text)
{
    if (text == nullptr)
        return nullptr;
    HOSTENT *head = nullptr, *tail = nullptr;
    int n_addresses = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        size_t len = strcspn(p, " ");
        std::string word(p, len);
        p += len;
        unsigned char addr[sizeof(struct in6_addr)];
        int length = inet_pton(AF_INET, word.c_str(), addr) == 1    ? 4
                     : inet_pton(AF_INET6, word.c_str(), addr) == 1 ? 16
                                                                    : 0;
        if (length == 0 || ++n_addresses > DNS_ADDRESSES_MAX) {
            hostent_free(head);
            return nullptr;
        }
        dns_hostent_append(&head, &tail, addr, length);
    }
    return head;
}

/*--------------------------------------------------------- helpers ---*/
static void
dns_cache_create()
{
    dns_cache = hash_create(DNS_CACHE_BUCKETS);
    PELM_ASSERT_IN(dns_cache != nullptr, "dns_cache_create");
}

static HOSTENT *
dns_hostent_new(const void *addr, int length)
{
    HOSTENT *host = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    host->addr = static_cast<unsigned char *>(xmalloc(static_cast<size_t>(length)));
    memcpy(host->addr, addr, static_cast<size_t>(length));
    host->length = length;
    host->next = nullptr;
    return host;
}

/* Appends a copy of the address to the chain unless the chain holds it
 * already or is full. */
static void
dns_hostent_append(HOSTENT **head, HOSTENT **tail, const void *addr, int length)
{
    int n_held = 0;
    for (const HOSTENT *h = *head; h != nullptr; h = h->next, n_held++)
        if (h->length == length && memcmp(h->addr, addr, static_cast<size_t>(length)) == 0)
            return;
    if (n_held >= DNS_ADDRESSES_MAX)
        return;
    HOSTENT *host = dns_hostent_new(addr, length);
    if (*tail != nullptr)
        (*tail)->next = host;
    else
        *head = host;
    *tail = host;
}

/* An address written out (dotted IPv4, IPv6 bare or in brackets) resolves
 * to itself. One that does not parse (a number over 255, say, or "[host]")
 * resolves to nothing rather than to a wrong address. */
static HOSTENT *
dns_hostent_literal(const char *text)
{
    struct in6_addr addr;
    std::string inner;
    if (inet_pton(AF_INET, text, &addr) == 1)
        return dns_hostent_new(&addr, 4);
    if (dns_literal6(text, &inner) && inet_pton(AF_INET6, inner.c_str(), &addr) == 1)
        return dns_hostent_new(&addr, 16);
    dns_count(DNS_EV_FAIL);
    putlog(LOG_ERROR, "DNS: failed: %s", text);
    return nullptr;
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

const Module dns_module = {
    .name = "dns",
    .timers = {{60, TIMER_FL_REPEAT, dnscache_clean}},
};
