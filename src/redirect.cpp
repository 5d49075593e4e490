/*
 * redirect.cpp - the "redirect" section: URL rewriting by pattern for
 * requests (a 302 to the client, or the request pointed elsewhere) and for
 * the Location lines of origins' redirects.
 *
 * DESIGN: update() compiles every rule's pattern once under the write lock.
 * redirect_do() builds the new URL under the read lock and copies what it
 * needs; the request is changed and the 302 written after the lock is
 * released, so a slow client never holds the section.
 */
#include "redirect.h"

#include <cctype>
#include <cstring>

#include "accesslog.h"
#include "assertion.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "regexp.h"
#include "template.h"
#include "url.h"
#include "urlcommand.h"

/* Positions of the fields of a rule. */
enum {
    REDIRECT_RULE_ENABLED = 0,
    REDIRECT_RULE_COMMENT,
    REDIRECT_RULE_LDAP_PROFILES,
    REDIRECT_RULE_PROFILES,
    REDIRECT_RULE_PATTERN,
    REDIRECT_RULE_REPLACEMENT,
    REDIRECT_RULE_PORT,
    REDIRECT_RULE_SEND_302,
    REDIRECT_RULE_URL_OPTIONS,
    REDIRECT_RULE_DIRECTION,
};

static const int REDIRECT_OPTION_ENABLED = 0; /* global option */

/* The declaration the positions above stand for. */
static const FieldType redirect_global_types[] = {FieldType::BOOL};
static const FieldType redirect_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,        FieldType::STRING_LIST,
    FieldType::STRING, FieldType::STRING, FieldType::INT,                FieldType::BOOL,
    FieldType::STRING_SELECT_MANY, FieldType::STRING_SELECT_ONE,
};

static const char REDIRECT_LOG_NAME[] = "redirect";

RedirectSection *redirect_section = nullptr;

static const char *redirect_text(const char *text);
static size_t redirect_path_start(const std::string &url);
static std::string redirect_subject(const CONNECTION_T *conn, int kind);
static void redirect_request_rewrite(CONNECTION_T *conn, const std::string &subject,
                                     const std::string &url, int port);
static void redirect_send_302(CONNECTION_T *conn, const std::string &subject, std::string url);

/*------------------------------------------------------------- rule ---*/
Redirect::Redirect(const Item &item)
    : enabled(item.fields[REDIRECT_RULE_ENABLED].number != 0),
      ldap_profiles(item.fields[REDIRECT_RULE_LDAP_PROFILES].list),
      profiles(item.fields[REDIRECT_RULE_PROFILES].list),
      pattern(item.fields[REDIRECT_RULE_PATTERN].text),
      replacement(item.fields[REDIRECT_RULE_REPLACEMENT].text),
      port(item.fields[REDIRECT_RULE_PORT].number),
      send_302(item.fields[REDIRECT_RULE_SEND_302].number != 0),
      url_options(item.fields[REDIRECT_RULE_URL_OPTIONS].number),
      direction(item.fields[REDIRECT_RULE_DIRECTION].number), compiled(nullptr)
{
    if (!pattern.empty())
        compiled = reg_sub_compile(pattern.c_str(), REGEXP_SUB_REWRITE);
}

Redirect::~Redirect()
{
    reg_sub_free(compiled);
}

bool
Redirect::is_tried(const CONNECTION_T *conn, int kind) const
{
    if (!enabled || compiled == nullptr)
        return false;
    bool is_covered = direction == REDIRECT_DIR_BOTH ||
                      (direction == REDIRECT_DIR_REQUEST && kind == REDIRECT_REQUEST) ||
                      (direction == REDIRECT_DIR_RESPONSE && kind == REDIRECT_LOCATION);
    return is_covered && profile_find(conn->ldap_groups, ldap_profiles) &&
           profile_find(conn->profiles, profiles);
}

bool
redirect_url_build(const Redirect &rule, const std::string &subject,
                   const std::map<std::string, std::string> *variables, std::string *url)
{
    regmatch_sub_t *match = reg_sub_exec(rule.compiled, subject.c_str());
    if (match == nullptr)
        return false;
    char *built = reg_sub_parse(match, rule.replacement.c_str(), variables);
    reg_sub_match_free(match);
    std::string result = built;
    xfree(&built);

    size_t path = redirect_path_start(result);
    if (path != std::string::npos &&
        (rule.url_options & (REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH)) != 0) {
        std::string rest = result.substr(path + 1);
        char *coded = (rule.url_options & REDIRECT_ENCODE_PATH) != 0
                          ? url_encode(rest.c_str(), rest.size())
                          : url_decode(rest.c_str(), rest.size());
        result.replace(path + 1, std::string::npos, coded);
        xfree(&coded);
    }
    /* A decoded path, a matched piece or a variable may hold any byte: none
     * below "!" may end up in a request line or a Location line. */
    char *clean = xstrdup(result.c_str());
    url_strip(clean);
    *url = clean;
    xfree(&clean);
    return true;
}

/*---------------------------------------------------------- section ---*/
RedirectSection::RedirectSection() : Section("redirect", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once. */
    PELM_ASSERT(section_fields_match(fields, redirect_global_types,
                                     sizeof redirect_global_types / sizeof *redirect_global_types));
    PELM_ASSERT(subsections.size() == 1);
    PELM_ASSERT(section_fields_match(subsections.front().fields, redirect_rule_types,
                                     sizeof redirect_rule_types / sizeof *redirect_rule_types));
}

void
RedirectSection::update()
{
    rules.clear();
    for (const Item &item : subsections.front().items)
        rules.emplace_back(item);
}

int
RedirectSection::redirect_do(CONNECTION_T *conn, int kind)
{
    /* Called by name, not through the stage runner: the interface's
     * requests are kept out here. */
    if (conn == nullptr || conn->request == nullptr || connection_is_interface_request(conn))
        return 0;
    if (kind == REDIRECT_LOCATION && (conn->response == nullptr || conn->response->location == nullptr))
        return 0;
    std::string subject = redirect_subject(conn, kind);
    std::string url;
    bool is_found = false;
    bool send_302 = false;
    int port = -1;

    read_lock();
    if (fields[REDIRECT_OPTION_ENABLED].number != 0 && (conn->bypass & CONN_BYPASS_REDIRECT) == 0) {
        std::string decoded;
        for (const Redirect &rule : rules) {
            if (!rule.is_tried(conn, kind))
                continue;
            const std::string *text = &subject;
            if ((rule.url_options & REDIRECT_DECODE_URL) != 0) {
                if (decoded.empty()) {
                    char *plain = url_decode(subject.c_str(), subject.size());
                    decoded = plain;
                    xfree(&plain);
                }
                text = &decoded;
            }
            if (redirect_url_build(rule, *text, &conn->variables, &url)) {
                is_found = true;
                send_302 = rule.send_302;
                port = rule.port;
                break;
            }
        }
    }
    unlock();
    if (!is_found)
        return 0;

    if (kind == REDIRECT_LOCATION) {
        putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", conn->ip_or("-"), subject.c_str(),
               url.c_str());
        header_text_set(&conn->response->location, url.c_str());
        return 0;
    }
    if (send_302) {
        redirect_send_302(conn, subject, url);
        return 1;
    }
    redirect_request_rewrite(conn, subject, url, port);
    return 0;
}

/*---------------------------------------------------------- helpers ---*/
static const char *
redirect_text(const char *text)
{
    return text != nullptr ? text : "-";
}

/* Where the path of <url> starts: the first "/" after "://", or the first
 * "/" when there is no "://"; npos when it has none. */
static size_t
redirect_path_start(const std::string &url)
{
    size_t scheme_end = url.find("://");
    return url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
}

/* The text the patterns see, at most REDIRECT_SUBJECT_MAX bytes. */
static std::string
redirect_subject(const CONNECTION_T *conn, int kind)
{
    std::string subject;
    const HEADER *req = conn->request;
    if (kind == REDIRECT_LOCATION) {
        subject = conn->response->location;
    } else if (req->host != nullptr) {
        subject = std::string(redirect_text(req->scheme)) + "://" + req->host +
                  redirect_text(req->file);
    } else {
        subject = req->file != nullptr ? req->file : "";
    }
    if (subject.size() > REDIRECT_SUBJECT_MAX)
        subject.resize(REDIRECT_SUBJECT_MAX);
    return subject;
}

/* Points the request at <url>: its scheme (before "://"), its host (up to the
 * path; a ":port" after it gives the port), its file ("/" when the URL has no
 * path) and, unless -1, <port>. A path alone keeps scheme and host. */
static void
redirect_request_rewrite(CONNECTION_T *conn, const std::string &subject, const std::string &url,
                         int port)
{
    HEADER *req = conn->request;
    size_t scheme_end = url.find("://");
    size_t host_start = 0;
    if (scheme_end != std::string::npos) {
        std::string scheme = url.substr(0, scheme_end);
        for (char &c : scheme)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        header_text_set(&req->scheme, scheme.c_str());
        host_start = scheme_end + 3;
    }
    size_t path = redirect_path_start(url);
    if (url[0] != '/') {
        std::string host = url.substr(host_start, path == std::string::npos ? std::string::npos
                                                                             : path - host_start);
        size_t colon = host.rfind(':');
        if (colon != std::string::npos && colon + 1 < host.size() &&
            strspn(host.c_str() + colon + 1, "0123456789") == host.size() - colon - 1) {
            req->port = atoi(host.c_str() + colon + 1);
            req->flags &= ~HEADER_FL_NO_PORT;
            host.resize(colon);
        }
        for (char &c : host)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        header_text_set(&req->host, host.c_str());
    }
    header_text_set(&req->file, path == std::string::npos ? "/" : url.c_str() + path);
    if (port != -1) {
        req->port = port;
        req->flags &= ~HEADER_FL_NO_PORT;
    }
    if (req->host != nullptr && req->host[0] != '\0') {
        if (req->type == HEADER_TYPE_TRANSPARENT) {
            putlog(LOG_HEADER | LOG_WARNING, "this was a HTTP request, it's now a proxy request");
            req->type = HEADER_TYPE_PROXY;
        }
        if (req->port <= 0)
            req->port = protocol_port(req->scheme) > 0 ? protocol_port(req->scheme) : 80;
        header_complete(req);
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", conn->ip_or("-"),
               subject.c_str(), redirect_text(req->scheme), req->host, req->file);
    } else {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", conn->ip_or("-"), subject.c_str(),
               req->file);
    }
}

/* Answers the request with a 302 to <url>; the request's URL commands go
 * into an absolute URL right after "://" (in front when it has none), so the
 * client keeps them. */
static void
redirect_send_302(CONNECTION_T *conn, const std::string &subject, std::string url)
{
    putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", conn->ip_or("-"),
           subject.c_str(), url.c_str());
    if (url[0] != '/' && conn->url_commands != nullptr) {
        size_t scheme_end = url.find("://");
        url.insert(scheme_end == std::string::npos ? 0 : scheme_end + 3,
                   url_command_create(conn->url_commands));
    }
    url_command_redirect_send(conn, url);

    LogEntry &log = conn->log;
    log.set_cachecode(ACCESSLOG_CACHE_TCP_MISS);
    log.set_peercode(ACCESSLOG_PEER_DIRECT);
    log.peer_host = TEMPLATE_PEER_HOST;
    log.status = 302;
    log.size = 0;
    log.filter_name = REDIRECT_LOG_NAME;
    log.reason = url;
}
