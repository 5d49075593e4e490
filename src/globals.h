/*
 * globals.h - process-wide settings taken from the command line: paths and
 * names (lower case) and tunables (upper case). Written during start-up only,
 * read everywhere afterwards without a lock.
 */
#pragma once

#include <cstddef>
#include <ctime>

constexpr size_t SETTING_PATH_MAX = 256;        /* bytes of a path setting, NUL included */
constexpr size_t PLOGFILE_MAX = 512;
constexpr int THREADS_TABLE_SIZE = 16384;

extern char configfile[SETTING_PATH_MAX];
extern char sectionfile[SETTING_PATH_MAX];
extern char logfile[SETTING_PATH_MAX];
extern char slogfile[SETTING_PATH_MAX];
extern char elogfile[SETTING_PATH_MAX];
extern char cpfeed[SETTING_PATH_MAX];
extern char pidfile[SETTING_PATH_MAX];
extern char plogfile[PLOGFILE_MAX];
extern char moduledir[SETTING_PATH_MAX];
extern char pamfile[SETTING_PATH_MAX];
extern char username[SETTING_PATH_MAX];
extern char group[SETTING_PATH_MAX];
extern char proxyhost[SETTING_PATH_MAX];
extern char krbSrvPrinc[SETTING_PATH_MAX];
extern char listenip[SETTING_PATH_MAX];
extern int listenport;

extern int MAXTHREADS;
extern size_t max_opt_stack;            /* bytes of a connection thread's stack */
extern int THREAD_TIMEOUT;              /* seconds */
extern int CLIENT_POOL_TIMEOUT;         /* seconds */
extern int SND_BUF, RCV_BUF;            /* bytes */
extern int BLOCKSIZE;                   /* bytes */
extern int TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern int password_cachesize;          /* entries */
extern int password_cachexpire;         /* seconds */
extern int authflag;                    /* 1: password cache off */
extern long long LOG_SIZE_LIMIT;        /* bytes; 0 or less: no rotation by size */
extern int PROCESS_OLD_LOGS;            /* 0 delete, 1 compress, 2 keep */
extern int loglevel;                    /* LOG_* bits written */
extern int daemonize;
extern unsigned gmtoffset;              /* seconds */
extern struct tm rtm;                   /* build time */

/* Build constants shown by -h and -v. */
extern const char *const PELMORA_BANNER;
extern const char *const PELMORA_EDITION;
extern const char *const PELMORA_VERSION;
extern const int PELMORA_BUILD;

/* s_strncpy() - copies <src> into <dst> of <size> bytes, always terminated.
 * Returns 0, or -1 when <src> did not fit (then <dst> holds what fitted). */
int s_strncpy(char *dst, const char *src, size_t size);
