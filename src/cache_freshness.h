/*
 * cache_freshness.h - what a stored answer's own lines say about its age and
 * how long it stays fresh: the Cache-Control directives, the Age it came
 * with, its Date and Expires, which statuses may be kept and which may be
 * kept on a guess from Last-Modified.
 */
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

struct HEADER;

/* The largest number of seconds the cache counts with: a bigger delta (a
 * max-age, an Age) is taken as this. */
constexpr long CACHE_SECONDS_MAX = 2147483648L;

/* cache_directive_each() - calls <fn> with every comma-separated directive of
 * a Cache-Control value, blanks around it trimmed; stops when <fn> returns
 * false. NULL has none. */
template <typename Fn>
void
cache_directive_each(const char *value, Fn fn)
{
    if (value == nullptr)
        return;
    const char *p = value;
    while (*p != '\0') {
        const char *end = strchr(p, ',');
        if (end == nullptr)
            end = p + strlen(p);
        const char *a = p, *b = end;
        while (a < b && (*a == ' ' || *a == '\t'))
            a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            b--;
        if (!fn(std::string(a, static_cast<size_t>(b - a))))
            return;
        p = *end == ',' ? end + 1 : end;
    }
}

/* cache_directive_has() - whether a Cache-Control value names <name> (any
 * case), alone or with a value after "=". */
bool cache_directive_has(const char *value, const char *name);

/* cache_directive_number() - the seconds N of the first directive
 * "<name>=N" (N may be quoted; one past CACHE_SECONDS_MAX is taken as that);
 * -1 when there is none, -2 when its value is no number. */
long cache_directive_number(const char *value, const char *name);

/* cache_age_value() - the seconds of an Age value: its first member when it
 * is a list; -1 when there is none or it is no number. */
long cache_age_value(const char *age);

/* cache_initial_age() - how old <resp> was when it was received at
 * <response_time>: the larger of what its Date says (the time since it)
 * and what its Age says. */
long cache_initial_age(const HEADER *resp, time_t response_time);

/* cache_date_value() - the time the answer says it was made (its Date), or
 * <response_time> when it says none that can be read. */
time_t cache_date_value(const HEADER *resp, time_t response_time);

/* cache_explicit_lifetime() - the seconds the server gave <resp> to stay
 * fresh, for a shared cache: s-maxage, else max-age, else Expires less Date
 * (an Expires that is no date: already expired). -1 when it gave none; an
 * invalid max-age or s-maxage gives 0. */
long cache_explicit_lifetime(const HEADER *resp, time_t response_time);

/* cache_status_heuristic() - whether an answer with status <code> may be
 * kept, and held fresh for a time guessed from its Last-Modified, without
 * the server saying how long. */
bool cache_status_heuristic(int code);

/* cache_revalidate_when_stale() - whether <resp> forbids serving it stale
 * without asking the server: must-revalidate, proxy-revalidate, s-maxage. */
bool cache_revalidate_when_stale(const HEADER *resp);

/* cache_revalidate_always() - whether <resp> must be revalidated before
 * every use: no-cache (without field names, or with them: the lines it
 * names are not kept apart). */
bool cache_revalidate_always(const HEADER *resp);
