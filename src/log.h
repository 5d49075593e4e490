/*
 * log.h - the system log: putlog() with its category and severity bits, the
 * in-memory log buffer, rotation of the log files and compression of old ones.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

/* Category bits: exactly one of them labels a line. */
constexpr int LOG_ADVICE = 0;
constexpr int LOG_REQUEST = 0x1;
constexpr int LOG_NETWORK = 0x2;
constexpr int LOG_URLFILTER = 0x4;
constexpr int LOG_HEADER = 0x8;
constexpr int LOG_MIMEFILTER = 0x10;
constexpr int LOG_COOKIEFILTER = 0x20;
constexpr int LOG_REDIRECT = 0x40;
constexpr int LOG_TEMPLATE = 0x80;
constexpr int LOG_KEYWORDFILTER = 0x100;
constexpr int LOG_REWRITING = 0x200;
constexpr int LOG_LIMITS = 0x400;
constexpr int LOG_CACHE = 0x800;
constexpr int LOG_PREFETCH = 0x1000;
constexpr int LOG_ICP = 0x2000;
constexpr int LOG_FORWARDING = 0x4000;
constexpr int LOG_SYNC = 0x8000;
constexpr int LOG_ANTIVIRUS = 0x10000;
constexpr int LOG_EXTERNAL = 0x20000;
constexpr int LOG_ICAP = 0x40000;
constexpr int LOG_DNSBL = 0x80000;
constexpr int LOG_URLBLACKLIST = 0x100000;
constexpr int LOG_URLCOMMAND = 0x200000;
constexpr int LOG_MODULE = 0x400000;
constexpr int LOG_SECURITY = 0x800000;
constexpr int LOG_PROFILES = 0x4000000;
constexpr int LOG_VERIFY = 0x10000000;
/* Severity bits, added to a category. */
constexpr int LOG_WARNING = 0x1000000;
constexpr int LOG_ERROR = 0x2000000;
constexpr int LOG_DEBUG = 0x8000000;

constexpr int LOG_LINE_MAX = 8192;          /* bytes of one line, NUL included */
constexpr int LOGBUFFER_DEFAULT_LINES = 1000;

/* LOGBUFFER - the newest lines of the system log, shown by the web interface. */
struct LOGBUFFER_LINE {
    LOGBUFFER_LINE *prev, *next;            /* next is older */
    char *line;                             /* owned */
};

struct LOGBUFFER {
    pthread_rwlock_t lock;                  /* guards everything below */
    int entries;                            /* lines held */
    int capacity;                           /* 0 keeps nothing */
    LOGBUFFER_LINE *head;                   /* newest */
    LOGBUFFER_LINE *tail;                   /* oldest */
};

/* putlog() - writes one line of the system log (see log.cpp for the format).
 * Never fails its caller: an unopenable file is skipped, a failed write rotates it. */
void putlog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* putlog_lazy() - putlog() for a routine line written on every request (the
 * request line, a cache hit): once the system log is lazily buffered
 * (logfile_buffer_lazy()) the line waits in its pending bytes, which the log
 * writer, the next line written at once, a rotation or the stop write out in
 * order; it reaches the file at most LOG_FLUSH_MS late. Otherwise it is
 * putlog(). The log buffer and the console get it at once either way. */
void putlog_lazy(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* putlog_lazy_words() - putlog_lazy() of the texts <words> (NULL: "-")
 * joined by one blank, without a format to read: for the routine lines of
 * every request. */
void putlog_lazy_words(int level, std::initializer_list<const char *> words);

/* log_debug_wanted() - whether a debug line of <level> would be written:
 * debug output is on and the line's category is selected too. A caller
 * whose arguments cost work to build (a header dump) asks first. */
bool log_debug_wanted(int level);

/* LOG_RATE - lets a recurring line (a condition that repeats as fast as a
 * loop can run) through at most once per <interval_ms> and counts the ones
 * held back in between, so the line that does go out can say how many it
 * stands for. Define it static and constant-initialised, e.g.
 * "static LOG_RATE accept_rate = {1000, {0}, {0}};". */
struct LOG_RATE {
    int interval_ms;                        /* shortest gap between two lines */
    std::atomic<int64_t> next_ms;           /* log_now_ms() from which a line may go */
    std::atomic<unsigned long> n_held;      /* lines held back since the last one */
};

/* log_rate_pass() - whether a line of <rate> may be written at <now_ms>
 * (log_now_ms()). When it may, <*n_held> receives how many were held back
 * since the previous one and that count restarts; when it may not, this line
 * is counted and <*n_held> is left alone. Lock-free, for any thread: of two
 * threads asking at once only one is let through. */
bool log_rate_pass(LOG_RATE *rate, int64_t now_ms, unsigned long *n_held);

/* log_now_ms() - milliseconds of the monotonic clock. */
int64_t log_now_ms();

/* log_rate_note() - what a line let through by log_rate_pass() appends to
 * say how many it stands for: "" for none held back, else
 * " (<n_held> more since the last report)". */
std::string log_rate_note(unsigned long n_held);

/* The client id stamped on every line this thread writes; the connection
 * threads set it to the connection they serve. */
void log_client_id_set(unsigned client_id);
unsigned log_client_id_get();

/* LogClientLend - the calling thread's log lines carry another client's id
 * (Lend()) while it works for that client, and the thread's own id again
 * when the scope ends. */
class LogClientLend
{
  public:
    LogClientLend() : own_(log_client_id_get()) {}
    explicit LogClientLend(unsigned client_id) : LogClientLend() { Lend(client_id); }
    ~LogClientLend() { log_client_id_set(own_); }
    LogClientLend(const LogClientLend &) = delete;
    LogClientLend &operator=(const LogClientLend &) = delete;
    void Lend(unsigned client_id) { log_client_id_set(client_id); }

  private:
    unsigned own_;
};

/* The process's log buffer: set up once at start-up by log_init(). */
extern LOGBUFFER *log_buffer;
void log_init();

/* logbuffer_new() - an empty buffer keeping at most <capacity> lines (a
 * negative value counts as 0). Freed by logbuffer_free(), which accepts NULL. */
LOGBUFFER *logbuffer_new(int capacity);
void logbuffer_free(LOGBUFFER *buffer);
/* Puts a copy of <line> at the newest end, dropping the oldest line when the
 * buffer is full; nothing when the capacity is 0. Takes the write lock. */
void logbuffer_add(LOGBUFFER *buffer, const char *line);
/* Frees every line; the capacity stays. */
void logbuffer_clear(LOGBUFFER *buffer);
/* Keeps the newest <capacity> lines (negative counts as 0) and from now on at
 * most that many. */
void logbuffer_resize(LOGBUFFER *buffer, int capacity);

/* logrotate() - rotates the system log and both access logs now, then
 * compresses every queued old log. */
void logrotate();

/* Moves <path> to "<dir>/<YYYYmmddHHMMSS>-<name>" and returns the new path;
 * a path without "/" is left alone and yields "". */
std::string time_stamped_rename(const std::string &path);

/* Queues <name> for compression; returns the queue length. */
int add_to_ziplist(const std::string &name);
int ziplist_length();
/* zip_files() - compresses the first queued file into "<name>.gz" and deletes
 * the plain file once every byte is safely in the compressed one. A timer
 * callback (<unused> is ignored). */
void zip_files(void *unused);

/* LOG_LOSS - the lines a log file could not take (an open or a write that
 * failed: a full disk, a missing directory) while it cannot, so that an
 * outage is reported once with its count rather than once per line. */
struct LOG_LOSS {
    unsigned long n_unreported; /* lost since the last report */
    unsigned long n_outage;     /* lost since the file last took a write */
    int64_t next_report_ms;     /* log_now_ms() of the next report; 0: at once */
};
/* The shortest gap between two reports of one outage. */
static const int LOG_LOSS_REPORT_MS = 60000;

/* One open log file: descriptor, size and the mutex held around every use. */
struct LOGFILE {
    const char *path;                       /* borrowed: a process setting; "" disables */
    int fd;                                 /* -1 while closed; lock */
    long long size;                         /* bytes, counted by the writer; lock */
    pthread_mutex_t lock;
    const char *legend;                     /* borrowed; first line of a new file, or NULL */
    LOG_LOSS loss;                          /* lock */
};

extern LOGFILE system_log;                  /* settings.paths.system_log */
extern LOGFILE access_log;                  /* settings.paths.access_log */
extern LOGFILE extended_log;                /* settings.paths.extended_log */

/* logfile_write() - appends <len> bytes to <file> under its lock, opening it on
 * demand (mode 0640; an empty file first gets <file>->legend) and rotating it
 * when it reaches settings.logs.size_limit or a write fails. Shared by the
 * system log and the access logs. Returns 0 when written or when <file> has no path (the file
 * is disabled); -1 when it could not be opened (errno tells why; the caller
 * reports it); -2 when the write failed (the file has been rotated). Logging
 * from inside it on the same file (the descriptor hooks do) skips the file
 * rather than deadlocking: -3 is returned for that nested call. */
int logfile_write(LOGFILE *file, const char *data, size_t len);

/* logfile_loss_due() - after a failed logfile_write(): whether the lines
 * <file> lost should be reported now, which is at the first loss since the
 * file last took a write and then at most every LOG_LOSS_REPORT_MS. When
 * true, <*n_lost> holds the lines lost since the previous report and the
 * count starts again. Once the file takes a write again, the write logs how
 * many lines the whole outage lost. */
bool logfile_loss_due(LOGFILE *file, unsigned long *n_lost);

/* logfile_loss_note() - what a loss report appends: "" for a single line,
 * else " (<n_lost> lines lost)". */
std::string logfile_loss_note(unsigned long n_lost);

/* logfile_rotate() - closes <file> when it is open and deletes it or moves it
 * to a time-stamped name as settings.logs.process_old says (1 also queues it
 * for compression). Takes the file's lock. */
void logfile_rotate(LOGFILE *file);

/* logfile_close() - closes <file> without rotating it; the next write opens
 * it again (used when its path changes and at the stop). Lines it lost so
 * far are forgotten: the next loss is reported at once. */
void logfile_close(LOGFILE *file);

/* logfile_buffer() - from now on logfile_write() appends to <file>'s pending
 * bytes instead of writing them: the log writer thread (log_writer) writes
 * them out every LOG_FLUSH_MS, the thread whose line brings them to
 * LOG_PENDING_MAX writes them at once, and a rotation or close writes them
 * first, so the rotated file holds every line written before it. Opening
 * stays on the caller (an unopenable file is still reported by it); a write
 * that fails later is logged by whoever writes. At most LOG_BUFFERED_MAX
 * files. logfile_unbuffer_all() writes every pending byte and returns every
 * file to direct writes: the orderly stop's last routine, so no line logged
 * before it is lost. */
static const int LOG_FLUSH_MS = 100;
static const size_t LOG_PENDING_MAX = 65536;
static const int LOG_BUFFERED_MAX = 4;
void logfile_buffer(LOGFILE *file);
void logfile_unbuffer_all();
/* logfile_buffer_lazy() - from now on only lazy lines (logfile_write_lazy())
 * wait in <file>'s pending bytes; a logfile_write() takes them along in the
 * same write, ahead of its own line. Written out like logfile_buffer()'s. */
void logfile_buffer_lazy(LOGFILE *file);
/* logfile_write_lazy() - logfile_write() of a line that may wait (see above). */
int logfile_write_lazy(LOGFILE *file, const char *data, size_t len);
/* logfile_flush() - writes <file>'s pending bytes now (and rotates it at the
 * size limit, or after a failed write); 0, or -2 when the write failed
 * (logged). */
int logfile_flush(LOGFILE *file);
/* log_console_buffer() - from now on the lines a proxy in the foreground
 * prints on its console wait for the log writer too (at most LOG_FLUSH_MS),
 * in order, so a request never waits for a slow terminal, pipe or disk; a
 * thread whose line finds more than 1 MiB waiting writes them itself.
 * logfile_unbuffer_all() writes them and prints at once again.
 * log_console_flush() prints what waits now. */
void log_console_buffer();
void log_console_flush();
/* log_writer() - the log writer thread: flushes every buffered file and the
 * console each LOG_FLUSH_MS, for ever. */
void *log_writer(void *unused);

/* log_module - buffered log files, the log writer thread and its last flush at the stop. */
struct Module;
extern const Module log_module;
