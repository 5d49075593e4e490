/*
 * url.cpp - URL parsing and building, and the URL text codecs.
 *
 * The parser trusts nothing in its input: every scan is bounded by the text's
 * own end, and a host, user name or password that would smuggle a line break,
 * blank or NUL into a request line, an FTP command or a log line is refused.
 */
#include "url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem.h"

static const int URL_PORT_MAX = 65535;

static char *url_percent_decode(const char *text, size_t len, size_t *out_len);
static bool url_is_unsafe(const char *text, size_t len, const char *also);
static int url_hex_value(char c);
static bool url_is_scheme_char(char c);
static void url_lower(char *text);

/*---------------------------------------------------------- records ---*/
URL *
url_parse(const char *text)
{
    if (text == nullptr)
        return nullptr;
    const char *colon = strchr(text, ':');
    if (colon == nullptr || colon == text)
        return nullptr;
    for (const char *p = text; p < colon; p++) {
        if (!url_is_scheme_char(*p))
            return nullptr;
    }
    if (colon[1] != '/' || colon[2] != '/')
        return nullptr;

    const char *authority = colon + 3;
    size_t authority_len = strcspn(authority, "/?#");
    const char *rest = authority + authority_len;
    const char *hostpart = authority;
    size_t hostpart_len = authority_len;

    URL *url = static_cast<URL *>(xmalloc(sizeof(URL)));
    url->scheme = xstrndup(text, (size_t)(colon - text));
    url_lower(url->scheme);

    const char *at = static_cast<const char *>(memchr(authority, '@', authority_len));
    if (at != nullptr) {
        size_t userinfo_len = (size_t)(at - authority);
        const char *sep = static_cast<const char *>(memchr(authority, ':', userinfo_len));
        if (sep == nullptr)
            goto fail;
        size_t user_len = (size_t)(sep - authority);
        size_t password_len = (size_t)(at - sep - 1);
        if (user_len == 0 || user_len > URL_USERINFO_MAX || password_len == 0 ||
            password_len > URL_USERINFO_MAX)
            goto fail;
        size_t decoded_len;
        url->user = url_percent_decode(authority, user_len, &decoded_len);
        if (url_is_unsafe(url->user, decoded_len, ""))
            goto fail;
        url->password = url_percent_decode(sep + 1, password_len, &decoded_len);
        if (url_is_unsafe(url->password, decoded_len, ""))
            goto fail;
        hostpart = at + 1;
        hostpart_len = authority_len - userinfo_len - 1;
    }

    {
        /* "[v6]": the address's own colons are inside the brackets. */
        const char *close = hostpart_len > 0 && hostpart[0] == '['
                                ? static_cast<const char *>(memchr(hostpart, ']', hostpart_len))
                                : nullptr;
        if (hostpart_len > 0 && hostpart[0] == '[' && close == nullptr)
            goto fail;
        const char *host_end = close != nullptr ? close + 1 : hostpart;
        const char *port_colon = static_cast<const char *>(
            memchr(host_end, ':', hostpart_len - (size_t)(host_end - hostpart)));
        if (close != nullptr && host_end != hostpart + hostpart_len && port_colon != host_end)
            goto fail; /* "[::1]x" */
        size_t host_len = port_colon != nullptr ? (size_t)(port_colon - hostpart) : hostpart_len;
        if (close != nullptr) {
            /* Kept in brackets, as it is written in a URL and a Host line. */
            std::string inner(hostpart + 1, (size_t)(close - hostpart) - 1);
            unsigned char addr[16];
            if (inet_pton(AF_INET6, inner.c_str(), addr) != 1)
                goto fail;
        }
        if (port_colon != nullptr) {
            const char *digit = port_colon + 1;
            const char *end = hostpart + hostpart_len;
            if (digit == end)
                goto fail;
            int port = 0;
            for (; digit < end; digit++) {
                if (*digit < '0' || *digit > '9')
                    goto fail;
                port = port * 10 + (*digit - '0');
                if (port > URL_PORT_MAX)
                    goto fail;
            }
            if (port == 0)
                goto fail;
            url->port = port;
        } else {
            url->port = protocol_port(url->scheme);
        }

        size_t decoded_len;
        url->host = url_percent_decode(hostpart, host_len, &decoded_len);
        /* a decoded separator, or a "%" that a second parse would decode,
         * would change how url_create()'s text reads back; an IPv6 address
         * has been checked whole above */
        if (url_is_unsafe(url->host, decoded_len, close != nullptr ? "/\\@?#%" : "/\\@:?#%"))
            goto fail;
        url_strip(url->host);
        url_lower(url->host);
        /* only an IPv6 address checked above may begin with a bracket (a
         * stripped control byte or a "%5b" could put one there) */
        if (url->host[0] == '\0' || (close == nullptr && url->host[0] == '['))
            goto fail;
    }

    if (*rest == '/') {
        url->path = url_path_fix(rest);
    } else {
        /* "?query" or "#fragment" straight after the authority: the path is "/" */
        size_t rest_len = strlen(rest);
        char *slashed = static_cast<char *>(xmalloc(rest_len + 2));
        slashed[0] = '/';
        memcpy(slashed + 1, rest, rest_len + 1);
        url->path = url_path_fix(slashed);
        free(slashed);
    }
    return url;

fail:
    url_free(url);
    return nullptr;
}

char *
url_create(const URL *url)
{
    if (url == nullptr || url->scheme == nullptr || url->host == nullptr || url->path == nullptr)
        return nullptr;
    int len = snprintf(nullptr, 0, "%s://%s:%d%s", url->scheme, url->host, url->port, url->path);
    if (len < 0)
        return nullptr;
    char *text = static_cast<char *>(xmalloc((size_t)len + 1));
    snprintf(text, (size_t)len + 1, "%s://%s:%d%s", url->scheme, url->host, url->port, url->path);
    return text;
}

int
urlcmp(const URL *a, const URL *b)
{
    if (a->user != nullptr && b->user != nullptr && strcmp(a->user, b->user) != 0)
        return 0;
    if (a->password != nullptr && b->password != nullptr && strcmp(a->password, b->password) != 0)
        return 0;
    return a->port == b->port && strcasecmp(a->scheme, b->scheme) == 0 &&
           strcasecmp(a->host, b->host) == 0 && strcmp(a->path, b->path) == 0;
}

char *
url_mask_password(const char *text)
{
    if (text == nullptr)
        return nullptr;
    const char *authority = strstr(text, "://");
    if (authority == nullptr)
        return xstrdup(text);
    authority += 3;
    size_t authority_len = strcspn(authority, "/?#");
    /* The last "@": whatever a malformed URL holds before it may be secret. */
    const char *at = nullptr;
    for (const char *p = authority; p < authority + authority_len; p++)
        if (*p == '@')
            at = p;
    const char *colon =
        at != nullptr ? static_cast<const char *>(memchr(authority, ':', (size_t)(at - authority)))
                      : nullptr;
    if (colon == nullptr)
        return xstrdup(text);
    size_t head = (size_t)(colon + 1 - text);
    size_t tail = strlen(at);
    char *masked = static_cast<char *>(xmalloc(head + 1 + tail + 1));
    memcpy(masked, text, head);
    masked[head] = '*';
    memcpy(masked + head + 1, at, tail + 1);
    return masked;
}

void
url_free(URL *url)
{
    if (url == nullptr)
        return;
    free(url->user);
    free(url->password);
    free(url->scheme);
    free(url->host);
    free(url->path);
    free(url);
}

int
protocol_port(const char *scheme)
{
    if (scheme == nullptr)
        return 0;
    if (strcasecmp(scheme, "http") == 0)
        return 80;
    if (strcasecmp(scheme, "ftp") == 0)
        return 21;
    return 0;
}

/*----------------------------------------------------------- codecs ---*/
char *
url_encode(const char *text, size_t max)
{
    if (text == nullptr)
        return nullptr;
    static const char hex[] = "0123456789abcdef";
    size_t len = strnlen(text, max);
    if (len > (SIZE_MAX - 1) / 3)
        return nullptr;
    char *out = static_cast<char *>(xmalloc(len * 3 + 1));
    char *w = out;
    /* "+" itself is escaped: kept as it stands it would decode as a blank */
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == ' ') {
            *w++ = '+';
        } else if ((c > '+' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                   c >= 128) {
            *w++ = (char)c;
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0xf];
        }
    }
    *w = '\0';
    return out;
}

char *
url_decode(const char *text, size_t max, bool is_form)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strnlen(text, max);
    char *out = static_cast<char *>(xmalloc(len + 1));
    char *w = out;
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '+' && is_form) {
            *w++ = ' ';
            continue;
        }
        if (text[i] == '%' && len - i >= 3) {
            int high = url_hex_value(text[i + 1]);
            int low = url_hex_value(text[i + 2]);
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                *w++ = (char)(high << 4 | low);
                i += 2;
                continue;
            }
        }
        *w++ = text[i];
    }
    *w = '\0';
    return out;
}

void
url_strip(char *text)
{
    if (text == nullptr)
        return;
    char *w = text;
    for (const char *r = text; *r != '\0'; r++) {
        if ((unsigned char)*r >= '!')
            *w++ = *r;
    }
    *w = '\0';
}

char *
url_path_fix(const char *path)
{
    if (path == nullptr)
        return nullptr;
    size_t len = strnlen(path, URL_PATH_MAX);
    const char *hash = static_cast<const char *>(memchr(path, '#', len));
    if (hash != nullptr)
        len = (size_t)(hash - path);
    char *out = xstrndup(path, len);
    url_strip(out);
    return out;
}

/*---------------------------------------------------------- helpers ---*/
/* Decodes "%xx" in the <len> bytes at <text> ("+" stays); a "%" without two
 * hex digits before <len> stays as it is. The result may hold NUL bytes: its
 * length is stored through <out_len>. */
static char *
url_percent_decode(const char *text, size_t len, size_t *out_len)
{
    char *out = static_cast<char *>(xmalloc(len + 1));
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '%' && len - i >= 3) {
            int high = url_hex_value(text[i + 1]);
            int low = url_hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out[n++] = (char)(high << 4 | low);
                i += 2;
                continue;
            }
        }
        out[n++] = text[i];
    }
    out[n] = '\0';
    *out_len = n;
    return out;
}

/* True when the <len> bytes at <text> hold NUL, white space or a byte of <also>. */
static bool
url_is_unsafe(const char *text, size_t len, const char *also)
{
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
            c == '\r' || strchr(also, c) != nullptr)
            return true;
    }
    return false;
}

static int
url_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool
url_is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

static void
url_lower(char *text)
{
    for (; *text != '\0'; text++) {
        if (*text >= 'A' && *text <= 'Z')
            *text = (char)(*text - 'A' + 'a');
    }
}
