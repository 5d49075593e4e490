/*
 * proto_ftp.cpp - the FTP gateway: login (the URL's account or the "ftp"
 * section's), a directory as the HTML listing page with sorting, the
 * pattern filter and the file operations, a file as the body of an HTTP
 * response with its size and date from the directory listing, data
 * connections in passive and active mode, logged-in control connections
 * reused through the upstream pool, anonymous downloads kept in the cache.
 *
 * DESIGN: every command reads its whole reply before the next one goes, so
 * a control connection handed back to the pool is in step with its server.
 * A passive data connection goes to the address the control connection is
 * connected to, whatever the server's reply names; an active one is taken
 * only from that address. The file operations act with the account in use
 * (the section's, for any client), so they run only from the listing's own
 * form, bound to the browser as the web interface's forms are: a POST with
 * the session's anti-forgery token and a Referer on the same ftp:// site.
 */
#include "proto_ftp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "accesslog.h"
#include "buffering.h"
#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "content_coding.h"
#include "diagnostic_pages.h"
#include "dirlist.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_build.h"
#include "http_answer.h"
#include "http_body.h"
#include "interface.h"
#include "keepalive.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "protocol.h"
#include "registry.h"
#include "relay.h"
#include "socket.h"
#include "stages.h"
#include "stats.h"
#include "template.h"
#include "urlcommand.h"

/* What a request for an "ftp" URL carries through the gateway. */
struct FtpRequest {
    CONNECTION_T *conn;
    std::string path;     /* the decoded server path ("/" first) */
    std::string raw_path; /* the URL's path as it came, without the query */
    CGIMap form;          /* the listing page's parameters from the URL: sorting, filter */
    CGIMap posted;        /* the operations form's fields, from a POST body */
    bool is_post = false; /* the request is the operations form's POST */
    std::string user;
    std::string password;
    int timeout;  /* seconds for each reply line and data silence */
    bool passive; /* data connections in passive mode */
};

static const char *ftp_ip(const CONNECTION_T *conn);
static std::string ftp_what(const CONNECTION_T *conn);
static int ftp_fail(FtpRequest &fr, const char *page, int status);
static int ftp_login(FtpRequest &fr);
static bool ftp_command_refused(const FtpRequest &fr, const std::string &command);
static int ftp_send(FtpRequest &fr, const std::string &command, std::string *text = nullptr);
static Socket *ftp_transfer_setup(FtpRequest &fr, const std::string &command, int *code);
static Socket *ftp_passive(FtpRequest &fr, const std::string &command, int *code);
static Socket *ftp_active(FtpRequest &fr, const std::string &command, int *code);
static bool ftp_preliminary(FtpRequest &fr, int *code);
static bool ftp_peer(const Socket *sock, struct sockaddr_in *addr);
static int ftp_listing(FtpRequest &fr, Filebuf *listing);
static int ftp_directory(FtpRequest &fr);
static const char *ftp_operation_refusal(FtpRequest &fr);
static void ftp_operation(FtpRequest &fr);
static bool ftp_is_change(const std::string &action);
static int ftp_file(FtpRequest &fr);
static bool ftp_revalidated(FtpRequest &fr, const DirEntry *entry);
static int ftp_read_callback(void *arg, int64_t len, const char *data);
static int64_t ftp_data_relay(FtpRequest &fr, Socket *data, int64_t count, Filebuf *fb,
                              size_t max);
static int ftp_download(FtpRequest &fr, Socket *data, int64_t declared, const Filebuf *held);
static int ftp_download_buffered(FtpRequest &fr, Socket *data, int64_t declared);
static void ftp_download_end(FtpRequest &fr, bool is_whole);
static bool ftp_header_send(CONNECTION_T *conn);
static void ftp_page(CONNECTION_T *conn, const char *name, int status);

/*------------------------------------------------------------- the handler ---*/
void
proto_ftp_init()
{
    protocols.Add(protocol_ftp, "ftp");
}

int
protocol_ftp(CONNECTION_T *conn)
{
    HEADER *req = conn->request;
    putlog(LOG_REQUEST, "%s", ftp_what(conn).c_str());
    statincr_ftprequests(conn);

    FtpRequest fr;
    fr.conn = conn;
    std::string file = req->file != nullptr ? req->file : "/";
    size_t query = file.find('?');
    if (query != std::string::npos) {
        fr.form.parse(file.c_str() + query + 1);
        file.erase(query);
    }
    if (file.empty() || file[0] != '/')
        file.insert(0, "/");
    fr.raw_path = file;
    fr.timeout = 60;
    fr.passive = true;
    if (ftp_section != nullptr) {
        fr.timeout = ftp_section->timeout_get() > 0 ? ftp_section->timeout_get() : 60;
        fr.passive = ftp_section->passive_get() != 0;
    }
    if (req->username != nullptr && req->username[0] != '\0') {
        fr.user = req->username;
        fr.password = req->password != nullptr ? req->password : "";
    } else if (ftp_section != nullptr) {
        fr.user = ftp_section->user_get();
        fr.password = ftp_section->password_get();
    }
    if (fr.user.empty())
        fr.user = "anonymous";
    if (!ftp_path_decode(file, &fr.path)) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] refused path with a line break: %s",
               ftp_ip(conn), req->url != nullptr ? req->url : "");
        return ftp_fail(fr, "badresponse", 400);
    }
    /* Only fetching has a meaning here, and the listing's operations form
     * (POST): anything else would be taken for a GET. */
    fr.is_post = req->method != nullptr && strcmp(req->method, "POST") == 0;
    if (req->method == nullptr ||
        (strcmp(req->method, "GET") != 0 && strcmp(req->method, "HEAD") != 0 && !fr.is_post)) {
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] method %s refused for %s", ftp_ip(conn),
               req->method != nullptr ? req->method : "-", req->url != nullptr ? req->url : "");
        conn->keepalive_client = 0;
        return ftp_fail(fr, "badresponse", 405);
    }
    /* A form body too large to hold is no form. */
    if (fr.is_post && (conn->flags & CONN_FL_STREAM_BODY) == 0 &&
        (req->flags & HEADER_FL_BODY_PENDING) == 0 && conn->body != nullptr &&
        conn->body->size > 0)
        fr.posted.parse(std::string(conn->body->data, conn->body->size).c_str());
    if (conn->server == nullptr) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, "noconnect", 503);
    }

    int rc = ftp_login(fr);
    if (rc < 0)
        return rc;

    std::string text;
    int code = ftp_send(fr, "CWD " + fr.path, &text);
    if (code == FTP_REFUSED)
        return ftp_fail(fr, "badresponse", 414);
    if (code < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s",
               ftp_ip(conn), fr.path.c_str());
        return ftp_fail(fr, "noconnect", 503);
    }
    if (code / 100 == 2) {
        rc = ftp_directory(fr);
    } else if (code == 550 && fr.is_post) {
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] method POST refused for the file %s",
               ftp_ip(conn), ftp_what(conn).c_str());
        conn->keepalive_client = 0;
        return ftp_fail(fr, "badresponse", 405);
    } else if (code == 550) {
        rc = ftp_file(fr);
    }
    else {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, "badresponse", 503);
    }
    http_header_free(conn->response);
    conn->response = nullptr;
    return rc;
}

/* A failure: the page (unless <page> is NULL), the record's status, and the
 * control connection not reused. */
static int
ftp_fail(FtpRequest &fr, const char *page, int status)
{
    CONNECTION_T *conn = fr.conn;
    if (page != nullptr)
        ftp_page(conn, page, status);
    conn->log.status = status;
    conn->keepalive_server = 0;
    http_header_free(conn->response);
    conn->response = nullptr;
    return -1;
}

/*------------------------------------------------------------------ login ---*/
/* Logs in and sets binary mode, unless the control connection came from the
 * pool logged in already; one from the pool that does not answer is
 * replaced once. Returns 0, or -1 after the page. */
static int
ftp_login(FtpRequest &fr)
{
    CONNECTION_T *conn = fr.conn;
    HEADER *req = conn->request;
    /* A pooled connection that fails is replaced; the replacement may come
     * from the pool too. */
    for (int attempt = 0; attempt < 3; attempt++) {
        if ((conn->flags & CONN_FL_SERVER_POOLED) != 0) {
            /* Whatever the server said while the connection was idle is stale. */
            conn->server->Clear(SOCKET_RBUF);
            if (ftp_send(fr, "TYPE I") / 100 == 2) {
                conn->keepalive_server = 1;
                return 0;
            }
            putlog(LOG_DEBUG | LOG_REQUEST, "ftp: pooled control connection to %s is stale",
                   req->host != nullptr ? req->host : "");
            conn->flags &= ~CONN_FL_SERVER_POOLED;
            if (protocol_reconnect(conn) < 0 || conn->server == nullptr) {
                putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed again to %s",
                       ftp_ip(conn), ftp_what(conn).c_str());
                return ftp_fail(fr, "noconnect", 503);
            }
            continue;
        }

        std::string text;
        int code = ftp_reply(conn->server, fr.timeout, &text);
        while (code / 100 == 1) /* "120 ready in a moment" */
            code = ftp_reply(conn->server, fr.timeout, &text);
        if (code != 220) {
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s", ftp_ip(conn),
                   ftp_what(conn).c_str());
            return ftp_fail(fr, "noconnect", 503);
        }
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending username: %s", fr.user.c_str());
        code = ftp_send(fr, "USER " + fr.user);
        if (code == 331 || code == 332) {
            putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending password: %s", "*****");
            code = ftp_send(fr, "PASS " + fr.password, &text);
            putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %s", text.c_str());
            if (code / 100 != 2) {
                putlog(LOG_WARNING | LOG_REQUEST,
                       "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
                       ftp_ip(conn), fr.user.c_str());
                return ftp_fail(fr, "badauth", 530);
            }
        } else if (code / 100 != 2) {
            putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", ftp_ip(conn),
                   fr.user.c_str());
            return ftp_fail(fr, code < 0 ? "noconnect" : "badauth", code < 0 ? 503 : 530);
        }
        if (ftp_send(fr, "TYPE I") / 100 != 2) {
            putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s", ftp_ip(conn),
                   ftp_what(conn).c_str());
            return ftp_fail(fr, "noconnect", 503);
        }
        conn->keepalive_server = 1;
        return 0;
    }
    return ftp_fail(fr, "noconnect", 503);
}

/*--------------------------------------------------------------- commands ---*/
bool
ftp_command_valid(const std::string &command)
{
    if (command.size() + 2 > FTP_COMMAND_MAX)
        return false;
    return command.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

/* Whether <command> cannot be sent (ftp_command_valid()); a refusal is logged. */
static bool
ftp_command_refused(const FtpRequest &fr, const std::string &command)
{
    if (ftp_command_valid(command))
        return false;
    putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] command of %zu bytes refused: too long or "
           "holds a line break", ftp_ip(fr.conn), command.size());
    return true;
}

/* Sends <command> and reads its reply. Returns the code, FTP_NO_REPLY, or
 * FTP_REFUSED (nothing sent; the connection stays usable). */
static int
ftp_send(FtpRequest &fr, const std::string &command, std::string *text)
{
    CONNECTION_T *conn = fr.conn;
    if (ftp_command_refused(fr, command))
        return FTP_REFUSED;
    std::string line = command + "\r\n";
    Socket *sock = conn->server;
    if (sock->Write(line.data(), static_cast<int64_t>(line.size())) < 0 || sock->closed) {
        conn->keepalive_server = 0;
        return FTP_NO_REPLY;
    }
    sock->Flush();
    int code = ftp_reply(sock, fr.timeout, text);
    if (code < 0)
        conn->keepalive_server = 0;
    return code;
}

int
ftp_reply(Socket *sock, int timeout_secs, std::string *text)
{
    char line[FTP_LINE_MAX];
    int code = FTP_NO_REPLY;
    for (int lines = 0; lines < FTP_REPLY_LINES_MAX; lines++) {
        int64_t n = sock->GetLine(line, sizeof line, timeout_secs);
        if (n <= 0)
            return FTP_NO_REPLY;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", line);
        if (!ftp_reply_line(line, &code))
            continue;
        if (text != nullptr)
            *text = line;
        return code;
    }
    return FTP_NO_REPLY;
}

bool
ftp_reply_line(const char *line, int *code)
{
    size_t len = strlen(line);
    bool has_code = len >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
                    isdigit(static_cast<unsigned char>(line[1])) &&
                    isdigit(static_cast<unsigned char>(line[2])) &&
                    (line[3] == '\0' || line[3] == ' ' || line[3] == '-');
    if (!has_code)
        return false; /* before the reply, or inside a multi-line one */
    int line_code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (*code == FTP_NO_REPLY) {
        *code = line_code;
        return line[3] != '-';
    }
    return line[3] != '-' && line_code == *code;
}

/*------------------------------------------------------- data connections ---*/
/* Opens the data connection for <command> (sent by it). Returns the data
 * socket, or NULL with <*code> the server's refusal (or FTP_NO_REPLY,
 * FTP_REFUSED). */
static Socket *
ftp_transfer_setup(FtpRequest &fr, const std::string &command, int *code)
{
    *code = FTP_NO_REPLY;
    if (ftp_command_refused(fr, command)) {
        *code = FTP_REFUSED;
        return nullptr;
    }
    return fr.passive ? ftp_passive(fr, command, code) : ftp_active(fr, command, code);
}

static Socket *
ftp_passive(FtpRequest &fr, const std::string &command, int *code)
{
    CONNECTION_T *conn = fr.conn;
    putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a PASV connection mode %s", ftp_ip(conn),
           ftp_what(conn).c_str());
    std::string text;
    *code = ftp_send(fr, "PASV", &text);
    if (*code != 227)
        return nullptr;
    /* The port comes from the reply; the address is always the control
     * connection's peer, so that a server cannot point the proxy elsewhere. */
    size_t open = text.find('(');
    struct sockaddr_in named;
    struct sockaddr_in peer;
    if (!ftpport_parse(text.c_str() + (open != std::string::npos ? open + 1 : text.size()),
                       &named) ||
        !ftp_peer(conn->server, &peer)) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] unusable PASV reply: %s", ftp_ip(conn),
               text.c_str());
        conn->keepalive_server = 0;
        return nullptr;
    }
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    if (named.sin_addr.s_addr != peer.sin_addr.s_addr) {
        char other[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &named.sin_addr, other, sizeof other);
        putlog(LOG_DEBUG | LOG_REQUEST, "ftp: PASV names %s; the data goes to %s", other, host);
    }
    int fd = net_connect(host, ntohs(named.sin_port), conn->connect_timeout);
    if (fd < 0) {
        *code = FTP_NO_REPLY;
        /* The server waits for the data connection: no other command fits now. */
        conn->keepalive_server = 0;
        return nullptr;
    }
    Socket *data = new Socket(fd);
    *code = ftp_send(fr, command, &text);
    if (*code / 100 != 1) {
        delete data;
        return nullptr;
    }
    return data;
}

static Socket *
ftp_active(FtpRequest &fr, const std::string &command, int *code)
{
    CONNECTION_T *conn = fr.conn;
    struct sockaddr_in local;
    socklen_t local_len = sizeof local;
    struct sockaddr_in peer;
    if (getsockname(conn->server->fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) <
            0 ||
        local.sin_family != AF_INET || !ftp_peer(conn->server, &peer))
        return nullptr;
    local.sin_port = 0;
    int lfd = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        return nullptr;
    local_len = sizeof local;
    if (bind(lfd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0 ||
        listen(lfd, 1) < 0 ||
        getsockname(lfd, reinterpret_cast<struct sockaddr *>(&local), &local_len) < 0) {
        close(lfd);
        return nullptr;
    }
    std::string port = ftpport_create(local);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", port.c_str());
    *code = ftp_send(fr, "PORT " + port);
    if (*code / 100 != 2) {
        close(lfd);
        return nullptr;
    }
    std::string line = command + "\r\n";
    conn->server->Write(line.data(), static_cast<int64_t>(line.size()));
    conn->server->Flush();

    /* Wait for the server's connection (only from its own address) and the
     * reply to the command, whichever comes first; a refusal ends it. */
    int fd = -1;
    bool has_reply = false;
    time_t deadline = time(nullptr) + fr.timeout;
    while (fd < 0) {
        if (!has_reply && conn->server->Buffered() > 0) {
            if (!ftp_preliminary(fr, code)) {
                close(lfd);
                return nullptr;
            }
            has_reply = true;
            continue;
        }
        time_t left = deadline - time(nullptr);
        if (left <= 0)
            break;
        struct pollfd fds[2] = {{lfd, POLLIN, 0}, {conn->server->fd, POLLIN, 0}};
        int n = poll(fds, has_reply ? 1 : 2, static_cast<int>(left) * 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!has_reply && fds[1].revents != 0) {
            if (!ftp_preliminary(fr, code)) {
                close(lfd);
                return nullptr;
            }
            has_reply = true;
        }
        if (fds[0].revents == 0)
            continue;
        struct sockaddr_in from;
        socklen_t from_len = sizeof from;
        int afd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&from), &from_len,
                          SOCK_CLOEXEC);
        if (afd < 0)
            continue;
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != peer.sin_addr.s_addr) {
            char other[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, other, sizeof other);
            putlog(LOG_WARNING | LOG_SECURITY,
                   "ftp: [IP:%s] data connection from %s refused: not the server", ftp_ip(conn),
                   other);
            close(afd);
            continue;
        }
        fd = afd;
    }
    close(lfd);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] the server did not open the data connection",
               ftp_ip(conn));
        conn->keepalive_server = 0;
        *code = FTP_NO_REPLY;
        return nullptr;
    }
    Socket *data = new Socket(fd);
    if (!has_reply && !ftp_preliminary(fr, code)) {
        delete data;
        return nullptr;
    }
    return data;
}

/* Reads the reply that opens a transfer into <*code>: true for a 1xx. */
static bool
ftp_preliminary(FtpRequest &fr, int *code)
{
    *code = ftp_reply(fr.conn->server, fr.timeout, nullptr);
    if (*code < 0)
        fr.conn->keepalive_server = 0;
    return *code / 100 == 1;
}

/* The IPv4 address the control connection <sock> is connected to. */
static bool
ftp_peer(const Socket *sock, struct sockaddr_in *addr)
{
    socklen_t len = sizeof *addr;
    return sock != nullptr &&
           getpeername(sock->fd, reinterpret_cast<struct sockaddr *>(addr), &len) == 0 &&
           addr->sin_family == AF_INET;
}

bool
ftpport_parse(const char *text, struct sockaddr_in *addr)
{
    unsigned values[6];
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        while (*p == ' ')
            p++;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        unsigned v = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            if (++digits > 3)
                return false;
            p++;
        }
        if (v > 255)
            return false;
        values[i] = v;
        while (*p == ' ')
            p++;
        if (i < 5 && *p++ != ',')
            return false;
    }
    if (*p != '\0' && *p != ')')
        return false;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr =
        htonl((values[0] << 24) | (values[1] << 16) | (values[2] << 8) | values[3]);
    addr->sin_port = htons(static_cast<uint16_t>((values[4] << 8) | values[5]));
    return true;
}

std::string
ftpport_create(const struct sockaddr_in &addr)
{
    uint32_t ip = ntohl(addr.sin_addr.s_addr);
    unsigned port = ntohs(addr.sin_port);
    return string_format("%u,%u,%u,%u,%u,%u", (ip >> 24) & 255, (ip >> 16) & 255, (ip >> 8) & 255,
                         ip & 255, (port >> 8) & 255, port & 255);
}

bool
ftp_path_decode(const std::string &path, std::string *out)
{
    std::string decoded;
    for (size_t i = 0; i < path.size(); i++) {
        char c = path[i];
        if (c == '%' && i + 2 < path.size() && isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            c = static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
        decoded += c;
    }
    *out = decoded;
    return true;
}

/*-------------------------------------------------------------- listings ---*/
/* LISTs the directory the control connection is in into <listing>.
 * Returns 0, or -1. */
static int
ftp_listing(FtpRequest &fr, Filebuf *listing)
{
    int code;
    Socket *data = ftp_transfer_setup(fr, "LIST", &code);
    if (data == nullptr)
        return -1;
    int64_t got = ftp_data_relay(fr, data, -1, listing, 0);
    delete data;
    int done = ftp_reply(fr.conn->server, fr.timeout, nullptr);
    if (done < 0)
        fr.conn->keepalive_server = 0;
    if (got < 0 || done / 100 != 2)
        return -1;
    return 0;
}

static int
ftp_directory(FtpRequest &fr)
{
    CONNECTION_T *conn = fr.conn;
    HEADER *req = conn->request;
    if (cache_section != nullptr && req->url != nullptr)
        cache_section->invalidate_key(req->url);

    if (fr.raw_path.back() != '/') {
        conn->response = header_new();
        conn->response->type = HEADER_TYPE_RESPONSE;
        conn->response->version = HEADER_VERSION_11;
        conn->response->code = 302;
        header_text_set(&conn->response->location, (fr.raw_path + "/").c_str());
        header_content_length_set(conn->response, 0);
        ftp_header_send(conn);
        conn->log.status = 302;
        return 1;
    }
    /* The operations change the server: only the listing's own form may ask
     * for them, never a link or another site's page. */
    const char *refusal = ftp_operation_refusal(fr);
    if (refusal == nullptr)
        ftp_operation(fr);
    else if (fr.is_post || ftp_is_change(fr.form["action"]))
        putlog(LOG_SECURITY | LOG_WARNING, "ftp: [IP:%s] %s refused for %s: %s", ftp_ip(conn),
               fr.is_post ? fr.posted["action"].c_str() : fr.form["action"].c_str(),
               ftp_what(conn).c_str(), refusal);

    Filebuf listing;
    int rc = ftp_listing(fr, &listing);
    if (rc != 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, "noconnect", 503);
    }
    if (url_command_has(conn, "raw")) {
        Filebuf page;
        show_filebuf(conn, &listing, &page);
        interface_send_response(conn, &page);
        return 1;
    }
    std::vector<DirEntry> entries = dirlist_parse(listing);
    if (fr.form["action"] == "rematch" && !fr.form["argument"].empty())
        dirlist_filter(entries, fr.form["argument"].c_str());
    int order = DIRLIST_ASCENDING;
    int field = DIRLIST_FIELD_NONE;
    if (!dirlist_sort_args(fr.form["order"], fr.form["field"], &order, &field) &&
        ftp_section != nullptr) {
        order = ftp_section->sortorder_get();
        field = ftp_section->sortfield_get();
    }
    dirlist_sort(entries, order, field);

    HEADER *response = interface_response_new(200);
    conn->response = response; /* freed by protocol_ftp() */
    interface_browser_session_issue(conn, response);
    DirPage info;
    info.token = interface_form_token(conn);
    if (refusal != nullptr && (fr.is_post || ftp_is_change(fr.form["action"])))
        info.notice = std::string("Nothing was done: ") + refusal + ".";
    info.host = req->host != nullptr ? req->host : "";
    info.port = req->port;
    info.path = fr.path;
    info.interface_host = general_section != nullptr ? general_section->hostname_get() : "";
    Filebuf css;
    interface_stylesheet(conn, &css);
    info.stylesheet.assign(css.data != nullptr ? css.data : "", css.size);
    Filebuf page;
    dirlist_page(info, entries, &page);
    interface_send(conn, response, &page);
    return 1;
}

/* Why the operation <fr> asks for may not run, or NULL when it may: a POST
 * of the listing's form, sent from a page of the same FTP site, carrying the
 * anti-forgery token of the client's browser session. */
static const char *
ftp_operation_refusal(FtpRequest &fr)
{
    CONNECTION_T *conn = fr.conn;
    if (!fr.is_post)
        return "file operations are taken only from the listing's form";
    if (!ftp_is_change(fr.posted["action"]))
        return "the form asks for no known operation";
    const char *host = conn->request->host != nullptr ? conn->request->host : "";
    if (!interface_referer_from(conn, "ftp", host))
        return "the form was not sent from this site's listing";
    if (!interface_form_token_valid(conn, fr.posted))
        return "the form does not carry this browser's token";
    return nullptr;
}

/* Whether <action> is an operation that changes the server. */
static bool
ftp_is_change(const std::string &action)
{
    return action == "delete" || action == "rename" || action == "mkdir" || action == "rmdir" ||
           action == "raw";
}

/* The file operation the listing page's form asks for; its reply is read
 * and logged, the listing that follows shows the outcome. */
static void
ftp_operation(FtpRequest &fr)
{
    const std::string &action = fr.posted["action"];
    const std::string &argument = fr.posted["argument"];
    const std::string &filename = fr.posted["filename"];
    std::string text;
    int code = 0;
    if (action == "mkdir" && !argument.empty()) {
        code = ftp_send(fr, "MKD " + argument, &text);
    } else if (action == "raw" && !argument.empty()) {
        code = ftp_send(fr, argument, &text);
        /* A raw command may change what the connection is logged in as. */
        fr.conn->keepalive_server = 0;
    } else if (action == "delete" && !filename.empty()) {
        code = ftp_send(fr, "DELE " + filename, &text);
    } else if (action == "rmdir" && !filename.empty()) {
        code = ftp_send(fr, "RMD " + filename, &text);
    } else if (action == "rename" && !filename.empty() && !argument.empty()) {
        code = ftp_send(fr, "RNFR " + filename, &text);
        if (code == 350)
            code = ftp_send(fr, "RNTO " + argument, &text);
    } else {
        return;
    }
    putlog(LOG_REQUEST, "ftp: [IP:%s] %s: %d %s", ftp_ip(fr.conn), action.c_str(), code,
           text.c_str());
}

/*------------------------------------------------------------------ files ---*/
static int
ftp_file(FtpRequest &fr)
{
    CONNECTION_T *conn = fr.conn;
    HEADER *req = conn->request;
    size_t slash = fr.path.rfind('/');
    std::string dir = fr.path.substr(0, slash + 1);
    std::string name = fr.path.substr(slash + 1);

    std::string text;
    int code = ftp_send(fr, "CWD " + dir, &text);
    if (code < 0)
        return ftp_fail(fr, nullptr, 503);
    if (code == 550) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] file not found %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, "nofile", 404);
    }
    if (code / 100 != 2) {
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, "badresponse", 503);
    }
    Filebuf listing;
    if (ftp_listing(fr, &listing) != 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, "noconnect", 404);
    }
    std::vector<DirEntry> entries = dirlist_parse(listing);
    const DirEntry *entry = nullptr;
    for (const DirEntry &e : entries) {
        if (!e.is_dir && e.name == name) {
            entry = &e;
            break;
        }
    }

    conn->response = header_new();
    HEADER *resp = conn->response;
    resp->type = HEADER_TYPE_RESPONSE;
    resp->version = HEADER_VERSION_11;
    resp->code = 200;
    header_text_set(&resp->content_type, "application/octet-stream");
    if (entry != nullptr) {
        header_text_set(&resp->last_modified, dirlist_http_date(entry->mtime).c_str());
        header_content_length_set(resp, static_cast<int64_t>(entry->size));
    } else {
        /* Without a length the body runs until the client connection closes. */
        conn->keepalive_client = 0;
        resp->flags |= HEADER_FL_UNTIL_CLOSE;
        resp->content_length = -1;
        if (conn->cache != nullptr && cache_section != nullptr) {
            cache_section->invalidate(conn->cache);
            conn->cache = nullptr;
        }
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s",
               ftp_ip(conn), ftp_what(conn).c_str());
    }
    if (conn->keepalive_client != 0)
        keepalive_check_client(conn);

    if (ftp_revalidated(fr, entry))
        return 1;
    if (entry != nullptr && strcasecmp(fr.user.c_str(), "anonymous") == 0 &&
        cache_section != nullptr && req->url != nullptr && cacheable(req) && cacheable(resp)) {
        Filebuf stored;
        if (header_build(&stored, resp, nullptr, HEADER_KIND_CLIENT) == 0) {
            stored.Add("", 1);
            conn->cache = cache_section->cache_open(conn, req->url, stored.data, CACHE_WRITING);
            if (conn->cache != nullptr) {
                putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", ftp_ip(conn), req->url);
                conn->flags |= CONN_FL_STORING;
            }
        }
    }
    if (!transfer_limit_check(conn))
        return 1;
    if ((conn->flags & CONN_FL_HEAD) != 0) {
        ftp_header_send(conn);
        conn->log.status = 200;
        return 1;
    }

    bool is_buffered = url_command_has(conn, "raw") ||
                       ((conn->flags & CONN_FL_PROCESS) != 0 && buffer_check(conn));
    if (is_buffered)
        conn->flags |= CONN_FL_BUFFERED;
    putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", ftp_ip(conn), is_buffered ? 1 : 0,
           (conn->flags & CONN_FL_PROCESS) != 0 ? 1 : 0);

    Socket *data = ftp_transfer_setup(fr, "RETR " + fr.path, &code);
    if (data == nullptr) {
        if (conn->cache != nullptr && cache_section != nullptr) {
            cache_section->invalidate(conn->cache);
            conn->cache = nullptr;
            conn->flags &= ~CONN_FL_STORING;
        }
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s", ftp_ip(conn),
               ftp_what(conn).c_str());
        return ftp_fail(fr, code == FTP_REFUSED ? "badresponse" : "nofile",
                        code == FTP_REFUSED ? 414 : 404);
    }
    int64_t declared = entry != nullptr ? static_cast<int64_t>(entry->size) : -1;
    int rc = is_buffered ? ftp_download_buffered(fr, data, declared)
                         : ftp_download(fr, data, declared, nullptr);
    delete data;
    conn->log.size = conn->bytes_received;
    if (conn->log.status == 0)
        conn->log.status = 200;
    if (conn->log.content_type == "-")
        conn->log.content_type = "application/octet-stream";
    return rc;
}

/* Sends the response header, what <held> holds, then the rest of the file:
 * exactly <declared> bytes in all when the listing gave a size (a file that
 * ends early or goes on fails the transfer and the client connection is
 * closed), else until the server ends the data connection. Returns 1. */
static int
ftp_download(FtpRequest &fr, Socket *data, int64_t declared, const Filebuf *held)
{
    CONNECTION_T *conn = fr.conn;
    if (!ftp_header_send(conn)) {
        conn->keepalive_server = 0;
        return 1;
    }
    int64_t sent = 0;
    if (held != nullptr && held->size > 0) {
        sent = static_cast<int64_t>(held->size);
        if (declared >= 0 && sent > declared)
            sent = declared;
        Filebuf part;
        part.Add(held->data, static_cast<size_t>(sent));
        net_filebuf_send(&part, conn, RELAY_TO_CLIENT);
    }
    int64_t count = declared >= 0 ? declared - sent : -1;
    int64_t moved = ftp_data_relay(fr, data, count, nullptr, 0);
    bool is_whole = moved >= 0 && (declared < 0 || moved == count);
    if (is_whole && declared >= 0) {
        /* The declared length went out; anything beyond it cannot. */
        char extra;
        bool is_longer = held != nullptr && static_cast<int64_t>(held->size) > declared;
        if (is_longer || data->Read(&extra, 1, fr.timeout) > 0) {
            putlog(LOG_WARNING | LOG_REQUEST,
                   "ftp: [IP:%s] %s is longer than its listed size %lld: cut there",
                   ftp_ip(conn), conn->request->url != nullptr ? conn->request->url : "",
                   static_cast<long long>(declared));
            is_whole = false;
        }
    }
    ftp_download_end(fr, is_whole);
    return 1;
}

/* Reads the whole file first, for the response stages and hooks, then
 * sends it with its own length. A file larger than the download buffer goes
 * on as ftp_download() sends it. Returns 1, or -1 when the download failed
 * (a page was sent). */
static int
ftp_download_buffered(FtpRequest &fr, Socket *data, int64_t declared)
{
    CONNECTION_T *conn = fr.conn;
    HEADER *resp = conn->response;
    buffertimeout_set(conn);
    size_t max = HTTP_BUFFER_CEILING;
    if (general_section != nullptr) {
        unsigned setting =
            general_section->maxdbuffer_get(GeneralRequest{conn->ldap_groups, conn->profiles});
        if (setting != 0)
            max = setting;
    }
    Filebuf fb;
    int64_t got = ftp_data_relay(fr, data, -1, &fb, max);
    if (got == RELAY_FULL)
        return ftp_download(fr, data, declared, &fb);
    if ((conn->flags & CONN_FL_CLIENT_GONE) != 0) {
        conn->keepalive_client = 0;
        ftp_download_end(fr, got >= 0);
        return 1;
    }
    if (got < 0) {
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] download failed: %s", ftp_ip(conn),
               conn->request->url != nullptr ? conn->request->url : "");
        ftp_download_end(fr, false);
        return ftp_fail(fr, "badresponse", 502);
    }
    ftp_download_end(fr, true);
    if (declared >= 0 && got != declared)
        putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] %s has %lld bytes, listed as %lld",
               ftp_ip(conn), conn->request->url != nullptr ? conn->request->url : "",
               static_cast<long long>(got), static_cast<long long>(declared));
    if (fb.size > 0) {
        if (hooks.Execute(HOOK_PRE_RESPONSE, conn, &fb) == StageResult::DONE)
            return 1;
        if (!process_response(conn, &fb))
            return 1;
        if (hooks.Execute(HOOK_POST_RESPONSE, conn, &fb) == StageResult::DONE)
            return 1;
        if (url_command_has(conn, "raw")) {
            Filebuf page;
            show_filebuf(conn, &fb, &page);
            interface_send_response(conn, &page);
            return 1;
        }
        http_body_encode(conn, &fb);
    }
    header_content_length_set(resp, static_cast<int64_t>(fb.size));
    if (ftp_header_send(conn))
        net_filebuf_send(&fb, conn, RELAY_TO_CLIENT);
    return 1;
}

/* After the data connection: the transfer's closing reply is read so that
 * the control connection stays in step; a transfer that did not come whole
 * keeps neither connection. */
static void
ftp_download_end(FtpRequest &fr, bool is_whole)
{
    CONNECTION_T *conn = fr.conn;
    if (!is_whole) {
        conn->flags |= CONN_FL_FAILED;
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
    } else if (ftp_reply(conn->server, fr.timeout, nullptr) / 100 != 2) {
        conn->keepalive_server = 0;
    }
}

/* A stale cached copy whose file has not changed is served from the cache.
 * Returns true when it was; a changed file drops the copy. */
static bool
ftp_revalidated(FtpRequest &fr, const DirEntry *entry)
{
    CONNECTION_T *conn = fr.conn;
    if (conn->cache == nullptr || cache_section == nullptr)
        return false;
    if (entry != nullptr && cache_section->get_lmtime(conn->cache) == entry->mtime) {
        putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", ftp_ip(conn),
               conn->request->url != nullptr ? conn->request->url : "");
        conn->flags &= ~CONN_FL_REVALIDATE;
        conn->flags |= CONN_FL_VALIDATED;
        statincr_cacherefreshhit(conn);
        conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_REFRESH_HIT);
        cache_section->validated(conn->cache);
        int64_t size = static_cast<int64_t>(cache_section->get_cachemap_size(conn->cache));
        header_content_length_set(conn->response, size);
        if ((conn->flags & CONN_FL_HEAD) == 0) {
            if (ftp_header_send(conn))
                cache_section->send(conn->cache, conn, 0);
        } else {
            ftp_header_send(conn);
        }
        conn->log.status = 200;
        conn->log.size = static_cast<uint64_t>(size);
        conn->log.content_type = "application/octet-stream";
        return true;
    }
    putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", ftp_ip(conn),
           conn->request->url != nullptr ? conn->request->url : "");
    statincr_cacherefreshmiss(conn);
    conn->log.set_cachecode(ACCESSLOG_CACHE_TCP_REFRESH_MISS);
    cache_section->invalidate(conn->cache);
    conn->cache = nullptr;
    conn->flags &= ~CONN_FL_REVALIDATE;
    return false;
}

/* Each block of a download: into the cache object being stored, counted,
 * and within the download allowance. */
static int
ftp_read_callback(void *arg, int64_t len, const char *data)
{
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(arg);
    if (len <= 0)
        return 0;
    if (conn->cache != nullptr && (conn->flags & CONN_FL_STORING) != 0 && cache_section != nullptr)
        cache_section->add(conn->cache, data, static_cast<unsigned>(len));
    conn->bytes_received += static_cast<uint64_t>(len);
    if (conn->download_allowance >= 0) {
        int64_t left = conn->download_allowance - std::min<int64_t>(len, conn->download_allowance);
        conn->download_allowance = static_cast<int>(left);
        if (left == 0) {
            conn->flags |= CONN_FL_FAILED;
            return -1;
        }
    }
    return 0;
}

/* Relays <count> bytes (-1: until the server closes it) of <data> to the
 * client, or into <fb> when not NULL, at most <max> bytes (0: the listing
 * limit, for a listing; anything else is a download, seen by the read
 * callback). Returns the bytes read, RELAY_FULL, or RELAY_FAILED. */
static int64_t
ftp_data_relay(FtpRequest &fr, Socket *data, int64_t count, Filebuf *fb, size_t max)
{
    CONNECTION_T *conn = fr.conn;
    int key = -1;
    if (fb == nullptr || max != 0)
        key = data->CallBackAdd(ftp_read_callback, conn, SOCKET_EV_READ);
    Socket *control = conn->server;
    int timeout = conn->timeout;
    conn->server = data;
    conn->timeout = fr.timeout;
    int64_t moved;
    if (count == 0)
        moved = 0;
    else if (fb != nullptr)
        moved = net_filebuf_read(fb, conn, RELAY_FROM_SERVER, count,
                                 max != 0 ? max : FTP_LISTING_MAX);
    else
        moved = net_transfer(conn, RELAY_FROM_SERVER, count);
    conn->server = control;
    conn->timeout = timeout;
    if (key >= 0)
        data->CallBackRemove(key);
    return moved;
}

/*---------------------------------------------------------------- helpers ---*/
static bool
ftp_header_send(CONNECTION_T *conn)
{
    if (conn->client == nullptr || (conn->flags & CONN_FL_CLIENT_GONE) != 0)
        return false;
    HEADER_WRITE ctx = {};
    ctx.client_keep_alive = conn->keepalive_client == 1 ? 1 : 0;
    ctx.is_client_transparent =
        conn->request != nullptr && conn->request->type == HEADER_TYPE_TRANSPARENT;
    Filebuf fb;
    if (header_build(&fb, conn->response, &ctx, HEADER_KIND_CLIENT) < 0)
        return false;
    return net_filebuf_send(&fb, conn, RELAY_TO_CLIENT) >= 0;
}

static void
ftp_page(CONNECTION_T *conn, const char *name, int status)
{
    if (template_section != nullptr)
        template_section->send(name, conn, status);
}

/* "METHOD URL" of <conn>'s request, for the log. */
static std::string
ftp_what(const CONNECTION_T *conn)
{
    const HEADER *req = conn->request;
    return std::string(req->method != nullptr ? req->method : "") + " " +
           (req->url != nullptr ? req->url : "");
}

static const char *
ftp_ip(const CONNECTION_T *conn)
{
    return conn->ip_or("-");
}

const Module proto_ftp_module = {
    .name = "ftp",
    .start = proto_ftp_init,
};
