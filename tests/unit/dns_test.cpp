/*
 * dns_test.cpp - name resolution and its cache: IPv4 and IPv6 addresses, the
 * order of an answer's addresses, the real resolver on /etc/hosts names only,
 * and the cache's hits, case, expiry, purge and cleaning against a stand-in
 * resolver that never leaves the machine.
 */
#include "dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "socket.h"
#include "test_util.h"

namespace
{

/* The stand-in resolver: names under the reserved ".test" domain only,
 * compared without regard to case as a real resolver does. */
std::mutex fake_lock;
std::map<std::string, std::string> fake_answers; /* lower-case name -> addresses */
std::vector<std::string> fake_asked;             /* names asked, in order */

HOSTENT *
fake_resolver(const char *name)
{
    std::string address;
    {
        std::lock_guard<std::mutex> hold(fake_lock);
        fake_asked.push_back(name);
        std::string key(name);
        for (char &c : key)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto it = fake_answers.find(key);
        if (it == fake_answers.end())
            return nullptr;
        address = it->second;
    }
    /* Addresses separated by blanks, in the order a resolver would give. */
    return hostent_parse(address.c_str());
}

/* Keeps the log lines written while it lives (debug lines are not kept). */
struct LogCapture {
    LOGBUFFER *saved;
    LogCapture() : saved(log_buffer)
    {
        log_buffer = logbuffer_new(100);
    }
    ~LogCapture()
    {
        logbuffer_free(log_buffer);
        log_buffer = saved;
    }
    int count(const std::string &text) const
    {
        return test_util::log_buffer_count(log_buffer, text);
    }
};

std::atomic<int> n_hits{0}, n_misses{0}, n_failures{0};

void
count_event(int event)
{
    if (event == DNS_EV_HIT)
        n_hits++;
    else if (event == DNS_EV_MISS)
        n_misses++;
    else if (event == DNS_EV_FAIL)
        n_failures++;
}

/* The first address of <host> as text, read here rather than through the
 * module's own formatting. */
std::string
address_text(const HOSTENT *host)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (host == nullptr || (host->length != 4 && host->length != 16) ||
        inet_ntop(host->length == 4 ? AF_INET : AF_INET6, host->addr, text, sizeof(text)) ==
            nullptr)
        return "<none>";
    return text;
}

/* Every address of the chain, joined by blanks. */
std::string
chain_text(const HOSTENT *host)
{
    std::string text;
    for (; host != nullptr; host = host->next)
        text += (text.empty() ? "" : " ") + address_text(host);
    return text.empty() ? "<none>" : text;
}

/* Resolves <name> at <now> and returns every address ("<none>" when it fails). */
std::string
lookup_all(const char *name, time_t now)
{
    HOSTENT *host = net_dns_at(name, now);
    std::string text = chain_text(host);
    hostent_free(host);
    return text;
}

/* Resolves <name> at <now> and returns the first address ("<none>" when it fails). */
std::string
lookup(const char *name, time_t now)
{
    std::string all = lookup_all(name, now);
    return all.substr(0, all.find(' '));
}

struct CacheRow {
    std::string name;
    std::string address;
    time_t time;
};

void
collect(void *arg, const char *name, const char *address, time_t entry_time)
{
    static_cast<std::vector<CacheRow> *>(arg)->push_back({name, address, entry_time});
}

std::vector<CacheRow>
cache_rows()
{
    std::vector<CacheRow> rows;
    dnscache_foreach(collect, &rows);
    return rows;
}

const time_t T0 = 1700000000;

class DnsCache : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dnscache_clean_at(LLONG_MAX / 2); /* empties the cache */
        {
            std::lock_guard<std::mutex> hold(fake_lock);
            fake_answers = {{"alpha.test", "192.0.2.1"},
                            {"beta.test", "192.0.2.2"},
                            {"dual.test", "192.0.2.3 2001:db8::3"},
                            {"six.test", "2001:db8::6"}};
            fake_asked.clear();
        }
        n_hits = n_misses = n_failures = 0;
        dns_count_hook_set(count_event);
        dns_resolver_set(fake_resolver);
    }
    void TearDown() override
    {
        dns_resolver_set(nullptr);
        dns_count_hook_set(nullptr);
        dnscache_clean_at(LLONG_MAX / 2);
    }
    size_t asked() const
    {
        std::lock_guard<std::mutex> hold(fake_lock);
        return fake_asked.size();
    }
};

/*--------------------------------------------------------- isip ---*/
struct IsipCase {
    const char *text;
    int want;
};

const IsipCase isip_cases[] = {
    {"192.0.2.1", 1}, {"0.0.0.0", 1}, {"999.1.1.1", 1}, /* digits and three dots: counts, even if it
                                                           will not parse */
    {"...", 1},                                         /* dots only still have three dots */
    {"1.2.3", 0},                                       /* three numbers: a name */
    {"1.2.3.4.5", 0},                                   /* five numbers: a name */
    {"1.2.3.4a", 0},  {"a.b.c.d", 0}, {" 1.2.3.4", 0},  {"", 0}, {nullptr, 0},
};

TEST(DnsIsip, RecognisesDottedQuads)
{
    for (const IsipCase &c : isip_cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(isip(c.text), c.want);
    }
}

/*------------------------------------------------ real resolver ---*/
struct LiteralCase {
    const char *name;
    const char *want; /* "<none>": does not resolve */
};

const LiteralCase literal_cases[] = {
    {"192.0.2.7", "192.0.2.7"},
    {"127.0.0.1", "127.0.0.1"},
    {"255.255.255.255", "255.255.255.255"},
    {"999.1.1.1", "<none>"}, /* looks dotted but is no address: no answer rather than a wrong one */
    {"1.2..3", "<none>"},    /* three dots, an empty number */
    {"::1", "::1"},
    {"[::1]", "::1"}, /* IPv6, bare or as a URL writes it */
    {"[2001:DB8::0:1]", "2001:db8::1"},
    {"[::1", "<none>"},
    {"[alpha.test]", "<none>"}, /* brackets hold addresses only */
    {"[192.0.2.7]", "<none>"},
};

TEST_F(DnsCache, DottedAddressesSkipCacheAndResolver)
{
    for (const LiteralCase &c : literal_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(c.name, T0), c.want);
    }
    EXPECT_EQ(asked(), 0u);
    EXPECT_TRUE(cache_rows().empty());
}

TEST(DnsResolver, LocalhostFromHostsFile)
{
    dns_resolver_set(nullptr);
    net_dns_purge("localhost");
    EXPECT_EQ(lookup("localhost", time(nullptr)), "127.0.0.1");
    /* The answer was cached under its lower-case name. */
    EXPECT_EQ(lookup("LOCALHOST", time(nullptr)), "127.0.0.1");
    net_dns_purge("localhost");

    HOSTENT *host = dns_resolve("localhost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(address_text(host), "127.0.0.1");
    hostent_free(host);
}

/* Names no resolver could answer are refused before any query is sent. */
const char *const malformed_names[] = {
    "bad..name",
    ".leading.dot",
    "two..",
    "",
    ".",
    "spa ce.example",
    "semi;colon.example",
    "new\nline.example",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.example", /* 64-char label */
};

TEST(DnsResolver, MalformedNamesFailWithoutQuery)
{
    for (const char *name : malformed_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dns_resolve(name), nullptr);
    }
    std::string long_name;
    for (int i = 0; i < 50; i++)
        long_name += "abcd.";
    long_name += "abcd"; /* 254 characters: one more than a host name may have */
    EXPECT_EQ(dns_resolve(long_name.c_str()), nullptr);
    EXPECT_EQ(dns_resolve(nullptr), nullptr);

    dns_resolver_set(nullptr);
    EXPECT_EQ(net_dns("bad..name"), nullptr);
    EXPECT_EQ(net_dns(nullptr), nullptr);
    EXPECT_EQ(net_dns(""), nullptr);
}

TEST(DnsResolver, OverlongNameIsRefusedNotCut)
{
    /* Two names that agree on their first 511 characters must not share a key. */
    std::string name(DNS_KEY_MAX + 10, 'a');
    EXPECT_EQ(net_dns(name.c_str()), nullptr);
}

/* One entry of a getaddrinfo() answer. */
struct AddrinfoEntry {
    struct addrinfo info;
    struct sockaddr_storage address;
};

TEST(DnsResolver, AnswersListIpv4FirstThenIpv6EachOnce)
{
    struct Case {
        std::vector<const char *> answer; /* in the resolver's order */
        const char *want;
    };
    const Case cases[] = {
        {{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"},
         "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2"},
        {{"2001:db8::1", "2001:db8::1", "192.0.2.1", "192.0.2.1"}, "192.0.2.1 2001:db8::1"},
        {{"2001:db8::6"}, "2001:db8::6"}, /* only IPv6: still an answer */
        {{"192.0.2.4"}, "192.0.2.4"},
        {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
          "192.0.2.8", "2001:db8::9"},
         "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 192.0.2.5 192.0.2.6 192.0.2.7 192.0.2.8"},
        {{}, "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<AddrinfoEntry> entries(c.answer.size());
        for (size_t i = 0; i < entries.size(); i++) {
            AddrinfoEntry &e = entries[i];
            e = {};
            bool is_v6 = strchr(c.answer[i], ':') != nullptr;
            e.info.ai_family = is_v6 ? AF_INET6 : AF_INET;
            e.info.ai_addr = reinterpret_cast<struct sockaddr *>(&e.address);
            e.address.ss_family = static_cast<sa_family_t>(e.info.ai_family);
            void *where =
                is_v6
                    ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&e.address)->sin6_addr)
                    : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&e.address)->sin_addr);
            ASSERT_EQ(inet_pton(e.info.ai_family, c.answer[i], where), 1);
        }
        for (size_t i = 0; i + 1 < entries.size(); i++)
            entries[i].info.ai_next = &entries[i + 1].info;
        HOSTENT *host = hostent_from_addrinfo(entries.empty() ? nullptr : &entries[0].info);
        EXPECT_EQ(chain_text(host), c.want);
        hostent_free(host);
    }
}

TEST(DnsHostent, ParseAndTextOfAddressLists)
{
    struct Case {
        const char *text;
        const char *want; /* NULL: refused */
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"192.0.2.1 2001:DB8::1", "192.0.2.1 2001:db8::1"},
        {"  ::1  ", "::1"},
        {"1 2 3 4 5 6 7 8", nullptr},
        {"192.0.2.1 x", nullptr},
        {"[::1]", nullptr},
        {"", nullptr},
        {"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 9.9.9.9", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        HOSTENT *host = hostent_parse(c.text);
        EXPECT_EQ(host != nullptr ? hostent_list_text(host) : "<refused>",
                  c.want != nullptr ? c.want : "<refused>");
        if (host != nullptr) {
            EXPECT_EQ(hostent_list_text(host), chain_text(host));
        }
        hostent_free(host);
    }
    EXPECT_EQ(hostent_parse(nullptr), nullptr);
    EXPECT_EQ(hostent_text(nullptr), "");
}

/*------------------------------------------------------- cache ---*/
TEST_F(DnsCache, EveryAddressOfAnAnswerIsCachedInOrder)
{
    struct Case {
        const char *name;
        const char *want;
    };
    const Case cases[] = {
        {"dual.test", "192.0.2.3 2001:db8::3"},
        {"six.test", "2001:db8::6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(lookup_all(c.name, T0), c.want);
        EXPECT_EQ(lookup_all(c.name, T0 + 1), c.want) << "the hit lost addresses";
        EXPECT_EQ(asked(), 1u);
        EXPECT_EQ(n_hits.load(), 1);
        std::vector<CacheRow> rows = cache_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].address, c.want);
    }
}

TEST_F(DnsCache, SecondLookupIsAHit)
{
    EXPECT_EQ(lookup("alpha.test", T0), "192.0.2.1");
    EXPECT_EQ(lookup("alpha.test", T0 + 10), "192.0.2.1");
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(n_misses.load(), 1);
    EXPECT_EQ(n_hits.load(), 1);

    std::vector<CacheRow> rows = cache_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "alpha.test");
    EXPECT_EQ(rows[0].address, "192.0.2.1");
    EXPECT_EQ(rows[0].time, T0); /* the hit did not restamp it */
}

/* A lookup that goes to the resolver may wait on a name server: the thread
 * first does what it does before any peer wait (its seat in the quick set
 * and the answers it holds for other clients go); a hit waits on nothing. */
std::atomic<int> peer_waits{0};
std::atomic<size_t> asked_at_peer_wait{SIZE_MAX};

TEST_F(DnsCache, OnlyALookupThatGoesOutIsAPeerWait)
{
    peer_waits = 0;
    socket_peer_wait_set([] {
        peer_waits++;
        std::lock_guard<std::mutex> hold(fake_lock);
        asked_at_peer_wait = fake_asked.size();
    });
    EXPECT_EQ(lookup("alpha.test", T0), "192.0.2.1");
    EXPECT_EQ(peer_waits.load(), 1);
    EXPECT_EQ(asked_at_peer_wait.load(), 0u) << "not before the resolver was asked";
    EXPECT_EQ(lookup("alpha.test", T0 + 10), "192.0.2.1");
    EXPECT_EQ(lookup("192.0.2.9", T0 + 10), "192.0.2.9");
    EXPECT_EQ(peer_waits.load(), 1) << "a hit or an address waited";
    socket_peer_wait_set(nullptr);
}

TEST_F(DnsCache, CaseVariantsShareOneEntry)
{
    EXPECT_EQ(lookup("Beta.Test", T0), "192.0.2.2");
    /* The resolver got the name as written; the second form is a hit. */
    EXPECT_EQ(lookup("BETA.test", T0 + 1), "192.0.2.2");
    ASSERT_EQ(asked(), 1u);
    EXPECT_EQ(fake_asked[0], "Beta.Test");
    std::vector<CacheRow> rows = cache_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "beta.test");
}

struct AgeCase {
    time_t age; /* seconds after the insert */
    bool want_hit;
};

const AgeCase age_cases[] = {
    {0, true},
    {359, true},
    {360, true},  /* time + 360 not earlier than now: still fresh */
    {361, false}, /* too old: asked again */
};

TEST_F(DnsCache, LookupAfterLifetimeAsksAgainAndRestamps)
{
    for (const AgeCase &c : age_cases) {
        SCOPED_TRACE(c.age);
        SetUp();
        ASSERT_EQ(lookup("alpha.test", T0), "192.0.2.1");
        EXPECT_EQ(lookup("alpha.test", T0 + c.age), "192.0.2.1");
        EXPECT_EQ(asked(), c.want_hit ? 1u : 2u);
        std::vector<CacheRow> rows = cache_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].time, c.want_hit ? T0 : T0 + c.age);
    }
}

TEST_F(DnsCache, CleanDropsEntriesOfFullLifetime)
{
    ASSERT_EQ(lookup("alpha.test", T0), "192.0.2.1");
    ASSERT_EQ(lookup("Beta.Test", T0 + 100), "192.0.2.2");

    EXPECT_EQ(dnscache_clean_at(T0 + 359), 0);
    EXPECT_EQ(cache_rows().size(), 2u);
    EXPECT_EQ(dnscache_clean_at(T0 + 360), 1); /* 360 seconds old: gone */
    std::vector<CacheRow> rows = cache_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "beta.test");
    EXPECT_EQ(dnscache_clean_at(T0 + 460), 1);
    EXPECT_TRUE(cache_rows().empty());

    /* Once cleaned, the next lookup resolves afresh. */
    EXPECT_EQ(lookup("alpha.test", T0 + 500), "192.0.2.1");
    EXPECT_EQ(asked(), 3u);
}

TEST_F(DnsCache, FailuresAreNotCached)
{
    LogCapture log;
    EXPECT_EQ(lookup("Missing.test", T0), "<none>");
    EXPECT_EQ(lookup("missing.test", T0 + 1), "<none>");
    EXPECT_EQ(asked(), 2u);
    EXPECT_EQ(n_failures.load(), 2);
    EXPECT_TRUE(cache_rows().empty());
    EXPECT_EQ(log.count("DNS: failed: missing.test"), 2);
}

TEST_F(DnsCache, PurgeForgetsNamesButIgnoresAddresses)
{
    ASSERT_EQ(lookup("alpha.test", T0), "192.0.2.1");
    LogCapture log;
    net_dns_purge("192.0.2.1");
    net_dns_purge("[::1]");
    net_dns_purge("::1");
    net_dns_purge("");
    net_dns_purge(nullptr);
    EXPECT_EQ(cache_rows().size(), 1u);

    EXPECT_EQ(log.count("purged dns"), 0); /* ignored purges say nothing */
    net_dns_purge("ALPHA.test");
    EXPECT_EQ(log.count("purged dns: ALPHA.test"), 1);
    EXPECT_TRUE(cache_rows().empty());
    EXPECT_EQ(lookup("alpha.test", T0 + 1), "192.0.2.1");
    EXPECT_EQ(asked(), 2u);
}

TEST_F(DnsCache, ConcurrentLookupsKeepOneEntry)
{
    std::vector<std::thread> threads;
    std::atomic<int> n_right{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&n_right] {
            for (int j = 0; j < 50; j++) {
                if (lookup(j % 2 ? "alpha.test" : "ALPHA.TEST", T0) == "192.0.2.1")
                    n_right++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(n_right.load(), 400);
    EXPECT_EQ(cache_rows().size(), 1u);
    EXPECT_EQ(n_hits.load() + n_misses.load(), 400);
}

TEST(DnsHostent, FreeAcceptsNullAndRejectsEmptyRecord)
{
    hostent_free(nullptr);
    EXPECT_EXIT(
        {
            HOSTENT *host = static_cast<HOSTENT *>(calloc(1, sizeof(HOSTENT)));
            hostent_free(host);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
