/*
 * scan_spool.h - a response body too large for the download buffer, kept
 * for the virus scanners: written to a private temporary file as it
 * arrives and fed at the same time to the scanners that take a stream,
 * within the size limit of spooled scanning; then, whole, to ICAP RESPMOD;
 * sent to the client from the file once the verdict is clean.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clamav.h"
#include "spool_file.h"

struct CONNECTION_T;

/* Bytes read from the server, or from the file towards the client, at once. */
constexpr size_t SCAN_SPOOL_PIECE = SPOOL_FILE_PIECE;

/*
 * ScanSpool - one spooled body. The file is a spool_file in the directory
 * for temporary files: it never has a name another process could open, and
 * closing it, which the destructor does on every way out, frees it.
 */
class ScanSpool
{
  public:
    ScanSpool();
    ~ScanSpool();
    ScanSpool(const ScanSpool &) = delete;
    ScanSpool &operator=(const ScanSpool &) = delete;

    /* wanted() - a ClamAV rule applies to <conn> and the response is not a
     * cached copy already scanned clean, or an ICAP RESPMOD rule applies. */
    static bool wanted(CONNECTION_T *conn);

    /* open() - creates the file and starts the streaming scanners. False
     * (logged) when no file can be made. */
    bool open(CONNECTION_T *conn);

    /* add() - appends <len> bytes of body to the file and the scanners'
     * streams. False (logged) when the file takes no more. */
    bool add(const char *data, size_t len);

    /* finish() - ends the scanners' streams: 1 when one found a virus (its
     * block page was sent), else 0. */
    int finish();

    /* send() - the body from the file to the client, in pieces of
     * SCAN_SPOOL_PIECE bytes, each as a chunk when <is_chunked>. False when
     * the file could not be read or the client did not take it. */
    bool send(bool is_chunked);

    /* is_over_limit() - the body grew past the limit of spooled scanning. */
    bool is_over_limit() const
    {
        return size_ > limit.bytes;
    }

    uint64_t size() const
    {
        return size_;
    }
    /* file() - the descriptor of the file, for readers of the whole body
     * (pread() only: the write offset stays at the end). */
    int file() const
    {
        return fd;
    }

    ScanLimit limit; /* read from the clamav section when constructed */

  private:
    CONNECTION_T *conn = nullptr; /* borrowed: the request being answered */
    int fd = -1;
    uint64_t size_ = 0;
    ClamStream clam;
};
