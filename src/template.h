/*
 * template.h - the pages the proxy sends itself (refusals, errors, the
 * download-progress page, the proxy auto-configuration script, stand-in
 * images) and the common pieces of the web interface pages: a built-in table,
 * templates read from files named in the "templates" section, substitution of
 * "@NAME@" markers with the request's template variables, and sending a
 * template as a whole response.
 */
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "section.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;

/* The peer host of the access-log record of a page the proxy answered itself. */
constexpr char TEMPLATE_PEER_HOST[] = "pelmora";

constexpr size_t TEMPLATE_VARIABLE_NAME_MAX = 62; /* bytes between the two "@" */
constexpr size_t TEMPLATE_PATH_MAX = 255;         /* bytes of a template file's path */

/* TemplateBuiltin - one entry of the built-in table: constant data, built on
 * first use and never changed. */
struct TemplateBuiltin {
    std::string name; /* looked up ignoring case */
    std::string content_type;
    std::string content; /* bytes; an image is binary */
    bool parse;          /* substitute variable markers */
    bool is_html;        /* markup: substituted values are HTML-escaped */
};

/* template_builtins() - the whole built-in table, in a fixed order. */
const std::vector<TemplateBuiltin> &template_builtins();

/* template_builtin_find() - the built-in named <name> ignoring case, or NULL
 * (also for NULL). */
const TemplateBuiltin *template_builtin_find(const char *name);

/* template_type_is_html() - whether a page of <content_type> is markup whose
 * substituted values must be escaped: "text/html" or "application/xhtml+xml",
 * ignoring case, parameters and surrounding blanks. NULL is not. */
bool template_type_is_html(const char *content_type);

/* variables_parse() - replaces the markers in <fb> in place, left to right:
 * "@@" gives one "@"; "@NAME@" (NAME at most TEMPLATE_VARIABLE_NAME_MAX bytes)
 * gives the value of <variables>[NAME], or nothing when it is unset or empty;
 * an "@" with no closing "@" within the next TEMPLATE_VARIABLE_NAME_MAX + 1
 * bytes is dropped with the 64 bytes after it (or the rest of the text).
 * With <is_html> every value is HTML-escaped (& < > " '), so a URL or a
 * header value cannot add markup; otherwise values go in as they are.
 * Values are not scanned for markers again. */
void variables_parse(const std::map<std::string, std::string> &variables, Filebuf *fb,
                     bool is_html);

/* Template - one compiled rule of "templates", copied from its Item. */
class Template
{
  public:
    explicit Template(const Item &item);

    bool enabled;
    std::string comment;
    StringList ldap_profiles; /* tested against the request's ldap_groups */
    StringList profiles;      /* tested against the request's profiles */
    std::string name;         /* compared ignoring case; empty: never used */
    std::string file;         /* absolute, or relative to the section's directory */
    std::string mime;         /* content type; empty: none (sent as text/plain) */
    int code;                 /* HTTP status answered with */
    int type;                 /* 0: the content is the file; else no page */
    bool parse;               /* substitute variable markers */
};

/* Flags of TemplateSection::send() and template_status_choose(). */
constexpr unsigned TEMPLATE_FL_ASKED = 1; /* the client asked for this page itself (or it
                                           * stands for what it asked, as the download-progress
                                           * page does): a 2xx status is kept */

/* template_status_choose() - the status a page of template <name> goes out
 * with. <configured> is a configured template's own code (-1: none): when it
 * is a valid status (100..599) it wins, whatever the page is for. Otherwise
 * <status>; but a refusal or failure (no TEMPLATE_FL_ASKED in <flags>) is
 * never answered with a 2xx, which a client would take for the content it
 * asked for (or, after a CONNECT, for an open tunnel): 403 goes out instead,
 * and the slip is logged. */
int template_status_choose(const char *name, int configured, int status, unsigned flags);

/* template_response_lines() - adds to <hdr> the lines every template page
 * carries: X-Template with <name>, and Cache-Control "no-cache" so that no
 * cache keeps a refusal or an error in place of the page asked for. */
void template_response_lines(HEADER *hdr, const std::string &name);

/* A routine that reads and drops the unread body of <conn>'s request, clearing
 * HEADER_FL_BODY_PENDING when it succeeds. The HTTP exchange installs it at
 * start-up; while none is installed send() cannot drop a body and closes the
 * client connection after the page instead. */
typedef void (*template_body_discard_fn)(CONNECTION_T *conn);
void template_body_discard_set(template_body_discard_fn fn);

/*
 * TemplateSection - "templates". Global option 0: directory (STRING). Rules
 * of the subsection, by position: enabled, comment, ldap_profiles, profiles,
 * name, file, mime, code, type, parse.
 *
 * A built-in template always wins over a configured one of the same name;
 * configured templates add pages under new names. Built-ins are served
 * without the section lock; a configured one is chosen under the read lock
 * and its file is read after the lock is released, each time it is used.
 */
class TemplateSection : public Section
{
  public:
    /* Reads the declaration; fields of another count or type stop the
     * process (assertion). */
    TemplateSection();

    /* update() - rebuilds the rules from the Items, in order, and copies the
     * directory. Caller holds the write lock. */
    void update() override;

    /* get() - a new buffer, owned by the caller, holding template <name> made
     * ready for <conn> (NULL: no variables, no profiles), or NULL when there
     * is no such template. A built-in HTML page comes after "htmlheader" and
     * "interface.css". When the template came from the configuration and
     * <code> is not NULL its status code is stored there; <*code> is left
     * alone for a built-in. <content_type>, when not NULL, receives the
     * content type ("" when the rule names none). A configured file that
     * cannot be read gives an empty buffer. */
    Filebuf *get(CONNECTION_T *conn, const char *name, int *code,
                 std::string *content_type = nullptr);

    /* insert() - appends template <name> (as get() makes it) to <fb>.
     * Returns 1, or 0 with <fb> unchanged when there is no such template. */
    int insert(CONNECTION_T *conn, Filebuf *fb, const char *name);

    /* send() - answers <conn>'s request with template <name>, with the
     * status template_status_choose() gives for <status> and <flags>: a
     * caller refusing a request passes the status its access-log record
     * shows; a page the client asked for passes TEMPLATE_FL_ASKED. Lines
     * X-Template and Cache-Control (template_response_lines()), Content-Type
     * ("text/plain" when it has none) and Content-Length. No body goes out
     * for HEAD or a 1xx, 204 or 304 status. An unread request body is dropped
     * first (see template_body_discard_fn). Returns 1 when the page went out;
     * 0 when there is no such template or the client is gone (nothing is
     * written), or when writing failed (the client is then marked gone and
     * not kept alive). */
    int send(const char *name, CONNECTION_T *conn, int status, unsigned flags = 0);

    /* response_build() - appends to <out> the answer send() would write for
     * template <name>, <status> and <flags> (status line, header and body,
     * with the same choices of status, keep-alive and body), without
     * touching the client socket, for callers that must write it
     * themselves. <page_name>, when not NULL, receives the template's own
     * spelling. Returns 1, or 0 with <out> unchanged when there is no such
     * template or the header cannot be built. May set <conn>'s
     * keepalive_client to 0, as send() does. */
    int response_build(const char *name, CONNECTION_T *conn, int status, unsigned flags,
                       Filebuf *out, std::string *page_name = nullptr);

  private:
    struct Page;
    bool page_make(CONNECTION_T *conn, const char *name, Page *page);

    std::list<Template> templates; /* in rule order; section lock */
    std::string directory;         /* section lock */
};

extern TemplateSection *template_section;
