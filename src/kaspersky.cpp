/*
 * kaspersky.cpp - the "kaspersky" section: the Kaspersky virus scanner
 * client.
 *
 * DESIGN: the rule and the socket path are taken under the read lock,
 * released before any file or network work. One connection per body; every
 * read of a reply line is bounded, so a daemon that never answers costs the
 * connection thread SCANNER_TIMEOUT_SECS at most.
 */
#include "kaspersky.h"

#include <cstdlib>
#include <memory>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "stages.h"

// Positions into the section's global `fields`, in the order of kaspersky_option_types;
// check_and_block() reads the template and socket path by these indexes.
enum {
    KASPERSKY_OPTION_ENABLED = 0,
    KASPERSKY_OPTION_TEMPLATE,
    KASPERSKY_OPTION_SOCKET_PATH,
};

// The constructor's scanner_fields_check() compares the declared option and rule fields against
// these two tables, so a reordered table must move the enum with it.
static const FieldType kaspersky_option_types[] = {FieldType::BOOL, FieldType::STRING,
                                                   FieldType::STRING};
static const FieldType kaspersky_rule_types[] = {FieldType::BOOL, FieldType::STRING,
                                                 FieldType::STRING_LIST, FieldType::STRING};

KasperskySection *kaspersky_section = nullptr;

/*------------------------------------------------------------ protocol ---*/
int
kaspersky_reply_line(std::string line, std::string *name)
{
    // The line end is stripped first so that logged text carries no CR or LF; atoi() then reads
    // the leading digits, and a line with none gives 0, which falls to the default case as
    // SCAN_FAILED.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    int code = atoi(line.c_str());
    switch (code) {
    case 201:
    case 321:
    case 325:
        return KASPERSKY_MORE;
    case 322: {
        // Example: "322 Foo.Bar /tmp/f" drops the code and one separator, keeps at most
        // KASPERSKY_NAME_MAX bytes, then cuts at the first space, giving "Foo.Bar"; a line of four
        // bytes or fewer gives an empty name.
        std::string text = line.size() > 4 ? line.substr(4, KASPERSKY_NAME_MAX) : "";
        *name = text.substr(0, text.find(' '));
        return KASPERSKY_MORE;
    }
    case 220:
        return SCAN_CLEAN;
    case 230:
        return SCAN_INFECTED;
    default:
        putlog(LOG_WARNING, "unknown response from Kaspersky daemon: %s", line.c_str());
        return SCAN_FAILED;
    }
}

int
kaspersky_replies(ScanConn *daemon, std::string *name)
{
    // Clearing the name first means a verdict reached without a 322 line reports no name left over
    // from an earlier call.
    name->clear();
    std::string line;
    // Any read result other than 1 leaves the loop, and with no verdict seen by then the scan
    // counts as failed.
    while (daemon->read_line(&line, KASPERSKY_LINE_MAX) == 1) {
        int outcome = kaspersky_reply_line(line, name);
        if (outcome != KASPERSKY_MORE)
            return outcome;
    }
    return SCAN_FAILED;
}

/*------------------------------------------------------------- section ---*/
KasperskySection::KasperskySection()
    : ScannerSection("kaspersky", "cached file already checked for viruses")
{
    scanner_fields_check(*this, kaspersky_option_types, kaspersky_rule_types);
    processors.Add(kaspersky_respcheck, PROC_RESPONSE_CHECK, "kaspersky_respcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
    // Both processors are skipped for a request carrying CONN_BYPASS_ANTIVIRUS.
    processors.Add(kaspersky_buffcheck, PROC_BUFFER_CHECK, "kaspersky_buffcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
}

int
KasperskySection::check_and_block(CONNECTION_T *conn, Filebuf *body)
{
    // Only copies of the template name and the path leave the lock; `rule` is tested after
    // unlock() only against null, never dereferenced.
    read_lock();
    const ScanRule *rule = find(conn);
    std::string template_name, path;
    if (rule != nullptr) {
        template_name =
            scanner_template(rule->template_name, fields[KASPERSKY_OPTION_TEMPLATE].text);
        path = fields[KASPERSKY_OPTION_SOCKET_PATH].text;
    }
    unlock();
    if (rule == nullptr)
        return 0;

    // The unique_ptr closes the daemon connection on every early return below.
    std::unique_ptr<ScanConn> daemon(scanner_connect_unix(path));
    if (daemon == nullptr) {
        putlog(LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        scanner_outcome(conn, SCAN_FAILED);
        return 0;
    }
    std::string name;
    int outcome = SCAN_FAILED;
    {
        ScanTempFile file;
        // A temporary file that cannot be written is reported as a failed scan, and the request is
        // never sent.
        if (!file.create(scanner_tmpdir(), body)) {
            putlog(LOG_ANTIVIRUS, "error checking file for viruses");
            scanner_outcome(conn, SCAN_FAILED);
            return 0;
        }
        // If the send fails, `outcome` stays SCAN_FAILED; QUIT is sent either way.
        if (daemon->send("SCAN xmQPRSTUWabcdefghi " + file.path() + "\r\n"))
            outcome = kaspersky_replies(daemon.get(), &name);
        daemon->send(std::string("QUIT\r\n"), 1);
    } /* the file goes before the connection */
    daemon.reset();

    // Every outcome, failure included, is recorded before the page decision.
    scanner_outcome(conn, outcome);
    if (outcome != SCAN_INFECTED) {
        /* No verdict lets the response through, but never as scanned. */
        putlog(LOG_ANTIVIRUS, "%s",
               outcome == SCAN_CLEAN ? "no viruses detected by Kaspersky"
                                     : "error checking file for viruses");
        return 0;
    }
    putlog(LOG_ANTIVIRUS, "detected %s virus with Kaspersky", name.c_str());
    scanner_block(conn, "Kaspersky", &name, template_name, "Kaspersky", name);
    return 1;
}

/*---------------------------------------------------------- processors ---*/
StageResult
kaspersky_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    // The body is not read here; DONE only says that some rule applies to this connection.
    if (kaspersky_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(kaspersky_section->check_match(conn) != 0);
}

StageResult
kaspersky_respcheck(CONNECTION_T *conn, Filebuf *fb)
{
    if (kaspersky_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // DONE only after a virus was found and the block page sent; clean or failed scans decline.
    return stage_done_if(kaspersky_section->check_and_block(conn, fb) != 0);
}
