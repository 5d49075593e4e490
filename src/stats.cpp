/*
 * stats.cpp - statistics groups and counters, the process-wide and per-rule
 * sets, the counting of each request, and the "/stats" and "/userstats"
 * pages.
 *
 * DESIGN: a set's group list is fixed once the set is shared. Counters of
 * fixed groups (requests, network, caches, pool) never go away, so the
 * request path changes them through pointers found once (Resolve()) with
 * relaxed atomic additions and no lock. The open-ended groups (hosts,
 * content types, users, addresses) add and prune counters, so every change
 * there holds that one group's mutex for a hash lookup and an addition; no
 * other lock is ever taken with it, and no two groups are locked together.
 * Each request adds about a dozen atomic additions and at most five such
 * short critical sections (hosts and content types of both sets, users or
 * addresses of the process-wide one).
 */
#include "stats.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "compat.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"
#include "registry.h"
#include "socket.h"

/* Level of the memory-figure failures: errors. */
static const int STATS_LOG_LEVEL = 0x2000000;

/*
 * StatCounter - one named figure: a value with the time of its last change,
 * or a function that produces it when shown. Value and time are atomic, so
 * a counter of a fixed group can be changed without its group's lock.
 */
class StatCounter
{
  public:
    // A counter starts at 0. add_locked() then stamps changed_time with its creation time, so a
    // counter never changed since is still ordered by age when a group prunes.
    StatCounter(const std::string &name_in, int kind_in) : name(name_in), kind(kind_in) {}

    // A counter with a function works out its figure on each call and never stores it in value. So
    // Increment and Tally leave such a counter's shown figure unchanged.
    uint64_t number() const
    {
        return number_fn != nullptr ? number_fn() : value.load(std::memory_order_relaxed);
    }
    std::string shown() const;

    const std::string name;
    // The kind only picks how the figure is rendered: STAT_KIND_TEXT goes through text_fn,
    // STAT_KIND_SIZE through filesize(), any other kind through "%zu".
    const int kind; /* STAT_KIND_* */
    std::atomic<uint64_t> value{0};
    // Read by prune_locked() under STAT_PRUNE_OLDEST, and rewritten on every increment or
    // decrement.
    std::atomic<time_t> changed_time{0};
    stat_number_fn number_fn = nullptr; /* kinds 1 and 2 with a function */
    stat_text_fn text_fn = nullptr;     /* kind 4 */
};

/*
 * StatGroup - counters in creation order and the total of every increment
 * made in the group. <lock> guards the list, its index and the limit; a
 * counter of a group without a limit is never removed.
 */
class StatGroup
{
  public:
    // Groups are only made through Stats::AddGroup(), which skips a name already present, so names
    // within one set are unique.
    StatGroup(const std::string &name_in, int mode_in) : name(name_in), mode(mode_in) {}

    /* find_locked() - the counter named <counter>, or NULL. */
    StatCounter *find_locked(const std::string &counter) const
    {
        auto it = index.find(counter);
        return it != index.end() ? it->second : nullptr;
    }
    // The _locked methods expect the caller to hold <lock>. change() does not need it for counters
    // reached through Stats::Resolve(), because those sit only in groups with no limit.
    StatCounter *add_locked(const std::string &counter, int kind, time_t now);
    void prune_locked();
    uint64_t change(StatCounter *counter, uint64_t amount, bool is_increment, time_t now);

    const std::string name;
    const int mode; /* STAT_MODE_* */
    // Rises by every increment and falls by what a decrement really took, never below 0. It is the
    // denominator of the percent shown in STAT_MODE_PERCENT groups.
    std::atomic<uint64_t> total{0};
    std::atomic<time_t> changed_time{0};

    mutable std::mutex lock;
    // With limit L the group keeps at most L - 1 counters: prune_locked() removes one before the
    // add that would reach L.
    size_t limit = 0;                                     /* counters allowed + 1; 0: no limit */
    int policy = STAT_PRUNE_OLDEST;                       /* STAT_PRUNE_* */
    // Each counter lives in its own allocation, so the pointers in <index> and in a set's quick
    // table stay valid while the vector grows. Only prune_locked() destroys one.
    std::vector<std::unique_ptr<StatCounter>> counters;   /* creation order */
    std::unordered_map<std::string, StatCounter *> index; /* name -> counter */
};

/* Where each StatQuick counter lives. */
static const struct {
    const char *group;
    const char *counter;
} STAT_QUICK_NAMES[STATQ_N] = {
    {"requests", "HTTP requests"},
    {"requests", "FTP requests"},
    {"requests", "CONNECT requests"},
    {"cache", "hit"},
    {"cache", "miss"},
    {"cache refresh", "hit"},
    {"cache refresh", "miss"},
    {"network", "successful connections"},
    {"network", "failed connections"},
    {"network", "DNS failures"},
    {"network", "bytes in"},
    {"network", "bytes out"},
    {"DNS cache", "hit"},
    {"DNS cache", "miss"},
    {"connection pool", "hit"},
    {"connection pool", "miss"},
};

Stats *globalstats = nullptr;

static Stats *stats_rule_of(const CONNECTION_T *conn);
static void stats_both(CONNECTION_T *conn, StatQuick which);
static void stats_tally_both(CONNECTION_T *conn, const char *group, const char *name);
static void stats_socket_closed(uint64_t bytes_in, uint64_t bytes_out);
static void stats_dns_event(int event);
static std::string stats_cpu_text(const struct timeval &tv);
static std::string stats_user_time();
static std::string stats_system_time();
static uint64_t stats_minor_faults();
static uint64_t stats_major_faults();
static uint64_t stats_memory_size();
static uint64_t stats_memory_resident();
static uint64_t stats_memory_shared();
static void stats_html(Filebuf *page, const std::string &text);
static std::string stats_number_text(int kind, uint64_t value);

/*---------------------------------------------------------- counters ---*/
std::string
StatCounter::shown() const
{
    if (kind == STAT_KIND_TEXT)
        return text_fn != nullptr ? text_fn() : std::string();
    return stats_number_text(kind, number());
}

/*------------------------------------------------------------ groups ---*/
StatCounter *
StatGroup::add_locked(const std::string &counter, int kind, time_t now)
{
    // An existing counter is returned as it is, keeping its first kind and functions. Repeated
    // Tally calls on one name therefore add to a single row.
    StatCounter *found = find_locked(counter);
    if (found != nullptr)
        return found;
    // Pruning comes before the push so the new counter can never be its own victim. Example with
    // limit 101: at 100 counters, 100 + 1 < 101 fails, one counter goes, the push brings the group
    // back to 100.
    prune_locked();
    counters.push_back(std::make_unique<StatCounter>(counter, kind));
    StatCounter *added = counters.back().get();
    added->changed_time.store(now, std::memory_order_relaxed);
    index.emplace(counter, added);
    return added;
}

/* A limited group about to grow gives up one counter when it holds
 * limit - 1 or more: the first of those changed longest ago, or the first
 * of those with the smallest value. */
void
StatGroup::prune_locked()
{
    // A group with no limit or no counters never prunes. Otherwise the test trips once size + 1
    // reaches limit.
    if (limit == 0 || counters.size() + 1 < limit || counters.empty())
        return;
    auto victim = counters.begin();
    for (auto it = counters.begin() + 1; it != counters.end(); ++it) {
        // The comparison is strict, so among equal values or times the counter made first is
        // removed.
        bool is_better = policy == STAT_PRUNE_SMALLEST
                             ? (*it)->value.load(std::memory_order_relaxed) <
                                   (*victim)->value.load(std::memory_order_relaxed)
                             : (*it)->changed_time.load(std::memory_order_relaxed) <
                                   (*victim)->changed_time.load(std::memory_order_relaxed);
        if (is_better)
            victim = it;
    }
    // The index entry is erased while the victim still exists, because the key passed is the
    // victim's own name. Erasing the vector element first would destroy that string before it is
    // used.
    index.erase((*victim)->name);
    counters.erase(victim);
}

/* Adds or (stopping at 0) subtracts <amount> on <counter> and the total. */
uint64_t
StatGroup::change(StatCounter *counter, uint64_t amount, bool is_increment, time_t now)
{
    uint64_t result;
    if (is_increment) {
        result = counter->value.fetch_add(amount, std::memory_order_relaxed) + amount;
        total.fetch_add(amount, std::memory_order_relaxed);
    } else {
        // compare_exchange_weak reloads <seen> on failure, so <taken> is recomputed against the
        // current value each pass. Subtracting 5 from 3 takes 3 and leaves 0.
        uint64_t seen = counter->value.load(std::memory_order_relaxed);
        uint64_t taken;
        do {
            taken = std::min(seen, amount);
        } while (
            !counter->value.compare_exchange_weak(seen, seen - taken, std::memory_order_relaxed));
        result = seen - taken;
        // The total loses exactly what the counter lost, not <amount>, so the total stays the sum
        // of the group's stored values when only change() touches them.
        uint64_t seen_total = total.load(std::memory_order_relaxed);
        while (!total.compare_exchange_weak(seen_total, seen_total - std::min(seen_total, taken),
                                            std::memory_order_relaxed)) {
        }
    }
    // Both times move on a decrement too, so under STAT_PRUNE_OLDEST a counter just decremented
    // counts as recent.
    counter->changed_time.store(now, std::memory_order_relaxed);
    changed_time.store(now, std::memory_order_relaxed);
    return result;
}

/*-------------------------------------------------------------- sets ---*/
Stats::Stats() = default;

Stats::~Stats() = default;

void
Stats::AddGroup(const std::string &group, int mode)
{
    // A second AddGroup with the same name keeps the first group and its mode.
    if (group_find(group) == nullptr)
        groups.push_back(std::make_unique<StatGroup>(group, mode));
}

// Stats::Resolve() reads the limit to decide which counters may be changed without the lock. A
// limit must therefore be set before Resolve() runs, as both init functions do.
void
Stats::Limit(const std::string &group, size_t limit, int policy)
{
    StatGroup *found = group_find(group);
    if (found == nullptr)
        return;
    std::lock_guard<std::mutex> hold(found->lock);
    found->limit = limit;
    found->policy = policy;
}

void
Stats::AddCounter(const std::string &group, const std::string &counter, int kind)
{
    counter_add(group, counter, kind, nullptr, nullptr);
}

void
Stats::AddCounter(const std::string &group, const std::string &counter, int kind, stat_number_fn fn)
{
    counter_add(group, counter, kind, fn, nullptr);
}

// A text counter always gets STAT_KIND_TEXT, so shown() goes to its function and never to a
// number.
void
Stats::AddCounter(const std::string &group, const std::string &counter, stat_text_fn fn)
{
    counter_add(group, counter, STAT_KIND_TEXT, nullptr, fn);
}

// Increment and Decrement change only counters that already exist. An unknown group or counter
// returns 0 and creates nothing, unlike Tally.
uint64_t
Stats::Increment(const std::string &group, const std::string &counter, uint64_t amount, time_t now)
{
    return counter_change(group, counter, amount, true, now);
}

uint64_t
Stats::Decrement(const std::string &group, const std::string &counter, uint64_t amount, time_t now)
{
    return counter_change(group, counter, amount, false, now);
}

// Tally is the path for open-ended groups: the first sighting of a name creates its counter,
// possibly pruning another. Example: the first Tally of "example.org" in "hosts" creates it, adds
// 1 and returns 1. An empty name is ignored and returns 0.
uint64_t
Stats::Tally(const std::string &group, const std::string &counter, uint64_t amount, time_t now)
{
    StatGroup *found = group_find(group);
    if (found == nullptr || counter.empty())
        return 0;
    std::lock_guard<std::mutex> hold(found->lock);
    StatCounter *target = found->add_locked(counter, STAT_KIND_NUMBER, now);
    return found->change(target, amount, true, now);
}

// No lookup and no lock. A counter Resolve() did not bind is skipped quietly, for instance network
// or DNS counters in a per-rule set, which has no such groups.
void
Stats::Quick(StatQuick which, uint64_t amount, time_t now)
{
    const QuickRef &ref = quick[which];
    if (ref.counter != nullptr)
        ref.group->change(ref.counter, amount, true, now);
}

void
Stats::Resolve()
{
    // Each entry is cleared first, so calling Resolve() again leaves no pointer from an earlier
    // binding.
    for (int i = 0; i < STATQ_N; i++) {
        quick[i] = QuickRef{nullptr, nullptr};
        StatGroup *group = group_find(STAT_QUICK_NAMES[i].group);
        if (group == nullptr)
            continue;
        std::lock_guard<std::mutex> hold(group->lock);
        /* Only a group that never prunes may be changed without its lock. */
        StatCounter *counter = group->find_locked(STAT_QUICK_NAMES[i].counter);
        // A counter that does not exist yet when Resolve() runs stays unbound even if it is added
        // later.
        if (group->limit == 0 && counter != nullptr)
            quick[i] = QuickRef{group, counter};
    }
}

// Returns the computed figure for a counter with a number function, 0 for an unknown group or
// counter.
uint64_t
Stats::Value(const std::string &group, const std::string &counter) const
{
    StatGroup *found = group_find(group);
    if (found == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(found->lock);
    StatCounter *target = found->find_locked(counter);
    return target != nullptr ? target->number() : 0;
}

uint64_t
Stats::Total(const std::string &group) const
{
    StatGroup *found = group_find(group);
    // An atomic read of the total, without the group's lock.
    return found != nullptr ? found->total.load(std::memory_order_relaxed) : 0;
}

std::vector<std::string>
Stats::Names(const std::string &group) const
{
    std::vector<std::string> names;
    StatGroup *found = group_find(group);
    if (found == nullptr)
        return names;
    std::lock_guard<std::mutex> hold(found->lock);
    for (const std::unique_ptr<StatCounter> &counter : found->counters)
        names.push_back(counter->name);
    return names;
}

std::vector<std::pair<std::string, uint64_t>>
Stats::Counters(const std::string &group) const
{
    std::vector<std::pair<std::string, uint64_t>> counters;
    StatGroup *found = group_find(group);
    if (found == nullptr)
        return counters;
    std::lock_guard<std::mutex> hold(found->lock);
    // Only stored counters are listed. Counters with a number or text function are left out, since
    // their value field is never set.
    for (const std::unique_ptr<StatCounter> &counter : found->counters)
        if (counter->number_fn == nullptr && counter->text_fn == nullptr)
            counters.emplace_back(counter->name, counter->value.load(std::memory_order_relaxed));
    return counters;
}

// Draws one two-column HTML table per group in set order. Rows alternate between listeven and
// listodd, starting with listeven in each table.
void
Stats::Display(Filebuf *page) const
{
    for (const std::unique_ptr<StatGroup> &group : groups) {
        /* Copy the rows under the lock; function counters are read after
         * it is released (they read files and take other locks). */
        struct Row {
            std::string name;
            int kind;
            const StatCounter *counter; /* with a function; else NULL */
            uint64_t value;
        };
        std::vector<Row> rows;
        uint64_t total;
        {
            // The lock covers only the copy. Values written after it is released by a lock-free
            // Quick() may show on the next display and not this one.
            std::lock_guard<std::mutex> hold(group->lock);
            total = group->total.load(std::memory_order_relaxed);
            for (const std::unique_ptr<StatCounter> &counter : group->counters)
                rows.push_back(Row{counter->name, counter->kind,
                                   counter->number_fn != nullptr || counter->text_fn != nullptr
                                       ? counter.get()
                                       : nullptr,
                                   counter->value.load(std::memory_order_relaxed)});
        }

        page->Addf("<table class=\"smalldialog\">\n<tr class=\"listhead\"><td colspan=\"2\">");
        stats_html(page, group->name);
        page->Addf("</td></tr>\n");
        bool is_even = true;
        for (const Row &row : rows) {
            page->Addf("<tr class=\"%s\"><td>", is_even ? "listeven" : "listodd");
            is_even = !is_even;
            stats_html(page, row.name);
            page->Addf("</td><td>");
            if (group->mode == STAT_MODE_PERCENT) {
                uint64_t value = row.counter != nullptr ? row.counter->number() : row.value;
                // The share is truncated integer division. Example: hit 3 and miss 1 give total 4,
                // shown as "3 (75%)" and "1 (25%)"; a total of 0 shows 0% on every row.
                int share = total > 0 ? static_cast<int>(value * 100 / total) : 0;
                page->Addf("%zu (%d%%)", static_cast<size_t>(value), share);
            } else if (row.counter != nullptr) {
                stats_html(page, row.counter->shown());
            } else {
                stats_html(page, stats_number_text(row.kind, row.value));
            }
            page->Addf("</td></tr>\n");
        }
        page->Addf("</table>\n");
    }
}

// Setup uses the wall clock, not a request time. A counter already present keeps its kind and
// functions, and in a limited group the add may prune another counter.
void
Stats::counter_add(const std::string &group, const std::string &counter, int kind,
                   stat_number_fn number_fn, stat_text_fn text_fn)
{
    StatGroup *found = group_find(group);
    if (found == nullptr)
        return;
    std::lock_guard<std::mutex> hold(found->lock);
    if (found->find_locked(counter) != nullptr)
        return;
    StatCounter *added = found->add_locked(counter, kind, time(nullptr));
    added->number_fn = number_fn;
    added->text_fn = text_fn;
}

uint64_t
Stats::counter_change(const std::string &group, const std::string &counter, uint64_t amount,
                      bool is_increment, time_t now)
{
    StatGroup *found = group_find(group);
    if (found == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(found->lock);
    StatCounter *target = found->find_locked(counter);
    return target != nullptr ? found->change(target, amount, is_increment, now) : 0;
}

// A linear scan without a lock. It relies on the group list no longer changing once the set is
// shared, so AddGroup belongs only to the set's construction.
StatGroup *
Stats::group_find(const std::string &group) const
{
    for (const std::unique_ptr<StatGroup> &found : groups)
        if (found->name == group)
            return found.get();
    return nullptr;
}

/*------------------------------------------------------ the two sets ---*/
void
globalstats_init()
{
    // The full set, with groups, counters, limits and quick bindings, is built before it becomes
    // visible through <globalstats>.
    Stats *stats = new Stats();
    stats->AddGroup("system", STAT_MODE_PLAIN);
    stats->AddCounter("system", "user time", stats_user_time);
    stats->AddCounter("system", "system time", stats_system_time);
    stats->AddCounter("system", "memory resident", STAT_KIND_SIZE, stats_memory_resident);
    stats->AddCounter("system", "memory size", STAT_KIND_SIZE, stats_memory_size);
    stats->AddCounter("system", "memory shared", STAT_KIND_SIZE, stats_memory_shared);
    stats->AddCounter("system", "minor pagefaults", STAT_KIND_NUMBER, stats_minor_faults);
    stats->AddCounter("system", "major pagefaults", STAT_KIND_NUMBER, stats_major_faults);

    stats->AddGroup("requests", STAT_MODE_PLAIN);
    stats->AddCounter("requests", "HTTP requests", STAT_KIND_NUMBER);
    stats->AddCounter("requests", "FTP requests", STAT_KIND_NUMBER);
    stats->AddCounter("requests", "CONNECT requests", STAT_KIND_NUMBER);

    stats->AddGroup("network", STAT_MODE_PLAIN);
    stats->AddCounter("network", "successful connections", STAT_KIND_NUMBER);
    stats->AddCounter("network", "failed connections", STAT_KIND_NUMBER);
    stats->AddCounter("network", "DNS failures", STAT_KIND_NUMBER);
    stats->AddCounter("network", "bytes in", STAT_KIND_SIZE);
    stats->AddCounter("network", "bytes out", STAT_KIND_SIZE);

    // These four groups show each of hit and miss as a share of the two together.
    for (const char *group : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        stats->AddGroup(group, STAT_MODE_PERCENT);
        stats->AddCounter(group, "hit", STAT_KIND_NUMBER);
        stats->AddCounter(group, "miss", STAT_KIND_NUMBER);
    }
    // These groups start empty and are filled by Tally. Each keeps at most STAT_LIMIT - 1 names,
    // dropping the one changed longest ago.
    for (const char *group : {"hosts", "mimes", "users", "ip addresses"}) {
        stats->AddGroup(group, STAT_MODE_PERCENT);
        stats->Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
    // Resolve() runs last so it sees every counter and every limit set above.
    stats->Resolve();

    // The new set is published before the old one is released, so <globalstats> keeps pointing at
    // a set throughout.
    Stats *old = globalstats;
    globalstats = stats;
    atom_release(old);

    // Socket byte totals and DNS cache events reach this set through these hooks rather than
    // through direct calls from those modules.
    socket_close_hook_set(stats_socket_closed);
    dns_count_hook_set(stats_dns_event);
}

Stats *
userstats_init()
{
    // A per-rule set has no system, network, DNS, pool, user or address groups. Quick() and
    // stats_global-style counting for those are skipped on it, and the caller receives the new
    // set.
    Stats *stats = new Stats();
    stats->AddGroup("requests", STAT_MODE_PLAIN);
    stats->AddCounter("requests", "HTTP requests", STAT_KIND_NUMBER);
    stats->AddCounter("requests", "FTP requests", STAT_KIND_NUMBER);
    stats->AddCounter("requests", "CONNECT requests", STAT_KIND_NUMBER);
    for (const char *group : {"cache", "cache refresh"}) {
        stats->AddGroup(group, STAT_MODE_PERCENT);
        stats->AddCounter(group, "hit", STAT_KIND_NUMBER);
        stats->AddCounter(group, "miss", STAT_KIND_NUMBER);
    }
    for (const char *group : {"hosts", "mimes"}) {
        stats->AddGroup(group, STAT_MODE_PERCENT);
        stats->Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
    stats->Resolve();
    return stats;
}

void
stats_rule_take(CONNECTION_T *conn, Stats *rule_stats)
{
    // Taking the same set again changes nothing. Otherwise New() on the incoming set comes before
    // the release of the old one.
    if (conn->rule_stats == rule_stats)
        return;
    if (rule_stats != nullptr)
        rule_stats->New();
    atom_release(conn->rule_stats);
    conn->rule_stats = rule_stats;
}

/*---------------------------------------------------------- counting ---*/
void
statincr_httprequests(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_HTTP);
}

void
statincr_ftprequests(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_FTP);
}

void
statincr_connectrequests(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_CONNECT);
}

void
statincr_cachehit(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_CACHE_HIT);
}

void
statdecr_cachehit(CONNECTION_T *conn)
{
    // Quick() can only add, so taking a hit back goes through Decrement, by name and under the
    // group lock, stopping at 0.
    if (globalstats != nullptr)
        globalstats->Decrement("cache", "hit");
    if (Stats *rule = stats_rule_of(conn))
        rule->Decrement("cache", "hit");
}

void
statincr_cachemiss(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_CACHE_MISS);
}

void
statincr_cacherefreshhit(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_REFRESH_HIT);
}

void
statincr_cacherefreshmiss(CONNECTION_T *conn)
{
    stats_both(conn, STATQ_REFRESH_MISS);
}

void
statincr_hosts(CONNECTION_T *conn)
{
    // The host is tallied in both the process-wide and the rule's set. A connection without a
    // request, or an empty host, counts nothing.
    if (conn != nullptr && conn->request != nullptr)
        stats_tally_both(conn, "hosts", conn->request->host);
}

void
statincr_mimes(CONNECTION_T *conn)
{
    if (conn != nullptr && conn->response != nullptr)
        stats_tally_both(conn, "mimes", conn->response->content_type);
}

void
statincr_ipaddresses(CONNECTION_T *conn)
{
    // Addresses and user names are tallied only in the process-wide set; a per-rule set has no
    // such groups.
    if (globalstats != nullptr && conn != nullptr && !conn->ip.empty())
        globalstats->Tally("ip addresses", conn->ip);
}

void
statincr_users(CONNECTION_T *conn)
{
    if (globalstats != nullptr && conn != nullptr && !conn->username.empty())
        globalstats->Tally("users", conn->username);
}

void
stats_global(StatQuick which, uint64_t amount)
{
    // Before globalstats_init() has run, the figure is dropped.
    if (globalstats != nullptr)
        globalstats->Quick(which, amount);
}

/*------------------------------------------------------------- pages ---*/
void
interface_page_stats(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    (void)form;
    (void)conn;
    if (globalstats != nullptr)
        globalstats->Display(page);
}

void
interface_page_userstats(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    (void)form;
    // The page shows the set the connection took through stats_rule_take(), or a notice when it
    // has none.
    if (Stats *rule = stats_rule_of(conn))
        rule->Display(page);
    else
        page->Addf("<p>No access rule admitted this request, so it has no statistics.</p>\n");
}

/*----------------------------------------------------------- helpers ---*/
/* The statistics of the access rule that admitted <conn>'s last request, or
 * NULL; the record holds them as their Atom. */
static Stats *
stats_rule_of(const CONNECTION_T *conn)
{
    return conn != nullptr ? static_cast<Stats *>(conn->rule_stats) : nullptr;
}

static void
stats_both(CONNECTION_T *conn, StatQuick which)
{
    // One timestamp serves both sets, so a request stamps the same change time in each.
    time_t now = time(nullptr);
    if (globalstats != nullptr)
        globalstats->Quick(which, 1, now);
    if (Stats *rule = stats_rule_of(conn))
        rule->Quick(which, 1, now);
}

static void
stats_tally_both(CONNECTION_T *conn, const char *group, const char *name)
{
    // A NULL or empty name is dropped before the key is built, so no empty row can appear.
    if (name == nullptr || name[0] == '\0')
        return;
    time_t now = time(nullptr);
    std::string key = name;
    if (globalstats != nullptr)
        globalstats->Tally(group, key, 1, now);
    if (Stats *rule = stats_rule_of(conn))
        rule->Tally(group, key, 1, now);
}

/* A socket's totals, reported when it is destroyed. */
static void
stats_socket_closed(uint64_t bytes_in, uint64_t bytes_out)
{
    // The performance log gets every socket's totals, zeros included. The statistics skip a zero
    // so no change time moves without a change.
    performance_log.set_bytes_in(bytes_in);
    performance_log.set_bytes_out(bytes_out);
    if (bytes_out != 0)
        stats_global(STATQ_BYTES_OUT, bytes_out);
    if (bytes_in != 0)
        stats_global(STATQ_BYTES_IN, bytes_in);
}

static void
stats_dns_event(int event)
{
    switch (event) {
    case DNS_EV_HIT:
        performance_log.set_dns_hit(1);
        stats_global(STATQ_DNS_HIT);
        break;
    case DNS_EV_MISS:
        performance_log.set_dns_miss(1);
        stats_global(STATQ_DNS_MISS);
        break;
    // A failure goes to the performance log only; the "DNS failures" counter is not changed here.
    case DNS_EV_FAIL:
        performance_log.set_dns_fail(1);
        break;
    default:
        break;
    }
}

static void
stats_html(Filebuf *page, const std::string &text)
{
    // Names come from requests (hosts, content types, users), so every cell is escaped before it
    // goes into the page.
    char *escaped = string_to_html(text.c_str(), 0);
    page->Add(escaped, strlen(escaped));
    xfree(&escaped);
}

/* A number as its kind shows it: a size through filesize(), else "%zu". */
static std::string
stats_number_text(int kind, uint64_t value)
{
    if (kind == STAT_KIND_SIZE) {
        char *text = filesize(value);
        std::string out = text;
        xfree(&text);
        return out;
    }
    char text[32];
    snprintf(text, sizeof(text), "%zu", static_cast<size_t>(value));
    return text;
}

static std::string
stats_cpu_text(const struct timeval &tv)
{
    // Example: tv_sec 3 and tv_usec 25000 give "3.025000 s".
    char text[48];
    snprintf(text, sizeof(text), "%ld.%06ld s", static_cast<long>(tv.tv_sec),
             static_cast<long>(tv.tv_usec));
    return text;
}

static std::string
stats_user_time()
{
    struct rusage usage;
    // On a getrusage() failure the row shows as empty text.
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return "";
    return stats_cpu_text(usage.ru_utime);
}

static std::string
stats_system_time()
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return "";
    return stats_cpu_text(usage.ru_stime);
}

static uint64_t
stats_minor_faults()
{
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<uint64_t>(usage.ru_minflt) : 0;
}

static uint64_t
stats_major_faults()
{
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<uint64_t>(usage.ru_majflt) : 0;
}

/* The <position>th number (0: size, 1: resident, 2: shared) of the process's
 * memory figures, in bytes; 0 when they cannot be read (logged). */
static uint64_t
stats_statm(int position)
{
    // The file holds seven page counts. Each value is multiplied by <pagesize>, so 2500 resident
    // pages at 4096 bytes give 10240000. The file is read again for each memory row shown.
    const char *path = "/proc/self/statm";
    FILE *file = s_fopen(path, "r");
    if (file == nullptr) {
        putlog(STATS_LOG_LEVEL, "failed to open %s", path);
        return 0;
    }
    size_t n[7];
    int got = fscanf(file, "%zu %zu %zu %zu %zu %zu %zu", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5],
                     &n[6]);
    fclose(file);
    // A short or unreadable line gives 0 for the row and a log entry instead of a partial figure.
    if (got != 7) {
        putlog(STATS_LOG_LEVEL, "failed to read from %s", path);
        return 0;
    }
    return static_cast<uint64_t>(n[position]) * static_cast<uint64_t>(pagesize);
}

static uint64_t
stats_memory_size()
{
    return stats_statm(0);
}

static uint64_t
stats_memory_resident()
{
    return stats_statm(1);
}

static uint64_t
stats_memory_shared()
{
    return stats_statm(2);
}

// The /stats page has a menu title; /userstats has none and is reachable without a login from any
// client.
const Module stats_module = {
    .name = "statistics",
    .start = globalstats_init,
    .pages = {{"/stats", "Statistics", 12, interface_page_stats, 0, 11},
              /* a client's own figures: shown to any client, without a login */
              {"/userstats", nullptr, 0, interface_page_userstats,
               PAGE_NO_LOGIN | PAGE_ANY_CLIENT}},
};
