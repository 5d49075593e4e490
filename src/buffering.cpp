/*
 * buffering.cpp - the buffering decision of an HTTP response (its declared
 * length against the download buffer, a coding the client does not take,
 * re-framing, the buffer-check stage, compression for the client), the
 * download buffer of a request, and the download allowance checked before
 * a body moves.
 */
#include "buffering.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>

#include "accesslog.h"
#include "blocks.h"
#include "connection.h"
#include "content_coding.h"
#include "general.h"
#include "header.h"
#include "header_host.h"
#include "http_body.h"
#include "http_internal.h"
#include "log.h"
#include "stages.h"
#include "template.h"
#include "urlcommand.h"

static const int HTTP_STATUS_FORBIDDEN = 403;

static size_t http_limit(unsigned int setting);

/*------------------------------------------------- buffering and limits ---*/
bool
buffer_check(CONNECTION_T *conn)
{
    // Returns true when the whole body must be buffered before it goes out. The cases are tried in
    // order, and the first that decides wins.
    const HEADER *req = conn->request;
    const HEADER *resp = conn->response;
    if (req == nullptr || resp == nullptr)
        return false;
    // A declared length above the buffer limit streams even if a later case wanted buffering,
    // unless the URL carries the "process" command. For example, 5000000 declared bytes against a
    // limit of 1048576 returns false here.
    if (!url_command_has(conn, "process") && (resp->flags & HEADER_FL_LENGTH) != 0 && !resp->chunked && resp->content_length >= 0 &&
        static_cast<uint64_t>(resp->content_length) > http_maxdbuffer(conn)) {
        putlog(LOG_DEBUG | LOG_REQUEST,
               "warn: [IP:%s] response exceeds maximum download buffer size",
               http_client_name(conn));
        return false;
    }
    // The body must be decoded when decoding is asked for or the client does not take the coding.
    if (resp->content_encoding != nullptr && resp->content_encoding[0] != '\0' &&
        ((conn->flags & CONN_FL_DECODE) != 0 ||
         !http_coding_accepted(req->accept_encoding, resp->content_encoding)))
        return true;
    // A chunked body must be re-framed for a client that is not HTTP/1.1.
    if (resp->chunked && req->version != HEADER_VERSION_11)
        return true;
    // Any buffer-check stage that answers DONE claims the body.
    if (processors.Execute(PROC_BUFFER_CHECK, conn, nullptr) == StageResult::DONE)
        return true;
    conn->flags &= ~CONN_FL_PROCESS;
    /* A request for the HTML tree or the raw body reads the whole body (the
     * tree is made of it once it is decoded). */
    if (conn->htmlstream != nullptr || url_command_has(conn, "raw"))
        return true;
    // Compression for the client needs the setting, a client Accept-Encoding, a known type and a
    // body not already coded. The MIME list of the general section then decides.
    if (http_general_flag(conn, &GeneralSection::compressout_get) &&
        req->accept_encoding != nullptr && resp->content_type != nullptr &&
        (resp->content_encoding == nullptr || resp->content_encoding[0] == '\0') &&
        accepts_encoded_content(conn)) {
        if (general_section == nullptr)
            return false;
        GeneralRequest request{conn->ldap_groups, conn->profiles};
        return general_section->encodemime_check(request, resp->content_type);
    }
    return false;
}

bool
transfer_limit_check(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    const HEADER *resp = conn->response;
    if (req == nullptr || resp == nullptr)
        return true;
    // Requests to the proxy's own interface host are never limited.
    if (req->host != nullptr && strcasecmp(req->host, INTERFACE_HOST) == 0)
        return true;
    // Without a declared length nothing can be checked before the body moves, so it passes.
    if ((resp->flags & HEADER_FL_LENGTH) == 0 || resp->content_length < 0)
        return true;
    uint64_t allowance = static_cast<uint64_t>(static_cast<unsigned>(conn->download_allowance));
    // A negative allowance means no limit. A cached connection not flagged as limited also passes.
    // For example, an allowance of 1000 refuses 1500 declared bytes and passes 800.
    if (conn->download_allowance < 0 || static_cast<uint64_t>(resp->content_length) <= allowance ||
        (conn->cache != nullptr && (conn->flags & CONN_FL_LIMITED) == 0))
        return true;

    putlog(LOG_WARNING | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit",
           http_client_name(conn));
    char text[32];
    snprintf(text, sizeof(text), "%zu", static_cast<size_t>(allowance));
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables.erase("LIMIT_TYPE");
    // The refusal page reads its texts from these variables.
    conn->variables["FILTER"] = "Download Limits";
    conn->variables["REASON"] = text;
    conn->variables["LIMIT_TYPE"] = "Download Limit";
    conn->variables["DOWNLOADLIMIT"] = text;
    conn->keepalive_client = 0;
    blocks_add(BLOCKS_LIMITS);
    http_page(conn, "downloadlimit", HTTP_STATUS_FORBIDDEN);
    // The access-log record shows a denial, with the declared length as its size.
    conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
    conn->log.set_peercode(ACCESSLOG_PEER_DIRECT);
    conn->log.peer_host = TEMPLATE_PEER_HOST;
    conn->log.status = HTTP_STATUS_FORBIDDEN;
    conn->log.size = static_cast<uint64_t>(resp->content_length);
    conn->log.filter_name = "limit_section";
    conn->log.reason = text;
    return false;
}

size_t
http_maxdbuffer(CONNECTION_T *conn)
{
    // With no general section, the built-in ceiling applies.
    if (general_section == nullptr)
        return HTTP_BUFFER_CEILING;
    GeneralRequest request{conn->ldap_groups, conn->profiles};
    return http_limit(general_section->maxdbuffer_get(request));
}

/*-------------------------------------------------------------- helpers ---*/
/* A buffer setting of 0 means the built-in ceiling. */
static size_t
http_limit(unsigned int setting)
{
    return setting != 0 ? static_cast<size_t>(setting) : HTTP_BUFFER_CEILING;
}
