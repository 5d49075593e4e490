/*
 * limit.h - the "limits" section: quotas on groups of users during time
 * windows. A rule can refuse every request in its window, cap the number of
 * requests, the bytes downloaded and uploaded, and the transfer rate. Its
 * counters grow as requests complete and are cleared once its window is
 * over (the 1-second timer limits_reset()).
 *
 * The file is limit.h, not limits.h: with src/ on the include path a
 * limits.h here would shadow the system <limits.h> for every file.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

class LimitGroup;
struct CONNECTION_T;

/* The bits of a rule's limit_options. */
constexpr int LIMIT_OPT_CACHED = 1;      /* answers from the cache count and are limited */
constexpr int LIMIT_OPT_NOCOUNT = 2;     /* the counters never grow */
constexpr int LIMIT_OPT_SHARED_RATE = 4; /* one rate group for every request of the rule */

/* Limit - one rule, copied from its Item by update(), with its counters
 * (which therefore start at 0 on every configuration change) and, with
 * LIMIT_OPT_SHARED_RATE, its rate group. */
class Limit
{
  public:
    explicit Limit(const Item &item);
    ~Limit();
    Limit(const Limit &) = delete;
    Limit &operator=(const Limit &) = delete;

    /* in_window() - whether <now> lies in the rule's time window (always
     * without active time fields). */
    bool in_window(const struct tm *now) const;

    /* applies() - enabled, both profile conditions hold for <conn> and <now>
     * lies in the window. */
    bool applies(const CONNECTION_T *conn, const struct tm *now) const;

    bool enabled;
    StringList ldap_profiles;
    StringList profiles;
    bool block;
    std::string template_name; /* "" the default of the refusal */
    uint64_t download_limit;   /* bytes; 0 no limit */
    uint64_t upload_limit;     /* bytes; 0 no limit */
    unsigned max_requests;     /* 0 no limit */
    uint64_t rate;             /* bytes per second; see check_and_block() */
    bool recurring;
    int options; /* LIMIT_OPT_* */
    bool has_time;
    tm_partial start, end;
    LimitGroup *group; /* one reference, owned; LIMIT_OPT_SHARED_RATE only */

    /* The counters: changed under the section's write lock. */
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    uint64_t requests = 0;
};

/*
 * LimitSection - "limits". Global option: enabled. One subsection of rules
 * with the fields enabled, comment, ldap_profiles, profiles, block,
 * template, months, days, weekdays, hours, minutes (optional ranges),
 * download_limit, upload_limit, max_requests, rate, recurring,
 * limit_options. A rule applies to a request when the section is enabled,
 * the request does not bypass the limits, and the rule applies().
 */
class LimitSection : public Section
{
  public:
    LimitSection();

    /* update() - rebuilds the rules (counters at 0). Caller holds the
     * write lock. */
    void update() override;

    /* check_and_block() - sets the request's allowances to -1, clears its
     * transfer-limit flag and its client socket's rate groups, then walks
     * the applying rules in order (requests to the web interface are left
     * alone):
     * - a rule with block refuses ("Time Limits", template "blocked");
     * - a rule whose request counter reached max_requests refuses ("Max
     *   Requests", template "maxrequests");
     * - download and upload limits lower the allowances to the smallest
     *   remaining quota (DOWNLOADLIMIT, UPLOADLIMIT: that rule's limit);
     * - LIMIT_OPT_CACHED sets the transfer-limit flag;
     * - the client socket gets the write rate group of the rule with the
     *   smallest rate (a rate of 0 counts only when no rule before gave
     *   one; a rate above 32 bits never replaces one): the rule's shared
     *   group, or a group of its own for this request.
     * A refusal sends the rule's template (else the default) with status
     * 403 and fills the access-log record. Returns 1 when the request was
     * refused, else 0. The counters are read under the read lock; the page
     * goes out after it is released. */
    int check_and_block(CONNECTION_T *conn);
    int check_and_block(CONNECTION_T *conn, const struct tm *now);

    /* update() - adds the finished request to the counters of every
     * applying rule without LIMIT_OPT_NOCOUNT: its bytes received (unless
     * the answer came from a cache object not being stored, without
     * LIMIT_OPT_CACHED), its upload size, one request; each counter only
     * when the rule has that limit. Takes the write lock. */
    void update(CONNECTION_T *conn);
    void update(CONNECTION_T *conn, const struct tm *now);

    /* reset() - clears the counters of every enabled rule whose window does
     * not hold the present time, when the section is enabled. Takes the
     * write lock. */
    void reset();
    void reset(const struct tm *now);

    /* counters() - a copy of the counters of rule <index> (downloaded,
     * uploaded, requests); false when there is no such rule. Takes the read
     * lock. */
    bool counters(size_t index, uint64_t *downloaded, uint64_t *uploaded, uint64_t *requests);

  private:
    bool is_on_locked(const CONNECTION_T *conn) const;

    std::list<Limit> rules; /* in rule order; section lock */
};

/* limits_reset() - the timer callback, once a second: reset(), once some
 * counter has grown. */
void limits_reset(void *arg);

extern LimitSection *limit_section;

/* limit_module - the once-a-second reset of the limits. */
struct Module;
extern const Module limit_module;
