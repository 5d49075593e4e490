/*
 * forward.cpp - the "forward" section: compiles the forwarding rules and
 * chooses the upstream route of each request.
 *
 * DESIGN: forward_do() holds the section's read lock for the whole choice, so
 * the rules it points at stay put; an edit waits for running choices. The
 * down time of a peer is shared between threads and only touched under
 * status_lock. ICP queries and the CARP hash are not built yet: ICP peers
 * keep the score 0 and are never chosen, and with CARP on no peer is chosen.
 */
#include "forward.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "accesslog.h"
#include "assertion.h"
#include "connection.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "mem.h"

ForwardSection *forward_section = nullptr;

/* Global options and rule fields by position. */
enum { FWD_GLOBAL_ENABLED = 0, FWD_GLOBAL_CARP, FWD_GLOBAL_CARP_MODULUS };
enum {
    FWD_ENABLED = 0,
    FWD_COMMENT,
    FWD_LDAP_PROFILES,
    FWD_PROFILES,
    FWD_HOST,
    FWD_USERNAME,
    FWD_PASSWORD,
    FWD_DOMAIN,
    FWD_PORT,
    FWD_ICP,
    FWD_ICP_PORT,
    FWD_TYPE,
    FWD_PROTOCOLS,
};

static const FieldType forward_global_types[] = {
    FieldType::BOOL,
    FieldType::BOOL,
    FieldType::UINT,
};

static const FieldType forward_rule_types[] = {
    FieldType::BOOL,              /* enabled */
    FieldType::STRING,            /* comment */
    FieldType::STRING_LIST,       /* ldap_profiles */
    FieldType::STRING_LIST,       /* profiles */
    FieldType::STRING,            /* host */
    FieldType::STRING,            /* username */
    FieldType::STRING,            /* password */
    FieldType::STRING,            /* domain */
    FieldType::INT,               /* port */
    FieldType::STRING_SELECT_ONE, /* icp */
    FieldType::INT,               /* icp_port */
    FieldType::STRING_SELECT_ONE, /* type */
    FieldType::STRING_SELECT_MANY /* protocols */
};

static bool forward_serves(const Forward &rule, const HEADER *req);
static void forward_text_replace(char **field, const std::string &value);

/*----------------------------------------------------------- the rule ---*/
Forward::Forward(const Item &item)
{
    const FieldVector &f = item.fields;
    enabled = f[FWD_ENABLED].number != 0;
    comment = f[FWD_COMMENT].text;
    ldap_profiles = f[FWD_LDAP_PROFILES].list;
    profiles = f[FWD_PROFILES].list;
    host = f[FWD_HOST].text;
    username = f[FWD_USERNAME].text;
    password = f[FWD_PASSWORD].text;
    domain = f[FWD_DOMAIN].text;
    port = f[FWD_PORT].number;
    icp = f[FWD_ICP].number;
    icp_port = f[FWD_ICP_PORT].number;
    type = f[FWD_TYPE].number;
    protocols = static_cast<unsigned>(f[FWD_PROTOCOLS].number);
}

/*-------------------------------------------------------- the section ---*/
ForwardSection::ForwardSection() : Section("forward", SECTION_LOCK_RW)
{
    pthread_mutex_init(&status_lock, nullptr);
    /* Options and rules are read by position: check the declaration once. */
    PELM_ASSERT(section_fields_match(fields, forward_global_types,
                                     sizeof forward_global_types / sizeof *forward_global_types));
    PELM_ASSERT(!subsections.empty());
    PELM_ASSERT(section_fields_match(subsections.front().fields, forward_rule_types,
                                     sizeof forward_rule_types / sizeof *forward_rule_types));
}

ForwardSection::~ForwardSection()
{
    pthread_mutex_destroy(&status_lock);
}

void
ForwardSection::update()
{
    /* New rule objects: every peer is considered up again. */
    rules.clear();
    for (const Item &item : subsections.front().items)
        rules.emplace_back(item);
}

int
ForwardSection::forward_do(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    if (req == nullptr)
        return 0;
    /* The proxy's own name: a rule naming it would send requests back to us.
     * Read before the lock: "general" takes its own. */
    std::string own_name = proxyhost;
    if (own_name.empty() && general_section != nullptr)
        own_name = general_section->hostname_get();

    read_lock();
    if ((conn->bypass & CONN_BYPASS_FORWARD) != 0 || fields[FWD_GLOBAL_ENABLED].number == 0) {
        unlock();
        return 0;
    }

    std::vector<proxy_candidate> candidates;
    for (const Forward &rule : rules) {
        if (!rule.enabled)
            continue;
        if (!own_name.empty() && rule.host == own_name)
            continue;
        if (!forward_serves(rule, req))
            continue;
        if (!profile_find(conn->ldap_groups, rule.ldap_profiles) ||
            !profile_find(conn->profiles, rule.profiles))
            continue;
        if (rule.host.empty())
            break; /* a direct rule: nothing after it is looked at */
        /* An HTTP proxy cannot carry a request that we must encrypt ourselves,
         * and an ICP peer is not asked about a revalidation. */
        if (rule.type == CONN_PROXY_HTTP &&
            ((conn->flags & CONN_FL_HTTPS) != 0 ||
             ((conn->flags & CONN_FL_REVALIDATE) != 0 && rule.icp != FORWARD_ICP_NONE)))
            continue;
        candidates.push_back(proxy_candidate{&rule, 0, 0, 0});
    }

    const Forward *chosen = candidates.empty() ? nullptr : proxy_select(conn, candidates);
    if (chosen != nullptr) {
        conn->proxy_type = chosen->type;
        forward_text_replace(&conn->proxy_host, chosen->host);
        if (!chosen->username.empty())
            forward_text_replace(&conn->proxy_user, chosen->username);
        if (!chosen->password.empty())
            forward_text_replace(&conn->proxy_password, chosen->password);
        if (!chosen->domain.empty())
            forward_text_replace(&conn->proxy_domain, chosen->domain);
        conn->proxy_port = chosen->port != -1                       ? chosen->port
                           : chosen->type == CONN_PROXY_HTTP_TUNNEL ? FORWARD_PORT_TUNNEL_DEFAULT
                                                                    : FORWARD_PORT_DEFAULT;
        putlog(LOG_FORWARDING, "[IP:%s] proxy %s:%d", conn->ip != nullptr ? conn->ip : "",
               conn->proxy_host, conn->proxy_port);
    }
    unlock();
    return 0;
}

const Forward *
ForwardSection::proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates)
{
    bool is_carp = fields[FWD_GLOBAL_CARP].number != 0;
    /* CARP hashing is not built yet: the proxy's own score is taken to be the
     * highest, which is the documented outcome "go direct". */
    if (is_carp)
        return nullptr;

    /* ICP queries are not built yet: a peer that would be asked keeps 0 and
     * so is never chosen; the others score FORWARD_SCORE_UNASKED. */
    uint32_t top = 0;
    for (proxy_candidate &candidate : candidates) {
        if (candidate.rule->icp == FORWARD_ICP_NONE)
            candidate.score = FORWARD_SCORE_UNASKED;
        if (candidate.score > top)
            top = candidate.score;
    }
    if (top == 0)
        return nullptr;
    putlog(LOG_DEBUG | LOG_FORWARDING, "[IP:%s] highest peer priority: %u",
           conn->ip != nullptr ? conn->ip : "", top);

    size_t n_top = 0;
    for (const proxy_candidate &candidate : candidates)
        if (candidate.score == top)
            n_top++;
    size_t pick = static_cast<size_t>(rand()) % n_top;
    const proxy_candidate *chosen = nullptr;
    for (const proxy_candidate &candidate : candidates) {
        if (candidate.score != top)
            continue;
        if (pick-- == 0) {
            chosen = &candidate;
            break;
        }
    }

    int peer_code = ACCESSLOG_PEER_DEFAULT_PARENT;
    if (chosen->rule->icp == FORWARD_ICP_PARENT)
        peer_code = chosen->reply_opcode == 2 ? ACCESSLOG_PEER_PARENT_HIT
                                              : ACCESSLOG_PEER_FIRST_PARENT_MISS;
    else if (chosen->rule->icp == FORWARD_ICP_SIBLING)
        peer_code = ACCESSLOG_PEER_SIBLING_HIT;
    conn->log.set_peercode(peer_code);
    return chosen->rule;
}

time_t
ForwardSection::get_status(const Forward *rule)
{
    pthread_mutex_lock(&status_lock);
    time_t down = rule->down_since;
    pthread_mutex_unlock(&status_lock);
    return down;
}

void
ForwardSection::set_status(const Forward *rule, int down)
{
    pthread_mutex_lock(&status_lock);
    rule->down_since = down != 0 ? time(nullptr) : 0;
    pthread_mutex_unlock(&status_lock);
}

/*----------------------------------------------------------- helpers ---*/
/* Whether <rule> serves this kind of request: CONNECT, HTTP and FTP need
 * their bit; any other scheme passes whatever the bits say. */
static bool
forward_serves(const Forward &rule, const HEADER *req)
{
    if (req->type == HEADER_TYPE_CONNECT)
        return (rule.protocols & FORWARD_PROTO_CONNECT) != 0;
    if (req->scheme != nullptr && strcasecmp(req->scheme, "http") == 0)
        return (rule.protocols & FORWARD_PROTO_HTTP) != 0;
    if (req->scheme != nullptr && strcasecmp(req->scheme, "ftp") == 0)
        return (rule.protocols & FORWARD_PROTO_FTP) != 0;
    return true;
}

static void
forward_text_replace(char **field, const std::string &value)
{
    xfree(field);
    *field = xstrdup(value.c_str());
}
