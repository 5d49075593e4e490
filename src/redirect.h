/*
 * redirect.h - the "redirect" section: rules that rewrite URLs by pattern.
 * For a request a rule either answers the client with a 302 to the new URL
 * or points the request itself at it (another scheme, host, port or path);
 * for an origin's 301 or 302 it rewrites the Location line.
 */
#pragma once

#include <list>
#include <map>
#include <string>

#include "section.h"

struct CONNECTION_T;
struct regex_sub_t;

/* What redirect_do() looks at. */
constexpr int REDIRECT_REQUEST = 0;  /* the request's URL */
constexpr int REDIRECT_LOCATION = 1; /* the Location line of an origin's response */

/* The bits of a rule's url_options. */
constexpr int REDIRECT_ENCODE_PATH = 1; /* URL-encode the path of the new URL */
constexpr int REDIRECT_DECODE_URL = 2;  /* match the URL-decoded subject */
constexpr int REDIRECT_DECODE_PATH = 4; /* URL-decode the path of the new URL */

/* A rule's direction. */
constexpr int REDIRECT_DIR_RESPONSE = 0;
constexpr int REDIRECT_DIR_REQUEST = 1;
constexpr int REDIRECT_DIR_BOTH = 2;

constexpr size_t REDIRECT_SUBJECT_MAX = 1023; /* bytes of the text a pattern sees */

/* Redirect - one compiled rule, copied from its Item by update(); owns its
 * pattern, compiled with REGEXP_SUB_REWRITE (a pattern that does not compile
 * leaves the rule inert). */
class Redirect
{
  public:
    explicit Redirect(const Item &item);
    ~Redirect();
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

    /* is_tried() - enabled, compiled, both profile conditions hold and its
     * direction covers <kind>. */
    bool is_tried(const CONNECTION_T *conn, int kind) const;

    bool enabled;
    StringList ldap_profiles;
    StringList profiles;
    std::string pattern;
    std::string replacement; /* reg_sub_parse() syntax */
    int port;                /* -1: the request keeps its port */
    bool send_302;
    int url_options; /* REDIRECT_* bits */
    int direction;   /* REDIRECT_DIR_* */
    regex_sub_t *compiled; /* owned; NULL: inert */
};

/* redirect_url_build() - the new URL for <subject> (already decoded when the
 * rule asks for it) matched by <rule>, or false when its pattern does not
 * match: the replacement filled with the match and <variables>, the path
 * (from the first "/" after "://", or the first "/" when there is no "://")
 * URL-encoded or URL-decoded as <rule>'s options say, and then every byte
 * below "!" removed, so that no blank, CR or LF can reach a request line or
 * a Location line. */
bool redirect_url_build(const Redirect &rule, const std::string &subject,
                        const std::map<std::string, std::string> *variables, std::string *url);

/*
 * RedirectSection - "redirect". Global option: enabled. One subsection of
 * rules with the fields enabled, comment, ldap_profiles, profiles, pattern,
 * replacement, port, send_302, url_options, direction.
 */
class RedirectSection : public Section
{
  public:
    RedirectSection();

    /* update() - rebuilds the rules from the Items, in order. Caller holds
     * the write lock. */
    void update() override;

    /* redirect_do() - lets the first rule whose pattern matches decide, for
     * <kind> REDIRECT_REQUEST (the subject is "scheme://host file", or the
     * file alone when the request names no host) or REDIRECT_LOCATION (the
     * response's Location). For a Location the line is replaced; for a
     * request the client is sent a 302 (send_302, keeping the request's URL
     * commands in the new URL) or the request's scheme, host, port and file
     * are changed. Nothing happens when the section is disabled, the request
     * bypasses redirects or is addressed to the web interface. Returns 1
     * only when a 302 was sent (the request is over), else 0. The rules are
     * read under the read lock; the client is written to after it. */
    int redirect_do(CONNECTION_T *conn, int kind);

  private:
    std::list<Redirect> rules; /* in rule order; section lock */
};

extern RedirectSection *redirect_section;
