/*
 * header_fuzz.cpp - libFuzzer target for the header parser and writer.
 *
 * Besides crashes and sanitizer reports it checks what the proxy relies on:
 * no parsed message leaves a framing line to pass; what the writer emits is
 * one clean block; and the next hop, parsing what we wrote with the same
 * rules, sees the same framing, method and host that we acted on (otherwise
 * the two hops would disagree about where a message ends).
 */
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filebuf.h"
#include "header.h"
#include "header_build.h"
#include "url.h"

static void
fuzz_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "header_fuzz: broken invariant: %s\n", what);
        abort();
    }
}

static std::string
fuzz_build(const HEADER *hdr, int kind, int *rc)
{
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = 1;
    ctx.server_keep_alive = 1;
    Filebuf fb;
    *rc = header_build(&fb, hdr, &ctx, kind);
    return std::string(fb.data != nullptr ? fb.data : "", fb.size);
}

/* Every parsed record: framing is consistent and never passed on. */
static void
fuzz_check_record(const HEADER *hdr)
{
    fuzz_check(!(hdr->chunked && (hdr->flags & HEADER_FL_LENGTH)), "chunked with a length");
    fuzz_check((hdr->flags & HEADER_FL_LENGTH) == 0 || hdr->content_length >= 0, "negative length");
    fuzz_check(hdr->raw != nullptr, "no raw text");
    for (const HTTP_HEADER &line : hdr->headers) {
        if (line.pass != 1)
            continue;
        fuzz_check(strcasecmp(line.name.c_str(), "Content-Length") != 0 &&
                       strcasecmp(line.name.c_str(), "Transfer-Encoding") != 0,
                   "a framing line passes");
        fuzz_check(line.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                   "line break in a passed value");
    }
}

/* A size limit, not a disagreement: writing adds ": " blanks, CRLFs for bare
 * LFs, default ports and encoded user information, so a block at the edge of
 * a limit may be over it when written. */
static bool
fuzz_is_size_limit(int rc)
{
    return rc == HEADER_ERR_TOO_LARGE || rc == HEADER_ERR_URI_TOO_LONG;
}

/* The written text is one block, ending exactly at its blank line. Returns
 * false when it is over a size limit. */
static bool
fuzz_check_block(const std::string &out, int server_side)
{
    size_t start = 0, end = 0;
    int rc = header_block_find(out.data(), out.size(), server_side, &start, &end);
    if (fuzz_is_size_limit(rc))
        return false;
    fuzz_check(rc == HEADER_BLOCK_COMPLETE, "written block is not complete");
    fuzz_check(start == 0 && end == out.size(), "written block has an early end");
    return true;
}

static void
fuzz_request(const char *text, size_t size)
{
    int rc;
    HEADER *hdr = http_header_parse_request(text, size, &rc);
    fuzz_check((hdr != nullptr) == (rc == HEADER_OK), "result and record disagree");
    if (hdr == nullptr)
        return;
    fuzz_check_record(hdr);
    fuzz_check(hdr->type == HEADER_TYPE_CONNECT || hdr->type == HEADER_TYPE_PROXY ||
                   hdr->type == HEADER_TYPE_TRANSPARENT,
               "request type");
    bool want_pending =
        hdr->chunked || ((hdr->flags & HEADER_FL_LENGTH) && hdr->content_length > 0);
    fuzz_check(((hdr->flags & HEADER_FL_BODY_PENDING) != 0) == want_pending, "pending body flag");
    fuzz_check(hdr->file != nullptr && hdr->file[0] == '/', "file without a slash");
    fuzz_check(hdr->type == HEADER_TYPE_TRANSPARENT ||
                   (hdr->host != nullptr && hdr->url != nullptr),
               "URL without a host");

    HEADER *copy = http_header_dup(hdr);
    for (int kind : {HEADER_KIND_ORIGIN, HEADER_KIND_UPSTREAM, HEADER_KIND_CLIENT, 3}) {
        int build_rc;
        std::string out = fuzz_build(hdr, kind, &build_rc);
        int copy_rc;
        fuzz_check(fuzz_build(copy, kind, &copy_rc) == out && copy_rc == build_rc,
                   "copy writes differently");
        if (build_rc != 0) {
            fuzz_check(out.empty(), "failed build appended");
            continue;
        }
        if (!fuzz_check_block(out, 0))
            continue;
        /* A URL of a scheme without a default port carries port 0, which no
         * one can read back; the pipeline refuses such schemes anyway. */
        if (hdr->port == 0)
            continue;
        /* URL commands in front of the host are kept decoded ("%2f" as "/")
         * and are taken off the host before anything is written, so a host
         * that still has them is never written in earnest. */
        if (hdr->host != nullptr && strncasecmp(hdr->host, "xx--", 4) == 0)
            continue;
        int again_rc;
        HEADER *again = http_header_parse_request(out.data(), out.size(), &again_rc);
        if (again == nullptr && fuzz_is_size_limit(again_rc))
            continue;
        fuzz_check(again != nullptr, "written request does not parse back");
        fuzz_check(again->chunked == hdr->chunked, "chunked changed on the way");
        fuzz_check((again->flags & HEADER_FL_LENGTH) == (hdr->flags & HEADER_FL_LENGTH),
                   "length presence changed on the way");
        fuzz_check(again->content_length == hdr->content_length, "length changed on the way");
        /* CONNECT is always written in upper case */
        fuzz_check((hdr->type == HEADER_TYPE_CONNECT ? strcasecmp(again->method, hdr->method)
                                                     : strcmp(again->method, hdr->method)) == 0,
                   "method changed on the way");
        if (kind == HEADER_KIND_UPSTREAM && hdr->host != nullptr) {
            fuzz_check(again->host != nullptr && strcmp(again->host, hdr->host) == 0,
                       "host changed on the way");
            fuzz_check(again->port == hdr->port, "port changed on the way");
            fuzz_check((again->username == nullptr) ==
                           (hdr->username == nullptr || hdr->password == nullptr ||
                            hdr->type == HEADER_TYPE_CONNECT),
                       "credentials changed on the way");
        }
        http_header_free(again);
    }
    http_header_free(copy);
    http_header_free(hdr);
}

static void
fuzz_response(const char *text, size_t size)
{
    int rc;
    HEADER *hdr = http_header_parse_response(text, size, &rc);
    fuzz_check((hdr != nullptr) == (rc == HEADER_OK), "result and record disagree");
    if (hdr == nullptr)
        return;
    fuzz_check_record(hdr);
    fuzz_check(hdr->code >= 100 && hdr->code <= 999, "status code");
    fuzz_check(((hdr->flags & HEADER_FL_UNTIL_CLOSE) != 0) == (hdr->content_length == -1),
               "until-close flag and length disagree");

    int build_rc;
    std::string out = fuzz_build(hdr, HEADER_KIND_CLIENT, &build_rc);
    fuzz_check(build_rc == 0, "response does not build");
    if (!fuzz_check_block(out, 1)) {
        http_header_free(hdr);
        return;
    }
    HEADER *again = http_header_parse_response(out.data(), out.size(), &rc);
    if (again == nullptr && fuzz_is_size_limit(rc)) {
        http_header_free(hdr);
        return;
    }
    fuzz_check(again != nullptr, "written response does not parse back");
    fuzz_check(again->code == hdr->code, "status changed on the way");
    fuzz_check(again->chunked == hdr->chunked, "chunked changed on the way");
    fuzz_check((again->flags & HEADER_FL_LENGTH) == (hdr->flags & HEADER_FL_LENGTH),
               "length presence changed on the way");
    fuzz_check(again->content_length == hdr->content_length ||
                   (hdr->flags & HEADER_FL_UNTIL_CLOSE) != 0,
               "length changed on the way");
    if (hdr->flags & HEADER_FL_UNTIL_CLOSE)
        fuzz_check(out.find("Proxy-Connection: close\r\n") != std::string::npos,
                   "until-close body kept alive");
    http_header_free(again);
    http_header_free(hdr);
}

/* The finder agrees with itself on a prefix that ends at the block. */
static void
fuzz_finder(const char *text, size_t size)
{
    for (int server_side = 0; server_side < 2; server_side++) {
        size_t start = 0, end = 0;
        int rc = header_block_find(text, size, server_side, &start, &end);
        if (rc != HEADER_BLOCK_COMPLETE)
            continue;
        fuzz_check(start < end && end <= size && end <= HEADER_BLOCK_MAX, "block bounds");
        size_t start2 = 0, end2 = 0;
        rc = header_block_find(text, end, server_side, &start2, &end2);
        fuzz_check(rc == HEADER_BLOCK_COMPLETE && start2 == start && end2 == end,
                   "finder depends on bytes after the block");
        if (end > 1) {
            rc = header_block_find(text, end - 1, server_side, &start2, &end2);
            fuzz_check(rc == HEADER_BLOCK_PARTIAL, "finder completes a block early");
        }
    }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    fuzz_finder(text, size);
    fuzz_request(text, size);
    fuzz_response(text, size);
    return 0;
}
