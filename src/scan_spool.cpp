/*
 * scan_spool.cpp - response bodies past the download buffer spooled to a
 * private file for the virus scanners, and sent on from it.
 *
 * DESIGN: the connection's own thread reads the body piece by piece, writes
 * each piece to the file and hands it to ClamAV's stream before reading the
 * next, so the daemon scans while the body is still coming and memory stays
 * at one piece. Nothing reaches the client before the verdict. The file has
 * no name from the start (or loses it at once), so no path of the proxy,
 * a crash included, leaves it behind.
 */
#include "scan_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clamav.h"
#include "connection.h"
#include "filebuf.h"
#include "icap.h"
#include "log.h"
#include "relay.h"
#include "scanner.h"

static const char SCAN_SPOOL_DIR_DEFAULT[] = "/tmp";

/*------------------------------------------------------------ ScanSpool ---*/
ScanSpool::ScanSpool()
{
    if (clamav_section != nullptr)
        limit = clamav_section->limit_get();
}

ScanSpool::~ScanSpool()
{
    if (fd >= 0)
        close(fd);
}

bool
ScanSpool::wanted(CONNECTION_T *conn)
{
    return (clamav_section != nullptr && clamav_section->check_match(conn) != 0) ||
           (icap_section != nullptr && icap_section->check_match(conn, ICAP_RESPMOD) != 0);
}

bool
ScanSpool::open(CONNECTION_T *for_conn)
{
    conn = for_conn;
    std::string dir = scanner_tmpdir();
    fd = scan_spool_file_open(dir);
    if (fd < 0) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "cannot create a spool file in %s: %s",
               dir.empty() ? SCAN_SPOOL_DIR_DEFAULT : dir.c_str(), strerror(errno));
        return false;
    }
    clam.open(conn);
    return true;
}

bool
ScanSpool::add(const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            putlog(LOG_ANTIVIRUS | LOG_ERROR, "cannot write the spool file: %s",
                   n < 0 ? strerror(errno) : "nothing written");
            clam.abandon();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    size_ += len;
    clam.feed(conn, data, len);
    return true;
}

int
ScanSpool::finish()
{
    return clam.finish(conn, size_);
}

bool
ScanSpool::send(bool is_chunked)
{
    Filebuf piece;
    if (piece.Resize(SCAN_SPOOL_PIECE) != 0)
        return false;
    uint64_t at = 0;
    while (at < size_) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(SCAN_SPOOL_PIECE, size_ - at));
        ssize_t n = pread(fd, piece.data, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            putlog(LOG_ANTIVIRUS | LOG_ERROR, "cannot read the spool file back: %s",
                   n < 0 ? strerror(errno) : "it ended early");
            return false;
        }
        piece.size = static_cast<size_t>(n);
        int64_t sent = is_chunked ? net_filebuf_send_chunked_p(&piece, conn, RELAY_TO_CLIENT)
                                  : net_filebuf_send(&piece, conn, RELAY_TO_CLIENT);
        if (sent < 0)
            return false;
        at += static_cast<uint64_t>(n);
    }
    return true;
}

/*-------------------------------------------------------------- the file ---*/
int
scan_spool_file_open(const std::string &dir)
{
    std::string where = dir.empty() ? SCAN_SPOOL_DIR_DEFAULT : dir;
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
