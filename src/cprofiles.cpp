/*
 * cprofiles.cpp - the "cProfiles" section: the category table, the site
 * cache, the category service over DNS, the rules that turn scores into
 * profiles, the cache thread with its load, feed and save, and the
 * interface page that shows a site's scores.
 *
 * DESIGN: the site cache has its own reader-writer lock; the service is
 * asked with no lock held, so two threads may both ask about a new site and
 * both try to add it (the first record stays). The cache is bounded by a
 * ceiling and by the age of service answers. The section's lock is held only
 * to read rules and options: rules decide under it and their log lines are
 * written after it is released; the cache file is written from a copy made
 * under the cache lock. Host names reach the log only as arguments.
 */
#include "cprofiles.h"

/* The resolver's headers name a type HEADER, as the proxy's request and
 * response record is named: theirs is renamed here, where it is not used. */
#define HEADER resolver_HEADER
#include <arpa/nameser.h>
#include <resolv.h>
#undef HEADER

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "shutdown.h"
#include "stages.h"
#include "threads.h"

// Indexes into the section's global fields by position; their order must match
// cprofiles_global_types, which the constructor checks by assertion.
enum {
    CPROFILES_OPTION_ENABLED = 0,
    CPROFILES_OPTION_HINTS,
};

// Indexes into each rule Item's fields by position, in the order of cprofiles_rule_types; the
// constructor asserts that the subsection's field types match that list.
enum {
    CPROFILES_RULE_ENABLED = 0,
    CPROFILES_RULE_COMMENT,
    CPROFILES_RULE_LOG,
    CPROFILES_RULE_LDAP_PROFILES,
    CPROFILES_RULE_PROFILES,
    CPROFILES_RULE_CATEGORIES,
    CPROFILES_RULE_SCORE_RANGE,
    CPROFILES_RULE_ADD,
    CPROFILES_RULE_REMOVE,
};

static const FieldType cprofiles_global_types[] = {FieldType::BOOL, FieldType::STRING};
static const FieldType cprofiles_rule_types[] = {
    FieldType::BOOL,        FieldType::STRING,      FieldType::BOOL,
    FieldType::STRING_LIST, FieldType::STRING_LIST, FieldType::STRING_LIST,
    FieldType::STRING,      FieldType::STRING_LIST, FieldType::STRING_LIST};

// The cache is written to the ".new" name first and then renamed over this one, so a reader never
// sees a half-written cache file.
static const char CPROFILES_CACHE_FILE[] = "cprofiles.cache";
static const char CPROFILES_CACHE_NEW[] = "cprofiles.cache.new";
// A file in the hints directory is loaded as hints only when its name ends with this suffix and is
// longer than it, so a file named just the suffix is skipped.
static const char CPROFILES_HINTS_SUFFIX[] = ".cprofiles";
// Size of the buffer res_nquery fills; a longer answer is cut to this many bytes before it is
// parsed.
static const int CPROFILES_ANSWER_MAX = 4096; /* bytes of a service answer read */
// The page prints the categories in row pairs of at most this many columns; for example, 20
// categories would give one pair of 16 columns and one of 4.
static const int CPROFILES_PAGE_HALF = 16;    /* categories in the first row pair of the page */

// A category's position here is its score slot: cp_service_mx stores the MX preference at this
// index, check_profiles reads conn->categories at it, and the page prints the display names in
// this order.
const CpCategory cprofiles_categories[CPROFILES_CATEGORIES] = {
    {"ads", "Ads"},
    {"adult", "Adult"},
    {"adult_education", "Adult Education"},
    {"arts", "Arts"},
    {"chat", "Chat"},
    {"drugs", "Drugs"},
    {"education", "Education"},
    {"fileshare", "Fileshare"},
    {"finance", "Finance"},
    {"gambling", "Gambling"},
    {"games", "Games"},
    {"government", "Government"},
    {"hacking", "Hacking"},
    {"hate", "Hate"},
    {"highrisk", "Highrisk"},
    {"housekeeping", "Housekeeping"},
    {"instantmessaging", "Instantmessaging"},
    {"jobs", "Jobs"},
    {"leisure", "Leisure"},
    {"mail", "Mail"},
    {"multimedia", "Multimedia"},
    {"news", "News"},
    {"porn", "Porn"},
    {"proxy", "Proxy"},
    {"searchengines", "Searchengines"},
    {"shopping", "Shopping"},
    {"social", "Social"},
    {"sports", "Sports"},
    {"systemutils", "Systemutils"},
    {"travel", "Travel"},
    {"business", "Business"},
};

#ifndef PELMORA_CATEGORY_ZONE
#define PELMORA_CATEGORY_ZONE "categories.invalid"
#endif
const char cprofiles_zone[] = PELMORA_CATEGORY_ZONE;

// cp_service is atomic so cprofiles_service_set can swap the lookup function while other threads
// are calling it.
CPROFILES_Section *cprofiles_section = nullptr;
CpCache cp_cache;
static std::atomic<cp_service_fn> cp_service{cp_service_mx};

static StageResult cprofiles_startup(void *unused_a, void *unused_b);
static int cprofiles_file_load(const std::string &path, bool is_hint);
static std::string cprofiles_errno_text(int err);

/*------------------------------------------------------------ the table ---*/
int
cprofiles_category_index(const std::string &name)
{
    // Exact, case-sensitive comparison; cp_service_mx lowercases the exchange name before calling.
    // Returns -1 for a name that is not in the table.
    for (int i = 0; i < CPROFILES_CATEGORIES; i++)
        if (name == cprofiles_categories[i].name)
            return i;
    return -1;
}

// Hashes on the upper-cased bytes, so names differing only in case share a bucket, as the
// strcasecmp lookups require. Bytes above 127 become negative through the signed char cast; the
// uint32_t sum wraps. Example: "A" gives c = 65 and adds 8111 + 1300 + 4 + 16 = 9431 before the
// modulo.
unsigned
cp_bucket(const std::string &site)
{
    uint32_t sum = 0;
    for (unsigned char byte : site) {
        const int c = static_cast<signed char>(toupper(byte));
        sum += static_cast<uint32_t>(8111 + c * 20 + (c >> 4) + (c >> 2));
    }
    return sum % CPROFILES_BUCKETS;
}

/*------------------------------------------------------------ the cache ---*/
CpCache::CpCache(size_t ceiling_, time_t ttl_)
    : buckets(CPROFILES_BUCKETS), count(0), n_added(0), cursor(0), ceiling(ceiling_), ttl(ttl_)
{
    pthread_rwlock_init(&lock, nullptr);
}

CpCache::~CpCache()
{
    pthread_rwlock_destroy(&lock);
}

bool
CpCache::is_live(const Record &r, time_t now) const
{
    // Hints never expire. Any other record stays live while it is younger than ttl: with ttl 3600
    // and added 1000, it is live at now 4599 and expired at 4600.
    return r.is_hint || now - r.added < ttl;
}

// Returns the first live record whose site matches without regard to case. Expired records are
// skipped here, not removed; add() erases them when the same site is added again.
bool
CpCache::find(const std::string &site, time_t now, CpScores *scores)
{
    bool is_found = false;
    pthread_rwlock_rdlock(&lock);
    for (const Record &r : buckets[cp_bucket(site)]) {
        if (strcasecmp(r.site.c_str(), site.c_str()) == 0 && is_live(r, now)) {
            *scores = r.scores;
            is_found = true;
            break;
        }
    }
    pthread_rwlock_unlock(&lock);
    return is_found;
}

// A live record for the same site is kept as it is and the new scores are dropped, so when two
// threads race on a new site the first one wins. Expired records of the site are erased on the
// way. When the cache is full one record is evicted first; if nothing could be evicted, the site
// is not stored. Only records not read from a file count toward n_added, which tells the saver
// whether anything is new. Returns the count after the call.
size_t
CpCache::add(const std::string &site, const CpScores &scores, time_t now, bool is_hint,
             bool is_loaded)
{
    const unsigned bucket = cp_bucket(site);
    pthread_rwlock_wrlock(&lock);
    std::list<Record> &chain = buckets[bucket];
    bool is_present = false;
    for (auto it = chain.begin(); it != chain.end();) {
        if (strcasecmp(it->site.c_str(), site.c_str()) != 0) {
            ++it;
        } else if (is_live(*it, now)) {
            is_present = true;
            break;
        } else {
            it = chain.erase(it);
            count--;
        }
    }
    if (!is_present) {
        if (count >= ceiling)
            make_room_locked(bucket);
        if (count < ceiling) {
            chain.push_back(Record{site, scores, now, is_hint});
            count++;
            if (!is_loaded)
                n_added++;
        }
    }
    size_t n = count;
    pthread_rwlock_unlock(&lock);
    return n;
}

/* Drops the oldest record of <bucket>, else of the next bucket that holds
 * one (the search resumes where the last one stopped). Hints stay unless
 * nothing else is left. */
void
CpCache::make_room_locked(unsigned bucket)
{
    // The first round evicts only records that are not hints; the second round, reached only when
    // no such record exists anywhere, may evict a hint.
    for (int round = 0; round < 2; round++) {
        const bool may_drop_hints = round == 1;
        // n == 0 tries the caller's own bucket; n from 1 to CPROFILES_BUCKETS walks on from the
        // cursor and wraps around, so the cursor's own bucket is reached last. The front of a
        // chain is its oldest record, because add() appends to the back.
        for (unsigned n = 0; n <= CPROFILES_BUCKETS; n++) {
            const unsigned b = n == 0 ? bucket : (cursor + n) % CPROFILES_BUCKETS;
            std::list<Record> &chain = buckets[b];
            for (auto it = chain.begin(); it != chain.end(); ++it) {
                if (it->is_hint && !may_drop_hints)
                    continue;
                // Returning right after the erase means the invalidated iterator is never
                // advanced. The cursor moves only when the victim came from another bucket.
                chain.erase(it);
                count--;
                if (n != 0)
                    cursor = b;
                return;
            }
        }
    }
}

// Removes every record of the site, live or expired, hint or not. The page uses this to force a
// fresh query to the service.
bool
CpCache::purge(const std::string &site)
{
    bool is_found = false;
    pthread_rwlock_wrlock(&lock);
    std::list<Record> &chain = buckets[cp_bucket(site)];
    for (auto it = chain.begin(); it != chain.end();) {
        if (strcasecmp(it->site.c_str(), site.c_str()) == 0) {
            it = chain.erase(it);
            count--;
            is_found = true;
        } else {
            ++it;
        }
    }
    pthread_rwlock_unlock(&lock);
    return is_found;
}

// Writes one line per live record as "site<TAB>s0,s1,...". Each line is preceded by a newline, so
// the text starts with an empty line, which cp_line_parse rejects on load. n_added is read under
// the same lock, so it matches the text returned.
std::string
CpCache::dump(time_t now, size_t *added)
{
    std::string text;
    pthread_rwlock_rdlock(&lock);
    for (const std::list<Record> &chain : buckets) {
        for (const Record &r : chain) {
            if (!is_live(r, now))
                continue;
            text += '\n';
            text += r.site;
            text += '\t';
            for (int i = 0; i < CPROFILES_SCORES; i++) {
                if (i > 0)
                    text += ',';
                text += std::to_string(r.scores.score[i]);
            }
        }
    }
    *added = n_added;
    pthread_rwlock_unlock(&lock);
    return text;
}

// Subtracts only the number that was saved, so records added between dump() and this call stay
// counted for the next save; the result never drops below zero.
void
CpCache::saved(size_t n)
{
    pthread_rwlock_wrlock(&lock);
    n_added = n_added > n ? n_added - n : 0;
    pthread_rwlock_unlock(&lock);
}

size_t
CpCache::size()
{
    pthread_rwlock_rdlock(&lock);
    size_t n = count;
    pthread_rwlock_unlock(&lock);
    return n;
}

/*---------------------------------------------------------- the service ---*/
void
cprofiles_service_set(cp_service_fn fn)
{
    // A null function restores the built-in MX lookup.
    cp_service.store(fn != nullptr ? fn : cp_service_mx);
}

// Asks for the MX records of <name>. Each answer's exchange name, lowercased, selects a category,
// and the record's 16-bit preference becomes that category's score. Other names and malformed
// records are skipped. Returns 0 even when no record matched, leaving all scores zero. Returns -1,
// with <scores> untouched, when the resolver cannot be set up, the query fails or the answer does
// not parse.
int
cp_service_mx(const std::string &name, CpScores *scores)
{
    unsigned char answer[CPROFILES_ANSWER_MAX];
    struct __res_state state;
    memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0)
        return -1;
    int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_mx, answer, sizeof answer);
    res_nclose(&state);
    if (len < 0)
        return -1;
    ns_msg msg;
    // res_nquery can report the full length of an answer longer than the buffer, so the length
    // passed to the parser is capped at the buffer size.
    if (ns_initparse(answer, std::min(len, CPROFILES_ANSWER_MAX), &msg) != 0)
        return -1;
    *scores = CpScores{};
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_mx ||
            ns_rr_rdlen(rr) < 3)
            continue;
        char exchange[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, exchange,
                               sizeof exchange) < 0)
            continue;
        std::string lowered = exchange;
        for (char &c : lowered)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        int index = cprofiles_category_index(lowered);
        if (index >= 0)
            scores->score[index] = ns_get16(ns_rr_rdata(rr));
    }
    return 0;
}

// The cache is tried first. On a miss the service is asked for "<site>.<zone>", and a successful
// answer is cached as a non-hint record with the current time. A failed query is not cached, so
// the next call asks again.
bool
cp_cache_search(const std::string &site, CpScores *scores)
{
    const time_t now = time(nullptr);
    if (cp_cache.find(site, now, scores))
        return true;
    /* No lock is held while the service is asked. */
    if (cp_service.load()(site + "." + cprofiles_zone, scores) != 0) {
        putlog(LOG_ERROR, "cProfiles: failed to lookup site: %s", site.c_str());
        return false;
    }
    size_t n = cp_cache.add(site, *scores, now, false, false);
    putlog(LOG_PROFILES | LOG_DEBUG, "cprofiles: cache[%zu]: Added :%s", n, site.c_str());
    return true;
}

/*------------------------------------------------------------ the files ---*/
int
cp_line_parse(const char *line, std::string *site, CpScores *scores)
{
    *scores = CpScores{};
    site->clear();
    const char *tab = strchr(line, '\t');
    const size_t site_len = tab != nullptr ? static_cast<size_t>(tab - line) : strlen(line);
    // Returns 0 for an empty site or one longer than CPROFILES_SITE_MAX. Otherwise returns 1 for
    // the site plus one for each score read: "a.org\t3,4" returns 3 with scores 3 and 4 and the
    // rest zero. A line with no tab returns 1 with all scores zero.
    if (site_len == 0 || site_len > CPROFILES_SITE_MAX)
        return 0;
    site->assign(line, site_len);
    int n_values = 1;
    if (tab == nullptr)
        return n_values;
    const char *p = tab + 1;
    for (int i = 0; i < CPROFILES_SCORES; i++) {
        char *end = nullptr;
        errno = 0;
        long value = strtol(p, &end, 10);
        // Reading stops at the first value that fails to parse or overflows a long, or at the
        // first value not followed by a comma. Values before that point are kept.
        if (end == p || errno != 0)
            break;
        scores->score[i] = static_cast<int>(value);
        n_values++;
        if (*end != ',')
            break;
        p = end + 1;
    }
    return n_values;
}

/* Loads one file into the cache; a hints line counts only with all its
 * scores. Returns the records read, -1 when the file cannot be opened. */
static int
cprofiles_file_load(const std::string &path, bool is_hint)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return -1;
    int n_records = 0;
    const time_t now = time(nullptr);
    // Sized for a site of the maximum length, followed by CPROFILES_SCORES values of up to 12
    // characters each plus separators.
    std::vector<char> line(CPROFILES_SITE_MAX + CPROFILES_SCORES * 12 + 16);
    while (fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
        line[strcspn(line.data(), "\r\n")] = '\0';
        std::string site;
        CpScores scores;
        int n = cp_line_parse(line.data(), &site, &scores);
        // A cache-file line needs only a valid site, but a hints line must carry a score for every
        // category.
        if (n == 0 || (is_hint && n < CPROFILES_SCORES + 1))
            continue;
        cp_cache.add(site, scores, now, is_hint, true);
        n_records++;
    }
    fclose(file);
    return n_records;
}

// Loads the hints files first and the cache file last. Because add() keeps the first live record
// of a site, a hint wins over a cache-file entry for the same site. The hints files are read in
// readdir's order. All of these records are added as loaded, so they do not make the next save
// write anything.
void
cprofile_filetocache_insert(const std::string &directory)
{
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        putlog(LOG_PROFILES, "cProfiles: hints directory: %s, does not exist", directory.c_str());
        return;
    }
    std::vector<std::string> hints;
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t suffix = strlen(CPROFILES_HINTS_SUFFIX);
        if (name.size() > suffix &&
            name.compare(name.size() - suffix, suffix, CPROFILES_HINTS_SUFFIX) == 0)
            hints.push_back(directory + "/" + name);
    }
    closedir(dir);
    for (const std::string &path : hints) {
        int n = cprofiles_file_load(path, true);
        if (n < 0) {
            // errno is copied right away, before the text lookup and the log call can change it;
            // it still holds fopen's error because cprofiles_file_load returns as soon as fopen
            // fails.
            int err = errno;
            putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s",
                   err, cprofiles_errno_text(err).c_str(), "cprofile_filetocache_insert",
                   path.c_str());
            continue;
        }
        putlog(LOG_PROFILES | LOG_DEBUG, "cProfiles: read from %s, records: %d", path.c_str(), n);
    }
    const std::string cache = directory + "/" + CPROFILES_CACHE_FILE;
    int n = cprofiles_file_load(cache, false);
    if (n < 0) {
        int err = errno;
        putlog(LOG_ERROR, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", err,
               cprofiles_errno_text(err).c_str(), "cprofile_filetocache_insert", cache.c_str());
        return;
    }
    putlog(LOG_PROFILES | LOG_DEBUG, "cProfiles: read from %s, records: %d", cache.c_str(), n);
}

// Returns 0 without touching the disk when nothing was added since the last save. Otherwise it
// creates the directory, writes and syncs the ".new" file, and renames it over the cache. Returns
// 1 only when the rename succeeds.
int
cprofile_dnstofile_insert(const std::string &directory)
{
    size_t n_added = 0;
    std::string text = cp_cache.dump(time(nullptr), &n_added);
    if (n_added == 0)
        return 0;
    /* The directory and its parents. */
    for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            putlog(LOG_ERROR, "cprofiles: failed to create the hints directory");
            return 0;
        }
        if (slash == std::string::npos)
            break;
    }
    const std::string cache = directory + "/" + CPROFILES_CACHE_FILE;
    const std::string fresh = directory + "/" + CPROFILES_CACHE_NEW;
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERROR, "cProfiles: failed to create %s", fresh.c_str());
        return 0;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. Any other error, or a zero-byte write, ends the loop
        // with the text incomplete.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so the file that replaces the cache already holds its
    // full contents on disk.
    const bool is_written = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!is_written) {
        putlog(LOG_ERROR, "cProfiles: failed to create %s", fresh.c_str());
        unlink(fresh.c_str());
        return 0;
    }
    // The records count as saved once the new file is complete and synced.
    cp_cache.saved(n_added);
    if (unlink(cache.c_str()) != 0 && errno != ENOENT)
        putlog(LOG_ERROR, "cProfiles: failed to delete %s", cache.c_str());
    if (rename(fresh.c_str(), cache.c_str()) != 0) {
        putlog(LOG_ERROR, "cProfiles: failed to move %s -> %s", fresh.c_str(), cache.c_str());
        return 0;
    }
    return 1;
}

// Reads every non-empty line as a site name and closes the file before any lookup. Each site then
// goes through cp_cache_search, so unknown sites are asked of the service and cached. The file is
// then deleted. Returns the number of names read, not the number found.
int
cprofiles_feed_read(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        int err = errno;
        putlog(LOG_PROFILES | LOG_DEBUG,
               "[system: open_2:%d:%s], in %s, failed to open cpfeed: %s", err,
               cprofiles_errno_text(err).c_str(), "cprofiles_cachedump", path.c_str());
        return -1;
    }
    std::vector<std::string> sites;
    char line[1024];
    while (fgets(line, sizeof line, file) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0')
            sites.push_back(line);
    }
    fclose(file);
    for (const std::string &site : sites) {
        CpScores scores;
        cp_cache_search(site, &scores);
    }
    /* With a category: a debug line without one is never written. */
    putlog(LOG_PROFILES | LOG_DEBUG, "cProfiles: read from cpfeed:%s, records: %zu",
           path.c_str(), sites.size());
    unlink(path.c_str());
    return static_cast<int>(sites.size());
}

// The return value is converted straight to std::string, so this uses the GNU strerror_r, which
// returns a pointer to the text; that pointer may or may not point into <buffer>. The text is
// copied before <buffer> goes out of scope.
static std::string
cprofiles_errno_text(int err)
{
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

/*------------------------------------------------------------ the rules ---*/
CPROFILES::CPROFILES(const Item &from)
    : enabled(from.fields[CPROFILES_RULE_ENABLED].number != 0),
      comment(from.fields[CPROFILES_RULE_COMMENT].text),
      log(from.fields[CPROFILES_RULE_LOG].number != 0),
      ldap_profiles(from.fields[CPROFILES_RULE_LDAP_PROFILES].list),
      profiles(from.fields[CPROFILES_RULE_PROFILES].list),
      categories(from.fields[CPROFILES_RULE_CATEGORIES].list),
      score_range(from.fields[CPROFILES_RULE_SCORE_RANGE].text),
      add_profiles(from.fields[CPROFILES_RULE_ADD].list),
      remove_profiles(from.fields[CPROFILES_RULE_REMOVE].list)
{
}

// The assertions tie the field layout to the enums above: the global options, exactly one rule
// subsection, and the field types of each rule. The startup hook starts the cache thread.
CPROFILES_Section::CPROFILES_Section() : Section("cProfiles", SECTION_LOCK_RW)
{
    PELM_ASSERT(section_fields_match(fields, cprofiles_global_types,
                                     sizeof cprofiles_global_types / sizeof *cprofiles_global_types));
    PELM_ASSERT(subsections.size() == 1);
    PELM_ASSERT(section_fields_match(subsections[0].fields, cprofiles_rule_types,
                                     sizeof cprofiles_rule_types / sizeof *cprofiles_rule_types));
    hooks.Add(cprofiles_startup, HOOK_STARTUP, "cprofiles_startup");
}

// The rules are rebuilt in Item order. check_profiles walks them in that order, so a later rule
// sees the profiles an earlier rule added or removed.
void
CPROFILES_Section::update()
{
    rules.clear();
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

bool
CPROFILES_Section::enabled_get()
{
    // The option is copied under the read lock, so the caller never holds the section lock.
    read_lock();
    bool is_enabled = fields[CPROFILES_OPTION_ENABLED].number != 0;
    unlock();
    return is_enabled;
}

std::string
CPROFILES_Section::hints_directory_get()
{
    read_lock();
    std::string directory = fields[CPROFILES_OPTION_HINTS].text;
    unlock();
    return directory;
}

// Pass 0 applies only rules that have no profile conditions; pass 1 applies only rules whose
// LDAP-group and profile conditions both hold for <conn>. For each listed category whose score
// lies in the rule's range, the rule's profiles are added (skipping empty names and names already
// present) and then removed (every copy).
void
CPROFILES_Section::check_profiles(CONNECTION_T *conn, int pass)
{
    const char *ip = conn->ip_or("-");
    const char *host =
        conn->request != nullptr && conn->request->host != nullptr ? conn->request->host : "";
    /* Lines written once the lock is released, with their levels. */
    std::vector<std::pair<int, std::string>> lines;
    read_lock();
    for (const CPROFILES &rule : rules) {
        if (!rule.enabled)
            continue;
        const bool has_conditions = !rule.ldap_profiles.empty() || !rule.profiles.empty();
        // A disabled rule is skipped before this test, and the conditional picks the pass's own
        // test: in pass 0, any rule with conditions is skipped; in pass 1, a rule is skipped when
        // either condition fails.
        if (pass == 0 ? has_conditions
                      : !profile_find(conn->ldap_groups, rule.ldap_profiles) ||
                            !profile_find(conn->profiles, rule.profiles))
            continue;
        if (rule.categories.empty() || rule.score_range.empty()) {
            if (rule.log)
                lines.emplace_back(LOG_ERROR, std::string("cprofiles: [IP:") + ip +
                                                  "] malformed entry: " +
                                                  (rule.categories.empty() ? "category"
                                                                           : "score range") +
                                                  " not specified.");
            continue;
        }
        // The last dash splits the range. "10-20" gives low 10 and high 20; "-5-10" gives low -5
        // and high 10; "7", with no dash, gives 7 to 7. atoi reads text that is not a number as 0.
        const size_t dash = rule.score_range.rfind('-');
        const int low = atoi(dash != std::string::npos
                                 ? rule.score_range.substr(0, dash).c_str()
                                 : rule.score_range.c_str());
        const int high = dash != std::string::npos ? atoi(rule.score_range.c_str() + dash + 1) : low;
        for (const std::string &name : rule.categories) {
            const int index = cprofiles_category_index(name);
            if (index < 0) {
                if (rule.log)
                    lines.emplace_back(LOG_ERROR, std::string("cprofiles: [IP:") + ip +
                                                      "] malformed specification of category");
                continue;
            }
            // Scores come from the connection and are filled by store_cprofiles; a score outside
            // [low, high] leaves this category without effect.
            const int score = conn->categories[index];
            if (score < low || score > high)
                continue;
            for (const std::string &add : rule.add_profiles) {
                if (add.empty() || conn->profiles.has(add))
                    continue;
                conn->profiles.push_back(add);
                if (rule.log)
                    lines.emplace_back(LOG_PROFILES,
                                       std::string("cProfiles: host:") + host + " Added: " + add);
            }
            for (const std::string &remove : rule.remove_profiles) {
                for (auto it = conn->profiles.begin(); it != conn->profiles.end();)
                    it = *it == remove ? conn->profiles.erase(it) : it + 1;
                // A removal is logged for each listed name whenever the rule logs, whether or not
                // the profile was present.
                if (rule.log)
                    lines.emplace_back(LOG_PROFILES, std::string("cProfiles: host:") + host +
                                                         " Removed: " + remove);
            }
        }
    }
    // The lines are written only after the lock is released, and through "%s", so the host and IP
    // text are never read as a format.
    unlock();
    for (const auto &line : lines)
        putlog(line.first, "%s", line.second.c_str());
}

/*------------------------------------------------------- the pipeline ---*/
int
store_cprofiles(CONNECTION_T *conn)
{
    // On a failed lookup the connection's categories are left as they were. Only the slots present
    // in both the scores and the connection are copied.
    CpScores scores;
    if (!cp_cache_search(conn->request->host, &scores))
        return 0;
    for (int i = 0; i < CPROFILES_SCORES && i < CONNECTION_CATEGORIES; i++)
        conn->categories[i] = scores.score[i];
    return 1;
}

/* The common part of both passes. Called by name, not through the stage
 * runner (and on a tunnel's server name in place of the request): the
 * interface's requests are kept out here. */
static int
cprofiles_pass(CONNECTION_T *conn, int pass)
{
    // Returns early, doing nothing, for a missing section, request or host, for the interface's
    // own requests, and when the section is disabled. Otherwise it returns 0 as well.
    if (cprofiles_section == nullptr || conn == nullptr || conn->request == nullptr ||
        conn->request->host == nullptr || conn->request->host[0] == '\0' ||
        connection_is_interface_request(conn) || !cprofiles_section->enabled_get())
        return 0;
    /* A site the service does not know is asked once per request. */
    if (conn->categories[0] == -1 && (conn->flags & CONN_FL_CATEGORIES_ASKED) == 0) {
        conn->flags |= CONN_FL_CATEGORIES_ASKED;
        store_cprofiles(conn);
    }
    cprofiles_section->check_profiles(conn, pass);
    return 0;
}

int
cprofiles_first(CONNECTION_T *conn)
{
    return cprofiles_pass(conn, 0);
}

int
cprofiles_second(CONNECTION_T *conn)
{
    return cprofiles_pass(conn, 1);
}

/*------------------------------------------------------ the cache thread ---*/
void
cprofiles_save()
{
    // Does nothing before the section exists or when no hints directory is set. The directory is
    // read again on each call, so a changed option applies to the next save.
    if (cprofiles_section == nullptr)
        return;
    const std::string directory = cprofiles_section->hints_directory_get();
    if (!directory.empty())
        cprofile_dnstofile_insert(directory);
}

void *
cprofiles_cachedump(void *unused)
{
    (void)unused;
    // Polls until the section is enabled. The files and the feed are then loaded once, and from
    // then on the cache is saved every CPROFILES_SAVE_SECS while the section stays enabled.
    while (!cprofiles_section->enabled_get())
        sleep(CPROFILES_ENABLE_POLL_SECS);
    const std::string directory = cprofiles_section->hints_directory_get();
    if (!directory.empty())
        cprofile_filetocache_insert(directory);
    if (settings.paths.cprofiles_feed[0] != '\0')
        cprofiles_feed_read(settings.paths.cprofiles_feed);
    for (;;) {
        sleep(CPROFILES_SAVE_SECS);
        if (cprofiles_section->enabled_get())
            cprofiles_save();
    }
    return nullptr;
}

static StageResult
cprofiles_startup(void *unused_a, void *unused_b)
{
    (void)unused_a;
    (void)unused_b;
    // A failed thread start is logged and startup continues. The save is registered for shutdown
    // either way, so new records are still written when the proxy stops.
    if (thread_create_internal(cprofiles_cachedump, nullptr) < 0)
        putlog(LOG_ERROR, "unable to start the category cache thread");
    shutdown_register(cprofiles_save);
    return StageResult::OK;
}

/*------------------------------------------------------------- the page ---*/
void
cprofiles_page(Filebuf *page, const CGIMap &form)
{
    // Refresh is on unless the form says "no". With refresh on, each domain is purged from the
    // cache so that the service is asked again.
    const bool is_refresh = form["refresh"] != "no";
    page->Addf("<form method=\"POST\" action=\"cprofile\">\n"
               "<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td>Test cProfiles</td></tr>\n"
               "<tr><td>Enter the comma separated list of domains to identify cProfile</td></tr>\n"
               "<tr><td><input type=\"text\" name=\"domain\" size=\"60\" value=\"%s\"></td></tr>\n"
               "<tr><td>Refresh: <input type=\"radio\" name=\"refresh\" value=\"yes\"%s>yes "
               "<input type=\"radio\" name=\"refresh\" value=\"no\"%s>no "
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n",
               interface_escape(form["domain"]).c_str(), is_refresh ? " checked" : "",
               is_refresh ? "" : " checked");
    StringList domains;
    domains.parse(form["domain"], ',');
    for (const std::string &domain : domains) {
        if (domain.empty())
            continue;
        if (is_refresh)
            cp_cache.purge(domain);
        // Scores start at zero, so a domain whose lookup fails is shown with all zero scores.
        CpScores scores = {};
        cp_cache_search(domain, &scores);
        page->Addf("<table class=\"list\" align=\"center\">\n"
                   "<tr class=\"listhead\"><td colspan=\"%d\">%s</td></tr>\n",
                   CPROFILES_PAGE_HALF + 1, interface_escape(domain).c_str());
        for (int from = 0; from < CPROFILES_CATEGORIES; from += CPROFILES_PAGE_HALF) {
            const int to = std::min(from + CPROFILES_PAGE_HALF, CPROFILES_CATEGORIES);
            page->Addf("<tr class=\"listodd\"><td>Category</td>");
            for (int i = from; i < to; i++)
                page->Addf("<td>%s</td>", cprofiles_categories[i].display);
            page->Addf("</tr>\n<tr class=\"listeven\"><td>Score</td>");
            for (int i = from; i < to; i++)
                page->Addf("<td>%d</td>", scores.score[i]);
            page->Addf("</tr>\n");
        }
        page->Addf("</table>\n");
    }
}
