/*
 * spool_file.h - the private file a body too large for memory is kept in
 * while a scanner or an ICAP service must see it whole: made without a
 * name, written piece by piece, sent on from its start.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CONNECTION_T;

/* Bytes read from a peer, or from the file towards one, at once. */
constexpr size_t SPOOL_FILE_PIECE = 1024 * 1024;

/* spool_file_open() - a new private file in <dir> ("": "/tmp"), mode 0600,
 * with no name (O_TMPFILE, or mkstemp() and unlinked at once): closing its
 * descriptor frees it, and no other process can open it. The descriptor,
 * or -1 (errno set). */
int spool_file_open(const std::string &dir);

/* spool_file_dir() - <dir> as spool_file_open() uses it, for log lines. */
const char *spool_file_dir(const std::string &dir);

/* spool_file_write() - appends <len> bytes to the file <fd>. False (logged)
 * when the file takes no more. */
bool spool_file_write(int fd, const char *data, size_t len);

/* spool_file_read() - exactly <len> bytes of the file <fd> from offset <at>
 * into <out>, with pread() (the write offset stays where it was). False when
 * they cannot all be read (errno set; 0 when the file ended early). */
bool spool_file_read(int fd, uint64_t at, char *out, size_t len);

/* spool_file_send() - the first <size> bytes of the file <fd> to <conn>'s
 * peer in <direction> (RELAY_TO_CLIENT or RELAY_TO_SERVER), in pieces of
 * SPOOL_FILE_PIECE bytes, each as a chunk when <is_chunked> (the last chunk
 * is the caller's); every write waits at most the connection's time-out.
 * The file is read with pread(): its write offset stays where it was. False
 * when the file could not be read back (logged) or the peer did not take it. */
bool spool_file_send(int fd, uint64_t size, CONNECTION_T *conn, int direction, bool is_chunked);
