/*
 * test_util.cpp - fixtures shared by the unit tests (see test_util.h).
 */
#include "test_util.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include <tinyxml.h>

#include "connection.h"
#include "dns.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "sectionfile.h"
#include "socket.h"
#include "test_peer.h"

namespace test_util
{

/*------------------------------------------------------------- files ---*/
std::string
read_ready(int fd)
{
    // Each pass polls with a zero time-out and reads up to 64 KiB, so the loop gathers whatever is
    // already queued and stops as soon as nothing more is ready, the stream ends (read returns 0)
    // or an error occurs.
    std::string all;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

std::string
read_file(const std::string &path)
{
    // When the file cannot be opened, nothing is copied into the stream, which gives the empty
    // result.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void
write_file(const std::string &path, const std::string &text)
{
    // The trunc flag drops the old content first; a file that cannot be opened is neither created
    // nor reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool
file_exists(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    return stat(path.c_str(), &st) == 0;
}

/*------------------------------------------------ temporary directory ---*/
TempDir::~TempDir()
{
    remove();
}

bool
TempDir::make(const char *env_name)
{
    // A second make() first drops a directory this object owned, so no directory is left behind
    // unremoved.
    remove();
    env_name_ = env_name;
    const char *inherited = env_name != nullptr ? getenv(env_name) : nullptr;
    // A set variable means a parent process made the directory; it is reused while is_owner_ stays
    // false, so this process never deletes it.
    if (inherited != nullptr) {
        path_ = inherited;
        return true;
    }
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the
    // directory.
    char tmpl[] = "/tmp/pelmora-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    path_ = tmpl;
    is_owner_ = true;
    // Overwrite is 1, so a death-test child, re-running the program, inherits this path instead of
    // making its own.
    if (env_name != nullptr)
        setenv(env_name, tmpl, 1);
    return true;
}

void
TempDir::remove()
{
    if (!is_owner_)
        return;
    std::error_code ignored; /* a test that removed it itself leaves nothing to do */
    std::filesystem::remove_all(path_, ignored);
    // With the variable gone, a later make() in this process creates a fresh directory rather than
    // reusing the removed path.
    if (env_name_ != nullptr)
        unsetenv(env_name_);
    is_owner_ = false;
}

/*--------------------------------------------------------- system log ---*/
void
log_to(const std::string &path)
{
    // Closing after the copy releases the file written so far, so the next line is written to the
    // new path.
    s_strncpy(settings.paths.system_log, path.c_str(), sizeof(settings.paths.system_log));
    logfile_close(&system_log);
}

/* Copies <global> into <saved> (to_saved) or <saved> back into <global>. */
template <typename T>
static void
setting_copy(T &global, T &saved, bool to_saved)
{
    if (to_saved)
        saved = global;
    else
        global = saved;
}

void
LogSettings::copy(bool to_saved)
{
    // The whole buffer is copied, bytes past the terminator included, so restore() puts back
    // exactly what was there.
    if (to_saved)
        memcpy(logfile_, settings.paths.system_log, sizeof(settings.paths.system_log));
    else
        memcpy(settings.paths.system_log, logfile_, sizeof(settings.paths.system_log));
    setting_copy(settings.logs.level, loglevel_, to_saved);
    setting_copy(settings.logs.size_limit, size_limit_, to_saved);
    setting_copy(settings.logs.process_old, process_old_logs_, to_saved);
    setting_copy(settings.daemonize, daemonize_, to_saved);
    // Only the pointer is saved; save() may install a test buffer in its place.
    setting_copy(log_buffer, buffer_, to_saved);
}

LogSettings::~LogSettings()
{
    // Running restore() here also puts the globals back when a test leaves early through a failed
    // ASSERT.
    restore();
}

void
LogSettings::save(const std::string &path, int buffer_lines)
{
    // Restoring first makes a second save() copy the original globals rather than the values the
    // previous save() installed.
    restore();
    copy(true);
    is_saved_ = true;
    // This runs after copy(true), so the saved path is the one in use before the test.
    log_to(path);
    has_buffer_ = buffer_lines >= 0;
    if (has_buffer_)
        log_buffer = logbuffer_new(buffer_lines);
}

void
LogSettings::restore()
{
    if (!is_saved_)
        return;
    logfile_close(&system_log);
    // The test buffer must be freed before copy(false) puts the saved pointer back into
    // log_buffer.
    if (has_buffer_)
        logbuffer_free(log_buffer);
    copy(false);
    is_saved_ = false;
    has_buffer_ = false;
}

std::vector<std::string>
log_buffer_lines(LOGBUFFER *buffer)
{
    std::vector<std::string> lines;
    // The read lock keeps lines added by other threads from changing the list while it is walked
    // from head.
    pthread_rwlock_rdlock(&buffer->lock);
    for (LOGBUFFER_LINE *l = buffer->head; l != nullptr; l = l->next)
        lines.push_back(l->line);
    pthread_rwlock_unlock(&buffer->lock);
    return lines;
}

int
log_buffer_count(LOGBUFFER *buffer, const std::string &text)
{
    int n = 0;
    for (const std::string &line : log_buffer_lines(buffer))
        n += line.find(text) != std::string::npos;
    return n;
}

/*------------------------------------------------------- section file ---*/
size_t
count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Restarting at at + 1 counts overlaps: "aa" occurs twice in "aaa". An empty <what> matches at
    // every position from 0 to the size, so "abc" gives 4.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string
section_file_parse(const char *text)
{
    // The previous document is freed before its replacement is made.
    sectionfile_free();
    sectionxml = new TiXmlDocument();
    sectionxml->Parse(text);
    return sectionxml->Error() ? sectionxml->ErrorDesc() : "";
}

void
section_file_load(const std::string &path, const std::string &text)
{
    write_file(path, text);
    sectionfile_load(path.c_str());
}

/*-------------------------------------------------------- death tests ---*/
FieldVector &
rule_add(Subsection &sub, bool enabled, size_t profiles_at, const char *profiles)
{
    // The item is built from <sub>, which supplies the declared defaults of its fields.
    sub.items.emplace_back(sub);
    FieldVector &f = sub.items.back().fields;
    f[0].number = enabled;
    // Clearing first keeps default entries of the declared list from surviving next to the parsed
    // profiles.
    f[profiles_at].list.clear();
    f[profiles_at].list.parse(profiles, ',');
    return f;
}

CONNECTION_T *
conn_new(const char *ip)
{
    CONNECTION_T *conn = connection_new();
    conn->ip = ip;
    return conn;
}

CONNECTION_T *
conn_over_loopback(int *peer, unsigned client_id)
{
    int server = -1;
    // <server> receives the accepted end, which the connection keeps; <*peer> receives the
    // connecting end for the test.
    test_peer::loopback_pair(&server, peer);
    CONNECTION_T *conn = conn_new("127.0.0.1");
    conn->client = new Socket(server);
    conn->interface = "127.0.0.1";
    conn->client_id = client_id;
    return conn;
}

void
conn_free(CONNECTION_T *conn)
{
    connection_free(conn);
}

bool
client_attach(CONNECTION_T *conn, int *peer)
{
    int fds[2];
    // A Unix socket pair needs no listening port.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    // The old client socket and the old peer are closed only after the pair exists, so a failed
    // attach leaves <conn> unchanged.
    client_detach(conn, peer);
    conn->client = new Socket(fds[0]);
    *peer = fds[1];
    return true;
}

void
client_detach(CONNECTION_T *conn, int *peer)
{
    // Deleting a null pointer does nothing, so detaching twice is harmless.
    delete conn->client;
    conn->client = nullptr;
    if (*peer >= 0)
        close(*peer);
    *peer = -1;
}

bool
request_get(CONNECTION_T *conn, const char *url)
{
    // The empty line ends the head, giving the parser a complete request without headers.
    std::string text = std::string("GET ") + url + " HTTP/1.1\r\n\r\n";
    http_header_free(conn->request);
    conn->request = http_header_parse_request(text.c_str(), text.size(), nullptr);
    return conn->request != nullptr;
}

void
expect_block_page(const std::string &response, const std::string &template_name)
{
    // 22 is the length of "HTTP/1.1 403 Forbidden", so only the start of the status line is
    // compared.
    EXPECT_EQ(response.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << response;
    EXPECT_NE(response.find("X-Template: " + template_name), std::string::npos) << response;
}

bool
locks_free(const std::function<void()> &take, int wait_ms)
{
    // The promise is shared so that the detached thread can still set it after this function has
    // timed out and returned.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> is_taken = taken->get_future();
    std::thread([taken, take] {
        take();
        taken->set_value();
    }).detach();
    return is_taken.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
}

HOSTENT *
hostent_make(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    HOSTENT *host = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    // The four bytes are stored in the order given, a first.
    host->addr = static_cast<unsigned char *>(xmalloc(4));
    const unsigned char bytes[4] = {a, b, c, d};
    memcpy(host->addr, bytes, 4);
    host->length = 4;
    return host;
}

std::string
exit_log(const std::string &log_path, int status, const std::function<void()> &body)
{
    // The block runs in the child, so only the child's log goes to <log_path>; the parent reads
    // the file after the child has exited, and the empty pattern accepts any standard-error
    // output.
    EXPECT_EXIT(
        {
            log_to(log_path);
            body();
        },
        ::testing::ExitedWithCode(status), "");
    return read_file(log_path);
}

void
field_set(Field &f, const char *text)
{
    switch (f.type) {
    case FieldType::BOOL:
        f.number = strcmp(text, "true") == 0;
        break;
    case FieldType::STRING_LIST:
        f.list.clear();
        f.list.parse(text, ',');
        break;
    case FieldType::IP_RANGE_LIST:
        f.ip_ranges.clear();
        f.ip_ranges.parse(text);
        break;
    case FieldType::PORT_RANGE_LIST:
        f.port_ranges.clear();
        f.port_ranges.parse(text);
        break;
    case FieldType::STRING_SELECT_MANY:
        f.number = atoi(text);
        break;
    case FieldType::INT_RANGE:
    case FieldType::STRING_RANGE:
        f.active = true;
        // Both numbers must be present; a failed ASSERT_EQ returns from field_set only.
        ASSERT_EQ(sscanf(text, "%d,%d", &f.number, &f.number2), 2) << text;
        break;
    default:
        f.text = text;
        break;
    }
}

time_t
utc(int year, int month, int day, int hour, int minute)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm reads the fields as UTC regardless of the local time zone, and seconds stay 0.
    return timegm(&tm);
}

} // namespace test_util
