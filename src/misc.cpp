/*
 * misc.cpp - string arrays, case-free search, HTML escaping, sizes, time
 * windows, permission strings, MD5 text digests and base64.
 */
#include "misc.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem.h"

static const char MISC_REGEX_SPECIALS[] = "';.?/\\[]{}()+*|$";
static const char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int misc_tm_part(const struct tm *t, int which);
static int base64_value(char c);

/*---------------------------------------------------- string arrays ---*/
char **
string_break(const char *text, char separator)
{
    // Null text gives null. Separator runs never produce empty parts, so "a,,b," split on ','
    // gives "a" and "b"; a text of separators only gives no parts. The count loop below applies
    // the same "starts a part" rule as the copy loop, so i never passes n_parts.
    if (text == nullptr)
        return nullptr;
    // An empty text is a single empty part rather than no parts.
    if (*text == '\0') {
        char **array = static_cast<char **>(xmalloc(2 * sizeof(char *)));
        array[0] = xstrdup("");
        return array;
    }
    /* count first so the array is allocated once */
    size_t n_parts = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != separator && (p == text || p[-1] == separator))
            n_parts++;
    }
    char **array = static_cast<char **>(xmalloc((n_parts + 1) * sizeof(char *)));
    size_t i = 0;
    const char *p = text;
    // Each pass skips leading separators, then copies one run of non-separators into its own
    // allocation.
    while (*p != '\0') {
        while (*p == separator)
            p++;
        if (*p == '\0')
            break;
        const char *start = p;
        while (*p != '\0' && *p != separator)
            p++;
        array[i++] = xstrndup(start, (size_t)(p - start));
    }
    return array;
}

size_t
array_length(char *const *array)
{
    // Counts entries up to the first null pointer; a null array counts as 0.
    size_t n = 0;
    if (array != nullptr) {
        while (array[n] != nullptr)
            n++;
    }
    return n;
}

void
array_free(char **array)
{
    // Frees each string and then the array itself, so the array must end with a null pointer; a
    // null array is ignored.
    if (array == nullptr)
        return;
    for (char **p = array; *p != nullptr; p++)
        free(*p);
    free(array);
}

/*---------------------------------------------------- plain strings ---*/
const char *
s_strcasestr(const char *text, const char *word)
{
    if (text == nullptr || word == nullptr)
        return nullptr;
    // Every position is tried, including the one at the terminating NUL, so an empty word matches
    // at the start of the text. strncasecmp() stops at the end of the text, so a tail shorter than
    // the word cannot match.
    size_t word_len = strlen(word);
    for (const char *p = text;; p++) {
        if (strncasecmp(p, word, word_len) == 0)
            return p;
        if (*p == '\0')
            return nullptr;
    }
}

void
string_tolower(char *text)
{
    // Only ASCII letters change and the locale is not consulted, so bytes of 128 and above are
    // left as they are.
    for (; text != nullptr && *text != '\0'; text++) {
        if (*text >= 'A' && *text <= 'Z')
            *text = (char)(*text - 'A' + 'a');
    }
}

void
string_toupper(char *text)
{
    for (; text != nullptr && *text != '\0'; text++) {
        if (*text >= 'a' && *text <= 'z')
            *text = (char)(*text - 'a' + 'A');
    }
}

int
isempty(const char *text, unsigned len)
{
    // Returns 0 as soon as one of the first len bytes, stopping at a NUL, is printable ASCII other
    // than a blank. Tabs, control bytes and bytes of 128 and above all count as empty, so UTF-8
    // "é" alone gives 1.
    if (text == nullptr)
        return 1;
    for (unsigned i = 0; i < len && text[i] != '\0'; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c != ' ' && c < 128 && isprint(c))
            return 0;
    }
    return 1;
}

char *
string_to_html(const char *text, int flags, unsigned line_length)
{
    if (text == nullptr)
        return nullptr;
    // Wrapping happens only when flags is exactly HTML_FL_NEWLINE, so adding any other flag turns
    // it off. run counts input bytes, not the longer escaped output.
    bool want_wrap = flags == HTML_FL_NEWLINE && line_length > 0;
    unsigned run = 0;                   /* bytes since the last blank or line feed */
    std::string out;
    out.reserve(strlen(text) + 16);
    for (const char *p = text; *p != '\0'; p++) {
        char c = *p;
        // The backslash goes before the character's HTML form, so with HTML_FL_REGEX "(" becomes
        // "\(" and "&" stays "&amp;" with no backslash, because "&" is not in the list.
        if ((flags & HTML_FL_REGEX) && strchr(MISC_REGEX_SPECIALS, c) != nullptr)
            out += '\\';
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\n':
            out += (flags & HTML_FL_NEWLINE) ? "<br>" : "\n";
            break;
        case ' ':
            out += (flags & HTML_FL_NBSP) ? "&nbsp;" : " ";
            break;
        default:
            out += c;
            break;
        }
        if (c == ' ' || c == '\n') {
            run = 0;
        } else if (want_wrap && ++run >= line_length) {
            out += "<br>";
            run = 0;
        }
    }
    // The caller owns the returned copy.
    return xstrdup(out.c_str());
}

char *
filesize(uint64_t n)
{
    char text[64];
    // 1073741824 gives "1.0 GB", while 0x3FFFFFFF, one byte less, gives "1024.0 MB". 1048577 gives
    // "1.0 MB". Values from 1024 up to 1048576 are shown in KB. The caller owns the result.
    if (n > 0x3FFFFFFFu)
        snprintf(text, sizeof(text), "%.1f GB", (double)n / 1073741824.0);
    else if (n > 0x100000u)             /* exactly 1 MiB still reads "1024.0 KB" */
        snprintf(text, sizeof(text), "%.1f MB", (double)n / 1048576.0);
    else if (n < 1024)
        snprintf(text, sizeof(text), "%.1f B", (double)n);
    else
        snprintf(text, sizeof(text), "%.1f KB", (double)n / 1024.0);
    return xstrdup(text);
}

std::string
string_format(const char *format, ...)
{
    /* Most results are short: formatted once into the stack, and only a
     * longer one a second time into its own room. */
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf() consumes args, so the longer second attempt needs its own copy of the
    // list.
    va_copy(again, args);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string out;
    // A formatting error or an empty result (n <= 0) gives "". Otherwise the string is sized n+1
    // so vsnprintf() has room for its NUL, then trimmed back to n.
    if (n > 0 && static_cast<size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

/*------------------------------------------------------------- time ---*/
void
localtime_cached(time_t seconds, struct tm *out)
{
    /* localtime_r() does not look at TZ again once it has been read, so the
     * same second always gives the same answer. */
    thread_local time_t cached_seconds = static_cast<time_t>(-1);
    thread_local struct tm cached;
    // Each thread keeps a one-entry cache. The value -1 marks "nothing cached", and a request for
    // time -1 itself is always recomputed.
    if (seconds != cached_seconds || seconds == static_cast<time_t>(-1)) {
        localtime_r(&seconds, &cached);
        cached_seconds = seconds;
    }
    *out = cached;
}

size_t
strftime_cached(TimeStampCache *cache, time_t seconds, const char *format, char *out, size_t size)
{
    // The cache is keyed on the second only, not on the format, so each TimeStampCache must always
    // be used with the same format. A failed or empty strftime() leaves seconds at -1, so the next
    // call tries again.
    if (seconds != cache->seconds || seconds == static_cast<time_t>(-1)) {
        struct tm local;
        localtime_cached(seconds, &local);
        cache->len = strftime(cache->text, sizeof(cache->text), format, &local);
        cache->seconds = cache->len > 0 ? seconds : static_cast<time_t>(-1);
    }
    // Output that would not fit together with its NUL yields an empty string and 0, never a
    // truncated one.
    if (cache->len == 0 || cache->len >= size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    memcpy(out, cache->text, cache->len + 1);
    return cache->len;
}

long long
timeval_diff_ms(const struct timeval *from, const struct timeval *to)
{
    // Seconds and microseconds are subtracted separately. For 1.900000 to 2.100000 this gives 1000
    // + (100000-900000)/1000 = 200.
    return ((long long)to->tv_sec - (long long)from->tv_sec) * 1000 +
           ((long long)to->tv_usec - (long long)from->tv_usec) / 1000;
}

time_t
utc_time(time_t *out)
{
    // Returns the same value as time(), and also stores it when out is given.
    time_t now = time(nullptr);
    if (out != nullptr)
        *out = now;
    return now;
}

bool
in_absolutetimerange(const struct tm *t, const tm_partial *from, const tm_partial *to)
{
    /* lower bound: the first set component that differs decides */
    for (int i = 0; i < TMP_N; i++) {
        if (!from->part[i].is_set)
            continue;
        int now = misc_tm_part(t, i);
        if (now < from->part[i].value)
            return false;
        if (now > from->part[i].value)
            break;
    }
    /* upper bound, the same with the comparisons reversed */
    for (int i = 0; i < TMP_N; i++) {
        if (!to->part[i].is_set)
            continue;
        int now = misc_tm_part(t, i);
        if (now > to->part[i].value)
            return false;
        if (now < to->part[i].value)
            return true;
    }
    return true;
}

bool
in_alltimerange(const struct tm *t, const tm_partial *from, const tm_partial *to)
{
    // Unlike in_absolutetimerange(), each date part is checked on its own, so a day-of-month range
    // of 10 to 20 matches those days in every month and year.
    for (int i = TMP_YEAR; i <= TMP_WDAY; i++) {
        int now = misc_tm_part(t, i);
        if (from->part[i].is_set && now < from->part[i].value)
            return false;
        if (to->part[i].is_set && now > to->part[i].value)
            return false;
    }
    /* the time of day: the hour first, the minute only to break a tie */
    const auto &from_hour = from->part[TMP_HOUR], &from_min = from->part[TMP_MIN];
    const auto &to_hour = to->part[TMP_HOUR], &to_min = to->part[TMP_MIN];
    // The hour and minute form one time of day. With a window from 8:30 to 17:15, 8:10 fails,
    // 12:05 passes and 17:20 fails. A minute without an hour is compared on its own.
    if (from_hour.is_set) {
        if (t->tm_hour < from_hour.value)
            return false;
        if (t->tm_hour == from_hour.value && from_min.is_set && t->tm_min < from_min.value)
            return false;
    } else if (from_min.is_set && t->tm_min < from_min.value) {
        return false;
    }
    if (to_hour.is_set) {
        if (t->tm_hour > to_hour.value)
            return false;
        if (t->tm_hour == to_hour.value && to_min.is_set && t->tm_min > to_min.value)
            return false;
    } else if (to_min.is_set && t->tm_min > to_min.value) {
        return false;
    }
    return true;
}

/*------------------------------------------------ permission strings ---*/
char *
mode_create(unsigned mode)
{
    // These are the usual Unix permission bits, with setuid, setgid and sticky at 0x800, 0x400 and
    // 0x200. 0x1ED (octal 755) gives "-rwxr-xr-x". The file-type character is always '-', and the
    // caller owns the 11-byte result.
    char *text = static_cast<char *>(xmalloc(11));
    text[0] = '-';
    text[1] = (mode & 0x100) ? 'r' : '-';
    text[2] = (mode & 0x80) ? 'w' : '-';
    // A special bit shows its letter whatever the execute bit holds; setgid uses the capital 'S'.
    text[3] = (mode & 0x800) ? 's' : (mode & 0x40) ? 'x' : '-';
    text[4] = (mode & 0x20) ? 'r' : '-';
    text[5] = (mode & 0x10) ? 'w' : '-';
    text[6] = (mode & 0x400) ? 'S' : (mode & 0x8) ? 'x' : '-';
    text[7] = (mode & 0x4) ? 'r' : '-';
    text[8] = (mode & 0x2) ? 'w' : '-';
    text[9] = (mode & 0x200) ? 't' : (mode & 0x1) ? 'x' : '-';
    text[10] = '\0';
    return text;
}

int
mode_parse(const char *text)
{
    // Needs at least 10 characters, ignores the first one, and treats any character other than the
    // expected letter as unset.
    if (text == nullptr || strnlen(text, 10) < 10)
        return 0;
    /* per triple: read bit, write bit, execute bit, special letter, its bits */
    static const struct {
        int r, w, x;
        char special;
        int special_bits;
    } triples[3] = {
        {0x100, 0x80, 0x40, 's', 0x840},
        {0x20, 0x10, 0x8, 'S', 0x408},
        {0x4, 0x2, 0x1, 't', 0x201},
    };
    int mode = 0;
    for (int i = 0; i < 3; i++) {
        const char *triple = text + 1 + 3 * i;
        if (triple[0] == 'r')
            mode |= triples[i].r;
        if (triple[1] == 'w')
            mode |= triples[i].w;
        if (triple[2] == 'x')
            mode |= triples[i].x;
        else if (triple[2] == triples[i].special)
            mode |= triples[i].special_bits;
    }
    return mode;
}

/*------------------------------------------------- digests and codecs ---*/
void
md5_string(const char *text, char *out)
{
    // out must hold 33 bytes: 32 lowercase hex digits from the 16-byte MD5 digest, then a NUL.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(text, strlen(text), digest, &digest_len, EVP_md5(), nullptr);
    for (unsigned i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[32] = '\0';
}

size_t
to64frombits(char *out, const unsigned char *in, size_t len)
{
    // out needs 4*ceil(len/3)+1 bytes. The return value is the length without the NUL. For "Ma"
    // (0x4D 0x61) the indexes are 19, 22 and 4, giving "TWE=".
    char *w = out;
    for (; len >= 3; in += 3, len -= 3) {
        *w++ = BASE64_ALPHABET[in[0] >> 2];
        *w++ = BASE64_ALPHABET[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        *w++ = BASE64_ALPHABET[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
        *w++ = BASE64_ALPHABET[in[2] & 0x3f];
    }
    if (len > 0) {
        unsigned char second = len > 1 ? in[1] : 0;
        *w++ = BASE64_ALPHABET[in[0] >> 2];
        *w++ = BASE64_ALPHABET[((in[0] & 0x03) << 4) | (second >> 4)];
        *w++ = len > 1 ? BASE64_ALPHABET[(second & 0x0f) << 2] : '=';
        *w++ = '=';
    }
    *w = '\0';
    return (size_t)(w - out);
}

long
from64tobits(unsigned char *out, const char *in, size_t out_max)
{
    size_t n = 0;
    unsigned long bits = 0;
    int n_chars = 0;                    /* characters of the current group of 4 */
    const char *p = in;
    // Decoding stops at the first '=' or NUL. Any other character outside the alphabet, whitespace
    // included, gives -1, as does a full group that would pass out_max. The output is not
    // NUL-terminated.
    for (; *p != '\0' && *p != '='; p++) {
        int value = base64_value(*p);
        if (value < 0)
            return -1;
        bits = bits << 6 | (unsigned long)value;
        if (++n_chars == 4) {
            if (out_max - n < 3)
                return -1;
            out[n++] = (unsigned char)(bits >> 16);
            out[n++] = (unsigned char)(bits >> 8);
            out[n++] = (unsigned char)bits;
            bits = 0;
            n_chars = 0;
        }
    }
    // A single leftover character carries only 6 bits, which is not enough for a byte.
    if (n_chars == 1)
        return -1;
    /* padding, when present, completes the last group (of two or three
     * characters: a group of padding alone is none) and ends the text */
    int n_pad = 0;
    for (; *p == '='; p++)
        n_pad++;
    // Padding must complete a started group, and nothing may follow it. "TWE=" and "TWE" both
    // decode to 2 bytes, while "TW=" (2+1) and "====" give -1.
    if (*p != '\0' || (n_pad > 0 && (n_chars == 0 || n_chars + n_pad != 4)))
        return -1;
    if (n_chars > 1) {
        size_t n_bytes = (size_t)n_chars - 1;
        if (out_max - n < n_bytes)
            return -1;
        // The partial group is shifted as if the missing characters were zeros. Three characters
        // (18 bits) move up 6 bits, so their two bytes sit in bits 23..8.
        bits <<= 6 * (4 - n_chars);
        out[n++] = (unsigned char)(bits >> 16);
        if (n_bytes > 1)
            out[n++] = (unsigned char)(bits >> 8);
    }
    return (long)n;
}

/*---------------------------------------------------------- helpers ---*/
static int
misc_tm_part(const struct tm *t, int which)
{
    // Any index not listed, TMP_MIN included, reads the minute.
    switch (which) {
    case TMP_YEAR:
        return t->tm_year;
    case TMP_MON:
        return t->tm_mon;
    case TMP_MDAY:
        return t->tm_mday;
    case TMP_WDAY:
        return t->tm_wday;
    case TMP_HOUR:
        return t->tm_hour;
    default:
        return t->tm_min;
    }
}

static int
base64_value(char c)
{
    // strchr() also finds the terminating NUL of the alphabet, so '\0' has to be refused
    // explicitly.
    const char *hit = strchr(BASE64_ALPHABET, c);
    return c != '\0' && hit != nullptr ? (int)(hit - BASE64_ALPHABET) : -1;
}

std::string
cookie_expires_text(const struct tm &when)
{
    /* strftime() writes a year below 1000 with fewer digits, which the
     * two-digit reading would take for another century. */
    char head[32], tail[32];
    // The result reads like "Day, DD-Mon-YYYY HH:MM:SS GMT". The fields of when are written as
    // given, with no conversion to GMT. If strftime() fails, the result is "".
    if (strftime(head, sizeof head, "%a, %d-%b-", &when) == 0 ||
        strftime(tail, sizeof tail, " %H:%M:%S GMT", &when) == 0)
        return "";
    // The year is tm_year+1900, padded to at least four digits, so 800 becomes "0800".
    return head + string_format("%04d", when.tm_year + 1900) + tail;
}
