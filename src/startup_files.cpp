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

/* The flags and mode the log writers open their files with: a file created
 * here is the one they append to. */
static const int LOG_OPEN_FLAGS = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
static const mode_t LOG_OPEN_MODE = 0640;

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
        int fd = s_open64(log.path, LOG_OPEN_FLAGS, LOG_OPEN_MODE);
        if (fd < 0)
            return startup_file_open_error(log.what, log.path, errno);
        close(fd);
    }
    return "";
}

std::string
startup_file_open_error(const char *what, const char *path, int err)
{
    return std::string("cannot open ") + what + " " + path + ": " + strerror(err);
}
