/*
 * urlbl.h - the "urlblacklist" section: URL blacklist categories. A
 * blacklist directory holds one sub-directory per category with a list of
 * domains and a list of URLs; allow and deny rules name categories, and a
 * request whose site is listed in a denied category gets a block page.
 */
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "section.h"
#include "stages.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;

/* UrlblDomains - the domains of one category. An empty path list lists the
 * whole domain (and every name below it); otherwise only the files that
 * begin with one of the paths, compared without regard to case. */
typedef std::map<std::string, std::vector<std::string>> UrlblDomains;
/* UrlblLists - every category by name. */
typedef std::map<std::string, UrlblDomains> UrlblLists;

/* urlbl_lists_read() - reads the blacklist directory <directory> into
 * <*lists>: every sub-directory is a category, its "domains" file lists
 * whole domains, its "urls" file "domain/path" lines (a line without "/"
 * lists every file of the domain). A domain listed whole ignores its urls
 * lines. Lines are read up to 1023 bytes and end at the first carriage
 * return, else at the first line feed; names are kept in lower case.
 * Returns the number of categories, or -1 when <directory> cannot be
 * opened. Takes no lock. */
int urlbl_lists_read(const std::string &directory, UrlblLists *lists);

/* urlbl_lookup() - the first category of <categories> (in name order) in
 * which <host> or a name it ends in after a "." is listed for <file>; ""
 * when none is. */
std::string urlbl_lookup(const UrlblLists &lists, const StringList &categories,
                         const std::string &host, const std::string &file);

/* URLBL - one compiled rule (or the built-in policy rule, without Item). */
struct URLBL {
    URLBL() = default;
    explicit URLBL(const Item &item);

    const Item *item = nullptr; /* borrowed until the next update() */
    bool enabled = true;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    StringList categories;
    std::string template_name; /* "" the section's */
};

/* UrlblVerdict - what check() decided for one request. */
struct UrlblVerdict {
    const URLBL *rule = nullptr; /* the blocking rule; NULL: the request passes */
    std::string category;        /* the category of the last rule that matched; "" none */
};

/*
 * URLBLSection - "urlblacklist". Global options by position: enabled (BOOL),
 * allow_first (BOOL), directory (STRING), template (STRING). Subsections
 * allow and deny, each with enabled, comment, ldap_profiles, profiles,
 * categories, template. The constructor registers urlbl_reqcheck() at
 * PROC_REQUEST_FILTER and urlbl_startup() at HOOK_STARTUP.
 */
class URLBLSection : public Section
{
  public:
    URLBLSection();

    /* update() - rebuilds the allow and deny rules. Caller holds the write
     * lock. The lists stay: they change only with load(). */
    void update() override;

    /* load() - reads the directory option's blacklist with no lock held,
     * then swaps it in under the write lock. Logs "loaded %d categories";
     * a directory that cannot be opened logs "failed to load URL blacklist
     * from %s" and leaves the lists as they were. An empty directory option
     * loads nothing. */
    void load();

    /* check() - the verdict for <conn>: the allow and deny lists walked as
     * the URL filter walks its own under allow_first. Nothing blocks when the
     * section is disabled or the request bypasses the URL blacklist. Caller
     * holds the read lock; the rule stays valid while it does. */
    UrlblVerdict check(const CONNECTION_T *conn);

    /* check_and_block() - runs check() under the read lock, then with no lock
     * held: a matched category sets CATEGORY and FILTER ("URL BlackList",
     * REASON erased), logs the match and names it in the access-log record
     * (filter "urlbl"); a blocking rule logs "blocked <host><file>" and sends
     * its template, else the section's, else "blacklisted", with status 403
     * (TCP_DENIED, DIRECT, peer host "pelmora"). Without <with_page> (a
     * client whose tunnel stands) the page alone is left out. Requests
     * without a host pass at once. Returns 1 when blocked, else 0. */
    int check_and_block(CONNECTION_T *conn, bool with_page = true);

    /* applies() - whether the blacklist looks at <conn>'s requests at all:
     * the section is enabled and the connection does not bypass it. Takes
     * the read lock. */
    bool applies(const CONNECTION_T *conn);

    /* search_page() - the interface's search of the loaded lists: the form,
     * and with "show" "true" every domain of the checked categories that
     * matches the "domain" pattern, with its paths that match the "file"
     * pattern. Takes the read lock. */
    void search_page(Filebuf *page, const CGIMap &form);

  private:
    /* rule_category() - the category through which <rule> matches <conn>;
     * "" when it does not. */
    std::string rule_category(const URLBL &rule, const CONNECTION_T *conn) const;
    /* first_match() - the first rule of <rules> that matches; its category
     * goes to <*category>. */
    const URLBL *first_match(const std::list<URLBL> &rules, const CONNECTION_T *conn,
                             std::string *category) const;

    std::list<URLBL> allow;                /* in rule order; section lock */
    std::list<URLBL> deny;                 /* in rule order; section lock */
    URLBL policy;                          /* the built-in policy rule */
    std::shared_ptr<const UrlblLists> lists; /* the loaded blacklist; section lock */
};

/* urlbl_reqcheck() - stage PROC_REQUEST_FILTER (the runner keeps requests to
 * the web interface and those bypassing the URL blacklist away):
 * check_and_block(), DONE when it blocked and answered. */
StageResult urlbl_reqcheck(CONNECTION_T *conn, Filebuf *fb);

/* urlbl_startup() - HOOK_STARTUP: the first load() once the configuration
 * is in. OK, DECLINED without the section; never stops the stage. */
StageResult urlbl_startup(void *unused_a, void *unused_b);

extern URLBLSection *urlbl_section;
