/*
 * access_test.cpp - access control: the decision over allow and deny lists,
 * interfaces and address ranges, local accounts with clear and crypt(3)
 * passwords, authenticating rules, what setup gives a request (the default
 * rule's privileges, profiles, bypass bits, identity), the client address
 * behind trusted and untrusted forwarders, the stage-7 processor with its
 * challenge, realm and pages, the password cache in front of PAM, the
 * statistics set each rule shares with the requests it admits, and the
 * error-code and status tables.
 */
#include "access.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accesslog.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_build.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "password_cache.h"
#include "protocol.h"
#include "sectionfile.h"
#include "socket.h"
#include "stages.h"
#include "stats.h"
#include "template.h"
#include "test_util.h"

namespace
{

/* Field positions of an access rule, as the section file declares them. */
enum {
    // Each value is an index into the fields of an access rule, so it must agree with the order
    // the section file declares; position 1, the comment, is declared apart as F_COMMENT further
    // down, and section_set() writes a Rule's texts through these indexes without checking them.
    F_ENABLED = 0,
    F_LOG = 2,
    F_LDAP = 3,
    F_INTERFACES = 4,
    F_IP_RANGES = 5,
    F_AUTHENTICATE = 6,
    F_USERNAME = 7,
    F_PASSWORD = 8,
    // section_set() stores 0x7F here before it applies a rule's own fields, so a rule that names
    // F_PRIVILEGES replaces that mask: SetupAppliesTheRule gives "18" and expects an access value
    // of exactly 18.
    F_PRIVILEGES = 9,
    // A decimal mask added to the connection's bypass bits: the rule's "5" on a connection that
    // already has 0x100 is expected to leave 0x105.
    F_BYPASS = 10,
    F_INTERFACE_USERNAME = 11,
    F_INTERFACE_PASSWORD = 12,
    F_ASSIGN_PROFILES = 13,
};

/* A rule: the fields that differ from the defaults, by position, as text
 * ("true"/"false" for flags, a decimal mask for the two bit sets). */
typedef std::vector<std::pair<int, const char *>> Rule;

// A SHA-512 crypt(3) string whose password is "s3cret"; the tests also give the hash itself as the
// password to show that it is never compared as clear text.
const char HASH6[] = "$6$unitsalt$Xai4zKjW1k/4BuNxLQieH7ynOSILIB35MHhhcfQW/0pHCPQQbV1lxd3LFXTfjdm"
                     "zYhMwzJ26udH0/K2zIIonZ0";                                 /* "s3cret" */
// The SHA-256 crypt(3) form of the same password, used beside HASH6 so that both supported hash
// kinds are exercised.
const char HASH5[] = "$5$unitsalt$LS/fJbWKwCdVzbLuhf8UXekL.0aA2UqJT9WlotTEIW/"; /* "s3cret" */

// Returns the one AccessSection the whole test binary shares; it is built on first use and never
// freed, and each test shapes it through section_set() instead of building a new one.
AccessSection *
section()
{
    // The lambda runs only once, on the first call, because a function-local static is initialised
    // a single time; every later call returns the same pointer.
    static AccessSection *built = [] {
        // The section file is loaded before the sections are constructed and freed right after
        // both exist, so it is held in memory only while they are being built.
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        AccessSection *s = new AccessSection();
        // Installs the section as access_section so that code which reaches it through that
        // global, such as access_auth() in the processor tests, sees the same object that
        // section_set() edits.
        access_section = s;
        // A TemplateSection is built too: the refusal and challenge cases expect a page with an
        // X-Template line, and those pages come from templates.
        template_section = new TemplateSection();
        sectionfile_free();
        return s;
    }();
    return built;
}

using test_util::field_set;

/* The section's options and rules; the allow rules get every privilege
 * unless the rule says otherwise. */
void
section_set(bool allow_first, const char *trusted, const std::vector<Rule> &allow,
            const std::vector<Rule> &deny)
{
    // Rebuilds the shared section for one case: the global options, the trusted forwarders, and
    // the Items of both subsections, all under the write lock that decide() and rule_stats_of()
    // pair with a read lock.
    AccessSection *s = section();
    s->write_lock();
    // Field 0 holds allow_first as 1 or 0; with true, a client outside every allow rule is
    // refused, and with false it falls to the default rule.
    s->fields[0].number = allow_first;
    // Reset on every call so that no earlier test can leave a different value here.
    s->fields[1].number = 0;
    // Cleared before parsing so that the list holds only the ranges of this call, not those of an
    // earlier case.
    s->fields[2].ip_ranges.clear();
    s->fields[2].ip_ranges.parse(trusted);
    // The subsection named "allow" gets the allow rules and every other subsection the deny rules,
    // so each call replaces the Items of both.
    for (Subsection &sub : s->subsections) {
        sub.items.clear();
        for (const Rule &rule : sub.name == "allow" ? allow : deny) {
            // Each Item is built from its own subsection, so its fields start from that
            // subsection's defaults before the overrides below.
            sub.items.emplace_back(sub);
            // Every rule starts with privileges 0x7F before its own fields apply; decide() relies
            // on this to tell an allow rule from the default rule, whose privileges are
            // ACCESS_DEFAULT_PRIVILEGES.
            sub.items.back().fields[F_PRIVILEGES].number = 0x7F;
            for (const auto &f : rule)
                field_set(sub.items.back().fields[f.first], f.second);
        }
    }
    // update() runs once, after the last Item is in place; as RequestsShareTheirRuleStatistics
    // shows, every call gives the rules new statistics sets, while requests keep the old ones
    // until their next decision.
    s->update();
    s->unlock();
}

const char GET[] = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

/* A request from <ip> to 127.0.0.1:3128 with the extra header lines
 * <lines> ("" for none): a proxied GET with its Host line, or the request
 * line <first> followed by <lines> alone. */
CONNECTION_T *
conn_new(const char *ip, const std::string &lines = "", const char *first = nullptr)
{
    CONNECTION_T *conn = connection_new();
    // The client address the decision is made on; the decision cases also pass malformed ones
    // here, such as "localhost" or "".
    conn->ip = ip;
    conn->interface = "127.0.0.1";
    conn->port = 3128;
    // With <first>, the lines follow the request line directly: "GET / HTTP/1.1\r\n" plus "Host:
    // proxy.example\r\n" gives that text followed by the empty line "\r\n"; without it, a proxied
    // GET with its Host line comes first.
    std::string text = first != nullptr ? std::string(first) + lines + "\r\n"
                                        : "GET http://www.example.com/ HTTP/1.1\r\n"
                                          "Host: www.example.com\r\n" +
                                              lines + "\r\n";
    // EXPECT_NE records the failure together with the text but does not stop the test, so the
    // connection is returned even when its request is NULL.
    conn->request = http_header_parse_request(text.data(), text.size(), nullptr);
    EXPECT_NE(conn->request, nullptr) << text;
    // Starts the connection as keep-alive so that
    // ChallengeKeepsTheConnectionOnlyForAnAuthorizationLine can see whether the challenge clears
    // it.
    conn->keepalive_client = 1;
    return conn;
}

using test_util::conn_free;

// The value of a Basic credential header: "Basic " followed by the base64 of user_password, so
// basic("bob:pw") gives "Basic Ym9iOnB3".
std::string
basic(const std::string &user_password)
{
    // BASE64_SIZE of the input length sizes the buffer, which is then read back as a C string by
    // out.data().
    std::vector<char> out(BASE64_SIZE(user_password.size()));
    to64frombits(out.data(), reinterpret_cast<const unsigned char *>(user_password.data()),
                 user_password.size());
    return std::string("Basic ") + out.data();
}

class AccessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // ASSERT_TRUE stops the test here when the temporary directory cannot be made, before any
        // global setting has been changed.
        ASSERT_TRUE(tmp_.make());
        // Saves the log settings that TearDown puts back; log_text() later reads the system log
        // from this same file.
        settings_.save(tmp_.file("system.log"));
        // A wide level with LOG_DEBUG, so that the messages the tests search for, debug ones
        // included, are written to the file.
        settings.logs.level = 0x7FFFFFF | LOG_DEBUG;
        settings.daemonize = 1;
        // The realm of every challenge is this name ("Basic realm=\"proxy.example\""), and a
        // direct request whose Host is this name counts as addressed to the proxy itself.
        s_strncpy(settings.names.hostname, "proxy.example", sizeof(settings.names.hostname));
        // A PAM service that does not exist, so rules that authenticate through PAM always fail,
        // and do so without a real account: those cases expect "[pam: " in the log and a 407.
        s_strncpy(settings.names.pam_service, "pelmora-unit-test-no-such-service",
                  sizeof(settings.names.pam_service));
        // The global cache table and its switch are saved here and put back in TearDown; each test
        // works on a fresh table of 31 with the cache switched on.
        saved_table_ = password_cache_table;
        saved_is_off_ = settings.password_cache.is_off;
        settings.password_cache.is_off = false;
        password_cache_table = password_cache_create(31);
        // Makes sure the shared section exists before any test body runs.
        section();
    }
    void TearDown() override
    {
        // Leaves allow-first with no rules and no trusted forwarders, so that no rule of one test
        // reaches the next.
        section_set(true, "", {}, {});
        // Frees the table this test made and restores the saved one, so a cache entry stored in
        // one test is not seen by another.
        password_cache_free(password_cache_table);
        password_cache_table = saved_table_;
        settings.password_cache.is_off = saved_is_off_;
        settings.names.hostname[0] = '\0';
        s_strncpy(settings.names.pam_service, "pelmora", sizeof(settings.names.pam_service));
        settings_.restore();
    }
    std::string log_text()
    {
        return test_util::read_file(tmp_.file("system.log"));
    }

    /* check() under the read lock, named after the rule it returns. */
    std::string decide(CONNECTION_T *conn, const char *user = nullptr,
                       const char *password = nullptr)
    {
        AccessSection *s = section();
        s->read_lock();
        // User and password nullptr mean a request without credentials; check() returns the rule
        // that applies, or nullptr when the client is refused.
        const Access *rule = s->check(conn, user, password);
        /* Allow rules name themselves in their comment and carry every
         * privilege; the default rule has no comment and lacks two. */
        std::string name;
        // A rule is named by its comment, except the built-in default, which has no comment, the
        // default privileges and no ranges or interfaces; an allow rule left without a comment
        // would therefore come back as "", which is why the tests give each one a comment.
        if (rule == nullptr)
            name = "refused";
        else if (rule->comment.empty() && rule->privileges == ACCESS_DEFAULT_PRIVILEGES &&
                 rule->ip_ranges.empty() && rule->interfaces.empty())
            name = "default";
        else
            name = rule->comment;
        // The name is copied out before unlocking, since the rule belongs to the section and a
        // later section_set() replaces it.
        s->unlock();
        return name;
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
    // The cache table that was in use before SetUp; TearDown frees the test's table and puts this
    // one back.
    PASSWORD_CACHE_TABLE *saved_table_ = nullptr;
    bool saved_is_off_ = false;
};

// The comment's position, 1, which the enum above leaves out; decide() reads this field back as
// the name of the admitting rule.
const int F_COMMENT = 1;

} // namespace

/*--------------------------------------------------------- decisions ---*/
struct DecisionCase {
    const char *what;
    bool allow_first;
    // An allow rule without F_COMMENT would be named "" by decide(), not by its comment.
    std::vector<Rule> allow; /* each names itself in its comment */
    std::vector<Rule> deny;
    // The client address given to conn_new(); the last cases hold addresses that are neither IPv4
    // nor IPv6.
    const char *ip;
    const char *want; /* "refused", "default" or the admitting rule's comment */
};

// clang-format off
static const std::vector<DecisionCase> decision_cases = {
    {"allow first, no rules", true, {}, {}, "10.0.0.5", "refused"},
    {"deny first, no rules", false, {}, {}, "10.0.0.5", "default"},
    {"deny first: allowed inside the denied range", false,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.5"}}}, {{{F_IP_RANGES, "10.0.0.0-10.0.0.255"}}},
     "10.0.0.5", "a"},
    {"deny first: denied", false,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.5"}}}, {{{F_IP_RANGES, "10.0.0.0-10.0.0.255"}}},
     "10.0.0.6", "refused"},
    {"deny first: neither list", false,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.5"}}}, {{{F_IP_RANGES, "10.0.0.0-10.0.0.255"}}},
     "10.1.0.1", "default"},
    {"allow first: allowed", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255"}}}, {{{F_IP_RANGES, "10.0.0.6"}}},
     "10.0.0.7", "a"},
    {"allow first: a deny rule wins", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255"}}}, {{{F_IP_RANGES, "10.0.0.6"}}},
     "10.0.0.6", "refused"},
    {"allow first: outside every allow rule", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255"}}}, {}, "10.1.0.1", "refused"},
    {"the first applicable allow rule counts", true,
     {{{F_COMMENT, "first"}, {F_IP_RANGES, "10.0.0.9"}}, {{F_COMMENT, "second"}},
      {{F_COMMENT, "third"}}}, {}, "10.0.0.5", "second"},
    {"a disabled rule never applies", true,
     {{{F_COMMENT, "off"}, {F_ENABLED, "false"}}, {{F_COMMENT, "on"}}}, {}, "10.0.0.5", "on"},
    {"a disabled deny rule never applies", true,
     {{{F_COMMENT, "a"}}}, {{{F_ENABLED, "false"}}}, "10.0.0.5", "a"},
    {"several ranges", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "192.168.0.0-192.168.255.255,10.0.0.5"}}}, {},
     "10.0.0.5", "a"},
    {"interface: any address, our port", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "*:3128"}}}, {}, "10.0.0.5", "a"},
    {"interface: another port", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "*:8080"}}}, {}, "10.0.0.5", "refused"},
    {"interface: our address, any port", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "127.0.0.1:*"}}}, {}, "10.0.0.5", "a"},
    {"interface: another address", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "10.9.9.9:*"}}}, {}, "10.0.0.5", "refused"},
    {"interface: anything", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "*:*"}}}, {}, "10.0.0.5", "a"},
    {"interface: address and port", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "10.9.9.9:3128,127.0.0.1:3128"}}}, {}, "10.0.0.5", "a"},
    {"interface: an entry without a colon matches nothing", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "3128"}}}, {}, "10.0.0.5", "refused"},
    {"interface: a port that is no number matches nothing", true,
     {{{F_COMMENT, "a"}, {F_INTERFACES, "*:31x8"}}}, {}, "10.0.0.5", "refused"},
    /* IPv6 clients are judged by IPv6 ranges only; an IPv4 client seen
     * through an IPv6 listener (::ffff:a.b.c.d) by the IPv4 ones. */
    {"IPv6, deny first, no rules", false, {}, {}, "::1", "default"},
    {"IPv6 prefix admits", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255,fe80::/10"}}}, {}, "fe80::5", "a"},
    {"IPv6 prefix: another address", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255,fe80::/10"}}}, {}, "2001:db8::5",
     "refused"},
    {"IPv6 range: deny wins", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "2001:db8::/32"}}}, {{{F_IP_RANGES, "2001:db8::1-2001:db8::ff"}}},
     "2001:db8::7", "refused"},
    {"IPv6 range: outside the denied part", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "2001:db8::/32"}}}, {{{F_IP_RANGES, "2001:db8::1-2001:db8::ff"}}},
     "2001:db8::100", "a"},
    {"every IPv4 address is no IPv6 address", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "0.0.0.0-255.255.255.255"}}}, {}, "::1", "refused"},
    {"mapped IPv4 client in an IPv4 range", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255"}}}, {}, "::ffff:10.0.0.5", "a"},
    {"mapped IPv4 client outside", true,
     {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.0-10.0.0.255"}}}, {}, "::ffff:10.0.1.5", "refused"},
    /* Not an IPv4 or IPv6 address: refused, also where the default would admit. */
    {"malformed address, deny first", false, {}, {}, "10.0.0", "refused"},
    {"malformed address, words", false, {}, {}, "localhost", "refused"},
    {"malformed address, IPv6 in brackets", false, {}, {}, "[::1]", "refused"},
    {"malformed address, IPv6 with a zone", false, {}, {}, "fe80::1%lo", "refused"},
    {"malformed address, empty", false, {}, {}, "", "refused"},
    {"malformed address against an open allow rule", true, {{{F_COMMENT, "a"}}}, {}, "1.2.3.256",
     "refused"},
};
// clang-format on

TEST_F(AccessTest, DecidesOverBothLists)
{
    // Every case rebuilds the section from scratch, so the cases share nothing but the log file,
    // which keeps growing across the loop.
    for (const DecisionCase &c : decision_cases) {
        SCOPED_TRACE(c.what);
        section_set(c.allow_first, "", c.allow, c.deny);
        CONNECTION_T *conn = conn_new(c.ip);
        EXPECT_EQ(decide(conn), c.want);
        conn_free(conn);
    }
    // Checked after the loop because only the "localhost" case writes this line, and the log file
    // holds the lines of every case.
    EXPECT_NE(log_text().find("connection ip malformatted: localhost"), std::string::npos);
}

struct Interface6Case {
    // Comma-separated listener entries; an IPv6 address must be written in brackets, as the case
    // "::1:3128" shows by being refused.
    const char *entries; /* the rule's interfaces */
    const char *want;
};

// clang-format off
static const Interface6Case interface6_cases[] = {
    {"[::1]:3128", "a"},
    {"[::1]:*", "a"},
    {"[::1]:8080", "refused"},
    {"[::2]:3128", "refused"},
    {"::1:3128", "refused"}, /* without brackets the address ends at the first colon */
    {"127.0.0.1:3128", "refused"},
    {"*:3128", "a"},
};
// clang-format on

TEST_F(AccessTest, InterfaceEntriesNameIpv6ListenersInBrackets)
{
    for (const Interface6Case &c : interface6_cases) {
        SCOPED_TRACE(c.entries);
        section_set(true, "", {{{F_COMMENT, "a"}, {F_INTERFACES, c.entries}}}, {});
        CONNECTION_T *conn = conn_new("::1");
        // Replaces the IPv4 listener that conn_new() sets, so that these entries are matched
        // against an IPv6 listener on port 3128.
        conn->interface = "::1";
        EXPECT_EQ(decide(conn), c.want);
        conn_free(conn);
    }
}

/*------------------------------------------------------- credentials ---*/
struct AccountCase {
    const char *what;
    Rule rule;
    // With user nullptr, the password is nullptr as well, and the request carries no credentials
    // at all.
    const char *user; /* NULL: no credentials */
    const char *password;
    bool want_applies;
};

// clang-format off
static const std::vector<AccountCase> account_cases = {
    {"account, no credentials: applies so it can ask", {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}}, nullptr, nullptr, true},
    {"account, right pair", {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}}, "bob", "pw", true},
    {"account, wrong password", {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}}, "bob", "PW", false},
    {"account, password prefix", {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}}, "bob", "p", false},
    {"account, another user", {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}}, "alice", "pw", false},
    {"account name is exact", {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}}, "Bob", "pw", false},
    {"account without password takes any", {{F_USERNAME, "bob"}}, "bob", "anything", true},
    {"rule for requests without credentials", {}, nullptr, nullptr, true},
    {"rule for requests without credentials, with some", {}, "bob", "pw", false},
    {"sha-512 crypt, right", {{F_USERNAME, "bob"}, {F_PASSWORD, HASH6}}, "bob", "s3cret", true},
    {"sha-512 crypt, wrong", {{F_USERNAME, "bob"}, {F_PASSWORD, HASH6}}, "bob", "s3cret!", false},
    {"sha-512 crypt, the hash itself is no password", {{F_USERNAME, "bob"}, {F_PASSWORD, HASH6}}, "bob", HASH6, false},
    {"sha-256 crypt, right", {{F_USERNAME, "bob"}, {F_PASSWORD, HASH5}}, "bob", "s3cret", true},
    {"sha-256 crypt, wrong", {{F_USERNAME, "bob"}, {F_PASSWORD, HASH5}}, "bob", "secret", false},
    {"authenticating, no user yet", {{F_AUTHENTICATE, "true"}, {F_USERNAME, "^b"}}, nullptr, nullptr, true},
    {"authenticating, pattern matches", {{F_AUTHENTICATE, "true"}, {F_USERNAME, "^b"}}, "Bob", "x", true},
    {"authenticating, pattern misses", {{F_AUTHENTICATE, "true"}, {F_USERNAME, "^b"}}, "alice", "x", false},
    {"authenticating, any user", {{F_AUTHENTICATE, "true"}}, "alice", "x", true},
    {"authenticating, LDAP groups unknown", {{F_AUTHENTICATE, "true"}, {F_LDAP, "staff"}}, "alice", "x", false},
};
// clang-format on

TEST_F(AccessTest, LocalAccountsAndAuthenticatingRules)
{
    for (const AccountCase &c : account_cases) {
        SCOPED_TRACE(c.what);
        Rule rule = c.rule;
        // Appended to each case so that decide() names an admitting rule "rule"; without it, an
        // allow rule is named "" and could not be told apart from a refusal in this comparison.
        rule.push_back({F_COMMENT, "rule"});
        section_set(true, "", {rule}, {});
        CONNECTION_T *conn = conn_new("10.0.0.5");
        // A rule that does not apply leaves only the refusal here, since allow_first is true and
        // there are no other rules.
        EXPECT_EQ(decide(conn, c.user, c.password), c.want_applies ? "rule" : "refused");
        conn_free(conn);
    }
}

struct PasswordCase {
    const char *configured;
    // nullptr stands for a request that carries no password at all.
    const char *given;
    bool want;
};

static const PasswordCase password_cases[] = {
    {"pw", "pw", true}, /* clear text still works */
    {"pw", "pw2", false},
    {"pw", "", false},
    {"", "", false}, /* no configured password matches nothing */
    {"pw", nullptr, false},
    {HASH6, "s3cret", true},
    {HASH6, "s3creT", false},
    {HASH5, "s3cret", true},
    {"$6$broken", "x", false},          /* a malformed hash never matches */
    {"$1$abc$def", "$1$abc$def", true}, /* not a supported hash: clear text */
};

TEST(AccessPassword, ClearTextAndCryptHashes)
{
    for (const PasswordCase &c : password_cases) {
        // A nullptr password is printed as "NULL", because building a std::string from nullptr is
        // not allowed.
        SCOPED_TRACE(std::string(c.configured) + " / " + (c.given != nullptr ? c.given : "NULL"));
        // The configured value is compared as clear text unless it has a supported crypt(3) form;
        // "$6$broken" looks like one yet never matches.
        EXPECT_EQ(access_password_check(c.configured, c.given), c.want);
    }
}

/*------------------------------------------------------------- setup ---*/
TEST_F(AccessTest, DefaultRuleGrantsNoAdministration)
{
    // Deny-first with no rules: the client lies in no list, so the built-in default rule admits
    // it.
    section_set(false, "", {}, {});
    CONNECTION_T *conn = conn_new("10.0.0.5");
    // A bypass bit is set beforehand, so the check further down shows that the default rule adds
    // none to it.
    conn->bypass = CONN_BYPASS_COOKIEFILTER;
    ASSERT_TRUE(section()->check_and_setup(conn));
    // The seven access bits with what the default rule must give: everything except the
    // administration interface and bypass, the two it lacks next to an allow rule's 0x7F.
    struct {
        unsigned bit;
        bool want;
    } bits[] = {
        {CONN_ACCESS_INTERFACE, false},  {CONN_ACCESS_PROXY, true},
        {CONN_ACCESS_TRANSPARENT, true}, {CONN_ACCESS_TRANSPARENT_HOST, true},
        {CONN_ACCESS_CONNECT, true},     {CONN_ACCESS_BYPASS, false},
        {CONN_ACCESS_URLCOMMANDS, true},
    };
    for (const auto &b : bits)
        EXPECT_EQ((conn->access & b.bit) != 0, b.want) << b.bit;
    // With no password checked, the identity is "anonymous@" followed by the client address.
    EXPECT_EQ(conn->username, "anonymous@10.0.0.5");
    EXPECT_TRUE(conn->profiles.empty());
    EXPECT_EQ(conn->bypass, CONN_BYPASS_COOKIEFILTER); /* no bypass bits added */
    EXPECT_TRUE(conn->interface_username.empty());
    // The default rule asks for no credentials, so no authentication is left pending.
    EXPECT_EQ(conn->auth_flags & CONN_AUTH_PENDING, 0u);
    conn_free(conn);
}

TEST_F(AccessTest, SetupAppliesTheRule)
{
    // The profile list names "staff" twice, and the expected result "staff,web" keeps only the
    // first, in its original order.
    section_set(true, "",
                {{{F_LOG, "true"},
                  {F_PRIVILEGES, "18"},
                  {F_BYPASS, "5"},
                  {F_INTERFACE_USERNAME, "admin"},
                  {F_INTERFACE_PASSWORD, HASH6},
                  {F_ASSIGN_PROFILES, "staff,web,staff"}}},
                {});
    CONNECTION_T *conn = conn_new("10.0.0.5");
    // Stale values are planted in every field setup touches, so the checks below can tell which
    // are replaced (access, profiles), which are added to (bypass) and which are cleared (dn, LDAP
    // groups).
    conn->bypass = 0x100;
    conn->access = CONN_ACCESS_INTERFACE;
    conn->profiles.push_back("stale");
    conn->dn = "cn=someone";
    conn->ldap_groups.push_back("admins");
    ASSERT_TRUE(section()->check_and_setup(conn));
    EXPECT_EQ(conn->access, 18u);         /* replaced */
    // 0x100 | 5 is 0x105: the earlier bits stay and the rule's bits are added to them.
    EXPECT_EQ(conn->bypass, 0x100u | 5u); /* added */
    EXPECT_EQ(conn->profiles.join(","), "staff,web");
    EXPECT_EQ(conn->interface_username, "admin");
    EXPECT_EQ(conn->interface_password, HASH6);
    /* No password was checked: no identity from before survives. */
    EXPECT_EQ(conn->username, "anonymous@10.0.0.5");
    EXPECT_EQ(conn->dn, "");
    EXPECT_TRUE(conn->ldap_groups.empty());
    // The log line is only found here because the rule has F_LOG set to true.
    EXPECT_NE(log_text().find("Added Profile: staff"), std::string::npos);
    conn_free(conn);
}

/* The statistics set of the rule check() picks for <conn>. */
Stats *
rule_stats_of(CONNECTION_T *conn)
{
    // Read under the read lock; the returned pointer can outlive the rules, since the reference
    // counts below show that a set lasts as long as a request still holds it.
    AccessSection *s = section();
    s->read_lock();
    const Access *rule = s->check(conn, nullptr, nullptr);
    Stats *stats = rule != nullptr ? rule->stats : nullptr;
    s->unlock();
    return stats;
}

TEST_F(AccessTest, RequestsShareTheirRuleStatistics)
{
    const std::vector<Rule> rules = {{{F_COMMENT, "a"}, {F_IP_RANGES, "10.0.0.5"}},
                                     {{F_COMMENT, "b"}}};
    section_set(true, "", rules, {});
    // first and third come from the address of rule "a" and second from elsewhere, so two requests
    // share one set and one has a set of its own.
    CONNECTION_T *first = conn_new("10.0.0.5");
    CONNECTION_T *second = conn_new("10.0.0.6");
    CONNECTION_T *third = conn_new("10.0.0.5");
    Stats *rule_a = rule_stats_of(first);
    Stats *rule_b = rule_stats_of(second);
    ASSERT_NE(rule_a, nullptr);
    ASSERT_NE(rule_b, nullptr);
    ASSERT_NE(rule_a, rule_b);

    // check_and_setup() stores the admitting rule's set in each request's rule_stats and takes a
    // reference on it.
    for (CONNECTION_T *conn : {first, second, third})
        ASSERT_TRUE(section()->check_and_setup(conn));
    EXPECT_EQ(first->rule_stats, rule_a);
    EXPECT_EQ(second->rule_stats, rule_b);
    EXPECT_EQ(third->rule_stats, rule_a);
    // Three references to rule "a"'s set: the rule's own and those of first and third.
    EXPECT_EQ(rule_a->Count(), 3u); /* the rule and two requests */
    /* The next request, admitted by the same rule: no second reference. */
    ASSERT_TRUE(section()->check_and_setup(first));
    EXPECT_EQ(rule_a->Count(), 3u);
    statincr_hosts(first);
    statincr_hosts(third);
    // Both hosts increments land in rule "a"'s set, since first and third share it; rule "b"'s set
    // stays at 0.
    EXPECT_EQ(rule_a->Value("hosts", "www.example.com"), 2u);
    EXPECT_EQ(rule_b->Value("hosts", "www.example.com"), 0u);

    /* The section is edited: new rules, new empty sets; the requests keep
     * the old set until their next decision. */
    section_set(true, "", rules, {});
    Stats *new_a = rule_stats_of(first);
    ASSERT_NE(new_a, rule_a);
    EXPECT_EQ(rule_a->Count(), 2u);
    // A request that has not been decided again still counts into the old set: 2 earlier plus this
    // one makes 3.
    statincr_hosts(third);
    EXPECT_EQ(rule_a->Value("hosts", "www.example.com"), 3u);
    // first is decided again and moves to the new set, which leaves third as the old set's only
    // holder, hence a count of 1.
    ASSERT_TRUE(section()->check_and_setup(first));
    EXPECT_EQ(first->rule_stats, new_a);
    EXPECT_EQ(new_a->Total("hosts"), 0u);
    EXPECT_EQ(rule_a->Count(), 1u);
    // Freeing third drops the last reference to the old set; AddressSanitizer reports if the set
    // is freed twice or leaks.
    conn_free(third); /* the last holder: the old set goes (ASan checks) */
    conn_free(second);
    conn_free(first);
    // Once first is freed too, only the rule itself holds its new set.
    EXPECT_EQ(new_a->Count(), 1u);

    /* The built-in default rule has a set of its own too. */
    section_set(false, "", {}, {});
    CONNECTION_T *conn = conn_new("10.0.0.9");
    ASSERT_TRUE(section()->check_and_setup(conn));
    EXPECT_NE(conn->rule_stats, nullptr);
    EXPECT_EQ(conn->rule_stats, rule_stats_of(conn));
    conn_free(conn);
}

TEST_F(AccessTest, ProcessorCountsTheAdmittedClientAddress)
{
    // Creates the global statistics that access_auth() counts client addresses into; the end of
    // the test releases it and clears two hooks so that later tests run without them.
    globalstats_init();
    struct {
        const char *what;
        bool allow_first;
        std::vector<Rule> allow;
        const char *ip;
        uint64_t want;
    } cases[] = {
        {"admitted", false, {}, "192.0.2.7", 1},
        {"refused", true, {}, "192.0.2.8", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        section_set(c.allow_first, "", c.allow, {});
        CONNECTION_T *conn = conn_new(c.ip);
        Filebuf fb;
        access_auth(conn, &fb);
        // 1 for the admitted client and 0 for the refused one: an address is counted only once the
        // request is let through.
        EXPECT_EQ(globalstats->Value("ip addresses", c.ip), c.want);
        conn_free(conn);
    }
    atom_release(globalstats);
    globalstats = nullptr;
    socket_close_hook_set(nullptr);
    dns_count_hook_set(nullptr);
}

TEST_F(AccessTest, RefusalFillsTheRecord)
{
    // Allow-first with no allow rules, so every client is refused and the refusal record is
    // filled.
    section_set(true, "", {}, {});
    CONNECTION_T *conn = conn_new("10.0.0.5");
    EXPECT_FALSE(section()->check_and_setup(conn));
    EXPECT_EQ(conn->log.status, 403);
    EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
    EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
    EXPECT_EQ(conn->log.peer_host, "pelmora");
    EXPECT_EQ(conn->log.filter_name, "access-section");
    EXPECT_EQ(conn->log.reason, "access policy restrictions");
    // The port in this line is the 3128 that conn_new() sets on every connection.
    EXPECT_NE(log_text().find("[IP:10.0.0.5] access policy has refused connection on port 3128"),
              std::string::npos);
    conn_free(conn);
}

/*-------------------------------------------------- client addresses ---*/
struct ForwardedCase {
    const char *what;
    const char *trusted;     /* trusted_forwarders */
    const char *ip;          /* the connection's address */
    // nullptr sends no X-Forwarded-For line at all.
    const char *xff;         /* X-Forwarded-For value, NULL for none */
    const char *want;        /* "refused" or the name the request gets */
    // "-" when the forwarded address cannot be read and no client is recorded.
    const char *want_client; /* the access-log record's client */
};

/* Only 10.0.0.5 is admitted. */
// clang-format off
static const std::vector<ForwardedCase> forwarded_cases = {
    {"no forwarder trusted: the header is the client's word", "", "192.0.2.9", "10.0.0.5", "refused", "192.0.2.9"},
    {"another forwarder trusted", "192.0.2.1", "192.0.2.9", "10.0.0.5", "refused", "192.0.2.9"},
    {"a trusted forwarder is believed", "192.0.2.9", "192.0.2.9", "10.0.0.5", "anonymous@10.0.0.5", "10.0.0.5"},
    {"trusted by range", "192.0.2.0-192.0.2.255", "192.0.2.9", "10.0.0.5", "anonymous@10.0.0.5", "10.0.0.5"},
    {"the nearest untrusted hop is the client", "192.0.2.9", "192.0.2.9", "10.0.0.5, 10.0.0.6", "refused", "10.0.0.6"},
    {"a spoofed first entry is ignored", "192.0.2.9", "192.0.2.9", "10.0.0.6,10.0.0.5", "anonymous@10.0.0.5", "10.0.0.5"},
    {"a chain of trusted forwarders", "192.0.2.8-192.0.2.9", "192.0.2.9", "10.0.0.5, 192.0.2.8", "anonymous@10.0.0.5", "10.0.0.5"},
    {"a trusted forwarder without the header", "192.0.2.9", "192.0.2.9", nullptr, "refused", "192.0.2.9"},
    {"the admitted address itself, untrusted header", "", "10.0.0.5", "192.0.2.77", "anonymous@10.0.0.5", "10.0.0.5"},
    {"a malformed forwarded address is refused", "192.0.2.9", "192.0.2.9", "unknown", "refused", "-"},
    {"a malformed entry before the nearest one", "192.0.2.9", "192.0.2.9", "junk, 10.0.0.5", "anonymous@10.0.0.5", "10.0.0.5"},
    {"an IPv6 forwarder trusted by prefix", "2001:db8::/64", "2001:db8::9", "10.0.0.5", "anonymous@10.0.0.5", "10.0.0.5"},
    {"an IPv6 client behind a trusted forwarder", "192.0.2.9", "192.0.2.9", "2001:db8::5", "refused", "2001:db8::5"},
    {"an IPv6 forwarder outside the prefix", "2001:db8::/64", "2001:db8:1::9", "10.0.0.5", "refused", "2001:db8:1::9"},
};
// clang-format on

TEST_F(AccessTest, ForwardedForOnlyFromTrustedForwarders)
{
    for (const ForwardedCase &c : forwarded_cases) {
        SCOPED_TRACE(c.what);
        section_set(true, c.trusted, {{{F_IP_RANGES, "10.0.0.5"}}}, {});
        std::string lines =
            c.xff != nullptr ? std::string("X-Forwarded-For: ") + c.xff + "\r\n" : "";
        CONNECTION_T *conn = conn_new(c.ip, lines);
        Filebuf fb;
        // access_auth() returns StageResult::OK when the request may go on; any other result
        // counts as a refusal here.
        bool is_admitted = access_auth(conn, &fb) == StageResult::OK;
        EXPECT_EQ(is_admitted ? std::string(conn->username) : "refused", c.want);
        EXPECT_EQ(conn->log.client, c.want_client);
        conn_free(conn);
    }
    // Only the case whose header holds "unknown" writes this line, so it is checked once, after
    // every case has run.
    EXPECT_NE(log_text().find("xforwardedfor malformatted: unknown"), std::string::npos);
}

struct ChainCase {
    const char *value;
    const char *trusted;
    const char *want;
};

static const ChainCase chain_cases[] = {
    {"10.0.0.5", "192.0.2.9", "10.0.0.5"},
    {" 10.0.0.5 ", "192.0.2.9", "10.0.0.5"},            /* blanks trimmed */
    {"1.1.1.1, 2.2.2.2", "192.0.2.9", "2.2.2.2"},       /* the nearest hop */
    {"1.1.1.1, 192.0.2.9", "192.0.2.9", "1.1.1.1"},     /* trusted hops skipped */
    {"192.0.2.9, 192.0.2.9", "192.0.2.9", "192.0.2.9"}, /* all trusted: the first */
    {"1.1.1.1, bad", "192.0.2.9", "bad"},               /* a malformed hop stops the walk */
    {"2001:db8::5, ::1", "::1", "2001:db8::5"},         /* IPv6 hops */
    {"2001:db8::5, ::1", "10.0.0.1", "::1"},
    {"", "192.0.2.9", ""},
};

TEST(AccessForwarded, NearestUntrustedHop)
{
    for (const ChainCase &c : chain_cases) {
        SCOPED_TRACE(c.value);
        IpRangeList trusted;
        // A fresh list for each case, so the trusted ranges of one chain never reach another.
        trusted.parse(c.trusted);
        EXPECT_EQ(access_forwarded_client(c.value, trusted), c.want);
    }
}

/*----------------------------------------------------- the processor ---*/
struct AuthCase {
    const char *what;
    bool allow_first;
    std::vector<Rule> allow;
    const char *first_line;  /* request line; NULL for a proxied GET */
    std::string lines;       /* extra header lines */
    StageResult want_result; /* OK or DONE */
    // 0 means no response object is expected on the connection after access_auth().
    int want_code;           /* response status; 0 when none is prepared */
    const char *want_header; /* a response line "Name: value", or NULL */
    const char *want_page;   /* text in the page, or NULL */
    const char *want_user;   /* the request's user name, or NULL */
    int want_log_status;
    const char *want_log;     /* a system-log line, or NULL */
    const char *unwanted_log; /* text that must not be logged, or NULL */
};

// A local account with a clear password; a request without credentials is challenged, and "bob:pw"
// is admitted as "bob@" followed by the client address.
static const Rule ACCOUNT = {{F_USERNAME, "bob"}, {F_PASSWORD, "pw"}};
static const Rule HASHED_ACCOUNT = {{F_USERNAME, "bob"}, {F_PASSWORD, HASH6}};
// A rule with no fields changed: it admits without credentials, and credentials sent to it give no
// identity.
static const Rule OPEN = {};
// A rule that authenticates any user through PAM, which in these tests goes to a service that does
// not exist.
static const Rule AUTHENTICATING = {{F_AUTHENTICATE, "true"}};

// clang-format off
static const std::vector<AuthCase> auth_cases = {
    {"no credentials, open rule", true, {OPEN}, nullptr, "", StageResult::OK, 0, nullptr, nullptr,
     "anonymous@192.0.2.7", 200, nullptr, "authentication succeeded"},
    {"no credentials, account: proxy challenge", true, {ACCOUNT}, nullptr, "", StageResult::DONE, 407,
     "Proxy-Authenticate: Basic realm=\"proxy.example\"", "requires Authentication", nullptr, 407,
     nullptr, nullptr},
    {"no credentials, account, direct request to the proxy: www challenge", true, {ACCOUNT},
     "GET / HTTP/1.1\r\n", "Host: www.example.com\r\n", StageResult::DONE, 401,
     "WWW-Authenticate: Basic realm=\"proxy.example\"", "requires Authentication", nullptr, 401,
     nullptr, nullptr},
    {"right password", true, {ACCOUNT}, nullptr, "Proxy-Authorization: " + basic("bob:pw") + "\r\n",
     StageResult::OK, 0, nullptr, nullptr, "bob@192.0.2.7", 200,
     "[IP:192.0.2.7] authentication succeeded for bob", ":pw"},
    {"direct request to the proxy's own name takes Authorization", true, {ACCOUNT},
     "GET / HTTP/1.1\r\n", "Host: proxy.example\r\nAuthorization: " + basic("bob:pw") + "\r\n",
     StageResult::OK, 0, nullptr, nullptr, "bob@192.0.2.7", 200, "authentication succeeded for bob", nullptr},
    {"direct request to another host: its Authorization is the server's", true, {ACCOUNT},
     "GET / HTTP/1.1\r\n", "Host: www.example.com\r\nAuthorization: " + basic("bob:pw") + "\r\n",
     StageResult::DONE, 401, "WWW-Authenticate: Basic realm=\"proxy.example\"", nullptr, nullptr, 401,
     nullptr, "succeeded"},
    {"proxied request: an Authorization line is the server's", true, {ACCOUNT}, nullptr,
     "Authorization: " + basic("bob:pw") + "\r\n", StageResult::DONE, 407, nullptr, nullptr, nullptr,
     407, nullptr, "succeeded"},
    {"right password against a crypt hash", true, {HASHED_ACCOUNT}, nullptr,
     "Proxy-Authorization: " + basic("bob:s3cret") + "\r\n", StageResult::OK, 0, nullptr, nullptr,
     "bob@192.0.2.7", 200, "authentication succeeded for bob", "s3cret"},
    {"wrong password", true, {ACCOUNT}, nullptr, "Proxy-Authorization: " + basic("bob:nope") + "\r\n",
     StageResult::DONE, 407, "Proxy-Authenticate: Basic realm=\"proxy.example\"", nullptr, nullptr, 407,
     "[IP:192.0.2.7] authentication failed for bob@192.0.2.7", "nope"},
    {"credentials through the default rule carry no identity", false, {}, nullptr,
     "Proxy-Authorization: " + basic("mallory:whatever") + "\r\n", StageResult::OK, 0, nullptr, nullptr,
     "anonymous@192.0.2.7", 200, nullptr, "authentication succeeded"},
    {"credentials through a rule without them carry no identity", true, {OPEN}, nullptr,
     "Proxy-Authorization: " + basic("mallory:whatever") + "\r\n", StageResult::OK, 0, nullptr, nullptr,
     "anonymous@192.0.2.7", 200, nullptr, "authentication succeeded"},
    {"an account without a password checks none", true, {{{F_USERNAME, "bob"}}}, nullptr,
     "Proxy-Authorization: " + basic("bob:anything") + "\r\n", StageResult::OK, 0, nullptr, nullptr,
     "anonymous@192.0.2.7", 200, nullptr, "authentication succeeded"},
    {"a credential without a colon", true, {ACCOUNT}, nullptr,
     "Proxy-Authorization: " + basic("bobpw") + "\r\n", StageResult::DONE, 407, nullptr, nullptr,
     nullptr, 407, nullptr, nullptr},
    {"an unknown scheme", true, {ACCOUNT}, nullptr, "Proxy-Authorization: Digest abc\r\n",
     StageResult::DONE, 407, nullptr, nullptr, nullptr, 407, nullptr, nullptr},
    {"no space: the header is ignored", true, {OPEN}, nullptr, "Proxy-Authorization: Basic\r\n",
     StageResult::OK, 0, nullptr, nullptr, "anonymous@192.0.2.7", 200,
     "[IP:192.0.2.7] invalid authorization header", nullptr},
    {"refused client: noaccess page with the record's status", true, {{{F_IP_RANGES, "10.0.0.1"}}},
     nullptr, "", StageResult::DONE, 403, "X-Template: noaccess", "Access denied", nullptr, 403,
     "[IP:192.0.2.7] Access Denied by Access Restrictions", nullptr},
    {"a user name of 511 characters", true, {AUTHENTICATING}, nullptr,
     "Proxy-Authorization: " + basic(std::string(511, 'u') + ":pw") + "\r\n", StageResult::DONE, 407,
     nullptr, nullptr, nullptr, 407, "authentication failed either username or password is more than 510 characters",
     "PAM"},
    {"a user name of 510 characters goes on to PAM", true, {AUTHENTICATING}, nullptr,
     "Proxy-Authorization: " + basic(std::string(510, 'u') + ":pw") + "\r\n", StageResult::DONE, 407,
     nullptr, nullptr, nullptr, 407, "[pam: ", "more than 510 characters"},
    {"an empty password", true, {AUTHENTICATING}, nullptr,
     "Proxy-Authorization: " + basic("carol:") + "\r\n", StageResult::DONE, 407, nullptr, nullptr,
     nullptr, 407, "more than 510 characters", "PAM"},
};
// clang-format on

TEST_F(AccessTest, ProcessorDecidesAndChallenges)
{
    for (const AuthCase &c : auth_cases) {
        SCOPED_TRACE(c.what);
        section_set(c.allow_first, "", c.allow, {});
        // The log file is emptied and reopened before each case, so want_log and unwanted_log look
        // only at this case's lines.
        test_util::write_file(tmp_.file("system.log"), "");
        test_util::log_to(tmp_.file("system.log"));
        CONNECTION_T *conn = conn_new("192.0.2.7", c.lines, c.first_line);
        // A name left over from an earlier request; each case shows that the processor replaces
        // it, or clears it where want_user is nullptr.
        conn->username = "left-over@192.0.2.7";
        Filebuf fb;
        // The buffer holds text before the call, so the DONE cases can show that the prepared page
        // replaces it rather than follows it.
        fb.Add("request body", 12);
        EXPECT_EQ(access_auth(conn, &fb), c.want_result);
        // Without an expected code, no response may be prepared at all.
        if (c.want_code == 0) {
            EXPECT_EQ(conn->response, nullptr);
        } else {
            ASSERT_NE(conn->response, nullptr);
            EXPECT_EQ(conn->response->code, c.want_code);
        }
        if (c.want_header != nullptr && conn->response != nullptr) {
            bool is_found = false;
            for (const HTTP_HEADER &line : conn->response->headers)
                is_found = is_found || line.name + ": " + line.value == c.want_header;
            EXPECT_TRUE(is_found) << c.want_header;
        }
        // Checked for every case that prepares a response, whatever its code: an error status,
        // "no-cache", and exactly one X-Template line.
        if (conn->response != nullptr) {
            /* A page never goes out as a success, nor stays in a cache. */
            EXPECT_GE(conn->response->code, 400);
            ASSERT_NE(conn->response->cache_control, nullptr);
            EXPECT_STREQ(conn->response->cache_control, "no-cache");
            int n_templates = 0;
            for (const HTTP_HEADER &line : conn->response->headers)
                n_templates += line.name == "X-Template" ? 1 : 0;
            EXPECT_EQ(n_templates, 1);
        }
        // fb.data may be nullptr when nothing was written to the buffer, so an empty string is
        // used in its place.
        std::string page(fb.data != nullptr ? fb.data : "", fb.size);
        if (c.want_page != nullptr) {
            EXPECT_NE(page.find(c.want_page), std::string::npos) << page;
        }
        // A request that ends at this stage keeps none of its body in the buffer.
        if (c.want_result == StageResult::DONE) {
            EXPECT_EQ(page.find("request body"), std::string::npos);
        }
        EXPECT_EQ(conn->username, c.want_user != nullptr ? c.want_user : "");
        EXPECT_EQ(conn->log.status, c.want_log_status);
        std::string log = log_text();
        if (c.want_log != nullptr) {
            EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
        }
        if (c.unwanted_log != nullptr) {
            EXPECT_EQ(log.find(c.unwanted_log), std::string::npos) << log;
        }
        conn_free(conn);
    }
}

TEST_F(AccessTest, ChallengeKeepsTheConnectionOnlyForAnAuthorizationLine)
{
    // A local account under allow-first, so each case below ends in a challenge with DONE.
    section_set(true, "", {ACCOUNT}, {});
    struct {
        std::string lines;
        int want_keepalive;
    } cases[] = {
        {"", 0},                                                /* no credentials at all */
        {"Authorization: Negotiate abc\r\n", 1},                /* a handshake in progress */
        {"Proxy-Authorization: " + basic("bob:x") + "\r\n", 0}, /* refused credentials */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        CONNECTION_T *conn = conn_new("192.0.2.7", c.lines);
        Filebuf fb;
        EXPECT_EQ(access_auth(conn, &fb), StageResult::DONE);
        EXPECT_EQ(conn->keepalive_client, c.want_keepalive);
        // The same FILTER and REASON that set_access_error_code() gives for code 2 in the
        // error-code table further down.
        EXPECT_EQ(conn->variables["FILTER"], "access-restrictions");
        EXPECT_EQ(conn->variables["REASON"], "Proxy Authentication Required");
        conn_free(conn);
    }
}

/*-------------------------------------------------- password cache ---*/
struct CachedCase {
    const char *what;
    // A password-cache state such as PASSWORD_CACHE_POSITIVE or PASSWORD_CACHE_NEGATIVE, or 0 for
    // no entry at all.
    int cached_state; /* stored for carol:pw before the request; 0 none */
    bool use_cache;   /* settings.password_cache.is_off false */
    const char *want_user;
    const char *want_log;
    const char *unwanted_log;
};

static const CachedCase cached_cases[] = {
    {"positive entry admits without PAM", PASSWORD_CACHE_POSITIVE, true, "carol@192.0.2.7", nullptr,
     "[pam: "},
    {"negative entry refuses without PAM", PASSWORD_CACHE_NEGATIVE, true, nullptr,
     "[IP:192.0.2.7] password cache: authentication failed for carol", "[pam: "},
    {"no entry asks PAM", 0, true, nullptr, "[pam: ", "password cache:"},
    {"a disabled cache is not consulted", PASSWORD_CACHE_POSITIVE, false, nullptr,
     "[pam: ", nullptr},
};

TEST_F(AccessTest, PasswordCacheStandsBeforePam)
{
    for (const CachedCase &c : cached_cases) {
        SCOPED_TRACE(c.what);
        // A rule with no local password, so only the cache or PAM can decide on carol's
        // credentials.
        section_set(true, "", {AUTHENTICATING}, {});
        test_util::write_file(tmp_.file("system.log"), "");
        test_util::log_to(tmp_.file("system.log"));
        // A fresh table for each case, so the entry stored for one case is never found in the
        // next.
        password_cache_free(password_cache_table);
        password_cache_table = password_cache_create(7);
        // Stored for the very pair that the request sends below, stamped with the current time.
        if (c.cached_state != 0)
            password_cache_store(password_cache_table, "carol", "pw", c.cached_state,
                                 time(nullptr));
        settings.password_cache.is_off = !c.use_cache;
        CONNECTION_T *conn =
            conn_new("192.0.2.7", "Proxy-Authorization: " + basic("carol:pw") + "\r\n");
        Filebuf fb;
        // The stage result is not checked here; the user name and the log show whether the cache
        // or PAM decided.
        access_auth(conn, &fb);
        EXPECT_EQ(conn->username, c.want_user != nullptr ? c.want_user : "");
        std::string log = log_text();
        if (c.want_log != nullptr) {
            EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
        }
        if (c.unwanted_log != nullptr) {
            EXPECT_EQ(log.find(c.unwanted_log), std::string::npos) << log;
        }
        conn_free(conn);
        // Switched back on after each case, so that the last case's value does not stay in force.
        settings.password_cache.is_off = false;
    }
}

TEST_F(AccessTest, CredentialFailuresOfPamAreCachedOthersNot)
{
    struct {
        int status;
        int want_state;
    } cases[] = {{6, PASSWORD_CACHE_NEGATIVE},
                 {7, PASSWORD_CACHE_NEGATIVE},
                 {10, PASSWORD_CACHE_NEGATIVE},
                 {11, PASSWORD_CACHE_NEGATIVE},
                 {12, PASSWORD_CACHE_NEGATIVE},
                 {9, 0},
                 {4, 0},
                 {28, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh table for each status, so a negative entry stored for one status cannot answer
        // for another.
        password_cache_free(password_cache_table);
        password_cache_table = password_cache_create(7);
        section()->display_pam_msg(c.status, "dave", "secret-pw");
        // 0 means no entry exists for this pair after the message was handled.
        EXPECT_EQ(check_password_cache("dave", "secret-pw"), c.want_state);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("[pam: 7: PAM_AUTH_ERR] Authentication failure"), std::string::npos);
    // The password passed to display_pam_msg() must not appear anywhere in the log.
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

TEST_F(AccessTest, PasswordCommandFlushesTheUser)
{
    // Two entries for the same user with different passwords, one positive and one negative, so
    // the flush must remove both to report 2.
    update_password_cache("erin", "a", PASSWORD_CACHE_POSITIVE);
    update_password_cache("erin", "b", PASSWORD_CACHE_NEGATIVE);
    CONNECTION_T *conn = conn_new("192.0.2.7");
    Filebuf fb;
    EXPECT_EQ(access_password_command(conn, &fb, "erin"), StageResult::DONE);
    EXPECT_EQ(conn->variables["USERNAME"], "erin");
    EXPECT_EQ(conn->variables["PASSCOUNT"], "2");
    // The positive entry for password "a" is gone: the lookup finds no entry and returns 0.
    EXPECT_EQ(check_password_cache("erin", "a"), 0);
    ASSERT_NE(conn->response, nullptr);
    EXPECT_EQ(conn->response->code, 200);
    EXPECT_NE(log_text().find("[IP:192.0.2.7] 2 records for user: erin flushed from cache"),
              std::string::npos);
    conn_free(conn);
}

/*------------------------------------------------------------ tables ---*/
struct ErrorCodeCase {
    int code;
    const char *reason;     /* "REASON" */
    const char *log_reason; /* the record's reason */
    int status;
};

// Codes outside 1 to 8, here 0 and 9, fall back to "Access Policy Denied" for the page and
// "Unspecified" for the record, both with status 403.
static const ErrorCodeCase error_code_cases[] = {
    {1, "Access Policy Denied", "Access Policy Denied", 403},
    {2, "Proxy Authentication Required", "Proxy Authentication Required", 407},
    {3, "WWW Authentication Required", "WWW Authentication Required", 401},
    {4, "unacceptable credential length", "unacceptable credential length", 401},
    {5, "negative in password cache", "negative in password cache", 403},
    {6, "Invalid LSA Auth", "Invalid LSA Auth", 403},
    {7, "Invalid LDAP Auth", "Invalid LDAP Auth", 403},
    {8, "Invalid SSO Auth", "Invalid SSO Auth", 403},
    {0, "Access Policy Denied", "Unspecified", 403},
    {9, "Access Policy Denied", "Unspecified", 403},
};

TEST(AccessErrorCode, SetAndUnset)
{
    for (const ErrorCodeCase &c : error_code_cases) {
        SCOPED_TRACE(c.code);
        CONNECTION_T *conn = connection_new();
        conn->variables["FILTER"] = "old";
        // set_access_error_code() returns the code it was given, even one it does not know.
        EXPECT_EQ(set_access_error_code(conn, c.code), c.code);
        EXPECT_EQ(conn->variables["FILTER"], "access-restrictions");
        EXPECT_EQ(conn->variables["REASON"], c.reason);
        EXPECT_EQ(conn->log.reason, c.log_reason);
        EXPECT_EQ(conn->log.status, c.status);
        EXPECT_EQ(conn->log.filter_name, "access-restrictions");
        EXPECT_EQ(conn->log.cache_code, ACCESSLOG_CACHE_TCP_DENIED);
        EXPECT_EQ(conn->log.peer_code, ACCESSLOG_PEER_DIRECT);
        EXPECT_EQ(conn->log.peer_host, "pelmora");

        // Undoes every field that set_access_error_code() wrote, leaving status 200 and "-" in the
        // record's text fields.
        unset_access_error_code(conn);
        EXPECT_EQ(conn->variables.count("FILTER"), 0u);
        EXPECT_EQ(conn->variables.count("REASON"), 0u);
        EXPECT_EQ(conn->log.status, 200);
        EXPECT_EQ(conn->log.cache_code, 0);
        EXPECT_EQ(conn->log.peer_code, 0);
        EXPECT_EQ(conn->log.peer_host, "-");
        EXPECT_EQ(conn->log.filter_name, "-");
        EXPECT_EQ(conn->log.reason, "-");
        connection_free(conn);
    }
}

TEST(AccessTables, StatusPhrases)
{
    static const struct {
        int status;
        const char *phrase;
    } cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Document Moved"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {407, "Proxy Authentication Required"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        {530, "Login incorrect"},
        {418, "Unknown"},
        {0, "Unknown"},
        {-1, "Unknown"},
    };
    // Any status missing from the table, 418, 0 and -1 among them, gives "Unknown".
    for (const auto &c : cases)
        EXPECT_STREQ(code_to_error(c.status), c.phrase) << c.status;
}

TEST(AccessTables, ConnectionFailureTemplates)
{
    static const struct {
        int code;
        const char *name;
    } cases[] = {{-4, "badauth"}, {-3, "nodns"},  {-2, "noconnect"},
                 {-1, "unknown"}, {0, "unknown"}, {-5, "unknown"}};
    for (const auto &c : cases)
        EXPECT_STREQ(error_to_template(c.code), c.name) << c.code;
}

TEST(AccessSectionRegistry, ProcessorRunsAtTheAuthenticationStage)
{
    // The sections are built first, so the registry is searched only after section() has run.
    section();
    bool is_found = false;
    for (const Processor &p : processors.entries())
        is_found = is_found || (p.function == access_auth && p.stage == PROC_REQUEST_AUTH);
    EXPECT_TRUE(is_found);
}
