/*
 * misc.h - small helpers used everywhere: string arrays, case-free search and
 * case changes, HTML escaping, human-readable sizes, time differences and
 * partial-date windows, permission strings, MD5 text digests and base64.
 */
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

/*--- string arrays: NULL-terminated arrays of separately allocated strings ---*/

/* string_break() - the parts of <text> between <separator> bytes, owned by the
 * caller (array_free()). Runs of separators count as one and leading or
 * trailing ones give no empty part; parts are not trimmed. An empty text gives
 * one empty part; a text of separators only gives no part. NULL for NULL. */
char **string_break(const char *text, char separator);

/* array_length() - the number of strings in <array>; 0 for NULL. */
size_t array_length(char *const *array);

/* array_free() - frees every string and the array; NULL is a no-op. */
void array_free(char **array);

/*--- plain strings ---*/

/* s_strcasestr() - the first occurrence of <word> in <text> compared without
 * regard to (ASCII) case, or NULL; an empty word matches at <text>. */
const char *s_strcasestr(const char *text, const char *word);

/* string_tolower(), string_toupper() - change ASCII letters of <text> in place. */
void string_tolower(char *text);
void string_toupper(char *text);

/* isempty() - 1 when the first <len> bytes of <text> (fewer at a NUL) are all
 * blanks or non-printable; 0 otherwise. */
int isempty(const char *text, unsigned len);

constexpr int HTML_FL_NEWLINE = 1;      /* a line feed becomes "<br>" */
constexpr int HTML_FL_NBSP = 2;         /* a blank becomes "&nbsp;" */
constexpr int HTML_FL_REGEX = 4;        /* a backslash goes before each of ';.?/\[]{}()+*|$ */

/* string_to_html() - <text> escaped for HTML under <flags> (HTML_FL_*): the
 * double quote, "<", ">" and "&" always become entities. When <flags> is
 * exactly HTML_FL_NEWLINE and <line_length> is not 0, a "<br>" also goes in
 * after every <line_length> bytes counted since the last blank or line feed.
 * New text owned by the caller; NULL for NULL. */
char *string_to_html(const char *text, int flags, unsigned line_length = 0);

/* filesize() - <n> bytes as "%.1f GB" above 0x3FFFFFFF, "%.1f MB" above
 * 0x100000 (so 1048576 shows as "1024.0 KB"), "%.1f B" below 1024, else
 * "%.1f KB". New text owned by the caller. */
char *filesize(uint64_t n);

/* string_format() - printf into a string of whatever length the values
 * need (a URL or a configuration value may be far longer than any fixed
 * buffer). "" on a format error. */
std::string string_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*--- time ---*/

/* localtime_cached() - localtime_r() of <seconds> into <*out>, remembered by
 * the calling thread for the second: every call of glibc's takes one
 * process-wide lock, and the logs ask for the same second many times. */
void localtime_cached(time_t seconds, struct tm *out);

/* TimeStampCache - one second formatted once by strftime_cached(); keep one
 * per format and thread (thread_local). */
struct TimeStampCache {
    time_t seconds = static_cast<time_t>(-1);
    size_t len = 0;
    char text[64] = "";
};

/* strftime_cached() - strftime() of local <seconds> in <format> into <out>
 * (<size> bytes, NUL-terminated), formatted again only when the second
 * changes: every log line of a second starts with the same stamp. Returns
 * the length, 0 when the stamp does not fit. */
size_t strftime_cached(TimeStampCache *cache, time_t seconds, const char *format, char *out,
                       size_t size);

/* timeval_diff_ms() - milliseconds from <from> to <to> (negative when <to> is earlier). */
long long timeval_diff_ms(const struct timeval *from, const struct timeval *to);

/* utc_time() - the current time in seconds since the epoch, also stored
 * through <out> when it is not NULL. */
time_t utc_time(time_t *out);

/* Components of a tm_partial, in order of significance. */
enum {
    TMP_YEAR,                           /* tm_year: years since 1900 */
    TMP_MON,                            /* tm_mon: 0..11 */
    TMP_MDAY,                           /* tm_mday: 1..31 */
    TMP_WDAY,                           /* tm_wday: 0 (Sunday)..6 */
    TMP_HOUR,                           /* tm_hour */
    TMP_MIN,                            /* tm_min */
    TMP_N
};

/* tm_partial - a partial date-time of a time-range rule: each component is
 * either set (with a value in the units of the struct tm field) or not. */
struct tm_partial {
    struct {
        bool is_set;
        int value;
    } part[TMP_N];                      /* indexed by TMP_* */
};

/* in_absolutetimerange() - true when <t> lies in the one continuous period
 * from <from> to <to>, comparing the set components lexicographically from
 * year to minute; bounds are inclusive. */
bool in_absolutetimerange(const struct tm *t, const tm_partial *from, const tm_partial *to);

/* in_alltimerange() - true when <t> lies in the repeating window: each set
 * component of year, month, day and weekday lies within its bounds on its
 * own, and the time of day (hour and minute together) lies within them. */
bool in_alltimerange(const struct tm *t, const tm_partial *from, const tm_partial *to);

/*--- permission strings of directory listings ---*/

/* mode_create() - "-rwxr-xr-x"-style text of <mode> (10 bytes and a NUL),
 * owned by the caller; the special bits show as "s" (owner), "S" (group) and
 * "t" (others) in the execute position. */
char *mode_create(unsigned mode);

/* mode_parse() - the mode of such a text (its first byte is not read); 0 for
 * NULL or a text shorter than 10 bytes. */
int mode_parse(const char *text);

/*--- digests and codecs ---*/

constexpr size_t MD5_STRING_SIZE = 33;  /* 32 hex digits and a NUL */

/* md5_string() - writes the MD5 of <text> as 32 lower-case hex digits and a
 * NUL into <out> (MD5_STRING_SIZE bytes). */
void md5_string(const char *text, char *out);

/* BASE64_SIZE() - bytes to64frombits() writes for <len> input bytes, NUL included. */
constexpr size_t
BASE64_SIZE(size_t len)
{
    return (len + 2) / 3 * 4 + 1;
}

/* to64frombits() - base64 (standard alphabet, padded) of the <len> bytes at
 * <in>, NUL-terminated, into <out> of BASE64_SIZE(len) bytes. Returns the
 * length written, NUL excluded. */
size_t to64frombits(char *out, const unsigned char *in, size_t len);

/* from64tobits() - decodes the base64 text <in> (padding optional, nothing
 * after it) into <out> of <out_max> bytes. Returns the number of bytes, or -1
 * for a byte outside the alphabet, misplaced padding, a dangling single
 * character, or output that would not fit (<out> then holds garbage). */
long from64tobits(unsigned char *out, const char *in, size_t out_max);

/* cookie_expires_text() - <when> as a cookie's expiry date, "%a, %d-%b-%Y
 * %H:%M:%S GMT", with the year always in four digits, so that the cookie
 * filter reads back the same date ("" when it cannot be written). */
std::string cookie_expires_text(const struct tm &when);
