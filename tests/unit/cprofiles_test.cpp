/*
 * cprofiles_test.cpp - category profiles: the category table and the bucket
 * of a site, file lines, the site cache (case, first record, expiry, the
 * ceiling, hints, the saved text), look-ups through the service with and
 * without an answer, the rules (score ranges, unknown and missing
 * categories, the two passes, additions and removals with their log lines),
 * the request's scores asked once per request, loading, saving and the feed
 * file, and the interface page.
 */
#include "cprofiles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "logged_test.h"
#include "mem.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

// Builds the cprofiles section through test_util. SetUp calls this so the section exists before
// any test touches it.
CPROFILES_Section *
section()
{
    return test_util::section_build(cprofiles_section);
}

/* One rule as the editor stores it. */
struct Rule {
    // The comma list of category names that the rule tests.
    const char *categories;
    // Either a single score, such as "40", or an inclusive range, such as "80-90".
    const char *score_range;
    // The comma lists of profiles that a match adds or removes.
    const char *add = "";
    const char *remove = "";
    const char *profiles = "";
    // When false, the rule's Added/Removed lines stay out of the log, as the last rule case
    // checks.
    bool log = true;
    bool enabled = true;
};

void
section_set(bool enabled, const std::string &hints, const std::vector<Rule> &rules)
{
    // The section is changed under its write lock, and update() runs before unlock so the new
    // values take effect.
    CPROFILES_Section *s = section();
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].text = hints;
    Subsection &sub = s->subsections[0];
    // Each list field is cleared before it is parsed, so values from a previous rule in the same
    // slot do not carry over. Field 1 holds the name, 2 the log flag, 5 the categories, 6 the
    // score range, 7 the profiles to add and 8 the profiles to remove.
    test_util::rules_fill(sub, rules, 4, [](FieldVector &f, const Rule &r) {
        f[1].text = "rule";
        f[2].number = r.log;
        f[3].list.clear();
        f[5].list.clear();
        f[5].list.parse(r.categories, ',');
        f[6].text = r.score_range;
        f[7].list.clear();
        f[7].list.parse(r.add, ',');
        f[8].list.clear();
        f[8].list.parse(r.remove, ',');
    });
    s->update();
    s->unlock();
}

/* The category service of the tests: what it knows, and what it was asked. */
std::map<std::string, std::map<int, int>> service_knows;
std::vector<std::string> service_asked;

// Cleared by fake_service when the lock probe fails; TearDown checks it.
bool locks_were_free = true;

// Stands in for the category service. It strips "." + cprofiles_zone from the name and answers
// from service_knows. For example, "adult.test.<zone>" becomes "adult.test", which sets
// score[1]=90 and score[22]=40 and returns 0. An unknown site returns -1.
int
fake_service(const std::string &name, CpScores *scores)
{
    service_asked.push_back(name);
    /* Neither the section nor the site cache may be held while the service
     * is asked: a writer of each must get through. */
    if (!test_util::locks_free([] {
            cprofiles_section->write_lock();
            cprofiles_section->unlock();
            cp_cache.purge("lock-probe.test");
        }))
        locks_were_free = false;
    const std::string suffix = std::string(".") + cprofiles_zone;
    // The comparison uses <= so that a name equal to the bare suffix, with no site in front, is
    // refused.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    auto found = service_knows.find(name.substr(0, name.size() - suffix.size()));
    if (found == service_knows.end())
        return -1;
    *scores = CpScores{};
    for (const auto &score : found->second)
        scores->score[score.first] = score.second;
    return 0;
}

// TearDown purges these so a cached answer from one test cannot satisfy the next.
const std::vector<std::string> test_sites = {"adult.test", "news.test", "unknown.test",
                                             "hinted.test", "cached.test", "fed.test"};

class CprofilesTest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        section();
        // adult.test is the site the rule cases score against: 90 in adult and 40 in porn.
        service_knows = {{"adult.test", {{1, 90}, {22, 40}}}, {"news.test", {{21, 70}}},
                         {"fed.test", {{5, 3}}}};
        service_asked.clear();
        locks_were_free = true;
        cprofiles_service_set(fake_service);
        // This client address appears in the log lines the malformed-rule cases expect.
        conn = test_util::conn_new("10.0.0.1");
    }
    void TearDown() override
    {
        EXPECT_TRUE(locks_were_free) << "a lock was held while the service was asked";
        cprofiles_service_set(nullptr);
        for (const std::string &site : test_sites)
            cp_cache.purge(site);
        // Dumping and then marking all additions as saved resets the count of unsaved records. The
        // next test's save therefore starts from zero.
        size_t n_added = 0;
        cp_cache.dump(time(nullptr), &n_added);
        cp_cache.saved(n_added);
        // Leaves the section disabled and without rules, so later tests start from nothing.
        section_set(false, "", {});
        test_util::conn_free(conn);
        LoggedTest::TearDown();
    }

    void request_set(const char *url)
    {
        ASSERT_TRUE(test_util::request_get(conn, url)) << url;
        conn->flags = 0;
        // -1 marks a category as not yet asked for this request. The request tests check that the
        // lookup leaves it there.
        for (int &score : conn->categories)
            score = -1;
    }

    CONNECTION_T *conn = nullptr;
};

/*------------------------------------------------------------- the table ---*/
TEST(CprofilesTable, CategoryNamesAndBuckets)
{
    // Names are matched case-sensitively, so "Adult" gives -1. An unknown or empty name also gives
    // -1.
    const std::vector<std::pair<const char *, int>> names = {
        {"ads", 0}, {"adult", 1}, {"porn", 22}, {"business", 30},
        {"Adult", -1}, {"nosuch", -1}, {"", -1}};
    for (const auto &c : names)
        EXPECT_EQ(cprofiles_category_index(c.first), c.second) << c.first;

    /* The sum of 8111 + c*20 + (c>>4) + (c>>2) over the upper-case signed
     * bytes, modulo 8111, worked out by hand. */
    const std::vector<std::pair<std::string, unsigned>> buckets = {
        {"", 0}, {"a", 1320}, {"A", 1320}, {"www.example.com", 6108}, {"\xe9", 7643}};
    // "a" and "A" share a bucket because the bytes are upper-cased first.
    for (const auto &c : buckets)
        EXPECT_EQ(cp_bucket(c.first), c.second) << c.first;
}

struct LineCase {
    const char *line;
    // What cp_line_parse returns: the site counts as one value, plus each score read before a
    // non-number. So "5,6" gives 3 and "7,x,9" stops at 2. A line with no site gives 0.
    int want_values;
    const char *want_site;
    std::vector<int> want_first; /* the first scores */
};

const std::vector<LineCase> line_cases = {
    {"site.test\t1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,"
     "30,31,32",
     33, "site.test", {1, 2, 3}},
    {"short.test\t5,6", 3, "short.test", {5, 6, 0}},
    {"bare.test", 1, "bare.test", {0}},
    {"stop.test\t7,x,9", 2, "stop.test", {7, 0, 0}},
    {"\t1,2", 0, "", {0}},
    {"", 0, "", {0}},
};

TEST(CprofilesFiles, LinesGiveSiteAndScores)
{
    for (const LineCase &c : line_cases) {
        std::string site;
        CpScores scores;
        EXPECT_EQ(cp_line_parse(c.line, &site, &scores), c.want_values) << c.line;
        EXPECT_EQ(site, c.want_site) << c.line;
        for (size_t i = 0; i < c.want_first.size(); i++)
            EXPECT_EQ(scores.score[i], c.want_first[i]) << c.line << " score " << i;
    }
    std::string site;
    CpScores scores;
    const std::string long_site(CPROFILES_SITE_MAX + 1, 'a');
    // A site longer than CPROFILES_SITE_MAX makes the whole line count as 0 values.
    EXPECT_EQ(cp_line_parse((long_site + "\t1").c_str(), &site, &scores), 0);
}

/*------------------------------------------------------------- the cache ---*/
CpScores
scores_of(int first)
{
    // Zero-initialised, so only score[0] differs between records.
    CpScores s = {};
    s.score[0] = first;
    return s;
}

TEST(CprofilesCache, FindAddPurgeAndExpiry)
{
    // From the checks that follow: a ceiling of 100 and a lifetime of 60. A record added at 1000
    // is still found at 1059 and gone at 1060. add returns the cache size after the call.
    CpCache cache(100, 60);
    CpScores found;
    EXPECT_FALSE(cache.find("a.test", 1000, &found));
    EXPECT_EQ(cache.add("a.test", scores_of(1), 1000, false, false), 1u);
    /* The first record stays; the name is compared without regard to case. */
    EXPECT_EQ(cache.add("A.TEST", scores_of(2), 1001, false, false), 1u);
    ASSERT_TRUE(cache.find("A.Test", 1001, &found));
    EXPECT_EQ(found.score[0], 1);
    /* A service answer expires; a hint does not. */
    cache.add("hint.test", scores_of(3), 1000, true, true);
    EXPECT_TRUE(cache.find("a.test", 1059, &found));
    EXPECT_FALSE(cache.find("a.test", 1060, &found));
    EXPECT_TRUE(cache.find("hint.test", 999999, &found));
    /* An expired record gives way to a new one. */
    EXPECT_EQ(cache.add("a.test", scores_of(4), 1060, false, false), 2u);
    ASSERT_TRUE(cache.find("a.test", 1060, &found));
    EXPECT_EQ(found.score[0], 4);
    EXPECT_TRUE(cache.purge("a.TEST"));
    EXPECT_FALSE(cache.purge("a.test"));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(CprofilesCache, CeilingDropsTheOldestServiceAnswerFirst)
{
    // With a ceiling of 3, each of the 50 additions must evict the oldest service answer and never
    // the hint. The size therefore stays at 3, and every new site is findable right after its add.
    CpCache cache(3, 1000);
    cache.add("hint.test", scores_of(1), 10, true, true);
    cache.add("one.test", scores_of(2), 10, false, false);
    cache.add("two.test", scores_of(3), 10, false, false);
    CpScores found;
    for (int i = 0; i < 50; i++) {
        const std::string site = "site" + std::to_string(i) + ".test";
        EXPECT_EQ(cache.add(site, scores_of(i), 11, false, false), 3u) << site;
        EXPECT_TRUE(cache.find(site, 11, &found)) << site;
    }
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.find("hint.test", 11, &found));
    EXPECT_FALSE(cache.find("one.test", 11, &found));
    EXPECT_FALSE(cache.find("two.test", 11, &found));
}

TEST(CprofilesCache, DumpCountsWhatWasAdded)
{
    CpCache cache(100, 1000);
    // A record added with the last flag true is not counted by dump as added.
    cache.add("loaded.test", scores_of(5), 10, false, true);
    size_t n_added = 99;
    std::string text = cache.dump(10, &n_added);
    EXPECT_EQ(n_added, 0u);
    // Each saved line is "\n", the site, a tab and all CPROFILES_SCORES scores separated by
    // commas.
    std::string want = "\nloaded.test\t5";
    for (int i = 1; i < CPROFILES_SCORES; i++)
        want += ",0";
    EXPECT_EQ(text, want);
    cache.add("asked.test", scores_of(6), 10, false, false);
    cache.dump(10, &n_added);
    EXPECT_EQ(n_added, 1u);
    // saved() clears the count that dump reports, so the next dump counts 0.
    cache.saved(n_added);
    cache.dump(10, &n_added);
    EXPECT_EQ(n_added, 0u);
    /* An expired record is not saved. */
    EXPECT_EQ(cache.dump(2000, &n_added), "");
}

/*----------------------------------------------------------- the service ---*/
TEST_F(CprofilesTest, SearchAsksTheServiceOnceAndCachesTheAnswer)
{
    CpScores scores;
    // The service is asked with the site plus "." and the zone. Its answer is cached and logged as
    // "Added".
    ASSERT_TRUE(cp_cache_search("adult.test", &scores));
    EXPECT_EQ(scores.score[1], 90);
    EXPECT_EQ(scores.score[22], 40);
    EXPECT_EQ(scores.score[0], 0);
    ASSERT_TRUE(cp_cache_search("ADULT.test", &scores));
    // The second search differs only in case, so it is served from the cache and only one name was
    // asked.
    EXPECT_EQ(service_asked, std::vector<std::string>{std::string("adult.test.") + cprofiles_zone});
    EXPECT_NE(log_text().find("Added :adult.test"), std::string::npos) << log_text();

    /* A site the service does not know gets no record: asked every time. */
    EXPECT_FALSE(cp_cache_search("unknown.test", &scores));
    EXPECT_FALSE(cp_cache_search("unknown.test", &scores));
    // The unknown site was asked once per search, making three service calls in total.
    EXPECT_EQ(service_asked.size(), 3u);
    EXPECT_NE(log_text().find("cProfiles: failed to lookup site: unknown.test"),
              std::string::npos);
}

TEST_F(CprofilesTest, HostIsNeverAFormat)
{
    CpScores scores;
    // The host must be logged literally. Treating it as a format string would consume missing
    // arguments.
    EXPECT_FALSE(cp_cache_search("%s%n%s.test", &scores));
    EXPECT_NE(log_text().find("failed to lookup site: %s%n%s.test"), std::string::npos);
}

/*------------------------------------------------------------- the rules ---*/
struct RuleCase {
    const char *name;
    Rule rule;
    // A comma list of the request's profiles before the rule runs.
    const char *profiles_before;
    const char *want_profiles;
    // The log line the case must produce. An empty string means the log is not checked.
    const char *want_log; /* "" none */
};

/* The request's site scores 90 in adult, 40 in porn, 0 elsewhere. */
const std::vector<RuleCase> rule_cases = {
    {"a single number matches that score", {"porn", "40", "p40"}, "", "p40",
     "cProfiles: host:adult.test Added: p40"},
    {"... and no other", {"porn", "41", "p41"}, "", "", ""},
    {"a range holds its bounds", {"adult", "80-90", "a"}, "", "a", ""},
    {"a range from 0 to the largest score holds every score", {"news", "0-65535", "any"}, "",
     "any", ""},
    {"a range below the score", {"adult", "10-20", "a"}, "", "", ""},
    {"any listed category may match", {"news,porn", "40-40", "x"}, "", "x", ""},
    {"a profile present is not added twice", {"porn", "40", "kids"}, "kids", "kids", ""},
    {"removal", {"adult", "90", "", "kids"}, "kids,staff,kids", "staff",
     "cProfiles: host:adult.test Removed: kids"},
    {"an unknown category changes nothing", {"nosuch", "0-100", "x"}, "", "",
     "cprofiles: [IP:10.0.0.1] malformed specification of category"},
    {"no category", {"", "0-100", "x"}, "", "",
     "cprofiles: [IP:10.0.0.1] malformed entry: category not specified."},
    {"no score range", {"adult", "", "x"}, "", "",
     "cprofiles: [IP:10.0.0.1] malformed entry: score range not specified."},
    {"a disabled rule", {"adult", "90", "x", "", "", true, false}, "", "", ""},
    {"without log nothing is logged", {"porn", "40", "quiet", "", "", false}, "", "quiet", ""},
};

TEST_F(CprofilesTest, RulesTurnScoresIntoProfiles)
{
    for (const RuleCase &c : rule_cases) {
        SCOPED_TRACE(c.name);
        section_set(true, "", {c.rule});
        request_set("http://adult.test/");
        conn->profiles.clear();
        conn->profiles.parse(c.profiles_before, ',');
        // The log file is emptied and logging is redirected to it for each case before the rule
        // runs.
        test_util::write_file(tmp_.file("system.log"), "");
        test_util::log_to(tmp_.file("system.log"));
        EXPECT_EQ(cprofiles_first(conn), 0);
        EXPECT_EQ(conn->profiles.join(","), c.want_profiles);
        // Compares characters, not pointers: only an empty expectation skips the check.
        if (c.want_log[0] != '\0') {
            EXPECT_NE(log_text().find(c.want_log), std::string::npos) << log_text();
        }
        if (!c.rule.log) {
            EXPECT_EQ(log_text().find("cProfiles: host:"), std::string::npos) << log_text();
        }
    }
}

TEST_F(CprofilesTest, TheTwoPassesSplitTheRulesByProfileConditions)
{
    // The first rule has no profile condition and applies in the first pass. The second rule
    // requires "grown", so it adds "blocked" only in the second pass. The third rule requires
    // "other", which is never present, so it never applies.
    section_set(true, "", {{"adult", "90", "grown"}, {"porn", "40", "blocked", "", "grown"},
                           {"porn", "40", "never", "", "other"}});
    request_set("http://adult.test/");
    cprofiles_first(conn);
    EXPECT_EQ(conn->profiles.join(","), "grown");
    cprofiles_second(conn);
    EXPECT_EQ(conn->profiles.join(","), "grown,blocked");
}

/*----------------------------------------------------------- the request ---*/
TEST_F(CprofilesTest, RequestScoresAreAskedOncePerRequest)
{
    section_set(true, "", {});
    request_set("http://news.test/");
    cprofiles_first(conn);
    // The first pass fills the request's categories; the second pass reuses them without asking
    // again.
    EXPECT_EQ(conn->categories[21], 70);
    EXPECT_EQ(conn->categories[0], 0);
    cprofiles_second(conn);
    EXPECT_EQ(service_asked.size(), 1u);

    /* A site the service does not know stays at -1 and is not asked again
     * within the request; the next request asks again. */
    request_set("http://unknown.test/");
    cprofiles_first(conn);
    cprofiles_second(conn);
    cprofiles_second(conn);
    // An unknown site leaves the categories at -1. It is asked only once across the first pass and
    // both second passes.
    EXPECT_EQ(conn->categories[0], -1);
    EXPECT_EQ(service_asked.size(), 2u);
    request_set("http://unknown.test/");
    // request_set resets the categories to -1, so the new request asks again.
    cprofiles_second(conn);
    EXPECT_EQ(service_asked.size(), 3u);
}

struct SkipCase {
    const char *name;
    bool enabled;
    const char *url;
};

// None of these cases may ask the service or add a profile, even though each has a rule that
// news.test would match.
const SkipCase skip_cases[] = {
    {"the section disabled", false, "http://news.test/"},
    {"an interface request", true, "http://pelmora.proxy/cprofile"},
    {"a request without host", true, "/local/path"},
};

TEST_F(CprofilesTest, NothingIsAskedWhenTheSectionDoesNotApply)
{
    for (const SkipCase &c : skip_cases) {
        SCOPED_TRACE(c.name);
        section_set(c.enabled, "", {{"news", "0-100", "x"}});
        request_set(c.url);
        EXPECT_EQ(cprofiles_first(conn), 0);
        EXPECT_EQ(cprofiles_second(conn), 0);
        EXPECT_TRUE(service_asked.empty());
        EXPECT_EQ(conn->categories[0], -1);
        EXPECT_TRUE(conn->profiles.empty());
    }
}

/*------------------------------------------------------------- the files ---*/
TEST_F(CprofilesTest, LoadReadsHintsThenTheCache)
{
    const std::string hints = tmp_.file("hints");
    mkdir(hints.c_str(), 0755);
    // One hints line carrying every score, with score[1]=77. substr(1) later strips the leading
    // tab.
    std::string full = "\thinted.test\t";
    for (int i = 0; i < CPROFILES_SCORES; i++)
        full += std::to_string(i == 1 ? 77 : 0) + (i + 1 < CPROFILES_SCORES ? "," : "");
    test_util::write_file(hints + "/mine.cprofiles",
                          "\n" + full.substr(1) + "\nnews.test\t1,2\n");
    // hinted.test is also in the cache file. The hint, read first, keeps its record.
    test_util::write_file(hints + "/cprofiles.cache", "\ncached.test\t5,6\nhinted.test\t1\n");
    test_util::write_file(hints + "/other.txt", "fed.test\t1\n");
    cprofile_filetocache_insert(hints);

    CpScores scores;
    ASSERT_TRUE(cp_cache_search("hinted.test", &scores));
    // The hints file was read before the cache file, and the first record stays.
    EXPECT_EQ(scores.score[1], 77); /* the hint came first */
    ASSERT_TRUE(cp_cache_search("cached.test", &scores));
    // Cache lines are accepted however many scores they hold.
    EXPECT_EQ(scores.score[1], 6); /* a cache line however many numbers it holds */
    EXPECT_TRUE(service_asked.empty());
    /* A hints line with fewer than all scores is ignored: the service is asked. */
    ASSERT_TRUE(cp_cache_search("news.test", &scores));
    EXPECT_EQ(scores.score[21], 70);
    EXPECT_EQ(service_asked.size(), 1u);
    const std::string log = log_text();
    EXPECT_NE(log.find("cProfiles: read from " + hints + "/mine.cprofiles, records: 1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cProfiles: read from " + hints + "/cprofiles.cache, records: 2"),
              std::string::npos);

    // A missing hints directory is logged and nothing is loaded.
    cprofile_filetocache_insert(tmp_.file("nowhere"));
    EXPECT_NE(log_text().find("cProfiles: hints directory: " + tmp_.file("nowhere") +
                              ", does not exist"),
              std::string::npos);
}

TEST_F(CprofilesTest, SaveWritesOnlyAfterAdditions)
{
    size_t n_added = 0;
    // Clears any unsaved additions so the first save has nothing to write.
    cp_cache.dump(time(nullptr), &n_added);
    cp_cache.saved(n_added);
    const std::string hints = tmp_.file("made/below");
    EXPECT_EQ(cprofile_dnstofile_insert(hints), 0);
    // With nothing added, the save returns 0 and does not even create the directory.
    EXPECT_FALSE(test_util::file_exists(hints));

    CpScores scores;
    ASSERT_TRUE(cp_cache_search("news.test", &scores));
    // The search added news.test, so the save creates the nested directory and writes one record.
    EXPECT_EQ(cprofile_dnstofile_insert(hints), 1);
    const std::string saved = test_util::read_file(hints + "/cprofiles.cache");
    EXPECT_EQ(saved.rfind("\n", 0), 0u) << saved;
    EXPECT_NE(saved.find("\nnews.test\t0,0,"), std::string::npos) << saved;
    // No ".new" file is left behind, and the saved file has mode 0644.
    EXPECT_FALSE(test_util::file_exists(hints + "/cprofiles.cache.new"));
    struct stat info;
    ASSERT_EQ(stat((hints + "/cprofiles.cache").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    /* Nothing new: nothing written. */
    test_util::write_file(hints + "/cprofiles.cache", "kept");
    EXPECT_EQ(cprofile_dnstofile_insert(hints), 0);
    EXPECT_EQ(test_util::read_file(hints + "/cprofiles.cache"), "kept");
}

TEST_F(CprofilesTest, FeedSitesAreAskedAndTheFileDeleted)
{
    const std::string feed = tmp_.file("feed");
    // CRLF endings are accepted and the blank lines are skipped, so two sites are read.
    test_util::write_file(feed, "fed.test\r\nunknown.test\n\n");
    EXPECT_EQ(cprofiles_feed_read(feed), 2);
    EXPECT_FALSE(test_util::file_exists(feed));
    EXPECT_NE(log_text().find("cProfiles: read from cpfeed:" + feed + ", records: 2"),
              std::string::npos)
        << log_text();
    // Each feed site is asked once when the feed is read. The later search of fed.test is served
    // from the cache.
    EXPECT_EQ(service_asked.size(), 2u);
    CpScores scores;
    EXPECT_TRUE(cp_cache_search("fed.test", &scores));
    EXPECT_EQ(service_asked.size(), 2u);
    // The feed file was deleted after reading, so a second read returns -1.
    EXPECT_EQ(cprofiles_feed_read(feed), -1);
}

/*-------------------------------------------------------------- the page ---*/
TEST_F(CprofilesTest, PageShowsScoresAndRefreshesOnRequest)
{
    Filebuf page;
    // With an empty query, the page shows only the form, with refresh defaulting to yes, and asks
    // nothing.
    cprofiles_page(&page, CGIMap(""));
    std::string text(page.data, page.size);
    EXPECT_NE(text.find("action=\"cprofile\""), std::string::npos);
    EXPECT_NE(text.find("Enter the comma separated list of domains to identify cProfile"),
              std::string::npos);
    EXPECT_NE(text.find("value=\"yes\" checked"), std::string::npos);
    EXPECT_TRUE(service_asked.empty());

    Filebuf shown;
    // The domain list is URL-encoded with %2C between domains. Each domain gets its own table, and
    // refresh=yes asks the service for each.
    cprofiles_page(&shown, CGIMap("domain=adult.test%2Cunknown.test&refresh=yes"));
    text.assign(shown.data, shown.size);
    EXPECT_NE(text.find("<td colspan=\"17\">adult.test</td>"), std::string::npos) << text;
    EXPECT_NE(text.find("<td>Category</td><td>Ads</td><td>Adult</td><td>Adult Education</td>"),
              std::string::npos);
    EXPECT_NE(text.find("<td>Score</td><td>0</td><td>90</td>"), std::string::npos) << text;
    EXPECT_NE(text.find("<td>Instantmessaging</td>"), std::string::npos);
    EXPECT_NE(text.find("<td>Business</td></tr>"), std::string::npos);
    EXPECT_NE(text.find("<td colspan=\"17\">unknown.test</td>"), std::string::npos);
    EXPECT_EQ(service_asked.size(), 2u);

    /* "no" shows what is cached; "yes" asks again. */
    service_knows["adult.test"][1] = 12;
    Filebuf cached;
    cprofiles_page(&cached, CGIMap("domain=adult.test&refresh=no"));
    text.assign(cached.data, cached.size);
    // refresh=no shows the cached score 90 without asking the service.
    EXPECT_NE(text.find("<td>Score</td><td>0</td><td>90</td>"), std::string::npos);
    EXPECT_NE(text.find("value=\"no\" checked"), std::string::npos);
    EXPECT_EQ(service_asked.size(), 2u);
    Filebuf refreshed;
    cprofiles_page(&refreshed, CGIMap("domain=adult.test&refresh=yes"));
    text.assign(refreshed.data, refreshed.size);
    // refresh=yes asks again and shows the new score, 12.
    EXPECT_NE(text.find("<td>Score</td><td>0</td><td>12</td>"), std::string::npos);
    EXPECT_EQ(service_asked.size(), 3u);
}

} // namespace
