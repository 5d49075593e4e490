/*
 * misc_test.cpp - string arrays, case-free search, HTML escaping, sizes, time
 * windows, permission strings, MD5 text digests and base64.
 */
#include "misc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Frees a returned text after taking a copy. */
std::string
take(char *text)
{
    // A null result becomes "(null)", so tables can expect it as text. The text is released with
    // free, so the functions tested must return malloc'd memory.
    std::string copy = text != nullptr ? text : "(null)";
    free(text);
    return copy;
}

/*---------------------------------------------------- string arrays ---*/
TEST(StringBreak, Table)
{
    // Runs of separators collapse and edges are dropped. ",a,,b," gives a and b, ",,," gives
    // nothing, yet "" gives one empty part. The array ends with a null pointer, which array_length
    // counts up to.
    struct {
        const char *text;
        char separator;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b", ',', {"a", "b"}},
        {",a,,b,", ',', {"a", "b"}},            /* runs, leading and trailing separators */
        {"", ',', {""}},                        /* the empty text gives one empty part */
        {",,,", ',', {}},
        {"a b  c", ' ', {"a", "b", "c"}},
        {"a, b", ',', {"a", " b"}},             /* parts are not trimmed */
        {"abc", ',', {"abc"}},
        {"-rw-r--r--   1 ftp ftp  42 Jan 01  2020 name with spaces", ' ',
         {"-rw-r--r--", "1", "ftp", "ftp", "42", "Jan", "01", "2020", "name", "with", "spaces"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char **array = string_break(c.text, c.separator);
        ASSERT_NE(array, nullptr);
        std::vector<std::string> got;
        for (char **p = array; *p != nullptr; p++)
            got.push_back(*p);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(array_length(array), c.want.size());
        array_free(array);
    }
    // Null input gives no array; array_length and array_free accept null.
    EXPECT_EQ(string_break(nullptr, ','), nullptr);
    EXPECT_EQ(array_length(nullptr), 0u);
    array_free(nullptr);
}

/*---------------------------------------------------- plain strings ---*/
TEST(StringCaseSearch, Table)
{
    // The hit is a pointer into text. In "Content-Encoding: x-GZIP", "Content-Encoding:" takes 17
    // bytes, the space and "x-" three more, so GZIP starts at 20. An empty word hits at offset 0.
    struct {
        const char *text;
        const char *word;
        int want_offset;                /* -1: not found */
    } cases[] = {
        {"Content-Encoding: x-GZIP", "gzip", 20},
        {"aAb", "ab", 1},
        {"abc", "", 0},
        {"abc", "abcd", -1},
        {"", "a", -1},
        {"deflate, gzip", "GZIP", 9},
        {"GzIp", "gzip", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.word);
        const char *hit = s_strcasestr(c.text, c.word);
        if (c.want_offset < 0) {
            EXPECT_EQ(hit, nullptr);
        } else {
            EXPECT_EQ(hit, c.text + c.want_offset);
        }
    }
}

TEST(StringCase, ChangesOnlyAsciiLetters)
{
    // Bytes above 0x7F, here a two-byte accented letter, are left as they are in both directions.
    char lower[] = "MiXeD 123 \xc3\x89-Z";
    char upper[] = "MiXeD 123 \xc3\xa9-a";
    string_tolower(lower);
    string_toupper(upper);
    EXPECT_STREQ(lower, "mixed 123 \xc3\x89-z");
    EXPECT_STREQ(upper, "MIXED 123 \xc3\xa9-A");
    string_tolower(nullptr);
}

TEST(IsEmpty, Table)
{
    // Only the first len bytes are looked at: "  a" with 2 is empty. Control bytes and bytes above
    // 0x7F count as empty too, and so do a null text and a zero length.
    struct {
        const char *text;
        unsigned len;
        int want;
    } cases[] = {
        {" \t\r\n", 4, 1}, {"  a", 3, 0}, {"  a", 2, 1},    /* only <len> bytes count */
        {"", 5, 1},        {"\x01\x02", 2, 1}, {"\xc3\xa9", 2, 1}, {"x", 0, 1},
        {nullptr, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(isempty(c.text, c.len), c.want);
    }
}

TEST(StringToHtml, Table)
{
    // HTML_FL_REGEX puts a backslash before each listed sign, while a double quote still becomes
    // &quot;. Wrapping breaks a run without spaces or newlines every line_length characters. "ab
    // cdef" with 3 gives "ab cde<br>f", as the count starts again after the space; combined flags
    // or no flags leave it unwrapped.
    struct {
        const char *text;
        int flags;
        unsigned line_length;
        const char *want;
    } cases[] = {
        {"<a href=\"x\">&</a>", 0, 0, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"a\nb c", 0, 0, "a\nb c"},
        {"a\nb c", HTML_FL_NEWLINE, 0, "a<br>b c"},
        {"a\nb c", HTML_FL_NBSP, 0, "a\nb&nbsp;c"},
        {"a\nb c", HTML_FL_NEWLINE | HTML_FL_NBSP, 0, "a<br>b&nbsp;c"},
        {"a.b*c", HTML_FL_REGEX, 0, "a\\.b\\*c"},
        {"(\"x\")", HTML_FL_REGEX, 0, "\\(&quot;x&quot;\\)"},
        {"';.?/\\[]{}()+*|$", HTML_FL_REGEX, 0,
         "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
        /* line wrapping: only when the flags are exactly "new line" */
        {"abcdefgh", HTML_FL_NEWLINE, 3, "abc<br>def<br>gh"},
        {"ab cdef", HTML_FL_NEWLINE, 3, "ab cde<br>f"},
        {"ab\ncdef", HTML_FL_NEWLINE, 3, "ab<br>cde<br>f"},
        {"abcdefgh", HTML_FL_NEWLINE | HTML_FL_NBSP, 3, "abcdefgh"},
        {"abcdefgh", 0, 3, "abcdefgh"},
        {"", HTML_FL_NEWLINE, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        EXPECT_EQ(take(string_to_html(c.text, c.flags, c.line_length)), c.want);
    }
    // Called with two arguments, so line_length takes its default; a null text gives a null
    // result.
    EXPECT_EQ(string_to_html(nullptr, 0), nullptr);
}

TEST(FileSize, Table)
{
    // A value moves to the next unit only above 1024 of the smaller one. 1048576 is "1024.0 KB",
    // but 1048577 / 1048576 gives "1.0 MB". GB is the top unit: 5 << 40 bytes shows as 5120.0 GB.
    struct {
        uint64_t n;
        const char *want;
    } cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1024.0 KB"},         /* exactly 1 MiB is still shown in KB */
        {1048577, "1.0 MB"},
        {0x3FFFFFFF, "1024.0 MB"},
        {0x40000000, "1.0 GB"},
        {(uint64_t)5 << 40, "5120.0 GB"},   /* beyond 32 bits */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(take(filesize(c.n)), c.want);
    }
}

TEST(StringFormat, AnyLength)
{
    /* Longer than any fixed buffer of the callers (a page's Addf() cuts at 16 KiB). */
    const std::string long_value(40000, 'v');
    struct {
        std::string got;
        std::string want;
    } cases[] = {
        {string_format("%s=%d", "a", -5), "a=-5"},
        {string_format("%s", ""), ""},
        {string_format("<%s>", long_value.c_str()), "<" + long_value + ">"},
        {string_format("%s%s", long_value.c_str(), long_value.c_str()), long_value + long_value},
        /* Either side of the short results formatted only once. */
        {string_format("%s", std::string(255, 'x').c_str()), std::string(255, 'x')},
        {string_format("%s", std::string(256, 'y').c_str()), std::string(256, 'y')},
        {string_format("%s!", std::string(255, 'z').c_str()), std::string(255, 'z') + "!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want.substr(0, 20));
        EXPECT_EQ(c.got, c.want);
    }
}

/*------------------------------------------------------------- time ---*/
TEST(TimevalDiff, Table)
{
    // The result is to minus from in milliseconds, negative when to is earlier. Microseconds are
    // cut, so 999 µs give 0. 5.9 s to 6.1 s gives 200; 1 << 40 seconds checks there is no 32-bit
    // overflow.
    struct {
        struct timeval from, to;
        long long want;
    } cases[] = {
        {{0, 0}, {1, 500000}, 1500},
        {{5, 900000}, {6, 100000}, 200},
        {{2, 0}, {1, 0}, -1000},
        {{1700000000, 0}, {1700000000, 999}, 0},
        {{0, 0}, {(time_t)1 << 40, 0}, ((long long)1 << 40) * 1000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(timeval_diff_ms(&c.from, &c.to), c.want);
}

/* The remembered second is the one asked for, whatever came before. */
TEST(LocaltimeCached, AnswersAsLocaltimeForEverySecondAsked)
{
    // Seconds repeat and go backwards, and include 0 and -1, so an answer cached from an earlier
    // call would show.
    const time_t asked[] = {1700000000, 1700000000, 1700000001, 1700000000, 0, 1700086400, -1};
    for (time_t t : asked) {
        SCOPED_TRACE(static_cast<long long>(t));
        struct tm want;
        struct tm got;
        // Filled with 0x55 so any field the call leaves unset makes the comparison fail.
        memset(&got, 0x55, sizeof(got));
        localtime_r(&t, &want);
        localtime_cached(t, &got);
        EXPECT_EQ(mktime(&got), mktime(&want));
        EXPECT_EQ(got.tm_yday, want.tm_yday);
        EXPECT_EQ(got.tm_sec, want.tm_sec);
    }
}

/* A stamp formatted once a second is the one strftime() gives for the
 * second asked, never the last one's; one that does not fit is empty. */
TEST(StrftimeCached, AnswersAsStrftimeForEverySecondAsked)
{
    const time_t asked[] = {1700000000, 1700000000, 1700000001, 1700000000, 1700086400};
    // One cache serves every call, as a caller keeping it would use it.
    TimeStampCache cache;
    for (time_t t : asked) {
        SCOPED_TRACE(static_cast<long long>(t));
        struct tm local;
        localtime_r(&t, &local);
        char want[64];
        size_t want_len = strftime(want, sizeof(want), "%Y %m %d %H:%M:%S", &local);
        char got[64];
        EXPECT_EQ(strftime_cached(&cache, t, "%Y %m %d %H:%M:%S", got, sizeof(got)), want_len);
        EXPECT_STREQ(got, want);
        // The 19-character stamp cannot fit 8 bytes: the call gives 0 and leaves an empty string,
        // not the cached text.
        char small[8] = "x";
        EXPECT_EQ(strftime_cached(&cache, t, "%Y %m %d %H:%M:%S", small, sizeof(small)), 0u);
        EXPECT_STREQ(small, "");
    }
}

TEST(UtcTime, StoresWhatItReturns)
{
    time_t before = time(nullptr);
    time_t stored = 0;
    time_t now = utc_time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_GE(now, before);
    // Allows two seconds between the two clock reads.
    EXPECT_LE(now - before, 2);
    EXPECT_GE(utc_time(nullptr), now);
}

/* A partial time from six values in the order year, month, day, weekday,
 * hour, minute; -1 leaves a component unset. */
tm_partial
partial(std::vector<int> values)
{
    // values must hold at least TMP_N entries; each call here gives six. An unset component keeps
    // value 0 with is_set false.
    tm_partial p = {};
    for (int i = 0; i < TMP_N; i++) {
        p.part[i].is_set = values[i] >= 0;
        p.part[i].value = values[i] >= 0 ? values[i] : 0;
    }
    return p;
}

// Fields follow struct tm: the year counts from 1900 and the month from 0. The weekday is given
// directly because nothing here normalises the struct.
struct tm
at(int year, int mon, int mday, int wday, int hour, int min)
{
    struct tm t = {};
    t.tm_year = year;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

struct TimeRangeCase {
    const char *name;
    tm_partial from, to;
    struct tm t;
    bool want_absolute, want_recurring;
};

TEST(TimeRange, Table)
{
    // The absolute range compares the time as one period; the recurring one checks each set
    // component on its own. For March 10 to June 20, April 1 is inside absolutely but fails the
    // day band 10–20. Wednesday 8:59 falls between Monday 9:00 and Friday 17:30 but fails the
    // hours. 16:59 within 9:30–17:00 passes both, so hour and minute are compared together, not
    // minute alone.
    const int U = -1;
    const tm_partial none = partial({U, U, U, U, U, U});
    const tm_partial mar10 = partial({U, 2, 10, U, U, U}), jun20 = partial({U, 5, 20, U, U, U});
    const tm_partial nine30 = partial({U, U, U, U, 9, 30}), five_pm = partial({U, U, U, U, 17, 0});
    const tm_partial mon9 = partial({U, U, U, 1, 9, 0}), fri1730 = partial({U, U, U, 5, 17, 30});
    const tm_partial jan10 = partial({U, 0, 10, U, U, U}), dec20 = partial({U, 11, 20, U, U, U});
    const tm_partial min15 = partial({U, U, U, U, U, 15}), min45 = partial({U, U, U, U, U, 45});
    const tm_partial y124 = partial({124, 0, U, U, U, U}), y124end = partial({124, 11, U, U, U, U});
    const TimeRangeCase cases[] = {
        {"no bounds", none, none, at(124, 6, 1, 1, 12, 0), true, true},
        /* months and days: one period against independent components */
        {"inside by month, early day", mar10, jun20, at(124, 3, 1, 0, 0, 0), true, false},
        {"day before the start", mar10, jun20, at(124, 2, 9, 0, 0, 0), false, false},
        {"first day", mar10, jun20, at(124, 2, 10, 0, 0, 0), true, true},
        {"last day", mar10, jun20, at(124, 5, 20, 0, 0, 0), true, true},
        {"day after the end", mar10, jun20, at(124, 5, 21, 0, 0, 0), false, false},
        {"inside month, late day", mar10, jun20, at(124, 4, 25, 0, 0, 0), true, false},
        {"month after", mar10, jun20, at(124, 6, 1, 0, 0, 0), false, false},
        {"day out of the yearly band", jan10, dec20, at(124, 5, 25, 0, 0, 0), true, false},
        {"year past the end", y124, y124end, at(125, 0, 1, 0, 0, 0), false, false},
        {"year inside", y124, y124end, at(124, 7, 1, 0, 0, 0), true, true},
        /* time of day */
        {"a minute early", nine30, five_pm, at(124, 0, 1, 1, 9, 29), false, false},
        {"opening minute", nine30, five_pm, at(124, 0, 1, 1, 9, 30), true, true},
        {"midday", nine30, five_pm, at(124, 0, 1, 1, 12, 59), true, true},
        {"closing minute", nine30, five_pm, at(124, 0, 1, 1, 17, 0), true, true},
        {"a minute late", nine30, five_pm, at(124, 0, 1, 1, 17, 1), false, false},
        {"earlier hour, later minute", nine30, five_pm, at(124, 0, 1, 1, 16, 59), true, true},
        /* weekdays with hours: every day of the week against one stretch */
        {"Sunday", mon9, fri1730, at(124, 0, 7, 0, 12, 0), false, false},
        {"Wednesday noon", mon9, fri1730, at(124, 0, 3, 3, 12, 0), true, true},
        {"Wednesday 8:59", mon9, fri1730, at(124, 0, 3, 3, 8, 59), true, false},
        {"Wednesday 18:00", mon9, fri1730, at(124, 0, 3, 3, 18, 0), true, false},
        {"Friday 17:30", mon9, fri1730, at(124, 0, 5, 5, 17, 30), true, true},
        {"Friday 17:31", mon9, fri1730, at(124, 0, 5, 5, 17, 31), false, false},
        /* minutes alone */
        {"minute 14", min15, min45, at(124, 0, 1, 1, 10, 14), false, false},
        {"minute 15", min15, min45, at(124, 0, 1, 1, 10, 15), true, true},
        {"minute 45", min15, min45, at(124, 0, 1, 1, 23, 45), true, true},
        {"minute 46", min15, min45, at(124, 0, 1, 1, 23, 46), false, false},
    };
    for (const TimeRangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_absolutetimerange(&c.t, &c.from, &c.to), c.want_absolute);
        EXPECT_EQ(in_alltimerange(&c.t, &c.from, &c.to), c.want_recurring);
    }
}

/*------------------------------------------------ permission strings ---*/
TEST(Mode, CreateTable)
{
    // The modes are in hex: 0x1ed is octal 0755 and 0x1a4 is 0644. 0x800 sets only the set-user-ID
    // bit, shown as "s" in the owner's execute place.
    struct {
        unsigned mode;
        const char *want;
    } cases[] = {
        {0x1ed, "-rwxr-xr-x"}, {0x1a4, "-rw-r--r--"}, {0, "----------"},
        {0x9ed, "-rwsr-xr-x"}, {0x5ed, "-rwxr-Sr-x"}, {0x3ff, "-rwxrwxrwt"},
        {0x800, "---s------"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(take(mode_create(c.mode)), c.want);
    }
}

TEST(Mode, ParseTable)
{
    // The first letter is skipped and text after the tenth character is ignored. "s" sets its
    // special bit and the execute bit. Text shorter than ten characters, empty text and null all
    // give 0.
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"drwxr-xr-x", 0x1ed},          /* the type letter is not read */
        {"-rw-r--r--", 0x1a4},
        {"-rwsr-xr-x", 0x9ed},          /* "s" brings the execute bit along */
        {"-rwxr-Sr-x", 0x5ed},
        {"-rwxrwxrwt", 0x3ff},
        {"lrwxrwxrwx extra", 0x1ff},
        {"----------", 0},
        {"-rwxr-xr-", 0},               /* shorter than 10 */
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(mode_parse(c.text), c.want);
    }
}

/*------------------------------------------------- digests and codecs ---*/
TEST(Md5String, KnownDigests)
{
    // Published MD5 digests, including a million 'a's.
    struct {
        std::string text;
        const char *want;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        char out[MD5_STRING_SIZE];
        // Filled with 'z' first so a missing terminator or short write fails STREQ.
        memset(out, 'z', sizeof(out));
        md5_string(c.text.c_str(), out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(Base64, KnownVectorsBothWays)
{
    // RFC 4648 vectors plus three bytes covering 0x00 and 0xff. to64frombits returns the text
    // length without the terminator, and BASE64_SIZE sizes the buffer with room for it.
    struct {
        std::string bits;
        std::string text;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text(BASE64_SIZE(c.bits.size()));
        EXPECT_EQ(to64frombits(text.data(), reinterpret_cast<const unsigned char *>(c.bits.data()),
                               c.bits.size()),
                  c.text.size());
        EXPECT_EQ(std::string(text.data()), c.text);
        unsigned char bits[16];
        long n = from64tobits(bits, c.text.c_str(), sizeof(bits));
        ASSERT_EQ(n, (long)c.bits.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(bits), (size_t)n), c.bits);
    }
}

TEST(Base64, DecodeTable)
{
    // Padding may be left out, but a lone character, a sign outside the alphabet, text after
    // padding, or padding that does not end the group is refused with -1. out_max is a hard limit:
    // "Zm9vYg==" needs 4 bytes, so 3 is refused.
    struct {
        const char *text;
        size_t out_max;
        long want;                      /* -1: refused */
    } cases[] = {
        {"Zg", 16, 1},                  /* padding may be left out */
        {"Zm8", 16, 2},
        {"Z", 16, -1},                  /* a dangling character */
        {"Zm9v!", 16, -1},              /* outside the alphabet */
        {"Zg=x", 16, -1},               /* text after padding */
        {"Z===", 16, -1},
        {"Zg=", 16, -1},                /* padding that does not complete the group */
        {"Zg==Zg==", 16, -1},
        {"Zm9v====", 16, -1},           /* a group of padding alone */
        {"====", 16, -1},
        {"Zm9vYmFy", 6, 6},             /* exactly fits */
        {"Zm9vYmFy", 5, -1},            /* would overflow the output */
        {"Zm9vYg==", 3, -1},
        {"Zm9vYg==", 4, 4},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // One extra byte holds 0xee as a guard, checked after the call to catch any write past
        // out_max.
        std::vector<unsigned char> out(c.out_max + 1, 0xee);
        EXPECT_EQ(from64tobits(out.data(), c.text, c.out_max), c.want);
        EXPECT_EQ(out[c.out_max], 0xee) << "wrote past out_max";
    }
}

TEST(Base64, EveryByteRoundTrips)
{
    unsigned char bits[256];
    for (int i = 0; i < 256; i++)
        bits[i] = (unsigned char)i;
    // Lengths step by 37 up to 256: 0, 37, ..., 222, seven in all, covering each remainder of a
    // three-byte group.
    for (size_t len = 0; len <= sizeof(bits); len += 37) {
        SCOPED_TRACE(len);
        std::vector<char> text(BASE64_SIZE(len));
        to64frombits(text.data(), bits, len);
        unsigned char back[256];
        ASSERT_EQ(from64tobits(back, text.data(), sizeof(back)), (long)len);
        EXPECT_EQ(memcmp(back, bits, len), 0);
    }
}

} // namespace
