/*
 * hstream_test.cpp - the HTML stream parser: the tree a body gives however
 * it is cut into pieces, tag parsing, the nesting limit, the escaped page
 * rows, and work and memory that stay linear on hostile bodies.
 */
#include "hstream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "hstream_page.h"
#include "log.h"
#include "mem.h"
#include "socket.h"
#include "test_util.h"

namespace
{

/*--------------------------------------------------------------- helpers ---*/

/* The tree as text: a tag as <name a=v ...>, a text in double quotes,
 * children in brackets after their node, siblings separated by blanks. */
std::string
tree_text(const htmlstream_node *node)
{
    std::string out;
    for (; node != nullptr; node = node->next) {
        if (!out.empty())
            out += ' ';
        if (node->tag != nullptr) {
            out += '<';
            out += node->tag->name;
            for (const htmlstream_attr *a = node->tag->attributes; a != nullptr; a = a->next)
                out += std::string(" ") + a->name + "=" + a->value;
            out += '>';
        } else {
            out += '"' + std::string(node->text, node->text_len) + '"';
        }
        if (node->child != nullptr)
            out += "[" + tree_text(node->child) + "]";
    }
    return out;
}

/* Checks the links and counters of a level and everything under it; returns
 * the number of nodes. */
size_t
tree_check(const htmlstream_node *node, const htmlstream_node *parent)
{
    size_t n = 0;
    const htmlstream_node *prev = nullptr;
    for (; node != nullptr; prev = node, node = node->next) {
        n++;
        EXPECT_EQ(node->parent, parent);
        EXPECT_EQ(node->prev, prev);
        EXPECT_NE(node->tag == nullptr, node->text == nullptr) << "a node is a text or a tag";
        if (node->text != nullptr) {
            EXPECT_GT(node->text_len, 0u);
            EXPECT_LT(node->text_len, node->text_capacity);
            EXPECT_EQ(node->text[node->text_len], '\0');
        }
        int nesting = 0;
        for (const htmlstream_node *c = node->child; c != nullptr; c = c->next)
            nesting = std::max(nesting, c->nesting + 1);
        EXPECT_EQ(node->nesting, nesting) << "one above the deepest child";
        n += tree_check(node->child, node);
    }
    return n;
}

/* How a body is handed to the stream. */
enum class Feed { WHOLE, BYTES };

/* Feeds <body> as <feed> says, then flushes. */
void
feed(HTMLStream &stream, const std::string &body, Feed how)
{
    if (how == Feed::WHOLE) {
        stream.Add(body.data(), body.size());
    } else {
        for (char c : body)
            stream.Add(&c, 1);
    }
    stream.Add(nullptr, 0);
}

/* The tree of <body> fed in the two pieces cut at <cut>, and checked. */
std::string
tree_split(const std::string &body, size_t cut)
{
    HTMLStream stream;
    stream.Add(body.data(), cut);
    stream.Add(body.data() + cut, body.size() - cut);
    stream.Add(nullptr, 0);
    EXPECT_EQ(tree_check(stream.first, nullptr), stream.n_nodes());
    return tree_text(stream.first);
}

std::string
tree_fed(const std::string &body, Feed how)
{
    HTMLStream stream;
    feed(stream, body, how);
    EXPECT_EQ(tree_check(stream.first, nullptr), stream.n_nodes());
    const htmlstream_node *last = stream.first;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    EXPECT_EQ(stream.last, last);
    return tree_text(stream.first);
}

/* The page rows of a parsed <body>. */
std::string
page_rows(const std::string &body)
{
    HTMLStream stream;
    feed(stream, body, Feed::WHOLE);
    Filebuf page;
    unsigned n_rows = 0;
    for (const htmlstream_node *node = stream.first; node != nullptr; node = node->next)
        show_htmltree_node(&page, node, 0, &n_rows);
    return std::string(page.data != nullptr ? page.data : "", page.size);
}

/* The log buffer, for the nesting-limit line. */
class HtmlStreamLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_log_.save("", 1000);
    }
    void TearDown() override
    {
        saved_log_.restore();
    }
    int logged(const std::string &text)
    {
        return test_util::log_buffer_count(log_buffer, text);
    }

  private:
    test_util::LogSettings saved_log_;
};

std::string
repeat(const std::string &part, size_t n)
{
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; i++)
        out += part;
    return out;
}

/*-------------------------------------------------------------- the tree ---*/

/* Every document gives the same tree whole, one byte at a time and cut in
 * two at every byte. */
TEST(HtmlStreamTree, Table)
{
    struct {
        const char *name;
        std::string body;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"plain text", "hello world", "\"hello world\""},
        {"a tag and its text", "<p>hello", "<p> \"hello\""},
        {"blank text between tags makes no node", "<a>\n \t\r\n<b> \f\v<c>", "<a> <b> <c>"},
        {"blanks around a text are kept", "<a> x </a>", "<a> \" x \""},
        {"a comment leaves no node", "<a><!-- <b> x=\"y\" --><c>", "<a> <c>"},
        {"texts around a comment join", "one<!-- two -->three", "\"onethree\""},
        {"a comment ends at the first \"->\"", "<!-- a -> b -->c", "\" b -->c\""},
        {"an empty comment", "<!---->x<!-->y", "\"xy\""},
        {"a comment never closed", "a<!-- <b>never", "\"a\""},
        {"a quoted value keeps blanks, = and >", "<a title=\"x y=z>w\">t",
         "<a title=x y=z>w> \"t\""},
        {"a quoted < begins nothing", "<a b=\"<c>\"><!-- \"x\" -->", "<a b=<c>>"},
        {"quotes outside tags are text", "he said \"x<b>y\"", "\"he said \"x\" <b> \"y\"\""},
        {"an open quote runs to the end", "<a b=\"c>d</a>", "\"<a b=\"c>d</a>\""},
        {"a stray < or > stays in the text", "3 > 2, 1 < 2", "\"3 > 2, 1 < 2\""},
        {"anything from < to > is a tag", "1 < 2 and 3 > 2", "\"1 \" <2 and=3> \" 2\""},
        {"runs of <", "a<<<<b", "\"a<<<<b\""},
        {"a tag never closed is text", "x<a href=y", "\"x<a href=y\""},
        {"the empty tag", "<>x", "<> \"x\""},
        {"a document type", "<!DOCTYPE html><html>", "<!DOCTYPE> <html>"},
        {"a closing tag without an opening one", "<a>x</q>y", "<a> \"xy\""},
        {"a closing tag without a name", "<a>x</>", "<a> \"x\""},
        {"an opening tag first has nobody to group under", "<b>hi</b>", "<b> \"hi\""},
        {"the node before the opening tag takes it and what follows", "<html><body>x</body></html>",
         "<html>[<body> \"x\"]"},
        {"names compare without regard to case", "<HTML><Body>x</BODY>", "<HTML>[<Body> \"x\"]"},
        {"names compare whole", "<div><b><br>x</b>", "<div>[<b> <br> \"x\"]"},
        {"the nearest match is taken", "<r><a>1<a>2</a>", "<r> <a> \"1\"[<a> \"2\"]"},
        {"a text takes the tag after it, and the text after that", "x<i>y</i>z",
         "\"xz\"[<i> \"y\"]"},
        {"a node with children takes no more", "<ul><li>a</li><li>b</li></ul>",
         "<ul>[<li> \"a\"] <li> \"b\""},
        {"grouping nests", "<r><a><b><c>x</c></b></a>", "<r>[<a>[<b>[<c> \"x\"]]]"},
        {"attributes pair up", "<input disabled type=text value=\"\">",
         "<input disabled=type text=value>"},
        {"a NUL byte stays in the text", std::string("<a>x\0y", 6), std::string("<a> \"x\0y\"", 9)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tree_fed(c.body, Feed::WHOLE), c.want);
        EXPECT_EQ(tree_fed(c.body, Feed::BYTES), c.want);
        for (size_t cut = 0; cut <= c.body.size(); cut++)
            EXPECT_EQ(tree_split(c.body, cut), c.want) << "cut at " << cut;
    }
}

/* "<!--" cut across two pieces is still a comment, at every cut. */
TEST(HtmlStreamTree, CommentCutAcrossPieces)
{
    const std::string body = "a<!--<b>-->c";
    for (size_t cut = 1; cut < 5; cut++) {
        SCOPED_TRACE(cut);
        HTMLStream stream;
        stream.Add(body.data(), 1 + cut); /* "a" and part of "<!--" */
        stream.Add(body.data() + 1 + cut, body.size() - 1 - cut);
        stream.Add(nullptr, 0);
        EXPECT_EQ(tree_text(stream.first), "\"ac\"");
    }
}

/* The tree grows while the body comes: nodes exist before the flush. */
TEST(HtmlStreamTree, GrowsBeforeTheEnd)
{
    HTMLStream stream;
    const char part1[] = "<html><title>T</title><p>par";
    EXPECT_EQ(stream.Add(part1, strlen(part1)), static_cast<int>(strlen(part1)));
    EXPECT_EQ(tree_text(stream.first), "<html>[<title> \"T\"] <p>");
    const char part2[] = "agraph";
    EXPECT_EQ(stream.Add(part2, strlen(part2)), static_cast<int>(strlen(part1) + strlen(part2)));
    EXPECT_EQ(tree_text(stream.first), "<html>[<title> \"T\"] <p>");
    stream.Add(nullptr, 0);
    EXPECT_EQ(tree_text(stream.first), "<html>[<title> \"T\"] <p> \"paragraph\"");
}

/*---------------------------------------------------------- nesting limit ---*/

TEST_F(HtmlStreamLog, NestingLimit)
{
    const size_t depth = 100;
    const std::string body = repeat("<div>", depth) + "x" + repeat("</div>", depth);
    struct {
        Feed how;
        int want_lines; /* once per Add() that met the limit */
    } cases[] = {
        {Feed::WHOLE, 1},
        /* the first 65 closing tags group, the 35 others each meet it */
        {Feed::BYTES, static_cast<int>(depth - HTMLSTREAM_NESTING_MAX - 1)},
    };
    std::string whole_tree;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how == Feed::WHOLE ? "whole" : "bytes");
        logbuffer_clear(log_buffer);
        HTMLStream stream;
        feed(stream, body, c.how);
        EXPECT_EQ(logged("HTML nesting limit 64 reached"), c.want_lines);
        EXPECT_EQ(tree_check(stream.first, nullptr), depth + 1);
        /* the outer divs stay flat, the last of them carries the rest */
        size_t n_top = 0;
        for (const htmlstream_node *node = stream.first; node != nullptr; node = node->next) {
            n_top++;
            EXPECT_EQ(node->child == nullptr, node->next != nullptr);
        }
        EXPECT_EQ(n_top, depth - HTMLSTREAM_NESTING_MAX - 1);
        EXPECT_EQ(stream.last->nesting, HTMLSTREAM_NESTING_MAX + 1);
        std::string tree = tree_text(stream.first);
        if (whole_tree.empty())
            whole_tree = tree;
        EXPECT_EQ(tree, whole_tree);
    }
}

/* Just below the limit everything groups and nothing is logged; a closing
 * tag whose match lies before a too deep node is stopped by it, one whose
 * match lies after it is not. */
TEST_F(HtmlStreamLog, NestingLimitEdges)
{
    const int limit = HTMLSTREAM_NESTING_MAX;
    struct {
        const char *name;
        std::string body;
        int want_lines;
        std::string want_tail; /* the end of the tree text */
    } cases[] = {
        {"64 groupings", "<r>" + repeat("<d>", limit) + repeat("</d>", limit), 0, ""},
        {"a match after the deep node",
         "<r>" + repeat("<d>", limit + 1) + repeat("</d>", limit + 1) + "<p><q>y</q>", 0,
         " <p>[<q> \"y\"]"},
        {"a match before the deep node",
         "<p><r>" + repeat("<d>", limit + 1) + repeat("</d>", limit + 1) + "</r>", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logbuffer_clear(log_buffer);
        HTMLStream stream;
        feed(stream, c.body, Feed::WHOLE);
        tree_check(stream.first, nullptr);
        EXPECT_EQ(logged("HTML nesting limit"), c.want_lines);
        std::string tree = tree_text(stream.first);
        ASSERT_GE(tree.size(), c.want_tail.size());
        EXPECT_EQ(tree.substr(tree.size() - c.want_tail.size()), c.want_tail);
    }
    /* the first case: one node at the top holding all */
    HTMLStream stream;
    feed(stream, "<r>" + repeat("<d>", limit) + repeat("</d>", limit), Feed::WHOLE);
    EXPECT_EQ(stream.first, stream.last);
    EXPECT_EQ(stream.first->nesting, limit);
}

/*------------------------------------------------------------ tag parsing ---*/

TEST(HtmlStreamTagParse, Table)
{
    struct {
        std::string text;
        int len;          /* -1: the whole text */
        const char *want; /* name and attributes as name=value, NULL for none */
    } cases[] = {
        {"<a>", -1, "a"},
        {"<A HREF=X>", -1, "A HREF=X"},
        {"<a href=x>", -1, "a href=x"},
        {"<a href=\"x y\">", -1, "a href=x y"},
        {"<a href = \"x\" >", -1, "a href=x"},
        {"<a\tb\n=\rc\fd=e>", -1, "a b=c d=e"},
        {"<a b=\"c=d>e\">", -1, "a b=c=d>e"},
        {"<a b=\"\" c=d>", -1, "a b= c=d"},
        {"<a b=\"open>", -1, "a b=open"},
        {"<a b=\">", -1, "a b="},
        {"<a x\"y\"z>", -1, "a x=y"}, /* a quote ends a token; "z" has no value */
        {"<input disabled type=text>", -1, "input disabled=type"},
        {"<!DOCTYPE html>", -1, "!DOCTYPE"},
        {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", -1,
         "!DOCTYPE HTML=PUBLIC"}, /* the odd one out is dropped */
        {"<\"a name\" v=1>", -1, "a name v=1"},
        {"</b>", -1, "/b"},
        {"<ab cd>", 3, "ab"}, /* only <len> bytes count */
        {"<ab cd>", 2, "a"},
        {"<>", -1, nullptr},
        {"< \t>", -1, nullptr},
        {"<\"\" x=y>", -1, nullptr},
        {"<", -1, nullptr},
        {"<a>", 1, nullptr},
        {"<a>", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.len));
        int len = c.len < 0 ? static_cast<int>(c.text.size()) : c.len;
        htmlstream_tag *tag = htmlstream_tag_parse(c.text.data(), len);
        if (c.want == nullptr) {
            EXPECT_EQ(tag, nullptr);
            continue;
        }
        ASSERT_NE(tag, nullptr);
        std::string got = tag->name;
        for (const htmlstream_attr *a = tag->attributes; a != nullptr; a = a->next)
            got += std::string(" ") + a->name + "=" + a->value;
        EXPECT_EQ(got, c.want);
        htmlstream_tag_free(tag);
    }
    EXPECT_EQ(htmlstream_tag_parse(nullptr, 5), nullptr);
    htmlstream_tag_free(nullptr);
    htmlstream_tree_free(nullptr);
}

/*------------------------------------------------------------------ page ---*/

/* Names, values and texts from the body never become markup in the page:
 * every "<" of the rows begins one of the page's own tags. */
TEST(HtmlStreamPage, EscapesEverythingFromTheBody)
{
    struct {
        const char *name;
        std::string body;
        std::vector<std::string> want; /* shown, escaped */
    } cases[] = {
        {"a value closing the cell",
         "<a title=\"</td></tr><script>alert(1)</script>\">",
         {"title=\"&lt;/td&gt;&lt;/tr&gt;&lt;script&gt;alert(1)&lt;/script&gt;\" "}},
        {"a quoted attribute name",
         "<a \"<img src=x onerror=alert(1)>\"=v>",
         {"&lt;img src=x onerror=alert(1)&gt;=\"v\" "}},
        {"a quote in a value",
         "<a b='x\"onmouseover=\"alert(1)'>",
         {"b=\"'x\" onmouseover==\"alert(1)'\" "}},
        {"a quoted tag name", "<\"<svg onload=alert(1)>\">", {"&lt;svg onload=alert(1)&gt; "}},
        {"a text", "<p>1 &amp; \"3\" > 2", {"\"1 &amp;amp; &quot;3&quot; &gt; 2\""}},
        {"a stray <", "<p>a < b", {"\"a &lt; b\""}},
        {"an ampersand in a name", "<a&b c&d=e&f>", {"a&amp;b c&amp;d=\"e&amp;f\" "}},
        {"a NUL in a text", std::string("<p>x\0y &", 8), {"\"x&#65533;y &amp;\""}},
    };
    static const char *const own_tags[] = {"<tr ",    "<tr>",  "<td>",  "<td ",
                                           "<table>", "</td>", "</tr>", "</table>"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string rows = page_rows(c.body);
        ASSERT_FALSE(rows.empty());
        for (size_t at = rows.find('<'); at != std::string::npos; at = rows.find('<', at + 1)) {
            bool is_own = false;
            for (const char *own : own_tags)
                is_own = is_own || rows.compare(at, strlen(own), own) == 0;
            EXPECT_TRUE(is_own) << "markup from the body: " << rows.substr(at, 40);
        }
        for (const std::string &shown : c.want)
            EXPECT_NE(rows.find(shown), std::string::npos) << shown << " in " << rows;
    }
}

/* One row per node in tree order, alternating classes, 36 pixels a level;
 * a tag is its name, a blank and name="value" pairs, a text is quoted. */
TEST(HtmlStreamPage, RowsFollowTheTree)
{
    std::string rows = page_rows("<html lang=en><body>x</body></html><p>");
    const std::string want = "<tr class=\"listeven\"><td><table><tr><td width=\"0\"></td>"
                             "<td>html lang=\"en\" </td></tr></table></td></tr>\n"
                             "<tr class=\"listodd\"><td><table><tr><td width=\"36\"></td>"
                             "<td>body </td></tr></table></td></tr>\n"
                             "<tr class=\"listeven\"><td><table><tr><td width=\"36\"></td>"
                             "<td>\"x\"</td></tr></table></td></tr>\n"
                             "<tr class=\"listodd\"><td><table><tr><td width=\"0\"></td>"
                             "<td>p </td></tr></table></td></tr>\n";
    EXPECT_EQ(rows, want);
}

/* What hstream_page_send() sends for <body> (parsed whole) on a request for
 * <request_line>: the bytes after the response header. */
std::string
page_sent(const std::string &request_line, const std::string &body)
{
    CONNECTION_T *conn = connection_new();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn->client = new Socket(fds[0]);
    std::string text = request_line + "\r\n\r\n";
    int rc = HEADER_OK;
    conn->request = http_header_parse_request(text.data(), text.size(), &rc);
    EXPECT_NE(conn->request, nullptr) << request_line;
    conn->htmlstream = std::make_unique<HTMLStream>();
    feed(*conn->htmlstream, body, Feed::WHOLE);
    std::string received;
    std::thread reader([&received, fd = fds[1]] {
        char block[65536];
        ssize_t n;
        while ((n = recv(fd, block, sizeof(block), 0)) > 0)
            received.append(block, static_cast<size_t>(n));
    });
    hstream_page_send(conn);
    delete conn->client; /* the reader sees the end */
    conn->client = nullptr;
    reader.join();
    close(fds[1]);
    connection_free(conn);
    size_t end = received.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    return end == std::string::npos ? "" : received.substr(end + 4);
}

/* The whole page: the title names host and file, escaped; the rows; a note
 * where a tree was cut. Its size stays within a fixed multiple of the body's,
 * for the densest ordinary markup and for a body cut for its memory. */
TEST_F(HtmlStreamLog, ThePage)
{
    struct {
        const char *name;
        std::string body;
        bool want_cut;
        std::vector<std::string> want;
    } cases[] = {
        {"a small page",
         "<p>x</p>",
         false,
         {"<title>HTML tree for a.test/q?x=%22&amp;y=&lt;b&gt;</title>",
          "<tr class=\"listhead\"><td>HTML tree for a.test/q?x=%22&amp;y=&lt;b&gt;</td></tr>",
          "<td>p </td>", "<td>\"x\"</td>", "</table>\n</body></html>\n"}},
        {"dense markup",
         repeat("<tr><td>1</td><td>2</td><td>3</td></tr>\n", 30000),
         false,
         {"<td>tr </td>"}},
        {"tiny tags",
         repeat("<a>", 1024 * 1024 / 3),
         true,
         {"The tree ends here: the rest of the body would take more memory than a page of its "
          "size may.</td></tr>\n</table>"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string page = page_sent("GET http://a.test/q?x=%22&y=<b> HTTP/1.1", c.body);
        for (const std::string &text : c.want)
            EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page.substr(0, 2000);
        EXPECT_EQ(page.find("The tree ends here") != std::string::npos, c.want_cut);
        EXPECT_LE(page.size(), HTMLSTREAM_TREE_FACTOR * c.body.size() + HTMLSTREAM_TREE_SLACK);
    }
}

/*----------------------------------------------------- hostile bodies ---*/

/* Bodies built to make a naive parser quadratic, each 1 MiB: fed whole and
 * in small pieces they finish well within a bound a quadratic pass could
 * not meet (hundreds of billions of steps), and hold memory within the
 * tree's bound. */
TEST_F(HtmlStreamLog, HostileBodiesStayLinear)
{
    const size_t size = 1024 * 1024;
    struct {
        const char *name;
        std::string body;
    } cases[] = {
        {"runs of <", std::string(size, '<')},
        {"one huge tag", "<a " + repeat("x=\"y z\" ", size / 8) + ">"},
        {"one huge open quote", "<a b=\"" + std::string(size, 'x')},
        {"one huge text", "<p>" + repeat("word ", size / 5)},
        {"one huge comment", "<!--" + repeat("- >", size / 3)},
        {"tags closing nothing", repeat("<abcdefghij>", size / 24) + repeat("</b>", size / 8)},
        {"deep nesting", repeat("<section>", size / 19) + repeat("</section>", size / 19)},
        {"pairs", repeat("<p>text</p>", size / 11)},
        {"many names",
         [] {
             std::string s;
             for (int i = 0; s.size() < 1024 * 1024; i++)
                 s += "<n" + std::to_string(i) + ">";
             return s + repeat("</q>", 1000);
         }()},
    };
    for (const auto &c : cases) {
        for (size_t piece : {c.body.size(), static_cast<size_t>(7)}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            auto start = std::chrono::steady_clock::now();
            HTMLStream stream;
            for (size_t at = 0; at < c.body.size(); at += piece)
                stream.Add(c.body.data() + at,
                           static_cast<unsigned>(std::min(piece, c.body.size() - at)));
            stream.Add(nullptr, 0);
            double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LT(secs, 20.0);
            EXPECT_FALSE(stream.is_cut()) << "the whole body was parsed";
            /* the nodes alone, at their real size, stay within the bound */
            EXPECT_LE(stream.n_nodes() * sizeof(htmlstream_node),
                      HTMLSTREAM_TREE_FACTOR * c.body.size() + HTMLSTREAM_TREE_SLACK);
        }
    }
}

/* Past its memory bound the tree is cut, logged once, and the page ends with
 * a note; an ordinary dense document stays well inside it. */
TEST_F(HtmlStreamLog, MemoryBound)
{
    const std::string tiny_tags = repeat("<a>", 1024 * 1024 / 3);
    HTMLStream cut;
    feed(cut, tiny_tags, Feed::BYTES);
    EXPECT_TRUE(cut.is_cut());
    EXPECT_EQ(logged("HTML tree cut at"), 1);
    EXPECT_LT(cut.n_nodes(), tiny_tags.size() / 3);
    EXPECT_GT(cut.n_nodes(), 0u);
    tree_check(cut.first, nullptr);

    /* the same cut however the body is fed */
    HTMLStream whole;
    feed(whole, tiny_tags, Feed::WHOLE);
    EXPECT_EQ(whole.n_nodes(), cut.n_nodes());

    const std::string table =
        "<table>" + repeat("<tr><td>1</td><td>2</td><td>3</td></tr>\n", 30000) + "</table>";
    HTMLStream dense;
    feed(dense, table, Feed::WHOLE);
    EXPECT_FALSE(dense.is_cut());
    EXPECT_EQ(tree_check(dense.first, nullptr), 1 + 30000 * 7u);
}

} // namespace
