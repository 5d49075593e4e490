/*
 * scanner.cpp - what the virus scanner clients share: bounded connections
 * to scanner daemons, temporary files, the cached-clean skip, the outcome
 * record behind the clean mark, and the block page.
 *
 * DESIGN: a daemon is an outside party that may stall at any point, so the
 * connection does its own non-blocking I/O against a deadline instead of
 * going through Socket, whose writes queue and whose flush blocks; a
 * connection thread never waits on a daemon for longer than
 * SCANNER_TIMEOUT_SECS at a time.
 */
#include "scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "accesslog.h"
#include "assertion.h"
#include "blocks.h"
#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "network.h"
#include "template.h"

/* Positions of the fields every file-scanning rule starts with. */
enum {
    // Indices into Item::fields shared by every file-scanning rule; scanner_fields_check() asserts
    // the declared types by position.
    SCAN_RULE_ENABLED = 0,
    SCAN_RULE_COMMENT,
    SCAN_RULE_PROFILES,
    SCAN_RULE_TEMPLATE,
};

/* Bodies let through unscanned although a rule applied; only added to. */
static std::atomic<uint64_t> scanner_unscanned_total{0};

static bool scan_wait(int fd, short events, int64_t deadline_ms);

/*------------------------------------------------------------ ScanConn ---*/
ScanConn::ScanConn(int fd) : fd(fd)
{
    // Non-blocking mode makes every send and recv return at once, so all waiting goes through
    // scan_wait() with a deadline; if F_GETFL fails, the flags are left as they are.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

ScanConn::~ScanConn()
{
    if (fd >= 0)
        close(fd);
}

bool
ScanConn::send(const char *data, size_t len, int timeout_secs)
{
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL keeps a daemon that has closed from raising SIGPIPE; the send fails with an
        // error instead, and the method returns false.
        ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Each stall gets a fresh deadline: with a limit of 10 seconds, a daemon that takes a few
        // bytes every 9 seconds keeps the send going, and only one stall longer than 10 seconds
        // ends it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            scan_wait(fd, POLLOUT, log_now_ms() + timeout_secs * 1000LL))
            continue;
        // Reached when send returns 0, on any other error, or when the wait ran out.
        return false;
    }
    return true;
}

/* fill() - one read into <pending>: 1 when bytes came, 0 at the deadline,
 * -1 at the end of the stream or on an error. */
int
ScanConn::fill(int64_t deadline_ms)
{
    char block[4096];
    for (;;) {
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n > 0) {
            pending.append(block, static_cast<size_t>(n));
            return 1;
        }
        // A recv of 0 means the daemon closed its end.
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // scan_wait() returns false both at the deadline and on a poll error; the clock tells them
        // apart, giving 0 for the deadline and -1 for the error.
        if (!scan_wait(fd, POLLIN, deadline_ms))
            return log_now_ms() >= deadline_ms ? 0 : -1;
    }
}

int
ScanConn::read_line(std::string *line, size_t max, int timeout_secs)
{
    // One deadline covers the whole line: every fill() below gets the same value, unlike send(),
    // which renews it on each stall.
    int64_t deadline = log_now_ms() + timeout_secs * 1000LL;
    // How much of pending is known to hold no line feed, so each round searches only the newly
    // read bytes.
    size_t searched = 0;
    for (;;) {
        size_t eol = pending.find('\n', searched);
        if (eol != std::string::npos) {
            // The line kept is cut to max bytes, but the whole line is removed from pending: with
            // max 5 and pending "ABCDEFG\nX", line becomes "ABCDE" and pending becomes "X".
            line->assign(pending, 0, std::min(eol + 1, max));
            pending.erase(0, eol + 1);
            return 1;
        }
        searched = pending.size();
        int rc = fill(deadline);
        if (rc <= 0)
            return rc;
    }
}

int
ScanConn::read_some(std::string *out, size_t max, int timeout_secs)
{
    // Bytes left over from read_line() are handed out first, without a read.
    if (pending.empty()) {
        int rc = fill(log_now_ms() + timeout_secs * 1000LL);
        if (rc <= 0)
            return rc;
    }
    size_t n = std::min(max, pending.size());
    out->assign(pending, 0, n);
    pending.erase(0, n);
    return static_cast<int>(n);
}

bool
ScanConn::is_idle() const
{
    // Bytes the caller never took mean the daemon sent more than was asked for.
    if (!pending.empty())
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    // A poll with no wait: 0 means nothing is readable, neither data nor a hang-up.
    return poll(&p, 1, 0) == 0;
}

/* scan_wait() - waits until <fd> is ready for <events>; false at the
 * deadline or on a poll error. A hang-up counts as ready: the next read or
 * write tells what it was. */
static bool
scan_wait(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        // The time left is worked out again on each round, so a signal that interrupts poll does
        // not stretch the wait.
        int64_t left = deadline_ms - log_now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        // The timeout is capped at 1,000,000 ms so the int cast cannot overflow; a longer wait
        // just takes another round.
        int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000000)));
        if (rc > 0)
            return true;
        // EINTR and a poll that returned 0 both loop; the next round returns false once left
        // reaches 0.
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

ScanConn *
scanner_connect_unix(const std::string &path, int timeout_secs)
{
    int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // At most one byte less than the smaller of sun_path and SCANNER_UNIX_PATH_MAX is copied, so
    // the zeroed struct keeps a terminating zero; a longer path is cut short.
    size_t n = std::min(path.size(), std::min(sizeof sun.sun_path, SCANNER_UNIX_PATH_MAX) - 1);
    memcpy(sun.sun_path, path.data(), n);
    /* A Unix connect waits only while the daemon's backlog is full; the
     * send time-out bounds that wait. */
    struct timeval tv = {timeout_secs, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
        close(fd);
        return nullptr;
    }
    struct timeval none = {0, 0};
    // Once connected, the send time-out is cleared, because ScanConn waits with its own deadlines
    // on a non-blocking descriptor.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return new ScanConn(fd);
}

ScanConn *
scanner_connect(const std::string &address, int port, int timeout_secs)
{
    if (address.empty())
        return nullptr;
    // An address beginning with "/" is a Unix socket path, and <port> is then unused.
    if (address[0] == '/')
        return scanner_connect_unix(address, timeout_secs);
    int fd = net_connect(address.c_str(), port, timeout_secs);
    return fd >= 0 ? new ScanConn(fd) : nullptr;
}

/*-------------------------------------------------------- ScanTempFile ---*/
ScanTempFile::ScanTempFile() {}

ScanTempFile::~ScanTempFile()
{
    // Only a created file has a path, so an object that was never created, or whose create()
    // failed, unlinks nothing.
    if (!path_.empty())
        unlink(path_.c_str());
}

bool
ScanTempFile::create(const std::string &dir, const Filebuf *body)
{
    // An empty directory becomes the root, and "/" is added only when it is missing, so "/tmp" and
    // "/tmp/" both give "/tmp/" followed by the prefix and "XXXXXX".
    std::string name = dir.empty() ? "/" : dir;
    if (name.back() != '/')
        name += '/';
    name += SCANNER_TEMPFILE_PREFIX;
    name += "XXXXXX";
    /* mkstemp() makes the file 0600 whatever the umask. */
    int fd = mkstemp(&name[0]);
    if (fd < 0) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "cannot create a temporary file in %s: %s",
               dir.empty() ? "/" : dir.c_str(), strerror(errno));
        return false;
    }
    path_ = name;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    size_t done = 0;
    // A null body leaves the file empty.
    size_t size = body != nullptr ? body->size : 0;
    while (done < size) {
        ssize_t n = write(fd, body->data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes, or any error other than EINTR, ends the loop with done short of
        // size; the check below reports that.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // A failed close counts like a short write: the file is removed and path_ is cleared, so the
    // destructor does not unlink it a second time.
    if (close(fd) != 0 || done < size) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "cannot write the temporary file %s", path_.c_str());
        unlink(path_.c_str());
        path_.clear();
        return false;
    }
    return true;
}

std::string
ScanTempFile::base_name() const
{
    size_t slash = path_.rfind('/');
    // A path without "/" is returned whole.
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::string
scanner_tmpdir()
{
    // Empty when the general section does not exist; ScanTempFile::create() turns that into "/".
    return general_section != nullptr ? general_section->tmpdir_get() : std::string();
}

/*---------------------------------------------------------------- rules ---*/
ScanRule::ScanRule(const Item &item)
    : enabled(item.fields[SCAN_RULE_ENABLED].number != 0),
      comment(item.fields[SCAN_RULE_COMMENT].text), profiles(item.fields[SCAN_RULE_PROFILES].list),
      template_name(item.fields[SCAN_RULE_TEMPLATE].text)
{
}

bool
ScanRule::applies(const CONNECTION_T *conn) const
{
    return enabled && profile_find(conn->profiles, profiles);
}

bool
scanner_skips(const CONNECTION_T *conn, bool enabled)
{
    // The section's enabled option being off and the request's antivirus bypass bit each skip
    // every rule of the scanner.
    return !enabled || (conn->bypass & CONN_BYPASS_ANTIVIRUS) != 0;
}

void
scanner_fields_check(const Section &section, const FieldType *options, size_t n_options,
                     const FieldType *rule_fields, size_t n_rule_fields)
{
    /* Positions are the contract with the section file: checked once. */
    PELM_ASSERT(section.fields.size() == n_options);
    for (size_t i = 0; i < n_options; i++)
        PELM_ASSERT(section.fields[i].type == options[i]);
    for (const Subsection &sub : section.subsections) {
        PELM_ASSERT(sub.fields.size() == n_rule_fields);
        for (size_t i = 0; i < n_rule_fields; i++)
            PELM_ASSERT(sub.fields[i].type == rule_fields[i]);
    }
}

int
scanner_needs_scan(const CONNECTION_T *conn, bool found, const char *skipped_line)
{
    if (!found)
        return 0;
    // A cached copy already marked clean, and not being stored anew, passes without a scan; the
    // section's line is logged at debug level.
    if (scanner_cached_clean(conn)) {
        putlog(LOG_ANTIVIRUS | LOG_DEBUG, "%s", skipped_line);
        return 0;
    }
    return 1;
}

/*------------------------------------------------------------- verdicts ---*/
std::string
scanner_template(const std::string &rule_template, const std::string &section_template)
{
    // The first non-empty of the rule's template, the section's, and "virus".
    if (!rule_template.empty())
        return rule_template;
    if (!section_template.empty())
        return section_template;
    return SCANNER_TEMPLATE_DEFAULT;
}

bool
scanner_cached_clean(const CONNECTION_T *conn)
{
    // All four conditions are needed: a cache object, the cache section, no storing of this
    // response in progress, and the CACHE_CLEAN flag on the object.
    return conn->cache != nullptr && cache_section != nullptr &&
           (conn->flags & CONN_FL_STORING) == 0 &&
           (cache_section->flag_get(conn->cache) & CACHE_CLEAN) != 0;
}

void
scanner_outcome(CONNECTION_T *conn, int outcome)
{
    // Bits gather over all scanners of one response; SCAN_INFECTED sets neither bit.
    if (outcome == SCAN_CLEAN)
        conn->scans |= SCAN_SEEN_CLEAN;
    else if (outcome == SCAN_FAILED)
        conn->scans |= SCAN_SEEN_UNSURE;
}

bool
scanner_marks_clean(const CONNECTION_T *conn)
{
    // With one scanner clean and another failed, scans is 3, so the object is not marked; clean
    // alone gives 1 and it is marked; no scan at all gives 0 and it is not.
    return (conn->scans & SCAN_SEEN_CLEAN) != 0 && (conn->scans & SCAN_SEEN_UNSURE) == 0;
}

void
scanner_unscanned(CONNECTION_T *conn, const char *why)
{
    // Relaxed ordering is enough because the counter is only ever added to and read as a tally.
    scanner_unscanned_total.fetch_add(1, std::memory_order_relaxed);
    // Recorded as a failed scan, so no cache object of this response is marked clean.
    scanner_outcome(conn, SCAN_FAILED);
    putlog(LOG_ANTIVIRUS | LOG_WARNING, "virus scanners: %s passed unscanned: %s",
           conn->request != nullptr && conn->request->url != nullptr ? conn->request->url : "-",
           why);
}

uint64_t
scanner_unscanned_count()
{
    return scanner_unscanned_total.load(std::memory_order_relaxed);
}

void
scanner_block(CONNECTION_T *conn, const char *scanner, const std::string *virus,
              const std::string &template_name, const std::string &filter_name,
              const std::string &reason)
{
    blocks_add(BLOCKS_SCANNER);
    conn->variables["AVSCANNER"] = scanner;
    if (virus != nullptr)
        conn->variables["VIRUSNAME"] = *virus;
    // A zero result from sending the named page leads to one more try with the default page,
    // skipped when the named page already is the default.
    if (template_section != nullptr &&
        template_section->send(template_name.c_str(), conn, SCANNER_BLOCK_STATUS) == 0 &&
        template_name != SCANNER_TEMPLATE_DEFAULT)
        template_section->send(SCANNER_TEMPLATE_DEFAULT, conn, SCANNER_BLOCK_STATUS);
    conn->log.filter_name = filter_name;
    // An empty reason is logged as "-".
    conn->log.reason = reason.empty() ? "-" : reason;
    conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_DENIED);
    conn->log.set_peercode(ACCESSLOG_PEER_DIRECT);
    conn->log.peer_host = TEMPLATE_PEER_HOST;
    conn->log.status = SCANNER_BLOCK_STATUS;
}

void
scanner_block_unscannable(CONNECTION_T *conn, const char *filter, const char *filter_name,
                          const char *why)
{
    // The same text fills both VIRUSNAME and REASON on the page, while <why> alone becomes the log
    // reason: why "too large" gives "not scanned: too large".
    std::string virus = "not scanned: ";
    virus += why;
    conn->variables["FILTER"] = filter;
    conn->variables["REASON"] = virus;
    scanner_block(conn, "Scanning size limit", &virus, SCANNER_TEMPLATE_DEFAULT, filter_name, why);
}
