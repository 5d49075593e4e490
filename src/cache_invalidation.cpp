/*
 * cache_invalidation.cpp - stored answers dropped after a request that may
 * have changed them.
 */
#include "cache_invalidation.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "cache.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "url.h"

/* The methods that change nothing at the server; every other one, known
 * or not, may. Methods compare with case. */
static bool
cache_method_is_safe(const char *method)
{
    static const char *const safe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    for (const char *name : safe)
        if (method != nullptr && strcmp(method, name) == 0)
            return true;
    return false;
}

/* The stored-answer key of <target> (a Location or Content-Location value)
 * taken relative to the request's URL <base>, when it names the same host;
 * "" otherwise. Keys are "scheme://host:port/path". */
static std::string
cache_key_on_host(const URL *base, const char *target)
{
    if (target == nullptr || *target == '\0')
        return "";
    std::string absolute;
    if (strstr(target, "://") != nullptr) {
        absolute = target;
    } else {
        std::string origin = std::string(base->scheme) + "://" + base->host + ":" +
                             std::to_string(base->port);
        if (target[0] == '/') {
            absolute = origin + target;
        } else {
            std::string dir(base->path);
            dir.erase(dir.find_last_of('/') + 1);
            absolute = origin + dir + target;
        }
    }
    URL *url = url_parse(absolute.c_str());
    std::string key;
    if (url != nullptr && strcasecmp(url->host, base->host) == 0) {
        char *text = url_create(url);
        if (text != nullptr)
            key = text;
        xfree(&text);
    }
    url_free(url);
    return key;
}

void
cache_invalidate_after(CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    const HEADER *resp = conn->response;
    if (cache_section == nullptr || req == nullptr || resp == nullptr || req->url == nullptr ||
        resp->code < 200 || resp->code >= 400 || cache_method_is_safe(req->method))
        return;
    cache_section->invalidate_key(req->url);
    URL *base = url_parse(req->url);
    if (base == nullptr)
        return;
    const char *targets[] = {resp->location, header_value(resp, "Content-Location")};
    for (const char *target : targets) {
        std::string key = cache_key_on_host(base, target);
        if (!key.empty())
            cache_section->invalidate_key(key.c_str());
    }
    url_free(base);
    putlog(LOG_CACHE, "%s %s: stored answers of its URL dropped", req->method, req->url);
}
