/*
 * interface_status.cpp - the read-only pages of the web interface and the
 * diagnostic pages about one request.
 *
 * DESIGN: a page copies the rows of what it lists under that structure's
 * own lock (thread table, DNS cache, upstream pool, log buffer) and writes
 * HTML only after releasing it, so that a page never holds a lock while it
 * logs, allocates much or waits; no page takes two locks at once. Every
 * text that came from a client, a server, a log line or the configuration
 * goes through interface_escape().
 */
#include "interface_status.h"

#include <pthread.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "clientpool.h"
#include "cache.h"
#include "connection.h"
#include "cprofiles.h"
#include "dns.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "header_build.h"
#include "interface.h"
#include "interface_cache.h"
#include "interface_ldap.h"
#include "interface_session.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "protocol.h"
#include "regexp.h"
#include "serverpool.h"
#include "template.h"
#include "threads.h"
#include "url.h"
#include "urlbl.h"

// Upper bound the log page puts on a requested buffer size: a form value of 250000 is cut to
// 100000 before logbuffer_resize sees it.
constexpr int INTERFACE_LOG_SIZE_MAX = 100000; /* lines the log buffer may be given */

/* One row of a status table: its cells, each already HTML. */
typedef std::vector<std::string> InterfaceRow;

static void status_table(Filebuf *page, const char *heading, const std::vector<const char *> &heads,
                         const std::vector<InterfaceRow> &rows);
static void status_dialog_start(Filebuf *page, const char *heading);
static void status_note(Filebuf *page, const char *heading, const char *text);
static std::string status_header_value(const HTTP_HEADER &line);
static std::string status_raw_masked(const char *raw);
static std::string status_title(const CONNECTION_T *conn, const char *what);
static void status_diagnostic_start(CONNECTION_T *conn, Filebuf *page, const std::string &title,
                                    bool with_stylesheet);
static HEADER *status_probe_new(const std::string &text, std::string *error);
static HEADER *status_probe_page(Filebuf *page, CGIMap &form, const char *action,
                                 const char *heading);

/*----------------------------------------------------------- connections ---*/
void
interface_page_connections(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    // Snapshot of one busy thread slot, taken under threadlistlock so the HTML can be written
    // after the lock is released.
    struct Busy {
        unsigned client_id;
        std::string ip, method, url;
        unsigned requests;
        time_t started;
    };
    std::vector<Busy> busy;
    // The table is walked only while the lock is held; null strings in a slot become "" (or "NONE"
    // for the URL) so the copies never hold a null pointer.
    pthread_mutex_lock(&threadlistlock);
    // The loop stops at the smaller of MAXTHREADS and THREADS_TABLE_SIZE, so it never reads past
    // the table.
    for (int i = 0; i < MAXTHREADS && i < THREADS_TABLE_SIZE; i++) {
        const thread_slot_t &slot = threads[i];
        // Only slots serving a client or prefetching are listed; idle and other states are
        // skipped.
        if (slot.state != THREAD_CLIENT && slot.state != THREAD_PREFETCH)
            continue;
        busy.push_back(Busy{slot.client_id, slot.ip != nullptr ? slot.ip : "",
                            slot.method != nullptr ? slot.method : "",
                            slot.url != nullptr ? slot.url : "NONE", slot.requests,
                            slot.started});
    }
    pthread_mutex_unlock(&threadlistlock);

    // Ages are measured against one clock reading taken after the lock is released, so every row
    // uses the same "now".
    const time_t now = time(nullptr);
    std::vector<InterfaceRow> rows;
    for (const Busy &b : busy)
        rows.push_back({std::to_string(b.client_id), interface_escape(b.ip),
                        std::to_string(b.requests), interface_escape(b.method),
                        interface_escape(b.url), std::to_string(static_cast<long>(now - b.started))});
    status_table(page, "Transferring", {"Client ID", "IP", "Requests", "Method", "URL", "Age"},
                 rows);
    // The count is the number of rows just listed, not including the idle clients that the client
    // pool adds below.
    page->Addf("<p align=\"center\">Total Active Connections: %d</p>\n",
               static_cast<int>(rows.size()));
    // The client pool section is optional; without it the page ends after the total.
    if (clientpool_global != nullptr)
        clientpool_global->show_connections(page);
}

/*------------------------------------------------------------- DNS cache ---*/
struct StatusDnsEntry {
    std::string name, address;
    time_t made;
};

// Callback for dnscache_foreach: it only copies name, address and time into the vector passed as
// <arg>, with null strings stored as "".
static void
status_dns_visit(void *arg, const char *name, const char *address, time_t entry_time)
{
    static_cast<std::vector<StatusDnsEntry> *>(arg)->push_back(
        StatusDnsEntry{name != nullptr ? name : "", address != nullptr ? address : "", entry_time});
}

void
interface_page_dnscache(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    std::vector<StatusDnsEntry> entries;
    // Rows are formatted only after dnscache_foreach has returned, so no HTML is written from
    // inside the cache walk.
    dnscache_foreach(status_dns_visit, &entries);
    const time_t now = time(nullptr);
    std::vector<InterfaceRow> rows;
    for (const StatusDnsEntry &e : entries)
        rows.push_back({interface_escape(e.name), interface_escape(e.address),
                        std::to_string(static_cast<long>(now - e.made))});
    status_table(page, "DNS cache", {"Hostname", "IP address", "Age"}, rows);
}

/*--------------------------------------------------------------- headers ---*/
void
interface_page_headers(Filebuf *page, CGIMap &, CONNECTION_T *conn)
{
    // Without a parsed request both tables are still drawn, just with no rows.
    HEADER *req = conn->request;
    std::vector<InterfaceRow> received, sent;
    if (req != nullptr) {
        for (const HTTP_HEADER &line : req->headers)
            received.push_back(
                {interface_escape(line.name), interface_escape(status_header_value(line))});
        /* What a server would get: the lines as the header filter left them
         * and the writer puts them, without the interface's cookies. */
        HEADER *copy = http_header_dup(req);
        conn->request = copy;
        interface_cookies_strip(conn);
        conn->request = req;
        Filebuf out;
        // When header_build fails, the "Filtered" table stays empty.
        if (header_build(&out, copy, nullptr, HEADER_KIND_ORIGIN) == 0) {
            std::string text(out.data, out.size);
            // Parsing starts after the first CRLF, so the request line is skipped. For "GET /
            // HTTP/1.1\r\nHost: a\r\n\r\n" (27 bytes) the loop yields "Host: a", then hits the
            // empty line at offset 25 and stops because 27 < 27 is false.
            size_t start = text.find("\r\n");
            while (start != std::string::npos && start + 2 < text.size()) {
                start += 2;
                size_t end = text.find("\r\n", start);
                // When no further CRLF exists, end is npos; substr then takes the rest, and start
                // becomes npos, which ends the loop.
                std::string line = text.substr(start, end - start);
                start = end;
                size_t colon = line.find(':');
                if (line.empty() || colon == std::string::npos)
                    continue;
                HTTP_HEADER parsed{1, line.substr(0, colon), line.substr(colon + 1)};
                // Only leading spaces after the colon are dropped, so "Host:  a" shows as "a".
                parsed.value.erase(0, parsed.value.find_first_not_of(' '));
                sent.push_back({interface_escape(parsed.name),
                                interface_escape(status_header_value(parsed))});
            }
        }
        // The duplicate belongs to this page and is freed here; conn->request already points back
        // at the original.
        http_header_free(copy);
    }
    status_table(page, "Unfiltered", {"Type", "Value"}, received);
    status_table(page, "Filtered", {"Type", "Value"}, sent);
}

/*------------------------------------------------------------------ pool ---*/
void
interface_page_pool(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    std::vector<ServerPoolView> views;
    // List returns its own vector of views, so the rows are formatted without touching the pool.
    if (serverpool_global != nullptr)
        views = serverpool_global->List();
    const time_t now = time(nullptr);
    std::vector<InterfaceRow> rows;
    for (const ServerPoolView &v : views)
        rows.push_back({interface_escape(v.scheme), interface_escape(v.host), std::to_string(v.port),
                        v.user.empty() ? "(none)" : interface_escape(v.user),
                        std::to_string(static_cast<long>(now - v.added_time)),
                        v.owner == SERVERPOOL_COMMON ? "common" : std::to_string(v.owner)});
    status_table(page, "Connection pool",
                 {"Protocol", "Host", "Port", "Username", "Age", "Privacy"}, rows);
}

void
interface_page_prefetch(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    // An empty row list still draws the heading and the column heads.
    status_table(page, "Prefetch queue", {"URL", "Age"}, {});
    page->Addf("<p align=\"center\">This build does not prefetch: the queue stays empty.</p>\n");
}

/*------------------------------------------------------------------- log ---*/
void
interface_page_log(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    // A change is requested when the box is ticked or any size is given; a plain view or a pattern
    // search needs no token.
    const bool wants_change = form["clear"] == "on" || !form["size"].empty();
    const bool may_change = wants_change && interface_form_token_valid(conn, form);
    // A change without a valid token is refused: it is logged as a security warning and nothing is
    // modified, but the page still shows the buffer.
    if (wants_change && !may_change) {
        putlog(LOG_SECURITY | LOG_WARNING,
               "[IP:%s] web interface: log buffer left as it was: no valid form token",
               interface_ip(conn));
        status_note(page, "Log buffer",
                    "The log buffer was left as it was: the form was not sent from this "
                    "session's log page. Submit the form below again.");
    }
    if (may_change && log_buffer != nullptr) {
        if (form["clear"] == "on")
            logbuffer_clear(log_buffer);
        // A negative size is ignored. Anything above INTERFACE_LOG_SIZE_MAX is clamped to it, so 0
        // through 100000 pass unchanged.
        int size = xatoi(form["size"].c_str());
        if (size >= 0)
            logbuffer_resize(log_buffer, size > INTERFACE_LOG_SIZE_MAX ? INTERFACE_LOG_SIZE_MAX
                                                                       : size);
    }

    std::vector<std::string> lines;
    int capacity = 0;
    if (log_buffer != nullptr) {
        // Under the read lock the capacity and every line are copied, oldest first as the list
        // runs from head. A null line is copied as "".
        pthread_rwlock_rdlock(&log_buffer->lock);
        capacity = log_buffer->capacity;
        for (const LOGBUFFER_LINE *l = log_buffer->head; l != nullptr; l = l->next)
            lines.push_back(l->line != nullptr ? l->line : "");
        pthread_rwlock_unlock(&log_buffer->lock);
    }

    const std::string &pattern = form["pattern"];
    // An empty pattern means no filter. If reg_compile returns null, re stays null and every line
    // is listed.
    regex_pattern_t *re = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REGEXP_ICASE);

    status_dialog_start(page, "Regular expression match");
    page->Addf("<tr><td><form method=\"POST\" action=\"log\">\n"
               "<input type=\"hidden\" name=\"%s\" value=\"%s\">\n",
               INTERFACE_TOKEN_PARAM, interface_form_token(conn).c_str());
    page->Addf("<input type=\"text\" name=\"pattern\" size=\"80\" value=\"%s\"><br>\n",
               interface_escape(pattern).c_str());
    // The size field is prefilled with the capacity read under the lock, so submitting without
    // editing it resizes to the same value.
    page->Addf("Log buffer size: <input type=\"text\" name=\"size\" size=\"10\" value=\"%d\">\n"
               "Clear: <input type=\"checkbox\" name=\"clear\">\n"
               "<input type=\"submit\" value=\"Submit\">\n</form></td></tr>\n</table>\n",
               capacity);

    std::vector<InterfaceRow> rows;
    for (const std::string &line : lines)
        if (re == nullptr || reg_exec(re, line.c_str()) == 0)
            rows.push_back({interface_escape(line)});
    reg_free(re);
    status_table(page, "Log entries", {"Entry"}, rows);
}

/*------------------------------------------------- profiles, URL filter ---*/
void
interface_page_profiles(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    // With no URL, or one that does not parse, status_probe_page has already written the form and
    // any error, so nothing else is shown.
    HEADER *probe = status_probe_page(page, form, "profiles", "Profiles for a URL");
    if (probe == nullptr)
        return;
    // Everything profiles_update may overwrite on the connection is saved here and put back below,
    // so evaluating the probe leaves this request's own profiles, logged profiles and timeouts as
    // they were.
    HEADER *own = conn->request;
    StringList profiles = conn->profiles;
    std::string logged = conn->log.profiles;
    const int timeouts[3] = {conn->timeout, conn->connect_timeout, conn->keepalive_timeout};
    // The rules see the probe as if this client had sent a GET for the URL; show_profiles_table
    // reads the result from conn before the restore.
    conn->request = probe;
    if (profile_section != nullptr)
        profile_section->profiles_update(conn);
    show_profiles_table(conn, page);
    conn->request = own;
    conn->profiles = profiles;
    conn->log.profiles = logged;
    conn->timeout = timeouts[0];
    conn->connect_timeout = timeouts[1];
    conn->keepalive_timeout = timeouts[2];
    http_header_free(probe);
}

void
interface_page_urlfilter(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    const char *heading = "URL filter verdict for a URL";
    HEADER *probe = status_probe_page(page, form, "urlfilter", heading);
    if (probe == nullptr)
        return;
    if (filter_section == nullptr) {
        status_note(page, heading, "There is no URL filter.");
    } else {
        // The filter judges conn->request, so the probe is swapped in only for show_verdict and
        // the real request is restored before the probe is freed.
        HEADER *own = conn->request;
        conn->request = probe;
        filter_section->show_verdict(conn, page);
        conn->request = own;
    }
    http_header_free(probe);
}

/*------------------------------------------- caches, blacklists, LDAP ---*/
void
interface_page_cache(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    // Each optional section gets a one-line note when it is not configured, instead of its own
    // page.
    if (cache_section == nullptr)
        status_note(page, "View cache entries", "There is no object cache.");
    else
        interface_cache_page(cache_section, page, form, conn);
}

void
interface_page_urlbl(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    if (urlbl_section == nullptr)
        status_note(page, "URL blacklist", "There is no URL blacklist.");
    else
        urlbl_section->search_page(page, form);
}

void
interface_page_ldap(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    interface_ldap_page(page, form);
}

void
interface_page_password(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    interface_ldap_password_page(page, form);
}

void
interface_page_cprofile(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    cprofiles_page(page, form);
}

/*------------------------------------------------------ diagnostic pages ---*/
void
show_headers(CONNECTION_T *conn, Filebuf *page)
{
    // Both raw blocks go through status_raw_masked and then interface_escape, so credentials and
    // the interface's cookies never reach the page.
    status_diagnostic_start(conn, page, status_title(conn, "HTTP headers to/from "), true);
    std::string client, server;
    if (conn->request != nullptr && conn->request->raw != nullptr)
        client = status_raw_masked(conn->request->raw);
    if (conn->response != nullptr && conn->response->raw != nullptr)
        server = status_raw_masked(conn->response->raw);
    page->Addf("<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td>Client header</td></tr>\n<tr><td><pre>");
    std::string escaped = interface_escape(client);
    page->Add(escaped.data(), escaped.size());
    page->Addf("</pre></td></tr>\n<tr class=\"dialoghead\"><td>Server header</td></tr>\n"
               "<tr><td><pre>");
    escaped = interface_escape(server);
    page->Add(escaped.data(), escaped.size());
    page->Addf("</pre></td></tr>\n</table>\n</body></html>\n");
}

void
show_variables(CONNECTION_T *conn, Filebuf *page)
{
    // The title is computed once and used both for the page head and the table heading;
    // status_table escapes its heading itself.
    std::string title = status_title(conn, "Variables for ");
    status_diagnostic_start(conn, page, title, true);
    std::vector<InterfaceRow> rows;
    for (const auto &variable : conn->variables)
        rows.push_back({interface_escape(variable.first), interface_escape(variable.second)});
    status_table(page, title.c_str(), {"Name", "Value"}, rows);
    page->Addf("</body></html>\n");
}

void
show_filebuf(CONNECTION_T *conn, const Filebuf *body, Filebuf *page)
{
    // No stylesheet is added here, and a null or empty body gives an empty <pre> block.
    status_diagnostic_start(conn, page, status_title(conn, "Raw contents of "), false);
    std::string text = body != nullptr && body->size > 0 ? std::string(body->data, body->size) : "";
    page->Addf("<pre>");
    std::string escaped = interface_escape(text);
    page->Add(escaped.data(), escaped.size());
    page->Addf("</pre>\n</body></html>\n");
}

void
show_proxytest(CONNECTION_T *conn, Filebuf *page)
{
    status_diagnostic_start(conn, page, status_title(conn, "Proxy test for "), true);
    const std::string proxy = interface_escape(conn->proxy_host);
    // Only an HTTP proxy can be tested. Any other proxy type gets a single line and proxy_test is
    // not called.
    if (conn->proxy_type != CONN_PROXY_HTTP) {
        page->Addf("<p align=\"center\">Not forwarding through HTTP proxy</p>\n");
    } else if (proxy_test(conn) == 1 && conn->response != nullptr) {
        page->Addf("<table class=\"dialog\" align=\"center\">\n"
                   "<tr class=\"dialoghead\"><td>Headers received from %s:%d</td></tr>\n"
                   "<tr><td><pre>",
                   proxy.c_str(), conn->proxy_port);
        std::string escaped = interface_escape(
            conn->response->raw != nullptr ? status_raw_masked(conn->response->raw) : "");
        page->Add(escaped.data(), escaped.size());
        page->Addf("</pre></td></tr>\n</table>\n");
    } else {
        page->Addf("<p align=\"center\">%s:%d failed to connect back</p>\n", proxy.c_str(),
                   conn->proxy_port);
    }
    page->Addf("</body></html>\n");
}

void
cache_show(CONNECTION_T *conn, Filebuf *page)
{
    const HEADER *req = conn->request;
    std::string url = string_format("%s://%s:%d%s", req->scheme != nullptr ? req->scheme : "",
                                    req->host != nullptr ? req->host : "", req->port,
                                    req->file != nullptr ? req->file : "");
    status_diagnostic_start(conn, page, "Cache information for " + url, true);
    CacheInfo info;
    if (cache_section == nullptr || !cache_section->info(url.c_str(), &info)) {
        page->Addf("<p align=\"center\">Nothing found</p>\n</body></html>\n");
        return;
    }
    // A time of 0 prints "none"; any other time is formatted in GMT with gmtime_r, which keeps no
    // shared state between threads.
    auto date = [](time_t t) {
        if (t == 0)
            return std::string("none");
        char text[64];
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
        return std::string(text);
    };
    auto seconds = [](unsigned n) { return std::to_string(n) + " seconds"; };
    // "Fresh until" is tested for 0 before date is called, so an unset value reads "never", not
    // "none"; a digest of "0" reads "none".
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"Path", info.path.empty() ? "(memory only)" : info.path},
        {"Size", std::to_string(info.size) + " bytes"},
        {"Retrieved", date(info.stored)},
        {"Last modified", date(info.last_modified)},
        {"Expires", date(info.expiry)},
        {"Fresh until", info.fresh_until != 0 ? date(info.fresh_until) : "never"},
        {"Minimum age", seconds(info.min_age)},
        {"Maximum age", seconds(info.max_age)},
        {"Validate age", seconds(info.default_age)},
        {"Last-Modified time factor", std::to_string(info.lm_factor) + "%"},
        {"MD5 sum", info.digest == "0" ? "none" : info.digest},
        {"Flags", cache_flag_text(info.flags)},
    };
    page->Addf("<table class=\"dialog\" align=\"center\">\n");
    bool is_even = true;
    for (const auto &row : rows) {
        // Labels are literals and go out unescaped; each value is escaped. Classes alternate from
        // "listeven", and the stored headers take the next class after the last row.
        page->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td></tr>\n",
                   is_even ? "listeven" : "listodd", row.first,
                   interface_escape(row.second).c_str());
        is_even = !is_even;
    }
    std::string headers = interface_escape(info.headers);
    page->Addf("<tr class=\"%s\"><td colspan=\"2\"><pre>", is_even ? "listeven" : "listodd");
    page->Add(headers.data(), headers.size());
    page->Addf("</pre></td></tr>\n</table>\n</body></html>\n");
}

void
limits_show(CONNECTION_T *conn, Filebuf *page)
{
    status_diagnostic_start(conn, page, status_title(conn, "Transfer limits for "), true);
    // A negative allowance means no limit. Otherwise filesize formats the byte count, and its
    // allocated string is released with xfree once copied.
    auto allowance = [](int bytes) {
        if (bytes < 0)
            return std::string("unlimited");
        char *text = filesize(static_cast<uint64_t>(bytes));
        std::string out = text;
        xfree(&text);
        return out;
    };
    page->Addf("<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"listeven\"><td>Download limit</td><td>%s</td></tr>\n"
               "<tr class=\"listodd\"><td>Upload limit</td><td>%s</td></tr>\n</table>\n"
               "</body></html>\n",
               allowance(conn->download_allowance).c_str(),
               allowance(conn->upload_allowance).c_str());
}

/*--------------------------------------------------------------- helpers ---*/
/* A table of class "list": <heading> across it, a head row, then <rows>
 * (cells already HTML) alternating "listeven" and "listodd". */
static void
status_table(Filebuf *page, const char *heading, const std::vector<const char *> &heads,
             const std::vector<InterfaceRow> &rows)
{
    // The heading spans as many columns as there are heads. The heading is escaped here, the heads
    // are written as given, and row cells must already be HTML.
    page->Addf("<table class=\"list\" align=\"center\">\n"
               "<tr class=\"listhead1\"><td colspan=\"%d\" align=\"center\">%s</td></tr>\n"
               "<tr class=\"listhead\">",
               static_cast<int>(heads.size()), interface_escape(heading).c_str());
    for (const char *head : heads)
        page->Addf("<td>%s</td>", head);
    page->Addf("</tr>\n");
    bool is_even = true;
    for (const InterfaceRow &row : rows) {
        page->Addf("<tr class=\"%s\">", is_even ? "listeven" : "listodd");
        for (const std::string &cell : row) {
            page->Addf("<td>");
            page->Add(cell.data(), cell.size());
            page->Addf("</td>");
        }
        page->Addf("</tr>\n");
        is_even = !is_even;
    }
    page->Addf("</table>\n");
}

static void
status_dialog_start(Filebuf *page, const char *heading)
{
    // The heading is written without escaping, so callers pass only literal text.
    page->Addf("<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td align=\"center\">%s</td></tr>\n",
               heading);
}

/* A dialog with one line of text (<text> is markup of ours). */
static void
status_note(Filebuf *page, const char *heading, const char *text)
{
    status_dialog_start(page, heading);
    // <text> is written unescaped; status_probe_new escapes the user's URL inside its error
    // message before it reaches this point.
    page->Addf("<tr><td>%s</td></tr>\n</table>\n", text);
}

/* The value of <line> as a page may show it: credentials masked, and in a
 * Cookie line the interface's own cookies. */
static std::string
status_header_value(const HTTP_HEADER &line)
{
    // Header names are compared ignoring case, so "authorization" is masked too. Both credential
    // headers show only "*", whatever their value.
    const char *name = line.name.c_str();
    if (strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0)
        return "*";
    if (strcasecmp(name, "Cookie") != 0)
        return line.value;
    return interface_cookies_masked(line.value);
}

/* A received header block as a page may show it: credentials and the
 * interface's cookies masked. */
static std::string
status_raw_masked(const char *raw)
{
    // The block is split after each '\n' and each piece keeps its own terminator, so lines other
    // than Cookie are copied byte for byte.
    std::string text = header_text_for_log(raw, strlen(raw));
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        size_t colon = line.find(':');
        // Only lines that begin with "Cookie:" (any case) are rewritten; "Cookie2:" or a Cookie
        // text later in a line is left alone.
        if (colon != std::string::npos && strncasecmp(line.c_str(), "Cookie:", 7) == 0) {
            std::string value = line.substr(colon + 1);
            std::string eol;
            // Trailing CR and LF are moved into eol in their original order, so "Cookie: a=1\r\n"
            // becomes "Cookie: " + masked value + "\r\n".
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
                eol.insert(eol.begin(), value.back());
                value.pop_back();
            }
            value.erase(0, value.find_first_not_of(' '));
            line = line.substr(0, colon) + ": " +
                   status_header_value(HTTP_HEADER{1, line.substr(0, colon), value}) + eol;
        }
        out += line;
    }
    return out;
}

static std::string
status_title(const CONNECTION_T *conn, const char *what)
{
    const HEADER *req = conn->request;
    // Host and file are appended as they are, each as "" when absent; the caller's title is
    // escaped later by status_diagnostic_start.
    return std::string(what) + (req != nullptr && req->host != nullptr ? req->host : "") +
           (req != nullptr && req->file != nullptr ? req->file : "");
}

static void
status_diagnostic_start(CONNECTION_T *conn, Filebuf *page, const std::string &title,
                        bool with_stylesheet)
{
    // Every diagnostic page is a whole HTML document; its callers close body and html themselves.
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
               "<html><head>\n"
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n");
    if (with_stylesheet)
        interface_stylesheet(conn, page);
    // The title is escaped once and used both in <title> and in the visible heading.
    std::string escaped = interface_escape(title);
    page->Addf("<title>%s</title>\n</head>\n<body>\n<h3 align=\"center\">%s</h3>\n",
               escaped.c_str(), escaped.c_str());
}

/* A GET of the absolute URL <text> as a proxied request, owned by the
 * caller; NULL with the reason (markup) in <error> when it does not parse. */
static HEADER *
status_probe_new(const std::string &text, std::string *error)
{
    // A URL that does not parse gives null, and the error text holds the escaped input so
    // status_note can write it as markup.
    URL *url = url_parse(text.c_str());
    if (url == nullptr) {
        *error = "Not an absolute URL: " + interface_escape(text);
        return nullptr;
    }
    HEADER *probe = header_new();
    // The probe is a proxy-style GET in HTTP/1.1 built from the URL's scheme, host, path and port;
    // header_complete runs after every field is set.
    probe->type = HEADER_TYPE_PROXY;
    probe->version = HEADER_VERSION_11;
    header_text_set(&probe->method, "GET");
    header_text_set(&probe->scheme, url->scheme);
    header_text_set(&probe->host, url->host);
    header_text_set(&probe->file, url->path);
    probe->port = url->port;
    header_complete(probe);
    url_free(url);
    return probe;
}

/* The form asking for a URL, then the URL in "url" as a GET request owned
 * by the caller; NULL when there is none or it does not parse (said on the
 * page). */
static HEADER *
status_probe_page(Filebuf *page, CGIMap &form, const char *action, const char *heading)
{
    // The form is written first, prefilled with the escaped URL, so it appears even when the URL
    // is empty or invalid.
    const std::string &url = form["url"];
    status_dialog_start(page, heading);
    page->Addf("<tr><td><form method=\"GET\" action=\"%s\">\n"
               "URL: <input type=\"text\" name=\"url\" size=\"80\" value=\"%s\">\n"
               "<input type=\"submit\" value=\"Show\">\n</form></td></tr>\n</table>\n",
               action, interface_escape(url).c_str());
    // An empty URL is the first visit to the page: nothing more is written and the caller returns.
    if (url.empty())
        return nullptr;
    std::string error;
    HEADER *probe = status_probe_new(url, &error);
    if (probe == nullptr)
        status_note(page, heading, error.c_str());
    return probe;
}
