/*
 * cache_test.cpp - the object cache in memory: which requests and responses
 * may be kept (private answers never), freshness from Expires, max-age and
 * Last-Modified, the request's own directives, the object life cycle (a
 * miss, a stored object, a short or oversized one never served, an
 * invalidated one gone) and a reader following an object being written.
 * The interface's cache page (interface_cache.cpp) is tested here too, on
 * the objects of this section.
 */
#include "cache.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "exchange_pages.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "interface_cache.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

/* The real section file's "cache" section, built once as in the proxy. */
CacheSection *
section()
{
    // The lambda runs once, on the first call, and C++ makes that initialisation happen only once
    // even across threads. Every test then shares this one section, so cached objects and settings
    // carry from one test to the next unless configure() resets them.
    static CacheSection *built = [] {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        CacheSection *s = new CacheSection();
        // The section is built while the section file is loaded, and the file is freed before any
        // test uses the section.
        sectionfile_free();
        return s;
    }();
    return built;
}

/* Settings and one freshness rule for every request. */
struct Settings {
    // With the default of 0 for both sizes, the "whole body" case keeps a five-byte body, so 0
    // puts no limit on size in these tests.
    unsigned max_size = 0;
    unsigned min_size = 0;
    // 604800 is 7 × 86400, one week, and default_age is one hour. The cache page shows lm_factor
    // as "10%", and the freshness cases read it as a percentage of the time since Last-Modified.
    unsigned min_age = 0, max_age = 604800, default_age = 3600, lm_factor = 10;
    // When false, the freshness rule refuses to store anything, as the "refused by the freshness
    // rule" case expects.
    bool cacheable = true;
};

// Puts the section into a known state before each case. It empties the cache, writes the fields
// under the write lock, replaces the freshness rules with one new rule, applies the change with
// update(), and then unlocks. Only the field indexes written here are set; what each one means
// belongs to the section.
void
configure(const Settings &set)
{
    CacheSection *s = section();
    s->force_clean();
    s->write_lock();
    s->fields[0].number = 1;
    s->fields[2].unsigned_number = 64u << 20;
    s->fields[4].unsigned_number = set.min_size;
    s->fields[5].unsigned_number = set.max_size;
    Subsection &refresh = s->subsections[1];
    // Clearing first leaves exactly one rule, so the Settings passed in decide the freshness of
    // every URL.
    refresh.items.clear();
    refresh.items.emplace_back(refresh);
    FieldVector &f = refresh.items.back().fields;
    f[0].number = 1;
    f[4].number = set.cacheable;
    f[5].unsigned_number = set.min_age;
    f[6].unsigned_number = set.max_age;
    f[7].unsigned_number = set.default_age;
    f[8].unsigned_number = set.lm_factor;
    // update() is called while the write lock is still held, after every field has been written,
    // so no reader sees a half-changed configuration.
    s->update();
    s->unlock();
}

// Each entry in lines must end in CRLF. Content-Length is always appended last. For example,
// response_text("", 5) gives "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n".
std::string
response_text(const std::string &lines, size_t length)
{
    return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

/* Stores <body> for <url> with the header <lines>; true when it was kept. */
bool
store(const char *url, const std::string &lines, const std::string &body,
      size_t declared = std::string::npos)
{
    // The declared length can differ from the bytes actually added. With "hel" and declared 5, the
    // header promises 5 bytes but only 3 arrive, which is how the short and long body cases are
    // built.
    size_t length = declared == std::string::npos ? body.size() : declared;
    std::string text = response_text(lines, length);
    // Passing a header and CACHE_WRITING opens a new object to write. A null result means the
    // answer or the request state was refused, and store() reports false.
    CACHEMAP *o = section()->cache_open(nullptr, url, text.c_str(), CACHE_WRITING);
    if (o == nullptr)
        return false;
    // add() returns 0 when the bytes were taken. The object is closed with true whatever add()
    // returned, and only add()'s result decides the value returned.
    int rc = section()->add(o, body.data(), static_cast<unsigned>(body.size()));
    // Closing with true completes the object. The abandoned-write test closes with false and
    // expects nothing to be served afterwards.
    section()->cache_close(o, true);
    return rc == 0;
}

/* The body served for <url>, or "<none>". */
std::string
served(const char *url)
{
    // No header and flags 0 open the object for reading. A miss, or an object no one else may use,
    // gives null.
    CACHEMAP *o = section()->cache_open(nullptr, url, nullptr, 0);
    if (o == nullptr)
        return "<none>";
    // The Filebuf is owned by the unique_ptr, so it stays valid after the object is closed on the
    // next line.
    std::unique_ptr<Filebuf> fb(section()->read_filebuf(o));
    section()->cache_close(o, false);
    return fb == nullptr ? "<none>" : std::string(fb->data != nullptr ? fb->data : "", fb->size);
}

// Formats a time in the HTTP date form, in GMT, using gmtime_r. For example, 0 becomes "Thu, 01
// Jan 1970 00:00:00 GMT".
std::string
http_date(time_t t)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &tm);
    return buf;
}

} // namespace

/*------------------------------------------------------- cacheability ---*/

TEST(CacheCacheable, Responses)
{
    struct Case {
        const char *name;
        std::string text;
        bool cacheable;
    };
    // The 302 cases show that a Location header alone does not make a 302 storable; only its own
    // max-age does. A 500 becomes storable with an Expires date. A 304, a 206, a missing or zero
    // length, and a chunked body are never stored. Of the Cache-Control directives, private,
    // private with a field list, and no-store refuse storage even after extra blanks, while
    // no-cache keeps the answer.
    const Case cases[] = {
        {"plain 200", response_text("", 5), true},
        /* a 302 only with a freshness of its own */
        {"302 without Location", "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\n", false},
        {"302 with Location",
         "HTTP/1.1 302 Found\r\nLocation: http://a/\r\nContent-Length: 5\r\n\r\n", false},
        {"302 with max-age",
         "HTTP/1.1 302 Found\r\nLocation: http://a/\r\nCache-Control: max-age=60\r\n"
         "Content-Length: 5\r\n\r\n",
         true},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", true},
        {"301 with Location",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: http://a/\r\nContent-Length: 5\r\n\r\n",
         true},
        {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n", false},
        {"500 with Expires",
         "HTTP/1.1 500 Internal Server Error\r\nExpires: Sun, 06 Nov 2094 08:49:37 GMT\r\n"
         "Content-Length: 5\r\n\r\n",
         true},
        {"403 public",
         "HTTP/1.1 403 Forbidden\r\nCache-Control: public\r\nContent-Length: 5\r\n\r\n", true},
        {"304 never", "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=60\r\n\r\n", false},
        {"206 never",
         "HTTP/1.1 206 Partial Content\r\nCache-Control: max-age=60\r\nContent-Length: 5\r\n\r\n",
         false},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"length 0", response_text("", 0), false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"private", response_text("Cache-Control: max-age=60, private\r\n", 5), false},
        {"no-store", response_text("Cache-Control: no-store\r\n", 5), false},
        {"no-store after blanks", response_text("Cache-Control: max-age=60 ,  no-store \r\n", 5),
         false},
        {"private with a field list",
         response_text("Cache-Control: private=\"x\", max-age=60\r\n", 5), false},
        {"Set-Cookie", response_text("Set-Cookie: id=1\r\n", 5), false},
        {"Vary *", response_text("Vary: Accept, *\r\n", 5), false},
        {"Vary on a header", response_text("Vary: Accept-Encoding\r\n", 5), true},
        {"no-cache is kept (revalidated)", response_text("Cache-Control: no-cache\r\n", 5), true},
    };
    for (const Case &c : cases) {
        // Each table entry is parsed on its own. The ASSERT names the case and stops the test if a
        // header fails to parse, before cacheable() would get a null header.
        HEADER *h = http_header_parse_response(c.text.data(), c.text.size(), nullptr);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(cacheable(h), c.cacheable) << c.name;
        http_header_free(h);
    }
}

TEST(CacheCacheable, Requests)
{
    struct Case {
        const char *name;
        const char *text;
        bool cacheable;
    };
    // Only GET is accepted, in any letter case, and only with an absolute URL: "/x" is refused. A
    // user in the URL refuses the request unless the user is "anonymous".
    const Case cases[] = {
        {"GET", "GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"get in lower case", "get http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"HEAD", "HEAD http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"POST", "POST http://a/x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", false},
        {"path only", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", false},
        /* a range of a stored answer is served from it (an answer to a
         * range request is never stored: see http_answer) */
        {"Range", "GET http://a/x HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1\r\n\r\n", true},
        {"user in the URL", "GET http://u:p@a/x HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"anonymous in the URL", "GET http://anonymous:p@a/x HTTP/1.1\r\nHost: a\r\n\r\n", true},
        /* judged against the stored answer: see Credentials below */
        {"Authorization", "GET http://a/x HTTP/1.1\r\nHost: a\r\nAuthorization: Basic eA==\r\n\r\n",
         true},
    };
    for (const Case &c : cases) {
        HEADER *h = http_header_parse_request(c.text, strlen(c.text), nullptr);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(cacheable(h), c.cacheable) << c.name;
        http_header_free(h);
    }
}

TEST(CacheCacheable, SharedAnswers)
{
    struct Case {
        const char *cache_control;
        bool shared;
    };
    // "publicity" is rejected, so public must match as a whole token. The blanks around s-maxage
    // are ignored, and an empty Cache-Control header means the answer is not shared.
    const Case cases[] = {
        {"public", true},           {"max-age=60, public", true}, {" s-maxage=60 ", true},
        {"max-age=60", false},      {"publicity", false},         {"", false},
    };
    for (const Case &c : cases) {
        std::string text = response_text(std::string("Cache-Control: ") + c.cache_control + "\r\n", 5);
        HEADER *h = http_header_parse_response(text.data(), text.size(), nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(cache_shared(h), c.shared) << c.cache_control;
        http_header_free(h);
    }
}

/*----------------------------------------------------------- freshness ---*/

TEST(CacheFreshness, FromTheStoredAnswer)
{
    // The time is taken once, and every date in the table is built from it, so the case ages stay
    // exact while the test runs.
    const time_t now = time(nullptr);
    struct Case {
        const char *name;
        std::string lines;
        Settings set;
        time_t age; /* seconds since the object was stored */
        bool fresh;
    };
    // tight caps an answer's own max-age: max-age=60 stored 40 seconds ago is stale, because the
    // rule allows at most 30. slow raises the minimum age to two days, and generous raises the
    // default age to ten days, so the Last-Modified factor decides instead of the one-hour
    // default.
    Settings tight;
    tight.max_age = 30;
    Settings slow;
    slow.min_age = 2 * 86400;
    Settings generous;
    generous.default_age = 10 * 86400;
    // For the Age cases: max-age is 60, and the answer arrived with Age 50. Stored 11 seconds ago,
    // its age is 50 + 11 = 61, which is past 60, so it is stale. Stored 9 seconds ago, its age is
    // 59, so it is fresh. An age equal to max-age, as in "age reaches max-age", already counts as
    // stale. A Date 100 seconds old likewise adds 100 seconds to the age.
    const Case cases[] = {
        {"max-age within", "Cache-Control: max-age=60\r\n", {}, 59, true},
        {"max-age past", "Cache-Control: max-age=60\r\n", {}, 61, false},
        {"max-age after a blank", "Cache-Control: public, max-age=60\r\n", {}, 10, true},
        {"max-age beyond the rule's maximum", "Cache-Control: max-age=60\r\n", tight, 40, false},
        {"s-maxage wins", "Cache-Control: max-age=600, s-maxage=5\r\n", {}, 10, false},
        {"Expires ahead", "Expires: " + http_date(now + 100) + "\r\n", {}, 0, true},
        {"Expires gone", "Expires: " + http_date(now - 100) + "\r\n", {}, 0, false},
        {"no date at all", "", {}, 0, false},
        /* must-revalidate binds once stale only */
        {"must-revalidate fresh", "Cache-Control: max-age=60, must-revalidate\r\n", {}, 0, true},
        {"must-revalidate stale", "Cache-Control: max-age=60, must-revalidate\r\n", {}, 60, false},
        {"age reaches max-age", "Cache-Control: max-age=60\r\n", {}, 60, false},
        {"Age it came with", "Cache-Control: max-age=60\r\nAge: 50\r\n", {}, 11, false},
        {"Age it came with, within", "Cache-Control: max-age=60\r\nAge: 50\r\n", {}, 9, true},
        {"Date counts the time before it came",
         "Cache-Control: max-age=60\r\nDate: " + http_date(now - 100) + "\r\n",
         {},
         0,
         false},
        {"Expires equal to Date",
         "Date: " + http_date(now) + "\r\nExpires: " + http_date(now) + "\r\n",
         {},
         0,
         false},
        {"Expires not a date", "Expires: 0\r\n", {}, 0, false},
        {"Expires in the old form", "Expires: Sunday, 06-Nov-94 08:49:37 GMT\r\n", {}, 0, false},
        {"max-age wins over Expires",
         "Cache-Control: max-age=60\r\nExpires: " + http_date(now - 100) + "\r\n",
         {},
         10,
         true},
        {"max-age not a number", "Cache-Control: max-age=soon\r\n", {}, 0, false},
        {"no-cache", "Cache-Control: no-cache\r\n", {}, 0, false},
        /* 10 days old at 10 %: one day, but the rule's default age is an hour */
        {"Last-Modified within the default age",
         "Last-Modified: " + http_date(now - 10 * 86400) + "\r\n",
         {},
         3000,
         true},
        {"Last-Modified past the default age",
         "Last-Modified: " + http_date(now - 10 * 86400) + "\r\n",
         {},
         4000,
         false},
        /* modified 10 days before it was stored: fresh for one day */
        {"Last-Modified factor within",
         "Last-Modified: " + http_date(now - 86000 - 10 * 86400) + "\r\n", generous, 86000, true},
        {"Last-Modified factor past",
         "Last-Modified: " + http_date(now - 87000 - 10 * 86400) + "\r\n", generous, 87000, false},
        {"younger than the minimum age",
         "Cache-Control: max-age=60\r\nLast-Modified: " + http_date(now - 86400) + "\r\n", slow, 0,
         false},
    };
    // Each case reconfigures the section, which empties the cache, so the same URL can be stored
    // again with new header lines.
    for (const Case &c : cases) {
        configure(c.set);
        const char *url = "http://fresh.test/x";
        /* Stored "age" seconds ago: the Last-Modified dates are relative to
         * now, so the object's stored time moves back by the age. */
        ASSERT_TRUE(store(url, c.lines, "hello")) << c.name;
        CacheSection *s = section();
        // The object is opened again after the store so that its stored time can be changed
        // directly.
        CACHEMAP *o = s->cache_open(nullptr, url, nullptr, CACHE_OFFLINE);
        ASSERT_NE(o, nullptr) << c.name;
        // The section mutex is held while stored is changed and check_header() runs.
        // close_unlocked() is the close used while that lock is held, and unlock() follows it.
        s->mutex_lock();
        o->stored = now - c.age;
        o->dated = 0; /* read again for the stored time just set */
        s->check_header(o, now);
        // After check_header(), the object counts as fresh exactly when CACHE_EXPIRED is clear.
        bool fresh = (o->flags & CACHE_EXPIRED) == 0;
        s->close_unlocked(o, false);
        s->unlock();
        EXPECT_EQ(fresh, c.fresh) << c.name;
    }
}

/* The request's own directives, applied on their own (check()) and in the
 * lookup of a hit, which must come to the same decision. */
TEST(CacheFreshness, RequestDirectives)
{
    struct Case {
        const char *request_lines;
        time_t age;
        bool validate;
    };
    // The stored answer has max-age 60. At age 10 it has 50 seconds left, so min-fresh=100 forces
    // validation and min-fresh=10 does not. At age 70 it is 10 seconds stale, so max-stale=100
    // accepts it and max-stale=5 does not. A request max-age=5 at age 10 asks for a younger copy,
    // so it forces validation.
    const Case cases[] = {
        {"", 10, false},
        {"", 70, true}, /* stale by its own max-age */
        {"Cache-Control: no-cache\r\n", 10, true},
        {"Cache-Control: max-age=5\r\n", 10, true},
        {"Cache-Control: max-age=50\r\n", 10, false},
        {"Cache-Control: min-fresh=100\r\n", 10, true},
        {"Cache-Control: min-fresh=10\r\n", 10, false},
        {"Cache-Control: max-stale=100\r\n", 70, false},
        {"Cache-Control: max-stale=5\r\n", 70, true},
        {"Pragma: no-cache\r\n", 10, true},
    };
    const time_t now = time(nullptr);
    // The same table runs through check() and through lookup(), and the two must agree case by
    // case.
    for (bool is_lookup : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(is_lookup ? "lookup: " : "check: ") + c.request_lines +
                         " age " + std::to_string(c.age));
            configure({});
            std::string text = std::string("GET http://directives.test/x HTTP/1.1\r\n") +
                               "Host: directives.test\r\n" + c.request_lines + "\r\n";
            HEADER *req = http_header_parse_request(text.data(), text.size(), nullptr);
            ASSERT_NE(req, nullptr);
            // The request's own URL is used as the key, so the stored object and the lookup use
            // the same string.
            const char *url = req->url; /* the key the pipeline uses */
            ASSERT_TRUE(store(url, "Cache-Control: max-age=60\r\n", "hello"));
            CacheSection *s = section();
            CACHEMAP *o = s->cache_open(nullptr, url, nullptr, CACHE_OFFLINE);
            ASSERT_NE(o, nullptr);
            s->mutex_lock();
            // Only the stored time is changed here. The lookup or check() then judges the object's
            // age against now.
            o->stored = now - c.age;
            s->unlock();
            if (is_lookup) {
                CONNECTION_T *conn = connection_new();
                // lookup() reads the request's directives through the connection. The request is
                // detached again before connection_free(), so it is released in one place only, by
                // http_header_free() below.
                conn->request = req;
                CacheHit hit;
                CACHEMAP *found = s->lookup(conn, url, 0, &hit);
                ASSERT_EQ(o, found);
                EXPECT_EQ(c.validate, hit.revalidate);
                EXPECT_EQ(now - c.age, hit.stored);
                EXPECT_EQ(c.validate, (hit.flags & CACHE_VALIDATE) != 0);
                s->cache_close(found, false);
                conn->request = nullptr;
                connection_free(conn);
            } else {
                EXPECT_EQ(c.validate, s->check(req));
            }
            http_header_free(req);
            // On both paths, the object's flags carry CACHE_VALIDATE exactly when validation was
            // decided. check() therefore marks the object as well as returning its answer.
            EXPECT_EQ(c.validate, (s->flag_get(o) & CACHE_VALIDATE) != 0);
            s->cache_close(o, false);
        }
    }
}

/*------------------------------------------------------ the life cycle ---*/

TEST(CacheObjects, StoredServedOrRefused)
{
    struct Case {
        const char *name;
        Settings set;
        std::string body;
        size_t declared; /* npos: the body's length */
        bool kept;
    };
    Settings small;
    small.max_size = 4;
    Settings minimum;
    minimum.min_size = 10;
    Settings refused;
    refused.cacheable = false;
    // In "over the maximum size, length unchecked", the declared length 3 is under the maximum of
    // 4. The five bytes actually added still refuse the object, so the bytes added are counted,
    // not only the header.
    const Case cases[] = {
        {"whole body", {}, "hello", std::string::npos, true},
        {"shorter than declared", {}, "hel", 5, false},
        {"longer than declared", {}, "hello!", 5, false},
        {"over the maximum size", small, "hello", std::string::npos, false},
        {"over the maximum size, length unchecked", small, "hello", 3, false},
        {"under the minimum size", minimum, "hello", std::string::npos, false},
        {"refused by the freshness rule", refused, "hello", std::string::npos, false},
    };
    // Each case checks that the URL is absent before storing. store()'s result is not checked
    // here: the outcome is judged only by what is served and by exists().
    for (const Case &c : cases) {
        configure(c.set);
        const char *url = "http://objects.test/x";
        EXPECT_EQ(served(url), "<none>") << c.name;
        store(url, "Cache-Control: max-age=60\r\n", c.body, c.declared);
        EXPECT_EQ(served(url), c.kept ? c.body : "<none>") << c.name;
        EXPECT_EQ(section()->exists(url), c.kept) << c.name;
    }
}

TEST(CacheObjects, InvalidatedAndReplaced)
{
    configure({});
    CacheSection *s = section();
    const char *url = "http://replace.test/x";
    ASSERT_TRUE(store(url, "Cache-Control: max-age=60\r\n", "first"));
    // A second complete store for the same URL replaces the first, and only "second" is served.
    ASSERT_TRUE(store(url, "Cache-Control: max-age=60\r\n", "second"));
    EXPECT_EQ(served(url), "second");

    /* An object in use stays for its user but is served to nobody else. */
    CACHEMAP *held = s->cache_open(nullptr, url, nullptr, 0);
    ASSERT_NE(held, nullptr);
    // The object is invalidated while held. It stays in the table for its holder, as exists()
    // shows, and it is dropped when the last holder closes it.
    s->invalidate_key(url);
    EXPECT_EQ(served(url), "<none>");
    EXPECT_TRUE(s->exists(url));
    s->cache_close(held, false);
    EXPECT_FALSE(s->exists(url));

    /* A new object is not made while a request uses the old one. */
    ASSERT_TRUE(store(url, "Cache-Control: max-age=60\r\n", "third"));
    held = s->cache_open(nullptr, url, nullptr, 0);
    ASSERT_NE(held, nullptr);
    std::string text = response_text("", 4);
    // Opening for writing is refused while a reader still holds the current object, so "third"
    // survives and is served after the reader closes.
    EXPECT_EQ(s->cache_open(nullptr, url, text.c_str(), CACHE_WRITING), nullptr);
    s->cache_close(held, false);
    EXPECT_EQ(served(url), "third");
}

TEST(CacheObjects, RefusedAnswerLeavesTheStoredCopy)
{
    Settings small;
    small.max_size = 8;
    // With a maximum of 8, the 5-byte "first" is kept. The 23-byte "a body past the maximum" is
    // refused, and "first" is still served.
    configure(small);
    const char *url = "http://refused.test/x";
    ASSERT_TRUE(store(url, "Cache-Control: max-age=60\r\n", "first"));
    /* Too large to keep: the copy there was stays and is served. */
    EXPECT_FALSE(store(url, "Cache-Control: max-age=60\r\n", "a body past the maximum"));
    EXPECT_EQ(served(url), "first");
    ASSERT_TRUE(store(url, "Cache-Control: max-age=60\r\n", "second"));
    EXPECT_EQ(served(url), "second");
}

TEST(CacheObjects, AbandonedWriteIsNeverServed)
{
    configure({});
    CacheSection *s = section();
    const char *url = "http://abandoned.test/x";
    // The header declares 10 bytes, only 5 are added, and the writer closes with false, so the
    // object is never completed.
    std::string text = response_text("Cache-Control: max-age=60\r\n", 10);
    CACHEMAP *o = s->cache_open(nullptr, url, text.c_str(), CACHE_WRITING);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(s->add(o, "hello", 5), 0);
    s->cache_close(o, false);
    EXPECT_EQ(served(url), "<none>");
    EXPECT_FALSE(s->exists(url));
}

TEST(CacheObjects, ReaderFollowsAnObjectBeingWritten)
{
    configure({});
    CacheSection *s = section();
    const char *url = "http://follow.test/x";
    // The 300000 bytes are written as 1000 bytes before the reader opens, then chunks starting at
    // offsets 1000, 8000 and so on. That gives 42 chunks of 7000 bytes and a last chunk of 5000
    // bytes at offset 295000.
    const std::string body(300000, 'z');
    std::string text = response_text("Cache-Control: max-age=60\r\n", body.size());
    CACHEMAP *writer = s->cache_open(nullptr, url, text.c_str(), CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(s->add(writer, body.data(), 1000), 0);

    // A reader can open the object while it is still being written, and its flags show
    // CACHE_WRITING.
    CACHEMAP *reader = s->cache_open(nullptr, url, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(s->flag_get(reader) & CACHE_WRITING, 0u);
    std::string got;
    // The read runs on its own thread while this thread keeps adding bytes. The expectations below
    // require it to return the whole 300000-byte body, which means read_filebuf() waits for the
    // writer's close.
    std::thread thread([&] {
        std::unique_ptr<Filebuf> fb(s->read_filebuf(reader));
        if (fb != nullptr)
            got.assign(fb->data, fb->size);
    });
    for (size_t off = 1000; off < body.size(); off += 7000) {
        size_t n = std::min<size_t>(7000, body.size() - off);
        ASSERT_EQ(s->add(writer, body.data() + off, static_cast<unsigned>(n)), 0);
    }
    // The writer is closed before the join, since the reader's thread can only finish once the
    // object is complete.
    s->cache_close(writer, true);
    thread.join();
    s->cache_close(reader, false);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(served(url), body);
}

TEST(CacheObjects, DownloadSharedOnlyWhenItWillBeFresh)
{
    struct Case {
        const char *lines;
        bool shared;
    };
    // A reader may join a download that is still in progress only when the finished object will be
    // fresh. max-age=0 with must-revalidate, no-cache, and no expiry at all each keep the reader
    // out.
    const Case cases[] = {
        {"Cache-Control: max-age=60\r\n", true},
        {"", false}, /* no expiry at all: revalidated at once */
        /* must-revalidate binds once stale only */
        {"Cache-Control: max-age=60, must-revalidate\r\n", true},
        {"Cache-Control: max-age=0, must-revalidate\r\n", false},
        {"Cache-Control: no-cache\r\n", false},
    };
    for (const Case &c : cases) {
        configure({});
        CacheSection *s = section();
        const char *url = "http://shared.test/x";
        std::string text = response_text(c.lines, 10);
        CACHEMAP *writer = s->cache_open(nullptr, url, text.c_str(), CACHE_WRITING);
        ASSERT_NE(writer, nullptr) << c.lines;
        ASSERT_EQ(s->add(writer, "hello", 5), 0);
        // The writer has added only 5 of the 10 declared bytes at this point, so any reader found
        // here is following an unfinished object.
        CACHEMAP *reader = s->cache_open(nullptr, url, nullptr, 0);
        EXPECT_EQ(reader != nullptr, c.shared) << c.lines;
        if (reader != nullptr)
            s->cache_close(reader, false);
        ASSERT_EQ(s->add(writer, "world", 5), 0);
        s->cache_close(writer, true);
    }
}

/*------------------------------------------------------ the cache page ---*/

namespace
{

using test_util::utc;

/* The form fields of one end of a range: <prefix>month, day, year, hour and
 * minute ("" leaves a field out). */
void
form_date(CGIMap *form, const std::string &prefix, const char *month, const char *day,
          const char *year, const char *hour = "", const char *minute = "")
{
    // Empty values are skipped, so a test can leave the hour and minute out. Each field name is
    // the prefix joined to the field, so "ma" and "month" give "mamonth".
    const char *values[] = {month, day, year, hour, minute};
    const char *names[] = {"month", "day", "year", "hour", "minute"};
    for (int i = 0; i < 5; i++)
        if (values[i][0] != '\0')
            form->set(prefix + names[i], values[i]);
}

} // namespace

TEST(CachePage, DateRangesOfTheSearchForm)
{
    // The fixed "now" makes the open bounds and the "current time" box predictable.
    const time_t now = utc(2026, 12, 13, 14, 0);
    const time_t open_high = std::numeric_limits<time_t>::max();
    struct Case {
        const char *name;
        void (*fill)(CGIMap *form);
        bool valid;
        time_t low, high;
    };
    // Without "show", the first view runs from the epoch up to now. With "show" but no dates, the
    // range has no bounds at either end. A start date is inclusive. An end date gives the second
    // before it, so 23:59 on 31 December gives utc(2025, 12, 31, 23, 59) - 1. The epoch and
    // current-time boxes replace the date fields, so month 13 in 1800 is never checked.
    const Case cases[] = {
        {"the first view: from the epoch up to now", [](CGIMap *) {}, true, 0, now},
        {"sent without dates: no bounds", [](CGIMap *f) { f->set("show", "1"); }, true, 0,
         open_high},
        {"after a minute, before another",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "ma", "3", "7", "2025", "10", "30");
             form_date(f, "mb", "12", "31", "2025", "23", "59");
         },
         true, utc(2025, 3, 7, 10, 30), utc(2025, 12, 31, 23, 59) - 1},
        {"hour and minute left out: the start of the day",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "ma", "2", "28", "2024");
         },
         true, utc(2024, 2, 28, 0, 0), open_high},
        {"the boxes win over the dates",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "ma", "13", "40", "1800");
             f->set("maepoch", "on");
             form_date(f, "mb", "1", "1", "2020");
             f->set("mbcurtime", "on");
         },
         true, 0, now},
        {"month 13",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "ma", "13", "1", "2025");
         },
         false, 0, 0},
        {"the 31st of April",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "mb", "4", "31", "2025");
         },
         false, 0, 0},
        {"a day that is no number",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "mb", "4", "x", "2025");
         },
         false, 0, 0},
        {"a year before the epoch",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "ma", "1", "1", "1969");
         },
         false, 0, 0},
        {"minute 60",
         [](CGIMap *f) {
             f->set("show", "1");
             form_date(f, "ma", "1", "1", "2025", "10", "60");
         },
         false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CGIMap form;
        c.fill(&form);
        InterfaceCacheRange range;
        range.low = range.high = 12345; /* left alone when the dates are not valid */
        // The ASSERT stops a case whose validity is wrong, so the bounds are compared only when
        // the result matched.
        ASSERT_EQ(c.valid, interface_cache_form_range(form, "ma", "mb", now, &range));
        EXPECT_EQ(c.valid ? c.low : 12345, range.low);
        EXPECT_EQ(c.valid ? c.high : 12345, range.high);
    }
}

TEST(CachePage, SearchListsTheObjectsInTheDateRanges)
{
    configure({});
    CacheSection *s = section();
    const char *old_url = "http://dates.test/old";
    const char *new_url = "http://dates.test/new";
    // Both objects are stored first, and their times are then set under the section mutex. "ma"
    // and "mb" filter on the stored time, while "aa" and "ab" filter on the access time.
    ASSERT_TRUE(store(old_url, "Cache-Control: max-age=60\r\n", "old"));
    ASSERT_TRUE(store(new_url, "Cache-Control: max-age=60\r\n", "new"));
    s->mutex_lock();
    CACHEMAP *o = s->hash_find(old_url);
    // The old object is stored in 2020 and accessed in 2021. The new one is stored at 05:05 on 5
    // May 2024 and accessed in 2025.
    o->stored = utc(2020, 1, 1, 0, 0);
    o->accessed = utc(2021, 6, 1, 12, 0);
    CACHEMAP *n = s->hash_find(new_url);
    n->stored = utc(2024, 5, 5, 5, 5);
    n->accessed = utc(2025, 1, 1, 0, 0);
    s->unlock();
    struct Case {
        const char *name;
        void (*fill)(CGIMap *form);
        bool old_listed, new_listed;
    };
    // "up to its minute" sets the end to 05:05 on 5 May 2024, which becomes that minute minus one
    // second. The new object was stored exactly at 05:05, so it is left out. Two filters combine:
    // accessed after 2024 excludes the old object, and modified before 2021 excludes the new one.
    const Case cases[] = {
        {"no dates", [](CGIMap *) {}, true, true},
        {"modified after 2023",
         [](CGIMap *f) { form_date(f, "ma", "1", "1", "2023"); }, false, true},
        {"modified before 2023",
         [](CGIMap *f) { form_date(f, "mb", "1", "1", "2023"); }, true, false},
        {"modified up to its minute, not into it",
         [](CGIMap *f) { form_date(f, "mb", "5", "5", "2024", "5", "5"); }, true, false},
        {"accessed in 2021",
         [](CGIMap *f) {
             form_date(f, "aa", "1", "1", "2021");
             form_date(f, "ab", "1", "1", "2022");
         },
         true, false},
        {"accessed after 2024, modified before 2021",
         [](CGIMap *f) {
             form_date(f, "aa", "1", "1", "2024");
             form_date(f, "mb", "1", "1", "2021");
         },
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CGIMap form;
        form.set("show", "1");
        form.set("allsizes", "on");
        // The pattern limits the listing to the two objects of this test, so the count of listed
        // files depends only on the dates.
        form.set("pattern", "^http://dates\\.test/");
        c.fill(&form);
        Filebuf page;
        interface_cache_page(s, &page, form, nullptr);
        std::string text(page.data, page.size);
        EXPECT_EQ(c.old_listed, text.find(">http://dates.test/old</a>") != std::string::npos);
        EXPECT_EQ(c.new_listed, text.find(">http://dates.test/new</a>") != std::string::npos);
        // The count line must give the number of objects listed. Adding the two bools gives 0, 1
        // or 2.
        EXPECT_NE(std::string::npos,
                  text.find("listed " + std::to_string(c.old_listed + c.new_listed) + " files"));
    }
    CGIMap bad;
    bad.set("show", "1");
    // 30 February 2024 is not a date, so the page reports the error and lists nothing at all.
    form_date(&bad, "aa", "2", "30", "2024");
    Filebuf page;
    interface_cache_page(s, &page, bad, nullptr);
    std::string text(page.data, page.size);
    EXPECT_NE(std::string::npos, text.find("A date is not valid."));
    EXPECT_EQ(std::string::npos, text.find("listed "));
}

TEST(CachePage, ObjectInformationOfTheCacheCommand)
{
    configure({});
    CacheSection *s = section();
    // cache_show() finds the section through cache_section. It is set here and cleared at the end,
    // so later tests do not see it.
    cache_section = s;
    const char *url = "http://info.test:8080/page?a=<b>";
    ASSERT_TRUE(store(url, "Cache-Control: max-age=600\r\nX-Note: <i>tagged</i>\r\n", "hello"));
    s->mutex_lock();
    CACHEMAP *o = s->hash_find(url);
    ASSERT_NE(o, nullptr);
    // The object is stored at 14:00 with max-age 600, so Expires and "Fresh until" both show
    // 14:10. The ages and the 10% factor shown come from the default Settings.
    o->stored = utc(2026, 12, 13, 14, 0);
    o->dated = 0; /* the dates are read again for the new stored time */
    s->unlock();

    struct Case {
        const char *file;
        std::vector<std::string> shown;
    };
    // The URL's "<b>" and the X-Note header's tags must appear escaped. The second case asks about
    // a path that has no object, which shows "Nothing found".
    const Case cases[] = {
        {"/page?a=<b>",
         {"Cache information for http://info.test:8080/page?a=&lt;b&gt;</title>",
          "<td>Path</td><td>(memory only)</td>", "<td>Size</td><td>5 bytes</td>",
          "<td>Retrieved</td><td>Sun, 13 Dec 2026 14:00:00 GMT</td>",
          "<td>Last modified</td><td>none</td>",
          "<td>Expires</td><td>Sun, 13 Dec 2026 14:10:00 GMT</td>",
          "<td>Fresh until</td><td>Sun, 13 Dec 2026 14:10:00 GMT</td>",
          "<td>Maximum age</td><td>604800 seconds</td>",
          "<td>Validate age</td><td>3600 seconds</td>",
          "<td>Last-Modified time factor</td><td>10%</td>", "<td>MD5 sum</td><td>none</td>",
          "<td>Flags</td><td>CACHE_MEM</td>", "X-Note: &lt;i&gt;tagged&lt;/i&gt;"}},
        {"/elsewhere", {"Cache information for http://info.test:8080/elsewhere", "Nothing found"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = std::string("GET http://info.test:8080") + c.file +
                           " HTTP/1.1\r\nHost: info.test:8080\r\n\r\n";
        // The request is detached before connection_free() and freed on its own, as in
        // RequestDirectives.
        CONNECTION_T *conn = connection_new();
        conn->request = http_header_parse_request(text.data(), text.size(), nullptr);
        ASSERT_NE(conn->request, nullptr);
        Filebuf page;
        cache_show(conn, &page);
        std::string shown(page.data, page.size);
        for (const std::string &part : c.shown)
            EXPECT_NE(std::string::npos, shown.find(part)) << part << "\n" << shown;
        // No raw "<i>" may appear anywhere on the page, so the stored header is escaped wherever
        // it is shown.
        EXPECT_EQ(std::string::npos, shown.find("<i>")) << "the stored header is escaped";
        http_header_free(conn->request);
        conn->request = nullptr;
        connection_free(conn);
    }
    cache_section = nullptr;
}

TEST(CachePage, FlagText)
{
    const struct {
        unsigned flags;
        const char *text;
    } cases[] = {
        {0, ""},
        {CACHE_DISK | CACHE_MEM, "CACHE_DISK, CACHE_MEM"},
        {CACHE_WAITABLE | CACHE_WRITING, "CACHE_WRITING"},
        {CACHE_DISCARD | CACHE_FORCE | CACHE_BUFFERWAIT,
         "CACHE_BUFFERWAIT, CACHE_DISCARD, CACHE_FORCE"},
        {CACHE_INVALID | CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
             CACHE_OFFLINE | CACHE_CLEAN,
         "CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, CACHE_VIOLATION, "
         "CACHE_OFFLINE, CACHE_CLEAN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, cache_flag_text(c.flags)) << c.flags;
}
