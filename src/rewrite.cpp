/*
 * rewrite.cpp - the "rewrite" section: search-and-replace rules on the raw
 * request and response headers and on request and response bodies.
 *
 * DESIGN: update() compiles every rule's patterns once under the write lock;
 * the processors take the read lock, pick the rules that apply to the
 * request and run reg_replace() with them in order. Compiled patterns are
 * shared read-only by all connection threads; the text being rewritten
 * belongs to the calling request.
 */
#include "rewrite.h"

#include <cstring>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "regexp.h"
#include "stages.h"

/* Positions of the fields of a rule. */
enum {
    // Each value indexes Item::fields and rewrite_rule_types, so this order must match the field
    // order of a rule subsection; the constructor asserts each type by position.
    REWRITE_RULE_ENABLED = 0,
    REWRITE_RULE_COMMENT,
    REWRITE_RULE_PROFILES,
    REWRITE_RULE_MIME_TYPE,
    REWRITE_RULE_PATTERN,
    REWRITE_RULE_REPLACEMENT,
    REWRITE_RULE_APPLIES_TO,
};

// Index into the section's own fields; the constructor asserts there is exactly one and that it is
// a BOOL, and is_skipped_locked() reads it.
static const int REWRITE_OPTION_ENABLED = 0; /* global option */

/* The declaration the positions above stand for. */
static const FieldType rewrite_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,        FieldType::STRING,
    FieldType::STRING, FieldType::STRING, FieldType::STRING_SELECT_MANY,
};

// Each processor returns DECLINED while this is null, so a stage run before the section exists
// touches nothing.
RewriteSection *rewrite_section = nullptr;

static const char *rewrite_kind_name(int kind);
static const char *rewrite_ip(const CONNECTION_T *conn);

/*------------------------------------------------------------- rule ---*/
Rewrite::Rewrite(const Item &item)
    : enabled(item.fields[REWRITE_RULE_ENABLED].number != 0),
      comment(item.fields[REWRITE_RULE_COMMENT].text),
      profiles(item.fields[REWRITE_RULE_PROFILES].list),
      mime_type(item.fields[REWRITE_RULE_MIME_TYPE].text),
      pattern(item.fields[REWRITE_RULE_PATTERN].text),
      replacement(item.fields[REWRITE_RULE_REPLACEMENT].text),
      applies_to(item.fields[REWRITE_RULE_APPLIES_TO].number), mime(nullptr), compiled(nullptr)
{
    // An empty content-type text leaves mime null, which applies() reads as "no content-type
    // condition", as it does a null result from reg_compile().
    if (!mime_type.empty())
        mime = reg_compile(mime_type.c_str(), REGEXP_ICASE);
    // A null compiled pattern makes check_match() and rewrite_do() pass over the rule, while
    // applies() alone would still accept it.
    if (!pattern.empty())
        compiled = reg_sub_compile(pattern.c_str(), REGEXP_SUB_REWRITE);
}

Rewrite::~Rewrite()
{
    // The rule owns both patterns; copying is deleted, so each pattern is freed by exactly one
    // destructor.
    reg_free(mime);
    reg_sub_free(compiled);
}

bool
Rewrite::applies(const CONNECTION_T *conn, int kind) const
{
    // applies_to is a bit mask of REWRITE_* kinds: a rule with mask 5 (client header and body)
    // passes for kind 4, since 5 & 4 = 4, but not for kind 8, since 5 & 8 = 0.
    if (!enabled || (applies_to & kind) == 0 || !profile_find(conn->profiles, profiles))
        return false;
    if (mime == nullptr)
        return true;
    /* Only a body has a content type; the header kinds test the empty text. */
    const char *type = "";
    // For header and post-body kinds, and for a body without a content type, the pattern runs
    // against "", so a pattern that needs a word such as "html" rejects them.
    if (kind == REWRITE_BODY && conn->response != nullptr &&
        conn->response->content_type != nullptr)
        type = conn->response->content_type;
    // A zero result from reg_exec() counts as a match.
    return reg_exec(mime, type) == 0;
}

/*---------------------------------------------------------- section ---*/
RewriteSection::RewriteSection() : Section("rewrite", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(fields.size() == 1 && fields[REWRITE_OPTION_ENABLED].type == FieldType::BOOL);
    // Every rule subsection must declare exactly this many fields, each of the type at the same
    // position in rewrite_rule_types.
    const size_t n_types = sizeof rewrite_rule_types / sizeof *rewrite_rule_types;
    for (const Subsection &sub : subsections) {
        PELM_ASSERT(sub.fields.size() == n_types);
        for (size_t i = 0; i < n_types; i++)
            PELM_ASSERT(sub.fields[i].type == rewrite_rule_types[i]);
    }
    // All five processors share one scope, so the runner keeps a request with CONN_BYPASS_REWRITE
    // set away from them, and is_skipped_locked() checks the same bit again.
    const StageScope scope = StageScope::bypassed_by(CONN_BYPASS_REWRITE);
    processors.Add(rewrite_reqmod, PROC_REQUEST_MODIFY, "rewrite_reqmod", scope);
    processors.Add(rewrite_respmod, PROC_RESPONSE_REWRITE, "rewrite_respmod", scope);
    processors.Add(rewrite_buffcheck, PROC_BUFFER_CHECK, "rewrite_buffcheck", scope);
    processors.Add(rewrite_reqheader, PROC_REQUEST_HEADER, "rewrite_reqheader", scope);
    processors.Add(rewrite_respheader, PROC_RESPONSE_HEADER, "rewrite_respheader", scope);
}

void
RewriteSection::update()
{
    // Clearing destroys each old Rewrite and frees its patterns. Rebuilding walks subsections,
    // then items, which is the order rewrite_do() applies the rules in; emplace_back builds in
    // place because Rewrite cannot be copied.
    rules.clear();
    for (const Subsection &sub : subsections)
        for (const Item &item : sub.items)
            rules.emplace_back(item);
}

int
RewriteSection::check_match(CONNECTION_T *conn, int kind)
{
    if (conn == nullptr)
        return 0;
    int found = 0;
    read_lock();
    // A disabled section or a bypassing request gives 0 without looking at any rule.
    if (!is_skipped_locked(conn)) {
        for (const Rewrite &rule : rules) {
            // Stops at the first usable rule: only whether one exists matters here, not which one.
            if (rule.compiled != nullptr && rule.applies(conn, kind)) {
                found = 1;
                break;
            }
        }
    }
    unlock();
    return found;
}

int
RewriteSection::rewrite_do(CONNECTION_T *conn, Filebuf *fb, int kind)
{
    if (conn == nullptr || fb == nullptr)
        return 0;
    int applied = 0;
    // The read lock is held across every replacement, so update() cannot free a compiled pattern
    // while it is in use.
    read_lock();
    if (!is_skipped_locked(conn)) {
        for (const Rewrite &rule : rules) {
            if (rule.compiled == nullptr || !rule.applies(conn, kind))
                continue;
            // Set as soon as a rule qualifies, even if reg_replace() then finds nothing, so the
            // result says a rule ran, not that the text changed.
            applied = 1;
            // Each rule rewrites fb in place, so a later rule sees the text as the earlier ones
            // left it.
            int count = reg_replace(fb, rule.compiled, rule.replacement.c_str(), &conn->variables);
            if (count == 0)
                continue;
            putlog(LOG_REWRITING, "[IP:%s] %s matched %d times in %s", rewrite_ip(conn),
                   rule.pattern.c_str(), count, rewrite_kind_name(kind));
            if (kind == REWRITE_CLIENT_HEADER || kind == REWRITE_SERVER_HEADER) {
                // strnlen keeps the logged length within fb->size even when no terminating zero
                // falls inside the buffer.
                std::string shown = header_text_for_log(fb->data, strnlen(fb->data, fb->size));
                putlog(LOG_HEADER | LOG_DEBUG, "[IP:%s] modified: %s headers:\n%s",
                       rewrite_ip(conn), kind == REWRITE_CLIENT_HEADER ? "request" : "response",
                       shown.c_str());
            }
        }
    }
    unlock();
    return applied;
}

/* Whether nothing applies to <conn>: the section is disabled or the request
 * bypasses rewriting. Caller holds the lock. */
bool
RewriteSection::is_skipped_locked(const CONNECTION_T *conn) const
{
    // Either a zero option 0 or the bypass bit on the connection turns off every rule.
    return fields[REWRITE_OPTION_ENABLED].number == 0 || (conn->bypass & CONN_BYPASS_REWRITE) != 0;
}

/*------------------------------------------------------- processors ---*/
StageResult
rewrite_reqheader(CONNECTION_T *conn, Filebuf *fb)
{
    if (rewrite_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // rewrite_do()'s result is ignored: the stage reports OK whether or not any rule ran.
    rewrite_section->rewrite_do(conn, fb, REWRITE_CLIENT_HEADER);
    return StageResult::OK;
}

StageResult
rewrite_respheader(CONNECTION_T *conn, Filebuf *fb)
{
    if (rewrite_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    rewrite_section->rewrite_do(conn, fb, REWRITE_SERVER_HEADER);
    return StageResult::OK;
}

StageResult
rewrite_reqmod(CONNECTION_T *conn, Filebuf *fb)
{
    // An empty request body is DECLINED before the lock is taken, since there is nothing to
    // rewrite.
    if (rewrite_section == nullptr || conn == nullptr || fb == nullptr || fb->size == 0)
        return StageResult::DECLINED;
    rewrite_section->rewrite_do(conn, fb, REWRITE_POST_BODY);
    return StageResult::OK;
}

StageResult
rewrite_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    if (rewrite_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // Only asks whether a body rule would apply; the buffered body is rewritten later by
    // rewrite_respmod().
    return stage_done_if(rewrite_section->check_match(conn, REWRITE_BODY) != 0);
}

StageResult
rewrite_respmod(CONNECTION_T *conn, Filebuf *fb)
{
    if (rewrite_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    rewrite_section->rewrite_do(conn, fb, REWRITE_BODY);
    return StageResult::OK;
}

/*---------------------------------------------------------- helpers ---*/
static const char *
rewrite_kind_name(int kind)
{
    switch (kind) {
    case REWRITE_CLIENT_HEADER:
        return "client header";
    case REWRITE_SERVER_HEADER:
        return "server header";
    case REWRITE_BODY:
        return "body";
    // Any other kind value, REWRITE_POST_BODY included, is named "post body".
    default:
        return "post body";
    }
}

static const char *
rewrite_ip(const CONNECTION_T *conn)
{
    return conn->ip_or("-");
}
