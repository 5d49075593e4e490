/*
 * diagnostic_pages.cpp - the diagnostic pages about one request (its
 * headers, its variables, a raw body, its transfer limits) and what they
 * share with the pages of the exchange's floor.
 *
 * DESIGN: a page reads only the connection record of the thread that builds
 * it and takes no lock. Every text that came from a client, a server or a
 * body goes through interface_escape().
 */
#include "diagnostic_pages.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "mem.h"
#include "misc.h"

// Fills <page> with the request's client and server header text, each masked and then escaped; a
// missing header record or raw text leaves its section empty while both headings still appear.
void
show_headers(CONNECTION_T *conn, Filebuf *page)
{
    diagnostic_start(conn, page, diagnostic_title(conn, "HTTP headers to/from "), true);
    std::string client, server;
    // Both strings stay empty unless the header and its raw text exist, so a request that never
    // got a response still renders.
    if (conn->request != nullptr && conn->request->raw != nullptr)
        client = diagnostic_raw_masked(conn->request->raw);
    if (conn->response != nullptr && conn->response->raw != nullptr)
        server = diagnostic_raw_masked(conn->response->raw);
    page->Addf("<table class=\"dialog\" align=\"center\">\n"
               "<tr class=\"dialoghead\"><td>Client header</td></tr>\n<tr><td><pre>");
    // Header text comes from a client or server, so it is escaped before it goes inside the pre
    // element.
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
    std::string title = diagnostic_title(conn, "Variables for ");
    diagnostic_start(conn, page, title, true);
    std::vector<InterfaceRow> rows;
    // Name and value of each variable are escaped separately, since either may come from the
    // request.
    for (const auto &variable : conn->variables)
        rows.push_back({interface_escape(variable.first), interface_escape(variable.second)});
    interface_table(page, title.c_str(), {"Name", "Value"}, rows);
    page->Addf("</body></html>\n");
}

void
show_filebuf(CONNECTION_T *conn, const Filebuf *body, Filebuf *page)
{
    // The raw body page is built without the stylesheet; a null or empty body gives an empty pre
    // element.
    diagnostic_start(conn, page, diagnostic_title(conn, "Raw contents of "), false);
    std::string text = body != nullptr && body->size > 0 ? std::string(body->data, body->size) : "";
    page->Addf("<pre>");
    std::string escaped = interface_escape(text);
    page->Add(escaped.data(), escaped.size());
    page->Addf("</pre>\n</body></html>\n");
}

void
limits_show(CONNECTION_T *conn, Filebuf *page)
{
    diagnostic_start(conn, page, diagnostic_title(conn, "Transfer limits for "), true);
    // A negative allowance reads "unlimited"; otherwise filesize() gives an allocated text that is
    // copied into a std::string and then released with xfree().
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

/*------------------------------------------------------ what pages share ---*/
std::string
diagnostic_title(const CONNECTION_T *conn, const char *what)
{
    // Missing host or file parts add nothing: "Variables for " with host "example.org" and file
    // "/a" gives "Variables for example.org/a", and with no request just "Variables for ".
    const HEADER *req = conn->request;
    return std::string(what) + (req != nullptr && req->host != nullptr ? req->host : "") +
           (req != nullptr && req->file != nullptr ? req->file : "");
}

void
diagnostic_start(CONNECTION_T *conn, Filebuf *page, const std::string &title, bool with_stylesheet)
{
    interface_head_start(page);
    if (with_stylesheet)
        interface_stylesheet(conn, page);
    // The title is escaped once and used both as the document title and as the heading.
    std::string escaped = interface_escape(title);
    page->Addf("<title>%s</title>\n</head>\n<body>\n<h3 align=\"center\">%s</h3>\n",
               escaped.c_str(), escaped.c_str());
}

std::string
diagnostic_header_value(const HTTP_HEADER &line)
{
    // Names compare without regard to case; both authorization headers show only "*", cookies go
    // through interface_cookies_masked(), and any other value is returned as it is.
    const char *name = line.name.c_str();
    if (strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0)
        return "*";
    if (strcasecmp(name, "Cookie") != 0)
        return line.value;
    return interface_cookies_masked(line.value);
}

std::string
diagnostic_raw_masked(const char *raw)
{
    std::string text = header_text_for_log(raw, strlen(raw));
    std::string out;
    size_t start = 0;
    // Each line is cut with its own line feed, so joining the lines again keeps the original
    // layout.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        size_t colon = line.find(':');
        // Only lines starting with "Cookie:" in any case are rewritten, so the colon found is the
        // one after that name.
        if (colon != std::string::npos && strncasecmp(line.c_str(), "Cookie:", 7) == 0) {
            std::string value = line.substr(colon + 1);
            std::string eol;
            // Trailing CR and LF move into <eol>, and leading spaces are removed: "cookie:
            // a=b\r\n" gives the value "a=b", which is masked and rebuilt as "cookie: " plus the
            // masked value plus "\r\n".
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
                eol.insert(eol.begin(), value.back());
                value.pop_back();
            }
            value.erase(0, value.find_first_not_of(' '));
            line = line.substr(0, colon) + ": " +
                   diagnostic_header_value(HTTP_HEADER{1, line.substr(0, colon), value}) + eol;
        }
        out += line;
    }
    return out;
}
