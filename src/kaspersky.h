/*
 * kaspersky.h - the "kaspersky" section: the Kaspersky virus scanner
 * client. A buffered response body is written to a temporary file, whose
 * path goes to a Kaspersky daemon on a Unix socket; its numbered reply
 * lines decide whether the "virus" page replaces the response.
 */
#pragma once

#include <list>
#include <string>

#include "scanner.h"
#include "section.h"
#include "stages.h"

class Filebuf;
class ScanConn;
struct CONNECTION_T;

constexpr size_t KASPERSKY_LINE_MAX = 1024; /* bytes of a reply line kept */
constexpr size_t KASPERSKY_NAME_MAX = 128;  /* bytes of a virus name kept */

/* kaspersky_replies() - reads the daemon's reply lines until a verdict:
 * progress lines (201, 321, 325) are skipped, a 322 line names the virus
 * (the text after the code and one separator, at most KASPERSKY_NAME_MAX
 * bytes, up to its first space), 220 is clean, 230 infected. Another code
 * (logged), the end of the stream, an error or the time-out are no
 * verdict. Returns SCAN_CLEAN, SCAN_INFECTED (with <name>) or SCAN_FAILED. */
int kaspersky_replies(ScanConn *daemon, std::string *name);

/* kaspersky_reply_line() - one reply line as kaspersky_replies() reads it
 * (line end and all): SCAN_CLEAN, SCAN_INFECTED, SCAN_FAILED, or
 * KASPERSKY_MORE for a progress or 322 line (the latter sets <name>). */
constexpr int KASPERSKY_MORE = -1;
int kaspersky_reply_line(std::string line, std::string *name);

/*
 * KasperskySection - "kaspersky". Global options by position: enabled
 * (BOOL), template (STRING), socket_path (STRING); rule fields: enabled,
 * comment, profiles, template. The constructor registers the processors.
 */
class KasperskySection : public ScannerSection<ScanRule>
{
  public:
    KasperskySection();

    /* check_and_block() - scans <body>; 1 when a virus was found and the
     * page sent, else 0 (a failure is logged and never counts as clean). */
    int check_and_block(CONNECTION_T *conn, Filebuf *body);
};

/* The processors, DONE when check_match() or check_and_block() said 1; the
 * runner keeps requests for the web interface away from both. */
StageResult kaspersky_buffcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult kaspersky_respcheck(CONNECTION_T *conn, Filebuf *fb);

extern KasperskySection *kaspersky_section;
