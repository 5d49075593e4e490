/*
 * url_test.cpp - URL parsing and building, comparison, default ports and the
 * URL text codecs, with hostile and oversized inputs.
 */
#include "url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct UrlParseCase {
    std::string text;
    bool want_ok;
    const char *scheme;
    const char *user;                   /* nullptr: none */
    const char *password;               /* nullptr: none */
    std::string host;
    int port;
    std::string path;
};

/* Rows for input the parser must refuse. */
UrlParseCase
refused(const std::string &text)
{
    return {text, false, nullptr, nullptr, nullptr, "", 0, ""};
}

std::string
str_or_null(const char *text)
{
    return text != nullptr ? text : "(null)";
}

TEST(UrlParse, Table)
{
    const std::string user128(128, 'u'), password128(128, 'p');
    const std::string long_host(100000, 'h');
    const std::string long_path = "/" + std::string(5000, 'x');
    const UrlParseCase cases[] = {
        /* plain forms */
        {"http://www.example.com/index.html", true, "http", nullptr, nullptr, "www.example.com", 80,
         "/index.html"},
        {"http://www.example.com", true, "http", nullptr, nullptr, "www.example.com", 80, "/"},
        {"HTTP://WWW.Example.COM/Path/File", true, "http", nullptr, nullptr, "www.example.com", 80,
         "/Path/File"},                 /* scheme and host lower-cased, path kept */
        {"ftp://ftp.example.org/pub/", true, "ftp", nullptr, nullptr, "ftp.example.org", 21,
         "/pub/"},
        {"https://secure.example/", true, "https", nullptr, nullptr, "secure.example", 0, "/"},
        {"http://host/a?b=c&d=e", true, "http", nullptr, nullptr, "host", 80, "/a?b=c&d=e"},
        /* the authority ends at "?" or "#" as well */
        {"http://host?q=1", true, "http", nullptr, nullptr, "host", 80, "/?q=1"},
        {"http://host#frag", true, "http", nullptr, nullptr, "host", 80, "/"},
        {"http://host/p#frag", true, "http", nullptr, nullptr, "host", 80, "/p"},
        {"http://host/a b\tc", true, "http", nullptr, nullptr, "host", 80, "/abc"},
        /* IPv4 literals and ports */
        {"http://192.168.1.10:8080/x", true, "http", nullptr, nullptr, "192.168.1.10", 8080, "/x"},
        {"http://10.0.0.1", true, "http", nullptr, nullptr, "10.0.0.1", 80, "/"},
        {"http://127.0.0.1:65535", true, "http", nullptr, nullptr, "127.0.0.1", 65535, "/"},
        {"http://127.0.0.1:1/", true, "http", nullptr, nullptr, "127.0.0.1", 1, "/"},
        {"ftp://host:0021/", true, "ftp", nullptr, nullptr, "host", 21, "/"},
        {"http://host:81?x", true, "http", nullptr, nullptr, "host", 81, "/?x"},
        refused("http://127.0.0.1:65536/"),
        refused("http://127.0.0.1:0/"),
        refused("http://127.0.0.1:/"),
        refused("http://127.0.0.1:99999999999999999999/"),
        refused("http://127.0.0.1:-1/"),
        refused("http://127.0.0.1:+80/"),
        refused("http://127.0.0.1:80x/"),
        refused("http://host:80:81/"),
        /* IPv6 literals stay in their brackets, as a URL and a Host line write them */
        {"http://[::1]:8081/", true, "http", nullptr, nullptr, "[::1]", 8081, "/"},
        {"http://[2001:DB8::1]/x", true, "http", nullptr, nullptr, "[2001:db8::1]", 80, "/x"},
        {"http://u:p@[::ffff:10.0.0.1]:21?q", true, "http", "u", "p", "[::ffff:10.0.0.1]", 21,
         "/?q"},
        refused("http://[::1/"),
        refused("http://[::1]x/"),
        refused("http://[::1]:/"),
        refused("http://[::1]:0/"),
        refused("http://[zz::1]/"),
        refused("http://[127.0.0.1]/"),
        refused("http://[fe80::1%25lo]/"),
        refused("http://[]/"),
        refused("http://::1/"),
        /* a host that begins with a bracket is an IPv6 address, also once
         * the control bytes before it are stripped or when it is encoded */
        refused("http://\x10\x10[/"),
        refused("http://\x10[::1]/"),
        refused("http://%5bx/"),
        /* scheme */
        refused("www.example.com/path"),
        refused("www.example.com:80/path"),
        refused("://host/"),
        refused("http:/host/"),
        refused("http:"),
        refused(""),
        refused("mailto:someone@example.com"),
        refused("ht tp://host/"),
        /* host */
        refused("http://"),
        refused("http:///path"),
        refused("http://user:pw@/"),
        refused("http://ho st/"),
        refused("http://ho%00st/"),
        refused("http://ho%0ast/"),
        refused("http://ho%0Dst/"),
        refused("http://ho%20st/"),
        refused("http://evil%2fexample.com/"),
        refused("http://evil%40example.com/"),
        refused("http://evil%3a80/"),
        {"http://ex%61mple.COM/", true, "http", nullptr, nullptr, "example.com", 80, "/"},
        {"http://ho\x01st/", true, "http", nullptr, nullptr, "host", 80, "/"},
        {"http://" + long_host + "/", true, "http", nullptr, nullptr, long_host, 80, "/"},
        /* "%" without two hex digits stays as written, which no host may hold */
        refused("http://host%/"),
        refused("http://host%4"),
        refused("http://host%zz/"),
        refused("http://host%2541/"),   /* would read back as "hostA" */
        {"http://host/a%", true, "http", nullptr, nullptr, "host", 80, "/a%"},
        /* user:password@ */
        {"ftp://user:secret@ftp.example.org/pub", true, "ftp", "user", "secret",
         "ftp.example.org", 21, "/pub"},
        {"http://us%40er:p%3Ass@host:8080/", true, "http", "us@er", "p:ss", "host", 8080, "/"},
        {"http://user:pa:ss@host/", true, "http", "user", "pa:ss", "host", 80, "/"},
        {"http://u+v:p%@host/", true, "http", "u+v", "p%", "host", 80, "/"},
        {"http://" + user128 + ":" + password128 + "@host/", true, "http", user128.c_str(),
         password128.c_str(), "host", 80, "/"},
        refused("http://" + user128 + "u:pw@host/"),
        refused("http://user:" + password128 + "p@host/"),
        refused("ftp://user@ftp.example.org/"),
        refused("http://:pw@host/"),
        refused("http://user:@host/"),
        refused("http://a@b@host/"),
        refused("http://user:p@ss@host/"),
        refused("ftp://user:pa%0d%0aSS@host/"),
        refused("ftp://us%0aer:pw@host/"),
        refused("http://us%20er:pw@host/"),
        refused("http://user:p%09w@host/"),
        refused("http://user:p%00w@host/"),
        refused("http://us er:pw@host/"),
        /* long paths are cut */
        {"http://host" + long_path, true, "http", nullptr, nullptr, "host", 80,
         long_path.substr(0, URL_PATH_MAX)},
    };
    for (const UrlParseCase &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        URL *url = url_parse(c.text.c_str());
        if (!c.want_ok) {
            EXPECT_EQ(url, nullptr);
            url_free(url);
            continue;
        }
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url->scheme, c.scheme);
        EXPECT_EQ(str_or_null(url->user), str_or_null(c.user));
        EXPECT_EQ(str_or_null(url->password), str_or_null(c.password));
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        url_free(url);
    }
}

TEST(UrlParse, NullTextIsRefused)
{
    EXPECT_EQ(url_parse(nullptr), nullptr);
    url_free(nullptr);
}

TEST(UrlCreate, BuildsTheCanonicalText)
{
    struct {
        const char *text;
        const char *want;
        bool want_reparsed;
    } cases[] = {
        {"http://www.example.com/index.html", "http://www.example.com:80/index.html", true},
        {"FTP://User:Pw@Files.Example:2121", "ftp://files.example:2121/", true},
        {"http://10.1.2.3?q", "http://10.1.2.3:80/?q", true},
        {"http://[::1]:8081", "http://[::1]:8081/", true},
        /* no default port: the text names port 0, which no parse accepts */
        {"gopher://host/", "gopher://host:0/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        URL *url = url_parse(c.text);
        ASSERT_NE(url, nullptr);
        char *text = url_create(url);
        EXPECT_STREQ(text, c.want);
        /* the canonical text parses back to the same URL */
        URL *again = url_parse(text);
        EXPECT_EQ(again != nullptr, c.want_reparsed);
        if (again != nullptr) {
            EXPECT_EQ(urlcmp(url, again), 1);
        }
        free(text);
        url_free(url);
        url_free(again);
    }
    EXPECT_EQ(url_create(nullptr), nullptr);
}

TEST(UrlCompare, Table)
{
    struct {
        const char *a;
        const char *b;
        int want;
    } cases[] = {
        {"http://host/p", "http://host/p", 1},
        {"http://host/p", "http://HOST:80/p", 1},       /* default port, case of host */
        {"http://host/p", "http://host/P", 0},          /* path case counts */
        {"http://host/p", "http://host:8080/p", 0},
        {"http://host/p", "ftp://host:80/p", 0},
        {"http://a:b@host/p", "http://host/p", 1},      /* only one has a user */
        {"http://a:b@host/p", "http://a:b@host/p", 1},
        {"http://a:b@host/p", "http://c:b@host/p", 0},
        {"http://a:b@host/p", "http://a:c@host/p", 0},
        {"http://a:b@host/p", "http://a:b@other/p", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        URL *a = url_parse(c.a), *b = url_parse(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(urlcmp(a, b), c.want);
        EXPECT_EQ(urlcmp(b, a), c.want);
        url_free(a);
        url_free(b);
    }
}

TEST(UrlProtocolPort, Table)
{
    struct {
        const char *scheme;
        int want;
    } cases[] = {
        {"http", 80}, {"HTTP", 80}, {"ftp", 21}, {"FtP", 21}, {"https", 0},
        {"", 0},      {"ftps", 0},  {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(str_or_null(c.scheme));
        EXPECT_EQ(protocol_port(c.scheme), c.want);
    }
}

TEST(UrlEncode, Table)
{
    struct {
        std::string text;
        size_t max;
        std::string want;
    } cases[] = {
        {" ", 100, "+"},
        {"~", 100, "%7e"},
        {"a-b_c.d/e,f:9", 100, "a-b%5fc.d/e,f%3a9"},
        {"1+1", 100, "1%2b1"},                  /* a kept "+" would decode as a blank */
        {"<&>\"'", 100, "%3c%26%3e%22%27"},
        {"\x01\x7f", 100, "%01%7f"},
        {"caf\xc3\xa9", 100, "caf\xc3\xa9"},    /* bytes of 128 or more stay */
        {"abcdef", 3, "abc"},                   /* at most <max> bytes are read */
        {"a b", 0, ""},
        {"", 10, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *out = url_encode(c.text.c_str(), c.max);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, c.want);
        free(out);
    }
    EXPECT_EQ(url_encode(nullptr, 10), nullptr);
}

TEST(UrlDecode, Table)
{
    struct {
        std::string text;
        size_t max;
        std::string want;
    } cases[] = {
        {"a+b", 100, "a b"},
        {"%41%62%7e", 100, "Ab~"},
        {"%0D%0a", 100, "\r\n"},
        {"%", 100, "%"},                /* "%" at the end */
        {"%4", 100, "%4"},              /* one hex digit at the end */
        {"a%2", 100, "a%2"},
        {"%zz%4g", 100, "%zz%4g"},
        {"%00x", 100, "%00x"},          /* a NUL would cut the text short */
        {"%41", 2, "%4"},               /* the limit ends the input */
        {"%41", 3, "A"},
        {"100%25", 100, "100%"},
        {"", 5, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " max " + std::to_string(c.max));
        char *out = url_decode(c.text.c_str(), c.max);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, c.want);
        free(out);
    }
    EXPECT_EQ(url_decode(nullptr, 10), nullptr);
}

TEST(UrlDecode, NeverReadsPastTheLimit)
{
    /* unterminated heap blocks: the address checker catches any read past them */
    const char *texts[] = {"%", "%4", "a%", "%41"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        size_t len = strlen(text);
        char *block = static_cast<char *>(malloc(len));
        memcpy(block, text, len);
        char *decoded = url_decode(block, len);
        char *encoded = url_encode(block, len);
        EXPECT_EQ(strlen(decoded), len == 3 ? 1u : len);
        free(decoded);
        free(encoded);
        free(block);
    }
}

TEST(UrlPathFix, Table)
{
    const std::string long_path = "/" + std::string(3000, 'y');
    struct {
        std::string path;
        std::string want;
    } cases[] = {
        {"/a b/c#frag", "/ab/c"},
        {"/x\r\ny", "/xy"},
        {"#only", ""},
        {"/q?a=1#x#y", "/q?a=1"},
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},       /* high bytes are not "below !" */
        {long_path, long_path.substr(0, URL_PATH_MAX)},
        {long_path + "#", long_path.substr(0, URL_PATH_MAX)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        char *out = url_path_fix(c.path.c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, c.want);
        free(out);
    }
}

TEST(UrlStrip, RemovesBlanksAndControlBytes)
{
    char text[] = " a\tb\r\nc\x01\x7f\xc3\xa9 ";
    url_strip(text);
    EXPECT_STREQ(text, "abc\x7f\xc3\xa9");
}

} // namespace
