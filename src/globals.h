/*
 * globals.h - process-wide settings taken from the command line, gathered in
 * one record, settings: the files the proxy reads and writes, the names it
 * runs under, and the tunables of its threads, sockets, password cache and
 * logs. Written during start-up only (and by tests), read everywhere
 * afterwards without a lock.
 */
#pragma once

#include <cstddef>

constexpr size_t SETTING_PATH_MAX = 256;        /* bytes of a path setting, NUL included */
constexpr size_t PLOGFILE_MAX = 512;
constexpr int THREADS_TABLE_SIZE = 16384;

/* Files and directories named on the command line; "" where no option named
 * one. Fixed buffers: the log records point into them, and the option parser
 * refuses a value longer than its buffer (a cut path names another file). */
struct StartupPaths {
    char config[SETTING_PATH_MAX] = "";         /* -c: a file, or a URL */
    char sections[SETTING_PATH_MAX] = "";       /* -s: the section file */
    char system_log[SETTING_PATH_MAX] = "";     /* -l; "": standard output */
    char access_log[SETTING_PATH_MAX] = "";     /* -a */
    char extended_log[SETTING_PATH_MAX] = "";   /* -e */
    char cprofiles_feed[SETTING_PATH_MAX] = ""; /* -l sets it: the access log's path
                                                 * at that point + ".cpfeed" */
    char pid[SETTING_PATH_MAX] = "";            /* -p */
    /* -r */
    char performance_log[PLOGFILE_MAX] = "/opt/pelmora/pelmora/logs/performance/performance.log";
    char modules[SETTING_PATH_MAX] = "/opt/pelmora/modules/"; /* -m, ending in '/' */
};

/* The names the process runs under and goes by, refused past their buffers
 * as the paths are. */
struct StartupNames {
    char user[SETTING_PATH_MAX] = "";  /* -u; "": the starting account, named once known */
    char group[SETTING_PATH_MAX] = ""; /* -g; likewise */
    char pam_service[SETTING_PATH_MAX] = "pelmora"; /* -x: the PAM directives of password checks */
    char hostname[SETTING_PATH_MAX] = "";           /* -H; "": the configured host name */
    char kerberos_principal[SETTING_PATH_MAX] = ""; /* -K: the acceptor's service principal */
    /* A listener opened before the configured ones; "": none. -L is accepted
     * but does not set it. */
    char listen_ip[SETTING_PATH_MAX] = "";
    int listen_port = 0;
};

/* The connection threads. */
struct ThreadTunables {
    int max = THREADS_TABLE_SIZE; /* -t: slots of the thread table in use */
    size_t stack_bytes = 1048576; /* -z: a connection thread's stack */
    int idle_secs = 1;            /* -T: an idle thread's wait for another connection */
    int overload_factor = 1;      /* -o: weighs busy slots in the keep-alive wait */
};

/* Socket sizes and times. */
struct SocketTunables {
    int client_timeout_secs = 1; /* -C: a socket's default timeout, and a client's
                                  * wait for its next request */
    /* -b, bytes. 0 leaves the socket buffers to the kernel's own sizing:
     * fixed 8 KiB buffers capped large transfers at a fraction of what the
     * peers relay. */
    int send_buffer = 0;
    int receive_buffer = 0;
    int block_size = 8192;         /* bytes read or written at once; grows with the buffers */
    int keepalive_idle_secs = 900; /* -k, TCP keep-alive; 0 or less: the kernel's */
    int keepalive_interval_secs = 75;
    int keepalive_probes = 9;
};

/* The cache of checked passwords. */
struct PasswordCacheTunables {
    bool is_off = false;   /* -P 0:0 switches it off */
    int size = 8111;       /* -P: buckets */
    int expire_secs = 600; /* -P: an entry's life, and the expiry timer's period */
};

/* The log files. */
struct LogTunables {
    int level = 0x7FFFFFF;           /* -d: LOG_* bits written */
    long long size_limit = 52428800; /* -J, bytes; 0 or less: no rotation by size */
    int process_old = 0;             /* -j: a rotated file is 0 deleted, 1 compressed, 2 kept */
};

/* Everything the command line sets, in its one instance settings. */
struct ProcessSettings {
    StartupPaths paths;
    StartupNames names;
    ThreadTunables threads;
    SocketTunables sockets;
    PasswordCacheTunables password_cache;
    LogTunables logs;
    int daemonize = 1; /* 0 with -f: stays in the foreground, log lines
                        * copied to standard output */
};

extern ProcessSettings settings;

/* Build constants shown by -h and -v. */
extern const char *const PELMORA_BANNER;
extern const char *const PELMORA_EDITION;
extern const char *const PELMORA_VERSION;
extern const int PELMORA_BUILD;

/* s_strncpy() - copies <src> into <dst> of <size> bytes, always terminated.
 * Returns 0, or -1 when <src> did not fit (then <dst> holds what fitted). */
int s_strncpy(char *dst, const char *src, size_t size);
