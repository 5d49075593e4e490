/*
 * cache.cpp - the "cache" section: its settings and rule lists, the index of
 * objects by URL, and the object life cycle.
 */
#include "cache.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "cache_vary.h"
#include "cache_freshness.h"
#include "connection.h"
#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "http_date.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "registry.h"
#include "relay.h"
#include "template.h"

CacheSection *cache_section = nullptr;

/* Global options and rule fields by position. */
enum {
    CACHE_OPT_ENABLED = 0,
    CACHE_OPT_VIOLATIONS,
    CACHE_OPT_MEMORY_SIZE,
    CACHE_OPT_MEMORY_EXTRA,
    CACHE_OPT_MIN_SIZE,
    CACHE_OPT_MAX_SIZE,
    CACHE_OPT_PREFETCH_WINDOW,
    CACHE_OPT_ICP_PORT,
    CACHE_OPT_ICP_TIMEOUT,
    CACHE_OPT_STORE_POLICY,
    CACHE_OPT_JOURNAL_ENTRIES,
    CACHE_OPT_CLEAN_INTERVAL,
};
enum {
    STORE_ENABLED = 0,
    STORE_COMMENT,
    STORE_PROFILES,
    STORE_DIRECTORY,
    STORE_SIZE,
    STORE_FREE,
    STORE_MD5,
};
enum {
    REFRESH_ENABLED = 0,
    REFRESH_COMMENT,
    REFRESH_LDAP_PROFILES,
    REFRESH_PROFILES,
    REFRESH_CACHEABLE,
    REFRESH_MIN_AGE,
    REFRESH_MAX_AGE,
    REFRESH_DEFAULT_AGE,
    REFRESH_LM_FACTOR,
};

static const FieldType cache_global_types[] = {
    FieldType::BOOL,      /* enabled */
    FieldType::BOOL,      /* violations */
    FieldType::FILE_SIZE, /* memory_size */
    FieldType::FILE_SIZE, /* memory_extra */
    FieldType::FILE_SIZE, /* min_size */
    FieldType::FILE_SIZE, /* max_size */
    FieldType::INT,       /* prefetch_window */
    FieldType::INT,       /* icp_port */
    FieldType::INT,       /* icp_timeout */
    FieldType::INT,       /* store_policy */
    FieldType::INT,       /* journal_entries */
    FieldType::INT,       /* clean_interval */
};
static const FieldType cache_store_types[] = {
    FieldType::BOOL,           /* enabled */
    FieldType::STRING,         /* comment */
    FieldType::STRING_LIST,    /* profiles */
    FieldType::STRING,         /* directory */
    FieldType::LONG_FILE_SIZE, /* size */
    FieldType::FILE_SIZE,      /* free */
    FieldType::BOOL,           /* md5 */
};
static const FieldType cache_refresh_types[] = {
    FieldType::BOOL,        /* enabled */
    FieldType::STRING,      /* comment */
    FieldType::STRING_LIST, /* ldap_profiles */
    FieldType::STRING_LIST, /* profiles */
    FieldType::BOOL,        /* cacheable */
    FieldType::UINT,        /* min_age */
    FieldType::UINT,        /* max_age */
    FieldType::UINT,        /* default_age */
    FieldType::UINT,        /* lm_factor */
};

#define COUNT_OF(a) (sizeof(a) / sizeof(*(a)))

/*-------------------------------------------------------------- rules ---*/

Store::Store(const Item &item)
{
    const FieldVector &f = item.fields;
    enabled = f[STORE_ENABLED].number != 0;
    comment = f[STORE_COMMENT].text;
    profiles = f[STORE_PROFILES].list;
    directory = f[STORE_DIRECTORY].text;
    size_limit = f[STORE_SIZE].long_number;
    free_amount = f[STORE_FREE].unsigned_number;
    md5 = f[STORE_MD5].number != 0;
}

Refresh::Refresh(const Item &item)
{
    const FieldVector &f = item.fields;
    enabled = f[REFRESH_ENABLED].number != 0;
    comment = f[REFRESH_COMMENT].text;
    ldap_profiles = f[REFRESH_LDAP_PROFILES].list;
    profiles = f[REFRESH_PROFILES].list;
    cacheable = f[REFRESH_CACHEABLE].number != 0;
    min_age = f[REFRESH_MIN_AGE].unsigned_number;
    max_age = f[REFRESH_MAX_AGE].unsigned_number;
    default_age = f[REFRESH_DEFAULT_AGE].unsigned_number;
    lm_factor = f[REFRESH_LM_FACTOR].unsigned_number;
}

/* Whether another request reads the object <conn> is storing: the relay
 * then reads the body on after <conn>'s client left. */
static bool
cache_object_is_shared(CONNECTION_T *conn)
{
    return cache_section != nullptr && cache_section->users_get(conn->cache) >= 2;
}

/*-------------------------------------------------------- the section ---*/

CacheSection::CacheSection() : Section("cache", SECTION_LOCK_MUTEX)
{
    /* Options and rules are read by position: check the declaration once. */
    PELM_ASSERT(section_fields_match(fields, cache_global_types, COUNT_OF(cache_global_types)));
    PELM_ASSERT(subsections.size() == 2);
    PELM_ASSERT(subsections[0].name == "store" &&
                section_fields_match(subsections[0].fields, cache_store_types,
                                     COUNT_OF(cache_store_types)));
    PELM_ASSERT(subsections[1].name == "refresh" &&
                section_fields_match(subsections[1].fields, cache_refresh_types,
                                     COUNT_OF(cache_refresh_types)));
    buckets = static_cast<CACHEMAP **>(xmalloc(sizeof(CACHEMAP *) * CACHE_INDEX_BUCKETS));
    pthread_mutex_init(&unlink_mutex, nullptr);
    pthread_cond_init(&unlink_cond, nullptr);
    relay_shared_object_set(cache_object_is_shared);
}

CacheSection::~CacheSection()
{
    pthread_cond_destroy(&unlink_cond);
    pthread_mutex_destroy(&unlink_mutex);
    free(buckets);
}

void
CacheSection::update()
{
    cache_enabled = fields[CACHE_OPT_ENABLED].number != 0;
    violations = fields[CACHE_OPT_VIOLATIONS].number != 0;
    memory_size = fields[CACHE_OPT_MEMORY_SIZE].unsigned_number;
    memory_extra = fields[CACHE_OPT_MEMORY_EXTRA].unsigned_number;
    min_size = fields[CACHE_OPT_MIN_SIZE].unsigned_number;
    max_size = fields[CACHE_OPT_MAX_SIZE].unsigned_number;
    prefetch_window = fields[CACHE_OPT_PREFETCH_WINDOW].number;
    icp_port = fields[CACHE_OPT_ICP_PORT].number;
    icp_timeout = fields[CACHE_OPT_ICP_TIMEOUT].number;
    store_policy = fields[CACHE_OPT_STORE_POLICY].number;
    journal_entries = static_cast<unsigned>(fields[CACHE_OPT_JOURNAL_ENTRIES].number);
    clean_interval = fields[CACHE_OPT_CLEAN_INTERVAL].number;

    refreshes.clear();
    for (const Item &item : subsections[1].items)
        refreshes.emplace_back(item);
    /* The stores follow, with their journals read back. */
    stores_update();
}

int
icpport_get()
{
    return cache_section == nullptr ? 0 : cache_section->atomic_read(&cache_section->icp_port);
}

int
icptimeout_get()
{
    return cache_section == nullptr ? 0 : cache_section->atomic_read(&cache_section->icp_timeout);
}

/*------------------------------------------------------- cacheability ---*/

/* A header line named <name> (any case) among the received ones. */
static bool
cache_line_has(const HEADER *hdr, const char *name)
{
    return header_value(hdr, name) != nullptr;
}

/* Vary naming "*": the response differs by things no request shows. */
static bool
cache_vary_star(const HEADER *hdr)
{
    bool star = false;
    for (const HTTP_HEADER &line : hdr->headers) {
        if (strcasecmp(line.name.c_str(), "Vary") != 0)
            continue;
        cache_directive_each(line.value.c_str(), [&](const std::string &d) {
            star = d == "*";
            return !star;
        });
        if (star)
            break;
    }
    return star;
}

/* Whether the server gave the answer a freshness or let every cache keep
 * it: max-age, s-maxage, Expires or public. */
static bool
cache_fresh_given(const HEADER *hdr)
{
    return hdr->expires != nullptr || cache_directive_has(hdr->cache_control, "max-age") ||
           cache_directive_has(hdr->cache_control, "s-maxage") ||
           cache_directive_has(hdr->cache_control, "public");
}

bool
cache_request_no_store(const HEADER *request)
{
    return request != nullptr && cache_directive_has(request->cache_control, "no-store");
}

bool
cache_shared(const HEADER *response)
{
    return response != nullptr && (cache_directive_has(response->cache_control, "public") ||
                                   cache_directive_has(response->cache_control, "s-maxage"));
}

bool
cacheable(const HEADER *hdr)
{
    if (hdr == nullptr)
        return false;
    if (hdr->type == HEADER_TYPE_RESPONSE) {
        /* The statuses kept without being told how long they stay fresh, and
         * any final answer the server gave a freshness (a partial one and a
         * confirmation are no answer of their own). */
        if (!cache_status_heuristic(hdr->code) &&
            (hdr->code < 200 || hdr->code == 206 || hdr->code == 304 || !cache_fresh_given(hdr)))
            return false;
        if (hdr->chunked != 0)
            return false;
        /* A body of a known length; a 204 has none by its status. */
        if (hdr->code != 204 && ((hdr->flags & HEADER_FL_LENGTH) == 0 || hdr->content_length <= 0))
            return false;
        /* A private answer is one user's: never kept for the others. */
        if (cache_directive_has(hdr->cache_control, "private") ||
            cache_directive_has(hdr->cache_control, "no-store"))
            return false;
        if (cache_line_has(hdr, "Set-Cookie") || cache_line_has(hdr, "Set-Cookie2"))
            return false;
        return !cache_vary_star(hdr);
    }
    if (hdr->type != HEADER_TYPE_PROXY)
        return false;
    if (hdr->method == nullptr || strcasecmp(hdr->method, "GET") != 0)
        return false;
    if (hdr->username != nullptr && strcasecmp(hdr->username, "anonymous") != 0)
        return false;
    /* Credentials in the URL are one user's; an Authorization line is judged
     * against the stored answer (cache_shared()). */
    if ((hdr->flags & HEADER_FL_CREDENTIALS) != 0 && hdr->authorization == nullptr &&
        hdr->username == nullptr)
        return false;
    return true;
}

/*----------------------------------------------------------- the index ---*/

CACHEMAP *
CacheSection::hash_find(const char *key)
{
    for (CACHEMAP *o = buckets[hash_key(CACHE_INDEX_BUCKETS, key)]; o != nullptr; o = o->next)
        if (strcmp(o->key, key) == 0)
            return o;
    return nullptr;
}

void
CacheSection::hash_add(CACHEMAP *object)
{
    PELM_ASSERT(object->key != nullptr);
    PELM_ASSERT(hash_find(object->key) == nullptr);
    CACHEMAP **head = &buckets[hash_key(CACHE_INDEX_BUCKETS, object->key)];
    object->prev = nullptr;
    object->next = *head;
    if (*head != nullptr)
        (*head)->prev = object;
    *head = object;
    objects++;
    /* A variant joins its URL's list, newest first; the newest answer's
     * fields pick from then on. */
    std::string url, names;
    if (cache_variant_split(object->key, &url, &names)) {
        CacheVariants &list = variants[url];
        list.names = names;
        list.objects.insert(list.objects.begin(), object);
    }
}

void
CacheSection::hash_remove(CACHEMAP *object)
{
    if (object->prev != nullptr)
        object->prev->next = object->next;
    else
        buckets[hash_key(CACHE_INDEX_BUCKETS, object->key)] = object->next;
    if (object->next != nullptr)
        object->next->prev = object->prev;
    object->prev = object->next = nullptr;
    objects--;
    std::string url, names;
    if (!variants.empty() && cache_variant_split(object->key, &url, &names)) {
        auto found = variants.find(url);
        if (found != variants.end()) {
            std::vector<CACHEMAP *> &list = found->second.objects;
            list.erase(std::remove(list.begin(), list.end(), object), list.end());
            if (list.empty())
                variants.erase(found);
        }
    }
}

/* The stored answers of <url> that a new answer varying on <names> ("":
 * none) supersedes: the URL's own when it varies, every variant when it
 * does not or when it varies on other fields, and the oldest variants past
 * CACHE_VARIANTS_MAX - 1. Mutex held. */
void
CacheSection::variants_make_room_unlocked(const char *url, const std::string &names)
{
    auto found = variants.find(url);
    const bool is_same_fields = found != variants.end() && found->second.names == names;
    if (!is_same_fields) {
        if (found != variants.end() || !names.empty())
            variants_drop_unlocked(url);
        return;
    }
    CACHEMAP *own = hash_find(url);
    if (own != nullptr) {
        own->users++;
        invalidate_unlocked(own);
    }
    while ((found = variants.find(url)) != variants.end() &&
           found->second.objects.size() >= CACHE_VARIANTS_MAX) {
        CACHEMAP *oldest = found->second.objects.back();
        const bool is_in_use = oldest->users > 0;
        oldest->users++;
        invalidate_unlocked(oldest);
        /* One still in use stays listed until its last user is done. */
        if (is_in_use)
            break;
    }
}

CACHEMAP *
CacheSection::find_for_unlocked(const char *url, const HEADER *request)
{
    /* Most URLs do not vary: no key is built for them. */
    if (variants.empty())
        return hash_find(url);
    auto found = variants.find(url);
    if (found == variants.end())
        return hash_find(url);
    if (request == nullptr)
        return nullptr;
    return hash_find(cache_variant_key(url, found->second.names, request).c_str());
}

void
CacheSection::variants_drop_unlocked(const char *url)
{
    std::vector<CACHEMAP *> doomed;
    CACHEMAP *own = hash_find(url);
    if (own != nullptr)
        doomed.push_back(own);
    auto found = variants.find(url);
    if (found != variants.end())
        doomed.insert(doomed.end(), found->second.objects.begin(), found->second.objects.end());
    for (CACHEMAP *object : doomed) {
        object->users++;
        invalidate_unlocked(object);
    }
}

size_t
cache_body_length(const CACHEMAP *object)
{
    return object->size > object->header_length ? object->size - object->header_length : 0;
}

/* cache_object_new() - an object for <key> outside the index, not mapped. */
static CACHEMAP *
cache_object_new(const char *key, unsigned flags, time_t now)
{
    CACHEMAP *o = static_cast<CACHEMAP *>(xmalloc(sizeof(CACHEMAP)));
    o->fd = -1;
    o->key = xstrdup(key);
    o->flags = flags;
    o->stored = now;
    o->accessed = now;
    strcpy(o->digest, "0");
    pthread_cond_init(&o->cond, nullptr);
    o->flags |= CACHE_WAITABLE;
    return o;
}

void
CacheSection::object_free(CACHEMAP *object)
{
    if ((object->flags & CACHE_MEM) != 0)
        mem_delete(object);
    if ((object->flags & CACHE_DISK) != 0)
        disk_delete(object);
    if (object->prev != nullptr || object->next != nullptr ||
        (object->key != nullptr && buckets[hash_key(CACHE_INDEX_BUCKETS, object->key)] == object))
        hash_remove(object);
    if ((object->flags & CACHE_WAITABLE) != 0)
        pthread_cond_destroy(&object->cond);
    http_header_free(object->response);
    http_header_free(object->retired_response);
    free(object->variant_label);
    free(object->key);
    free(object);
}

/* cache_wake() - readers waiting on an object being written. */
static void
cache_wake(CACHEMAP *object)
{
    if ((object->flags & CACHE_WAITABLE) != 0)
        pthread_cond_broadcast(&object->cond);
}

/*----------------------------------------------------------- freshness ---*/

/* The stored response, parsed from the header block when needed. */
static HEADER *
cache_response(CACHEMAP *object)
{
    if (object->response == nullptr && object->data != nullptr && object->header_length > 0)
        object->response = http_header_parse_response(object->data, object->header_length, nullptr);
    return object->response;
}

void
CacheSection::check_header(CACHEMAP *object, time_t now)
{
    object->flags &= ~CACHE_EXPIRED;
    HEADER *resp = cache_response(object);
    if (resp == nullptr) {
        object->flags |= CACHE_EXPIRED;
        return;
    }
    /* Hits copy this header without the mutex (snapshot()): it is written
     * only when it must change. */
    if (resp->chunked != 0)
        resp->chunked = 0;
    /* The dates are read once for each time the object is (re)stored. */
    if (object->dated != object->stored || object->dated == 0)
        check_dates(object, resp);
    /* Stale once its age reaches its lifetime. */
    bool fresh = !object->revalidate_always && cache_current_age(object, now) < object->lifetime;
    if (object->last_modified_time != 0 &&
        now < object->last_modified_time + static_cast<time_t>(object->min_age))
        fresh = false;
    if (!fresh)
        object->flags |= CACHE_EXPIRED;
}

long
cache_current_age(const CACHEMAP *object, time_t now)
{
    long resident = now > object->stored ? static_cast<long>(now - object->stored) : 0;
    return object->initial_age + resident;
}

time_t
cache_fresh_until(const CACHEMAP *object)
{
    if (object->revalidate_always || object->lifetime <= object->initial_age)
        return 0;
    return object->stored + (object->lifetime - object->initial_age);
}

/* check_dates() - the age the stored response came with, its freshness
 * lifetime (the server's, else a guess from Last-Modified, within the rule's
 * bounds), and the directives that ask for revalidation. */
void
CacheSection::check_dates(CACHEMAP *object, HEADER *resp)
{
    time_t received = object->stored;
    object->dated = received;
    object->expiry = object->last_modified_time = 0;
    object->flags &= ~CACHE_VIOLATION;
    if (resp->expires != nullptr)
        putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", resp->expires);
    if (resp->last_modified != nullptr) {
        putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", resp->last_modified);
        http_date_parse(resp->last_modified, received, &object->last_modified_time);
    }
    if (resp->cache_control != nullptr)
        putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", resp->cache_control);
    object->initial_age = cache_initial_age(resp, received);
    object->revalidate_stale = cache_revalidate_when_stale(resp);
    object->revalidate_always = cache_revalidate_always(resp);
    object->stale_while_revalidate =
        cache_directive_number(resp->cache_control, "stale-while-revalidate");
    object->stale_if_error = cache_directive_number(resp->cache_control, "stale-if-error");
    if (object->revalidate_always || cache_directive_has(resp->cache_control, "no-store"))
        object->flags |= CACHE_VIOLATION;
    /* The rule's maximum bounds every lifetime: a cache may always serve
     * less fresh than the server allows. */
    long lifetime = cache_explicit_lifetime(resp, received);
    if (lifetime >= 0) {
        object->expiry = received - object->initial_age + lifetime;
        object->lifetime = std::min(lifetime, static_cast<long>(object->max_age));
        return;
    }
    object->lifetime = 0;
    time_t date = cache_date_value(resp, received);
    if (cache_status_heuristic(resp->code) && object->last_modified_time != 0 &&
        object->last_modified_time < date) {
        uint32_t factor =
            static_cast<uint32_t>(date - object->last_modified_time) * object->lm_factor / 100u;
        putlog(LOG_DEBUG | LOG_CACHE, "lmtime factor: %lu", static_cast<unsigned long>(factor));
        object->lifetime =
            std::min({static_cast<long>(factor), static_cast<long>(object->default_age),
                      static_cast<long>(object->max_age)});
    }
}

/*------------------------------------------------------ the life cycle ---*/

/* The first enabled Refresh rule for <conn> (without one, the first rule
 * with no profiles), or NULL. */
static const Refresh *
cache_refresh_rule(const std::list<Refresh> &rules, const CONNECTION_T *conn)
{
    for (const Refresh &rule : rules) {
        if (!rule.enabled)
            continue;
        if (conn == nullptr ? rule.profiles.empty()
                            : profile_find(conn->ldap_groups, rule.ldap_profiles) &&
                                  profile_find(conn->profiles, rule.profiles))
            return &rule;
    }
    return nullptr;
}

/* drop_unlocked() - an object found unusable while opening: never served,
 * freed at once when nobody uses it. */
static void
cache_drop(CacheSection *cs, CACHEMAP *object)
{
    object->flags |= CACHE_INVALID;
    object->flags &= ~CACHE_WRITING;
    cache_wake(object);
    if (object->users == 0)
        cs->object_free(object);
}

CACHEMAP *
CacheSection::cache_open(CONNECTION_T *conn, const char *url, const char *response,
                         unsigned flags)
{
    if (url == nullptr)
        return nullptr;
    if (response != nullptr && (flags & CACHE_WRITING) != 0)
        return open_create(conn, url, response, flags);
    mutex_lock();
    CACHEMAP *object = open_unlocked(conn, url, flags, time(nullptr));
    unlock();
    return object;
}

CACHEMAP *
CacheSection::lookup(CONNECTION_T *conn, const char *url, unsigned flags, CacheHit *hit)
{
    if (url == nullptr)
        return nullptr;
    time_t now = time(nullptr);
    mutex_lock();
    CACHEMAP *object = open_unlocked(conn, url, flags, now);
    if (object != nullptr) {
        hit->revalidate = false;
        HEADER *req = conn != nullptr ? conn->request : nullptr;
        if ((flags & CACHE_OFFLINE) == 0 && (object->flags & CACHE_WRITING) == 0) {
            /* Without directives of its own the request takes the freshness
             * the object was just opened with. */
            if (req != nullptr &&
                (req->cache_control != nullptr || header_value(req, "Pragma") != nullptr))
                hit->revalidate = directives_unlocked(object, req, now);
            else
                hit->revalidate = (object->flags & CACHE_EXPIRED) != 0;
            /* Within its stale-while-revalidate window a stale copy goes
             * out at once; one request at a time revalidates it behind. */
            if (hit->revalidate && behind_unlocked(object, req, now)) {
                hit->revalidate = false;
                hit->behind = (object->flags & CACHE_BEHIND) == 0;
                object->flags |= CACHE_BEHIND;
            }
            if (hit->revalidate)
                object->flags |= CACHE_VALIDATE;
        }
        hit->flags = object->flags;
        hit->stored = object->stored;
    }
    unlock();
    return object;
}

CACHEMAP *
CacheSection::open_unlocked(CONNECTION_T *conn, const char *url, unsigned flags, time_t now)
{
    CACHEMAP *object =
        cache_enabled ? find_for_unlocked(url, conn != nullptr ? conn->request : nullptr) : nullptr;
    if (object != nullptr && (object->flags & CACHE_INVALID) != 0) {
        putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
        object = nullptr;
    }
    if (object != nullptr && (object->flags & CACHE_PREFETCHED) != 0 &&
        object->stored + prefetch_window < now)
        object->flags &= ~CACHE_PREFETCHED;
    if (object != nullptr && (object->flags & CACHE_WRITING) == 0) {
        bool is_usable;
        if ((object->flags & CACHE_MEM) != 0)
            is_usable = md5_check(object);
        else if ((object->flags & CACHE_DISK) != 0)
            is_usable = map_object(object) == 0;
        else
            is_usable = false;
        if (is_usable && cache_response(object) == nullptr) {
            putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", object->key);
            is_usable = false;
        } else if (is_usable && !cacheable(object->response)) {
            putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", object->key);
            is_usable = false;
        }
        if (!is_usable) {
            cache_drop(this, object);
            object = nullptr;
        }
    }
    if (object != nullptr) {
        /* An answer to someone's credentials goes to others only when the
         * server said it may. */
        HEADER *req = conn != nullptr ? conn->request : nullptr;
        if (req != nullptr && req->authorization != nullptr &&
            (object->response == nullptr || !cache_shared(object->response)))
            object = nullptr;
    }
    if (object != nullptr && (object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) == CACHE_WRITING &&
        (flags & CACHE_OFFLINE) == 0) {
        /* A download is shared only when its answer will be fresh: one that
         * must be revalidated at once is no answer for a second request. */
        check_header(object, now);
        if ((object->flags & (CACHE_EXPIRED | CACHE_VIOLATION)) != 0) {
            putlog(LOG_DEBUG | LOG_CACHE, "object being written is stale: %s", object->key);
            object = nullptr;
        }
    }
    if (object != nullptr) {
        object->users++;
        if ((object->flags & CACHE_WRITING) == 0) {
            if ((flags & CACHE_OFFLINE) == 0)
                check_header(object, now);
            if ((object->flags & CACHE_VIOLATION) != 0 && (flags & CACHE_OFFLINE) == 0 &&
                !violations) {
                close_unlocked(object, false);
                object = nullptr;
            }
        }
    }
    memory_check(object);
    return object;
}

CACHEMAP *
CacheSection::open_create(CONNECTION_T *conn, const char *url, const char *response,
                          unsigned flags)
{
    mutex_lock();
    if (!cache_enabled || (conn != nullptr && (conn->flags & CONN_FL_FORWARDED) != 0)) {
        unlock();
        return nullptr;
    }
    time_t now = time(nullptr);
    size_t header_len = strlen(response);
    HEADER *resp = http_header_parse_response(response, header_len, nullptr);
    HEADER *req = conn != nullptr ? conn->request : nullptr;
    /* An answer that varies is kept under the request's values of the
     * fields it names. */
    const std::string names = resp != nullptr ? cache_vary_names(resp) : "";
    const std::string key = cache_variant_key(url, names, req);
    CACHEMAP *old = hash_find(key.c_str());
    if (old != nullptr) {
        if (old->users > 0 || (old->flags & CACHE_PREFETCHED) != 0) {
            if ((old->flags & CACHE_PREFETCHED) != 0)
                putlog(LOG_CACHE, "attempted to recreate cached file within prefetch window");
            http_header_free(resp);
            unlock();
            return nullptr;
        }
    }
    /* Every reason to refuse the new answer is weighed before the stored
     * copy goes: an answer that is not kept leaves the copy as it was. */
    if (resp == nullptr || (req != nullptr && req->authorization != nullptr && !cache_shared(resp))) {
        http_header_free(resp);
        unlock();
        return nullptr;
    }
    const Refresh *rule = cache_refresh_rule(refreshes, conn);
    if (rule != nullptr && !rule->cacheable && (flags & CACHE_FORCE) == 0) {
        putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", url);
        http_header_free(resp);
        unlock();
        return nullptr;
    }
    if (max_size != 0 && (resp->flags & HEADER_FL_LENGTH) != 0 &&
        static_cast<uint64_t>(resp->content_length) > max_size &&
        (flags & CACHE_FORCE) == 0) {
        putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu exceeds maxsize: %u",
               static_cast<size_t>(resp->content_length), max_size);
        http_header_free(resp);
        unlock();
        return nullptr;
    }
    if (old != nullptr) {
        putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
        old->users++;
        invalidate_unlocked(old);
    }
    variants_make_room_unlocked(url, names);
    CACHEMAP *object = cache_object_new(key.c_str(), flags, now);
    object->users = 1;
    if (!names.empty())
        object->variant_label = xstrdup(cache_variant_label(names, req).c_str());
    if (rule != nullptr) {
        object->min_age = rule->min_age;
        object->max_age = rule->max_age;
        object->default_age = rule->default_age;
        object->lm_factor = rule->lm_factor;
    }
    hash_add(object);
    object->accessed = now;
    object->response = resp;
    object->store = select_store(conn, object);
    object->header_length = header_len; /* so a known length is mapped at once */
    if (add_unlocked(object, response, static_cast<unsigned>(header_len)) < 0) {
        /* The store failed (and may have dropped the object already). */
        if (hash_find(key.c_str()) == object)
            object_free(object);
        unlock();
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", header_len);
    unlock();
    return object;
}

int
CacheSection::add(CACHEMAP *object, const void *bytes, unsigned len)
{
    if (object == nullptr)
        return -1;
    mutex_lock();
    int rc = -1;
    if ((object->flags & (CACHE_INVALID | CACHE_WRITING)) == CACHE_WRITING) {
        size_t body = object->size - object->header_length + len;
        if (max_size != 0 && body > max_size && (object->flags & CACHE_FORCE) == 0) {
            putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u",
                   body, max_size);
            object->flags |= CACHE_INVALID;
            object->flags &= ~CACHE_WRITING;
        } else {
            rc = add_unlocked(object, bytes, len);
            if (rc < 0) {
                object->flags |= CACHE_INVALID;
                object->flags &= ~CACHE_WRITING;
            }
        }
        if (object->users > 1 || rc < 0)
            cache_wake(object);
    }
    unlock();
    return rc;
}

void
CacheSection::cache_close(CACHEMAP *object, bool complete)
{
    if (object == nullptr)
        return;
    mutex_lock();
    close_unlocked(object, complete);
    unlock();
}

void
CacheSection::close_unlocked(CACHEMAP *object, bool complete)
{
    PELM_ASSERT(object->users > 0);
    object->users--;
    bool was_writing = (object->flags & CACHE_WRITING) != 0;
    if (was_writing && !complete) {
        if (object->users == 0 && (object->flags & CACHE_BUFFERWAIT) == 0) {
            /* Nobody finishes it: an incomplete object is never served. */
            object->flags |= CACHE_INVALID;
            object->flags &= ~CACHE_WRITING;
            cache_wake(object);
        }
    } else if (was_writing) {
        HEADER *resp = object->response;
        size_t body = object->size - object->header_length;
        /* A 204 is whole without a body, and says no length. */
        bool is_bodiless = resp != nullptr && resp->code == 204;
        bool is_whole = resp != nullptr && (resp->flags & HEADER_FL_LENGTH) != 0 &&
                        static_cast<uint64_t>(resp->content_length) == body;
        if (is_bodiless)
            is_whole = body == 0;
        else if (resp != nullptr)
            header_content_length_set(resp, static_cast<int64_t>(body));
        if (!is_whole || resize(object, 0) < 0) {
            /* Shorter or longer than the server declared: not the object. */
            putlog(LOG_DEBUG | LOG_CACHE, "incomplete object: %s", object->key);
            object->flags |= CACHE_INVALID;
        }
        object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
        if ((object->flags & CACHE_INVALID) == 0) {
            if (body >= min_size && (body > 0 || is_bodiless)) {
                md5_again(object);
                touch_unlocked(object, true);
            } else {
                putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu less than minsize: %u", body,
                       min_size);
                object->flags |= CACHE_INVALID;
            }
        }
        cache_wake(object);
    } else if ((object->flags & CACHE_INVALID) == 0) {
        touch_unlocked(object, false);
    }
    if ((object->flags & CACHE_INVALID) == 0 && object->users == 0)
        header_write_back(object);
    if ((object->flags & CACHE_INVALID) != 0 && object->users == 0)
        object_free(object);
}

void
CacheSection::invalidate(CACHEMAP *object)
{
    if (object == nullptr)
        return;
    mutex_lock();
    invalidate_unlocked(object);
    unlock();
}

void
cache_drop_stored(CONNECTION_T *conn)
{
    if (conn->cache == nullptr || (conn->flags & CONN_FL_STORING) == 0 || cache_section == nullptr)
        return;
    cache_section->invalidate(conn->cache);
    conn->cache = nullptr;
    conn->flags &= ~CONN_FL_STORING;
}

void
CacheSection::invalidate_unlocked(CACHEMAP *object)
{
    if ((object->flags & CACHE_INVALID) == 0) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", object->key);
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (object->users < 2) {
        object->users = 0;
        object_free(object);
        return;
    }
    object->users--;
    if ((object->flags & CACHE_WRITING) != 0) {
        object->flags &= ~CACHE_WRITING;
        cache_wake(object);
    }
}

void
CacheSection::invalidate_key(const char *url)
{
    if (url == nullptr)
        return;
    mutex_lock();
    variants_drop_unlocked(url);
    unlock();
}

/*-------------------------------------------------- request directives ---*/

bool
CacheSection::check(HEADER *request)
{
    if (request == nullptr || request->url == nullptr)
        return false;
    CACHEMAP *object = cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE);
    if (object == nullptr)
        return false;
    mutex_lock();
    time_t now = time(nullptr);
    if ((object->flags & (CACHE_PREFETCHED | CACHE_WRITING)) == 0)
        check_header(object, now);
    bool revalidate = directives_unlocked(object, request, now);
    if (revalidate)
        object->flags |= CACHE_VALIDATE;
    close_unlocked(object, false);
    unlock();
    return revalidate;
}

bool
CacheSection::directives_unlocked(CACHEMAP *object, HEADER *request, time_t now)
{
    if ((object->flags & (CACHE_PREFETCHED | CACHE_WRITING)) != 0)
        return false;
    bool revalidate = (object->flags & CACHE_EXPIRED) != 0;
    const char *cc = request->cache_control;
    if (cc != nullptr) {
        putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s", cc);
        long age = cache_current_age(object, now);
        long fresh_left = object->lifetime - age; /* negative: stale by that much */
        if (cache_directive_has(cc, "no-cache") || cache_directive_has(cc, "no-store"))
            revalidate = true;
        long n = cache_directive_number(cc, "max-age");
        if (n != -1 && (n < 0 || n < age))
            revalidate = true;
        n = cache_directive_number(cc, "min-fresh");
        if (n != -1 && (n < 0 || fresh_left < n))
            revalidate = true;
        /* max-stale without a number takes any staleness; an answer that
         * must be revalidated once stale is never served so. */
        n = cache_directive_number(cc, "max-stale");
        if (n != -1 && -fresh_left <= (n == -2 ? CACHE_SECONDS_MAX : n) &&
            !object->revalidate_stale && !object->revalidate_always &&
            !cache_directive_has(cc, "no-cache") && !cache_directive_has(cc, "no-store"))
            revalidate = false;
    }
    /* Pragma: no-cache from an HTTP/1.0 client asks the same. */
    const char *pragma = header_value(request, "Pragma");
    if (pragma != nullptr && cache_directive_has(pragma, "no-cache"))
        revalidate = true;
    return revalidate;
}

/*------------------------------------------------------------- serving ---*/

int
CacheSection::send(CACHEMAP *object, CONNECTION_T *conn, int direction, size_t *delivered)
{
    if (delivered != nullptr)
        *delivered = 0;
    if (object == nullptr || conn == nullptr)
        return -1;
    size_t sent = 0;
    mutex_lock();
    PELM_ASSERT(object->users > 0);
    if ((object->flags & CACHE_WRITING) == 0) {
        /* A complete object does not change while the caller's use holds
         * it: its bytes go out without the mutex, which is not taken again. */
        size_t n = cache_body_length(object);
        const char *from = n > 0 ? object->data + object->header_length : nullptr;
        unlock();
        if (n > 0 && net_bytes_send(from, n, conn, direction) < 0)
            return -1;
        if (delivered != nullptr)
            *delivered = n;
        return static_cast<int>(n);
    }
    putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
    object->users++;
    for (;;) {
        size_t have = cache_body_length(object);
        bool is_writing = (object->flags & CACHE_WRITING) != 0;
        bool is_invalid = (object->flags & CACHE_INVALID) != 0;
        if (have > sent) {
            /* The bytes up to <size> stay put while <users> holds the object;
             * a growing mapping may move, so the pointer is taken here. */
            const char *from = object->data + object->header_length + sent;
            size_t n = have - sent;
            /* The writer may remap while the lock is free: copy first. */
            std::string piece;
            if (is_writing) {
                piece.assign(from, n);
                from = piece.data();
            }
            unlock();
            int64_t rc = net_bytes_send(from, n, conn, direction);
            mutex_lock();
            if (rc < 0)
                break;
            sent += n;
            continue;
        }
        if (is_invalid || !is_writing)
            break;
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += conn->timeout > 0 ? conn->timeout : CONNECTION_TIMEOUT_DEFAULT;
        if (cond_timedwait(&object->cond, &deadline) == ETIMEDOUT &&
            cache_body_length(object) == sent && (object->flags & CACHE_WRITING) != 0)
            break;
    }
    bool is_whole = (object->flags & (CACHE_INVALID | CACHE_WRITING)) == 0 &&
                    sent == cache_body_length(object);
    if (delivered != nullptr)
        *delivered = sent;
    object->users--;
    if ((object->flags & CACHE_INVALID) != 0 && object->users == 0)
        object_free(object);
    unlock();
    return is_whole ? static_cast<int>(sent) : -1;
}

Filebuf *
CacheSection::read_filebuf(CACHEMAP *object)
{
    if (object == nullptr)
        return nullptr;
    mutex_lock();
    if ((object->flags & CACHE_WRITING) != 0)
        putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
    while ((object->flags & CACHE_WRITING) != 0)
        cond_wait(&object->cond);
    Filebuf *fb = (object->flags & CACHE_INVALID) != 0 ? nullptr : cache_to_filebuf(object);
    unlock();
    return fb;
}

Filebuf *
cache_to_filebuf(CACHEMAP *object)
{
    Filebuf *fb = new Filebuf();
    if (object->data != nullptr && cache_body_length(object) > 0)
        fb->Add(object->data + object->header_length, cache_body_length(object));
    return fb;
}

void
CacheSection::send_status(CONNECTION_T *conn, CACHEMAP *object)
{
    mutex_lock();
    conn->variables["TRANSFERRED"] = string_format("%zu", cache_body_length(object));
    conn->variables["MTIME"] = string_format("%lld", static_cast<long long>(object->stored));
    conn->variables["SIZE"] =
        object->response != nullptr && (object->response->flags & HEADER_FL_LENGTH) != 0
            ? string_format("%lld", static_cast<long long>(object->response->content_length))
            : std::string("0");
    unlock();
    if (template_section != nullptr)
        template_section->send("downloading", conn, 200, TEMPLATE_FL_ASKED);
}

/*----------------------------------------------------------- accessors ---*/

/* cache_locked() - what <fn> returns, read under the section's mutex. */
template <typename Fn>
static auto
cache_locked(CacheSection *cs, Fn fn) -> decltype(fn())
{
    cs->mutex_lock();
    auto value = fn();
    cs->unlock();
    return value;
}

unsigned
CacheSection::flag_get(CACHEMAP *object)
{
    return cache_locked(this, [&] { return object->flags; });
}

unsigned
CacheSection::flag_set(CACHEMAP *object, unsigned flags)
{
    return cache_locked(this, [&] { return object->flags |= flags; });
}

unsigned
CacheSection::flag_unset(CACHEMAP *object, unsigned flags)
{
    return cache_locked(this, [&] { return object->flags &= ~flags; });
}

unsigned
CacheSection::refcount(CACHEMAP *object)
{
    return cache_locked(this, [&] {
        if (object->users == 1)
            object->flags |= CACHE_INVALID;
        return object->users;
    });
}

unsigned
CacheSection::users_get(CACHEMAP *object)
{
    return cache_locked(this, [&] { return object->users; });
}

time_t
CacheSection::get_mtime(CACHEMAP *object)
{
    return cache_locked(this, [&] { return object->stored; });
}

time_t
CacheSection::get_lmtime(CACHEMAP *object)
{
    return cache_locked(this, [&] { return object->last_modified_time; });
}

size_t
CacheSection::get_cachemap_size(CACHEMAP *object)
{
    return cache_locked(this, [&] { return cache_body_length(object); });
}

HEADER *
CacheSection::snapshot(CACHEMAP *object, unsigned *flags, size_t *body, time_t *born,
                       const char **body_data)
{
    std::string text;
    const HEADER *parsed = nullptr;
    const char *data = nullptr;
    mutex_lock();
    *flags = object->flags;
    *body = cache_body_length(object);
    *born = object->stored - (object->dated == object->stored ? object->initial_age : 0);
    /* A complete object keeps its header parsed, with the length it was
     * closed with: a copy spares every hit parsing the block again. Neither
     * the parsed header nor the bytes of a complete object change while a
     * use holds it (only an unused object is unmapped or freed), so both
     * are read after the mutex is let go. A download in progress has its
     * block only (its parsed header is the writer's). */
    if ((object->flags & CACHE_WRITING) == 0) {
        parsed = object->response;
        if (object->data != nullptr)
            data = object->data + object->header_length;
        if (parsed == nullptr && object->data != nullptr)
            text.assign(object->data, object->header_length);
    } else if (object->data != nullptr) {
        text.assign(object->data, object->header_length);
    }
    unlock();
    if (body_data != nullptr)
        *body_data = data;
    if (parsed != nullptr)
        return http_header_dup(parsed);
    if (!text.empty())
        return http_header_parse_response(text.data(), text.size(), nullptr);
    return nullptr;
}

HEADER *
CacheSection::header_copy(CACHEMAP *object)
{
    unsigned flags = 0;
    size_t body = 0;
    time_t stored = 0;
    return snapshot(object, &flags, &body, &stored);
}

bool
CacheSection::stale_forbidden(CACHEMAP *object, const HEADER *request)
{
    bool is_forbidden = cache_locked(this, [&] {
        return object->revalidate_always ||
               (object->revalidate_stale && (object->flags & CACHE_EXPIRED) != 0);
    });
    const char *pragma = request != nullptr ? header_value(request, "Pragma") : nullptr;
    return is_forbidden ||
           (request != nullptr && cache_directive_has(request->cache_control, "no-cache")) ||
           (pragma != nullptr && cache_directive_has(pragma, "no-cache"));
}

/* The seconds <object> is past its lifetime at <now> (0 or less: fresh). */
static long
cache_staleness(const CACHEMAP *object, time_t now)
{
    return cache_current_age(object, now) - object->lifetime;
}

/* Whether <request> asks for the server's word whatever the copy's age,
 * or for a copy younger or fresher than a stale one. */
static bool
cache_request_wants_current(const HEADER *request)
{
    if (request == nullptr)
        return false;
    const char *cc = request->cache_control;
    const char *pragma = header_value(request, "Pragma");
    return cache_directive_has(cc, "no-cache") || cache_directive_has(cc, "no-store") ||
           cache_directive_has(cc, "max-age") || cache_directive_has(cc, "min-fresh") ||
           (pragma != nullptr && cache_directive_has(pragma, "no-cache"));
}

bool
CacheSection::behind_unlocked(const CACHEMAP *object, const HEADER *request, time_t now)
{
    if (object->stale_while_revalidate < 0 || object->revalidate_always ||
        object->revalidate_stale || (object->flags & CACHE_EXPIRED) == 0 ||
        cache_request_wants_current(request))
        return false;
    return cache_staleness(object, now) <= object->stale_while_revalidate;
}

CacheStandIn
CacheSection::stand_in(CACHEMAP *object, const HEADER *request)
{
    long window = -1, staleness = 0;
    time_t now = time(nullptr);
    mutex_lock();
    window = object->stale_if_error;
    staleness = cache_staleness(object, now);
    unlock();
    /* The request's own window narrows the answer's, or gives one when the
     * answer said none. */
    long asked = request != nullptr
                     ? cache_directive_number(request->cache_control, "stale-if-error")
                     : -1;
    if (window < 0 || (asked >= 0 && asked < window))
        window = asked;
    if (window < 0)
        return CacheStandIn::UNSAID;
    return staleness <= window ? CacheStandIn::WITHIN : CacheStandIn::OUTSIDE;
}

bool
CacheSection::exists(const char *url)
{
    return cache_locked(this, [&] { return url != nullptr && hash_find(url) != nullptr; });
}

void
CacheSection::touch(CACHEMAP *object, bool refetched)
{
    mutex_lock();
    touch_unlocked(object, refetched);
    unlock();
}

void
CacheSection::validated(CACHEMAP *object)
{
    mutex_lock();
    object->flags &= ~(CACHE_VALIDATE | CACHE_EXPIRED | CACHE_BEHIND);
    touch_unlocked(object, true);
    /* Freshness counts again from now, by the dates of the header as the
     * server has just confirmed (and maybe refreshed) it: the server's word
     * makes the copy new, whatever age its stored lines tell. */
    HEADER *resp = cache_response(object);
    if (resp != nullptr) {
        check_dates(object, resp);
        object->initial_age = 0;
    }
    unlock();
}

bool
CacheSection::header_refresh(CACHEMAP *object, HEADER *header)
{
    mutex_lock();
    bool is_swapped = (object->flags & (CACHE_WRITING | CACHE_INVALID)) == 0 &&
                      (object->users <= 1 || object->retired_response == nullptr);
    if (is_swapped) {
        /* Another user may be copying the old header outside the mutex
         * (snapshot()): it is kept until the object is the caller's alone. */
        if (object->users <= 1) {
            http_header_free(object->retired_response);
            http_header_free(object->response);
            object->retired_response = nullptr;
        } else {
            object->retired_response = object->response;
        }
        object->response = header;
        object->flags |= CACHE_REFRESHED;
        object->dated = 0;
    }
    unlock();
    return is_swapped;
}

void
CacheSection::force_clean()
{
    mutex_lock();
    unsigned n = 0;
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        CACHEMAP *o = buckets[b];
        while (o != nullptr) {
            CACHEMAP *next = o->next;
            if (o->users == 0) {
                object_free(o);
                n++;
            }
            o = next;
        }
    }
    putlog(LOG_CACHE, "flushing %u objects from the memory", n);
    unlock();
}

/*------------------------------------- one object for the "cache" command ---*/

std::string
cache_flag_text(unsigned flags)
{
    static const struct {
        unsigned flag;
        const char *name;
    } names[] = {
        {CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
        {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
        {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
        {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
        {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
        {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
        {CACHE_FORCE, "CACHE_FORCE"},           {CACHE_REFRESHED, "CACHE_REFRESHED"},
        {CACHE_BEHIND, "CACHE_BEHIND"},
    };
    std::string text;
    for (const auto &n : names) {
        if ((flags & n.flag) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += n.name;
    }
    return text;
}

HEADER *
CacheSection::response_unlocked(CACHEMAP *object)
{
    return (object->flags & (CACHE_WRITING | CACHE_MEM)) == CACHE_MEM ? cache_response(object)
                                                                       : nullptr;
}

bool
CacheSection::info(const char *url, const HEADER *request, CacheInfo *out)
{
    if (url == nullptr)
        return false;
    mutex_lock();
    CACHEMAP *object = request != nullptr ? find_for_unlocked(url, request) : hash_find(url);
    auto varying = variants.find(url);
    if (varying != variants.end()) {
        out->vary = varying->second.names;
        out->n_variants = varying->second.objects.size();
    } else {
        out->n_variants = hash_find(url) != nullptr ? 1 : 0;
    }
    if (object != nullptr && (object->flags & CACHE_INVALID) != 0)
        object = nullptr;
    /* An object known from the journal only is mapped (and verified) to
     * show its header block. */
    if (object != nullptr && object->data == nullptr && (object->flags & CACHE_DISK) != 0 &&
        map_object(object) < 0) {
        cache_drop(this, object);
        object = nullptr;
    }
    if (object != nullptr) {
        HEADER *resp = (object->flags & CACHE_WRITING) == 0 ? cache_response(object) : nullptr;
        if (resp != nullptr && (object->dated != object->stored || object->dated == 0))
            check_dates(object, resp);
        char path[PATH_MAX];
        filename(object, path, sizeof path);
        out->path = path;
        out->size = cache_body_length(object);
        out->stored = object->stored;
        out->last_modified = object->last_modified_time;
        out->expiry = object->expiry;
        out->fresh_until = resp != nullptr ? cache_fresh_until(object) : 0;
        out->min_age = object->min_age;
        out->max_age = object->max_age;
        out->default_age = object->default_age;
        out->lm_factor = object->lm_factor;
        out->digest = object->digest;
        out->flags = object->flags;
        if (object->data != nullptr)
            out->headers.assign(object->data, std::min(object->header_length, object->size));
        const char *etag = resp != nullptr ? header_value(resp, "ETag") : nullptr;
        if (etag != nullptr)
            out->etag = etag;
        if (object->variant_label != nullptr)
            out->variant_label = object->variant_label;
    }
    unlock();
    return object != nullptr;
}

/* The orderly stop's part for the cache: the stores' journals are written
 * whole. */
static void
cache_graceful_exit()
{
    if (cache_section != nullptr)
        cache_section->graceful_exit();
}

const Module cache_module = {
    .name = "cache",
    /* Cache files are deleted in a thread of their own. */
    .threads = {{unlink_thread, "unlink_thread", false}},
    .stop = cache_graceful_exit,
};
