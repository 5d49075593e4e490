/*
 * interface_status.cpp - the read-only pages of the web interface and the
 * entries of the URL blacklist's and the category profiles' pages.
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

#include <ctime>
#include <string>
#include <vector>

#include "clientpool.h"
#include "connection.h"
#include "cprofiles.h"
#include "diagnostic_pages.h"
#include "dns.h"
#include "filebuf.h"
#include "filter.h"
#include "header.h"
#include "header_build.h"
#include "interface.h"
#include "log.h"
#include "profiles.h"
#include "regexp.h"
#include "registry.h"
#include "serverpool.h"
#include "threads.h"
#include "url.h"
#include "urlbl.h"

constexpr int INTERFACE_LOG_SIZE_MAX = 100000; /* lines the log buffer may be given */

static HEADER *status_probe_new(const std::string &text, std::string *error);
static HEADER *status_probe_page(Filebuf *page, CGIMap &form, const char *action,
                                 const char *heading);

/*----------------------------------------------------------- connections ---*/
void
interface_page_connections(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    struct Busy {
        unsigned client_id;
        std::string ip, method, url;
        unsigned requests;
        time_t started;
    };
    std::vector<Busy> busy;
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < settings.threads.max && i < THREADS_TABLE_SIZE; i++) {
        const thread_slot_t &slot = threads[i];
        if (slot.state != THREAD_CLIENT && slot.state != THREAD_PREFETCH)
            continue;
        busy.push_back(Busy{slot.client_id, slot.ip != nullptr ? slot.ip : "",
                            slot.method != nullptr ? slot.method : "",
                            slot.url != nullptr ? slot.url : "NONE", slot.requests,
                            slot.started});
    }
    pthread_mutex_unlock(&threadlistlock);

    const time_t now = time(nullptr);
    std::vector<InterfaceRow> rows;
    for (const Busy &b : busy)
        rows.push_back({std::to_string(b.client_id), interface_escape(b.ip),
                        std::to_string(b.requests), interface_escape(b.method),
                        interface_escape(b.url), std::to_string(static_cast<long>(now - b.started))});
    interface_table(page, "Transferring", {"Client ID", "IP", "Requests", "Method", "URL", "Age"},
                    rows);
    page->Addf("<p align=\"center\">Total Active Connections: %d</p>\n",
               static_cast<int>(rows.size()));
    if (clientpool_global != nullptr)
        clientpool_global->show_connections(page);
}

/*------------------------------------------------------------- DNS cache ---*/
struct StatusDnsEntry {
    std::string name, address;
    time_t made;
};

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
    dnscache_foreach(status_dns_visit, &entries);
    const time_t now = time(nullptr);
    std::vector<InterfaceRow> rows;
    for (const StatusDnsEntry &e : entries)
        rows.push_back({interface_escape(e.name), interface_escape(e.address),
                        std::to_string(static_cast<long>(now - e.made))});
    interface_table(page, "DNS cache", {"Hostname", "IP address", "Age"}, rows);
}

/*--------------------------------------------------------------- headers ---*/
void
interface_page_headers(Filebuf *page, CGIMap &, CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    std::vector<InterfaceRow> received, sent;
    if (req != nullptr) {
        for (const HTTP_HEADER &line : req->headers)
            received.push_back(
                {interface_escape(line.name), interface_escape(diagnostic_header_value(line))});
        /* What a server would get: the lines as the header filter left them
         * and the writer puts them, without the interface's cookies. */
        HEADER *copy = http_header_dup(req);
        conn->request = copy;
        interface_cookies_strip(conn);
        conn->request = req;
        Filebuf out;
        if (header_build(&out, copy, nullptr, HEADER_KIND_ORIGIN) == 0) {
            std::string text(out.data, out.size);
            size_t start = text.find("\r\n");
            while (start != std::string::npos && start + 2 < text.size()) {
                start += 2;
                size_t end = text.find("\r\n", start);
                std::string line = text.substr(start, end - start);
                start = end;
                size_t colon = line.find(':');
                if (line.empty() || colon == std::string::npos)
                    continue;
                HTTP_HEADER parsed{1, line.substr(0, colon), line.substr(colon + 1)};
                parsed.value.erase(0, parsed.value.find_first_not_of(' '));
                sent.push_back({interface_escape(parsed.name),
                                interface_escape(diagnostic_header_value(parsed))});
            }
        }
        http_header_free(copy);
    }
    interface_table(page, "Unfiltered", {"Type", "Value"}, received);
    interface_table(page, "Filtered", {"Type", "Value"}, sent);
}

/*------------------------------------------------------------------ pool ---*/
void
interface_page_pool(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    std::vector<ServerPoolView> views;
    if (serverpool_global != nullptr)
        views = serverpool_global->List();
    const time_t now = time(nullptr);
    std::vector<InterfaceRow> rows;
    for (const ServerPoolView &v : views)
        rows.push_back({interface_escape(v.scheme), interface_escape(v.host), std::to_string(v.port),
                        v.user.empty() ? "(none)" : interface_escape(v.user),
                        std::to_string(static_cast<long>(now - v.added_time)),
                        v.owner == SERVERPOOL_COMMON ? "common" : std::to_string(v.owner)});
    interface_table(page, "Connection pool",
                    {"Protocol", "Host", "Port", "Username", "Age", "Privacy"}, rows);
}

void
interface_page_prefetch(Filebuf *page, CGIMap &, CONNECTION_T *)
{
    interface_table(page, "Prefetch queue", {"URL", "Age"}, {});
    page->Addf("<p align=\"center\">This build does not prefetch: the queue stays empty.</p>\n");
}

/*------------------------------------------------------------------- log ---*/
void
interface_page_log(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    const bool wants_change = form["clear"] == "on" || !form["size"].empty();
    const bool may_change = wants_change && interface_form_token_valid(conn, form);
    if (wants_change && !may_change) {
        putlog(LOG_SECURITY | LOG_WARNING,
               "[IP:%s] web interface: log buffer left as it was: no valid form token",
               interface_ip(conn));
        interface_note(page, "Log buffer",
                       "The log buffer was left as it was: the form was not sent from this "
                       "session's log page. Submit the form below again.");
    }
    if (may_change && log_buffer != nullptr) {
        if (form["clear"] == "on")
            logbuffer_clear(log_buffer);
        int size = xatoi(form["size"].c_str());
        if (size >= 0)
            logbuffer_resize(log_buffer, size > INTERFACE_LOG_SIZE_MAX ? INTERFACE_LOG_SIZE_MAX
                                                                       : size);
    }

    std::vector<std::string> lines;
    int capacity = 0;
    if (log_buffer != nullptr) {
        pthread_rwlock_rdlock(&log_buffer->lock);
        capacity = log_buffer->capacity;
        for (const LOGBUFFER_LINE *l = log_buffer->head; l != nullptr; l = l->next)
            lines.push_back(l->line != nullptr ? l->line : "");
        pthread_rwlock_unlock(&log_buffer->lock);
    }

    const std::string &pattern = form["pattern"];
    regex_pattern_t *re = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REGEXP_ICASE);

    interface_dialog_start(page, "Regular expression match");
    page->Addf("<tr><td><form method=\"POST\" action=\"log\">\n"
               "<input type=\"hidden\" name=\"%s\" value=\"%s\">\n",
               INTERFACE_TOKEN_PARAM, interface_form_token(conn).c_str());
    page->Addf("<input type=\"text\" name=\"pattern\" size=\"80\" value=\"%s\"><br>\n",
               interface_escape(pattern).c_str());
    page->Addf("Log buffer size: <input type=\"text\" name=\"size\" size=\"10\" value=\"%d\">\n"
               "Clear: <input type=\"checkbox\" name=\"clear\">\n"
               "<input type=\"submit\" value=\"Submit\">\n</form></td></tr>\n</table>\n",
               capacity);

    std::vector<InterfaceRow> rows;
    for (const std::string &line : lines)
        if (re == nullptr || reg_exec(re, line.c_str()) == 0)
            rows.push_back({interface_escape(line)});
    reg_free(re);
    interface_table(page, "Log entries", {"Entry"}, rows);
}

/*------------------------------------------------- profiles, URL filter ---*/
void
interface_page_profiles(Filebuf *page, CGIMap &form, CONNECTION_T *conn)
{
    HEADER *probe = status_probe_page(page, form, "profiles", "Profiles for a URL");
    if (probe == nullptr)
        return;
    HEADER *own = conn->request;
    StringList profiles = conn->profiles;
    std::string logged = conn->log.profiles;
    const int timeouts[3] = {conn->timeout, conn->connect_timeout, conn->keepalive_timeout};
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
        interface_note(page, heading, "There is no URL filter.");
    } else {
        HEADER *own = conn->request;
        conn->request = probe;
        filter_section->show_verdict(conn, page);
        conn->request = own;
    }
    http_header_free(probe);
}

/*--------------------------------------------- URL blacklist, cProfiles ---*/
void
interface_page_urlbl(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    if (urlbl_section == nullptr)
        interface_note(page, "URL blacklist", "There is no URL blacklist.");
    else
        urlbl_section->search_page(page, form);
}

void
interface_page_cprofile(Filebuf *page, CGIMap &form, CONNECTION_T *)
{
    cprofiles_page(page, form);
}

const Module interface_status_module = {
    .name = "status pages",
    .pages = {{"/connections", "Active connections", 11, interface_page_connections, 0, 1},
              {"/dnscache", "DNS cache", 13, interface_page_dnscache, 0, 2},
              {"/headers", "Show headers", 14, interface_page_headers, 0, 3},
              {"/log", "View log entries", 32, interface_page_log, 0, 7},
              {"/pool", "Connection pool", 22, interface_page_pool, 0, 9},
              {"/prefetch", "Prefetch queue", 23, interface_page_prefetch, 0, 10},
              {"/urlbl", "URL blacklist", 24, interface_page_urlbl, 0, 12},
              {"/cprofile", "Test cProfiles", 43, interface_page_cprofile, 0, 15},
              {"/profiles", "Show profiles", 51, interface_page_profiles, 0, 16},
              {"/urlfilter", "Test URL filter", 52, interface_page_urlfilter, 0, 17}},
};

/*--------------------------------------------------------------- helpers ---*/
/* A GET of the absolute URL <text> as a proxied request, owned by the
 * caller; NULL with the reason (markup) in <error> when it does not parse. */
static HEADER *
status_probe_new(const std::string &text, std::string *error)
{
    URL *url = url_parse(text.c_str());
    if (url == nullptr) {
        *error = "Not an absolute URL: " + interface_escape(text);
        return nullptr;
    }
    HEADER *probe = header_new();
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
    const std::string &url = form["url"];
    interface_dialog_start(page, heading);
    page->Addf("<tr><td><form method=\"GET\" action=\"%s\">\n"
               "URL: <input type=\"text\" name=\"url\" size=\"80\" value=\"%s\">\n"
               "<input type=\"submit\" value=\"Show\">\n</form></td></tr>\n</table>\n",
               action, interface_escape(url).c_str());
    if (url.empty())
        return nullptr;
    std::string error;
    HEADER *probe = status_probe_new(url, &error);
    if (probe == nullptr)
        interface_note(page, heading, error.c_str());
    return probe;
}
