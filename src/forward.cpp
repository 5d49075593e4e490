/*
 * forward.cpp - the "forward" section: compiles the forwarding rules and
 * chooses the upstream route of each request.
 *
 * DESIGN: forward_do() holds the section's read lock for the whole choice, so
 * the rules it points at stay put; an edit waits for running choices. The
 * down time of a peer is shared between threads and only touched under
 * status_lock. One UDP socket carries all ICP queries of one choice; they
 * all go out before any answer is awaited, so the wait is at most the ICP
 * time-out whatever the number of peers.
 */
#include "forward.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "accesslog.h"
#include "assertion.h"
#include "connection.h"
#include "general.h"
#include "globals.h"
#include "cache.h"
#include "compat.h"
#include "header.h"
#include "icp.h"
#include "log.h"
#include "mem.h"
#include "url.h"

ForwardSection *forward_section = nullptr;

/* Peer code of a request routed by CARP; it has no text of its own in the
 * access log ("NONE"). */
static const int FORWARD_PEER_CODE_CARP = 20;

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
static std::string forward_own_name();
static int forward_port(const Forward &rule);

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
    std::string own_name = forward_own_name();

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
        conn->proxy_host = chosen->host;
        if (!chosen->username.empty())
            conn->proxy_user = chosen->username;
        if (!chosen->password.empty())
            conn->proxy_password = chosen->password;
        if (!chosen->domain.empty())
            conn->proxy_domain = chosen->domain;
        conn->proxy_port = forward_port(*chosen);
        putlog(LOG_FORWARDING, "[IP:%s] proxy %s:%d", conn->ip.c_str(), conn->proxy_host.c_str(),
               conn->proxy_port);
    }
    unlock();
    return 0;
}

const Forward *
ForwardSection::proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates)
{
    const HEADER *req = conn->request;
    const char *ip = conn->ip.c_str();
    bool is_carp = fields[FWD_GLOBAL_CARP].number != 0;
    /* A CONNECT request is asked of nobody. */
    if (req->type != HEADER_TYPE_CONNECT) {
        if (is_carp)
            peer_select_carp(conn, candidates);
        else
            peer_select_icp(conn, candidates);
    }
    uint32_t top = 0;
    for (proxy_candidate &candidate : candidates) {
        if (!is_carp && candidate.rule->icp == FORWARD_ICP_NONE)
            candidate.score = FORWARD_SCORE_UNASKED;
        if (candidate.score > top)
            top = candidate.score;
    }
    if (is_carp) {
        /* The proxy is a member of the array too: a URL that hashes highest
         * on its own name is fetched here. */
        std::string own_name = forward_own_name();
        if (carp_hash(req->url != nullptr ? req->url : "", own_name.c_str()) >= top)
            return nullptr;
        conn->flags |= CONN_FL_FORWARDED;
    } else if (top == 0) {
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_FORWARDING, "[IP:%s] highest peer priority: %u", ip, top);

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
    if (is_carp)
        peer_code = FORWARD_PEER_CODE_CARP;
    else if (chosen->rule->icp == FORWARD_ICP_PARENT)
        peer_code = chosen->reply_opcode == ICP_OP_HIT ? ACCESSLOG_PEER_PARENT_HIT
                                                       : ACCESSLOG_PEER_FIRST_PARENT_MISS;
    else if (chosen->rule->icp == FORWARD_ICP_SIBLING)
        peer_code = ACCESSLOG_PEER_SIBLING_HIT;
    conn->log.set_peercode(peer_code);
    return chosen->rule;
}

/* The URL a peer is asked about: without the port when it is the scheme's
 * own, else the request's URL as it came. */
static std::string
forward_icp_url(const HEADER *req)
{
    std::string url;
    if (req->scheme != nullptr && req->host != nullptr && req->file != nullptr &&
        req->port == protocol_port(req->scheme)) {
        url = std::string(req->scheme) + "://" + req->host + req->file;
    } else if (req->url != nullptr) {
        url = req->url;
    }
    if (url.size() > ICP_URL_MAX)
        url.resize(ICP_URL_MAX);
    return url;
}

/* The address a query to <rule> goes to; false when its host is not an IPv4
 * address in dotted form. */
static bool
forward_icp_address(const Forward &rule, struct sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(rule.icp_port));
    return inet_pton(AF_INET, rule.host.c_str(), &addr->sin_addr) == 1;
}

/* A UDP socket on any local address and a port the system chooses; -1 when
 * it cannot be made, -2 when it cannot be bound. */
static int
forward_icp_socket()
{
    int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) != 0) {
        close(fd);
        return -2;
    }
    return fd;
}

void
ForwardSection::peer_select_icp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates)
{
    const char *ip = conn->ip.c_str();
    std::string url = forward_icp_url(conn->request);
    uint8_t *packet = nullptr; /* made with the socket: most choices ask nobody */
    int fd = -1;
    bool is_unbound = false;
    size_t n_awaited = 0;
    for (proxy_candidate &candidate : candidates) {
        const Forward &rule = *candidate.rule;
        if (rule.icp == FORWARD_ICP_NONE)
            continue;
        if (is_down(&rule))
            continue;
        candidate.reply_opcode = FORWARD_REPLY_AWAITED;
        if (is_unbound)
            continue;
        if (fd < 0) {
            fd = forward_icp_socket();
            if (fd == -2)
                is_unbound = true;
            if (fd < 0)
                continue;
            if (packet == nullptr)
                packet = static_cast<uint8_t *>(xmalloc(ICP_PACKET_MAX));
        }
        struct sockaddr_in to;
        if (!forward_icp_address(rule, &to))
            continue;
        candidate.request_number = static_cast<uint32_t>(rand());
        icp_query_build(packet, candidate.request_number, conn->interface.c_str(), conn->ip.c_str(),
                        url.c_str());
        if (icp_packet_send(fd, &to, packet) == 0)
            n_awaited++;
    }

    if (n_awaited > 0) {
        int64_t deadline = log_now_ms() + icptimeout_get();
        while (n_awaited > 0) {
            int64_t left = deadline - log_now_ms();
            if (left <= 0)
                break;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            struct timeval wait = {static_cast<time_t>(left / 1000),
                                   static_cast<suseconds_t>(left % 1000 * 1000)};
            int rc = select(fd + 1, &readable, nullptr, nullptr, &wait);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0)
                break;
            struct sockaddr_in from;
            if (icp_packet_receive(fd, &from, packet) < 0) {
                putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", ip);
                continue;
            }
            char from_text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
            int opcode = packet[ICP_OFF_OPCODE];
            putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", ip, from_text,
                   ntohs(from.sin_port), icp_opcode_name(opcode));
            /* Only the peer that was asked may answer, once. */
            uint32_t number = icp_get32(packet, ICP_OFF_NUMBER);
            proxy_candidate *answered = nullptr;
            for (proxy_candidate &candidate : candidates) {
                struct sockaddr_in asked;
                if (candidate.rule->icp == FORWARD_ICP_NONE ||
                    candidate.reply_opcode != FORWARD_REPLY_AWAITED ||
                    candidate.request_number != number ||
                    !forward_icp_address(*candidate.rule, &asked) ||
                    asked.sin_addr.s_addr != from.sin_addr.s_addr ||
                    asked.sin_port != from.sin_port)
                    continue;
                answered = &candidate;
                break;
            }
            if (answered == nullptr) {
                putlog(LOG_ERROR | LOG_ICP, "[IP:%s] received unknown ICP response number", ip);
                continue;
            }
            answered->reply_opcode = opcode;
            n_awaited--;
        }
    }
    if (fd >= 0)
        close(fd);
    xfree(&packet);

    for (proxy_candidate &candidate : candidates) {
        const Forward &rule = *candidate.rule;
        if (rule.icp == FORWARD_ICP_NONE)
            continue;
        if (candidate.reply_opcode == FORWARD_REPLY_AWAITED) {
            putlog(LOG_ERROR | LOG_FORWARDING, "[IP:%s] no ICP response received from %s", ip,
                   rule.host.c_str());
            set_status(&rule, 1);
        } else if (rule.icp == FORWARD_ICP_PARENT && candidate.reply_opcode == ICP_OP_HIT) {
            candidate.score = FORWARD_SCORE_PARENT_HIT;
        } else if (rule.icp == FORWARD_ICP_PARENT && candidate.reply_opcode == ICP_OP_MISS) {
            candidate.score = FORWARD_SCORE_PARENT_MISS;
        } else if (rule.icp == FORWARD_ICP_SIBLING && candidate.reply_opcode == ICP_OP_HIT) {
            candidate.score = FORWARD_SCORE_SIBLING_HIT;
        }
    }
}

void
ForwardSection::peer_select_carp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates)
{
    const char *url = conn->request->url != nullptr ? conn->request->url : "";
    for (proxy_candidate &candidate : candidates) {
        /* A member that could not be reached gets its URLs again once it
         * has had time to come back. */
        if (is_down(candidate.rule))
            continue;
        candidate.score = carp_hash(url, candidate.rule->host.c_str());
    }
}

static uint32_t
carp_rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

/* The CARP string hash; each byte counts as a signed character. */
static uint32_t
carp_string_hash(const char *text)
{
    uint32_t hash = 0;
    for (const char *p = text; *p != '\0'; p++)
        hash += carp_rotl(hash, 19) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return hash;
}

uint32_t
carp_hash_value(const char *url, const char *member, uint32_t modulus)
{
    const uint32_t multiplier = 0x62531966;
    uint32_t url_hash = carp_string_hash(url);
    uint32_t member_hash = 0;
    if (member[0] != '\0') {
        member_hash = carp_string_hash(member);
        member_hash = carp_rotl(member_hash * multiplier, 21);
    }
    uint32_t combined = carp_rotl((url_hash ^ member_hash) * multiplier, 21);
    return modulus != 0 ? combined % modulus : combined;
}

uint32_t
ForwardSection::carp_hash(const char *url, const char *member)
{
    return carp_hash_value(url, member, fields[FWD_GLOBAL_CARP_MODULUS].unsigned_number);
}

bool
ForwardSection::peer_failed(CONNECTION_T *conn)
{
    if (conn->proxy_host.empty())
        return false;
    bool is_marked = false;
    read_lock();
    if (fields[FWD_GLOBAL_CARP].number != 0) {
        for (const Forward &rule : rules) {
            if (rule.host != conn->proxy_host || rule.type != conn->proxy_type ||
                forward_port(rule) != conn->proxy_port)
                continue;
            set_status(&rule, 1);
            is_marked = true;
        }
    }
    unlock();
    if (is_marked)
        putlog(
            LOG_ERROR | LOG_FORWARDING,
            "[IP:%s] CARP member %s:%d cannot be reached: its URLs go to the others for %d seconds",
            conn->ip.c_str(), conn->proxy_host.c_str(), conn->proxy_port,
            static_cast<int>(FORWARD_DOWN_SECS));
    return is_marked;
}

bool
ForwardSection::is_down(const Forward *rule)
{
    time_t down = get_status(rule);
    if (down == 0)
        return false;
    if (time(nullptr) - down < FORWARD_DOWN_SECS)
        return true;
    set_status(rule, 0);
    return false;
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

/* The proxy's own name: the command line's, else the general section's. */
static std::string
forward_own_name()
{
    std::string own_name = settings.names.hostname;
    if (own_name.empty() && general_section != nullptr)
        own_name = general_section->hostname_get();
    return own_name;
}

/* The port of <rule>'s peer; -1 stands for the default of its type. */
static int
forward_port(const Forward &rule)
{
    return rule.port != -1                       ? rule.port
           : rule.type == CONN_PROXY_HTTP_TUNNEL ? FORWARD_PORT_TUNNEL_DEFAULT
                                                 : FORWARD_PORT_DEFAULT;
}
