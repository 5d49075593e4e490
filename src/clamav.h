/*
 * clamav.h - the "clamav" section: the ClamAV virus scanner client. A
 * buffered response body goes to a ClamAV daemon as one INSTREAM over a
 * long-lived IDSESSION connection, a spooled one as an INSTREAM fed chunk
 * by chunk while it arrives; an infected one is replaced by the "virus"
 * page. Idle connections wait in a pool that a timer trims. The section
 * also holds the size limit of spooled scanning for every scanner.
 */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

#include "scanner.h"
#include "section.h"
#include "stages.h"

class Filebuf;
class ScanConn;
struct CONNECTION_T;

constexpr int CLAMAV_REPLY_MAX = 1024;     /* bytes of a reply line kept */
constexpr int CLAMAV_POOL_IDLE_SECS = 60;  /* an idle connection older than this is closed */
constexpr int CLAMAV_POOL_TIMER_SECS = 60; /* period of the pool's trimming */
/* The verdict on a streamed body is awaited SCANNER_TIMEOUT_SECS plus one
 * second for every CLAMAV_BYTES_PER_SEC bytes, at most
 * CLAMAV_VERDICT_EXTRA_MAX_SECS more. */
constexpr uint64_t CLAMAV_BYTES_PER_SEC = 4 * 1024 * 1024;
constexpr uint64_t CLAMAV_VERDICT_EXTRA_MAX_SECS = 300;

/* What clamav_reply_parse() makes of a reply line. */
constexpr int CLAMAV_REPLY_ERROR = -1;     /* an error reply: fewer than three pieces */
constexpr int CLAMAV_REPLY_CLEAN = 0;      /* the verdict begins with "OK" */
constexpr int CLAMAV_REPLY_VIRUS = 1;      /* any other verdict */
constexpr int CLAMAV_REPLY_NO_VERDICT = 2; /* three pieces but no verdict in the third */

/* clamav_reply_parse() - a reply line ("<request>: stream: <verdict>\n"):
 * split at every ":"; with three or more pieces the verdict is the third
 * piece from after its first space, without the line ending. <verdict>
 * receives it for CLAMAV_REPLY_CLEAN and CLAMAV_REPLY_VIRUS. */
int clamav_reply_parse(const std::string &line, std::string *verdict);

/* clamav_instream() - the INSTREAM request for <body> (NULL: empty): the
 * command, the body's length as 4 bytes in network order, the body, 4 zero
 * bytes. */
std::string clamav_instream(const Filebuf *body);

/* ClamAV - one rule, copied from its Item by update(). */
class ClamAV
{
  public:
    explicit ClamAV(const Item &item);

    /* applies() - enabled and both profile lists hold for <conn>. */
    bool applies(const CONNECTION_T *conn) const;

    bool enabled;
    std::string comment;
    StringList ldap_profiles; /* tested against the request's ldap_groups */
    StringList profiles;      /* tested against the request's profiles */
    std::string template_name;
};

/* ClamTarget - what a scan needs of the section once the rule is chosen. */
struct ClamTarget {
    std::string template_name;
    std::string address;
    int port = 0;
};

/* ScanLimit - the largest body scanned past the download buffer, and what
 * happens to a larger one: passed unscanned (true) or refused. */
struct ScanLimit {
    uint64_t bytes = 0;
    bool is_passed = false;
};

/*
 * ClamAVSection - "clamav". Global options by position: enabled (BOOL),
 * server_address (STRING), server_port (INT), template (STRING),
 * max_scan_size (INT, bytes), pass_unscanned (BOOL); rule
 * fields: enabled, comment, ldap_profiles, profiles, template. The
 * constructor creates the connection pool and registers the processors and
 * the configure hook. find() and check_match() are ScannerSection's.
 */
class ClamAVSection : public ScannerSection<ClamAV>
{
  public:
    ClamAVSection();

    /* update() - rebuilds the rules and closes every idle pooled connection,
     * so a changed address takes effect at once. Caller holds the write lock. */
    void update() override;

    /* check_and_block() - scans <body>; on a virus sends the block page and
     * returns 1, else 0 (also when the scan failed: logged, not clean). */
    int check_and_block(CONNECTION_T *conn, Filebuf *body);

    /* rule_get() - true when a rule applies to <conn>, with what its scan
     * needs in <target>. Takes the read lock. */
    bool rule_get(CONNECTION_T *conn, ClamTarget *target);

    /* limit_get() - max_scan_size and pass_unscanned. Takes the read lock. */
    ScanLimit limit_get();
};

/*
 * ClamStream - one INSTREAM fed while a body arrives: open() chooses the
 * rule and starts the stream, feed() sends each piece as one chunk,
 * finish() ends the stream and acts on the verdict. A daemon that fails
 * at any point leaves the stream inert and the scan counted as failed.
 * The destructor closes a stream that was not finished.
 */
class ClamStream
{
  public:
    ClamStream() = default;
    ~ClamStream();
    ClamStream(const ClamStream &) = delete;
    ClamStream &operator=(const ClamStream &) = delete;

    /* open() - false when no rule applies to <conn>; true otherwise, also
     * when the daemon could not be reached (then the scan failed). */
    bool open(CONNECTION_T *conn);
    void feed(CONNECTION_T *conn, const char *data, size_t len);
    /* finish() - 1 when the body of <size> bytes carries a virus (the block
     * page was sent), else 0. */
    int finish(CONNECTION_T *conn, uint64_t size);
    /* abandon() - closes the stream without a verdict. */
    void abandon();

    bool is_wanted = false; /* a rule applied */

  private:
    ClamTarget target;
    ScanConn *clam = nullptr; /* owned; NULL once failed or finished */
};

/*
 * ClamavPool - idle daemon connections, already in IDSESSION mode, oldest
 * first, each with the time it was put back. Holds at most <capacity>
 * (0: no bound). Its mutex is held only while the list is touched.
 */
class ClamavPool
{
  public:
    explicit ClamavPool(unsigned capacity);
    ~ClamavPool();
    ClamavPool(const ClamavPool &) = delete;
    ClamavPool &operator=(const ClamavPool &) = delete;

    /* Find() - removes and returns the oldest idle connection; NULL when
     * there is none. */
    ScanConn *Find();
    /* Add() - puts <conn> back, stamped with now; a full pool closes its
     * oldest first. */
    void Add(ScanConn *conn);
    void AddAt(ScanConn *conn, time_t now);
    /* Clean() - closes every connection (<all> 1), else those put back
     * CLAMAV_POOL_IDLE_SECS or more before now. Returns how many. */
    unsigned Clean(int all);
    unsigned CleanAt(int all, time_t now);
    unsigned size();

    const unsigned capacity;

  private:
    struct Entry {
        ScanConn *conn; /* owned */
        time_t added;
    };
    pthread_mutex_t lock;
    std::list<Entry> idle; /* oldest first; lock */
};

/* The processors: stage PROC_BUFFER_CHECK asks check_match(), stage
 * PROC_RESPONSE_CHECK runs check_and_block(); DONE when it said 1. */
StageResult clamav_buffcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult clamav_respcheck(CONNECTION_T *conn, Filebuf *fb);

/* clamav_configure() - the start-up hook: the pool's trimming timer. OK,
 * DECLINED without the timer list. */
StageResult clamav_configure(void *a, void *b);
/* clamav_pool_cleanup() - the timer: everything when the section is
 * disabled, else the connections idle too long. */
void clamav_pool_cleanup(void *arg);

/* new_clam_socket() - a connection to the daemon at <address> (a Unix
 * socket path, or a host with <port>), switched to IDSESSION mode; NULL on
 * failure (logged). */
ScanConn *new_clam_socket(const std::string &address, int port);

extern ClamAVSection *clamav_section;
extern ClamavPool *clamavpool;
