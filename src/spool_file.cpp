/*
 * spool_file.cpp - the private unnamed file behind the spooled bodies of
 * the scanners and of ICAP REQMOD.
 *
 * DESIGN: the file has no name from the start (or loses it at once), so no
 * path of the proxy, a crash included, leaves it behind, and its owner's
 * close() is the whole clean-up. Writes append; reads use pread() from the
 * start, so a body can be sent more than once (a request sent again over a
 * fresh server connection) without moving the write offset.
 */
#include "spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filebuf.h"
#include "log.h"
#include "relay.h"
#include "scanner.h"

static const char SPOOL_FILE_DIR_DEFAULT[] = "/tmp";

int
spool_file_open(const std::string &dir)
{
    std::string where = spool_file_dir(dir);
    int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        return fd;
    /* A file system without unnamed files: a named one, unnamed at once. */
    std::string name = where;
    if (name.back() != '/')
        name += '/';
    name += SCANNER_TEMPFILE_PREFIX;
    name += "XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    unlink(name.c_str());
    return fd;
}

const char *
spool_file_dir(const std::string &dir)
{
    return dir.empty() ? SPOOL_FILE_DIR_DEFAULT : dir.c_str();
}

bool
spool_file_write(int fd, const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            putlog(LOG_ERROR, "cannot write the spool file: %s",
                   n < 0 ? strerror(errno) : "nothing written");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool
spool_file_read(int fd, uint64_t at, char *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, out + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool
spool_file_send(int fd, uint64_t size, CONNECTION_T *conn, int direction, bool is_chunked)
{
    Filebuf piece;
    if (piece.Resize(SPOOL_FILE_PIECE) != 0)
        return false;
    for (uint64_t at = 0; at < size;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(SPOOL_FILE_PIECE, size - at));
        if (!spool_file_read(fd, at, piece.data, want)) {
            putlog(LOG_ERROR, "cannot read the spool file back: %s",
                   errno != 0 ? strerror(errno) : "it ended early");
            return false;
        }
        piece.size = want;
        int64_t sent = is_chunked ? net_filebuf_send_chunked_p(&piece, conn, direction)
                                  : net_filebuf_send(&piece, conn, direction);
        if (sent < 0)
            return false;
        at += want;
    }
    return true;
}
