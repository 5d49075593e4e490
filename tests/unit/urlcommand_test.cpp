/*
 * urlcommand_test.cpp - URL commands: prefixes taken off host names (case,
 * options, a "[" without "]", a prefix without its "."), the bypass letters
 * with and without the access bit, the prefix text written back (bytes that
 * would break the URL escaped), redirect targets rewritten to keep the
 * commands (absolute, rooted, relative, CR and LF, no length cut), and the
 * extraction from a request: its URL, a path-only request's Host line or
 * first path segment, and the Referer with its redirect, which is read off
 * a socket pair as the client would.
 */
#include "urlcommand.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.h"
#include "globals.h"
#include "header.h"
#include "log.h"
#include "logged_test.h"
#include "mem.h"
#include "socket.h"
#include "test_util.h"
#include "url.h"

namespace
{

/* "name[option]" or "name" for each command, joined by ",". */
std::string
commands_text(const URL_COMMAND *commands)
{
    std::string out;
    // The loop stops at the first entry whose name is null, and a null list gives the empty
    // string, which is how the cases write "no commands"; for example, headers plus bypass with
    // option "-f" gives "headers,bypass[-f]".
    for (const URL_COMMAND *c = commands; c != nullptr && c->name != nullptr; c++) {
        if (!out.empty())
            out += ",";
        out += c->name;
        // A null option prints nothing, but an empty one still prints "[]", so "xx--bypass[].h"
        // and "xx--bypass.h" stay apart in the expected texts.
        if (c->option != nullptr)
            out += std::string("[") + c->option + "]";
    }
    return out;
}

/*----------------------------------------------------------------- parse ---*/
struct ParseCase {
    const char *name;
    const char *text;
    const char *commands; /* commands_text(); "" for none (NULL returned) */
    const char *rest;     /* the text after the parse */
};

// The cases expect a command only at the very start of the text, with "xx--" matched in any case
// but the name's case kept, and each one ending at a "."; "[" opens an option that a "." also
// ends. So "xx--name[a.b].h" yields the bare "name" and leaves "b].h", and a prefix with no "."
// after it stays in the text.
const ParseCase parse_cases[] = {
    {"mixed case prefix", "XX--Headers.example.com", "Headers", "example.com"},
    {"two prefixes with option", "xx--headers.xx--bypass[-f].example.com", "headers,bypass[-f]",
     "example.com"},
    {"empty option", "xx--bypass[].h", "bypass[]", "h"},
    {"option holding a dot", "xx--name[a.b].h", "name", "b].h"},
    {"[ without ]", "xx--name[abc.h", "name", "h"},
    {"text after the option", "xx--template[t]x.h", "template[t]", "h"},
    {"prefix without dot", "xx--noend", "", "xx--noend"},
    {"second prefix without dot stays", "xx--a.xx--b", "a", "xx--b"},
    {"no prefix", "example.com", "", "example.com"},
    {"prefix later in the text", "www.xx--raw.example.com", "", "www.xx--raw.example.com"},
    {"empty name", "xx--[opt].h", "[opt]", "h"},
};

class UrlCommandParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(UrlCommandParse, TakesThePrefixesOff)
{
    const ParseCase &c = GetParam();
    // The copy is needed because the parse rewrites the buffer it is given, and the test reads
    // what is left from that same buffer.
    char *text = xstrdup(c.text);
    URL_COMMAND *commands = url_command_parse(text);
    // A NULL return has to match exactly the cases that expect no commands, so an empty list is
    // never returned as a list.
    EXPECT_EQ(commands == nullptr, c.commands[0] == '\0');
    EXPECT_EQ(commands_text(commands), c.commands);
    EXPECT_STREQ(text, c.rest);
    url_command_free(commands);
    xfree(&text);
}

// The generator turns every character that is not a letter or digit into "_", because the test
// framework only takes such characters in parameter names; "mixed case prefix" becomes
// "mixed_case_prefix".
INSTANTIATE_TEST_SUITE_P(Cases, UrlCommandParse, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<ParseCase> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(UrlCommandFind, NameWithoutRegardToCaseFirstOneWins)
{
    // "Raw" and "RAW" are the same name to the look-up, so the first one, with option "1", has to
    // be the one returned.
    char text[] = "xx--Raw[1].xx--RAW[2].xx--fresh.h";
    URL_COMMAND *commands = url_command_parse(text);
    const URL_COMMAND *raw = url_command_find(commands, "raw");
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw->option, "1");
    EXPECT_NE(url_command_find(commands, "FRESH"), nullptr);
    EXPECT_EQ(url_command_find(commands, "headers"), nullptr);
    EXPECT_EQ(url_command_find(nullptr, "raw"), nullptr);
    url_command_free(commands);
}

/*---------------------------------------------------------------- create ---*/
struct CreateCase {
    const char *prefixes; /* parsed from "<prefixes>h" */
    const char *expected;
};

TEST(UrlCommandCreate, WritesThePrefixTextBack)
{
    // Each input is percent-decoded before the parse, so "%2B" comes back as a plain "+". CR, LF,
    // "/" and "@" come back encoded with upper-case hex digits, and the space from "%20" comes
    // back as "%20".
    const CreateCase cases[] = {
        {"xx--headers.", "xx--headers."},
        {"xx--headers.xx--bypass[-f%2Bk].", "xx--headers.xx--bypass[-f+k]."},
        {"xx--bypass[].", "xx--bypass[]."},
        /* bytes that would end the host or break the header line */
        {"xx--pass%0d%0a[a/b@c].", "xx--pass%0D%0A[a%2Fb%40c]."},
        {"xx--template[a%20b].", "xx--template[a%20b]."},
    };
    for (const CreateCase &c : cases) {
        // The "h" is added so that every prefix list ends in a "." with a host after it, which the
        // parse needs before it takes a prefix.
        std::string text = std::string(c.prefixes) + "h";
        char *decoded = url_decode(text.c_str(), text.size());
        URL_COMMAND *commands = url_command_parse(decoded);
        ASSERT_NE(commands, nullptr) << c.prefixes;
        EXPECT_EQ(url_command_create(commands), c.expected) << c.prefixes;
        url_command_free(commands);
        xfree(&decoded);
    }
    EXPECT_EQ(url_command_create(nullptr), "");
}

/*---------------------------------------------------------------- bypass ---*/
struct BypassCase {
    const char *host;    /* the request's host, with its commands */
    unsigned access;     /* CONN_ACCESS_* of the rule */
    unsigned before;     /* conn->bypass before */
    unsigned expected;   /* after */
};

TEST(UrlCommandBypass, LettersAddAndRemoveBits)
{
    // Both access bits are set, so only the letters decide the outcome. A bare "bypass" sets every
    // bit, an empty option changes nothing, and letters add bits until a "-" makes the following
    // ones remove bits. Upper-case letters act like lower-case ones, and "-acdefhikmprw" leaves
    // only CONN_BYPASS_LIMITS and CONN_BYPASS_URLBL of the start value.
    const unsigned all = CONN_ACCESS_BYPASS | CONN_ACCESS_URLCOMMANDS;
    const BypassCase cases[] = {
        {"xx--bypass[+f-k].h", all, CONN_BYPASS_KEYWORD, CONN_BYPASS_URLFILTER},
        {"xx--bypass.h", all, 0, ~0u},
        {"xx--bypass[].h", all, CONN_BYPASS_MIMEFILTER, CONN_BYPASS_MIMEFILTER},
        {"xx--bypass[fhm].h", all, 0,
         CONN_BYPASS_URLFILTER | CONN_BYPASS_HEADERFILTER | CONN_BYPASS_MIMEFILTER},
        {"xx--bypass[-acdefhikmprw].h", all, 0x3FFF, CONN_BYPASS_LIMITS | CONN_BYPASS_URLBL},
        {"xx--bypass[F-x+P].h", all, 0, CONN_BYPASS_URLFILTER | CONN_BYPASS_FORWARD},
        /* without the access bit nothing changes */
        {"xx--bypass.h", CONN_ACCESS_URLCOMMANDS, CONN_BYPASS_REWRITE, CONN_BYPASS_REWRITE},
        /* no bypass command */
        {"xx--headers.h", all, CONN_BYPASS_DNSBL, CONN_BYPASS_DNSBL},
    };
    for (const BypassCase &c : cases) {
        // Each case gets a fresh connection, so bits set by one case cannot carry over into the
        // next.
        CONNECTION_T *conn = connection_new();
        char *host = xstrdup(c.host);
        conn->url_commands = url_command_parse(host);
        conn->access = c.access;
        conn->bypass = c.before;
        // bypass_check reads the commands, the access bits and the current bypass bits from the
        // connection and changes only conn->bypass.
        bypass_check(conn);
        EXPECT_EQ(conn->bypass, c.expected) << c.host;
        // The commands were attached by hand, so the test frees them itself, before the host
        // buffer they were parsed from and before the connection.
        url_command_free(conn->url_commands);
        xfree(&host);
        connection_free(conn);
    }
}

/*--------------------------------------------------------- with a request ---*/
class UrlCommandRequest : public test_util::LoggedTest
{
  protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        conn = connection_new();
        conn->ip = "10.0.0.1";
        int fds[2];
        // The pair stands in for the client: whatever the code writes to conn->client can be read
        // back from peer, the same way the client would read a redirect.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->client = new Socket(fds[0]);
        peer = fds[1];
    }
    void TearDown() override
    {
        // The commands list is freed here before connection_free, as the tests below leave it
        // attached to the connection.
        url_command_free(conn->url_commands);
        connection_free(conn);
        close(peer);
        LoggedTest::TearDown();
    }
    void request_set(const std::string &text)
    {
        // The previous request is freed first, so a test can call request_set many times on one
        // connection, as the redirect-target loop does.
        http_header_free(conn->request);
        conn->request = http_header_parse_request(text.c_str(), text.size(), nullptr);
        // An ASSERT inside this helper only ends the helper, not the test that called it.
        ASSERT_NE(conn->request, nullptr) << text;
    }
    std::string received()
    {
        // An empty result means the code wrote nothing to the client; the extraction cases rely on
        // this to check that no redirect went out.
        return test_util::read_ready(peer);
    }

    CONNECTION_T *conn = nullptr;
    int peer = -1;
};

struct ExtractCase {
    const char *name;
    const char *request;  /* the header block */
    // The cases pair 0 with a redirect written to the client and 1 with no redirect.
    int result;           /* of url_command_extract() */
    const char *commands; /* commands_text() afterwards */
    const char *host;     /* request host (NULL: none) */
    const char *file;
    const char *url;         /* NULL: not checked */
    const char *host_header; /* NULL: not checked */
    const char *referer;     /* NULL: not checked */
    const char *location;    /* the redirect's Location; "" when nothing is sent */
};

// In "own commands", host "XX--Headers.example.com" gives the command "Headers", leaves the host
// "example.com" and rebuilds the URL with ":80" written out. With a Referer carrying commands, a
// GET without commands of its own gets a 302 to its own URL with those commands put in, while a
// POST takes them over without a redirect. Either way the Referer loses its prefix. In a path-only
// request the first segment is taken as commands only when more path follows it.
const ExtractCase extract_cases[] = {
    {"own commands", "GET http://XX--Headers.example.com/a HTTP/1.1\r\n\r\n", 1, "Headers",
     "example.com", "/a", "http://example.com:80/a", nullptr, nullptr, ""},
    {"own commands and a port", "GET http://xx--raw.xx--fresh.example.com:8080/a?b HTTP/1.1\r\n\r\n",
     1, "raw,fresh", "example.com", "/a?b", "http://example.com:8080/a?b", nullptr, nullptr, ""},
    {"none at all", "GET http://example.com/a HTTP/1.1\r\nReferer: http://example.com/r\r\n\r\n", 1,
     "", "example.com", "/a", nullptr, nullptr, "http://example.com/r", ""},
    {"GET with the Referer's commands is redirected",
     "GET http://example.com/a HTTP/1.1\r\nReferer: http://xx--raw.example.com/prev\r\n\r\n", 0, "",
     "example.com", "/a", nullptr, nullptr, "http://example.com/prev",
     "http://xx--raw.example.com:80/a"},
    {"POST takes the Referer's commands over",
     "POST http://example.com/a HTTP/1.1\r\nReferer: http://xx--raw.example.com/prev\r\n\r\n", 1,
     "raw", "example.com", "/a", nullptr, nullptr, "http://example.com/prev", ""},
    {"own commands win over the Referer's",
     "GET http://xx--headers.example.com/a HTTP/1.1\r\n"
     "Referer: http://xx--raw.example.com/prev\r\n\r\n",
     1, "headers", "example.com", "/a", nullptr, nullptr, "http://example.com/prev", ""},
    {"path-only request without Host line", "GET /xx--headers./path/x HTTP/1.0\r\n\r\n", 1,
     "headers", nullptr, "/path/x", nullptr, nullptr, nullptr, ""},
    {"path-only request, encoded segment", "GET /xx--bypass%5B-f%5D./p HTTP/1.0\r\n\r\n", 1,
     "bypass[-f]", nullptr, "/p", nullptr, nullptr, nullptr, ""},
    {"path-only request, single segment kept", "GET /xx--headers. HTTP/1.0\r\n\r\n", 1, "", nullptr,
     "/xx--headers.", nullptr, nullptr, nullptr, ""},
    {"path-only request, Host line",
     "GET /p HTTP/1.1\r\nHost: xx--variables.example.com:8080\r\n\r\n", 1, "variables", nullptr,
     "/p", nullptr, "example.com:8080", nullptr, ""},
    {"path-only request redirected to the Host line's host",
     "GET /p HTTP/1.1\r\nHost: example.com:8080\r\nReferer: http://xx--raw.example.com/\r\n\r\n", 0,
     "", nullptr, "/p", nullptr, nullptr, nullptr, "http://xx--raw.example.com:8080/p"},
    /* the Referer is written back encoding only what decoding took away */
    {"Referer keeps its query",
     "POST http://example.com/a HTTP/1.1\r\n"
     "Referer: http://xx--raw.example.com/a%2520b?q=1:2&r=/s\r\n\r\n",
     1, "raw", "example.com", "/a", nullptr, nullptr, "http://example.com/a%2520b?q=1:2&r=/s", ""},
    /* a URL is not a form: "+" in the Referer or the path segment is no blank */
    {"plus in the Referer",
     "POST http://example.com/a HTTP/1.1\r\n"
     "Referer: http://xx--bypass[-f+k].example.com/p?q=a+b\r\n\r\n",
     1, "bypass[-f+k]", "example.com", "/a", nullptr, nullptr, "http://example.com/p?q=a+b", ""},
    {"plus in the path segment", "GET /xx--bypass[-f+k]./p HTTP/1.0\r\n\r\n", 1, "bypass[-f+k]",
     nullptr, "/p", nullptr, nullptr, nullptr, ""},
    /* CR and LF decoded from the Referer never reach the Location line */
    {"CR LF in the Referer's command",
     "GET http://example.com/a HTTP/1.1\r\nReferer: http://xx--raw%0d%0aX:%20y.example.com/\r\n\r\n",
     0, "", "example.com", "/a", nullptr, nullptr, nullptr,
     "http://xx--raw%0D%0AX:%20y.example.com:80/a"},
};

class UrlCommandExtract : public UrlCommandRequest,
                          public ::testing::WithParamInterface<ExtractCase>
{
};

TEST_P(UrlCommandExtract, TakesTheRequestsCommands)
{
    const ExtractCase &c = GetParam();
    request_set(c.request);
    conn->keepalive_client = 1;
    EXPECT_EQ(url_command_extract(conn), c.result);
    const HEADER *req = conn->request;
    EXPECT_EQ(commands_text(conn->url_commands), c.commands);
    if (c.host == nullptr) {
        EXPECT_EQ(req->host, nullptr);
    } else {
        EXPECT_STREQ(req->host, c.host);
    }
    EXPECT_STREQ(req->file, c.file);
    if (c.url != nullptr) {
        EXPECT_STREQ(req->url, c.url);
    }
    if (c.host_header != nullptr) {
        EXPECT_STREQ(req->host_header, c.host_header);
    }
    if (c.referer != nullptr) {
        EXPECT_STREQ(req->referer, c.referer);
    }

    std::string sent = received();
    if (c.location[0] == '\0') {
        EXPECT_EQ(sent, "");
        return;
    }
    // "HTTP/1.1 302 " is thirteen characters long, so the compare checks the whole status line up
    // to the reason text.
    EXPECT_EQ(sent.compare(0, 13, "HTTP/1.1 302 "), 0) << sent;
    EXPECT_NE(sent.find("\r\nLocation: " + std::string(c.location) + "\r\n"), std::string::npos)
        << sent;
    EXPECT_NE(sent.find("\r\nContent-Length: 0\r\n"), std::string::npos) << sent;
    /* One header block, nothing after it, no line but the ones written. */
    size_t end = sent.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end + 4, sent.size());
    // No line may start with "X:", which shows that a CR LF decoded from the Referer's command was
    // written back encoded and did not start a header line of its own.
    EXPECT_EQ(sent.find("\nX:"), std::string::npos) << sent;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlCommandExtract, ::testing::ValuesIn(extract_cases),
                         [](const ::testing::TestParamInfo<ExtractCase> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

/* The request parser lets commands stand in front of the host name, and
 * nothing that could break a header line or end a command early. */
TEST(UrlCommandHost, RequestParserKeepsThePrefixes)
{
    const struct {
        const char *url;
        const char *host; /* NULL: the request is refused */
    } cases[] = {
        {"http://xx--bypass[+f-k].Example.com/", "xx--bypass[+f-k].example.com"},
        {"http://xx--template[My%20Page].xx--raw.h.org:81/", "xx--template[My Page].xx--raw.h.org"},
        {"http://xx--raw.a%2Db.org/", "xx--raw.a-b.org"},
        {"http://xx--raw%0d%0a.h.org/", nullptr},
        {"http://xx--raw[%2E].h.org/", nullptr},
        {"http://xx--raw./", nullptr},
        {"http://x[y].h.org/", nullptr},
    };
    // The cases expect the parser to lower-case the host, prefixes included, to decode "%20" and
    // "%2D" and to drop the port. A request is refused when it has a CR LF, a "." decoded inside
    // an option, a prefix with no host after it, or brackets outside a prefix.
    for (const auto &c : cases) {
        std::string text = std::string("GET ") + c.url + " HTTP/1.1\r\n\r\n";
        HEADER *req = http_header_parse_request(text.c_str(), text.size(), nullptr);
        if (c.host == nullptr) {
            EXPECT_EQ(req, nullptr) << c.url;
        } else {
            ASSERT_NE(req, nullptr) << c.url;
            EXPECT_STREQ(req->host, c.host) << c.url;
        }
        http_header_free(req);
    }
}

TEST_F(UrlCommandRequest, ExtractFreesThePreviousCommands)
{
    // The second request carries no commands, so a NULL list afterwards shows that each extraction
    // replaces the list instead of keeping the one before it.
    request_set("GET http://xx--raw.example.com/a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(url_command_extract(conn), 1);
    ASSERT_NE(conn->url_commands, nullptr);
    request_set("GET http://example.com/a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(url_command_extract(conn), 1);
    EXPECT_EQ(conn->url_commands, nullptr);
}

/*------------------------------------------------------------------- add ---*/
struct AddCase {
    const char *request; /* request URL, with the commands */
    const char *target;
    const char *expected;
};

TEST_F(UrlCommandRequest, RedirectTargetsKeepTheCommands)
{
    // An absolute target gets the commands in front of its host and the scheme "http", keeping
    // only a port it spells out. A rooted target takes the request's host and port. A relative one
    // is resolved against the directory of the request path, ignoring the query, so "next.html"
    // after "/dir/page.html?u=/a/b" gives "/dir/next.html". Both of these write ":80" out. CR, LF
    // and blanks get encoded, and existing escapes such as "%41" are kept as they are.
    const AddCase cases[] = {
        {"http://xx--raw.example.com/dir/page.html", "http://other.org/x",
         "http://xx--raw.other.org/x"},
        {"http://xx--raw.example.com/dir/page.html", "https://other.org:8443/x?y",
         "http://xx--raw.other.org:8443/x?y"},
        {"http://xx--raw.xx--bypass[-f].example.com:8080/dir/page.html", "/abs?q=1",
         "http://xx--raw.xx--bypass[-f].example.com:8080/abs?q=1"},
        {"http://xx--raw.example.com/dir/page.html?u=/a/b", "next.html",
         "http://xx--raw.example.com:80/dir/next.html"},
        {"http://xx--raw.example.com/", "next.html", "http://xx--raw.example.com:80/next.html"},
        {"http://xx--raw.example.com/a", "/x\r\nSet-Cookie: s=1",
         "http://xx--raw.example.com:80/x%0D%0ASet-Cookie:%20s=1"},
        {"http://xx--raw.example.com/a", "http://o.org/%41?b=%2F", "http://xx--raw.o.org/%41?b=%2F"},
    };
    for (const AddCase &c : cases) {
        // Each case extracts again, so the commands that are added come from that case's own
        // request URL.
        request_set(std::string("GET ") + c.request + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(url_command_extract(conn), 1);
        EXPECT_EQ(url_command_add(conn, c.target), c.expected) << c.request << " " << c.target;
    }
}

TEST_F(UrlCommandRequest, LongTargetsAreNeitherCutNorOverrun)
{
    // A 9000-byte absolute target and a 5000-byte relative one have to come back whole, with the
    // prefix or the base put in front.
    request_set("GET http://xx--raw.example.com/a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(url_command_extract(conn), 1);
    std::string path(9000, 'p');
    std::string target = "http://o.org/" + path;
    EXPECT_EQ(url_command_add(conn, target.c_str()), "http://xx--raw.o.org/" + path);
    std::string rel(5000, 'r');
    EXPECT_EQ(url_command_add(conn, rel.c_str()), "http://xx--raw.example.com:80/" + rel);
}

TEST_F(UrlCommandRequest, LogsEachCommand)
{
    // "template" carries an option and "raw" has none, so the log has to show the options part for
    // the first and the bare name for the second.
    request_set("GET http://xx--template[blocked].xx--raw.example.com/ HTTP/1.1\r\n\r\n");
    ASSERT_EQ(url_command_extract(conn), 1);
    url_command_log(conn->url_commands);
    std::string log = log_text();
    EXPECT_NE(log.find("command: template, options: blocked"), std::string::npos) << log;
    EXPECT_NE(log.find("command: raw"), std::string::npos) << log;
}

} // namespace
