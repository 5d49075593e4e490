/*
 * cprofiles_feed_test.cpp - the category feed file: the host of an
 * access-log line's URL, the file written from a log (order, the legend and
 * lines without a URL passed over, long lines, the bound on hosts), a log or
 * feed that cannot be opened and a feed that cannot be written.
 */
#include "cprofiles_feed.h"

#include <gtest/gtest.h>

#include <string>

#include "logged_test.h"
#include "test_util.h"

namespace
{

/* An access-log record as the native line writes it, <url> seventh. */
std::string
record(const std::string &url, const std::string &method = "GET")
{
    // Each record begins with a line feed, so records appended after the legend each form their
    // own line. The URL lands in the seventh blank-separated field: time, elapsed, client,
    // code/status, size, method, then the URL.
    return "\n1700000000.123 5 127.0.0.1 TCP_MISS/200 42 " + method + " " + url +
           " - DIRECT/origin text/html";
}

// One host case. A null want means cprofiles_feed_host must return false and leave its output
// string as it was.
struct HostCase {
    const char *line;
    const char *want; /* nullptr: no host */
};

// Fields are counted over runs of blanks and tabs. The host ends at a port, path or query, and an
// account before '@' is dropped. An IPv6 host keeps its brackets. A 15-character scheme is
// accepted and a 16-character one is refused. A line with only six fields, a URL in the eighth
// field, the legend and an empty line give no host.
const HostCase host_cases[] = {
    {"1 2 3 TCP_MISS/200 5 GET http://www.example.test/a b c d", "www.example.test"},
    {"1 2 3 TCP_MISS/200 5 GET http://www.example.test:8080/a b", "www.example.test"}, /* port */
    {"1 2 3 TCP_MISS/200 5 GET http://www.example.test b", "www.example.test"},        /* no path */
    {"1 2 3 TCP_MISS/200 5 GET http://www.example.test?q=1 b", "www.example.test"},    /* query */
    {"1 2 3 TCP_MISS/200 5 GET ftp://user:pw@files.test/pub b", "files.test"},         /* account */
    {"1 2 3 TCP_MISS/200 5 GET http://[::1]:8080/ b", "[::1]"},                        /* IPv6 */
    {"1  2 3\tTCP_MISS/200 5 GET http://runs.test/ b", "runs.test"},  /* runs of blanks */
    {"1 2 3 TCP_MISS/200 5 GET http://seventh.test", "seventh.test"}, /* last field */
    {"1 2 3 TCP_MISS/200 5 CONNECT secure.test:443 b", nullptr},      /* no scheme */
    {"1 2 3 TCP_MISS/200 5 GET /relative b", nullptr},
    {"1 2 3 TCP_MISS/200 5 GET http:///path b", nullptr},                  /* empty host */
    {"1 2 3 TCP_MISS/200 5 GET ://nohost.test/ b", nullptr},               /* empty scheme */
    {"1 2 3 TCP_MISS/200 5 GET abcdefghijklmnop://long.test/ b", nullptr}, /* 16 characters */
    {"1 2 3 TCP_MISS/200 5 GET abcdefghijklmno://fifteen.test/ b", "fifteen.test"},
    {"1 2 3 TCP_MISS/200 5 GET", nullptr},                       /* six fields */
    {"1 2 3 TCP_MISS/200 5 GET - http://eighth.test/", nullptr}, /* URL eighth */
    {"#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
     "username peercode/peer mime",
     nullptr}, /* the legend */
    {"", nullptr},
};

TEST(CprofilesFeed, HostOfTheSeventhField)
{
    for (const HostCase &c : host_cases) {
        SCOPED_TRACE(c.line);
        // Seeded so the check can tell that a failed call wrote nothing.
        std::string host = "untouched";
        bool found = cprofiles_feed_host(c.line, &host);
        EXPECT_EQ(found, c.want != nullptr);
        EXPECT_EQ(host, c.want != nullptr ? c.want : "untouched");
    }
}

TEST(CprofilesFeed, HostLengthIsBounded)
{
    // A host of exactly CPROFILES_FEED_HOST_MAX characters is accepted and one character more is
    // refused. The URL is still the seventh field because the line starts with five numbers and a
    // method.
    std::string longest(CPROFILES_FEED_HOST_MAX, 'a');
    std::string host;
    EXPECT_TRUE(cprofiles_feed_host("1 2 3 4 5 GET http://" + longest + "/", &host));
    EXPECT_EQ(host, longest);
    EXPECT_FALSE(cprofiles_feed_host("1 2 3 4 5 GET http://" + longest + "a/", &host));
}

// LoggedTest supplies the tmp_ directory and log_text() used by the file tests.
class CprofilesFeedFile : public test_util::LoggedTest
{
};

TEST_F(CprofilesFeedFile, HostsInLogOrderEachAfterALineFeed)
{
    // The log holds the legend followed by six records. The CONNECT record has no scheme and
    // "short line" has too few fields, so 4 hosts remain. The repeated news host is written both
    // times, because the feed keeps duplicates.
    const std::string log = tmp_.file("access.log");
    const std::string feed = log + ".cpfeed";
    test_util::write_file(
        log, "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
             "method url username peercode/peer mime" +
                 record("http://www.news.test:8080/a") + record("secure.test:443", "CONNECT") +
                 record("http://www.adult.test/x?y") + record("http://www.news.test/again") +
                 "\nshort line" + record("ftp://files.test/pub/"));
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), feed.c_str()), 4);
    // Every host is preceded by a line feed and nothing follows the last one, so the feed has no
    // trailing newline.
    EXPECT_EQ(test_util::read_file(feed),
              "\nwww.news.test\nwww.adult.test\nwww.news.test\nfiles.test");
    // The summary line reports the host count together with the feed and log paths.
    EXPECT_NE(log_text().find("cProfiles: category feed " + feed + ": 4 host(s) from " + log),
              std::string::npos)
        << log_text();
}

TEST_F(CprofilesFeedFile, AnEmptyLogEmptiesTheFeed)
{
    const std::string log = tmp_.file("access.log");
    const std::string feed = tmp_.file("feed");
    test_util::write_file(log, "");
    // The stale content must be replaced, which shows the feed is rewritten rather than appended
    // to.
    test_util::write_file(feed, "\nold.test");
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), feed.c_str()), 0);
    EXPECT_TRUE(test_util::file_exists(feed));
    // An empty log still creates the feed, empty, and the call returns 0.
    EXPECT_EQ(test_util::read_file(feed), "");
}

TEST_F(CprofilesFeedFile, StopsAfterTheLastHostItHolds)
{
    const std::string log = tmp_.file("access.log");
    const std::string feed = tmp_.file("feed");
    std::string text;
    // Five more records than the bound allows. Hosts are numbered from 0, so the last one kept
    // should be host(MAX-1).
    for (int n = 0; n < CPROFILES_FEED_HOSTS_MAX + 5; n++)
        text += record("http://host" + std::to_string(n) + ".test/");
    test_util::write_file(log, text);
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), feed.c_str()), CPROFILES_FEED_HOSTS_MAX);
    std::string written = test_util::read_file(feed);
    std::string last = "\nhost" + std::to_string(CPROFILES_FEED_HOSTS_MAX - 1) + ".test";
    ASSERT_GE(written.size(), last.size());
    // The feed must end with the last host it holds, and the next host must be absent.
    EXPECT_EQ(written.compare(written.size() - last.size(), last.size(), last), 0);
    EXPECT_EQ(written.find("\nhost" + std::to_string(CPROFILES_FEED_HOSTS_MAX) + ".test"),
              std::string::npos);
}

TEST_F(CprofilesFeedFile, ALongLineCountsByItsStartOnly)
{
    const std::string log = tmp_.file("access.log");
    const std::string feed = tmp_.file("feed");
    /* A URL so long that the line passes the bound; a host hidden in its
     * tail would be the seventh field of the tail read as a line. */
    std::string path(CPROFILES_FEED_LINE_MAX, 'p');
    test_util::write_file(log,
                          record("http://first.test/" + path + "%20a b c d e f http://tail.test/") +
                              record("http://next.test/"));
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), feed.c_str()), 2);
    EXPECT_EQ(test_util::read_file(feed), "\nfirst.test\nnext.test");
}

TEST_F(CprofilesFeedFile, AMissingLogLeavesTheFeedAsItWas)
{
    const std::string log = tmp_.file("nowhere.log");
    const std::string feed = tmp_.file("feed");
    test_util::write_file(feed, "\nkept.test");
    // When the log cannot be opened, the call returns -1 and leaves the existing feed untouched.
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), feed.c_str()), -1);
    EXPECT_EQ(test_util::read_file(feed), "\nkept.test");
    // The logged message includes the system error text in brackets and the function name.
    EXPECT_NE(log_text().find("No such file or directory], in cprofiles_feed_build, no "
                              "category feed: cannot read the access log " +
                              log),
              std::string::npos)
        << log_text();
}

TEST_F(CprofilesFeedFile, AFeedThatCannotBeCreatedIsReported)
{
    const std::string log = tmp_.file("access.log");
    // The parent directory does not exist, so creating the feed fails and no file is left behind.
    const std::string feed = tmp_.file("missing/feed");
    test_util::write_file(log, record("http://a.test/"));
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), feed.c_str()), -1);
    EXPECT_FALSE(test_util::file_exists(feed));
    EXPECT_NE(log_text().find("no category feed: cannot create " + feed), std::string::npos)
        << log_text();
}

TEST_F(CprofilesFeedFile, AFailedWriteIsReported)
{
    const std::string log = tmp_.file("access.log");
    test_util::write_file(log, record("http://a.test/"));
    // Writing to /dev/full fails with ENOSPC. The call returns -1 and logs that the feed was cut
    // short.
    EXPECT_EQ(cprofiles_feed_build(log.c_str(), "/dev/full"), -1);
    EXPECT_NE(log_text().find("No space left on device], in cprofiles_feed_build, category feed "
                              "cut short: cannot write /dev/full"),
              std::string::npos)
        << log_text();
}

} // namespace
