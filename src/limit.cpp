/*
 * limit.cpp - the "limits" section: time windows that refuse requests,
 * request counts, download and upload quotas and transfer rates, the
 * counters behind them and their 1-second reset timer.
 *
 * DESIGN: the counters live in the compiled rules, so a configuration change
 * (update()) starts them again from 0. check_and_block() reads them under
 * the read lock and copies what the request needs (allowances, the rate
 * group with a reference of its own, the refusal's template); the page is
 * written after the lock is released. update(connection) and reset() change
 * them under the write lock and do nothing else there.
 */
#include "limit.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include "accesslog.h"
#include "assertion.h"
#include "blocks.h"
#include "connection.h"
#include "log.h"
#include "profiles.h"
#include "registry.h"
#include "socket.h"
#include "template.h"

/* Positions of the fields of a rule. */
enum {
    LIMIT_RULE_ENABLED = 0,
    LIMIT_RULE_COMMENT,
    LIMIT_RULE_LDAP_PROFILES,
    LIMIT_RULE_PROFILES,
    LIMIT_RULE_BLOCK,
    LIMIT_RULE_TEMPLATE,
    LIMIT_RULE_MONTHS,
    LIMIT_RULE_DAYS,
    LIMIT_RULE_WEEKDAYS,
    LIMIT_RULE_HOURS,
    LIMIT_RULE_MINUTES,
    LIMIT_RULE_DOWNLOAD_LIMIT,
    LIMIT_RULE_UPLOAD_LIMIT,
    LIMIT_RULE_MAX_REQUESTS,
    LIMIT_RULE_RATE,
    LIMIT_RULE_RECURRING,
    LIMIT_RULE_OPTIONS,
};

static const int LIMIT_OPTION_ENABLED = 0; /* global option */

/* The declaration the positions above stand for. */
static const FieldType limit_global_types[] = {FieldType::BOOL};
static const FieldType limit_rule_types[] = {
    FieldType::BOOL,           FieldType::STRING,         FieldType::STRING_LIST,
    FieldType::STRING_LIST,    FieldType::BOOL,           FieldType::STRING,
    FieldType::STRING_RANGE,   FieldType::INT_RANGE,      FieldType::STRING_RANGE,
    FieldType::INT_RANGE,      FieldType::INT_RANGE,      FieldType::LONG_FILE_SIZE,
    FieldType::LONG_FILE_SIZE, FieldType::UINT,           FieldType::LONG_FILE_SIZE,
    FieldType::BOOL,           FieldType::STRING_SELECT_MANY,
};

/* The range fields and the component of the partial times each one sets. */
static const ProfileTimeField limit_time_fields[] = {
    {LIMIT_RULE_MONTHS, TMP_MON}, {LIMIT_RULE_DAYS, TMP_MDAY},  {LIMIT_RULE_WEEKDAYS, TMP_WDAY},
    {LIMIT_RULE_HOURS, TMP_HOUR}, {LIMIT_RULE_MINUTES, TMP_MIN},
};

/* The two refusals. */
struct LimitRefusal {
    const char *reason;      /* REASON and LIMIT_TYPE */
    const char *log_reason;  /* the access-log record's reason */
    const char *template_default;
};
static const LimitRefusal limit_time_refusal = {"Time Limits", "time limit restrictions",
                                                "blocked"};
static const LimitRefusal limit_requests_refusal = {"Max Requests", "max-requests restrictions",
                                                    "maxrequests"};

static const char LIMIT_FILTER_VARIABLE[] = "User Limits";
static const char LIMIT_LOG_NAME[] = "limit-section";
static const int LIMIT_BLOCK_STATUS = 403;

LimitSection *limit_section = nullptr;

/* Whether any counter ever grew: until then the timer has nothing to clear
 * and leaves the section alone. */
static std::atomic<bool> limit_has_counted{false};

static const char *limit_ip(const CONNECTION_T *conn);
static struct tm limit_now();
static void limit_refuse(CONNECTION_T *conn, const LimitRefusal &refusal, std::string name);

/*------------------------------------------------------------- rule ---*/
Limit::Limit(const Item &item)
    : enabled(item.fields[LIMIT_RULE_ENABLED].number != 0),
      ldap_profiles(item.fields[LIMIT_RULE_LDAP_PROFILES].list),
      profiles(item.fields[LIMIT_RULE_PROFILES].list),
      block(item.fields[LIMIT_RULE_BLOCK].number != 0),
      template_name(item.fields[LIMIT_RULE_TEMPLATE].text),
      download_limit(item.fields[LIMIT_RULE_DOWNLOAD_LIMIT].long_number),
      upload_limit(item.fields[LIMIT_RULE_UPLOAD_LIMIT].long_number),
      max_requests(item.fields[LIMIT_RULE_MAX_REQUESTS].unsigned_number),
      rate(item.fields[LIMIT_RULE_RATE].long_number),
      recurring(item.fields[LIMIT_RULE_RECURRING].number != 0),
      options(item.fields[LIMIT_RULE_OPTIONS].number), has_time(false), start(), end(),
      group(nullptr)
{
    has_time = profile_time_window(item, limit_time_fields,
                                   sizeof limit_time_fields / sizeof *limit_time_fields, &start,
                                   &end);
    if ((options & LIMIT_OPT_SHARED_RATE) != 0)
        group = new LimitGroup(rate & 0xFFFFFFFFu);
}

Limit::~Limit()
{
    limitgroup_release(group);
}

bool
Limit::in_window(const struct tm *now) const
{
    if (!has_time)
        return true;
    return recurring ? in_alltimerange(now, &start, &end) : in_absolutetimerange(now, &start, &end);
}

bool
Limit::applies(const CONNECTION_T *conn, const struct tm *now) const
{
    return enabled && profile_find(conn->ldap_groups, ldap_profiles) &&
           profile_find(conn->profiles, profiles) && in_window(now);
}

/*---------------------------------------------------------- section ---*/
LimitSection::LimitSection() : Section("limits", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(section_fields_match(fields, limit_global_types,
                                     sizeof limit_global_types / sizeof *limit_global_types));
    PELM_ASSERT(subsections.size() == 1);
    PELM_ASSERT(section_fields_match(subsections.front().fields, limit_rule_types,
                                     sizeof limit_rule_types / sizeof *limit_rule_types));
}

void
LimitSection::update()
{
    rules.clear();
    for (const Item &item : subsections.front().items)
        rules.emplace_back(item);
}

bool
LimitSection::is_on_locked(const CONNECTION_T *conn) const
{
    return fields[LIMIT_OPTION_ENABLED].number != 0 && (conn->bypass & CONN_BYPASS_LIMITS) == 0;
}

int
LimitSection::check_and_block(CONNECTION_T *conn)
{
    struct tm now = limit_now();
    return check_and_block(conn, &now);
}

int
LimitSection::check_and_block(CONNECTION_T *conn, const struct tm *now)
{
    if (conn == nullptr)
        return 0;
    /* Nothing of an earlier request on the connection carries over. */
    conn->download_allowance = -1;
    conn->upload_allowance = -1;
    conn->flags &= ~CONN_FL_LIMITED;
    if (conn->client != nullptr)
        conn->client->SetRate(nullptr, nullptr);
    /* Called by name, not through the stage runner: the interface's
     * requests are kept out here (and in update()). */
    if (conn->request == nullptr || connection_is_interface_request(conn))
        return 0;

    const LimitRefusal *refusal = nullptr;
    std::string template_name;
    bool is_applied = false;
    uint64_t download = UINT64_MAX; /* the allowances, unsigned */
    uint64_t upload = UINT64_MAX;
    uint64_t download_limit = 0; /* the limit of the rule that set each */
    uint64_t upload_limit = 0;
    bool is_limited = false;
    unsigned rate = 0;
    LimitGroup *group = nullptr; /* one reference, ours */

    read_lock();
    if (is_on_locked(conn)) {
        for (const Limit &rule : rules) {
            if (!rule.applies(conn, now))
                continue;
            is_applied = true;
            if (rule.block) {
                refusal = &limit_time_refusal;
            } else if (rule.max_requests != 0 && rule.requests >= rule.max_requests) {
                refusal = &limit_requests_refusal;
            }
            if (refusal != nullptr) {
                template_name = rule.template_name;
                break;
            }
            if (rule.download_limit != 0) {
                uint64_t left = rule.downloaded >= rule.download_limit
                                    ? 0
                                    : rule.download_limit - rule.downloaded;
                if (left < download) {
                    download = left;
                    download_limit = rule.download_limit;
                }
            }
            if (rule.upload_limit != 0) {
                uint64_t left =
                    rule.uploaded >= rule.upload_limit ? 0 : rule.upload_limit - rule.uploaded;
                if (left < upload) {
                    upload = left;
                    upload_limit = rule.upload_limit;
                }
            }
            if ((rule.options & LIMIT_OPT_CACHED) != 0)
                is_limited = true;
            /* The smallest rate wins; a rate of 0 only until another comes. */
            if (rate != 0 && (rule.rate > UINT32_MAX || rule.rate >= rate))
                continue;
            rate = static_cast<unsigned>(rule.rate & 0xFFFFFFFFu);
            limitgroup_release(group);
            if (rule.group != nullptr) {
                group = rule.group;
                group->New();
            } else {
                group = new LimitGroup(rate);
            }
        }
    }
    unlock();

    if (refusal != nullptr) {
        limitgroup_release(group);
        limit_refuse(conn, *refusal, template_name);
        return 1;
    }
    if (!is_applied)
        return 0;
    /* An allowance is an int: a quota beyond it is as good as none. */
    if (download != UINT64_MAX) {
        conn->download_allowance = static_cast<int>(download < INT_MAX ? download : INT_MAX);
        conn->variables["DOWNLOADLIMIT"] =
            string_format("%llu", static_cast<unsigned long long>(download_limit));
    }
    if (upload != UINT64_MAX) {
        conn->upload_allowance = static_cast<int>(upload < INT_MAX ? upload : INT_MAX);
        conn->variables["UPLOADLIMIT"] =
            string_format("%llu", static_cast<unsigned long long>(upload_limit));
    }
    if (is_limited)
        conn->flags |= CONN_FL_LIMITED;
    if (group != nullptr) {
        if (conn->client != nullptr)
            conn->client->SetRate(nullptr, group);
        limitgroup_release(group);
    }
    putlog(LOG_LIMITS | LOG_DEBUG, "transfer download limit: %llu",
           static_cast<unsigned long long>(static_cast<unsigned>(conn->download_allowance)));
    putlog(LOG_LIMITS | LOG_DEBUG, "transfer upload limit: %llu",
           static_cast<unsigned long long>(static_cast<unsigned>(conn->upload_allowance)));
    if (rate != 0)
        putlog(LOG_LIMITS | LOG_DEBUG, "transfer download rate: %u", rate);
    return 0;
}

void
LimitSection::update(CONNECTION_T *conn)
{
    struct tm now = limit_now();
    update(conn, &now);
}

void
LimitSection::update(CONNECTION_T *conn, const struct tm *now)
{
    if (conn == nullptr || conn->request == nullptr || connection_is_interface_request(conn))
        return;
    bool is_fetched = conn->cache == nullptr || (conn->flags & CONN_FL_STORING) != 0;
    /* Every request ends here: with limits off or no rules, a shared look
     * is enough, and requests do not queue for the exclusive lock. */
    read_lock();
    bool is_counting = is_on_locked(conn) && !rules.empty();
    unlock();
    if (!is_counting)
        return;
    write_lock();
    if (is_on_locked(conn)) {
        for (Limit &rule : rules) {
            if ((rule.options & LIMIT_OPT_NOCOUNT) != 0 || !rule.applies(conn, now))
                continue;
            if (rule.download_limit != 0 && (is_fetched || (rule.options & LIMIT_OPT_CACHED) != 0))
                rule.downloaded += conn->bytes_received;
            if (rule.upload_limit != 0)
                rule.uploaded += conn->upload_size;
            if (rule.max_requests != 0)
                rule.requests++;
            limit_has_counted.store(true, std::memory_order_relaxed);
        }
    }
    unlock();
}

void
LimitSection::reset()
{
    struct tm now = limit_now();
    reset(&now);
}

void
LimitSection::reset(const struct tm *now)
{
    write_lock();
    if (fields[LIMIT_OPTION_ENABLED].number != 0) {
        for (Limit &rule : rules) {
            if (!rule.enabled || (rule.downloaded == 0 && rule.uploaded == 0 && rule.requests == 0))
                continue;
            if (rule.in_window(now))
                continue;
            rule.downloaded = 0;
            rule.uploaded = 0;
            rule.requests = 0;
        }
    }
    unlock();
}

bool
LimitSection::counters(size_t index, uint64_t *downloaded, uint64_t *uploaded, uint64_t *requests)
{
    bool is_found = false;
    read_lock();
    for (const Limit &rule : rules) {
        if (index-- != 0)
            continue;
        *downloaded = rule.downloaded;
        *uploaded = rule.uploaded;
        *requests = rule.requests;
        is_found = true;
        break;
    }
    unlock();
    return is_found;
}

void
limits_reset(void *arg)
{
    (void)arg;
    if (limit_section != nullptr && limit_has_counted.load(std::memory_order_relaxed))
        limit_section->reset();
}

/*---------------------------------------------------------- helpers ---*/
static const char *
limit_ip(const CONNECTION_T *conn)
{
    return conn->ip_or("-");
}

static struct tm
limit_now()
{
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    return local;
}

/* Answers <conn> with the page of <refusal> (<name>, else its default) and
 * fills the access-log record. */
static void
limit_refuse(CONNECTION_T *conn, const LimitRefusal &refusal, std::string name)
{
    blocks_add(BLOCKS_LIMITS);
    if (&refusal == &limit_time_refusal)
        putlog(LOG_LIMITS, "[IP:%s] blocked: time limit restrictions", limit_ip(conn));
    for (const char *variable : {"FILTER", "REASON", "LIMIT_TYPE", "UPLOADLIMIT", "DOWNLOADLIMIT"})
        conn->variables.erase(variable);
    conn->variables["FILTER"] = LIMIT_FILTER_VARIABLE;
    conn->variables["REASON"] = refusal.reason;
    conn->variables["LIMIT_TYPE"] = refusal.reason;
    if (name.empty())
        name = refusal.template_default;
    /* A rule naming a template that does not exist still gets a page. */
    if (template_section != nullptr &&
        template_section->send(name.c_str(), conn, LIMIT_BLOCK_STATUS) == 0 &&
        name != refusal.template_default)
        template_section->send(refusal.template_default, conn, LIMIT_BLOCK_STATUS);

    LogEntry &log = conn->log;
    log.filter_name = LIMIT_LOG_NAME;
    log.reason = refusal.log_reason;
    log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
    log.set_peercode(ACCESSLOG_PEER_DIRECT);
    log.peer_host = TEMPLATE_PEER_HOST;
    log.status = LIMIT_BLOCK_STATUS;
    log.size = 0;
}

const Module limit_module = {
    .name = "limits",
    .timers = {{1, TIMER_FL_REPEAT, limits_reset}},
};
