/*
 * sophie.h - the "sophie" section: the Sophie virus scanner client. A
 * buffered response body is written to a temporary file; a Sophie daemon on
 * a Unix socket is given its path, one reached over TCP is sent its name,
 * size and contents. Its one-line verdict decides whether the "virus" page
 * replaces the response.
 */
#pragma once

#include <list>
#include <string>

#include "scanner.h"
#include "section.h"
#include "stages.h"

class Filebuf;
struct CONNECTION_T;

constexpr size_t SOPHIE_UNIX_REPLY_MAX = 512; /* bytes of the Unix daemon's reply read */
constexpr size_t SOPHIE_TCP_LINE_MAX = 255;   /* bytes of a TCP reply line kept */
constexpr size_t SOPHIE_CHUNK = 512;          /* bytes of the file sent at a time */

/* sophie_verdict() - a reply line, line feed and all: "1" first is a virus
 * named from the third character on (without the line ending), "-1" first
 * (for <is_tcp> any "-" first) or nothing at all is no verdict, anything
 * else is clean. Returns SCAN_INFECTED (with <name>), SCAN_FAILED or
 * SCAN_CLEAN. */
int sophie_verdict(const std::string &reply, bool is_tcp, std::string *name);

/*
 * SophieSection - "sophie". Global options by position: enabled (BOOL),
 * socket_path (STRING), server_host (STRING), server_port (INT), template
 * (STRING); rule fields: enabled, comment, profiles, template. The
 * constructor registers the processors.
 */
class SophieSection : public ScannerSection<ScanRule>
{
  public:
    SophieSection();

    /* check_and_block() - scans <body>; 1 when a virus was found and the
     * page sent, else 0 (a failure is logged and never counts as clean). */
    int check_and_block(CONNECTION_T *conn, Filebuf *body);
};

/* The processors, DONE when check_match() or check_and_block() said 1. */
StageResult sophie_buffcheck(CONNECTION_T *conn, Filebuf *fb);
StageResult sophie_respcheck(CONNECTION_T *conn, Filebuf *fb);

extern SophieSection *sophie_section;
