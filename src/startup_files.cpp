/*
 * startup_files.cpp - the log files tried once at start-up, as the account
 * the proxy runs as.
 */
#include "startup_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "compat.h"
#include "globals.h"

/* The flags and mode the log writers open their files with. */
static const int LOG_OPEN_FLAGS = O_RDWR | O_APPEND | O_CLOEXEC;
static const mode_t LOG_OPEN_MODE = 0640;

static int log_open_try(const char *path);

std::string
startup_files_check(const char *performance_path)
{
    struct LogPath {
        const char *what;
        const char *path;
    };
    const StartupPaths &paths = settings.paths;
    const LogPath logs[] = {
        {"the log file", paths.system_log},
        {"the access log", paths.access_log},
        {"the extended log", paths.extended_log},
        {"the performance log", performance_path},
    };
    for (const LogPath &log : logs) {
        if (log.path[0] == '\0')
            continue;
        if (log_open_try(log.path) != 0)
            return startup_file_open_error(log.what, log.path, errno);
    }
    return "";
}

std::string
startup_file_open_error(const char *what, const char *path, int err)
{
    return std::string("cannot open ") + what + " " + path + ": " + strerror(err);
}

/* Opens <path> as its writer would and closes it again, leaving the file
 * system as it was: a file that was missing is created and removed (the
 * start-up reads some logs of the run before, such as the access log behind
 * the category feed). Returns 0, or -1 with errno set. */
static int
log_open_try(const char *path)
{
    int fd = s_open64(path, LOG_OPEN_FLAGS, 0);
    bool is_made = false;
    if (fd < 0 && errno == ENOENT) {
        fd = s_open64(path, LOG_OPEN_FLAGS | O_CREAT | O_EXCL, LOG_OPEN_MODE);
        is_made = fd >= 0;
    }
    if (fd < 0)
        return -1;
    close(fd);
    if (is_made)
        unlink(path);
    return 0;
}
