/*
 * accesslog_test.cpp - the access-log record: both lines field by field,
 * code texts, escaping of hostile fields, legends on new files, writing
 * failures and rotation by size through the shared writer.
 */
#include "accesslog.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "globals.h"
#include "log.h"
#include "test_util.h"

namespace
{

using test_util::file_exists;
using test_util::read_file;

const struct timeval START = {1700000000, 250999}; /* 2023-11-14 22:13:20.250999 UTC */
const struct timeval END = {1700000001, 500000};   /* 1249 ms later */

/* A record as the pipeline leaves it after a cache hit for a named user. */
LogEntry
filled_entry()
{
    LogEntry entry;
    entry.set_cachecode(ACCESSLOG_CACHE_TCP_HIT);
    entry.set_peercode(ACCESSLOG_PEER_DIRECT);
    entry.client = "10.0.0.7";
    entry.start = START;
    entry.status = 200;
    entry.size = 1234;
    entry.method = "GET";
    entry.url = "http://example.org/a?b=c";
    entry.user = "alice";
    entry.peer_host = "example.org";
    entry.content_type = "text/html";
    entry.user_agent = "curl/8.5";
    entry.referer = "http://example.org/";
    entry.filter_name = "keyword-filter";
    entry.reason = "time limit restrictions";
    entry.profiles = "staff,web";
    entry.interface = "127.0.0.1";
    entry.port = "8080";
    entry.client_id = 17;
    return entry;
}

/* Splits a line (without its leading line feed) at blanks outside double
 * quotes, the way a reader of either format would: inside quotes a backslash
 * takes the byte after it along, so an escaped quote does not end the field. */
std::vector<std::string>
fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    bool is_quoted = false;
    bool is_escaped = false;
    // Each byte is kept in its field, quotes and backslashes included; only a blank outside quotes
    // is dropped as a separator. For example, "a b" c splits into the two fields "a b" with its
    // quotes and c.
    for (char c : line) {
        // The byte after a backslash is kept without being looked at, so an escaped quote does not
        // toggle is_quoted. Outside quotes a backslash is an ordinary byte.
        if (is_escaped) {
            is_escaped = false;
        } else if (is_quoted && c == '\\') {
            is_escaped = true;
        } else if (c == '"') {
            is_quoted = !is_quoted;
        } else if (c == ' ' && !is_quoted) {
            fields.push_back(field);
            field.clear();
            continue;
        }
        field += c;
    }
    // The last field is pushed even when empty. A line with n separating blanks therefore always
    // gives n+1 fields, and an empty line gives one empty field.
    fields.push_back(field);
    return fields;
}

/* What a reader of the extended log gets back from the inside of a quoted
 * field: the byte after each backslash, or the byte of the two hex digits
 * after "\x". A lone backslash at the end, or "\x" without two hex digits,
 * is a fault of the writer and reads as "<bad>". */
std::string
unquote(const std::string &inside)
{
    std::string out;
    for (size_t i = 0; i < inside.size(); i++) {
        if (inside[i] != '\\') {
            out += inside[i];
            continue;
        }
        // A backslash as the last byte has nothing to take along.
        if (i + 1 >= inside.size())
            return "<bad>";
        if (inside[i + 1] != 'x') {
            out += inside[++i];
            continue;
        }
        // Both hex digits must exist and be hex. For "\x0A", of size 4, i is 0 and i+3 is 3, which
        // is inside the string.
        if (i + 3 >= inside.size() || !isxdigit(static_cast<unsigned char>(inside[i + 2])) ||
            !isxdigit(static_cast<unsigned char>(inside[i + 3])))
            return "<bad>";
        // Base 16 turns the two digits into one byte; "0D", for example, gives 13, a carriage
        // return.
        out += static_cast<char>(std::stoi(inside.substr(i + 2, 2), nullptr, 16));
        // Steps over x and both digits; the loop's own increment then moves past the second digit.
        i += 3;
    }
    return out;
}

/* Every record is one line that starts with a line feed: strip it and make
 * sure no other line break got in. */
std::string
one_line(const std::string &line)
{
    // EXPECT rather than ASSERT because ASSERT can only be used in a function returning void. On
    // an empty line the empty body gives fields_of one empty field, and the caller's field-count
    // ASSERT then fails.
    EXPECT_FALSE(line.empty());
    if (line.empty())
        return "";
    EXPECT_EQ(line[0], '\n');
    std::string body = line.substr(1);
    // A CR or LF inside the body would let one field start a forged record on a new line.
    EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos) << body;
    return body;
}

// index is a position in the fields_of result, name labels the trace, and want is the exact field
// text including any quotes.
struct FieldCase {
    size_t index;
    const char *name;
    const char *want;
};

/*------------------------------------------------------------- lines ---*/

const FieldCase native_fields[] = {
    {0, "start seconds.milliseconds", "1700000000.250"},
    {1, "elapsed milliseconds", "1249"},
    {2, "client", "10.0.0.7"},
    {3, "cachecode/status", "TCP_HIT/200"},
    {4, "size", "1234"},
    {5, "method", "GET"},
    {6, "url", "http://example.org/a?b=c"},
    {7, "username", "alice"},
    {8, "peercode/peer", "DIRECT/example.org"},
    {9, "mime", "text/html"},
};

TEST(AccessLogLine, NativeFieldByField)
{
    LogEntry entry = filled_entry();
    std::vector<std::string> fields = fields_of(one_line(entry.Build(END)));
    // Checked before indexing, so a line with too few fields stops the test instead of reading
    // past the vector.
    ASSERT_EQ(fields.size(), std::size(native_fields));
    for (const FieldCase &c : native_fields) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fields[c.index], c.want);
    }
    // Build also stores the end time it was given in the record.
    EXPECT_EQ(entry.end.tv_sec, END.tv_sec);
    EXPECT_EQ(entry.end.tv_usec, END.tv_usec);
}

// The extended line's bracketed date depends on the process time zone. This fixture pins TZ to UTC
// for each test and puts the old value back afterwards.
class AccessLogUtc : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The pointer getenv returns may not survive setenv, so its text is copied into saved_tz_
        // first.
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library read TZ again; without it the change may not reach the time
        // conversions.
        tzset();
    }
    void TearDown() override
    {
        // Unsetting, rather than setting an empty value, restores the state of a process that had
        // no TZ at all.
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

// The record id joins start seconds.milliseconds, client id, interface and port with '-'. The
// bracketed date is one second past the start time given at START, so it comes from the end time.
const FieldCase extended_fields[] = {
    {0, "record id", "\"1700000000.250-17-127.0.0.1-8080\""},
    {1, "elapsed milliseconds", "1249"},
    {2, "client", "10.0.0.7"},
    {3, "username", "\"alice\""},
    {4, "client id", "\"17\""},
    {5, "date of the end", "[14/Nov/2023:22:13:21]"},
    {6, "method and url", "\"GET http://example.org/a?b=c\""},
    {7, "status", "200"},
    {8, "size", "1234"},
    {9, "referer", "\"http://example.org/\""},
    {10, "user agent", "\"curl/8.5\""},
    {11, "mime", "text/html"},
    {12, "filter name and reason", "\"keyword-filter time limit restrictions\""},
    {13, "profiles", "\"staff,web\""},
    {14, "interface:port", "\"127.0.0.1:8080\""},
};

TEST_F(AccessLogUtc, ExtendedFieldByField)
{
    LogEntry entry = filled_entry();
    std::vector<std::string> fields = fields_of(one_line(entry.apache_Build(END)));
    ASSERT_EQ(fields.size(), std::size(extended_fields));
    for (const FieldCase &c : extended_fields) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fields[c.index], c.want);
    }

    /* An IPv6 client and interface: the port stays apart from the address. */
    entry.client = "2001:db8::7";
    // The record id keeps the bare IPv6 address. Field 14 brackets it, so the colon before the
    // port cannot be mistaken for one of the address's own colons.
    entry.interface = "::1";
    fields = fields_of(one_line(entry.apache_Build(END)));
    ASSERT_EQ(fields.size(), std::size(extended_fields));
    EXPECT_EQ(fields[0], "\"1700000000.250-17-::1-8080\"");
    EXPECT_EQ(fields[2], "2001:db8::7");
    EXPECT_EQ(fields[14], "\"[::1]:8080\"");
}

/* The whole lines, byte for byte: every separator and quote in its place. */
TEST_F(AccessLogUtc, WholeLinesOfAFilledRecord)
{
    LogEntry entry = filled_entry();
    EXPECT_EQ(entry.Build(END), "\n1700000000.250 1249 10.0.0.7 TCP_HIT/200 1234 GET "
                                "http://example.org/a?b=c alice DIRECT/example.org text/html");
    EXPECT_EQ(entry.apache_Build(END),
              "\n\"1700000000.250-17-127.0.0.1-8080\" 1249 10.0.0.7 \"alice\" \"17\" "
              "[14/Nov/2023:22:13:21] \"GET http://example.org/a?b=c\" 200 1234 "
              "\"http://example.org/\" \"curl/8.5\" text/html \"keyword-filter time limit "
              "restrictions\" \"staff,web\" \"127.0.0.1:8080\"");
}

struct TimeCase {
    const char *what;
    struct timeval start, end;
    const char *want_start; /* first native field */
    const char *want_elapsed;
};

// Worked cases. A start of 250999 µs prints .250, not .251. 7000 µs pads to .007. An end before
// the start clamps to 0. 3600 s plus 1000 µs gives 3600000 + 1 = 3600001 ms.
const TimeCase time_cases[] = {
    {"milliseconds are cut, not rounded",
     {1700000000, 250999},
     {1700000001, 500000},
     "1700000000.250",
     "1249"},
    {"milliseconds keep three digits",
     {1700000000, 7000},
     {1700000000, 7000},
     "1700000000.007",
     "0"},
    {"a clock set back gives 0, not a negative time",
     {1700000005, 0},
     {1700000000, 0},
     "1700000005.000",
     "0"},
    {"long requests", {1700000000, 0}, {1700003600, 1000}, "1700000000.000", "3600001"},
};

TEST(AccessLogLine, StartAndElapsedTime)
{
    for (const TimeCase &c : time_cases) {
        SCOPED_TRACE(c.what);
        LogEntry entry = filled_entry();
        entry.start = c.start;
        // The same record and end time go through both formats, so both must agree on the start
        // and elapsed values.
        std::vector<std::string> native = fields_of(one_line(entry.Build(c.end)));
        ASSERT_GE(native.size(), 2u);
        EXPECT_EQ(native[0], c.want_start);
        EXPECT_EQ(native[1], c.want_elapsed);
        std::vector<std::string> extended = fields_of(one_line(entry.apache_Build(c.end)));
        ASSERT_GE(extended.size(), 2u);
        // The extended record id opens with a quote, so comparison starts at offset 1. Only the
        // seconds.milliseconds prefix is compared, since the id goes on with '-' parts.
        EXPECT_EQ(extended[0].substr(1, strlen(c.want_start)), c.want_start);
        EXPECT_EQ(extended[1], c.want_elapsed);
    }
}

TEST(AccessLogLine, SizesBeyondFourGigabytesAreNotTruncated)
{
    LogEntry entry = filled_entry();
    // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so a 32-bit size would
    // print a wrapped number.
    entry.size = 5000000000ULL;
    EXPECT_EQ(fields_of(one_line(entry.Build(END)))[4], "5000000000");
    EXPECT_EQ(fields_of(one_line(entry.apache_Build(END)))[8], "5000000000");
}

/*------------------------------------------------------------- codes ---*/

struct CodeCase {
    int code;
    const char *want;
};

// Codes 17 and -1 lie outside the named range and must print as UNSPECIFIED rather than index past
// a table.
const CodeCase cache_code_cases[] = {
    {0, "UNSPECIFIED"},
    {1, "TCP_HIT"},
    {2, "TCP_MISS"},
    {3, "TCP_REFRESH_HIT"},
    {4, "TCP_REF_FAIL_HIT"},
    {5, "TCP_REFRESH_MISS"},
    {6, "TCP_CLIENT_REFRESH"},
    {7, "TCP_IMS_HIT"},
    {8, "TCP_IMS_MISS"},
    {9, "TCP_DENIED"},
    {10, "UDP_HIT"},
    {11, "UDP_MISS"},
    {12, "UDP_HIT_OBJ"},
    {13, "UDP_DENIED"},
    {14, "UDP_INVALID"},
    {15, "DNS_FAILED"},
    {16, "TCP_CONNECTION_FAILED"},
    {17, "UNSPECIFIED"},
    {-1, "UNSPECIFIED"},
};

// Codes 20 and -1 both fall back to NONE. The texts are expected exactly as they are spelled here.
const CodeCase peer_code_cases[] = {
    {0, "NONE"},
    {1, "DIRECT"},
    {2, "FIREWALL_IP_DIRECT"},
    {3, "FIRST_PARENT_MISS"},
    {4, "FIRST_UP_PARENT"},
    {5, "LOCAL_IP_DIRECT"},
    {6, "SIBLING_HIT"},
    {7, "NO_DIRECT_FAIL"},
    {8, "NO_PARENT_DIRECT"},
    {9, "PARENT_HIT"},
    {10, "SINGLE_PARENT"},
    {11, "SOURCE_FASTEST"},
    {12, "PARENT_UDP_HIT_OBJ"},
    {13, "SIBLING_UDP_HIT_OBJ"},
    {14, "PASSTHROUGH_PARENT"},
    {15, "SSL_PARENT_MISS"},
    {16, "DEFAULT_PARENT"},
    {17, "ROUNDROBIN_PARENT"},
    {18, "CLOSEST_PARENT_MISS"},
    {19, "CLOEST_DIRECT"},
    {20, "NONE"}, /* the CARP code has no text of its own */
    {-1, "NONE"},
};

TEST(AccessLogCodes, CacheCodeTexts)
{
    for (const CodeCase &c : cache_code_cases) {
        SCOPED_TRACE(c.code);
        LogEntry entry = filled_entry();
        entry.set_cachecode(c.code);
        EXPECT_STREQ(entry.cachecode(), c.want);
        // Field 3 of the native line is the code text, a slash and the status, so the accessor and
        // the line are checked to agree.
        EXPECT_EQ(fields_of(one_line(entry.Build(END)))[3], std::string(c.want) + "/200");
    }
}

TEST(AccessLogCodes, PeerCodeTexts)
{
    for (const CodeCase &c : peer_code_cases) {
        SCOPED_TRACE(c.code);
        LogEntry entry = filled_entry();
        entry.set_peercode(c.code);
        EXPECT_STREQ(entry.peercode(), c.want);
        EXPECT_EQ(fields_of(one_line(entry.Build(END)))[8], std::string(c.want) + "/example.org");
    }
}

/*------------------------------------------------------ record state ---*/

TEST(AccessLogRecord, NewRecordAndResetDefaults)
{
    struct timeval before;
    // before and after bracket both the constructor and Reset. A start stamp between them must
    // have been taken at that moment; only whole seconds are compared.
    gettimeofday(&before, nullptr);
    LogEntry fresh;
    LogEntry reused = filled_entry();
    reused.Reset();
    struct timeval after;
    gettimeofday(&after, nullptr);

    // One set of checks covers a new record and a reset one. Reset must clear every request field
    // to "-" or zero just as the constructor does.
    for (const LogEntry *entry : {&fresh, &reused}) {
        SCOPED_TRACE(entry == &fresh ? "new record" : "after Reset");
        EXPECT_GE(entry->start.tv_sec, before.tv_sec);
        EXPECT_LE(entry->start.tv_sec, after.tv_sec);
        EXPECT_EQ(entry->cache_code, 0);
        EXPECT_EQ(entry->peer_code, 0);
        EXPECT_EQ(entry->status, 0);
        EXPECT_EQ(entry->size, 0u);
        for (const std::string *text : {&entry->method, &entry->url, &entry->peer_host,
                                        &entry->content_type, &entry->user_agent, &entry->referer,
                                        &entry->filter_name, &entry->reason, &entry->profiles})
            EXPECT_EQ(*text, "-");
    }
    /* What belongs to the connection outlives the request. */
    EXPECT_EQ(fresh.client, "-");
    EXPECT_EQ(fresh.user, "-");
    EXPECT_EQ(reused.client, "10.0.0.7");
    EXPECT_EQ(reused.user, "alice");
    EXPECT_EQ(reused.interface, "127.0.0.1");
    EXPECT_EQ(reused.port, "8080");
    EXPECT_EQ(reused.client_id, 17u);
}

/*---------------------------------------------------------- escaping ---*/

struct EscapeCase {
    const char *what;
    std::string text;
    const char *want;
};

// accesslog_escape turns blanks, double quotes, bytes below 0x20 and 0x7F into % with two
// uppercase hex digits. Percent signs, backslashes and bytes above 0x7F pass as they are, and an
// empty text becomes "-".
const EscapeCase escape_cases[] = {
    {"plain text stays", "http://a.example/x?y=1", "http://a.example/x?y=1"},
    {"blank", "a b", "a%20b"},
    {"double quote", "say \"hi\"", "say%20%22hi%22"},
    {"line breaks", "a\r\nb", "a%0D%0Ab"},
    {"tab and escape", "\t\x1b[31m", "%09%1B[31m"},
    {"NUL and DEL", std::string("a\0b\x7f", 4), "a%00b%7F"},
    {"percent signs are left as sent", "%41%20", "%41%20"},
    {"a backslash is no control byte", "a\\b", "a\\b"},
    {"bytes above 0x7F are not control bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"empty becomes a dash", "", "-"},
};

TEST(AccessLogEscape, UnquotedFieldsTurnUnsafeBytesIntoPercentCodes)
{
    for (const EscapeCase &c : escape_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(accesslog_escape(c.text), c.want);
    }
}

// accesslog_quote keeps blanks. It puts a backslash before each backslash and double quote, and
// writes control bytes and 0x7F as \x with two uppercase hex digits. The written-out "\x41" gets
// its backslash doubled, so unquote returns it as typed rather than as the byte 0x41.
const EscapeCase quote_cases[] = {
    {"plain text stays", "http://a.example/x?y=1", "http://a.example/x?y=1"},
    {"blanks stay", "Mozilla/5.0 (X11; Linux)", "Mozilla/5.0 (X11; Linux)"},
    {"a double quote is escaped", "say \"hi\"", "say \\\"hi\\\""},
    {"a backslash is escaped", "C:\\dir\\", "C:\\\\dir\\\\"},
    {"a backslash before a quote", "\\\"", "\\\\\\\""},
    {"line breaks", "a\r\nb", "a\\x0D\\x0Ab"},
    {"tab and escape", "\t\x1b[31m", "\\x09\\x1B[31m"},
    {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
    {"a written-out escape is not taken for one", "\\x41", "\\\\x41"},
    {"percent signs are left as sent", "%41%20", "%41%20"},
    {"bytes above 0x7F are not control bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"empty becomes a dash", "", "-"},
};

TEST(AccessLogEscape, QuotedFieldsKeepBlanksAndCanBeReadBack)
{
    for (const EscapeCase &c : quote_cases) {
        SCOPED_TRACE(c.what);
        std::string quoted = accesslog_quote(c.text);
        EXPECT_EQ(quoted, c.want);
        /* Nothing inside can end the quotes or the line. */
        std::vector<std::string> fields = fields_of("\"" + quoted + "\" next");
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], "\"" + quoted + "\"");
        EXPECT_EQ(quoted.find_first_of("\r\n"), std::string::npos);
        // Empty input is skipped here, because its output "-" reads back as a dash, not as an
        // empty text.
        if (!c.text.empty()) {
            EXPECT_EQ(unquote(quoted), c.text);
        }
    }
}

struct HostileCase {
    const char *what;
    // A pointer to a string member lets one loop put each hostile value into whichever field the
    // case names.
    std::string LogEntry::*field;
    std::string value;
    size_t native_index;   /* SIZE_MAX: not in the native line */
    size_t extended_index; /* SIZE_MAX: not in the extended line */
    const char *want_native;
    const char *want_extended;
};

// The method is percent-escaped even inside its quoted field, so the first blank still parts
// method from URL. The client and content type are percent-escaped in both lines. The reason comes
// after the filter name in field 12.
const HostileCase hostile_cases[] = {
    {"URL with blanks, quotes and a forged record", &LogEntry::url,
     "http://a/x y\"\n1 2 3 TCP_HIT/200", 6, 6, "http://a/x%20y%22%0A1%202%203%20TCP_HIT/200",
     "\"GET http://a/x y\\\"\\x0A1 2 3 TCP_HIT/200\""},
    {"user agent closing its quotes", &LogEntry::user_agent, "Mozilla\" \"evil", SIZE_MAX, 10,
     nullptr, "\"Mozilla\\\" \\\"evil\""},
    {"user agent ending in a backslash", &LogEntry::user_agent, "evil\\", SIZE_MAX, 10, nullptr,
     "\"evil\\\\\""},
    {"user agent with blanks", &LogEntry::user_agent, "Mozilla/5.0 (X11; Linux)", SIZE_MAX, 10,
     nullptr, "\"Mozilla/5.0 (X11; Linux)\""},
    {"referer with CR LF", &LogEntry::referer, "http://r/\r\nX: y", SIZE_MAX, 9, nullptr,
     "\"http://r/\\x0D\\x0AX: y\""},
    {"user name with blanks and control bytes", &LogEntry::user, "bob smith\x01", 7, 3,
     "bob%20smith%01", "\"bob smith\\x01\""},
    {"client address from X-Forwarded-For", &LogEntry::client, "1.2.3.4, 5.6.7.8", 2, 2,
     "1.2.3.4,%205.6.7.8", "1.2.3.4,%205.6.7.8"},
    {"method: the first word of its quoted field", &LogEntry::method, "GET /x", 5, 6, "GET%20/x",
     "\"GET%20/x http://example.org/a?b=c\""},
    {"content type from the server", &LogEntry::content_type, "text/html; charset=\"utf-8\"", 9, 11,
     "text/html;%20charset=%22utf-8%22", "text/html;%20charset=%22utf-8%22"},
    {"empty URL", &LogEntry::url, "", 6, 6, "-", "\"GET -\""},
    {"reason keeps its blanks but not quotes", &LogEntry::reason, "word \"x\"\n", SIZE_MAX, 12,
     nullptr, "\"keyword-filter word \\\"x\\\"\\x0A\""},
    {"profiles with a blank", &LogEntry::profiles, "day staff,web", SIZE_MAX, 13, nullptr,
     "\"day staff,web\""},
};

TEST_F(AccessLogUtc, HostileFieldsCannotBreakARecord)
{
    for (const HostileCase &c : hostile_cases) {
        SCOPED_TRACE(c.what);
        LogEntry entry = filled_entry();
        // Assigns the hostile value through the member pointer on a fresh copy, so no case leaks
        // into the next.
        entry.*c.field = c.value;
        std::vector<std::string> native = fields_of(one_line(entry.Build(END)));
        std::vector<std::string> extended = fields_of(one_line(entry.apache_Build(END)));
        // An unchanged field count in both lines shows that no blank, quote or line break in the
        // value moved any field.
        ASSERT_EQ(native.size(), std::size(native_fields));
        ASSERT_EQ(extended.size(), std::size(extended_fields));
        if (c.native_index != SIZE_MAX) {
            EXPECT_EQ(native[c.native_index], c.want_native);
        }
        if (c.extended_index != SIZE_MAX) {
            EXPECT_EQ(extended[c.extended_index], c.want_extended);
        }
        /* The other fields are where they were. */
        EXPECT_EQ(native[4], "1234");
        EXPECT_EQ(extended[14], "\"127.0.0.1:8080\"");
    }
}

/*------------------------------------------------------------- files ---*/

/* The access logs and the system log in a temporary directory; every
 * setting put back afterwards. */
class AccessLogFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Every file the tests write goes into this temporary directory, and settings_ restores
        // the changed global settings in TearDown.
        ASSERT_TRUE(tmp_.make());
        settings_.save(tmp_.file("system.log"));
        settings.logs.level = 0x7FFFFFF;
        settings.daemonize = 1;
        // Rotation is set per case in EachFileRotatesBySizeOnItsOwn; the other tests run with this
        // starting value.
        settings.logs.size_limit = 0;
        settings.logs.process_old = 2;
        use_paths(tmp_.file("access.log"), tmp_.file("extended.log"));
    }
    void TearDown() override
    {
        // Empty paths close both logs and leave no global path pointing into the temporary
        // directory.
        use_paths("", "");
        settings_.restore();
    }

    static void use_paths(const std::string &native, const std::string &extended)
    {
        // Both logs are closed first, so the next write opens the newly set path rather than a
        // file already open.
        logfile_close(&access_log);
        logfile_close(&extended_log);
        // A failed ASSERT in this void helper only leaves the helper; the test itself goes on.
        ASSERT_EQ(
            s_strncpy(settings.paths.access_log, native.c_str(), sizeof(settings.paths.access_log)),
            0);
        ASSERT_EQ(s_strncpy(settings.paths.extended_log, extended.c_str(),
                            sizeof(settings.paths.extended_log)),
                  0);
    }

    /* Names in <dir> made of a time stamp and <suffix>. */
    static std::vector<std::string> stamped(const std::string &dir, const std::string &suffix)
    {
        // Matches only names exactly fourteen characters longer than the suffix that end in it.
        // Sorting makes moved[0] the smallest name when several exist.
        static const size_t STAMP_LEN = 14; /* YYYYmmddHHMMSS */
        std::vector<std::string> names;
        for (const auto &file : std::filesystem::directory_iterator(dir)) {
            std::string name = file.path().filename().string();
            if (name.size() == STAMP_LEN + suffix.size() &&
                name.compare(STAMP_LEN, std::string::npos, suffix) == 0)
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test_util::TempDir tmp_;
    test_util::LogSettings settings_;
};

struct WriterCase {
    const char *what;
    // Member-function pointers let one loop drive both writers and their matching builders.
    int (LogEntry::*write)(const struct timeval &);
    std::string (LogEntry::*build)(const struct timeval &);
    const char *file;
    const char *legend;
    const char *other_file;
};

const WriterCase writer_cases[] = {
    {"native", &LogEntry::Write, &LogEntry::Build, "access.log", accesslog_legend, "extended.log"},
    {"extended", &LogEntry::apache_Write, &LogEntry::apache_Build, "extended.log",
     accesslog_extended_legend, "access.log"},
};

TEST_F(AccessLogFiles, LegendsAreTheDocumentedTexts)
{
    // The legends have no trailing line feed. The first record's leading line feed ends the legend
    // line.
    EXPECT_EQ(std::string(accesslog_legend) + "\n",
              "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
              "method url username peercode/peer mime\n");
    EXPECT_EQ(std::string(accesslog_extended_legend) + "\n",
              "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
              "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
              "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
              "\"interface_ip:interface_port\"\n");
}

TEST_F(AccessLogFiles, NewFileStartsWithTheLegendThenOneRecordPerLine)
{
    for (const WriterCase &c : writer_cases) {
        SCOPED_TRACE(c.what);
        LogEntry entry = filled_entry();
        // The record is built before it is written, so the file must hold exactly the bytes Build
        // produces.
        std::string first = (entry.*c.build)(END);
        ASSERT_EQ((entry.*c.write)(END), 0);
        entry.status = 404;
        std::string second = (entry.*c.build)(END);
        ASSERT_EQ((entry.*c.write)(END), 0);

        // Legend, then each record with its own leading line feed; the file never ends with a line
        // feed.
        std::string want = std::string(c.legend) + first + second;
        EXPECT_EQ(read_file(tmp_.file(c.file)), want);
        /* Reopening a file that already has records adds no second legend. */
        logfile_close(c.file == std::string("access.log") ? &access_log : &extended_log);
        ASSERT_EQ((entry.*c.write)(END), 0);
        EXPECT_EQ(read_file(tmp_.file(c.file)), want + second);
    }
}

TEST_F(AccessLogFiles, StatusZeroWritesNothing)
{
    LogEntry entry = filled_entry();
    // A status of 0 means no request completed: both writers return 0 and create no file.
    entry.status = 0;
    EXPECT_EQ(entry.Write(END), 0);
    EXPECT_EQ(entry.apache_Write(END), 0);
    EXPECT_FALSE(file_exists(tmp_.file("access.log")));
    EXPECT_FALSE(file_exists(tmp_.file("extended.log")));
}

TEST_F(AccessLogFiles, UnconfiguredFileIsSkipped)
{
    // With empty paths both writers return 0 without opening anything, and nothing is said in the
    // system log.
    use_paths("", "");
    LogEntry entry = filled_entry();
    EXPECT_EQ(entry.Write(), 0);
    EXPECT_EQ(entry.apache_Write(), 0);
    EXPECT_EQ(read_file(tmp_.file("system.log")), "");
}

struct OpenFailureCase {
    const char *what;
    int (LogEntry::*write)(const struct timeval &);
    bool is_native;
    const char *want_line; /* path appended */
};

const OpenFailureCase open_failure_cases[] = {
    {"native", &LogEntry::Write, true,
     "error: advice: [system: open64:2:No such file or directory], in Write, unable to open "
     "logfile "},
    {"extended", &LogEntry::apache_Write, false,
     "error: advice: [system: s_open64:2:No such file or directory], in apache_Write, unable to "
     "open file "},
};

TEST_F(AccessLogFiles, UnopenableFileDropsTheRecordAndSaysWhy)
{
    // A file in a directory that does not exist cannot be opened (error 2, no such file). The
    // writer returns -1 and logs the path.
    std::string missing = tmp_.file("no-such-dir/log");
    use_paths(missing, missing);
    for (const OpenFailureCase &c : open_failure_cases) {
        SCOPED_TRACE(c.what);
        LogEntry entry = filled_entry();
        EXPECT_EQ((entry.*c.write)(END), -1);
        // The system log line must end with the failing path and a line feed.
        EXPECT_NE(read_file(tmp_.file("system.log")).find(c.want_line + missing + "\n"),
                  std::string::npos)
            << read_file(tmp_.file("system.log"));
    }
}

TEST_F(AccessLogFiles, UnopenableFileIsReportedOnceNotPerRecord)
{
    std::string missing = tmp_.file("no-such-dir/log");
    use_paths(missing, missing);
    for (int i = 0; i < 5; i++) {
        LogEntry entry = filled_entry();
        EXPECT_EQ(entry.Write(END), -1);
        EXPECT_EQ(entry.apache_Write(END), -1);
    }
    std::string text = read_file(tmp_.file("system.log"));
    for (const char *said :
         {"in Write, unable to open logfile ", "in apache_Write, unable to open file "}) {
        size_t first = text.find(said);
        EXPECT_NE(first, std::string::npos) << said;
        // The first and last occurrences being at the same position shows that each text appears
        // exactly once over the five records.
        EXPECT_EQ(first, text.rfind(said)) << text;
    }
}

struct RotationCase {
    int process_old_logs;
    size_t want_stamped; /* moved files kept next to the log */
};

// 0 deletes the full file; 2 moves it to a time-stamped name next to the log.
const RotationCase rotation_cases[] = {
    {0, 0}, /* the full file is deleted */
    {2, 1}, /* the full file is moved to a time-stamped name and kept */
};

TEST_F(AccessLogFiles, EachFileRotatesBySizeOnItsOwn)
{
    for (const RotationCase &c : rotation_cases) {
        SCOPED_TRACE(c.process_old_logs);
        // A directory per case keeps one case's stamped files out of the other's count.
        std::string dir = tmp_.file("case" + std::to_string(c.process_old_logs));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        use_paths(dir + "/access.log", dir + "/extended.log");
        settings.logs.process_old = c.process_old_logs;

        LogEntry entry = filled_entry();
        std::string record = entry.Build(END);
        std::string extended_record = entry.apache_Build(END);
        std::string extended_file = std::string(accesslog_extended_legend) + extended_record;
        /* One byte more than the extended log holds after its first record;
         * the access log reaches it after <n_fill> records of its own. */
        settings.logs.size_limit = static_cast<long long>(extended_file.size() + 1);
        // n_fill is the smallest record count that brings the access log to the limit. With, say,
        // a 100-byte legend, 110-byte records and a limit of 300: 210 is below 300, 320 is not, so
        // n_fill is 2.
        size_t n_fill = 1;
        while (strlen(accesslog_legend) + n_fill * record.size() <
               static_cast<size_t>(settings.logs.size_limit))
            n_fill++;

        ASSERT_EQ(entry.apache_Write(END), 0);
        // The write that reaches the limit rotates the file; the one extra write starts a new
        // file, which gets a fresh legend.
        for (size_t i = 0; i < n_fill + 1; i++)
            ASSERT_EQ(entry.Write(END), 0);

        EXPECT_EQ(read_file(dir + "/access.log"), std::string(accesslog_legend) + record);
        std::vector<std::string> moved = stamped(dir, "-access.log");
        ASSERT_EQ(moved.size(), c.want_stamped);
        if (!moved.empty()) {
            std::string full = accesslog_legend;
            for (size_t i = 0; i < n_fill; i++)
                full += record;
            // The moved file holds the legend and exactly n_fill records, so nothing was lost or
            // duplicated by the move.
            EXPECT_EQ(read_file(dir + "/" + moved[0]), full);
        }
        /* The extended log counts its own bytes: still below the limit, it
         * was neither rotated nor touched by the other file's rotation. */
        EXPECT_EQ(read_file(dir + "/extended.log"), extended_file);
        EXPECT_TRUE(stamped(dir, "-extended.log").empty());
        /* Its next record reaches the limit and rotates it alone. */
        ASSERT_EQ(entry.apache_Write(END), 0);
        // Rotation follows the write that reached the limit, so no extended log is left until the
        // next record.
        EXPECT_FALSE(file_exists(dir + "/extended.log"));
        EXPECT_EQ(stamped(dir, "-extended.log").size(), c.want_stamped);
        // The access log is left exactly as it was by the extended log's rotation.
        EXPECT_EQ(read_file(dir + "/access.log"), std::string(accesslog_legend) + record);
    }
}

} // namespace
