/*
 * password_cache.cpp - the password cache (salted digests of recently checked
 * user name and password pairs, expired by a timer) and the PAM check.
 *
 * DESIGN: one table for the process, created at start-up and never freed
 * while connection threads run. Its reader-writer lock guards every chain;
 * lookups share it, changes take it exclusively, and no other lock is taken
 * under it. PAM runs outside it: a slow PAM module never blocks a lookup.
 * The clear password only passes through: it is hashed with the entry's salt
 * on store and on lookup, and the PAM conversation copies it into the answer
 * that PAM frees.
 */
#include "password_cache.h"

#include <security/pam_appl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "assertion.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "registry.h"
#include "timers.h"

// Keeps a process-wide cache of recently checked user name and password pairs and runs the PAM
// check behind it. Each entry holds the user, a random salt, the SHA-256 of salt plus password, a
// caller-given state and its store time. Entries sit in chains picked by password_cache_key() and
// are guarded by the table's reader-writer lock. password_cache_start() builds the table once and
// adds a repeating timer whose password_cache_clean() drops old entries. The check_, update_ and
// flush wrappers do nothing while the cache is off or not built, so they may be called before
// start-up.
PASSWORD_CACHE_TABLE *password_cache_table = nullptr;

/* The texts after "[pam: <status>: " of PAM statuses 1 to 32, in order. */
static const char *const PAM_MESSAGES[] = {
    "PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "PAM_SYMBOL_ERR] Symbol not found",
    "PAM_SERVICE_ERR] Error in service module",
    "PAM_SYSTEM_ERR] System error",
    "PAM_BUF_ERR] Memory buffer error",
    "PAM_PERM_DENIED] Permission denied",
    "PAM_AUTH_ERR] Authentication failure",
    "PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
    "information",
    "PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "PAM_MAXTRIES] An authentication service has maintained a retry count which has been "
    "reached. No further retries should be attempted",
    "PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the "
    "machine security policies require that the password should be changed beccause the "
    "password is NULL or it has aged",
    "PAM_ACCT_EXPIRED] User account has expired",
    "PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials "
    "unavailable",
    "PAM_CRED_EXPIRED] User credentials expired",
    "PAM_CRED_ERR] Failure setting user credentials",
    "PAM_NO_MODULE_DATA] No module specific data is present",
    "PAM_CONV_ERR] Conversation error",
    "PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "PAM_TRY_AGAIN] Preliminary check by password service",
    "PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is "
    "required, optional, or sufficient",
    "PAM_ABORT] Critical error (?module fail now request) ",
    "PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "PAM_MODULE_UNKNOWN] module is not known",
    "PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "PAM_INCOMPLETE] please call this function again to complete authentication stack. Before "
    "calling again, verify that conversation is completed",
    "_PAM_RETURN_VALUES] this is the number of return values",
};
// Entry count of PAM_MESSAGES (32 here); auth_pam_message() maps status N to entry N-1 only for
// 1..PAM_MESSAGES_N.
static const int PAM_MESSAGES_N = sizeof(PAM_MESSAGES) / sizeof(PAM_MESSAGES[0]);

static bool password_cache_digest(const unsigned char *salt, const char *password,
                                  unsigned char *digest);
static bool password_cache_matches(const PASSWORD_CACHE_ENTRY *entry, const char *user,
                                   const char *password);
static void password_cache_entry_free(PASSWORD_CACHE_ENTRY *entry);
static int password_cache_pam_conv(int n_msg, const struct pam_message **msg,
                                   struct pam_response **resp, void *appdata);
static void password_cache_answers_free(struct pam_response *answers, int n);

/*------------------------------------------------------------ the table ---*/
PASSWORD_CACHE_TABLE *
password_cache_create(int n_buckets)
{
    // A bucket count below 1 (zero or negative) becomes 1, so password_cache_key() always has a
    // nonzero modulus.
    PASSWORD_CACHE_TABLE *table =
        static_cast<PASSWORD_CACHE_TABLE *>(xmalloc(sizeof(PASSWORD_CACHE_TABLE)));
    table->n_buckets = n_buckets < 1 ? 1u : static_cast<unsigned>(n_buckets);
    table->buckets = static_cast<PASSWORD_CACHE_ENTRY **>(
        xmalloc(sizeof(PASSWORD_CACHE_ENTRY *) * table->n_buckets));
    int err = pthread_rwlock_init(&table->lock, nullptr);
    // Every later lookup and change takes this lock, so a failed init is treated as fatal rather
    // than returned.
    PELM_ASSERT(err == 0);
    return table;
}

// Frees every entry of every chain, then the lock and both allocations; no other thread may use
// the table during or after this call.
void
password_cache_free(PASSWORD_CACHE_TABLE *table)
{
    if (table == nullptr)
        return;
    for (unsigned i = 0; i < table->n_buckets; i++) {
        PASSWORD_CACHE_ENTRY *entry = table->buckets[i];
        while (entry != nullptr) {
            PASSWORD_CACHE_ENTRY *next = entry->next;
            password_cache_entry_free(entry);
            entry = next;
        }
    }
    pthread_rwlock_destroy(&table->lock);
    xfree(&table->buckets);
    xfree(&table);
}

// The bucket of <user>: a running sum over its bytes, taken modulo the bucket count. Each byte
// adds the cache-size setting, the byte times 20 and the byte shifted right by 2 and by 4.
// Example: "a" (97) with size 7 and 7 buckets gives 7+1940+24+6 = 1977, and 1977 % 7 = 3. Bytes
// above 127 are negative as signed char and wrap in the unsigned sum. A NULL user maps to bucket
// 0.
unsigned
password_cache_key(unsigned n_buckets, const char *user)
{
    if (n_buckets == 0)
        n_buckets = 1;
    if (user == nullptr)
        return 0;
    uint32_t sum = 0;
    for (const char *p = user; *p != '\0'; p++) {
        int c = static_cast<signed char>(*p);
        /* Arithmetic shifts of the signed byte, as the bucket layout has
         * always been computed. */
        sum += static_cast<uint32_t>(settings.password_cache.size) + static_cast<uint32_t>(c * 20) +
               static_cast<uint32_t>(c >> 2) + static_cast<uint32_t>(c >> 4);
    }
    return sum % n_buckets;
}

// Returns the state of the first entry in <user>'s chain whose name and password digest both
// match. It returns 0 for no match or NULL arguments, so a stored state of 0 reads the same as a
// miss. Digests are recomputed under the shared lock, one per entry with the same name.
int
password_cache_lookup(PASSWORD_CACHE_TABLE *table, const char *user, const char *password)
{
    if (table == nullptr || user == nullptr || password == nullptr)
        return 0;
    int state = 0;
    pthread_rwlock_rdlock(&table->lock);
    for (PASSWORD_CACHE_ENTRY *entry = table->buckets[password_cache_key(table->n_buckets, user)];
         entry != nullptr; entry = entry->next) {
        if (password_cache_matches(entry, user, password)) {
            state = entry->state;
            break;
        }
    }
    pthread_rwlock_unlock(&table->lock);
    return state;
}

// Salt and digest are made before the write lock is taken, so the hashing never holds up readers.
// If either fails, the failure is logged, nothing is cached and -1 is returned.
int
password_cache_store(PASSWORD_CACHE_TABLE *table, const char *user, const char *password, int state,
                     time_t now)
{
    if (table == nullptr || user == nullptr || password == nullptr)
        return -1;
    PASSWORD_CACHE_ENTRY *fresh =
        static_cast<PASSWORD_CACHE_ENTRY *>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
    if (RAND_bytes(fresh->salt, sizeof(fresh->salt)) != 1 ||
        !password_cache_digest(fresh->salt, password, fresh->digest)) {
        putlog(LOG_ERROR, "password cache: no random salt or digest, %s not cached", user);
        xfree(&fresh);
        return -1;
    }
    fresh->user = xstrdup(user);
    fresh->state = state;
    fresh->stored_time = now;

    pthread_rwlock_wrlock(&table->lock);
    PASSWORD_CACHE_ENTRY **link = &table->buckets[password_cache_key(table->n_buckets, user)];
    // At most one older entry with the same user and password is unlinked. Entries for the same
    // user with other passwords stay, and the walk goes on to the chain's end so the fresh entry
    // is appended last.
    bool is_removed = false;
    while (*link != nullptr) {
        PASSWORD_CACHE_ENTRY *entry = *link;
        if (!is_removed && password_cache_matches(entry, user, password)) {
            *link = entry->next;
            password_cache_entry_free(entry);
            is_removed = true;
            // <link> is not advanced here: after the unlink, *link already names the next entry.
            continue;
        }
        link = &entry->next;
    }
    *link = fresh;
    pthread_rwlock_unlock(&table->lock);
    return 0;
}

// Unlinks only the first entry whose user name matches, whatever its password, and returns 1, or 0
// when there is none. password_cache_flush_user() calls it until it returns 0.
int
password_cache_user_remove(PASSWORD_CACHE_TABLE *table, const char *user)
{
    if (table == nullptr || user == nullptr)
        return 0;
    int removed = 0;
    pthread_rwlock_wrlock(&table->lock);
    for (PASSWORD_CACHE_ENTRY **link = &table->buckets[password_cache_key(table->n_buckets, user)];
         *link != nullptr; link = &(*link)->next) {
        PASSWORD_CACHE_ENTRY *entry = *link;
        if (strcmp(entry->user, user) == 0) {
            *link = entry->next;
            password_cache_entry_free(entry);
            removed = 1;
            break;
        }
    }
    pthread_rwlock_unlock(&table->lock);
    return removed;
}

// Drops every entry stored at or before now - age_secs and returns how many went. Example: age 300
// and now 1000 remove entries stamped 700 or earlier. <link> advances only past a kept entry.
int
password_cache_expire(PASSWORD_CACHE_TABLE *table, int age_secs, time_t now)
{
    if (table == nullptr)
        return 0;
    int removed = 0;
    pthread_rwlock_wrlock(&table->lock);
    for (unsigned i = 0; i < table->n_buckets; i++) {
        PASSWORD_CACHE_ENTRY **link = &table->buckets[i];
        while (*link != nullptr) {
            PASSWORD_CACHE_ENTRY *entry = *link;
            if (entry->stored_time <= now - age_secs) {
                *link = entry->next;
                password_cache_entry_free(entry);
                removed++;
            } else {
                link = &entry->next;
            }
        }
    }
    pthread_rwlock_unlock(&table->lock);
    return removed;
}

// Total entry count across all chains, read under the shared lock.
int
password_cache_count(PASSWORD_CACHE_TABLE *table)
{
    if (table == nullptr)
        return 0;
    int n = 0;
    pthread_rwlock_rdlock(&table->lock);
    for (unsigned i = 0; i < table->n_buckets; i++) {
        for (PASSWORD_CACHE_ENTRY *entry = table->buckets[i]; entry != nullptr; entry = entry->next)
            n++;
    }
    pthread_rwlock_unlock(&table->lock);
    return n;
}

/*---------------------------------------------------- the process cache ---*/
void
password_cache_start()
{
    // Does nothing when the cache is off or already built. Without the global timers, or with
    // expire_secs 0 or below, no timer is added and entries never expire by age.
    if (settings.password_cache.is_off || password_cache_table != nullptr)
        return;
    password_cache_table = password_cache_create(settings.password_cache.size);
    if (timers_global != nullptr && settings.password_cache.expire_secs > 0)
        timers_add(timers_global, settings.password_cache.expire_secs, TIMER_FL_REPEAT,
                   password_cache_clean, nullptr);
}

bool
password_cache_enabled()
{
    return !settings.password_cache.is_off && password_cache_table != nullptr;
}

int
check_password_cache(const char *user, const char *password)
{
    // A disabled cache reports 0, the same as a miss.
    if (!password_cache_enabled())
        return 0;
    return password_cache_lookup(password_cache_table, user, password);
}

void
update_password_cache(const char *user, const char *password, int state)
{
    if (!password_cache_enabled())
        return;
    // The entry is stamped with the current time, which password_cache_expire() later compares
    // against.
    password_cache_store(password_cache_table, user, password, state, time(nullptr));
}

int
password_cache_flush_user(const char *user)
{
    // -1 means the cache is off; otherwise the count of entries removed for <user>, with the lock
    // taken anew for each one.
    if (!password_cache_enabled())
        return -1;
    int n = 0;
    while (password_cache_user_remove(password_cache_table, user) == 1)
        n++;
    return n;
}

void
password_cache_clean(void *arg)
{
    (void)arg;
    // <arg> is unused; the age is the expire_secs setting as it stands when the timer fires.
    if (password_cache_table != nullptr)
        password_cache_expire(password_cache_table, settings.password_cache.expire_secs,
                              time(nullptr));
}

/*------------------------------------------------------------------ PAM ---*/
int
auth_pam(const char *user, const char *password)
{
    // NULL user or password fails as PAM_AUTH_ERR without starting PAM. The password reaches PAM
    // only as the conversation's appdata.
    if (user == nullptr || password == nullptr)
        return PAM_AUTH_ERR;
    struct pam_conv conv = {password_cache_pam_conv, const_cast<char *>(password)};
    pam_handle_t *pamh = nullptr;
    int status = pam_start(settings.names.pam_service, user, &conv, &pamh);
    if (status == PAM_SUCCESS) {
        // Account management runs only after authentication passed, and both refuse an empty
        // token. The returned status is PAM_SUCCESS only when both steps pass, and that last
        // status is also what pam_end() receives.
        status = pam_authenticate(pamh, PAM_DISALLOW_NULL_AUTHTOK);
        if (status == PAM_SUCCESS)
            status = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (pamh != nullptr)
        pam_end(pamh, status);
    return status;
}

const char *
auth_pam_message(int status, char *out, size_t size)
{
    // With size 0 nothing is written, not even a terminator.
    if (size == 0)
        return out;
    // Statuses outside 1..PAM_MESSAGES_N give an empty string. Otherwise the prefix plus table
    // text is written and cut to <size>, e.g. 7 gives "[pam: 7: PAM_AUTH_ERR] Authentication
    // failure", whose closing bracket comes from the table entry.
    if (status < 1 || status > PAM_MESSAGES_N)
        out[0] = '\0';
    else
        snprintf(out, size, "[pam: %d: %s", status, PAM_MESSAGES[status - 1]);
    return out;
}

/*------------------------------------------------------------- helpers ---*/
/* SHA-256 of the salt followed by the password; false when OpenSSL fails. */
static bool
password_cache_digest(const unsigned char *salt, const char *password, unsigned char *digest)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return false;
    unsigned int len = 0;
    // The length check makes success mean exactly PASSWORD_CACHE_DIGEST_BYTES were written. The
    // context is freed on every path.
    bool is_done = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx, salt, PASSWORD_CACHE_SALT_BYTES) == 1 &&
                   EVP_DigestUpdate(ctx, password, strlen(password)) == 1 &&
                   EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == PASSWORD_CACHE_DIGEST_BYTES;
    EVP_MD_CTX_free(ctx);
    return is_done;
}

/* Whether <entry> is for <user> and <password>; the digests are compared in
 * constant time, so the time taken says nothing about how much matched. */
static bool
password_cache_matches(const PASSWORD_CACHE_ENTRY *entry, const char *user, const char *password)
{
    // Names are compared first, so a digest is computed only for entries of the same user.
    if (strcmp(entry->user, user) != 0)
        return false;
    unsigned char digest[PASSWORD_CACHE_DIGEST_BYTES];
    if (!password_cache_digest(entry->salt, password, digest))
        return false;
    bool is_same = CRYPTO_memcmp(digest, entry->digest, sizeof(digest)) == 0;
    // The temporary digest is wiped from the stack whether or not it matched.
    OPENSSL_cleanse(digest, sizeof(digest));
    return is_same;
}

static void
password_cache_entry_free(PASSWORD_CACHE_ENTRY *entry)
{
    xfree(&entry->user);
    // Salt and digest are wiped from the entry before its memory goes back to the allocator.
    OPENSSL_cleanse(entry, sizeof(*entry));
    xfree(&entry);
}

/* The PAM conversation: the password (<appdata>) answers each echo-off
 * prompt; error and information messages get no answer; an echo-on prompt
 * (a question whose answer is not the password) or anything else fails the
 * conversation, so the password never goes where it was not asked for.
 * PAM frees the answers with free(). */
static int
password_cache_pam_conv(int n_msg, const struct pam_message **msg, struct pam_response **resp,
                        void *appdata)
{
    // The message count is checked against PAM_MAX_NUM_MSG before anything is allocated.
    if (n_msg <= 0 || n_msg > PAM_MAX_NUM_MSG || msg == nullptr || resp == nullptr)
        return PAM_CONV_ERR;
    const char *password = static_cast<const char *>(appdata);
    // calloc leaves every resp NULL, so password_cache_answers_free() can release a partly filled
    // set on failure.
    struct pam_response *answers =
        static_cast<struct pam_response *>(calloc(n_msg, sizeof(struct pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < n_msg; i++) {
        switch (msg[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            // Each answer is its own strdup copy, because PAM frees every answer with free().
            answers[i].resp = strdup(password);
            if (answers[i].resp == nullptr) {
                password_cache_answers_free(answers, n_msg);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            password_cache_answers_free(answers, n_msg);
            return PAM_CONV_ERR;
        }
    }
    *resp = answers;
    return PAM_SUCCESS;
}

static void
password_cache_answers_free(struct pam_response *answers, int n)
{
    // Each answer is wiped before free(), so no copy of the password is left in freed memory.
    for (int i = 0; i < n; i++) {
        if (answers[i].resp != nullptr) {
            OPENSSL_cleanse(answers[i].resp, strlen(answers[i].resp));
            free(answers[i].resp);
        }
    }
    free(answers);
}

// Registers the cache as a module whose start hook is password_cache_start().
const Module password_cache_module = {
    .name = "password cache",
    .start = password_cache_start,
};
