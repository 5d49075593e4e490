/*
 * ldap_profile.cpp - the "ldap" section: directory servers read into the DN
 * cache (in bulk by the reader thread, or one unknown user), its expiry, the
 * pool of directory connections, Basic passwords checked by binding as the
 * user; the entries' bind passwords recovered with the key file.
 *
 * DESIGN: update() runs under the section's write lock and makes no round
 * trip: it rebuilds the entries as a shared read-only snapshot and hands
 * the bulk read to the reader thread. Every round trip (the bulk read, the
 * look-up of an unknown user, a user's bind) works on a snapshot copied
 * under the read lock and released before the first byte goes out, so a
 * slow directory never holds up an edit of the section, and nothing here
 * takes the section's lock twice.
 *
 * Pooled connections carry the state of their last bind. Only connections
 * bound with the entry's search credentials are handed out for searches; a
 * connection re-bound as a user stays a user connection until it is closed.
 */
#include "ldap_profile.h"

#include <lber.h>
#include <ldap.h>
#include <strings.h>

#include <cstring>

#include <openssl/crypto.h>

#include "assertion.h"
#include "connection.h"
#include "dn_cache.h"
#include "globals.h"
#include "ldap_password.h"
#include "log.h"
#include "mem.h"
#include "stages.h"
#include "threads.h"
#include "timers.h"

// Set elsewhere; check_dn_cache, set_connection_dn and auth_ldap test it for NULL before use.
LdapSection *ldap_section = nullptr;
// Made on first need by update(), do_ldap_auth(), ldap_search_connection() or ldap_configure();
// its capacity is fixed at that moment.
LdapPool *ldappool = nullptr;

/* Global options by position. */
enum { LDAP_ENABLED, LDAP_KEYFILE, LDAP_N_GLOBALS };

/* Directory entry fields by position. */
enum {
    // Positions must match ldap_rule_types one for one; the constructor asserts this for every
    // subsection.
    LDAP_RULE_ENABLED,
    LDAP_RULE_COMMENT,
    LDAP_RULE_PROXY_HOST,
    LDAP_RULE_HOST,
    LDAP_RULE_PORT,
    LDAP_RULE_SSL,
    LDAP_RULE_RESERVED,
    LDAP_RULE_MAXRECORDS,
    LDAP_RULE_USERFILTER,
    LDAP_RULE_GROUPFILTER,
    LDAP_RULE_BINDDN,
    LDAP_RULE_BINDPASSWORD,
    LDAP_RULE_BASEDN,
    LDAP_RULE_DOMAIN,
    LDAP_RULE_LOGINATTRIBUTES,
    LDAP_RULE_GROUPATTRIBUTES,
    LDAP_RULE_N_FIELDS
};

static const FieldType ldap_global_types[LDAP_N_GLOBALS] = {FieldType::BOOL, FieldType::STRING};
static const FieldType ldap_rule_types[LDAP_RULE_N_FIELDS] = {
    FieldType::BOOL,   FieldType::STRING,      FieldType::STRING,      FieldType::STRING,
    FieldType::INT,    FieldType::INT,         FieldType::INT,         FieldType::INT,
    FieldType::STRING, FieldType::STRING,      FieldType::STRING,      FieldType::STRING,
    FieldType::STRING, FieldType::STRING,      FieldType::STRING_LIST, FieldType::STRING_LIST,
};

/* Every round trip to a directory ends within this many seconds. */
static const int LDAP_WAIT_SECS = 10;
// Record limit used when an entry's maxrecords is below 1.
static const int LDAP_DEFAULT_RECORDS = 1024;
// Domain given to login values without "@" under an entry with no domain, and the placeholder
// ldap_or_na() logs for empty text.
static const char LDAP_NO_DOMAIN[] = "_NA_";

/* The bulk read update() asks for; the reader thread runs it. */
static pthread_mutex_t ldap_reader_lock = PTHREAD_MUTEX_INITIALIZER;
// One pending slot: posting again before the reader takes it replaces the older snapshot, so only
// the newest bulk read runs.
static pthread_cond_t ldap_reader_cond = PTHREAD_COND_INITIALIZER;
static std::shared_ptr<const LdapEntries> ldap_reader_pending;
/* Counts update() calls: a read that started before the last one stores
 * nothing, since the cache it would fill has been emptied for new entries. */
static std::atomic<unsigned> ldap_generation{0};

static void ldap_reader_post(std::shared_ptr<const LdapEntries> entries);
static void *ldap_reader_thread(void *arg);
static LDAP *ldap_search_connection(const LdapAuth &entry);
static std::vector<std::string> ldap_values(LDAP *ld, LDAPMessage *message, const char *attr);
static bool ldap_same_domain(const std::string &a, const std::string &b);
static const char *ldap_or_na(const std::string &text);
static void ldap_unbind(LDAP *ld);
static int ldap_pool_capacity();

/*------------------------------------------------------------- entries ---*/
StringList
ldap_dn_components(const std::string &dn)
{
    // Splits a DN at unescaped commas, trims spaces and tabs, drops empty parts: "cn=a\,b,
    // ou=x,,dc=y" gives "cn=a\,b", "ou=x" and "dc=y".
    StringList parts;
    std::string part;
    auto flush = [&parts, &part]() {
        size_t first = part.find_first_not_of(" \t");
        size_t last = part.find_last_not_of(" \t");
        if (first != std::string::npos)
            parts.push_back(part.substr(first, last - first + 1));
        part.clear();
    };
    for (size_t i = 0; i < dn.size(); i++) {
        // A backslash and the character after it are copied together, keeping the escape; a
        // backslash as the last character is copied as an ordinary one.
        if (dn[i] == '\\' && i + 1 < dn.size()) {
            part += dn[i];
            part += dn[++i];
        } else if (dn[i] == ',') {
            flush();
        } else {
            part += dn[i];
        }
    }
    flush();
    return parts;
}

std::string
ldap_user_domain(const std::string &user)
{
    // The first form found wins: "bob@corp" gives "corp", "CORP\bob" gives "CORP",
    // "cn=bob,dc=corp,dc=com" gives "dc=corp,dc=com"; a plain "bob" gives "".
    size_t at = user.find('@');
    if (at != std::string::npos)
        return user.substr(at + 1);
    size_t backslash = user.find('\\');
    if (backslash != std::string::npos)
        return user.substr(0, backslash);
    if (user.find(',') != std::string::npos) {
        // The "dc=" test ignores case, and the domain runs from its first occurrence to the end of
        // the text.
        for (size_t i = 0; i + 3 <= user.size(); i++) {
            if (strncasecmp(user.c_str() + i, "dc=", 3) == 0)
                return user.substr(i);
        }
    }
    return "";
}

std::string
ldap_user_filter(const LdapAuth &entry, const char *user)
{
    // A NULL user matches any value, which the bulk read uses to list every user.
    std::string value = "*";
    if (user != nullptr) {
        struct berval raw;
        raw.bv_val = const_cast<char *>(user);
        raw.bv_len = strlen(user);
        struct berval escaped = {0, nullptr};
        // The user's text is escaped for filter syntax; when escaping fails the filter is "".
        if (ldap_bv2escaped_filter_value(&raw, &escaped) != 0)
            return "";
        value.assign(escaped.bv_val, escaped.bv_len);
        ber_memfree(escaped.bv_val);
    }
    // One clause per login attribute: with uid and mail and the user bob,
    // "(|(uid=bob)(mail=bob))".
    std::string any = "(|";
    for (const std::string &attr : entry.loginattributes)
        any += "(" + attr + "=" + value + ")";
    any += ")";
    if (entry.userfilter.empty())
        return any;
    std::string condition = entry.userfilter;
    // A userfilter without parentheses is wrapped: "objectClass=person" gives
    // "(&(objectClass=person)(|(uid=bob)))".
    if (condition[0] != '(')
        condition = "(" + condition + ")";
    return "(&" + condition + any + ")";
}

bool
ldap_login_value(const std::string &entry_domain, const std::string &value, std::string *login,
                 std::string *domain)
{
    // "bob" gives login bob in the entry's domain (or "_NA_"); "bob@corp" gives login bob in
    // domain corp.
    size_t at = value.find('@');
    if (at == std::string::npos) {
        *login = value;
        *domain = entry_domain.empty() ? LDAP_NO_DOMAIN : entry_domain;
        return true;
    }
    std::string named = value.substr(at + 1);
    // A named domain other than the entry's is refused (case ignored); an entry with no domain
    // accepts any named one.
    if (!entry_domain.empty() && strcasecmp(entry_domain.c_str(), named.c_str()) != 0)
        return false;
    *login = value.substr(0, at);
    *domain = named;
    return true;
}

void
LdapGroupPool::user_insert(const std::string &login, const std::string &dn,
                           const std::string &domain)
{
    // An exact duplicate of login, DN and domain is logged and skipped, so a value read twice adds
    // one user.
    for (const LdapUser &user : users) {
        if (user.dn == dn && user.login == login && user.domain == domain) {
            putlog(LOG_DEBUG | LOG_SECURITY, "ldap: already added: %s [%s]", login.c_str(),
                   dn.c_str());
            return;
        }
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "ldap: adding: %s [%s] domain: [%s]", login.c_str(),
           dn.c_str(), domain.c_str());
    LdapUser user;
    user.login = login;
    user.dn = dn;
    user.domain = domain;
    // The user's own DN components start its profile list, without repeats, so for example
    // "ou=sales" in the DN counts as a profile.
    for (const std::string &part : ldap_dn_components(dn)) {
        if (!user.profiles.has(part))
            user.profiles.push_back(part);
    }
    users.push_back(user);
}

void
LdapGroupPool::group_insert(const std::string &member, const std::string &domain,
                            const std::string &group_dn)
{
    StringList parts = ldap_dn_components(group_dn);
    for (LdapUser &user : users) {
        // A member matches a user by DN or by login; the domain is compared, ignoring case, only
        // when one is given.
        if (user.dn != member && user.login != member)
            continue;
        if (!domain.empty() && !ldap_same_domain(user.domain, domain))
            continue;
        // Each component of the group's DN becomes a profile of every matching user, skipping
        // those already held.
        for (const std::string &part : parts) {
            if (user.profiles.has(part))
                continue;
            user.profiles.push_back(part);
            putlog(LOG_DEBUG | LOG_SECURITY,
                   "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
                   group_dn.c_str(), part.c_str(), user.login.c_str(), user.domain.c_str());
        }
    }
}

/*---------------------------------------------------------------- pool ---*/
LdapPool::LdapPool(int capacity) : capacity(capacity < 1 ? 1 : capacity)
{
    // The pool's own mutex guards only the records list; no call holds it during network traffic.
    PELM_ASSERT(pthread_mutex_init(&lock, nullptr) == 0);
}

LdapPool::~LdapPool()
{
    // Every pooled connection is closed when the pool goes.
    Clean(true, 0, time(nullptr));
    pthread_mutex_destroy(&lock);
}

void
LdapPool::Add(LDAP *ld, const std::string &key, int state)
{
    if (ld == nullptr)
        return;
    LDAP *oldest = nullptr;
    pthread_mutex_lock(&lock);
    // A full pool evicts its oldest record (the front); the unbind happens after the mutex is
    // released, so a slow server holds up no other caller.
    if (static_cast<int>(records.size()) >= capacity) {
        oldest = records.front().ld;
        records.erase(records.begin());
    }
    // Stamped with now, which Clean() measures age from.
    records.push_back(Record{ld, time(nullptr), key, state});
    pthread_mutex_unlock(&lock);
    ldap_unbind(oldest);
}

LDAP *
LdapPool::Find(const std::string &key, int min_state, std::string *found_key)
{
    LDAP *ld = nullptr;
    pthread_mutex_lock(&lock);
    putlog(LOG_DEBUG, "ldap: pool size: %d", static_cast<int>(records.size()));
    // The first record in insertion order with at least <min_state> and the same key (case
    // ignored; an empty key takes any) is removed and handed over; the caller must Add() it back
    // or unbind it.
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->state < min_state)
            continue;
        if (!key.empty() && strcasecmp(it->key.c_str(), key.c_str()) != 0)
            continue;
        ld = it->ld;
        if (found_key != nullptr)
            *found_key = it->key;
        records.erase(it);
        break;
    }
    pthread_mutex_unlock(&lock);
    return ld;
}

int
LdapPool::Clean(bool all, int max_age, time_t now)
{
    std::vector<LDAP *> closing;
    int before = 0;
    pthread_mutex_lock(&lock);
    before = static_cast<int>(records.size());
    std::vector<Record> kept;
    for (const Record &record : records) {
        // A record added at 100 with max_age 60 is old from time 160 on; with max_age 0 every
        // record is old.
        bool is_old = record.added + max_age <= now;
        // Records beyond the capacity are closed too, after the first <capacity> kept ones.
        if (all || is_old || static_cast<int>(kept.size()) >= capacity)
            closing.push_back(record.ld);
        else
            kept.push_back(record);
    }
    records.swap(kept);
    pthread_mutex_unlock(&lock);
    // Closing happens outside the mutex, as in Add().
    for (LDAP *ld : closing)
        ldap_unbind(ld);
    if (!closing.empty())
        putlog(LOG_SECURITY, "ldap: deleted %d out of % d connections",
               static_cast<int>(closing.size()), before);
    return static_cast<int>(closing.size());
}

int
LdapPool::size()
{
    pthread_mutex_lock(&lock);
    int n = static_cast<int>(records.size());
    pthread_mutex_unlock(&lock);
    return n;
}

/*--------------------------------------------------------- the section ---*/
LdapSection::LdapSection() : Section("ldap", SECTION_LOCK_RW), entries(new LdapEntries())
{
    /* Positions are the contract with the section file. */
    PELM_ASSERT(section_fields_check(name, fields, ldap_global_types, LDAP_N_GLOBALS));
    // Each subsection's fields are checked against the rule types as well.
    for (const Subsection &subsection : subsections)
        PELM_ASSERT(section_fields_check(name + "/" + subsection.name, subsection.fields,
                                         ldap_rule_types, LDAP_RULE_N_FIELDS));
    // ldap_configure() then runs at startup to start the reader thread and the expiry timer.
    hooks.Add(ldap_configure, HOOK_STARTUP, "ldap_configure");
}

LdapEntries
ldap_entries_compile(const std::list<Item> &items, const unsigned char *key,
                     const std::string &proxy_host)
{
    LdapEntries compiled;
    for (const Item &item : items) {
        LdapAuth entry;
        entry.enabled = item.fields[LDAP_RULE_ENABLED].number != 0;
        entry.comment = item.fields[LDAP_RULE_COMMENT].text;
        entry.proxy_host = item.fields[LDAP_RULE_PROXY_HOST].text;
        entry.host = item.fields[LDAP_RULE_HOST].text;
        entry.port = item.fields[LDAP_RULE_PORT].number;
        entry.ssl = item.fields[LDAP_RULE_SSL].number;
        entry.maxrecords = item.fields[LDAP_RULE_MAXRECORDS].number;
        // A maxrecords of 0 or less becomes 1024.
        if (entry.maxrecords < 1)
            entry.maxrecords = LDAP_DEFAULT_RECORDS;
        // search_mode is the size limit of every search made with the entry; re_check_dn_cache()
        // lowers it to 1 on a copy.
        entry.search_mode = entry.maxrecords;
        entry.userfilter = item.fields[LDAP_RULE_USERFILTER].text;
        entry.groupfilter = item.fields[LDAP_RULE_GROUPFILTER].text;
        entry.binddn = item.fields[LDAP_RULE_BINDDN].text;
        entry.bindpassword = item.fields[LDAP_RULE_BINDPASSWORD].text;
        entry.basedn = item.fields[LDAP_RULE_BASEDN].text;
        entry.domain = item.fields[LDAP_RULE_DOMAIN].text;
        // Empty attribute names are dropped, so a list of only empty names leaves the entry
        // invalid below.
        for (const std::string &attr : item.fields[LDAP_RULE_LOGINATTRIBUTES].list) {
            if (!attr.empty())
                entry.loginattributes.push_back(attr);
        }
        for (const std::string &attr : item.fields[LDAP_RULE_GROUPATTRIBUTES].list) {
            if (!attr.empty())
                entry.groupattributes.push_back(attr);
        }
        // An unrecoverable password is logged, but the entry stays with an empty pwd;
        // ldap_entry_bind() then refuses its search bind without a round trip.
        if (!entry.binddn.empty() && !entry.bindpassword.empty() &&
            (key == nullptr || !ldap_password_recover(key, entry.bindpassword, &entry.pwd)))
            putlog(LOG_ERROR | LOG_SECURITY,
                   "LDAP: the bind password of %s on %s:%d cannot be recovered with the key file",
                   entry.binddn.c_str(), entry.host.c_str(), entry.port);
        // An entry is valid only when enabled with a port, host, base DN, domain and at least one
        // login attribute, and its proxy_host is empty or differs from this proxy's hostname.
        entry.is_valid = entry.enabled && entry.port > 0 && !entry.host.empty() &&
                         !entry.basedn.empty() && !entry.domain.empty() &&
                         !entry.loginattributes.empty() &&
                         (entry.proxy_host.empty() || entry.proxy_host != proxy_host);
        // Invalid entries are kept as well; every user of the list skips them.
        compiled.push_back(entry);
    }
    return compiled;
}

void
LdapSection::update()
{
    enabled_on = fields[LDAP_ENABLED].number != 0;
    keyfile = fields[LDAP_KEYFILE].text;

    // A max age of 0 empties the DN cache, since the users it holds came from the old entries.
    dn_cache_start();
    dn_cache_expire(dn_cache_table, 0, time(nullptr));
    if (ldappool == nullptr)
        ldappool = new LdapPool(ldap_pool_capacity());
    // Pooled connections are closed because they were bound with the old credentials.
    ldappool->Clean(true, 0, time(nullptr));
    // Reads that started before this call see a different generation and store nothing.
    ldap_generation++;
    // The timer's next re-read then waits a full expiry period from now.
    last_read = time(nullptr);

    // The key file is opened only when some entry has a bind password, and never created here.
    bool is_password_set = false;
    for (const Subsection &subsection : subsections) {
        for (const Item &item : subsection.items)
            is_password_set |= !item.fields[LDAP_RULE_BINDPASSWORD].text.empty();
    }
    unsigned char key[LDAP_KEY_BYTES];
    bool is_key = false;
    if (is_password_set) {
        std::string error;
        is_key = ldap_password_key_load(keyfile, false, key, &error);
        if (!is_key)
            putlog(LOG_ERROR | LOG_SECURITY, "LDAP: key file %s: %s", keyfile.c_str(),
                   error.c_str());
    }
    auto compiled = std::make_shared<LdapEntries>();
    for (const Subsection &subsection : subsections) {
        LdapEntries part =
            ldap_entries_compile(subsection.items, is_key ? key : nullptr, settings.names.hostname);
        compiled->insert(compiled->end(), part.begin(), part.end());
    }
    // The key is wiped once the entries hold their clear passwords.
    OPENSSL_cleanse(key, sizeof(key));
    // Callers still holding the old snapshot keep it alive until they release it.
    entries = compiled;
    // Only the reader thread makes the round trips, so this call never waits on a directory.
    if (enabled_on)
        ldap_reader_post(compiled);
}

bool
LdapSection::is_ldap_enabled()
{
    SectionReadLock lock(this);
    return enabled_on;
}

std::shared_ptr<const LdapEntries>
LdapSection::entries_get()
{
    SectionReadLock lock(this);
    return entries;
}

std::string
LdapSection::keyfile_get()
{
    SectionReadLock lock(this);
    return keyfile;
}

void
LdapSection::re_check_dn_cache(const char *user)
{
    std::shared_ptr<const LdapEntries> snapshot = entries_get();
    std::string user_domain = ldap_user_domain(user);
    // Captured before any round trip, so an update() during the search drops its result.
    unsigned generation = ldap_generation;
    for (const LdapAuth &entry : *snapshot) {
        if (!entry.is_valid)
            continue;
        putlog(LOG_DEBUG | LOG_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]",
               ldap_or_na(entry.domain), ldap_or_na(entry.basedn));
        // A user naming a domain is looked up only under entries of that domain; a user with no
        // domain tries every valid entry.
        if (!user_domain.empty() && !ldap_same_domain(entry.domain, user_domain))
            continue;
        LDAP *ld = ldap_search_connection(entry);
        if (ld == nullptr)
            continue;
        LdapAuth single = entry;
        // The copy limits the search to one record without touching the shared snapshot.
        single.search_mode = 1;
        std::vector<LdapUser> found;
        int n = ldap_directory_read(ld, single, user, &found);
        // A failed search drops the connection; one that found nobody goes back to the pool.
        if (n < 0) {
            ldap_unbind(ld);
            continue;
        }
        ldappool->Add(ld, entry.domain, LDAP_POOL_SEARCH);
        if (generation == ldap_generation) {
            for (const LdapUser &one : found)
                dn_cache_store(dn_cache_table, one, time(nullptr));
        }
        // The next entry is tried only while nobody has been found.
        if (!found.empty())
            break;
    }
}

int
LdapSection::do_ldap_auth(const char *user, const char *password, const char *dn)
{
    // 1 means the password is right, 0 wrong, -1 unknown; a missing DN or password is -1 before
    // any network traffic.
    if (dn == nullptr || dn[0] == '\0' || password == nullptr || password[0] == '\0')
        return -1;
    std::string user_domain = ldap_user_domain(user != nullptr ? user : "");
    std::string key;
    if (ldappool == nullptr)
        ldappool = new LdapPool(ldap_pool_capacity());
    // A pooled connection of the user's domain in any state from LDAP_POOL_FAILED up is tried
    // first; with no domain any connection is taken.
    LDAP *ld = ldappool->Find(user_domain, LDAP_POOL_FAILED, &key);
    if (ld != nullptr) {
        int rc = ldap_entry_bind(ld, dn, password, false);
        // Only a success or a rejected password settles the answer; the connection goes back
        // marked with the result.
        if (rc == LDAP_SUCCESS || rc == LDAP_INVALID_CREDENTIALS) {
            bool is_good = rc == LDAP_SUCCESS;
            putlog(is_good ? LOG_SECURITY : LOG_SECURITY | LOG_WARNING,
                   "LDAP: authentication %s: user[%s]", is_good ? "succeeded" : "failed", dn);
            ldappool->Add(ld, key, is_good ? LDAP_POOL_USER : LDAP_POOL_FAILED);
            return is_good ? 1 : 0;
        }
        /* A pooled connection gone stale says nothing about the password. */
        ldap_unbind(ld);
    }
    // Otherwise each valid entry of the user's domain is tried on a new connection.
    std::shared_ptr<const LdapEntries> snapshot = entries_get();
    int result = -1;
    for (const LdapAuth &entry : *snapshot) {
        if (!entry.is_valid)
            continue;
        putlog(LOG_DEBUG | LOG_SECURITY,
               "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
               ldap_or_na(user_domain), ldap_or_na(entry.domain), ldap_or_na(ldap_user_domain(dn)),
               ldap_or_na(entry.basedn));
        if (!user_domain.empty() && !ldap_same_domain(entry.domain, user_domain))
            continue;
        ld = ldap_entry_connect(entry);
        if (ld == nullptr)
            continue;
        int rc = ldap_entry_bind(ld, dn, password, false);
        // The first success returns 1; a rejected password moves on, and the last entry that
        // answers decides: rejected then unreachable stays 0, rejected then any other bind error
        // gives -1.
        if (rc == LDAP_SUCCESS) {
            putlog(LOG_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded", dn);
            ldappool->Add(ld, entry.domain, LDAP_POOL_USER);
            return 1;
        }
        if (rc == LDAP_INVALID_CREDENTIALS) {
            putlog(LOG_SECURITY | LOG_WARNING, "LDAP: authentication %s: user[%s]", "failed", dn);
            ldappool->Add(ld, entry.domain, LDAP_POOL_FAILED);
            result = 0;
        } else {
            ldap_unbind(ld);
            result = -1;
        }
    }
    return result;
}

/*--------------------------------------------------- directory round trips ---*/
LDAP *
ldap_entry_connect(const LdapAuth &entry)
{
    if (entry.ssl != 0)
        return nullptr;
    std::string uri = "ldap://" + entry.host + ":" + std::to_string(entry.port);
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS || ld == nullptr) {
        putlog(LOG_ERROR | LOG_SECURITY, "ldap_init: [LDAP:%d:%s]", rc, ldap_err2string(rc));
        return nullptr;
    }
    int version = LDAP_VERSION3;
    rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", rc,
               ldap_err2string(rc), entry.host.c_str(), entry.port);
        ldap_unbind(ld);
        return nullptr;
    }
    // The size limit is search_mode, lowered to the library's own positive default when that is
    // smaller: 1024 against 500 gives 500.
    int limit = entry.search_mode;
    int library_limit = 0;
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &library_limit) == LDAP_OPT_SUCCESS &&
        library_limit > 0 && library_limit < limit) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[LDAP: max record query limit] supported: %d, server %s:%d",
               library_limit, entry.host.c_str(), entry.port);
        limit = library_limit;
    }
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit);
    int time_limit = LDAP_WAIT_SECS;
    rc = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time_limit);
    if (rc != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", rc,
               ldap_err2string(rc), entry.host.c_str(), entry.port);
        ldap_unbind(ld);
        return nullptr;
    }
    /* The client's own deadlines: connecting and every synchronous call. */
    struct timeval wait = {LDAP_WAIT_SECS, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &wait);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &wait);
    // Referrals are not followed, so searches stay on the entry's server.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    return ld;
}

int
ldap_entry_bind(LDAP *ld, const std::string &dn, const std::string &password, bool anonymous_ok)
{
    putlog(LOG_DEBUG | LOG_SECURITY, "user:%s pwd:%s", dn.c_str(), password.empty() ? "" : "***");
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    // An empty password is refused unless anonymous binds are allowed and the DN is empty too; so
    // an entry with a bind DN but no recovered password never binds.
    if (password.empty() && !(anonymous_ok && dn.empty()))
        return LDAP_INAPPROPRIATE_AUTH;
    struct berval cred;
    cred.bv_val = const_cast<char *>(password.data());
    cred.bv_len = password.size();
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

/* ldap_search() - a subtree search under <entry>'s base with <filter>; the
 * result (to be freed) or NULL, logged. */
static LDAPMessage *
ldap_search(LDAP *ld, const LdapAuth &entry, const std::string &filter, const char *what)
{
    // Login attributes come first, then group attributes, in a NULL-terminated array whose strings
    // stay owned by the entry.
    std::vector<char *> attrs;
    int n = 0;
    for (const StringList *list : {&entry.loginattributes, &entry.groupattributes}) {
        for (const std::string &attr : *list) {
            putlog(LOG_DEBUG | LOG_SECURITY, "%s search Requested Attributes: %d# %s", what, n++,
                   attr.c_str());
            attrs.push_back(const_cast<char *>(attr.c_str()));
        }
    }
    attrs.push_back(nullptr);
    struct timeval wait = {LDAP_WAIT_SECS, 0};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, entry.basedn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                               attrs.data(), 0, nullptr, nullptr, &wait, entry.search_mode,
                               &result);
    /* A size limit reached still brings the entries up to it. */
    if (rc != LDAP_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] %s search [%s] under [%s] pMsg is %s", rc,
               ldap_err2string(rc), what, filter.c_str(), entry.basedn.c_str(),
               result != nullptr ? "Not NULL" : "NULL");
        // A search that hit its size limit keeps the entries up to it; any other error frees the
        // result and returns NULL.
        if (rc != LDAP_SIZELIMIT_EXCEEDED && result != nullptr) {
            ldap_msgfree(result);
            result = nullptr;
        }
    }
    return result;
}

int
ldap_directory_read(LDAP *ld, const LdapAuth &entry, const char *user,
                    std::vector<LdapUser> *found)
{
    // No login attributes or no connection returns 0, not -1, so callers keep the connection.
    if (entry.loginattributes.empty() || ld == nullptr) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ",
               ld == nullptr ? "in obtaining Ldap Pointer to proceed"
                             : "in Ldap Rule atleast 1 Login attribute required");
        return 0;
    }
    std::string filter = ldap_user_filter(entry, user);
    putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", filter.c_str());
    LDAPMessage *result = ldap_search(ld, entry, filter, "user");
    // -1 tells the callers the search itself failed, so they unbind rather than pool the
    // connection.
    if (result == nullptr)
        return -1;
    putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries",
           ldap_count_entries(ld, result));
    LdapGroupPool pool;
    for (LDAPMessage *e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *raw_dn = ldap_get_dn(ld, e);
        if (raw_dn == nullptr)
            continue;
        std::string dn = raw_dn;
        ldap_memfree(raw_dn);
        size_t before = pool.users.size();
        for (const std::string &attr : entry.loginattributes) {
            for (const std::string &value : ldap_values(ld, e, attr.c_str())) {
                putlog(LOG_DEBUG | LOG_SECURITY, "UserDN: %s found value for Login attribute: %s",
                       dn.c_str(), value.c_str());
                std::string login, domain;
                if (ldap_login_value(entry.domain, value, &login, &domain))
                    pool.user_insert(login, dn, domain);
            }
        }
        // Group attributes on a user's own entry are used only without a groupfilter, and only
        // when this entry added a user.
        if (!entry.groupfilter.empty() || pool.users.size() == before)
            continue;
        for (const std::string &attr : entry.groupattributes) {
            for (const std::string &group : ldap_values(ld, e, attr.c_str())) {
                putlog(LOG_DEBUG | LOG_SECURITY, "searching for group info: %s", group.c_str());
                // The user's DN is the member and no domain is given, so every user with that DN
                // gets the group's components.
                pool.group_insert(dn, "", group);
            }
        }
    }
    ldap_msgfree(result);

    if (!entry.groupfilter.empty() && !pool.users.empty()) {
        putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", entry.groupfilter.c_str());
        LdapAuth groups = entry;
        // search_mode goes back to maxrecords, since a one-user look-up arrives here with it set
        // to 1.
        groups.search_mode = entry.maxrecords;
        result = ldap_search(ld, groups, entry.groupfilter, "group");
        if (result != nullptr) {
            putlog(LOG_DEBUG | LOG_SECURITY, "group num_entries_returned: %d",
                   ldap_count_entries(ld, result));
            for (LDAPMessage *g = ldap_first_entry(ld, result); g != nullptr;
                 g = ldap_next_entry(ld, g)) {
                char *raw_dn = ldap_get_dn(ld, g);
                if (raw_dn == nullptr)
                    continue;
                std::string group_dn = raw_dn;
                ldap_memfree(raw_dn);
                for (const std::string &attr : entry.groupattributes) {
                    for (const std::string &member : ldap_values(ld, g, attr.c_str())) {
                        // "bob@corp" matches login bob in domain corp; a member without "@"
                        // matches by DN or login in any domain.
                        size_t at = member.find('@');
                        if (at == std::string::npos) {
                            pool.group_insert(member, "", group_dn);
                            continue;
                        }
                        std::string domain = member.substr(at + 1);
                        // A member of another domain is skipped unless the entry has no domain.
                        if (entry.domain.empty() || ldap_same_domain(entry.domain, domain))
                            pool.group_insert(member.substr(0, at), domain, group_dn);
                    }
                }
            }
            ldap_msgfree(result);
        }
    }
    putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]",
           static_cast<int>(pool.users.size()), static_cast<int>(pool.users.size()));
    // Appended: the caller's vector is not cleared.
    found->insert(found->end(), pool.users.begin(), pool.users.end());
    return static_cast<int>(pool.users.size());
}

int
ldap_directories_read(const LdapEntries &entries)
{
    // A bulk read that outlives an update() stops at the next entry and stores nothing more.
    unsigned generation = ldap_generation;
    int n = 0;
    for (const LdapAuth &entry : entries) {
        if (!entry.is_valid)
            continue;
        LDAP *ld = ldap_search_connection(entry);
        if (ld == nullptr)
            continue;
        std::vector<LdapUser> found;
        int count = ldap_directory_read(ld, entry, nullptr, &found);
        if (count < 0) {
            ldap_unbind(ld);
            continue;
        }
        // The connection is pooled for the next search even when the read is abandoned below.
        ldappool->Add(ld, entry.domain, LDAP_POOL_SEARCH);
        if (generation != ldap_generation)
            return n;
        // All users of one entry share one timestamp.
        time_t now = time(nullptr);
        for (const LdapUser &user : found)
            dn_cache_store(dn_cache_table, user, now);
        n += count;
    }
    putlog(LOG_SECURITY, "LDAP: directories read: %d users", n);
    return n;
}

/* A connection for searching <entry>'s directory: a pooled one bound with
 * the search credentials, or a new one so bound; NULL (logged) when none. */
static LDAP *
ldap_search_connection(const LdapAuth &entry)
{
    if (ldappool == nullptr)
        ldappool = new LdapPool(ldap_pool_capacity());
    // Only connections at least in the search state are taken, so one re-bound as a user is never
    // used for searching.
    LDAP *ld = ldappool->Find(entry.domain, LDAP_POOL_SEARCH);
    if (ld != nullptr)
        return ld;
    ld = ldap_entry_connect(entry);
    if (ld == nullptr)
        return nullptr;
    // An entry with no bind DN and no password binds anonymously.
    int rc = ldap_entry_bind(ld, entry.binddn, entry.pwd, true);
    if (rc != LDAP_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] bind as [%s] on %s:%d failed", rc,
               ldap_err2string(rc), entry.binddn.c_str(), entry.host.c_str(), entry.port);
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

/*------------------------------------------------------------ the reader ---*/
static void
ldap_reader_post(std::shared_ptr<const LdapEntries> entries)
{
    pthread_mutex_lock(&ldap_reader_lock);
    ldap_reader_pending = std::move(entries);
    pthread_cond_signal(&ldap_reader_cond);
    pthread_mutex_unlock(&ldap_reader_lock);
}

bool
ldap_reader_run_pending()
{
    pthread_mutex_lock(&ldap_reader_lock);
    // Taken and cleared under the mutex and run outside it, so a post during a long read queues
    // the next one; false when nothing was pending.
    std::shared_ptr<const LdapEntries> entries = std::move(ldap_reader_pending);
    ldap_reader_pending.reset();
    pthread_mutex_unlock(&ldap_reader_lock);
    if (entries == nullptr)
        return false;
    ldap_directories_read(*entries);
    return true;
}

static void *
ldap_reader_thread(void *)
{
    for (;;) {
        pthread_mutex_lock(&ldap_reader_lock);
        // The loop also absorbs spurious wakeups; if another caller took the snapshot first,
        // ldap_reader_run_pending() returns false and the wait starts again.
        while (ldap_reader_pending == nullptr)
            pthread_cond_wait(&ldap_reader_cond, &ldap_reader_lock);
        pthread_mutex_unlock(&ldap_reader_lock);
        ldap_reader_run_pending();
    }
    return nullptr;
}

/*-------------------------------------------------- access control's calls ---*/
int
check_dn_cache(const char *user, LdapUser *found)
{
    // The cache is tried, then one directory look-up, then the cache again; 0 when found, -1
    // otherwise.
    if (dn_cache_search(dn_cache_table, user, found))
        return 0;
    if (ldap_section != nullptr)
        ldap_section->re_check_dn_cache(user);
    return dn_cache_search(dn_cache_table, user, found) ? 0 : -1;
}

int
set_connection_dn(const char *user, CONNECTION_T *conn)
{
    // Cleared first, so a failure leaves no DN or groups from an earlier user.
    conn->dn.clear();
    conn->ldap_groups.clear();
    if (ldap_section == nullptr || !ldap_section->is_ldap_enabled() || user == nullptr ||
        user[0] == '\0')
        return -1;
    LdapUser found;
    if (check_dn_cache(user, &found) != 0) {
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: [IP:%s] DN not found for user %s",
               conn->ip.c_str(), user);
        return -1;
    }
    conn->dn = found.dn;
    conn->ldap_groups = found.profiles;
    // The number of DN components: "cn=bob,ou=x,dc=y" gives 3.
    return static_cast<int>(ldap_dn_components(found.dn).size());
}

const char *
pelm_ldaperror(int result)
{
    // Maps do_ldap_auth()'s 1, 0 and -1; any other value reads "OK".
    switch (result) {
    case 0:
        return "Authentication failed";
    case 1:
        return "Authentication successful";
    case -1:
        return "Authentication could not be performed";
    default:
        return "OK";
    }
}

int
auth_ldap(const char *user, const char *password, CONNECTION_T *conn)
{
    int result = -1;
    if (ldap_section != nullptr && ldap_section->is_ldap_enabled())
        result = ldap_section->do_ldap_auth(user, password, conn->dn.c_str());
    putlog(result < 1 ? LOG_SECURITY | LOG_WARNING : LOG_SECURITY, "LDAP: %s",
           pelm_ldaperror(result));
    return result;
}

void
update_dn_cache(const char *user, const char *, const char *)
{
    // The user leaves the DN cache, so the next check_dn_cache() asks the directory again.
    dn_cache_user_remove(dn_cache_table, user);
}

/*------------------------------------------------------ timer and hook ---*/
static int
ldap_expiry_secs()
{
    // A setting below 1 means 600 seconds.
    return settings.password_cache.expire_secs < 1 ? 600 : settings.password_cache.expire_secs;
}

StageResult
ldap_configure(void *, void *)
{
    dn_cache_start();
    if (ldappool == nullptr)
        ldappool = new LdapPool(ldap_pool_capacity());
    // Startup may run more than once; the reader thread and the timer are made only on the first
    // call.
    static bool is_started = false;
    if (!is_started) {
        is_started = true;
        thread_create_internal(ldap_reader_thread, nullptr);
        if (timers_global != nullptr)
            timers_add(timers_global, ldap_expiry_secs(), TIMER_FL_REPEAT, ldap_configure_timer,
                       nullptr);
    }
    return StageResult::OK;
}

void
ldap_configure_timer(void *)
{
    // The timer does nothing until the section and the pool both exist.
    if (ldap_section == nullptr || ldappool == nullptr)
        return;
    time_t now = time(nullptr);
    // A disabled section closes every connection and empties the DN cache.
    if (!ldap_section->is_ldap_enabled()) {
        ldappool->Clean(true, 0, now);
        dn_cache_expire(dn_cache_table, 0, now);
        return;
    }
    // Connections older than the client timeout are closed.
    ldappool->Clean(false, settings.sockets.client_timeout_secs, now);
    int age = ldap_expiry_secs();
    // With last_read 1000 and an age of 600 nothing more happens before 1600.
    if (ldap_section->last_read + age > now)
        return;
    // Cache entries older than the age expire, then a fresh bulk read is posted.
    int n = dn_cache_expire(dn_cache_table, age, now);
    putlog(LOG_SECURITY, "LDAP: %d DN cache entries expired; the directories are read again", n);
    ldap_section->last_read = now;
    ldap_reader_post(ldap_section->entries_get());
}

/*------------------------------------------------------------- helpers ---*/
static std::vector<std::string>
ldap_values(LDAP *ld, LDAPMessage *message, const char *attr)
{
    std::vector<std::string> values;
    // Values carry their lengths, so a value may hold NUL bytes; an absent attribute gives an
    // empty list.
    struct berval **raw = ldap_get_values_len(ld, message, attr);
    if (raw == nullptr)
        return values;
    for (int i = 0; raw[i] != nullptr; i++)
        values.emplace_back(raw[i]->bv_val, raw[i]->bv_len);
    ldap_value_free_len(raw);
    return values;
}

static bool
ldap_same_domain(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

static const char *
ldap_or_na(const std::string &text)
{
    return text.empty() ? LDAP_NO_DOMAIN : text.c_str();
}

static void
ldap_unbind(LDAP *ld)
{
    // NULL is accepted, so Add() can pass an empty eviction.
    if (ld != nullptr)
        ldap_unbind_ext_s(ld, nullptr, nullptr);
}

/* The pool holds one connection per twenty threads, and at least one. */
static int
ldap_pool_capacity()
{
    // max 100 threads gives 5; fewer than 40 give 1.
    int capacity = settings.threads.max / 20;
    return capacity < 1 ? 1 : capacity;
}
