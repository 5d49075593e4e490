/*
 * accesslog.cpp - the access-log record of a request and its native and
 * extended lines.
 *
 * DESIGN: a LogEntry belongs to its connection's thread and is read and
 * written without a lock. A line is built on that thread, then handed whole to
 * logfile_write(), which appends it under the file's own mutex (once the
 * proxy runs, to the bytes the log writer thread writes out) and rotates the
 * file exactly as it does the system log; the two files never share a lock.
 */
#include "accesslog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.h"
#include "misc.h"

/* Each legend is held without the line feed the quoted text ends in: the
 * first record supplies it (see accesslog.h). */
const char accesslog_legend[] = "#start_time_in_seconds.milliseconds elapsed_time client "
                                "cachecode/status size method url username peercode/peer mime";
const char accesslog_extended_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
    "\"HTTP_method proto://url\" status size \"http_referer\" \"useragent\" mime "
    "\"filter_name filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\"";

static const char *const accesslog_cache_texts[] = {
    "UNSPECIFIED",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",
    "TCP_IMS_MISS",
    "TCP_DENIED",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_HIT_OBJ",
    "UDP_DENIED",
    "UDP_INVALID",
    "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};

static const char *const accesslog_peer_texts[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

static const size_t ACCESSLOG_DATE_MAX = 64; /* bytes of the bracketed date */

/* Bytes of a record besides its variable fields, reserved up front. */
static const size_t ACCESSLOG_LINE_RESERVE = 96;

static std::string accesslog_encode(const std::string &text, bool is_quoted);
static void accesslog_encode_to(std::string &out, const std::string &text, bool is_quoted);
static void accesslog_append_signed(std::string &out, long long value);
static void accesslog_append_unsigned(std::string &out, unsigned long long value);
static void accesslog_append_start(std::string &out, const struct timeval &start);
static long long accesslog_elapsed_ms(const struct timeval &from, const struct timeval &to);
static int accesslog_write(LOGFILE *file, const std::string &line, const char *call,
                           const char *func, const char *what);

/*---------------------------------------------------------- escaping ---*/
std::string
accesslog_escape(const std::string &text)
{
    return accesslog_encode(text, false);
}

std::string
accesslog_quote(const std::string &text)
{
    return accesslog_encode(text, true);
}

/*-------------------------------------------------------- life cycle ---*/
LogEntry::LogEntry()
{
    Reset();
}

void
LogEntry::Reset()
{
    gettimeofday(&start, nullptr);
    cache_code = 0;
    peer_code = 0;
    status = 0;
    size = 0;
    method = "-";
    url = "-";
    peer_host = "-";
    content_type = "-";
    /* A keep-alive request without these lines must not inherit the values
     * of the request before it. */
    user_agent = "-";
    referer = "-";
    filter_name = "-";
    reason = "-";
    profiles = "-";
}

/*------------------------------------------------------------- codes ---*/
void
LogEntry::set_cachecode(int code)
{
    cache_code = code;
}

void
LogEntry::set_peercode(int code)
{
    peer_code = code;
}

const char *
LogEntry::cachecode() const
{
    const int n =
        static_cast<int>(sizeof(accesslog_cache_texts) / sizeof(accesslog_cache_texts[0]));
    return cache_code > 0 && cache_code < n ? accesslog_cache_texts[cache_code]
                                            : accesslog_cache_texts[0];
}

const char *
LogEntry::peercode() const
{
    const int n = static_cast<int>(sizeof(accesslog_peer_texts) / sizeof(accesslog_peer_texts[0]));
    return peer_code > 0 && peer_code < n ? accesslog_peer_texts[peer_code]
                                          : accesslog_peer_texts[0];
}

/*------------------------------------------------------------- lines ---*/
std::string
LogEntry::Build()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return Build(now);
}

std::string
LogEntry::Build(const struct timeval &now)
{
    end = now;
    /* Put together piece by piece: formatted printing of the two records
     * was a tenth of a small request's work. */
    std::string line;
    line.reserve(ACCESSLOG_LINE_RESERVE + client.size() + method.size() + url.size() + user.size() +
                 peer_host.size() + content_type.size());
    line += '\n';
    accesslog_append_start(line, start);
    line += ' ';
    accesslog_append_signed(line, accesslog_elapsed_ms(start, end));
    line += ' ';
    accesslog_encode_to(line, client, false);
    line += ' ';
    line += cachecode();
    line += '/';
    accesslog_append_signed(line, status);
    line += ' ';
    accesslog_append_unsigned(line, size);
    for (const std::string *field : {&method, &url, &user}) {
        line += ' ';
        accesslog_encode_to(line, *field, false);
    }
    line += ' ';
    line += peercode();
    line += '/';
    accesslog_encode_to(line, peer_host, false);
    line += ' ';
    accesslog_encode_to(line, content_type, false);
    return line;
}

std::string
LogEntry::apache_Build()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return apache_Build(now);
}

std::string
LogEntry::apache_Build(const struct timeval &now)
{
    end = now;
    char date[ACCESSLOG_DATE_MAX];
    thread_local TimeStampCache stamp;
    strftime_cached(&stamp, end.tv_sec, "[%d/%b/%Y:%H:%M:%S]", date, sizeof(date));

    /* The record id is made of words joined by "-", and the method is the
     * first word of its quoted field: both keep the unquoted escaping, so
     * that a reader can split them at their blanks and dashes. */
    std::string line;
    line.reserve(ACCESSLOG_LINE_RESERVE * 2 + client.size() + user.size() + method.size() +
                 url.size() + referer.size() + user_agent.size() + content_type.size() +
                 filter_name.size() + reason.size() + profiles.size() +
                 2 * (interface.size() + port.size()));
    line += "\n\"";
    accesslog_append_start(line, start);
    line += '-';
    accesslog_append_unsigned(line, client_id);
    line += '-';
    const size_t iface_at = line.size();
    accesslog_encode_to(line, interface, false);
    const std::string iface = line.substr(iface_at);
    line += '-';
    const size_t port_at = line.size();
    accesslog_encode_to(line, port, false);
    const std::string listen_port = line.substr(port_at);
    line += "\" ";
    accesslog_append_signed(line, accesslog_elapsed_ms(start, end));
    line += ' ';
    accesslog_encode_to(line, client, false);
    line += " \"";
    accesslog_encode_to(line, user, true);
    line += "\" \"";
    accesslog_append_unsigned(line, client_id);
    line += "\" ";
    line += date;
    line += " \"";
    accesslog_encode_to(line, method, false);
    line += ' ';
    accesslog_encode_to(line, url, true);
    line += "\" ";
    accesslog_append_signed(line, status);
    line += ' ';
    accesslog_append_unsigned(line, size);
    line += " \"";
    accesslog_encode_to(line, referer, true);
    line += "\" \"";
    accesslog_encode_to(line, user_agent, true);
    line += "\" ";
    accesslog_encode_to(line, content_type, false);
    line += " \"";
    accesslog_encode_to(line, filter_name, true);
    line += ' ';
    accesslog_encode_to(line, reason, true);
    line += "\" \"";
    /* No profiles is an empty list, not a missing field. */
    if (!profiles.empty())
        accesslog_encode_to(line, profiles, true);
    line += "\" \"";
    /* "[::1]:8080": the port must stay apart from an IPv6 address's colons. */
    const bool is_v6 = iface.find(':') != std::string::npos;
    if (is_v6)
        line += '[';
    line += iface;
    if (is_v6)
        line += ']';
    line += ':';
    line += listen_port;
    line += '"';
    return line;
}

/*----------------------------------------------------------- writing ---*/
int
LogEntry::Write()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return Write(now);
}

int
LogEntry::Write(const struct timeval &now)
{
    if (status == 0)
        return 0;
    return accesslog_write(&access_log, Build(now), "open64", "Write", "unable to open logfile");
}

int
LogEntry::apache_Write()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return apache_Write(now);
}

int
LogEntry::apache_Write(const struct timeval &now)
{
    if (status == 0)
        return 0;
    return accesslog_write(&extended_log, apache_Build(now), "s_open64", "apache_Write",
                           "unable to open file");
}

/*----------------------------------------------------------- helpers ---*/
/* The escaping of accesslog_escape() (<is_quoted> false) and
 * accesslog_quote() (true). */
static std::string
accesslog_encode(const std::string &text, bool is_quoted)
{
    std::string out;
    out.reserve(text.size());
    accesslog_encode_to(out, text, is_quoted);
    return out;
}

/* Appends <text> escaped to <out>: "-" for an empty text. Control bytes
 * would end or split a line, or drive a terminal showing it. */
static void
accesslog_encode_to(std::string &out, const std::string &text, bool is_quoted)
{
    if (text.empty()) {
        out += '-';
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool is_control = c < 0x20 || c == 0x7F;
        if (is_quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (is_control || (!is_quoted && (c == '"' || c == ' '))) {
            out += is_quoted ? "\\x" : "%";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
}

/* Append <value> in decimal. */
static void
accesslog_append_signed(std::string &out, long long value)
{
    char digits[24];
    char *at = digits + sizeof(digits);
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
    do {
        *--at = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        *--at = '-';
    out.append(at, static_cast<size_t>(digits + sizeof(digits) - at));
}

static void
accesslog_append_unsigned(std::string &out, unsigned long long value)
{
    char digits[24];
    char *at = digits + sizeof(digits);
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(at, static_cast<size_t>(digits + sizeof(digits) - at));
}

/* Appends the start time as seconds, a dot and three digits of milliseconds. */
static void
accesslog_append_start(std::string &out, const struct timeval &start)
{
    accesslog_append_signed(out, static_cast<long long>(start.tv_sec));
    int ms = static_cast<int>(start.tv_usec / 1000);
    out += '.';
    if (ms < 0) {
        accesslog_append_signed(out, ms);
        return;
    }
    out += static_cast<char>('0' + ms / 100 % 10);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
}

/* Milliseconds from <from> to <to>; a clock set back reads 0, not a
 * negative time. */
static long long
accesslog_elapsed_ms(const struct timeval &from, const struct timeval &to)
{
    long long ms = timeval_diff_ms(&from, &to);
    return ms > 0 ? ms : 0;
}

/* Hands <line> to the shared writer and reports a failure once, in the words
 * of <call> (the system call), <func> (the writer) and <what>. */
static int
accesslog_write(LOGFILE *file, const std::string &line, const char *call, const char *func,
                const char *what)
{
    int rc = logfile_write(file, line.data(), line.size());
    if (rc == 0)
        return 0;
    int err = errno;
    /* A disk that stays full would otherwise bring one line per record. */
    unsigned long n_lost = 0;
    if ((rc == -1 || rc == -2) && !logfile_loss_due(file, &n_lost))
        return -1;
    std::string note = logfile_loss_note(n_lost);
    if (rc == -1)
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, %s %s%s", call, err, strerror(err), func,
               what, file->path, note.c_str());
    else if (rc == -2)
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write to logfile %s%s", err,
               strerror(err), func, file->path, note.c_str());
    return -1;
}
