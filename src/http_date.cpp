/*
 * http_date.cpp - reading HTTP dates in the fixed, the old two-digit-year
 * and the C library's form. Written by hand rather than with strptime(),
 * whose month and day names follow the locale and which takes leading
 * blanks and short numbers that are no HTTP date.
 */
#include "http_date.h"

#include <cstring>

static const char *const http_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* A cursor over the text of a date. */
struct DateText {
    const char *p;

    bool literal(const char *word)
    {
        size_t n = strlen(word);
        if (strncmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }

    /* exactly <count> digits */
    bool digits(int count, int *value)
    {
        int v = 0;
        for (int i = 0; i < count; i++) {
            if (p[i] < '0' || p[i] > '9')
                return false;
            v = v * 10 + (p[i] - '0');
        }
        p += count;
        *value = v;
        return true;
    }

    /* a day name: letters up to a comma or a blank (not checked against
     * the date, as the date alone says when) */
    bool day_name()
    {
        const char *start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
            p++;
        return p - start >= 3;
    }

    bool month(int *index)
    {
        for (int m = 0; m < 12; m++) {
            if (strncmp(p, http_months[m], 3) == 0) {
                p += 3;
                *index = m;
                return true;
            }
        }
        return false;
    }

    /* "08:49:37" */
    bool time_of_day(struct tm *tm)
    {
        return digits(2, &tm->tm_hour) && literal(":") && digits(2, &tm->tm_min) && literal(":") &&
               digits(2, &tm->tm_sec);
    }
};

static bool http_date_fixed(DateText t, struct tm *tm);
static bool http_date_old(DateText t, struct tm *tm, time_t now);
static bool http_date_clib(DateText t, struct tm *tm);

/*--------------------------------------------------------------- reading ---*/
bool
http_date_parse(const char *text, time_t now, time_t *when)
{
    if (text == nullptr)
        return false;
    while (*text == ' ' || *text == '\t')
        text++;
    DateText t{text};
    if (!t.day_name())
        return false;
    struct tm tm = {};
    bool is_read = *t.p == ',' ? http_date_fixed(t, &tm) || http_date_old(t, &tm, now)
                               : http_date_clib(t, &tm);
    /* 60 is a leap second */
    if (!is_read || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60 || tm.tm_year < 70)
        return false;
    int day = tm.tm_mday;
    time_t value = timegm(&tm);
    /* 31 Feb comes back as a day of March */
    if (value == static_cast<time_t>(-1) || tm.tm_mday != day)
        return false;
    *when = value;
    return true;
}

/*--------------------------------------------------------------- helpers ---*/
/* The rest of a date after the blanks that may follow it. */
static bool
http_date_ends(const DateText &t)
{
    const char *p = t.p;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '\0';
}

/* ", 06 Nov 1994 08:49:37 GMT" */
static bool
http_date_fixed(DateText t, struct tm *tm)
{
    int year = 0;
    if (!(t.literal(", ") && t.digits(2, &tm->tm_mday) && t.literal(" ") && t.month(&tm->tm_mon) &&
          t.literal(" ") && t.digits(4, &year) && t.literal(" ") && t.time_of_day(tm) &&
          t.literal(" GMT") && http_date_ends(t)))
        return false;
    tm->tm_year = year - 1900;
    return true;
}

/* ", 06-Nov-94 08:49:37 GMT" */
static bool
http_date_old(DateText t, struct tm *tm, time_t now)
{
    int year = 0;
    if (!(t.literal(", ") && t.digits(2, &tm->tm_mday) && t.literal("-") && t.month(&tm->tm_mon) &&
          t.literal("-") && t.digits(2, &year) && t.literal(" ") && t.time_of_day(tm) &&
          t.literal(" GMT") && http_date_ends(t)))
        return false;
    /* The century that puts the year no more than 50 years ahead of now. */
    struct tm today = {};
    gmtime_r(&now, &today);
    int this_year = today.tm_year + 1900;
    int full = this_year / 100 * 100 + year;
    if (full > this_year + 50)
        full -= 100;
    tm->tm_year = full - 1900;
    return true;
}

/* " Nov  6 08:49:37 1994" */
static bool
http_date_clib(DateText t, struct tm *tm)
{
    int year = 0;
    if (!(t.literal(" ") && t.month(&tm->tm_mon) && t.literal(" ")))
        return false;
    if (*t.p == ' ') {
        t.p++;
        if (!t.digits(1, &tm->tm_mday))
            return false;
    } else if (!t.digits(2, &tm->tm_mday)) {
        return false;
    }
    if (!(t.literal(" ") && t.time_of_day(tm) && t.literal(" ") && t.digits(4, &year) &&
          http_date_ends(t)))
        return false;
    tm->tm_year = year - 1900;
    return true;
}
