/*
 * headerfilter.cpp - the "header-filtering" section: allow and deny entries
 * on the passed-through header lines of requests and responses, and lines
 * added to them.
 *
 * DESIGN: update() compiles the patterns once under the write lock; filter()
 * walks a header's received lines under the read lock and builds the
 * filtered list that the header writer uses instead. Everything touched
 * besides the rules belongs to the calling request.
 */
#include "headerfilter.h"

#include "assertion.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "regexp.h"

/* Positions of the global options. */
enum {
    HEADER_OPTION_ENABLED = 0,
    HEADER_OPTION_DEFAULT_DENY,
};

/* Positions of the fields of an entry. */
enum {
    HEADER_RULE_ENABLED = 0,
    HEADER_RULE_COMMENT,
    HEADER_RULE_LDAP_PROFILES,
    HEADER_RULE_PROFILES,
    HEADER_RULE_NAME,
    HEADER_RULE_VALUE,
    HEADER_RULE_DIRECTION,
};

/* Positions of the subsections. */
enum {
    HEADER_SUB_ALLOW = 0,
    HEADER_SUB_DENY,
    HEADER_SUB_ADD,
};

/* The declaration the positions above stand for. */
static const FieldType header_global_types[] = {FieldType::BOOL, FieldType::BOOL};
static const FieldType header_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,        FieldType::STRING_LIST,
    FieldType::STRING, FieldType::STRING, FieldType::STRING_SELECT_MANY,
};

HeaderSection *header_section = nullptr;

static regex_pattern_t *header_compile(const std::string &text, bool *failed);
static bool header_text_is_clean(const std::string &text);

/*------------------------------------------------------------- rule ---*/
HeaderRule::HeaderRule(const Item &from, bool is_pattern)
    : enabled(from.fields[HEADER_RULE_ENABLED].number != 0), inert(false),
      comment(from.fields[HEADER_RULE_COMMENT].text),
      ldap_profiles(from.fields[HEADER_RULE_LDAP_PROFILES].list),
      profiles(from.fields[HEADER_RULE_PROFILES].list), name(from.fields[HEADER_RULE_NAME].text),
      value(from.fields[HEADER_RULE_VALUE].text),
      direction(from.fields[HEADER_RULE_DIRECTION].number), name_re(nullptr), value_re(nullptr)
{
    if (!is_pattern)
        return;
    name_re = header_compile(name, &inert);
    value_re = header_compile(value, &inert);
}

HeaderRule::~HeaderRule()
{
    reg_free(name_re);
    reg_free(value_re);
}

bool
HeaderRule::applies(const CONNECTION_T *conn, int dir) const
{
    return enabled && !inert && (direction & dir) != 0 &&
           profile_find(conn->ldap_groups, ldap_profiles) && profile_find(conn->profiles, profiles);
}

bool
HeaderRule::matches(const CONNECTION_T *conn, int dir, const std::string &line_name,
                    const std::string &line_value) const
{
    if (!applies(conn, dir))
        return false;
    if (name_re != nullptr && reg_exec(name_re, line_name.c_str()) != 0)
        return false;
    return value_re == nullptr || reg_exec(value_re, line_value.c_str()) == 0;
}

/*---------------------------------------------------------- section ---*/
HeaderSection::HeaderSection() : Section("header-filtering", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(section_fields_match(fields, header_global_types,
                                     sizeof header_global_types / sizeof *header_global_types));
    PELM_ASSERT(subsections.size() == 3 && subsections[HEADER_SUB_ALLOW].name == "allow" &&
                subsections[HEADER_SUB_DENY].name == "deny" &&
                subsections[HEADER_SUB_ADD].name == "add");
    for (const Subsection &sub : subsections)
        PELM_ASSERT(section_fields_match(sub.fields, header_rule_types,
                                         sizeof header_rule_types / sizeof *header_rule_types));
}

void
HeaderSection::update()
{
    allow.clear();
    deny.clear();
    add.clear();
    for (const Item &item : subsections[HEADER_SUB_ALLOW].items)
        allow.emplace_back(item, true);
    for (const Item &item : subsections[HEADER_SUB_DENY].items)
        deny.emplace_back(item, true);
    for (const Item &item : subsections[HEADER_SUB_ADD].items)
        add.emplace_back(item, false);
}

int
HeaderSection::filter(CONNECTION_T *conn, int direction)
{
    if (conn == nullptr)
        return 0;
    HEADER *hdr = direction == HEADER_FILTER_REQUEST ? conn->request : conn->response;
    if (hdr == nullptr || (conn->bypass & CONN_BYPASS_HEADERFILTER) != 0)
        return 0;
    const char *peer = direction == HEADER_FILTER_REQUEST ? "client" : "server";
    int changed = 0;
    read_lock();
    if (fields[HEADER_OPTION_ENABLED].number == 0) {
        unlock();
        return 0;
    }
    const bool is_default_deny = fields[HEADER_OPTION_DEFAULT_DENY].number != 0;
    hdr->filtered.clear();
    hdr->flags |= HEADER_FL_FILTERED;
    for (const HTTP_HEADER &line : hdr->headers) {
        bool stays = line.pass == 0; /* written from a dedicated field, or not at all */
        if (!stays) {
            bool is_allowed = any_match_locked(allow, conn, direction, line.name, line.value);
            bool is_denied = any_match_locked(deny, conn, direction, line.name, line.value);
            stays = is_default_deny ? is_allowed && !is_denied : !is_denied || is_allowed;
        }
        if (stays) {
            hdr->filtered.push_back(line);
            continue;
        }
        changed++;
        putlog(LOG_HEADER, "removed: from %s: %s: %s", peer, line.name.c_str(),
               line.value.c_str());
    }
    for (const HeaderRule &rule : add) {
        if (!rule.applies(conn, direction) || rule.name.empty() || rule.value.empty())
            continue;
        /* A line break in either would start a line of its own. */
        if (!header_text_is_clean(rule.name) || !header_text_is_clean(rule.value) ||
            rule.name.find(':') != std::string::npos)
            continue;
        hdr->filtered.push_back({1, rule.name, rule.value});
        changed++;
        putlog(LOG_HEADER, "added: to %s: %s: %s", peer, rule.name.c_str(), rule.value.c_str());
    }
    unlock();
    return changed;
}

bool
HeaderSection::any_match_locked(const std::list<HeaderRule> &rules, const CONNECTION_T *conn,
                                int direction, const std::string &name,
                                const std::string &value) const
{
    for (const HeaderRule &rule : rules)
        if (rule.matches(conn, direction, name, value))
            return true;
    return false;
}

/*---------------------------------------------------------- helpers ---*/
/* The pattern of a non-empty <text>; NULL for "". A pattern that does not
 * compile sets <*failed>. */
static regex_pattern_t *
header_compile(const std::string &text, bool *failed)
{
    if (text.empty())
        return nullptr;
    regex_pattern_t *re = reg_compile(text.c_str(), REGEXP_ICASE);
    if (re == nullptr)
        *failed = true;
    return re;
}

/* No byte below a blank other than a tab, and no DEL. */
static bool
header_text_is_clean(const std::string &text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}
