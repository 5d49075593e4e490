/*
 * log.cpp - the system log: line format and filters, the in-memory log
 * buffer, the log files with their rotation, and compression of old logs.
 *
 * DESIGN: any thread may log. A line is built on the caller's stack, copied
 * into the log buffer under its read-write lock, printed on the console
 * (once the log writer runs, through it: see console_write()) and appended
 * to the system log file under that file's mutex. Each LOGFILE's mutex is
 * held while the file is opened, written and rotated (a rotated file is only
 * renamed or unlinked under it; its sync and close wait until the thread
 * holds no log mutex, and a flush writes with it let go); nothing else is
 * locked inside it except the
 * compression queue, and the system log's when a buffered file's write
 * fails. Code reached from inside a file's critical section may
 * log again (the descriptor-exhaustion hook does); a thread-local list of the
 * files this thread holds turns such a nested write into a skip instead of a
 * self-deadlock. Compression takes the queue's lock only to look at and
 * remove names, never while compressing. The access logs are buffered once
 * the proxy runs: a request's thread only appends its line to the file's
 * pending bytes, and one writer thread writes them out every LOG_FLUSH_MS.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "accesslog.h"
#include "compat.h"
#include "globals.h"
#include "mem.h"
#include "misc.h"
#include "registry.h"

static const int LOG_SEVERITY_BITS = LOG_DEBUG | LOG_ERROR | LOG_WARNING;
static const size_t ZIP_PIECE_BYTES = 256;
static const int LOG_HELD_MAX = 4;          /* nesting depth of file writes on one thread */
static const int RENAME_TRIES_MAX = 1000;   /* suffixes tried when a stamped name is taken */

struct LogLabel {
    int bit;
    const char *label;
};

static const LogLabel log_labels[] = {
    {LOG_ADVICE, "advice: "},
    {LOG_REQUEST, "request: "},
    {LOG_NETWORK, "network: "},
    {LOG_URLFILTER, "url filter: "},
    {LOG_HEADER, "header: "},
    {LOG_MIMEFILTER, "mime filter: "},
    {LOG_COOKIEFILTER, "cookie filter: "},
    {LOG_REDIRECT, "redirect: "},
    {LOG_TEMPLATE, "template: "},
    {LOG_KEYWORDFILTER, "keyword filter: "},
    {LOG_REWRITING, "rewriting: "},
    {LOG_LIMITS, "limits: "},
    {LOG_CACHE, "cache: "},
    {LOG_PREFETCH, "prefetch: "},
    {LOG_ICP, "ICP: "},
    {LOG_FORWARDING, "forwarding: "},
    {LOG_SYNC, "sync: "},
    {LOG_ANTIVIRUS, "antivirus: "},
    {LOG_EXTERNAL, "external: "},
    {LOG_ICAP, "ICAP: "},
    {LOG_DNSBL, "dnsbl: "},
    {LOG_URLBLACKLIST, "URL blacklist: "},
    {LOG_URLCOMMAND, "URL command: "},
    {LOG_MODULE, "module: "},
    {LOG_SECURITY, "security: "},
    {LOG_PROFILES, "profiles: "},
    {LOG_VERIFY, "verify: "},
};

/* The connection this thread serves; 0 for service threads. */
static thread_local unsigned log_client_id = 0;

/* The files whose mutex this thread holds, innermost last. */
static thread_local const LOGFILE *log_held[LOG_HELD_MAX];
static thread_local int log_n_held = 0;

/* Files this thread rotated while holding their mutex: the old descriptor,
 * and the name a kept file was moved to. They are synced (kept ones), closed
 * and queued for compression once the thread holds no log file's mutex, so
 * no request waits while a large file is flushed to disk or its blocks are
 * freed. */
struct LogRetired {
    int fd;
    bool kept;
    std::string moved;
};
static thread_local std::vector<LogRetired> log_retired;

LOGBUFFER *log_buffer = nullptr;            /* set once by log_init() */

LOGFILE system_log = {settings.paths.system_log, -1, 0, PTHREAD_MUTEX_INITIALIZER, nullptr,
                      {0, 0, 0}};
/* The access logs' legends live with their record (accesslog.cpp); taking
 * their addresses here keeps these records constant-initialised. */
LOGFILE access_log = {settings.paths.access_log, -1, 0, PTHREAD_MUTEX_INITIALIZER, accesslog_legend,
                      {0, 0, 0}};
LOGFILE extended_log = {settings.paths.extended_log, -1, 0, PTHREAD_MUTEX_INITIALIZER,
                        accesslog_extended_legend, {0, 0, 0}};

/* The files written by the log writer, with the bytes waiting for it. An
 * entry is filled before log_n_buffered counts it; its other fields belong
 * to the file's mutex. A flush writes with the mutex let go, so a request
 * that only appends a line never waits for the disk: while <flushing>, the
 * flushing thread alone uses the descriptor and <writing>, and anyone else
 * who must reach the file itself waits on <flushed>. */
struct LogPending {
    LOGFILE *file;
    bool on;   /* every write waits */
    bool lazy; /* only lazy writes wait */
    std::string pending;
    std::string writing; /* the bytes a flush is writing out */
    bool flushing = false;
    pthread_cond_t flushed = PTHREAD_COND_INITIALIZER;
};
/* Pending bytes past which a line waits for the flush in progress rather
 * than piling up behind a disk that does not keep pace. */
static const size_t LOG_PENDING_CAP = 16 * LOG_PENDING_MAX;

/* The console of a proxy in the foreground, once log_console_buffer() ran:
 * lines wait in console_pending and are printed with console_lock let go,
 * as a buffered file's are written. console_lock guards every field. */
static std::mutex console_lock;
static std::condition_variable console_flushed;
static std::string console_pending;
static std::string console_writing; /* the flushing thread's alone while flushing */
static bool console_buffered = false;
static bool console_flushing = false;
static LogPending log_buffered[LOG_BUFFERED_MAX];
static std::atomic<int> log_n_buffered{0};

static std::mutex ziplist_lock;             /* guards zip_list */
static std::deque<std::string> zip_list;    /* time-stamped logs waiting for gzip */
/* Serialises compressions, so the timer and a rotation never compress the
 * same file at once; never taken with ziplist_lock held. */
static std::mutex zip_run_lock;

static void putlog_args(int level, bool is_lazy, const char *format, va_list args);
static void putlog_line(int level, bool is_lazy, char *line, size_t len);
static size_t log_line_prefix(int level, char *line, size_t size);
static bool log_file_held(const LOGFILE *file);
static void logfile_rotate_locked(LOGFILE *file);
static void logfile_retired_finish();
static int logfile_open_locked(LOGFILE *file);
static int logfile_write_all(LOGFILE *file, const char *data, size_t len);
static int zip_files_one();
static void ziplist_remove(const std::string &name);
static void logbuffer_trim_locked(LOGBUFFER *buffer, int keep);
static LogPending *logfile_pending(const LOGFILE *file);
static void logfile_buffer_as(LOGFILE *file, bool is_lazy);
static int logfile_flush_locked(LOGFILE *file, LogPending *entry, bool is_urgent);
static void logfile_flush_wait_locked(LOGFILE *file, LogPending *entry);
static int logfile_write_fd(int fd, const char *data, size_t len, size_t *written);
static void console_write(const char *line, size_t len);
static void console_flush_locked(std::unique_lock<std::mutex> &held);
static int logfile_flush_logged(LOGFILE *file, LogPending *entry);
static void logfile_lose_locked(LOGFILE *file, const char *data, size_t len);
static bool logfile_loss_due_locked(LOGFILE *file, unsigned long *n_lost);
static void logfile_loss_over_locked(LOGFILE *file);

/* Holds a LOGFILE's mutex for one scope and records it as held by this
 * thread, so nested logging on the same thread can see it. */
class LogFileLock
{
  public:
    explicit LogFileLock(LOGFILE *file) : file_(file)
    {
        pthread_mutex_lock(&file_->lock);
        if (log_n_held < LOG_HELD_MAX)
            log_held[log_n_held] = file_;
        log_n_held++;
    }
    ~LogFileLock()
    {
        log_n_held--;
        pthread_mutex_unlock(&file_->lock);
        if (log_n_held == 0 && !log_retired.empty())
            logfile_retired_finish();
    }
    LogFileLock(const LogFileLock &) = delete;
    LogFileLock &operator=(const LogFileLock &) = delete;

  private:
    LOGFILE *file_;
};

/*--------------------------------------------------------- putlog ---*/
void
putlog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    putlog_args(level, false, format, args);
    va_end(args);
}

void
putlog_lazy(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    putlog_args(level, true, format, args);
    va_end(args);
}

void
putlog_lazy_words(int level, std::initializer_list<const char *> words)
{
    if ((level & LOG_DEBUG) != 0 && !log_debug_wanted(level))
        return;
    char line[LOG_LINE_MAX + 1];
    size_t len = log_line_prefix(level, line, LOG_LINE_MAX);
    bool is_first = true;
    for (const char *word : words) {
        if (!is_first && len < LOG_LINE_MAX - 1)
            line[len++] = ' ';
        is_first = false;
        const char *text = word != nullptr ? word : "-";
        size_t n_copy = std::min(strlen(text), LOG_LINE_MAX - 1 - len);
        memcpy(line + len, text, n_copy);
        len += n_copy;
    }
    line[len] = '\0';
    putlog_line(level, true, line, len);
}

static void
putlog_args(int level, bool is_lazy, const char *format, va_list args)
{
    if ((level & LOG_DEBUG) != 0 && !log_debug_wanted(level))
        return;

    /* LOG_LINE_MAX holds the line and its NUL; one more byte leaves room for
     * the line feed after a line cut at the largest length. */
    char line[LOG_LINE_MAX + 1];
    size_t len = log_line_prefix(level, line, LOG_LINE_MAX);
    int n = vsnprintf(line + len, LOG_LINE_MAX - len, format, args);
    if (n > 0)
        len += std::min(static_cast<size_t>(n), LOG_LINE_MAX - 1 - len);
    line[len] = '\0';
    putlog_line(level, is_lazy, line, len);
}

/* putlog_line() - <line> (<len> bytes, NUL-terminated, in a buffer of
 * LOG_LINE_MAX + 1) to the log buffer, the console and the system log. */
static void
putlog_line(int level, bool is_lazy, char *line, size_t len)
{
    if ((level & LOG_DEBUG) == 0 && log_buffer != nullptr)
        logbuffer_add(log_buffer, line);

    if (len == 0 || line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = '\0';
    }

    if (level != 0 && (level & settings.logs.level) == 0)
        return;
    if (!settings.daemonize)
        console_write(line, len);
    if (is_lazy)
        logfile_write_lazy(&system_log, line, len);
    else
        logfile_write(&system_log, line, len);
}

void
log_client_id_set(unsigned client_id)
{
    log_client_id = client_id;
}

unsigned
log_client_id_get()
{
    return log_client_id;
}

void
log_init()
{
    if (log_buffer == nullptr)
        log_buffer = logbuffer_new(LOGBUFFER_DEFAULT_LINES);
}

/*------------------------------------------------------ rate limit ---*/
bool
log_rate_pass(LOG_RATE *rate, int64_t now_ms, unsigned long *n_held)
{
    int64_t next = rate->next_ms.load();
    if (now_ms < next || !rate->next_ms.compare_exchange_strong(next, now_ms + rate->interval_ms)) {
        rate->n_held.fetch_add(1);
        return false;
    }
    *n_held = rate->n_held.exchange(0);
    return true;
}

int64_t
log_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string
log_rate_note(unsigned long n_held)
{
    if (n_held == 0)
        return "";
    return " (" + std::to_string(n_held) + " more since the last report)";
}

/*------------------------------------------------------ log files ---*/
int
logfile_write(LOGFILE *file, const char *data, size_t len)
{
    if (log_file_held(file))
        return -3;
    /* The path is a start-up setting, read without the lock. */
    if (file->path == nullptr || file->path[0] == '\0')
        return 0;

    LogFileLock hold(file);
    if (file->fd < 0 && logfile_open_locked(file) < 0) {
        int err = errno;
        logfile_lose_locked(file, data, len);
        errno = err;
        return -1;
    }
    LogPending *entry = logfile_pending(file);
    if (entry != nullptr && entry->on) {
        entry->pending.append(data, len);
        if (entry->pending.size() < LOG_PENDING_MAX)
            return 0;
        return logfile_flush_locked(file, entry, false);
    }
    if (entry != nullptr && (!entry->pending.empty() || entry->flushing)) {
        /* Lazy lines before this one: all of them in one write, in order. */
        entry->pending.append(data, len);
        return logfile_flush_locked(file, entry, true);
    }
    int rc = logfile_write_all(file, data, len);
    int err = errno;
    if (rc < 0)
        logfile_lose_locked(file, data, len);
    else
        logfile_loss_over_locked(file);
    if (rc < 0 || (settings.logs.size_limit > 0 && file->size >= settings.logs.size_limit))
        logfile_rotate_locked(file);
    errno = err;
    return rc < 0 ? -2 : 0;
}

bool
logfile_loss_due(LOGFILE *file, unsigned long *n_lost)
{
    if (log_file_held(file))
        return false;
    LogFileLock hold(file);
    return logfile_loss_due_locked(file, n_lost);
}

std::string
logfile_loss_note(unsigned long n_lost)
{
    if (n_lost <= 1)
        return "";
    return " (" + std::to_string(n_lost) + " lines lost)";
}

int
logfile_write_lazy(LOGFILE *file, const char *data, size_t len)
{
    LogPending *entry = logfile_pending(file);
    if (entry == nullptr || log_file_held(file) || file->path == nullptr || file->path[0] == '\0')
        return logfile_write(file, data, len);
    {
        LogFileLock hold(file);
        if (entry->on || entry->lazy) {
            if (file->fd < 0 && logfile_open_locked(file) < 0) {
                int err = errno;
                logfile_lose_locked(file, data, len);
                errno = err;
                return -1;
            }
            entry->pending.append(data, len);
            if (entry->pending.size() < LOG_PENDING_MAX)
                return 0;
            return logfile_flush_locked(file, entry, false);
        }
    }
    return logfile_write(file, data, len);
}

void
logfile_rotate(LOGFILE *file)
{
    if (log_file_held(file))
        return;
    LogFileLock hold(file);
    LogPending *entry = logfile_pending(file);
    if (entry != nullptr && file->fd >= 0)
        logfile_flush_logged(file, entry);
    logfile_rotate_locked(file);
}

void
logfile_close(LOGFILE *file)
{
    if (log_file_held(file))
        return;
    LogFileLock hold(file);
    LogPending *entry = logfile_pending(file);
    if (entry != nullptr && file->fd >= 0)
        logfile_flush_logged(file, entry);
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
    file->size = 0;
    file->loss = LOG_LOSS{0, 0, 0};
}

/*------------------------------------------------ the log writer ---*/
void
logfile_buffer(LOGFILE *file)
{
    logfile_buffer_as(file, false);
}

void
logfile_buffer_lazy(LOGFILE *file)
{
    logfile_buffer_as(file, true);
}

/* Registers <file> with the writer (once), every write waiting or (<is_lazy>)
 * only the lazy ones. */
static void
logfile_buffer_as(LOGFILE *file, bool is_lazy)
{
    int n = log_n_buffered.load();
    for (int i = 0; i < n; i++) {
        if (log_buffered[i].file == file) {
            LogFileLock hold(file);
            log_buffered[i].on = !is_lazy;
            log_buffered[i].lazy = is_lazy;
            return;
        }
    }
    if (n >= LOG_BUFFERED_MAX)
        return;
    log_buffered[n].file = file;
    log_buffered[n].pending.reserve(LOG_PENDING_MAX);
    log_buffered[n].on = !is_lazy;
    log_buffered[n].lazy = is_lazy;
    log_n_buffered.store(n + 1);
}

void
logfile_unbuffer_all()
{
    {
        std::unique_lock<std::mutex> held(console_lock);
        console_flush_locked(held);
        console_buffered = false;
    }
    int n = log_n_buffered.load();
    for (int i = 0; i < n; i++) {
        LOGFILE *file = log_buffered[i].file;
        if (log_file_held(file))
            continue;
        LogFileLock hold(file);
        logfile_flush_logged(file, &log_buffered[i]);
        log_buffered[i].on = false;
        log_buffered[i].lazy = false;
    }
}

/*------------------------------------------------------- the console ---*/
void
log_console_buffer()
{
    /* An exit that skips the orderly stop (a fatal error) still prints what
     * waits: the console is where someone running the proxy by hand looks. */
    static bool is_exit_flush_registered = false;
    if (!is_exit_flush_registered) {
        atexit([] { log_console_flush(); });
        is_exit_flush_registered = true;
    }
    /* What stdio holds goes first, so the order stays. */
    fflush(stdout);
    std::lock_guard<std::mutex> held(console_lock);
    console_buffered = true;
}

void
log_console_flush()
{
    std::unique_lock<std::mutex> held(console_lock);
    console_flush_locked(held);
}

static void
console_write(const char *line, size_t len)
{
    std::unique_lock<std::mutex> held(console_lock);
    if (!console_buffered) {
        held.unlock();
        fwrite(line, 1, len, stdout);
        return;
    }
    console_pending.append(line, len);
    if (console_pending.size() >= LOG_PENDING_CAP)
        console_flush_locked(held);
}

/* Prints the waiting lines (after a flush in progress), with console_lock
 * let go while stdio writes them. */
static void
console_flush_locked(std::unique_lock<std::mutex> &held)
{
    while (console_flushing)
        console_flushed.wait(held);
    if (console_pending.empty())
        return;
    console_writing.swap(console_pending);
    console_flushing = true;
    held.unlock();
    fwrite(console_writing.data(), 1, console_writing.size(), stdout);
    fflush(stdout);
    held.lock();
    console_writing.clear();
    console_flushing = false;
    console_flushed.notify_all();
}

/*------------------------------------------------------ flushing ---*/
int
logfile_flush(LOGFILE *file)
{
    if (log_file_held(file))
        return 0;
    LogFileLock hold(file);
    LogPending *entry = logfile_pending(file);
    return entry != nullptr ? logfile_flush_logged(file, entry) : 0;
}

void *
log_writer(void *unused)
{
    (void)unused;
    for (;;) {
        struct timespec pause = {0, LOG_FLUSH_MS * 1000000L};
        nanosleep(&pause, nullptr);
        int n = log_n_buffered.load();
        for (int i = 0; i < n; i++)
            logfile_flush(log_buffered[i].file);
        if (!settings.daemonize)
            log_console_flush();
    }
    return nullptr;
}

void
logrotate()
{
    logfile_rotate(&system_log);
    logfile_rotate(&access_log);
    logfile_rotate(&extended_log);
    /* A name that cannot be compressed now stays queued for the timer;
     * stopping there keeps this loop finite. */
    while (zip_files_one() == 1) {
    }
}

std::string
time_stamped_rename(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";

    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);

    std::string base = path.substr(0, slash) + "/" + stamp + "-" + path.substr(slash + 1);
    std::string target = base;
    /* Two rotations within one second would give the same name; never let the
     * second move overwrite the first, add ".1", ".2", ... instead. */
    for (int n = 1; n <= RENAME_TRIES_MAX; n++) {
        int rc = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc < 0 && errno == EINVAL) {
            /* The file system cannot refuse to replace; check first instead. */
            if (access(target.c_str(), F_OK) == 0)
                errno = EEXIST;
            else
                rc = rename(path.c_str(), target.c_str());
        }
        if (rc == 0)
            return target;
        if (errno != EEXIST)
            return "";
        target = base + "." + std::to_string(n);
    }
    return "";
}

/*------------------------------------------------------ compression ---*/
int
add_to_ziplist(const std::string &name)
{
    std::lock_guard<std::mutex> guard(ziplist_lock);
    zip_list.push_back(name);
    return static_cast<int>(zip_list.size());
}

int
ziplist_length()
{
    std::lock_guard<std::mutex> guard(ziplist_lock);
    return static_cast<int>(zip_list.size());
}

void
zip_files(void *unused)
{
    (void)unused;
    zip_files_one();
}

/*------------------------------------------------------ log buffer ---*/
LOGBUFFER *
logbuffer_new(int capacity)
{
    LOGBUFFER *buffer = static_cast<LOGBUFFER *>(xmalloc(sizeof(LOGBUFFER)));
    pthread_rwlock_init(&buffer->lock, nullptr);
    buffer->capacity = std::max(capacity, 0);
    return buffer;
}

void
logbuffer_free(LOGBUFFER *buffer)
{
    if (buffer == nullptr)
        return;
    logbuffer_clear(buffer);
    pthread_rwlock_destroy(&buffer->lock);
    free(buffer);
}

void
logbuffer_add(LOGBUFFER *buffer, const char *line)
{
    if (buffer == nullptr)
        return;
    /* Allocate before locking: a failed allocation logs, and that log line
     * comes back here. */
    LOGBUFFER_LINE *entry = static_cast<LOGBUFFER_LINE *>(xmalloc(sizeof(LOGBUFFER_LINE)));
    entry->line = xstrdup(line);

    pthread_rwlock_wrlock(&buffer->lock);
    if (buffer->capacity == 0) {
        pthread_rwlock_unlock(&buffer->lock);
        free(entry->line);
        free(entry);
        return;
    }
    entry->next = buffer->head;
    if (buffer->head != nullptr)
        buffer->head->prev = entry;
    buffer->head = entry;
    if (buffer->tail == nullptr)
        buffer->tail = entry;
    buffer->entries++;
    logbuffer_trim_locked(buffer, buffer->capacity);
    pthread_rwlock_unlock(&buffer->lock);
}

void
logbuffer_clear(LOGBUFFER *buffer)
{
    if (buffer == nullptr)
        return;
    pthread_rwlock_wrlock(&buffer->lock);
    logbuffer_trim_locked(buffer, 0);
    pthread_rwlock_unlock(&buffer->lock);
}

void
logbuffer_resize(LOGBUFFER *buffer, int capacity)
{
    if (buffer == nullptr)
        return;
    capacity = std::max(capacity, 0);
    pthread_rwlock_wrlock(&buffer->lock);
    logbuffer_trim_locked(buffer, capacity);
    buffer->capacity = capacity;
    pthread_rwlock_unlock(&buffer->lock);
}

/*--------------------------------------------------------- helpers ---*/
bool
log_debug_wanted(int level)
{
    return (settings.logs.level & LOG_DEBUG) != 0 &&
           ((settings.logs.level & level) & ~LOG_DEBUG) != 0;
}

/* Writes time, client id, severity prefixes and the category label into
 * <line> (<size> bytes); returns the length written. */
static size_t
log_line_prefix(int level, char *line, size_t size)
{
    thread_local TimeStampCache stamp;
    size_t len = strftime_cached(&stamp, time(nullptr), "%Y %m %d %H:%M:%S", line, size);
    /* " [<client id>] ", written without a formatted print: this runs for
     * every line of every request. */
    char id[16];
    size_t n_id = 0;
    unsigned value = log_client_id;
    do {
        id[n_id++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char field[24];
    size_t n_field = 0;
    field[n_field++] = ' ';
    field[n_field++] = '[';
    while (n_id > 0)
        field[n_field++] = id[--n_id];
    field[n_field++] = ']';
    field[n_field++] = ' ';
    size_t n_copy = std::min(n_field, size - 1 - len);
    memcpy(line + len, field, n_copy);
    len += n_copy;

    /* Plain copies: building a line must not allocate, since a failed
     * allocation is reported through this very function. */
    auto append = [&](const char *text) {
        size_t n_copy = std::min(strlen(text), size - 1 - len);
        memcpy(line + len, text, n_copy);
        len += n_copy;
    };
    if (level & LOG_DEBUG)
        append("debug: ");
    if (level & LOG_ERROR)
        append("error: ");
    if (level & LOG_WARNING)
        append("warn: ");
    int category = level & ~LOG_SEVERITY_BITS;
    for (const LogLabel &label : log_labels) {
        if (label.bit == category) {
            append(label.label);
            break;
        }
    }
    line[len] = '\0';
    return len;
}

/* The writer's entry of <file>, or NULL for a file written directly. */
static LogPending *
logfile_pending(const LOGFILE *file)
{
    int n = log_n_buffered.load();
    for (int i = 0; i < n; i++) {
        if (log_buffered[i].file == file)
            return &log_buffered[i];
    }
    return nullptr;
}

/* Writes the pending bytes of <file> (lock held), then rotates it when the
 * write failed or the file reached settings.logs.size_limit, as a direct write does.
 * The write itself runs with the lock let go: lines appended meanwhile wait
 * in <pending> for the next flush. With a flush already in progress a caller
 * that is not <is_urgent> leaves its bytes to the next one, unless they have
 * piled up past LOG_PENDING_CAP; an urgent one (a direct line after lazy
 * ones, a rotation, a close, the writer) waits for it and then writes.
 * Bytes a failed write could not place are dropped with the file. Returns 0,
 * or -2 with errno set; the caller reports it. */
static int
logfile_flush_locked(LOGFILE *file, LogPending *entry, bool is_urgent)
{
    if (entry->flushing && !is_urgent && entry->pending.size() < LOG_PENDING_CAP)
        return 0;
    logfile_flush_wait_locked(file, entry);
    if (entry->pending.empty())
        return 0;
    if (file->fd < 0 && logfile_open_locked(file) < 0) {
        int err = errno;
        logfile_lose_locked(file, entry->pending.data(), entry->pending.size());
        entry->pending.clear();
        errno = err;
        return -2;
    }
    entry->writing.swap(entry->pending);
    entry->flushing = true;
    int fd = file->fd;
    pthread_mutex_unlock(&file->lock);
    size_t written = 0;
    int rc = logfile_write_fd(fd, entry->writing.data(), entry->writing.size(), &written);
    int err = errno;
    pthread_mutex_lock(&file->lock);
    entry->flushing = false;
    pthread_cond_broadcast(&entry->flushed);
    file->size += written;
    if (rc < 0)
        logfile_lose_locked(file, entry->writing.data() + written, entry->writing.size() - written);
    entry->writing.clear();
    /* An urgent caller leaves nothing behind: what came in while the lock
     * was free goes out now, before a rotation or a close. */
    if (rc == 0 && is_urgent && !entry->pending.empty()) {
        rc = logfile_write_all(file, entry->pending.data(), entry->pending.size());
        err = errno;
        if (rc < 0)
            logfile_lose_locked(file, entry->pending.data(), entry->pending.size());
        entry->pending.clear();
    }
    if (rc == 0)
        logfile_loss_over_locked(file);
    if (rc < 0 || (settings.logs.size_limit > 0 && file->size >= settings.logs.size_limit))
        logfile_rotate_locked(file);
    errno = err;
    return rc == 0 ? 0 : -2;
}

/* Waits (lock held) until no other thread is writing <entry>'s file. */
static void
logfile_flush_wait_locked(LOGFILE *file, LogPending *entry)
{
    while (entry->flushing)
        pthread_cond_wait(&entry->flushed, &file->lock);
}

/* logfile_flush_locked() for the writer, a rotation, a close and the stop,
 * which have no caller to report a failure to: logged here. */
static int
logfile_flush_logged(LOGFILE *file, LogPending *entry)
{
    if (logfile_flush_locked(file, entry, true) == 0)
        return 0;
    int err = errno;
    unsigned long n_lost = 0;
    if (logfile_loss_due_locked(file, &n_lost))
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write to logfile %s%s", err,
               strerror(err), "log_writer", file->path, logfile_loss_note(n_lost).c_str());
    return -2;
}

/* Counts the lines of <data>, which <file> could not take: the runs of
 * bytes between line feeds, so that lines that end in one (the system log's)
 * and lines that begin with one (the access logs') count alike, and a piece
 * of a line counts as one. */
static void
logfile_lose_locked(LOGFILE *file, const char *data, size_t len)
{
    unsigned long n = 0;
    for (size_t i = 0; i < len; i++) {
        if (data[i] != '\n' && (i == 0 || data[i - 1] == '\n'))
            n++;
    }
    file->loss.n_unreported += n;
    file->loss.n_outage += n;
}

static bool
logfile_loss_due_locked(LOGFILE *file, unsigned long *n_lost)
{
    LOG_LOSS &loss = file->loss;
    int64_t now = log_now_ms();
    if (loss.n_unreported == 0 || (loss.next_report_ms != 0 && now < loss.next_report_ms))
        return false;
    *n_lost = loss.n_unreported;
    loss.n_unreported = 0;
    loss.next_report_ms = now + LOG_LOSS_REPORT_MS;
    return true;
}

/* <file> took a write: an outage it had is over, and said so with its count. */
static void
logfile_loss_over_locked(LOGFILE *file)
{
    LOG_LOSS &loss = file->loss;
    if (loss.n_outage == 0)
        return;
    unsigned long n_outage = loss.n_outage;
    loss = LOG_LOSS{0, 0, 0};
    putlog(LOG_WARNING, "log file %s is written again; %lu lines could not be written before",
           file->path, n_outage);
}

static bool
log_file_held(const LOGFILE *file)
{
    /* When nesting went deeper than we track, treat every file as held:
     * skipping a line is better than deadlocking. */
    if (log_n_held > LOG_HELD_MAX)
        return true;
    for (int i = 0; i < log_n_held; i++) {
        if (log_held[i] == file)
            return true;
    }
    return false;
}

/* Opens <file> for appending; takes its size from its end and writes the
 * legend into an empty file. Returns 0, or -1 with errno set. */
static int
logfile_open_locked(LOGFILE *file)
{
    int fd = s_open64(file->path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    file->fd = fd;
    file->size = end > 0 ? end : 0;
    if (file->size == 0 && file->legend != nullptr && file->legend[0] != '\0') {
        if (logfile_write_all(file, file->legend, strlen(file->legend)) < 0) {
            int err = errno;
            logfile_rotate_locked(file);
            errno = err;
            return -1;
        }
    }
    return 0;
}

/* Writes all of <data>, counting what reaches the file. Returns 0, or -1 with
 * errno set when a write fails. */
static int
logfile_write_all(LOGFILE *file, const char *data, size_t len)
{
    size_t written = 0;
    int rc = logfile_write_fd(file->fd, data, len, &written);
    file->size += written;
    return rc;
}

/* Writes all of <data> to <fd>; <*written> gets the bytes that reached it.
 * Returns 0, or -1 with errno set when a write fails. */
static int
logfile_write_fd(int fd, const char *data, size_t len, size_t *written)
{
    *written = 0;
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        *written += static_cast<size_t>(n);
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

/* Closes an open <file> and deletes or keeps it as settings.logs.process_old says; the
 * next write opens a fresh one. */
static void
logfile_rotate_locked(LOGFILE *file)
{
    if (file->fd < 0)
        return;
    /* The name is freed at once, so the next line opens a new file; the old
     * descriptor is finished when this thread lets go of its log mutexes. A
     * deleted file needs no sync: its bytes are thrown away. Only a regular
     * file is rotated away: a log sent to /dev/null, a terminal or a pipe
     * is reopened, and the device or pipe stays. */
    struct stat st;
    bool is_regular = fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode);
    LogRetired retired{file->fd, is_regular && settings.logs.process_old != 0, ""};
    file->fd = -1;
    file->size = 0;
    if (is_regular && settings.logs.process_old == 0)
        unlink(file->path);
    else if (is_regular)
        retired.moved = time_stamped_rename(file->path);
    log_retired.push_back(std::move(retired));
}

/* Syncs and closes the files this thread rotated, and queues the moved ones
 * for compression; called with no log file's mutex held. */
static void
logfile_retired_finish()
{
    std::vector<LogRetired> retired;
    retired.swap(log_retired);
    for (const LogRetired &old : retired) {
        if (old.kept)
            fsync(old.fd);
        close(old.fd);
        if (settings.logs.process_old == 1 && !old.moved.empty())
            add_to_ziplist(old.moved);
    }
}

/* Compresses the first queued name. Returns 1 when the name left the queue,
 * 0 when it stays for a later try, -1 when the queue is empty. */
static int
zip_files_one()
{
    std::lock_guard<std::mutex> run(zip_run_lock);
    std::string name;
    {
        std::lock_guard<std::mutex> guard(ziplist_lock);
        if (zip_list.empty())
            return -1;
        name = zip_list.front();
    }

    FILE *in = s_fopen(name.c_str(), "rb");
    if (in == nullptr) {
        int err = errno;
        printf("fopen failed to get infile[%s] pointer\n", name.c_str());
        /* A file that is gone will never come back; keeping it first in the
         * queue would block every later name. */
        if (err == ENOENT) {
            ziplist_remove(name);
            return 1;
        }
        return 0;
    }
    std::string out_name = name + ".gz";
    gzFile out = gzopen(out_name.c_str(), "wb");
    if (out == nullptr) {
        printf("fopen failed to get outfile[%s] pointer\n", out_name.c_str());
        fclose(in);
        return 0;
    }

    putlog(LOG_DEBUG, "compressing: log file %s", name.c_str());
    char piece[ZIP_PIECE_BYTES];
    long long n_written = 0;
    bool is_complete = true;
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), in)) > 0) {
        int w = gzwrite(out, piece, static_cast<unsigned>(n));
        if (w <= 0 || static_cast<size_t>(w) != n) {
            is_complete = false;
            break;
        }
        n_written += w;
    }
    if (ferror(in))
        is_complete = false;
    fclose(in);
    if (gzclose(out) != Z_OK)
        is_complete = false;

    /* The plain file goes only when the compressed copy holds all of it;
     * a broken copy goes instead. */
    if (is_complete) {
        putlog(LOG_DEBUG, "generated: compressed log file %s", out_name.c_str());
        if (n_written > 0)
            unlink(name.c_str());
    } else {
        unlink(out_name.c_str());
    }
    ziplist_remove(name);
    return 1;
}

static void
ziplist_remove(const std::string &name)
{
    std::lock_guard<std::mutex> guard(ziplist_lock);
    auto it = std::find(zip_list.begin(), zip_list.end(), name);
    if (it != zip_list.end())
        zip_list.erase(it);
}

/* Frees the oldest lines until at most <keep> remain. */
static void
logbuffer_trim_locked(LOGBUFFER *buffer, int keep)
{
    while (buffer->entries > keep && buffer->tail != nullptr) {
        LOGBUFFER_LINE *oldest = buffer->tail;
        buffer->tail = oldest->prev;
        if (buffer->tail != nullptr)
            buffer->tail->next = nullptr;
        else
            buffer->head = nullptr;
        free(oldest->line);
        free(oldest);
        buffer->entries--;
    }
}

/* The access logs' lines go out through the log writer, at most
 * LOG_FLUSH_MS late, and so do the system log's routine lines of every
 * request; the stop's last routine writes what it holds. Rotated logs are
 * compressed once a minute when -j 1 asks for it. */
static void
log_buffers_start()
{
    logfile_buffer(&access_log);
    logfile_buffer(&extended_log);
    logfile_buffer_lazy(&system_log);
    log_console_buffer();
    if (settings.logs.process_old == 1)
        timers_add(timers_global, 60, TIMER_FL_REPEAT, zip_files, nullptr);
}

const Module log_module = {
    .name = "log",
    .start = log_buffers_start,
    .threads = {{log_writer, "log_writer", false}},
    .stop = logfile_unbuffer_all,
};
