/*
 * cookies.h - the "cookies-filtering" section: the cookie filter, which
 * decides for every Set-Cookie line going to a client and every Cookie line
 * going to a server whether it may pass, and rebuilds the lines that do;
 * the page of the "cookies" URL command.
 */
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "misc.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;
struct HTTP_HEADER;
struct regex_pattern_t;

/* The format an expiry is written in (and the first one read). */
extern const char COOKIE_EXPIRES_FORMAT[];

/*
 * CookieHeader - one parsed Cookie or Set-Cookie value.
 * Parsing cuts the value at every ";"; in each piece leading blanks are
 * skipped and the piece is cut at its first "=":
 * - "version"/"$version", "domain"/"$domain", "path"/"$path" (any case) set
 *   the version (decimal), the domain and the path;
 * - "expires"/"$expires" is read as "Wdy, DD-Mon-YY HH:MM:SS GMT", then
 *   "Wdy, DD-Mon-YYYY HH:MM:SS GMT", then "Wdy, DD Mon YYYY HH:MM:SS GMT"
 *   (the two-digit year first, so that "-25" is 2025 and never the year 25);
 *   an expiry none of them reads is logged and kept as an ordinary pair;
 * - "samesite" (any case) with a value, and a piece without "=" (Secure,
 *   HttpOnly, Partitioned, ...), are kept as attributes, written as they
 *   came;
 * - a piece whose value is empty ("name=") is dropped;
 * - any other piece is a pair.
 */
class CookieHeader
{
  public:
    explicit CookieHeader(const std::string &value);

    /* Build() - the value written back: the pairs as "name=value" joined by
     * "; ", then "; domain=", "; path=", "; expires=" (COOKIE_EXPIRES_FORMAT),
     * "; version=" when set, then the attributes in the order they came.
     * "" when there are no pairs. */
    std::string Build() const;

    std::vector<std::pair<std::string, std::string>> pairs; /* in order */
    std::vector<std::string> attributes; /* valueless pieces and "SameSite=..." */
    std::string domain;                  /* "" when not given */
    std::string path;                    /* "" when not given */
    struct tm expires;                   /* UTC, normalised; valid with has_expires */
    bool has_expires;
    int version; /* 0 when absent */
};

/* cookie_expires_parse() - reads <text> in one of the three expiry formats
 * into <out> (UTC, weekday and day of year recomputed from the date).
 * False when none reads the whole text. */
bool cookie_expires_parse(const std::string &text, struct tm *out);

/* Cookie - one compiled rule of the allow or deny list, copied from its Item
 * by update(); owns its patterns. */
class Cookie
{
  public:
    explicit Cookie(const Item &item);
    ~Cookie();
    Cookie(const Cookie &) = delete;
    Cookie &operator=(const Cookie &) = delete;

    /* matches() - enabled, direction 2 or <outgoing>, both profile
     * conditions, then for an incoming cookie the time window (tested with
     * the cookie's expiry, or with <now> for a cookie that names none: it
     * ends with the session) and the domain and path patterns on its
     * attributes (a missing one is tested as ""); for an outgoing cookie
     * the domain and path patterns on the request's host and file. */
    bool matches(int outgoing, const CONNECTION_T *conn, const CookieHeader &cookie,
                 const struct tm *now) const;

    bool enabled;
    StringList ldap_profiles;
    StringList profiles;
    std::string domain_text, path_text;
    int direction; /* COOKIE_DIRECTION_* */
    bool recurring;
    bool has_time; /* some range field is active */
    tm_partial start, end;
    regex_pattern_t *domain; /* owned; NULL: any domain */
    regex_pattern_t *path;   /* owned; NULL: any path */
};

constexpr int COOKIE_DIRECTION_INCOMING = 0;
constexpr int COOKIE_DIRECTION_OUTGOING = 1;
constexpr int COOKIE_DIRECTION_BOTH = 2;

/*
 * CookieSection - "cookies-filtering". Global options by position: enabled,
 * allow_first. Subsections allow and deny with the fields enabled, comment,
 * ldap_profiles, profiles, years, months, days, weekdays, hours, minutes
 * (optional ranges), domain, path, direction, recurring.
 */
class CookieSection : public Section
{
  public:
    CookieSection();

    /* update() - rebuilds both rule lists from the Items. Caller holds the
     * write lock. */
    void update() override;

    /* check() - 1 when <cookie> may pass, 0 when it must be dropped;
     * <outgoing> is 1 for a request's Cookie line, 0 for a response's
     * Set-Cookie line. With allow_first a cookie must match an allow rule
     * and then no deny rule; without, it is dropped only when it matches a
     * deny rule and no allow rule. Takes the read lock. */
    int check(int outgoing, CONNECTION_T *conn, const CookieHeader &cookie);
    int check(int outgoing, CONNECTION_T *conn, const CookieHeader &cookie, const struct tm *now);

    /* is_active() - whether the filter looks at <conn>'s cookies at all:
     * the section is enabled and the request does not bypass it. Takes the
     * read lock. */
    bool is_active(const CONNECTION_T *conn);

  private:
    bool any_match_locked(const std::list<Cookie> &rules, int outgoing, const CONNECTION_T *conn,
                          const CookieHeader &cookie, const struct tm *now) const;

    std::list<Cookie> allow; /* in rule order; section lock */
    std::list<Cookie> deny;  /* in rule order; section lock */
};

/* cookie_filter_line() - the header writer's hook (header_cookie_fn) with
 * <arg> the CONNECTION_T: keeps the line as received when the filter is off
 * for the request or the value holds no pair, drops it when check() says
 * so, else replaces the value with the rebuilt one. */
int cookie_filter_line(void *arg, const HEADER *hdr, const HTTP_HEADER &line, std::string *value);

/* interface_cookies_show() - the page of the "cookies" URL command, appended
 * to <page>: titled "Cookies for <host><file>", a "Sent cookie" table for
 * each Cookie or Cookie2 line of the request and a "Received cookie" table
 * for each Set-Cookie or Set-Cookie2 line of the response, every value
 * HTML-escaped. */
void interface_cookies_show(CONNECTION_T *conn, Filebuf *page);

extern CookieSection *cookie_section;
