/*
 * clamav.cpp - the "clamav" section: the ClamAV virus scanner client.
 *
 * DESIGN: the rule is chosen and the address copied under the read lock,
 * which is released before any network work, so a slow daemon never holds
 * up a configuration edit. Connections are reused: one that answered well
 * goes back to the pool, one that failed in any way is closed. A pooled
 * connection the daemon has closed meanwhile (its idle time-out) is found
 * out before use and dropped, so it never costs a response its scan.
 */
#include "clamav.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "scanner.h"
#include "stages.h"
#include "timers.h"

/* Positions of the global options and of the fields of a rule. */
enum {
    // The order of these constants must match clamav_option_types below, because each constant is
    // used as an index into the section's fields array.
    CLAMAV_OPTION_ENABLED = 0,
    CLAMAV_OPTION_ADDRESS,
    CLAMAV_OPTION_PORT,
    CLAMAV_OPTION_TEMPLATE,
    CLAMAV_OPTION_MAX_SCAN_SIZE,
    CLAMAV_OPTION_PASS_UNSCANNED,
};
// The order of these constants must match clamav_rule_types, because ClamAV's constructor reads
// item.fields at these positions.
enum {
    CLAMAV_RULE_ENABLED = 0,
    CLAMAV_RULE_COMMENT,
    CLAMAV_RULE_LDAP_PROFILES,
    CLAMAV_RULE_PROFILES,
    CLAMAV_RULE_TEMPLATE,
};

// One type for each option, in enum order. The constructor passes this array with the rule types
// to scanner_fields_check().
static const FieldType clamav_option_types[] = {FieldType::BOOL, FieldType::STRING,
                                                FieldType::INT,  FieldType::STRING,
                                                FieldType::INT,  FieldType::BOOL};
static const FieldType clamav_rule_types[] = {FieldType::BOOL, FieldType::STRING,
                                              FieldType::STRING_LIST, FieldType::STRING_LIST,
                                              FieldType::STRING};

// Logged once after every kind of scan failure, so one line marks each body that went out without
// this scanner's verdict.
static const char CLAMAV_FAILED[] = "error: ClamAV: failed to check file for viruses";

static ScanConn *clamav_connection_get(const ClamTarget &target);
static void clamav_write_failed(CONNECTION_T *conn, ScanConn *clam);
static int clamav_verdict(CONNECTION_T *conn, ScanConn *clam, const std::string &template_name,
                          int wait_secs);

ClamAVSection *clamav_section = nullptr;
ClamavPool *clamavpool = nullptr;

/*------------------------------------------------------------ protocol ---*/
int
clamav_reply_parse(const std::string &line, std::string *verdict)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
        text.pop_back();
    // Both searches stop at npos when the line has no ':'. That includes the empty line a time-out
    // leaves, so such a line comes back as CLAMAV_REPLY_ERROR.
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return CLAMAV_REPLY_ERROR;
    // The third piece runs up to the next ':' or to the end. For "1: stream: OK" it is " OK"; for
    // "1: stream: X FOUND" it is " X FOUND".
    size_t third_end = text.find(':', second + 1);
    std::string third = text.substr(
        second + 1, third_end == std::string::npos ? std::string::npos : third_end - second - 1);
    // The verdict starts after the first space of the third piece, so " OK" gives "OK" (clean).
    // "1: stream:" leaves no third piece, and " " leaves nothing after the space; both give
    // NO_VERDICT.
    size_t space = third.find(' ');
    if (space == std::string::npos || space + 1 >= third.size())
        return CLAMAV_REPLY_NO_VERDICT;
    *verdict = third.substr(space + 1);
    return strncasecmp(verdict->c_str(), "OK", 2) == 0 ? CLAMAV_REPLY_CLEAN : CLAMAV_REPLY_VIRUS;
}

std::string
clamav_instream(const Filebuf *body)
{
    size_t size = body != nullptr ? body->size : 0;
    // The 4-byte length is written in network byte order, so a 5-byte body is preceded by the
    // bytes 00 00 00 05.
    uint32_t length = htonl(static_cast<uint32_t>(size));
    uint32_t end = 0;
    std::string out = "nINSTREAM\n";
    out.append(reinterpret_cast<const char *>(&length), 4);
    if (size > 0)
        out.append(body->data, size);
    // A chunk length of zero tells the daemon the stream is over. Without it, the daemon would
    // keep waiting for more chunks and never answer.
    out.append(reinterpret_cast<const char *>(&end), 4);
    return out;
}

ScanConn *
new_clam_socket(const std::string &address, int port)
{
    ScanConn *conn = scanner_connect(address, port);
    if (conn == nullptr) {
        // A leading '/' marks a Unix socket path, so the port is left out of the log line.
        if (!address.empty() && address[0] == '/')
            putlog(LOG_ANTIVIRUS | LOG_ERROR,
                   "ClamAV: Please Verify that ClamAV is listening on %s", address.c_str());
        else
            putlog(LOG_ANTIVIRUS | LOG_ERROR,
                   "ClamAV: Please Verify that ClamAV is listening on %s:%d", address.c_str(),
                   port);
        return nullptr;
    }
    // IDSESSION keeps the connection open across requests, so after an answer it can be pooled and
    // reused. If the switch fails, the connection is deleted and the caller never receives it.
    if (!conn->send("nIDSESSION\n")) {
        delete conn;
        return nullptr;
    }
    return conn;
}

/*---------------------------------------------------------------- rule ---*/
ClamAV::ClamAV(const Item &item)
    : enabled(item.fields[CLAMAV_RULE_ENABLED].number != 0),
      comment(item.fields[CLAMAV_RULE_COMMENT].text),
      ldap_profiles(item.fields[CLAMAV_RULE_LDAP_PROFILES].list),
      profiles(item.fields[CLAMAV_RULE_PROFILES].list),
      template_name(item.fields[CLAMAV_RULE_TEMPLATE].text)
{
}

bool
ClamAV::applies(const CONNECTION_T *conn) const
{
    return enabled && profile_find(conn->ldap_groups, ldap_profiles) &&
           profile_find(conn->profiles, profiles);
}

/*------------------------------------------------------------- section ---*/
ClamAVSection::ClamAVSection()
    : ScannerSection("clamav", "ClamAV: cached file already checked for viruses")
{
    scanner_fields_check(*this, clamav_option_types, clamav_rule_types);
    if (clamavpool == nullptr)
        clamavpool = new ClamavPool(static_cast<unsigned>(settings.threads.max / 10));
    processors.Add(clamav_respcheck, PROC_RESPONSE_CHECK, "clamav_respcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
    processors.Add(clamav_buffcheck, PROC_BUFFER_CHECK, "clamav_buffcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
    hooks.Add(clamav_configure, HOOK_STARTUP, "clamav_configure");
}

void
ClamAVSection::update()
{
    ScannerSection::update();
    if (clamavpool != nullptr)
        clamavpool->Clean(1);
}

bool
ClamAVSection::rule_get(CONNECTION_T *conn, ClamTarget *target)
{
    read_lock();
    const ClamAV *rule = find(conn);
    if (rule != nullptr) {
        // The strings are copied rather than referenced because the rule may be rebuilt by
        // update() as soon as unlock() lets a writer in.
        target->template_name =
            scanner_template(rule->template_name, fields[CLAMAV_OPTION_TEMPLATE].text);
        target->address = fields[CLAMAV_OPTION_ADDRESS].text;
        target->port = fields[CLAMAV_OPTION_PORT].number;
    }
    unlock();
    return rule != nullptr;
}

ScanLimit
ClamAVSection::limit_get()
{
    read_lock();
    ScanLimit limit;
    // The size is read as an integer option and widened to 64 bits for comparison with body sizes.
    limit.bytes = static_cast<uint64_t>(fields[CLAMAV_OPTION_MAX_SCAN_SIZE].number);
    limit.is_passed = fields[CLAMAV_OPTION_PASS_UNSCANNED].number != 0;
    unlock();
    return limit;
}

int
ClamAVSection::check_and_block(CONNECTION_T *conn, Filebuf *body)
{
    ClamTarget target;
    if (!rule_get(conn, &target))
        return 0;
    ScanConn *clam = clamav_connection_get(target);
    // An unreachable daemon counts as a failed scan, and 0 lets the response continue unblocked.
    if (clam == nullptr) {
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }
    if (!clam->send(clamav_instream(body))) {
        clamav_write_failed(conn, clam);
        return 0;
    }
    // A buffered body is scanned with a fixed wait, unlike a streamed one, which gets the
    // size-based extra wait in finish().
    return clamav_verdict(conn, clam, target.template_name, SCANNER_TIMEOUT_SECS);
}

/*------------------------------------------------------------ streaming ---*/
ClamStream::~ClamStream()
{
    // A stream that was never finished is left in an unknown state, so it is closed instead of
    // going back to the pool.
    delete clam;
}

bool
ClamStream::open(CONNECTION_T *conn)
{
    if (clamav_section == nullptr || !clamav_section->rule_get(conn, &target))
        return false;
    // This is set before connecting, so the caller knows a rule applied even when the daemon
    // cannot be reached.
    is_wanted = true;
    clam = clamav_connection_get(target);
    if (clam == nullptr) {
        scanner_outcome(conn, SCAN_FAILED);
        return true;
    }
    // Only the command is sent here; feed() supplies the length-prefixed chunks and finish()
    // supplies the terminator.
    if (!clam->send("nINSTREAM\n")) {
        clamav_write_failed(conn, clam);
        clam = nullptr;
    }
    return true;
}

void
ClamStream::feed(CONNECTION_T *conn, const char *data, size_t len)
{
    // An empty piece is skipped because a zero length would end the stream early. A null clam
    // means an earlier step failed and its connection is already gone.
    if (clam == nullptr || len == 0)
        return;
    uint32_t length = htonl(static_cast<uint32_t>(len));
    if (!clam->send(reinterpret_cast<const char *>(&length), sizeof length) ||
        !clam->send(data, len)) {
        /* The daemon stopped taking the stream (its own size limit, say):
         * the body goes without this scanner's verdict. */
        clamav_write_failed(conn, clam);
        // clamav_write_failed() has deleted the connection, so the pointer is cleared to make
        // later feed() and finish() calls do nothing.
        clam = nullptr;
    }
}

int
ClamStream::finish(CONNECTION_T *conn, uint64_t size)
{
    if (clam == nullptr)
        return 0;
    uint32_t end = 0;
    ScanConn *ending = clam;
    // The member is cleared before anything can fail. From here on, `ending` belongs to
    // clamav_verdict() or clamav_write_failed(), and the destructor will not delete it a second
    // time.
    clam = nullptr;
    if (!ending->send(reinterpret_cast<const char *>(&end), sizeof end)) {
        clamav_write_failed(conn, ending);
        return 0;
    }
    /* The daemon scans what it was given only once the stream ends: a
     * larger body earns a longer, still bounded, wait for the verdict. */
    uint64_t extra = std::min<uint64_t>(size / CLAMAV_BYTES_PER_SEC, CLAMAV_VERDICT_EXTRA_MAX_SECS);
    return clamav_verdict(conn, ending, target.template_name,
                          SCANNER_TIMEOUT_SECS + static_cast<int>(extra));
}

void
ClamStream::abandon()
{
    delete clam;
    clam = nullptr;
}

/*------------------------------------------------------------- helpers ---*/
/* clamav_connection_get() - an idle pooled connection the daemon has not
 * closed meanwhile, else a new one; NULL when none can be made (logged). */
static ScanConn *
clamav_connection_get(const ClamTarget &target)
{
    ScanConn *clam = nullptr;
    // Each pooled connection that is_idle() rejects is deleted and the next one is tried, until a
    // usable one turns up or the pool is empty.
    while ((clam = clamavpool->Find()) != nullptr && !clam->is_idle())
        delete clam;
    putlog(LOG_ANTIVIRUS | LOG_DEBUG, "%s clam connection found in pool",
           clam != nullptr ? "Idle" : "No");
    if (clam != nullptr)
        return clam;
    // A new connection goes to the address and port copied in rule_get(), so it reflects the
    // configuration at the time the rule was chosen.
    clam = new_clam_socket(target.address, target.port);
    if (clam == nullptr) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "%s new clam connection", "Failed to create");
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "%s", CLAMAV_FAILED);
        return nullptr;
    }
    putlog(LOG_ANTIVIRUS | LOG_DEBUG, "%s new clam connection", "Created");
    return clam;
}

/* clamav_write_failed() - a request to the daemon could not go out: the
 * connection <clam> is closed and the scan counts as failed. */
static void
clamav_write_failed(CONNECTION_T *conn, ScanConn *clam)
{
    putlog(LOG_ANTIVIRUS | LOG_ERROR, "ClamAV: Please Verify the Socket Write Permissions");
    delete clam;
    putlog(LOG_ANTIVIRUS | LOG_ERROR, "%s", CLAMAV_FAILED);
    scanner_outcome(conn, SCAN_FAILED);
}

/* clamav_verdict() - reads the daemon's answer to a whole request on
 * <clam>, waiting at most <wait_secs>, and acts on it: a virus sends the
 * block page with <template_name> and gives 1; anything else gives 0 (a
 * failure logged, not clean). <clam> goes back to the pool after a usable
 * answer and is closed otherwise. */
static int
clamav_verdict(CONNECTION_T *conn, ScanConn *clam, const std::string &template_name, int wait_secs)
{
    std::string line;
    // read_line() returns a negative value on a read error, 0 when nothing arrived within
    // wait_secs, and a positive value when a line came.
    int got = clam->read_line(&line, CLAMAV_REPLY_MAX, wait_secs);
    if (got < 0) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "ClamAV: Please Verify the Socket Read Permissions");
        delete clam;
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "%s", CLAMAV_FAILED);
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }
    // An empty line has no ':', so clamav_reply_parse() gives ERROR and the connection is closed
    // below instead of being pooled.
    if (got == 0)
        line.clear(); /* silent for too long: an empty reply */

    std::string verdict;
    int kind = clamav_reply_parse(line, &verdict);
    // Only the line ending is stripped for the log; the parser also strips trailing NULs.
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.pop_back();
    putlog(LOG_ANTIVIRUS | (kind == CLAMAV_REPLY_ERROR ? LOG_ERROR : LOG_DEBUG),
           "ClamAV response: %s", shown.c_str());
    if (kind == CLAMAV_REPLY_ERROR) {
        delete clam;
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "%s", CLAMAV_FAILED);
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }
    // The reply had the expected form, so the session is still in step and the connection can be
    // reused even when no verdict came.
    clamavpool->Add(clam);
    if (kind == CLAMAV_REPLY_NO_VERDICT) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "%s", CLAMAV_FAILED);
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }
    if (kind == CLAMAV_REPLY_CLEAN) {
        putlog(LOG_ANTIVIRUS | LOG_DEBUG, "ClamAV: no viruses found");
        scanner_outcome(conn, SCAN_CLEAN);
        return 0;
    }

    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", verdict.c_str());
    scanner_outcome(conn, SCAN_INFECTED);
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    // The block page's variables carry the filter name and the daemon's verdict text, for example
    // "X FOUND".
    conn->variables["FILTER"] = "Antivirus";
    conn->variables["REASON"] = verdict;
    scanner_block(conn, "ClamAV", &verdict, template_name, "ClamAV", verdict);
    return 1;
}

/*---------------------------------------------------------------- pool ---*/
ClamavPool::ClamavPool(unsigned capacity) : capacity(capacity)
{
    // The mutex guards only `idle`; connections are deleted after it is released.
    pthread_mutex_init(&lock, nullptr);
}

ClamavPool::~ClamavPool()
{
    // Clean(1) closes every pooled connection before the mutex is destroyed.
    Clean(1);
    pthread_mutex_destroy(&lock);
}

ScanConn *
ClamavPool::Find()
{
    pthread_mutex_lock(&lock);
    putlog(LOG_ANTIVIRUS | LOG_DEBUG, "clamav: clamav pool size: %d",
           static_cast<int>(idle.size()));
    ScanConn *conn = nullptr;
    if (!idle.empty()) {
        // The oldest connection is taken first, so connections cycle and none sits idle until the
        // timer closes it.
        conn = idle.front().conn;
        idle.pop_front();
    }
    pthread_mutex_unlock(&lock);
    return conn;
}

void
ClamavPool::Add(ScanConn *conn)
{
    AddAt(conn, time(nullptr));
}

void
ClamavPool::AddAt(ScanConn *conn, time_t now)
{
    ScanConn *dropped = nullptr;
    pthread_mutex_lock(&lock);
    putlog(LOG_ANTIVIRUS | LOG_DEBUG, "clamav: stream pool size: %d",
           static_cast<int>(idle.size()));
    // With capacity 0 nothing is dropped. With capacity 2 and entries stamped 100 and 110, adding
    // one at 120 drops the one stamped 100.
    if (capacity != 0 && idle.size() >= capacity) {
        dropped = idle.front().conn;
        idle.pop_front();
    }
    idle.push_back(Entry{conn, now});
    pthread_mutex_unlock(&lock);
    // The dropped connection is closed after the mutex is released, so other threads are not held
    // up while it closes.
    delete dropped;
}

unsigned
ClamavPool::Clean(int all)
{
    return CleanAt(all, time(nullptr));
}

unsigned
ClamavPool::CleanAt(int all, time_t now)
{
    std::list<Entry> closing;
    pthread_mutex_lock(&lock);
    size_t before = idle.size();
    for (auto it = idle.begin(); it != idle.end();) {
        // With CLAMAV_POOL_IDLE_SECS at 60, an entry stamped 1000 is closed at 1060 but kept at
        // 1059.
        if (all == 1 || now - it->added >= CLAMAV_POOL_IDLE_SECS) {
            closing.push_back(*it);
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
    pthread_mutex_unlock(&lock);
    unsigned removed = static_cast<unsigned>(closing.size());
    // Nothing is logged when the pool was empty. The line is logged at LOG_ANTIVIRUS only when a
    // connection was actually closed.
    if (before > 0)
        putlog(removed > 0 ? LOG_ANTIVIRUS : LOG_DEBUG, "ClamAV: removed %u of %u idle connections",
               removed, static_cast<unsigned>(before));
    // Closing happens outside the mutex for the same reason as in AddAt().
    for (Entry &entry : closing)
        delete entry.conn;
    return removed;
}

unsigned
ClamavPool::size()
{
    pthread_mutex_lock(&lock);
    unsigned n = static_cast<unsigned>(idle.size());
    pthread_mutex_unlock(&lock);
    return n;
}

void
clamav_pool_cleanup(void *arg)
{
    (void)arg;
    if (clamav_section == nullptr || clamavpool == nullptr)
        return;
    // A disabled section keeps no idle connections; otherwise only the stale ones are closed.
    clamavpool->Clean(clamav_section->is_enabled() ? 0 : 1);
}

StageResult
clamav_configure(void *a, void *b)
{
    (void)a;
    (void)b;
    if (timers_global == nullptr)
        return StageResult::DECLINED;
    // The timer repeats every CLAMAV_POOL_TIMER_SECS. A connection put back just after one pass is
    // still young at the next pass, so it can sit idle for nearly twice CLAMAV_POOL_IDLE_SECS.
    timers_add(timers_global, CLAMAV_POOL_TIMER_SECS, TIMER_FL_REPEAT, clamav_pool_cleanup,
               nullptr);
    return StageResult::OK;
}

/*---------------------------------------------------------- processors ---*/
StageResult
clamav_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    if (clamav_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // This stage only asks whether a rule matches; no bytes are sent to the daemon here.
    return stage_done_if(clamav_section->check_match(conn) != 0);
}

StageResult
clamav_respcheck(CONNECTION_T *conn, Filebuf *fb)
{
    if (clamav_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // This stage runs the actual scan, and DONE means the block page has replaced the response.
    return stage_done_if(clamav_section->check_and_block(conn, fb) != 0);
}
