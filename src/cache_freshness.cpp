/*
 * cache_freshness.cpp - reading a stored answer's age and freshness lifetime
 * from its own lines. Nothing here keeps state or takes a lock: the cache
 * calls it with the object's parsed header while it holds its mutex.
 */
#include "cache_freshness.h"

#include <strings.h>

#include <algorithm>

#include "header.h"
#include "http_date.h"

static long cache_seconds(const char *digits, size_t len);

/*------------------------------------------------------------ directives ---*/
bool
cache_directive_has(const char *value, const char *name)
{
    bool found = false;
    size_t n = strlen(name);
    cache_directive_each(value, [&](const std::string &d) {
        if (strncasecmp(d.c_str(), name, n) == 0 && (d.size() == n || d[n] == '='))
            found = true;
        return !found;
    });
    return found;
}

long
cache_directive_number(const char *value, const char *name)
{
    long number = -1;
    size_t n = strlen(name);
    cache_directive_each(value, [&](const std::string &d) {
        if (strncasecmp(d.c_str(), name, n) != 0 || (d.size() != n && d[n] != '='))
            return true;
        /* The first one counts; a quoted number is taken as well. */
        std::string v = d.size() > n ? d.substr(n + 1) : std::string();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        number = cache_seconds(v.data(), v.size());
        if (number < 0)
            number = -2;
        return false;
    });
    return number;
}

/*------------------------------------------------------------------ age ---*/
long
cache_age_value(const char *age)
{
    if (age == nullptr)
        return -1;
    /* A list: the first member counts, the others are dropped. */
    const char *start = age;
    while (*start == ' ' || *start == '\t')
        start++;
    const char *end = start;
    while (*end != '\0' && *end != ',' && *end != ' ' && *end != '\t')
        end++;
    const char *rest = end;
    while (*rest == ' ' || *rest == '\t')
        rest++;
    if (*rest != '\0' && *rest != ',')
        return -1;
    return cache_seconds(start, static_cast<size_t>(end - start));
}

time_t
cache_date_value(const HEADER *resp, time_t response_time)
{
    time_t date = 0;
    if (!http_date_parse(header_value(resp, "Date"), response_time, &date))
        return response_time;
    return date;
}

long
cache_initial_age(const HEADER *resp, time_t response_time)
{
    time_t date = cache_date_value(resp, response_time);
    long apparent = response_time > date ? static_cast<long>(response_time - date) : 0;
    /* The time the request took is not known here: the answer is taken as
     * received the moment it was asked for. */
    long said = cache_age_value(resp->age);
    return std::min(std::max(apparent, said), CACHE_SECONDS_MAX);
}

/*------------------------------------------------------------- lifetime ---*/
long
cache_explicit_lifetime(const HEADER *resp, time_t response_time)
{
    /* s-maxage speaks to shared caches such as this one and wins. */
    long seconds = cache_directive_number(resp->cache_control, "s-maxage");
    if (seconds == -1)
        seconds = cache_directive_number(resp->cache_control, "max-age");
    if (seconds == -2)
        return 0; /* no number: stale */
    if (seconds >= 0)
        return seconds;
    if (resp->expires == nullptr)
        return -1;
    time_t expires = 0;
    if (!http_date_parse(resp->expires, response_time, &expires))
        return 0; /* no date (such as "0"): already expired */
    time_t date = cache_date_value(resp, response_time);
    if (expires <= date)
        return 0;
    return std::min(static_cast<long>(expires - date), CACHE_SECONDS_MAX);
}

bool
cache_status_heuristic(int code)
{
    switch (code) {
    case 200:
    case 203:
    case 204:
    case 300:
    case 301:
    case 308:
    case 404:
    case 405:
    case 410:
    case 414:
    case 501:
        return true;
    default:
        return false;
    }
}

bool
cache_revalidate_when_stale(const HEADER *resp)
{
    return cache_directive_has(resp->cache_control, "must-revalidate") ||
           cache_directive_has(resp->cache_control, "proxy-revalidate") ||
           cache_directive_has(resp->cache_control, "s-maxage");
}

bool
cache_revalidate_always(const HEADER *resp)
{
    return cache_directive_has(resp->cache_control, "no-cache");
}

/*-------------------------------------------------------------- helpers ---*/
/* The delta-seconds in <len> bytes at <digits>: -1 when they are not all
 * digits (or none), CACHE_SECONDS_MAX when the number is larger. */
static long
cache_seconds(const char *digits, size_t len)
{
    if (len == 0)
        return -1;
    long value = 0;
    for (size_t i = 0; i < len; i++) {
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
        if (value < CACHE_SECONDS_MAX)
            value = value * 10 + (digits[i] - '0');
    }
    return std::min(value, CACHE_SECONDS_MAX);
}
