/*
 * globals.cpp - the process-wide settings and their defaults.
 */
#include "globals.h"

#include <cstring>

char configfile[SETTING_PATH_MAX];
char sectionfile[SETTING_PATH_MAX];
char logfile[SETTING_PATH_MAX];
char slogfile[SETTING_PATH_MAX];
char elogfile[SETTING_PATH_MAX];
char cpfeed[SETTING_PATH_MAX];
char pidfile[SETTING_PATH_MAX];
char plogfile[PLOGFILE_MAX] = "/opt/pelmora/pelmora/logs/performance/performance.log";
char moduledir[SETTING_PATH_MAX] = "/opt/pelmora/modules/";
char pamfile[SETTING_PATH_MAX] = "pelmora";
char username[SETTING_PATH_MAX];
char group[SETTING_PATH_MAX];
char proxyhost[SETTING_PATH_MAX];
char krbSrvPrinc[SETTING_PATH_MAX];
char listenip[SETTING_PATH_MAX];
int listenport = 0;

int MAXTHREADS = THREADS_TABLE_SIZE;
size_t max_opt_stack = 1048576;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
/* 0 leaves the socket buffers to the kernel's own sizing: fixed 8 KiB buffers
 * capped large transfers at a fraction of what the peers relay. -b sets them. */
int SND_BUF = 0, RCV_BUF = 0;
int BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900, TCP_KEEPINTVL_TIME = 75, TCP_KEEPCNT_COUNTS = 9;
int overload_factor = 1;
int password_cachesize = 8111;
int password_cachexpire = 600;
int authflag = 0;
long long LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;
int loglevel = 0x7FFFFFF;
int daemonize = 1;
unsigned gmtoffset = 0;
struct tm rtm;

const char *const PELMORA_BANNER = "Pelmora filtering and caching HTTP proxy";
const char *const PELMORA_EDITION = "Community Edition";
const char *const PELMORA_VERSION = "0.1.0";
const int PELMORA_BUILD = 1;

int
s_strncpy(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return -1;
    size_t len = strlen(src);
    if (len >= size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return -1;
    }
    memcpy(dst, src, len + 1);
    return 0;
}
