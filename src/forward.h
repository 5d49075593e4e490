/*
 * forward.h - the "forward" section: choosing the upstream route of a request
 * among the forwarding rules (HTTP proxies, SOCKS4 and SOCKS5 servers, HTTP
 * proxies reached through a CONNECT tunnel): peers asked by ICP whether they
 * hold the URL, or the CARP hash of the URL against each peer's name.
 */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "section.h"

struct CONNECTION_T;

/* Forward::protocols: which requests a rule serves (bits in the order of the
 * section file's choice list). */
constexpr unsigned FORWARD_PROTO_HTTP = 0x1;
constexpr unsigned FORWARD_PROTO_FTP = 0x2;
constexpr unsigned FORWARD_PROTO_CONNECT = 0x4;

/* Forward::icp */
constexpr int FORWARD_ICP_NONE = 0;
constexpr int FORWARD_ICP_PARENT = 1;
constexpr int FORWARD_ICP_SIBLING = 2;

/* Ports for a rule whose port is -1. */
constexpr int FORWARD_PORT_DEFAULT = 3128;
constexpr int FORWARD_PORT_TUNNEL_DEFAULT = 443; /* type CONN_PROXY_HTTP_TUNNEL */

/* Candidate scores: a sibling's hit ranks above a parent's hit, a parent's
 * miss and a peer that is not asked by ICP; 0 is never chosen. */
constexpr uint32_t FORWARD_SCORE_UNASKED = 1;
constexpr uint32_t FORWARD_SCORE_PARENT_MISS = 10;
constexpr uint32_t FORWARD_SCORE_PARENT_HIT = 100;
constexpr uint32_t FORWARD_SCORE_SIBLING_HIT = 1000;

/* A peer found down is left alone this many seconds. */
constexpr time_t FORWARD_DOWN_SECS = 30;
/* Reply opcode of a candidate asked by ICP while its answer is awaited. */
constexpr int FORWARD_REPLY_AWAITED = 255;
/* Routes tried for one request when chosen CARP peers cannot be reached. */
constexpr int FORWARD_CARP_ATTEMPTS = 4;

/* carp_hash_value() - the CARP (version 1) score of <url> on the array member
 * named <member>, taken modulo <modulus> when it is not 0. */
uint32_t carp_hash_value(const char *url, const char *member, uint32_t modulus);

/* Forward - one compiled forwarding rule, copied from its Item by update(). */
class Forward
{
  public:
    explicit Forward(const Item &item);

    bool enabled;
    std::string comment;
    StringList ldap_profiles; /* tested against the request's ldap_groups */
    StringList profiles;      /* tested against the request's profiles */
    std::string host;         /* "": matching requests go direct */
    std::string username;     /* "": the connection keeps its own */
    std::string password;     /* "": the same; never logged */
    std::string domain;       /* NTLM domain; "": the same */
    int port;                 /* -1: FORWARD_PORT_DEFAULT or FORWARD_PORT_TUNNEL_DEFAULT */
    int icp;                  /* FORWARD_ICP_* */
    int icp_port;             /* UDP */
    int type;                 /* becomes CONNECTION_T.proxy_type: CONN_PROXY_HTTP .. _HTTP_TUNNEL */
    unsigned protocols;       /* FORWARD_PROTO_* bits */

  private:
    friend class ForwardSection;
    mutable time_t down_since = 0; /* when the peer stopped answering ICP; 0: up.
                                    * ForwardSection::status_lock */
};

/* proxy_candidate - a rule that applies to the request being routed; lives
 * for one selection. */
struct proxy_candidate {
    const Forward *rule;     /* borrowed from the section: valid under its read lock */
    uint32_t request_number; /* ICP request number sent to the peer */
    uint32_t score;          /* 0 at creation */
    int reply_opcode;        /* ICP reply opcode; FORWARD_REPLY_AWAITED while awaited */
};

/*
 * ForwardSection - "forward". Global options by position: enabled (BOOL),
 * carp (BOOL), carp_modulus (UINT). Rules: the Items of the first subsection,
 * fields by position: enabled, comment, ldap_profiles, profiles, host,
 * username, password, domain, port, icp, icp_port, type, protocols.
 */
class ForwardSection : public Section
{
  public:
    /* Reads the declaration; fields of another count or type stop the
     * process (assertion). */
    ForwardSection();
    ~ForwardSection() override;

    /* update() - rebuilds the rules from the Items of the first subsection;
     * every peer starts up again. Caller holds the write lock. */
    void update() override;

    /* forward_do() - chooses the upstream route of <conn>'s request under
     * the read lock. When a rule is chosen it sets <proxy_type>,
     * <proxy_host>, <proxy_port>, each of <proxy_user>, <proxy_password>,
     * <proxy_domain> for which the rule has a non-empty value, and the
     * access-log peer code, and logs "[IP:%s] proxy %s:%d". Otherwise (the
     * section is off, forwarding is bypassed, no rule applies, a matching
     * rule without a host comes first, no candidate scores) <conn> is left as
     * it is: the caller has set the direct route. Returns 0. */
    int forward_do(CONNECTION_T *conn);

    /* proxy_select() - the candidate rule to use, or NULL for direct. The
     * candidates are scored by CARP or ICP (a CONNECT by neither); the
     * highest score wins, ties are broken with rand(). Under CARP the
     * proxy's own name scoring at least as high keeps the request here, and
     * a request sent on is marked CONN_FL_FORWARDED (not kept in the local
     * cache). Sets the access-log peer code of the chosen rule. Caller holds
     * the read lock. */
    const Forward *proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);

    /* peer_select_icp() - asks every candidate ICP peer that is up whether it
     * holds the request's URL, all at once, and scores them by their
     * answers; a peer that does not answer within the cache section's ICP
     * time-out is marked down. Only an answer from the address and port a
     * query went to counts. peer_select_carp() - scores each candidate
     * with the CARP hash of the URL on its host; a peer marked down by
     * peer_failed() scores 0 until FORWARD_DOWN_SECS have passed. */
    void peer_select_icp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);
    void peer_select_carp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);

    /* carp_hash() - carp_hash_value() with the section's modulus. */
    uint32_t carp_hash(const char *url, const char *member);

    /* peer_failed() - the CARP peer <conn> was routed to could not be
     * reached: it is marked down so that its URLs go to the other members.
     * Returns whether a peer was marked (false without CARP). */
    bool peer_failed(CONNECTION_T *conn);

    /* get_status() - when <rule>'s peer stopped answering ICP (0: up).
     * set_status() - marks it down now (<down> non-zero) or up. */
    time_t get_status(const Forward *rule);
    void set_status(const Forward *rule, int down);

  private:
    /* is_down() - whether <rule>'s peer is marked down; one marked
     * FORWARD_DOWN_SECS ago or more is marked up again. */
    bool is_down(const Forward *rule);

    std::list<Forward> rules;    /* in rule order; section lock */
    pthread_mutex_t status_lock; /* guards Forward::down_since; after the section lock */
};

extern ForwardSection *forward_section;
