/*
 * cache_conditional_test.cpp - a client's conditions and ranges judged
 * against a stored answer, the revalidation request, and the stored header
 * refreshed by a 304.
 */
#include "cache_conditional.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "header.h"

namespace
{

HEADER *
request(const std::string &lines, const char *method = "GET")
{
    std::string text = std::string(method) + " http://a/x HTTP/1.1\r\nHost: a\r\n" + lines + "\r\n";
    return http_header_parse_request(text.data(), text.size(), nullptr);
}

// Response counterpart of request: a status line with the given code and the reason "X", then the
// caller's lines and the closing CRLF.
HEADER *
response(const std::string &lines, int code = 200)
{
    std::string text = "HTTP/1.1 " + std::to_string(code) + " X\r\n" + lines + "\r\n";
    return http_header_parse_response(text.data(), text.size(), nullptr);
}

// The stored answer every case is judged against. Its Content-Length of 100 matches the size
// passed to cache_range_select, and its Last-Modified, midnight on 1 Jan 2024 UTC, is 1704067200
// in epoch seconds.
const char STORED[] = "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                      "Content-Length: 100\r\nCache-Control: max-age=60\r\n";

} // namespace

// Comparison is weak, so a W/ prefix on either side is ignored. A "*" matches even when nothing is
// stored. An unquoted or unterminated entry matches nothing, and a comma inside quotes does not
// split the list.
TEST(CacheConditional, EntityTagLists)
{
    struct Case {
        const char *list, *etag;
        bool matches;
    } cases[] = {
        {"\"v1\"", "\"v1\"", true},
        {"W/\"v1\"", "\"v1\"", true}, /* weak comparison */
        {"\"v1\"", "W/\"v1\"", true},
        {"\"a\", \"v1\"", "\"v1\"", true},
        {"\"a,b\"", "\"a,b\"", true}, /* a comma inside a tag */
        {"\"a\", \"b\"", "\"v1\"", false},
        {"*", "\"v1\"", true},
        {"*", nullptr, true},
        {"\"v1\"", nullptr, false},
        {"v1", "\"v1\"", false}, /* no quotes: no tag */
        {"\"v1", "\"v1\"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cache_etag_list_matches(c.list, c.etag), c.matches)
            << c.list << " / " << (c.etag ? c.etag : "(none)");
}

// Only GET and HEAD may get a 304. Repeated If-None-Match lines are read together.
// If-Modified-Since holds when the stored Last-Modified is at or before the given date. An
// unparsable date never holds.
TEST(CacheConditional, NotModified)
{
    struct Case {
        const char *lines;
        const char *method;
        bool not_modified;
    } cases[] = {
        {"If-None-Match: \"v1\"\r\n", "GET", true},
        {"If-None-Match: \"v1\"\r\n", "HEAD", true},
        {"If-None-Match: \"v1\"\r\n", "POST", false},
        {"If-None-Match: \"a\"\r\nIf-None-Match: \"v1\"\r\n", "GET", true},
        {"If-None-Match: \"v2\"\r\n", "GET", false},
        {"If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", "GET", true},
        {"If-Modified-Since: Tue, 02 Jan 2024 00:00:00 GMT\r\n", "GET", true},
        {"If-Modified-Since: Sun, 31 Dec 2023 23:59:59 GMT\r\n", "GET", false},
        {"If-Modified-Since: never\r\n", "GET", false},
        /* If-None-Match decides alone */
        {"If-None-Match: \"v2\"\r\nIf-Modified-Since: Tue, 02 Jan 2024 00:00:00 GMT\r\n", "GET",
         false},
        {"", "GET", false},
    };
    HEADER *stored = response(STORED);
    ASSERT_NE(stored, nullptr);
    for (const Case &c : cases) {
        HEADER *req = request(c.lines, c.method);
        ASSERT_NE(req, nullptr) << c.lines;
        EXPECT_EQ(cache_not_modified(req, stored, 0), c.not_modified) << c.method << " " << c.lines;
        http_header_free(req);
    }
    http_header_free(stored);
}

// Without Last-Modified the stored Date stands in. Without either, the third argument is used
// instead: 2000000000 is later than 1704067200, so the answer counts as modified, while exactly
// 1704067200 does not.
TEST(CacheConditional, NotModifiedWithoutLastModified)
{
    HEADER *dated = response("Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n");
    HEADER *bare = response("Content-Length: 1\r\n");
    HEADER *req = request("If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n");
    EXPECT_TRUE(cache_not_modified(req, dated, 2000000000)); /* the Date counts */
    EXPECT_FALSE(cache_not_modified(req, bare, 2000000000)); /* then when it came */
    EXPECT_TRUE(cache_not_modified(req, bare, 1704067200));
    http_header_free(req);
    http_header_free(bare);
    http_header_free(dated);
}

// Ranges are judged against a length of 100, so last is clamped to 99. A suffix of 5 gives 95 to
// 99, and a suffix longer than the body gives 0 to 99. A start at or past 100, a suffix of 0, or a
// start too large to parse is unsatisfiable, while reversed or malformed specs fall back to the
// whole body. With two ranges, one outside the body leaves a single part, but two inside give
// WHOLE. If-Range keeps the part only for a strong match with the ETag or a date equal to
// Last-Modified, and it is ignored without a Range.
TEST(CacheConditional, Ranges)
{
    struct Case {
        const char *lines;
        CacheRange want;
        uint64_t first, last;
    } cases[] = {
        {"Range: bytes=10-19\r\n", CacheRange::PART, 10, 19},
        {"Range: bytes=90-\r\n", CacheRange::PART, 90, 99},
        {"Range: bytes=-5\r\n", CacheRange::PART, 95, 99},
        {"Range: bytes=-500\r\n", CacheRange::PART, 0, 99},
        {"Range: bytes=95-200\r\n", CacheRange::PART, 95, 99},
        {"Range: BYTES=0-0\r\n", CacheRange::PART, 0, 0},
        {"Range: bytes=0-1, 200-300\r\n", CacheRange::PART, 0, 1},
        {"Range: bytes=0-1,5-6\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: bytes=100-\r\n", CacheRange::UNSATISFIABLE, 0, 0},
        {"Range: bytes=-0\r\n", CacheRange::UNSATISFIABLE, 0, 0},
        {"Range: bytes=9-1\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: items=0-1\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: bytes=\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: bytes=a-b\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: bytes=99999999999999999999999-\r\n", CacheRange::UNSATISFIABLE, 0, 0},
        {"Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n", CacheRange::PART, 0, 9},
        {"Range: bytes=0-9\r\nIf-Range: W/\"v1\"\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: bytes=0-9\r\nIf-Range: \"v2\"\r\n", CacheRange::WHOLE, 0, 0},
        {"Range: bytes=0-9\r\nIf-Range: Mon, 01 Jan 2024 00:00:00 GMT\r\n", CacheRange::PART, 0, 9},
        {"Range: bytes=0-9\r\nIf-Range: Tue, 02 Jan 2024 00:00:00 GMT\r\n", CacheRange::WHOLE, 0,
         0},
        {"If-Range: \"v1\"\r\n", CacheRange::WHOLE, 0, 0},
    };
    HEADER *stored = response(STORED);
    for (const Case &c : cases) {
        HEADER *req = request(c.lines);
        ASSERT_NE(req, nullptr) << c.lines;
        // The outputs are only checked for PART, and zeroing them keeps the unchecked cases
        // defined.
        uint64_t first = 0, last = 0;
        EXPECT_EQ(cache_range_select(req, stored, 100, &first, &last), c.want) << c.lines;
        if (c.want == CacheRange::PART) {
            EXPECT_EQ(first, c.first) << c.lines;
            EXPECT_EQ(last, c.last) << c.lines;
        }
        http_header_free(req);
    }
    // A HEAD request gets WHOLE even with a valid Range.
    HEADER *head = request("Range: bytes=0-9\r\n", "HEAD");
    uint64_t first = 0, last = 0;
    EXPECT_EQ(cache_range_select(head, stored, 100, &first, &last), CacheRange::WHOLE);
    http_header_free(head);
    http_header_free(stored);
}

// Revalidation replaces the client's conditionals with the stored ETag and Last-Modified and drops
// the Range. It marks the client's own lines pass 0, but their parsed values remain on the
// request.
TEST(CacheConditional, RevalidationAsksWithTheStoredValidators)
{
    HEADER *stored = response(STORED);
    HEADER *bare = response("Content-Length: 1\r\n");
    HEADER *req = request("If-None-Match: \"mine\"\r\nIf-Modified-Since: Sun, 31 Dec 2023 00:00:00 "
                          "GMT\r\nRange: bytes=0-1\r\nIf-Range: \"v1\"\r\n");
    cache_revalidation_set(req, stored);
    EXPECT_STREQ(req->if_none_match, "\"v1\"");
    EXPECT_STREQ(req->if_modified_since, "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(req->range, nullptr);
    for (const HTTP_HEADER &line : req->headers)
        EXPECT_EQ(line.pass, 0) << line.name; /* the client's own stay behind */
    /* ... and still count for the client's answer */
    EXPECT_FALSE(cache_not_modified(req, stored, 0));
    // When the stored answer has no validators, both fields become null, so the upstream request
    // carries no condition.
    cache_revalidation_set(req, bare);
    EXPECT_EQ(req->if_none_match, nullptr);
    EXPECT_EQ(req->if_modified_since, nullptr);
    http_header_free(req);
    http_header_free(bare);
    http_header_free(stored);
}

// Turning the stored header into a 304 clears the length flag and the content type. It keeps the
// parsed Cache-Control and Last-Modified, and it leaves only the ETag, Date and Vary lines marked
// to pass.
TEST(CacheConditional, NotModifiedAnswerKeepsTheValidators)
{
    HEADER *resp = response(std::string(STORED) + "Content-Type: text/plain\r\nDate: x\r\n"
                                                  "X-Other: y\r\nVary: Accept\r\n");
    cache_validator_answer(resp, 304);
    EXPECT_EQ(resp->code, 304);
    EXPECT_EQ(resp->flags & HEADER_FL_LENGTH, 0u);
    EXPECT_EQ(resp->content_type, nullptr);
    EXPECT_STREQ(resp->cache_control, "max-age=60");
    EXPECT_STREQ(resp->last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
    for (const HTTP_HEADER &line : resp->headers) {
        bool kept = line.name == "ETag" || line.name == "Date" || line.name == "Vary";
        EXPECT_EQ(line.pass == 1, kept) << line.name;
    }
    http_header_free(resp);
}

// The 304's fields override the stored ones, as Cache-Control and X-Version show, and lines only
// in the stored header survive. The 304's Content-Length of 0 does not replace 100, its Set-Cookie
// is not taken, and the shared ETag appears once.
TEST(CacheConditional, RefreshedHeaderTakesThe304Fields)
{
    HEADER *stored = response(std::string(STORED) + "X-Version: 1\r\nX-Kept: k\r\n");
    HEADER *nm = response("ETag: \"v1\"\r\nCache-Control: max-age=600\r\nX-Version: 2\r\n"
                          "Content-Length: 0\r\nSet-Cookie: a=b\r\n",
                          304);
    HEADER *fresh = cache_refreshed_header(stored, nm);
    EXPECT_STREQ(fresh->cache_control, "max-age=600");
    EXPECT_EQ(fresh->content_length, 100);
    EXPECT_STREQ(header_value(fresh, "X-Version"), "2");
    EXPECT_STREQ(header_value(fresh, "X-Kept"), "k");
    EXPECT_EQ(header_value(fresh, "Set-Cookie"), nullptr);
    int n_etags = 0;
    for (const HTTP_HEADER &line : fresh->headers)
        n_etags += line.name == "ETag";
    EXPECT_EQ(n_etags, 1);
    // The refreshed header is a separate object freed on its own, apart from both inputs.
    http_header_free(fresh);
    http_header_free(nm);
    http_header_free(stored);
}
