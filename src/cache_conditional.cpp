/*
 * cache_conditional.cpp - a client's conditional and range requests judged
 * against a stored answer, the revalidation request made of the stored
 * validators, and the stored header refreshed by a 304.
 *
 * DESIGN: plain functions over HEADER records, no locks and no cache
 * objects: the callers hand in a copy of the stored header. A request's
 * conditions are read from its received lines, which the proxy never
 * changes, so they survive the revalidation that replaces what goes to the
 * server.
 */
#include "cache_conditional.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "header.h"
#include "http_date.h"

static const char *cache_skip_blanks(const char *p);
static bool cache_etag_next(const char **at, std::string *opaque, bool *is_weak);
static bool cache_etag_parse(const char *text, std::string *opaque, bool *is_weak);
static std::string cache_lines_joined(const HEADER *hdr, const char *name, int *n_lines);
static bool cache_is_method(const HEADER *request, const char *method);
static bool cache_if_range_holds(const char *if_range, const HEADER *stored);
static bool cache_number(const char **at, uint64_t *value);
static bool cache_name_in(const std::string &name, const char *const *names);

/* Lines of a stored answer a 304 keeps: what a cache needs to refresh its
 * own copy. The dedicated fields (Cache-Control, Expires, Last-Modified)
 * stay as they are. */
static const char *const CACHE_VALIDATOR_LINES[] = {"ETag", "Content-Location", "Date", "Vary",
                                                    nullptr};

/* Lines of a 304 that never replace stored ones: they frame or code the
 * stored body, are the proxy's own, belong to one hop, or would share one
 * user's cookie. */
static const char *const CACHE_KEPT_LINES[] = {"Content-Length",
                                               "Transfer-Encoding",
                                               "Content-Encoding",
                                               "Content-Range",
                                               "Content-Type",
                                               "Age",
                                               "X-Cache",
                                               "Connection",
                                               "Proxy-Connection",
                                               "Keep-Alive",
                                               "TE",
                                               "Trailer",
                                               "Upgrade",
                                               "Proxy-Authenticate",
                                               "Set-Cookie",
                                               "Set-Cookie2",
                                               nullptr};

/* Lines the parser keeps in fields of their own that a 304 does replace. */
static const char *const CACHE_FIELD_LINES[] = {"Cache-Control", "Expires", "Last-Modified",
                                                nullptr};

/*------------------------------------------------------------ dates ---*/
/* The time of an HTTP date in any of its forms (http_date_parse()), or -1
 * when <text> is none (or NULL). */
static time_t
cache_http_date(const char *text)
{
    time_t when = -1;
    return http_date_parse(text, time(nullptr), &when) ? when : -1;
}

/*-------------------------------------------------------- conditions ---*/
bool
cache_etag_list_matches(const char *list, const char *etag)
{
    if (list == nullptr)
        return false;
    const char *p = cache_skip_blanks(list);
    if (*p == '*' && *cache_skip_blanks(p + 1) == '\0')
        return true;
    std::string stored;
    bool is_stored_weak = false;
    if (!cache_etag_parse(etag, &stored, &is_stored_weak))
        return false;
    std::string tag;
    bool is_weak = false;
    while (cache_etag_next(&p, &tag, &is_weak)) {
        if (tag == stored)
            return true;
    }
    return false;
}

bool
cache_not_modified(const HEADER *request, const HEADER *stored, time_t stored_time)
{
    if (request == nullptr || stored == nullptr ||
        !(cache_is_method(request, "GET") || cache_is_method(request, "HEAD")))
        return false;
    int n_lines = 0;
    std::string list = cache_lines_joined(request, "If-None-Match", &n_lines);
    if (n_lines > 0)
        return cache_etag_list_matches(list.c_str(), header_value(stored, "ETag"));
    std::string since = cache_lines_joined(request, "If-Modified-Since", &n_lines);
    if (n_lines != 1)
        return false;
    time_t asked = cache_http_date(since.c_str());
    if (asked < 0)
        return false;
    /* The stored answer's own date of change, else the date it was made,
     * else when it came. */
    time_t changed = cache_http_date(stored->last_modified);
    if (changed < 0)
        changed = cache_http_date(header_value(stored, "Date"));
    if (changed < 0)
        changed = stored_time;
    return changed <= asked;
}

/*------------------------------------------------------------ ranges ---*/
CacheRange
cache_range_select(const HEADER *request, const HEADER *stored, uint64_t length, uint64_t *first,
                   uint64_t *last)
{
    const char *range = request != nullptr ? header_value(request, "Range") : nullptr;
    if (range == nullptr || stored == nullptr || !cache_is_method(request, "GET"))
        return CacheRange::WHOLE;
    const char *if_range = header_value(request, "If-Range");
    if (if_range != nullptr && !cache_if_range_holds(if_range, stored))
        return CacheRange::WHOLE;
    const char *p = cache_skip_blanks(range);
    if (strncasecmp(p, "bytes", 5) != 0)
        return CacheRange::WHOLE;
    p = cache_skip_blanks(p + 5);
    if (*p != '=')
        return CacheRange::WHOLE;
    p++;
    unsigned n_parts = 0, n_satisfiable = 0;
    for (;;) {
        p = cache_skip_blanks(p);
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == '\0')
            break;
        uint64_t from = 0, to = UINT64_MAX;
        bool is_satisfiable;
        if (*p == '-') {
            p++;
            uint64_t suffix = 0;
            if (!cache_number(&p, &suffix))
                return CacheRange::WHOLE;
            /* The last <suffix> bytes: none of an empty body, nor none at all. */
            is_satisfiable = suffix > 0 && length > 0;
            from = suffix < length ? length - suffix : 0;
        } else {
            if (!cache_number(&p, &from) || *p != '-')
                return CacheRange::WHOLE;
            p++;
            if (isdigit(static_cast<unsigned char>(*p)) && !cache_number(&p, &to))
                return CacheRange::WHOLE;
            if (to < from) /* the whole field is invalid: ignored */
                return CacheRange::WHOLE;
            is_satisfiable = from < length;
        }
        p = cache_skip_blanks(p);
        if (*p != ',' && *p != '\0')
            return CacheRange::WHOLE;
        n_parts++;
        if (is_satisfiable) {
            n_satisfiable++;
            *first = from;
            *last = to < length ? to : length - 1;
        }
    }
    if (n_parts == 0)
        return CacheRange::WHOLE;
    if (n_satisfiable == 0)
        return CacheRange::UNSATISFIABLE;
    /* Several parts would need a multipart body: the whole one serves too. */
    return n_satisfiable == 1 ? CacheRange::PART : CacheRange::WHOLE;
}

/*--------------------------------------------------- answers, requests ---*/
void
cache_validator_answer(HEADER *resp, int code)
{
    resp->code = code;
    bool is_unsatisfiable = code == 416;
    /* A 416 describes no stored answer: nothing in it may be kept by a
     * cache as if it were one. */
    if (is_unsatisfiable) {
        header_text_set(&resp->cache_control, nullptr);
        header_text_set(&resp->expires, nullptr);
        header_text_set(&resp->last_modified, nullptr);
    }
    header_text_set(&resp->content_type, nullptr);
    header_text_set(&resp->mime_type, nullptr);
    header_text_set(&resp->content_encoding, nullptr);
    header_text_set(&resp->location, nullptr);
    header_text_set(&resp->www_authenticate, nullptr);
    header_text_set(&resp->proxy_authenticate, nullptr);
    for (HTTP_HEADER &line : resp->headers) {
        bool is_kept = is_unsatisfiable ? strcasecmp(line.name.c_str(), "Date") == 0
                                        : cache_name_in(line.name, CACHE_VALIDATOR_LINES);
        if (!is_kept)
            line.pass = 0;
    }
    resp->chunked = 0;
    resp->flags &= ~(HEADER_FL_LENGTH | HEADER_FL_UNTIL_CLOSE);
    resp->content_length = 0;
    if (is_unsatisfiable)
        header_content_length_set(resp, 0);
}

void
cache_revalidation_set(HEADER *request, const HEADER *stored)
{
    const char *etag = stored != nullptr ? header_value(stored, "ETag") : nullptr;
    header_text_set(&request->if_none_match, etag);
    header_text_set(&request->if_modified_since,
                    stored != nullptr ? stored->last_modified : nullptr);
    header_text_set(&request->range, nullptr);
    static const char *const clients_own[] = {"If-None-Match", "If-Modified-Since", "Range",
                                              "If-Range", nullptr};
    for (std::list<HTTP_HEADER> *lines : {&request->headers, &request->filtered}) {
        for (HTTP_HEADER &line : *lines) {
            if (cache_name_in(line.name, clients_own))
                line.pass = 0;
        }
    }
}

HEADER *
cache_refreshed_header(const HEADER *stored, const HEADER *not_modified)
{
    HEADER *fresh = http_header_dup(stored);
    std::list<HTTP_HEADER> taken;
    for (const HTTP_HEADER &line : not_modified->headers) {
        if (cache_name_in(line.name, CACHE_KEPT_LINES))
            continue;
        if (line.pass == 1 || cache_name_in(line.name, CACHE_FIELD_LINES))
            taken.push_back(line);
    }
    /* Every stored line of a name the 304 brings goes; the 304's follow. */
    fresh->headers.remove_if([&](const HTTP_HEADER &line) {
        for (const HTTP_HEADER &t : taken)
            if (strcasecmp(t.name.c_str(), line.name.c_str()) == 0)
                return true;
        return false;
    });
    fresh->headers.splice(fresh->headers.end(), taken);
    if (not_modified->cache_control != nullptr)
        header_text_set(&fresh->cache_control, not_modified->cache_control);
    if (not_modified->expires != nullptr)
        header_text_set(&fresh->expires, not_modified->expires);
    if (not_modified->last_modified != nullptr)
        header_text_set(&fresh->last_modified, not_modified->last_modified);
    return fresh;
}

/*----------------------------------------------------------- helpers ---*/
static const char *
cache_skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

/* cache_etag_next() - the next entity tag of a list at <*at>, commas and
 * blanks before it skipped; false at the end of the list or at something
 * that is no entity tag. */
static bool
cache_etag_next(const char **at, std::string *opaque, bool *is_weak)
{
    const char *p = *at;
    while (*p == ' ' || *p == '\t' || *p == ',')
        p++;
    *is_weak = p[0] == 'W' && p[1] == '/';
    if (*is_weak)
        p += 2;
    if (*p != '"')
        return false;
    const char *end = strchr(p + 1, '"');
    if (end == nullptr)
        return false;
    opaque->assign(p + 1, static_cast<size_t>(end - p - 1));
    *at = end + 1;
    return true;
}

/* cache_etag_parse() - <text> as one entity tag; false for NULL or
 * anything else. */
static bool
cache_etag_parse(const char *text, std::string *opaque, bool *is_weak)
{
    if (text == nullptr)
        return false;
    const char *p = text;
    return cache_etag_next(&p, opaque, is_weak) && *cache_skip_blanks(p) == '\0';
}

/* The values of every received line named <name>, joined with ", "; their
 * count in <*n_lines>. */
static std::string
cache_lines_joined(const HEADER *hdr, const char *name, int *n_lines)
{
    std::string joined;
    *n_lines = 0;
    for (const HTTP_HEADER &line : hdr->headers) {
        if (strcasecmp(line.name.c_str(), name) != 0)
            continue;
        if ((*n_lines)++ > 0)
            joined += ", ";
        joined += line.value;
    }
    return joined;
}

static bool
cache_is_method(const HEADER *request, const char *method)
{
    return request->method != nullptr && strcasecmp(request->method, method) == 0;
}

/* If-Range: an entity tag holds when it is strong and the stored ETag is
 * the same strong tag; a date holds when it is the stored Last-Modified. */
static bool
cache_if_range_holds(const char *if_range, const HEADER *stored)
{
    const char *p = cache_skip_blanks(if_range);
    if (*p == '"' || (p[0] == 'W' && p[1] == '/')) {
        std::string asked, have;
        bool is_asked_weak = true, is_have_weak = true;
        return cache_etag_parse(p, &asked, &is_asked_weak) && !is_asked_weak &&
               cache_etag_parse(header_value(stored, "ETag"), &have, &is_have_weak) &&
               !is_have_weak && asked == have;
    }
    time_t asked = cache_http_date(p);
    return asked >= 0 && asked == cache_http_date(stored->last_modified);
}

/* cache_number() - the decimal digits at <*at> (at least one), past them;
 * a number too large for 64 bits is the largest one. */
static bool
cache_number(const char **at, uint64_t *value)
{
    const char *p = *at;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    *value = n;
    *at = p;
    return true;
}

static bool
cache_name_in(const std::string &name, const char *const *names)
{
    for (; *names != nullptr; names++)
        if (strcasecmp(name.c_str(), *names) == 0)
            return true;
    return false;
}
