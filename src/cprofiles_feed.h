/*
 * cprofiles_feed.h - the category feed file: the hosts the access log of an
 * earlier run asked for, written at start-up so that the category cache
 * thread asks the category service about them before clients do.
 */
#pragma once

#include <string>

constexpr int CPROFILES_FEED_HOSTS_MAX = 10001;  /* hosts one feed file holds at most */
constexpr size_t CPROFILES_FEED_LINE_MAX = 4096; /* bytes of an access-log line read */
constexpr size_t CPROFILES_FEED_SCHEME_MAX = 15; /* characters of a URL's scheme */
constexpr size_t CPROFILES_FEED_HOST_MAX = 1023; /* characters of a host taken */

/* cprofiles_feed_host() - the host of the URL in the seventh blank-separated
 * field of the access-log line <line> (its method comes sixth): the text
 * between "://" and the next ":", "/", "?" or "#", after any "user@". A
 * scheme of 1 to CPROFILES_FEED_SCHEME_MAX characters must come before
 * "://". Returns false, with <host> untouched, for a line without such a
 * field (the legend, a CONNECT's "host:port", a short line) or with an empty
 * or longer host than CPROFILES_FEED_HOST_MAX. */
bool cprofiles_feed_host(const std::string &line, std::string *host);

/* cprofiles_feed_build() - writes the feed file <feed_path> anew from the
 * access log <log_path>: the host of each line's URL, each preceded by a
 * line feed, in the order of the log, stopping after
 * CPROFILES_FEED_HOSTS_MAX hosts. Lines longer than CPROFILES_FEED_LINE_MAX
 * bytes count by their first bytes. Returns the number of hosts written, or
 * -1 when either file cannot be opened or the feed cannot be written (each
 * logged): an access log that cannot be opened leaves the feed as it was, a
 * failed write leaves it as far as it got. */
int cprofiles_feed_build(const char *log_path, const char *feed_path);
