/*
 * host_index.cpp - exact host patterns of a rule list, by host.
 */
#include "host_index.h"

#include <cstring>

#include "regexp.h"

void
HostIndex::clear()
{
    exact.clear();
    rest.clear();
    n_rules = 0;
}

void
HostIndex::add(size_t position, const regex_pattern_t *re)
{
    std::string text;
    if (re != nullptr && reg_exact_text(re, &text))
        exact[text].push_back(position);
    else
        rest.push_back(position);
    n_rules = position + 1;
}

const std::vector<size_t> *
HostIndex::find(const char *host, bool *is_usable) const
{
    if (host == nullptr || strchr(host, '\n') != nullptr) {
        *is_usable = false;
        return nullptr;
    }
    *is_usable = true;
    if (exact.empty())
        return nullptr;
    /* The key is built in a buffer of the thread's, in lower case as the
     * patterns were indexed: no allocation once it has grown. */
    thread_local std::string key;
    key.assign(host);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto found = exact.find(key);
    return found != exact.end() ? &found->second : nullptr;
}
