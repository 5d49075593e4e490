/*
 * interface_cache.cpp - the web interface's cache page ("/cache"): the usage
 * of the memory cache and of each disk store, the search form (URL pattern,
 * modification and access dates, size) and the objects it finds, each linked
 * to the "cache" command's page about it, or deleted when the form asks.
 *
 * DESIGN: the page reads the cache section's accounting under the section's
 * mutex, then reads the form and compiles the pattern without it, and takes
 * it again for one walk of the index that writes the rows and invalidates
 * the objects a deletion picks. Objects in use are counted, never listed or
 * deleted. A deletion needs the anti-forgery token of the browser's session.
 */
#include "interface_cache.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "cache.h"
#include "cache_vary.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "regexp.h"
#include "registry.h"

/* The date fields of a range end, in the order the form shows them. */
static const char *const interface_cache_date_fields[] = {"month", "day", "year", "hour", "minute"};

/* InterfaceCacheRow - what a row of the object list says of an object
 * besides its sizes, escaped for the page. */
struct InterfaceCacheRow {
    std::string url, link;           /* its URL and the "cache" command's link for it */
    std::string variant;             /* the fields it varies on and the values that
                                      * picked it; "-" when it does not vary */
    std::string etag, last_modified; /* its validators; "-" when none or not mapped */
};

static InterfaceCacheRow interface_cache_row(CacheSection *cs, CACHEMAP *o);
static unsigned interface_cache_percent(uint64_t part, uint64_t whole);
static std::string interface_cache_command_url(const char *key);
static uint64_t interface_cache_form_size(const CGIMap &form, const char *name, uint64_t fallback);
static int interface_cache_form_date(const CGIMap &form, const std::string &prefix, time_t *when);
static void interface_cache_form_dates(Filebuf *page, const CGIMap &form, const char *label,
                                       const char *prefix, const char *box, const char *box_label,
                                       time_t now);

/*------------------------------------------------------------- the page ---*/
void
interface_page_cache(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    if (cache_section == nullptr)
        interface_note(page, "View cache entries", "There is no object cache.");
    else
        interface_cache_page(cache_section, page, form, conn);
}

void
interface_cache_page(CacheSection *cs, Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    cs->mutex_lock();
    page->Addf("<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td colspan=\"4\" align=\"center\">Cache</td></tr>\n"
               "<tr><td>Memory cache</td><td>%u entries</td><td>%zu bytes</td><td>%u%%</td></tr>\n",
               cs->mem_entries, cs->mem_bytes,
               interface_cache_percent(cs->mem_bytes, cs->memory_size));
    for (const Store &store : cs->stores) {
        if (store.directory.empty())
            continue;
        std::string name = interface_escape(store.directory);
        page->Addf("<tr><td>Disk cache %s</td><td>%u entries</td><td>%llu bytes</td>"
                   "<td>%u%%</td></tr>\n",
                   name.c_str(), store.entries, static_cast<unsigned long long>(store.used),
                   interface_cache_percent(store.used, store.size_limit));
    }
    page->Addf("</table>\n");
    cs->unlock();

    std::string pattern = form["pattern"];
    bool is_all_sizes = form.has("allsizes") || !form.has("show");
    uint64_t min = is_all_sizes ? 0 : interface_cache_form_size(form, "minsize", 0);
    uint64_t max =
        is_all_sizes ? UINT64_MAX : interface_cache_form_size(form, "maxsize", UINT64_MAX);
    std::string token = interface_escape(interface_form_token(conn));
    time_t now = time(nullptr);
    page->Addf("<form action=\"cache\" method=\"post\">\n"
               "<input type=\"hidden\" name=\"show\" value=\"1\">\n"
               "<input type=\"hidden\" name=\"%s\" value=\"%s\">\n"
               "<table class=\"dialog\" align=\"center\">\n"
               "<tr><td>URL pattern</td><td><input type=\"text\" name=\"pattern\" value=\"%s\">"
               "</td></tr>\n"
               "<tr><td colspan=\"2\">Dates are month/day/year hour:minute in UTC</td></tr>\n",
               INTERFACE_TOKEN_PARAM, token.c_str(), interface_escape(pattern).c_str());
    interface_cache_form_dates(page, form, "Modified after", "ma", "epoch", "any time", now);
    interface_cache_form_dates(page, form, "Modified before", "mb", "curtime", "now", now);
    interface_cache_form_dates(page, form, "Accessed after", "aa", "epoch", "any time", now);
    interface_cache_form_dates(page, form, "Accessed before", "ab", "curtime", "now", now);
    page->Addf("<tr><td>Size</td><td><input type=\"checkbox\" name=\"allsizes\"%s> any, or from "
               "<input type=\"text\" name=\"minsize\" size=\"10\" value=\"%s\"> to "
               "<input type=\"text\" name=\"maxsize\" size=\"10\" value=\"%s\"> bytes</td></tr>\n"
               "<tr><td>Delete</td><td><input type=\"checkbox\" name=\"delete\"> the matching "
               "objects</td></tr>\n"
               "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Search\">"
               "</td></tr>\n</table>\n</form>\n",
               is_all_sizes ? " checked" : "", interface_escape(form["minsize"]).c_str(),
               interface_escape(form["maxsize"]).c_str());
    if (!form.has("show"))
        return;

    InterfaceCacheRange modified, accessed;
    if (!interface_cache_form_range(form, "ma", "mb", now, &modified) ||
        !interface_cache_form_range(form, "aa", "ab", now, &accessed)) {
        page->Addf("<p align=\"center\">A date is not valid.</p>\n");
        return;
    }
    regex_pattern_t *re = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REGEXP_ICASE);
    if (!pattern.empty() && re == nullptr) {
        page->Addf("<p align=\"center\">The pattern does not compile.</p>\n");
        return;
    }
    /* Deleting changes state: only with the token of the browser's session. */
    bool is_delete = form.has("delete") && interface_form_token_valid(conn, form);
    unsigned listed = 0, in_use = 0;
    std::vector<CACHEMAP *> doomed;
    page->Addf("<table class=\"list\" align=\"center\">\n<tr class=\"listhead\"><td>URL</td>"
               "<td>Variant of</td><td>Entity tag</td><td>Last-Modified</td>"
               "<td>Size</td><td>Memory</td><td>Disk</td><td>Users</td></tr>\n");
    cs->mutex_lock();
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        for (CACHEMAP *o = cs->buckets[b]; o != nullptr; o = o->next) {
            uint64_t body = cache_body_length(o);
            if (body < min || body > max || o->stored < modified.low ||
                o->stored > modified.high || o->accessed < accessed.low ||
                o->accessed > accessed.high || (re != nullptr && reg_exec(re, o->key) != 0))
                continue;
            if (o->users > 0 || (o->flags & CACHE_WRITING) != 0) {
                in_use++;
                continue;
            }
            listed++;
            if (is_delete) {
                doomed.push_back(o);
                continue;
            }
            InterfaceCacheRow row = interface_cache_row(cs, o);
            page->Addf("<tr class=\"%s\"><td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td>"
                       "<td>%s</td><td>%llu</td><td>%s</td><td>%s</td><td>%u</td></tr>\n",
                       listed % 2 != 0 ? "listeven" : "listodd", row.link.c_str(), row.url.c_str(),
                       row.variant.c_str(), row.etag.c_str(), row.last_modified.c_str(),
                       static_cast<unsigned long long>(body),
                       (o->flags & CACHE_MEM) != 0 ? "yes" : "no",
                       (o->flags & CACHE_DISK) != 0 ? "yes" : "no", o->users);
        }
    }
    for (CACHEMAP *o : doomed) {
        o->users++;
        cs->invalidate_unlocked(o);
    }
    cs->unlock();
    reg_free(re);
    page->Addf("</table>\n<p align=\"center\">%s %u files</p>\n"
               "<p align=\"center\">another %u files that were in use</p>\n",
               is_delete ? "deleted" : "listed", listed, in_use);
}

bool
interface_cache_form_range(const CGIMap &form, const char *after, const char *before, time_t now,
                           InterfaceCacheRange *out)
{
    bool is_sent = form.has("show");
    InterfaceCacheRange range;
    range.high = std::numeric_limits<time_t>::max();
    std::string prefix = after;
    time_t when = 0;
    if (!(form.has(prefix + "epoch") || !is_sent)) {
        int rc = interface_cache_form_date(form, prefix, &when);
        if (rc < 0)
            return false;
        if (rc > 0)
            range.low = when;
    }
    prefix = before;
    if (form.has(prefix + "curtime") || !is_sent) {
        range.high = now;
    } else {
        int rc = interface_cache_form_date(form, prefix, &when);
        if (rc < 0)
            return false;
        if (rc > 0)
            range.high = when - 1;
    }
    *out = range;
    return true;
}

const Module interface_cache_module = {
    .name = "cache page",
    .pages = {{"/cache", "View cache entries", 21, interface_page_cache, 0, 8}},
};

/*-------------------------------------------------------------- helpers ---*/
static unsigned
interface_cache_percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0 : static_cast<unsigned>(part * 100 / whole);
}

/* interface_cache_row() - the row of <o>: a variant's key is shown as its
 * URL with the fields and values that pick it. Cache mutex held. */
static InterfaceCacheRow
interface_cache_row(CacheSection *cs, CACHEMAP *o)
{
    InterfaceCacheRow row;
    std::string url = o->key, names;
    if (!cache_variant_split(o->key, &url, &names))
        names.clear();
    std::string variant = cache_variant_shown(names, o->variant_label);
    const HEADER *resp = cs->response_unlocked(o);
    const char *etag = resp != nullptr ? header_value(resp, "ETag") : nullptr;
    const char *last_modified = resp != nullptr ? resp->last_modified : nullptr;
    row.url = interface_escape(url);
    row.link = interface_escape(interface_cache_command_url(url.c_str()));
    row.variant = interface_escape(variant);
    row.etag = interface_escape(etag != nullptr ? etag : "-");
    row.last_modified = interface_escape(last_modified != nullptr ? last_modified : "-");
    return row;
}

/* The URL that asks the "cache" command about the object of <key>. */
static std::string
interface_cache_command_url(const char *key)
{
    std::string url = key;
    size_t at = url.find("://");
    url.insert(at == std::string::npos ? 0 : at + 3, "xx--cache.");
    return url;
}

/* A size field of the search form: bytes, or <fallback> when empty or bad. */
static uint64_t
interface_cache_form_size(const CGIMap &form, const char *name, uint64_t fallback)
{
    const std::string &text = form[name];
    if (text.empty())
        return fallback;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' ? v : fallback;
}

/* interface_cache_form_date() - the first second of the minute the date fields
 * <prefix>... give, in UTC: 1 with <*when> set, 0 when they are all empty,
 * -1 when they are not a date. */
static int
interface_cache_form_date(const CGIMap &form, const std::string &prefix, time_t *when)
{
    static const int ranges[][2] = {{1, 12}, {1, 31}, {1970, 9999}, {0, 23}, {0, 59}};
    int values[5];
    bool is_empty = true;
    for (int i = 0; i < 5; i++) {
        const std::string &text = form[prefix + interface_cache_date_fields[i]];
        is_empty = is_empty && text.empty();
        char *end = nullptr;
        long v = strtol(text.c_str(), &end, 10);
        bool is_number = !text.empty() && *end == '\0';
        /* An hour or minute left out is the start of the day or hour. */
        if (text.empty() && i >= 3)
            v = 0, is_number = true;
        if (!is_number || v < ranges[i][0] || v > ranges[i][1])
            values[i] = -1;
        else
            values[i] = static_cast<int>(v);
    }
    if (is_empty)
        return 0;
    for (int v : values)
        if (v < 0)
            return -1;
    struct tm tm = {};
    tm.tm_mon = values[0] - 1;
    tm.tm_mday = values[1];
    tm.tm_year = values[2] - 1900;
    tm.tm_hour = values[3];
    tm.tm_min = values[4];
    time_t t = timegm(&tm);
    /* The 31st of a shorter month comes back as another day. */
    struct tm back;
    if (t == -1 || gmtime_r(&t, &back) == nullptr || back.tm_mday != values[1] ||
        back.tm_mon != values[0] - 1)
        return -1;
    *when = t;
    return 1;
}

/* interface_cache_form_dates() - the form's row for one range: the fields of both
 * ends (the values sent, else the current time) and their checkboxes. */
static void
interface_cache_form_dates(Filebuf *page, const CGIMap &form, const char *label, const char *prefix,
                           const char *box, const char *box_label, time_t now)
{
    struct tm tm;
    gmtime_r(&now, &tm);
    const int current[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min};
    const int widths[] = {2, 2, 4, 2, 2};
    const char *const separators[] = {"", "/", "/", " ", ":"};
    bool is_sent = form.has("show");
    page->Addf("<tr><td>%s</td><td>", label);
    for (int i = 0; i < 5; i++) {
        std::string name = std::string(prefix) + interface_cache_date_fields[i];
        std::string value = is_sent ? form[name] : std::to_string(current[i]);
        page->Addf("%s<input type=\"text\" name=\"%s\" size=\"%d\" value=\"%s\">",
                   separators[i], name.c_str(), widths[i], interface_escape(value).c_str());
    }
    std::string box_name = std::string(prefix) + box;
    page->Addf(" <input type=\"checkbox\" name=\"%s\"%s> %s</td></tr>\n", box_name.c_str(),
               form.has(box_name) || !is_sent ? " checked" : "", box_label);
}
