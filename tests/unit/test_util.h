/*
 * test_util.h - fixtures shared by the unit tests: whole-file reads and
 * writes, a temporary directory that survives into death-test children, the
 * system log pointed at a test file with its globals put back afterwards, the
 * section file of a test and a section built from it, and a death test that
 * returns what the child logged.
 */
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "globals.h"
#include "section.h"
#include "sectionfile.h"

struct CONNECTION_T;
struct HOSTENT;
struct LOGBUFFER;

namespace test_util
{

/*------------------------------------------------------------- files ---*/

/* read_file() - the whole content of <path>; "" when it cannot be read. */
std::string read_file(const std::string &path);

/* write_file() - replaces the content of <path> with <text>. */
void write_file(const std::string &path, const std::string &text);

/* file_exists() - whether anything (file, directory, ...) is at <path>. */
bool file_exists(const std::string &path);

/* read_ready() - what can be read from <fd> now, without waiting for more. */
std::string read_ready(int fd);

/*------------------------------------------------ temporary directory ---*/

/* TempDir - a fresh directory under /tmp, removed with everything in it when
 * the object dies. Death tests re-run the test program ("threadsafe" style);
 * make() with <env_name> exports the path under that name, so the child finds
 * and uses its parent's directory and leaves the removal to the parent. */
class TempDir
{
  public:
    TempDir() = default;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir(); /* remove() */

    /* make() - the directory named by <env_name> when that is set (a
     * death-test child), else a new one, exported under <env_name> unless it
     * is NULL. Returns false when no directory could be made. */
    bool make(const char *env_name = nullptr);

    /* remove() - removes the directory (and unsets its variable) when this
     * object made it; does nothing otherwise or a second time. */
    void remove();

    const std::string &path() const
    {
        return path_;
    }
    /* file() - the path of <name> inside the directory. */
    std::string file(const std::string &name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
    const char *env_name_ = nullptr;
    bool is_owner_ = false;
};

/*--------------------------------------------------------- system log ---*/

/* log_to() - sends the system log to <path> from its next line on (closes
 * the file written so far). */
void log_to(const std::string &path);

/* LogSettings - the system log's globals (settings.paths.system_log,
 * settings.logs, settings.daemonize, log_buffer) saved around a test. */
class LogSettings
{
  public:
    LogSettings() = default;
    ~LogSettings(); /* restore() */
    LogSettings(const LogSettings &) = delete;
    LogSettings &operator=(const LogSettings &) = delete;

    /* save() - saves the globals, closes the system log and points it at
     * <path> ("" for no file); with <buffer_lines> >= 0 installs a new log
     * buffer of that many lines, which restore() frees. */
    void save(const std::string &path, int buffer_lines = -1);

    /* restore() - closes the system log and puts the saved globals back;
     * does nothing before save() or a second time. */
    void restore();

  private:
    void copy(bool to_saved);

    bool is_saved_ = false;
    bool has_buffer_ = false;
    char logfile_[SETTING_PATH_MAX] = {};
    int loglevel_ = 0;
    long long size_limit_ = 0;
    int process_old_logs_ = 0;
    int daemonize_ = 0;
    LOGBUFFER *buffer_ = nullptr;
};

/* count_of() - how many times <what> occurs in <text> (overlaps counted). */
size_t count_of(const std::string &text, const std::string &what);

/* log_buffer_lines() - the lines kept in <buffer>, newest first. */
std::vector<std::string> log_buffer_lines(LOGBUFFER *buffer);

/* log_buffer_count() - how many lines kept in <buffer> contain <text>. */
int log_buffer_count(LOGBUFFER *buffer, const std::string &text);

/*------------------------------------------------------- section file ---*/

/* section_file_parse() - replaces sectionxml with <text> parsed in memory.
 * Returns "" on success, else the parser's error text (sectionxml then holds
 * the flawed document). */
std::string section_file_parse(const char *text);

/* section_file_load() - writes <text> to <path> and loads it with
 * sectionfile_load() (which exits the process on a flaw). */
void section_file_load(const std::string &path, const std::string &text);

/* TestSection - a section declared as <name> in the section file in use,
 * counting its update() calls. */
class TestSection : public Section
{
  public:
    explicit TestSection(const char *name, int mode = SECTION_LOCK_RW) : Section(name, mode) {}
    void update() override
    {
        n_updates++;
    }
    int n_updates = 0;
};

/* section_build() - <global> built once (NULL until then) from the
 * repository's section file, as the proxy builds its sections. */
template <class T>
T *
section_build(T *&global)
{
    if (global == nullptr) {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        global = new T();
        sectionfile_free();
    }
    return global;
}

/* rule_add() - appends to <sub> a rule with the declaration's defaults,
 * switched on or off by <enabled> (field 0), with the profile list at
 * position <profiles_at> parsed from <profiles> (cut at ","); returns its
 * fields for the caller to fill. */
FieldVector &rule_add(Subsection &sub, bool enabled, size_t profiles_at, const char *profiles);

/* rules_fill() - empties <sub> and adds a rule per entry of <rules> with
 * rule_add() (the entry's <enabled>, its <profiles> at <profiles_at>), then
 * lets <fill>(fields, entry) complete the rule. */
template <class R, class Fill>
void
rules_fill(Subsection &sub, const std::vector<R> &rules, size_t profiles_at, Fill fill)
{
    sub.items.clear();
    for (const R &r : rules)
        fill(rule_add(sub, r.enabled, profiles_at, r.profiles), r);
}

/* section_rules_set() - under <s>'s write lock: switches the section on or
 * off (field 0), gives its first list <rules> as rules_fill() does, then
 * updates it. */
template <class S, class R, class Fill>
void
section_rules_set(S *s, bool enabled, const std::vector<R> &rules, size_t profiles_at, Fill fill)
{
    s->write_lock();
    s->fields[0].number = enabled;
    rules_fill(s->subsections.front(), rules, profiles_at, fill);
    s->update();
    s->unlock();
}

/* allow_deny_set() - under <s>'s write lock: switches the section on or off
 * (field 0), puts its allow list first or not (field 1), lets <more>(s) set
 * its other fields, gives its allow and deny lists (lists 0 and 1) their
 * rules with <list_fill>(list, rules), then updates it. */
template <class S, class R, class ListFill, class More>
void
allow_deny_set(S *s, bool enabled, bool allow_first, const std::vector<R> &allow,
               const std::vector<R> &deny, ListFill list_fill, More more)
{
    s->write_lock();
    s->fields[0].number = enabled;
    s->fields[1].number = allow_first;
    more(s);
    list_fill(s->subsections[0], allow);
    list_fill(s->subsections[1], deny);
    s->update();
    s->unlock();
}

/*-------------------------------------------------------- connections ---*/

/* conn_new() - a new test connection from the client address <ip>. */
CONNECTION_T *conn_new(const char *ip);

/* conn_over_loopback() - a connection record as the accept loop makes it
 * (address and interface 127.0.0.1, <client_id>) over a fresh loopback TCP
 * pair, whose client end is returned in <*peer>. */
CONNECTION_T *conn_over_loopback(int *peer, unsigned client_id);

/* conn_free() - frees a test connection with connection_free(), which
 * releases its sockets, parsed request and response and texts with it. */
void conn_free(CONNECTION_T *conn);

/* client_attach() - gives <conn> a client socket (closing the one it had)
 * whose other end becomes <*peer> (closing the one held there); false when
 * no socket pair could be made. */
bool client_attach(CONNECTION_T *conn, int *peer);

/* client_detach() - closes <conn>'s client socket and <*peer>, leaving NULL
 * and -1 behind. */
void client_detach(CONNECTION_T *conn, int *peer);

/* request_get() - makes "GET <url> HTTP/1.1" the request of <conn>, freeing
 * the one it had; false when it does not parse. */
bool request_get(CONNECTION_T *conn, const char *url);

/* expect_block_page() - checks that <response> is a "403 Forbidden" page
 * made from the template <template_name> (named in its X-Template line). */
void expect_block_page(const std::string &response, const std::string &template_name);

/* locks_free() - whether <take> (which takes locks and releases them) gets
 * through within <wait_ms> on a thread of its own: false when a lock it
 * needs is held. The thread is detached, so that a held lock only makes it
 * finish once that lock is released. */
bool locks_free(const std::function<void()> &take, int wait_ms = 5000);

/* hostent_make() - a resolver's answer holding the IPv4 address a.b.c.d, as
 * a fake resolver installed with dns_resolver_set() returns it. */
HOSTENT *hostent_make(unsigned char a, unsigned char b, unsigned char c, unsigned char d);

/*-------------------------------------------------------- death tests ---*/

/* exit_log() - a death test: runs <body> in a child whose system log is
 * <log_path>, expects the child to exit with <status>, and returns what it
 * logged ("" when it wrote nothing). A failed expectation is reported at the
 * caller's SCOPED_TRACE. */
/* field_set() - gives the test field <f> the value <text> as loading would,
 * without the configuration document: "true" for BOOL, lists and ranges
 * parsed, "a,b" for INT_RANGE and STRING_RANGE (which also become active), a
 * number for the bit mask of STRING_SELECT_MANY, the text for the others. */
void field_set(Field &f, const char *text);

std::string exit_log(const std::string &log_path, int status, const std::function<void()> &body);

/* utc() - the time of a date and minute in UTC. */
time_t utc(int year, int month, int day, int hour, int minute);

} // namespace test_util
