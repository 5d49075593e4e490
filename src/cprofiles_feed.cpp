/*
 * cprofiles_feed.cpp - the category feed file, built at start-up from the
 * access log of an earlier run.
 *
 * The start-up writes it on the main thread before any other thread runs;
 * the category cache thread reads it once, asks about every host and
 * deletes it (cprofiles_feed_read()). The access log is only read here:
 * the log writer appends to it through a descriptor of its own.
 */
#include "cprofiles_feed.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"

static const int CPROFILES_FEED_URL_FIELD = 7; /* method sixth, URL seventh */
static const char CPROFILES_FEED_BLANKS[] = " \t\r\n";

static bool cprofiles_feed_line_read(FILE *file, char *line, size_t size);
static bool cprofiles_feed_field(const std::string &line, int number, std::string *field);
static void cprofiles_feed_fail(const char *call, int err, const char *what, const char *path);

/*------------------------------------------------------------- the host ---*/
bool
cprofiles_feed_host(const std::string &line, std::string *host)
{
    std::string url;
    if (!cprofiles_feed_field(line, CPROFILES_FEED_URL_FIELD, &url))
        return false;
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0 ||
        scheme_end > CPROFILES_FEED_SCHEME_MAX || url.find(':') != scheme_end)
        return false;
    size_t start = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", start);
    if (authority_end == std::string::npos)
        authority_end = url.size();
    size_t at = url.rfind('@', authority_end);
    if (at != std::string::npos && at >= start)
        start = at + 1;
    /* An address in brackets keeps its colons; a port follows the bracket. */
    size_t end = url[start] == '[' ? url.find(']', start) : url.find(':', start);
    if (end != std::string::npos && url[start] == '[')
        end++;
    if (end == std::string::npos || end > authority_end)
        end = authority_end;
    if (end == start || end - start > CPROFILES_FEED_HOST_MAX)
        return false;
    host->assign(url, start, end - start);
    return true;
}

/*------------------------------------------------------------ the file ---*/
int
cprofiles_feed_build(const char *log_path, const char *feed_path)
{
    FILE *log = fopen(log_path, "r");
    if (log == nullptr) {
        cprofiles_feed_fail("fopen", errno, "no category feed: cannot read the access log",
                            log_path);
        return -1;
    }
    FILE *feed = fopen(feed_path, "w");
    if (feed == nullptr) {
        cprofiles_feed_fail("fopen", errno, "no category feed: cannot create", feed_path);
        fclose(log);
        return -1;
    }
    int n_hosts = 0;
    int write_err = 0;
    char line[CPROFILES_FEED_LINE_MAX + 1];
    std::string host;
    while (n_hosts < CPROFILES_FEED_HOSTS_MAX && cprofiles_feed_line_read(log, line, sizeof line)) {
        if (!cprofiles_feed_host(line, &host))
            continue;
        if (fputc('\n', feed) == EOF || fputs(host.c_str(), feed) == EOF) {
            write_err = errno;
            break;
        }
        n_hosts++;
    }
    bool is_read_cut = ferror(log) != 0;
    fclose(log);
    if (fclose(feed) != 0 && write_err == 0)
        write_err = errno;
    if (write_err != 0) {
        cprofiles_feed_fail("write", write_err, "category feed cut short: cannot write", feed_path);
        return -1;
    }
    if (is_read_cut)
        putlog(LOG_PROFILES, "cProfiles: category feed %s cut short: reading %s failed", feed_path,
               log_path);
    putlog(LOG_PROFILES, "cProfiles: category feed %s: %d host(s) from %s", feed_path, n_hosts,
           log_path);
    return n_hosts;
}

/*---------------------------------------------------------- helpers ---*/
/* The next line of <file> into <line> (<size> bytes, NUL-terminated,
 * without its line feed); the rest of a longer line is passed over, so
 * that its tail is not read as a line of its own. False at the end. */
static bool
cprofiles_feed_line_read(FILE *file, char *line, size_t size)
{
    if (fgets(line, static_cast<int>(size), file) == nullptr)
        return false;
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
        line[length - 1] = '\0';
        return true;
    }
    int c;
    while ((c = getc(file)) != EOF && c != '\n')
        ;
    return true;
}

/* Field <number> (from 1) of <line>, fields separated by runs of blanks. */
static bool
cprofiles_feed_field(const std::string &line, int number, std::string *field)
{
    size_t start = line.find_first_not_of(CPROFILES_FEED_BLANKS);
    for (int n = 1; start != std::string::npos; n++) {
        size_t end = line.find_first_of(CPROFILES_FEED_BLANKS, start);
        if (n == number) {
            field->assign(line, start, end == std::string::npos ? std::string::npos : end - start);
            return true;
        }
        if (end == std::string::npos)
            break;
        start = line.find_first_not_of(CPROFILES_FEED_BLANKS, end);
    }
    return false;
}

static void
cprofiles_feed_fail(const char *call, int err, const char *what, const char *path)
{
    char text[256];
    putlog(LOG_PROFILES, "[system: %s:%d:%s], in %s, %s %s", call, err,
           strerror_r(err, text, sizeof text), "cprofiles_feed_build", what, path);
}
