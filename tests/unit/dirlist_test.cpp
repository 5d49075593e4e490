/*
 * dirlist_test.cpp - listing lines of both styles, sorting, the pattern
 * filter and the escaping of the listing page.
 */
#include "dirlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "filebuf.h"
#include "test_util.h"

namespace {

using test_util::utc;

// Wraps the text in a Filebuf and hands it to dirlist_parse, so each test works from a whole
// listing text that may hold one line or many.
std::vector<DirEntry>
parse(const std::string &text)
{
    Filebuf fb;
    fb.Add(text.data(), text.size());
    return dirlist_parse(fb);
}

// A Unix long line dated with an hour and minute carries no year, and such a line is expected to
// get the current UTC year, so the expected time is built from this.
int
this_year()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

/*------------------------------------------------------- listing lines ---*/
TEST(DirlistParse, OneLineFormats)
{
    // When is_parsed is false the line must give no entry and the other fields go unchecked;
    // MS-DOS lines carry no owner and are expected to get "0".
    struct Case {
        const char *line;
        bool is_parsed;
        bool is_dir;
        const char *name;
        uint64_t size;
        time_t mtime;
        const char *owner;
    } cases[] = {
        /* Unix long style: a file dated with a year */
        {"-rw-r--r--   1 ftp  grp   1234 Mar 05  2021 a.txt\r\n", true, false, "a.txt", 1234,
         utc(2021, 3, 5, 0, 0), "ftp"},
        /* a directory named with two words, dated with an hour: this year */
        {"drwxr-xr-x 2 u g 4096 Jan 02 10:15 two words", true, true, "two words/", 4096,
         utc(this_year(), 1, 2, 10, 15), "u"},
        /* inner blanks of a name are the name's own */
        {"-rw-r--r-- 1 u g 7 Jan 02 2020 a  b", true, false, "a  b", 7, utc(2020, 1, 2, 0, 0), "u"},
        /* a symbolic link is named by the text before the arrow */
        {"lrwxrwxrwx 1 u g 11 Feb 10 2019 link name -> target", true, false, "link name", 11,
         utc(2019, 2, 10, 0, 0), "u"},
        /* sizes past 4 GiB stay whole */
        {"-rw-r--r-- 1 u g 6000000000 Jan 02 2020 big.iso", true, false, "big.iso", 6000000000ULL,
         utc(2020, 1, 2, 0, 0), "u"},
        /* MS-DOS style: a directory and a file */
        {"01-02-23  10:15AM       <DIR>          Program Files", true, true, "Program Files/", 0,
         utc(2023, 1, 2, 10, 15), "0"},
        {"12-31-22  01:05PM             4711 readme.txt", true, false, "readme.txt", 4711,
         utc(2022, 12, 31, 13, 5), "0"},
        {"12-31-22  01:05PM  <dir>  x", true, true, "x/", 0, utc(2022, 12, 31, 13, 5), "0"},
        {"12-31-22  25:05PM  12  bad-hour", false, false, "", 0, 0, ""},
        /* six columns, a bad size, a bad date: left out */
        {"one two three four five six", false, false, "", 0, 0, ""},
        {"-rw-r--r-- 1 u g 12x Jan 02 2020 bad", false, false, "", 0, 0, ""},
        {"-rw-r--r-- 1 u g 12 Foo 02 2020 bad", false, false, "", 0, 0, ""},
        {"-rw-r--r-- 1 u g 99999999999999999999999 Jan 02 2020 huge", false, false, "", 0, 0, ""},
        /* a total line and an empty one are skipped */
        {"total 48", false, false, "", 0, 0, ""},
        {"TOTAL 1 2 3 4 5 6 7 8 9", false, false, "", 0, 0, ""},
        {"\r\n", false, false, "", 0, 0, ""},
    };
    // Each line is parsed on its own, so a rejected line must leave the result empty rather than
    // yield a partly filled entry.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<DirEntry> got = parse(c.line);
        if (!c.is_parsed) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // ASSERT rather than EXPECT, so got[0] is never read when the line gave no entry or more
        // than one.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].is_dir, c.is_dir);
        EXPECT_EQ(got[0].name, c.name);
        EXPECT_EQ(got[0].size, c.size);
        EXPECT_EQ(got[0].mtime, c.mtime);
        EXPECT_EQ(got[0].owner, c.owner);
    }
}

TEST(DirlistParse, KeepsListingOrderAndMode)
{
    // The "total" line and the line that fits no style are dropped without shifting the others;
    // "rwxr-x---" reads as 7, 5 and 0, so the mode is 0750.
    std::vector<DirEntry> got = parse("total 3\n"
                                      "-rwxr-x--- 1 u g 1 Jan 02 2020 z\n"
                                      "weird line\n"
                                      "drwxr-xr-x 1 u g 2 Jan 02 2020 a\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "z");
    EXPECT_EQ(got[0].mode, 0750);
    EXPECT_EQ(got[1].name, "a/");
}

/*------------------------------------------------------------- sorting ---*/
std::vector<DirEntry>
sample()
{
    // Five entries with distinct sizes and dates, names of mixed case and two directories, in the
    // listing order b.txt, Dir, C.txt, adir, a.txt that FIELD_NONE is expected to keep.
    return parse("-rw-r--r-- 1 u g 300 Jan 03 2020 b.txt\n"
                 "drwxr-xr-x 1 u g 4096 Jan 01 2020 Dir\n"
                 "-rw-r--r-- 1 u g 100 Jan 05 2020 C.txt\n"
                 "drwxr-xr-x 1 u g 10 Jan 04 2020 adir\n"
                 "-rw-r--r-- 1 u g 200 Jan 02 2020 a.txt\n");
}

// Reduces entries to their names so a whole order can be compared in one expectation.
std::vector<std::string>
names(const std::vector<DirEntry> &entries)
{
    std::vector<std::string> out;
    for (const DirEntry &e : entries)
        out.push_back(e.name);
    return out;
}

TEST(DirlistSort, OrdersAndFields)
{
    // Name order ignores case: a.txt, adir/, b.txt, C.txt, Dir/. By size the directories (10,
    // 4096) come before the files (100, 200, 300) when ascending and after them when descending;
    // by date no kind is grouped: Dir Jan 1, a.txt Jan 2, b.txt Jan 3, adir Jan 4, C.txt Jan 5.
    struct {
        int order;
        int field;
        std::vector<std::string> want;
    } cases[] = {
        {DIRLIST_ASCENDING, DIRLIST_FIELD_NAME, {"a.txt", "adir/", "b.txt", "C.txt", "Dir/"}},
        {DIRLIST_DESCENDING, DIRLIST_FIELD_NAME, {"Dir/", "C.txt", "b.txt", "adir/", "a.txt"}},
        /* directories first, each kind by increasing size */
        {DIRLIST_ASCENDING, DIRLIST_FIELD_SIZE, {"adir/", "Dir/", "C.txt", "a.txt", "b.txt"}},
        /* files first, each kind by decreasing size */
        {DIRLIST_DESCENDING, DIRLIST_FIELD_SIZE, {"b.txt", "a.txt", "C.txt", "Dir/", "adir/"}},
        {DIRLIST_ASCENDING, DIRLIST_FIELD_DATE, {"Dir/", "a.txt", "b.txt", "adir/", "C.txt"}},
        {DIRLIST_DESCENDING, DIRLIST_FIELD_DATE, {"C.txt", "adir/", "b.txt", "a.txt", "Dir/"}},
        {DIRLIST_ASCENDING, DIRLIST_FIELD_NONE, {"b.txt", "Dir/", "C.txt", "adir/", "a.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " field " << c.field);
        // A fresh sample for each case, since dirlist_sort reorders the vector in place.
        std::vector<DirEntry> entries = sample();
        dirlist_sort(entries, c.order, c.field);
        EXPECT_EQ(names(entries), c.want);
    }
}

TEST(DirlistSort, Arguments)
{
    // An empty word, an unknown order such as "up" or an unknown field such as "owner" makes
    // dirlist_sort_args return false and leave both outputs untouched.
    struct {
        const char *order;
        const char *field;
        bool is_valid;
        int want_order;
        int want_field;
    } cases[] = {
        {"ascending", "name", true, DIRLIST_ASCENDING, DIRLIST_FIELD_NAME},
        {"descending", "size", true, DIRLIST_DESCENDING, DIRLIST_FIELD_SIZE},
        {"ascending", "date", true, DIRLIST_ASCENDING, DIRLIST_FIELD_DATE},
        {"", "name", false, -1, -1},
        {"ascending", "", false, -1, -1},
        {"up", "name", false, -1, -1},
        {"ascending", "owner", false, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.order) + "/" + c.field);
        // Preset to -1 so that an invalid pair is seen to leave the outputs as they were.
        int order = -1, field = -1;
        EXPECT_EQ(dirlist_sort_args(c.order, c.field, &order, &field), c.is_valid);
        EXPECT_EQ(order, c.want_order);
        EXPECT_EQ(field, c.want_field);
    }
}

/*----------------------------------------------------------- filtering ---*/
TEST(DirlistFilter, Patterns)
{
    // dropped is the count of entries removed, or -1 when the pattern does not compile, in which
    // case the list is left whole; "^c" dropping only C.txt shows matching ignores case.
    struct {
        const char *pattern;
        int dropped;
        std::vector<std::string> want;
    } cases[] = {
        {"^a", 2, {"b.txt", "Dir/", "C.txt"}}, /* a.txt and adir/ */
        {"^c", 1, {"b.txt", "Dir/", "adir/", "a.txt"}}, /* case does not matter */
        {"\\.txt$", 3, {"Dir/", "adir/"}},
        {"nothing", 0, {"b.txt", "Dir/", "C.txt", "adir/", "a.txt"}},
        {"([", -1, {"b.txt", "Dir/", "C.txt", "adir/", "a.txt"}}, /* does not compile */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        // Filtering also works in place, so each pattern gets its own copy of the sample.
        std::vector<DirEntry> entries = sample();
        EXPECT_EQ(dirlist_filter(entries, c.pattern), c.dropped);
        EXPECT_EQ(names(entries), c.want);
    }
}

/*---------------------------------------------------------------- page ---*/
std::string
page_of(const DirPage &info, const std::vector<DirEntry> &entries)
{
    // Renders the page into a Filebuf and copies its data and size into a string for searching.
    Filebuf fb;
    dirlist_page(info, entries, &fb);
    return std::string(fb.data, fb.size);
}

// Both the path and the entry names must reach the page with <, >, & and " written as entities,
// while link targets are percent-encoded.
TEST(DirlistPage, NamesAndPathsAreEscaped)
{
    DirPage info;
    info.host = "127.0.0.1";
    info.port = 2121;
    info.path = "/pub/<b>&x/";
    info.interface_host = "pelmora";
    // One name carries markup and quotes, the other the three characters &, ? and # that a URL
    // would treat specially.
    std::vector<DirEntry> entries =
        parse("-rw-r--r-- 1 u g 5 Jan 02 2020 <script>alert(\"x\")</script>\n"
              "-rw-r--r-- 1 u g 5 Jan 02 2020 a&b?c#d.txt\n");
    ASSERT_EQ(entries.size(), 2u);
    std::string page = page_of(info, entries);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("\"x\""), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("Directory listing for ftp://127.0.0.1:2121/pub/&lt;b&gt;&amp;x/"),
              std::string::npos);
    /* a link target is percent-encoded: "?" and "#" cannot start a query or fragment */
    EXPECT_NE(page.find("<a href=\"a%26b%3Fc%23d.txt\">a&amp;b?c#d.txt</a>"), std::string::npos);
    EXPECT_NE(page.find("<form action=\"/pub/&lt;b&gt;&amp;x/\" method=\"GET\">"),
              std::string::npos);
}

// The path is expected to become one link per prefix, "/", "/pub/" and "/pub/sub/", each labelled
// with its last part only.
TEST(DirlistPage, RowsHeadingAndSizes)
{
    DirPage info;
    info.host = "h";
    info.path = "/pub/sub/";
    info.interface_host = "pelmora";
    std::vector<DirEntry> entries = parse("drwxr-xr-x 1 u g 10 Jan 04 2020 adir\n"
                                          "-rw-r--r-- 1 u g 2048 Jan 05 2020 f\n");
    std::string page = page_of(info, entries);
    EXPECT_NE(page.find("<a href=\"/\">/</a><a href=\"/pub/\">pub/</a>"
                        "<a href=\"/pub/sub/\">sub/</a>"),
              std::string::npos);
    // The first row gets class listeven; a directory shows DIR in place of its size and its date
    // in GMT in the RFC 1123 style.
    EXPECT_NE(page.find("<tr class=\"listeven\"><td align=\"center\"><input type=\"checkbox\" "
                        "name=\"filename\" value=\"adir/\"></td>\n<td><a href=\"adir/\">adir/</a>"
                        "</td><td>DIR</td><td>Sat, 04 Jan 2020 00:00:00 GMT</td></tr>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"listodd\">"), std::string::npos);
    // 2048 bytes is 2048 / 1024 = 2.0, shown with one decimal place.
    EXPECT_NE(page.find("<td>2.0 KB</td>"), std::string::npos);
    // Images of the page are fetched from interface_host, not from the FTP host.
    EXPECT_NE(page.find("src=\"http://pelmora/template/uparrow\""), std::string::npos);
    for (const char *action : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"})
        EXPECT_NE(page.find(std::string("name=\"action\" value=\"") + action + "\""),
                  std::string::npos)
            << action;
}

/* The operations change the server: their form is a POST with the token;
 * the pattern filter, which changes nothing, stays a GET of its own. */
TEST(DirlistPage, OperationsFormCarriesTheToken)
{
    // notice carries markup so its escaping can be checked; no interface_host is set here.
    DirPage info;
    info.host = "h";
    info.path = "/pub/";
    info.token = "0123abcd";
    info.notice = "Nothing was done: <why>.";
    std::string page = page_of(info, parse("-rw-r--r-- 1 u g 5 Jan 02 2020 f\n"));
    // The POST form must open with the hidden token as its first field.
    const size_t post = page.find("<form action=\"/pub/\" method=\"POST\">\n"
                                  "<input type=\"hidden\" name=\"token\" value=\"0123abcd\">");
    ASSERT_NE(post, std::string::npos);
    const size_t get = page.find("<form action=\"/pub/\" method=\"GET\">");
    ASSERT_NE(get, std::string::npos);
    // Each action that changes the server must lie after the start of the POST form and before the
    // GET form, that is inside the form that carries the token.
    for (const char *action : {"delete", "rename", "mkdir", "rmdir", "raw"}) {
        const size_t at = page.find(std::string("name=\"action\" value=\"") + action + "\"");
        EXPECT_TRUE(at > post && at < get) << action;
    }
    // rematch only filters the shown list, so it is expected inside the GET form.
    EXPECT_GT(page.find("name=\"action\" value=\"rematch\""), get);
    EXPECT_NE(page.find("Nothing was done: &lt;why&gt;."), std::string::npos);
}

// A slash inside a name is encoded, while a directory's trailing slash stays; a name with a colon
// gets a "./" prefix so the link is taken as relative.
TEST(DirlistHref, Encoding)
{
    struct {
        const char *name;
        const char *want;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"dir/", "dir/"},
        {"a b", "a%20b"},
        {"x/y", "x%2Fy"},
        {"100%", "100%25"},
        {"c:d", "./c:d"}, /* not read as a scheme */
        {"\"q\"", "%22q%22"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dirlist_href(c.name), c.want) << c.name;
}

} // namespace
