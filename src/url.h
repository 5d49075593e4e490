/*
 * url.h - the URL record with its parser and builder, and the URL text codecs
 * (form encoding, percent decoding, host and path clean-up).
 */
#pragma once

#include <cstddef>

constexpr size_t URL_USERINFO_MAX = 128;    /* bytes of a user name or password as written */
constexpr size_t URL_PATH_MAX = 2047;       /* bytes of a path kept by url_path_fix() */

/* URL - a parsed absolute URL. Every text is owned (url_free()). */
struct URL {
    char *user;                             /* decoded; NULL when the URL has none */
    char *password;                         /* decoded; NULL when the URL has none */
    char *scheme;                           /* lower case */
    char *host;                             /* lower case, never empty; an IPv6
                                             * address in brackets, "[::1]" */
    char *path;                             /* starts with "/"; query kept, fragment cut */
    int port;                               /* 1..65535, or protocol_port(scheme) when absent */
};

/* url_parse() - parses "scheme://[user:password@]host[:port][/path]" into a
 * new URL owned by the caller; the host may be an IPv6 address in brackets
 * ("http://[::1]:8081/"), kept with them. Returns NULL for: no scheme or an
 * empty one, an opening bracket without its IPv6 address and closing bracket, a
 * missing "//", user info that is not "user:password" with both parts of 1 to
 * URL_USERINFO_MAX bytes, an empty host, a port that is not 1..65535 digits,
 * anything but "/", "?", "#" or the end after the port, a decoded host, user
 * or password holding NUL, CR, LF or white space, and a decoded host holding
 * any of / \ @ : ? # % (a host must read back the same from url_create()'s
 * text). A "%" without two hex digits stays as written. The authority ends at
 * the first "/", "?" or "#"; the path runs through url_path_fix(). */
URL *url_parse(const char *text);

/* url_create() - "scheme://host:port/path" of <url>, owned by the caller;
 * NULL when <url> or one of its scheme, host and path is NULL. */
char *url_create(const URL *url);

/* urlcmp() - 0 when both have a user name and they differ or both have a
 * password and they differ; otherwise 1 exactly when the ports are equal, the
 * schemes and hosts equal ignoring case and the paths equal (case counts). */
int urlcmp(const URL *a, const URL *b);

/* url_mask_password() - a copy of the URL text <text> for log lines: the
 * password of its user info (from the first ":" to the last "@" of the
 * authority) becomes "*". Text without a password is copied as it stands.
 * Owned by the caller (xfree); NULL for NULL. */
char *url_mask_password(const char *text);

/* url_free() - frees <url> and its texts; NULL is a no-op. */
void url_free(URL *url);

/* protocol_port() - the default port of <scheme>: 80 for http, 21 for ftp (any
 * case), 0 otherwise or for NULL. */
int protocol_port(const char *scheme);

/* url_encode() - form-encodes at most <max> bytes of <text>: a blank becomes
 * "+"; "," to "9" (, - . / digits), letters and bytes >= 128 are kept; any
 * other byte, "+" included, becomes "%xx" (lower-case hex), so url_decode()
 * gives the text back. New text owned by the caller. */
char *url_encode(const char *text, size_t max);

/* url_decode() - decodes at most <max> bytes of <text>: "+" becomes a blank
 * (form encoding; with <is_form> false it stays, as in a URL's path or a
 * whole URL), "%" with two hex digits becomes that byte. A "%" without two
 * hex digits inside the limit, and "%00", are copied as they stand, so the
 * result never reads beyond the limit and is never cut short. New text owned
 * by the caller. */
char *url_decode(const char *text, size_t max, bool is_form = true);

/* url_strip() - removes in place every byte below "!" (blanks, control bytes). */
void url_strip(char *text);

/* url_path_fix() - a new copy of at most URL_PATH_MAX bytes of <path>, cut at
 * the first "#", without bytes below "!". Owned by the caller. */
char *url_path_fix(const char *path);
