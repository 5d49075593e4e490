/*
 * password_cache.h - the password cache: which user name and password pairs
 * were recently found good or bad, so that Basic authentication need not ask
 * PAM or LDAP on every request; and the PAM check itself with the texts of
 * its result codes.
 *
 * No clear password is kept: an entry holds a per-entry random salt and the
 * SHA-256 digest of salt and password, compared in constant time.
 */
#pragma once

#include <pthread.h>

#include <cstddef>
#include <ctime>

constexpr int PASSWORD_CACHE_POSITIVE = 1; /* the pair was found good */
constexpr int PASSWORD_CACHE_NEGATIVE = 2; /* the pair was found bad */

constexpr size_t PASSWORD_CACHE_SALT_BYTES = 16;
constexpr size_t PASSWORD_CACHE_DIGEST_BYTES = 32; /* SHA-256 */

/* PASSWORD_CACHE_ENTRY - one remembered pair. */
struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY *next;                        /* later in the bucket's chain */
    char *user;                                        /* owned copy */
    unsigned char salt[PASSWORD_CACHE_SALT_BYTES];     /* random, per entry */
    unsigned char digest[PASSWORD_CACHE_DIGEST_BYTES]; /* SHA-256(salt || password) */
    int state;                                         /* PASSWORD_CACHE_POSITIVE, _NEGATIVE */
    time_t stored_time;                                /* when it was stored */
};

/* PASSWORD_CACHE_TABLE - a fixed number of buckets, each a chain of entries
 * in insertion order. Lookups share <lock>; insertion, removal and expiry
 * take it exclusively. The lock stands after the section locks in the lock
 * order; nothing else is taken while it is held. */
struct PASSWORD_CACHE_TABLE {
    pthread_rwlock_t lock;
    unsigned n_buckets;             /* at least 1 */
    PASSWORD_CACHE_ENTRY **buckets; /* owned; n_buckets chains; <lock> */
};

/* The process's cache, created by password_cache_start(); NULL while the
 * cache is off (settings.password_cache.is_off) or before start-up made it. */
extern PASSWORD_CACHE_TABLE *password_cache_table;

/*------------------------------------------------------------ the table ---*/

/* password_cache_create() - an empty table of <n_buckets> buckets (a value
 * below 1 gives one bucket). Owned by the caller; freed by
 * password_cache_free(), which takes NULL. */
PASSWORD_CACHE_TABLE *password_cache_create(int n_buckets);
void password_cache_free(PASSWORD_CACHE_TABLE *table);

/* password_cache_key() - the bucket of <user> among <n_buckets> (at least 1):
 * the sum over its bytes c (signed) of settings.password_cache.size + c * 20
 * + (c >> 2) + (c >> 4) in unsigned 32-bit arithmetic, modulo <n_buckets>.
 * The empty name (and NULL) gives bucket 0. */
unsigned password_cache_key(unsigned n_buckets, const char *user);

/* password_cache_lookup() - under the read lock, the state of the first
 * entry of <user>'s bucket whose user name equals <user> and whose digest
 * matches <password>: PASSWORD_CACHE_POSITIVE or _NEGATIVE; 0 when there is
 * none or an argument is NULL. */
int password_cache_lookup(PASSWORD_CACHE_TABLE *table, const char *user, const char *password);

/* password_cache_store() - under the write lock, removes the entry of
 * exactly this pair if there is one, then appends a new one with <state>,
 * a fresh salt and <now> at the end of the bucket's chain. Returns 0, or -1
 * (nothing changed) for a NULL argument or when no random salt could be had. */
int password_cache_store(PASSWORD_CACHE_TABLE *table, const char *user, const char *password,
                         int state, time_t now);

/* password_cache_user_remove() - under the write lock, removes the first
 * entry of <user>, whatever its password. Returns 1, or 0 when there was
 * none (or <table> is NULL). */
int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, const char *user);

/* password_cache_expire() - under the write lock, removes every entry stored
 * <age_secs> seconds before <now> or earlier. Returns how many went (0 for a
 * NULL table). */
int password_cache_expire(PASSWORD_CACHE_TABLE *table, int age_secs, time_t now);

/* password_cache_count() - the number of entries, under the read lock. */
int password_cache_count(PASSWORD_CACHE_TABLE *table);

/*---------------------------------------------------- the process cache ---*/

/* password_cache_start() - at start-up, unless the cache is off
 * (settings.password_cache.is_off), creates password_cache_table with
 * settings.password_cache.size buckets and registers password_cache_clean()
 * on timers_global (when it exists) to run every
 * settings.password_cache.expire_secs seconds. A second call does nothing. */
void password_cache_start();

/* password_cache_enabled() - whether the process cache is consulted. */
bool password_cache_enabled();

/* check_password_cache() - password_cache_lookup() on the process cache;
 * 0 when it is disabled. */
int check_password_cache(const char *user, const char *password);

/* update_password_cache() - password_cache_store() on the process cache with
 * the current time; nothing when it is disabled. */
void update_password_cache(const char *user, const char *password, int state);

/* password_cache_flush_user() - removes every entry of <user> from the
 * process cache. Returns how many went, or -1 when the cache is disabled. */
int password_cache_flush_user(const char *user);

/* password_cache_clean() - the timer callback: password_cache_expire() on
 * the process cache with settings.password_cache.expire_secs. <arg> is
 * unused. */
void password_cache_clean(void *arg);

/*------------------------------------------------------------------ PAM ---*/

/* auth_pam() - checks <user> and <password> with PAM for the service named
 * by settings.names.pam_service: pam_authenticate, then pam_acct_mgmt, both
 * with PAM_DISALLOW_NULL_AUTHTOK. The conversation answers echo-off prompts with
 * the password and nothing else with it: an echo-on prompt fails the
 * conversation. Returns 0 (PAM_SUCCESS) or the first failing PAM status.
 * Takes no lock; never logs the password. */
int auth_pam(const char *user, const char *password);

/* auth_pam_message() - the log text of PAM status <status> (1 to 32) with the
 * number put in, e.g. "[pam: 7: PAM_AUTH_ERR] Authentication failure"; the
 * empty text for any other status. */
const char *auth_pam_message(int status, char *out, size_t size);

/* password_cache_module - starts the cache and its expiry timer. */
struct Module;
extern const Module password_cache_module;
