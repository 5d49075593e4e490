/*
 * proto_ftp.h - the FTP gateway (the "ftp" scheme handler): logs in to the
 * FTP server for the client, sends a file back as an HTTP response or a
 * directory as the HTML listing page with its file operations; data
 * connections in passive and active mode; logged-in control connections
 * kept in the upstream pool for the next request of the same account.
 */
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

class Socket;
struct CONNECTION_T;

/* Bytes of one command line sent to a server, CRLF included: a longer
 * command is refused whole, never cut. */
constexpr size_t FTP_COMMAND_MAX = 1024;
/* Bytes of one reply line kept (a longer line is read whole, kept cut). */
constexpr size_t FTP_LINE_MAX = 1024;
/* Lines of one multi-line reply before the server is taken as broken. */
constexpr int FTP_REPLY_LINES_MAX = 1000;
/* The most a listing read into memory may hold. */
constexpr size_t FTP_LISTING_MAX = 16777216; /* bytes (16 MiB) */

/* Results of ftp_command() besides reply codes. */
constexpr int FTP_NO_REPLY = -1; /* nothing (whole) came within the time-out */
constexpr int FTP_REFUSED = -2;  /* the command was not sent: too long, or CR, LF or NUL in it */

/* protocol_ftp() - serves <conn>'s request for an "ftp" URL over the control
 * connection <conn>->server (connected by the pipeline). The client is
 * always answered (the file, the listing, a redirect or a page) unless it
 * has gone. A logged-in control connection that is still in step keeps
 * <keepalive_server> 1, so the pipeline pools it. Returns 1, or -1 on a
 * failure (a page was sent and the access-log record says why). */
int protocol_ftp(CONNECTION_T *conn);

/* proto_ftp_init() - registers protocol_ftp() as the "ftp" scheme handler. */
void proto_ftp_init();

/* ftp_command_valid() - whether <command> (without its CRLF) may be sent:
 * no CR, LF or NUL and at most FTP_COMMAND_MAX bytes with the CRLF. */
bool ftp_command_valid(const std::string &command);

/* ftp_reply() - reads one whole reply from <sock>, waiting <timeout_secs>
 * for each line: a multi-line reply ("123-" ... "123 ") to its last line.
 * Lines before a reply starts that carry no code are skipped. Returns the
 * code with the last line (no line end) in <*text> when not NULL, or
 * FTP_NO_REPLY. */
int ftp_reply(Socket *sock, int timeout_secs, std::string *text);

/* ftp_reply_line() - one line of a reply (without its line end) as
 * ftp_reply() reads it: <*code> is FTP_NO_REPLY until a line with a code
 * starts the reply, then that code. True when <line> ends the reply: a
 * single-line reply, or the "123 " line closing a "123-" one. */
bool ftp_reply_line(const char *line, int *code);

/* ftpport_parse() - the host-port form "h1,h2,h3,h4,p1,p2" (six numbers of
 * 0 to 255, optionally followed by ")" and anything) into <*addr>.
 * False, <*addr> untouched, for anything else. */
bool ftpport_parse(const char *text, struct sockaddr_in *addr);

/* ftpport_create() - the host-port form of <addr>. */
std::string ftpport_create(const struct sockaddr_in &addr);

/* ftp_path_decode() - the server path of URL path <path>: "%xx" decoded
 * ("+" stays). False for an encoded CR, LF or NUL, which no command can
 * carry. */
bool ftp_path_decode(const std::string &path, std::string *out);

/* proto_ftp_module - registers the FTP gateway. */
struct Module;
extern const Module proto_ftp_module;
