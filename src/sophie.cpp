/*
 * sophie.cpp - the "sophie" section: the Sophie virus scanner client.
 *
 * DESIGN: the rule and the daemon's address are taken under the read lock,
 * released before any file or network work. One connection per body, every
 * wait on it bounded. Over a Unix socket the daemon reads the file itself;
 * over TCP it is sent the file's name and size, and, once it says "OK", the
 * contents.
 */
#include "sophie.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "network.h"
#include "stages.h"

// Indexes into the section's fields[]; the order must match sophie_option_types, entry for entry.
enum {
    SOPHIE_OPTION_ENABLED = 0,
    SOPHIE_OPTION_SOCKET_PATH,
    SOPHIE_OPTION_SERVER_HOST,
    SOPHIE_OPTION_SERVER_PORT,
    SOPHIE_OPTION_TEMPLATE,
};

// One type per option, in enum order; the constructor checks the section's fields against this
// table and sophie_rule_types.
static const FieldType sophie_option_types[] = {
    FieldType::BOOL, FieldType::STRING, FieldType::STRING, FieldType::INT, FieldType::STRING};
static const FieldType sophie_rule_types[] = {FieldType::BOOL, FieldType::STRING,
                                              FieldType::STRING_LIST, FieldType::STRING};

// Stays null until a section is built; both processors decline while it is null.
SophieSection *sophie_section = nullptr;

static int sophie_unix(const std::string &path, const Filebuf *body, std::string *name);
static int sophie_tcp(const std::string &host, int port, const Filebuf *body, std::string *name);
static bool sophie_send_file(ScanConn *daemon, const ScanTempFile &file);

/*------------------------------------------------------------ protocol ---*/
int
sophie_verdict(const std::string &reply, bool is_tcp, std::string *name)
{
    // The verdict is read from the first line only; with no newline, find() gives npos and the
    // whole reply is kept.
    std::string line = reply.substr(0, reply.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty reply or a line starting "-1" is an error on both transports; over TCP any line
    // starting with '-' is one too.
    if (reply.empty() || (line.compare(0, 2, "-1") == 0) || (is_tcp && line[0] == '-')) {
        putlog(LOG_ANTIVIRUS, "error checking file for viruses");
        return SCAN_FAILED;
    }
    // A leading '1' means infected, and the name starts at byte 2: "1 EICAR" gives "EICAR". Any
    // other first line counts as clean.
    if (line[0] == '1') {
        *name = line.size() > 2 ? line.substr(2) : "";
        return SCAN_INFECTED;
    }
    putlog(LOG_ANTIVIRUS, "%s", is_tcp ? "No virus Found" : "no viruses detected by Sophie");
    return SCAN_CLEAN;
}

/* The daemon on a Unix socket reads the file whose path it is given. */
static int
sophie_unix(const std::string &path, const Filebuf *body, std::string *name)
{
    // The unique_ptr frees the connection on every return below.
    std::unique_ptr<ScanConn> daemon(scanner_connect_unix(path));
    if (daemon == nullptr) {
        putlog(LOG_ANTIVIRUS, "connection to Sophie daemon failed");
        return SCAN_FAILED;
    }
    // The daemon opens the file by its path, so the file must exist before the path is sent and
    // must live until the reply is read.
    ScanTempFile file;
    if (!file.create(scanner_tmpdir(), body))
        return SCAN_FAILED;
    if (!daemon->send(file.path() + "\n")) {
        putlog(LOG_ANTIVIRUS, "cann't write into socket");
        return SCAN_FAILED;
    }
    std::string reply;
    // A failed or empty read leaves the reply empty, which sophie_verdict turns into SCAN_FAILED.
    if (daemon->read_some(&reply, SOPHIE_UNIX_REPLY_MAX) <= 0)
        reply.clear();
    return sophie_verdict(reply, false, name);
}

/* The daemon over TCP is sent the file's name and size, then, once it has
 * said "OK", the contents. */
static int
sophie_tcp(const std::string &host, int port, const Filebuf *body, std::string *name)
{
    // -3 is logged as an unknown host, so it is tested before the general fd < 0 case.
    int fd = net_connect(host.c_str(), port, SCANNER_TIMEOUT_SECS);
    if (fd == -3) {
        putlog(LOG_ANTIVIRUS, "Unknown host %s \n", host.c_str());
        return SCAN_FAILED;
    }
    if (fd < 0) {
        putlog(LOG_ANTIVIRUS, "connection to Sophie failed");
        return SCAN_FAILED;
    }
    ScanConn daemon(fd);
    ScanTempFile file;
    if (!file.create(scanner_tmpdir(), body))
        return SCAN_FAILED;
    // A null body is announced as size 0: a 1024-byte body sends "<base name>/1024\n".
    size_t size = body != nullptr ? body->size : 0;
    std::string line;
    // read_line() must return 1 and the line must begin with "OK" before any contents are sent.
    if (!daemon.send(file.base_name() + "/" + std::to_string(size) + "\n") ||
        daemon.read_line(&line, SOPHIE_TCP_LINE_MAX) != 1 || line.compare(0, 2, "OK") != 0) {
        putlog(LOG_ANTIVIRUS, "'OK' not returned from Sophie");
        return SCAN_FAILED;
    }
    if (!sophie_send_file(&daemon, file))
        return SCAN_FAILED;
    // The verdict is the one line after the contents; with no line, the empty string yields
    // SCAN_FAILED.
    if (daemon.read_line(&line, SOPHIE_TCP_LINE_MAX) != 1)
        line.clear();
    return sophie_verdict(line, true, name);
}

/* The file's contents, SOPHIE_CHUNK bytes at a time. */
static bool
sophie_send_file(ScanConn *daemon, const ScanTempFile &file)
{
    int fd = open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ANTIVIRUS, "cannot open file");
        return true;
    }
    char chunk[SOPHIE_CHUNK];
    bool is_sent = true;
    // A read cut short by EINTR is retried; end of file or any other read error ends the loop, and
    // only a failed send makes the result false.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!daemon->send(chunk, static_cast<size_t>(n))) {
            is_sent = false;
            break;
        }
    }
    close(fd);
    return is_sent;
}

/*------------------------------------------------------------- section ---*/
SophieSection::SophieSection() : ScannerSection("sophie", "cached file already checked for viruses")
{
    // Both processors are registered for the antivirus stages and are skipped for connections that
    // bypass antivirus.
    scanner_fields_check(*this, sophie_option_types, sophie_rule_types);
    processors.Add(sophie_respcheck, PROC_RESPONSE_CHECK, "sophie_respcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
    processors.Add(sophie_buffcheck, PROC_BUFFER_CHECK, "sophie_buffcheck",
                   StageScope::bypassed_by(CONN_BYPASS_ANTIVIRUS));
}

// Returns 1 when the body was found infected and the connection blocked, 0 otherwise, including
// when no rule matches.
int
SophieSection::check_and_block(CONNECTION_T *conn, Filebuf *body)
{
    // The rule's template and the daemon's address are copied under the lock, so the scan itself
    // runs with no lock held.
    read_lock();
    const ScanRule *rule = find(conn);
    std::string template_name, address;
    int port = 0;
    if (rule != nullptr) {
        template_name = scanner_template(rule->template_name, fields[SOPHIE_OPTION_TEMPLATE].text);
        // A socket path takes precedence; host and port are read only when it is empty.
        address = fields[SOPHIE_OPTION_SOCKET_PATH].text;
        if (address.empty()) {
            address = fields[SOPHIE_OPTION_SERVER_HOST].text;
            port = fields[SOPHIE_OPTION_SERVER_PORT].number;
        }
    }
    unlock();
    if (rule == nullptr)
        return 0;

    std::string name;
    // An address starting with '/' is a Unix socket; anything else, even an empty address, goes
    // over TCP.
    int outcome = !address.empty() && address[0] == '/' ? sophie_unix(address, body, &name)
                                                        : sophie_tcp(address, port, body, &name);
    // Every outcome is recorded, but only SCAN_INFECTED leads to a block.
    scanner_outcome(conn, outcome);
    if (outcome != SCAN_INFECTED)
        return 0;
    putlog(LOG_ANTIVIRUS, "detected %s virus with Sophie", name.c_str());
    scanner_block(conn, "Sophie", &name, template_name, "Sophie", name);
    return 1;
}

/*---------------------------------------------------------- processors ---*/
StageResult
sophie_buffcheck(CONNECTION_T *conn, Filebuf *fb)
{
    (void)fb;
    // The buffer check ignores the body and decides from check_match() alone.
    if (sophie_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    return stage_done_if(sophie_section->check_match(conn) != 0);
}

StageResult
sophie_respcheck(CONNECTION_T *conn, Filebuf *fb)
{
    if (sophie_section == nullptr || conn == nullptr)
        return StageResult::DECLINED;
    // The response check scans <fb>, and the stage is done only when it blocked.
    return stage_done_if(sophie_section->check_and_block(conn, fb) != 0);
}
