/*
 * template.cpp - the built-in templates, the configured ones read from files,
 * marker substitution and sending a template as a response.
 *
 * DESIGN: the built-in table is constant data made once (a function-local
 * static) and read by any thread without a lock, so a built-in page never
 * takes the section lock and building one cannot wait behind a writer. A
 * configured template is chosen under the section's read lock; its path and
 * settings are copied out and the file is read after the lock is released.
 * Template variables belong to the request and only its thread touches them.
 */
#include "template.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "header_host.h"
#include "header_build.h"
#include "log.h"
#include "relay.h"
#include "socket.h"

/* Positions of the fields of a rule of "templates". */
enum {
    // Each value is the index of a field in an Item of a "templates" rule. The Template
    // constructor reads item.fields by these indexes, and template_rule_types gives their types in
    // the same order.
    TEMPLATE_RULE_ENABLED = 0,
    TEMPLATE_RULE_COMMENT,
    TEMPLATE_RULE_LDAP_PROFILES,
    TEMPLATE_RULE_PROFILES,
    TEMPLATE_RULE_NAME,
    TEMPLATE_RULE_FILE,
    TEMPLATE_RULE_MIME,
    TEMPLATE_RULE_CODE,
    TEMPLATE_RULE_TYPE,
    TEMPLATE_RULE_PARSE,
};
// Index into the section's own global fields. update() copies its text into the directory that
// relative template files are joined to.
constexpr int TEMPLATE_DIRECTORY = 0; /* the global option */

/* What the code reads by position; the section file must declare exactly this. */
static const FieldType template_global_types[] = {FieldType::STRING};
static const FieldType template_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST, FieldType::STRING_LIST,
    FieldType::STRING, FieldType::STRING, FieldType::STRING,      FieldType::INT,
    FieldType::INT,    FieldType::BOOL,
};

/* The status of a refusal whose caller named a 2xx one. */
constexpr int TEMPLATE_REFUSAL_STATUS = 403;

/* What an "@" with no closing "@" in reach takes with it, besides itself. */
constexpr size_t TEMPLATE_UNCLOSED_SKIP = 64;

/* TemplateSection::Page - a template made ready for one request. */
struct TemplateSection::Page {
    // Owns the page's bytes. get() hands them to its caller with release(); insert() and
    // response_build() copy them and let the Page free them.
    std::unique_ptr<Filebuf> body;
    // For a built-in this is the table's spelling, not the caller's. A request for "NODNS" is
    // still shown as "nodns" in the X-Template line and in the log.
    std::string name;         /* the template's own spelling */
    std::string content_type; /* "" when none */
    // template_status_choose() reads -1 as "no configured status". A built-in therefore answers
    // with the status its caller passed, or with the refusal status.
    int code = -1;            /* a configured template's code; -1 for a built-in */
};

TemplateSection *template_section = nullptr;

/* Installed once at start-up by the HTTP exchange, read by every thread. */
static std::atomic<template_body_discard_fn> template_body_discard{nullptr};

static std::vector<TemplateBuiltin> template_table_build();
static std::string template_page(const std::string &head, const char *title,
                                 const std::string &body);
static std::string template_html_escape(const std::string &text);
static bool template_fields_match(const std::string &where, const FieldVector &fields,
                                  const FieldType *types, size_t n_types);
static bool template_status_is_valid(int code);
static bool template_status_is_bodiless(int code);

/*------------------------------------------------------------ rules ---*/
Template::Template(const Item &item)
    : enabled(item.fields[TEMPLATE_RULE_ENABLED].number != 0),
      comment(item.fields[TEMPLATE_RULE_COMMENT].text),
      ldap_profiles(item.fields[TEMPLATE_RULE_LDAP_PROFILES].list),
      profiles(item.fields[TEMPLATE_RULE_PROFILES].list),
      name(item.fields[TEMPLATE_RULE_NAME].text), file(item.fields[TEMPLATE_RULE_FILE].text),
      mime(item.fields[TEMPLATE_RULE_MIME].text), code(item.fields[TEMPLATE_RULE_CODE].number),
      type(item.fields[TEMPLATE_RULE_TYPE].number),
      parse(item.fields[TEMPLATE_RULE_PARSE].number != 0)
{
}

/*----------------------------------------------------- construction ---*/
TemplateSection::TemplateSection() : Section("templates", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once here
     * rather than reading the wrong member of a field on every request. */
    PELM_ASSERT(
        template_fields_match(name, fields, template_global_types,
                              sizeof template_global_types / sizeof *template_global_types));
    // Every subsection is checked against the same ten rule types. A mismatch is logged with
    // "templates/<subsection>" as its place before PELM_ASSERT sees the false result.
    for (const Subsection &subsection : subsections)
        PELM_ASSERT(template_fields_match(
            name + "/" + subsection.name, subsection.fields, template_rule_types,
            sizeof template_rule_types / sizeof *template_rule_types));
}

// Rebuilds the rule list from the section's current items, subsection by subsection, in section
// order. page_make() depends on that order, because the first rule that applies decides.
void
TemplateSection::update()
{
    directory = fields[TEMPLATE_DIRECTORY].text;
    // Cleared before refilling so that a rule removed from the section stops applying. Every item
    // becomes a Template, enabled or not; the enabled flag is tested on each request.
    templates.clear();
    for (const Subsection &subsection : subsections)
        for (const Item &item : subsection.items)
            templates.emplace_back(item);
}

/*------------------------------------------------------- built-ins ---*/
const std::vector<TemplateBuiltin> &
template_builtins()
{
    // A function-local static is built on the first call only, and the language makes concurrent
    // first callers wait for that one build. After that the table never changes, so readers need
    // no lock and returned pointers stay valid.
    static const std::vector<TemplateBuiltin> table = template_table_build();
    return table;
}

const TemplateBuiltin *
template_builtin_find(const char *name)
{
    // A NULL name matches nothing rather than being passed to strcasecmp.
    if (name == nullptr)
        return nullptr;
    // Linear, case-insensitive scan over the 32 entries that returns the first with that name.
    // "Logo" finds the "logo" entry.
    for (const TemplateBuiltin &entry : template_builtins())
        if (strcasecmp(entry.name.c_str(), name) == 0)
            return &entry;
    return nullptr;
}

bool
template_type_is_html(const char *content_type)
{
    // A NULL type is not HTML.
    if (content_type == nullptr)
        return false;
    std::string type = content_type;
    // Parameters after the first ';' are dropped. With no ';', find() gives npos and substr keeps
    // the whole string.
    type = type.substr(0, type.find(';'));
    size_t first = type.find_first_not_of(" \t");
    // An empty or all-blank type is not HTML.
    if (first == std::string::npos)
        return false;
    // Trims blanks and tabs at both ends. For example, " Text/HTML ; charset=utf-8" becomes
    // "Text/HTML", which the case-insensitive compare accepts.
    type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
    return strcasecmp(type.c_str(), "text/html") == 0 ||
           strcasecmp(type.c_str(), "application/xhtml+xml") == 0;
}

/*---------------------------------------------------- substitution ---*/
void
variables_parse(const std::map<std::string, std::string> &variables, Filebuf *fb, bool is_html)
{
    // A missing or empty buffer is left unchanged.
    if (fb == nullptr || fb->size == 0)
        return;
    const char *text = fb->data;
    size_t len = fb->size;
    std::string out;
    // Output goes into a separate string and is copied back only at the end, since a marker and
    // its value differ in length.
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        // Each run of plain text up to the next '@' is copied in one append.
        const char *at = static_cast<const char *>(memchr(text + i, '@', len - i));
        if (at == nullptr) {
            out.append(text + i, len - i);
            break;
        }
        size_t pos = static_cast<size_t>(at - text);
        out.append(text + i, pos - i);
        // "@@" is the escape for a literal at sign, so "a@@b" becomes "a@b". It is recognised only
        // where a marker could start, so in "@A@@B@" the middle pair closes A and opens B.
        if (pos + 1 < len && text[pos + 1] == '@') {
            out += '@';
            i = pos + 2;
            continue;
        }
        // The closing '@' is sought in at most TEMPLATE_VARIABLE_NAME_MAX + 1 bytes, so a name is
        // at most TEMPLATE_VARIABLE_NAME_MAX bytes long. Near the end of the buffer the search
        // stops at the last byte.
        size_t reach = std::min(len - pos - 1, TEMPLATE_VARIABLE_NAME_MAX + 1);
        const char *close = static_cast<const char *>(memchr(text + pos + 1, '@', reach));
        // Example with TEMPLATE_UNCLOSED_SKIP at 64: "x@" followed by 100 letters and no '@' in
        // reach keeps "x", drops the '@' and the next 64 letters, and resumes at the 65th letter.
        if (close == nullptr) {
            /* An unclosed marker: drop it and what it may have meant to name. */
            i = pos + 1 + std::min(len - pos - 1, TEMPLATE_UNCLOSED_SKIP);
            continue;
        }
        // The name is the bytes strictly between the two at signs. The lookup is case-sensitive,
        // since the map compares std::string keys.
        std::string name(text + pos + 1, static_cast<size_t>(close - text) - pos - 1);
        auto found = variables.find(name);
        // An unknown name or an empty value removes the marker, so "Hi @USER@!" becomes "Hi !"
        // when USER is unset. In HTML mode the value "a<b" goes in as "a&lt;b".
        if (found != variables.end() && !found->second.empty())
            out += is_html ? template_html_escape(found->second) : found->second;
        // Scanning resumes just past the closing '@'. A value's own text is never scanned again,
        // so an '@' inside a value is never taken as a marker.
        i = static_cast<size_t>(close - text) + 1;
    }
    // Resize(0) followed by Add() replaces the buffer's whole contents with the substituted text.
    fb->Resize(0);
    fb->Add(out.data(), out.size());
}

/*------------------------------------------------------ evaluation ---*/
/* page_make() - fills <page> with template <name> for <conn>. Returns false
 * when there is no such template. Takes the read lock for a configured
 * template only, and never holds it while reading the file. */
bool
TemplateSection::page_make(CONNECTION_T *conn, const char *name, Page *page)
{
    // The static empty map lets a call without a connection still substitute, which removes every
    // marker.
    static const std::map<std::string, std::string> no_variables;
    const std::map<std::string, std::string> &variables =
        conn != nullptr ? conn->variables : no_variables;
    if (name == nullptr)
        return false;

    /* A built-in keeps its name: a configured template cannot replace it. */
    const TemplateBuiltin *builtin = template_builtin_find(name);
    // Built-ins are looked up first and without the section lock, so a configured rule with a
    // built-in's name is never consulted.
    if (builtin != nullptr) {
        // Each request gets a fresh buffer, because substitution rewrites it in place and the
        // shared table must stay untouched.
        page->body.reset(new Filebuf());
        // Only entries typed exactly "text/html" get the document head and stylesheet in front.
        // The fragments htmlheader, interfacehead, interface.css and tooltip are typed
        // "text/plain", so they come out bare.
        if (builtin->content_type == "text/html") {
            const TemplateBuiltin *head = template_builtin_find("htmlheader");
            const TemplateBuiltin *css = template_builtin_find("interface.css");
            // Both fragments are found by fixed names the table holds. They go in before
            // substitution, so the markers in htmlheader are substituted along with the page.
            page->body->Add(head->content.data(), head->content.size());
            page->body->Add(css->content.data(), css->content.size());
        }
        page->body->Add(builtin->content.data(), builtin->content.size());
        // For a built-in, is_html comes from the table entry and not from its content type.
        if (builtin->parse)
            variables_parse(variables, page->body.get(), builtin->is_html);
        page->name = builtin->name;
        page->content_type = builtin->content_type;
        page->code = -1;
        return true;
    }

    // Without a connection both profile lists are static empty lists, so the profile tests run
    // against empty lists.
    static const StringList no_list;
    const StringList &ldap_groups = conn != nullptr ? conn->ldap_groups : no_list;
    const StringList &profiles = conn != nullptr ? conn->profiles : no_list;
    // Only these copies leave the locked block. The file read that follows uses no rule data, so a
    // writer may replace templates meanwhile.
    std::string path;
    bool parse = false;
    bool is_found = false;
    {
        // A scoped read lock, released at the closing brace before the file is opened.
        SectionReadLock lock(this);
        for (const Template &rule : templates) {
            // A rule applies when it is enabled, its non-empty name matches case-insensitively,
            // and both the LDAP groups and the profiles pass profile_find() against the rule's
            // lists.
            if (!rule.enabled || rule.name.empty() || strcasecmp(rule.name.c_str(), name) != 0 ||
                !profile_find(ldap_groups, rule.ldap_profiles) ||
                !profile_find(profiles, rule.profiles))
                continue;
            /* The first rule that applies decides, even when it yields no page. */
            if (!rule.file.empty() && rule.type == 0) {
                // Only a rule of type 0 that names a file yields a page. Its name, MIME type, code
                // and parse flag are copied here, while the lock still guards the rule.
                is_found = true;
                // Example: directory "templates" and file "nodns.html" give
                // "templates/nodns.html". A file starting with '/', or an empty directory, leaves
                // the file as written.
                if (rule.file[0] == '/' || directory.empty())
                    path = rule.file;
                else
                    path = directory + "/" + rule.file;
                page->name = rule.name;
                page->content_type = rule.mime;
                page->code = rule.code;
                parse = rule.parse;
            }
            break;
        }
    }
    // No applying rule, or one that yields no page, returns before any buffer is made. The Page is
    // then left as it was.
    if (!is_found)
        return false;

    // From here on the page exists even without its file. A path over TEMPLATE_PATH_MAX or a
    // failed Read() is only logged, and the function still returns true.
    page->body.reset(new Filebuf());
    /* A longer path is refused, not cut: the cut one could name another file. */
    if (path.size() > TEMPLATE_PATH_MAX)
        putlog(LOG_TEMPLATE | LOG_WARNING, "template %s: path longer than %zu bytes: %s",
               page->name.c_str(), TEMPLATE_PATH_MAX, path.c_str());
    else if (page->body->Read(path.c_str()) < 0)
        putlog(LOG_TEMPLATE | LOG_WARNING, "template %s: cannot read %s", page->name.c_str(),
               path.c_str());
    // A configured template escapes values only when its configured MIME type is text/html or
    // application/xhtml+xml, parameters and blanks aside.
    if (parse)
        variables_parse(variables, page->body.get(),
                        template_type_is_html(page->content_type.c_str()));
    return true;
}

Filebuf *
TemplateSection::get(CONNECTION_T *conn, const char *name, int *code, std::string *content_type)
{
    // On success the caller owns the returned Filebuf and must free it. The result is NULL when no
    // template of that name applies.
    Page page;
    if (!page_make(conn, name, &page))
        return nullptr;
    // *code is left as the caller preset it unless a configured template carries its own code. A
    // built-in never changes it.
    if (code != nullptr && page.code != -1)
        *code = page.code;
    // Written on every success, possibly as "" when the rule gave no MIME type.
    if (content_type != nullptr)
        *content_type = page.content_type;
    return page.body.release();
}

int
TemplateSection::insert(CONNECTION_T *conn, Filebuf *fb, const char *name)
{
    // Appends the template's body to <fb>. Returns 0 for a NULL fb, a missing template or a failed
    // append, and 1 otherwise.
    Page page;
    if (fb == nullptr || !page_make(conn, name, &page))
        return 0;
    if (fb->Add(page.body->data, page.body->size) < 0)
        return 0;
    return 1;
}

/*--------------------------------------------------------- sending ---*/
void
template_body_discard_set(template_body_discard_fn fn)
{
    // Stored atomically, so the load in send() sees either NULL or the installed routine.
    template_body_discard.store(fn);
}

int
template_status_choose(const char *name, int configured, int status, unsigned flags)
{
    // -1 means no configured status. Any configured value from 100 to 599 wins outright, even a
    // 2xx without TEMPLATE_FL_ASKED.
    if (configured != -1) {
        if (template_status_is_valid(configured))
            return configured;
        // A configured status out of range, say 700, is logged. The caller's status is then judged
        // as if none were configured.
        putlog(LOG_TEMPLATE | LOG_WARNING, "template %s: status %d is not valid, sending %d",
               name != nullptr ? name : "-", configured, status);
    }
    // A 2xx from the caller counts as a refusal unless TEMPLATE_FL_ASKED is set. Status 200 with
    // flags 0 gives 403; 200 with TEMPLATE_FL_ASKED stays 200.
    if ((flags & TEMPLATE_FL_ASKED) == 0 && status >= 200 && status < 300) {
        putlog(LOG_TEMPLATE | LOG_WARNING,
               "template %s: a refusal is never answered %d, sending %d",
               name != nullptr ? name : "-", status, TEMPLATE_REFUSAL_STATUS);
        return TEMPLATE_REFUSAL_STATUS;
    }
    return status;
}

void
template_response_lines(HEADER *hdr, const std::string &name)
{
    // Every template response names its template in an X-Template line and is marked no-cache.
    hdr->headers.push_back(HTTP_HEADER{1, "X-Template", name});
    header_text_set(&hdr->cache_control, "no-cache");
}

int
TemplateSection::send(const char *name, CONNECTION_T *conn, int status, unsigned flags)
{
    // Returns 1 only once the whole response was handed to the client. It returns 0 when nothing
    // could be sent or the send fell short.
    if (conn == nullptr || name == nullptr)
        return 0;
    /* TODO(lead): also return 0 once the response to this request has been
     * started; the connection record has no mark for that yet. */
    Socket *client = conn->client;
    // A client without a descriptor, a closed one or one already marked gone gets nothing, and no
    // page is built for it.
    if (client == nullptr || client->fd < 0 || client->closed ||
        (conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return 0;

    // A request body that is still pending is first given to the installed discard routine, if
    // there is one.
    if (conn->request != nullptr && (conn->request->flags & HEADER_FL_BODY_PENDING) != 0) {
        template_body_discard_fn discard = template_body_discard.load();
        if (discard != nullptr)
            discard(conn);
        /* A body left unread would be taken for the next request. */
        if ((conn->request->flags & HEADER_FL_BODY_PENDING) != 0)
            conn->keepalive_client = 0;
    }

    // The whole response, headers and any body, is built before the single send.
    Filebuf out;
    std::string shown;
    if (!response_build(name, conn, status, flags, &out, &shown))
        return 0;

    /* A client that takes nothing is given up after its time-out. */
    uint64_t before = client->bytes_out;
    net_filebuf_send(&out, conn, RELAY_TO_CLIENT);
    // The unsigned difference in bytes_out is what this call sent. Anything short of the whole
    // response, say 300 of 512 bytes, counts as a lost client.
    if (client->bytes_out - before != out.size) {
        // Marking the client gone makes later send() calls on this connection return 0 at once,
        // and keep-alive is dropped.
        conn->flags |= CONN_FL_CLIENT_GONE;
        conn->keepalive_client = 0;
        putlog(LOG_TEMPLATE | LOG_WARNING, "[IP:%s] sending %s failed", conn->ip_or("-"),
               shown.c_str());
        return 0;
    }
    /* TODO(lead): fill the access-log record (cache code 2, peer code 1, peer
     * host TEMPLATE_PEER_HOST, size, status, content type) once the
     * connection record carries its LogEntry. */
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", conn->ip_or("-"), shown.c_str());
    return 1;
}

int
TemplateSection::response_build(const char *name, CONNECTION_T *conn, int status, unsigned flags,
                                Filebuf *out, std::string *page_name)
{
    // Headers and body are assembled in answer_text first, so out receives nothing unless both
    // were built.
    Page page;
    if (conn == nullptr || out == nullptr || !page_make(conn, name, &page))
        return 0;

    int answer = template_status_choose(page.name.c_str(), page.code, status, flags);
    // A HEAD request, or a status that never carries a body, gets headers only.
    bool has_body = (conn->flags & CONN_FL_HEAD) == 0 && !template_status_is_bodiless(answer);
    /* Undecided counts as closing: say so to the client and mean it. */
    if (conn->keepalive_client != 1)
        conn->keepalive_client = 0;

    HEADER *hdr = header_new();
    hdr->type = HEADER_TYPE_RESPONSE;
    hdr->version = HEADER_VERSION_11;
    hdr->code = answer;
    template_response_lines(hdr, page.name);
    header_text_set(&hdr->content_type,
                    page.content_type.empty() ? "text/plain" : page.content_type.c_str());
    // Content-Length is set from the page size even for HEAD, so the headers match those a GET
    // would get. Bodiless statuses carry none.
    if (!template_status_is_bodiless(answer))
        header_content_length_set(hdr, static_cast<int64_t>(page.body->size));
    HEADER_WRITE ctx = {};
    // header_build() is given the keep-alive value just made final, so what it writes agrees with
    // what the connection will do.
    ctx.client_keep_alive = conn->keepalive_client;
    // A missing request counts as not transparent.
    ctx.is_client_transparent =
        conn->request != nullptr && conn->request->type == HEADER_TYPE_TRANSPARENT;

    Filebuf answer_text;
    int rc = header_build(&answer_text, hdr, &ctx, HEADER_KIND_CLIENT);
    // The header is freed right after building and before the error check, so both paths release
    // it.
    http_header_free(hdr);
    if (rc < 0)
        return 0;
    // The body follows the headers only when has_body is true. A failed append returns 0 with out
    // untouched.
    if (has_body && answer_text.Add(page.body->data, page.body->size) < 0)
        return 0;
    if (out->Add(answer_text.data, answer_text.size) < 0)
        return 0;
    // The template's own spelling is returned for send() to put in its log lines.
    if (page_name != nullptr)
        *page_name = page.name;
    return 1;
}

/*---------------------------------------------------------- helpers ---*/
/* template_html_escape() - <text> with the five characters that can end a
 * text run or an attribute value replaced by entities. */
static std::string
template_html_escape(const std::string &text)
{
    std::string out;
    // Reserves the input's length; entities make the result grow past it.
    out.reserve(text.size());
    // Each of the five characters maps to a fixed entity, and every other byte, non-ASCII
    // included, is copied. For example, O'Neil & "Co" becomes O&#39;Neil &amp; &quot;Co&quot;.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

/* template_fields_match() - whether <fields> are exactly <n_types> fields of
 * the types <types>, in order. A mismatch is logged naming <where>. */
static bool
template_fields_match(const std::string &where, const FieldVector &fields, const FieldType *types,
                      size_t n_types)
{
    // section_fields_match() leaves in i the index of the field where it stopped. That index is
    // logged together with the field count.
    size_t i = 0;
    if (section_fields_match(fields, types, n_types, &i))
        return true;
    putlog(LOG_ERROR, "section file: %s: field %zu is not what the templates read (%zu fields)",
           where.c_str(), i, fields.size());
    return false;
}

static bool
template_status_is_valid(int code)
{
    // The range of three-digit status codes. template_status_choose() rejects a configured code
    // outside it.
    return code >= 100 && code <= 599;
}

/* Statuses whose responses never carry a body. */
static bool
template_status_is_bodiless(int code)
{
    // 1xx, 204 and 304 responses never carry a body, so response_build() sends neither a body nor
    // a Content-Length for them.
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

/*------------------------------------------------------ the table ---*/
/* The images, drawn by scripts/template_images.py. */
/* tinygif: 43 bytes */
static const unsigned char TEMPLATE_TINYGIF[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
};
/* logo1: 791 bytes */
static const unsigned char TEMPLATE_LOGO1[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0xe0, 0x00, 0x30, 0x00, 0xa2, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1f, 0x6f, 0x8b, 0xff, 0xff, 0xff, 0x2c, 0x3e, 0x50, 0xf0, 0xa2, 0x02, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0xe0, 0x00, 0x30, 0x00, 0x00, 0x03, 0xff, 0x08, 0xba, 0x1b, 0xfe, 0x30, 0xca, 0xe9,
    0x98, 0xbd, 0x38, 0xeb, 0xcd, 0xbb, 0xff, 0x60, 0x28, 0x8e, 0xe4, 0x45, 0x9d, 0x68, 0x5a, 0xae,
    0x6c, 0xeb, 0xbe, 0xb0, 0x9b, 0xce, 0x34, 0x14, 0xdf, 0x78, 0xae, 0xef, 0x66, 0xed, 0xcf, 0xbc,
    0xa0, 0x70, 0x48, 0xec, 0xfd, 0x8e, 0xa7, 0xa2, 0x72, 0xc9, 0x5c, 0x21, 0x9f, 0xc9, 0xa6, 0x74,
    0x4a, 0x6d, 0x40, 0xaf, 0xb6, 0xaa, 0x76, 0x3b, 0xc4, 0x7a, 0x03, 0xdc, 0xb0, 0xf8, 0xf6, 0xc5,
    0x8e, 0xcf, 0xe8, 0x51, 0xd9, 0x9b, 0x6e, 0xbb, 0x33, 0x35, 0x81, 0x7c, 0x4e, 0xaf, 0x0b, 0x90,
    0x99, 0x81, 0x7e, 0xcf, 0xef, 0x0f, 0xf2, 0x7e, 0x81, 0x7e, 0x0c, 0x7c, 0x25, 0x85, 0x1c, 0x87,
    0x17, 0x82, 0x89, 0x16, 0x8b, 0x81, 0x1d, 0x8e, 0x7a, 0x70, 0x34, 0x76, 0x95, 0x73, 0x78, 0x18,
    0x91, 0x7d, 0x80, 0x9a, 0x83, 0x0b, 0x8c, 0x21, 0xa0, 0x99, 0x7b, 0x9c, 0x8b, 0xa5, 0x9a, 0x90,
    0x91, 0x93, 0x33, 0x96, 0x96, 0x98, 0x8a, 0x9d, 0x92, 0xa3, 0xb1, 0x8c, 0xa2, 0x1f, 0xb6, 0x8d,
    0xa4, 0xb3, 0xa6, 0xbb, 0xa8, 0x88, 0xaa, 0x18, 0x71, 0xad, 0x76, 0xaf, 0xb9, 0xb1, 0xa7, 0xb4,
    0x84, 0xba, 0x23, 0xb8, 0xca, 0xb2, 0xb0, 0x8e, 0xc8, 0xd1, 0xbf, 0xd3, 0x46, 0x29, 0x74, 0xac,
    0x97, 0x34, 0xa5, 0xa9, 0xcf, 0x00, 0xcd, 0xd4, 0x7f, 0x24, 0x82, 0xce, 0x9b, 0x9f, 0xcb, 0x1a,
    0xb5, 0xe8, 0xdc, 0xe7, 0xde, 0xec, 0x0a, 0xc2, 0x72, 0xd9, 0xf2, 0xdb, 0xbb, 0xdd, 0xe2, 0x0a,
    0xe0, 0x1b, 0xfa, 0xe9, 0x8f, 0xed, 0xe6, 0xf9, 0xd6, 0xd9, 0xfb, 0x77, 0xaf, 0x5c, 0x41, 0x2b,
    0xf3, 0xee, 0x5c, 0xd3, 0x06, 0x64, 0xe0, 0x3e, 0x74, 0xfc, 0xde, 0x89, 0x20, 0xf7, 0x4f, 0x9d,
    0x3b, 0x87, 0xdf, 0x04, 0x42, 0xc3, 0x97, 0xf1, 0xff, 0xe2, 0x46, 0x06, 0xf1, 0x14, 0xa2, 0xc0,
    0x56, 0xef, 0x63, 0x38, 0x83, 0xe3, 0x34, 0x7a, 0xa0, 0x18, 0xd0, 0x53, 0x4b, 0x8e, 0x12, 0xf9,
    0x59, 0x84, 0x89, 0x31, 0x64, 0xc2, 0x1a, 0x12, 0x63, 0xaa, 0x3c, 0xc8, 0x0c, 0xa2, 0x4f, 0x6f,
    0x32, 0x7f, 0xd2, 0x34, 0xf9, 0x92, 0x27, 0x00, 0x9b, 0x0b, 0xe9, 0x35, 0x24, 0xda, 0x0f, 0xe8,
    0xce, 0x93, 0x29, 0x9d, 0x4a, 0xe5, 0x18, 0x74, 0xaa, 0xd1, 0xaa, 0x1c, 0x91, 0x8e, 0x64, 0xa8,
    0x02, 0xa3, 0x4e, 0x8f, 0x2b, 0x9f, 0x3e, 0xb4, 0x4a, 0xb0, 0xec, 0x58, 0xaa, 0x62, 0x3b, 0xa2,
    0x05, 0x8b, 0x12, 0x1e, 0x25, 0xae, 0x14, 0x48, 0x2e, 0x35, 0x36, 0x94, 0x6e, 0xdb, 0x89, 0x69,
    0xbf, 0xae, 0xdd, 0x7b, 0x35, 0xed, 0x4c, 0xa3, 0x21, 0x87, 0x29, 0xf5, 0x21, 0x8d, 0xd7, 0x46,
    0x5f, 0x4c, 0x43, 0x09, 0xbd, 0x8b, 0xb5, 0x1c, 0x62, 0xba, 0xb4, 0xb2, 0xbe, 0x15, 0x0c, 0xb7,
    0x24, 0x64, 0x60, 0x87, 0x31, 0xdb, 0x8d, 0xca, 0xd7, 0xac, 0xda, 0xbe, 0xc7, 0x7a, 0x25, 0x43,
    0x98, 0x94, 0xb2, 0x48, 0xc2, 0xa2, 0xab, 0x5d, 0x56, 0x7d, 0x57, 0x31, 0xd9, 0xa2, 0x9e, 0xf5,
    0x3e, 0x76, 0x3c, 0xda, 0x6d, 0x42, 0xca, 0xc5, 0x68, 0xb3, 0xae, 0xa8, 0xb9, 0x35, 0x88, 0xbf,
    0x9e, 0x1b, 0xf3, 0xde, 0xfd, 0x32, 0x32, 0xc8, 0xc9, 0xa7, 0xd7, 0xe4, 0xfc, 0x9d, 0xd7, 0x2b,
    0x73, 0xb6, 0xc1, 0xfd, 0x2e, 0x8e, 0xed, 0x9c, 0xa9, 0xd6, 0x35, 0x60, 0xaa, 0x87, 0x85, 0x7e,
    0xd6, 0x90, 0xf4, 0xd7, 0x4d, 0x3b, 0xc3, 0xee, 0x0e, 0xd5, 0x76, 0x69, 0xec, 0x0f, 0x96, 0xdf,
    0x6a, 0x9e, 0xf8, 0x79, 0x5d, 0xc6, 0xdf, 0xc5, 0x7f, 0x2e, 0x1f, 0xfe, 0xf8, 0x4d, 0xf4, 0xd9,
    0xdb, 0xaf, 0xe7, 0x5e, 0x9f, 0x33, 0xe8, 0xf7, 0xdc, 0xd1, 0x81, 0xa7, 0xde, 0x66, 0xe6, 0x6d,
    0x35, 0x98, 0x72, 0xda, 0x19, 0xe5, 0x1a, 0x80, 0xe4, 0x35, 0x38, 0x9f, 0x83, 0xb8, 0x44, 0x18,
    0x9f, 0x7d, 0xe7, 0xe1, 0x37, 0xa0, 0x82, 0xee, 0x79, 0xc7, 0x1f, 0x70, 0x10, 0xaa, 0x24, 0xe1,
    0x86, 0xe8, 0x5c, 0x87, 0xa0, 0x7e, 0xdb, 0x31, 0xd8, 0x5f, 0x4f, 0x20, 0x0a, 0x88, 0xd1, 0x87,
    0x75, 0x09, 0x57, 0xe0, 0x09, 0x72, 0x61, 0x77, 0x21, 0x7d, 0x0b, 0x6a, 0x68, 0x22, 0x87, 0x27,
    0x3e, 0x48, 0xe0, 0x8e, 0x12, 0x89, 0x98, 0x02, 0x01, 0x40, 0x12, 0x80, 0xc2, 0x8c, 0x67, 0x19,
    0x37, 0x5c, 0x27, 0xbe, 0x91, 0x38, 0x1b, 0x75, 0x4c, 0xb9, 0x78, 0x14, 0x72, 0x3f, 0x04, 0x29,
    0x64, 0x14, 0x24, 0xde, 0x63, 0x64, 0x71, 0xb5, 0xe9, 0x38, 0xe0, 0x92, 0xe3, 0xe5, 0xe8, 0xa4,
    0x8f, 0x28, 0x48, 0x39, 0x64, 0x82, 0xe1, 0x5c, 0xa9, 0x96, 0x99, 0x4e, 0xea, 0x06, 0x10, 0x8f,
    0x2b, 0x4e, 0x48, 0x9a, 0x81, 0xc9, 0xfd, 0x18, 0xe4, 0x98, 0x55, 0x96, 0x99, 0x65, 0x64, 0x38,
    0x6e, 0xd9, 0x1b, 0x93, 0x3b, 0x7e, 0x89, 0x5f, 0x6e, 0x6f, 0x04, 0x9a, 0xc6, 0x9f, 0x3f, 0x08,
    0x6a, 0xa8, 0x1b, 0x84, 0xa2, 0x76, 0xe8, 0xa2, 0x62, 0x24, 0x8a, 0x13, 0xa3, 0x90, 0x6e, 0xe1,
    0xa8, 0x65, 0x91, 0x56, 0xda, 0xc4, 0xa4, 0x74, 0x5a, 0xaa, 0x29, 0x13, 0x98, 0x4e, 0xb0, 0xe9,
    0xa7, 0x97, 0x76, 0x9a, 0x1e, 0xa8, 0xa4, 0x2a, 0x21, 0x6a, 0x7e, 0xa5, 0xa6, 0x5a, 0xc4, 0x9f,
    0xaa, 0xb6, 0xba, 0x43, 0x02, 0x00, 0x3b,
};
/* logo: 202 bytes */
static const unsigned char TEMPLATE_LOGO[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x28, 0x00, 0x28, 0x00, 0xa2, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1f, 0x6f, 0x8b, 0xff, 0xff, 0xff, 0x2c, 0x3e, 0x50, 0xf0, 0xa2, 0x02, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x28, 0x00, 0x28, 0x00, 0x00, 0x03, 0x8f, 0x08, 0xba, 0x1a, 0xfe, 0x30, 0xca, 0xc7,
    0x2a, 0x9b, 0x38, 0x4b, 0xdb, 0xb4, 0xff, 0xd5, 0x27, 0x7a, 0xd7, 0x68, 0x6e, 0xdd, 0xa9, 0x52,
    0x40, 0x26, 0xbc, 0x70, 0x2c, 0x0b, 0x62, 0x2a, 0xcd, 0x38, 0x5c, 0x6b, 0x79, 0xbe, 0xde, 0xbd,
    0xd9, 0x2f, 0x12, 0xfb, 0x14, 0x7f, 0x47, 0x9e, 0x0e, 0xb9, 0x54, 0xbe, 0x86, 0x49, 0x57, 0x53,
    0x15, 0xc5, 0x54, 0x4d, 0x57, 0xe0, 0x93, 0xb9, 0x75, 0xd2, 0xb8, 0x5f, 0x2f, 0x34, 0x28, 0x1b,
    0x42, 0xc8, 0x65, 0xb3, 0x03, 0x9d, 0xa5, 0xb2, 0xbb, 0xe6, 0xb6, 0x5a, 0x1b, 0x9e, 0x8b, 0xed,
    0x1e, 0x39, 0x7e, 0x3d, 0xdd, 0xd3, 0xfd, 0x52, 0x70, 0x80, 0x67, 0x7d, 0x83, 0x7c, 0x82, 0x1e,
    0x04, 0x8a, 0x04, 0x27, 0x7a, 0x12, 0x8b, 0x8c, 0x11, 0x2d, 0x56, 0x85, 0x1a, 0x90, 0x92, 0x93,
    0x13, 0x8e, 0x11, 0x97, 0x10, 0x36, 0x86, 0x9e, 0x9f, 0xa0, 0x25, 0xa0, 0x2c, 0x0b, 0xa5, 0x0e,
    0x1c, 0x99, 0x7e, 0xaa, 0x21, 0x73, 0xaa, 0x09, 0x00, 0x3b,
};
/* checkeredgif: 46 bytes */
static const unsigned char TEMPLATE_CHECKEREDGIF[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x08, 0x00, 0x08, 0x00, 0x80, 0x00, 0x00, 0xe0, 0xe0, 0xe0,
    0xa8, 0xa8, 0xa8, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00, 0x02, 0x0d, 0x84,
    0x11, 0x19, 0x87, 0xca, 0xba, 0x0e, 0x84, 0xcf, 0x49, 0x6b, 0xe8, 0x29, 0x00, 0x3b,
};
/* tinyswf: 25 bytes */
static const unsigned char TEMPLATE_TINYSWF[] = {
    0x46, 0x57, 0x53, 0x06, 0x19, 0x00, 0x00, 0x00, 0x30, 0x0a, 0x00, 0xa0, 0x00,
    0x0c, 0x01, 0x00, 0x43, 0x02, 0xff, 0xff, 0xff, 0x40, 0x00, 0x00, 0x00,
};
/* uparrow: 56 bytes */
static const unsigned char TEMPLATE_UPARROW[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x09, 0x00, 0x09, 0x00, 0x80, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x2c, 0x3e, 0x50, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
    0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 0x02, 0x0f, 0x84, 0x8f, 0x17,
    0x69, 0xe1, 0xe9, 0xa2, 0x8a, 0x92, 0xda, 0xb9, 0xe0, 0xd3, 0x19, 0x14, 0x00, 0x3b,
};
/* downarrow: 57 bytes */
static const unsigned char TEMPLATE_DOWNARROW[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x09, 0x00, 0x09, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x2c, 0x3e, 0x50, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 0x02, 0x10, 0x84, 0x83, 0xa6, 0x80, 0xb1, 0x97,
    0x60, 0x9b, 0x6c, 0xc6, 0xda, 0x5e, 0x7e, 0x8c, 0xfb, 0x02, 0x00, 0x3b,
};

/* The start of every built-in HTML page, up to the open head. */
static const char TEMPLATE_HTMLHEADER_FORMAT[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "<html><head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<base href=\"http://%s/\">\n";

/* The stylesheet of the pages and the interface. Whole pages are substituted,
 * so it must hold no at sign. */
static const char TEMPLATE_CSS[] =
    "<style type=\"text/css\">\n"
    "body { margin: 0; background: #f3f5f7; color: #2c3e50;"
    " font: 14px/1.45 \"Helvetica Neue\", Arial, sans-serif; }\n"
    "a { color: #1f6f8b; }\n"
    "table.header { width: 100%; background: #ffffff; border-bottom: 3px solid #1f6f8b;"
    " border-collapse: collapse; }\n"
    "table.header td { padding: 6px 14px; }\n"
    "table.header .product { text-align: right; font-size: 18px; font-weight: bold;"
    " color: #1f6f8b; }\n"
    "table.header .version { font-size: 12px; font-weight: normal; color: #7f8c8d; }\n"
    ".centerdialog { max-width: 40em; margin: 48px auto; padding: 24px 32px;"
    " background: #ffffff; border: 1px solid #d6dde4; border-top: 4px solid #1f6f8b;"
    " border-radius: 6px; box-shadow: 0 1px 3px rgba(0,0,0,0.08); text-align: center; }\n"
    ".centerdialog h1 { margin: 0 0 12px; font-size: 20px; font-weight: 600; color: #2c3e50;"
    " overflow-wrap: anywhere; }\n"
    ".centerdialog p { margin: 8px 0; word-wrap: break-word; overflow-wrap: anywhere; }\n"
    ".centerdialog .detail { font-family: monospace; color: #34495e; }\n"
    ".centerdialog .virusname { color: #c0392b; font-weight: bold; font-size: 16px; }\n"
    ".centerdialog .note { font-size: 12px; color: #7f8c8d; }\n"
    ".centerdialog input[type=text], .centerdialog input[type=password] {"
    " padding: 4px 6px; border: 1px solid #b8c4ce; border-radius: 3px; }\n"
    ".centerdialog input[type=submit] { margin-top: 8px; padding: 6px 14px; color: #ffffff;"
    " background: #1f6f8b; border: 0; border-radius: 3px; cursor: pointer; }\n"
    ".dialog, .bigdialog, .smalldialog { margin: 16px auto; background: #ffffff;"
    " border: 1px solid #d6dde4; border-collapse: collapse; }\n"
    ".bigdialog { width: 90%; }\n"
    ".smalldialog { width: 30em; }\n"
    ".dialoghead, .entrydialoghead, .entryeditdialoghead { background: #1f6f8b; color: #ffffff;"
    " font-weight: bold; }\n"
    ".dialogfoot, .entrydialogfoot, .entryeditdialogfoot { background: #e8edf1; }\n"
    ".dialog td, .bigdialog td, .smalldialog td, .list td { padding: 4px 8px; }\n"
    ".list { border-collapse: collapse; background: #ffffff; border: 1px solid #d6dde4; }\n"
    ".listhead, .listhead1 { background: #34495e; color: #ffffff; font-weight: bold; }\n"
    ".listhead1 { background: #1f6f8b; }\n"
    ".listodd { background: #ffffff; }\n"
    ".listeven { background: #f0f4f7; }\n"
    ".entrydialog, .entryeditdialog { margin: 12px auto; border: 1px solid #d6dde4;"
    " border-collapse: collapse; background: #ffffff; }\n"
    ".entrydialog td, .entryeditdialog td { padding: 3px 8px; }\n"
    ".entryfieldodd { background: #ffffff; }\n"
    ".entryfieldeven { background: #f0f4f7; }\n"
    ".sectiondesc { color: #5d6d7e; font-style: italic; margin: 6px 0; }\n"
    ".subsectionheader { font-weight: bold; font-size: 15px; color: #1f6f8b;"
    " border-bottom: 1px solid #d6dde4; padding-top: 10px; }\n"
    ".checklist { list-style: none; margin: 0; padding: 0; }\n"
    "table.frame { margin: 0 auto; border-collapse: collapse; }\n"
    "table.frame > tbody > tr > td > table { margin-top: 14px; }\n"
    ".menu { margin: 14px auto; background: #ffffff; border: 1px solid #d6dde4;"
    " border-collapse: collapse; }\n"
    ".menu td { padding: 5px 14px; }\n"
    ".menu .menuhead { background: #1f6f8b; color: #ffffff; font-weight: bold; }\n"
    ".menu a { text-decoration: none; }\n"
    ".menu a:hover { text-decoration: underline; }\n"
    "#ToolTip { position: absolute; display: none; z-index: 10; max-width: 28em;"
    " background: #fffdf0; border: 1px solid #c9b458; border-radius: 3px;"
    " box-shadow: 0 2px 6px rgba(0,0,0,0.15); }\n"
    ".tooltiptitle { background: #f0e6a8; font-weight: bold; padding: 3px 8px; }\n"
    ".tooltipcontent { padding: 4px 8px; }\n"
    ".diffadded { background: #e6f6e6; color: #1e7e34; }\n"
    ".diffremoved { background: #fbe9e9; color: #a71d2a; text-decoration: line-through; }\n"
    ".diffline { background: #eef1f4; color: #5d6d7e; font-family: monospace; }\n"
    "</style>\n";

/* The tool-tip script of the interface: the editor calls EnterContent() and
 * Activate() on mouse-over and deActivate() on mouse-out; the box follows the
 * mouse. The texts are put in as text, never as markup. */
static const char TEMPLATE_TOOLTIP[] =
    "<script type=\"text/javascript\">\n"
    "var tooltip_active = false;\n"
    "function tooltip_box() { return document.getElementById(\"ToolTip\"); }\n"
    "function EnterContent(title, text)\n"
    "{\n"
    "    var box = tooltip_box();\n"
    "    if (!box)\n"
    "        return;\n"
    "    while (box.firstChild)\n"
    "        box.removeChild(box.firstChild);\n"
    "    var head = document.createElement(\"div\");\n"
    "    head.className = \"tooltiptitle\";\n"
    "    head.appendChild(document.createTextNode(title));\n"
    "    var body = document.createElement(\"div\");\n"
    "    body.className = \"tooltipcontent\";\n"
    "    body.appendChild(document.createTextNode(text));\n"
    "    box.appendChild(head);\n"
    "    box.appendChild(body);\n"
    "}\n"
    "function Activate()\n"
    "{\n"
    "    var box = tooltip_box();\n"
    "    tooltip_active = true;\n"
    "    if (box)\n"
    "        box.style.display = \"block\";\n"
    "}\n"
    "function deActivate()\n"
    "{\n"
    "    var box = tooltip_box();\n"
    "    tooltip_active = false;\n"
    "    if (box)\n"
    "        box.style.display = \"none\";\n"
    "}\n"
    "function overhere(event)\n"
    "{\n"
    "    var e = event || window.event;\n"
    "    var box = tooltip_box();\n"
    "    if (!tooltip_active || !box || !e)\n"
    "        return;\n"
    "    var doc = document.documentElement;\n"
    "    var x = e.pageX !== undefined ? e.pageX : e.clientX + doc.scrollLeft;\n"
    "    var y = e.pageY !== undefined ? e.pageY : e.clientY + doc.scrollTop;\n"
    "    box.style.left = (x + 14) + \"px\";\n"
    "    box.style.top = (y + 14) + \"px\";\n"
    "}\n"
    "document.onmousemove = overhere;\n"
    "</script>\n";

/* The proxy auto-configuration script: everything through this listener,
 * straight to the server when the proxy cannot be reached. */
static const char TEMPLATE_PROXY_PAC[] = "function FindProxyForURL(url, host)\n"
                                         "{\n"
                                         "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
                                         "}\n";

/* The credentials form: the script reads the request's parts from the hidden
 * fields (so no value is ever placed inside script text) and sends the
 * browser to the URL with the user name and password in it. */
static const char TEMPLATE_BADAUTH_HEAD[] =
    "<script type=\"text/javascript\">\n"
    "function pelmora_login(form)\n"
    "{\n"
    "    window.location.href = form.proto.value + \"://\" +\n"
    "        encodeURIComponent(form.username.value) + \":\" +\n"
    "        encodeURIComponent(form.password.value) + \"@@\" +\n"
    "        form.host.value + \":\" + form.port.value + form.file.value;\n"
    "    return false;\n"
    "}\n"
    "</script>\n";
// The hidden fields are filled by HTML-escaped substitution, because badauth is an HTML page. In
// the head script, "@@" comes out as the single '@' between the password and the host in the URL
// it builds.
static const char TEMPLATE_BADAUTH_BODY[] =
    "<h1>Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication</h1>\n"
    "<form action=\"\" onsubmit=\"return pelmora_login(this)\">\n"
    "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"
    "<input type=\"hidden\" name=\"host\" value=\"@HTTP_HOST@\">\n"
    "<input type=\"hidden\" name=\"port\" value=\"@HTTP_PORT@\">\n"
    "<input type=\"hidden\" name=\"file\" value=\"@HTTP_FILE@\">\n"
    "<p>Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@</p>\n"
    "<table class=\"entrydialog\">\n"
    "<tr><td align=\"right\"><label for=\"username\">Username</label></td>"
    "<td><input type=\"text\" id=\"username\" name=\"username\" size=\"24\"></td></tr>\n"
    "<tr><td align=\"right\"><label for=\"password\">Password</label></td>"
    "<td><input type=\"password\" id=\"password\" name=\"password\" size=\"24\"></td></tr>\n"
    "</table>\n"
    "<p><input type=\"submit\" value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\"></p>\n"
    "</form>\n"
    "<p class=\"note\">The Username and Password will not be Stored on the Pelmora servers</p>\n";

/* template_table_build() - the built-in table. The HTML pages share one
 * frame: their own head lines, the title, the banner, then one centred
 * message. */
static std::vector<TemplateBuiltin>
template_table_build()
{
    // Builds an entry in TemplateBuiltin field order: name, content type, content, parse, is_html.
    auto text = [](const char *name, const char *type, std::string content, bool parse,
                   bool is_html) {
        return TemplateBuiltin{name, type, std::move(content), parse, is_html};
    };
    // Copies len bytes into a std::string with an explicit length, so zero bytes in the image
    // survive. Images are never substituted or escaped.
    auto image = [](const char *name, const char *type, const unsigned char *data, size_t len) {
        return TemplateBuiltin{name, type, std::string(reinterpret_cast<const char *>(data), len),
                               false, false};
    };
    // Builds a complete HTML page, typed text/html, that is substituted with escaping. page_make()
    // puts htmlheader and the stylesheet in front of it on each request.
    auto page = [&text](const char *name, const char *title, const std::string &body,
                        const std::string &head = "") {
        return text(name, "text/html", template_page(head, title, body), true, true);
    };
    // The single heading that most built-in pages show.
    auto message = [](const char *line) { return std::string("<h1>") + line + "</h1>\n"; };

    // Sized as the format plus sizeof INTERFACE_HOST. snprintf never writes past sizeof header and
    // cuts the text if it would not fit.
    char header[sizeof TEMPLATE_HTMLHEADER_FORMAT + sizeof INTERFACE_HOST];
    snprintf(header, sizeof header, TEMPLATE_HTMLHEADER_FORMAT, INTERFACE_HOST);

    std::vector<TemplateBuiltin> table;
    // Typed text/plain, so it is never prefixed itself. Because it is parsed and marked is_html,
    // its markers are substituted with escaping, both when fetched alone and when put in front of
    // a page.
    table.push_back(text("htmlheader", "text/plain", header, true, true));
    table.push_back(page("unknown", "Error", message("Error")));
    table.push_back(page("badrequest", "Bad Request", message("Bad Request")));
    table.push_back(page("badresponse", "Bad Response", message("Bad Response")));
    // Request values such as the host reach these pages only through markers, which substitution
    // HTML-escapes.
    table.push_back(
        page("nodns", "DNS Lookup failed", message("DNS Lookup for @HTTP_HOST@ failed")));
    table.push_back(page("nofile", "File not found", message("@HTTP_FILE@ not found")));
    table.push_back(page("nocache", "Cache file not found", message("@URL@ not found")));
    table.push_back(page("noconnect", "Connection failed",
                         message("Connection to @HTTP_HOST@:@HTTP_PORT@ failed")));
    table.push_back(page("blocked", "Page Blocked", message("@URL@ is blocked")));
    table.push_back(page("blacklisted", "Page blacklisted",
                         message("@URL@ is in the blacklisted @CATEGORY@ category")));
    table.push_back(page("virus", "Virus",
                         "<h1>@AVSCANNER@ detected:</h1>\n"
                         "<p class=\"virusname\">@VIRUSNAME@</p>\n"
                         "<p>in</p>\n"
                         "<p class=\"detail\">@URL@</p>\n"));
    table.push_back(
        page("badprotocol", "Protocol not implemented", message("Protocol not implemented")));
    table.push_back(page("noaccess", "Access denied", message("Access denied")));
    // The title holds "@HTTP_PORT@@HTTP_FILE@". The scan closes HTTP_PORT at the first '@' of the
    // pair and starts HTTP_FILE at the second, so the pair is not read as a literal at sign.
    table.push_back(page("badauth",
                         "Authentication Required for "
                         "@HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@",
                         TEMPLATE_BADAUTH_BODY, TEMPLATE_BADAUTH_HEAD));
    table.push_back(
        page("downloadlimit", "Download transfer limit exceeded",
             message("You have exceeded your download limit of @DOWNLOADLIMIT@ bytes")));
    table.push_back(page("uploadlimit", "Upload transfer limit exceeded",
                         message("You have exceeded your upload limit of @UPLOADLIMIT@ bytes")));
    table.push_back(
        page("maxrequests", "Request limit exceeded", message("Request limit exceeded")));
    table.push_back(page("imgfilter", "Possible pornographic image",
                         message("Possible porn detected, scored @IMAGESCORE@ with a threshold "
                                 "of @IMAGETHRESHOLD@")));
    table.push_back(page("password", "Password cache",
                         message("@PASSCOUNT@ records for user @USERNAME@ flushed from cache")));
    // The extra head line makes the browser reload @URL@ after one second. The URL is escaped like
    // every value on an HTML page.
    table.push_back(page("downloading", "Download in progress",
                         message("Transferred @TRANSFERRED@ of @SIZE@ bytes"),
                         "<meta http-equiv=\"refresh\" content=\"1; URL='@URL@'\">\n"));
    // Parsed without escaping, since is_html is false, so @INTERFACE@ and @PORT@ go into the
    // script text as they are.
    table.push_back(
        text("proxy.pac", "application/x-ns-proxy-autoconfig", TEMPLATE_PROXY_PAC, true, false));
    // With a NULL title, template_page() returns the banner alone. Typed text/plain, it gets no
    // head or stylesheet in front.
    table.push_back(
        text("interfacehead", "text/plain", template_page("", nullptr, ""), true, true));
    table.push_back(image("tinygif", "image/gif", TEMPLATE_TINYGIF, sizeof TEMPLATE_TINYGIF));
    table.push_back(image("logo1", "image/gif", TEMPLATE_LOGO1, sizeof TEMPLATE_LOGO1));
    table.push_back(image("logo", "image/gif", TEMPLATE_LOGO, sizeof TEMPLATE_LOGO));
    table.push_back(
        image("checkeredgif", "image/gif", TEMPLATE_CHECKEREDGIF, sizeof TEMPLATE_CHECKEREDGIF));
    table.push_back(
        image("tinyswf", "application/x-shockwave", TEMPLATE_TINYSWF, sizeof TEMPLATE_TINYSWF));
    // An empty body; variables_parse() would return at once even if it were parsed.
    table.push_back(text("empty", "text/plain", "", false, false));
    table.push_back(image("uparrow", "image/gif", TEMPLATE_UPARROW, sizeof TEMPLATE_UPARROW));
    table.push_back(image("downarrow", "image/gif", TEMPLATE_DOWNARROW, sizeof TEMPLATE_DOWNARROW));
    // interface.css and tooltip are not parsed when fetched alone. The stylesheet is substituted
    // only as part of a page, which is why it must hold no at sign.
    table.push_back(text("interface.css", "text/plain", TEMPLATE_CSS, false, false));
    table.push_back(text("tooltip", "text/plain", TEMPLATE_TOOLTIP, false, false));
    return table;
}

/* template_page() - the part of an HTML page after "htmlheader" and the
 * stylesheet: <head> lines, the title, the banner, then <body> in a centred
 * box. With <title> NULL, just the banner ("interfacehead"). */
static std::string
template_page(const std::string &head, const char *title, const std::string &body)
{
    // The banner is the logo image from the /template/logo path beside the product name and
    // PELMORA_VERSION. Every page and interfacehead shares it.
    std::string banner = std::string("<table class=\"header\"><tr>\n"
                                     "<td width=\"48\"><img src=\"/template/logo\" width=\"40\" "
                                     "height=\"40\" alt=\"Pelmora\"></td>\n"
                                     "<td class=\"product\">Pelmora <span class=\"version\">") +
                         PELMORA_VERSION + "</span></td>\n</tr></table>\n";
    // A NULL title yields only the banner, which is how "interfacehead" is made.
    if (title == nullptr)
        return banner;
    // The order is the caller's head lines, the title, the closing head, the body tag, the banner,
    // then the body inside a centerdialog div. The title goes in raw here; its markers are escaped
    // later, by substitution.
    return head + "<title>" + title + "</title>\n</head>\n<body>\n" + banner +
           "<div class=\"centerdialog\">\n" + body + "</div>\n</body>\n</html>\n";
}
