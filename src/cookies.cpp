/*
 * cookies.cpp - the "cookies-filtering" section: parsing and rebuilding
 * cookie lines, the allow and deny rules, the header writer's hook and the
 * page of the "cookies" URL command.
 *
 * DESIGN: update() compiles every rule's patterns once under the write lock;
 * check() walks the rules under the read lock and looks nothing up, so the
 * lock is held for pattern matches only. The header writer calls the hook
 * once per cookie line while it writes a header; the hook parses the line,
 * asks check() and hands back the rebuilt value.
 */
#include "cookies.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "header_build.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "regexp.h"
#include "template.h"

/* Positions of the global options. */
enum {
    // These are indexes into the section's global fields, in the order of cookie_global_types; the
    // constructor asserts that the two agree.
    COOKIE_OPTION_ENABLED = 0,
    COOKIE_OPTION_ALLOW_FIRST,
};

/* Positions of the fields of a rule. */
enum {
    // These are indexes into an allow or deny item's fields and into cookie_rule_types, which must
    // list one type per position in the same order.
    COOKIE_RULE_ENABLED = 0,
    COOKIE_RULE_COMMENT,
    COOKIE_RULE_LDAP_PROFILES,
    COOKIE_RULE_PROFILES,
    COOKIE_RULE_YEARS,
    COOKIE_RULE_MONTHS,
    COOKIE_RULE_DAYS,
    COOKIE_RULE_WEEKDAYS,
    COOKIE_RULE_HOURS,
    COOKIE_RULE_MINUTES,
    COOKIE_RULE_DOMAIN,
    COOKIE_RULE_PATH,
    COOKIE_RULE_DIRECTION,
    COOKIE_RULE_RECURRING,
};

/* Positions of the subsections. */
enum {
    // The allow subsection comes first and deny second; the constructor asserts both the names and
    // the order.
    COOKIE_SUB_ALLOW = 0,
    COOKIE_SUB_DENY,
};

/* The declaration the positions above stand for. */
static const FieldType cookie_global_types[] = {FieldType::BOOL, FieldType::BOOL};
// This table holds one entry per COOKIE_RULE_* position, in the same order; every subsection's
// fields are checked against it at construction.
static const FieldType cookie_rule_types[] = {
    FieldType::BOOL,      FieldType::STRING,       FieldType::STRING_LIST,
    FieldType::STRING_LIST, FieldType::INT_RANGE,  FieldType::STRING_RANGE,
    FieldType::INT_RANGE, FieldType::STRING_RANGE, FieldType::INT_RANGE,
    FieldType::INT_RANGE, FieldType::STRING,       FieldType::STRING,
    FieldType::STRING_SELECT_ONE, FieldType::BOOL,
};

/* The range fields and the component of the partial times each one sets. */
static const ProfileTimeField cookie_time_fields[] = {
    {COOKIE_RULE_YEARS, TMP_YEAR},   {COOKIE_RULE_MONTHS, TMP_MON},
    {COOKIE_RULE_DAYS, TMP_MDAY},    {COOKIE_RULE_WEEKDAYS, TMP_WDAY},
    {COOKIE_RULE_HOURS, TMP_HOUR},   {COOKIE_RULE_MINUTES, TMP_MIN},
};

// This is the four-digit-year format, which is also the second format cookie_expires_parse()
// tries.
const char COOKIE_EXPIRES_FORMAT[] = "%a, %d-%b-%Y %H:%M:%S GMT";

/* Read in this order: see CookieHeader. */
static const char *const cookie_expires_formats[] = {
    "%a, %d-%b-%y %H:%M:%S GMT",
    COOKIE_EXPIRES_FORMAT,
    "%a, %d %b %Y %H:%M:%S GMT",
};

// While this is NULL, cookie_filter_line() keeps every line as it is.
CookieSection *cookie_section = nullptr;

static bool cookie_name_is(const std::string &name, const char *plain);
static std::string cookie_html(const std::string &text);
static void cookie_row(Filebuf *page, const std::string &name, const std::string &value);

/*----------------------------------------------------------- parsing ---*/
bool
cookie_expires_parse(const std::string &text, struct tm *out)
{
    // The formats are tried in order. The first one that consumes the whole text, trailing blanks
    // allowed, wins; a parse with text left over falls through to the next format.
    for (const char *format : cookie_expires_formats) {
        struct tm parsed = {};
        const char *rest = strptime(text.c_str(), format, &parsed);
        if (rest == nullptr)
            continue;
        while (*rest == ' ' || *rest == '\t')
            rest++;
        if (*rest != '\0')
            continue;
        /* The weekday of the text may be wrong: the date decides. */
        time_t when = timegm(&parsed);
        // timegm() followed by gmtime_r() rebuilds <out> from the date alone, so it is a UTC time
        // whose derived fields are consistent.
        if (when == static_cast<time_t>(-1) || gmtime_r(&when, out) == nullptr)
            continue;
        return true;
    }
    return false;
}

// The value is split on ';' and each piece is trimmed. Blank pieces are skipped, so a trailing ";"
// does no harm.
CookieHeader::CookieHeader(const std::string &value) : expires(), has_expires(false), version(0)
{
    if (value.empty())
        return;
    putlog(LOG_COOKIEFILTER | LOG_DEBUG, "%s: %s", "Parse", value.c_str());
    size_t start = 0;
    // After the last piece <start> becomes size + 1, which ends the loop.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        std::string piece = value.substr(start, end - start);
        start = end + 1;
        size_t lead = piece.find_first_not_of(" \t");
        if (lead == std::string::npos)
            continue;
        piece.erase(0, lead);
        size_t trail = piece.find_last_not_of(" \t");
        piece.erase(trail + 1);
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            /* Secure, HttpOnly, Partitioned: they matter to the browser. */
            attributes.push_back(piece);
            continue;
        }
        std::string name = piece.substr(0, eq);
        std::string val = piece.substr(eq + 1);
        // A name with an empty value is dropped entirely, so "a=" or "path=" is missing from the
        // rebuilt line.
        if (val.empty())
            continue;
        // The names version, domain, path and expires match with or without a leading "$", in any
        // case; a repeated one overwrites the earlier value.
        if (cookie_name_is(name, "version")) {
            version = atoi(val.c_str());
        } else if (cookie_name_is(name, "domain")) {
            domain = val;
        } else if (cookie_name_is(name, "path")) {
            path = val;
        } else if (cookie_name_is(name, "expires")) {
            // An expiry date that cannot be read is kept as an ordinary pair, so the rebuilt line
            // still carries it.
            if (cookie_expires_parse(val, &expires)) {
                has_expires = true;
            } else {
                putlog(LOG_COOKIEFILTER | LOG_WARNING, "%s: failed: cookie expiry time: %s",
                       "Parse", val.c_str());
                pairs.emplace_back(name, val);
            }
        } else if (strcasecmp(name.c_str(), "samesite") == 0) {
            attributes.push_back(piece);
        } else {
            // Every other name, such as Max-Age, stays a pair, kept in its original order.
            pairs.emplace_back(name, val);
        }
    }
}

std::string
CookieHeader::Build() const
{
    // With no pairs the result is empty; cookie_filter_line() keeps such a line instead of
    // rebuilding it.
    if (pairs.empty())
        return "";
    std::string out;
    // The pairs come first, then domain, path, expires, version and the attributes, in that fixed
    // order. For example, "a=1; Secure; path=/" rebuilds as "a=1; path=/; Secure".
    for (const auto &pair : pairs) {
        if (!out.empty())
            out += "; ";
        out += pair.first + "=" + pair.second;
    }
    if (!domain.empty())
        out += "; domain=" + domain;
    if (!path.empty())
        out += "; path=" + path;
    if (has_expires)
        out += "; expires=" + cookie_expires_text(expires);
    if (version != 0)
        out += "; version=" + std::to_string(version);
    for (const std::string &attribute : attributes)
        out += "; " + attribute;
    putlog(LOG_COOKIEFILTER | LOG_DEBUG, "%s: %s", "Build", out.c_str());
    return out;
}

/*------------------------------------------------------------- rule ---*/
Cookie::Cookie(const Item &item)
    : enabled(item.fields[COOKIE_RULE_ENABLED].number != 0),
      ldap_profiles(item.fields[COOKIE_RULE_LDAP_PROFILES].list),
      profiles(item.fields[COOKIE_RULE_PROFILES].list),
      domain_text(item.fields[COOKIE_RULE_DOMAIN].text),
      path_text(item.fields[COOKIE_RULE_PATH].text),
      direction(item.fields[COOKIE_RULE_DIRECTION].number),
      recurring(item.fields[COOKIE_RULE_RECURRING].number != 0), has_time(false), start(), end(),
      domain(nullptr), path(nullptr)
{
    // profile_time_window() fills <start> and <end> from the six range fields; <has_time> records
    // whether it reports a window.
    has_time = profile_time_window(item, cookie_time_fields,
                                   sizeof cookie_time_fields / sizeof *cookie_time_fields, &start,
                                   &end);
    /* The field holds the year; the broken-down time counts from 1900. */
    if (start.part[TMP_YEAR].is_set) {
        // A year of 2024 becomes 124, comparable with tm_year.
        start.part[TMP_YEAR].value -= 1900;
        end.part[TMP_YEAR].value -= 1900;
    }
    // An empty pattern leaves the member NULL, which matches any domain or path.
    if (!domain_text.empty())
        domain = reg_compile(domain_text.c_str(), REGEXP_ICASE);
    if (!path_text.empty())
        path = reg_compile(path_text.c_str(), REGEXP_ICASE);
}

Cookie::~Cookie()
{
    reg_free(domain);
    reg_free(path);
}

bool
Cookie::matches(int outgoing, const CONNECTION_T *conn, const CookieHeader &cookie,
                const struct tm *now) const
{
    // <outgoing> is 1 for a request's Cookie line and 0 for a response's Set-Cookie line; a rule
    // for one direction ignores the other.
    if (!enabled || (direction != COOKIE_DIRECTION_BOTH && direction != outgoing))
        return false;
    // Both the LDAP-group profiles and the connection's profiles must pass.
    if (!profile_find(conn->ldap_groups, ldap_profiles) || !profile_find(conn->profiles, profiles))
        return false;
    if (outgoing) {
        /* A Cookie line names no domain or path: the request it goes with
         * does, so a rule for both directions keeps to its site. */
        const HEADER *req = conn->request;
        const char *host = req != nullptr && req->host != nullptr ? req->host : "";
        const char *file = req != nullptr && req->file != nullptr ? req->file : "";
        // reg_exec() returns 0 on a match. An outgoing cookie never reaches the time window below.
        if (domain != nullptr && reg_exec(domain, host) != 0)
            return false;
        return path == nullptr || reg_exec(path, file) == 0;
    }
    if (has_time) {
        // The window is tested against the cookie's expiry when it has one, else against <now>; a
        // recurring rule uses in_alltimerange(), any other in_absolutetimerange().
        const struct tm *when = cookie.has_expires ? &cookie.expires : now;
        bool is_in = recurring ? in_alltimerange(when, &start, &end)
                               : in_absolutetimerange(when, &start, &end);
        if (!is_in)
            return false;
    }
    // A cookie that names no domain or path is matched as the empty text.
    if (domain != nullptr && reg_exec(domain, cookie.domain.c_str()) != 0)
        return false;
    return path == nullptr || reg_exec(path, cookie.path.c_str()) == 0;
}

/*---------------------------------------------------------- section ---*/
CookieSection::CookieSection() : Section("cookies-filtering", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(section_fields_match(fields, cookie_global_types,
                                     sizeof cookie_global_types / sizeof *cookie_global_types));
    // The subsection names and order are asserted here, as are both subsections' field types.
    PELM_ASSERT(subsections.size() == 2 && subsections[COOKIE_SUB_ALLOW].name == "allow" &&
                subsections[COOKIE_SUB_DENY].name == "deny");
    for (const Subsection &sub : subsections)
        PELM_ASSERT(section_fields_match(sub.fields, cookie_rule_types,
                                         sizeof cookie_rule_types / sizeof *cookie_rule_types));
}

void
CookieSection::update()
{
    // The rules are rebuilt from scratch. Clearing the lists frees the old rules' compiled
    // patterns, and each new Cookie compiles its own patterns.
    allow.clear();
    deny.clear();
    for (const Item &item : subsections[COOKIE_SUB_ALLOW].items)
        allow.emplace_back(item);
    for (const Item &item : subsections[COOKIE_SUB_DENY].items)
        deny.emplace_back(item);
}

bool
CookieSection::is_active(const CONNECTION_T *conn)
{
    if (conn == nullptr)
        return false;
    // The enabled option is read under the read lock because update() can change the fields under
    // the write lock.
    read_lock();
    bool is_on = fields[COOKIE_OPTION_ENABLED].number != 0 &&
                 (conn->bypass & CONN_BYPASS_COOKIEFILTER) == 0;
    unlock();
    return is_on;
}

int
CookieSection::check(int outgoing, CONNECTION_T *conn, const CookieHeader &cookie)
{
    // <now> is the local broken-down time, passed on to the rules' time windows.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return check(outgoing, conn, cookie, &local);
}

int
CookieSection::check(int outgoing, CONNECTION_T *conn, const CookieHeader &cookie,
                     const struct tm *now)
{
    // Without a connection every cookie passes.
    if (conn == nullptr)
        return 1;
    int passes = 1;
    read_lock();
    if (fields[COOKIE_OPTION_ENABLED].number != 0 && (conn->bypass & CONN_BYPASS_COOKIEFILTER) == 0) {
        // With allow first, a cookie passes only if an allow rule matches and no deny rule does.
        // Otherwise it is dropped only if a deny rule matches and no allow rule does. With no
        // rules at all, allow-first drops every cookie, while the other order passes every cookie.
        if (fields[COOKIE_OPTION_ALLOW_FIRST].number != 0)
            passes = any_match_locked(allow, outgoing, conn, cookie, now) &&
                     !any_match_locked(deny, outgoing, conn, cookie, now);
        else
            passes = !any_match_locked(deny, outgoing, conn, cookie, now) ||
                     any_match_locked(allow, outgoing, conn, cookie, now);
    }
    unlock();
    return passes;
}

// The caller must already hold the section's read lock.
bool
CookieSection::any_match_locked(const std::list<Cookie> &rules, int outgoing,
                                const CONNECTION_T *conn, const CookieHeader &cookie,
                                const struct tm *now) const
{
    for (const Cookie &rule : rules)
        if (rule.matches(outgoing, conn, cookie, now))
            return true;
    return false;
}

/*------------------------------------------------------------- hook ---*/
int
cookie_filter_line(void *arg, const HEADER *hdr, const HTTP_HEADER &line, std::string *value)
{
    // The header writer's argument is the connection the header belongs to.
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(arg);
    if (cookie_section == nullptr || conn == nullptr || hdr == nullptr ||
        !cookie_section->is_active(conn))
        return HEADER_COOKIE_KEEP;
    // Response lines are incoming; request lines are outgoing.
    int outgoing = hdr->type == HEADER_TYPE_RESPONSE ? 0 : 1;
    CookieHeader cookie(line.value);
    // check() re-tests the enabled option and the bypass bit under its own lock.
    if (cookie_section->check(outgoing, conn, cookie) == 0)
        return HEADER_COOKIE_DROP;
    // A line with only attributes, or nothing that parsed as a pair, is kept exactly as written.
    if (cookie.pairs.empty())
        return HEADER_COOKIE_KEEP;
    *value = cookie.Build();
    return HEADER_COOKIE_REPLACE;
}

/*------------------------------------------------------------- page ---*/
void
interface_cookies_show(CONNECTION_T *conn, Filebuf *page)
{
    if (conn == nullptr || page == nullptr)
        return;
    const HEADER *req = conn->request;
    // The title is HTML-escaped because the host and file come from the client's request.
    std::string title = cookie_html(std::string("Cookies for ") +
                                    (req != nullptr && req->host != nullptr ? req->host : "") +
                                    (req != nullptr && req->file != nullptr ? req->file : ""));
    const TemplateBuiltin *head = template_builtin_find("htmlheader");
    const TemplateBuiltin *css = template_builtin_find("interface.css");
    // A built-in template that is not found is simply left out of the page.
    if (head != nullptr)
        page->Add(head->content.data(), head->content.size());
    page->Addf("<title>%s</title>\n", title.c_str());
    if (css != nullptr)
        page->Add(css->content.data(), css->content.size());
    page->Addf("</head>\n<body>\n<h3>%s</h3>\n", title.c_str());

    if (req != nullptr) {
        // Each Cookie or Cookie2 line gets its own table showing only its pairs; domain, path and
        // version are not shown for sent cookies.
        for (const HTTP_HEADER &line : req->headers) {
            if (strcasecmp(line.name.c_str(), "Cookie") != 0 &&
                strcasecmp(line.name.c_str(), "Cookie2") != 0)
                continue;
            CookieHeader cookie(line.value);
            page->Addf("<table class=\"dialog\">\n<tr class=\"listhead\"><td colspan=\"2\">"
                       "Sent cookie</td></tr>\n");
            for (const auto &pair : cookie.pairs)
                cookie_row(page, pair.first, pair.second);
            page->Addf("</table>\n<br>\n");
        }
    }
    const HEADER *resp = conn->response;
    if (resp != nullptr) {
        for (const HTTP_HEADER &line : resp->headers) {
            if (strcasecmp(line.name.c_str(), "Set-Cookie") != 0 &&
                strcasecmp(line.name.c_str(), "Set-Cookie2") != 0)
                continue;
            CookieHeader cookie(line.value);
            page->Addf("<table class=\"dialog\">\n<tr class=\"listhead\"><td colspan=\"2\">"
                       "Received cookie</td></tr>\n");
            for (const auto &pair : cookie.pairs)
                cookie_row(page, pair.first, pair.second);
            // For a received cookie, Expires, Domain and Path follow the pairs; the version and
            // flag attributes are not shown.
            if (cookie.has_expires)
                cookie_row(page, "Expires", cookie_expires_text(cookie.expires));
            if (!cookie.domain.empty())
                cookie_row(page, "Domain", cookie.domain);
            if (!cookie.path.empty())
                cookie_row(page, "Path", cookie.path);
            page->Addf("</table>\n<br>\n");
        }
    }
    page->Addf("</body>\n</html>\n");
}

/*---------------------------------------------------------- helpers ---*/
/* <name> is <plain> or "$" <plain>, any case. */
static bool
cookie_name_is(const std::string &name, const char *plain)
{
    // Only a single leading "$" is skipped.
    const char *text = name.c_str();
    if (*text == '$')
        text++;
    return strcasecmp(text, plain) == 0;
}

static std::string
cookie_html(const std::string &text)
{
    // string_to_html() returns an allocated copy, which xfree() releases once it has been copied
    // into the result.
    char *escaped = string_to_html(text.c_str(), 0);
    std::string out = escaped;
    xfree(&escaped);
    return out;
}

static void
cookie_row(Filebuf *page, const std::string &name, const std::string &value)
{
    // Both the name and the value are escaped, since either comes straight from a header line.
    page->Addf("<tr><td>%s</td><td>%s</td></tr>\n", cookie_html(name).c_str(),
               cookie_html(value).c_str());
}
