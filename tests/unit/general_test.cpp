/*
 * general_test.cpp - the general settings: which rule a request gets, the
 * defaults when none applies, CONNECT ports, the encodemime pattern, and the
 * global options of "general" and "ftp", loaded from real configuration files.
 */
#include "general.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals.h"
#include "sectionfile.h"
#include "test_util.h"
#include "xml.h"

/* A section file declaring only the two sections under test, with the fields
 * at the positions the code reads. */
static const char TEST_SECTION_FILE[] = R"(<?xml version="1.0"?>
<section>
  <general>
    <comment>General</comment>
    <desc>General settings</desc>
    <global>
      <hostname n="0"><comment>Host name</comment><value>proxy.invalid</value><type>STRING</type><desc></desc></hostname>
      <tmpdir n="1"><comment>Temporary directory</comment><value>/tmp</value><type>STRING</type><desc></desc></tmpdir>
      <linelength n="2"><comment>Line length</comment><value>80</value><type>INT</type><desc></desc></linelength>
      <poolsize n="3"><comment>Pool size</comment><value>10</value><type>INT</type><desc></desc></poolsize>
      <pooltimeout n="4"><comment>Pool time-out</comment><value>30</value><type>INT</type><desc></desc></pooltimeout>
      <tunnel_idle_timeout n="5"><comment>Tunnel idle time-out</comment><value>600</value><type>INT</type><desc></desc></tunnel_idle_timeout>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc></desc></enabled>
        <comment n="1"><comment>Comment</comment><value></value><type>STRING</type><desc></desc></comment>
        <ldap_profiles n="2"><comment>LDAP profiles</comment><value></value><type>STRING_LIST</type><desc></desc></ldap_profiles>
        <profiles n="3"><comment>Profiles</comment><value></value><type>STRING_LIST</type><desc></desc></profiles>
        <ctimeout n="4"><comment>Client time-out</comment><value>60</value><type>INT</type><desc></desc></ctimeout>
        <timeout n="5"><comment>Server time-out</comment><value>60</value><type>INT</type><desc></desc></timeout>
        <keeptimeout n="6"><comment>Keep-alive time-out</comment><value>60</value><type>INT</type><desc></desc></keeptimeout>
        <maxdbuffer n="7"><comment>Response buffer</comment><value>0</value><type>FILE_SIZE</type><desc></desc></maxdbuffer>
        <maxubuffer n="8"><comment>Request buffer</comment><value>0</value><type>FILE_SIZE</type><desc></desc></maxubuffer>
        <bufferwait n="9"><comment>Buffer wait</comment><value>0</value><type>INT</type><desc></desc></bufferwait>
        <cports n="10"><comment>CONNECT ports</comment><value></value><type>PORT_RANGE_LIST</type><desc></desc></cports>
        <encodemime n="11"><comment>Compressed types</comment><value></value><type>STRING</type><desc></desc></encodemime>
        <compressout n="12"><comment>Compress out</comment><value>false</value><type>BOOL</type><desc></desc></compressout>
        <compressin n="13"><comment>Compress in</comment><value>false</value><type>BOOL</type><desc></desc></compressin>
        <xforwardedfor n="14"><comment>X-Forwarded-For</comment><value>false</value><type>BOOL</type><desc></desc></xforwardedfor>
        <via n="15"><comment>Via</comment><value>false</value><type>BOOL</type><desc></desc></via>
      </rule>
    </template>
    <subsection>
      <general><comment>Rules</comment><template>rule</template><desc>Per-request settings</desc></general>
    </subsection>
  </general>
  <ftp>
    <comment>FTP</comment>
    <desc>FTP gateway</desc>
    <global>
      <passive n="0"><comment>Passive</comment><value>false</value><type>BOOL</type><desc></desc></passive>
      <timeout n="1"><comment>Time-out</comment><value>0</value><type>INT</type><desc></desc></timeout>
      <user n="2"><comment>User</comment><value></value><type>STRING</type><desc></desc></user>
      <password n="3"><comment>Password</comment><value></value><type>STRING</type><desc></desc></password>
      <sortorder n="4"><comment>Sort order</comment><value>0</value><type>INT</type><desc></desc></sortorder>
      <sortfield n="5"><comment>Sort field</comment><value>0</value><type>INT</type><desc></desc></sortfield>
    </global>
  </ftp>
</section>
)";

/* The sections live for the whole test program, as they do in the proxy. */
static test_util::TempDir test_dir;

// A gtest global environment: SetUp runs once before the first test and TearDown once after the
// last, so every test shares the one section file and the two section objects reached through the
// globals general_section and ftp_section.
class GeneralEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // ASSERT_TRUE here ends SetUp at once, so no section file is written into a directory that
        // could not be made.
        ASSERT_TRUE(test_dir.make());
        // The section file must be loaded before either section is constructed, since construction
        // checks the declared fields and stops the process on a mismatch, as the death test below
        // shows.
        test_util::section_file_load(test_dir.file("section.xml"), TEST_SECTION_FILE);
        general_section = new GeneralSection();
        ftp_section = new FtpSection();
    }

    void TearDown() override
    {
        // The sections are deleted before sectionfile_free(), the reverse of the order SetUp built
        // them in, and each global is reset to nullptr so nothing later can reach a freed section.
        delete general_section;
        general_section = nullptr;
        delete ftp_section;
        ftp_section = nullptr;
        sectionfile_free();
        test_dir.remove();
    }
};

// The static initializer registers the environment before main() runs the tests; gtest takes
// ownership of it and deletes it at the end, so the pointer is only kept for the registration.
static ::testing::Environment *const general_environment =
    ::testing::AddGlobalTestEnvironment(new GeneralEnvironment);

/* One rule as written in the configuration; the defaults make a rule that
 * applies to every request and changes nothing. */
struct RuleSpec {
    // Each field is pasted unescaped between its tags, so notations such as "1M" or "TRUE" reach
    // config_load exactly as written.
    const char *enabled = "true";
    const char *ldap_profiles = "";
    const char *profiles = "";
    const char *ctimeout = "60";
    const char *timeout = "60";
    const char *keeptimeout = "60";
    const char *maxdbuffer = "0";
    const char *maxubuffer = "0";
    const char *bufferwait = "0";
    // An empty cports list allows every port: the first case allows both 443 and 8443.
    const char *cports = "";
    // An empty encodemime pattern encodes nothing: the first case reports text/html as not
    // encoded.
    const char *encodemime = "";
    const char *compressout = "false";
    const char *compressin = "false";
    const char *xforwardedfor = "false";
    const char *via = "false";
};

/* config_write_load() - writes a configuration with <rules> and <globals>
 * (raw elements inside <general>) and <ftp> (raw elements inside <ftp>), and
 * loads it replacing whatever was loaded before. Returns config_load()'s
 * result. */
static int
config_write_load(const std::vector<RuleSpec> &rules, const std::string &globals = "",
                  const std::string &ftp = "")
{
    // The outer <general> holds the global options first, then one inner <general> per rule,
    // matching the subsection named general with template rule in TEST_SECTION_FILE.
    std::string xml = "<?xml version=\"1.0\"?>\n<pelmora>\n<general>\n" + globals;
    for (const RuleSpec &r : rules) {
        // The fields are written in the order of their n positions 0 to 15 in the template, each
        // rule with the fixed comment "rule".
        xml += std::string("<general>") + "<enabled>" + r.enabled + "</enabled>" +
               "<comment>rule</comment>" + "<ldap_profiles>" + r.ldap_profiles +
               "</ldap_profiles>" + "<profiles>" + r.profiles + "</profiles>" + "<ctimeout>" +
               r.ctimeout + "</ctimeout>" + "<timeout>" + r.timeout + "</timeout>" +
               "<keeptimeout>" + r.keeptimeout + "</keeptimeout>" + "<maxdbuffer>" + r.maxdbuffer +
               "</maxdbuffer>" + "<maxubuffer>" + r.maxubuffer + "</maxubuffer>" + "<bufferwait>" +
               r.bufferwait + "</bufferwait>" + "<cports>" + r.cports + "</cports>" +
               "<encodemime>" + r.encodemime + "</encodemime>" + "<compressout>" + r.compressout +
               "</compressout>" + "<compressin>" + r.compressin + "</compressin>" +
               "<xforwardedfor>" + r.xforwardedfor + "</xforwardedfor>" + "<via>" + r.via +
               "</via>" + "</general>\n";
    }
    xml += "</general>\n";
    // An empty ftp argument leaves out the <ftp> element altogether rather than writing an empty
    // one.
    if (!ftp.empty())
        xml += "<ftp>" + ftp + "</ftp>\n";
    xml += "</pelmora>\n";
    // Every call overwrites the same file, and config_load is asked to replace the loaded
    // configuration, so the rules of an earlier call never survive into the next.
    std::string path = test_dir.file("pelmora.xml");
    test_util::write_file(path, xml);
    // The tests treat a result of 1 as a successful load.
    return config_load(true, path);
}

static RuleSpec
rule_with(void (*edit)(RuleSpec &))
{
    RuleSpec r;
    edit(r);
    return r;
}

/* What one request should get. */
struct Expect {
    // The aggregate initializers of DEFAULTS, DISTINCT and each case's want depend on this field
    // order: three time-outs, two buffer sizes, bufferwait, then the four flags.
    int ctimeout, timeout, keeptimeout;
    // Sizes in bytes after the suffix is applied: DISTINCT expects "1M" as 1048576 and "10K" as
    // 10240.
    unsigned int maxdbuffer, maxubuffer;
    int bufferwait;
    bool compressout, compressin, xforwardedfor, via;
};

// These equal the <value>s of the rule template and are also what a request is expected to get
// when no rule applies to it.
static const Expect DEFAULTS = {60, 60, 60, 0, 0, 0, false, false, false, false};

struct PortCheck {
    int port;
    bool allowed;
};
struct MimeCheck {
    const char *content_type;
    bool encoded;
};

// One scenario: <what> labels failures, <rules> replace the whole rule list, the two lists make up
// the request, and only the listed ports and content types are checked.
struct GeneralCase {
    const char *what;
    std::vector<RuleSpec> rules;
    std::vector<std::string> ldap_groups, profiles; /* the request */
    Expect want;
    std::vector<PortCheck> ports;
    std::vector<MimeCheck> mimes;
};

/* A rule whose values all differ from the defaults and from each other. */
static void
distinct(RuleSpec &r)
{
    r.ctimeout = "11";
    r.timeout = "12";
    r.keeptimeout = "13";
    r.maxdbuffer = "1M";
    r.maxubuffer = "10K";
    r.bufferwait = "14";
    r.compressout = "true";
    // Written in capitals on purpose: "TRUE" must still read as true, just as "FALSE" disables a
    // rule in a later case.
    r.compressin = "TRUE";
    r.xforwardedfor = "true";
    r.via = "true";
}
// Each value here is what the matching field of distinct() should read back as.
static const Expect DISTINCT = {11, 12, 13, 1048576, 10240, 14, true, true, true, true};

static std::vector<GeneralCase>
general_cases()
{
    // The cases run in this order against the one shared section, so each relies on the load
    // replacing the previous rules; the second case is placed right after a case with rules to
    // check exactly that.
    return {
        {"one rule for everybody gives its values",
         {rule_with(distinct)},
         {},
         {},
         DISTINCT,
         {{443, true}, {8443, true}},
         {{"text/html", false}}},
        /* Runs after a case with rules: the old rules must be gone. */
        {"no rules gives the defaults",
         {},
         {"staff"},
         {"staff"},
         DEFAULTS,
         {{1, true}, {443, true}, {8443, true}, {65535, true}},
         {{"text/html", false}, {"", false}}},
        {"a rule for a profile the request lacks is skipped; the next one counts",
         {rule_with([](RuleSpec &r) {
              // The request has only "guest", so this rule is skipped; the next rule applies
              // alone, giving ctimeout 7 and via true with nothing taken from the skipped rule.
              r.profiles = "staff";
              r.ctimeout = "5";
          }),
          rule_with([](RuleSpec &r) {
              r.ctimeout = "7";
              r.via = "true";
          })},
         {},
         {"guest"},
         {7, 60, 60, 0, 0, 0, false, false, false, true},
         {},
         {}},
        {"a rule for a profile the request has applies before later rules",
         {rule_with([](RuleSpec &r) {
              // The request has "staff" among its profiles, so this first rule wins with ctimeout
              // 5 and the later catch-all rule's 7 is never seen.
              r.profiles = "staff";
              r.ctimeout = "5";
          }),
          rule_with([](RuleSpec &r) { r.ctimeout = "7"; })},
         {},
         {"guest", "staff"},
         {5, 60, 60, 0, 0, 0, false, false, false, false},
         {},
         {}},
        {"a request without profiles skips a rule that wants one",
         {rule_with([](RuleSpec &r) {
             // An empty profile list in the request does not satisfy a rule that names a profile,
             // so the defaults apply.
             r.profiles = "staff";
             r.ctimeout = "5";
         })},
         {},
         {},
         DEFAULTS,
         {},
         {}},
        {"a negated profile excludes the requests that have it",
         {rule_with([](RuleSpec &r) {
             // "!guest" skips a request that has guest; with no other rule the defaults apply.
             r.profiles = "!guest";
             r.ctimeout = "5";
         })},
         {},
         {"guest"},
         DEFAULTS,
         {},
         {}},
        {"a disabled rule never applies",
         {rule_with([](RuleSpec &r) {
              // A rule with every value changed but disabled; the next rule then applies with
              // timeout 9, and nothing from the disabled one shows up in the result.
              distinct(r);
              r.enabled = "false";
          }),
          rule_with([](RuleSpec &r) { r.timeout = "9"; })},
         {},
         {},
         {60, 9, 60, 0, 0, 0, false, false, false, false},
         {},
         {}},
        {"only a disabled rule leaves the defaults",
         {rule_with([](RuleSpec &r) {
             distinct(r);
             r.enabled = "FALSE";
             // The CONNECT list of the disabled rule is not enforced: with no rule applying, port
             // 8443 is allowed.
             r.cports = "443";
         })},
         {},
         {},
         DEFAULTS,
         {{8443, true}},
         {}},
        {"CONNECT ports 443 and 563 refuse 8443",
         {rule_with([](RuleSpec &r) { r.cports = "443,563"; })},
         {},
         {},
         DEFAULTS,
         {{443, true}, {563, true}, {8443, false}, {444, false}, {80, false}},
         {}},
        {"a CONNECT port range holds its ends",
         {rule_with([](RuleSpec &r) { r.cports = "8000-8100"; })},
         {},
         {},
         DEFAULTS,
         {{7999, false}, {8000, true}, {8100, true}, {8101, false}},
         {}},
        {"CONNECT ports of a rule that does not apply do not count",
         {rule_with([](RuleSpec &r) {
             r.profiles = "staff";
             r.cports = "443";
         })},
         {},
         {"guest"},
         DEFAULTS,
         {{8443, true}},
         {}},
        {"the encodemime pattern matches without regard to case",
         {rule_with([](RuleSpec &r) { r.encodemime = "^text/(html|plain)"; })},
         {},
         {},
         DEFAULTS,
         {},
         {{"text/html", true},
          {"TEXT/HTML; charset=utf-8", true},
          {"Text/Plain", true},
          {"image/png", false},
          {"application/text/html", false}}},
        {"the encodemime pattern matches anywhere in the type",
         {rule_with([](RuleSpec &r) { r.encodemime = "javascript"; })},
         {},
         {},
         DEFAULTS,
         {},
         {{"application/x-JavaScript", true}, {"text/css", false}}},
        {"an encodemime pattern that does not compile gives no compression; the rule still "
         "applies",
         {rule_with([](RuleSpec &r) {
             // An unbalanced parenthesis, so the pattern does not compile; the rule still applies,
             // as keeptimeout 3 shows, and neither a matching type nor the pattern's own text is
             // encoded.
             r.encodemime = "text/(html";
             r.keeptimeout = "3";
         })},
         {},
         {},
         {60, 60, 3, 0, 0, 0, false, false, false, false},
         {},
         {{"text/html", false}, {"text/(html", false}}},
        {"an ldap_profiles rule applies to a member of the group",
         {rule_with([](RuleSpec &r) {
              // The request's LDAP groups include "admins", so this rule wins with bufferwait 4
              // over the catch-all's 8.
              r.ldap_profiles = "admins";
              r.bufferwait = "4";
          }),
          rule_with([](RuleSpec &r) { r.bufferwait = "8"; })},
         {"users", "admins"},
         {},
         {60, 60, 60, 0, 0, 4, false, false, false, false},
         {},
         {}},
        {"an ldap_profiles rule is skipped for a user outside the group",
         {rule_with([](RuleSpec &r) {
              // The request has "admins" only as a profile, not as an LDAP group, so ldap_profiles
              // is checked against the group list alone and the catch-all's bufferwait 8 applies.
              r.ldap_profiles = "admins";
              r.bufferwait = "4";
          }),
          rule_with([](RuleSpec &r) { r.bufferwait = "8"; })},
         {"users"},
         {"admins"},
         {60, 60, 60, 0, 0, 8, false, false, false, false},
         {},
         {}},
        {"both profile conditions must pass",
         {rule_with([](RuleSpec &r) {
             // The LDAP group matches but the profile does not, so the rule is skipped and the
             // defaults apply.
             r.ldap_profiles = "admins";
             r.profiles = "staff";
             r.maxubuffer = "2K";
         })},
         {"admins"},
         {"guest"},
         DEFAULTS,
         {},
         {}},
        {"group names are compared with case",
         {rule_with([](RuleSpec &r) {
             // "Admins" does not match the group "admins", so the defaults apply.
             r.ldap_profiles = "Admins";
             r.maxubuffer = "2K";
         })},
         {"admins"},
         {},
         DEFAULTS,
         {},
         {}},
    };
}

TEST(GeneralSection, FirstApplicableRuleGivesTheRequestItsSettings)
{
    for (const GeneralCase &c : general_cases()) {
        SCOPED_TRACE(c.what);
        // ASSERT_EQ ends the whole test at the first failed load, not just this case, since the
        // later cases assume the loaded rules are the ones they wrote.
        ASSERT_EQ(config_write_load(c.rules), 1);
        StringList ldap_groups, profiles;
        ldap_groups.assign(c.ldap_groups.begin(), c.ldap_groups.end());
        profiles.assign(c.profiles.begin(), c.profiles.end());
        // The request is built from the group list first and the profile list second.
        GeneralRequest request{ldap_groups, profiles};

        EXPECT_EQ(general_section->ctimeout_get(request), c.want.ctimeout);
        EXPECT_EQ(general_section->timeout_get(request), c.want.timeout);
        EXPECT_EQ(general_section->keeptimeout_get(request), c.want.keeptimeout);
        EXPECT_EQ(general_section->maxdbuffer_get(request), c.want.maxdbuffer);
        EXPECT_EQ(general_section->maxubuffer_get(request), c.want.maxubuffer);
        EXPECT_EQ(general_section->bufferwait_get(request), c.want.bufferwait);
        EXPECT_EQ(general_section->compressout_get(request), c.want.compressout);
        EXPECT_EQ(general_section->compressin_get(request), c.want.compressin);
        EXPECT_EQ(general_section->xforwardedfor_get(request), c.want.xforwardedfor);
        EXPECT_EQ(general_section->via_get(request), c.want.via);

        // Preset to -1 so a field that set_general_properties fails to write cannot pass by
        // chance; the call is expected to return the client time-out as well as fill all three
        // fields.
        GeneralTimeouts timeouts = {-1, -1, -1};
        EXPECT_EQ(general_section->set_general_properties(request, &timeouts), c.want.ctimeout);
        EXPECT_EQ(timeouts.ctimeout_secs, c.want.ctimeout);
        EXPECT_EQ(timeouts.timeout_secs, c.want.timeout);
        EXPECT_EQ(timeouts.keeptimeout_secs, c.want.keeptimeout);

        for (const PortCheck &p : c.ports) {
            SCOPED_TRACE("port " + std::to_string(p.port));
            EXPECT_EQ(general_section->cportrange_check(request, p.port), p.allowed);
        }
        for (const MimeCheck &m : c.mimes) {
            SCOPED_TRACE(std::string("content type ") + m.content_type);
            EXPECT_EQ(general_section->encodemime_check(request, m.content_type), m.encoded);
        }
    }
}

TEST(GeneralSection, FindReturnsTheFirstApplicableRuleOrNull)
{
    // A disabled rule, a rule for staff and two catch-alls; a request without profiles should get
    // the first catch-all (ctimeout 21, not 22), and a staff request the second rule.
    ASSERT_EQ(config_write_load({rule_with([](RuleSpec &r) { r.enabled = "false"; }),
                                 rule_with([](RuleSpec &r) { r.profiles = "staff"; }),
                                 rule_with([](RuleSpec &r) { r.ctimeout = "21"; }),
                                 rule_with([](RuleSpec &r) { r.ctimeout = "22"; })}),
              1);
    // The second list is built from a comma-separated string, here giving the single entry
    // "staff".
    StringList none, staff("staff", ',');

    // find() is called, and the rules it returns are read, only while the read lock is held; the
    // lock is released only after the last use of those pointers, since the next load replaces the
    // rule list they point into.
    general_section->read_lock();
    const General *for_guest = general_section->find(GeneralRequest{none, none});
    const General *for_staff = general_section->find(GeneralRequest{none, staff});
    ASSERT_NE(for_guest, nullptr);
    EXPECT_EQ(for_guest->ctimeout_secs, 21);
    ASSERT_NE(for_staff, nullptr);
    // The staff rule is told apart by its profile list, as its time-outs equal the defaults.
    EXPECT_EQ(for_staff->profiles, staff);
    general_section->unlock();

    ASSERT_EQ(config_write_load({rule_with([](RuleSpec &r) { r.profiles = "staff"; })}), 1);
    general_section->read_lock();
    // The only rule wants staff, so a request without profiles finds no rule and gets nullptr.
    EXPECT_EQ(general_section->find(GeneralRequest{none, none}), nullptr);
    general_section->unlock();
}

TEST(GeneralSection, NullContentTypeIsNeverEncoded)
{
    // "." matches any non-empty type, so only the null content type can come out false here.
    ASSERT_EQ(config_write_load({rule_with([](RuleSpec &r) { r.encodemime = "."; })}), 1);
    StringList none;
    GeneralRequest request{none, none};
    EXPECT_TRUE(general_section->encodemime_check(request, "text/html"));
    EXPECT_FALSE(general_section->encodemime_check(request, nullptr));
}

TEST(GeneralSection, GlobalOptionsComeFromTheConfiguration)
{
    // The globals are written as raw elements inside the outer <general>; tunnel_idle_timeout is
    // left out of the configuration.
    ASSERT_EQ(config_write_load({}, "<hostname>cache.example.org</hostname>"
                                    "<tmpdir>/var/tmp/scan</tmpdir><linelength>72</linelength>"
                                    "<poolsize>250</poolsize><pooltimeout>15</pooltimeout>"),
              1);
    EXPECT_EQ(general_section->hostname_get(), "cache.example.org");
    EXPECT_EQ(general_section->tmpdir_get(), "/var/tmp/scan");
    EXPECT_EQ(general_section->linelength_get(), 72);
    EXPECT_EQ(general_section->poolsize_get(), 250);
    EXPECT_EQ(general_section->pooltimeout_get(), 15);
}

TEST(FtpSection, GettersReadTheGlobalOptions)
{
    ASSERT_EQ(config_write_load({}, "",
                                "<passive>true</passive><timeout>45</timeout>"
                                "<user>anonymous</user><password>proxy@</password>"
                                "<sortorder>1</sortorder><sortfield>2</sortfield>"),
              1);
    // The BOOL option passive reads back as the integer 1 or 0.
    EXPECT_EQ(ftp_section->passive_get(), 1);
    EXPECT_EQ(ftp_section->timeout_get(), 45);
    EXPECT_EQ(ftp_section->user_get(), "anonymous");
    EXPECT_EQ(ftp_section->password_get(), "proxy@");
    EXPECT_EQ(ftp_section->sortorder_get(), 1);
    EXPECT_EQ(ftp_section->sortfield_get(), 2);

    // A second load replaces every ftp option, including clearing user and password to empty
    // strings.
    ASSERT_EQ(config_write_load({}, "",
                                "<passive>false</passive><timeout>5</timeout>"
                                "<user></user><password></password>"
                                "<sortorder>0</sortorder><sortfield>3</sortfield>"),
              1);
    EXPECT_EQ(ftp_section->passive_get(), 0);
    EXPECT_EQ(ftp_section->timeout_get(), 5);
    EXPECT_EQ(ftp_section->user_get(), "");
    EXPECT_EQ(ftp_section->sortfield_get(), 3);
}

/* A section file that puts other types at the positions the code reads would
 * make every rule read the wrong members: construction refuses it. */
struct DeclarationFlaw {
    const char *what;
    // Each piece must occur verbatim in TEST_SECTION_FILE, so any change to that text has to be
    // matched here.
    const char *declared;    /* a piece of TEST_SECTION_FILE ... */
    const char *replacement; /* ... and what it becomes */
    bool ftp;                /* construct FtpSection, else GeneralSection */
};

// Three flaws: a rule field with a changed type, a global option removed from its position, and an
// ftp option with a changed type.
static const DeclarationFlaw declaration_flaws[] = {
    {"a rule field of another type",
     "<maxdbuffer n=\"7\"><comment>Response buffer</comment><value>0</value><type>FILE_SIZE",
     "<maxdbuffer n=\"7\"><comment>Response buffer</comment><value>0</value><type>INT", false},
    {"a global option missing",
     "<tunnel_idle_timeout n=\"5\"><comment>Tunnel idle time-out</comment><value>600</value>"
     "<type>INT</type><desc></desc></tunnel_idle_timeout>",
     "", false},
    {"an ftp option of another type",
     "<passive n=\"0\"><comment>Passive</comment><value>false</value><type>BOOL",
     "<passive n=\"0\"><comment>Passive</comment><value>false</value><type>STRING", true},
};

// gtest runs suites whose names end in DeathTest before the others.
TEST(GeneralSectionDeathTest, DeclarationOfOtherFieldsStopsTheProcess)
{
    for (const DeclarationFlaw &flaw : declaration_flaws) {
        SCOPED_TRACE(flaw.what);
        // A fresh copy for each flaw, so each run carries exactly one change.
        std::string text = TEST_SECTION_FILE;
        size_t at = text.find(flaw.declared);
        ASSERT_NE(at, std::string::npos);
        // Only the first occurrence of the piece is replaced.
        text.replace(at, strlen(flaw.declared), flaw.replacement);
        std::string path = test_dir.file("flawed.xml");
        test_util::write_file(path, text);
        // The block runs in a child process, so loading the flawed file there leaves the parent's
        // loaded sections untouched; the system log goes to stderr so the assertion text, which
        // names the constructor, reaches the matcher along with exit code 1.
        EXPECT_EXIT(
            {
                s_strncpy(settings.paths.system_log, "/dev/stderr",
                          sizeof settings.paths.system_log);
                sectionfile_load(path.c_str());
                test_dir.remove(); /* this process dies without tear-down */
                if (flaw.ftp)
                    new FtpSection();
                else
                    new GeneralSection();
            },
            ::testing::ExitedWithCode(1),
            flaw.ftp ? "ASSERTION: src/general:[0-9]+ in function FtpSection"
                     : "ASSERTION: src/general:[0-9]+ in function GeneralSection");
    }
}
