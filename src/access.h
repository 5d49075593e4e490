/*
 * access.h - the "access" section: access control. Decides for every request
 * whether the client may use the proxy, who the user is (Basic credentials
 * against local accounts in the rules, the password cache and PAM), which
 * profiles it starts with, which filters it bypasses and what it may do; the
 * stage-7 processor access_auth() with its 401/407 challenge; the access
 * error codes. The status phrases (code_to_error) come with header_build.h and
 * the pages of connection failures (error_to_template) with protocol.h.
 */
#pragma once

#include <list>
#include <string>
#include <vector>

#include "header.h"
#include "section.h"
#include "stages.h"

class Filebuf;
class Stats;
struct CONNECTION_T;
struct regex_pattern_t;

/* Codes of set_access_error_code(). */
constexpr int ACCESS_ERR_POLICY = 1;         /* 403 "Access Policy Denied" */
constexpr int ACCESS_ERR_PROXY_AUTH = 2;     /* 407 "Proxy Authentication Required" */
constexpr int ACCESS_ERR_WWW_AUTH = 3;       /* 401 "WWW Authentication Required" */
constexpr int ACCESS_ERR_LENGTH = 4;         /* 401 "unacceptable credential length" */
constexpr int ACCESS_ERR_NEGATIVE_CACHE = 5; /* 403 "negative in password cache" */
constexpr int ACCESS_ERR_LSA = 6;            /* 403 "Invalid LSA Auth" */
constexpr int ACCESS_ERR_LDAP = 7;           /* 403 "Invalid LDAP Auth" */
constexpr int ACCESS_ERR_SSO = 8;            /* 403 "Invalid SSO Auth" */

constexpr size_t ACCESS_CREDENTIAL_MAX = 510; /* characters of a user name or password */

/* The privileges of the built-in default rule: every bit but the web
 * interface and the bypass command, which only an explicit allow rule gives. */
constexpr unsigned ACCESS_DEFAULT_PRIVILEGES = ~(0x1u | 0x20u);

/* AccessInterface - one compiled entry of a rule's listening interfaces,
 * "address:port" with "*" for any address or any port; an IPv6 address is
 * written in brackets, "[::1]:8080". */
struct AccessInterface {
    bool is_valid;       /* false: the entry has no ":" and matches nothing */
    bool is_any_address; /* "*" before the ":" */
    std::string address; /* otherwise compared with the listening address (no brackets) */
    bool is_any_port;    /* "*" after the ":" */
    int port;            /* otherwise compared with the listening port; -1 never */
};

/* AccessRequest - what the rule test looks at, worked out once per request.
 * The texts are borrowed for one call; NULL means absent. */
struct AccessRequest {
    const char *interface;         /* listening address the client reached */
    int port;                      /* listening port */
    IpAddress client_address;      /* the judged client address */
    const char *sso_user;          /* user established by single sign-on */
    const char *user;              /* given user name */
    const char *password;          /* given password */
    const StringList *ldap_groups; /* the user's LDAP groups; NULL as empty */
};

/* Access - one compiled rule, copied from its Item by update() so that the
 * rule test parses nothing. Owns its pattern. */
class Access
{
  public:
    /* The built-in default rule: enabled, no conditions, not authenticating,
     * no account, ACCESS_DEFAULT_PRIVILEGES, no bypass bits, no web interface
     * credentials, no profiles. */
    Access();
    /* Copies the typed values of <item> (fields by position, see
     * AccessSection); a user-name pattern that does not compile is logged and
     * imposes no condition. */
    explicit Access(const Item &item);
    ~Access();
    Access(const Access &) = delete;
    Access &operator=(const Access &) = delete;

    /* applies() - the rule test: enabled; an interface entry matches (or
     * there are none); the client address is in <ip_ranges> (or they are
     * empty); with <authenticate> a subject (single sign-on user, else the
     * given user) matches the pattern and the LDAP profiles, or there is no
     * subject yet; without it, the local account matches (below). */
    bool applies(const AccessRequest &request) const;

    /* needs_authentication() - admitting a request through this rule asks
     * for a checked password: it authenticates, or it is a local account
     * with both a user name and a password. */
    bool needs_authentication() const;

    bool enabled;
    std::string comment;
    bool log;
    StringList ldap_profiles;
    std::vector<AccessInterface> interfaces; /* empty: any */
    IpRangeList ip_ranges;                   /* empty: any */
    bool authenticate;
    std::string username; /* pattern text, or the local account's name */
    std::string password; /* the local account's password, clear or crypt(3) */
    unsigned privileges;  /* CONN_ACCESS_* */
    unsigned bypass;      /* CONN_BYPASS_* */
    std::string interface_username;
    std::string interface_password; /* clear or crypt(3) */
    StringList assign_profiles;
    Stats *stats; /* one reference: the rule's user statistics, shared with
                   * the requests it admits */

  private:
    regex_pattern_t *username_pattern = nullptr; /* owned; NULL: none */
};

/*
 * AccessSection - "access". Global options by position: allow_first (BOOL),
 * ntlm (BOOL), trusted_forwarders (IP_RANGE_LIST), auth_service (STRING,
 * "host:port" of the NTLM authentication service). Subsections "allow" and
 * "deny" share one rule template, by position: enabled, comment, log,
 * ldap_profiles, interfaces, ip_ranges, authenticate, username, password,
 * privileges, bypass, interface_username, interface_password,
 * assign_profiles.
 *
 * The constructor registers access_auth() at PROC_REQUEST_AUTH and
 * installs the routines the single sign-on handshake asks this section
 * through (ntlm_access_set()).
 */
class AccessSection : public Section
{
  public:
    /* Reads the declaration; fields of another count or type stop the
     * process (assertion). */
    AccessSection();

    /* update() - rebuilds both rule lists and copies the global options.
     * Caller holds the write lock. */
    void update() override;

    /* decide() - the decision over both lists for <request>: with
     * allow_first, the first applying allow rule unless some deny rule
     * applies; without, the default rule unless some deny rule applies, and
     * then the first applying allow rule. NULL: refused. Caller holds the
     * read lock; the rule stays valid until it is released. */
    const Access *decide(const AccessRequest &request) const;

    /* check() - decide() for <conn> with <user> and <password> (NULL for a
     * request without credentials). A client address that is not a valid
     * dotted IPv4 address is logged ("%s malformatted: %s") and refused.
     * Caller holds the read lock. */
    const Access *check(CONNECTION_T *conn, const char *user, const char *password);

    /* setup() - applies admitting <rule> to <conn>: the authentication mark,
     * or the name "anonymous@<address>" without DN or LDAP groups; the
     * profiles (each once); the bypass bits (added) and privileges
     * (replaced); the web interface credentials. Caller holds the read lock. */
    void setup(CONNECTION_T *conn, const Access *rule);

    /* check_and_setup() - for a request without credentials: true when a
     * rule admits it (and was applied); false after logging the refusal and
     * filling the access-log record (403, "access-section"). Takes the read
     * lock itself. */
    bool check_and_setup(CONNECTION_T *conn);

    /* check_and_setup() - for a request with credentials: the admitting
     * rule's password check (local account, password cache, PAM, or a bind
     * to the directory for a user with a DN there), then
     * setup(). Returns the user name the request is attributed to (owned by
     * <conn>), or NULL while it still needs authentication. A name other than
     * "anonymous@..." is given only after a password was checked. Takes the
     * read lock itself; call it with no section lock held. */
    const char *check_and_setup(CONNECTION_T *conn, const char *user, const char *password);

    /* is_ntlm_enabled() - the ntlm option, under the read lock. */
    bool is_ntlm_enabled();

    /* auth_service_get() - the auth_service option ("host:port"), under the
     * read lock. */
    std::string auth_service_get();

    /* client_address() - stores in <*address> the address <conn>'s client
     * is judged by: the X-Forwarded-For value when the connection comes from
     * a trusted forwarder (the nearest address in it that is not itself a
     * trusted forwarder), else the connection's own address. Returns false
     * when that text is not an IPv4 or IPv6 address (it is stored all the
     * same, for the log). Takes the read lock. */
    bool client_address(const CONNECTION_T *conn, std::string *address);

    /* display_pam_msg() - logs the message of failed PAM status <status>
     * for <user> and, for a credential failure (6, 7, 10, 11, 12), stores a
     * negative password-cache entry for the pair. */
    void display_pam_msg(int status, const char *user, const char *password);

  private:
    bool client_address_locked(const CONNECTION_T *conn, std::string *text, IpAddress *address,
                               const char **source) const;
    void setup_locked(CONNECTION_T *conn, const Access *rule, const std::string &address);
    /* <ldap_verdict>: auth_ldap()'s answer for a directory user, made
     * before the lock was taken, or ACCESS_LDAP_UNASKED. */
    bool password_check_locked(CONNECTION_T *conn, const char *user, const char *password,
                               const std::string &address, int ldap_verdict);
    bool ldap_bind_wanted(CONNECTION_T *conn, const char *user, const char *password);

    bool allow_first = true;
    bool ntlm = false;
    IpRangeList trusted_forwarders; /* empty: trust nobody */
    std::string auth_service;       /* "host:port" of the NTLM service */
    std::list<Access> allow_rules;  /* in rule order; section lock */
    std::list<Access> deny_rules;
    Access default_access;
};

extern AccessSection *access_section;

/*----------------------------------------------------- the processor ---*/

/* access_auth() - stage PROC_REQUEST_AUTH, registered for every request, the
 * web interface's too: works out the user and decides on the request. OK:
 * the request goes on (DECLINED without the section). DONE: the answer
 * (refusal page or 401/407 challenge with the "badauth" page) is in
 * <conn>->response and its page in <fb>, for the pipeline to send. */
StageResult access_auth(CONNECTION_T *conn, Filebuf *fb);

/* access_block() - prepares the "noaccess" page: the response gets the
 * status of the refusal's access-log record (403 when it names none), <fb>
 * the page. */
void access_block(CONNECTION_T *conn, Filebuf *fb);

/* report_password_change() - the same with the "password" template, which
 * the client asked for: it goes out with 200. */
void report_password_change(CONNECTION_T *conn, Filebuf *fb);

/* access_password_command() - the "password" URL command for <user>: flushes
 * the user's password-cache entries, sets "USERNAME" and "PASSCOUNT" (-1 when
 * the cache is disabled) and prepares the "password" page. Returns DONE, as
 * the authentication stage it answers for. */
StageResult access_password_command(CONNECTION_T *conn, Filebuf *fb, const char *user);

/* set_access_error_code() - records refusal <code> (ACCESS_ERR_*) in the
 * template variables "FILTER" and "REASON" and in the access-log record
 * (filter, reason, status, cache and peer codes). Returns <code>. */
int set_access_error_code(CONNECTION_T *conn, int code);

/* unset_access_error_code() - clears what set_access_error_code() recorded. */
void unset_access_error_code(CONNECTION_T *conn);

/* access_password_check() - whether <given> is the password <configured>:
 * a configured value starting "$5$", "$6$" or "$y$" is a crypt(3) hash and
 * <given> is hashed with it; anything else is compared as clear text. Both
 * comparisons take constant time in the password's bytes. NULL <given> or an
 * empty <configured> never matches. */
bool access_password_check(const std::string &configured, const char *given);

/* access_forwarded_client() - the client named by the X-Forwarded-For value
 * <value> as seen from a trusted forwarder: the rightmost entry that is not
 * itself in <trusted> (the leftmost when all are), blanks trimmed. */
std::string access_forwarded_client(const char *value, const IpRangeList &trusted);
