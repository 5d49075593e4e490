/*
 * dn_cache.h - the DN cache: the users read from the directories, each with
 * its login name, domain, DN and LDAP profiles, in a bucket table under one
 * reader-writer lock, looked up by login name ("user@domain" and
 * "domain\user" also by domain) and expired by age.
 */
#pragma once

#include <pthread.h>

#include <ctime>
#include <string>
#include <vector>

#include "section.h"

/* LdapUser - a user collected from a directory read, as the DN cache keeps it. */
struct LdapUser {
    std::string login;           /* the login name */
    std::string dn;
    std::string domain;          /* "_NA_" when the entry serves no domain */
    StringList profiles;         /* DN components, the user's own first */
};

constexpr int DN_CACHE_BUCKETS = 8111;

struct DN_CACHE_ENTRY {
    DN_CACHE_ENTRY *next;
    time_t stored_time;
    LdapUser user;
};

/* DN_CACHE_TABLE - bucket chains under one reader-writer lock: lookups
 * read, stores, removals and expiry write. */
struct DN_CACHE_TABLE {
    pthread_rwlock_t lock;
    unsigned n_buckets;
    DN_CACHE_ENTRY **buckets;
};

/* The process's DN cache, made by dn_cache_start(). */
extern DN_CACHE_TABLE *dn_cache_table;

DN_CACHE_TABLE *dn_cache_create(int n_buckets); /* below 1: one bucket */
void dn_cache_free(DN_CACHE_TABLE *table);
void dn_cache_start();                          /* the process cache, once */

/* dn_cache_key() - the bucket of <name>: the sum over its characters c, in
 * upper case, of c * 20 + (c >> 4) + (c >> 2) + 8111, modulo <size>. */
unsigned dn_cache_key(unsigned size, const char *name);

/* dn_cache_store() - stores <user> at <now>, replacing the entry with the
 * same login name and DN. */
void dn_cache_store(DN_CACHE_TABLE *table, const LdapUser &user, time_t now);

/* dn_cache_search() - the entry of <name> ("user@domain" and
 * "domain\user" match login and domain, anything else the login alone;
 * without regard to case), copied into <user>. False when there is none. */
bool dn_cache_search(DN_CACHE_TABLE *table, const char *name, LdapUser *user);

/* dn_cache_expire() - removes every entry stored <age> or more seconds
 * before <now> (every entry for 0). Returns the count. */
int dn_cache_expire(DN_CACHE_TABLE *table, int age, time_t now);

/* dn_cache_user_remove() - removes every entry <name> finds. Returns the count. */
int dn_cache_user_remove(DN_CACHE_TABLE *table, const char *name);

/* dn_cache_list() - a copy of every entry, in bucket order. */
std::vector<LdapUser> dn_cache_list(DN_CACHE_TABLE *table);
