/*
 * interface_cache.h - the web interface's cache page ("/cache"): the usage
 * of memory and disk stores, the search form (URL pattern, modification and
 * access dates, size) and the objects it finds, deleted when the form asks.
 */
#pragma once

#include <ctime>

class CacheSection;
class CGIMap;
class Filebuf;
struct CONNECTION_T;

/* interface_page_cache() - "/cache": the page of the process's cache
 * section, or one line saying there is no object cache. */
void interface_page_cache(Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* interface_cache_page() - appends the cache page of <cs> to <page>: usage,
 * the search form and the objects it finds (deleted when the form asks,
 * with the session's token). Takes the section's mutex: do not call with it
 * held. */
void interface_cache_page(CacheSection *cs, Filebuf *page, CGIMap &form, CONNECTION_T *conn);

/* InterfaceCacheRange - one date range of the search form: the times from
 * <low> to <high>, both included. */
struct InterfaceCacheRange {
    time_t low = 0;
    time_t high = 0;
};

/* interface_cache_form_range() - the range a pair of dates of <form> asks
 * for: the fields <after>month, day, year, hour and minute with the checkbox
 * <after>epoch ("from the epoch"), and the same of <before> with its
 * <before>curtime ("up to now"), in UTC; "after" is from the start of its
 * minute, "before" up to the end of the minute before it. A date left empty
 * sets no bound; both checkboxes count as ticked before the form was sent
 * (no "show"). False (and <out> untouched) when a date is not valid. */
bool interface_cache_form_range(const CGIMap &form, const char *after, const char *before,
                                time_t now, InterfaceCacheRange *out);

/* interface_cache_module - joins the "/cache" page. */
struct Module;
extern const Module interface_cache_module;
