/*
 * scanner.h - what the virus scanner clients share: a connection to a
 * scanner daemon whose every wait has a deadline, the temporary file a body
 * is handed over in, the skip of a cached copy already scanned clean, the
 * record of each scan's outcome that decides the clean mark of a cache
 * object, and the block page with its access-log record.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "connection.h"
#include "section.h"

class Filebuf;
struct CONNECTION_T;

/* Longest wait for a scanner daemon: connecting, each stall while a request
 * goes out, and the whole of its answer. */
constexpr int SCANNER_TIMEOUT_SECS = 10;
constexpr char SCANNER_TEMPLATE_DEFAULT[] = "virus";
constexpr int SCANNER_BLOCK_STATUS = 403; /* status of a block page, also logged */
constexpr char SCANNER_TEMPFILE_PREFIX[] = "pelmora-scan-";
constexpr size_t SCANNER_UNIX_PATH_MAX = 108; /* bytes of a Unix socket path kept */

/* Outcomes of one scan, for scanner_outcome(). */
constexpr int SCAN_CLEAN = 0;    /* the scanner answered: no virus */
constexpr int SCAN_INFECTED = 1; /* the scanner answered: a virus */
constexpr int SCAN_FAILED = 2;   /* no usable answer: the response goes on unscanned */

/* The bits of CONNECTION_T::scans. */
constexpr unsigned SCAN_SEEN_CLEAN = 0x1;  /* some scanner answered clean */
constexpr unsigned SCAN_SEEN_UNSURE = 0x2; /* some scanner gave no verdict */

/*
 * ScanConn - one connection to a scanner daemon: a descriptor and what was
 * read past the last line. Sending fails when the daemon takes nothing for
 * <timeout_secs>; reading fails when the whole answer takes longer.
 */
class ScanConn
{
  public:
    explicit ScanConn(int fd);
    ~ScanConn(); /* closes the descriptor */
    ScanConn(const ScanConn &) = delete;
    ScanConn &operator=(const ScanConn &) = delete;

    /* send() - all <len> bytes of <data>; false on an error or a stall of
     * <timeout_secs>. */
    bool send(const char *data, size_t len, int timeout_secs = SCANNER_TIMEOUT_SECS);
    bool send(const std::string &text, int timeout_secs = SCANNER_TIMEOUT_SECS)
    {
        return send(text.data(), text.size(), timeout_secs);
    }

    /* read_line() - the next line, its line feed included, into <line>, cut
     * to <max> bytes (the rest of a longer line is read and dropped). Waits
     * at most <timeout_secs> in all. Returns 1 for a line, 0 when the time
     * ran out, -1 when the daemon closed or the read failed first. */
    int read_line(std::string *line, size_t max, int timeout_secs = SCANNER_TIMEOUT_SECS);

    /* read_some() - what one read brings, at most <max> bytes (bytes left
     * from a line come first). Returns the count, 0 on time-out, -1 at the
     * end of the stream or on an error. */
    int read_some(std::string *out, size_t max, int timeout_secs = SCANNER_TIMEOUT_SECS);

    /* is_idle() - the daemon has neither closed nor sent anything unasked:
     * a pooled connection is fit to be used again. */
    bool is_idle() const;

    int fd; /* owned */

  private:
    int fill(int64_t deadline_ms);
    std::string pending; /* bytes read but not handed out yet */
};

/* scanner_connect_unix() - a connection to the Unix socket <path> (at most
 * SCANNER_UNIX_PATH_MAX - 1 bytes of it), waiting at most <timeout_secs>;
 * NULL on failure. */
ScanConn *scanner_connect_unix(const std::string &path, int timeout_secs = SCANNER_TIMEOUT_SECS);

/* scanner_connect() - a connection to a daemon at <address>: a Unix socket
 * when it begins with "/" (at most SCANNER_UNIX_PATH_MAX - 1 bytes of it),
 * else the TCP <port> of that host. Waits at most <timeout_secs>. NULL on
 * failure (not logged: each client says which daemon failed). */
ScanConn *scanner_connect(const std::string &address, int port,
                          int timeout_secs = SCANNER_TIMEOUT_SECS);

/*
 * ScanTempFile - a body written to a new file for a daemon that scans
 * files: made with mkstemp() in the configured temporary directory (empty:
 * "/"), mode 0600, named SCANNER_TEMPFILE_PREFIX and six random characters.
 * The destructor removes it, so every way out of a scan removes it.
 */
class ScanTempFile
{
  public:
    ScanTempFile();
    ~ScanTempFile();
    ScanTempFile(const ScanTempFile &) = delete;
    ScanTempFile &operator=(const ScanTempFile &) = delete;

    /* create() - creates the file in <dir> and writes <body> into it, then
     * closes it. False (logged, nothing left behind) when either fails. */
    bool create(const std::string &dir, const Filebuf *body);

    const std::string &path() const
    {
        return path_;
    }
    /* base_name() - the part of the path after its last "/". */
    std::string base_name() const;

  private:
    std::string path_; /* "" until created */
};

/*
 * ScanRule - a rule of the file-scanning sections, whose first fields are,
 * by position: enabled, comment, profiles, template.
 */
class ScanRule
{
  public:
    explicit ScanRule(const Item &item);

    /* applies() - enabled, and its profiles hold for the request's. */
    bool applies(const CONNECTION_T *conn) const;

    bool enabled;
    std::string comment;
    StringList profiles;
    std::string template_name;
};

/* scanner_skips() - no rule of a scanner applies to <conn>: the section is
 * off (<enabled> false) or the request bypasses the virus scanners. */
bool scanner_skips(const CONNECTION_T *conn, bool enabled);

/* scanner_needs_scan() - the answer of a buffer check: 1 when a rule
 * applies (<found>) and the body is not a cached copy already scanned
 * clean (then <skipped_line> is logged and the answer is 0). */
int scanner_needs_scan(const CONNECTION_T *conn, bool found, const char *skipped_line);

/* scanner_fields_check() - asserts that the section file declares, by
 * position, the global options <options> of <section> and the fields
 * <rule_fields> of each of its subsections. */
void scanner_fields_check(const Section &section, const FieldType *options, size_t n_options,
                          const FieldType *rule_fields, size_t n_rule_fields);
template <size_t N_OPTIONS, size_t N_RULE_FIELDS>
void
scanner_fields_check(const Section &section, const FieldType (&options)[N_OPTIONS],
                     const FieldType (&rule_fields)[N_RULE_FIELDS])
{
    scanner_fields_check(section, options, N_OPTIONS, rule_fields, N_RULE_FIELDS);
}

/*
 * ScannerSection - what the four scanner sections share: global option 0
 * is "enabled", the rules are <Rule>s copied from the Items in order, and
 * the buffer check asks whether one applies. <skipped_line> is logged when
 * a cached copy already scanned clean needs no scan.
 */
template <typename Rule> class ScannerSection : public Section
{
  public:
    ScannerSection(const char *name, const char *skipped_line)
        : Section(name, SECTION_LOCK_RW), skipped_line(skipped_line)
    {
    }

    /* update() - rebuilds the rules. Caller holds the write lock. */
    void update() override
    {
        rules.clear();
        for (const Subsection &sub : subsections)
            for (const Item &item : sub.items)
                rules.emplace_back(item);
    }

    /* find() - the first rule that applies to <conn>; NULL when none does,
     * the section is disabled or the request bypasses the scanners. Caller
     * holds the lock. */
    const Rule *find(const CONNECTION_T *conn) const
    {
        if (scanner_skips(conn, fields[0].number != 0))
            return nullptr;
        for (const Rule &rule : rules)
            if (rule.applies(conn))
                return &rule;
        return nullptr;
    }

    /* check_match() - 1 when a rule applies and the body is not a cached
     * copy already scanned clean. Takes the read lock. The buffer-check
     * processors ask it; the stage runner keeps the interface's own pages
     * away from them. */
    int check_match(CONNECTION_T *conn)
    {
        read_lock();
        bool is_found = find(conn) != nullptr;
        unlock();
        return scanner_needs_scan(conn, is_found, skipped_line);
    }

  protected:
    std::list<Rule> rules; /* in rule order; section lock */
    const char *skipped_line;
};

/* scanner_tmpdir() - the configured directory for temporary files. */
std::string scanner_tmpdir();

/* scanner_template() - the page a block sends: the rule's, else the
 * section's, else "virus". */
std::string scanner_template(const std::string &rule_template, const std::string &section_template);

/* scanner_cached_clean() - the response comes from a cache object marked
 * scanned clean and is not being stored anew: it needs no scan. */
bool scanner_cached_clean(const CONNECTION_T *conn);

/* scanner_outcome() - records what a scan of this response came to: a
 * failure keeps every cache object of it from being marked clean. */
void scanner_outcome(CONNECTION_T *conn, int outcome);

/* scanner_marks_clean() - at least one scanner answered clean and none
 * failed: the cache object may be marked scanned clean. */
bool scanner_marks_clean(const CONNECTION_T *conn);

/* scanner_unscanned() - a response body goes to the client without any
 * scanner seeing it although a rule applies (<why> says why): logged and
 * counted. */
void scanner_unscanned(CONNECTION_T *conn, const char *why);

/* scanner_unscanned_count() - the bodies scanner_unscanned() let through
 * since start. */
uint64_t scanner_unscanned_count();

/* scanner_block() - the response is replaced by <template_name>'s page:
 * sets AVSCANNER to <scanner> and, when <virus> is not NULL, VIRUSNAME to
 * it; sends the page with 403, a refusal ("virus" when the named one does
 * not exist), and fills the access-log record: filter <filter_name>, reason <reason>,
 * denied, direct, peer host "pelmora", status 403. */
void scanner_block(CONNECTION_T *conn, const char *scanner, const std::string *virus,
                   const std::string &template_name, const std::string &filter_name,
                   const std::string &reason);

/* scanner_block_unscannable() - scanner_block() with the default page for a
 * body that could not be scanned (<why>: larger than the limit of spooled
 * scanning), "not scanned: <why>" as its virus name and reason; <filter> is
 * the "FILTER" variable, <filter_name> the record's. */
void scanner_block_unscannable(CONNECTION_T *conn, const char *filter, const char *filter_name,
                               const char *why);
