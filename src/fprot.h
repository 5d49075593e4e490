/*
 * fprot.h - the "fprot" section: the F-Prot virus scanner client. A
 * buffered response body is written to a temporary file, whose path an
 * F-Prot daemon on the loopback interface is asked to scan over HTTP; its
 * XML answer decides whether the "virus" page replaces the response.
 */
#pragma once

#include <list>
#include <string>

#include "scanner.h"
#include "section.h"
#include "stages.h"

class Filebuf;
struct CONNECTION_T;

constexpr int FPROT_PORT_FIRST = 10200; /* the daemon listens on one of five ports */
constexpr int FPROT_PORTS = 5;
constexpr size_t FPROT_ANSWER_MAX = 1048576; /* bytes of an answer read at most */

/* The bits of scan_options, in the order of their choices. */
constexpr int FPROT_OPT_ARCHIVE = 0x1;
constexpr int FPROT_OPT_PACKED = 0x2;
constexpr int FPROT_OPT_AI = 0x4;
constexpr int FPROT_OPT_NOHEUR = 0x8;
constexpr int FPROT_OPT_NOMACRO = 0x10;
constexpr int FPROT_OPT_ONLYMACRO = 0x20;

/* What fprot_result_parse() makes of an answer. */
constexpr int FPROT_RESULT_BAD = -1; /* no XML, or no fprot-results/summary */
constexpr int FPROT_RESULT_CLEAN = 0;
constexpr int FPROT_RESULT_INFECTED = 1; /* <name> holds the virus, "" when not named */

/* fprot_options() - the query text for <scan_options> and <archive_depth>:
 * "-archive=<depth>%20" for the archive bit, then "-packed%20", "-ai%20",
 * "-noheur%20", "-nomacro%20", "-onlymacro%20" for the others, in order. */
std::string fprot_options(int scan_options, int archive_depth);

/* fprot_target() - the request target that asks for a scan of <path>:
 * the path, "?", <options> and "-remote-dtd%20". */
std::string fprot_target(const std::string &path, const std::string &options);

/* fprot_result_parse() - the daemon's XML answer: every "<!DOCTYPE ...]>"
 * block is dropped (case-insensitive), then the summary of the root
 * "fprot-results" says "infected" (any case) or not; the virus name is the
 * text of detected/name. */
int fprot_result_parse(const std::string &xml, std::string *name);

/* FProt - one rule; its own fields after the common four. */
class FProt : public ScanRule
{
  public:
    explicit FProt(const Item &item);

    int archive_depth;
    int scan_options; /* FPROT_OPT_* */
};

/*
 * FProtSection - "fprot". Global options by position: enabled (BOOL),
 * template (STRING); rule fields: enabled, comment, profiles, template,
 * archive_depth, scan_options. The constructor registers the processors.
 */
class FProtSection : public ScannerSection<FProt>
{
  public:
    FProtSection();

    /* check_and_block() - scans <body>; 1 when a virus was found and the
     * page sent, else 0 (a failure is logged and never counts as clean). */
    int check_and_block(CONNECTION_T *conn, Filebuf *body);

    /* The first of the daemon's ports; tests move it. */
    int port_first = FPROT_PORT_FIRST;
};

/* The processors, DONE when check_match() or check_and_block() said 1; the
 * runner keeps requests for the web interface away from both. */
StageResult fprot_buffcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult fprot_respcheck(CONNECTION_T *conn, Filebuf *fb);

extern FProtSection *fprot_section;
