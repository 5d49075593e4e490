/*
 * urlbl.cpp - the "urlblacklist" section: the blacklist directory read into
 * memory, allow and deny rules naming its categories, the block page, the
 * request-filter processor and the interface's search of the lists.
 *
 * DESIGN: the lists are read from disk with no lock held and swapped in under
 * the write lock, so a large blacklist never holds the section while it
 * loads; checks share the loaded lists under the read lock. A check decides
 * under the read lock and does everything that writes (the system log, the
 * page) after releasing it. A look-up costs one map search per label of the
 * host for each category a rule names.
 */
#include "urlbl.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "assertion.h"
#include "blocks.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "regexp.h"
#include "stages.h"

/* Positions of the global options. */
enum {
    // Indexes into the section's global fields. The order must match urlbl_global_types, which the
    // constructor asserts against the configured fields.
    URLBL_OPTION_ENABLED = 0,
    URLBL_OPTION_ALLOW_FIRST,
    URLBL_OPTION_DIRECTORY,
    URLBL_OPTION_TEMPLATE,
};

/* Positions of the fields of a rule. */
enum {
    // Indexes into each rule Item's fields, in the order of urlbl_rule_types. URLBL's constructor
    // reads the fields by these positions.
    URLBL_RULE_ENABLED = 0,
    URLBL_RULE_COMMENT,
    URLBL_RULE_LDAP_PROFILES,
    URLBL_RULE_PROFILES,
    URLBL_RULE_CATEGORIES,
    URLBL_RULE_TEMPLATE,
};

// Indexes into subsections. The constructor asserts that allow sits at 0 and deny at 1.
enum {
    URLBL_SUB_ALLOW = 0,
    URLBL_SUB_DENY,
};

static const FieldType urlbl_global_types[] = {FieldType::BOOL, FieldType::BOOL,
                                               FieldType::STRING, FieldType::STRING};
static const FieldType urlbl_rule_types[] = {FieldType::BOOL,        FieldType::STRING,
                                             FieldType::STRING_LIST, FieldType::STRING_LIST,
                                             FieldType::STRING_LIST, FieldType::STRING};

// Sent when neither the blocking rule nor the section's template option names a template.
static const char URLBL_TEMPLATE_DEFAULT[] = "blacklisted";
static const char URLBL_LOG_NAME[] = "urlbl";
static const char URLBL_VARIABLE[] = "URL BlackList";
static const int URLBL_BLOCK_STATUS = 403; /* logged, and the page's status */
static const size_t URLBL_LINE_MAX = 1024; /* bytes of a line read, NUL included */
static const int URLBL_SEARCH_COLUMNS = 8; /* category boxes in a row of the search form */

URLBLSection *urlbl_section = nullptr;

static void urlbl_file_read(const std::string &path, UrlblDomains *domains, bool is_urls);
static std::string urlbl_lower(std::string text);

/*------------------------------------------------------------ the lists ---*/
int
urlbl_lists_read(const std::string &directory, UrlblLists *lists)
{
    // Only a directory that cannot be opened gives -1, and load() then keeps the old lists. A
    // directory with no sub-directories gives 0.
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return -1;
    int n_categories = 0;
    // readdir() returns entries in no set order, but they land in a std::map, so lookups and the
    // search page see the categories sorted by name.
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = directory + "/" + name;
        struct stat info;
        // Plain files, and entries stat() cannot read, are skipped; only sub-directories count as
        // categories.
        if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // operator[] creates the category even when both list files are missing, so it is still
        // counted and offered on the search page, with no domains.
        UrlblDomains &domains = (*lists)[name];
        /* Whole domains first: a urls line of a domain listed whole is
         * ignored. */
        urlbl_file_read(path + "/domains", &domains, false);
        urlbl_file_read(path + "/urls", &domains, true);
        n_categories++;
    }
    closedir(dir);
    return n_categories;
}

/* One list file into <domains>; a file that is missing lists nothing. */
static void
urlbl_file_read(const std::string &path, UrlblDomains *domains, bool is_urls)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return;
    char line[URLBL_LINE_MAX];
    while (fgets(line, sizeof line, file) != nullptr) {
        // A CR is searched first, so "a.com\r\n" ends at the CR. A last line without any line end
        // is kept as read.
        char *end = strchr(line, '\r');
        if (end == nullptr)
            end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        // Blank lines list nothing; without this skip, an empty-named domain would be added.
        if (line[0] == '\0')
            continue;
        if (!is_urls) {
            (*domains)[urlbl_lower(line)].clear();
            continue;
        }
        // Example: "Ads.Example.com/Banner/x.gif" gives domain "ads.example.com" and path
        // "/Banner/x.gif". The path keeps its case because lookup compares it ignoring case. A
        // line without "/" gives path "", which matches every file.
        const char *slash = strchr(line, '/');
        std::string domain = urlbl_lower(
            slash != nullptr ? std::string(line, static_cast<size_t>(slash - line)) : line);
        std::string file_path = slash != nullptr ? slash : "";
        // A new domain starts a path list, and a domain with paths gains one more. A domain whose
        // list is empty is listed whole, so the line is dropped: adding a path would narrow it to
        // that path.
        auto found = domains->find(domain);
        if (found == domains->end())
            (*domains)[domain].push_back(file_path);
        else if (!found->second.empty())
            found->second.push_back(file_path);
    }
    fclose(file);
}

std::string
urlbl_lookup(const UrlblLists &lists, const StringList &categories, const std::string &host,
             const std::string &file)
{
    // Lower-cased because every key was lower-cased when the lists were read.
    const std::string name = urlbl_lower(host);
    /* Where each suffix starts, the shortest first: after each "." from the
     * end, then the whole host. */
    std::vector<size_t> starts;
    for (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0;
         dot = name.rfind('.', dot - 1))
        starts.push_back(dot + 1);
    starts.push_back(0);

    // Categories are visited in map order, so when several listed categories match, the one first
    // by name is returned, whatever order the rule gives.
    for (const auto &category : lists) {
        if (!categories.has(category.first))
            continue;
        const UrlblDomains &domains = category.second;
        for (size_t start : starts) {
            auto found = domains.find(name.substr(start));
            if (found == domains.end())
                continue;
            if (found->second.empty())
                return category.first;
            // Prefix comparison over the listed path's length: "/ads" matches both "/ads/x" and
            // "/adsense", and an empty path matches any file.
            for (const std::string &path : found->second)
                if (strncasecmp(file.c_str(), path.c_str(), path.size()) == 0)
                    return category.first;
        }
    }
    // "" also serves as "no match" for callers, which test empty().
    return "";
}

/*------------------------------------------------------------- the rule ---*/
URLBL::URLBL(const Item &from)
    : item(&from), enabled(from.fields[URLBL_RULE_ENABLED].number != 0),
      comment(from.fields[URLBL_RULE_COMMENT].text),
      ldap_profiles(from.fields[URLBL_RULE_LDAP_PROFILES].list),
      profiles(from.fields[URLBL_RULE_PROFILES].list),
      categories(from.fields[URLBL_RULE_CATEGORIES].list),
      template_name(from.fields[URLBL_RULE_TEMPLATE].text)
{
}

/*---------------------------------------------------------- the section ---*/
URLBLSection::URLBLSection()
    : Section("urlblacklist", SECTION_LOCK_RW), lists(std::make_shared<const UrlblLists>())
{
    // These asserts tie the configured schema to the position enums when the section is
    // constructed, so a reordered field stops the program instead of being read as the wrong type.
    PELM_ASSERT(section_fields_match(fields, urlbl_global_types,
                                     sizeof urlbl_global_types / sizeof *urlbl_global_types));
    PELM_ASSERT(subsections.size() == 2 && subsections[URLBL_SUB_ALLOW].name == "allow" &&
                subsections[URLBL_SUB_DENY].name == "deny");
    for (const Subsection &sub : subsections)
        PELM_ASSERT(section_fields_match(sub.fields, urlbl_rule_types,
                                         sizeof urlbl_rule_types / sizeof *urlbl_rule_types));
    // The stage runner skips this processor for connections carrying CONN_BYPASS_URLBL. check()
    // tests the bit as well, for callers that reach it directly.
    processors.Add(urlbl_reqcheck, PROC_REQUEST_FILTER, "urlbl_reqcheck",
                   StageScope::bypassed_by(CONN_BYPASS_URLBL));
    hooks.Add(urlbl_startup, HOOK_STARTUP, "urlbl_startup");
}

void
URLBLSection::update()
{
    // Each rule keeps a pointer to its Item, so the rules are rebuilt from scratch whenever the
    // items change.
    allow.clear();
    deny.clear();
    for (const Item &item : subsections[URLBL_SUB_ALLOW].items)
        allow.emplace_back(item);
    for (const Item &item : subsections[URLBL_SUB_DENY].items)
        deny.emplace_back(item);
}

void
URLBLSection::load()
{
    // Only the option is read under the lock. Copying it lets the slow disk read run with no lock
    // held.
    read_lock();
    const std::string directory = fields[URLBL_OPTION_DIRECTORY].text;
    unlock();
    if (directory.empty())
        return;
    // The lists are built in a fresh object, so readers keep using the old ones until the swap. On
    // failure the new object is simply dropped.
    auto loaded = std::make_shared<UrlblLists>();
    int n_categories = urlbl_lists_read(directory, loaded.get());
    if (n_categories < 0) {
        putlog(LOG_URLBLACKLIST, "failed to load URL blacklist from %s", directory.c_str());
        return;
    }
    write_lock();
    // Replacing the shared_ptr frees the old lists only when their last holder lets go; a
    // search_page() still rendering keeps its copy alive.
    lists = loaded;
    unlock();
    putlog(LOG_URLBLACKLIST, "loaded %d categories", n_categories);
}

std::string
URLBLSection::rule_category(const URLBL &rule, const CONNECTION_T *conn) const
{
    // A rule has to be enabled and match both profile lists before any category is looked up.
    if (!rule.enabled || !profile_find(conn->ldap_groups, rule.ldap_profiles) ||
        !profile_find(conn->profiles, rule.profiles))
        return "";
    const HEADER *req = conn->request;
    return urlbl_lookup(*lists, rule.categories, req->host != nullptr ? req->host : "",
                        req->file != nullptr ? req->file : "");
}

const URLBL *
URLBLSection::first_match(const std::list<URLBL> &rules, const CONNECTION_T *conn,
                          std::string *category) const
{
    // Rules are tried in list order. The first that yields a category wins, and later rules are
    // not looked at.
    for (const URLBL &rule : rules) {
        std::string found = rule_category(rule, conn);
        if (!found.empty()) {
            *category = found;
            return &rule;
        }
    }
    return nullptr;
}

UrlblVerdict
URLBLSection::check(const CONNECTION_T *conn)
{
    UrlblVerdict verdict;
    if (conn == nullptr || conn->request == nullptr ||
        fields[URLBL_OPTION_ENABLED].number == 0 || (conn->bypass & CONN_BYPASS_URLBL) != 0)
        return verdict;
    // With allow_first, a request that no allow rule matches is blocked by the policy rule. When
    // an allow rule matches, the deny rules decide. The category is the deny rule's if one
    // matched, else the allow rule's, because first_match() writes it only on a match.
    if (fields[URLBL_OPTION_ALLOW_FIRST].number != 0) {
        if (first_match(allow, conn, &verdict.category) == nullptr)
            verdict.rule = &policy;
        else
            verdict.rule = first_match(deny, conn, &verdict.category);
        return verdict;
    }
    // Deny first: a deny match is lifted when any allow rule also matches, and the category
    // becomes the allow rule's. Example: with deny on "ads" and allow on "news" both matching, the
    // request passes with category "news".
    verdict.rule = first_match(deny, conn, &verdict.category);
    if (verdict.rule != nullptr && first_match(allow, conn, &verdict.category) != nullptr)
        verdict.rule = nullptr;
    return verdict;
}

bool
URLBLSection::applies(const CONNECTION_T *conn)
{
    if ((conn->bypass & CONN_BYPASS_URLBL) != 0)
        return false;
    // Reads only the enabled flag, through atomic_read and without the section lock.
    return atomic_read(&fields[URLBL_OPTION_ENABLED].number) != 0;
}

int
URLBLSection::check_and_block(CONNECTION_T *conn, bool with_page)
{
    // A request without a host cannot be looked up, so it passes before any lock is taken.
    if (conn == nullptr || conn->request == nullptr || conn->request->host == nullptr ||
        conn->request->host[0] == '\0')
        return 0;
    read_lock();
    UrlblVerdict verdict = check(conn);
    const bool is_blocked = verdict.rule != nullptr;
    std::string page;
    // The template name is copied while the lock is held, because update() may free the rule once
    // the lock is released.
    if (is_blocked)
        page = !verdict.rule->template_name.empty() ? verdict.rule->template_name
                                                    : fields[URLBL_OPTION_TEMPLATE].text;
    unlock();

    const HEADER *req = conn->request;
    // The category is recorded even when the request passes, for example after an allow rule
    // matched.
    if (!verdict.category.empty()) {
        conn->variables.erase("FILTER");
        conn->variables.erase("REASON");
        conn->variables["CATEGORY"] = verdict.category;
        conn->variables["FILTER"] = URLBL_VARIABLE;
        putlog(LOG_URLBLACKLIST, "[IP:%s] match found in %s category", conn->ip_or("-"),
               verdict.category.c_str());
        conn->log.filter_name = URLBL_LOG_NAME;
        conn->log.reason = verdict.category;
    }
    if (!is_blocked)
        return 0;

    putlog(LOG_URLBLACKLIST, "blocked %s%s", req->host, req->file != nullptr ? req->file : "");
    /* The policy rule blocks without a category: the reason stays "-". */
    blocks_add(BLOCKS_URLBL);
    // with_page only decides whether the page is sent. The block is counted and logged either way.
    if (with_page)
        filter_block_send(conn, page, URLBL_TEMPLATE_DEFAULT, URLBL_LOG_NAME, URLBL_BLOCK_STATUS);
    else
        filter_block_record(conn, URLBL_LOG_NAME, URLBL_BLOCK_STATUS);
    return 1;
}

/*------------------------------------------------------- the search page ---*/
void
URLBLSection::search_page(Filebuf *page, const CGIMap &form)
{
    page->Addf("<form method=\"POST\" action=\"urlbl\">\n"
               "<table class=\"bigdialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td colspan=\"%d\">Search URL blacklist</td></tr>\n",
               URLBL_SEARCH_COLUMNS);
    read_lock();
    // Copying the shared_ptr keeps these lists alive for the whole page even if load() swaps new
    // ones in, so the lock covers only the copy.
    std::shared_ptr<const UrlblLists> shown = lists;
    unlock();

    int column = 0;
    for (const auto &category : *shown) {
        if (column == 0)
            page->Addf("<tr>");
        const std::string name = interface_escape(category.first);
        page->Addf("<td><input type=\"checkbox\" name=\"%s\"%s>%s</td>", name.c_str(),
                   form.has(category.first) ? " checked" : "", name.c_str());
        // Example: 10 categories give a row of 8, closed here, and a row of 2, closed after the
        // loop.
        if (++column == URLBL_SEARCH_COLUMNS) {
            page->Addf("</tr>\n");
            column = 0;
        }
    }
    if (column != 0)
        page->Addf("</tr>\n");
    page->Addf("<tr><td colspan=\"%d\">Domain: <input type=\"text\" name=\"domain\" value=\"%s\">"
               " File: <input type=\"text\" name=\"file\" value=\"%s\">"
               "<input type=\"hidden\" name=\"show\" value=\"true\">"
               " <input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n",
               URLBL_SEARCH_COLUMNS, interface_escape(form["domain"]).c_str(),
               interface_escape(form["file"]).c_str());
    // The hidden "show" field comes with every submit, so a first visit shows only the form.
    if (form["show"] != "true")
        return;

    regex_pattern_t *domain_re =
        form["domain"].empty() ? nullptr : reg_compile(form["domain"].c_str(), REGEXP_ICASE);
    regex_pattern_t *file_re =
        form["file"].empty() ? nullptr : reg_compile(form["file"].c_str(), REGEXP_ICASE);
    page->Addf("<table class=\"list\" align=\"center\">\n"
               "<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n");
    bool is_odd = true;
    auto row = [&](const std::string &category, const std::string &domain,
                   const std::string &path) {
        page->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\n",
                   is_odd ? "listodd" : "listeven", interface_escape(category).c_str(),
                   interface_escape(domain).c_str(), interface_escape(path).c_str());
        is_odd = !is_odd;
    };
    for (const auto &category : *shown) {
        if (!form.has(category.first))
            continue;
        for (const auto &domain : category.second) {
            // A non-zero reg_exec() result skips the domain. Without a domain pattern every domain
            // of the checked categories is shown.
            if (domain_re != nullptr && reg_exec(domain_re, domain.first.c_str()) != 0)
                continue;
            // A whole domain is shown with path "/", and the file pattern is tested against "/".
            if (domain.second.empty()) {
                if (file_re == nullptr || reg_exec(file_re, "/") == 0)
                    row(category.first, domain.first, "/");
                continue;
            }
            for (const std::string &path : domain.second)
                if (file_re == nullptr || reg_exec(file_re, path.c_str()) == 0)
                    row(category.first, domain.first, path);
        }
    }
    page->Addf("</table>\n");
    reg_free(domain_re);
    reg_free(file_re);
}

/*------------------------------------------------------------ the hooks ---*/
StageResult
urlbl_reqcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    // Without the section or a connection the stage declines and the request goes on.
    if (urlbl_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(urlbl_section->check_and_block(conn) != 0);
}

StageResult
urlbl_startup(void *unused_a, void *unused_b)
{
    (void)unused_a;
    (void)unused_b;
    if (urlbl_section == nullptr)
        return StageResult::DECLINED;
    urlbl_section->load();
    return StageResult::OK;
}

static std::string
urlbl_lower(std::string text)
{
    // The unsigned char cast keeps bytes above 127 in the range tolower() accepts.
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}
