/*
 * host_index.h - an ordered rule list's exact host patterns, looked up by
 * host rather than tried one by one.
 *
 * A list of a thousand deny rules, each "^some\.host$", used to cost a
 * thousand pattern tests per request. The index keeps, for each exact host,
 * the positions of its rules in list order; the rules it cannot index (any
 * other pattern, or none) stay in a list of their own. The first rule that
 * matches is then found by walking both in list order: the rules left over,
 * and the indexed ones of the request's host.
 */
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

struct regex_pattern_t;

class HostIndex
{
  public:
    /* clear() - forgets every rule. */
    void clear();

    /* add() - the rule at <position> (positions given in increasing order)
     * with host pattern <re> (NULL: none). */
    void add(size_t position, const regex_pattern_t *re);

    /* Walks the rules that may match <host> in list order, calling
     * <matches>(position) until it returns true; returns that position, or
     * -1 when none did. Rules indexed under another host are skipped
     * without a call: their pattern cannot match. A host the index cannot
     * answer for (NULL, or with a line feed, which "$" treats apart) walks
     * every rule. */
    template <typename Matches> long first(const char *host, Matches matches) const;

  private:
    /* find() - the positions indexed under <host>, or NULL: none, or the
     * index cannot answer for it (*is_usable false). */
    const std::vector<size_t> *find(const char *host, bool *is_usable) const;

    std::unordered_map<std::string, std::vector<size_t>> exact;
    std::vector<size_t> rest; /* positions not indexed, in order */
    size_t n_rules = 0;
};

template <typename Matches>
long
HostIndex::first(const char *host, Matches matches) const
{
    bool is_usable = true;
    const std::vector<size_t> *indexed = find(host, &is_usable);
    if (!is_usable) {
        for (size_t position = 0; position < n_rules; position++)
            if (matches(position))
                return static_cast<long>(position);
        return -1;
    }
    size_t i = 0, j = 0, n_indexed = indexed != nullptr ? indexed->size() : 0;
    while (i < rest.size() || j < n_indexed) {
        size_t position;
        if (j == n_indexed || (i < rest.size() && rest[i] < (*indexed)[j]))
            position = rest[i++];
        else
            position = (*indexed)[j++];
        if (matches(position))
            return static_cast<long>(position);
    }
    return -1;
}
