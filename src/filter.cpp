/*
 * filter.cpp - the "url-filtering" section: allow and deny rules on the
 * requested host, file and host address, the block page, the request-filter
 * processor and the verdict page of the "filter" URL command.
 *
 * DESIGN: update() compiles every rule's patterns once under the write lock.
 * check() walks the rules under the read lock; when a rule has address
 * ranges the host is resolved there, at most once per check(), through the
 * DNS cache. That look-up holds the read lock, which delays only a
 * configuration change (readers do not wait for each other). Blocking copies
 * the template name under the lock and writes the page after releasing it,
 * so a slow client never holds the section.
 */
#include "filter.h"

#include <string>

#include "accesslog.h"
#include "assertion.h"
#include "blocks.h"
#include "connection.h"
#include "dns.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "stages.h"
#include "template.h"

/* Positions of the global options. */
enum {
    FILTER_OPTION_ENABLED = 0,
    FILTER_OPTION_ALLOW_FIRST,
    FILTER_OPTION_TEMPLATE,
};

/* Positions of the fields of a rule. */
enum {
    FILTER_RULE_ENABLED = 0,
    FILTER_RULE_COMMENT,
    FILTER_RULE_LDAP_PROFILES,
    FILTER_RULE_PROFILES,
    FILTER_RULE_HOST,
    FILTER_RULE_FILE,
    FILTER_RULE_IP_RANGES,
    FILTER_RULE_TEMPLATE,
};

/* Positions of the subsections. */
enum {
    FILTER_SUB_ALLOW = 0,
    FILTER_SUB_DENY,
};

/* The declaration the positions above stand for. */
static const FieldType filter_global_types[] = {FieldType::BOOL, FieldType::BOOL,
                                                FieldType::STRING};
static const FieldType filter_rule_types[] = {
    FieldType::BOOL,   FieldType::STRING, FieldType::STRING_LIST,   FieldType::STRING_LIST,
    FieldType::STRING, FieldType::STRING, FieldType::IP_RANGE_LIST, FieldType::STRING,
};

static const char FILTER_TEMPLATE_DEFAULT[] = "blocked";
static const char FILTER_LOG_NAME[] = "url-filter";
static const char FILTER_VARIABLE[] = "URL Filter";
static const int FILTER_BLOCK_STATUS = 403; /* logged, and the page's status */

FilterSection *filter_section = nullptr;

static const char *filter_text(const char *text);
static std::string filter_html(const std::string &text);

/*------------------------------------------------------------- rule ---*/
Filter::Filter() : item(nullptr), enabled(true), host_re(nullptr), file_re(nullptr) {}

Filter::Filter(const Item &from)
    : item(&from), enabled(from.fields[FILTER_RULE_ENABLED].number != 0),
      comment(from.fields[FILTER_RULE_COMMENT].text),
      ldap_profiles(from.fields[FILTER_RULE_LDAP_PROFILES].list),
      profiles(from.fields[FILTER_RULE_PROFILES].list), host(from.fields[FILTER_RULE_HOST].text),
      file(from.fields[FILTER_RULE_FILE].text),
      ip_ranges(from.fields[FILTER_RULE_IP_RANGES].ip_ranges),
      template_name(from.fields[FILTER_RULE_TEMPLATE].text), host_re(nullptr), file_re(nullptr)
{
    if (!host.empty())
        host_re = reg_compile(host.c_str(), REGEXP_ICASE);
    if (!file.empty())
        file_re = reg_compile(file.c_str(), REGEXP_ICASE);
}

Filter::~Filter()
{
    reg_free(host_re);
    reg_free(file_re);
}

bool
Filter::matches(const CONNECTION_T *conn, FilterLookup *lookup) const
{
    if (!enabled)
        return false;
    if (!profile_find(conn->ldap_groups, ldap_profiles) || !profile_find(conn->profiles, profiles))
        return false;
    const HEADER *req = conn->request;
    const char *req_host = filter_text(req != nullptr ? req->host : nullptr);
    if (host_re != nullptr && reg_exec(host_re, req_host) != 0)
        return false;
    if (file_re != nullptr &&
        reg_exec(file_re, filter_text(req != nullptr ? req->file : nullptr)) != 0)
        return false;
    if (ip_ranges.empty() || (conn->flags & CONN_FL_OFFLINE) != 0)
        return true;
    if (lookup->state == FILTER_LOOKUP_NONE) {
        /* Under the section's read lock: see DESIGN. */
        HOSTENT *answer = net_dns(req_host);
        if (answer == nullptr || !address_parse(hostent_text(answer), &lookup->address))
            lookup->state = FILTER_LOOKUP_FAILED;
        else
            lookup->state = FILTER_LOOKUP_DONE;
        hostent_free(answer);
    }
    /* A host that does not resolve cannot be fetched either: let it match. */
    return lookup->state == FILTER_LOOKUP_FAILED || ip_ranges.has(lookup->address);
}

/*---------------------------------------------------------- section ---*/
FilterSection::FilterSection() : Section("url-filtering", SECTION_LOCK_RW)
{
    /* Positions are the contract with the section file: check them once here
     * rather than reading the wrong member of a field on every request. */
    PELM_ASSERT(section_fields_match(fields, filter_global_types,
                                     sizeof filter_global_types / sizeof *filter_global_types));
    PELM_ASSERT(subsections.size() == 2 && subsections[FILTER_SUB_ALLOW].name == "allow" &&
                subsections[FILTER_SUB_DENY].name == "deny");
    for (const Subsection &sub : subsections)
        PELM_ASSERT(section_fields_match(sub.fields, filter_rule_types,
                                         sizeof filter_rule_types / sizeof *filter_rule_types));
    processors.Add(filter_reqcheck, PROC_REQUEST_FILTER, "filter_reqcheck",
                   StageScope::bypassed_by(CONN_BYPASS_URLFILTER));
}

void
FilterSection::update()
{
    allow.clear();
    deny.clear();
    for (const Item &item : subsections[FILTER_SUB_ALLOW].items)
        allow.add(item);
    for (const Item &item : subsections[FILTER_SUB_DENY].items)
        deny.add(item);
}

Filter *
FilterSection::check(CONNECTION_T *conn)
{
    if (conn == nullptr || conn->request == nullptr)
        return nullptr;
    if (fields[FILTER_OPTION_ENABLED].number == 0 || (conn->bypass & CONN_BYPASS_URLFILTER) != 0)
        return nullptr;
    FilterLookup lookup = {FILTER_LOOKUP_NONE, {}};
    if (fields[FILTER_OPTION_ALLOW_FIRST].number != 0) {
        if (first_match_locked(allow, conn, &lookup) == nullptr)
            return &policy;
        return first_match_locked(deny, conn, &lookup);
    }
    Filter *blocking = first_match_locked(deny, conn, &lookup);
    if (blocking == nullptr || first_match_locked(allow, conn, &lookup) != nullptr)
        return nullptr;
    return blocking;
}

bool
FilterSection::applies(const CONNECTION_T *conn)
{
    if ((conn->bypass & CONN_BYPASS_URLFILTER) != 0)
        return false;
    return atomic_read(&fields[FILTER_OPTION_ENABLED].number) != 0;
}

int
FilterSection::check_and_block(CONNECTION_T *conn, bool with_page)
{
    if (conn == nullptr)
        return 0;
    read_lock();
    const Filter *rule = check(conn);
    std::string name;
    if (rule != nullptr)
        name = !rule->template_name.empty() ? rule->template_name
                                            : fields[FILTER_OPTION_TEMPLATE].text;
    unlock();
    if (rule == nullptr)
        return 0;
    const HEADER *req = conn->request;
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", filter_text(conn->ip.c_str()),
           filter_text(req->host), filter_text(req->file));
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables["FILTER"] = FILTER_VARIABLE;
    blocks_add(BLOCKS_URL);
    if (with_page)
        filter_block_send(conn, name, FILTER_TEMPLATE_DEFAULT, FILTER_LOG_NAME,
                          FILTER_BLOCK_STATUS);
    else
        filter_block_record(conn, FILTER_LOG_NAME, FILTER_BLOCK_STATUS);
    conn->log.reason = "-";
    return 1;
}

void
filter_block_send(CONNECTION_T *conn, const std::string &name, const char *fallback,
                  const char *filter_name, int status)
{
    const std::string page = name.empty() ? fallback : name;
    /* A rule naming a template that does not exist still gets a page. */
    if (template_section != nullptr && template_section->send(page.c_str(), conn, status) == 0 &&
        page != fallback)
        template_section->send(fallback, conn, status);
    filter_block_record(conn, filter_name, status);
}

void
filter_block_record(CONNECTION_T *conn, const char *filter_name, int status)
{
    conn->log.filter_name = filter_name;
    conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
    conn->log.set_peercode(ACCESSLOG_PEER_DIRECT);
    conn->log.peer_host = TEMPLATE_PEER_HOST;
    conn->log.status = status;
}

void
FilterSection::show_page(CONNECTION_T *conn, Filebuf *fb)
{
    if (conn == nullptr || fb == nullptr)
        return;
    Filebuf dialog;
    show_verdict(conn, &dialog);
    filter_verdict_page(fb, filter_match_title(conn, "URL"), dialog);
}

void
FilterSection::show_verdict(CONNECTION_T *conn, Filebuf *fb)
{
    if (conn == nullptr || fb == nullptr)
        return;
    std::string title = filter_match_title(conn, "URL");
    read_lock();
    const Filter *rule = check(conn);
    filter_verdict_dialog(fb, title, rule != nullptr, rule != nullptr ? rule->item : nullptr);
    unlock();
}

void
FilterSection::check_show(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return;
    Filebuf page;
    show_page(conn, &page);
    interface_send_response(conn, &page);
}

Filter *
FilterSection::first_match_locked(RuleList &list, const CONNECTION_T *conn, FilterLookup *lookup)
{
    const char *host = conn->request != nullptr ? conn->request->host : nullptr;
    long found = list.hosts.first(filter_text(host), [&](size_t position) {
        return list.at[position]->matches(conn, lookup);
    });
    return found >= 0 ? list.at[static_cast<size_t>(found)] : nullptr;
}

void
FilterSection::RuleList::clear()
{
    rules.clear();
    at.clear();
    hosts.clear();
}

void
FilterSection::RuleList::add(const Item &item)
{
    rules.emplace_back(item);
    Filter *rule = &rules.back();
    hosts.add(at.size(), rule->host_re);
    at.push_back(rule);
}

/*------------------------------------------------------- processor ---*/
StageResult
filter_reqcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    if (filter_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(filter_section->check_and_block(conn) != 0);
}

/*---------------------------------------------------------- helpers ---*/
static const char *
filter_text(const char *text)
{
    return text != nullptr ? text : "";
}

static std::string
filter_html(const std::string &text)
{
    char *escaped = string_to_html(text.c_str(), 0);
    std::string out = escaped;
    xfree(&escaped);
    return out;
}

std::string
filter_match_title(const CONNECTION_T *conn, const char *kind)
{
    const HEADER *req = conn->request;
    return std::string(kind) + " filter match for " +
           filter_text(req != nullptr ? req->host : nullptr) +
           filter_text(req != nullptr ? req->file : nullptr);
}

void
filter_verdict_page(Filebuf *fb, const std::string &title, const Filebuf &dialog)
{
    std::string escaped = filter_html(title);
    const TemplateBuiltin *css = template_builtin_find("interface.css");
    interface_head_start(fb);
    fb->Addf("<title>%s</title>\n", escaped.c_str());
    if (css != nullptr)
        fb->Add(css->content.data(), css->content.size());
    fb->Addf("</head>\n<body>\n"
             "<table width=\"100%%\" height=\"100%%\"><tr><td align=\"center\" valign=\"middle\">\n");
    fb->Add(dialog.data, dialog.size);
    fb->Addf("</td></tr></table>\n</body>\n</html>\n");
}

/* The deciding rule as the editor shows an Item: a head row, then one row
 * per enabled field that has a value (an optional one only when active), the
 * row classes alternating. */
void
filter_verdict_dialog(Filebuf *fb, const std::string &title, bool decided, const Item *item)
{
    fb->Addf("<table class=\"dialog\">\n"
             "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">%s</td></tr>\n",
             filter_html(title).c_str());
    if (!decided) {
        fb->Addf("<tr><td colspan=\"2\" align=\"center\">None</td></tr>\n");
    } else if (item == nullptr) {
        fb->Addf("<tr><td colspan=\"2\" align=\"center\">Global Policy</td></tr>\n");
    } else {
        fb->Addf("<tr class=\"dialoghead\"><td>Option</td><td>Value</td></tr>\n");
        bool is_even = true;
        for (const Field &field : item->fields) {
            if (!field.enabled || (field.optional ? !field.active : field.text.empty()))
                continue;
            fb->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td></tr>\n",
                     is_even ? "entryfieldeven" : "entryfieldodd",
                     filter_html(field.comment).c_str(), filter_html(field.text).c_str());
            is_even = !is_even;
        }
    }
    fb->Addf("</table>\n");
}
