/*
 * mime.cpp - the "mime-filtering" section: allow and deny rules on the
 * content type of a response, the requested host and file, the block page
 * and the verdict page of the "mime" URL command.
 *
 * DESIGN: update() compiles every rule's patterns once under the write lock.
 * check() walks the rules under the read lock. Blocking copies the template
 * name under the lock and writes the page after releasing it, so a slow
 * client never holds the section.
 */
#include "mime.h"

#include <string>

#include "assertion.h"
#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "log.h"
#include "regexp.h"

/* Positions of the global options. */
enum {
    MIME_OPTION_ENABLED = 0,
    MIME_OPTION_ALLOW_FIRST,
    MIME_OPTION_TEMPLATE,
};

/* Positions of the fields of a rule. */
enum {
    MIME_RULE_ENABLED = 0,
    MIME_RULE_COMMENT,
    MIME_RULE_LDAP_PROFILES,
    MIME_RULE_PROFILES,
    MIME_RULE_HOST,
    MIME_RULE_FILE,
    MIME_RULE_MIME_TYPE,
    MIME_RULE_TEMPLATE,
};

/* Positions of the subsections. */
enum {
    MIME_SUB_ALLOW = 0,
    MIME_SUB_DENY,
};

/* The declaration the positions above stand for. */
static const FieldType mime_global_types[] = {FieldType::BOOL, FieldType::BOOL, FieldType::STRING};
static const FieldType mime_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
    FieldType::STRING, FieldType::STRING, FieldType::STRING,      FieldType::STRING,
};

static const char MIME_TEMPLATE_DEFAULT[] = "blocked";
static const char MIME_LOG_NAME[] = "mime-filter";
static const char MIME_VARIABLE[] = "MiMe Filter";
static const int MIME_BLOCK_STATUS = 403; /* logged, and the page's status */

MimeSection *mime_section = nullptr;

static const char *mime_text(const char *text);
static regex_pattern_t *mime_compile(const std::string &text);

/*------------------------------------------------------------- rule ---*/
Mime::Mime()
    : item(nullptr), enabled(true), host_re(nullptr), file_re(nullptr), mime_re(nullptr)
{
}

Mime::Mime(const Item &from)
    : item(&from), enabled(from.fields[MIME_RULE_ENABLED].number != 0),
      comment(from.fields[MIME_RULE_COMMENT].text),
      ldap_profiles(from.fields[MIME_RULE_LDAP_PROFILES].list),
      profiles(from.fields[MIME_RULE_PROFILES].list), host(from.fields[MIME_RULE_HOST].text),
      file(from.fields[MIME_RULE_FILE].text), mime_type(from.fields[MIME_RULE_MIME_TYPE].text),
      template_name(from.fields[MIME_RULE_TEMPLATE].text),
      host_re(mime_compile(host)), file_re(mime_compile(file)), mime_re(mime_compile(mime_type))
{
}

Mime::~Mime()
{
    reg_free(host_re);
    reg_free(file_re);
    reg_free(mime_re);
}

bool
Mime::matches(const CONNECTION_T *conn) const
{
    if (!enabled)
        return false;
    if (!profile_find(conn->ldap_groups, ldap_profiles) || !profile_find(conn->profiles, profiles))
        return false;
    const HEADER *req = conn->request;
    if (host_re != nullptr && reg_exec(host_re, mime_text(req->host)) != 0)
        return false;
    if (file_re != nullptr && reg_exec(file_re, mime_text(req->file)) != 0)
        return false;
    if (mime_type.empty())
        return true;
    const HEADER *resp = conn->response;
    if (resp == nullptr || resp->content_type == nullptr)
        return false;
    /* A pattern that did not compile sets no condition on the type. */
    return mime_re == nullptr || reg_exec(mime_re, resp->content_type) == 0;
}

/*---------------------------------------------------------- section ---*/
MimeSection::MimeSection() : Section("mime-filtering", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(section_fields_match(fields, mime_global_types,
                                     sizeof mime_global_types / sizeof *mime_global_types));
    PELM_ASSERT(subsections.size() == 2 && subsections[MIME_SUB_ALLOW].name == "allow" &&
                subsections[MIME_SUB_DENY].name == "deny");
    for (const Subsection &sub : subsections)
        PELM_ASSERT(section_fields_match(sub.fields, mime_rule_types,
                                         sizeof mime_rule_types / sizeof *mime_rule_types));
}

void
MimeSection::update()
{
    allow.clear();
    deny.clear();
    for (const Item &item : subsections[MIME_SUB_ALLOW].items)
        allow.emplace_back(item);
    for (const Item &item : subsections[MIME_SUB_DENY].items)
        deny.emplace_back(item);
}

Mime *
MimeSection::check(CONNECTION_T *conn)
{
    if (conn == nullptr || conn->request == nullptr)
        return nullptr;
    if (fields[MIME_OPTION_ENABLED].number == 0 || (conn->bypass & CONN_BYPASS_MIMEFILTER) != 0)
        return nullptr;
    if (fields[MIME_OPTION_ALLOW_FIRST].number != 0) {
        if (first_match_locked(allow, conn) == nullptr)
            return &policy;
        return first_match_locked(deny, conn);
    }
    Mime *blocking = first_match_locked(deny, conn);
    if (blocking == nullptr || first_match_locked(allow, conn) != nullptr)
        return nullptr;
    return blocking;
}

int
MimeSection::check_and_block(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return 1;
    read_lock();
    const Mime *rule = check(conn);
    std::string name;
    if (rule != nullptr)
        name = !rule->template_name.empty() ? rule->template_name
                                            : fields[MIME_OPTION_TEMPLATE].text;
    unlock();
    if (rule == nullptr)
        return 1;

    const HEADER *req = conn->request;
    const HEADER *resp = conn->response;
    const char *type = resp != nullptr ? resp->content_type : nullptr;
    const char *shown = type != nullptr ? type : "(none)";
    putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s%s", shown, mime_text(req->host),
           mime_text(req->file));
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables.erase("MIME");
    conn->variables["FILTER"] = MIME_VARIABLE;
    conn->variables["MIME"] = type != nullptr ? type : "(UNKNOWN)";
    conn->variables["REASON"] = shown;
    putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", mime_text(conn->ip.c_str()), shown);
    blocks_add(BLOCKS_MIME);
    filter_block_send(conn, name, MIME_TEMPLATE_DEFAULT, MIME_LOG_NAME, MIME_BLOCK_STATUS);
    conn->log.reason = shown;
    return 0;
}

void
MimeSection::show_page(CONNECTION_T *conn, Filebuf *fb)
{
    if (conn == nullptr || fb == nullptr)
        return;
    std::string title = filter_match_title(conn, "MIME");
    Filebuf dialog;
    read_lock();
    const Mime *rule = check(conn);
    filter_verdict_dialog(&dialog, title, rule != nullptr, rule != nullptr ? rule->item : nullptr);
    unlock();
    filter_verdict_page(fb, title, dialog);
}

Mime *
MimeSection::first_match_locked(std::list<Mime> &rules, const CONNECTION_T *conn)
{
    for (Mime &rule : rules)
        if (rule.matches(conn))
            return &rule;
    return nullptr;
}

/*---------------------------------------------------------- helpers ---*/
static const char *
mime_text(const char *text)
{
    return text != nullptr ? text : "";
}

/* The compiled pattern of a non-empty <text>; NULL for "" and for a pattern
 * that does not compile (which the regular-expression layer logs). */
static regex_pattern_t *
mime_compile(const std::string &text)
{
    return text.empty() ? nullptr : reg_compile(text.c_str(), REGEXP_ICASE);
}
