/*
 * accesslog.h - LogEntry, the access-log record of one request, and its two
 * lines: the native space-separated line for the access log and the extended
 * line with quoted fields for the extended log. Both files are written and
 * rotated by the shared log-file writer of log.h.
 */
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

/* Cache result codes (LogEntry::cache_code); their texts come from
 * LogEntry::cachecode(). Any other value reads "UNSPECIFIED". */
constexpr int ACCESSLOG_CACHE_TCP_HIT = 1;
constexpr int ACCESSLOG_CACHE_TCP_MISS = 2;
constexpr int ACCESSLOG_CACHE_TCP_REFRESH_HIT = 3;
constexpr int ACCESSLOG_CACHE_TCP_REF_FAIL_HIT = 4;
constexpr int ACCESSLOG_CACHE_TCP_REFRESH_MISS = 5;
constexpr int ACCESSLOG_CACHE_TCP_CLIENT_REFRESH = 6;
constexpr int ACCESSLOG_CACHE_TCP_IMS_HIT = 7;
constexpr int ACCESSLOG_CACHE_TCP_IMS_MISS = 8;
constexpr int ACCESSLOG_CACHE_TCP_DENIED = 9;
constexpr int ACCESSLOG_CACHE_UDP_HIT = 10;
constexpr int ACCESSLOG_CACHE_UDP_MISS = 11;
constexpr int ACCESSLOG_CACHE_UDP_HIT_OBJ = 12;
constexpr int ACCESSLOG_CACHE_UDP_DENIED = 13;
constexpr int ACCESSLOG_CACHE_UDP_INVALID = 14;
constexpr int ACCESSLOG_CACHE_DNS_FAILED = 15;
constexpr int ACCESSLOG_CACHE_TCP_CONNECTION_FAILED = 16;

/* Peer result codes (LogEntry::peer_code); texts from LogEntry::peercode().
 * Any other value reads "NONE". */
constexpr int ACCESSLOG_PEER_DIRECT = 1;
constexpr int ACCESSLOG_PEER_FIREWALL_IP_DIRECT = 2;
constexpr int ACCESSLOG_PEER_FIRST_PARENT_MISS = 3;
constexpr int ACCESSLOG_PEER_FIRST_UP_PARENT = 4;
constexpr int ACCESSLOG_PEER_LOCAL_IP_DIRECT = 5;
constexpr int ACCESSLOG_PEER_SIBLING_HIT = 6;
constexpr int ACCESSLOG_PEER_NO_DIRECT_FAIL = 7;
constexpr int ACCESSLOG_PEER_NO_PARENT_DIRECT = 8;
constexpr int ACCESSLOG_PEER_PARENT_HIT = 9;
constexpr int ACCESSLOG_PEER_SINGLE_PARENT = 10;
constexpr int ACCESSLOG_PEER_SOURCE_FASTEST = 11;
constexpr int ACCESSLOG_PEER_PARENT_UDP_HIT_OBJ = 12;
constexpr int ACCESSLOG_PEER_SIBLING_UDP_HIT_OBJ = 13;
constexpr int ACCESSLOG_PEER_PASSTHROUGH_PARENT = 14;
constexpr int ACCESSLOG_PEER_SSL_PARENT_MISS = 15;
constexpr int ACCESSLOG_PEER_DEFAULT_PARENT = 16;
constexpr int ACCESSLOG_PEER_ROUNDROBIN_PARENT = 17;
constexpr int ACCESSLOG_PEER_CLOSEST_PARENT_MISS = 18;
constexpr int ACCESSLOG_PEER_CLOSEST_DIRECT = 19; /* its text is "CLOEST_DIRECT" */

/* The legends: the first line of every new access-log and extended-log file.
 * The file holds the legend without a line feed of its own, because every
 * record starts with one: a new file reads legend, line feed, first record. */
extern const char accesslog_legend[];
extern const char accesslog_extended_legend[];

/* accesslog_escape() - <text> made safe for an unquoted field of a record,
 * which ends at the first blank: control bytes (below 0x20, and 0x7F), double
 * quotes and blanks become "%XX" (upper-case hex). Everything else, '%'
 * included, is kept as it is, so a URL reads as it was sent. An empty text
 * becomes "-", so no field is ever missing from a line. */
std::string accesslog_escape(const std::string &text);

/* accesslog_quote() - <text> made safe for the inside of a quoted field,
 * which ends at the first bare double quote: a double quote becomes \" and a
 * backslash \\, control bytes (below 0x20, and 0x7F) become \xHH (upper-case
 * hex); blanks, '%' and everything else stay as they are. A reader undoes it
 * by taking the byte after each backslash, or the two hex digits after "\x".
 * An empty text becomes "-". */
std::string accesslog_quote(const std::string &text);

/*
 * LogEntry - the access-log record of the current request of one connection.
 * Belongs to the connection's thread. The pipeline and the filters fill the
 * public fields; Reset() starts a new request; Write() and apache_Write() add
 * the finished record to the two files. Every text field is printed through
 * accesslog_escape() where it stands unquoted (the whole native line; the
 * extended line's client, content type, method and record id) and through
 * accesslog_quote() inside the extended line's quotes (user, URL, referer,
 * user agent, filter name, reason, profiles), where blanks stay.
 */
class LogEntry
{
  public:
    int cache_code = 0;        /* ACCESSLOG_CACHE_* */
    int peer_code = 0;         /* ACCESSLOG_PEER_* */
    std::string client = "-";  /* client address (X-Forwarded-For's when sent) */
    struct timeval start = {}; /* set by Reset() */
    struct timeval end = {};   /* set by the last Build() */
    int status = 0;            /* HTTP status; 0: the record is not written */
    uint64_t size = 0;         /* bytes sent to the client */
    std::string method = "-";
    std::string url = "-";
    std::string user = "-";      /* user name the request is attributed to */
    std::string peer_host = "-"; /* host the response came from; "pelmora" for our own */
    std::string content_type = "-";
    std::string user_agent = "-";
    std::string referer = "-";
    std::string filter_name = "-"; /* filter that blocked or answered */
    std::string reason = "-";      /* why it did */
    std::string profiles = "-";    /* applied profiles joined with "," */
    std::string interface = "-";   /* local address the client connected to; the
                                    * extended line writes an IPv6 one in brackets
                                    * before its port, "[::1]:8080" */
    std::string port = "-";        /* listening port, as text */
    unsigned client_id = 0;        /* the connection's number */

    /* The initial values above, then Reset(). */
    LogEntry();

    /* Reset() - starts the record of a new request: start time now, both
     * codes, status and size 0; method, URL, peer host, content type, user
     * agent, referer, filter name, reason and profiles "-". Client, user,
     * interface, port and client id belong to the connection and stay. */
    void Reset();

    void set_cachecode(int code);
    void set_peercode(int code);
    /* The texts of the two codes (static strings). */
    const char *cachecode() const;
    const char *peercode() const;

    /* Build() - the native line, starting with a line feed; sets <end> to
     * <now> (the current time without it). */
    std::string Build();
    std::string Build(const struct timeval &now);

    /* apache_Build() - the extended line, starting with a line feed, with the
     * local date of <now>; sets <end> to <now> (the current time without it). */
    std::string apache_Build();
    std::string apache_Build(const struct timeval &now);

    /* Write() / apache_Write() - appends the native (extended) line to the
     * access log (extended log). Nothing is done for status 0 or when that
     * file is not configured. Returns 0 when written or skipped; -1 when the
     * file could not be opened or written (logged; the record is lost and a
     * failed file has been rotated). */
    int Write();
    int Write(const struct timeval &now);
    int apache_Write();
    int apache_Write(const struct timeval &now);
};
