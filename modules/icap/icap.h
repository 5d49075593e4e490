/*
 * icap.h - the "icap" section: the ICAP client. Requests (REQMOD) and
 * buffered or spooled responses (RESPMOD) are sent to outside ICAP servers,
 * and what a server sends back takes the place of the message it was given.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "section.h"
#include "stages.h"

class Filebuf;
class Socket;
struct CONNECTION_T;
struct HEADER;

/* The bits of a rule's modes field, and the <mode> of the calls below. */
constexpr int ICAP_REQMOD = 1;
constexpr int ICAP_RESPMOD = 2;

/* The preview size of a rule whose OPTIONS query failed: every body then
 * goes whole into the preview. */
constexpr unsigned ICAP_PREVIEW_NONE = 4294967295u;

/* Waits, in seconds. An exchange waits at most ICAP_EXCHANGE_WAIT for each
 * answer, and less when the connection's own time-out is shorter. */
constexpr int ICAP_OPTIONS_WAIT = 6;
constexpr int ICAP_EXCHANGE_WAIT = 60;

/* How many times one request is sent: once, and once more on a fresh
 * connection when no answer came. */
constexpr int ICAP_SENDS_MAX = 2;

/* IcapSpool - a body kept in a file instead of a Filebuf (a response past
 * the download buffer, a request past the upload buffer): its descriptor,
 * read with pread(), and size. */
struct IcapSpool {
    int fd = -1;
    uint64_t size = 0;
};

/* Bytes of a spooled body sent to the server at once. */
constexpr size_t ICAP_SPOOL_PIECE = 1024 * 1024;

/* ICAPOffsets - the offsets of an "Encapsulated" value; -1 for a part that
 * is not named. */
struct ICAPOffsets {
    int req_hdr = -1;
    int res_hdr = -1;
    int req_body = -1;
    int res_body = -1;
    int null_body = -1;
};

/* ICAP - one rule, copied from its Item by update(), with the preview size
 * the server announced when the rule was built. */
class ICAP
{
  public:
    explicit ICAP(const Item &item);

    /* applies() - whether the rule is used for <mode> on <conn>: enabled,
     * <mode> in its modes, its profiles pass, and host and service set.
     * The section switch and the bypass bit are the section's business. */
    bool applies(const CONNECTION_T *conn, int mode) const;

    /* is_usable() - enabled with a host and a service: worth an OPTIONS
     * query. */
    bool is_usable() const;

    bool enabled;
    std::string comment;
    StringList profiles;
    std::string host;
    std::string service; /* begins with "/" */
    int port;
    int modes;        /* ICAP_REQMOD | ICAP_RESPMOD */
    unsigned preview; /* bytes; ICAP_PREVIEW_NONE when unknown */
};

/*
 * ICAPSection - "icap". Global option 0: enabled (BOOL). Fields of a rule,
 * by position: enabled, comment, profiles, server_host, service,
 * server_port, modes. The constructor registers the three processors below.
 * Exchanges run under the read lock, held for the whole exchange; update()
 * (with its OPTIONS queries) runs under the write lock.
 */
class ICAPSection : public Section
{
  public:
    ICAPSection();

    /* update() - rebuilds the rules from the Items in order; every usable
     * rule asks its server for the preview size. Caller holds the write
     * lock. */
    void update() override;

    /* check_match() - 1 when a rule applies to <mode> on <conn> (the section
     * is enabled and the request does not bypass ICAP), else 0. Read lock. */
    int check_match(CONNECTION_T *conn, int mode);

    /* process() - runs the exchange of every rule that applies to <mode>, in
     * order, until one returns 1; returns that 1, or 0 when none did. <body>
     * is the request body (REQMOD) or the buffered response body (RESPMOD);
     * with <spool> the body sent is the spooled one instead, and <body>
     * (empty) receives the server's new body when it returns 1. Read lock. */
    int process(CONNECTION_T *conn, Filebuf *body, int mode, const IcapSpool *spool = nullptr);

    /* protocol_icap() - one exchange with the service <service> at
     * <host>:<port>. The ICAP connection sits in the connection's server slot
     * while it runs; the socket that was there is put back. Returns 1 when the
     * server answered 200 and its message was taken over, else 0; a message
     * is changed only when the server sent a whole new one. The transfer
     * marks of the connection (failed, keep-alive) are left as they were. */
    int protocol_icap(CONNECTION_T *conn, Filebuf *body, int mode, const char *host,
                      const char *service, int port, unsigned preview,
                      const IcapSpool *spool = nullptr);

    /* encapsulation_parse() - the offsets of an "Encapsulated" value: items
     * split at commas, leading blanks skipped, names compared without case,
     * numbers read like atoi(). NULL gives all -1. */
    static ICAPOffsets encapsulation_parse(const char *value);

    /* The rules, for the status pages and the tests. Read lock. */
    std::list<ICAP> rules_copy();

  private:
    bool is_skipped_locked(const CONNECTION_T *conn) const;

    std::list<ICAP> rules; /* in rule order; section lock */
};

/* get_max_preview() - the OPTIONS query to <host>:<port><service>: the
 * server's "Preview" value, or ICAP_PREVIEW_NONE when it cannot be had.
 * <mode> only names the query in the log. */
unsigned get_max_preview(int mode, const char *host, const char *service, int port);

/* get_icap_socket() - a connection to <host>:<port>: an idle one from the
 * upstream pool when <may_pool> and one is writable, else a new one. NULL
 * when none can be made (logged). Owned by the caller. */
Socket *get_icap_socket(const char *host, int port, bool may_pool = true);

/* The processors. The runner keeps requests addressed to the web interface
 * away from them; each is DECLINED without the section, a connection or
 * (the two modifications) a body.
 * icap_reqmod()    - stage PROC_REQUEST_MODIFY: REQMOD on the request and its
 *                    body in <fb>; DONE when the server answered the request
 *                    itself (the response is in the connection, its body in
 *                    <fb>), else OK; DECLINED when a response is there
 *                    already.
 * icap_respmod()   - stage PROC_RESPONSE_REWRITE: RESPMOD on the buffered
 *                    body in <fb>; OK, DECLINED without a response.
 * icap_buffcheck() - stage PROC_BUFFER_CHECK: DONE when a RESPMOD rule
 *                    applies, so the response body must be buffered. */
/* icap_answer_parse() - the header block of an ICAP server's answer
 * (status line and lines, as the block finder cut it), with folded
 * continuation lines joined, as a response record; NULL with <*result> set
 * when it does not parse. */
HEADER *icap_answer_parse(const char *text, size_t len, int *result);

/* icap_part_length() - the length of the encapsulated part at <offset>: up
 * to the next offset of <at>, or -1 when none follows it. */
int icap_part_length(const ICAPOffsets &at, int offset);

StageResult icap_reqmod(CONNECTION_T *conn, Filebuf *fb);
StageResult icap_respmod(CONNECTION_T *conn, Filebuf *fb);
StageResult icap_buffcheck(CONNECTION_T *conn, Filebuf *fb);

extern ICAPSection *icap_section;
