/*
 * log.h - the system log: putlog() with its category and severity bits, the
 * in-memory log buffer, rotation of the log files and compression of old ones.
 */
#pragma once

#include <pthread.h>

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

/* The client id stamped on every line this thread writes; the connection
 * threads set it to the connection they serve. */
void log_client_id_set(unsigned client_id);
unsigned log_client_id_get();

/* The process's log buffer: set up once at start-up by log_init(). */
extern LOGBUFFER *log_buffer;
void log_init();

LOGBUFFER *logbuffer_new(int capacity);
void logbuffer_add(LOGBUFFER *buffer, const char *line);
void logbuffer_clear(LOGBUFFER *buffer);
void logbuffer_resize(LOGBUFFER *buffer, int capacity);

/* logrotate() - rotates the system log and both access logs now, then
 * compresses every queued old log. */
void logrotate();

/* Moves <path> to "<dir>/<YYYYmmddHHMMSS>-<name>" and returns the new path;
 * a path without "/" is left alone and yields "". */
std::string time_stamped_rename(const std::string &path);

int add_to_ziplist(const std::string &name);
int ziplist_length();
void zip_files(void *unused);

/* One open log file: descriptor, size and the mutex held around every use. */
struct LOGFILE {
    const char *path;                       /* borrowed: a process setting */
    int fd;                                 /* -1 while closed */
    long long size;                         /* bytes, counted by the writer */
    pthread_mutex_t lock;
};

extern LOGFILE system_log;                  /* logfile */
extern LOGFILE access_log;                  /* slogfile */
extern LOGFILE extended_log;                /* elogfile */

/* logfile_write() - appends <len> bytes to <file> under its lock, opening it on
 * demand and rotating it when it reaches LOG_SIZE_LIMIT or a write fails.
 * Shared by the system log and the access logs. */
void logfile_write(LOGFILE *file, const char *data, size_t len);
