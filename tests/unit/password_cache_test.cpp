/*
 * password_cache_test.cpp - the password cache: bucket keys, hits for the
 * exact pair only, renewal, removal by user, expiry at a given time, the
 * expiry timer, the disabled cache, salted digests instead of passwords, and
 * the texts of PAM statuses.
 */
#include "password_cache.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals.h"
#include "timers.h"

namespace
{

// Every store and expiry below takes its time from this constant, so an entry's age is an exact
// difference: stored at T0 - 600 and expired at T0, it is 600 seconds old.
const time_t T0 = 1700000000; /* a fixed store time: no test sleeps */

/* A table the test owns, freed however the test ends. */
class Table
{
  public:
    // The bucket count goes to password_cache_create unchanged, which lets
    // CreateKeepsAtLeastOneBucket hand it zero and negative counts.
    explicit Table(int n_buckets) : table(password_cache_create(n_buckets)) {}
    ~Table()
    {
        // Runs on every way out of a test, also when a failed ASSERT returns early, so no case
        // leaks its table into the next.
        password_cache_free(table);
    }
    PASSWORD_CACHE_TABLE *table;
};

/* Puts the process cache and its settings back after a test. */
class ProcessCache : public ::testing::Test
{
  protected:
    // Saves the process-wide table, the off switch and the global timer list. It then clears the
    // table, so each password_cache_start below builds a new one instead of finding one already
    // there.
    void SetUp() override
    {
        saved_table = password_cache_table;
        saved_is_off = settings.password_cache.is_off;
        saved_timers = timers_global;
        password_cache_table = nullptr;
    }
    void TearDown() override
    {
        // Frees only the table the test made; the saved one is put back after it, untouched.
        password_cache_free(password_cache_table);
        password_cache_table = saved_table;
        settings.password_cache.is_off = saved_is_off;
        // A test that installed its own timer list has it freed here. If the global list is still
        // the saved one, nullptr is passed instead, so the saved list lives on and is restored on
        // the next line.
        timers_free(timers_global == saved_timers ? nullptr : timers_global);
        timers_global = saved_timers;
    }

  private:
    PASSWORD_CACHE_TABLE *saved_table = nullptr;
    bool saved_is_off = false;
    TIMERS *saved_timers = nullptr;
};

} // namespace

/*------------------------------------------------------------- keys ---*/
struct KeyCase {
    const char *user;
    // The count the key is reduced to. It is separate from settings.password_cache.size, which the
    // hand-worked sums start from.
    unsigned n_buckets;
    // The sum modulo n_buckets: 10081 % 8111 = 1970, 10081 % 100 = 81 and 20182 % 8111 = 3960.
    unsigned want;
};

/* Sums worked out by hand with settings.password_cache.size 8111. */
static const KeyCase key_cases[] = {
    {"", 8111, 0},        /* the empty name: bucket 0 */
    {"a", 8111, 1970},    /* 8111 + 97*20 + 24 + 6 = 10081 */
    {"a", 100, 81},       /* the same sum, fewer buckets */
    {"ab", 8111, 3960},   /* 10081 + 8111 + 98*20 + 24 + 6 = 20182 */
    {"\xe9", 8111, 7643}, /* signed byte -23: 8111 - 460 - 6 - 2 */
    {"anything", 1, 0},   /* one bucket holds everything */
};

TEST(PasswordCache, KeyIsTheBucketOfTheName)
{
    // Every sum in key_cases starts from this size, so another configured default would change
    // every expected bucket.
    ASSERT_EQ(settings.password_cache.size, 8111) << "the cases assume the default size";
    for (const KeyCase &c : key_cases) {
        SCOPED_TRACE(std::string(c.user) + " in " + std::to_string(c.n_buckets));
        EXPECT_EQ(password_cache_key(c.n_buckets, c.user), c.want);
    }
    // A null name lands in bucket 0, like the empty one.
    EXPECT_EQ(password_cache_key(8111, nullptr), 0u);
}

TEST(PasswordCache, CreateKeepsAtLeastOneBucket)
{
    // Counts below one are raised to one bucket, so -5 and 0 both give 1, while 1 and 7 are kept
    // as they are.
    for (int n : {-5, 0, 1, 7}) {
        Table t(n);
        EXPECT_EQ(t.table->n_buckets, n < 1 ? 1u : static_cast<unsigned>(n)) << n;
    }
}

/*---------------------------------------------------------- lookups ---*/
struct Op {
    enum Kind { STORE, LOOKUP, REMOVE } kind;
    const char *user;
    const char *password; /* unused by REMOVE */
    // For LOOKUP, 0 means no entry matched the pair; REMOVE reports how many entries it took.
    int value;            /* STORE: state; LOOKUP: wanted state; REMOVE: wanted result */
};

struct LookupCase {
    const char *what;
    int n_buckets;
    std::vector<Op> ops;
    int n_entries; /* left at the end */
};

// The cases with n_buckets 1 put every user in the same chain. A hit there must therefore come
// from comparing the name and the password, not from the bucket alone.
static const LookupCase lookup_cases[] = {
    {"empty table", 8, {{Op::LOOKUP, "u", "p", 0}}, 0},
    {"positive hit for the exact pair",
     8,
     {{Op::STORE, "u", "p", PASSWORD_CACHE_POSITIVE}, {Op::LOOKUP, "u", "p", 1}},
     1},
    {"negative hit",
     8,
     {{Op::STORE, "u", "bad", PASSWORD_CACHE_NEGATIVE}, {Op::LOOKUP, "u", "bad", 2}},
     1},
    {"another password is no hit",
     8,
     {{Op::STORE, "u", "p", PASSWORD_CACHE_POSITIVE},
      {Op::LOOKUP, "u", "P", 0},
      {Op::LOOKUP, "u", "p ", 0},
      {Op::LOOKUP, "u", "", 0}},
     1},
    {"another user is no hit, also in the same bucket",
     1,
     {{Op::STORE, "u", "p", PASSWORD_CACHE_POSITIVE},
      {Op::LOOKUP, "U", "p", 0},
      {Op::LOOKUP, "v", "p", 0}},
     1},
    {"storing the pair again replaces it",
     8,
     {{Op::STORE, "u", "p", PASSWORD_CACHE_POSITIVE},
      {Op::STORE, "u", "p", PASSWORD_CACHE_NEGATIVE},
      {Op::LOOKUP, "u", "p", 2}},
     1},
    {"two passwords of one user are two entries",
     8,
     {{Op::STORE, "u", "good", PASSWORD_CACHE_POSITIVE},
      {Op::STORE, "u", "bad", PASSWORD_CACHE_NEGATIVE},
      {Op::LOOKUP, "u", "good", 1},
      {Op::LOOKUP, "u", "bad", 2}},
     2},
    {"remove takes the user's first entry only",
     1,
     {{Op::STORE, "u", "a", PASSWORD_CACHE_POSITIVE},
      {Op::STORE, "u", "b", PASSWORD_CACHE_POSITIVE},
      {Op::STORE, "w", "a", PASSWORD_CACHE_POSITIVE},
      {Op::REMOVE, "u", "", 1},
      {Op::LOOKUP, "u", "a", 0},
      {Op::LOOKUP, "u", "b", 1},
      {Op::LOOKUP, "w", "a", 1}},
     2},
    {"remove without an entry", 8, {{Op::REMOVE, "nobody", "", 0}}, 0},
};

TEST(PasswordCache, HitsOnlyTheExactPair)
{
    for (const LookupCase &c : lookup_cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new table, so counts and entries never carry over between cases.
        Table t(c.n_buckets);
        for (const Op &op : c.ops) {
            // A second trace, so a failure names both the case and the user:password pair it was
            // at.
            SCOPED_TRACE(std::string(op.user) + ":" + op.password);
            switch (op.kind) {
            case Op::STORE:
                // Store answers 0 when it keeps the entry and -1 for a null argument, as
                // NullArgumentsChangeNothing shows.
                EXPECT_EQ(password_cache_store(t.table, op.user, op.password, op.value, T0), 0);
                break;
            case Op::LOOKUP:
                EXPECT_EQ(password_cache_lookup(t.table, op.user, op.password), op.value);
                break;
            case Op::REMOVE:
                EXPECT_EQ(password_cache_user_remove(t.table, op.user), op.value);
                break;
            }
        }
        // Checked after all ops. For example, the remove case stores three entries and takes one,
        // leaving 2.
        EXPECT_EQ(password_cache_count(t.table), c.n_entries);
    }
}

TEST(PasswordCache, NullArgumentsChangeNothing)
{
    Table t(4);
    // A null user, password or table is refused with -1, and the count below shows nothing was
    // added.
    EXPECT_EQ(password_cache_store(t.table, nullptr, "p", 1, T0), -1);
    EXPECT_EQ(password_cache_store(t.table, "u", nullptr, 1, T0), -1);
    EXPECT_EQ(password_cache_store(nullptr, "u", "p", 1, T0), -1);
    EXPECT_EQ(password_cache_count(t.table), 0);
    // Lookup, remove and expire all answer 0 for null arguments, the same value as "no hit" or
    // "nothing removed".
    EXPECT_EQ(password_cache_lookup(nullptr, "u", "p"), 0);
    EXPECT_EQ(password_cache_lookup(t.table, "u", nullptr), 0);
    EXPECT_EQ(password_cache_user_remove(nullptr, "u"), 0);
    EXPECT_EQ(password_cache_expire(nullptr, 10, T0), 0);
}

/*--------------------------------------------------- passwords at rest ---*/
/* No byte sequence of the password is kept: an entry holds the user name,
 * a salt and the digest of salt and password. */
TEST(PasswordCache, KeepsASaltedDigestNotThePassword)
{
    // With one bucket, both entries chain from buckets[0] and are reached through next. Their
    // order in the chain is not assumed, because both are checked alike.
    Table t(1);
    const char password[] = "correct horse battery";
    ASSERT_EQ(password_cache_store(t.table, "alice", password, PASSWORD_CACHE_POSITIVE, T0), 0);
    ASSERT_EQ(password_cache_store(t.table, "bob", password, PASSWORD_CACHE_POSITIVE, T0), 0);
    const PASSWORD_CACHE_ENTRY *first = t.table->buckets[0];
    ASSERT_NE(first, nullptr);
    const PASSWORD_CACHE_ENTRY *second = first->next;
    ASSERT_NE(second, nullptr);
    for (const PASSWORD_CACHE_ENTRY *entry : {first, second}) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(entry);
        // Searches the whole raw entry, including any padding, for the first six bytes of the
        // password.
        EXPECT_EQ(memmem(bytes, sizeof(*entry), password, 6), nullptr);
        // The name is also searched on its own, in case its bytes lie outside the entry.
        EXPECT_EQ(memmem(entry->user, strlen(entry->user), password, 6), nullptr);
    }
    /* The same password under two salts gives two digests. */
    EXPECT_NE(memcmp(first->salt, second->salt, sizeof(first->salt)), 0);
    // Both entries hold the same password, so different digests can only come from the different
    // salts.
    EXPECT_NE(memcmp(first->digest, second->digest, sizeof(first->digest)), 0);
}

/*----------------------------------------------------------- expiry ---*/
struct ExpireCase {
    const char *what;
    // A negative value is a store time after now.
    std::vector<time_t> stored_ago; /* seconds before now, one entry each */
    int age_secs;
    int want_removed;
};

// An entry goes when stored_ago >= age_secs. In the third case 601 and 1200 are removed and 599
// and 0 stay, giving 2.
static const ExpireCase expire_cases[] = {
    {"nothing old enough", {0, 10, 599}, 600, 0},
    {"exactly the age goes", {600}, 600, 1},
    {"older goes, newer stays", {601, 1200, 599, 0}, 600, 2},
    {"age 0 takes everything up to now", {0, 5}, 0, 2},
    {"stored in the future stays", {-30}, 600, 0},
};

TEST(PasswordCache, ExpiresEntriesStoredAgeAgoOrEarlier)
{
    for (const ExpireCase &c : expire_cases) {
        SCOPED_TRACE(c.what);
        // A table of three buckets, so several users share a chain and removal has to unlink
        // entries within it.
        Table t(3);
        for (size_t i = 0; i < c.stored_ago.size(); i++) {
            std::string user = "user" + std::to_string(i);
            // The store time is T0 - stored_ago, so the -30 case is stored 30 seconds after T0.
            ASSERT_EQ(password_cache_store(t.table, user.c_str(), "pw", PASSWORD_CACHE_POSITIVE,
                                           T0 - c.stored_ago[i]),
                      0);
        }
        EXPECT_EQ(password_cache_expire(t.table, c.age_secs, T0), c.want_removed);
        EXPECT_EQ(password_cache_count(t.table),
                  static_cast<int>(c.stored_ago.size()) - c.want_removed);
        for (size_t i = 0; i < c.stored_ago.size(); i++) {
            std::string user = "user" + std::to_string(i);
            // The same rule as the expiry: an entry is kept only if strictly younger than the age,
            // so 599 < 600 and -30 < 600 are kept while 600 is not.
            bool is_kept = c.stored_ago[i] < c.age_secs;
            EXPECT_EQ(password_cache_lookup(t.table, user.c_str(), "pw"),
                      is_kept ? PASSWORD_CACHE_POSITIVE : 0)
                << user;
        }
    }
}

TEST(PasswordCache, StoringAgainRenewsTheEntry)
{
    Table t(8);
    ASSERT_EQ(password_cache_store(t.table, "u", "p", PASSWORD_CACHE_POSITIVE, T0 - 700), 0);
    ASSERT_EQ(password_cache_store(t.table, "u", "p", PASSWORD_CACHE_POSITIVE, T0 - 10), 0);
    // The second store replaced the entry and its time. Stored 10 seconds before T0 it survives
    // age 600, which the first time, 700 seconds before, would not.
    EXPECT_EQ(password_cache_expire(t.table, 600, T0), 0);
    EXPECT_EQ(password_cache_lookup(t.table, "u", "p"), PASSWORD_CACHE_POSITIVE);
}

/*------------------------------------------------------ process cache ---*/
TEST_F(ProcessCache, StartCreatesTheTableAndItsTimer)
{
    settings.password_cache.is_off = false;
    // A fresh timer list, so the head can only be the timer that start adds.
    timers_global = timers_init();
    password_cache_start();
    ASSERT_NE(password_cache_table, nullptr);
    EXPECT_EQ(password_cache_table->n_buckets, static_cast<unsigned>(settings.password_cache.size));
    ASSERT_NE(timers_global->head, nullptr);
    // Start registers password_cache_clean to repeat every expire_secs seconds.
    EXPECT_EQ(timers_global->head->callback, password_cache_clean);
    EXPECT_EQ(timers_global->head->interval, settings.password_cache.expire_secs);
    EXPECT_NE(timers_global->head->flags & TIMER_FL_REPEAT, 0);

    /* A second start neither replaces the table nor adds a timer. */
    PASSWORD_CACHE_TABLE *table = password_cache_table;
    password_cache_start();
    EXPECT_EQ(password_cache_table, table);
    // One timer only: the second start finds the table and returns early.
    EXPECT_EQ(timers_global->head->next, nullptr);
}

TEST_F(ProcessCache, CleanExpiresOldEntries)
{
    settings.password_cache.is_off = false;
    password_cache_start();
    ASSERT_NE(password_cache_table, nullptr);
    // Wall-clock time is used because password_cache_clean is given no time of its own.
    time_t now = time(nullptr);
    password_cache_store(password_cache_table, "old", "p", PASSWORD_CACHE_POSITIVE,
                         now - settings.password_cache.expire_secs - 5);
    password_cache_store(password_cache_table, "new", "p", PASSWORD_CACHE_POSITIVE, now);
    // Called directly instead of waiting for the timer. "old" is five seconds past expire_secs, so
    // it goes and "new" stays.
    password_cache_clean(nullptr);
    EXPECT_EQ(check_password_cache("old", "p"), 0);
    EXPECT_EQ(check_password_cache("new", "p"), PASSWORD_CACHE_POSITIVE);
}

TEST_F(ProcessCache, UpdateCheckAndFlushUseTheProcessCache)
{
    settings.password_cache.is_off = false;
    password_cache_start();
    update_password_cache("carol", "one", PASSWORD_CACHE_POSITIVE);
    update_password_cache("carol", "two", PASSWORD_CACHE_NEGATIVE);
    update_password_cache("dave", "one", PASSWORD_CACHE_POSITIVE);
    EXPECT_EQ(check_password_cache("carol", "one"), PASSWORD_CACHE_POSITIVE);
    EXPECT_EQ(check_password_cache("carol", "two"), PASSWORD_CACHE_NEGATIVE);
    // Unlike password_cache_user_remove, which takes one entry, the flush takes each of carol's
    // entries: 2, then 0 on a repeat. dave is untouched.
    EXPECT_EQ(password_cache_flush_user("carol"), 2);
    EXPECT_EQ(password_cache_flush_user("carol"), 0);
    EXPECT_EQ(check_password_cache("carol", "one"), 0);
    EXPECT_EQ(check_password_cache("dave", "one"), PASSWORD_CACHE_POSITIVE);
}

TEST_F(ProcessCache, DisabledCacheIsNeitherMadeNorConsulted)
{
    settings.password_cache.is_off = true;
    password_cache_start();
    EXPECT_EQ(password_cache_table, nullptr);
    // With the cache off no table is made. Updates are dropped and checks answer 0.
    EXPECT_FALSE(password_cache_enabled());
    update_password_cache("u", "p", PASSWORD_CACHE_POSITIVE);
    EXPECT_EQ(check_password_cache("u", "p"), 0);
    // The flush answers -1 here, which is distinct from 0 entries removed on a working cache.
    EXPECT_EQ(password_cache_flush_user("u"), -1);
}

/*-------------------------------------------------------------- PAM ---*/
struct PamMessageCase {
    int status;
    const char *want;
};

static const PamMessageCase pam_message_cases[] = {
    {1, "[pam: 1: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module"},
    {7, "[pam: 7: PAM_AUTH_ERR] Authentication failure"},
    {10, "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module"},
    {26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) "},
    {32, "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values"},
    {0, ""},  /* success has no message */
    {33, ""}, /* outside the table */
    {-1, ""},
};

TEST(PasswordCache, PamMessageNamesTheStatus)
{
    for (const PamMessageCase &c : pam_message_cases) {
        SCOPED_TRACE(c.status);
        char out[512];
        // The answer is compared as text. Status 0 and the statuses outside 1..32, such as 33 and
        // -1, give an empty string.
        EXPECT_STREQ(auth_pam_message(c.status, out, sizeof(out)), c.want);
    }
}

TEST(PasswordCache, PamRefusesMissingCredentials)
{
    // Either missing credential makes the call fail with a nonzero status.
    EXPECT_NE(auth_pam(nullptr, "p"), 0);
    EXPECT_NE(auth_pam("u", nullptr), 0);
}
