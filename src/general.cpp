/*
 * general.cpp - the general settings and their per-request rules, and the FTP
 * gateway settings.
 *
 * DESIGN: update() runs under the write lock and turns every Item into a
 * General, compiling the encodemime pattern once; the getters take the read
 * lock, walk the rules to the first that applies, copy one value and release
 * the lock before returning, so no caller ever holds a rule.
 */
#include "general.h"

#include <pcreposix.h>

#include <cstddef>

#include "assertion.h"
#include "globals.h"
#include "log.h"

/* Positions of the global options of "general". */
enum {
    // Positions of the global options of "general", checked against general_global_types when the
    // section is constructed.
    GENERAL_HOSTNAME = 0,
    GENERAL_TMPDIR,
    GENERAL_LINELENGTH,
    GENERAL_POOLSIZE,
    GENERAL_POOLTIMEOUT,
    GENERAL_TUNNEL_IDLE_TIMEOUT,
};

/* Positions of the fields of a rule of "general". */
enum {
    // Positions of the 16 rule fields. The constructor of General reads each one by position with
    // the member its type implies.
    GENERAL_RULE_ENABLED = 0,
    GENERAL_RULE_COMMENT,
    GENERAL_RULE_LDAP_PROFILES,
    GENERAL_RULE_PROFILES,
    GENERAL_RULE_CTIMEOUT,
    GENERAL_RULE_TIMEOUT,
    GENERAL_RULE_KEEPTIMEOUT,
    GENERAL_RULE_MAXDBUFFER,
    GENERAL_RULE_MAXUBUFFER,
    GENERAL_RULE_BUFFERWAIT,
    GENERAL_RULE_CPORTS,
    GENERAL_RULE_ENCODEMIME,
    GENERAL_RULE_COMPRESSOUT,
    GENERAL_RULE_COMPRESSIN,
    GENERAL_RULE_XFORWARDEDFOR,
    GENERAL_RULE_VIA,
};

/* Positions of the global options of "ftp". */
enum {
    // Positions of the global options of "ftp", in the order of ftp_global_types.
    FTP_PASSIVE = 0,
    FTP_TIMEOUT,
    FTP_USER,
    FTP_PASSWORD,
    FTP_SORTORDER,
    FTP_SORTFIELD,
};

/* What the code reads by position; the section file must declare exactly
 * this, or the typed values read below would be the wrong members. */
static const FieldType general_global_types[] = {
    FieldType::STRING, FieldType::STRING, FieldType::INT,
    FieldType::INT,    FieldType::INT,    FieldType::INT,
};
// FILE_SIZE fields are read through unsigned_number and PORT_RANGE_LIST through port_ranges, so
// each type here decides which member General's constructor uses.
static const FieldType general_rule_types[] = {
    FieldType::BOOL,
    FieldType::STRING,
    FieldType::STRING_LIST,
    FieldType::STRING_LIST,
    FieldType::INT,
    FieldType::INT,
    FieldType::INT,
    FieldType::FILE_SIZE,
    FieldType::FILE_SIZE,
    FieldType::INT,
    FieldType::PORT_RANGE_LIST,
    FieldType::STRING,
    FieldType::BOOL,
    FieldType::BOOL,
    FieldType::BOOL,
    FieldType::BOOL,
};
static const FieldType ftp_global_types[] = {
    FieldType::BOOL,   FieldType::INT, FieldType::STRING,
    FieldType::STRING, FieldType::INT, FieldType::INT,
};

/* The encodemime pattern; a wrapper so that general.h can name it without
 * PCRE's POSIX header. */
struct GeneralPattern {
    // Holds the compiled POSIX regex, allocated by general_pattern_compile() and released only by
    // general_pattern_free().
    regex_t regex;
};

GeneralSection *general_section = nullptr;
FtpSection *ftp_section = nullptr;

static GeneralPattern *general_pattern_compile(const std::string &text);
static void general_pattern_free(GeneralPattern *pattern);

/*------------------------------------------------------------ rules ---*/
General::General(const Item &item)
    : enabled(item.fields[GENERAL_RULE_ENABLED].number != 0),
      comment(item.fields[GENERAL_RULE_COMMENT].text),
      ldap_profiles(item.fields[GENERAL_RULE_LDAP_PROFILES].list),
      profiles(item.fields[GENERAL_RULE_PROFILES].list),
      ctimeout_secs(item.fields[GENERAL_RULE_CTIMEOUT].number),
      timeout_secs(item.fields[GENERAL_RULE_TIMEOUT].number),
      keeptimeout_secs(item.fields[GENERAL_RULE_KEEPTIMEOUT].number),
      maxdbuffer_bytes(item.fields[GENERAL_RULE_MAXDBUFFER].unsigned_number),
      maxubuffer_bytes(item.fields[GENERAL_RULE_MAXUBUFFER].unsigned_number),
      bufferwait_secs(item.fields[GENERAL_RULE_BUFFERWAIT].number),
      cports(item.fields[GENERAL_RULE_CPORTS].port_ranges),
      encodemime(general_pattern_compile(item.fields[GENERAL_RULE_ENCODEMIME].text)),
      compressout(item.fields[GENERAL_RULE_COMPRESSOUT].number != 0),
      compressin(item.fields[GENERAL_RULE_COMPRESSIN].number != 0),
      xforwardedfor(item.fields[GENERAL_RULE_XFORWARDEDFOR].number != 0),
      via(item.fields[GENERAL_RULE_VIA].number != 0)
{
}

// Releases the pattern compiled by the constructor. It may be null (empty or failed pattern),
// which general_pattern_free() accepts.
General::~General()
{
    general_pattern_free(encodemime);
    encodemime = nullptr;
}

bool
General::applies(const GeneralRequest &request) const
{
    // A rule applies only when it is enabled and both the LDAP groups and the profiles of the
    // request pass profile_find() against the rule's lists.
    return enabled && profile_find(request.ldap_groups, ldap_profiles) &&
           profile_find(request.profiles, profiles);
}

/*----------------------------------------------------- construction ---*/
GeneralSection::GeneralSection() : Section("general", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once here
     * rather than reading the wrong member of a field on every request. */
    PELM_ASSERT(section_fields_check(name, fields, general_global_types,
                                     sizeof general_global_types / sizeof *general_global_types));
    // Every subsection is checked against the same rule types, because update() turns the Items of
    // all of them into General rules.
    for (const Subsection &subsection : subsections)
        PELM_ASSERT(section_fields_check(name + "/" + subsection.name, subsection.fields,
                                         general_rule_types,
                                         sizeof general_rule_types / sizeof *general_rule_types));
}

void
GeneralSection::update()
{
    // Clearing the list destroys the old rules and frees their patterns. The new rules keep
    // subsection order, then item order, and that order decides which rule find() returns first.
    rules.clear();
    for (const Subsection &subsection : subsections)
        for (const Item &item : subsection.items)
            rules.emplace_back(item);
}

/*------------------------------------------------------- evaluation ---*/
const General *
GeneralSection::find(const GeneralRequest &request) const
{
    // Caller holds at least the read lock. The first rule that applies wins, and later matching
    // rules are never consulted.
    for (const General &rule : rules)
        if (rule.applies(request))
            return &rule;
    return nullptr;
}

int
GeneralSection::ctimeout_get(const GeneralRequest &request)
{
    // The lock is held until return, so the copied value comes from one consistent rule set even
    // while update() waits for the write lock.
    SectionReadLock lock(this);
    const General *rule = find(request);
    // With no applicable rule, all three timeout getters fall back to GENERAL_TIMEOUT_DEFAULT.
    return rule != nullptr ? rule->ctimeout_secs : GENERAL_TIMEOUT_DEFAULT;
}

int
GeneralSection::timeout_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr ? rule->timeout_secs : GENERAL_TIMEOUT_DEFAULT;
}

int
GeneralSection::keeptimeout_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr ? rule->keeptimeout_secs : GENERAL_TIMEOUT_DEFAULT;
}

unsigned int
GeneralSection::maxdbuffer_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    // The buffer sizes and buffer wait fall back to 0 when no rule applies.
    return rule != nullptr ? rule->maxdbuffer_bytes : 0;
}

unsigned int
GeneralSection::maxubuffer_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr ? rule->maxubuffer_bytes : 0;
}

int
GeneralSection::bufferwait_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr ? rule->bufferwait_secs : 0;
}

bool
GeneralSection::compressout_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    // Each boolean getter is false when no rule applies.
    return rule != nullptr && rule->compressout;
}

bool
GeneralSection::compressin_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr && rule->compressin;
}

bool
GeneralSection::xforwardedfor_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr && rule->xforwardedfor;
}

bool
GeneralSection::via_get(const GeneralRequest &request)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    return rule != nullptr && rule->via;
}

bool
GeneralSection::cportrange_check(const GeneralRequest &request, int port)
{
    SectionReadLock lock(this);
    const General *rule = find(request);
    // No applicable rule means every port passes; a rule restricts the request to the ports in its
    // ranges.
    return rule == nullptr || rule->cports.has(port);
}

bool
GeneralSection::encodemime_check(const GeneralRequest &request, const char *content_type)
{
    // A missing content type never matches, and the lock is not taken in that case.
    if (content_type == nullptr)
        return false;
    SectionReadLock lock(this);
    const General *rule = find(request);
    if (rule == nullptr || rule->encodemime == nullptr)
        return false;
    // regexec() returns 0 on a match. The pattern is not anchored, so "text/" matches "text/html;
    // charset=utf-8".
    return regexec(&rule->encodemime->regex, content_type, 0, nullptr, 0) == 0;
}

int
GeneralSection::set_general_properties(const GeneralRequest &request, GeneralTimeouts *timeouts)
{
    // Copies all three timeouts under a single lock, so they come from the same rule, unlike three
    // separate getter calls.
    PELM_ASSERT(timeouts != nullptr);
    SectionReadLock lock(this);
    const General *rule = find(request);
    if (rule == nullptr) {
        timeouts->ctimeout_secs = GENERAL_TIMEOUT_DEFAULT;
        timeouts->timeout_secs = GENERAL_TIMEOUT_DEFAULT;
        timeouts->keeptimeout_secs = GENERAL_TIMEOUT_DEFAULT;
    } else {
        timeouts->ctimeout_secs = rule->ctimeout_secs;
        timeouts->timeout_secs = rule->timeout_secs;
        timeouts->keeptimeout_secs = rule->keeptimeout_secs;
    }
    // The return value is the connect timeout just stored.
    return timeouts->ctimeout_secs;
}

/*--------------------------------------------------- global options ---*/
int
GeneralSection::linelength_get()
{
    // Integer options are read with atomic_read() and no section lock; the string options below
    // copy under the read lock instead.
    return atomic_read(&fields[GENERAL_LINELENGTH].number);
}

int
GeneralSection::poolsize_get()
{
    return atomic_read(&fields[GENERAL_POOLSIZE].number);
}

int
GeneralSection::pooltimeout_get()
{
    return atomic_read(&fields[GENERAL_POOLTIMEOUT].number);
}

int
GeneralSection::tunnel_idle_timeout_get()
{
    return atomic_read(&fields[GENERAL_TUNNEL_IDLE_TIMEOUT].number);
}

std::string
GeneralSection::hostname_get()
{
    SectionReadLock lock(this);
    // The text is copied into the returned string before the lock is released.
    return fields[GENERAL_HOSTNAME].text;
}

std::string
general_proxy_host()
{
    // A non-empty settings.names.hostname takes precedence over the section's value. Without the
    // section, the result is "".
    if (settings.names.hostname[0] != '\0')
        return settings.names.hostname;
    if (general_section == nullptr)
        return "";
    return general_section->hostname_get();
}

std::string
GeneralSection::tmpdir_get()
{
    SectionReadLock lock(this);
    return fields[GENERAL_TMPDIR].text;
}

/*-------------------------------------------------------------- ftp ---*/
FtpSection::FtpSection() : Section("ftp", SECTION_LOCK_RW)
{
    PELM_ASSERT(section_fields_check(name, fields, ftp_global_types,
                                     sizeof ftp_global_types / sizeof *ftp_global_types));
}

// Nothing is compiled, because the getters read the global fields directly.
void
FtpSection::update()
{
    /* Only global options, read directly by the getters. */
}

int
FtpSection::passive_get()
{
    // Like the other integer FTP options, this is read atomically without the section lock.
    return atomic_read(&fields[FTP_PASSIVE].number);
}

int
FtpSection::timeout_get()
{
    return atomic_read(&fields[FTP_TIMEOUT].number);
}

int
FtpSection::sortorder_get()
{
    return atomic_read(&fields[FTP_SORTORDER].number);
}

int
FtpSection::sortfield_get()
{
    return atomic_read(&fields[FTP_SORTFIELD].number);
}

std::string
FtpSection::user_get()
{
    // The user and password strings are copied under the read lock, as in the general section.
    SectionReadLock lock(this);
    return fields[FTP_USER].text;
}

std::string
FtpSection::password_get()
{
    SectionReadLock lock(this);
    return fields[FTP_PASSWORD].text;
}

/*---------------------------------------------------------- helpers ---*/
/* general_pattern_compile() - <text> compiled to match content types
 * anywhere, ignoring case; NULL for the empty text and, after logging it,
 * for a pattern that does not compile. Freed by general_pattern_free(). */
static GeneralPattern *
general_pattern_compile(const std::string &text)
{
    // An empty pattern yields null, so encodemime_check() returns false for every content type
    // under that rule.
    if (text.empty())
        return nullptr;
    GeneralPattern *pattern = new GeneralPattern();
    // The flags are: ignore case, extended syntax, and no subexpression reporting, so regexec()
    // only says whether the text matches.
    if (regcomp(&pattern->regex, text.c_str(), REG_ICASE | REG_EXTENDED | REG_NOSUB) != 0) {
        /* A failed regcomp() leaves nothing to regfree(). */
        delete pattern;
        // The text is logged after the delete because it belongs to the caller, not to the
        // pattern.
        putlog(LOG_ERROR, "failed to compile regular expression: %s", text.c_str());
        return nullptr;
    }
    return pattern;
}

static void
general_pattern_free(GeneralPattern *pattern)
{
    // A null pattern is ignored, matching what general_pattern_compile() returns for empty or
    // uncompilable text.
    if (pattern == nullptr)
        return;
    regfree(&pattern->regex);
    delete pattern;
}
