/*
 * url_fuzz.cpp - libFuzzer target for the URL parser and codecs. Besides
 * memory errors (under the sanitizers) it stops on a broken promise: a parsed
 * host or user info holding a line break, blank or NUL (or, outside an IPv6
 * address's brackets, a separator), a port out of range, a
 * path not starting with "/", or a canonical text that reads back differently.
 */
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "url.h"

static void
url_fuzz_require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static bool
url_fuzz_has_unsafe(const char *text)
{
    return text != nullptr && strpbrk(text, " \t\r\n\v\f") != nullptr;
}

static void
url_fuzz_check_record(const URL *url)
{
    url_fuzz_require(url->scheme != nullptr && url->host != nullptr && url->path != nullptr);
    url_fuzz_require(url->scheme[0] != '\0' && url->host[0] != '\0');
    url_fuzz_require(url->path[0] == '/' && strlen(url->path) <= URL_PATH_MAX);
    url_fuzz_require(url->port >= 0 && url->port <= 65535);
    url_fuzz_require((url->user == nullptr) == (url->password == nullptr));
    url_fuzz_require(!url_fuzz_has_unsafe(url->host) && !url_fuzz_has_unsafe(url->user) &&
                     !url_fuzz_has_unsafe(url->password));
    if (url->host[0] == '[') {
        /* an IPv6 address: only its own characters inside the brackets */
        size_t len = strlen(url->host);
        url_fuzz_require(len > 2 && url->host[len - 1] == ']');
        url_fuzz_require(strspn(url->host + 1, "0123456789abcdef:.") == len - 2);
    } else {
        url_fuzz_require(strpbrk(url->host, "/\\@:?#%") == nullptr);
    }
    for (const char *p = url->host; *p != '\0'; p++)
        url_fuzz_require((unsigned char)*p >= '!' && !(*p >= 'A' && *p <= 'Z'));
    for (const char *p = url->scheme; *p != '\0'; p++)
        url_fuzz_require(!(*p >= 'A' && *p <= 'Z'));
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* the codecs get the raw bytes, unterminated, bounded by <size> */
    char *raw = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (size > 0)
        memcpy(raw, data, size);
    char *decoded = url_decode(raw, size);
    char *encoded = url_encode(raw, size);
    url_fuzz_require(decoded != nullptr && encoded != nullptr);
    url_fuzz_require(strlen(decoded) <= size);
    char *redecoded = url_decode(encoded, strlen(encoded));
    /* encoding then decoding gives back the text up to its first NUL */
    url_fuzz_require(strcmp(redecoded, std::string(raw, strnlen(raw, size)).c_str()) == 0);
    free(redecoded);
    free(encoded);
    free(decoded);
    free(raw);

    std::string text(reinterpret_cast<const char *>(data), size);
    char *fixed = url_path_fix(text.c_str());
    url_fuzz_require(fixed != nullptr && strlen(fixed) <= URL_PATH_MAX);
    free(fixed);

    URL *url = url_parse(text.c_str());
    if (url == nullptr)
        return 0;
    url_fuzz_check_record(url);
    char *canonical = url_create(url);
    url_fuzz_require(canonical != nullptr);
    URL *again = url_parse(canonical);
    if (url->port != 0) {
        /* the canonical text names every part again; only user info is left out */
        url_fuzz_require(again != nullptr);
        url_fuzz_check_record(again);
        url_fuzz_require(urlcmp(url, again) == 1);
        url_fuzz_require(again->user == nullptr);
        char *canonical_again = url_create(again);
        url_fuzz_require(strcmp(canonical, canonical_again) == 0);
        free(canonical_again);
    } else {
        url_fuzz_require(again == nullptr);
    }
    url_free(again);
    free(canonical);
    url_free(url);
    return 0;
}
