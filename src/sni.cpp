/*
 * sni.cpp - the server name of a CONNECT tunnel: the ClientHello parser, the
 * wait for the client's first records, and the filters run on each name.
 *
 * DESIGN: the check runs on the connection thread that owns the tunnel,
 * between the client's 200 and the first relayed byte. What is read while
 * looking for the hello goes back in front of the client socket's
 * read-ahead buffer, so the tunnel relays it first and nothing is lost.
 * The wait ends at the connection's time-out, at SNI_WAIT_MAX bytes (a
 * hello that cannot be whole by then is refused while a filter needs its
 * name), and as soon as the server sends anything: a TLS server never
 * speaks first, and a protocol whose server does must not wait for the
 * client. The filters see
 * the name through a copy of the CONNECT request whose host, scheme and file
 * are those of https://<name>:<port>/, put in place of the request for the
 * check only; the category scores and profiles are worked out for it again,
 * so the rules that apply to the name are the ones that decide. Section
 * locks are taken inside the filters' own calls; nothing here holds one.
 */
#include "sni.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>

#include "accesslog.h"
#include "connection.h"
#include "cprofiles.h"
#include "filter.h"
#include "header.h"
#include "log.h"
#include "profiles.h"
#include "section.h"
#include "socket.h"
#include "stages.h"
#include "urlbl.h"

static const unsigned char SNI_CONTENT_HANDSHAKE = 22;
static const unsigned char SNI_RECORD_MAJOR = 3;
static const unsigned char SNI_CLIENT_HELLO = 1;
static const unsigned SNI_EXT_SERVER_NAME = 0;
static const unsigned char SNI_NAME_HOST = 0;
static const size_t SNI_RECORD_HEADER = 5;    /* type, version, length */
static const size_t SNI_HANDSHAKE_HEADER = 4; /* type, 24-bit length */
static const size_t SNI_RANDOM = 32;
static const size_t SNI_SESSION_ID_MAX = 32;
static const size_t SNI_READ_BLOCK = 4096;
/* The results of sni_parse() as the debug log names them, by value. */
static const char *const sni_result_texts[] = {
    "a name", "no name",           "an incomplete hello",
    "no TLS", "a malformed hello", "a hello too large to read"};

/* SniReader - a bounds-checked walk over one block of the hello. */
struct SniReader {
    const unsigned char *at;
    size_t left;

    bool number(size_t bytes, size_t *value)
    {
        if (left < bytes)
            return false;
        *value = 0;
        for (size_t i = 0; i < bytes; i++)
            *value = (*value << 8) | at[i];
        at += bytes;
        left -= bytes;
        return true;
    }
    bool skip(size_t bytes)
    {
        if (left < bytes)
            return false;
        at += bytes;
        left -= bytes;
        return true;
    }
    /* part() - the next <bytes> bytes as a reader of their own. */
    bool part(size_t bytes, SniReader *inner)
    {
        if (left < bytes)
            return false;
        *inner = SniReader{at, bytes};
        at += bytes;
        left -= bytes;
        return true;
    }
};

/* What the check keeps of the connection to put back when the tunnel goes on. */
struct SniSaved {
    StringList profiles;
    std::map<std::string, std::string> variables;
    LogEntry log;
    int categories[CONNECTION_CATEGORIES];
    unsigned categories_asked;
    int timeout;
    int connect_timeout;
    int keepalive_timeout;
};

static int sni_hello_parse(SniReader hello, std::vector<std::string> *names);
static int sni_names_parse(SniReader list, std::vector<std::string> *names);
static bool sni_name_take(const unsigned char *text, size_t len, std::string *name);
static int sni_hello_read(CONNECTION_T *conn, std::string *bytes, std::vector<std::string> *names);
static int64_t sni_now_ms();
static bool sni_name_needed(CONNECTION_T *conn);
static const char *sni_filter_block(CONNECTION_T *conn, const std::string &name);
static void sni_save(const CONNECTION_T *conn, SniSaved *saved);
static void sni_restore(CONNECTION_T *conn, const SniSaved &saved);

/*--------------------------------------------------------------- parsing ---*/
int
sni_parse(const unsigned char *data, size_t len, std::vector<std::string> *names)
{
    names->clear();
    /* The handshake bytes taken out of their records, up to the hello's end. */
    std::string handshake;
    size_t hello_end = 0; /* header and body of the hello, once its header came */
    size_t at = 0;
    while (hello_end == 0 || handshake.size() < hello_end) {
        const size_t have = len - at;
        /* Only handshake records may carry the hello, and nothing may come
         * between its pieces. */
        if ((have >= 1 && data[at] != SNI_CONTENT_HANDSHAKE) ||
            (have >= 2 && data[at + 1] != SNI_RECORD_MAJOR))
            return at == 0 ? SNI_NOT_TLS : SNI_MALFORMED;
        if (have < SNI_RECORD_HEADER)
            return SNI_PARTIAL;
        const size_t fragment = (static_cast<size_t>(data[at + 3]) << 8) | data[at + 4];
        if (fragment == 0 || fragment > SNI_RECORD_MAX)
            return SNI_MALFORMED;
        const size_t take = std::min(fragment, have - SNI_RECORD_HEADER);
        handshake.append(reinterpret_cast<const char *>(data + at + SNI_RECORD_HEADER), take);
        if (hello_end == 0 && handshake.size() >= SNI_HANDSHAKE_HEADER) {
            const unsigned char *h = reinterpret_cast<const unsigned char *>(handshake.data());
            if (h[0] != SNI_CLIENT_HELLO)
                return SNI_MALFORMED;
            const size_t body = (static_cast<size_t>(h[1]) << 16) | (h[2] << 8) | h[3];
            hello_end = SNI_HANDSHAKE_HEADER + body;
            /* Each record carries at most SNI_RECORD_MAX bytes of it. */
            const size_t records = (hello_end + SNI_RECORD_MAX - 1) / SNI_RECORD_MAX;
            if (hello_end + records * SNI_RECORD_HEADER > SNI_WAIT_MAX)
                return SNI_TOO_LARGE;
        }
        if (take < fragment) {
            if (hello_end != 0 && handshake.size() >= hello_end)
                break;
            return SNI_PARTIAL;
        }
        at += SNI_RECORD_HEADER + fragment;
    }
    SniReader hello{reinterpret_cast<const unsigned char *>(handshake.data()) +
                        SNI_HANDSHAKE_HEADER,
                    hello_end - SNI_HANDSHAKE_HEADER};
    int rc = sni_hello_parse(hello, names);
    if (rc != SNI_FOUND)
        names->clear();
    return rc;
}

/* The hello's body: version, random, session id, cipher suites, compression
 * methods, then optionally the extensions, which must fill the rest. */
static int
sni_hello_parse(SniReader hello, std::vector<std::string> *names)
{
    size_t n = 0;
    if (!hello.skip(2 + SNI_RANDOM) || !hello.number(1, &n) || n > SNI_SESSION_ID_MAX ||
        !hello.skip(n))
        return SNI_MALFORMED;
    if (!hello.number(2, &n) || n < 2 || n % 2 != 0 || !hello.skip(n))
        return SNI_MALFORMED;
    if (!hello.number(1, &n) || n < 1 || !hello.skip(n))
        return SNI_MALFORMED;
    if (hello.left == 0)
        return SNI_NONE;
    if (!hello.number(2, &n) || n != hello.left)
        return SNI_MALFORMED;
    bool is_seen = false;
    while (hello.left > 0) {
        size_t type = 0;
        SniReader data{nullptr, 0};
        if (!hello.number(2, &type) || !hello.number(2, &n) || !hello.part(n, &data))
            return SNI_MALFORMED;
        if (type != SNI_EXT_SERVER_NAME)
            continue;
        if (is_seen)
            return SNI_MALFORMED;
        is_seen = true;
        if (sni_names_parse(data, names) != 0)
            return SNI_MALFORMED;
    }
    return names->empty() ? SNI_NONE : SNI_FOUND;
}

/* The server_name extension: a non-empty list, exactly as long as the
 * extension, of typed names. Names of other types are skipped. Returns 0,
 * or -1 when it is malformed. */
static int
sni_names_parse(SniReader data, std::vector<std::string> *names)
{
    size_t n = 0;
    SniReader list{nullptr, 0};
    if (!data.number(2, &n) || n == 0 || n != data.left || !data.part(n, &list))
        return -1;
    while (list.left > 0) {
        size_t type = 0;
        SniReader name{nullptr, 0};
        if (!list.number(1, &type) || !list.number(2, &n) || !list.part(n, &name))
            return -1;
        if (type != SNI_NAME_HOST)
            continue;
        std::string host;
        if (!sni_name_take(name.at, name.left, &host))
            return -1;
        if (names->size() < SNI_NAMES_MAX &&
            std::find(names->begin(), names->end(), host) == names->end())
            names->push_back(host);
    }
    return 0;
}

/* A host name as the filters compare it: lower case, without its trailing
 * ".". False for an empty or over-long name and for any other byte than a
 * letter, a digit, "-", "_" or ".". */
static bool
sni_name_take(const unsigned char *text, size_t len, std::string *name)
{
    if (len == 0 || len > SNI_NAME_MAX)
        return false;
    name->clear();
    for (size_t i = 0; i < len; i++) {
        unsigned char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.'))
            return false;
        name->push_back(static_cast<char>(c));
    }
    if (name->back() == '.')
        name->pop_back();
    return !name->empty() && (*name)[0] != '.';
}

/*------------------------------------------------------------ the tunnel ---*/
StageResult
sni_tunnel_check(void *conn_arg, void *unused)
{
    (void)unused;
    CONNECTION_T *conn = static_cast<CONNECTION_T *>(conn_arg);
    if (conn == nullptr || conn->request == nullptr || conn->request->host == nullptr ||
        conn->client == nullptr || conn->server == nullptr)
        return StageResult::DECLINED;
    const char *ip = conn->ip_or("-");
    const HEADER *req = conn->request;

    std::string bytes;
    std::vector<std::string> names;
    int rc = sni_hello_read(conn, &bytes, &names);
    if (!bytes.empty() && conn->client->PushFront(bytes.data(), bytes.size()) < 0) {
        /* The client's bytes cannot be given back: the tunnel would lose them. */
        putlog(LOG_ERROR | LOG_NETWORK,
               "[IP:%s] CONNECT %s:%d: the first %zu bytes could not be kept", ip, req->host,
               req->port, bytes.size());
        conn->log.size = 0;
        return StageResult::DONE;
    }
    if (rc == SNI_PARTIAL && bytes.size() >= SNI_WAIT_MAX)
        rc = SNI_TOO_LARGE;
    if (rc == SNI_TOO_LARGE && sni_name_needed(conn)) {
        /* Padding a hello past what is read must not carry a name past the
         * filters. */
        putlog(LOG_SECURITY | LOG_REQUEST,
               "[IP:%s] CONNECT %s:%d closed: server name unreadable: a hello too large to read "
               "in %zu bytes",
               ip, req->host, req->port, bytes.size());
        filter_block_record(conn, "sni", 403);
        conn->log.size = 0;
        return StageResult::DONE;
    }
    if (rc != SNI_FOUND) {
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] CONNECT %s:%d: no server name: %s in %zu bytes",
               ip, req->host, req->port, sni_result_texts[rc], bytes.size());
        return StageResult::OK;
    }
    for (const std::string &name : names) {
        if (strcasecmp(name.c_str(), req->host) == 0)
            continue;
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] CONNECT %s:%d: server name %s", ip, req->host,
               req->port, name.c_str());
        const char *filter = sni_filter_block(conn, name);
        if (filter != nullptr) {
            putlog(LOG_REQUEST, "[IP:%s] CONNECT %s:%d closed: server name %s blocked by %s", ip,
                   req->host, req->port, name.c_str(), filter);
            return StageResult::DONE;
        }
    }
    return StageResult::OK;
}

void
sni_install()
{
    hooks.Add(sni_tunnel_check, HOOK_TUNNEL_START, "sni_tunnel_check");
}

/* Collects the client's first bytes in <*bytes> (taken from its socket: the
 * caller puts them back) until sni_parse() gives more than SNI_PARTIAL, the
 * server sends, the client ends, errs or stays silent for the connection's
 * time-out, or SNI_WAIT_MAX bytes came. Returns the last sni_parse() result. */
static int
sni_hello_read(CONNECTION_T *conn, std::string *bytes, std::vector<std::string> *names)
{
    Socket *client = conn->client, *server = conn->server;
    const int64_t deadline_ms = sni_now_ms() + 1000LL * std::max(conn->timeout, 1);
    char block[SNI_READ_BLOCK];
    int rc = SNI_PARTIAL;
    for (;;) {
        rc =
            sni_parse(reinterpret_cast<const unsigned char *>(bytes->data()), bytes->size(), names);
        if (rc != SNI_PARTIAL || bytes->size() >= SNI_WAIT_MAX || client->closed ||
            client->read_ended)
            break;
        if (client->Buffered() == 0) {
            if (server->Buffered() > 0 || server->closed)
                break;
            const int64_t wait_ms = deadline_ms - sni_now_ms();
            if (wait_ms <= 0)
                break;
            struct pollfd fds[2] = {{client->fd, POLLIN, 0}, {server->fd, POLLIN, 0}};
            int ready = poll(fds, 2, static_cast<int>(wait_ms));
            if (ready < 0 && errno == EINTR)
                continue;
            /* Time-out, a failed poll, or the server speaking (or leaving) first. */
            if (ready <= 0 || fds[1].revents != 0)
                break;
            if (fds[0].revents == 0)
                continue;
        }
        const size_t want = std::min(sizeof block, SNI_WAIT_MAX - bytes->size());
        client->Blocking(false);
        errno = 0;
        int64_t got = client->Read(block, static_cast<int64_t>(want));
        const int err = errno;
        client->Blocking(true);
        if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
            continue;
        if (got <= 0)
            break;
        bytes->append(block, static_cast<size_t>(got));
    }
    return rc;
}

static int64_t
sni_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Whether a filter would look at the tunnel's server name: the URL filter or
 * the URL blacklist applies to the connection. */
static bool
sni_name_needed(CONNECTION_T *conn)
{
    return (filter_section != nullptr && filter_section->applies(conn)) ||
           (urlbl_section != nullptr && urlbl_section->applies(conn));
}

/* Runs the category profiles, the profile rules, the URL filter and the URL
 * blacklist on <name> in place of the CONNECT host. Returns the name of the
 * filter that blocks (the record then tells the block), or NULL with the
 * connection as it was. */
static const char *
sni_filter_block(CONNECTION_T *conn, const std::string &name)
{
    HEADER *tunnel = conn->request;
    HEADER *probe = http_header_dup(tunnel);
    header_text_set(&probe->scheme, "https");
    header_text_set(&probe->host, name.c_str());
    header_text_set(&probe->file, "/");
    std::string authority = name + ":" + std::to_string(tunnel->port);
    header_text_set(&probe->host_header, authority.c_str());
    header_complete(probe);

    SniSaved saved;
    sni_save(conn, &saved);
    conn->request = probe;
    /* The name's own category scores, and the profiles they and the name give. */
    for (int &score : conn->categories)
        score = -1;
    conn->flags &= ~CONN_FL_CATEGORIES_ASKED;
    cprofiles_first(conn);
    if (profile_section != nullptr)
        profile_section->profiles_update(conn);

    const char *blocked = nullptr;
    if (filter_section != nullptr && filter_section->check_and_block(conn, false) != 0)
        blocked = "url-filter";
    else if (urlbl_section != nullptr && urlbl_section->check_and_block(conn, false) != 0)
        blocked = "urlbl";
    conn->request = tunnel;
    if (blocked != nullptr) {
        conn->log.url = probe->url != nullptr ? probe->url : name;
        conn->log.size = 0;
    } else {
        sni_restore(conn, saved);
    }
    http_header_free(probe);
    return blocked;
}

static void
sni_save(const CONNECTION_T *conn, SniSaved *saved)
{
    saved->profiles = conn->profiles;
    saved->variables = conn->variables;
    saved->log = conn->log;
    std::copy(conn->categories, conn->categories + CONNECTION_CATEGORIES, saved->categories);
    saved->categories_asked = conn->flags & CONN_FL_CATEGORIES_ASKED;
    saved->timeout = conn->timeout;
    saved->connect_timeout = conn->connect_timeout;
    saved->keepalive_timeout = conn->keepalive_timeout;
}

static void
sni_restore(CONNECTION_T *conn, const SniSaved &saved)
{
    conn->profiles = saved.profiles;
    conn->variables = saved.variables;
    conn->log = saved.log;
    std::copy(saved.categories, saved.categories + CONNECTION_CATEGORIES, conn->categories);
    conn->flags = (conn->flags & ~CONN_FL_CATEGORIES_ASKED) | saved.categories_asked;
    conn->timeout = saved.timeout;
    conn->connect_timeout = saved.connect_timeout;
    conn->keepalive_timeout = saved.keepalive_timeout;
}
