/*
 * startup.cpp - command line, daemon mode, pid file, user and group, the
 * signal thread and the start-up sequence.
 *
 * DESIGN: signals that ask for work (HUP, TERM, INT, USR1, USR2) are blocked in
 * every thread before the first thread starts and are taken by one thread with
 * sigwait(), so logging, rotation and the orderly stop run on an ordinary
 * thread. Only the fatal synchronous signals (SEGV, ABRT) have handlers; they
 * write a stack trace with async-signal-safe calls and end the process.
 */
#include "startup.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "cprofiles_feed.h"
#include "fetch.h"
#include "general.h"
#include "globals.h"
#include "kerberos.h"
#include "log.h"
#include "mem.h"
#include "modules.h"
#include "network.h"
#include "password_cache.h"
#include "performance.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "registry.h"
#include "request.h"
#include "sectionfile.h"
#include "sections.h"
#include "serverpool.h"
#include "shutdown.h"
#include "sni.h"
#include "stages.h"
#include "startup_files.h"
#include "stats.h"
#include "threads.h"
#include "timers.h"
#include "url.h"
#include "xml.h"

static const char USAGE_CATEGORIES[][24] = {
    "requests", "network", "url filtering", "header filtering", "mime filtering",
    "cookie filtering", "redirections", "templates", "keyword filtering", "rewriting",
    "limits", "caching", "prefetching", "ICP", "forwarding", "", "antivirus",
    "external parsers", "ICAP", "DNS blacklist", "URL blacklist", "URL commands", "modules",
    "security", "warnings", "errors", "profiles", "debug",
};

/* Longest wait of the starting command for its daemon's word. */
static const int DAEMON_READY_WAIT_SECS = 120;
/* What the daemon writes to the waiting command once it accepts clients;
 * anything before it is start-up text for the command's standard error. */
static const char DAEMON_READY_MARK = '\0';

/* Set while the standard error of the daemon is the pipe to the command that
 * started it (until startup_ready()). */
static bool is_daemon_reporting = false;
/* Whether -r named the performance log: only then must it open at start-up. */
static bool is_performance_log_named = false;

static void set_path_option(char *dst, size_t size, const char *value, char opt);
template <size_t N> static void set_path_option(char (&dst)[N], const char *value, char opt);
static void parse_password_cache(char **argv, const char *value);
static void parse_colon_ints(const char *value, int *const targets[], int n_targets);
static void check_files();
static void paths_make_absolute();
static bool config_is_url(const char *path);
static bool config_startup_load();
static void daemon_start();
static int daemon_wait_ready(int fd);
static void listeners_open(bool is_config_loaded);
static void startup_ready();
static void startup_files_require();
static std::string daemon_log_pointer();
[[noreturn]] static void startup_fail(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] static void startup_fail_logged(const std::string &line);
static void mainloop_accept();

/*---------------------------------------------------------- command line ---*/
void
show_help(char **argv)
{
    fprintf(stderr, "\n%s", PELMORA_BANNER);
    fprintf(stderr, "\n%s", PELMORA_EDITION);
    fprintf(stderr, " - VERSION - %s - BUILD - %d", PELMORA_VERSION, PELMORA_BUILD);
    fprintf(stderr, "\nUsage: %s [options]\n\n", argv[0]);
    fprintf(stderr, " -c <file>            : location of config file (required)\n");
    fprintf(stderr, " -s <file>            : location of section file (required)\n");
    fprintf(stderr, " -l <file>            : file to log activity to (native log)\n");
    fprintf(stderr, " -a <file>            : alternate format log file (access log)\n");
    fprintf(stderr, " -e <file>            : alternate format log file (extended log)\n");
    fprintf(stderr, " -H <hostname>        : proxy's hostname (overrides configuration file)\n");
    fprintf(stderr, " -L <ip:port>         : specify address and port to listen on\n");
    fprintf(stderr, " -m <dir>             : module directory\n");
    fprintf(stderr, " -p <file>            : PID file\n");
    fprintf(stderr, " -u <username>        : run as alternate user\n");
    fprintf(stderr, " -g <groupname>       : run in alternate group\n");
    fprintf(stderr, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            "pelmora");
    fprintf(stderr,
            " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n",
            8111, 600);
    fprintf(stderr,
            " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
            "(less than: %d)\n",
            THREADS_TABLE_SIZE);
    fprintf(stderr,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, "
            "sets the stack size to %d) \n",
            1048576);
    fprintf(stderr,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
            "connection (default: %d)\n",
            settings.threads.idle_secs);
    fprintf(stderr,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
            "presumed available (default: %d)\n",
            settings.sockets.client_timeout_secs);
    fprintf(stderr,
            " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: "
            "%d:%d)\n",
            settings.sockets.send_buffer, settings.sockets.receive_buffer);
    fprintf(stderr,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n",
            settings.sockets.keepalive_idle_secs, settings.sockets.keepalive_interval_secs,
            settings.sockets.keepalive_probes);
    fprintf(stderr, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fprintf(stderr, " -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n");
    fprintf(stderr,
            " -j <process_old_logs>: specify action to take when log file size exceeds "
            "log_size_limit (default: 0)\n");
    fprintf(stderr,
            " Add any of the following to specify action to take when log file size exceeds "
            "log_size_limit:\n");
    fprintf(stderr, " 0 = Delete old log files\n");
    fprintf(stderr, " 1 = Compress old log files using gzip\n");
    fprintf(stderr, " 2 = Do nothing, leave old log files, as they are\n");
    fprintf(stderr, " -f                   : don't daemonize (log written to stdout)\n");
    fprintf(stderr, " -h                   : show this help, message and exit \n");
    fprintf(stderr, " -v                   : show pelmora version, and exit \n");
    fprintf(stderr, " -d <level>           : set log level (default: %d)\n", settings.logs.level);
    fprintf(stderr, "\n");
    fprintf(stderr, " Add any of the following to specify logging detail:\n");
    for (size_t bit = 0; bit < sizeof(USAGE_CATEGORIES) / sizeof(USAGE_CATEGORIES[0]); bit++) {
        if (USAGE_CATEGORIES[bit][0] == '\0')
            continue;                   /* the sync bit has no option */
        fprintf(stderr, " %9d = %s\n", 1 << bit, USAGE_CATEGORIES[bit]);
    }
}

int
startup_main(int argc, char **argv)
{
    srand((unsigned)time(nullptr) + (unsigned)getpid());

    if (argc < 2) {
        show_help(argv);
        return 0;
    }

    StartupPaths &paths = settings.paths;
    StartupNames &names = settings.names;
    SocketTunables &sockets = settings.sockets;
    static int *const buffer_sizes[] = {&sockets.send_buffer, &sockets.receive_buffer};
    static int *const keepalive[] = {&sockets.keepalive_idle_secs, &sockets.keepalive_interval_secs,
                                     &sockets.keepalive_probes};
    int opt;
    opterr = 1;
    while ((opt = getopt(argc, argv, "c:s:l:a:e:p:r:m:x:u:g:H:K:t:z:T:C:b:k:o:P:J:j:d:fhvL:M:S:E:I:"))
           != -1) {
        switch (opt) {
        case 'c':
            set_path_option(paths.config, optarg, opt);
            break;
        case 's':
            set_path_option(paths.sections, optarg, opt);
            break;
        case 'l':
            set_path_option(paths.system_log, optarg, opt);
            set_path_option(paths.cprofiles_feed,
                            (std::string(paths.access_log) + ".cpfeed").c_str(), opt);
            break;
        case 'a':
            set_path_option(paths.access_log, optarg, opt);
            break;
        case 'e':
            set_path_option(paths.extended_log, optarg, opt);
            break;
        case 'p':
            set_path_option(paths.pid, optarg, opt);
            break;
        case 'r':
            set_path_option(paths.performance_log, optarg, opt);
            is_performance_log_named = true;
            break;
        case 'm': {
            std::string dir = optarg;
            if (dir.empty() || dir.back() != '/')
                dir += '/';
            set_path_option(paths.modules, dir.c_str(), opt);
            break;
        }
        case 'x':
            set_path_option(names.pam_service, optarg, opt);
            break;
        case 'u':
            set_path_option(names.user, optarg, opt);
            break;
        case 'g':
            set_path_option(names.group, optarg, opt);
            break;
        case 'H':
            set_path_option(names.hostname, optarg, opt);
            break;
        case 'K':
            set_path_option(names.kerberos_principal, optarg, opt);
            break;
        case 't': {
            int n = atoi(optarg);
            if (n > 0 && n <= THREADS_TABLE_SIZE)
                settings.threads.max = n;
            break;
        }
        case 'z': {
            int power = atoi(optarg);
            if (power > 0 && power < 31)
                settings.threads.stack_bytes = (size_t)1 << power;
            break;
        }
        case 'T':
            settings.threads.idle_secs = atoi(optarg);
            break;
        case 'C':
            sockets.client_timeout_secs = atoi(optarg);
            break;
        case 'b':
            parse_colon_ints(optarg, buffer_sizes, 2);
            if (sockets.send_buffer > 8192 || sockets.receive_buffer > 8192)
                sockets.block_size = sockets.send_buffer > sockets.receive_buffer
                                         ? sockets.send_buffer
                                         : sockets.receive_buffer;
            break;
        case 'k': parse_colon_ints(optarg, keepalive, 3); break;
        case 'o':
            settings.threads.overload_factor = atoi(optarg);
            break;
        case 'P': parse_password_cache(argv, optarg); break;
        case 'J':
            settings.logs.size_limit = atoll(optarg);
            break;
        case 'j':
            settings.logs.process_old = atoi(optarg);
            break;
        case 'd':
            settings.logs.level = atoi(optarg);
            break;
        case 'f':
            settings.daemonize = 0;
            break;
        case 'h': show_help(argv); return 0;
        case 'v':
            printf("%s - VERSION - %s - BUILD - %d\n", PELMORA_EDITION, PELMORA_VERSION,
                   PELMORA_BUILD);
            return 0;
        default:                        /* -L -M -S -E -I and unknown options: no effect */
            break;
        }
    }

    /* Keep option values (paths, passwords of -L) out of the process list. */
    for (int i = 1; i < argc; i++)
        memset(argv[i], 0, strlen(argv[i]));

    check_files();
    paths_make_absolute();

    if (!settings.daemonize) {
        fix_gid();
        fix_uid();
        startup_files_require();
        umask(027);
    } else {
        daemon_start();
    }
    /* The signal thread logs from its first signal on: the log buffer
     * exists before it starts. */
    log_init();
    signal_setup();
    config();
    startup_ready();
    mainloop_accept();
    return 0;
}

/* startup_logs_describe() - see startup.h. */
std::string
startup_logs_describe(const char *system_path, const char *access_path, const char *extended_path)
{
    std::vector<std::string> files;
    for (const char *path : {system_path, access_path, extended_path})
        if (path != nullptr && path[0] != '\0')
            files.push_back(path);
    if (files.empty())
        return "on standard output";
    auto directory_of = [](const std::string &path) {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    };
    std::string directory = directory_of(files[0]);
    bool is_one_directory = true;
    for (const std::string &file : files)
        is_one_directory = is_one_directory && directory_of(file) == directory;
    if (is_one_directory)
        return "in " + directory;
    std::string text = "in ";
    for (size_t i = 0; i < files.size(); i++)
        text += (i > 0 ? ", " : "") + files[i];
    return text;
}

/* A path longer than its setting is refused outright: a silently cut path
 * would open or delete the wrong file. */
static void
set_path_option(char *dst, size_t size, const char *value, char opt)
{
    if (s_strncpy(dst, value, size) != 0) {
        fprintf(stderr, "option -%c: value longer than %zu bytes: %s\n", opt, size - 1, value);
        exit(1);
    }
}

/* The same for a setting's own buffer, sized by its type. */
template <size_t N>
static void
set_path_option(char (&dst)[N], const char *value, char opt)
{
    set_path_option(dst, N, value, opt);
}

static void
parse_password_cache(char **argv, const char *value)
{
    const char *colon = strchr(value, ':');
    if (colon == nullptr) {
        show_help(argv);
        exit(1);
    }
    int size = atoi(value);
    int age = atoi(colon + 1);
    if (age > 0 || size > 0) {
        settings.password_cache.size = size;
        settings.password_cache.expire_secs = age;
        settings.password_cache.is_off = false;
    } else if (age == 0 && size == 0) {
        settings.password_cache.is_off = true;
    }
}

/* "a:b:c" into the targets in order; an empty part leaves its target alone. */
static void
parse_colon_ints(const char *value, int *const targets[], int n_targets)
{
    const char *part = value;
    for (int i = 0; i < n_targets && part != nullptr; i++) {
        const char *colon = strchr(part, ':');
        if (part[0] != '\0' && part[0] != ':')
            *targets[i] = atoi(part);
        part = colon ? colon + 1 : nullptr;
    }
}

static void
check_files()
{
    struct stat st;
    if (settings.paths.config[0] != '\0') {
        /* A configuration named by URL is fetched later, not stat'ed. */
        if (!config_is_url(settings.paths.config) && stat(settings.paths.config, &st) != 0) {
            fprintf(stderr, "couldn't stat %s\n", settings.paths.config);
            exit(1);
        }
    } else {
        fprintf(stderr, "config file option missing\n");
        exit(1);
    }
    if (settings.paths.sections[0] == '\0') {
        fprintf(stderr, "section file option missing\n");
        exit(1);
    }
    if (stat(settings.paths.sections, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", settings.paths.sections);
        exit(1);
    }
}

/* A daemon works from "/": every path setting becomes absolute while the
 * directory it was given relative to is still known. A configuration named
 * by URL stays as it is. */
static void
paths_make_absolute()
{
    struct PathSetting {
        char *value;
        size_t size;
        char opt;
    };
    StartupPaths &paths = settings.paths;
    const PathSetting path_settings[] = {
        {paths.config, sizeof(paths.config), 'c'},
        {paths.sections, sizeof(paths.sections), 's'},
        {paths.system_log, sizeof(paths.system_log), 'l'},
        {paths.access_log, sizeof(paths.access_log), 'a'},
        {paths.extended_log, sizeof(paths.extended_log), 'e'},
        {paths.cprofiles_feed, sizeof(paths.cprofiles_feed), 'l'},
        {paths.pid, sizeof(paths.pid), 'p'},
        {paths.performance_log, sizeof(paths.performance_log), 'r'},
        {paths.modules, sizeof(paths.modules), 'm'},
    };
    std::string cwd;
    for (const PathSetting &setting : path_settings) {
        if (setting.value[0] == '\0' || setting.value[0] == '/' ||
            (setting.value == paths.config && config_is_url(paths.config)))
            continue;
        if (cwd.empty()) {
            char *here = getcwd(nullptr, 0);
            if (here == nullptr) {
                fprintf(stderr, "couldn't find the current directory: %s\n", strerror(errno));
                exit(1);
            }
            cwd = here;
            free(here);
            if (cwd.back() != '/')
                cwd += '/';
        }
        const char *relative = setting.value;
        while (relative[0] == '.' && relative[1] == '/')
            relative += 2;
        std::string absolute = cwd + relative;
        set_path_option(setting.value, setting.size, absolute.c_str(), setting.opt);
    }
}

/*---------------------------------------------------------- daemon ---*/
static void
reopen_standard_descriptors()
{
    /* Descriptors 0-2 must stay taken: otherwise the next socket or log file
     * becomes "standard output" and receives stray prints. */
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    for (int target = 0; target <= 2; target++)
        if (fd != target)
            dup2(fd, target);
    if (fd > 2)
        close(fd);
}

/* The starting command waits until the daemon accepts clients or gives up,
 * and exits with the outcome, so a start-up that fails does not report
 * success. Until then the daemon's standard error is a pipe to the command,
 * which copies what comes through to its own: start-up failures are read
 * where the proxy was started. */
static void
daemon_start()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fprintf(stderr, "failed to fork daemon: %s\n", strerror(errno));
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        exit(1);
    }
    if (pid > 0) {
        close(report[1]);
        exit(daemon_wait_ready(report[0]));
    }
    close(report[0]);
    if (chdir("/") != 0) {
        /* nothing depends on the directory: the paths are absolute by now */
    }
    setsid();
    umask(0);
    close(0);
    close(1);
    close(2);
    reopen_standard_descriptors();
    dup2(report[1], 2);
    close(report[1]);
    is_daemon_reporting = true;
    pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: second fork failed\n");
        exit(1);
    }
    if (pid > 0)
        _exit(0);
    umask(022);
    fix_gid();
    fix_uid();
    /* Before the pid file: a start that stops here leaves none behind. */
    startup_files_require();
    if (settings.paths.pid[0] != '\0') {
        pid_t running = pid_check(settings.paths.pid);
        int err = errno;
        if (running == 1)
            fprintf(stderr, "couldn't write the pid file %s: %s\n", settings.paths.pid,
                    strerror(err));
        else if (running != 0)
            fprintf(stderr, "pid file %s names the running process %d\n", settings.paths.pid,
                    static_cast<int>(running));
        if (running != 0)
            exit(1);
    }
    umask(027);
}

/* daemon_wait_ready() - the starting command's side: copies the daemon's
 * start-up text from <fd> to standard error until the ready mark (status
 * 0), the end of the pipe (the daemon stopped: status 1) or the deadline
 * (status 1). */
static int
daemon_wait_ready(int fd)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited_ms =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        long left_ms = DAEMON_READY_WAIT_SECS * 1000L - waited_ms;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = left_ms > 0 ? poll(&pfd, 1, static_cast<int>(left_ms)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            fprintf(stderr, "the proxy has not finished starting after %d seconds%s\n",
                    DAEMON_READY_WAIT_SECS, daemon_log_pointer().c_str());
            return 1;
        }
        char text[4096];
        ssize_t n = read(fd, text, sizeof(text));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "the proxy stopped during start-up%s\n", daemon_log_pointer().c_str());
            return 1;
        }
        const char *mark = static_cast<const char *>(memchr(text, DAEMON_READY_MARK, n));
        size_t shown = mark != nullptr ? static_cast<size_t>(mark - text) : static_cast<size_t>(n);
        if (shown > 0 && fwrite(text, 1, shown, stderr) != shown) {
            /* nowhere else to say it */
        }
        if (mark != nullptr)
            return 0;
    }
}

/* "; see <log>" for the starting command's last line, when the daemon's
 * system log exists to be read; "" when it is not named or could not be
 * made (the daemon's own line on standard error has said why). */
static std::string
daemon_log_pointer()
{
    struct stat st;
    const char *log = settings.paths.system_log;
    if (log[0] == '\0' || stat(log, &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    return std::string("; see ") + log;
}

/* Every log the command line names must open as the account the proxy runs
 * as: one that cannot stops the start with its path and the reason, while
 * standard error still reaches whoever started the proxy. */
static void
startup_files_require()
{
    std::string refusal =
        startup_files_check(is_performance_log_named ? settings.paths.performance_log : "");
    if (refusal.empty())
        return;
    fprintf(stderr, "%s\n", refusal.c_str());
    exit(1);
}

pid_t
pid_check(const char *path)
{
    FILE *file = fopen(path, "r");
    if (file != nullptr) {
        long pid = 0;
        int found = fscanf(file, "%ld", &pid);
        fclose(file);
        /* Signal 0 probes for the process without disturbing it. */
        if (found == 1 && pid > 0 && kill((pid_t)pid, 0) == 0)
            return (pid_t)pid;
    }
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0)
        return 1;
    char text[32];
    int len = snprintf(text, sizeof(text), "%u\n", (unsigned)getpid());
    ssize_t written = write(fd, text, len);
    int err = written < 0 ? errno : EIO; /* a short write sets no errno */
    close(fd);
    if (written != len) {
        errno = err;
        return 1;
    }
    pidfile_written = 1;
    return 0;
}

void
fix_gid()
{
    auto &name = settings.names.group; /* an array: sizeof() is its buffer */
    if (name[0] == '\0') {
        struct group *gr = getgrgid(getgid());
        if (gr != nullptr)
            s_strncpy(name, gr->gr_name, sizeof(name));
        else
            snprintf(name, sizeof(name), "%u", (unsigned)getgid());
        return;
    }
    struct group *gr = getgrnam(name);
    if (gr == nullptr) {
        fprintf(stderr, "getgrnam: unknown group\n");
        exit(1);
    }
    /* Drop the supplementary groups of the starting account first, or the
     * process keeps root's (or the caller's) extra groups after the switch. */
    if (setgroups(1, &gr->gr_gid) != 0 && geteuid() == 0) {
        perror("setgroups");
        exit(1);
    }
    if (setgid(gr->gr_gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

void
fix_uid()
{
    auto &name = settings.names.user; /* an array: sizeof() is its buffer */
    if (name[0] == '\0') {
        struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr)
            s_strncpy(name, pw->pw_name, sizeof(name));
        else
            snprintf(name, sizeof(name), "%u", (unsigned)getuid());
        return;
    }
    struct passwd *pw = getpwnam(name);
    if (pw == nullptr) {
        fprintf(stderr, "getpwnam: unknown user\n");
        exit(1);
    }
    if (setuid(pw->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

/*---------------------------------------------------------- signals ---*/
static void
write_stack_trace()
{
    void *frames[20];
    int n = backtrace(frames, 20);
    int fd = system_log.fd >= 0 ? system_log.fd : 2;
    backtrace_symbols_fd(frames, n, fd);
}

/* The fatal handlers run on the faulting thread in signal context: only a
 * fixed message, the trace and _exit. */
static void
fatal_signal(int sig)
{
    static const char segv[] = "Received Signal for Segmentation violation\n";
    static const char abrt[] = "Received Signal for IOT trap \n";
    int fd = system_log.fd >= 0 ? system_log.fd : 2;
    if (sig == SIGSEGV) {
        ssize_t ignored = write(fd, segv, sizeof(segv) - 1);
        (void)ignored;
    } else {
        ssize_t ignored = write(fd, abrt, sizeof(abrt) - 1);
        (void)ignored;
    }
    write_stack_trace();
    if (pidfile_written)
        unlink(settings.paths.pid);
    _exit(1);
}

static sigset_t process_signals;

static void *
signal_thread(void *)
{
    log_client_id_set(0);
    for (;;) {
        int sig = 0;
        if (sigwait(&process_signals, &sig) != 0)
            continue;
        switch (sig) {
        case SIGHUP:
            putlog(0, "Received HUP Signal for cleaning cache and closing all FDs");
            registry_hangup();
            break;
        case SIGTERM:
        case SIGINT:
            putlog(0, "Received TERM Signal to EXIT");
            sigterm();
        case SIGUSR1:
            putlog(0, "Recieved Signal for Log Rotation");
            /* The performance log first: the compression that ends the
             * rotation of the other logs then takes its old file too. */
            performance_log_rotate();
            logrotate();
            break;
        case SIGUSR2:
            putlog(0, "Received Test Signal for USR2");
            break;
        default:
            break;
        }
    }
    return nullptr;
}

void
signal_setup()
{
    sigemptyset(&process_signals);
    sigaddset(&process_signals, SIGHUP);
    sigaddset(&process_signals, SIGTERM);
    sigaddset(&process_signals, SIGINT);
    sigaddset(&process_signals, SIGUSR1);
    sigaddset(&process_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &process_signals, nullptr);

    /* A write to a closed peer returns EPIPE to the writer, who reports it. */
    signal(SIGPIPE, SIG_IGN);

    struct sigaction fatal = {};
    fatal.sa_handler = fatal_signal;
    fatal.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &fatal, nullptr);
    sigaction(SIGABRT, &fatal, nullptr);

    pthread_t tid;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&tid, &attr, signal_thread, nullptr) != 0) {
        fprintf(stderr, "unable to start the signal thread\n");
        exit(1);
    }
    pthread_attr_destroy(&attr);
}

/*---------------------------------------------------------- start-up sequence ---*/
static void
resource_limits_check()
{
    static const int resources[] = {RLIMIT_AS,      RLIMIT_CORE,  RLIMIT_CPU,   RLIMIT_DATA,
                                    RLIMIT_FSIZE,   RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                    RLIMIT_RSS,     RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0) {
            int err = errno;
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit",
                   err, strerror(err), "config");
        }
    }
}

/* A path with ":" names a URL, as the configuration loader decides. */
static bool
config_is_url(const char *path)
{
    return strchr(path, ':') != nullptr;
}

/* A file that cannot be loaded, a value it holds that does not fit, or a
 * URL that does not parse, stops the start-up with one line saying why;
 * every value is checked before any is taken. A URL that parses but cannot
 * be fetched leaves every section at its declared defaults, so a proxy
 * still starts while its configuration server is down. */
static bool
config_startup_load()
{
    if (settings.paths.config[0] == '\0')
        return false;
    bool is_url = config_is_url(settings.paths.config);
    char *masked = url_mask_password(settings.paths.config);
    const std::string shown = masked;
    xfree(&masked);
    if (is_url) {
        URL *url = url_parse(settings.paths.config);
        if (url == nullptr)
            startup_fail("unable to parse the configuration URL %s; the proxy stops",
                         shown.c_str());
        url_free(url);
    }
    std::string why;
    if (config_reload(true, settings.paths.config, &why) == 0) {
        /* The loader has logged the reason: standard error gets it too.
         * Only a server that could not be reached leaves the defaults; a
         * body it sent that does not load stops the start like a file. */
        bool is_unreachable =
            is_url && why.compare(0, strlen(CONFIG_FETCH_FAILED), CONFIG_FETCH_FAILED) == 0;
        if (!is_unreachable)
            startup_fail_logged("configuration " + shown + " not loaded: " + why +
                                "; the proxy stops");
        putlog(LOG_ERROR, "unable to load the configuration from %s", shown.c_str());
        putlog(LOG_WARNING, "every section keeps its defaults until a configuration is loaded");
        return false;
    }
    return true;
}

/* Every idle keep-alive client holds a descriptor: take all the kernel allows. */
static void
raise_nofile_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    rlim_t old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        int err = errno;
        putlog(LOG_ERROR, "[system: setrlimit:%d:%s], in %s, unable to raise the open files limit",
               err, strerror(err), "config");
        return;
    }
    putlog(LOG_NETWORK, "open files limit raised from %llu to %llu", (unsigned long long)old,
           (unsigned long long)limit.rlim_cur);
}

void
config()
{
    /* The main thread takes slot 0 before any connection or service thread. */
    threads_init();
    log_init();

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    unsigned gmt_offset_secs = (unsigned)(local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff);

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    /* The hosts of the access log's last run, for the category cache thread
     * to ask about once it starts (with the services, at the end). */
    if (settings.paths.access_log[0] != '\0' && settings.paths.cprofiles_feed[0] != '\0')
        cprofiles_feed_build(settings.paths.access_log, settings.paths.cprofiles_feed);

    timers_global = timers_init();
    serverpool_global = new ServerPool();
    clientpool_global = new ClientPool(process_new, process_refuse_new, process_without_thread);
    resource_limits_check();
    raise_nofile_limit();
    modules_join();
    /* The password cache and its expiry timer, unless -P switched it off. */
    modules_start(&password_cache_module);

    sectionfile_load(settings.paths.sections);
    performance_log.Start();
    performance_log.threads_source_set(thread_report);
    sections_create();
    sectionfile_free();
    /* Kerberos acceptor credentials for Negotiate single sign-on: without
     * -K this one line is all a proxy that does not use it says. */
    std::string kerberos_why;
    if (setup_gss_service_name(&kerberos_why) < 0) {
        if (settings.names.kerberos_principal[0] != '\0')
            putlog(LOG_ERROR | LOG_SECURITY, "GSS_API: Acquire Credentials failed: %s",
                   kerberos_why.c_str());
        else
            putlog(LOG_SECURITY,
                   "GSS_API: Acquire Credentials failed: %s; no -K given, so Negotiate "
                   "sign-on runs without Kerberos",
                   kerberos_why.c_str());
    }
    /* Sockets and DNS lookups report to the statistics from here on. */
    modules_start(&stats_module);
    /* Scheme handlers join the registries before any connection thread runs. */
    modules_start(&proto_http_module);
    modules_start(&proto_ftp_module);

    modules_start(&network_module);
    compat_fd_failure_set(fd_failure);
    /* fd_failure (descriptor exhaustion and SIGHUP) empties the upstream and
     * client pools through these; a released connection closes its private
     * upstream one. */
    net_server_pool_clean_set(serverpool_flush);
    net_client_pool_clean_set([] {
        if (clientpool_global != nullptr)
            clientpool_global->Clean();
    });
    connection_private_close_set(serverpool_close_private);

    /* The configuration may come from a URL: the internal HTTP client fetches it. */
    modules_start(&fetch_module);
    bool is_config_loaded = config_startup_load();
    /* The sections' configure hooks run once the configuration is in. */
    hooks.Execute(HOOK_STARTUP, nullptr, nullptr);

    modules_start(&request_module);

    putlog(LOG_NETWORK, "proxy hostname: %s",
           settings.names.hostname[0] != '\0' ? settings.names.hostname
                                              : general_section->hostname_get().c_str());

    listeners_open(is_config_loaded);
    /* Timers and service threads of every other module. */
    modules_start_services();

    putlog(LOG_DEBUG, "GMT offset is -%u seconds", gmt_offset_secs);
}

/* listeners_open() - the command-line listener, then the configured ones.
 * One that fails is logged and the others serve; a proxy left with none
 * cannot serve anyone and stops, unless the configuration could not be
 * fetched (<is_config_loaded> false): its defaults name no listener and the
 * proxy has said already that it runs on them. */
static void
listeners_open(bool is_config_loaded)
{
    int n_open = 0;
    std::vector<std::string> failures;
    std::string why;
    if (settings.names.listen_ip[0] != '\0') {
        if (net_listen(settings.names.listen_port, settings.names.listen_ip, &why) >= 0)
            n_open++;
        else
            failures.push_back(why);
    }
    n_open += network_section->check(&failures);
    if (n_open > 0 || !is_config_loaded)
        return;
    std::string reasons;
    for (const std::string &failure : failures)
        reasons += (reasons.empty() ? "" : "; ") + failure;
    if (reasons.empty())
        reasons = "the network section names no enabled listener";
    startup_fail("no listener could be opened (%s); the proxy stops", reasons.c_str());
}

/* startup_ready() - the proxy accepts clients from here on. In the
 * foreground one line on standard output says where it listens and where
 * its logs go; a daemon releases the command that started it. */
static void
startup_ready()
{
    if (!settings.daemonize) {
        std::string listening = net_listen_describe();
        printf("listening on %s; logs %s\n", listening.empty() ? "nothing" : listening.c_str(),
               startup_logs_describe(settings.paths.system_log, settings.paths.access_log,
                                     settings.paths.extended_log)
                   .c_str());
        fflush(stdout);
        return;
    }
    if (!is_daemon_reporting)
        return;
    ssize_t ignored = write(2, &DAEMON_READY_MARK, 1);
    (void)ignored;
    reopen_standard_descriptors();
    is_daemon_reporting = false;
}

/* startup_fail() - a start-up that cannot go on: the message goes to the
 * log and to standard error (for a daemon, the command that started it),
 * then the orderly stop with status 1. */
static void
startup_fail(const char *format, ...)
{
    char text[LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    putlog(LOG_ERROR, "%s", text);
    startup_fail_logged(text);
}

/* startup_fail_logged() - startup_fail() for a reason the log has already:
 * <line> goes to standard error alone. */
static void
startup_fail_logged(const std::string &line)
{
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    sigterm_status(1);
}

/*---------------------------------------------------------- main loop ---*/
/* The main thread only accepts, numbers and hands over; a failed or
 * interrupted wait just loops. Client ids start at 1 and skip 0 on wrapping,
 * since 0 means "no client" in the log and the thread table. */
static void
mainloop_accept()
{
    unsigned clientid = 0;
    for (;;) {
        CONNECTION_T *conn = net_accept(-1);
        if (conn == nullptr)
            continue;
        if (++clientid == 0)
            clientid = 1;
        conn->client_id = clientid;
        conn->log.client_id = clientid;
        add_new_connection(conn);
    }
}
