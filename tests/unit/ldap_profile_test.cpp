/*
 * ldap_profile_test.cpp - the directory layer without a directory: DN
 * components and the profiles they make, login values and domains, the
 * escaped user search, the pool's capacity and the states it hands out, and
 * the entries' validity (bind passwords recovered with the key among them).
 */
#include "ldap_profile.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_password.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

/* A connection handle that has not connected: ldap_initialize() sends
 * nothing, so the pool can be filled without a server. */
LDAP *
handle_new()
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9/"), LDAP_SUCCESS);
    return ld;
}

/*------------------------------------------------------------- profiles ---*/
TEST(LdapProfiles, UserAndGroupComponentsEachOnceInOrder)
{
    LdapGroupPool pool;
    pool.user_insert("ann", "CN=Ann,OU=Sales,DC=corp,DC=com", "corp");
    pool.user_insert("ann", "CN=Ann,OU=Sales,DC=corp,DC=com", "corp"); /* once */
    pool.user_insert("ben", "CN=Ben,OU=Sales,DC=corp,DC=com", "corp");
    pool.group_insert("CN=Ann,OU=Sales,DC=corp,DC=com", "", "CN=Web,OU=Groups,DC=corp,DC=com");
    ASSERT_EQ(pool.users.size(), 2u);
    EXPECT_EQ(pool.users[0].profiles,
              StringList("CN=Ann,OU=Sales,DC=corp,DC=com,CN=Web,OU=Groups", ','));
    /* The group named Ann's DN only. */
    EXPECT_EQ(pool.users[1].profiles, StringList("CN=Ben,OU=Sales,DC=corp,DC=com", ','));
}

TEST(LdapProfiles, GroupMembersMatchByLoginOrDnAndDomain)
{
    struct Case {
        const char *member;
        const char *domain;
        bool is_added;
    } cases[] = {
        {"uid=ann,dc=corp", "", true},  /* the DN */
        {"ann", "", true},              /* the login name */
        {"ann", "CORP", true},          /* the domain without regard to case */
        {"ann", "other", false},        /* another domain's ann */
        {"Ann", "", false},             /* member texts compare exactly */
        {"uid=ann", "", false},
    };
    for (const Case &c : cases) {
        LdapGroupPool pool;
        pool.user_insert("ann", "uid=ann,dc=corp", "corp");
        pool.group_insert(c.member, c.domain, "cn=web,dc=corp");
        EXPECT_EQ(pool.users[0].profiles.has("cn=web"), c.is_added) << c.member << " " << c.domain;
    }
}

TEST(LdapProfiles, DnComponents)
{
    struct Case {
        const char *dn;
        std::vector<std::string> parts;
    } cases[] = {
        {"uid=ann,ou=people,dc=test", {"uid=ann", "ou=people", "dc=test"}},
        {" cn=A , ou=B ", {"cn=A", "ou=B"}},
        {"cn=Smith\\, Ann,dc=x", {"cn=Smith\\, Ann", "dc=x"}}, /* an escaped comma stays */
        {"cn=a,,dc=x", {"cn=a", "dc=x"}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::vector<std::string>(ldap_dn_components(c.dn)), c.parts) << c.dn;
}

TEST(LdapProfiles, LoginValuesAndTheirDomains)
{
    struct Case {
        const char *entry_domain;
        const char *value;
        bool is_taken;
        const char *login;
        const char *domain;
    } cases[] = {
        {"corp", "ann", true, "ann", "corp"},
        {"", "ann", true, "ann", "_NA_"},
        {"corp", "ann@corp", true, "ann", "corp"},
        {"corp", "ann@CORP", true, "ann", "CORP"},
        {"", "ann@corp", true, "ann", "corp"},
        {"corp", "ann@other", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string login, domain;
        EXPECT_EQ(ldap_login_value(c.entry_domain, c.value, &login, &domain), c.is_taken)
            << c.value;
        if (c.is_taken) {
            EXPECT_EQ(login, c.login) << c.value;
            EXPECT_EQ(domain, c.domain) << c.value;
        }
    }
}

TEST(LdapProfiles, UserDomains)
{
    struct Case {
        const char *user, *domain;
    } cases[] = {
        {"ann@corp.com", "corp.com"},
        {"CORP\\ann", "CORP"},
        {"uid=ann,ou=people,DC=corp,dc=com", "DC=corp,dc=com"},
        {"ann", ""},
        {"uid=ann,ou=people", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ldap_user_domain(c.user), c.domain) << c.user;
}

/*-------------------------------------------------------------- filters ---*/
TEST(LdapFilter, UserTextIsEscapedAndAllowsEveryLoginAttribute)
{
    LdapAuth entry;
    entry.loginattributes = StringList("uid,mail", ',');
    struct Case {
        const char *userfilter;
        const char *user; /* NULL: every user */
        const char *filter;
    } cases[] = {
        {"", nullptr, "(|(uid=*)(mail=*))"},
        {"", "ann", "(|(uid=ann)(mail=ann))"},
        {"", "*", "(|(uid=\\2A)(mail=\\2A))"},
        {"", "a)(uid=*", "(|(uid=a\\29\\28uid=\\2A)(mail=a\\29\\28uid=\\2A))"},
        {"", "a\\b", "(|(uid=a\\5Cb)(mail=a\\5Cb))"},
        {"objectClass=person", "ann", "(&(objectClass=person)(|(uid=ann)(mail=ann)))"},
        {"(objectClass=person)", "ann", "(&(objectClass=person)(|(uid=ann)(mail=ann)))"},
    };
    for (const Case &c : cases) {
        entry.userfilter = c.userfilter;
        EXPECT_EQ(ldap_user_filter(entry, c.user), c.filter) << (c.user ? c.user : "(all)");
    }
}

/*----------------------------------------------------------------- pool ---*/
TEST(LdapPool, AFullPoolDropsItsOldest)
{
    LdapPool pool(2);
    LDAP *first = handle_new(), *second = handle_new(), *third = handle_new();
    pool.Add(first, "corp", LDAP_POOL_SEARCH);
    pool.Add(second, "corp", LDAP_POOL_SEARCH);
    pool.Add(third, "corp", LDAP_POOL_SEARCH);
    EXPECT_EQ(pool.size(), 2);
    /* Oldest first, and the first one is gone. */
    EXPECT_EQ(pool.Find("corp", LDAP_POOL_SEARCH), second);
    EXPECT_EQ(pool.Find("corp", LDAP_POOL_SEARCH), third);
    EXPECT_EQ(pool.Find("corp", LDAP_POOL_SEARCH), nullptr);
    ldap_unbind_ext_s(second, nullptr, nullptr);
    ldap_unbind_ext_s(third, nullptr, nullptr);
}

TEST(LdapPool, UserBoundConnectionsAreNeverHandedOutForSearches)
{
    LdapPool pool(4);
    LDAP *user = handle_new(), *failed = handle_new(), *search = handle_new();
    pool.Add(user, "corp", LDAP_POOL_USER);
    pool.Add(failed, "corp", LDAP_POOL_FAILED);
    std::string key;
    EXPECT_EQ(pool.Find("corp", LDAP_POOL_SEARCH), nullptr);
    pool.Add(search, "CorP", LDAP_POOL_SEARCH);
    EXPECT_EQ(pool.Find("other", LDAP_POOL_SEARCH), nullptr);
    EXPECT_EQ(pool.Find("corp", LDAP_POOL_SEARCH, &key), search); /* key without case */
    EXPECT_EQ(key, "CorP");
    /* A user bind may take any state; no key given matches any key. */
    EXPECT_EQ(pool.Find("", LDAP_POOL_FAILED), user);
    EXPECT_EQ(pool.Find("corp", LDAP_POOL_FAILED), failed);
    for (LDAP *ld : {user, failed, search})
        ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST(LdapPool, CleanClosesOldAndSurplusOrEverything)
{
    LdapPool pool(3);
    for (int i = 0; i < 3; i++)
        pool.Add(handle_new(), "corp", LDAP_POOL_SEARCH);
    time_t now = time(nullptr);
    EXPECT_EQ(pool.Clean(false, 3600, now), 0);
    EXPECT_EQ(pool.size(), 3);
    EXPECT_EQ(pool.Clean(false, 3600, now + 3600), 3);
    pool.Add(handle_new(), "corp", LDAP_POOL_SEARCH);
    EXPECT_EQ(pool.Clean(true, 3600, now), 1);
    EXPECT_EQ(pool.size(), 0);
}

/*-------------------------------------------------------------- entries ---*/
class Entries : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        test_util::section_build(section);
    }
    /* An Item with every field valid, then <field> set to <text>. */
    LdapEntries compile(int field, const char *text, const unsigned char *key = nullptr)
    {
        Subsection &sub = section->subsections.at(0);
        std::list<Item> items;
        items.emplace_back(sub);
        const char *valid[][2] = {{"3", "127.0.0.1"}, {"4", "389"}, {"12", "dc=corp"},
                                  {"13", "corp"}, {"14", "uid"}};
        for (auto &v : valid)
            value_set(items.back().fields[atoi(v[0])], v[1]);
        if (field >= 0)
            value_set(items.back().fields[field], text);
        return ldap_entries_compile(items, key, "proxy.corp");
    }
    /* As loading sets it: numbers converted too. */
    static void value_set(Field &f, const char *text)
    {
        test_util::field_set(f, text);
        if (f.type == FieldType::INT)
            f.number_parse();
    }
    static LdapSection *section;
};
LdapSection *Entries::section = nullptr;

TEST_F(Entries, ValidOnlyWithServerBaseDomainAndLoginAttributes)
{
    struct Case {
        int field;
        const char *text;
        bool is_valid;
    } cases[] = {
        {-1, "", true},
        {0, "false", false},        /* disabled */
        {2, "proxy.corp", false},   /* meant for this very proxy host */
        {2, "other.corp", true},
        {3, "", false},             /* no host */
        {4, "0", false},            /* no port */
        {12, "", false},            /* no base */
        {13, "", false},            /* no domain */
        {14, "", false},            /* no login attribute */
    };
    for (const Case &c : cases) {
        LdapEntries entries = compile(c.field, c.text);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].is_valid, c.is_valid) << c.field << "=" << c.text;
    }
    EXPECT_EQ(compile(7, "0")[0].maxrecords, 1024);
    EXPECT_EQ(compile(7, "5")[0].search_mode, 5);
}

TEST_F(Entries, BindPasswordRecoveredWithTheKey)
{
    unsigned char key[LDAP_KEY_BYTES];
    memset(key, 3, sizeof(key));
    std::string text = ldap_password_protect(key, "pw1");
    Subsection &sub = section->subsections.at(0);
    std::list<Item> items;
    items.emplace_back(sub);
    test_util::field_set(items.back().fields[10], "cn=reader");
    test_util::field_set(items.back().fields[11], text.c_str());
    EXPECT_EQ(ldap_entries_compile(items, key, "")[0].pwd, "pw1");
    EXPECT_EQ(ldap_entries_compile(items, nullptr, "")[0].pwd, ""); /* no key: empty */
    unsigned char other[LDAP_KEY_BYTES];
    memset(other, 4, sizeof(other));
    EXPECT_EQ(ldap_entries_compile(items, other, "")[0].pwd, "");
}

/* A directory server that takes connections and never answers. */
class SilentServer
{
  public:
    SilentServer()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
    }
    ~SilentServer()
    {
        close(fd);
    }
    int fd;
    int port = 0;
};

using Clock = std::chrono::steady_clock;

long
millis_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(Entries, NoSectionLockIsHeldAcrossADirectoryRoundTrip)
{
    SilentServer server;
    std::string port = std::to_string(server.port);
    /* As a load does: the Items change and update() runs under the write
     * lock. It must not read the directory there (nor take the lock again). */
    section->write_lock();
    value_set(section->fields[0], "true");
    Subsection &sub = section->subsections.at(0);
    sub.items.clear();
    sub.items.emplace_back(sub);
    const char *valid[][2] = {{"3", "127.0.0.1"}, {"4", port.c_str()}, {"12", "dc=corp"},
                              {"13", "corp"}, {"14", "uid"}};
    for (auto &v : valid)
        value_set(sub.items.back().fields[atoi(v[0])], v[1]);
    Clock::time_point start = Clock::now();
    section->update();
    EXPECT_LT(millis_since(start), 2000);
    section->unlock();
    LdapSection *saved = ldap_section;
    ldap_section = section;

    /* An unknown user is looked up while the server stays silent: an edit
     * of the section meanwhile does not wait for the answer. */
    std::thread lookup([] {
        LdapUser found;
        EXPECT_EQ(check_dn_cache("ann", &found), -1);
    });
    struct pollfd waiting = {server.fd, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 10000), 1); /* the look-up has connected */
    start = Clock::now();
    section->write_lock();
    section->unlock();
    EXPECT_LT(millis_since(start), 1000);
    close(accept(server.fd, nullptr, nullptr)); /* ends the look-up */
    lookup.join();
    ldap_section = saved;
    close(server.fd); /* refused from now on: the read below ends at once */
    server.fd = -1;
    /* The bulk read update() asked for is waiting for the reader. */
    EXPECT_TRUE(ldap_reader_run_pending());
    EXPECT_FALSE(ldap_reader_run_pending());
}

} // namespace
