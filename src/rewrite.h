/*
 * rewrite.h - the "rewrite" section: search-and-replace rules applied to the
 * raw request header, the raw response header, the request body and the
 * buffered response body, through five processors.
 */
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "stages.h"

class Filebuf;
struct CONNECTION_T;
struct regex_pattern_t;
struct regex_sub_t;

/* What a rule rewrites: the bits of its applies_to field, and the <kind> of
 * check_match() and rewrite_do(). */
constexpr int REWRITE_CLIENT_HEADER = 1; /* the raw request header */
constexpr int REWRITE_SERVER_HEADER = 2; /* the raw response header */
constexpr int REWRITE_BODY = 4;          /* the buffered response body */
constexpr int REWRITE_POST_BODY = 8;     /* the request body */

/* Rewrite - one compiled rule, copied from its Item by update(); owns its
 * compiled patterns. */
class Rewrite
{
  public:
    /* Copies the values of <item> and compiles its patterns: mime_type with
     * reg_compile(text, REGEXP_ICASE), pattern with REGEXP_SUB_REWRITE
     * (ignore case, multi-line, "." takes line feeds, extended syntax). A
     * pattern that does not compile leaves the rule inert; a mime_type that
     * does not compile leaves it without that condition (both logged). */
    explicit Rewrite(const Item &item);
    ~Rewrite();
    Rewrite(const Rewrite &) = delete;
    Rewrite &operator=(const Rewrite &) = delete;

    /* applies() - whether this rule is used for <kind> on <conn>: enabled,
     * <kind> in applies_to, its profiles pass for the request's profiles,
     * and, with a content-type pattern, that pattern matches the response's
     * content type for REWRITE_BODY (none counts as "") and the empty text
     * for the other kinds, so such a rule with a plain word is for bodies
     * only. Whether it has a compiled pattern is not asked. */
    bool applies(const CONNECTION_T *conn, int kind) const;

    bool enabled;
    std::string comment;
    StringList profiles;     /* tested against the request's profiles */
    std::string mime_type;   /* text of the content-type pattern */
    std::string pattern;     /* text of the search pattern */
    std::string replacement; /* reg_sub_parse() syntax */
    int applies_to;          /* REWRITE_* mask */
    regex_pattern_t *mime;   /* owned; NULL: no content-type condition */
    regex_sub_t *compiled;   /* owned; NULL: the rule is inert */
};

/*
 * RewriteSection - "rewrite". Global option 0: enabled (BOOL). Fields of a
 * rule, by position: enabled, comment, profiles, mime_type, pattern,
 * replacement, applies_to. The constructor registers the processors below.
 * Rules are evaluated under the read lock and rebuilt under the write lock.
 */
class RewriteSection : public Section
{
  public:
    RewriteSection();

    /* update() - rebuilds the rules from the Items, in order, compiling
     * each pattern once. Caller holds the write lock. */
    void update() override;

    /* check_match() - 1 when some rule that applies to <kind> on <conn> has a
     * compiled pattern; 0 when none has, when the section is disabled, or
     * when the request's bypass set holds the rewrite bit. Takes the read
     * lock. */
    int check_match(CONNECTION_T *conn, int kind);

    /* rewrite_do() - applies to <fb>, in order and each on the previous
     * one's result, every rule that applies to <kind> on <conn> and has a
     * compiled pattern, with the request's template variables. Logs each
     * rule that replaced something, and for a header kind the new header.
     * Returns 1 when at least one rule was applied, else 0 (nothing applies,
     * or NULL <conn> or <fb>). Takes the read lock. */
    int rewrite_do(CONNECTION_T *conn, Filebuf *fb, int kind);

  private:
    bool is_skipped_locked(const CONNECTION_T *conn) const;

    std::list<Rewrite> rules; /* in rule order; section lock */
};

/* The processors. The runner keeps requests addressed to the web interface
 * and those bypassing rewriting away from them; each is DECLINED without the
 * section or a connection.
 * rewrite_reqheader()  - stage PROC_REQUEST_HEADER: rewrites the raw request
 *                        header text in <fb> (REWRITE_CLIENT_HEADER); OK.
 * rewrite_respheader() - stage PROC_RESPONSE_HEADER: the same for the raw
 *                        response header (REWRITE_SERVER_HEADER); OK.
 * rewrite_reqmod()     - stage PROC_REQUEST_MODIFY: rewrites the request
 *                        body in <fb> (REWRITE_POST_BODY), unless it is empty
 *                        (DECLINED); OK, never DONE, as it prepares no
 *                        response.
 * rewrite_buffcheck()  - stage PROC_BUFFER_CHECK: DONE when a body rule would
 *                        apply, so the response body must be buffered.
 * rewrite_respmod()    - stage PROC_RESPONSE_REWRITE: rewrites the buffered
 *                        response body in <fb> (REWRITE_BODY); OK. */
StageResult rewrite_reqheader(CONNECTION_T *conn, Filebuf *fb);
StageResult rewrite_respheader(CONNECTION_T *conn, Filebuf *fb);
StageResult rewrite_reqmod(CONNECTION_T *conn, Filebuf *fb);
StageResult rewrite_buffcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult rewrite_respmod(CONNECTION_T *conn, Filebuf *fb);

extern RewriteSection *rewrite_section;
