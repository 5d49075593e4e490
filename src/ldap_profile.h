/*
 * ldap_profile.h - the "ldap" section: directory servers whose users, each
 * with its LDAP profiles, are read into the DN cache (dn_cache.h), the pool
 * of open directory connections and Basic passwords checked by binding as
 * the user. The bind passwords' protected form is ldap_password.h, the pages
 * interface_ldap.h.
 *
 * A user's LDAP profiles are the comma-separated components of the user's DN
 * and of the DNs of the groups the user belongs to; access control copies
 * them to the request (ldap_groups), where every rule's LDAP profile
 * condition reads them.
 *
 * Lock order: the section's lock, then the DN cache's lock or the pool's
 * mutex; never both of the last two. No lock is held across a round trip to
 * a directory: the entries are copied out (a shared, read-only snapshot)
 * under the section's read lock and used after it is released.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "dn_cache.h"
#include "section.h"
#include "stages.h"

struct CONNECTION_T;
typedef struct ldap LDAP;

/*-------------------------------------------------------------- entries ---*/

/* LdapAuth - one directory server entry, compiled. */
struct LdapAuth {
    bool enabled = false;
    std::string comment;
    std::string proxy_host;
    std::string host;
    int port = 0;
    int ssl = 0;
    int maxrecords = 1024;       /* below 1 in the Item: 1024 */
    std::string userfilter;
    std::string groupfilter;
    std::string binddn;
    std::string bindpassword;    /* the protected form, as configured */
    std::string basedn;
    std::string domain;
    StringList loginattributes;
    StringList groupattributes;

    std::string pwd;             /* the clear bind password; empty when not recovered */
    bool is_valid = false;
    int search_mode = 1024;      /* the size limit; 1 for a single-user lookup */
};

typedef std::vector<LdapAuth> LdapEntries;

/* ldap_dn_components() - the comma-separated components of <dn>, blanks
 * around each removed, empty ones dropped; a comma escaped with a backslash
 * stays inside its component. */
StringList ldap_dn_components(const std::string &dn);

/* ldap_user_domain() - the domain named in a user text: after an at sign,
 * before a backslash, or, in a DN, from its first "dc=" (any case) on.
 * Empty when there is none. */
std::string ldap_user_domain(const std::string &user);

/* ldap_user_filter() - the user search of <entry>: for <user> NULL every
 * login attribute with the value "*", else with <user> escaped for a filter
 * (so that "*", "(", ")", "\" and NUL are plain characters); behind the
 * entry's user filter when it has one: "(&<userfilter>(|(a=v)...))". */
std::string ldap_user_filter(const LdapAuth &entry, const char *user);

/* LdapGroupPool - the users collected during one directory read. */
class LdapGroupPool
{
  public:
    /* user_insert() - collects <login> in <domain> for <dn> once (per DN,
     * login and domain); its profiles start as the DN's components. */
    void user_insert(const std::string &login, const std::string &dn, const std::string &domain);
    /* group_insert() - every collected user whose DN or login equals
     * <member> exactly (and whose domain equals <domain>, without regard to
     * case, when <domain> is not empty) gains the components of <group_dn>
     * it does not hold yet. */
    void group_insert(const std::string &member, const std::string &domain,
                      const std::string &group_dn);

    std::vector<LdapUser> users;
};

/* ldap_login_value() - a login attribute's <value> seen by an entry serving
 * <entry_domain>: true with the login name and domain to collect, false when
 * the value names another domain. "name@domain" is taken when the entry
 * serves no domain or that one; a value without an at sign gets the entry's
 * domain, or "_NA_". */
bool ldap_login_value(const std::string &entry_domain, const std::string &value,
                      std::string *login, std::string *domain);

/*----------------------------------------------------------------- pool ---*/

/* Pool states. A connection bound as a user (successfully or not) is never
 * again handed out for a search: only LDAP_POOL_SEARCH connections are. */
constexpr int LDAP_POOL_FAILED = 0; /* a user bind failed */
constexpr int LDAP_POOL_USER = 1;   /* bound as a user */
constexpr int LDAP_POOL_SEARCH = 2; /* bound with search rights */

/* LdapPool - open directory connections, oldest first, under its own mutex.
 * A connection taken out belongs to the taker until it is added back. */
class LdapPool
{
  public:
    explicit LdapPool(int capacity); /* below 1: 1 */
    ~LdapPool();
    LdapPool(const LdapPool &) = delete;
    LdapPool &operator=(const LdapPool &) = delete;

    /* Add() - pools <ld> under <key> with <state>; a full pool closes its
     * oldest connection first. */
    void Add(LDAP *ld, const std::string &key, int state);
    /* Find() - takes out the oldest connection of at least <min_state> whose
     * key equals <key> without regard to case (any key when <key> is
     * empty), with its key in <found_key> when that is not NULL; NULL when
     * there is none. */
    LDAP *Find(const std::string &key, int min_state, std::string *found_key = nullptr);
    /* Clean() - closes every connection (<all>), or those added
     * <max_age> or more seconds before <now> and those beyond capacity.
     * Returns how many were closed. */
    int Clean(bool all, int max_age, time_t now);
    int size();

  private:
    struct Record {
        LDAP *ld;
        time_t added;
        std::string key;
        int state;
    };
    pthread_mutex_t lock;
    int capacity;
    std::vector<Record> records;
};

/* The process's pool; made by the configuration hook or the first update(). */
extern LdapPool *ldappool;

/*---------------------------------------------------------- the section ---*/

/* LdapSection - "ldap". Global options by position: enabled (BOOL), keyfile
 * (STRING, the key of the bind passwords). One subsection, its Items
 * directory entries (see LdapAuth for the fields by position). */
class LdapSection : public Section
{
  public:
    LdapSection();
    /* update() - empties the DN cache, closes the pooled connections,
     * rebuilds the entries and, when enabled, asks the reader for a bulk read
     * of the directories; it makes no round trip itself. */
    void update() override;

    bool is_ldap_enabled();                        /* under the read lock */
    std::shared_ptr<const LdapEntries> entries_get(); /* under the read lock */
    std::string keyfile_get();                     /* under the read lock */

    /* re_check_dn_cache() - reads the directories for the single <user>
     * (entries serving another domain skipped) until one finds it. Takes
     * the read lock only to copy the entries. */
    void re_check_dn_cache(const char *user);
    /* do_ldap_auth() - auth_ldap() of this section. */
    int do_ldap_auth(const char *user, const char *password, const char *dn);

    std::atomic<time_t> last_read{0}; /* the last bulk read asked for */

  private:
    bool enabled_on = false;
    std::string keyfile;
    std::shared_ptr<const LdapEntries> entries;
};

extern LdapSection *ldap_section;

/* ldap_entries_compile() - the entries of <items> (Items of the directory
 * subsection) with their bind passwords recovered under <key> (NULL: none
 * recovered) and their validity (<proxy_host> is the host name given on the
 * command line). */
LdapEntries ldap_entries_compile(const std::list<Item> &items, const unsigned char *key,
                                 const std::string &proxy_host);

/*--------------------------------------------------- directory round trips ---*/

/* ldap_entry_connect() - a connection to the entry's server with protocol 3,
 * its size limit and the time limits set; NULL (logged) on failure and for
 * an entry asking for SSL. Nothing is sent before the first bind. */
LDAP *ldap_entry_connect(const LdapAuth &entry);

/* ldap_entry_bind() - a simple bind as <dn> with <password>; the LDAP
 * result code (LDAP_SUCCESS). An empty password is never sent: it would be
 * an unauthenticated bind, which proves nothing (LDAP_INAPPROPRIATE_AUTH). */
int ldap_entry_bind(LDAP *ld, const std::string &dn, const std::string &password,
                    bool anonymous_ok);

/* ldap_directory_read() - reads <entry>'s directory over <ld>: every user
 * (<user> NULL) or the single <user>; with their groups. Returns the users
 * found; -1 on a search error. */
int ldap_directory_read(LDAP *ld, const LdapAuth &entry, const char *user,
                        std::vector<LdapUser> *found);

/* ldap_directories_read() - the bulk read of every valid entry of
 * <entries>, stored in the DN cache. Returns the users stored. */
int ldap_directories_read(const LdapEntries &entries);

/* ldap_reader_run_pending() - runs the bulk read update() asked for, if
 * any, in the calling thread; the reader thread does the same. Returns
 * whether there was one. */
bool ldap_reader_run_pending();

/*-------------------------------------------------- access control's calls ---*/

/* set_connection_dn() - sets the connection's dn and ldap_groups for
 * <user>, reading the directories for an unknown user. Returns the number of
 * DN components, or -1 (LDAP off, empty name, unknown user). */
int set_connection_dn(const char *user, CONNECTION_T *conn);

/* check_dn_cache() - 0 with <user>'s entry copied into <found>, else -1
 * (after a look in the directories). */
int check_dn_cache(const char *user, LdapUser *found);

/* auth_ldap() - checks <password> by binding as the connection's dn: 1 good,
 * 0 wrong credentials, -1 not checked (LDAP off, no dn, no server). */
int auth_ldap(const char *user, const char *password, CONNECTION_T *conn);

/* pelm_ldaperror() - the text of an auth_ldap() result. */
const char *pelm_ldaperror(int result);

/* update_dn_cache() - drops <user>'s DN-cache entry (single sign-on reports
 * the user). */
void update_dn_cache(const char *user, const char *dn, const char *groups);

/* ldap_configure() - the start-up hook: the pool, the reader thread and the
 * repeating timer ldap_configure_timer() every
 * settings.password_cache.expire_secs seconds (600 when that is below 1). OK. */
StageResult ldap_configure(void *a, void *b);

/* ldap_configure_timer() - LDAP off: closes every pooled connection and
 * empties the DN cache. On: cleans old and surplus pooled connections and,
 * once the expiry period has passed since the last read, drops the DN-cache
 * entries that old and asks for a new bulk read. */
void ldap_configure_timer(void *arg);
