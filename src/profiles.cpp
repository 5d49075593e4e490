/*
 * profiles.cpp - the "profiles" section: compiled profile rules and their
 * evaluation against a request, the refresh of what depends on the profile
 * list, and the page of the "profiles" URL command.
 *
 * DESIGN: update() compiles every rule under the write lock; evaluation walks
 * them under the read lock and edits only the request's own lists, which
 * belong to the connection thread. The proxy's host name is read from
 * "general" before the walk, so no other section lock is taken inside it.
 */
#include "profiles.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "accesslog.h"
#include "assertion.h"
#include "connection.h"
#include "cprofiles.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "template.h"

ProfileSection *profile_section = nullptr;

/* Field positions of a profile rule. */
enum {
    PROFILE_ENABLED,
    PROFILE_COMMENT,
    PROFILE_LOG,
    PROFILE_LDAP_PROFILES,
    PROFILE_PROFILES,
    PROFILE_PROTOCOL,
    PROFILE_HOST,
    PROFILE_FILE,
    PROFILE_MIME,
    PROFILE_PORTS,
    PROFILE_URL_COMMANDS,
    PROFILE_PROXY_HOST,
    PROFILE_REQUEST_HEADER,
    PROFILE_RESPONSE_HEADER,
    PROFILE_MONTHS,
    PROFILE_DAYS,
    PROFILE_WEEKDAYS,
    PROFILE_HOURS,
    PROFILE_MINUTES,
    PROFILE_RECURRING,
    PROFILE_ADD_PROFILES,
    PROFILE_REMOVE_PROFILES,
    PROFILE_N_FIELDS
};

/* The declared types by position; a range field may be INT_RANGE or
 * STRING_RANGE (names in calendar order), marked here as INT_RANGE. */
static const FieldType profile_rule_types[PROFILE_N_FIELDS] = {
    FieldType::BOOL,        FieldType::STRING,
    FieldType::BOOL,        FieldType::STRING_LIST,
    FieldType::STRING_LIST, FieldType::STRING,
    FieldType::STRING,      FieldType::STRING,
    FieldType::STRING,      FieldType::PORT_RANGE_LIST,
    FieldType::STRING_LIST, FieldType::STRING,
    FieldType::STRING,      FieldType::STRING,
    FieldType::INT_RANGE,   FieldType::INT_RANGE,
    FieldType::INT_RANGE,   FieldType::INT_RANGE,
    FieldType::INT_RANGE,   FieldType::BOOL,
    FieldType::STRING_LIST, FieldType::STRING_LIST,
};

/* The time component each range field sets, in field order. */
static const ProfileTimeField profile_time_fields[] = {
    {PROFILE_MONTHS, TMP_MON}, {PROFILE_DAYS, TMP_MDAY},   {PROFILE_WEEKDAYS, TMP_WDAY},
    {PROFILE_HOURS, TMP_HOUR}, {PROFILE_MINUTES, TMP_MIN},
};

static bool profile_fields_match(const FieldVector &fields);
static regex_pattern_t *profile_pattern_compile(const std::string &text);
static void profile_pattern_free(regex_pattern_t **pattern);
static bool profile_pattern_holds(const regex_pattern_t *pattern, const char *text);
static void profile_text_add(Filebuf *page, const char *text);
static void profile_html_add(Filebuf *page, const std::string &text);
static void profile_rows_add(Filebuf *page, const StringList &names);
static std::string profile_title(const CONNECTION_T *conn);

/*--------------------------------------------------------- time window ---*/
bool
profile_time_window(const Item &item, const ProfileTimeField *fields, size_t n, tm_partial *start,
                    tm_partial *end)
{
    bool has_time = false;
    for (size_t i = 0; i < n; i++) {
        const Field &field = item.fields[fields[i].field];
        if (!field.active)
            continue;
        start->part[fields[i].part] = {true, field.number};
        end->part[fields[i].part] = {true, field.number2};
        has_time = true;
    }
    return has_time;
}

/*----------------------------------------------------------- the rules ---*/
Profile::Profile(const Item &item)
    : enabled(item.fields[PROFILE_ENABLED].number != 0), comment(item.fields[PROFILE_COMMENT].text),
      log(item.fields[PROFILE_LOG].number != 0),
      ldap_profiles(item.fields[PROFILE_LDAP_PROFILES].list),
      profiles(item.fields[PROFILE_PROFILES].list),
      protocol_text(item.fields[PROFILE_PROTOCOL].text), host_text(item.fields[PROFILE_HOST].text),
      file_text(item.fields[PROFILE_FILE].text), mime_text(item.fields[PROFILE_MIME].text),
      proxy_host_text(item.fields[PROFILE_PROXY_HOST].text),
      request_header_text(item.fields[PROFILE_REQUEST_HEADER].text),
      response_header_text(item.fields[PROFILE_RESPONSE_HEADER].text),
      ports(item.fields[PROFILE_PORTS].port_ranges),
      url_commands(item.fields[PROFILE_URL_COMMANDS].list),
      recurring(item.fields[PROFILE_RECURRING].number != 0), has_time(false), start(), end(),
      add_profiles(item.fields[PROFILE_ADD_PROFILES].list),
      remove_profiles(item.fields[PROFILE_REMOVE_PROFILES].list)
{
    /* The year is never set: a rule's window repeats every year. */
    has_time = profile_time_window(item, profile_time_fields,
                                   sizeof profile_time_fields / sizeof *profile_time_fields, &start,
                                   &end);
    protocol = profile_pattern_compile(protocol_text);
    host = profile_pattern_compile(host_text);
    file = profile_pattern_compile(file_text);
    mime = profile_pattern_compile(mime_text);
    proxy_host = profile_pattern_compile(proxy_host_text);
    request_header = profile_pattern_compile(request_header_text);
    response_header = profile_pattern_compile(response_header_text);
}

Profile::~Profile()
{
    profile_pattern_free(&protocol);
    profile_pattern_free(&host);
    profile_pattern_free(&file);
    profile_pattern_free(&mime);
    profile_pattern_free(&proxy_host);
    profile_pattern_free(&request_header);
    profile_pattern_free(&response_header);
}

bool
Profile::applies(const ProfileRequest &r) const
{
    static const StringList none;
    const HEADER *req = r.request;
    const HEADER *resp = r.response;
    if (!enabled)
        return false;
    if (!profile_find(r.ldap_groups != nullptr ? *r.ldap_groups : none, ldap_profiles) ||
        !profile_find(r.profiles != nullptr ? *r.profiles : none, profiles))
        return false;
    if (!ports.empty() && req != nullptr && !ports.has(req->port))
        return false;
    /* Each pattern needs its header (and field) to exist, so that a rule on
     * the response waits until the response is there. */
    if (mime != nullptr && (resp == nullptr || !profile_pattern_holds(mime, resp->content_type)))
        return false;
    if (request_header != nullptr &&
        (req == nullptr || !profile_pattern_holds(request_header, req->raw)))
        return false;
    if (response_header != nullptr &&
        (resp == nullptr || !profile_pattern_holds(response_header, resp->raw)))
        return false;
    if (protocol != nullptr && (req == nullptr || !profile_pattern_holds(protocol, req->scheme)))
        return false;
    if (host != nullptr && (req == nullptr || !profile_pattern_holds(host, req->host)))
        return false;
    if (file != nullptr && (req == nullptr || !profile_pattern_holds(file, req->file)))
        return false;
    if (!url_commands.empty() && !names_a_command(r.url_commands))
        return false;
    if (proxy_host != nullptr && !profile_pattern_holds(proxy_host, r.proxy_host))
        return false;
    return !has_time || r.now == nullptr || time_holds(r.now);
}

void
Profile::apply(StringList *list) const
{
    for (const std::string &name : add_profiles) {
        if (name.empty() || list->has(name))
            continue;
        list->push_back(name);
        if (log)
            putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
    }
    for (const std::string &name : remove_profiles) {
        for (auto it = list->begin(); it != list->end();) {
            if (*it == name)
                it = list->erase(it);
            else
                ++it;
        }
        if (log)
            putlog(LOG_PROFILES, "%s Profile: %s", "Removed", name.c_str());
    }
}

bool
Profile::time_holds(const struct tm *now) const
{
    return recurring ? in_alltimerange(now, &start, &end) : in_absolutetimerange(now, &start, &end);
}

/* Whether one of <commands> (NULL: none) is called by a name of the rule's
 * list; names compare without regard to case, as the commands are found. */
bool
Profile::names_a_command(const URL_COMMAND *commands) const
{
    for (const URL_COMMAND *c = commands; c != nullptr && c->name != nullptr; c++) {
        for (const std::string &name : url_commands)
            if (strcasecmp(c->name, name.c_str()) == 0)
                return true;
    }
    return false;
}

/*--------------------------------------------------------- the section ---*/
ProfileSection::ProfileSection() : Section("profiles", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once here
     * rather than reading the wrong member of a field on every request. */
    for (const Subsection &subsection : subsections)
        PELM_ASSERT(profile_fields_match(subsection.fields));
}

void
ProfileSection::update()
{
    rules.clear();
    for (const Subsection &subsection : subsections)
        for (const Item &item : subsection.items)
            rules.emplace_back(item);
}

void
ProfileSection::evaluate(const ProfileRequest &request)
{
    read_lock();
    for (const Profile &rule : rules) {
        if (rule.applies(request))
            rule.apply(request.profiles);
    }
    unlock();
}

void
ProfileSection::profiles_update(CONNECTION_T *conn)
{
    struct tm local;
    localtime_cached(time(nullptr), &local);
    profiles_update(conn, &local);
}

void
ProfileSection::profiles_update(CONNECTION_T *conn, const struct tm *now)
{
    std::string proxy_host = general_proxy_host();
    ProfileRequest request = {&conn->ldap_groups,
                              &conn->profiles,
                              conn->request,
                              conn->response,
                              conn->url_commands,
                              proxy_host.c_str(),
                              now};
    evaluate(request);
    /* The category rules whose profile conditions now hold. */
    cprofiles_second(conn);

    std::string joined = conn->profiles.join(",");
    if (joined.size() > PROFILES_LOG_MAX)
        joined.resize(PROFILES_LOG_MAX);
    conn->log.profiles = joined;

    if (general_section != nullptr) {
        GeneralTimeouts timeouts;
        general_section->set_general_properties(GeneralRequest{conn->ldap_groups, conn->profiles},
                                                &timeouts);
        conn->timeout = timeouts.ctimeout_secs;
        conn->connect_timeout = timeouts.timeout_secs;
        conn->keepalive_timeout = timeouts.keeptimeout_secs;
    }
}

void
show_profiles(CONNECTION_T *conn, Filebuf *page)
{
    std::string title = profile_title(conn);
    interface_head_start(page);
    profile_text_add(page, "<title>");
    profile_html_add(page, "Active profiles for " + title);
    profile_text_add(page, "</title>");
    if (template_section != nullptr)
        template_section->insert(conn, page, "interface.css");
    profile_text_add(page, "</head><body>");
    show_profiles_table(conn, page);
    profile_text_add(page, "</body></html>\n");
}

void
show_profiles_table(CONNECTION_T *conn, Filebuf *page)
{
    std::string title = profile_title(conn);
    profile_text_add(page, "<table class=\"list\"><tr><td class=\"listhead\">");
    profile_html_add(page, "Active profiles for " + title);
    profile_text_add(page, "</td></tr>");
    profile_rows_add(page, conn->profiles);
    profile_text_add(page, "<tr><td class=\"listhead\">");
    profile_html_add(page, "LDAP profiles for " + conn->username + " LDAP DN: ");
    profile_text_add(page, "<B>");
    profile_html_add(page, conn->dn.empty() ? "_NA_" : conn->dn);
    profile_text_add(page, "</B></td></tr>");
    profile_rows_add(page, conn->ldap_groups);
    profile_text_add(page, "</table>");
}

/*------------------------------------------------------------- helpers ---*/
static bool
profile_fields_match(const FieldVector &fields)
{
    bool is_match = fields.size() == PROFILE_N_FIELDS;
    for (size_t i = 0; is_match && i < fields.size(); i++) {
        FieldType want = profile_rule_types[i];
        FieldType have = fields[i].type;
        if (want == FieldType::INT_RANGE)
            is_match = have == FieldType::INT_RANGE || have == FieldType::STRING_RANGE;
        else
            is_match = have == want;
    }
    if (!is_match)
        putlog(LOG_ERROR, "section file: profiles declares fields that differ from the %d read",
               PROFILE_N_FIELDS);
    return is_match;
}

/* profile_pattern_compile() - <text> compiled to match anywhere, ignoring
 * case; NULL for the empty text and (logged by reg_compile()) for a pattern
 * that does not compile. */
static regex_pattern_t *
profile_pattern_compile(const std::string &text)
{
    return text.empty() ? nullptr : reg_compile(text.c_str(), REGEXP_ICASE);
}

static void
profile_pattern_free(regex_pattern_t **pattern)
{
    reg_free(*pattern);
    *pattern = nullptr;
}

/* A NULL text (an absent header field) never matches. */
static bool
profile_pattern_holds(const regex_pattern_t *pattern, const char *text)
{
    return text != nullptr && reg_exec(pattern, text) == 0;
}

static void
profile_text_add(Filebuf *page, const char *text)
{
    page->Add(text, strlen(text));
}

static void
profile_html_add(Filebuf *page, const std::string &text)
{
    char *escaped = string_to_html(text.c_str(), 0);
    page->Add(escaped, strlen(escaped));
    xfree(&escaped);
}

/* One table row per name, alternating the row classes. */
static void
profile_rows_add(Filebuf *page, const StringList &names)
{
    int row = 0;
    for (const std::string &name : names) {
        page->Addf("<tr><td class=\"%s\">", row++ % 2 == 0 ? "listodd" : "listeven");
        profile_html_add(page, name);
        profile_text_add(page, "</td></tr>");
    }
}

/* "<host><file>" of the request the profiles page is about. */
static std::string
profile_title(const CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    return std::string(req != nullptr && req->host != nullptr ? req->host : "") +
           (req != nullptr && req->file != nullptr ? req->file : "");
}
