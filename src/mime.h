/*
 * mime.h - the "mime-filtering" section: the MIME filter, which decides
 * once a response header has arrived, before any of its body is relayed,
 * whether the response may go to the client, by its content type, the
 * requested host and file and the request's profiles; a blocked response is
 * answered with a template page instead.
 */
#pragma once

#include <list>
#include <string>

#include "section.h"

class Filebuf;
struct CONNECTION_T;
struct regex_pattern_t;

/* Mime - one compiled rule (or the built-in policy rule, which has no Item),
 * copied from its Item by update(); owns its compiled patterns. */
class Mime
{
  public:
    /* The built-in policy rule: no Item, no conditions, no template. */
    Mime();
    /* Copies the values of <item> and compiles host, file and mime_type with
     * reg_compile(text, REGEXP_ICASE). A pattern that does not compile is
     * logged and the rule keeps no condition on that part. */
    explicit Mime(const Item &item);
    ~Mime();
    Mime(const Mime &) = delete;
    Mime &operator=(const Mime &) = delete;

    /* matches() - whether this rule matches <conn>'s response, testing in
     * order: enabled; both profile lists; host; file; content type. A
     * missing host or file is tested as the empty text; a response without
     * a Content-Type never matches a rule that has a content-type pattern. */
    bool matches(const CONNECTION_T *conn) const;

    const Item *item; /* borrowed from the section's subsection, valid until the next
                       * update(); NULL for the built-in policy rule */
    bool enabled;
    std::string comment;
    StringList ldap_profiles;  /* tested against the request's ldap_groups */
    StringList profiles;       /* tested against the request's profiles */
    std::string host;          /* text of the host pattern; "" any host */
    std::string file;          /* text of the file pattern; "" any file */
    std::string mime_type;     /* text of the content-type pattern; "" any */
    std::string template_name; /* sent when this rule blocks; "" the section's */
    regex_pattern_t *host_re;  /* owned; NULL: no host condition */
    regex_pattern_t *file_re;  /* owned; NULL: no file condition */
    regex_pattern_t *mime_re;  /* owned; NULL: no content-type condition */
};

/*
 * MimeSection - "mime-filtering". Global options by position: enabled
 * (BOOL), allow_first (BOOL), template (STRING). Subsections: allow, then
 * deny, each with the fields enabled, comment, ldap_profiles, profiles,
 * host, file, mime_type, template. It registers no processor: the HTTP
 * exchange asks check_and_block() right after the response header.
 */
class MimeSection : public Section
{
  public:
    MimeSection();

    /* update() - rebuilds the allow and deny rules from the Items, in order.
     * Caller holds the write lock. */
    void update() override;

    /* check() - the rule that blocks <conn>'s response: a deny rule, or the
     * built-in policy rule when allow_first is set and no allow rule
     * matches; NULL when it may pass (also when the section is disabled, the
     * request bypasses the MIME filter, or there is no parsed request). With
     * allow_first: an allow rule must match, then the first matching deny
     * rule blocks. Without: the first matching deny rule blocks unless an
     * allow rule matches. The caller holds the read lock for the call and
     * while it uses the result. */
    Mime *check(CONNECTION_T *conn);

    /* check_and_block() - takes the read lock and runs check(). Returns 1
     * when the response may pass. When a rule blocks it logs the block, sets
     * FILTER ("MiMe Filter"), MIME and REASON (the content type), sends the
     * rule's template (else the section's, else "blocked") with status 403,
     * fills the access-log record (filter "mime-filter", reason the content
     * type, TCP_DENIED, DIRECT, peer host "pelmora", status 403) and
     * returns 0. The lock is released before the page is written. */
    int check_and_block(CONNECTION_T *conn);

    /* show_page() - appends to <fb> the verdict page for <conn>'s response:
     * which rule decides ("Global Policy" for the policy rule, "None" when
     * the response would pass). Takes the read lock. */
    void show_page(CONNECTION_T *conn, Filebuf *fb);

  private:
    Mime *first_match_locked(std::list<Mime> &rules, const CONNECTION_T *conn);

    std::list<Mime> allow; /* in rule order; section lock */
    std::list<Mime> deny;  /* in rule order; section lock */
    Mime policy;           /* the built-in policy rule; lives with the section */
};

extern MimeSection *mime_section;
