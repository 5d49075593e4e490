/*
 * access.cpp - access control: compiled access rules and their decision,
 * Basic authentication against local accounts, the password cache, PAM and
 * the directory (LDAP), the stage-7 processor with its challenge and
 * refusal pages, the access error codes and the status and template tables.
 *
 * DESIGN: update() compiles both rule lists under the write lock; a request
 * is judged under the read lock, which check_and_setup() takes and releases
 * on every path. The rule test parses nothing: addresses, ports, interfaces
 * and patterns are compiled, and the client address is worked out once per
 * decision. Everything written lives on the connection, which belongs to the
 * calling thread. Profiles are recomputed after the access lock is released,
 * so no two section locks are held together. The single sign-on handshake
 * (ntlm_talk) stands below this module: it reads the auth_service option and
 * the judged client address through the routines the constructor installs.
 *
 * Who the client is: the connection's own address, unless that address is a
 * trusted forwarder (an empty list trusts nobody); only then is the
 * X-Forwarded-For line believed. A client address that is not a dotted IPv4
 * address is refused outright.
 *
 * Who the user is: a name other than "anonymous@<address>" is given only
 * after a password was checked (local account with a password, password
 * cache, PAM, a bind to the directory). Passwords never reach a log line or a page.
 */
#include "access.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "accesslog.h"
#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface_session.h"
#include "ldap_profile.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "ntlm_talk.h"
#include "password_cache.h"
#include "profiles.h"
#include "regexp.h"
#include "stages.h"
#include "stats.h"
#include "template.h"
#include "urlcommand.h"

AccessSection *access_section = nullptr;

/* Global options by position. */
enum {
    ACCESS_ALLOW_FIRST,
    ACCESS_NTLM,
    ACCESS_TRUSTED_FORWARDERS,
    ACCESS_AUTH_SERVICE,
    ACCESS_N_GLOBALS
};

/* Rule fields by position. */
enum {
    ACCESS_RULE_ENABLED,
    ACCESS_RULE_COMMENT,
    ACCESS_RULE_LOG,
    ACCESS_RULE_LDAP_PROFILES,
    ACCESS_RULE_INTERFACES,
    ACCESS_RULE_IP_RANGES,
    ACCESS_RULE_AUTHENTICATE,
    ACCESS_RULE_USERNAME,
    ACCESS_RULE_PASSWORD,
    ACCESS_RULE_PRIVILEGES,
    ACCESS_RULE_BYPASS,
    ACCESS_RULE_INTERFACE_USERNAME,
    ACCESS_RULE_INTERFACE_PASSWORD,
    ACCESS_RULE_ASSIGN_PROFILES,
    ACCESS_RULE_N_FIELDS
};

static const FieldType access_global_types[ACCESS_N_GLOBALS] = {
    FieldType::BOOL,
    FieldType::BOOL,
    FieldType::IP_RANGE_LIST,
    FieldType::STRING,
};
static const FieldType access_rule_types[ACCESS_RULE_N_FIELDS] = {
    FieldType::BOOL,
    FieldType::STRING,
    FieldType::BOOL,
    FieldType::STRING_LIST,
    FieldType::STRING_LIST,
    FieldType::IP_RANGE_LIST,
    FieldType::BOOL,
    FieldType::STRING,
    FieldType::STRING,
    FieldType::STRING_SELECT_MANY,
    FieldType::STRING_SELECT_MANY,
    FieldType::STRING,
    FieldType::STRING,
    FieldType::STRING_LIST,
};

/* No directory bind was made for the credentials. */
static const int ACCESS_LDAP_UNASKED = -2;

/* The status of the "noaccess" page when its record names no refusal. */
static const int ACCESS_BLOCK_STATUS = 403;

/* Refusal codes: the "REASON" variable (and log reason) and the status. */
static const struct {
    const char *reason;
    int status;
} access_errors[] = {
    {"Access Policy Denied", 403},           /* 1 */
    {"Proxy Authentication Required", 407},  /* 2 */
    {"WWW Authentication Required", 401},    /* 3 */
    {"unacceptable credential length", 401}, /* 4 */
    {"negative in password cache", 403},     /* 5 */
    {"Invalid LSA Auth", 403},               /* 6 */
    {"Invalid LDAP Auth", 403},              /* 7 */
    {"Invalid SSO Auth", 403},               /* 8 */
};

static AccessInterface access_interface_compile(const std::string &entry);
static bool access_address_parse(const std::string &text, IpAddress *address);
static const char *access_sso_user(const CONNECTION_T *conn);
static bool access_is_sso_scheme(const char *credentials);
static std::string access_realm();
static void access_page(CONNECTION_T *conn, Filebuf *fb, const char *name, int status,
                        unsigned flags);
static void access_challenge(CONNECTION_T *conn, Filebuf *fb, bool www, bool negotiate,
                             const std::string &realm);
static std::string access_ntlm_service();
static void access_ntlm_client_address(const CONNECTION_T *conn, std::string *address);

/*----------------------------------------------------------- the rules ---*/
Access::Access()
    : enabled(true), log(false), authenticate(false), privileges(ACCESS_DEFAULT_PRIVILEGES),
      bypass(0), stats(userstats_init())
{
}

Access::Access(const Item &item)
    : enabled(item.fields[ACCESS_RULE_ENABLED].number != 0),
      comment(item.fields[ACCESS_RULE_COMMENT].text), log(item.fields[ACCESS_RULE_LOG].number != 0),
      ldap_profiles(item.fields[ACCESS_RULE_LDAP_PROFILES].list),
      ip_ranges(item.fields[ACCESS_RULE_IP_RANGES].ip_ranges),
      authenticate(item.fields[ACCESS_RULE_AUTHENTICATE].number != 0),
      username(item.fields[ACCESS_RULE_USERNAME].text),
      password(item.fields[ACCESS_RULE_PASSWORD].text),
      privileges(static_cast<unsigned>(item.fields[ACCESS_RULE_PRIVILEGES].number)),
      bypass(static_cast<unsigned>(item.fields[ACCESS_RULE_BYPASS].number)),
      interface_username(item.fields[ACCESS_RULE_INTERFACE_USERNAME].text),
      interface_password(item.fields[ACCESS_RULE_INTERFACE_PASSWORD].text),
      assign_profiles(item.fields[ACCESS_RULE_ASSIGN_PROFILES].list), stats(userstats_init())
{
    for (const std::string &entry : item.fields[ACCESS_RULE_INTERFACES].list)
        interfaces.push_back(access_interface_compile(entry));
    /* Only an authenticating rule reads its user name as a pattern. */
    if (authenticate && !username.empty())
        username_pattern = reg_compile(username.c_str(), REGEXP_ICASE);
}

Access::~Access()
{
    reg_free(username_pattern);
    username_pattern = nullptr;
    /* Requests it admitted may hold the set a while longer. */
    atom_release(stats);
    stats = nullptr;
}

bool
Access::applies(const AccessRequest &r) const
{
    if (!enabled)
        return false;
    if (!interfaces.empty()) {
        bool is_found = false;
        for (const AccessInterface &entry : interfaces) {
            if (!entry.is_valid || (!entry.is_any_port && entry.port != r.port))
                continue;
            if (entry.is_any_address || (r.interface != nullptr && entry.address == r.interface)) {
                is_found = true;
                break;
            }
        }
        if (!is_found)
            return false;
    }
    if (!ip_ranges.empty() && !ip_ranges.has(r.client_address))
        return false;

    if (authenticate) {
        const char *subject = r.sso_user != nullptr ? r.sso_user : r.user;
        /* Without a subject the rule applies, so that it can ask for one. */
        if (subject == nullptr)
            return true;
        if (username_pattern != nullptr && reg_exec(username_pattern, subject) != 0)
            return false;
        static const StringList none;
        return profile_find(r.ldap_groups != nullptr ? *r.ldap_groups : none, ldap_profiles);
    }

    /* A local account: an empty name is for requests without credentials;
     * a set name must be the given one, and a request without one passes so
     * that it can be asked for credentials. */
    if (username.empty()) {
        if (r.user != nullptr)
            return false;
    } else if (r.user != nullptr && username != r.user) {
        return false;
    }
    if (!password.empty() && r.password != nullptr)
        return access_password_check(password, r.password);
    return true;
}

bool
Access::needs_authentication() const
{
    return authenticate || (!username.empty() && !password.empty());
}

/*--------------------------------------------------------- the section ---*/
AccessSection::AccessSection() : Section("access", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once here
     * rather than reading the wrong member of a field on every request. */
    PELM_ASSERT(section_fields_check(name, fields, access_global_types, ACCESS_N_GLOBALS));
    for (const Subsection &subsection : subsections)
        PELM_ASSERT(section_fields_check(name + "/" + subsection.name, subsection.fields,
                                         access_rule_types, ACCESS_RULE_N_FIELDS));
    /* The interface's login is access control's too: it runs for every request. */
    processors.Add(access_auth, PROC_REQUEST_AUTH, "access_auth", StageScope::with_interface());
    ntlm_access_set(access_ntlm_service, access_ntlm_client_address);
    interface_password_check_set(access_password_check);
}

void
AccessSection::update()
{
    allow_first = fields[ACCESS_ALLOW_FIRST].number != 0;
    ntlm = fields[ACCESS_NTLM].number != 0;
    trusted_forwarders = fields[ACCESS_TRUSTED_FORWARDERS].ip_ranges;
    auth_service = fields[ACCESS_AUTH_SERVICE].text;
    allow_rules.clear();
    deny_rules.clear();
    for (const Subsection &subsection : subsections) {
        std::list<Access> *rules = nullptr;
        if (subsection.name == "allow")
            rules = &allow_rules;
        else if (subsection.name == "deny")
            rules = &deny_rules;
        else
            continue;
        for (const Item &item : subsection.items)
            rules->emplace_back(item);
    }
}

const Access *
AccessSection::decide(const AccessRequest &request) const
{
    const Access *allowed = nullptr;
    for (const Access &rule : allow_rules) {
        if (rule.applies(request)) {
            allowed = &rule;
            break;
        }
    }
    bool is_denied = false;
    for (const Access &rule : deny_rules) {
        if (rule.applies(request)) {
            is_denied = true;
            break;
        }
    }
    if (allow_first)
        return is_denied ? nullptr : allowed;
    return is_denied ? allowed : &default_access;
}

const Access *
AccessSection::check(CONNECTION_T *conn, const char *user, const char *password)
{
    std::string address;
    IpAddress judged = {};
    const char *source = nullptr;
    if (!client_address_locked(conn, &address, &judged, &source)) {
        putlog(LOG_SECURITY | LOG_ERROR, "%s malformatted: %s", source, address.c_str());
        return nullptr;
    }
    const char *interface = conn->interface.empty() ? nullptr : conn->interface.c_str();
    AccessRequest request = {interface, conn->port,        judged, access_sso_user(conn), user,
                             password,  &conn->ldap_groups};
    return decide(request);
}

void
AccessSection::setup(CONNECTION_T *conn, const Access *rule)
{
    std::string address;
    IpAddress judged = {};
    const char *source = nullptr;
    client_address_locked(conn, &address, &judged, &source);
    setup_locked(conn, rule, address);
}

bool
AccessSection::check_and_setup(CONNECTION_T *conn)
{
    std::string address;
    {
        SectionReadLock lock(this);
        const Access *rule = check(conn, nullptr, nullptr);
        IpAddress judged = {};
        const char *source = nullptr;
        client_address_locked(conn, &address, &judged, &source);
        if (rule != nullptr) {
            setup_locked(conn, rule, address);
            return true;
        }
    }
    putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] access policy has refused connection on port %d",
           address.c_str(), conn->port);
    conn->log.cache_code = ACCESSLOG_CACHE_TCP_DENIED;
    conn->log.peer_code = ACCESSLOG_PEER_DIRECT;
    conn->log.peer_host = TEMPLATE_PEER_HOST;
    conn->log.filter_name = "access-section";
    conn->log.reason = "access policy restrictions";
    conn->log.status = 403;
    return false;
}

const char *
AccessSection::check_and_setup(CONNECTION_T *conn, const char *user, const char *password)
{
    bool is_checked = false; /* a password was checked and found good */
    std::string address;
    /* A directory user's password is checked by a bind: a round trip, made
     * with no lock held and only when a rule will ask for it. */
    int ldap_verdict = ACCESS_LDAP_UNASKED;
    if (ldap_bind_wanted(conn, user, password))
        ldap_verdict = auth_ldap(user, password, conn);
    {
        SectionReadLock lock(this);
        IpAddress judged = {};
        const char *source = nullptr;
        client_address_locked(conn, &address, &judged, &source);
        const Access *rule = check(conn, user, password);
        if (rule != nullptr && rule->authenticate) {
            is_checked = password_check_locked(conn, user, password, address, ldap_verdict);
            if (is_checked) {
                setup_locked(conn, rule, address);
                /* setup() marked it; the password has just been checked. */
                conn->auth_flags &= ~CONN_AUTH_PENDING;
            } else {
                conn->auth_flags |= CONN_AUTH_PENDING;
            }
        } else if (rule != nullptr) {
            /* A local account: applies() compared the password when the
             * rule has one. Without one no password was checked, and the
             * request is treated as one without credentials. */
            is_checked = !rule->password.empty();
            if (is_checked)
                putlog(LOG_SECURITY | LOG_DEBUG, "[IP:%s] authentication succeeded for %s",
                       address.c_str(), user);
            setup_locked(conn, rule, address);
            conn->auth_flags &= ~CONN_AUTH_PENDING;
        } else {
            /* No rule takes these credentials. A proxied request may carry
             * them for someone else (an upstream proxy): judge it as one
             * without them. */
            rule = nullptr;
            if (conn->request != nullptr && conn->request->proxy_authorization != nullptr)
                rule = check(conn, nullptr, nullptr);
            if (rule != nullptr)
                setup_locked(conn, rule, address);
            else
                conn->auth_flags |= CONN_AUTH_PENDING;
            if ((conn->auth_flags & CONN_AUTH_PENDING) != 0)
                putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] authentication failed for %s@%s",
                       address.c_str(), user != nullptr ? user : "", address.c_str());
        }
    }
    if ((conn->auth_flags & CONN_AUTH_PENDING) != 0)
        return nullptr;
    if (is_checked)
        conn->username = std::string(user) + "@" + address;
    if (profile_section != nullptr)
        profile_section->profiles_update(conn);
    return conn->username.empty() ? nullptr : conn->username.c_str();
}

bool
AccessSection::is_ntlm_enabled()
{
    SectionReadLock lock(this);
    return ntlm;
}

std::string
AccessSection::auth_service_get()
{
    SectionReadLock lock(this);
    return auth_service;
}

bool
AccessSection::client_address(const CONNECTION_T *conn, std::string *address)
{
    SectionReadLock lock(this);
    IpAddress judged = {};
    const char *source = nullptr;
    return client_address_locked(conn, address, &judged, &source);
}

void
AccessSection::display_pam_msg(int status, const char *user, const char *password)
{
    switch (status) {
    case 6:  /* PAM_PERM_DENIED */
    case 7:  /* PAM_AUTH_ERR */
    case 10: /* PAM_USER_UNKNOWN */
    case 11: /* PAM_MAXTRIES */
    case 12: /* PAM_NEW_AUTHTOK_REQD */
        /* A verdict on the credentials: remember it. Other statuses say
         * nothing about them (a module missing, a service down). */
        update_password_cache(user, password, PASSWORD_CACHE_NEGATIVE);
        break;
    default:
        break;
    }
    char message[512];
    putlog(LOG_SECURITY | LOG_ERROR, "%s", auth_pam_message(status, message, sizeof(message)));
}

/*------------------------------------------------------------- private ---*/
/* client_address_locked() - the judged client address of <conn> as text and
 * as an address, and where it came from ("connection ip" or "xforwardedfor").
 * False when the text is not an IPv4 or IPv6 address. Caller holds the lock. */
bool
AccessSection::client_address_locked(const CONNECTION_T *conn, std::string *text,
                                     IpAddress *address, const char **source) const
{
    *source = "connection ip";
    *text = conn->ip;
    IpAddress own = {};
    bool is_valid = access_address_parse(*text, &own);
    /* IpRangeList::has() takes an empty list for every address: test the
     * emptiness first, so that no forwarder at all means trusting nobody. */
    if (is_valid && !trusted_forwarders.empty() && trusted_forwarders.has(own) &&
        conn->request != nullptr && conn->request->x_forwarded_for != nullptr) {
        *source = "xforwardedfor";
        *text = access_forwarded_client(conn->request->x_forwarded_for, trusted_forwarders);
        return access_address_parse(*text, address);
    }
    *address = own;
    return is_valid;
}

/* setup_locked() - setup() with the judged client address <address>. */
void
AccessSection::setup_locked(CONNECTION_T *conn, const Access *rule, const std::string &address)
{
    if (rule->needs_authentication()) {
        conn->auth_flags |= CONN_AUTH_PENDING;
    } else {
        /* No password will be checked: no identity, no directory groups. */
        conn->auth_flags &= ~CONN_AUTH_PENDING;
        conn->username = "anonymous@" + address;
        conn->dn.clear();
        conn->ldap_groups.clear();
    }
    /* The client's credentials were read by the proxy: they stay here. */
    if (rule->authenticate || !rule->username.empty())
        conn->auth_flags |= CONN_AUTH_CLIENT_CREDENTIALS;
    else
        conn->auth_flags &= ~CONN_AUTH_CLIENT_CREDENTIALS;

    conn->profiles.clear();
    for (const std::string &name : rule->assign_profiles) {
        if (name.empty() || conn->profiles.has(name))
            continue;
        conn->profiles.push_back(name);
        if (rule->log)
            putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
    }
    conn->bypass |= rule->bypass;
    conn->access = rule->privileges;
    conn->interface_username = rule->interface_username;
    conn->interface_password = rule->interface_password;
    stats_rule_take(conn, rule->stats);
    /* The bypass command acts before the request stages that it skips. */
    bypass_check(conn);
}

/* password_check_locked() - the password check of an authenticating rule
 * for <user> and <password>: lengths, then the password cache, then PAM,
 * or for a user with a DN and groups the directory's verdict <ldap_verdict>.
 * True when the password is good. Caller holds the section's read lock; the
 * password cache takes its own. */
bool
AccessSection::password_check_locked(CONNECTION_T *conn, const char *user, const char *password,
                                     const std::string &address, int ldap_verdict)
{
    if (user == nullptr || password == nullptr || user[0] == '\0' || password[0] == '\0' ||
        strlen(user) > ACCESS_CREDENTIAL_MAX || strlen(password) > ACCESS_CREDENTIAL_MAX) {
        putlog(LOG_SECURITY | LOG_WARNING,
               "[IP:%s] authentication failed either username or password is more than 510 "
               "characters",
               address.c_str());
        return false;
    }
    if (access_sso_user(conn) != nullptr)
        return true;
    switch (check_password_cache(user, password)) {
    case PASSWORD_CACHE_POSITIVE:
        return true;
    case PASSWORD_CACHE_NEGATIVE:
        putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] password cache: authentication failed for %s",
               address.c_str(), user);
        return false;
    default:
        break;
    }
    if (conn->ldap_groups.size() >= 2) {
        /* A directory user: the bind decides. Only a definite answer is
         * remembered; a directory that could not be asked says nothing. */
        if (ldap_verdict == 1) {
            putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", address.c_str(),
                   "successful", user);
            update_password_cache(user, password, PASSWORD_CACHE_POSITIVE);
            return true;
        }
        if (ldap_verdict == 0)
            update_password_cache(user, password, PASSWORD_CACHE_NEGATIVE);
        return false;
    }
    int status = auth_pam(user, password);
    if (status == 0) {
        putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", address.c_str(), user);
        update_password_cache(user, password, PASSWORD_CACHE_POSITIVE);
        return true;
    }
    display_pam_msg(status, user, password);
    return false;
}

/* ldap_bind_wanted() - whether the credentials go to the directory: an
 * authenticating rule takes them, they are of a fit length, no single
 * sign-on vouches for the user, the password cache has no verdict, and the
 * user has a DN and groups. Takes the read lock. */
bool
AccessSection::ldap_bind_wanted(CONNECTION_T *conn, const char *user, const char *password)
{
    if (conn->ldap_groups.size() < 2 || user == nullptr || password == nullptr ||
        user[0] == '\0' || password[0] == '\0' || strlen(user) > ACCESS_CREDENTIAL_MAX ||
        strlen(password) > ACCESS_CREDENTIAL_MAX || access_sso_user(conn) != nullptr)
        return false;
    {
        SectionReadLock lock(this);
        const Access *rule = check(conn, user, password);
        if (rule == nullptr || !rule->authenticate)
            return false;
    }
    return check_password_cache(user, password) == 0;
}

/*----------------------------------------------------- the processor ---*/
StageResult
access_auth(CONNECTION_T *conn, Filebuf *fb)
{
    AccessSection *section = access_section;
    HEADER *req = conn->request;
    if (section == nullptr || req == nullptr)
        return StageResult::DECLINED;
    /* The identity is worked out afresh for every request: nothing a
     * previous request on this connection established carries over. */
    conn->username.clear();
    conn->auth_flags &= ~CONN_AUTH_PENDING;
    const URL_COMMAND *password = url_command_find(conn->url_commands, "password");
    if (password != nullptr && password->option != nullptr && password->option[0] != '\0')
        return access_password_command(conn, fb, password->option);

    /* A client that cannot be placed is refused below, whatever it sends. */
    std::string address;
    bool is_placed = section->client_address(conn, &address);
    /* The record names the client the request was judged by. */
    if (is_placed)
        conn->log.client = address;

    std::string realm = access_realm();
    bool is_direct = req->type == HEADER_TYPE_TRANSPARENT;
    const char *credentials = nullptr;
    if (is_direct) {
        if ((req->host_header == nullptr || strcasecmp(req->host_header, realm.c_str()) == 0) &&
            (req->host == nullptr || strcasecmp(req->host, realm.c_str()) == 0))
            credentials = req->authorization;
    } else {
        credentials = req->proxy_authorization;
    }
    /* NTLM and Negotiate are offered and taken with the ntlm option. */
    const bool is_sso_offered = section->is_ntlm_enabled();
    if (is_direct && is_sso_offered) {
        /* An intercepted client takes the proxy for the origin it named, so
         * it answers our challenge in either line, whatever its Host. */
        const char *sso = ntlm_credentials(req);
        if (access_is_sso_scheme(sso))
            credentials = sso;
    }

    if (!is_placed) {
        credentials = nullptr;
    } else if (credentials != nullptr && strchr(credentials, ' ') == nullptr) {
        putlog(LOG_SECURITY | LOG_ERROR, "[IP:%s] invalid authorization header", address.c_str());
        credentials = nullptr;
    }
    if (credentials != nullptr) {
        /* Marked until a rule admits the request with these credentials. */
        conn->auth_flags |= CONN_AUTH_PENDING;
        const char *space = strchr(credentials, ' ');
        std::string scheme(credentials, space - credentials);
        if (strcasecmp(scheme.c_str(), "Basic") == 0) {
            const char *encoded = space;
            while (*encoded == ' ')
                encoded++;
            size_t max = strlen(encoded) / 4 * 3 + 3;
            std::vector<unsigned char> decoded(max + 1);
            long n = from64tobits(decoded.data(), encoded, max);
            const unsigned char *colon =
                n > 3 ? static_cast<const unsigned char *>(memchr(decoded.data(), ':', n))
                      : nullptr;
            if (colon != nullptr) {
                std::string user(reinterpret_cast<const char *>(decoded.data()),
                                 colon - decoded.data());
                std::string password(reinterpret_cast<const char *>(colon + 1),
                                     decoded.data() + n - (colon + 1));
                /* The user's DN and LDAP groups, which rules may ask for.
                 * A NUL inside either part ends it, as C text. */
                set_connection_dn(user.c_str(), conn);
                section->check_and_setup(conn, user.c_str(), password.c_str());
                OPENSSL_cleanse(&password[0], password.size());
            }
            OPENSSL_cleanse(decoded.data(), decoded.size());
        } else if (is_sso_offered && access_is_sso_scheme(credentials)) {
            conn->auth_scheme =
                strcasecmp(scheme.c_str(), "NTLM") == 0 ? CONN_AUTH_NTLM : CONN_AUTH_NEGOTIATE;
            /* The handshake may replace the request: <req> and <credentials>
             * are not used after it. */
            if (access_sso_user(conn) == nullptr)
                ntlm_communicate(conn, credentials);
            credentials = nullptr;
            req = conn->request;
            if (conn->log.filter_name == "security-restrictions") {
                /* The last request's URL commands were answered already. */
                return StageResult::DONE;
            }
            if (access_sso_user(conn) != nullptr) {
                set_connection_dn(conn->auth_user.c_str(), conn);
                section->check_and_setup(conn, conn->auth_user.c_str(), conn->auth_user.c_str());
                if ((conn->auth_flags & CONN_AUTH_PENDING) != 0)
                    putlog(LOG_SECURITY | LOG_WARNING,
                           "IP:%s] NTLM user [%s] denied by access restrictions", address.c_str(),
                           conn->auth_user.c_str());
            }
        }
        if ((conn->auth_flags & CONN_AUTH_PENDING) == 0) {
            unset_access_error_code(conn);
            return StageResult::OK;
        }
        set_access_error_code(
            conn, is_sso_offered ? ACCESS_ERR_SSO
                                 : (is_direct ? ACCESS_ERR_WWW_AUTH : ACCESS_ERR_PROXY_AUTH));
        access_challenge(conn, fb, is_direct, is_sso_offered, realm);
        conn->keepalive_client = 0;
        return StageResult::DONE;
    }

    if (!section->check_and_setup(conn)) {
        access_block(conn, fb);
        return StageResult::DONE;
    }
    statincr_ipaddresses(conn);
    if ((conn->auth_flags & CONN_AUTH_PENDING) == 0) {
        unset_access_error_code(conn);
        if (profile_section != nullptr)
            profile_section->profiles_update(conn);
        return StageResult::OK;
    }
    if (access_sso_user(conn) != nullptr) {
        /* A connection signed on earlier: its user is judged afresh. */
        set_connection_dn(conn->auth_user.c_str(), conn);
        section->check_and_setup(conn, conn->auth_user.c_str(), conn->auth_user.c_str());
        if ((conn->auth_flags & CONN_AUTH_PENDING) == 0) {
            unset_access_error_code(conn);
            return StageResult::OK;
        }
        putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] access restrictions: blocked user[%s]",
               address.c_str(), conn->auth_user.c_str());
    }
    set_access_error_code(conn, is_direct ? ACCESS_ERR_WWW_AUTH : ACCESS_ERR_PROXY_AUTH);
    access_challenge(conn, fb, is_direct, is_sso_offered, realm);
    /* Only a connection-bound handshake needs the same connection back. */
    if (req->authorization == nullptr)
        conn->keepalive_client = 0;
    return StageResult::DONE;
}

void
access_block(CONNECTION_T *conn, Filebuf *fb)
{
    std::string address = conn->ip;
    if (access_section != nullptr)
        access_section->client_address(conn, &address);
    putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] Access Denied by Access Restrictions",
           address.c_str());
    http_header_free(conn->response);
    conn->response = nullptr;
    /* The page goes out with the status of the refusal's record. */
    int status = conn->log.status >= 400 ? conn->log.status : ACCESS_BLOCK_STATUS;
    access_page(conn, fb, "noaccess", status, 0);
}

void
report_password_change(CONNECTION_T *conn, Filebuf *fb)
{
    http_header_free(conn->response);
    conn->response = nullptr;
    access_page(conn, fb, "password", 200, TEMPLATE_FL_ASKED);
}

StageResult
access_password_command(CONNECTION_T *conn, Filebuf *fb, const char *user)
{
    int count = password_cache_flush_user(user);
    std::string address = conn->ip;
    if (access_section != nullptr)
        access_section->client_address(conn, &address);
    putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] %d records for user: %s flushed from cache",
           address.c_str(), count, user);
    conn->variables["USERNAME"] = user;
    conn->variables["PASSCOUNT"] = std::to_string(count);
    report_password_change(conn, fb);
    return StageResult::DONE;
}

/*------------------------------------------------------ error codes ---*/
int
set_access_error_code(CONNECTION_T *conn, int code)
{
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables["FILTER"] = "access-restrictions";
    conn->log.filter_name = "access-restrictions";
    conn->log.peer_code = ACCESSLOG_PEER_DIRECT;
    conn->log.peer_host = TEMPLATE_PEER_HOST;
    conn->log.cache_code = ACCESSLOG_CACHE_TCP_DENIED;
    int n = static_cast<int>(sizeof(access_errors) / sizeof(access_errors[0]));
    if (code >= 1 && code <= n) {
        conn->variables["REASON"] = access_errors[code - 1].reason;
        conn->log.reason = access_errors[code - 1].reason;
        conn->log.status = access_errors[code - 1].status;
    } else {
        conn->variables["REASON"] = "Access Policy Denied";
        conn->log.reason = "Unspecified";
        conn->log.status = 403;
    }
    return code;
}

void
unset_access_error_code(CONNECTION_T *conn)
{
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->log.cache_code = 0;
    conn->log.peer_code = 0;
    conn->log.peer_host = "-";
    conn->log.filter_name = "-";
    conn->log.reason = "-";
    conn->log.status = 200;
}

/*--------------------------------------------------------- passwords ---*/
bool
access_password_check(const std::string &configured, const char *given)
{
    if (given == nullptr || configured.empty())
        return false;
    if (configured.compare(0, 3, "$5$") == 0 || configured.compare(0, 3, "$6$") == 0 ||
        configured.compare(0, 3, "$y$") == 0) {
        /* struct crypt_data is tens of kilobytes: not on a thread's stack. */
        struct crypt_data *data =
            static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
        if (data == nullptr)
            return false;
        const char *hashed = crypt_r(given, configured.c_str(), data);
        /* A failing crypt_r() returns NULL or a text starting with "*". */
        bool is_same = hashed != nullptr && hashed[0] != '*' &&
                       strlen(hashed) == configured.size() &&
                       CRYPTO_memcmp(hashed, configured.data(), configured.size()) == 0;
        OPENSSL_cleanse(data, sizeof(struct crypt_data));
        free(data);
        return is_same;
    }
    size_t len = strlen(given);
    return len == configured.size() && CRYPTO_memcmp(given, configured.data(), len) == 0;
}

std::string
access_forwarded_client(const char *value, const IpRangeList &trusted)
{
    std::vector<std::string> entries;
    const char *p = value != nullptr ? value : "";
    for (;;) {
        const char *comma = strchr(p, ',');
        const char *stop = comma != nullptr ? comma : p + strlen(p);
        const char *first = p;
        while (first < stop && (*first == ' ' || *first == '\t'))
            first++;
        const char *last = stop;
        while (last > first && (last[-1] == ' ' || last[-1] == '\t'))
            last--;
        entries.emplace_back(first, last - first);
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    /* From the nearest hop back: every trusted forwarder in the chain added
     * the address it received from; the first untrusted one is the client.
     * A malformed entry stops the walk and is returned, to be refused. */
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        IpAddress address = {};
        if (!access_address_parse(*it, &address))
            return *it;
        if (trusted.empty() || !trusted.has(address))
            return *it;
    }
    return entries.front();
}

/*------------------------------------------------------------- helpers ---*/
static AccessInterface
access_interface_compile(const std::string &entry)
{
    AccessInterface compiled = {false, false, "", false, -1};
    /* "[v6]:port": the address's own colons are inside the brackets. */
    size_t close = entry[0] == '[' ? entry.find("]:") : std::string::npos;
    size_t colon = close != std::string::npos ? close + 1 : entry.find(':');
    if (colon == std::string::npos)
        return compiled;
    compiled.is_valid = true;
    compiled.address =
        close != std::string::npos ? entry.substr(1, close - 1) : entry.substr(0, colon);
    compiled.is_any_address = compiled.address == "*";
    std::string port = entry.substr(colon + 1);
    compiled.is_any_port = port == "*";
    if (!compiled.is_any_port && !port.empty() && port.size() <= 5 &&
        port.find_first_not_of("0123456789") == std::string::npos)
        compiled.port = atoi(port.c_str());
    return compiled;
}

/* A dotted IPv4 address (four decimal parts, nothing else) or an IPv6
 * address in its text form (no brackets, no zone). */
static bool
access_address_parse(const std::string &text, IpAddress *address)
{
    unsigned char bytes[sizeof(struct in6_addr)];
    if (text.empty())
        return false;
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        uint32_t v4;
        memcpy(&v4, bytes, sizeof(v4));
        *address = IpAddress::from_ipv4(ntohl(v4));
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return false;
    memcpy(address->bytes, bytes, sizeof(address->bytes));
    return true;
}

/* The user established by a completed single sign-on, or NULL. */
static const char *
access_sso_user(const CONNECTION_T *conn)
{
    if (conn->auth_state == CONN_AUTH_STATE_DONE && !conn->auth_user.empty())
        return conn->auth_user.c_str();
    return nullptr;
}

/* Whether <credentials> (scheme, blank, token; NULL allowed) are a step of
 * a single sign-on handshake: NTLM or Negotiate, in any case. */
static bool
access_is_sso_scheme(const char *credentials)
{
    if (credentials == nullptr)
        return false;
    size_t length = strcspn(credentials, " ");
    if (credentials[length] != ' ')
        return false;
    return (length == 4 && strncasecmp(credentials, "NTLM", 4) == 0) ||
           (length == 9 && strncasecmp(credentials, "Negotiate", 9) == 0);
}

/* The realm of the challenge: the proxy's own host name. */
static std::string
access_realm()
{
    return general_proxy_host();
}

/* access_page() - the response to <conn> becomes the template <name> and its
 * text goes into <fb>. A new response gets the status template_status_choose()
 * gives for <status> and <flags> (a configured template's own code wins); an
 * existing one (a challenge) keeps its status line. The response carries the
 * lines of every template page when the template exists. */
static void
access_page(CONNECTION_T *conn, Filebuf *fb, const char *name, int status, unsigned flags)
{
    int code = -1;
    std::string content_type;
    Filebuf *page = template_section != nullptr
                        ? template_section->get(conn, name, &code, &content_type)
                        : nullptr;
    if (conn->response == nullptr) {
        conn->response = header_new();
        conn->response->type = HEADER_TYPE_RESPONSE;
        conn->response->version = HEADER_VERSION_11;
        conn->response->code = template_status_choose(name, code, status, flags);
    }
    if (fb != nullptr) {
        fb->Resize(0);
        if (page != nullptr && page->size > 0)
            fb->Add(page->data, page->size);
    }
    if (page != nullptr) {
        template_response_lines(conn->response, name);
        header_text_set(&conn->response->content_type,
                        content_type.empty() ? "text/plain" : content_type.c_str());
    }
    delete page;
}

/* The 401 (<www>) or 407 challenge with the "badauth" page. */
static void
access_challenge(CONNECTION_T *conn, Filebuf *fb, bool www, bool negotiate,
                 const std::string &realm)
{
    http_header_free(conn->response);
    conn->response = auth_header(www, negotiate, realm.c_str());
    access_page(conn, fb, "badauth", 0, 0);
}

/* The single sign-on handshake's questions (ntlm_access_set()), answered by
 * the section in use when they are asked. */
static std::string
access_ntlm_service()
{
    return access_section != nullptr ? access_section->auth_service_get() : "";
}

static void
access_ntlm_client_address(const CONNECTION_T *conn, std::string *address)
{
    if (access_section != nullptr)
        access_section->client_address(conn, address);
}
