/*
 * headerfilter.h - the "header-filtering" section: the header filter, which
 * removes passed-through header lines from requests and responses and adds
 * configured lines to them. Lines the proxy writes itself from a header's
 * dedicated fields (Host, Content-Length, Connection, ...) are not touched.
 */
#pragma once

#include <list>
#include <string>

#include "section.h"

struct CONNECTION_T;
struct regex_pattern_t;

/* Directions: the bits of an entry's direction field and the <direction>
 * of HeaderSection::filter(). */
constexpr int HEADER_FILTER_REQUEST = 1;
constexpr int HEADER_FILTER_RESPONSE = 2;

/* HeaderRule - one compiled entry, copied from its Item by update(). In allow
 * and deny entries name and value are patterns (case-insensitive, empty:
 * any); in entries to add they are the literal line. Owns its patterns. */
class HeaderRule
{
  public:
    /* <is_pattern>: compile name and value (allow and deny entries). A
     * pattern that does not compile leaves the entry inert (the regular
     * expression layer logs it). */
    HeaderRule(const Item &item, bool is_pattern);
    ~HeaderRule();
    HeaderRule(const HeaderRule &) = delete;
    HeaderRule &operator=(const HeaderRule &) = delete;

    /* applies() - enabled, not inert, <direction> in its mask, and both
     * profile lists hold for <conn>'s request. */
    bool applies(const CONNECTION_T *conn, int direction) const;

    /* matches() - applies() and both patterns match the line. */
    bool matches(const CONNECTION_T *conn, int direction, const std::string &name,
                 const std::string &value) const;

    bool enabled;
    bool inert; /* a pattern did not compile */
    std::string comment;
    StringList ldap_profiles; /* tested against the request's ldap_groups */
    StringList profiles;      /* tested against the request's profiles */
    std::string name;         /* pattern, or the name of the line to add */
    std::string value;        /* pattern, or the value of the line to add */
    int direction;            /* HEADER_FILTER_* mask */
    regex_pattern_t *name_re;  /* owned; NULL: any name (or an entry to add) */
    regex_pattern_t *value_re; /* owned; NULL: any value (or an entry to add) */
};

/*
 * HeaderSection - "header-filtering". Global options by position: enabled
 * (BOOL), default_deny (BOOL). Subsections: allow, deny, add, each with the
 * fields enabled, comment, ldap_profiles, profiles, name, value, direction.
 */
class HeaderSection : public Section
{
  public:
    HeaderSection();

    /* update() - rebuilds the three lists from the Items, in order,
     * compiling the patterns. Caller holds the write lock. */
    void update() override;

    /* filter() - filters the request header of <conn> (<direction>
     * HEADER_FILTER_REQUEST) or its response header
     * (HEADER_FILTER_RESPONSE): builds the header's filtered list and marks
     * the header to be written from it. Each passed-through line stays or
     * goes: with default_deny it stays only when an allow entry matches it
     * and no deny entry does; without, it goes only when a deny entry
     * matches and no allow entry does. Removed lines are logged. Then every
     * entry to add that applies and has both a name and a value (neither
     * holding a control character) appends its line. Lines the proxy writes
     * from dedicated fields are kept as they are. Nothing happens when the
     * section is disabled, the request bypasses the header filter, or there
     * is no such header. Returns the number of lines removed or added.
     * Takes the read lock. */
    int filter(CONNECTION_T *conn, int direction);

  private:
    bool any_match_locked(const std::list<HeaderRule> &rules, const CONNECTION_T *conn,
                          int direction, const std::string &name, const std::string &value) const;

    std::list<HeaderRule> allow; /* section lock */
    std::list<HeaderRule> deny;  /* section lock */
    std::list<HeaderRule> add;   /* section lock */
};

extern HeaderSection *header_section;
