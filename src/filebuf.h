/*
 * filebuf.h - Filebuf, the growable binary-safe byte buffer that holds message
 * bodies, generated pages and header blocks, with gzip/deflate transforms.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr size_t FILEBUF_BLOCK = 65536;             /* bytes: growth step of a block */
constexpr size_t FILEBUF_SMALL_BLOCK = 4096;        /* bytes: the block of a buffer this small */
constexpr size_t FILEBUF_ADDF_MAX = 16384;          /* bytes of one Addf() text, NUL included */
constexpr size_t FILEBUF_INFLATE_MAX = 268435456;   /* bytes: Uncompress() ceiling (256 MiB) */

/* STACK_T - one line of a buffer split by Filebuf::to_stack(). */
struct STACK_T {
    STACK_T *next;                          /* following line, NULL after the last */
    STACK_T *prev;                          /* preceding line, NULL before the first */
    char *data;                             /* owned: the line, NUL-terminated, no line feed */
};

/* stack_free() - frees <stack> and every node after it, with their texts.
 * NULL is a no-op. */
void stack_free(STACK_T *stack);

/*
 * Filebuf - <size> bytes in use at <data>, in a block of <capacity> bytes.
 * No terminating NUL is kept: callers needing a C string append one. The block
 * grows and shrinks in FILEBUF_BLOCK steps (see Resize()). One thread at a time.
 */
class Filebuf
{
public:
    size_t size = 0;                        /* bytes in use */
    size_t capacity = 0;                    /* bytes allocated at <data> */
    char *data = nullptr;                   /* owned; NULL until something was held */

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;

    /* Add() - appends <len> bytes from <src>. Returns 0, or -1 (nothing
     * appended) when the new size would not fit in a size_t. */
    int Add(const char *src, size_t len);

    /* Addf() - appends printf-style text; a text longer than
     * FILEBUF_ADDF_MAX - 1 bytes is cut to that length. Returns 0, or -1 on a
     * format error or overflow (nothing appended). */
    int Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    /* Resize() - sets the size to <n>. When a block exists and its capacity
     * lies in [n, n + FILEBUF_BLOCK], only the size changes; otherwise, for
     * n > 0, the block is reallocated to <n> rounded up to FILEBUF_BLOCK (to
     * FILEBUF_SMALL_BLOCK when n fits in that); for n == 0 the block is
     * kept. Bytes beyond the old size keep whatever the block held, and
     * freshly allocated space is not cleared: write what you grow by before
     * reading it. Returns 0, or -1 (nothing
     * changed) when the rounded size does not fit. Out of memory is fatal. */
    int Resize(size_t n);

    /* Replace() - replaces bytes [<start>, <end>) by the NUL-terminated <text>,
     * moving the tail. Returns 0, or -1 (nothing changed) for a range outside
     * the content or start > end, or a size that would not fit. */
    int Replace(size_t start, size_t end, const char *text);

    /* Trim() - removes the first <n> bytes. n > size is a fatal assertion. */
    void Trim(size_t n);

    /* Shorten() - when 0 < size < capacity, reallocates the block to exactly
     * <size> bytes. Returns the size. Out of memory is fatal. */
    size_t Shorten();

    /* Dup() - a new Filebuf holding a copy (capacity == size), owned by the
     * caller. An empty buffer is logged and yields an empty one. */
    Filebuf *Dup() const;

    /* Swap() - frees this block and takes over <other>'s block, size and
     * capacity, leaving <other> empty; NULL <other> just empties this one.
     * It moves, it does not exchange. */
    void Swap(Filebuf *other);

    /* Save() - writes every byte to <fd> with one write() call; returns its result. */
    ssize_t Save(int fd) const;

    /* Read() - appends the content of the file at <path>, read in pieces of
     * settings.sockets.block_size until its end. Returns the bytes appended,
     * or -1 when the file cannot be opened or a read fails (then nothing
     * stays appended). */
    ssize_t Read(const char *path);

    /* to_stack() - the content split at line feeds, in order, owned by the
     * caller (stack_free()). Text after the last line feed is a last line; a
     * final line feed adds no empty line. NULL for an empty buffer. */
    STACK_T *to_stack() const;

    /* Compress() - replaces the content by its raw deflate form, wrapped as
     * gzip (10-byte header, CRC-32 and length trailer) when <gzip> is 1.
     * Returns 1, or 0 with the content unchanged (the zlib error is logged). */
    int Compress(int gzip);

    /* Uncompress() - replaces gzip (<gzip> 1) or raw deflate content by its
     * decoded form. A gzip member must have the plain 10-byte header (no
     * optional fields) and a matching CRC-32 and length. Decoding stops and
     * fails once the output would exceed <max_bytes> (0: FILEBUF_INFLATE_MAX).
     * Returns 1, or 0 with the content unchanged (the cause is logged). */
    int Uncompress(int gzip, size_t max_bytes = 0);
};
