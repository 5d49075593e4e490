/*
 * cache.cpp - the "cache" section: its settings and rule lists, the index of
 * objects by URL, and the object life cycle.
 */
#include "cache.h"

#include <cstring>

#include "assertion.h"
#include "mem.h"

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
    /* The stores are rebuilt, with their journals, by the store code. */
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
