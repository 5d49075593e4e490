/*
 * cache.h - the object cache: CACHEMAP (one stored response), the index of
 * objects by URL, the freshness rules, the disk stores with their journals,
 * cleaning, and the "cache" section that owns all of it.
 *
 * An object is the response header block exactly as received followed by the
 * body, in one contiguous memory mapping: backed by a file in a disk store,
 * or anonymous for a memory-only object. Every object lives in the index of
 * the one CacheSection; the section's mutex guards the index, every object's
 * fields and the accounting. Members whose names end in _unlocked expect the
 * caller to hold that mutex; every other member takes it itself.
 *
 * Where the members are defined:
 *   cache.cpp       - the object life cycle (open, append, close, invalidate),
 *                     freshness, the request directives, serving, the status
 *                     page, the settings and rule lists, one object for the
 *                     "cache" command's page;
 *   cache_store.cpp - the stores: file names, store selection, growing and
 *                     mapping objects, digests, journals, cleaning, the
 *                     deletion queue and its thread, the graceful exit.
 */
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "section.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;
class Store;

/*--- object flags ------------------------------------------------------------*/

/* The names are also the words of the flag text the interface shows. */
constexpr unsigned CACHE_WRITING = 0x1;     /* the body is still being received */
constexpr unsigned CACHE_INVALID = 0x2;     /* never served; dropped with its last user */
constexpr unsigned CACHE_EXPIRED = 0x4;     /* stale: revalidate before use */
constexpr unsigned CACHE_VALIDATE = 0x8;    /* this request revalidates the object */
constexpr unsigned CACHE_PREFETCHED = 0x10; /* not refetched within the prefetch window */
constexpr unsigned CACHE_VIOLATION = 0x20;  /* the response said no-cache or no-store */
constexpr unsigned CACHE_OFFLINE = 0x40;    /* served offline: no freshness rules */
constexpr unsigned CACHE_DISK = 0x80;       /* the object has a file in its store */
constexpr unsigned CACHE_MEM = 0x100;       /* <data> is mapped */
constexpr unsigned CACHE_WAITABLE = 0x200;  /* <cond> exists (not shown) */
constexpr unsigned CACHE_CLEAN = 0x400;
constexpr unsigned CACHE_BUFFERWAIT = 0x800; /* filled for a client shown the status page */
constexpr unsigned CACHE_DISCARD = 0x1000;   /* dropped by the first cleaning 60 s after */
constexpr unsigned CACHE_FORCE = 0x2000;     /* stored even when a rule would refuse it */
constexpr unsigned CACHE_REFRESHED = 0x4000; /* <response> was refreshed by a 304: it, not
                                              * the block in <data>, is the stored header */
constexpr unsigned CACHE_BEHIND = 0x8000;    /* a stale copy went out and a request
                                              * revalidates it after its client */

/*--- sizes -------------------------------------------------------------------*/

constexpr unsigned CACHE_INDEX_BUCKETS = 104729; /* buckets of the index */
constexpr unsigned CACHE_MAX_MEMENTRIES = 2000;  /* mapped objects at most */
constexpr size_t CACHE_MAP_STEP = 65536;         /* growth of a mapping of unknown length */
constexpr size_t CACHE_JOURNAL_LINE_MAX = 8192;  /* bytes of one journal record */
constexpr unsigned CACHE_JOURNAL_ENTRIES_DEFAULT = 128000;
constexpr int CACHE_CLEAN_INTERVAL_DEFAULT = 30;   /* seconds */
constexpr int CACHE_JOURNAL_REWRITE_MIN = 30;      /* seconds between two rewrites */
constexpr int CACHE_DISCARD_AGE = 60;              /* seconds a discardable object is kept */
constexpr unsigned CACHE_DIGEST_LENGTH = 32;       /* hexadecimal digits of an MD5 */

/*--- CACHEMAP ----------------------------------------------------------------*/

/* CACHEMAP - one cached response. Every field is guarded by the cache
 * section's mutex; <data> up to <size> may be read without it while <users>
 * holds the object and CACHE_WRITING is clear. */
struct CACHEMAP {
    pthread_cond_t cond;   /* readers of an object being written wait here
                            * (exists with CACHE_WAITABLE) */
    int fd;                /* the store file while open for writing, else -1 */
    char *key;             /* the URL text; owned */
    char *data;            /* the mapping: header block as received, then the body */
    unsigned users;        /* requests using the object */
    size_t size;           /* bytes of <data> in use */
    size_t mapped;         /* bytes of the mapping */
    size_t header_length;  /* the body starts at data + header_length */
    unsigned flags;        /* CACHE_* */
    HEADER *response;      /* the parsed stored header block; owned, may be NULL */
    HEADER *retired_response; /* the one a 304 replaced while others used the
                               * object (they may still copy it); owned */
    Store *store;          /* NULL: memory only */
    char digest[CACHE_DIGEST_LENGTH + 1]; /* MD5 of <data> in hex, or "0" */
    time_t accessed;       /* last access */
    time_t stored;         /* fetched or last validated */
    time_t expiry;         /* when the server's own lifetime ends (Expires,
                            * max-age, s-maxage); 0: it gave none */
    time_t last_modified_time; /* 0: none */
    unsigned min_age, max_age, default_age, lm_factor; /* from the Refresh rule */
    char *variant_label;    /* the request's values that picked this variant
                             * (cache_variant_label()); owned; NULL when it
                             * does not vary, or since a restart */
    time_t dated;           /* the <stored> time the fields below were read for;
                             * 0: not read yet */
    long initial_age;       /* seconds old at <stored>: by its Date or Age */
    long lifetime;          /* seconds fresh, counted from age 0, the rule's
                             * caps applied; 0: stale at once */
    bool revalidate_always; /* the stored response says no-cache */
    bool revalidate_stale;  /* never served stale without the server's word */
    long stale_while_revalidate; /* seconds past its lifetime it may still go out
                                  * while it is revalidated behind; -1: none */
    long stale_if_error;    /* seconds past its lifetime it may stand in for an
                             * origin that fails; -1: none */
    /* The last record appended for it: its hash and the journal generation
     * it went to (0: none), so an unchanged state is not appended again. */
    uint64_t journaled_hash;
    uint64_t journaled_generation;

    /* the index chain of its bucket */
    CACHEMAP *prev;
    CACHEMAP *next;
};

/* CacheVariants - the stored answers of one URL whose answers vary
 * (cache_vary.h): the request header fields that pick one (the newest
 * answer's), and the objects, newest first. */
struct CacheVariants {
    std::string names;
    std::vector<CACHEMAP *> objects;
};

/* CacheHit - what the request path needs of an object it found, read in the
 * lookup's hold of the mutex. */
struct CacheHit {
    unsigned flags = 0;      /* CACHE_* after the lookup */
    time_t stored = 0;       /* fetched or last validated (If-Modified-Since) */
    bool revalidate = false; /* the request must revalidate the object */
    bool behind = false;     /* a stale copy goes out now and this request
                              * revalidates it once its client has it */
};

/* CacheStandIn - whether a stale copy may stand in for an origin that
 * failed, by the stale-if-error of its stored answer or of the request. */
enum class CacheStandIn {
    UNSAID,  /* neither says stale-if-error */
    WITHIN,  /* stale by no more than the window */
    OUTSIDE, /* stale past the window: the failure stands */
};

/* CacheInfo - one object as the "cache" command's page shows it, copied
 * under the mutex. */
struct CacheInfo {
    std::string path;        /* its file; "" for a memory-only object */
    size_t size = 0;         /* body bytes */
    time_t stored = 0;       /* retrieved or last validated */
    time_t last_modified = 0, expiry = 0; /* 0: none */
    time_t fresh_until = 0;  /* 0: never fresh (revalidated at every use) */
    unsigned min_age = 0, max_age = 0, default_age = 0, lm_factor = 0;
    std::string digest;      /* "0": none kept */
    unsigned flags = 0;      /* CACHE_* */
    std::string headers;     /* the stored header block */
    std::string etag;        /* the stored ETag; "" when none */
    std::string vary;        /* the fields that pick it among its URL's variants; "" */
    size_t n_variants = 0;   /* stored answers of its URL (1 when it does not vary) */
    std::string variant_label; /* cache_variant_label() of it; "" when not known */
};

/*--- rules -------------------------------------------------------------------*/

/* Store - one disk store (an Item of the "store" list): a directory with 256
 * subdirectories of object files and a journal. The run-time fields belong
 * to the cache section's mutex. */
class Store
{
  public:
    explicit Store(const Item &item);

    /* configured */
    bool enabled;
    std::string comment;
    StringList profiles;   /* tested against the request's profiles */
    std::string directory; /* "": the store is not used */
    uint64_t size_limit;   /* bytes */
    unsigned free_amount;  /* bytes freed below the usage by cleaning a full store */
    bool md5;              /* keep and verify a digest of every object */

    /* run time */
    int journal_fd = -1;          /* appending descriptor; -1 closed */
    uint64_t journal_generation = 0; /* numbers the journal file when it is opened */
    unsigned journal_records = 0; /* appended since the last rewrite */
    unsigned entries = 0;         /* objects with a file here */
    uint64_t used = 0;            /* bytes of those files */
    bool full = false;
    bool full_reported = false;   /* a full disk was logged; cleared once it takes a write */
    time_t journal_written = 0;   /* last rewrite; 0 never */
    uint64_t target = 0;          /* bytes cleaning brings the store down to */
};

/* Refresh - one freshness rule (an Item of the "refresh" list). */
class Refresh
{
  public:
    explicit Refresh(const Item &item);

    bool enabled;
    std::string comment;
    StringList ldap_profiles; /* tested against the request's LDAP groups */
    StringList profiles;      /* tested against the request's profiles */
    bool cacheable;           /* false: matching responses are not kept */
    unsigned min_age, max_age, default_age, lm_factor;
};

/*--- the section -------------------------------------------------------------*/

/* CacheSection - "cache". Global options by position: enabled, violations,
 * memory_size, memory_extra, min_size, max_size, prefetch_window, icp_port,
 * icp_timeout, store_policy, journal_entries, clean_interval. Rule lists:
 * "store" and "refresh". Uses a mutex (lock mode 1), which also serves the
 * objects' condition waits. */
class CacheSection : public Section
{
  public:
    CacheSection();
    ~CacheSection() override;

    /* The section's update: closes the journals, rebuilds the settings and
     * both rule lists, then stores_update(). Write lock held. */
    void update() override;

    /*--- objects (cache.cpp) ---*/

    /* cache_open() - with <response> NULL, an object to serve for <url>;
     * with a response header text and CACHE_WRITING in <flags>, a new object
     * the following body fills. Other flags are added to a new object. The
     * object comes back with <users> raised by one; NULL for none. */
    CACHEMAP *cache_open(CONNECTION_T *conn, const char *url, const char *response,
                         unsigned flags);
    /* lookup() - cache_open() of <url> for serving <conn>'s request, with
     * the request's own directives applied in the same hold of the mutex
     * (check()): <hit> gets the object's flags and stored time, and whether
     * the request must revalidate it (CACHE_VALIDATE is then set). */
    CACHEMAP *lookup(CONNECTION_T *conn, const char *url, unsigned flags, CacheHit *hit);
    /* open_unlocked() - the serving half of cache_open(), mutex held. */
    CACHEMAP *open_unlocked(CONNECTION_T *conn, const char *url, unsigned flags, time_t now);
    /* open_create() - the creating half of cache_open(). */
    CACHEMAP *open_create(CONNECTION_T *conn, const char *url, const char *response,
                          unsigned flags);
    /* add() - appends body bytes to an object being written; 0, or -1 when
     * the object was given up (too large, the store failed...). */
    int add(CACHEMAP *object, const void *bytes, unsigned len);
    /* cache_close() - the caller is done; <complete> after the last byte of
     * a new object. */
    void cache_close(CACHEMAP *object, bool complete);
    void close_unlocked(CACHEMAP *object, bool complete);
    /* invalidate() - marks the object never to be served again and drops it
     * at once when no other request uses it. Drops the caller's use. */
    void invalidate(CACHEMAP *object);
    void invalidate_unlocked(CACHEMAP *object);
    /* invalidate_key() - the same for the object of <url>, if any; it stays
     * for the requests that use it until the last one closes it. */
    void invalidate_key(const char *url);
    /* send() - writes the stored body to the client (<direction> 0) or the
     * server socket (1) of <conn>; an object being written is followed until
     * it completes. The bytes sent, or -1 when the body did not go out whole;
     * <*delivered> (when given) is what did go out either way. */
    int send(CACHEMAP *object, CONNECTION_T *conn, int direction, size_t *delivered = nullptr);
    /* read_filebuf() - a copy of the body (waiting for an object being
     * written to complete); owned by the caller. */
    Filebuf *read_filebuf(CACHEMAP *object);
    /* check() - applies the request's Cache-Control to the object of its URL:
     * sets CACHE_VALIDATE and returns true when this request must revalidate
     * the object. */
    bool check(HEADER *request);
    /* directives_unlocked() - whether <request>'s Cache-Control and Pragma
     * ask to revalidate <object>, opened for serving at <now>. Mutex held. */
    bool directives_unlocked(CACHEMAP *object, HEADER *request, time_t now);
    /* check_header() - the freshness decision for an object opened for
     * serving, at <now>. Mutex held. */
    void check_header(CACHEMAP *object, time_t now);
    void check_dates(CACHEMAP *object, HEADER *response);
    /* send_status() - the "downloading" page for an object being fetched. */
    void send_status(CONNECTION_T *conn, CACHEMAP *object);

    unsigned flag_get(CACHEMAP *object);
    unsigned flag_set(CACHEMAP *object, unsigned flags);
    unsigned flag_unset(CACHEMAP *object, unsigned flags);
    /* refcount() - <users>; when it is 1 the caller is the only user and the
     * object is also marked CACHE_INVALID. */
    unsigned refcount(CACHEMAP *object);
    /* users_get() - how many requests use the object. */
    unsigned users_get(CACHEMAP *object);
    time_t get_mtime(CACHEMAP *object);
    time_t get_lmtime(CACHEMAP *object);
    size_t get_cachemap_size(CACHEMAP *object); /* body bytes */
    /* snapshot() - in one look: the flags, body bytes, the time the answer's
     * age counts from (<born>: its stored time less the age it came with) and
     * a copy of the stored response header (owned by the caller; NULL when
     * the header block does not parse), as a hit needs them. For a complete
     * object <*body_data> (when given) is its body, which stays put while
     * the caller's use holds the object (NULL for one being written, or
     * one with no bytes mapped). The
     * copy of the header is made after the mutex is let go: a complete
     * object's parsed header does not change while it is used. */
    HEADER *snapshot(CACHEMAP *object, unsigned *flags, size_t *body, time_t *born,
                     const char **body_data = nullptr);
    /* header_copy() - snapshot()'s copy of the stored header alone. */
    HEADER *header_copy(CACHEMAP *object);
    /* stale_forbidden() - whether <object> may not be served unconfirmed
     * when its server cannot be reached for <request>: the stored answer
     * (must-revalidate, proxy-revalidate, s-maxage once stale; no-cache) or
     * the request (no-cache) asks for the server's word. */
    bool stale_forbidden(CACHEMAP *object, const HEADER *request);
    /* stand_in() - what stale-if-error (of the stored answer, else of
     * <request>) says of serving <object> now in place of a failed origin.
     * stale_forbidden() still has the last word. */
    CacheStandIn stand_in(CACHEMAP *object, const HEADER *request);
    /* behind_unlocked() - whether a stale <object> may go out to <request>
     * at <now> while it is revalidated behind (stale-while-revalidate and
     * no directive of either side that asks for the server's word). */
    bool behind_unlocked(const CACHEMAP *object, const HEADER *request, time_t now);
    bool exists(const char *url);
    void touch(CACHEMAP *object, bool refetched);
    /* validated() - the server confirmed the object: CACHE_VALIDATE goes and
     * the object is touched as refetched. */
    void validated(CACHEMAP *object);
    /* header_refresh() - <header> (the stored header with a 304's fields in
     * place) becomes the complete <object>'s header; the object owns it
     * when true comes back. False when it cannot be swapped now (the object
     * is being written or is invalid, or other requests still use the
     * header a previous refresh retired): the caller keeps <header>. */
    bool header_refresh(CACHEMAP *object, HEADER *header);
    /* force_clean() - unmaps and drops every object no request uses. */
    void force_clean();

    /* the index (mutex held) */
    CACHEMAP *hash_find(const char *key);
    /* find_for_unlocked() - the object that answers <request> for <url>:
     * the URL's own, or, when its answers vary, the variant for the
     * request's values (none for a NULL request). */
    CACHEMAP *find_for_unlocked(const char *url, const HEADER *request);
    /* variants_drop_unlocked() - invalidates the stored answers of <url>,
     * its own and every variant; those in use go with their last user. */
    void variants_drop_unlocked(const char *url);
    /* variants_make_room_unlocked() - drops the stored answers of <url> a
     * new answer varying on <names> ("": none) supersedes: every variant
     * when it does not vary or varies on other fields, the URL's own when it
     * varies, the oldest variants past CACHE_VARIANTS_MAX - 1. */
    void variants_make_room_unlocked(const char *url, const std::string &names);
    void hash_add(CACHEMAP *object);
    void hash_remove(CACHEMAP *object);
    /* object_free() - unmaps, deletes the file, leaves the index, frees. */
    void object_free(CACHEMAP *object);

    /* response_unlocked() - the parsed stored header of a complete object
     * that is mapped, or NULL. Mutex held. */
    HEADER *response_unlocked(CACHEMAP *object);

    /* info() - the object of <url> that answers <request> (NULL: the URL's
     * own) for the "cache" command's page; false when there is none to show
     * (none, invalid, or its file is unusable). */
    bool info(const char *url, const HEADER *request, CacheInfo *out);

    /*--- stores (cache_store.cpp) ---*/

    /* select_store() - the store a new object goes to, or NULL (memory only). */
    Store *select_store(CONNECTION_T *conn, CACHEMAP *object);
    /* add_unlocked() - appends <len> bytes to <object>, creating its file on
     * the first append; 0, or -1 when the object was given up: it is then
     * CACHE_INVALID, no longer CACHE_WRITING, its readers are woken, and the
     * caller's use stays (its cache_close() or invalidate() frees it). */
    int add_unlocked(CACHEMAP *object, const void *bytes, unsigned len);
    /* resize() - makes room for <grow> more bytes (0: shrink the mapping to
     * <size>, flush it and close the file's descriptor). 0, or -1 when the
     * object has to be given up (add_unlocked() does that). */
    int resize(CACHEMAP *object, unsigned grow);
    /* map_object() - maps the file of an object that is on disk but not in
     * memory and verifies its digest; 0, or -1 (the object is then invalid). */
    int map_object(CACHEMAP *object);
    void touch_unlocked(CACHEMAP *object, bool refetched);
    /* header_write_back() - a disk object whose header was refreshed
     * (CACHE_REFRESHED) and that no request uses gets a file with that
     * header: written beside the old one and renamed over it, then mapped
     * again and journaled, so that a restart finds it refreshed. A failure
     * leaves the old file and the refreshed header in memory. Mutex held. */
    void header_write_back(CACHEMAP *object);
    void md5_again(CACHEMAP *object);
    /* md5_check() - false when the stored digest does not match the data. */
    bool md5_check(CACHEMAP *object);
    /* filename() - the object file's path in its store ("" without one). */
    void filename(CACHEMAP *object, char *buf, unsigned size);
    int journal_add(CACHEMAP *object);
    int journal_write(Store *store);
    int journal_read(Store *store);
    void journals_close();
    void stores_update();
    /* clean() - brings mapped memory and the stores below their limits. */
    void clean();
    /* memory_check() - runs clean() when memory, the object cap or any
     * store is over its limit (or marked full); <object> may be NULL (a
     * miss). Mutex held. */
    void memory_check(CACHEMAP *object);
    void disk_delete(CACHEMAP *object);
    void mem_delete(CACHEMAP *object);
    void unlink_list_add(const char *path);
    void unlink_list_zap(const char *path);
    /* unlink_thread() - the body of the deletion thread; never returns. */
    void unlink_thread();
    /* graceful_exit() - deletes the queued files and rewrites every open
     * journal; called on the way out. */
    void graceful_exit();

    /*--- settings, copied from the global options by update() ---*/
    bool cache_enabled = false;
    bool violations = false;       /* serve no-cache and no-store objects */
    unsigned memory_size = 0;      /* bytes mapped before cleaning */
    unsigned memory_extra = 0;     /* bytes freed below that by cleaning */
    unsigned min_size = 0;         /* bytes of a whole object, at least */
    unsigned max_size = 0;         /* bytes; 0: no limit */
    int prefetch_window = 0;       /* seconds */
    int icp_port = 0;
    int icp_timeout = 0;           /* milliseconds */
    int store_policy = 0;          /* 0 fewest bytes, 1 lowest percentage */
    unsigned journal_entries = 0;  /* 0: CACHE_JOURNAL_ENTRIES_DEFAULT */
    int clean_interval = 0;        /* seconds; 0: CACHE_CLEAN_INTERVAL_DEFAULT */

    std::list<Store> stores;       /* in rule order; a list so pointers stay */
    std::list<Refresh> refreshes;  /* in rule order */

    /*--- accounting and index ---*/
    unsigned mem_entries = 0;      /* objects mapped */
    size_t mem_bytes = 0;          /* bytes mapped */
    CACHEMAP **buckets = nullptr;  /* CACHE_INDEX_BUCKETS chains */
    unsigned objects = 0;          /* entries in the index */
    std::unordered_map<std::string, CacheVariants> variants; /* by URL, of the
                                    * URLs whose answers vary */

    /*--- cleaning ---*/
    bool cleaning = false;         /* a run is in progress */
    time_t clean_mark = 0;         /* the last threshold used; 0: none */
    bool clean_warned = false;     /* the "can not clean" lines went out */

    /*--- the deletion queue (its own mutex, taken under no other lock) ---*/
    pthread_mutex_t unlink_mutex;
    pthread_cond_t unlink_cond;
    std::list<std::string> unlink_list;
};

extern CacheSection *cache_section;

/* cacheable() - whether a request may be answered from the cache, or a
 * response stored in it (by the header's type). */
bool cacheable(const HEADER *header);

/* cache_shared() - whether a stored response may answer a request that
 * carried credentials: its Cache-Control says "public" or "s-maxage". */
bool cache_shared(const HEADER *response);

/* cache_fresh_until() - the time <object> turns stale (its age reaches its
 * lifetime) by the dates read from its stored answer and its freshness
 * rule; 0 when it is never fresh (it must be revalidated at every use).
 * Mutex held. */
time_t cache_fresh_until(const CACHEMAP *object);

/* cache_current_age() - the seconds <object>'s answer is old at <now>: the
 * age it came with plus the time it has been stored. Mutex held. */
long cache_current_age(const CACHEMAP *object, time_t now);

/* cache_request_no_store() - whether <request> says no-store: nothing of
 * the answer to it is kept. */
bool cache_request_no_store(const HEADER *request);

/* cache_flag_text() - the names of the flags in <flags>, joined with ", "
 * (CACHE_WAITABLE is not shown). */
std::string cache_flag_text(unsigned flags);

/* cache_body_length() - the body bytes <object> holds so far. Mutex held. */
size_t cache_body_length(const CACHEMAP *object);

/* cache_drop_stored() - the object <conn> is storing its response in (if
 * any) is dropped and no longer stored into: an answer that was refused,
 * or replaced, after its body began to be kept is never served later. */
void cache_drop_stored(CONNECTION_T *conn);

/* cache_to_filebuf() - a copy of the body, without locking or waiting. */
Filebuf *cache_to_filebuf(CACHEMAP *object);

/* unlink_thread() - the body of the cache's file deletion thread, started as
 * a service thread (no argument). */
void *unlink_thread(void *arg);

/* icpport_get(), icptimeout_get() - the ICP settings. */
int icpport_get();
int icptimeout_get();

/* cache_module - the deletion thread, and the journals written at the stop. */
struct Module;
extern const Module cache_module;
