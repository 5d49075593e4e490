/*
 * content_coding.cpp - content coding of HTTP bodies: the Accept-Encoding
 * test, gzip and deflate (raw or zlib-wrapped) bodies decoded within a
 * limit, and bodies compressed for clients that take it.
 */
#include "content_coding.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "http_body.h"
#include "http_internal.h"
#include "log.h"

static bool http_zlib_unwrap(Filebuf *fb, size_t max_bytes);

/*--------------------------------------------------------------- clients ---*/
bool
accepts_encoded_content(CONNECTION_T *conn)
{
    // CONN_FL_DECODE means the proxy asked the server for the coding on the client's behalf and
    // decodes it itself, so the client is reported as taking no coded body, whatever its own
    // Accept-Encoding says.
    if ((conn->flags & CONN_FL_DECODE) != 0)
        return false;
    // A record without a request reads as having no Accept-Encoding, which http_coding_accepted()
    // answers with identity only, so neither test below passes.
    const char *accept = conn->request != nullptr ? conn->request->accept_encoding : nullptr;
    if (http_coding_accepted(accept, "gzip") || http_coding_accepted(accept, "deflate"))
        return true;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] client doesn't support encoded content",
           http_client_name(conn));
    return false;
}

bool
http_coding_accepted(const char *accept, const char *coding)
{
    // The wanted coding is trimmed and x-gzip folded to gzip, as each listed token is below, so
    // "x-gzip" on either side matches "gzip" on the other; NULL becomes the empty name.
    std::string want = coding != nullptr ? coding : "";
    want.erase(0, want.find_first_not_of(" \t"));
    want.erase(want.find_last_not_of(" \t") + 1);
    if (strcasecmp(want.c_str(), "x-gzip") == 0)
        want = "gzip";
    bool is_identity = strcasecmp(want.c_str(), "identity") == 0;
    if (accept == nullptr)
        return is_identity;
    std::string list = accept;
    // A "*" entry is only consulted when no entry names the wanted coding; when several appear,
    // the last one decides.
    int star = -1; /* -1 unsaid, 0 refused, 1 taken */
    size_t from = 0;
    // After the last item <from> becomes size + 1, which ends the loop. An empty header still
    // yields one empty item. For "gzip;q=0, *", the call for "gzip" returns false on the first
    // item, while the call for "br" ends with star = 1 and returns true.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        std::string item =
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? list.size() + 1 : comma + 1;
        size_t semi = item.find(';');
        std::string token = item.substr(0, semi);
        token.erase(0, token.find_first_not_of(" \t"));
        token.erase(token.find_last_not_of(" \t") + 1);
        bool is_refused = false;
        if (semi != std::string::npos) {
            std::string params = item.substr(semi + 1);
            size_t q = params.find_first_not_of(" \t");
            // Only the first parameter is read, and only when it begins with q. strtod() gives 0.0
            // for unreadable text, so "q=abc" refuses the coding just as "q=0" does.
            if (q != std::string::npos && (params[q] == 'q' || params[q] == 'Q')) {
                size_t eq = params.find('=', q);
                if (eq != std::string::npos)
                    is_refused = strtod(params.c_str() + eq + 1, nullptr) <= 0.0;
            }
        }
        if (strcasecmp(token.c_str(), "x-gzip") == 0)
            token = "gzip";
        // An entry naming the coding decides at once, before any "*" and before any later entry
        // for the same coding.
        if (strcasecmp(token.c_str(), want.c_str()) == 0)
            return !is_refused;
        if (token == "*")
            star = is_refused ? 0 : 1;
    }
    if (star != -1)
        return star == 1;
    // With neither a matching entry nor "*", only identity is taken, so identity is refused only
    // by "identity;q=0" or "*;q=0".
    return is_identity;
}

/*--------------------------------------------------------- content coding ---*/
int
http_body_decode(CONNECTION_T *conn, Filebuf *fb, size_t max_bytes)
{
    // The coding is trimmed and lowercased before comparison. A stacked value such as "gzip,
    // deflate" matches no branch and ends in the warning below.
    const char *coding = conn->response != nullptr ? conn->response->content_encoding : nullptr;
    std::string name = coding != nullptr ? coding : "";
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    for (char &c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t max = max_bytes != 0 ? max_bytes : HTTP_BUFFER_CEILING;
    if (name == "gzip" || name == "x-gzip") {
        // Uncompress() is called here with 1 for gzip and below with 0 for deflate; the decoder
        // stops at <max>.
        if (fb->Uncompress(1, max) == 1) {
            putlog(LOG_DEBUG | LOG_REQUEST, "decompressed gzip encoded file");
            return 1;
        }
        putlog(LOG_ERROR | LOG_REQUEST, "failed to decompress gzip encoded content");
        return 0;
    }
    // Raw deflate is tried first; the zlib-wrapped form is tried only when that fails.
    if (name == "deflate") {
        /* Servers send raw deflate or, as the standard says, zlib-wrapped. */
        if (fb->Uncompress(0, max) == 1 || http_zlib_unwrap(fb, max)) {
            putlog(LOG_DEBUG | LOG_REQUEST, "decompressed deflate encoded file");
            return 1;
        }
        putlog(LOG_ERROR | LOG_REQUEST, "failed to decompress deflate encoded content");
        return 0;
    }
    // Any other value, including an empty Content-Encoding, returns 0 and leaves <fb> as it is.
    putlog(LOG_WARNING | LOG_REQUEST, "unhandled content encoding: %s",
           coding != nullptr ? coding : "");
    return 0;
}

int
http_body_encode(CONNECTION_T *conn, Filebuf *fb)
{
    HEADER *req = conn->request;
    HEADER *resp = conn->response;
    // A body that already has a Content-Encoding is never coded twice. An empty body, a missing
    // Accept-Encoding or a compressout setting that is off for this request also leave the content
    // unchanged.
    if ((conn->flags & CONN_FL_DECODE) != 0 || req == nullptr || resp == nullptr ||
        req->accept_encoding == nullptr || fb->size == 0 ||
        (resp->content_encoding != nullptr && resp->content_encoding[0] != '\0') ||
        !http_general_flag(conn, &GeneralSection::compressout_get) || general_section == nullptr)
        return 0;
    GeneralRequest request{conn->ldap_groups, conn->profiles};
    // Whether the content type may be compressed is decided under the request's LDAP groups and
    // profiles.
    if (!general_section->encodemime_check(request, resp->content_type))
        return 0;
    // When the client takes both codings, gzip is chosen.
    bool is_gzip = http_coding_accepted(req->accept_encoding, "gzip");
    if (!is_gzip && !http_coding_accepted(req->accept_encoding, "deflate"))
        return 0;
    if (fb->Compress(is_gzip ? 1 : 0) != 1) {
        putlog(LOG_ERROR | LOG_REQUEST,
               is_gzip ? "failed to gzip encoded file" : "failed to deflate encoded file");
        return 0;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, is_gzip ? "gzip encoded file" : "deflate encoded file");
    // Content-Encoding is set only after Compress() succeeded, so the header never names a coding
    // the body does not have.
    header_text_set(&resp->content_encoding, is_gzip ? "gzip" : "deflate");
    /* Caches on the way must not give this body to clients that cannot read it. */
    bool has_vary = false;
    // An existing Vary line is left as it is, whatever it lists; "Vary: Accept-Encoding" is added
    // only when there is no Vary line at all.
    for (const HTTP_HEADER &line : resp->headers)
        if (strcasecmp(line.name.c_str(), "Vary") == 0)
            has_vary = true;
    if (!has_vary)
        resp->headers.push_back(HTTP_HEADER{1, "Vary", "Accept-Encoding"});
    return 1;
}

/*-------------------------------------------------------------- helpers ---*/
/* http_zlib_unwrap() - inflates a zlib-wrapped deflate stream in <fb>,
 * checking its header and Adler-32; false (content unchanged) otherwise. */
static bool
http_zlib_unwrap(Filebuf *fb, size_t max_bytes)
{
    // Seven bytes is the shortest possible stream: the two header bytes, at least one byte of
    // deflate data and the four-byte Adler-32.
    if (fb->size < 7)
        return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(fb->data);
    unsigned cmf = p[0], flg = p[1];
    // The checks require compression method 8, a window field of at most 7, a header that is a
    // multiple of 31 and no preset dictionary. For example, 0x78 0x9c gives 30876 = 31 × 996,
    // which passes.
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0)
        return false;
    // The Adler-32 is stored big-endian in the last four bytes.
    const unsigned char *tail = p + fb->size - 4;
    uLong want = (static_cast<uLong>(tail[0]) << 24) | (static_cast<uLong>(tail[1]) << 16) |
                 (static_cast<uLong>(tail[2]) << 8) | tail[3];
    Filebuf raw;
    // Only the deflate data between the header and the trailer is inflated, as raw deflate.
    raw.Add(fb->data + 2, fb->size - 6);
    if (raw.Uncompress(0, max_bytes) != 1)
        return false;
    uLong sum = adler32(0L, Z_NULL, 0);
    size_t off = 0;
    // adler32() takes a uInt length, so the output is summed in pieces of at most 1 GiB.
    while (off < raw.size) {
        uInt piece = static_cast<uInt>(std::min<size_t>(raw.size - off, 1u << 30));
        sum = adler32(sum, reinterpret_cast<const Bytef *>(raw.data + off), piece);
        off += piece;
    }
    if (sum != want)
        return false;
    // <fb> is replaced only once the checksum agrees; every earlier return leaves it untouched.
    fb->Swap(&raw);
    return true;
}
