/*
 * profiles.h - the "profiles" section: rules that add profile names to a
 * request and remove them, by what is known of the request (its URL, port,
 * headers, URL commands, the proxy's name) and by the time, re-evaluated at
 * each point of the pipeline where more becomes known.
 */
#pragma once

#include <ctime>
#include <list>
#include <string>

#include "misc.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;
struct URL_COMMAND;
struct regex_pattern_t;

constexpr size_t PROFILES_LOG_MAX = 2045; /* characters of the profile list in the access log */

/* ProfileRequest - what the rules look at in one request. Everything is
 * borrowed from the caller for the length of one evaluation; NULL means
 * "not known yet". */
struct ProfileRequest {
    const StringList *ldap_groups; /* the user's LDAP groups (read only) */
    StringList *profiles;          /* the profile list the rules edit */
    const HEADER *request;         /* parsed request header, or NULL */
    const HEADER *response;        /* parsed response header, or NULL */
    const URL_COMMAND *url_commands; /* the request's URL commands, or NULL */
    const char *proxy_host;        /* the proxy's own host name */
    const struct tm *now;          /* local time, broken down */
};

/* Profile - one compiled rule, copied from its Item by update() so that
 * evaluation parses and compiles nothing. Owns its patterns. */
class Profile
{
  public:
    /* Copies the typed values of <item> (fields by position, see
     * ProfileSection) and compiles its patterns case-insensitively; a
     * pattern that does not compile is logged and imposes no condition. */
    explicit Profile(const Item &item);
    ~Profile();
    Profile(const Profile &) = delete;
    Profile &operator=(const Profile &) = delete;

    /* applies() - every condition holds for <request>, tested in the fixed
     * order: enabled, LDAP profiles, profiles, ports, content type, request
     * header, response header, protocol, host, file, URL commands, proxy
     * host, time. A condition that needs a header the request lacks fails,
     * except the ports, which hold while there is no request header. */
    bool applies(const ProfileRequest &request) const;

    /* apply() - adds each name of <add_profiles> not yet present at the end,
     * then removes every occurrence of each name of <remove_profiles>, logging
     * each when <log> is set. */
    void apply(StringList *profiles) const;

    bool enabled;
    std::string comment;
    bool log;
    StringList ldap_profiles;
    StringList profiles;
    /* Pattern texts as configured, by field: */
    std::string protocol_text, host_text, file_text, mime_text, proxy_host_text,
        request_header_text, response_header_text;
    PortRangeList ports; /* empty: any */
    StringList url_commands;
    bool recurring;
    bool has_time; /* some range field is active */
    tm_partial start, end;
    StringList add_profiles;
    StringList remove_profiles;

  private:
    bool time_holds(const struct tm *now) const;
    bool names_a_command(const URL_COMMAND *commands) const;

    regex_pattern_t *protocol = nullptr; /* owned; NULL: no condition */
    regex_pattern_t *host = nullptr;
    regex_pattern_t *file = nullptr;
    regex_pattern_t *mime = nullptr;
    regex_pattern_t *proxy_host = nullptr;
    regex_pattern_t *request_header = nullptr;
    regex_pattern_t *response_header = nullptr;
};

/*
 * ProfileSection - "profiles": no global options; one subsection "profile"
 * whose rules, by position: enabled, comment, log, ldap_profiles, profiles,
 * protocol, host, file, mime, ports, url_commands, proxy_host,
 * request_header, response_header, months, days, weekdays, hours, minutes
 * (optional ranges), recurring, add_profiles, remove_profiles.
 */
class ProfileSection : public Section
{
  public:
    /* Reads the declaration; fields of another count or type stop the
     * process (assertion). */
    ProfileSection();

    /* update() - rebuilds the rules from the Items, in order. Caller holds
     * the write lock. */
    void update() override;

    /* evaluate() - walks the rules in order under the read lock, applying
     * each that applies to <request> to its profile list; later rules see
     * the list as earlier ones left it. */
    void evaluate(const ProfileRequest &request);

    /* profiles_update() - evaluates the rules for <conn> at the local time
     * now, then refreshes what depends on the profile list: the applied
     * profiles of the access-log record (joined by ",", at most
     * PROFILES_LOG_MAX characters) and the three time-outs of the general
     * rule. Takes the read locks of "profiles" and "general" in turn: call
     * it with no section lock held. */
    void profiles_update(CONNECTION_T *conn);
    /* The same at the given local time. */
    void profiles_update(CONNECTION_T *conn, const struct tm *now);

  private:
    std::list<Profile> rules; /* in rule order; section lock */
};

extern ProfileSection *profile_section;

/* ProfileTimeField - an optional range field of a rule and the component of
 * the rule's partial times it sets. */
struct ProfileTimeField {
    int field; /* position in the Item */
    int part;  /* TMP_* */
};

/* profile_time_window() - for each field of <fields> (<n> of them) active in
 * <item>, sets that component of <start> to the field's first value and of
 * <end> to its second. Returns whether any was active. */
bool profile_time_window(const Item &item, const ProfileTimeField *fields, size_t n,
                         tm_partial *start, tm_partial *end);

/* show_profiles() - the page of the "profiles" URL command, appended to
 * <page>: titled "Active profiles for <host><file>", the request's profile
 * list, then the user name with the LDAP DN ("_NA_" without one) and the
 * LDAP profile list, one name per row, every value HTML-escaped. Sending it
 * is left to the URL command. */
void show_profiles(CONNECTION_T *conn, Filebuf *page);

/* show_profiles_table() - the table of show_profiles() alone, for a page
 * that has its own frame (the web interface's). */
void show_profiles_table(CONNECTION_T *conn, Filebuf *page);
