/*
 * cache_vary.h - secondary keys: an answer that names request header fields
 * in Vary is kept once for each combination of those fields' values, and
 * served only to a request that sends the same values.
 *
 * A variant's key is its URL, " vary:", the names of the fields (lower
 * case, sorted, joined by ","), a blank and the MD5 of the request's values
 * of those fields: "http://a.test:80/p vary:accept-language 3f2a...". A URL
 * never holds a blank, so a key is read back into its URL and names alone;
 * the journal keeps keys as they are.
 */
#pragma once

#include <string>

struct HEADER;

/* Variants of one URL kept at most; a newer one drops the oldest. */
constexpr size_t CACHE_VARIANTS_MAX = 8;

/* cache_vary_names() - the field names <response>'s Vary lines give, lower
 * case, sorted, each once, joined by ","; "" when it has none. ("*" never
 * reaches here: such an answer is not stored.) */
std::string cache_vary_names(const HEADER *response);

/* cache_vary_has() - whether the names of cache_vary_names() hold <name>
 * (lower case). */
bool cache_vary_has(const std::string &names, const char *name);

/* cache_variant_key() - the key of <url>'s variant for <request>'s values
 * of the fields <names>; <url> itself when <names> is empty. The values of
 * a field's lines are joined with "," and the blanks around each member
 * dropped, so that lines split or spaced differently match; a field that
 * is absent differs from one that is present and empty. */
std::string cache_variant_key(const std::string &url, const std::string &names,
                              const HEADER *request);

/* cache_variant_label() - <request>'s values of the fields <names>, for a
 * reader: "name: value; name: (absent)", each field's members joined with
 * "," as the key counts them. */
std::string cache_variant_label(const std::string &names, const HEADER *request);

/* cache_variant_shown() - which variant a stored answer is, for the pages:
 * its <label> (cache_variant_label(); NULL when it is not known, as after
 * a restart: the field <names> then); "-" when it does not vary. */
std::string cache_variant_shown(const std::string &names, const char *label);

/* cache_variant_split() - whether <key> is a variant's key; if so its URL
 * and field names are set. */
bool cache_variant_split(const char *key, std::string *url, std::string *names);
