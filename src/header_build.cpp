/*
 * header_build.cpp - writing HTTP and ICAP message headers: the first line,
 * the passed lines (cookie lines through the writer's hook), the entity
 * lines and the lines of each kind from the record's own fields; and the
 * reason phrases of status lines.
 *
 * The framing is always the proxy's own: a passed line that would frame the
 * message differently, whose name is not a token or whose value could break
 * the line is left out and logged, never written.
 */
#include "header_build.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <list>
#include <string>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "url.h"

/* Passed lines with these names are never written: the writer puts in its own
 * framing and connection lines, and a second copy would make the next hop
 * frame the message differently from us. */
static const char *const header_framing_names[] = {
    "Content-Length", "Transfer-Encoding", "Connection", "Proxy-Connection", "Host",
};

/* Reason phrases of status lines the proxy writes and of its pages. */
struct HeaderReason {
    int code;
    const char *phrase;
};

static const HeaderReason header_reasons[] = {
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Document Moved"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {414, "URI Too Long"},
    {416, "Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Error"},
    {501, "Not Implemented"},
    {502, "Service Temporarily Unavailable"},
    {503, "Connection Failed"},
    {530, "Login incorrect"},
};

static bool header_name_is(const std::string &name, const char *want);
static std::string header_userinfo_encode(const char *text);
static void header_emit(std::string *out, const char *name, const char *value);
static void header_emit_lines(std::string *out, const HEADER *hdr, const HEADER_WRITE *ctx);
static void header_request_line_append(std::string *out, const char *method, const char *target);

/*--------------------------------------------------------- writing ---*/
int
header_build(Filebuf *fb, const HEADER *hdr, const HEADER_WRITE *ctx, int kind)
{
    static const HEADER_WRITE no_ctx = {};
    if (ctx == nullptr)
        ctx = &no_ctx;
    bool is_request = !header_is_response_type(hdr->type);
    std::string out;
    out.reserve(512);

    /* The first line. */
    if (hdr->type == HEADER_TYPE_RESPONSE) {
        out = "HTTP/1.1 ";
        out += std::to_string(hdr->code);
        out += ' ';
        out += code_to_error(hdr->code);
        out += "\r\n";
    } else if (hdr->type == HEADER_TYPE_ICAP_REQUEST) {
        if (hdr->method == nullptr || hdr->url == nullptr)
            return -1;
        out = string_format("%s %s ICAP/1.0\r\n", hdr->method, hdr->url);
    } else if (header_is_response_type(hdr->type)) {
        out = string_format("ICAP/1.0 %d %s\r\n", hdr->code, code_to_error(hdr->code));
    } else if (hdr->type == HEADER_TYPE_CONNECT) {
        /* Whatever the kind: a tunnel is asked for by authority, never by path. */
        if (hdr->host == nullptr)
            return -1;
        out = string_format("CONNECT %s:%d HTTP/1.1\r\n", hdr->host, hdr->port);
    } else if (hdr->method == nullptr) {
        return -1;
    } else if (kind == HEADER_KIND_ORIGIN) {
        if (hdr->file == nullptr)
            return -1;
        header_request_line_append(&out, hdr->method, hdr->file);
    } else if (hdr->username != nullptr && hdr->password != nullptr && hdr->scheme != nullptr &&
               hdr->host != nullptr && hdr->file != nullptr) {
        std::string user = header_userinfo_encode(hdr->username);
        std::string password = header_userinfo_encode(hdr->password);
        out = string_format("%s %s://%s:%s@%s:%d%s HTTP/1.1\r\n", hdr->method, hdr->scheme,
                            user.c_str(), password.c_str(), hdr->host, hdr->port, hdr->file);
    } else {
        if (hdr->url == nullptr)
            return -1;
        header_request_line_append(&out, hdr->method, hdr->url);
    }

    header_emit_lines(&out, hdr, ctx);

    /* Entity lines: the framing is ours, and only one kind of it. */
    if (hdr->content_type != nullptr && hdr->content_type[0] != '\0')
        header_emit(&out, "Content-Type", hdr->content_type);
    if (hdr->chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if ((hdr->flags & HEADER_FL_LENGTH) != 0 && hdr->content_length >= 0)
        out += "Content-Length: " + std::to_string(static_cast<long long>(hdr->content_length)) +
               "\r\n";

    if (kind == HEADER_KIND_CLIENT || kind == HEADER_KIND_CLIENT_5) {
        header_emit(&out, "Cache-Control", hdr->cache_control);
        header_emit(&out, "Expires", hdr->expires);
        header_emit(&out, "Last-Modified", hdr->last_modified);
        header_emit(&out, "Location", hdr->location);
        if (hdr->www_authenticate != nullptr) {
            /* Several challenges were joined into one value; each goes out as
             * a line of its own. */
            static const char joint[] = "\r\nWWW-Authenticate: ";
            std::string all = hdr->www_authenticate;
            size_t from = 0;
            for (;;) {
                size_t at = all.find(joint, from);
                header_emit(&out, "WWW-Authenticate", all.substr(from, at - from).c_str());
                if (at == std::string::npos)
                    break;
                from = at + sizeof(joint) - 1;
            }
        }
        header_emit(&out, "Proxy-Authenticate", hdr->proxy_authenticate);
        header_emit(&out, "Content-Encoding", hdr->content_encoding);
        /* A body that only the close can end leaves nothing to keep alive. */
        bool is_unframed = (hdr->flags & HEADER_FL_UNTIL_CLOSE) != 0 && !hdr->chunked &&
                           (hdr->flags & HEADER_FL_LENGTH) == 0;
        out += ctx->is_client_transparent ? "Connection: " : "Proxy-Connection: ";
        out += ctx->client_keep_alive == 1 && !is_unframed ? "keep-alive\r\n" : "close\r\n";
        header_emit(&out, "X-Cache", hdr->x_cache);
        header_emit(&out, "Age", hdr->age);
        header_emit(&out, "Warning", hdr->warning);
        if (hdr->www_authenticate != nullptr)
            out += "Proxy-support: Session-Based-Authentication\r\n";
    } else if (kind == HEADER_KIND_ORIGIN || kind == HEADER_KIND_UPSTREAM) {
        if (kind == HEADER_KIND_UPSTREAM) {
            out += "Proxy-Connection: keep-alive\r\n";
            if (ctx->upstream_auth != nullptr && ctx->upstream_auth[0] != '\0')
                header_emit(&out, "Proxy-Authorization", ctx->upstream_auth);
            else
                header_emit(&out, "Proxy-Authorization", hdr->proxy_authorization);
            header_emit(&out, "Cache-Control", hdr->cache_control);
        }
        header_emit(&out, "Authorization", hdr->authorization);
        header_emit(&out, "If-None-Match", hdr->if_none_match);
        header_emit(&out, "If-Modified-Since", hdr->if_modified_since);
        header_emit(&out, "Referer", hdr->referer);
        header_emit(&out, "User-Agent", hdr->user_agent);
        header_emit(&out, "Range", hdr->range);
        if ((hdr->flags & HEADER_FL_ACCEPT_ENCODING_LOCAL) == 0)
            header_emit(&out, "Accept-Encoding", hdr->accept_encoding);
        if (is_request && hdr->host != nullptr) {
            if (hdr->type != HEADER_TYPE_CONNECT && hdr->port == protocol_port(hdr->scheme))
                header_emit(&out, "Host", hdr->host);
            else
                header_emit(&out, "Host",
                            (std::string(hdr->host) + ':' + std::to_string(hdr->port)).c_str());
        }
        out += ctx->server_keep_alive == 1 ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        header_emit(&out, "X-Forwarded-For", hdr->x_forwarded_for);
        header_emit(&out, "Via", hdr->via);
        header_emit(&out, "Encapsulated", hdr->encapsulated);
    }
    out += "\r\n";
    return fb->Add(out.data(), out.size());
}

const char *
code_to_error(int status)
{
    for (const HeaderReason &reason : header_reasons) {
        if (reason.code == status)
            return reason.phrase;
    }
    return "Unknown";
}

/*--------------------------------------------------------- helpers ---*/
/* "<method> <target> HTTP/1.1" and its line end, appended to <out>: the
 * request line of every request sent on, built without a formatted print. */
static void
header_request_line_append(std::string *out, const char *method, const char *target)
{
    out->append(method).append(1, ' ').append(target).append(" HTTP/1.1\r\n");
}

static bool
header_name_is(const std::string &name, const char *want)
{
    return strcasecmp(name.c_str(), want) == 0;
}

/* Percent-encodes all but the unreserved characters, so that no byte of a
 * user name or password can end the user information early ("/", "@", ":",
 * "?", "#") or the request line (blanks, line breaks). */
static std::string
header_userinfo_encode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

/* Writes "name: value" when <value> is present and cannot break the line. */
static void
header_emit(std::string *out, const char *name, const char *value)
{
    if (value == nullptr)
        return;
    if (strpbrk(value, "\r\n") != nullptr) {
        putlog(LOG_ERROR | LOG_HEADER, "left out %s line: its value holds a line break", name);
        return;
    }
    *out += name;
    *out += ": ";
    *out += value;
    *out += "\r\n";
}

/* Writes the lines that pass, each once the cookie hook had its say. */
static void
header_emit_lines(std::string *out, const HEADER *hdr, const HEADER_WRITE *ctx)
{
    bool is_icap = hdr->type >= HEADER_TYPE_ICAP_REQUEST;
    bool is_response = header_is_response_type(hdr->type);
    const std::list<HTTP_HEADER> &lines =
        (hdr->flags & HEADER_FL_FILTERED) != 0 ? hdr->filtered : hdr->headers;
    for (const HTTP_HEADER &line : lines) {
        if (line.pass != 1)
            continue;
        bool is_framing = false;
        for (const char *name : header_framing_names)
            is_framing = is_framing || header_name_is(line.name, name);
        bool name_ok = !line.name.empty();
        for (char c : line.name)
            name_ok = name_ok && header_is_tchar((unsigned char)c);
        if (is_framing || !name_ok) {
            putlog(LOG_ERROR | LOG_HEADER, "left out passed line %.*s: %s", 256, line.name.c_str(),
                   is_framing ? "the proxy writes its own" : "bad name");
            continue;
        }
        /* The line's own value goes out unless the cookie hook replaces
         * it: no copy of every value of every header. */
        const std::string *value = &line.value;
        std::string replaced;
        bool is_cookie = strncasecmp(line.name.c_str(), "Set-Cookie", 10) == 0 ||
                         strncasecmp(line.name.c_str(), "Cookie", 6) == 0;
        if (is_cookie && !is_icap && ctx->cookie_filter != nullptr) {
            replaced = line.value;
            int verdict = ctx->cookie_filter(ctx->cookie_arg, hdr, line, &replaced);
            if (verdict == HEADER_COOKIE_DROP) {
                putlog(LOG_COOKIEFILTER,
                       is_response ? "blocked: incoming from %s" : "blocked: outgoing to %s",
                       ctx->peer != nullptr ? ctx->peer : (hdr->host != nullptr ? hdr->host : ""));
                continue;
            }
            if (verdict == HEADER_COOKIE_REPLACE)
                value = &replaced;
        }
        bool has_break = false;
        for (char c : *value)
            has_break = has_break || c == '\r' || c == '\n' || c == '\0';
        if (has_break) {
            putlog(LOG_ERROR | LOG_HEADER, "left out %.*s line: its value holds a line break", 256,
                   line.name.c_str());
            continue;
        }
        *out += line.name;
        *out += ": ";
        *out += *value;
        *out += "\r\n";
    }
}
