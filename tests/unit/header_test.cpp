/*
 * header_test.cpp - the header parser, its smuggling defences, the writer's
 * order, the block finder, the helpers and the chunk-size line parser.
 */
#include "header.h"
#include "header_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filebuf.h"
#include "globals.h"
#include "test_util.h"

using namespace std::string_literals;

/*---------------------------------------------------------- fixture ---*/
static HEADER *
parse_request(const std::string &raw, int *rc = nullptr)
{
    int ignored;
    return http_header_parse_request(raw.data(), raw.size(), rc != nullptr ? rc : &ignored);
}

static HEADER *
parse_response(const std::string &raw, int *rc = nullptr)
{
    int ignored;
    return http_header_parse_response(raw.data(), raw.size(), rc != nullptr ? rc : &ignored);
}

/* The text header_build() writes, or "<failed>". */
static std::string
build(const HEADER *hdr, int kind, const HEADER_WRITE *ctx = nullptr)
{
    Filebuf fb;
    if (header_build(&fb, hdr, ctx, kind) != 0)
        return "<failed>";
    return std::string(fb.data != nullptr ? fb.data : "", fb.size);
}

using test_util::count_of;

/* No line that frames the message may ever be left to pass. */
static void
expect_no_passed_framing(const HEADER *hdr)
{
    for (const HTTP_HEADER &line : hdr->headers) {
        if (strcasecmp(line.name.c_str(), "Content-Length") == 0 ||
            strcasecmp(line.name.c_str(), "Transfer-Encoding") == 0) {
            EXPECT_EQ(line.pass, 0) << line.name;
        }
    }
}

static const int OK = HEADER_OK;
static const int BAD = HEADER_ERR_INVALID;
static const int URI_LONG = HEADER_ERR_URI_TOO_LONG;
static const int LARGE = HEADER_ERR_TOO_LARGE;

/*------------------------------------------------- request framing ---*/
struct RequestFramingCase {
    std::string raw;
    int rc;
    int chunked;
    bool has_length;
    int64_t length;
};

static const std::string G11 = "GET / HTTP/1.1\r\nHost: a\r\n";
static const std::string P11 = "POST / HTTP/1.1\r\nHost: a\r\n";
static const std::string P10 = "POST / HTTP/1.0\r\nHost: a\r\n";

static const RequestFramingCase request_framing_cases[] = {
    {G11 + "\r\n", OK, 0, false, 0}, /* no body */
    {P11 + "Content-Length: 5\r\n\r\n", OK, 0, true, 5},
    {P11 + "Content-Length: 0\r\n\r\n", OK, 0, true, 0},
    {P11 + "content-length:5\r\n\r\n", OK, 0, true, 5}, /* any case, no blank */
    {P11 + "Content-Length: 00012\r\n\r\n", OK, 0, true, 12},
    {P11 + "Content-Length: 9223372036854775807\r\n\r\n", OK, 0, true, INT64_MAX},
    {P11 + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", OK, 0, true, 5}, /* same value */
    {P11 + "Content-Length: 5, 5\r\n\r\n", OK, 0, true, 5},
    {P11 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 5, 6\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 5,\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: +5\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: -1\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 0x10\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 5 5\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 5a\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length:\r\n\r\n", BAD, 0, false, 0}, /* empty */
    {P11 + "Content-Length: \r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 9223372036854775808\r\n\r\n", BAD, 0, false, 0}, /* 64th bit */
    {P11 + "Content-Length: 99999999999999999999999\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: chunked\r\n\r\n", OK, 1, false, 0},
    {P11 + "Transfer-Encoding: Chunked\r\n\r\n", OK, 1, false, 0},
    {P11 + "Transfer-Encoding:   chunked \t\r\n\r\n", OK, 1, false, 0},
    {P11 + "Transfer-Encoding:\tchunked\r\n\r\n", OK, 1, false, 0},
    {P11 + "Transfer-Encoding: gzip, chunked\r\n\r\n", HEADER_ERR_NOT_IMPLEMENTED, 0, false, 0},
    {P11 + "Transfer-Encoding: chunked, gzip\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: chunked, chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: identity\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: chunked;q=1\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: xchunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: \"chunked\"\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding:\r\n\r\n", BAD, 0, false, 0},
    {P10 + "Transfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},     /* not in HTTP/1.0 */
    {"POST /\r\nTransfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0}, /* nor without version */
    {P11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", OK, 1, false, 0},
    {P11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", OK, 1, false, 0},
    {P11 + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    /* names that are not tokens, folds, look-alikes */
    {P11 + "Content-Length : 5\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length\t: 5\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding : chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding\x0b: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer_Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "content_length: 5\r\n\r\n", BAD, 0, false, 0},
    {P11 + " Transfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "X-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "X-A: 1\r\n\tb\r\n\r\n", BAD, 0, false, 0},
    {"POST / HTTP/1.1\r\n Host: a\r\n\r\n", BAD, 0, false, 0}, /* blank before first line */
    /* bytes two parsers may read differently */
    {P11 + "Content-Length: 5\r\r\n\r\n", BAD, 0, false, 0},
    {P11 + "X-A: 1\rTransfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "X-A: 1\r\rTransfer-Encoding: chunked\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Content-Length: 5\0\r\n\r\n"s, BAD, 0, false, 0},
    {P11 + "X-A\0: 1\r\n\r\n"s, BAD, 0, false, 0},
    {"POST /\0 HTTP/1.1\r\n\r\n"s, BAD, 0, false, 0},
    {P11 + "X-A: a\x01"
           "b\r\n\r\n",
     BAD, 0, false, 0},
    {P11 + "X-A: a\x7f\r\n\r\n", BAD, 0, false, 0},
    {P11 + "Foo\r\n\r\n", BAD, 0, false, 0},     /* no colon */
    {P11 + ": 5\r\n\r\n", BAD, 0, false, 0},     /* no name */
    {P11 + "Host: b\r\n\r\n", BAD, 0, false, 0}, /* two Host lines */
    {"GET / HTTP/1.1\r\nHost:\r\nHost: b\r\n\r\n", BAD, 0, false, 0},
    {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", BAD, 0, false, 0},
    {"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", BAD, 0, false, 0},
    {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", BAD, 0, false, 0},
    {"GET / HTTP/1.1\r\nHost: a:99999\r\n\r\n", BAD, 0, false, 0},
    {"GET / HTTP/1.1\r\nHost: a:8080\r\n\r\n", OK, 0, false, 0},
    {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", OK, 0, false, 0},
    {G11, BAD, 0, false, 0}, /* no blank line */
    /* line ends and leading blank lines that are fine */
    {"POST / HTTP/1.1\nHost: a\nContent-Length: 3\n\n", OK, 0, true, 3},
    {"POST / HTTP/1.1\r\nHost: a\nContent-Length: 3\r\n\n", OK, 0, true, 3},
    {"\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", OK, 0, true, 3},
    {P11 + "X-A: a\tb\r\n\r\n", OK, 0, false, 0},
    {P11 + "X-A: \x80\xff\r\n\r\n", OK, 0, false, 0},                       /* obs-text */
    {P11 + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", OK, 1, false, 0}, /* body not read */
};

TEST(HeaderSmuggling, RequestFramingIsStrict)
{
    for (const RequestFramingCase &c : request_framing_cases) {
        SCOPED_TRACE(c.raw);
        int rc = 99;
        HEADER *hdr = parse_request(c.raw, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc != OK) {
            EXPECT_EQ(hdr, nullptr);
            continue;
        }
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->chunked, c.chunked);
        EXPECT_EQ((hdr->flags & HEADER_FL_LENGTH) != 0, c.has_length);
        if (c.has_length) {
            EXPECT_EQ(hdr->content_length, c.length);
        }
        bool want_body = c.chunked || (c.has_length && c.length > 0);
        EXPECT_EQ((hdr->flags & HEADER_FL_BODY_PENDING) != 0, want_body);
        expect_no_passed_framing(hdr);

        /* What goes upstream carries exactly the framing we read, once. */
        std::string out = build(hdr, HEADER_KIND_ORIGIN);
        EXPECT_EQ(count_of(out, "Transfer-Encoding"), c.chunked ? 1u : 0u) << out;
        EXPECT_EQ(count_of(out, "Content-Length"), c.has_length ? 1u : 0u) << out;
        if (c.has_length) {
            EXPECT_NE(out.find("Content-Length: " + std::to_string(c.length) + "\r\n"),
                      std::string::npos);
        }

        /* And the next hop, parsing it like us, sees the same framing. */
        HEADER *again = parse_request(out);
        ASSERT_NE(again, nullptr) << out;
        EXPECT_EQ(again->chunked, hdr->chunked);
        EXPECT_EQ(again->flags & HEADER_FL_LENGTH, hdr->flags & HEADER_FL_LENGTH);
        EXPECT_EQ(again->content_length, hdr->content_length);
        http_header_free(again);
        http_header_free(hdr);
    }
}

/* A message framed both ways is framed by its coding and marked, so that
 * nothing after it on its connection is trusted. */
TEST(HeaderSmuggling, TwoFramingsAreMarked)
{
    struct TwoCase {
        std::string raw;
        bool is_request;
        bool want_two;
    } cases[] = {
        {P11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
        {P11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", true, true},
        {P11 + "Transfer-Encoding: chunked\r\n\r\n", true, false},
        {P11 + "Content-Length: 5\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", false,
         true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, false},
    };
    for (const TwoCase &c : cases) {
        SCOPED_TRACE(c.raw);
        HEADER *hdr = c.is_request ? parse_request(c.raw) : parse_response(c.raw);
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ((hdr->flags & HEADER_FL_TWO_FRAMINGS) != 0, c.want_two);
        http_header_free(hdr);
    }
}

/*------------------------------------------------ response framing ---*/
struct ResponseFramingCase {
    std::string raw;
    int rc;
    int chunked;
    bool has_length;
    int64_t length;
    bool until_close;
};

static const std::string R11 = "HTTP/1.1 200 OK\r\n";
static const std::string R10 = "HTTP/1.0 200 OK\r\n";

static const ResponseFramingCase response_framing_cases[] = {
    {R11 + "\r\n", OK, 0, false, 0, false}, /* the exchange reads to close */
    {R11 + "Content-Length: 10\r\n\r\n", OK, 0, true, 10, false},
    {R11 + "Content-Length: 10, 10\r\n\r\n", OK, 0, true, 10, false},
    {R11 + "Content-Length: 10\r\nContent-Length: 11\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "Content-Length: ten\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "Content-Length: 99999999999999999999\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "Transfer-Encoding: chunked\r\n\r\n", OK, 1, false, 0, false},
    {R11 + "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", OK, 1, false, 0, false},
    {R11 + "Transfer-Encoding: gzip, chunked\r\n\r\n", OK, 0, false, -1, true},
    {R11 + "Transfer-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", OK, 0, false, -1, true},
    {R11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", OK, 0, false, -1,
     true},
    {R10 + "Transfer-Encoding: chunked\r\n\r\n", OK, 0, false, -1, true}, /* HTTP/1.0 */
    {R11 + "Transfer-Encoding : chunked\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "Transfer_Encoding: chunked\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "X-A: 1\r\n folded\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "X-A: 1\rX-B: 2\r\n\r\n", BAD, 0, false, 0, false},
    {R11 + "X-A: 1\0\r\n\r\n"s, BAD, 0, false, 0, false},
    {R11 + "Content-Length: 10\r\n", BAD, 0, false, 0, false},     /* no blank line */
    {"ICY 200 OK\r\nicy-name: x\r\n\r\n", OK, 0, false, -1, true}, /* HTTP/0.9 */
};

TEST(HeaderSmuggling, ResponseFramingIsStrict)
{
    for (const ResponseFramingCase &c : response_framing_cases) {
        SCOPED_TRACE(c.raw);
        int rc = 99;
        HEADER *hdr = parse_response(c.raw, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc != OK) {
            EXPECT_EQ(hdr, nullptr);
            continue;
        }
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->chunked, c.chunked);
        EXPECT_EQ((hdr->flags & HEADER_FL_LENGTH) != 0, c.has_length);
        EXPECT_EQ((hdr->flags & HEADER_FL_UNTIL_CLOSE) != 0, c.until_close);
        if (c.has_length || c.until_close) {
            EXPECT_EQ(hdr->content_length, c.length);
        }
        expect_no_passed_framing(hdr);

        HEADER_WRITE ctx = {};
        ctx.client_keep_alive = 1;
        std::string out = build(hdr, HEADER_KIND_CLIENT, &ctx);
        EXPECT_EQ(count_of(out, "Transfer-Encoding"), c.chunked ? 1u : 0u) << out;
        EXPECT_EQ(count_of(out, "Content-Length"), c.has_length ? 1u : 0u) << out;
        /* A body that ends with the close cannot be followed by another. */
        EXPECT_NE(out.find(c.until_close ? "Proxy-Connection: close\r\n"
                                         : "Proxy-Connection: keep-alive\r\n"),
                  std::string::npos)
            << out;
        http_header_free(hdr);
    }
}

/*--------------------------------------------------- request lines ---*/
struct RequestLineCase {
    const char *raw;
    int type;
    int version;
    const char *scheme;
    const char *host;
    int port;
    const char *file;
    const char *url;
    const char *username;
    const char *password;
    unsigned flags; /* of HEADER_FL_NO_PORT | HEADER_FL_CREDENTIALS */
};

static const RequestLineCase request_line_cases[] = {
    /* path only: the host comes from the Host line later */
    {"GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", HEADER_TYPE_TRANSPARENT, HEADER_VERSION_11,
     "http", nullptr, 80, "/", nullptr, nullptr, nullptr, 0},
    {"GET /a#frag HTTP/1.1\r\n\r\n", HEADER_TYPE_TRANSPARENT, HEADER_VERSION_11, "http", nullptr,
     80, "/a", nullptr, nullptr, nullptr, 0},
    {"GET http://user:pass@EXAMPLE.com/a#frag HTTP/1.0\r\n\r\n", HEADER_TYPE_PROXY,
     HEADER_VERSION_10, "http", "example.com", 80, "/a", "http://example.com:80/a", "user", "pass",
     HEADER_FL_NO_PORT | HEADER_FL_CREDENTIALS},
    {"GET http://u%40x:p+w@h/ HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h",
     80, "/", "http://h:80/", "u@x", "p w", HEADER_FL_NO_PORT | HEADER_FL_CREDENTIALS},
    {"GET http://user@h/ HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 80,
     "/", "http://h:80/", nullptr, nullptr, HEADER_FL_NO_PORT}, /* a lone name is dropped */
    {"GET HTTP://h:8080 HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 8080,
     "/", "http://h:8080/", nullptr, nullptr, 0},
    {"GET http://h?q=1 HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 80,
     "/?q=1", "http://h:80/?q=1", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET http://h#x HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 80, "/",
     "http://h:80/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET http://h:/x HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 80,
     "/x", "http://h:80/x", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET ftp://h/pub/ HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "ftp", "h", 21,
     "/pub/", "ftp://h:21/pub/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET http://a%41.com/ HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http",
     "aa.com", 80, "/", "http://aa.com:80/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http",
     "[::1]", 8080, "/", "http://[::1]:8080/", nullptr, nullptr, 0},
    {"get http://h/ http/1.1\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 80, "/",
     "http://h:80/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET http://h/ HTTP/2.0\r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_10, "http", "h", 80, "/",
     "http://h:80/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET  http://h/\tHTTP/1.1 \r\n\r\n", HEADER_TYPE_PROXY, HEADER_VERSION_11, "http", "h", 80,
     "/", "http://h:80/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"GET /\r\n\r\n", HEADER_TYPE_TRANSPARENT, HEADER_VERSION_10, "http", nullptr, 80, "/", nullptr,
     nullptr, nullptr, 0},
    {"CONNECT example.com HTTP/1.1\r\n\r\n", HEADER_TYPE_CONNECT, HEADER_VERSION_11, "connect",
     "example.com", 443, "/", "connect://example.com:443/", nullptr, nullptr, HEADER_FL_NO_PORT},
    {"connect Example.com:8443 HTTP/1.1\r\n\r\n", HEADER_TYPE_CONNECT, HEADER_VERSION_11, "connect",
     "example.com", 8443, "/", "connect://example.com:8443/", nullptr, nullptr, 0},
};

TEST(HeaderRequestLine, TargetsAreTakenApart)
{
    for (const RequestLineCase &c : request_line_cases) {
        SCOPED_TRACE(c.raw);
        HEADER *hdr = parse_request(c.raw);
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->type, c.type);
        EXPECT_EQ(hdr->version, c.version);
        EXPECT_STREQ(hdr->scheme, c.scheme);
        EXPECT_STREQ(hdr->host, c.host);
        EXPECT_EQ(hdr->port, c.port);
        EXPECT_STREQ(hdr->file, c.file);
        EXPECT_STREQ(hdr->url, c.url);
        EXPECT_STREQ(hdr->username, c.username);
        EXPECT_STREQ(hdr->password, c.password);
        EXPECT_EQ(hdr->flags & (HEADER_FL_NO_PORT | HEADER_FL_CREDENTIALS), c.flags);
        EXPECT_STREQ(hdr->raw, c.raw);
        http_header_free(hdr);
    }
}

TEST(HeaderRequestLine, PathOnlyRequestKeepsTheHostLine)
{
    HEADER *hdr = parse_request("GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    EXPECT_STREQ(hdr->host_header, "example.com:8080");
    EXPECT_STREQ(hdr->method, "GET");
    http_header_free(hdr);
}

struct BadRequestCase {
    std::string raw;
    int rc;
};

static const BadRequestCase bad_request_cases[] = {
    {"GET http://h:0/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://h:65536/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://h:8x/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://h:80:80/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http:/h/ HTTP/1.1\r\n\r\n", BAD},
    {"GET h/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http:///x HTTP/1.1\r\n\r\n", BAD}, /* no host */
    {"GET http://:80/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://a@b@h/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://%20h/ HTTP/1.1\r\n\r\n", BAD},  /* decoded blank */
    {"GET http://h%2fx/ HTTP/1.1\r\n\r\n", BAD}, /* decoded "/" */
    {"GET http://h+x/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://[::1/ HTTP/1.1\r\n\r\n", BAD},
    {"GET 1http://h/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://user:p%0aw@h/ HTTP/1.1\r\n\r\n", BAD}, /* line break in a password */
    {"GET http://" + std::string(129, 'u') + ":p@h/ HTTP/1.1\r\n\r\n", BAD},
    {"GET http://" +
         [] { /* 128 bytes decoded */
              std::string user;
              for (int i = 0; i < 128; i++)
                  user += "%41";
              return user;
         }() +
         ":p@h/ HTTP/1.1\r\n\r\n",
     OK},
    {"GET http://" +
         [] {
             std::string user;
             for (int i = 0; i < 129; i++)
                 user += "%41";
             return user;
         }() +
         ":p@h/ HTTP/1.1\r\n\r\n",
     BAD},
    {"GET http://" + std::string(256, 'h') + "/ HTTP/1.1\r\n\r\n", BAD},
    {"G@T / HTTP/1.1\r\n\r\n", BAD},
    {std::string(24, 'M') + " / HTTP/1.1\r\n\r\n", BAD},
    {"GET / HTTP/1.1 extra\r\n\r\n", BAD},
    {"GET / FOO\r\n\r\n", BAD},
    {"GET / HTTP/1.11\r\n\r\n", BAD},
    {"GET / HTTP/a.b\r\n\r\n", BAD},
    {"GET /a\x01"
     "b HTTP/1.1\r\n\r\n",
     BAD},
    {"GET /a\x7f HTTP/1.1\r\n\r\n", BAD},
    {"GET\r\n\r\n", BAD},
    {" GET / HTTP/1.1\r\n\r\n", BAD},
    {"\r\n\r\n", BAD},
    {"", BAD},
    {"GET /" + std::string(2046, 'a') + " HTTP/1.1\r\n\r\n", OK}, /* 2047 bytes: fits */
    {"GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n", URI_LONG},
    {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", URI_LONG},
    {"GET / HTTP/1.1\r\nX-A: " + std::string(16379, 'v') + "\r\n\r\n", OK}, /* line of 16384 */
    {"GET / HTTP/1.1\r\nX-A: " + std::string(16380, 'v') + "\r\n\r\n", LARGE},
    {"GET / HTTP/1.1\r\n" +
         [] {
             std::string lines;
             for (int i = 0; i < 11000; i++)
                 lines += "X-A: 1\r\n";
             return lines;
         }() +
         "\r\n",
     LARGE},
};

TEST(HeaderRequestLine, BadRequestsAreRefusedWithTheRightResult)
{
    for (const BadRequestCase &c : bad_request_cases) {
        SCOPED_TRACE(c.raw.substr(0, 80));
        int rc = 99;
        HEADER *hdr = parse_request(c.raw, &rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(hdr == nullptr, c.rc != OK);
        http_header_free(hdr);
    }
}

TEST(HeaderRequestLine, ResultPointerMayBeNull)
{
    std::string raw = "GET / HTTP/1.1\r\n\r\n";
    HEADER *hdr = http_header_parse_request(raw.data(), raw.size(), nullptr);
    EXPECT_NE(hdr, nullptr);
    http_header_free(hdr);
    EXPECT_EQ(http_header_parse_request(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(http_header_parse_response("x", 1, nullptr), nullptr);
}

TEST(HeaderRequestLine, BytesAfterTheBlockAreNotPartOfIt)
{
    std::string raw = "\r\nPOST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody\0\r"s;
    HEADER *hdr = parse_request(raw);
    ASSERT_NE(hdr, nullptr);
    EXPECT_STREQ(hdr->raw, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    http_header_free(hdr);
}

/*-------------------------------------------------- status lines ---*/
struct StatusLineCase {
    std::string raw;
    int rc;
    int version;
    int code;
};

static const StatusLineCase status_line_cases[] = {
    {"HTTP/1.1 200 OK\r\n\r\n", OK, HEADER_VERSION_11, 200},
    {"http/1.1 204 No Content\r\n\r\n", OK, HEADER_VERSION_11, 204},
    {"HTTP/1.0 404 Not Found\r\n\r\n", OK, HEADER_VERSION_10, 404},
    {"HTTP/1.1 200\r\n\r\n", OK, HEADER_VERSION_11, 200}, /* no reason */
    {"HTTP/1.1  302 Found\r\n\r\n", OK, HEADER_VERSION_11, 302},
    {"ICAP/1.0 200 OK\r\n\r\n", OK, HEADER_VERSION_10, 200},
    {"RTSP/1.0 200 OK\r\n\r\n", OK, HEADER_VERSION_10, 200},
    {"ICY 200 OK\r\n\r\n", OK, HEADER_VERSION_09, 200}, /* no "/" in the first word */
    {"<html>\r\n", OK, HEADER_VERSION_09, 200},
    {"HTTP/1.1 abc\r\n\r\n", BAD, 0, 0},
    {"HTTP/1.1 2000 OK\r\n\r\n", BAD, 0, 0},
    {"HTTP/1.1 099 Low\r\n\r\n", BAD, 0, 0},
    {"HTTP/1.1 20 OK\r\n\r\n", BAD, 0, 0},
    {"HTTP/1.1200 OK\r\n\r\n", BAD, 0, 0},
    {"HTTP/x.y 200 OK\r\n\r\n", BAD, 0, 0},
    {"HTTP/1.1 200 O\x01K\r\n\r\n", BAD, 0, 0},
    {"HTTP/1.1 200 " + std::string(250, 'r') + "\r\n\r\n", BAD, 0, 0}, /* over 255 bytes */
    {"HTTP/1.1 200 OK", BAD, 0, 0},                                    /* no line feed */
};

TEST(HeaderResponse, StatusLinesAreRead)
{
    for (const StatusLineCase &c : status_line_cases) {
        SCOPED_TRACE(c.raw.substr(0, 60));
        int rc = 99;
        HEADER *hdr = parse_response(c.raw, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc != OK) {
            EXPECT_EQ(hdr, nullptr);
            continue;
        }
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->type, HEADER_TYPE_RESPONSE);
        EXPECT_EQ(hdr->version, c.version);
        EXPECT_EQ(hdr->code, c.code);
        http_header_free(hdr);
    }
}

TEST(HeaderResponse, Http09HasNoLinesAndAStandInRaw)
{
    HEADER *hdr = parse_response("ICY 200 OK\r\nicy-name: radio\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    EXPECT_TRUE(hdr->headers.empty());
    EXPECT_STREQ(hdr->raw, "HTTP/1.1 200 OK\r\n\r\n");
    http_header_free(hdr);
}

TEST(HeaderResponse, ChallengesMarkCredentials)
{
    for (int code : {401, 407, 200}) {
        SCOPED_TRACE(code);
        HEADER *hdr = parse_response("HTTP/1.1 " + std::to_string(code) + " X\r\n\r\n");
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ((hdr->flags & HEADER_FL_CREDENTIALS) != 0, code != 200);
        http_header_free(hdr);
    }
}

/*----------------------------------------------- recognised lines ---*/
struct LineCase {
    const char *line;     /* one header line, without its line end */
    char *HEADER::*field; /* the field it fills, or NULL */
    const char *want;     /* the field's value */
    int pass;             /* pass of the line in <headers>; -1: not listed */
};

static const LineCase line_cases[] = {
    {"Referer: http://r/", &HEADER::referer, "http://r/", 0},
    {"user-agent: UA/1", &HEADER::user_agent, "UA/1", 0},
    {"Location: /there", &HEADER::location, "/there", 0},
    {"Content-Type: text/html; charset=utf-8", &HEADER::content_type, "text/html; charset=utf-8",
     0},
    {"Content-Type: text/html ; charset=utf-8", &HEADER::mime_type, "text/html", 0},
    {"Content-Type: image/png", &HEADER::mime_type, "image/png", 0},
    {"Content-Encoding: gzip", &HEADER::content_encoding, "gzip", 0},
    {"Accept-Encoding: gzip, deflate", &HEADER::accept_encoding, "gzip, deflate", 0},
    {"WWW-Authenticate: Basic realm=\"r\"", &HEADER::www_authenticate, "Basic realm=\"r\"", 0},
    {"Authorization: Basic eDp5", &HEADER::authorization, "Basic eDp5", 0},
    {"Range: bytes=0-1", &HEADER::range, "bytes=0-1", 0},
    {"Proxy-Authenticate: Basic", &HEADER::proxy_authenticate, "Basic", 0},
    {"Proxy-Authorization: Basic eDp5", &HEADER::proxy_authorization, "Basic eDp5", 0},
    {"Host: example.com", &HEADER::host_header, "example.com", 0},
    {"Cache-Control: no-cache", &HEADER::cache_control, "no-cache", 0},
    {"Expires: 0", &HEADER::expires, "0", 0},
    {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", &HEADER::if_modified_since,
     "Sun, 06 Nov 1994 08:49:37 GMT", 0},
    {"Last-Modified: yesterday", &HEADER::last_modified, "yesterday", 0},
    {"X-Cache: HIT", &HEADER::x_cache, "HIT", 0},
    {"X-Forwarded-For: 10.0.0.1", &HEADER::x_forwarded_for, "10.0.0.1", 0},
    {"Via: 1.1 other", &HEADER::via, "1.1 other", 0},
    {"Encapsulated: req-hdr=0, null-body=75", &HEADER::encapsulated, "req-hdr=0, null-body=75", 0},
    {"Age: 5", &HEADER::age, "5", 0}, /* a hit writes its own in its place */
    {"Warning: 110 x", &HEADER::warning, nullptr, 1},
    {"TE: trailers", nullptr, nullptr, 0},
    {"Trailers: x", nullptr, nullptr, 0},
    {"Trailer: x", nullptr, nullptr, 0},
    {"Upgrade: websocket", nullptr, nullptr, 0},
    {"Keep-Alive: 300", nullptr, nullptr, 0},
    {"X-Other:   spaced  ", nullptr, nullptr, 1},
    {"X-Empty:", nullptr, nullptr, -1}, /* nothing after the colon: ignored */
    {"X-Blank: ", nullptr, nullptr, 1}, /* one blank: kept, empty */
    {"Referer:", &HEADER::referer, nullptr, -1},
};

TEST(HeaderLines, RecognisedLinesFillTheirFields)
{
    for (const LineCase &c : line_cases) {
        SCOPED_TRACE(c.line);
        HEADER *hdr = parse_request(std::string("GET / HTTP/1.1\r\n") + c.line + "\r\n\r\n");
        ASSERT_NE(hdr, nullptr);
        if (c.field != nullptr) {
            EXPECT_STREQ(hdr->*c.field, c.want);
        }
        if (c.pass < 0) {
            EXPECT_TRUE(hdr->headers.empty());
        } else {
            ASSERT_EQ(hdr->headers.size(), 1u);
            EXPECT_EQ(hdr->headers.front().pass, c.pass);
            std::string line = c.line;
            EXPECT_EQ(hdr->headers.front().name, line.substr(0, line.find(':')));
        }
        http_header_free(hdr);
    }
}

TEST(HeaderLines, ValuesLoseSurroundingBlanks)
{
    HEADER *hdr = parse_request("GET / HTTP/1.1\r\nX-Other: \t spaced out \t\r\nX-Blank: \r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    EXPECT_STREQ(header_value(hdr, "x-other"), "spaced out");
    EXPECT_STREQ(header_value(hdr, "X-Blank"), "");
    EXPECT_EQ(header_value(hdr, "X-Missing"), nullptr);
    http_header_free(hdr);
}

TEST(HeaderLines, SeveralChallengesAreJoined)
{
    HEADER *hdr = parse_response(R11 + "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n"
                                       "X-Cache: first\r\nX-Cache: second\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    EXPECT_STREQ(hdr->www_authenticate, "Negotiate\r\nWWW-Authenticate: NTLM");
    EXPECT_NE(hdr->flags & HEADER_FL_CREDENTIALS, 0u);
    EXPECT_STREQ(hdr->x_cache, "first");
    ASSERT_EQ(hdr->headers.size(), 4u);
    EXPECT_EQ(hdr->headers.back().pass, 1); /* the second X-Cache passes */
    http_header_free(hdr);
}

TEST(HeaderLines, LastLineWins)
{
    HEADER *hdr = parse_request("GET / HTTP/1.1\r\nReferer: a\r\nReferer: b\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    EXPECT_STREQ(hdr->referer, "b");
    EXPECT_EQ(hdr->headers.size(), 2u);
    http_header_free(hdr);
}

struct ConnectionCase {
    const char *lines;
    int keep_alive;
    int proxy_keep_alive;
};

static const ConnectionCase connection_cases[] = {
    {"", -1, -1},
    {"Connection: keep-alive\r\n", 1, -1},
    {"Connection: Keep-Alive, Upgrade\r\n", 1, -1},
    {"Connection: close\r\n", 0, -1},
    {"Connection: Upgrade, close\r\n", 0, -1},
    {"Connection: keep-alive, close\r\n", 0, -1},
    {"Connection: upgrade\r\n", -1, -1},
    {"Connection: keep-alivex\r\n", -1, -1},
    {"Connection: close\r\nConnection: keep-alive\r\n", 1, -1},
    {"Keep-Alive: 300\r\n", 1, -1},
    {"Proxy-Connection: keep-alive\r\n", -1, 1},
    {"Proxy-Connection: close\r\nConnection: keep-alive\r\n", 1, 0},
};

TEST(HeaderLines, ConnectionLinesSetKeepAlive)
{
    for (const ConnectionCase &c : connection_cases) {
        SCOPED_TRACE(c.lines);
        HEADER *hdr = parse_request(std::string("GET / HTTP/1.1\r\n") + c.lines + "\r\n");
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(hdr->keep_alive, c.keep_alive);
        EXPECT_EQ(hdr->proxy_keep_alive, c.proxy_keep_alive);
        for (const HTTP_HEADER &line : hdr->headers)
            EXPECT_EQ(line.pass, 0) << line.name;
        http_header_free(hdr);
    }
}

TEST(HeaderLines, LinesNamedByConnectionDoNotPass)
{
    HEADER *hdr = parse_request("GET / HTTP/1.1\r\nX-Hop: 1\r\nConnection: close, x-hop\r\n"
                                "X-Other: 2\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    std::string out = build(hdr, HEADER_KIND_ORIGIN);
    EXPECT_EQ(out.find("X-Hop"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Other: 2\r\n"), std::string::npos) << out;
    http_header_free(hdr);
}

/*---------------------------------------------------------- writer ---*/
static const std::string writer_request = "GET http://user:pw@Example.com:8080/p?q HTTP/1.0\r\n"
                                          "User-Agent: ua\r\n"
                                          "X-A: 1\r\n"
                                          "Proxy-Authorization: Basic client\r\n"
                                          "Cookie: c=1\r\n"
                                          "Content-Length: 3\r\n"
                                          "Connection: keep-alive\r\n"
                                          "Keep-Alive: 300\r\n"
                                          "TE: trailers\r\n"
                                          "Cache-Control: no-cache\r\n"
                                          "Referer: http://r/\r\n"
                                          "\r\n";

struct WriterCase {
    const char *name;
    int kind;
    HEADER_WRITE ctx;
    std::string want;
};

static const WriterCase writer_request_cases[] = {
    {"origin, keep-alive",
     HEADER_KIND_ORIGIN,
     {0, 1, 0, "Basic up", nullptr, nullptr, nullptr},
     "GET /p?q HTTP/1.1\r\n"
     "X-A: 1\r\n"
     "Cookie: c=1\r\n"
     "Content-Length: 3\r\n"
     "Referer: http://r/\r\n"
     "User-Agent: ua\r\n"
     "Host: example.com:8080\r\n"
     "Connection: keep-alive\r\n"
     "\r\n"},
    {"upstream with its own credentials",
     HEADER_KIND_UPSTREAM,
     {0, 0, 0, "Basic up", nullptr, nullptr, nullptr},
     "GET http://user:pw@example.com:8080/p?q HTTP/1.1\r\n"
     "X-A: 1\r\n"
     "Cookie: c=1\r\n"
     "Content-Length: 3\r\n"
     "Proxy-Connection: keep-alive\r\n"
     "Proxy-Authorization: Basic up\r\n"
     "Cache-Control: no-cache\r\n"
     "Referer: http://r/\r\n"
     "User-Agent: ua\r\n"
     "Host: example.com:8080\r\n"
     "Connection: close\r\n"
     "\r\n"},
    {"upstream passing the client's credentials",
     HEADER_KIND_UPSTREAM,
     {0, 0, 0, nullptr, nullptr, nullptr, nullptr},
     "GET http://user:pw@example.com:8080/p?q HTTP/1.1\r\n"
     "X-A: 1\r\n"
     "Cookie: c=1\r\n"
     "Content-Length: 3\r\n"
     "Proxy-Connection: keep-alive\r\n"
     "Proxy-Authorization: Basic client\r\n"
     "Cache-Control: no-cache\r\n"
     "Referer: http://r/\r\n"
     "User-Agent: ua\r\n"
     "Host: example.com:8080\r\n"
     "Connection: close\r\n"
     "\r\n"},
    {"other kind: first line, lines, entity lines",
     3,
     {},
     "GET http://user:pw@example.com:8080/p?q HTTP/1.1\r\n"
     "X-A: 1\r\n"
     "Cookie: c=1\r\n"
     "Content-Length: 3\r\n"
     "\r\n"},
};

TEST(HeaderWriter, RequestsAreWrittenInTheProxysOrder)
{
    HEADER *hdr = parse_request(writer_request);
    ASSERT_NE(hdr, nullptr);
    for (const WriterCase &c : writer_request_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(hdr, c.kind, &c.ctx), c.want);
    }
    http_header_free(hdr);
}

TEST(HeaderWriter, ResponseToClientIsWrittenInTheProxysOrder)
{
    HEADER *hdr = parse_response("HTTP/1.0 200 Whatever\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Content-Length: 10\r\n"
                                 "Set-Cookie: a=b\r\n"
                                 "Server: s\r\n"
                                 "Cache-Control: private\r\n"
                                 "Expires: 0\r\n"
                                 "Last-Modified: x\r\n"
                                 "Location: /l\r\n"
                                 "Content-Encoding: gzip\r\n"
                                 "WWW-Authenticate: Basic a\r\n"
                                 "WWW-Authenticate: NTLM\r\n"
                                 "Proxy-Authenticate: Basic b\r\n"
                                 "Connection: close\r\n"
                                 "\r\n");
    ASSERT_NE(hdr, nullptr);
    header_xcache_append(hdr, false);
    header_text_set(&hdr->age, "5");
    header_text_set(&hdr->warning, "110 stale cache");
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = 1;
    EXPECT_EQ(build(hdr, HEADER_KIND_CLIENT, &ctx),
              "HTTP/1.1 200 OK\r\n"
              "Set-Cookie: a=b\r\n"
              "Server: s\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 10\r\n"
              "Cache-Control: private\r\n"
              "Expires: 0\r\n"
              "Last-Modified: x\r\n"
              "Location: /l\r\n"
              "WWW-Authenticate: Basic a\r\n"
              "WWW-Authenticate: NTLM\r\n"
              "Proxy-Authenticate: Basic b\r\n"
              "Content-Encoding: gzip\r\n"
              "Proxy-Connection: keep-alive\r\n"
              "X-Cache: MISS from Pelmora "s +
                  PELMORA_VERSION +
                  "\r\n"
                  "Age: 5\r\n"
                  "Warning: 110 stale cache\r\n"
                  "Proxy-support: Session-Based-Authentication\r\n"
                  "\r\n");
    EXPECT_EQ(build(hdr, HEADER_KIND_CLIENT_5, &ctx), build(hdr, HEADER_KIND_CLIENT, &ctx));
    http_header_free(hdr);
}

struct ClientConnectionCase {
    int is_client_transparent;
    int client_keep_alive;
    const char *want;
};

static const ClientConnectionCase client_connection_cases[] = {
    {1, 1, "\r\nConnection: keep-alive\r\n"},
    {1, 0, "\r\nConnection: close\r\n"},
    {0, 1, "\r\nProxy-Connection: keep-alive\r\n"},
    {0, -1, "\r\nProxy-Connection: close\r\n"},
};

TEST(HeaderWriter, ClientConnectionLineFollowsTheConnectionOnly)
{
    /* The response said "close" and the client's request never matters. */
    HEADER *hdr = parse_response(R11 + "Connection: close\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    for (const ClientConnectionCase &c : client_connection_cases) {
        SCOPED_TRACE(c.want);
        HEADER_WRITE ctx = {};
        ctx.is_client_transparent = c.is_client_transparent;
        ctx.client_keep_alive = c.client_keep_alive;
        std::string out = build(hdr, HEADER_KIND_CLIENT, &ctx);
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
        EXPECT_EQ(count_of(out, "onnection:"), 1u) << out;
    }
    http_header_free(hdr);
}

struct FirstLineCase {
    const char *raw;
    int kind;
    const char *want;
};

static const FirstLineCase first_line_cases[] = {
    {"CONNECT example.com HTTP/1.1\r\n\r\n", HEADER_KIND_UPSTREAM,
     "CONNECT example.com:443 HTTP/1.1\r\n"},
    {"CONNECT example.com HTTP/1.1\r\n\r\n", HEADER_KIND_ORIGIN,
     "CONNECT example.com:443 HTTP/1.1\r\n"},
    {"CONNEcT example.com\r\n\r\n", HEADER_KIND_UPSTREAM, /* found by fuzzing */
     "CONNECT example.com:443 HTTP/1.1\r\n"},
    {"POST http://h/x HTTP/1.0\r\n\r\n", HEADER_KIND_UPSTREAM, "POST http://h:80/x HTTP/1.1\r\n"},
    {"HEAD /y HTTP/1.0\r\n\r\n", HEADER_KIND_ORIGIN, "HEAD /y HTTP/1.1\r\n"},
};

TEST(HeaderWriter, FirstLines)
{
    for (const FirstLineCase &c : first_line_cases) {
        SCOPED_TRACE(c.raw);
        HEADER *hdr = parse_request(c.raw);
        ASSERT_NE(hdr, nullptr);
        EXPECT_EQ(build(hdr, c.kind).substr(0, strlen(c.want)), c.want);
        http_header_free(hdr);
    }
}

TEST(HeaderWriter, HostLineNamesThePortUnlessItIsTheDefault)
{
    struct {
        const char *raw;
        const char *want;
    } cases[] = {
        {"GET http://h/ HTTP/1.1\r\n\r\n", "\r\nHost: h\r\n"},
        {"GET http://h:80/ HTTP/1.1\r\n\r\n", "\r\nHost: h\r\n"},
        {"GET http://h:81/ HTTP/1.1\r\n\r\n", "\r\nHost: h:81\r\n"},
        {"GET ftp://h/ HTTP/1.1\r\n\r\n", "\r\nHost: h\r\n"},
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", "\r\nHost: h:443\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        HEADER *hdr = parse_request(c.raw);
        ASSERT_NE(hdr, nullptr);
        std::string out = build(hdr, HEADER_KIND_ORIGIN);
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
        http_header_free(hdr);
    }
}

TEST(HeaderWriter, MissingFieldsFailWithoutWriting)
{
    HEADER *hdr = parse_request("GET /x HTTP/1.1\r\n\r\n"); /* path only: no url yet */
    ASSERT_NE(hdr, nullptr);
    Filebuf fb;
    EXPECT_EQ(header_build(&fb, hdr, nullptr, HEADER_KIND_UPSTREAM), -1);
    EXPECT_EQ(fb.size, 0u);
    /* Once the pipeline knows the host, the URL can be completed. */
    header_text_set(&hdr->host, "h");
    EXPECT_EQ(header_complete(hdr), 0);
    EXPECT_EQ(build(hdr, HEADER_KIND_UPSTREAM).substr(0, 28), "GET http://h:80/x HTTP/1.1\r\n");
    http_header_free(hdr);

    HEADER *bare = header_new();
    bare->type = HEADER_TYPE_PROXY;
    EXPECT_EQ(header_complete(bare), -1);
    EXPECT_EQ(bare->url, nullptr);
    EXPECT_EQ(build(bare, HEADER_KIND_ORIGIN), "<failed>");
    http_header_free(bare);
}

TEST(HeaderWriter, FramingComesOnlyFromTheRecord)
{
    HEADER *hdr = parse_request("POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    /* A header-filter line or bad value must never reach the wire. */
    hdr->filtered = hdr->headers;
    hdr->filtered.push_back({1, "Transfer-Encoding", "chunked"});
    hdr->filtered.push_back({1, "content-length", "0"});
    hdr->filtered.push_back({1, "Host", "evil"});
    hdr->filtered.push_back({1, "Connection", "close"});
    hdr->filtered.push_back({1, "X-Split", "a\r\nX-Injected: 1"});
    hdr->filtered.push_back({1, "Bad Name", "x"});
    hdr->filtered.push_back({1, "X-Added", "yes"});
    hdr->flags |= HEADER_FL_FILTERED;
    header_text_set(&hdr->referer, "r\r\nX-Injected: 2");
    HEADER_WRITE ctx = {};
    ctx.server_keep_alive = 1;
    EXPECT_EQ(build(hdr, HEADER_KIND_ORIGIN, &ctx), "POST / HTTP/1.1\r\n"
                                                    "X-Added: yes\r\n"
                                                    "Content-Length: 3\r\n"
                                                    "Host: h\r\n"
                                                    "Connection: keep-alive\r\n"
                                                    "\r\n");
    /* chunked wins over a length set at the same time */
    hdr->chunked = 1;
    std::string out = build(hdr, HEADER_KIND_ORIGIN);
    EXPECT_EQ(count_of(out, "Content-Length"), 0u);
    EXPECT_EQ(count_of(out, "Transfer-Encoding: chunked\r\n"), 1u);
    http_header_free(hdr);
}

TEST(HeaderWriter, UserInformationIsEncodedWhole)
{
    HEADER *hdr = parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    header_text_set(&hdr->username, "a/b@c d");
    header_text_set(&hdr->password, "p:w#?");
    std::string out = build(hdr, HEADER_KIND_UPSTREAM);
    EXPECT_EQ(out.substr(0, out.find("\r\n")),
              "GET http://a%2Fb%40c%20d:p%3Aw%23%3F@h:80/ HTTP/1.1");
    /* and it reads back to the same host and credentials */
    HEADER *again = parse_request(out);
    ASSERT_NE(again, nullptr) << out;
    EXPECT_STREQ(again->host, "h");
    EXPECT_STREQ(again->username, "a/b@c d");
    EXPECT_STREQ(again->password, "p:w#?");
    http_header_free(again);
    http_header_free(hdr);
}

TEST(HeaderWriter, UnknownStatusHasAReason)
{
    struct {
        int code;
        const char *want;
    } cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},
        {407, "HTTP/1.1 407 Proxy Authentication Required\r\n"},
        {502, "HTTP/1.1 502 Service Temporarily Unavailable\r\n"},
        {299, "HTTP/1.1 299 Unknown\r\n"},
    };
    for (const auto &c : cases) {
        HEADER *hdr = header_new();
        hdr->type = HEADER_TYPE_RESPONSE;
        hdr->code = c.code;
        EXPECT_EQ(build(hdr, HEADER_KIND_CLIENT).substr(0, strlen(c.want)), c.want);
        http_header_free(hdr);
    }
}

/* A cookie hook that drops "drop", rewrites "rewrite" and keeps the rest. */
static int
test_cookie_filter(void *arg, const HEADER *, const HTTP_HEADER &line, std::string *value)
{
    ++*static_cast<int *>(arg);
    if (line.value == "drop")
        return HEADER_COOKIE_DROP;
    if (line.value == "rewrite") {
        *value = "rewritten";
        return HEADER_COOKIE_REPLACE;
    }
    *value = "ignored"; /* only REPLACE takes the value */
    return HEADER_COOKIE_KEEP;
}

TEST(HeaderWriter, CookieLinesGoThroughTheHook)
{
    HEADER *hdr = parse_response(R11 + "Set-Cookie: drop\r\nSet-Cookie: rewrite\r\n"
                                       "set-cookie2: keep\r\nX-Cookie: untouched\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    int calls = 0;
    HEADER_WRITE ctx = {};
    ctx.cookie_filter = test_cookie_filter;
    ctx.cookie_arg = &calls;
    ctx.peer = "h";
    std::string out = build(hdr, 3, &ctx);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n"
                   "Set-Cookie: rewritten\r\n"
                   "set-cookie2: keep\r\n"
                   "X-Cookie: untouched\r\n"
                   "\r\n");
    EXPECT_EQ(calls, 3);
    http_header_free(hdr);
}

/*----------------------------------------------------- block finder ---*/
struct BlockCase {
    std::string buf;
    int server_side;
    int rc;
    size_t start;
    size_t end;
};

static const BlockCase block_cases[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 0, HEADER_BLOCK_COMPLETE, 0, 27},
    {"\r\n\nGET / HTTP/1.1\r\n\r\n", 0, HEADER_BLOCK_COMPLETE, 3, 21},
    {"GET / HTTP/1.1\n\nX", 0, HEADER_BLOCK_COMPLETE, 0, 16},
    {"GET / HTTP/1.1\r\n\n", 0, HEADER_BLOCK_COMPLETE, 0, 17},
    {"GET / HTTP/1.1\r\nHost: a\r\n", 0, HEADER_BLOCK_PARTIAL, 0, 0},
    {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0, HEADER_BLOCK_PARTIAL, 0, 0},
    {"\r\n\r\n", 0, HEADER_BLOCK_PARTIAL, 0, 0},
    {"", 0, HEADER_BLOCK_PARTIAL, 0, 0},
    {"GET / HTTP/1.1\rX", 0, BAD, 0, 0},
    {"GET /\0"s, 0, BAD, 0, 0},
    {"GET /" + std::string(HEADER_REQUEST_LINE_MAX, 'a'), 0, URI_LONG, 0, 0},
    {"GET / HTTP/1.1\r\nX: " + std::string(HEADER_LINE_MAX, 'a'), 0, LARGE, 0, 0},
    {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody", 1, HEADER_BLOCK_COMPLETE, 0, 30},
    {"ICY 200 OK\r\nicy: x\r\n\r\n", 1, HEADER_BLOCK_COMPLETE, 0, 12}, /* HTTP/0.9 */
    {"HTTP/1.1 abc\r\n", 1, BAD, 0, 0},
    {"HTTP/1.1 200 " + std::string(HEADER_STATUS_LINE_MAX, 'r'), 1, BAD, 0, 0},
    {"HTTP/1.1 200 " + std::string(HEADER_STATUS_LINE_MAX - 13, 'r') + "\r\n\r\n", 1,
     HEADER_BLOCK_COMPLETE, 0, HEADER_STATUS_LINE_MAX + 4},
    {"HTTP/1.1 200 " + std::string(HEADER_STATUS_LINE_MAX - 12, 'r') + "\r\n\r\n", 1, BAD, 0, 0},
    {"HTTP/1.1 200 OK\r\nX: \0\r\n\r\n"s, 1, BAD, 0, 0},
    {"HTTP/1.1 200 OK\r\nX: " + std::string(HEADER_LINE_MAX - 3, 'v') + "\r\n\r\n", 1,
     HEADER_BLOCK_COMPLETE, 0, 17 + HEADER_LINE_MAX + 4},
    {"HTTP/1.1 200 OK\r\nX: " + std::string(HEADER_LINE_MAX - 2, 'v') + "\r\n\r\n", 1, LARGE,
     0, 0},
};

TEST(HeaderBlock, EndOfBlockIsFound)
{
    for (const BlockCase &c : block_cases) {
        SCOPED_TRACE(c.buf.substr(0, 60));
        size_t start = 0, end = 0;
        EXPECT_EQ(header_block_find(c.buf.data(), c.buf.size(), c.server_side, &start, &end), c.rc);
        if (c.rc == HEADER_BLOCK_COMPLETE) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(end, c.end);
        }
    }
}

/* The block finder looks for line ends and faults a line at a time; this
 * is what it must agree with: every byte looked at in order, the first
 * fault by position winning (request side, where no status line is read). */
static int
reference_request_scan(const std::string &text, size_t *start, size_t *end)
{
    const char *buf = text.data();
    size_t len = text.size();
    size_t limit = std::min(len, HEADER_BLOCK_MAX);
    size_t line_start = 0, block_start = 0;
    bool have_first = false;
    for (size_t pos = 0; pos < limit; pos++) {
        char c = buf[pos];
        if (c == '\0')
            return BAD;
        if (c == '\r') {
            if (pos + 1 < len && buf[pos + 1] != '\n')
                return BAD;
            continue;
        }
        if (c != '\n') {
            size_t line_len = pos + 1 - line_start;
            if (have_first && line_len > HEADER_LINE_MAX)
                return LARGE;
            if (!have_first && line_len > HEADER_REQUEST_LINE_MAX)
                return URI_LONG;
            continue;
        }
        size_t content_len = pos - line_start;
        if (content_len > 0 && buf[pos - 1] == '\r')
            content_len--;
        if (content_len == 0) {
            if (have_first) {
                *start = block_start;
                *end = pos + 1;
                return HEADER_BLOCK_COMPLETE;
            }
            block_start = pos + 1;
        } else {
            have_first = true;
        }
        line_start = pos + 1;
    }
    return len >= HEADER_BLOCK_MAX ? LARGE : HEADER_BLOCK_PARTIAL;
}

TEST(HeaderBlock, AgreesWithAByteAtATimeScan)
{
    /* Pieces that meet every rule: line ends of each kind, bare CRs, NULs,
     * and runs that end just short of, at and just past each length limit. */
    std::vector<std::string> pieces = {"GET / HTTP/1.1", "Host: a", "\r\n", "\n", "\r", "\0"s,
                                       "\r\r\n", " ", "x\ry", "\r\n\r\n"};
    for (size_t limit : {HEADER_REQUEST_LINE_MAX, HEADER_LINE_MAX})
        for (size_t n = limit - 2; n <= limit + 1; n++)
            pieces.push_back(std::string(n, 'a'));
    std::mt19937 random(20261214);
    for (int round = 0; round < 4000; round++) {
        std::string text;
        int n_pieces = 1 + static_cast<int>(random() % 7);
        for (int i = 0; i < n_pieces; i++)
            text += pieces[random() % pieces.size()];
        /* the whole text, and a cut inside it, as a reader sees it arrive */
        for (size_t cut : {text.size(), static_cast<size_t>(random() % (text.size() + 1))}) {
            std::string seen = text.substr(0, cut);
            size_t want_start = 0, want_end = 0, start = 0, end = 0;
            int want = reference_request_scan(seen, &want_start, &want_end);
            int rc = header_block_find(seen.data(), seen.size(), 0, &start, &end);
            ASSERT_EQ(rc, want) << "round " << round << ": " << seen.substr(0, 80);
            if (rc == HEADER_BLOCK_COMPLETE) {
                ASSERT_EQ(start, want_start) << "round " << round;
                ASSERT_EQ(end, want_end) << "round " << round;
            }
        }
    }
}

TEST(HeaderBlock, TooManyLinesIsTooLarge)
{
    std::string buf = "GET / HTTP/1.1\r\n";
    while (buf.size() < HEADER_BLOCK_MAX)
        buf += "X-A: 12345\r\n";
    size_t start, end;
    EXPECT_EQ(header_block_find(buf.data(), buf.size(), 0, &start, &end), LARGE);
    /* a flood of blank lines before the first line is bounded the same way */
    std::string blanks(HEADER_BLOCK_MAX, '\n');
    EXPECT_EQ(header_block_find(blanks.data(), blanks.size(), 0, &start, &end), LARGE);
}

TEST(HeaderBlock, PrefixesArePartialUntilTheBlankLine)
{
    const std::string block = "\r\nPOST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
    for (size_t n = 0; n <= block.size(); n++) {
        SCOPED_TRACE(n);
        size_t start = 0, end = 0;
        int rc = header_block_find(block.data(), n, 0, &start, &end);
        if (n < block.size()) {
            EXPECT_EQ(rc, HEADER_BLOCK_PARTIAL);
        } else {
            EXPECT_EQ(rc, HEADER_BLOCK_COMPLETE);
            EXPECT_EQ(start, 2u);
            EXPECT_EQ(end, block.size());
        }
    }
}

/*--------------------------------------------------------- helpers ---*/
TEST(HeaderHelpers, HeaderType)
{
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"HTTP/1.1 200 OK", 1}, {"http/", 1}, {"HTTP", 3}, {"GET / HTTP/1.1", 3}, {"", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(header_type(c.text, strlen(c.text)), c.want);
    }
    EXPECT_EQ(header_type("HTTP/1.1", 4), 3); /* only <len> bytes are read */
}

TEST(HeaderHelpers, HeaderLength)
{
    struct {
        const char *text;
        size_t max;
        size_t want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 100, 27},
        {"A\n\nB", 100, 3},
        {"A\n\r\r\nB", 100, 5}, /* CRs do not break the row */
        {"A\nB\nC", 100, 5},    /* no blank line: up to the end */
        {"A\nB\nC", 3, 3},
        {"", 10, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(header_length(c.text, c.max), c.want);
    }
}

TEST(HeaderHelpers, DetectEndOfHeaders)
{
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 1},
        {"GET / HTTP/1.1\n\n", 1}, /* bare line feeds end a block too */
        {"GET / HTTP/1.1\r\n\n", 1},
        {"GET / HTTP/1.1\r\n", 0},
        {"GET / HTTP/1.1\r\n\r", 0},
        {"\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detect_end_of_headers(c.text, strlen(c.text)), c.want);
    }
}

TEST(HeaderHelpers, NewRecordDefaults)
{
    HEADER *hdr = header_new();
    EXPECT_EQ(hdr->code, -1);
    EXPECT_EQ(hdr->keep_alive, -1);
    EXPECT_EQ(hdr->proxy_keep_alive, -1);
    EXPECT_EQ(hdr->content_length, 0);
    EXPECT_EQ(hdr->flags, 0u);
    EXPECT_EQ(hdr->raw, nullptr);
    EXPECT_TRUE(hdr->headers.empty());
    http_header_free(hdr);
    http_header_free(nullptr);
}

TEST(HeaderHelpers, DupIsDeepAndIndependent)
{
    HEADER *hdr = parse_request("GET http://u:p@h:81/x HTTP/1.1\r\nReferer: r\r\nX-A: 1\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    hdr->filtered.push_back({1, "X-F", "f"});
    HEADER *copy = http_header_dup(hdr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->url, hdr->url);
    std::string before = build(hdr, HEADER_KIND_UPSTREAM);
    http_header_free(hdr);
    EXPECT_EQ(build(copy, HEADER_KIND_UPSTREAM), before);
    EXPECT_STREQ(copy->referer, "r");
    EXPECT_STREQ(copy->username, "u");
    EXPECT_EQ(copy->port, 81);
    EXPECT_EQ(copy->filtered.size(), 1u);
    http_header_free(copy);
    EXPECT_EQ(http_header_dup(nullptr), nullptr);
}

TEST(HeaderHelpers, ContentLengthSetReplacesOtherFraming)
{
    HEADER *hdr = parse_response(R11 + "Transfer-Encoding: gzip\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    ASSERT_NE(hdr->flags & HEADER_FL_UNTIL_CLOSE, 0u);
    header_content_length_set(hdr, 42);
    EXPECT_EQ(hdr->flags & HEADER_FL_UNTIL_CLOSE, 0u);
    EXPECT_NE(hdr->flags & HEADER_FL_LENGTH, 0u);
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = 1;
    std::string out = build(hdr, HEADER_KIND_CLIENT, &ctx);
    EXPECT_NE(out.find("Content-Length: 42\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << out;
    http_header_free(hdr);
}

TEST(HeaderHelpers, ValuesTheProxySetsItself)
{
    HEADER *hdr = header_new();
    std::string v = PELMORA_VERSION;
    header_via_append(hdr, "10.0.0.1", 3128);
    EXPECT_EQ(std::string(hdr->via), "10.0.0.1:3128 (Pelmora " + v + ")");
    header_via_append(hdr, "10.0.0.2", 8080);
    EXPECT_EQ(std::string(hdr->via),
              "10.0.0.1:3128 (Pelmora " + v + "), 10.0.0.2:8080 (Pelmora " + v + ")");
    HEADER *v6 = header_new();
    header_via_append(v6, "2001:db8::1", 3128);
    EXPECT_EQ(std::string(v6->via), "[2001:db8::1]:3128 (Pelmora " + v + ")");
    http_header_free(v6);
    header_xcache_append(hdr, true);
    EXPECT_EQ(std::string(hdr->x_cache), "HIT from Pelmora " + v);
    header_xcache_append(hdr, false);
    EXPECT_EQ(std::string(hdr->x_cache), "HIT from Pelmora " + v + ", MISS from Pelmora " + v);
    header_conditional_set(hdr, 784111777);
    EXPECT_STREQ(hdr->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
    header_conditional_set(hdr, 0);
    EXPECT_STREQ(hdr->if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT");
    header_text_set(&hdr->via, nullptr);
    EXPECT_EQ(hdr->via, nullptr);
    http_header_free(hdr);
}

struct AuthCase {
    bool www;
    bool negotiate;
    const char *realm;
    std::string want;
};

static const AuthCase auth_cases[] = {
    {true, true, "Office",
     "HTTP/1.1 401 Unauthorized\r\n"
     "WWW-Authenticate: Negotiate\r\n"
     "WWW-Authenticate: NTLM\r\n"
     "WWW-Authenticate: Basic realm=\"Office\"\r\n"
     "Content-Length: 0\r\n"},
    {false, false, "Pel \"mora\"\\",
     "HTTP/1.1 407 Proxy Authentication Required\r\n"
     "Proxy-Authenticate: Basic realm=\"Pel \\\"mora\\\"\\\\\"\r\n"
     "Content-Length: 0\r\n"},
    {false, false, "a\r\nX-Injected: 1",
     "HTTP/1.1 407 Proxy Authentication Required\r\n"
     "Proxy-Authenticate: Basic realm=\"aX-Injected: 1\"\r\n"
     "Content-Length: 0\r\n"},
};

TEST(HeaderHelpers, AuthHeaderAsksForCredentials)
{
    for (const AuthCase &c : auth_cases) {
        SCOPED_TRACE(c.realm);
        HEADER *hdr = auth_header(c.www, c.negotiate, c.realm);
        EXPECT_EQ(hdr->code, c.www ? 401 : 407);
        EXPECT_EQ(hdr->content_length, 0);
        EXPECT_NE(hdr->flags & HEADER_FL_LENGTH, 0u);
        EXPECT_EQ(build(hdr, 3), c.want + "\r\n");
        http_header_free(hdr);
    }
}

TEST(HeaderHelpers, VariablesAreNamedByPrefixAndLowerCaseName)
{
    HEADER *hdr = parse_request("GET / HTTP/1.1\r\nUser-Agent: ua\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
    ASSERT_NE(hdr, nullptr);
    std::map<std::string, std::string> variables = {{"CLIENT[x-a]", "old"}, {"IP", "1.2.3.4"}};
    header_variables(variables, "CLIENT", hdr->headers);
    EXPECT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables["CLIENT[user-agent]"], "ua");
    EXPECT_EQ(variables["CLIENT[x-a]"], "2");
    EXPECT_EQ(variables["IP"], "1.2.3.4");

    std::list<HTTP_HEADER> long_name = {{1, std::string(2000, 'N'), "v"}};
    header_variables(variables, "SERVER", long_name);
    EXPECT_EQ(variables["SERVER[" + std::string(HEADER_VARIABLE_NAME_MAX, 'n') + "]"], "v");
    http_header_free(hdr);
}

/*--------------------------------------------------- chunk sizes ---*/
struct ChunkCase {
    std::string line;
    int rc;
    int64_t size;
    size_t line_len;
};

static const ChunkCase chunk_cases[] = {
    {"0\r\n", HEADER_BLOCK_COMPLETE, 0, 3},
    {"0\r\n\r\n", HEADER_BLOCK_COMPLETE, 0, 3},
    {"1a\r\ndata", HEADER_BLOCK_COMPLETE, 26, 4},
    {"1A;name=value\r\n", HEADER_BLOCK_COMPLETE, 26, 15},
    {"5 ;x\r\n", HEADER_BLOCK_COMPLETE, 5, 6},
    {"5\t; x=\"y\"\r\n", HEADER_BLOCK_COMPLETE, 5, 11},
    {"5\n", HEADER_BLOCK_COMPLETE, 5, 2},
    {"5;x\n", HEADER_BLOCK_COMPLETE, 5, 4},
    {"7fffffffffffffff\r\n", HEADER_BLOCK_COMPLETE, INT64_MAX, 18},
    {std::string(1000, '0') + "1\r\n", HEADER_BLOCK_COMPLETE, 1, 1003},
    {std::string(1022, '0') + "\r\n", HEADER_BLOCK_COMPLETE, 0, 1024},
    {"", HEADER_BLOCK_PARTIAL, 0, 0},
    {"5", HEADER_BLOCK_PARTIAL, 0, 0},
    {"5\r", HEADER_BLOCK_PARTIAL, 0, 0},
    {"5 ", HEADER_BLOCK_PARTIAL, 0, 0},
    {"5;ext", HEADER_BLOCK_PARTIAL, 0, 0},
    {std::string(1023, '0'), HEADER_BLOCK_PARTIAL, 0, 0},
    {std::string(1023, '0') + "\r\n", BAD, 0, 0}, /* 1025 bytes */
    {std::string(1024, '0'), BAD, 0, 0},
    {"5;" + std::string(1030, 'x') + "\r\n", BAD, 0, 0},
    {"8000000000000000\r\n", BAD, 0, 0}, /* 64 bits */
    {"10000000000000000\r\n", BAD, 0, 0},
    {"\r\n", BAD, 0, 0},
    {" 5\r\n", BAD, 0, 0},
    {"5 \r\n", BAD, 0, 0},
    {"+5\r\n", BAD, 0, 0},
    {"-5\r\n", BAD, 0, 0},
    {"0x5\r\n", BAD, 0, 0},
    {"g\r\n", BAD, 0, 0},
    {"5g\r\n", BAD, 0, 0},
    {"5\rx", BAD, 0, 0},
    {"5\r\r\n", BAD, 0, 0},
    {"5;a\x01\r\n", BAD, 0, 0},
    {"5;a\rb\r\n", BAD, 0, 0},
    {"5\0\r\n"s, BAD, 0, 0},
    {"5;a\0\r\n"s, BAD, 0, 0},
};

TEST(HeaderChunk, SizeLinesAreStrict)
{
    for (const ChunkCase &c : chunk_cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        int64_t size = -7;
        size_t line_len = 7;
        EXPECT_EQ(header_chunk_size_parse(c.line.data(), c.line.size(), &size, &line_len), c.rc);
        if (c.rc == HEADER_BLOCK_COMPLETE) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(line_len, c.line_len);
        } else {
            EXPECT_EQ(size, -7); /* untouched */
            EXPECT_EQ(line_len, 7u);
        }
    }
}

/*------------------------------------------------------------ log copies ---*/
struct LogCopyCase {
    const char *raw;
    const char *want;
};

static const LogCopyCase log_copy_cases[] = {
    /* credential lines in any case lose their values but keep the scheme,
     * other lines stay */
    {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOnB3\r\nHost: a\r\n\r\n",
     "GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic ***\r\nHost: a\r\n\r\n"},
    {"GET / HTTP/1.1\r\nauthorization:Basic Y2Fyb2w6cHc=\r\n\r\n",
     "GET / HTTP/1.1\r\nauthorization: Basic ***\r\n\r\n"},
    {"GET / HTTP/1.1\nAUTHORIZATION: Negotiate abc\n\n",
     "GET / HTTP/1.1\nAUTHORIZATION: Negotiate ***\n\n"},
    {"GET / HTTP/1.1\r\nProxy-Authorization:  NTLM\tTlRMTVNTUAAB  \r\nHost: a\r\n\r\n",
     "GET / HTTP/1.1\r\nProxy-Authorization: NTLM ***\r\nHost: a\r\n\r\n"},
    /* a value of one word may be the secret itself: nothing of it stays */
    {"GET / HTTP/1.1\r\nAuthorization: c2VjcmV0\r\n\r\n",
     "GET / HTTP/1.1\r\nAuthorization: ***\r\n\r\n"},
    {"GET / HTTP/1.1\r\nAuthorization: Basic   \r\n\r\n",
     "GET / HTTP/1.1\r\nAuthorization: ***\r\n\r\n"},
    /* user information in the target is hidden, the host is kept */
    {"GET ftp://bob:secret@files.example/x HTTP/1.1\r\n\r\n",
     "GET ftp://*@files.example/x HTTP/1.1\r\n\r\n"},
    /* a similar name is not a credential line */
    {"GET / HTTP/1.1\r\nX-Authorization-Hint: keep\r\n\r\n",
     "GET / HTTP/1.1\r\nX-Authorization-Hint: keep\r\n\r\n"},
    /* an '@' in the path is not user information */
    {"GET http://a/mail@b HTTP/1.1\r\n\r\n", "GET http://a/mail@b HTTP/1.1\r\n\r\n"},
};

TEST(Header, LogCopyMasksCredentials)
{
    for (const LogCopyCase &c : log_copy_cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(header_text_for_log(c.raw, strlen(c.raw)), c.want);
    }
}
