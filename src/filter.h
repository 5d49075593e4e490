/*
 * filter.h - the "url-filtering" section: the URL filter, which decides
 * before anything is fetched whether a request may go out, by its host, its
 * file, the address of its host and its profiles, and answers a blocked
 * request with a template page.
 */
#pragma once

#include <list>
#include <vector>
#include <string>

#include "host_index.h"
#include "section.h"
#include "stages.h"

class Filebuf;
struct CONNECTION_T;
struct regex_pattern_t;

/* FilterLookup - the address of the requested host, resolved at most once
 * per FilterSection::check() and shared by the rules it tests. */
struct FilterLookup {
    int state;         /* FILTER_LOOKUP_* */
    IpAddress address; /* the first address of the answer; FILTER_LOOKUP_DONE */
};
constexpr int FILTER_LOOKUP_NONE = 0;   /* not asked yet */
constexpr int FILTER_LOOKUP_DONE = 1;   /* <address> holds the first address */
constexpr int FILTER_LOOKUP_FAILED = 2; /* the host does not resolve */

/* Filter - one compiled rule (or the built-in policy rule, which has no
 * Item), copied from its Item by update(); owns its compiled patterns. */
class Filter
{
  public:
    /* The built-in policy rule: no Item, no conditions, no template. */
    Filter();
    /* Copies the values of <item> and compiles host and file with
     * reg_compile(text, REGEXP_ICASE). A pattern that does not compile is
     * logged and the rule keeps no condition on that part. */
    explicit Filter(const Item &item);
    ~Filter();
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    /* matches() - whether this rule matches <conn>'s request, testing in
     * order: enabled; both profile lists (against ldap_groups and
     * profiles); host; file; ip_ranges. An ip_ranges condition holds
     * without a look-up when the request is offline, and when the host does
     * not resolve; otherwise the host's first address must lie in a range.
     * The look-up is made through <lookup>, at most once for all rules that
     * share it. A missing host or file is tested as the empty text. */
    bool matches(const CONNECTION_T *conn, FilterLookup *lookup) const;

    const Item *item; /* borrowed from the section's subsection, valid until the next
                       * update(); NULL for the built-in policy rule */
    bool enabled;
    std::string comment;
    StringList ldap_profiles;  /* tested against the request's ldap_groups */
    StringList profiles;       /* tested against the request's profiles */
    std::string host;          /* text of the host pattern; "" any host */
    std::string file;          /* text of the file pattern; "" any file */
    IpRangeList ip_ranges;     /* empty: any address */
    std::string template_name; /* sent when this rule blocks; "" the section's */
    regex_pattern_t *host_re;  /* owned; NULL: no host condition */
    regex_pattern_t *file_re;  /* owned; NULL: no file condition */
};

/*
 * FilterSection - "url-filtering". Global options by position: enabled
 * (BOOL), allow_first (BOOL), template (STRING). Subsections: allow, then
 * deny, each with the fields enabled, comment, ldap_profiles, profiles,
 * host, file, ip_ranges, template. The constructor registers
 * filter_reqcheck() at PROC_REQUEST_FILTER.
 */
class FilterSection : public Section
{
  public:
    FilterSection();

    /* update() - rebuilds the allow and deny rules from the Items, in order.
     * Caller holds the write lock. */
    void update() override;

    /* check() - the rule that blocks <conn>'s request: a deny rule, or the
     * built-in policy rule when allow_first is set and no allow rule
     * matches; NULL when the request may pass (also when the section is
     * disabled, the request bypasses the URL filter or has no parsed
     * request). With allow_first: an allow rule must match, then the first
     * matching deny rule blocks. Without: the first matching deny rule
     * blocks unless an allow rule matches. The result stays valid while
     * the caller holds the read lock, which it must hold for the call. */
    Filter *check(CONNECTION_T *conn);

    /* check_and_block() - takes the read lock and runs check(); when a rule
     * blocks, logs the block, sets the FILTER variable (REASON erased), sends
     * the rule's template (else the section's, else "blocked") with status
     * 200 and fills the access-log record (filter "url-filter", reason "-",
     * TCP_DENIED, DIRECT, peer host "pelmora", status 403). The lock is
     * released before the page is written. Without <with_page> (a client
     * that can be sent no page: its tunnel stands) everything but the page
     * is done. Returns 1 when the request was blocked, else 0. */
    int check_and_block(CONNECTION_T *conn, bool with_page = true);

    /* applies() - whether the filter looks at <conn>'s requests at all: the
     * section is enabled and the connection does not bypass it. Takes the
     * read lock. */
    bool applies(const CONNECTION_T *conn);

    /* show_page() - appends to <fb> the verdict page for <conn>'s request:
     * which rule decides ("Global Policy" for the policy rule, "None" when
     * the request would pass). Takes the read lock. */
    void show_page(CONNECTION_T *conn, Filebuf *fb);

    /* show_verdict() - the dialog of show_page() alone, for a page that has
     * its own frame (the web interface's). Takes the read lock. */
    void show_verdict(CONNECTION_T *conn, Filebuf *fb);

    /* check_show() - the answer to the "filter" URL command: sends the page
     * of show_page() as a 200 text/html response and records it in the
     * access-log record. */
    void check_show(CONNECTION_T *conn);

  private:
    /* One list of rules, with its exact host patterns indexed. */
    struct RuleList {
        std::list<Filter> rules;   /* in rule order */
        std::vector<Filter *> at;  /* the same, by position */
        HostIndex hosts;
        void clear();
        void add(const Item &item);
    };

    /* first_match_locked() - the first rule of <list> that matches. */
    Filter *first_match_locked(RuleList &list, const CONNECTION_T *conn, FilterLookup *lookup);

    RuleList allow; /* section lock */
    RuleList deny;  /* section lock */
    Filter policy;  /* the built-in policy rule; lives with the section */
};

/* filter_block_send() - answers a request a filter refuses: template <name>
 * (<fallback> when <name> is empty or names no template) with status
 * <status>, then the access-log record of the refusal: filter
 * <filter_name>, TCP_DENIED, DIRECT, peer host "pelmora", <status>. */
void filter_block_send(CONNECTION_T *conn, const std::string &name, const char *fallback,
                       const char *filter_name, int status);

/* filter_block_record() - the access-log record of filter_block_send()
 * alone, for a refusal that sends no page. */
void filter_block_record(CONNECTION_T *conn, const char *filter_name, int status);

/* filter_reqcheck() - stage PROC_REQUEST_FILTER (the runner keeps requests to
 * the web interface and those bypassing the URL filter away):
 * check_and_block(), DONE when it blocked and answered. */
StageResult filter_reqcheck(CONNECTION_T *conn, Filebuf *fb);

/* Verdict pages, shared by the filters that have one (URL and MIME).
 * filter_match_title() - "<kind> filter match for " with the request's host
 *   and file (not escaped).
 * filter_verdict_dialog() - appends the dialog table headed <title>
 *   (escaped here): "None" when nothing decided, "Global Policy" when the
 *   deciding rule has no Item, else <item>'s fields as the editor shows them.
 *   The caller holds the lock that keeps <item> alive.
 * filter_verdict_page() - appends a whole HTML page titled <title> (escaped
 *   here) around <dialog>, begun as the interface's pages are. */
std::string filter_match_title(const CONNECTION_T *conn, const char *kind);
void filter_verdict_dialog(Filebuf *fb, const std::string &title, bool decided, const Item *item);
void filter_verdict_page(Filebuf *fb, const std::string &title, const Filebuf &dialog);

extern FilterSection *filter_section;
