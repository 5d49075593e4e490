/*
 * http_interim.cpp - the server's interim answers passed on to the client.
 */
#include "http_interim.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "http_internal.h"
#include "log.h"
#include "relay.h"

/* The reason phrase of a status line "HTTP/1.1 103 Early Hints", without
 * its line end; "" when the line has none. */
static std::string
http_interim_reason(const char *raw)
{
    if (raw == nullptr)
        return "";
    const char *end = raw + strcspn(raw, "\r\n");
    const char *code = static_cast<const char *>(memchr(raw, ' ', static_cast<size_t>(end - raw)));
    if (code == nullptr)
        return "";
    const char *reason = static_cast<const char *>(
        memchr(code + 1, ' ', static_cast<size_t>(end - code - 1)));
    return reason == nullptr ? "" : std::string(reason + 1, end);
}

/* Whether the client's request waits for a 100 before its body. */
static bool
http_interim_continue_asked(const HEADER *req)
{
    const char *expect = header_value(req, "Expect");
    return expect != nullptr && strcasecmp(expect, "100-continue") == 0;
}

void
http_interim_relay(CONNECTION_T *conn, const HEADER *interim)
{
    const int code = interim->code;
    const bool is_wanted = code != 101 && (code != 100 || http_interim_continue_asked(conn->request));
    if (!is_wanted || !http_client_is_11(conn) || http_client_gone(conn)) {
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] interim response %d dropped",
               http_client_name(conn), code);
        return;
    }
    std::string block = "HTTP/1.1 " + std::to_string(code) + " " + http_interim_reason(interim->raw);
    block += "\r\n";
    /* Hop-by-hop lines (Connection and the lines it names) are not passed. */
    for (const HTTP_HEADER &line : interim->headers) {
        if (line.pass != 1)
            continue;
        block += line.name;
        block += ": ";
        block += line.value;
        block += "\r\n";
    }
    block += "\r\n";
    Filebuf fb;
    fb.Add(block.data(), block.size());
    net_filebuf_send(&fb, conn, RELAY_TO_CLIENT);
    putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] interim response %d passed on",
           http_client_name(conn), code);
}
