/*
 * hash_test.cpp - HASH_TABLE: the bucket function, insertion, lookup without
 * regard to case, purging and expiry by time stamp.
 */
#include "hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mem.h"

namespace {

/* A value block the table may own. */
void *
value(const char *text)
{
    // A heap copy that the table can take over and free.
    return xstrdup(text);
}

const char *
text_of(const HASH_ENTRY *entry)
{
    // Gives back the string that value() stored in the entry.
    return static_cast<const char *>(entry->value);
}

// n is the bucket count: with n = 1 every key lands in bucket 0, and with n = 0 the result is 0
// instead of a division by zero.
TEST(HashKey, SumsSignedBytesInThirtyTwoBits)
{
    const std::string long_key(250000, 'a');     /* the sum wraps past 2^31 */
    struct {
        unsigned n;
        std::string key;
        unsigned want;
    } cases[] = {
        {100, "", 0},                   /* empty key */
        {1, "anything", 0},
        {0, "a", 0},                    /* no buckets: no division by zero */
        {100, "a", 81},                 /* 97*20 + 8111 + 24 + 6 = 10081 */
        {1000, "ab", 182},
        {10000, "\xff", 8089},          /* -1: -20 + 8111 - 1 - 1 */
        {10000, "\x80", 5511},          /* -128: shifts are arithmetic */
        {104729, long_key, 51344},
        {256, "http://example.com/", 147},
        {1000, "abc", 303},
        {1000, "ABC", 353},             /* exact bytes choose the bucket */
    };
    for (const auto &c : cases) {
        // Only the first 20 characters are traced, so the 250000-byte key does not flood the
        // output.
        SCOPED_TRACE(c.key.substr(0, 20) + " n=" + std::to_string(c.n));
        EXPECT_EQ(hash_key(c.n, c.key.c_str()), c.want);
    }
}

TEST(Hash, CreateRefusesNoBuckets)
{
    // A zero or a negative bucket count both give no table.
    EXPECT_EQ(hash_create(0), nullptr);
    EXPECT_EQ(hash_create(-5), nullptr);
}

TEST(Hash, InsertThenSearch)
{
    HASH_TABLE *table = hash_create(64);
    ASSERT_NE(table, nullptr);
    HASH_ENTRY *entry = hash_insert(table, "host.example", value("10.0.0.1"));
    ASSERT_NE(entry, nullptr);
    // A new entry starts with time and data at 0; time 0 is what later makes an unstamped entry
    // the oldest at expiry.
    EXPECT_EQ(entry->time, 0);
    EXPECT_EQ(entry->data, 0);
    EXPECT_STREQ(entry->key, "host.example");
    EXPECT_EQ(hash_search(table, "host.example"), entry);
    EXPECT_STREQ(text_of(hash_search(table, "host.example")), "10.0.0.1");
    EXPECT_EQ(hash_search(table, "other.example"), nullptr);
    EXPECT_EQ(hash_search(table, ""), nullptr);
    hash_destroy(table);
}

TEST(Hash, ExistingKeyKeepsTheFirstValue)
{
    HASH_TABLE *table = hash_create(8);
    HASH_ENTRY *first = hash_insert(table, "key", value("first"));
    first->time = 77;
    /* the second value is freed by the table: the leak checker would notice otherwise */
    HASH_ENTRY *second = hash_insert(table, "key", value("second"));
    // Inserting an existing key returns the entry already there, with its first value and its time
    // 77 unchanged.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(text_of(second), "first");
    EXPECT_EQ(second->time, 77);
    hash_destroy(table);
}

TEST(Hash, NullKeyOrValueIsRefused)
{
    HASH_TABLE *table = hash_create(8);
    void *kept = value("mine");
    // A refused insert returns nullptr and leaves the value with the caller, which frees it below.
    EXPECT_EQ(hash_insert(table, nullptr, kept), nullptr);
    EXPECT_EQ(hash_insert(table, "k", nullptr), nullptr);
    EXPECT_EQ(hash_search(table, nullptr), nullptr);
    EXPECT_EQ(hash_search(table, "k"), nullptr);
    // A null key passed to purge does nothing and does not crash.
    hash_purge(table, nullptr);
    free(kept);                         /* still ours after the refusal */
    hash_destroy(table);
}

// Lookup ignores case when it compares keys, but the bucket comes from the exact bytes, so two
// spellings meet only when they share a bucket: with one bucket they always do, while with 1000
// buckets "abc" and "ABC" fall in 303 and 353.
TEST(Hash, CaseIsIgnoredOnlyWithinABucket)
{
    struct {
        int buckets;
        const char *stored;
        const char *asked;
        bool want_found;
    } cases[] = {
        {1, "abc", "ABC", true},        /* one bucket: the comparison decides */
        {1, "MiXeD.Example", "mixed.example", true},
        {1000, "abc", "ABC", false},    /* buckets 303 and 353 */
        {1000, "abc", "abc", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.asked + " in " + std::to_string(c.buckets));
        HASH_TABLE *table = hash_create(c.buckets);
        hash_insert(table, c.stored, value("v"));
        EXPECT_EQ(hash_search(table, c.asked) != nullptr, c.want_found);
        hash_destroy(table);
    }
}

TEST(Hash, NewEntriesGoToTheEndOfTheChain)
{
    // With a single bucket every entry is in buckets[0], so walking next shows the insertion
    // order.
    HASH_TABLE *table = hash_create(1);
    const char *keys[] = {"one", "two", "three"};
    for (const char *key : keys)
        hash_insert(table, key, value(key));
    std::vector<std::string> order;
    for (HASH_ENTRY *entry = table->buckets[0]; entry != nullptr; entry = entry->next)
        order.push_back(entry->key);
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
    hash_destroy(table);
}

TEST(Hash, PurgeRemovesOnlyItsKey)
{
    struct {
        const char *purged;
        std::vector<std::string> left;
    } cases[] = {
        {"one", {"two", "three"}},      /* head of the chain */
        {"two", {"one", "three"}},      /* middle */
        {"three", {"one", "two"}},      /* tail */
        {"TWO", {"one", "three"}},      /* case ignored */
        {"four", {"one", "two", "three"}},  /* absent: no change */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purged);
        // A fresh table for each case, so each purge starts from the same three-entry chain.
        HASH_TABLE *table = hash_create(1);
        for (const char *key : {"one", "two", "three"})
            hash_insert(table, key, value(key));
        hash_purge(table, c.purged);
        std::vector<std::string> left;
        for (HASH_ENTRY *entry = table->buckets[0]; entry != nullptr; entry = entry->next)
            left.push_back(entry->key);
        EXPECT_EQ(left, c.left);
        hash_destroy(table);
    }
}

TEST(Hash, ExpireRemovesEntriesOfAgeOrMore)
{
    const time_t now = 1000000;
    struct {
        const char *key;
        time_t time;
        bool want_kept;
    } entries[] = {
        {"never-stamped", 0, false},    /* time 0 is the distant past */
        {"exactly-age", now - 360, false},
        {"one-second-younger", now - 359, true},
        {"just-now", now, true},
        {"future", now + 3600, true},
        {"far-future", (time_t)1 << 62, true},
        {"old", now - 100000, false},
    };
    HASH_TABLE *table = hash_create(7);
    for (const auto &e : entries)
        hash_insert(table, e.key, value(e.key))->time = e.time;
    // An entry goes when now minus its time is at least 360: never-stamped, exactly-age and old,
    // that is 3; one-second-younger is 359 seconds old and stays.
    EXPECT_EQ(hash_expire_at(table, 360, now), 3);
    for (const auto &e : entries) {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(hash_search(table, e.key) != nullptr, e.want_kept);
    }
    // A second pass over the same table finds nothing left to remove.
    EXPECT_EQ(hash_expire_at(table, 360, now), 0);
    /* age 0 takes everything not stamped in the future */
    EXPECT_EQ(hash_expire_at(table, 0, now), 2);
    EXPECT_NE(hash_search(table, "future"), nullptr);
    hash_destroy(table);
}

TEST(Hash, ExpireUsesTheClock)
{
    HASH_TABLE *table = hash_create(16);
    // Only "fresh" is stamped with the current time; "stale" keeps time 0 and so expires under any
    // age.
    hash_insert(table, "fresh", value("v"))->time = time(nullptr);
    hash_insert(table, "stale", value("v"));
    EXPECT_EQ(hash_expire(table, 600), 1);
    EXPECT_NE(hash_search(table, "fresh"), nullptr);
    EXPECT_EQ(hash_search(table, "stale"), nullptr);
    hash_destroy(table);
}

TEST(Hash, ManyEntriesSurviveDestroy)
{
    HASH_TABLE *table = hash_create(13);
    // 5000 entries in 13 buckets make long chains, so lookups and destroy walk many entries per
    // bucket.
    for (int i = 0; i < 5000; i++) {
        std::string key = "key" + std::to_string(i);
        ASSERT_NE(hash_insert(table, key.c_str(), value(key.c_str())), nullptr);
    }
    for (int i = 0; i < 5000; i += 97) {
        std::string key = "key" + std::to_string(i), upper = "KEY" + std::to_string(i);
        SCOPED_TRACE(key);
        HASH_ENTRY *entry = hash_search(table, key.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(text_of(entry), key.c_str());
        bool same_bucket = hash_key(13, key.c_str()) == hash_key(13, upper.c_str());
        // The upper-case spelling finds the entry exactly when hash_key puts both spellings in the
        // same bucket.
        EXPECT_EQ(hash_search(table, upper.c_str()) == entry, same_bucket);
    }
    hash_destroy(table);                /* the leak checker proves every block went */
}

TEST(HashDeathTest, NullTableIsFatal)
{
    // An empty pattern accepts any death output; the test only asks that each call with a null
    // table ends the process.
    EXPECT_DEATH(hash_search(nullptr, "k"), "");
    EXPECT_DEATH(hash_insert(nullptr, "k", nullptr), "");
    EXPECT_DEATH(hash_expire_at(nullptr, 1, 0), "");
}

} // namespace
