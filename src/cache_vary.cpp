/*
 * cache_vary.cpp - the keys of the variants of a URL.
 */
#include "cache_vary.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "cache_freshness.h"
#include "header.h"
#include "misc.h"

// The mark starts with a blank, so strstr() in cache_variant_split() finds it right after the URL,
// which holds no blank.
static const char VARIANT_MARK[] = " vary:";

/* The members of a comma-separated list, blanks around each dropped,
 * empty members left out. */
static std::vector<std::string>
cache_vary_members(const std::string &list)
{
    std::vector<std::string> members;
    cache_directive_each(list.c_str(), [&](const std::string &member) {
        // Empty members are skipped, so "a,,b" yields two members.
        if (!member.empty())
            members.push_back(member);
        return true;
    });
    return members;
}

std::string
cache_vary_names(const HEADER *response)
{
    std::vector<std::string> names;
    for (const HTTP_HEADER &line : response->headers) {
        if (strcasecmp(line.name.c_str(), "Vary") != 0)
            continue;
        // Each name is a copy, so lowering it in place leaves the response's header untouched.
        for (std::string name : cache_vary_members(line.value)) {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(tolower(c)); });
            names.push_back(name);
        }
    }
    // std::unique drops only adjacent repeats, so sorting comes first: "Accept, accept-language"
    // and "ACCEPT" give "accept,accept-language".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

bool
cache_vary_has(const std::string &names, const char *name)
{
    // Members are compared whole and by exact case, so "accept" does not match "accept-language",
    // and <name> must already be lower case.
    for (const std::string &member : cache_vary_members(names))
        if (member == name)
            return true;
    return false;
}

/* cache_variant_fields() - calls <fn>(name, is_present, values) for each
 * field of <names>: whether <request> has it, and its lines' members joined
 * with ",", the blanks around each dropped. */
template <typename Fn>
static void
cache_variant_fields(const std::string &names, const HEADER *request, Fn fn)
{
    for (const std::string &name : cache_vary_members(names)) {
        bool is_present = false;
        std::string joined;
        // A null request counts as sending none of the fields, so every field is reported absent.
        if (request != nullptr) {
            for (const HTTP_HEADER &line : request->headers) {
                // Any case of the request's field name matches, and every matching line adds its
                // members to the same joined value.
                if (strcasecmp(line.name.c_str(), name.c_str()) != 0)
                    continue;
                is_present = true;
                for (const std::string &member : cache_vary_members(line.value))
                    joined += (joined.empty() ? "" : ",") + member;
            }
        }
        // <fn> is called once per name, in the order of <names>, so equal requests always produce
        // the same sequence.
        fn(name, is_present, joined);
    }
}

std::string
cache_variant_key(const std::string &url, const std::string &names, const HEADER *request)
{
    if (names.empty())
        return url;
    /* One line per field: "name=" and its members, or "name!" when absent. */
    std::string values;
    cache_variant_fields(names, request,
                         [&](const std::string &name, bool is_present, const std::string &joined) {
                             // For example, "Accept-Language: en, fr" gives
                             // "accept-language=en,fr\n". An absent field gives
                             // "accept-language!\n", and an empty one gives "accept-language=\n",
                             // so the digests differ.
                             values += name + (is_present ? "=" + joined : "!") + "\n";
                         });
    char digest[MD5_STRING_SIZE];
    md5_string(values.c_str(), digest);
    return url + VARIANT_MARK + names + " " + digest;
}

std::string
cache_variant_label(const std::string &names, const HEADER *request)
{
    std::string label;
    cache_variant_fields(names, request,
                         [&](const std::string &name, bool is_present, const std::string &joined) {
                             // For example: "accept: text/html; accept-language: (absent)".
                             label += (label.empty() ? "" : "; ") + name + ": " +
                                      (is_present ? joined : std::string("(absent)"));
                         });
    return label;
}

std::string
cache_variant_shown(const std::string &names, const char *label)
{
    // A non-varying answer shows "-" even when a label is passed.
    if (names.empty())
        return "-";
    return label != nullptr ? label : names + ": (values not kept across a restart)";
}

bool
cache_variant_split(const char *key, std::string *url, std::string *names)
{
    const char *mark = strstr(key, VARIANT_MARK);
    if (mark == nullptr)
        return false;
    const char *list = mark + strlen(VARIANT_MARK);
    const char *blank = strchr(list, ' ');
    // With no blank after the list, the key is not a variant key, and <url> and <names> are left
    // unchanged.
    if (blank == nullptr)
        return false;
    url->assign(key, static_cast<size_t>(mark - key));
    names->assign(list, static_cast<size_t>(blank - list));
    return true;
}
