/*
 * scan_spool.cpp - response bodies past the download buffer spooled to a
 * private file for the virus scanners, and sent on from it.
 *
 * DESIGN: the connection's own thread reads the body piece by piece, writes
 * each piece to the file and hands it to ClamAV's stream before reading the
 * next, so the daemon scans while the body is still coming and memory stays
 * at one piece. Nothing reaches the client before the verdict. The file is
 * a spool_file: it has no name, so no path of the proxy leaves it behind.
 */
#include "scan_spool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clamav.h"
#include "connection.h"
#include "filebuf.h"
#include "icap.h"
#include "log.h"
#include "relay.h"
#include "scanner.h"
#include "spool_file.h"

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
    fd = spool_file_open(dir);
    if (fd < 0) {
        putlog(LOG_ANTIVIRUS | LOG_ERROR, "cannot create a spool file in %s: %s",
               spool_file_dir(dir), strerror(errno));
        return false;
    }
    clam.open(conn);
    return true;
}

bool
ScanSpool::add(const char *data, size_t len)
{
    if (!spool_file_write(fd, data, len)) {
        clam.abandon();
        return false;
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
    return spool_file_send(fd, size_, conn, RELAY_TO_CLIENT, is_chunked);
}
