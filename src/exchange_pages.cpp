/*
 * exchange_pages.cpp - the diagnostic pages that look into the exchange's
 * floor: the proxy test through the upstream proxy and the cache's stored
 * object of a URL, installed for the URL commands.
 *
 * DESIGN: a page runs on the connection thread of its request; the cache
 * page reads the object's facts through CacheSection::info(), which copies
 * them under the cache's own lock. Every text from a server or the cache
 * goes through interface_escape().
 */
#include "exchange_pages.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "cache_vary.h"
#include "connection.h"
#include "diagnostic_pages.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "misc.h"
#include "protocol.h"
#include "registry.h"
#include "urlcommand.h"

void
show_proxytest(CONNECTION_T *conn, Filebuf *page)
{
    diagnostic_start(conn, page, diagnostic_title(conn, "Proxy test for "), true);
    const std::string proxy = interface_escape(conn->proxy_host);
    // The proxy host is escaped once and shared by both the header table and the failure line;
    // only an HTTP upstream proxy is tested.
    if (conn->proxy_type != CONN_PROXY_HTTP) {
        page->Addf("<p align=\"center\">Not forwarding through HTTP proxy</p>\n");
    } else if (proxy_test(conn) == 1 && conn->response != nullptr) {
        page->Addf("<table class=\"dialog\" align=\"center\">\n"
                   "<tr class=\"dialoghead\"><td>Headers received from %s:%d</td></tr>\n"
                   "<tr><td><pre>",
                   proxy.c_str(), conn->proxy_port);
        // A response without raw header text gives an empty block; otherwise its masked form is
        // escaped before it goes into the pre block.
        std::string escaped = interface_escape(
            conn->response->raw != nullptr ? diagnostic_raw_masked(conn->response->raw) : "");
        // Add() with an explicit length writes the escaped text as it is, so a '%' in a server's
        // header is not read as a format directive.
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
    diagnostic_start(conn, page, "Cache information for " + url, true);
    CacheInfo info;
    // This early return closes the document itself, because the table and the closing tags below
    // are skipped.
    if (cache_section == nullptr || !cache_section->info(url.c_str(), req, &info)) {
        page->Addf("<p align=\"center\">Nothing found</p>\n</body></html>\n");
        return;
    }
    // A time of 0 reads "none", except Fresh until, where 0 reads "never".
    auto date = [](time_t t) { return t == 0 ? std::string("none") : interface_http_date(t); };
    auto seconds = [](unsigned n) { return std::to_string(n) + " seconds"; };
    // Rows keep this order on the page; a digest of "0" and an empty entity tag or vary list read
    // "none" or "nothing", and an empty variant label is passed on as NULL.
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
        {"Entity tag", info.etag.empty() ? "none" : info.etag},
        {"Varies on", info.vary.empty() ? "nothing" : info.vary},
        {"Variants", std::to_string(info.n_variants)},
        {"Variant of", cache_variant_shown(info.vary, info.variant_label.empty()
                                                          ? nullptr
                                                          : info.variant_label.c_str())},
    };
    page->Addf("<table class=\"dialog\" align=\"center\">\n");
    bool is_even = true;
    // Rows alternate listeven and listodd, starting with listeven; each value is escaped here,
    // once, at output.
    for (const auto &row : rows) {
        page->Addf("<tr class=\"%s\"><td>%s</td><td>%s</td></tr>\n",
                   is_even ? "listeven" : "listodd", row.first,
                   interface_escape(row.second).c_str());
        is_even = !is_even;
    }
    std::string headers = interface_escape(info.headers);
    // After the 16 rows the flag has flipped 16 times and is true again, so the stored header
    // block always takes the listeven class.
    page->Addf("<tr class=\"%s\"><td colspan=\"2\"><pre>", is_even ? "listeven" : "listodd");
    page->Add(headers.data(), headers.size());
    page->Addf("</pre></td></tr>\n</table>\n</body></html>\n");
}

static void
exchange_pages_install()
{
    // The URL commands reach both pages only after this start routine has run.
    url_command_exchange_pages_set(cache_show, show_proxytest);
}

const Module exchange_pages_module = {
    .name = "exchange pages",
    .start = exchange_pages_install,
};
