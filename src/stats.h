/*
 * stats.h - the statistics: named groups of named counters, one process-wide
 * set (the "/stats" page) and one set per access rule (the "/userstats"
 * page), the counting done for every request, and the two pages.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "atom.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

/* StatCounter kinds: how a value is shown. */
constexpr int STAT_KIND_NUMBER = 1; /* "%zu" */
constexpr int STAT_KIND_SIZE = 2;   /* a byte size, as filesize() writes it */
constexpr int STAT_KIND_TEXT = 4;   /* a text made by the counter's function */

/* StatGroup display modes. */
constexpr int STAT_MODE_PLAIN = 0;
constexpr int STAT_MODE_PERCENT = 1; /* each value with its share of the group's total */

/* Which counter a full limited group gives up for a new one. */
constexpr int STAT_PRUNE_OLDEST = 0;   /* changed longest ago */
constexpr int STAT_PRUNE_SMALLEST = 1; /* smallest value */

/* Limit of the open-ended groups (hosts, content types, users, addresses):
 * they keep at most STAT_LIMIT - 1 counters. */
constexpr size_t STAT_LIMIT = 100;

typedef uint64_t (*stat_number_fn)();
typedef std::string (*stat_text_fn)();

class StatCounter;
class StatGroup;

/* The counters the request path changes, looked up once per set. */
enum StatQuick {
    STATQ_HTTP,         /* "requests" / "HTTP requests" */
    STATQ_FTP,          /* "requests" / "FTP requests" */
    STATQ_CONNECT,      /* "requests" / "CONNECT requests" */
    STATQ_CACHE_HIT,    /* "cache" / "hit" */
    STATQ_CACHE_MISS,   /* "cache" / "miss" */
    STATQ_REFRESH_HIT,  /* "cache refresh" / "hit" */
    STATQ_REFRESH_MISS, /* "cache refresh" / "miss" */
    STATQ_CONNECT_OK,   /* "network" / "successful connections" */
    STATQ_CONNECT_FAIL, /* "network" / "failed connections" */
    STATQ_DNS_FAILURE,  /* "network" / "DNS failures" */
    STATQ_BYTES_IN,     /* "network" / "bytes in" */
    STATQ_BYTES_OUT,    /* "network" / "bytes out" */
    STATQ_DNS_HIT,      /* "DNS cache" / "hit" */
    STATQ_DNS_MISS,     /* "DNS cache" / "miss" */
    STATQ_POOL_HIT,     /* "connection pool" / "hit" */
    STATQ_POOL_MISS,    /* "connection pool" / "miss" */
    STATQ_N
};

/*
 * Stats - an ordered list of groups, shared by reference (Atom). The list
 * is built before the set is shared (start-up for the process-wide set,
 * rule compilation for a rule's) and never changes afterwards, so finding
 * a group takes no lock; each group locks itself, and no two groups are
 * ever locked together.
 */
class Stats : public Atom
{
  public:
    Stats();
    ~Stats() override;

    /* AddGroup() - appends a group unless one of that name exists. */
    void AddGroup(const std::string &group, int mode);
    /* Limit() - the group's limit and pruning policy (STAT_PRUNE_*). */
    void Limit(const std::string &group, size_t limit, int policy);

    /* AddCounter() - appends a counter of <kind> (with a function in the
     * variants) unless the group holds one of that name (compared exactly);
     * before adding, a limited group is pruned. Nothing for an unknown group. */
    void AddCounter(const std::string &group, const std::string &counter, int kind);
    void AddCounter(const std::string &group, const std::string &counter, int kind,
                    stat_number_fn fn);
    void AddCounter(const std::string &group, const std::string &counter, stat_text_fn fn);

    /* Increment(), Decrement() - change the counter by <amount>, the
     * group's total by the same, and both times to <now>; return the
     * counter's new value, or 0 (changing nothing) for an unknown group or
     * counter. A decrement stops at 0. */
    uint64_t Increment(const std::string &group, const std::string &counter, uint64_t amount = 1,
                       time_t now = time(nullptr));
    uint64_t Decrement(const std::string &group, const std::string &counter, uint64_t amount = 1,
                       time_t now = time(nullptr));

    /* Tally() - AddCounter() of a number counter followed by Increment(),
     * under one hold of the group's lock: the counting of hosts, content
     * types, users and addresses. Returns the new value; 0 for an unknown
     * group or an empty <counter>. */
    uint64_t Tally(const std::string &group, const std::string &counter, uint64_t amount = 1,
                   time_t now = time(nullptr));

    /* Quick() - Increment() of a counter found by Resolve(); nothing when
     * this set has no such counter. Takes no lock. */
    void Quick(StatQuick which, uint64_t amount = 1, time_t now = time(nullptr));
    /* Resolve() - looks up the StatQuick counters; call once the groups and
     * their fixed counters exist. */
    void Resolve();

    /* Value() - the counter's current number; 0 for an unknown one. */
    uint64_t Value(const std::string &group, const std::string &counter) const;
    /* Total() - the group's total; 0 for an unknown group. */
    uint64_t Total(const std::string &group) const;
    /* Names() - the group's counter names in order (empty when unknown). */
    std::vector<std::string> Names(const std::string &group) const;
    /* Counters() - the group's counters with their numbers, in order,
     * copied in one hold of its lock (empty when unknown). Counters whose
     * value a function makes are left out. */
    std::vector<std::pair<std::string, uint64_t>> Counters(const std::string &group) const;

    /* Display() - appends one table per group (class "smalldialog", its
     * name in a "listhead" row), a row per counter alternating "listeven"
     * and "listodd": its name and its value, in a percentage group "%zu
     * (%d%%)" with the share of the total in whole percent (0 when the
     * total is 0). Every name is HTML-escaped. */
    void Display(Filebuf *page) const;

  private:
    StatGroup *group_find(const std::string &group) const;
    void counter_add(const std::string &group, const std::string &counter, int kind,
                     stat_number_fn number_fn, stat_text_fn text_fn);
    uint64_t counter_change(const std::string &group, const std::string &counter, uint64_t amount,
                            bool is_increment, time_t now);

    std::vector<std::unique_ptr<StatGroup>> groups;
    struct QuickRef {
        StatGroup *group;
        StatCounter *counter;
    };
    QuickRef quick[STATQ_N] = {};
};

/*------------------------------------------------------------- sets ---*/
/* The process-wide set; NULL until globalstats_init(). */
extern Stats *globalstats;

/* globalstats_init() - builds the process-wide set (replacing, and
 * releasing, an earlier one) and installs the routines through which
 * sockets and DNS lookups report to it and to the performance log. */
void globalstats_init();

/* userstats_init() - a new per-rule set with one reference, the caller's. */
Stats *userstats_init();

/* stats_rule_take() - makes <rule_stats> the set <conn> is counted in:
 * drops the reference to the previous one and takes one to <rule_stats>
 * (NULL: none). Nothing when it is already that set. */
void stats_rule_take(CONNECTION_T *conn, Stats *rule_stats);

/*---------------------------------------------------------- counting ---*/
/* Each counts in the process-wide set and, when <conn> holds a rule's set,
 * in that one too. */
void statincr_httprequests(CONNECTION_T *conn);
void statincr_ftprequests(CONNECTION_T *conn);
void statincr_connectrequests(CONNECTION_T *conn);
void statincr_cachehit(CONNECTION_T *conn);
void statdecr_cachehit(CONNECTION_T *conn);
void statincr_cachemiss(CONNECTION_T *conn);
void statincr_cacherefreshhit(CONNECTION_T *conn);
void statincr_cacherefreshmiss(CONNECTION_T *conn);
/* The request's host in "hosts" of both sets. */
void statincr_hosts(CONNECTION_T *conn);
/* The response's content type in "mimes" of both sets. */
void statincr_mimes(CONNECTION_T *conn);
/* The client address in "ip addresses" of the process-wide set. */
void statincr_ipaddresses(CONNECTION_T *conn);
/* The request's user name in "users" of the process-wide set. */
void statincr_users(CONNECTION_T *conn);

/* stats_global() - a StatQuick counter of the process-wide set (network,
 * DNS and pool events, which belong to no request). */
void stats_global(StatQuick which, uint64_t amount = 1);

/*------------------------------------------------------------- pages ---*/
/* "/stats": the process-wide set. */
void interface_page_stats(Filebuf *page, CGIMap &form, CONNECTION_T *conn);
/* "/userstats": the set of the access rule that admitted the request. */
void interface_page_userstats(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* stats_module - builds the process-wide set; joins "/stats" and
 * "/userstats". */
struct Module;
extern const Module stats_module;
