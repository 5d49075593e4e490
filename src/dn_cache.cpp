/*
 * dn_cache.cpp - the DN cache: users stored by login name in bucket chains,
 * their look-up by login name (and domain), expiry by age, removal, and a
 * copy of all of them.
 *
 * DESIGN: a table's lock guards its buckets and every entry in them:
 * look-ups and the listing take it to read, stores, removals and expiry to
 * write. Entries are copied in and out under it, so no caller ever holds a
 * pointer into the table, and nothing else is locked while it is held. It
 * may be taken with the "ldap" section's lock held, never the other way.
 */
#include "dn_cache.h"

#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

#include "assertion.h"

DN_CACHE_TABLE *dn_cache_table = nullptr;

/*----------------------------------------------------------- the table ---*/
DN_CACHE_TABLE *
dn_cache_create(int n_buckets)
{
    DN_CACHE_TABLE *table = new DN_CACHE_TABLE;
    table->n_buckets = n_buckets < 1 ? 1 : static_cast<unsigned>(n_buckets);
    table->buckets = new DN_CACHE_ENTRY *[table->n_buckets]();
    PELM_ASSERT(pthread_rwlock_init(&table->lock, nullptr) == 0);
    return table;
}

void
dn_cache_free(DN_CACHE_TABLE *table)
{
    if (table == nullptr)
        return;
    dn_cache_expire(table, 0, time(nullptr));
    pthread_rwlock_destroy(&table->lock);
    delete[] table->buckets;
    delete table;
}

void
dn_cache_start()
{
    if (dn_cache_table == nullptr)
        dn_cache_table = dn_cache_create(DN_CACHE_BUCKETS);
}

unsigned
dn_cache_key(unsigned size, const char *name)
{
    if (size == 0 || name == nullptr || name[0] == '\0')
        return 0;
    unsigned sum = 0;
    for (const char *p = name; *p != '\0'; p++) {
        unsigned c = static_cast<unsigned char>(toupper(static_cast<unsigned char>(*p)));
        sum += c * 20 + (c >> 4) + (c >> 2) + DN_CACHE_BUCKETS;
    }
    return sum % size;
}

/* The login name and domain a look-up name stands for; <domain> stays
 * empty when the name matches on the login alone. */
static void
dn_cache_name_split(const char *name, std::string *login, std::string *domain)
{
    std::string text = name;
    size_t at = text.find('@');
    size_t backslash = text.find('\\');
    if (at != std::string::npos) {
        *login = text.substr(0, at);
        *domain = text.substr(at + 1);
    } else if (backslash != std::string::npos) {
        *domain = text.substr(0, backslash);
        *login = text.substr(backslash + 1);
    } else {
        *login = text;
        domain->clear();
    }
}

/* dn_cache_chain_remove() - removes the entries of the chain at <link> that
 * <is_doomed> picks; <link> ends at the chain's terminating NULL link.
 * Returns the count. Caller holds the write lock. */
template <typename Pick>
static int
dn_cache_chain_remove(DN_CACHE_ENTRY **&link, const Pick &is_doomed)
{
    int n = 0;
    while (*link != nullptr) {
        DN_CACHE_ENTRY *entry = *link;
        if (is_doomed(entry)) {
            *link = entry->next;
            delete entry;
            n++;
        } else {
            link = &entry->next;
        }
    }
    return n;
}

void
dn_cache_store(DN_CACHE_TABLE *table, const LdapUser &user, time_t now)
{
    unsigned bucket = dn_cache_key(table->n_buckets, user.login.c_str());
    DN_CACHE_ENTRY *fresh = new DN_CACHE_ENTRY{nullptr, now, user};
    pthread_rwlock_wrlock(&table->lock);
    DN_CACHE_ENTRY **link = &table->buckets[bucket];
    dn_cache_chain_remove(link, [&user](const DN_CACHE_ENTRY *entry) {
        return entry->user.login == user.login && entry->user.dn == user.dn;
    });
    *link = fresh;
    pthread_rwlock_unlock(&table->lock);
}

/* Whether <entry> is what <login> (and <domain>, when not empty) names. */
static bool
dn_cache_matches(const DN_CACHE_ENTRY *entry, const std::string &login, const std::string &domain)
{
    if (strcasecmp(entry->user.login.c_str(), login.c_str()) != 0)
        return false;
    return domain.empty() || strcasecmp(entry->user.domain.c_str(), domain.c_str()) == 0;
}

bool
dn_cache_search(DN_CACHE_TABLE *table, const char *name, LdapUser *user)
{
    if (table == nullptr || name == nullptr || name[0] == '\0')
        return false;
    std::string login, domain;
    dn_cache_name_split(name, &login, &domain);
    unsigned bucket = dn_cache_key(table->n_buckets, login.c_str());
    bool is_found = false;
    pthread_rwlock_rdlock(&table->lock);
    for (DN_CACHE_ENTRY *entry = table->buckets[bucket]; entry != nullptr; entry = entry->next) {
        if (dn_cache_matches(entry, login, domain)) {
            *user = entry->user;
            is_found = true;
            break;
        }
    }
    pthread_rwlock_unlock(&table->lock);
    return is_found;
}

int
dn_cache_expire(DN_CACHE_TABLE *table, int age, time_t now)
{
    if (table == nullptr)
        return 0;
    int n = 0;
    pthread_rwlock_wrlock(&table->lock);
    for (unsigned i = 0; i < table->n_buckets; i++) {
        DN_CACHE_ENTRY **link = &table->buckets[i];
        n += dn_cache_chain_remove(link, [age, now](const DN_CACHE_ENTRY *entry) {
            return age <= 0 || entry->stored_time + age <= now;
        });
    }
    pthread_rwlock_unlock(&table->lock);
    return n;
}

int
dn_cache_user_remove(DN_CACHE_TABLE *table, const char *name)
{
    if (table == nullptr || name == nullptr || name[0] == '\0')
        return 0;
    std::string login, domain;
    dn_cache_name_split(name, &login, &domain);
    unsigned bucket = dn_cache_key(table->n_buckets, login.c_str());
    pthread_rwlock_wrlock(&table->lock);
    DN_CACHE_ENTRY **link = &table->buckets[bucket];
    int n = dn_cache_chain_remove(link, [&login, &domain](const DN_CACHE_ENTRY *entry) {
        return dn_cache_matches(entry, login, domain);
    });
    pthread_rwlock_unlock(&table->lock);
    return n;
}

std::vector<LdapUser>
dn_cache_list(DN_CACHE_TABLE *table)
{
    std::vector<LdapUser> users;
    if (table == nullptr)
        return users;
    pthread_rwlock_rdlock(&table->lock);
    for (unsigned i = 0; i < table->n_buckets; i++) {
        for (DN_CACHE_ENTRY *entry = table->buckets[i]; entry != nullptr; entry = entry->next)
            users.push_back(entry->user);
    }
    pthread_rwlock_unlock(&table->lock);
    return users;
}
