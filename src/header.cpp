/*
 * header.cpp - parsing HTTP message headers, and the HEADER record: making,
 * copying and changing it, chunk-size lines, log copies of a raw block.
 *
 * DESIGN: the parser is the proxy's defence against request smuggling and
 * response splitting, so it refuses what it does not fully understand instead
 * of guessing. A block is scanned once for the faults that make two parsers
 * disagree (NUL, bare CR, folded lines, names with blanks before the colon,
 * control bytes); the framing lines (Content-Length, Transfer-Encoding) are
 * settled after all lines are read and are never passed on: the writer
 * (header_build.cpp) puts in the framing the proxy itself relays. A HEADER
 * belongs to one connection thread; nothing here locks.
 */
#include "header.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "globals.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "url.h"

static const size_t HEADER_HOST_MAX = 255; /* bytes of a host name */
static const int HEADER_PORT_MAX = 65535;
static const int HEADER_CONNECT_PORT = 443; /* CONNECT target without a port */
static const char HEADER_HTTP09_RAW[] = "HTTP/1.1 200 OK\r\n\r\n";

/* Every owned text of a HEADER, for freeing and copying. */
static char *HEADER::*const header_texts[] = {
    &HEADER::raw,
    &HEADER::url,
    &HEADER::username,
    &HEADER::password,
    &HEADER::method,
    &HEADER::scheme,
    &HEADER::host,
    &HEADER::file,
    &HEADER::referer,
    &HEADER::user_agent,
    &HEADER::location,
    &HEADER::content_type,
    &HEADER::content_encoding,
    &HEADER::accept_encoding,
    &HEADER::www_authenticate,
    &HEADER::authorization,
    &HEADER::range,
    &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization,
    &HEADER::host_header,
    &HEADER::mime_type,
    &HEADER::cache_control,
    &HEADER::expires,
    &HEADER::if_modified_since,
    &HEADER::if_none_match,
    &HEADER::last_modified,
    &HEADER::warning,
    &HEADER::age,
    &HEADER::x_cache,
    &HEADER::x_forwarded_for,
    &HEADER::via,
    &HEADER::encapsulated,
};

/* What a recognised header line does to the record. */
enum HeaderAction {
    HA_FIELD,         /* the value goes into <field>; the last line wins */
    HA_LIST,          /* the values of every line go into <field> as one list */
    HA_AUTHORIZATION, /* HA_FIELD, and the message carries credentials */
    HA_CONTENT_LENGTH,
    HA_TRANSFER_ENCODING,
    HA_CONTENT_TYPE,     /* content_type and mime_type */
    HA_WWW_AUTHENTICATE, /* every challenge is kept */
    HA_X_CACHE,          /* the first one only; later ones pass */
    HA_HOST,
    HA_KEEP_ALIVE,
    HA_CONNECTION,
    HA_PROXY_CONNECTION,
    HA_DROP, /* hop-by-hop lines the proxy never forwards */
};

struct HeaderRule {
    const char *name;
    size_t name_len; /* strlen(name): compared before the name */
    HeaderAction action;
    char *HEADER::*field; /* for HA_FIELD, HA_LIST and HA_AUTHORIZATION */
};

/* A name and its length, which is compared first. */
#define HEADER_RULE_NAME(name) name, sizeof(name) - 1

static const HeaderRule header_rules[] = {
    {HEADER_RULE_NAME("Content-Length"), HA_CONTENT_LENGTH, nullptr},
    {HEADER_RULE_NAME("Transfer-Encoding"), HA_TRANSFER_ENCODING, nullptr},
    {HEADER_RULE_NAME("Content-Type"), HA_CONTENT_TYPE, nullptr},
    {HEADER_RULE_NAME("Content-Encoding"), HA_FIELD, &HEADER::content_encoding},
    {HEADER_RULE_NAME("Accept-Encoding"), HA_FIELD, &HEADER::accept_encoding},
    {HEADER_RULE_NAME("Location"), HA_FIELD, &HEADER::location},
    {HEADER_RULE_NAME("Host"), HA_HOST, nullptr},
    {HEADER_RULE_NAME("WWW-Authenticate"), HA_WWW_AUTHENTICATE, nullptr},
    {HEADER_RULE_NAME("Authorization"), HA_AUTHORIZATION, &HEADER::authorization},
    {HEADER_RULE_NAME("Proxy-Authenticate"), HA_FIELD, &HEADER::proxy_authenticate},
    {HEADER_RULE_NAME("Proxy-Authorization"), HA_FIELD, &HEADER::proxy_authorization},
    {HEADER_RULE_NAME("Referer"), HA_FIELD, &HEADER::referer},
    {HEADER_RULE_NAME("User-Agent"), HA_FIELD, &HEADER::user_agent},
    {HEADER_RULE_NAME("Cache-Control"), HA_LIST, &HEADER::cache_control},
    {HEADER_RULE_NAME("Age"), HA_LIST, &HEADER::age},
    {HEADER_RULE_NAME("Expires"), HA_FIELD, &HEADER::expires},
    {HEADER_RULE_NAME("If-Modified-Since"), HA_FIELD, &HEADER::if_modified_since},
    {HEADER_RULE_NAME("Last-Modified"), HA_FIELD, &HEADER::last_modified},
    {HEADER_RULE_NAME("Range"), HA_FIELD, &HEADER::range},
    {HEADER_RULE_NAME("X-Cache"), HA_X_CACHE, nullptr},
    {HEADER_RULE_NAME("Via"), HA_FIELD, &HEADER::via},
    {HEADER_RULE_NAME("Encapsulated"), HA_FIELD, &HEADER::encapsulated},
    {HEADER_RULE_NAME("X-Forwarded-For"), HA_FIELD, &HEADER::x_forwarded_for},
    {HEADER_RULE_NAME("TE"), HA_DROP, nullptr},
    {HEADER_RULE_NAME("Trailer"), HA_DROP, nullptr},
    {HEADER_RULE_NAME("Trailers"), HA_DROP, nullptr},
    {HEADER_RULE_NAME("Upgrade"), HA_DROP, nullptr},
    {HEADER_RULE_NAME("Keep-Alive"), HA_KEEP_ALIVE, nullptr},
    {HEADER_RULE_NAME("Connection"), HA_CONNECTION, nullptr},
    {HEADER_RULE_NAME("Proxy-Connection"), HA_PROXY_CONNECTION, nullptr},
};

/* State gathered over the lines of one block and settled at its end. */
struct HeaderFraming {
    int n_transfer_encoding = 0;
    std::string transfer_encoding; /* every value, joined by ", " */
    bool has_length = false;
    int64_t length = 0;
    int n_host = 0;
    std::vector<std::string> connection_tokens; /* lower case */
};

static int header_scan(const char *buf, size_t len, int server_side, size_t *start, size_t *end);
static int header_status_line(const char *line, size_t len, int *version, int *code);
static bool header_block_first_line(const char *text, size_t len, int server_side, int *result,
                                    const char **why, const char **block, size_t *block_len,
                                    size_t *line_len);
static HEADER *header_request_parse(const char *text, size_t len, int *result, const char **why);
static HEADER *header_response_parse(const char *text, size_t len, int *result, const char **why);
static int header_request_line(HEADER *hdr, const char *line, size_t len, const char **why);
static int header_authority(HEADER *hdr, const char *text, size_t len, const char **why);
static int header_hostport(const char *text, size_t len, std::string *host, int *port);
static size_t header_command_prefixes(const std::string &coded, std::string *decoded);
static int header_port(const char *text, size_t len, size_t host_len, const std::string *host,
                       int *port);
static int header_line_apply(HEADER *hdr, HeaderFraming *framing, const char *name, size_t name_len,
                             std::string value, bool is_empty, const char **why);
static int header_framing_settle(HEADER *hdr, HeaderFraming *framing, const char **why);
static int header_length_parse(const std::string &value, int64_t *length);
static void header_tokens_add(const std::string &value, std::vector<std::string> *tokens);
static int header_connection_value(const std::string &value, int current);
static bool header_is_framing_lookalike(const char *name, size_t len);
static bool header_is_blank(char c);
static bool header_value_ok(const char *text, size_t len);
static std::string header_trim(const char *text, size_t len);

/*--------------------------------------------------------- records ---*/
HEADER *
header_new()
{
    HEADER *hdr = new HEADER(); /* value-initialised: texts NULL, numbers 0 */
    hdr->code = -1;
    hdr->keep_alive = -1;
    hdr->proxy_keep_alive = -1;
    return hdr;
}

void
http_header_free(HEADER *hdr)
{
    if (hdr == nullptr)
        return;
    for (char *HEADER::*field : header_texts)
        xfree(&(hdr->*field));
    delete hdr;
}

HEADER *
http_header_dup(const HEADER *hdr)
{
    if (hdr == nullptr)
        return nullptr;
    HEADER *copy = new HEADER(*hdr); /* numbers and lists; texts are replaced below */
    for (char *HEADER::*field : header_texts) {
        if (hdr->*field != nullptr)
            copy->*field = xstrdup(hdr->*field);
    }
    return copy;
}

/*--------------------------------------------------------- reading ---*/
int
header_block_find(const char *buf, size_t len, int server_side, size_t *start, size_t *end)
{
    if (buf == nullptr)
        return HEADER_BLOCK_PARTIAL;
    return header_scan(buf, len, server_side, start, end);
}

HEADER *
http_header_parse_request(const char *text, size_t len, int *result)
{
    int rc = HEADER_ERR_INVALID;
    const char *why = "no text";
    HEADER *hdr = text != nullptr ? header_request_parse(text, len, &rc, &why) : nullptr;
    if (hdr == nullptr) {
        putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
        putlog(LOG_DEBUG | LOG_SECURITY, "request header refused: %s", why);
    }
    if (result != nullptr)
        *result = hdr != nullptr ? HEADER_OK : rc;
    return hdr;
}

HEADER *
http_header_parse_response(const char *text, size_t len, int *result)
{
    int rc = HEADER_ERR_INVALID;
    const char *why = "no text";
    HEADER *hdr = text != nullptr ? header_response_parse(text, len, &rc, &why) : nullptr;
    if (hdr == nullptr) {
        int shown = text != nullptr ? (int)strnlen(text, std::min(len, HEADER_BLOCK_MAX)) : 0;
        putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%.*s", shown,
               text != nullptr ? text : "");
        putlog(LOG_DEBUG | LOG_HEADER, "response header refused: %s", why);
    }
    if (result != nullptr)
        *result = hdr != nullptr ? HEADER_OK : rc;
    return hdr;
}

int
http_header_list_parse(HEADER *hdr, const char *text, size_t len)
{
    const char *why = nullptr;
    size_t start, end;
    int server_side = header_is_response_type(hdr->type) ? 1 : 0;
    int rc = header_scan(text, len, server_side, &start, &end);
    if (rc == HEADER_BLOCK_PARTIAL)
        return HEADER_ERR_INVALID; /* a block must end with its blank line */
    if (rc < 0)
        return rc;

    HeaderFraming framing;
    const char *p = text + start;
    const char *block_end = text + end;
    p = static_cast<const char *>(memchr(p, '\n', (size_t)(block_end - p))) + 1; /* first line */
    while (p < block_end) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(block_end - p)));
        size_t line_len = (size_t)(lf - p);
        if (line_len > 0 && p[line_len - 1] == '\r')
            line_len--;
        if (line_len == 0)
            break; /* the closing blank line */
        if (header_is_blank(p[0])) {
            why = "folded (continuation) line";
            rc = HEADER_ERR_INVALID;
            break;
        }
        const char *colon = static_cast<const char *>(memchr(p, ':', line_len));
        if (colon == nullptr || colon == p) {
            why = colon == nullptr ? "line without a colon" : "line without a name";
            rc = HEADER_ERR_INVALID;
            break;
        }
        size_t name_len = (size_t)(colon - p);
        bool name_ok = true;
        for (size_t i = 0; i < name_len && name_ok; i++)
            name_ok = header_is_tchar((unsigned char)p[i]);
        if (!name_ok) {
            why = "header name is not a token";
            rc = HEADER_ERR_INVALID;
            break;
        }
        if (header_is_framing_lookalike(p, name_len)) {
            why = "header name spelt like a framing line with \"_\"";
            rc = HEADER_ERR_INVALID;
            break;
        }
        const char *value = colon + 1;
        size_t value_len = line_len - name_len - 1;
        if (!header_value_ok(value, value_len)) {
            why = "control byte in a header value";
            rc = HEADER_ERR_INVALID;
            break;
        }
        rc = header_line_apply(hdr, &framing, p, name_len, header_trim(value, value_len),
                               value_len == 0, &why);
        if (rc < 0)
            break;
        p = lf + 1;
    }
    if (rc >= 0)
        rc = header_framing_settle(hdr, &framing, &why);
    if (rc < 0 && why != nullptr)
        putlog(LOG_DEBUG | LOG_HEADER, "header lines refused: %s", why);
    return rc < 0 ? rc : HEADER_OK;
}

int
header_complete(HEADER *hdr)
{
    if (hdr->scheme == nullptr || hdr->host == nullptr || hdr->file == nullptr)
        return -1;
    /* Built on every request: appends rather than a formatted print. */
    std::string url;
    url.reserve(strlen(hdr->scheme) + strlen(hdr->host) + strlen(hdr->file) + 16);
    url.append(hdr->scheme).append("://").append(hdr->host).append(":");
    url.append(std::to_string(hdr->port)).append(hdr->file);
    header_text_set(&hdr->url, url.c_str());
    return 0;
}

int
header_type(const char *text, size_t len)
{
    if (text == nullptr || len < 5)
        return 3;
    return strncasecmp(text, "HTTP/", 5) == 0 ? 1 : 3;
}

size_t
header_length(const char *text, size_t max)
{
    size_t n_lf = 0;
    for (size_t i = 0; i < max; i++) {
        if (text[i] == '\0')
            return i;
        if (text[i] == '\n') {
            if (++n_lf == 2)
                return i + 1;
        } else if (text[i] != '\r') {
            n_lf = 0;
        }
    }
    return max;
}

int
detect_end_of_headers(const char *text, size_t len)
{
    if (len >= 2 && text[len - 1] == '\n' && text[len - 2] == '\n')
        return 1;
    if (len >= 3 && text[len - 1] == '\n' && text[len - 2] == '\r' && text[len - 3] == '\n')
        return 1;
    return 0;
}

const char *
header_value(const HEADER *hdr, const char *name)
{
    for (const HTTP_HEADER &line : hdr->headers) {
        if (strcasecmp(line.name.c_str(), name) == 0)
            return line.value.c_str();
    }
    return nullptr;
}

bool
header_is_response_type(int type)
{
    return type == HEADER_TYPE_RESPONSE || type == HEADER_TYPE_ICAP_RESPONSE ||
           type == HEADER_TYPE_ICAP_RESPONSE_6;
}

bool
header_is_tchar(unsigned char c)
{
    /* Every header name is checked byte by byte: a table, built once. */
    static const struct TcharTable {
        bool is_tchar[256] = {};
        TcharTable()
        {
            for (int c = '0'; c <= '9'; c++)
                is_tchar[c] = true;
            for (int c = 'a'; c <= 'z'; c++)
                is_tchar[c] = is_tchar[c - 'a' + 'A'] = true;
            for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++)
                is_tchar[static_cast<unsigned char>(*p)] = true;
        }
    } table;
    return table.is_tchar[c];
}

/*-------------------------------------------------------- changing ---*/
void
header_text_set(char **field, const char *value)
{
    char *copy = value != nullptr ? xstrdup(value) : nullptr;
    xfree(field);
    *field = copy;
}

void
header_content_length_set(HEADER *hdr, int64_t length)
{
    hdr->content_length = length;
    hdr->flags |= HEADER_FL_LENGTH;
    hdr->flags &= ~HEADER_FL_UNTIL_CLOSE;
    hdr->chunked = 0;
}

void
header_via_append(HEADER *hdr, const char *address, int port)
{
    /* An IPv6 address goes in brackets, apart from the port. */
    std::string hop = strchr(address, ':') != nullptr ? string_format("[%s]:%d", address, port)
                                                      : string_format("%s:%d", address, port);
    std::string via;
    if (hdr->via != nullptr)
        via = string_format("%s, %s (Pelmora %s)", hdr->via, hop.c_str(), PELMORA_VERSION);
    else
        via = string_format("%s (Pelmora %s)", hop.c_str(), PELMORA_VERSION);
    header_text_set(&hdr->via, via.c_str());
}

void
header_xcache_append(HEADER *hdr, bool hit)
{
    const char *what = hit ? "HIT" : "MISS";
    std::string x_cache;
    if (hdr->x_cache != nullptr)
        x_cache = string_format("%s, %s from Pelmora %s", hdr->x_cache, what, PELMORA_VERSION);
    else
        x_cache = string_format("%s from Pelmora %s", what, PELMORA_VERSION);
    header_text_set(&hdr->x_cache, x_cache.c_str());
}

void
header_conditional_set(HEADER *hdr, time_t date)
{
    struct tm utc;
    char text[64];
    if (gmtime_r(&date, &utc) == nullptr ||
        strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &utc) == 0)
        return;
    header_text_set(&hdr->if_modified_since, text);
}

HEADER *
auth_header(bool www, bool negotiate, const char *realm)
{
    HEADER *hdr = header_new();
    hdr->type = HEADER_TYPE_RESPONSE;
    hdr->version = HEADER_VERSION_11;
    hdr->code = www ? 401 : 407;
    hdr->flags |= HEADER_FL_CREDENTIALS;
    header_content_length_set(hdr, 0);
    const char *name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (negotiate) {
        hdr->headers.push_back({1, name, "Negotiate"});
        hdr->headers.push_back({1, name, "NTLM"});
    }
    /* The realm is a quoted string: a quote or backslash in it must not end it
     * early, and a line break must not end the line. */
    std::string quoted = "Basic realm=\"";
    for (const char *p = realm != nullptr ? realm : ""; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f)
            continue;
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += (char)c;
    }
    quoted += '"';
    hdr->headers.push_back({1, name, quoted});
    return hdr;
}

void
header_variables(std::map<std::string, std::string> &variables, const std::string &prefix,
                 const std::list<HTTP_HEADER> &lines)
{
    /* One key built in place for every line: the joined temporaries cost
     * more than the map itself. */
    std::string key;
    key.reserve(64);
    for (const HTTP_HEADER &line : lines) {
        key.assign(prefix);
        key += '[';
        size_t n = std::min(line.name.size(), HEADER_VARIABLE_NAME_MAX);
        for (size_t i = 0; i < n; i++)
            key += (char)tolower((unsigned char)line.name[i]);
        key += ']';
        variables[key] = line.value;
    }
}

/*-------------------------------------------------- chunked bodies ---*/
int
header_chunk_size_parse(const char *buf, size_t len, int64_t *size, size_t *line_len)
{
    static const char hex[] = "0123456789abcdef";
    size_t limit = std::min(len, HEADER_CHUNK_LINE_MAX);
    size_t pos = 0;
    uint64_t value = 0;
    for (; pos < limit; pos++) {
        const char *digit = static_cast<const char *>(
            memchr(hex, tolower((unsigned char)buf[pos]), sizeof(hex) - 1));
        if (buf[pos] == '\0' || digit == nullptr)
            break;
        if (value > (uint64_t)INT64_MAX >> 4)
            return HEADER_ERR_INVALID; /* a 64th bit would be needed */
        value = value << 4 | (uint64_t)(digit - hex);
    }
    if (pos == 0)
        return len == 0 ? HEADER_BLOCK_PARTIAL : HEADER_ERR_INVALID;
    /* Blanks are allowed only before an extension, never before the line end. */
    size_t blanks = pos;
    while (pos < limit && header_is_blank(buf[pos]))
        pos++;
    if (pos < limit && buf[pos] == ';') {
        for (pos++; pos < limit; pos++) {
            unsigned char c = (unsigned char)buf[pos];
            if (c == '\r' || c == '\n')
                break;
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return HEADER_ERR_INVALID;
        }
    } else if (pos < limit && pos != blanks) {
        return HEADER_ERR_INVALID;
    }
    if (pos < limit && buf[pos] == '\r') {
        if (pos + 1 >= limit)
            return len >= HEADER_CHUNK_LINE_MAX ? HEADER_ERR_INVALID : HEADER_BLOCK_PARTIAL;
        if (buf[pos + 1] != '\n')
            return HEADER_ERR_INVALID;
        pos++;
    }
    if (pos >= limit)
        return len >= HEADER_CHUNK_LINE_MAX ? HEADER_ERR_INVALID : HEADER_BLOCK_PARTIAL;
    if (buf[pos] != '\n')
        return HEADER_ERR_INVALID;
    *size = (int64_t)value;
    *line_len = pos + 1;
    return HEADER_BLOCK_COMPLETE;
}

/*--------------------------------------------------------- helpers ---*/
/* The first fault in <buf>[from, to), one line's bytes without its LF, for
 * a line whose content may be <max> bytes long: a NUL, a CR that is not
 * followed by a LF (within <len>), or the first byte past <max> that is not
 * a CR (CRs only ever end a line, so they do not make it long). Returns its
 * position and sets <*fault> (HEADER_ERR_INVALID for a NUL or a bare CR,
 * <long_fault> for the length), or returns <to> when the bytes are sound.
 * memchr() does the looking: a byte at a time cost a relayed request
 * thousands of instructions per header, scanned three times. */
static size_t
header_line_fault(const char *buf, size_t len, size_t from, size_t to, size_t max, int long_fault,
                  int *fault)
{
    size_t first = to;
    const char *nul = static_cast<const char *>(memchr(buf + from, '\0', to - from));
    if (nul != nullptr) {
        first = static_cast<size_t>(nul - buf);
        *fault = HEADER_ERR_INVALID;
    }
    for (size_t pos = from; pos < first;) {
        const char *cr = static_cast<const char *>(memchr(buf + pos, '\r', first - pos));
        if (cr == nullptr)
            break;
        pos = static_cast<size_t>(cr - buf);
        if (pos + 1 < len && buf[pos + 1] != '\n') {
            first = pos;
            *fault = HEADER_ERR_INVALID;
            break;
        }
        pos++;
    }
    size_t past = from + max;
    while (past < first && buf[past] == '\r')
        past++;
    if (past < first) {
        first = past;
        *fault = long_fault;
    }
    return first;
}

/* Finds the block at <buf> (see header_block_find()). One pass: every byte is
 * looked at once, so a caller may call again with more bytes without cost
 * beyond the rescan. */
static int
header_scan(const char *buf, size_t len, int server_side, size_t *start, size_t *end)
{
    size_t limit = std::min(len, HEADER_BLOCK_MAX);
    size_t line_start = 0;
    size_t block_start = 0;
    bool have_first = false;
    while (line_start < limit) {
        const char *lf = static_cast<const char *>(memchr(buf + line_start, '\n', limit - line_start));
        size_t pos = lf != nullptr ? static_cast<size_t>(lf - buf) : limit;
        size_t max = HEADER_LINE_MAX;
        int long_fault = HEADER_ERR_TOO_LARGE;
        if (!have_first) {
            max = server_side ? HEADER_STATUS_LINE_MAX : HEADER_REQUEST_LINE_MAX;
            long_fault = server_side ? HEADER_ERR_INVALID : HEADER_ERR_URI_TOO_LONG;
        }
        int fault = 0;
        if (header_line_fault(buf, len, line_start, pos, max, long_fault, &fault) < pos)
            return fault;
        if (lf == nullptr)
            break;

        size_t content_len = pos - line_start;
        if (content_len > 0 && buf[pos - 1] == '\r')
            content_len--;
        if (content_len == 0) {
            if (have_first) {
                *start = block_start;
                *end = pos + 1;
                return HEADER_BLOCK_COMPLETE;
            }
            block_start = pos + 1; /* an empty line before the first line */
        } else if (!have_first) {
            have_first = true;
            if (server_side) {
                int is_status = header_status_line(buf + line_start, content_len, nullptr, nullptr);
                if (is_status < 0)
                    return HEADER_ERR_INVALID;
                if (is_status == 0) { /* HTTP/0.9: there are no header lines */
                    *start = line_start;
                    *end = pos + 1;
                    return HEADER_BLOCK_COMPLETE;
                }
            }
        }
        line_start = pos + 1;
    }
    return len >= HEADER_BLOCK_MAX ? HEADER_ERR_TOO_LARGE : HEADER_BLOCK_PARTIAL;
}

/* Reads "PROTO/d.d ddd[ reason]". Returns 1 (and the version and code, when
 * asked) for a status line; 0 when the line does not look like one at all
 * (an HTTP/0.9 response); -1 when it claims to be HTTP or ICAP but is broken. */
static int
header_status_line(const char *line, size_t len, int *version, int *code)
{
    bool claims =
        len >= 5 && (strncasecmp(line, "HTTP/", 5) == 0 || strncasecmp(line, "ICAP/", 5) == 0);
    int fault = claims ? -1 : 0;
    size_t word_len = 0;
    while (word_len < len && word_len <= 10 && line[word_len] != '/' &&
           !header_is_blank(line[word_len]))
        word_len++;
    if (word_len == 0 || word_len > 10 || word_len >= len || line[word_len] != '/')
        return fault;
    const char *p = line + word_len + 1;
    const char *end = line + len;
    if (end - p < 7 || !isdigit((unsigned char)p[0]) || p[1] != '.' ||
        !isdigit((unsigned char)p[2]) || p[3] != ' ')
        return fault;
    bool is_11 = word_len == 4 && strncasecmp(line, "HTTP", 4) == 0 && p[0] == '1' && p[2] == '1';
    p += 3;
    while (p < end && *p == ' ')
        p++;
    if (end - p < 3 || !isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p[1]) ||
        !isdigit((unsigned char)p[2]) || p[0] == '0')
        return fault;
    int status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    p += 3;
    if (p < end && *p != ' ')
        return fault;
    /* It is a status line now: a control byte in the reason is a fault. */
    if (!header_value_ok(p, (size_t)(end - p)))
        return -1;
    if (version != nullptr)
        *version = is_11 ? HEADER_VERSION_11 : HEADER_VERSION_10;
    if (code != nullptr)
        *code = status;
    return 1;
}

/* header_block_first_line() - the one block in <text> (<*block>,
 * <*block_len>) and the length of its first line without the line end
 * (<*line_len>); false with <*result> and <*why> set when no complete block
 * is there. */
static bool
header_block_first_line(const char *text, size_t len, int server_side, int *result,
                        const char **why, const char **block, size_t *block_len, size_t *line_len)
{
    size_t start, end;
    *why = nullptr;
    int rc = header_scan(text, len, server_side, &start, &end);
    if (rc != HEADER_BLOCK_COMPLETE) {
        *result = rc == HEADER_BLOCK_PARTIAL ? HEADER_ERR_INVALID : rc;
        *why = rc == HEADER_BLOCK_PARTIAL ? "incomplete block" : "block scan";
        return false;
    }
    *block = text + start;
    *block_len = end - start;
    *line_len = (size_t)(static_cast<const char *>(memchr(*block, '\n', *block_len)) - *block);
    if (*line_len > 0 && (*block)[*line_len - 1] == '\r')
        (*line_len)--;
    return true;
}

static HEADER *
header_request_parse(const char *text, size_t len, int *result, const char **why)
{
    const char *block;
    size_t block_len, line_len;
    if (!header_block_first_line(text, len, 0, result, why, &block, &block_len, &line_len))
        return nullptr;

    HEADER *hdr = header_new();
    int rc = header_request_line(hdr, block, line_len, why);
    if (rc == HEADER_OK)
        rc = http_header_list_parse(hdr, block, block_len);
    if (rc != HEADER_OK) {
        if (*why == nullptr)
            *why = "header lines";
        *result = rc;
        http_header_free(hdr);
        return nullptr;
    }
    /* A chunked body is pending as much as a counted one: leaving it unread
     * would let its bytes be taken for the next request. */
    if (hdr->chunked || ((hdr->flags & HEADER_FL_LENGTH) != 0 && hdr->content_length > 0))
        hdr->flags |= HEADER_FL_BODY_PENDING;
    hdr->raw = xstrndup(block, block_len);
    *result = HEADER_OK;
    return hdr;
}

static HEADER *
header_response_parse(const char *text, size_t len, int *result, const char **why)
{
    const char *block;
    size_t block_len, line_len;
    if (!header_block_first_line(text, len, 1, result, why, &block, &block_len, &line_len))
        return nullptr;

    HEADER *hdr = header_new();
    hdr->type = HEADER_TYPE_RESPONSE;
    int version = HEADER_VERSION_10, code = 0;
    if (header_status_line(block, line_len, &version, &code) == 0) {
        putlog(LOG_DEBUG | LOG_REQUEST, "HTTP/0.9 header");
        hdr->version = HEADER_VERSION_09;
        hdr->code = 200;
        hdr->content_length = -1;
        hdr->flags |= HEADER_FL_UNTIL_CLOSE;
        hdr->raw = xstrdup(HEADER_HTTP09_RAW);
        *result = HEADER_OK;
        return hdr;
    }
    hdr->version = version;
    hdr->code = code;
    if (code == 401 || code == 407)
        hdr->flags |= HEADER_FL_CREDENTIALS;
    int rc = http_header_list_parse(hdr, block, block_len);
    if (rc != HEADER_OK) {
        *why = "header lines";
        *result = rc;
        http_header_free(hdr);
        return nullptr;
    }
    hdr->raw = xstrndup(block, block_len);
    *result = HEADER_OK;
    return hdr;
}

/* Parses "METHOD target [HTTP/d.d]" into <hdr>. */
static int
header_request_line(HEADER *hdr, const char *line, size_t len, const char **why)
{
    const char *p = line;
    const char *end = line + len;
    const char *parts[3] = {nullptr, nullptr, nullptr};
    size_t part_len[3] = {0, 0, 0};
    for (int i = 0; i < 3 && p < end; i++) {
        parts[i] = p;
        while (p < end && !header_is_blank(*p))
            p++;
        part_len[i] = (size_t)(p - parts[i]);
        while (p < end && header_is_blank(*p))
            p++;
    }
    if (p != end || part_len[0] == 0 || part_len[1] == 0) {
        *why = "request line is not \"method target version\"";
        return HEADER_ERR_INVALID;
    }
    if (part_len[0] > HEADER_METHOD_MAX) {
        *why = "method too long";
        return HEADER_ERR_INVALID;
    }
    for (size_t i = 0; i < part_len[0]; i++) {
        if (!header_is_tchar((unsigned char)parts[0][i])) {
            *why = "method is not a token";
            return HEADER_ERR_INVALID;
        }
    }
    if (part_len[1] > HEADER_TARGET_MAX) {
        *why = "request target too long";
        return HEADER_ERR_URI_TOO_LONG;
    }
    for (size_t i = 0; i < part_len[1]; i++) {
        unsigned char c = (unsigned char)parts[1][i];
        if (c <= ' ' || c == 0x7f) {
            *why = "control byte in the request target";
            return HEADER_ERR_INVALID;
        }
    }
    hdr->version = HEADER_VERSION_10;
    if (part_len[2] > 0) {
        const char *v = parts[2];
        if (part_len[2] != 8 || strncasecmp(v, "HTTP/", 5) != 0 || !isdigit((unsigned char)v[5]) ||
            v[6] != '.' || !isdigit((unsigned char)v[7])) {
            *why = "bad HTTP version";
            return HEADER_ERR_INVALID;
        }
        if (v[5] == '1' && v[7] == '1')
            hdr->version = HEADER_VERSION_11;
    }

    hdr->method = xstrndup(parts[0], part_len[0]);
    std::string target(parts[1], part_len[1]);
    if (strcasecmp(hdr->method, "CONNECT") == 0)
        hdr->type = HEADER_TYPE_CONNECT;
    else if (target[0] == '/')
        hdr->type = HEADER_TYPE_TRANSPARENT;
    else
        hdr->type = HEADER_TYPE_PROXY;

    if (hdr->type == HEADER_TYPE_TRANSPARENT) {
        hdr->scheme = xstrdup("http");
        hdr->port = 80;
        hdr->file = url_path_fix(target.c_str());
        return HEADER_OK;
    }

    size_t authority_at = 0;
    size_t authority_len;
    if (hdr->type == HEADER_TYPE_PROXY) {
        size_t colon = target.find(':');
        if (colon == std::string::npos || colon == 0 || target.compare(colon, 3, "://") != 0) {
            *why = "absolute URL without \"scheme://\"";
            return HEADER_ERR_INVALID;
        }
        for (size_t i = 0; i < colon; i++) {
            unsigned char c = (unsigned char)target[i];
            if (!isalpha(c) && (i == 0 || (!isdigit(c) && c != '+' && c != '-' && c != '.'))) {
                *why = "bad URL scheme";
                return HEADER_ERR_INVALID;
            }
        }
        hdr->scheme = xstrndup(target.c_str(), colon);
        for (char *s = hdr->scheme; *s != '\0'; s++)
            *s = (char)tolower((unsigned char)*s);
        authority_at = colon + 3;
        authority_len = target.find_first_of("/?#", authority_at);
    } else {
        hdr->scheme = xstrdup("connect");
        authority_len = target.find('/');
    }
    if (authority_len == std::string::npos)
        authority_len = target.size();
    authority_len -= authority_at;

    std::string rest = target.substr(authority_at + authority_len);
    if (rest.empty() || rest[0] == '#')
        rest = "/";
    else if (rest[0] == '?')
        rest.insert(0, "/");
    hdr->file = url_path_fix(rest.c_str());

    int rc = header_authority(hdr, target.c_str() + authority_at, authority_len, why);
    if (rc != HEADER_OK)
        return rc;
    return header_complete(hdr) == 0 ? HEADER_OK : HEADER_ERR_INVALID;
}

/* Reads "[user[:password]@]host[:port]" of a proxy or CONNECT target. */
static int
header_authority(HEADER *hdr, const char *text, size_t len, const char **why)
{
    const char *at = static_cast<const char *>(memchr(text, '@', len));
    const char *hostport = text;
    size_t hostport_len = len;
    if (at != nullptr) {
        hostport = at + 1;
        hostport_len = len - (size_t)(hostport - text);
        if (memchr(hostport, '@', hostport_len) != nullptr) {
            *why = "several \"@\" in the URL";
            return HEADER_ERR_INVALID;
        }
        size_t userinfo_len = (size_t)(at - text);
        const char *colon = static_cast<const char *>(memchr(text, ':', userinfo_len));
        size_t user_len = colon != nullptr ? (size_t)(colon - text) : userinfo_len;
        size_t password_len = colon != nullptr ? userinfo_len - user_len - 1 : 0;
        /* The limit is on the decoded text; each byte may come as "%xx". */
        if (user_len > 3 * URL_USERINFO_MAX || password_len > 3 * URL_USERINFO_MAX) {
            *why = "user information too long";
            return HEADER_ERR_INVALID;
        }
        /* Only a complete pair is kept; a lone name is dropped with the rest. */
        if (user_len > 0 && password_len > 0) {
            std::string user(text, user_len);
            std::string password(colon + 1, password_len);
            char *user_decoded = url_decode(user.c_str(), user.size());
            char *password_decoded = url_decode(password.c_str(), password.size());
            bool is_safe = strlen(user_decoded) <= URL_USERINFO_MAX &&
                           strlen(password_decoded) <= URL_USERINFO_MAX;
            for (const char *s : {user_decoded, password_decoded}) {
                for (const char *c = s; *c != '\0'; c++) {
                    if ((unsigned char)*c < 0x20 || *c == 0x7f)
                        is_safe = false;
                }
            }
            if (!is_safe) {
                free(user_decoded);
                free(password_decoded);
                *why = "user information too long or with a control byte";
                return HEADER_ERR_INVALID;
            }
            hdr->username = user_decoded;
            hdr->password = password_decoded;
            hdr->flags |= HEADER_FL_CREDENTIALS;
        }
    }
    std::string host;
    int port;
    if (header_hostport(hostport, hostport_len, &host, &port) != 0 || host.empty()) {
        *why = "bad host or port in the URL";
        return HEADER_ERR_INVALID;
    }
    if (port < 0) {
        hdr->flags |= HEADER_FL_NO_PORT;
        port = hdr->type == HEADER_TYPE_CONNECT ? HEADER_CONNECT_PORT : protocol_port(hdr->scheme);
    }
    hdr->port = port;
    hdr->host = xstrdup(host.c_str());
    return HEADER_OK;
}

/* The URL commands in front of a host name ("xx--name[option]." each, the
 * prefix in any case): their length in <coded>, and in <*decoded> their text
 * with "%xx" decoded ("+" stays, it is a bypass letter's sign) and the case
 * kept. The command code takes them off the host. npos when a decoded byte
 * is a control byte, or a "." that would end a command early. */
static size_t
header_command_prefixes(const std::string &coded, std::string *decoded)
{
    size_t at = 0;
    while (strncasecmp(coded.c_str() + at, "xx--", 4) == 0) {
        size_t dot = coded.find('.', at + 4);
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    decoded->clear();
    for (size_t i = 0; i < at; i++) {
        unsigned char c = (unsigned char)coded[i];
        if (c == '%' && i + 2 < at && isxdigit((unsigned char)coded[i + 1]) &&
            isxdigit((unsigned char)coded[i + 2])) {
            c = (unsigned char)strtol(coded.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
            if (c == '.') /* it would end the command early */
                return std::string::npos;
        }
        if (c < ' ' || c == 0x7f)
            return std::string::npos;
        decoded->push_back((char)c);
    }
    return at;
}

/* Reads "host[:port]" or "[v6][:port]" into a decoded, lower-case host and a
 * port (-1 when none is given); an IPv6 address keeps its brackets. Returns
 * 0, or -1 for a bracketed host that is not an IPv6 address, a host with
 * anything but letters, digits and "-._~" (after percent decoding), a host over
 * HEADER_HOST_MAX, or a port that is not 1 to 65535. An empty host is 0.
 * URL commands in front of the host stay in front of it (see
 * header_command_prefixes()). */
static int
header_hostport(const char *text, size_t len, std::string *host, int *port)
{
    size_t host_len;
    std::string commands;
    if (len > 0 && text[0] == '[') {
        const char *close = static_cast<const char *>(memchr(text, ']', len));
        if (close == nullptr)
            return -1;
        host_len = (size_t)(close - text) + 1;
        /* Only an IPv6 address goes in brackets: "[1]" or "[fe80::1%25lo]"
         * could never be connected to. */
        std::string inner(text + 1, host_len - 2);
        unsigned char addr[16];
        if (inet_pton(AF_INET6, inner.c_str(), addr) != 1)
            return -1;
        *host = std::string(text, host_len);
        for (char &c : *host)
            c = (char)tolower((unsigned char)c);
    } else {
        const char *colon = static_cast<const char *>(memchr(text, ':', len));
        host_len = colon != nullptr ? (size_t)(colon - text) : len;
        std::string coded(text, host_len);
        size_t commands_len = header_command_prefixes(coded, &commands);
        if (commands_len == std::string::npos)
            return -1;
        coded.erase(0, commands_len);
        if (commands_len > 0 && coded.empty())
            return -1;
        char *decoded = url_decode(coded.c_str(), coded.size());
        *host = decoded;
        free(decoded);
        for (char &c : *host) {
            unsigned char u = (unsigned char)c;
            if (!isalnum(u) && c != '-' && c != '.' && c != '_' && c != '~')
                return -1;
            c = (char)tolower(u);
        }
    }
    if (host->size() > HEADER_HOST_MAX)
        return -1;
    host->insert(0, commands);
    return header_port(text, len, host_len, host, port);
}

/* The port after the host of "host[:port]" (<host_len> bytes of <text>). */
static int
header_port(const char *text, size_t len, size_t host_len, const std::string *host, int *port)
{
    *port = -1;
    if (host_len == len)
        return 0;
    if (host->empty())
        return -1; /* a port without a host */
    if (text[host_len] != ':')
        return -1;
    if (host_len + 1 == len)
        return 0; /* "host:" names the default port */
    int value = 0;
    for (size_t i = host_len + 1; i < len; i++) {
        if (!isdigit((unsigned char)text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
        if (value > HEADER_PORT_MAX)
            return -1;
    }
    if (value == 0)
        return -1;
    *port = value;
    return 0;
}

/* Takes one header line into <hdr> (see the table header_rules). <is_empty>:
 * nothing at all followed the colon; such a line is ignored unless it frames
 * the message. */
static int
header_line_apply(HEADER *hdr, HeaderFraming *framing, const char *name, size_t name_len,
                  std::string value, bool is_empty, const char **why)
{
    const HeaderRule *rule = nullptr;
    for (const HeaderRule &candidate : header_rules) {
        if (candidate.name_len == name_len && strncasecmp(candidate.name, name, name_len) == 0) {
            rule = &candidate;
            break;
        }
    }
    bool is_request = !header_is_response_type(hdr->type);
    int pass = rule == nullptr ? 1 : 0;

    if (rule != nullptr) {
        switch (rule->action) {
        case HA_CONTENT_LENGTH: {
            int64_t length = 0;
            if (header_length_parse(value, &length) != 0) {
                *why = "Content-Length is not one decimal number";
                return HEADER_ERR_INVALID;
            }
            if (framing->has_length && framing->length != length) {
                *why = "Content-Length values differ";
                return HEADER_ERR_INVALID;
            }
            framing->has_length = true;
            framing->length = length;
            break;
        }
        case HA_TRANSFER_ENCODING:
            if (framing->n_transfer_encoding++ > 0)
                framing->transfer_encoding += ", ";
            framing->transfer_encoding += value;
            break;
        case HA_HOST:
            if (is_request) {
                std::string host;
                int port;
                if (++framing->n_host > 1) {
                    *why = "several Host lines";
                    return HEADER_ERR_INVALID;
                }
                if (header_hostport(value.data(), value.size(), &host, &port) != 0) {
                    *why = "bad Host line";
                    return HEADER_ERR_INVALID;
                }
            }
            if (!is_empty)
                header_text_set(&hdr->host_header, value.c_str());
            break;
        default:
            break;
        }
    }
    if (is_empty && (rule == nullptr ||
                     (rule->action != HA_CONTENT_LENGTH && rule->action != HA_TRANSFER_ENCODING)))
        return HEADER_OK;

    if (rule != nullptr) {
        switch (rule->action) {
        case HA_AUTHORIZATION:
            hdr->flags |= HEADER_FL_CREDENTIALS;
            /* fall through */
        case HA_FIELD:
            header_text_set(&(hdr->*rule->field), value.c_str());
            break;
        case HA_LIST:
            if (hdr->*rule->field == nullptr) {
                header_text_set(&(hdr->*rule->field), value.c_str());
            } else {
                std::string all = std::string(hdr->*rule->field) + ", " + value;
                header_text_set(&(hdr->*rule->field), all.c_str());
            }
            break;
        case HA_CONTENT_TYPE: {
            header_text_set(&hdr->content_type, value.c_str());
            size_t semicolon = value.find(';');
            std::string mime = header_trim(value.data(), std::min(semicolon, value.size()));
            header_text_set(&hdr->mime_type, mime.c_str());
            break;
        }
        case HA_WWW_AUTHENTICATE:
            hdr->flags |= HEADER_FL_CREDENTIALS;
            if (hdr->www_authenticate == nullptr) {
                header_text_set(&hdr->www_authenticate, value.c_str());
            } else {
                std::string all = string_format("%s\r\nWWW-Authenticate: %s", hdr->www_authenticate,
                                                value.c_str());
                header_text_set(&hdr->www_authenticate, all.c_str());
            }
            break;
        case HA_X_CACHE:
            if (hdr->x_cache == nullptr)
                header_text_set(&hdr->x_cache, value.c_str());
            else
                pass = 1;
            break;
        case HA_KEEP_ALIVE:
            hdr->keep_alive = 1;
            break;
        case HA_CONNECTION:
            hdr->keep_alive = header_connection_value(value, hdr->keep_alive);
            header_tokens_add(value, &framing->connection_tokens);
            break;
        case HA_PROXY_CONNECTION:
            hdr->proxy_keep_alive = header_connection_value(value, hdr->proxy_keep_alive);
            header_tokens_add(value, &framing->connection_tokens);
            break;
        case HA_CONTENT_LENGTH:
        case HA_TRANSFER_ENCODING:
        case HA_HOST:
        case HA_DROP:
            break;
        }
    }
    hdr->headers.push_back({pass, std::string(name, name_len), std::move(value)});
    return HEADER_OK;
}

int
header_error_status(int result)
{
    switch (result) {
    case HEADER_ERR_URI_TOO_LONG:
        return 414;
    case HEADER_ERR_TOO_LARGE:
        return 431;
    case HEADER_ERR_NOT_IMPLEMENTED:
        return 501;
    default:
        return 400;
    }
}

/* Whether a request's one Transfer-Encoding line is well framed but names
 * codings besides chunked that the proxy cannot undo ("gzip, chunked"): a
 * request it cannot take (501), where chunked not last, twice, or several
 * lines leave the body's end unknown (400). */
static bool
header_codings_only_unknown(const HeaderFraming *framing)
{
    if (framing->n_transfer_encoding != 1)
        return false;
    const std::string &codings = framing->transfer_encoding;
    int n_chunked = 0;
    std::string last;
    for (size_t start = 0; start <= codings.size();) {
        size_t comma = codings.find(',', start);
        if (comma == std::string::npos)
            comma = codings.size();
        last = header_trim(codings.data() + start, comma - start);
        n_chunked += strcasecmp(last.c_str(), "chunked") == 0;
        start = comma + 1;
    }
    return n_chunked == 1 && strcasecmp(last.c_str(), "chunked") == 0;
}

/* Decides the body framing once every line is known; see the DESIGN note. */
static int
header_framing_settle(HEADER *hdr, HeaderFraming *framing, const char **why)
{
    bool is_response = header_is_response_type(hdr->type);
    if (framing->n_transfer_encoding > 0) {
        bool is_chunked = framing->n_transfer_encoding == 1 &&
                          strcasecmp(framing->transfer_encoding.c_str(), "chunked") == 0;
        if (!is_response) {
            if (hdr->version != HEADER_VERSION_11) {
                *why = "Transfer-Encoding in an HTTP/1.0 request";
                return HEADER_ERR_INVALID;
            }
            if (!is_chunked) {
                *why = "Transfer-Encoding other than \"chunked\"";
                return header_codings_only_unknown(framing) ? HEADER_ERR_NOT_IMPLEMENTED
                                                            : HEADER_ERR_INVALID;
            }
        }
        /* A Content-Length beside a transfer coding is never believed. */
        hdr->flags &= ~HEADER_FL_LENGTH;
        if (framing->has_length)
            hdr->flags |= HEADER_FL_TWO_FRAMINGS;
        if (is_chunked && hdr->version == HEADER_VERSION_11) {
            hdr->chunked = 1;
            hdr->content_length = 0;
        } else {
            /* A coding we cannot undo, or chunked from an HTTP/1.0 server:
             * only the server's close marks the end. */
            hdr->chunked = 0;
            hdr->content_length = -1;
            hdr->flags |= HEADER_FL_UNTIL_CLOSE;
        }
    } else if (framing->has_length) {
        hdr->content_length = framing->length;
        hdr->flags |= HEADER_FL_LENGTH;
    }

    /* Lines named in Connection are for this hop only. */
    for (HTTP_HEADER &line : hdr->headers) {
        for (const std::string &token : framing->connection_tokens) {
            if (strcasecmp(line.name.c_str(), token.c_str()) == 0)
                line.pass = 0;
        }
    }
    return HEADER_OK;
}

/* A Content-Length value: one decimal number, or a list of equal ones.
 * Returns 0 with the number, or -1. */
static int
header_length_parse(const std::string &value, int64_t *length)
{
    bool has_one = false;
    size_t pos = 0;
    for (;;) {
        size_t comma = value.find(',', pos);
        size_t piece_end = comma == std::string::npos ? value.size() : comma;
        std::string piece = header_trim(value.data() + pos, piece_end - pos);
        if (piece.empty())
            return -1;
        int64_t n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9')
                return -1;
            if (n > (INT64_MAX - (c - '0')) / 10)
                return -1;
            n = n * 10 + (c - '0');
        }
        if (has_one && n != *length)
            return -1;
        *length = n;
        has_one = true;
        if (comma == std::string::npos)
            return 0;
        pos = comma + 1;
    }
}

/* Adds the comma-separated tokens of a Connection value, lower-cased. */
static void
header_tokens_add(const std::string &value, std::vector<std::string> *tokens)
{
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        size_t piece_end = comma == std::string::npos ? value.size() : comma;
        std::string token = header_trim(value.data() + pos, piece_end - pos);
        for (char &c : token)
            c = (char)tolower((unsigned char)c);
        if (!token.empty())
            tokens->push_back(token);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
}

/* The keep-alive meaning of a Connection value: "close" among its tokens
 * wins, then "keep-alive"; otherwise <current> stays. */
static int
header_connection_value(const std::string &value, int current)
{
    std::vector<std::string> tokens;
    header_tokens_add(value, &tokens);
    if (std::find(tokens.begin(), tokens.end(), "close") != tokens.end())
        return 0;
    if (std::find(tokens.begin(), tokens.end(), "keep-alive") != tokens.end())
        return 1;
    return current;
}

/* "Transfer_Encoding" and the like: servers that read "_" as "-" would take
 * such a line for framing that we never saw. */
static bool
header_is_framing_lookalike(const char *name, size_t len)
{
    static const char *const framing[] = {"content-length", "transfer-encoding"};
    if (memchr(name, '_', len) == nullptr)
        return false;
    for (const char *want : framing) {
        if (strlen(want) != len)
            continue;
        size_t i = 0;
        while (i < len && (name[i] == '_' ? '-' : tolower((unsigned char)name[i])) == want[i])
            i++;
        if (i == len)
            return true;
    }
    return false;
}

static bool
header_is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* No control byte but tab: the bytes of a field value. */
static bool
header_value_ok(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

/* The <len> bytes at <text> without leading and trailing blanks. */
static std::string
header_trim(const char *text, size_t len)
{
    while (len > 0 && header_is_blank(text[0])) {
        text++;
        len--;
    }
    while (len > 0 && header_is_blank(text[len - 1]))
        len--;
    return std::string(text, len);
}

/*------------------------------------------------------------ log copies ---*/
std::string
header_text_for_log(const char *text, size_t len)
{
    std::string copy(text != nullptr ? text : "", text != nullptr ? len : 0);
    size_t line_end = copy.find('\n');
    if (line_end == std::string::npos)
        line_end = copy.size();

    /* user:password@ in an absolute request target on the first line */
    size_t scheme_end = copy.find("://");
    if (scheme_end != std::string::npos && scheme_end < line_end) {
        size_t authority = scheme_end + 3;
        size_t authority_end = copy.find_first_of("/ ?#\r\n", authority);
        if (authority_end == std::string::npos)
            authority_end = copy.size();
        size_t sign = copy.rfind('@', authority_end);
        if (sign != std::string::npos && sign >= authority)
            copy.replace(authority, sign - authority, "*");
    }

    static const char *const secret_names[] = {"authorization", "proxy-authorization"};
    size_t start = 0;
    while (start < copy.size()) {
        size_t end = copy.find('\n', start);
        if (end == std::string::npos)
            end = copy.size();
        size_t colon = copy.find(':', start);
        if (colon != std::string::npos && colon < end) {
            std::string name = copy.substr(start, colon - start);
            for (const char *secret : secret_names) {
                if (strcasecmp(name.c_str(), secret) != 0)
                    continue;
                size_t value_end = end;
                if (value_end > colon + 1 && copy[value_end - 1] == '\r')
                    value_end--;
                /* The scheme stays readable, the credential itself does
                 * not: "Negotiate ***"; a value of one word is all secret. */
                size_t first = copy.find_first_not_of(" \t", colon + 1);
                size_t gap = first < value_end ? copy.find_first_of(" \t", first) : value_end;
                std::string masked = " ***";
                if (gap < value_end && copy.find_first_not_of(" \t", gap) < value_end)
                    masked = " " + copy.substr(first, gap - first) + " ***";
                copy.replace(colon + 1, value_end - colon - 1, masked);
                end = copy.find('\n', colon);
                if (end == std::string::npos)
                    end = copy.size();
                break;
            }
        }
        start = end + 1;
    }
    return copy;
}
