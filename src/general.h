/*
 * general.h - the general settings ("general": host name, temporary directory,
 * HTML line length, upstream pool, and per-request rules for time-outs, buffer
 * limits, CONNECT ports, compression and added headers) and the FTP gateway
 * settings ("ftp").
 *
 * Every getter takes and releases the section's read lock itself: do not call
 * one while holding the lock of "general". Other sections may call them while
 * holding their own lock; "general" never takes another section's lock.
 */
#pragma once

#include <list>
#include <string>

#include "section.h"

constexpr int GENERAL_TIMEOUT_DEFAULT = 60;      /* seconds, when no rule applies */
constexpr int GENERAL_TUNNEL_IDLE_DEFAULT = 600; /* seconds an idle tunnel stays open */

/* GeneralRequest - what the rules of "general" look at in a request: the LDAP
 * group list of the authenticated user and the request's profile list. Both
 * are borrowed from the caller for the length of one call. */
struct GeneralRequest {
    const StringList &ldap_groups;
    const StringList &profiles;
};

/* A compiled encodemime pattern, private to general.cpp: PCRE's POSIX header
 * declares regex_t as the C library's <regex.h> does, so it must not leak
 * into files that include the other one. */
struct GeneralPattern;

/* GeneralTimeouts - the three time-outs a request takes from its rule. */
struct GeneralTimeouts {
    int ctimeout_secs;    /* client side */
    int timeout_secs;     /* server side: connect and read */
    int keeptimeout_secs; /* keep-alive wait for the next request */
};

/* General - one compiled rule of "general", copied from its Item by update()
 * so that evaluation parses nothing. Owns its compiled pattern. */
class General
{
  public:
    /* Copies the typed values of <item>; an encodemime text that does not
     * compile is logged and leaves the rule without a pattern. */
    explicit General(const Item &item);
    ~General();
    General(const General &) = delete;
    General &operator=(const General &) = delete;

    /* applies() - enabled, and both profile conditions pass for <request>. */
    bool applies(const GeneralRequest &request) const;

    bool enabled;
    std::string comment;
    StringList ldap_profiles; /* tested against GeneralRequest::ldap_groups */
    StringList profiles;      /* tested against GeneralRequest::profiles */
    int ctimeout_secs;
    int timeout_secs;
    int keeptimeout_secs;
    unsigned int maxdbuffer_bytes; /* largest response body kept in memory */
    unsigned int maxubuffer_bytes; /* largest request body kept in memory */
    int bufferwait_secs;
    PortRangeList cports;       /* CONNECT ports; empty: any */
    GeneralPattern *encodemime; /* owned; NULL: no pattern */
    bool compressout;
    bool compressin;
    bool xforwardedfor;
    bool via;
};

/* GeneralSection - "general". Global options by position: hostname (STRING),
 * tmpdir (STRING), linelength, poolsize, pooltimeout, tunnel_idle_timeout
 * (INT). Its subsection holds the rules; the first that applies to a
 * request gives its values. */
class GeneralSection : public Section
{
  public:
    /* Reads the declaration; a declaration whose fields do not have the
     * expected count and types stops the process (assertion). */
    GeneralSection();

    /* update() - rebuilds the rules from the Items, subsection by subsection
     * and Item by Item. Caller holds the write lock. */
    void update() override;

    /* find() - the first rule, in order, that applies to <request>; NULL when
     * none does. Caller holds the read lock; the rule stays valid until it is
     * released. */
    const General *find(const GeneralRequest &request) const;

    /* Per-request values of the applying rule, or the defaults when none
     * applies: 60 s time-outs, 0 for the buffer sizes and the buffer wait,
     * false for compression and added headers. */
    int ctimeout_get(const GeneralRequest &request);
    int timeout_get(const GeneralRequest &request);
    int keeptimeout_get(const GeneralRequest &request);
    unsigned int maxdbuffer_get(const GeneralRequest &request);
    unsigned int maxubuffer_get(const GeneralRequest &request);
    int bufferwait_get(const GeneralRequest &request);
    bool compressout_get(const GeneralRequest &request);
    bool compressin_get(const GeneralRequest &request);
    bool xforwardedfor_get(const GeneralRequest &request);
    bool via_get(const GeneralRequest &request);

    /* cportrange_check() - whether CONNECT may reach <port>: the rule's port
     * list holds it (an empty list holds every port); true when no rule
     * applies. */
    bool cportrange_check(const GeneralRequest &request, int port);

    /* encodemime_check() - true only when the applying rule has a pattern and
     * it matches <content_type> (anywhere, ignoring case). NULL content type,
     * no rule or no pattern: false. */
    bool encodemime_check(const GeneralRequest &request, const char *content_type);

    /* set_general_properties() - fills <*timeouts> (not NULL) from the applying
     * rule, 60 s each when none applies, and returns the client-side time-out.
     * Run after the request's profiles change, so the rule follows them. */
    int set_general_properties(const GeneralRequest &request, GeneralTimeouts *timeouts);

    /* Global options, each read under the read lock. */
    int linelength_get();
    int poolsize_get();
    int pooltimeout_get();
    /* Seconds an idle CONNECT tunnel stays open; 0: without limit. */
    int tunnel_idle_timeout_get();
    std::string hostname_get(); /* copy of the text */
    std::string tmpdir_get();   /* copy of the text */

  private:
    std::list<General> rules; /* in rule order; guarded by the section lock */
};

/* FtpSection - "ftp", global options only, by position: passive (BOOL),
 * timeout (INT, seconds), user, password (STRING), sortorder, sortfield (INT). */
class FtpSection : public Section
{
  public:
    /* Reads the declaration; fields of another count or type stop the
     * process (assertion). */
    FtpSection();

    void update() override; /* nothing is compiled */

    int passive_get();
    int timeout_get();
    int sortorder_get();
    int sortfield_get();
    std::string user_get();     /* copy, under the read lock */
    std::string password_get(); /* copy, under the read lock */
};

extern GeneralSection *general_section;
extern FtpSection *ftp_section;

/* general_proxy_host() - the proxy's own host name: the one given on the
 * command line, else the "general" section's host name (read under its read
 * lock); "" when neither is set. */
std::string general_proxy_host();
