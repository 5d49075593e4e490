/*
 * hstream_page.cpp - the page that shows a request's HTML stream as a tree
 * (the "htmltree" URL command).
 */
#include "hstream_page.h"

#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "interface.h"

// Builds the whole page in one Filebuf and hands it to interface_send_response at the end; with a
// null conn nothing is sent.
void
hstream_page_send(CONNECTION_T *conn)
{
    if (conn == nullptr)
        return;
    const HEADER *req = conn->request;
    // A missing request, host or file adds an empty string, so the title is never shorter than
    // "HTML tree for ".
    std::string title = std::string("HTML tree for ") +
                        (req != nullptr && req->host != nullptr ? req->host : "") +
                        (req != nullptr && req->file != nullptr ? req->file : "");
    Filebuf page;
    interface_head_start(&page);
    interface_stylesheet(conn, &page);
    page.Addf("<title>");
    htmlstream_html_add(&page, title.data(), title.size());
    page.Addf("</title>\n</head>\n<body>\n<table class=\"list\">\n<tr class=\"listhead\"><td>");
    htmlstream_html_add(&page, title.data(), title.size());
    page.Addf("</td></tr>\n");
    const HTMLStream *stream = conn->htmlstream.get();
    unsigned n_rows = 0;
    // With no stream the loop does not run; every top-level node starts at depth 0, and all calls
    // share n_rows.
    for (const htmlstream_node *node = stream != nullptr ? stream->first : nullptr; node != nullptr;
         node = node->next)
        show_htmltree_node(&page, node, 0, &n_rows);
    // The class of the closing row follows the parity of n_rows as the node calls left it: for
    // example 4 gives "listeven" and 5 gives "listodd".
    if (stream != nullptr && stream->is_cut())
        page.Addf("<tr class=\"%s\"><td>The tree ends here: the rest of the body would take "
                  "more memory than a page of its size may.</td></tr>\n",
                  n_rows % 2 == 0 ? "listeven" : "listodd");
    page.Addf("</table>\n</body></html>\n");
    interface_send_response(conn, &page);
}
