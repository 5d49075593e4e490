/*
 * dn_cache_test.cpp - the DN cache: the bucket of a name, look-ups by login
 * name with and without a domain, a user stored again replacing its entry,
 * expiry by age and the removal of what a name finds.
 */
#include "dn_cache.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_profile.h"

namespace
{

// A fixed base time; every store and expiry passes its time explicitly, so results do not depend
// on the clock.
const time_t T0 = 1700000000;

/* A DN cache the test owns. */
class Table
{
  public:
    // Creates the table with DN_CACHE_BUCKETS buckets and frees it when the test ends.
    Table() : table(dn_cache_create(DN_CACHE_BUCKETS)) {}
    ~Table()
    {
        dn_cache_free(table);
    }
    DN_CACHE_TABLE *table;
};

// Fills in login, DN and domain, and takes the profiles from the components of the DN.
LdapUser
user_make(const char *login, const char *dn, const char *domain)
{
    LdapUser user;
    user.login = login;
    user.dn = dn;
    user.domain = domain;
    user.profiles = ldap_dn_components(dn);
    return user;
}

TEST(DnCache, BucketOfANameIgnoresCase)
{
    /* 'A' is 65: 65 * 20 + 4 + 16 + 8111 = 9431, 9431 % 8111 = 1320. */
    EXPECT_EQ(dn_cache_key(8111, "a"), 1320u);
    EXPECT_EQ(dn_cache_key(8111, "A"), 1320u);
    EXPECT_EQ(dn_cache_key(8111, "Ann"), dn_cache_key(8111, "aNN"));
    EXPECT_EQ(dn_cache_key(8111, ""), 0u);
    // Same sum, another table size: 9431 % 7 = 2.
    EXPECT_EQ(dn_cache_key(7, "a"), 9431u % 7);
}

// The same login is stored under two domains; "login@domain" and "DOMAIN\login" both pick the
// matching one regardless of case.
TEST(DnCache, NamesWithDomainsFindTheirEntry)
{
    Table t;
    dn_cache_store(t.table, user_make("ann", "uid=ann,dc=corp", "corp"), T0);
    dn_cache_store(t.table, user_make("ann", "uid=ann,dc=other", "other"), T0);
    struct Case {
        const char *name;
        const char *dn; /* NULL: not found */
    } cases[] = {
        {"ann@corp", "uid=ann,dc=corp"},  {"CORP\\ANN", "uid=ann,dc=corp"},
        {"ann@Other", "uid=ann,dc=other"}, {"other\\ann", "uid=ann,dc=other"},
        {"ann", "uid=ann,dc=corp"},       /* the login alone: the first stored */
        {"ann@third", nullptr},           {"bob", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        LdapUser found;
        bool is_found = dn_cache_search(t.table, c.name, &found);
        EXPECT_EQ(is_found, c.dn != nullptr) << c.name;
        // found.dn is only compared when a hit was both expected and got.
        if (is_found && c.dn != nullptr) {
            EXPECT_EQ(found.dn, c.dn) << c.name;
        }
    }
}

// A second store of the same login and domain replaces the entry, with the added profile and a new
// time of T0 + 5.
TEST(DnCache, StoringTheSameUserReplacesItsEntry)
{
    Table t;
    LdapUser ann = user_make("ann", "uid=ann,dc=corp", "corp");
    dn_cache_store(t.table, ann, T0);
    ann.profiles.push_back("cn=web");
    dn_cache_store(t.table, ann, T0 + 5);
    std::vector<LdapUser> all = dn_cache_list(t.table);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].profiles.has("cn=web"));
    /* Renewed: it outlives the first store time's expiry. */
    EXPECT_EQ(dn_cache_expire(t.table, 10, T0 + 10), 0);
    // At T0 + 15 the entry is 10 seconds old, which reaches the age of 10.
    EXPECT_EQ(dn_cache_expire(t.table, 10, T0 + 15), 1);
}

// At T0 + 109 only ann, 109 seconds old, is removed; at T0 + 110 bob is exactly 60 and goes too,
// while cid, 10 seconds old, stays.
TEST(DnCache, ExpiryRemovesEntriesOfTheAgeOrOlder)
{
    Table t;
    dn_cache_store(t.table, user_make("ann", "uid=ann", "d"), T0);
    dn_cache_store(t.table, user_make("bob", "uid=bob", "d"), T0 + 50);
    dn_cache_store(t.table, user_make("cid", "uid=cid", "d"), T0 + 100);
    EXPECT_EQ(dn_cache_expire(t.table, 60, T0 + 109), 1); /* ann: 109 >= 60 */
    EXPECT_EQ(dn_cache_expire(t.table, 60, T0 + 110), 1); /* bob: exactly 60 */
    LdapUser found;
    EXPECT_FALSE(dn_cache_search(t.table, "bob", &found));
    EXPECT_TRUE(dn_cache_search(t.table, "cid", &found));
    // An age of 0 removes cid even though its time lies after the given now.
    EXPECT_EQ(dn_cache_expire(t.table, 0, T0), 1); /* 0: everything */
    EXPECT_TRUE(dn_cache_list(t.table).empty());
}

TEST(DnCache, RemovingAUserDropsOnlyWhatTheNameFinds)
{
    Table t;
    dn_cache_store(t.table, user_make("ann", "uid=ann,dc=corp", "corp"), T0);
    dn_cache_store(t.table, user_make("ann", "uid=ann,dc=other", "other"), T0);
    dn_cache_store(t.table, user_make("bob", "uid=bob,dc=corp", "corp"), T0);
    // Only the corp entry is removed; the other domain's ann and bob stay.
    EXPECT_EQ(dn_cache_user_remove(t.table, "corp\\ann"), 1);
    LdapUser found;
    ASSERT_TRUE(dn_cache_search(t.table, "ann", &found));
    EXPECT_EQ(found.dn, "uid=ann,dc=other");
    EXPECT_EQ(dn_cache_user_remove(t.table, "ann"), 1);
    EXPECT_EQ(dn_cache_user_remove(t.table, "ann"), 0);
    EXPECT_TRUE(dn_cache_search(t.table, "bob", &found));
}

} // namespace
