/*
 * cprofiles.h - the "cProfiles" section: category profiles. Every requested
 * site has a score in each of 31 content categories, asked of a category
 * service over DNS (MX records whose exchange names are categories and whose
 * preferences are scores) and kept in a bounded site cache that is saved to
 * and loaded from the hints directory. Rules turn score ranges into profile
 * changes that every other section's profile conditions see.
 */
#pragma once

#include <pthread.h>

#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "section.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

constexpr int CPROFILES_CATEGORIES = 31; /* named categories, indexes 0 .. 30 */
constexpr int CPROFILES_SCORES = 32;     /* scores of a site; index 31 has no name */
constexpr unsigned CPROFILES_BUCKETS = 8111;
constexpr size_t CPROFILES_CACHE_CEILING = 100000; /* records the site cache holds at most */
constexpr time_t CPROFILES_CACHE_TTL_SECS = 86400; /* a service answer is asked again after this */
constexpr size_t CPROFILES_SITE_MAX = 1024;        /* characters of a site read from a file */
constexpr int CPROFILES_SAVE_SECS = 60;            /* between two saves of the cache */
constexpr int CPROFILES_ENABLE_POLL_SECS = 10;     /* the cache thread's wait for the section */

/* The zone the category service answers under, as the build names it. */
extern const char cprofiles_zone[];

/* CpCategory - one row of the fixed category table. */
struct CpCategory {
    const char *name;    /* as rules name it */
    const char *display; /* as the interface shows it */
};
extern const CpCategory cprofiles_categories[CPROFILES_CATEGORIES];

/* cprofiles_category_index() - the index of category <name> (exact case),
 * -1 when the table has no such name. */
int cprofiles_category_index(const std::string &name);

/* cp_bucket() - the bucket of <site>: the sum over its bytes c (upper case,
 * signed) of 8111 + c*20 + (c>>4) + (c>>2) in unsigned 32-bit arithmetic,
 * modulo CPROFILES_BUCKETS. */
unsigned cp_bucket(const std::string &site);

/* CpScores - a site's scores; 0 where the service gave none. */
struct CpScores {
    int score[CPROFILES_SCORES];
};

/*
 * CpCache - the site cache: chained buckets keyed by site name without
 * regard to case, under a reader-writer lock of its own. Bounded: a record
 * from the service expires after <ttl> seconds, and at <ceiling> records the
 * oldest record of the bucket written to (else of the next bucket holding
 * one) makes room. Records from private hint files never expire. The first
 * record of a site stays: adding a site that is present changes nothing.
 */
class CpCache
{
  public:
    CpCache(size_t ceiling = CPROFILES_CACHE_CEILING, time_t ttl = CPROFILES_CACHE_TTL_SECS);
    ~CpCache();
    CpCache(const CpCache &) = delete;
    CpCache &operator=(const CpCache &) = delete;

    /* find() - the scores of <site> into <*scores>; false when it has no
     * live record at <now>. */
    bool find(const std::string &site, time_t now, CpScores *scores);
    /* add() - appends a record unless <site> has a live one; <is_hint>
     * records never expire. Counts it as added since the last save unless
     * <is_loaded>. Returns the number of records after it. */
    size_t add(const std::string &site, const CpScores &scores, time_t now, bool is_hint,
               bool is_loaded);
    /* purge() - removes the record of <site>; false when it had none. */
    bool purge(const std::string &site);
    /* dump() - every live record as the cache file holds it ("\n", the site,
     * a tab, 32 scores joined by ","), in bucket order; <*n_added> gets the
     * count of records added since the last save. */
    std::string dump(time_t now, size_t *n_added);
    /* saved() - <n_added> records (as dump() counted them) are on disk. */
    void saved(size_t n_added);
    size_t size();

  private:
    struct Record {
        std::string site;
        CpScores scores;
        time_t added;
        bool is_hint;
    };
    bool is_live(const Record &r, time_t now) const;
    void make_room_locked(unsigned bucket);

    pthread_rwlock_t lock;
    std::vector<std::list<Record>> buckets; /* lock */
    size_t count;                           /* lock */
    size_t n_added;                         /* lock: since the last save */
    unsigned cursor;                        /* lock: where the next eviction looks */
    const size_t ceiling;
    const time_t ttl;
};

extern CpCache cp_cache;

/* cp_service_fn - asks the category service about <name> (site and zone);
 * fills <*scores> (0 for categories not named) and returns 0, or -1 when
 * there is no answer. */
typedef int (*cp_service_fn)(const std::string &name, CpScores *scores);
/* cprofiles_service_set() - installs the routine that asks the service;
 * NULL restores the DNS one (cp_service_mx). */
void cprofiles_service_set(cp_service_fn fn);
/* cp_service_mx() - the MX query of <name> through the system resolver. */
int cp_service_mx(const std::string &name, CpScores *scores);

/* cp_cache_search() - the scores of <site>: the cached ones, or the
 * service's answer (cached), with no lock held while the service is asked.
 * False when the service has no answer (logged). */
bool cp_cache_search(const std::string &site, CpScores *scores);

/* cp_line_parse() - one line of a cache or hints file: the site (at most
 * CPROFILES_SITE_MAX characters), a tab and scores separated by ",".
 * Returns the number of values read (site included); scores not read are 0. */
int cp_line_parse(const char *line, std::string *site, CpScores *scores);

/* cprofile_filetocache_insert() - loads every "*.cprofiles" hints file of
 * <directory>, then its "cprofiles.cache", logging each. */
void cprofile_filetocache_insert(const std::string &directory);
/* cprofile_dnstofile_insert() - saves the cache to "cprofiles.cache" of
 * <directory> (through "cprofiles.cache.new") when records were added since
 * the last save. Returns 1 when a file was written. */
int cprofile_dnstofile_insert(const std::string &directory);
/* cprofiles_feed_read() - asks about every site of the feed file <path>,
 * then deletes it. Returns the number of sites read, -1 when it cannot be
 * opened. */
int cprofiles_feed_read(const std::string &path);

/* CPROFILES - one compiled rule. */
struct CPROFILES {
    explicit CPROFILES(const Item &item);

    bool enabled;
    std::string comment;
    bool log;
    StringList ldap_profiles;
    StringList profiles;
    StringList categories;
    std::string score_range;
    StringList add_profiles;
    StringList remove_profiles;
};

/*
 * CPROFILES_Section - "cProfiles". Global options: enabled (BOOL),
 * hints_directory (STRING). One subsection "cprofile" of rules: enabled,
 * comment, log, ldap_profiles, profiles, categories, score_range,
 * add_profiles, remove_profiles. The constructor registers the start-up
 * hook that starts the cache thread and the save at an orderly stop.
 */
class CPROFILES_Section : public Section
{
  public:
    CPROFILES_Section();
    void update() override;

    /* check_profiles() - applies the rules to <conn>'s profile list by its
     * category scores: pass 0 the rules without profile conditions, pass 1
     * the rules whose conditions hold. Decides under the read lock and logs
     * after releasing it. */
    void check_profiles(CONNECTION_T *conn, int pass);

    /* The options, each read under the read lock. */
    bool enabled_get();
    std::string hints_directory_get();

  private:
    std::list<CPROFILES> rules; /* in rule order; section lock */
};

/* cprofiles_first(), cprofiles_second() - 0 unless the section is enabled
 * and the request has a host and is not for the interface; then fill the
 * request's scores when they are not known yet (store_cprofiles(), asked
 * at most once per request) and run check_profiles() pass 0 (first) or 1
 * (second). Call with no section lock held. */
int cprofiles_first(CONNECTION_T *conn);
int cprofiles_second(CONNECTION_T *conn);

/* store_cprofiles() - copies the scores of the request's host into its
 * categories; 0 when the look-up failed. */
int store_cprofiles(CONNECTION_T *conn);

/* cprofiles_cachedump() - the cache thread: waits for the section to be
 * enabled, loads the hints directory and the feed file, then saves every
 * CPROFILES_SAVE_SECS seconds. */
void *cprofiles_cachedump(void *unused);

/* cprofiles_save() - the save of the cache thread, also run at an orderly
 * stop. */
void cprofiles_save();

/* cprofiles_page() - the interface page "cprofile": the form, and for each
 * domain submitted its scores (purged first when "refresh" is "yes"). */
void cprofiles_page(Filebuf *page, const CGIMap &form);

extern CPROFILES_Section *cprofiles_section;
