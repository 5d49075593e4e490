/*
 * filebuf.cpp - Filebuf: growth in 64 KiB steps, editing, duplication, line
 * splitting and the gzip/deflate transforms through zlib.
 *
 * Every size is a size_t. A request whose resulting size cannot be represented
 * is refused (-1 or 0, buffer unchanged) instead of wrapping around; running
 * out of memory for a representable size is fatal, as for every allocation.
 */
#include "filebuf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "compat.h"
#include "globals.h"
#include "log.h"

/* Largest size we ever try to hold: beyond it a pointer difference overflows
 * and no allocator could serve the block anyway. */
static const size_t FILEBUF_SIZE_MAX = (size_t)PTRDIFF_MAX - FILEBUF_BLOCK;
static const size_t FILEBUF_ZPIECE = 8192;          /* bytes of zlib output per call */
static const size_t FILEBUF_ZFEED = 1u << 30;       /* bytes of input per call (avail_in is 32-bit) */
static const size_t GZIP_HEADER_LEN = 10;
static const size_t GZIP_TRAILER_LEN = 8;
/* deflate, no flags, mtime 0, no extra flags, operating system Unix */
static const unsigned char GZIP_HEADER[GZIP_HEADER_LEN] = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x03};

static void filebuf_zlib_error(int code);
static uint32_t filebuf_crc32(const char *data, size_t len);
static void filebuf_put_le32(unsigned char *out, uint32_t value);
static uint32_t filebuf_get_le32(const unsigned char *in);
static void filebuf_feed(z_stream *zs, const char **next, size_t *left);

/*------------------------------------------------------------- life ---*/
Filebuf::~Filebuf()
{
    free(data);
    data = nullptr;
}

void
stack_free(STACK_T *stack)
{
    while (stack != nullptr) {
        STACK_T *next = stack->next;
        free(stack->data);
        free(stack);
        stack = next;
    }
}

/*----------------------------------------------------------- growth ---*/
int
Filebuf::Resize(size_t n)
{
    // Fast path: a block that already holds <n> with at most one FILEBUF_BLOCK of slack keeps its
    // place and only the size changes. Example: capacity 65536 and n = 1000 leaves 64536 spare
    // bytes, so no realloc; capacity 4096 and n = 5000 falls through, because the block is too
    // small.
    if (data != nullptr && capacity >= n && capacity - n <= FILEBUF_BLOCK) {
        size = n;
        return 0;
    }
    // Reached with n == 0 only when there is no block yet or the block is larger than
    // FILEBUF_BLOCK, since any smaller block was taken by the fast path.
    if (n == 0) {
        /* keep the block: the buffer is usually refilled right away */
        size = 0;
        return 0;
    }
    // Checking before rounding keeps n + FILEBUF_BLOCK - 1 below SIZE_MAX, so the rounding below
    // cannot wrap.
    if (n > FILEBUF_SIZE_MAX)
        return -1;
    /* Most buffers hold a header or a line: a block of FILEBUF_BLOCK for
     * each of them, taken and freed per request, made the allocator
     * consolidate its free lists each time. */
    size_t new_capacity = n <= FILEBUF_SMALL_BLOCK
                              ? FILEBUF_SMALL_BLOCK
                              : (n + FILEBUF_BLOCK - 1) / FILEBUF_BLOCK * FILEBUF_BLOCK;
    // realloc keeps the old bytes, so content up to the smaller of the old size and <n> survives.
    // Example: n = 100 gives 4096, n = 5000 gives 65536, n = 70000 gives 131072; a 262144-byte
    // block resized to 1000 shrinks to 4096.
    char *block = static_cast<char *>(realloc(data, new_capacity));
    if (block == nullptr) {
        putlog(LOG_ERROR, "Failed to allocate %zu bytes of memory", new_capacity);
        assertion_fail(__FILE__, __LINE__, "Resize");
    }
    /* Fresh space is not cleared: every caller writes the bytes it grows
     * by before anything reads them, and clearing a block per buffer was
     * half the work of a small request. */
    data = block;
    capacity = new_capacity;
    size = n;
    return 0;
}

size_t
Filebuf::Shorten()
{
    // An empty buffer keeps its block, and a buffer already exactly full is left alone.
    if (size > 0 && size < capacity) {
        char *block = static_cast<char *>(realloc(data, size));
        if (block == nullptr) {
            putlog(LOG_ERROR, "Failed to allocate %zu bytes of memory", size);
            assertion_fail(__FILE__, __LINE__, "Shorten");
        }
        data = block;
        capacity = size;
    }
    return size;
}

/*---------------------------------------------------------- editing ---*/
int
Filebuf::Add(const char *src, size_t len)
{
    // Zero length returns before <src> is looked at, so <src> may then be NULL.
    if (len == 0)
        return 0;
    // Written as a subtraction so that size + len is never formed when it would wrap.
    if (len > FILEBUF_SIZE_MAX - size)
        return -1;
    /* <src> may lie inside our own block, which Resize() can move */
    bool is_inside = data != nullptr && src >= data && src < data + capacity;
    size_t src_offset = is_inside ? (size_t)(src - data) : 0;
    size_t old_size = size;
    if (Resize(old_size + len) != 0)
        return -1;
    // memmove rather than memcpy, since the source may lie inside the same block.
    memmove(data + old_size, is_inside ? data + src_offset : src, len);
    return 0;
}

int
Filebuf::Addf(const char *format, ...)
{
    char text[FILEBUF_ADDF_MAX];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (len < 0)
        return -1;
    // vsnprintf returns the length the whole text would have had. Example: a 20000-byte text
    // returns 20000, but only 16383 bytes were written, so 16383 are appended.
    size_t n = (size_t)len < sizeof(text) ? (size_t)len : sizeof(text) - 1;
    return Add(text, n);
}

int
Filebuf::Replace(size_t start, size_t end, const char *text)
{
    // start == end inserts without removing anything; start == end == size appends.
    if (start > end || end > size)
        return -1;
    /* a text inside our block would move with it: work from a copy */
    char *copy = nullptr;
    // Resize() below may move or free the block, which would leave <text> pointing at stale
    // memory, so the text is copied first.
    if (data != nullptr && text >= data && text < data + capacity) {
        copy = strdup(text);
        if (copy == nullptr) {
            putlog(LOG_ERROR, "Failed to allocate %zu bytes of memory", strlen(text) + 1);
            assertion_fail(__FILE__, __LINE__, "Replace");
        }
        text = copy;
    }
    size_t text_len = strlen(text);
    size_t removed = end - start;
    size_t tail = size - end;
    int rc = 0;
    // Growing: the size is raised first, then the tail is moved right, then the text is written.
    // Writing the text first would overwrite tail bytes not yet moved. Example: size 10, replace
    // [2,4) by "abcd": grow 2, resize to 12, move the 6 tail bytes from 4 to 6, copy 4 bytes at 2.
    if (text_len > removed) {
        size_t grow = text_len - removed;
        if (grow > FILEBUF_SIZE_MAX - size || Resize(size + grow) != 0) {
            rc = -1;
        } else {
            memmove(data + start + text_len, data + end, tail);
            memcpy(data + start, text, text_len);
        }
    } else {
        if (text_len > 0)
            memcpy(data + start, text, text_len);
        if (tail > 0)
            memmove(data + start + text_len, data + end, tail);
        // The size only falls here, so Resize() cannot refuse; it may still shrink the block when
        // the slack passes one FILEBUF_BLOCK.
        Resize(size - (removed - text_len));
    }
    free(copy);
    return rc;
}

void
Filebuf::Trim(size_t n)
{
    PELM_ASSERT_IN(n <= size, "Trim");
    if (n == 0)
        return;
    // The regions overlap whenever n < size - n, hence memmove.
    memmove(data, data + n, size - n);
    Resize(size - n);
}

/*---------------------------------------------------- copy and move ---*/
Filebuf *
Filebuf::Dup() const
{
    Filebuf *copy = new Filebuf;
    // The copy then has a NULL block and a size of 0.
    if (size == 0) {
        putlog(LOG_ERROR, "duplicated a 0 size Filebuf");
        return copy;
    }
    // The capacity is exactly the size, so the copy's first Add() goes through Resize() and
    // reallocates.
    copy->data = static_cast<char *>(malloc(size));
    if (copy->data == nullptr) {
        putlog(LOG_ERROR, "Failed to allocate %zu bytes of memory", size);
        assertion_fail(__FILE__, __LINE__, "Dup");
    }
    memcpy(copy->data, data, size);
    copy->size = size;
    copy->capacity = size;
    return copy;
}

void
Filebuf::Swap(Filebuf *other)
{
    // Without this check the buffer would free its own block and then take over the freed pointer.
    if (other == this)
        return;
    free(data);
    data = nullptr;
    size = 0;
    capacity = 0;
    if (other == nullptr)
        return;
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = nullptr;
    other->size = 0;
    other->capacity = 0;
}

ssize_t
Filebuf::Save(int fd) const
{
    // An empty buffer may have no block, so write() gets an empty literal together with a size of
    // 0.
    return write(fd, data != nullptr ? data : "", size);
}

ssize_t
Filebuf::Read(const char *path)
{
    int fd = s_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    // A block_size of zero or below falls back to 8192-byte pieces.
    size_t block = settings.sockets.block_size > 0 ? (size_t)settings.sockets.block_size : 8192;
    size_t old_size = size;
    for (;;) {
        // The size is raised by one piece before each read so that read() writes straight into the
        // buffer. The size is lowered again to the count actually read.
        if (Resize(size + block) != 0) {
            Resize(old_size);
            close(fd);
            return -1;
        }
        ssize_t got = read(fd, data + size - block, block);
        // An interrupted read gives back the piece and retries.
        if (got < 0 && errno == EINTR) {
            Resize(size - block);
            continue;
        }
        if (got < 0) {
            int err = errno;
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, unable to read %s", err, strerror(err),
                   "Read", path);
            // Going back to <old_size> drops everything this call appended, not just the last
            // piece.
            Resize(old_size);
            close(fd);
            return -1;
        }
        // When got == 0 this returns the size to what it was before the piece was added, and the
        // loop ends at end of file.
        Resize(size - block + (size_t)got);
        if (got == 0)
            break;
    }
    close(fd);
    return (ssize_t)(size - old_size);
}

STACK_T *
Filebuf::to_stack() const
{
    STACK_T *head = nullptr, *tail = nullptr;
    size_t pos = 0;
    while (pos < size) {
        const char *start = data + pos;
        // The search is bounded by the remaining bytes, because the buffer carries no terminating
        // NUL.
        const char *lf = static_cast<const char *>(memchr(start, '\n', size - pos));
        // Example: "a\nb" gives "a" and "b"; "a\n" gives only "a"; "\n\n" gives two empty lines.
        size_t len = lf != nullptr ? (size_t)(lf - start) : size - pos;
        // calloc leaves <next> NULL, which is what marks the last node.
        STACK_T *node = static_cast<STACK_T *>(calloc(1, sizeof(STACK_T)));
        char *line = static_cast<char *>(malloc(len + 1));
        if (node == nullptr || line == nullptr) {
            putlog(LOG_ERROR, "Failed to allocate %zu bytes of memory", len + 1);
            assertion_fail(__FILE__, __LINE__, "to_stack");
        }
        memcpy(line, start, len);
        line[len] = '\0';
        node->data = line;
        node->prev = tail;
        if (tail != nullptr)
            tail->next = node;
        else
            head = node;
        tail = node;
        pos += len + (lf != nullptr ? 1 : 0);
    }
    return head;
}

/*------------------------------------------------------- transforms ---*/
int
Filebuf::Compress(int gzip)
{
    z_stream zs = {};
    // Level 9, memLevel 9, and windowBits -15, which selects raw deflate with no zlib header or
    // trailer. The gzip header and trailer are added by hand.
    int rc = deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        filebuf_zlib_error(rc);
        return 0;
    }
    Shorten();
    Filebuf out;
    if (gzip)
        out.Add(reinterpret_cast<const char *>(GZIP_HEADER), GZIP_HEADER_LEN);

    const char *next = data;
    size_t left = size;
    unsigned char piece[FILEBUF_ZPIECE];
    // Z_FINISH is requested once every slice has been handed to zlib, even if some input is still
    // unconsumed. With Z_FINISH, deflate drains that input over the following passes until
    // Z_STREAM_END. An empty buffer finishes on the first pass.
    do {
        filebuf_feed(&zs, &next, &left);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_out = piece;
        zs.avail_out = sizeof(piece);
        rc = deflate(&zs, flush);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            filebuf_zlib_error(rc);
            deflateEnd(&zs);
            return 0;
        }
        // Each pass appends only what zlib wrote into the piece.
        if (out.Add(reinterpret_cast<char *>(piece), sizeof(piece) - zs.avail_out) != 0) {
            deflateEnd(&zs);
            return 0;
        }
    } while (rc != Z_STREAM_END);
    deflateEnd(&zs);

    if (gzip) {
        unsigned char trailer[GZIP_TRAILER_LEN];
        // The CRC and length are taken from the original content, which is still in place because
        // the Swap() comes only after this.
        filebuf_put_le32(trailer, filebuf_crc32(data, size));
        // Example: a size of 4294967297 is stored as ISIZE 1.
        filebuf_put_le32(trailer + 4, (uint32_t)(size & 0xffffffffu)); /* ISIZE is mod 2^32 */
        if (out.Add(reinterpret_cast<char *>(trailer), sizeof(trailer)) != 0)
            return 0;
    }
    out.Shorten();
    // The content is replaced only after full success. Every earlier return leaves this buffer
    // unchanged, and <out>'s destructor frees the partial output.
    Swap(&out);
    return 1;
}

int
Filebuf::Uncompress(int gzip, size_t max_bytes)
{
    if (max_bytes == 0)
        max_bytes = FILEBUF_INFLATE_MAX;
    const char *next = data;
    size_t left = size;
    uint32_t want_crc = 0, want_len = 0;
    if (gzip) {
        // A gzip member needs at least its 10-byte header and 8-byte trailer, so 17 bytes or fewer
        // are refused.
        if (size <= GZIP_HEADER_LEN + GZIP_TRAILER_LEN - 1)
            return 0;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
        /* optional header fields (name, comment, extra) are not skipped: such a
         * member is refused rather than inflated from the wrong offset */
        if (bytes[0] != 0x1f || bytes[1] != 0x8b || bytes[2] != 0x08 || bytes[3] != 0x00) {
            putlog(LOG_ERROR, "gzip: unsupported or invalid header");
            return 0;
        }
        // The trailer is the last 8 bytes: CRC-32 first, then ISIZE, both little-endian.
        want_crc = filebuf_get_le32(bytes + size - GZIP_TRAILER_LEN);
        want_len = filebuf_get_le32(bytes + size - 4);
        next = data + GZIP_HEADER_LEN;
        // Only the bytes between header and trailer are fed to inflate.
        left = size - GZIP_HEADER_LEN - GZIP_TRAILER_LEN;
    }

    z_stream zs = {};
    // windowBits -15 selects raw inflate, matching the raw stream that Compress() writes.
    int rc = inflateInit2(&zs, -15);
    if (rc != Z_OK) {
        filebuf_zlib_error(rc);
        return 0;
    }
    Filebuf out;
    unsigned char piece[FILEBUF_ZPIECE];
    for (;;) {
        filebuf_feed(&zs, &next, &left);
        zs.next_out = piece;
        zs.avail_out = sizeof(piece);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            /* Z_BUF_ERROR here means the input ran out before the stream's end */
            filebuf_zlib_error(rc == Z_BUF_ERROR ? 0 : rc);
            inflateEnd(&zs);
            return 0;
        }
        size_t produced = sizeof(piece) - zs.avail_out;
        // <out.size> never exceeds <max_bytes>, so the subtraction cannot wrap. Example: max 100,
        // out 96, produced 8; 8 > 4, so decoding fails.
        if (produced > max_bytes - out.size) {
            putlog(LOG_ERROR, "zlib: decoded content exceeds %zu bytes", max_bytes);
            inflateEnd(&zs);
            return 0;
        }
        if (out.Add(reinterpret_cast<char *>(piece), produced) != 0) {
            inflateEnd(&zs);
            return 0;
        }
        if (rc == Z_STREAM_END)
            break;
    }
    // Input still unread includes what zlib was given but did not consume, plus slices never fed.
    // For gzip, any bytes after the end of the stream make the check below fail; for raw deflate
    // they are ignored.
    size_t unread = zs.avail_in + left;
    inflateEnd(&zs);

    // The length is compared modulo 2^32, as ISIZE stores it.
    if (gzip && (unread != 0 || filebuf_crc32(out.data, out.size) != want_crc ||
                 (uint32_t)(out.size & 0xffffffffu) != want_len)) {
        putlog(LOG_ERROR, "gzip: checksum or length mismatch");
        return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

/*---------------------------------------------------------- helpers ---*/
/* Hands zlib the next slice of input once it has used up the previous one. */
static void
filebuf_feed(z_stream *zs, const char **next, size_t *left)
{
    // A refill happens only once zlib has consumed the previous slice; refilling earlier would
    // skip input it had not yet read.
    if (zs->avail_in != 0 || *left == 0)
        return;
    // Example: 3 GiB of input is handed over as three 1 GiB slices, each fitting zlib's 32-bit
    // avail_in.
    size_t chunk = *left < FILEBUF_ZFEED ? *left : FILEBUF_ZFEED;
    zs->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(*next));
    zs->avail_in = (uInt)chunk;
    *next += chunk;
    *left -= chunk;
}

static void
filebuf_zlib_error(int code)
{
    switch (code) {
    case Z_NEED_DICT:
        putlog(LOG_ERROR, "zlib: dictionary error");
        break;
    case Z_BUF_ERROR:
        putlog(LOG_ERROR, "zlib: buffer error");
        break;
    case Z_MEM_ERROR:
        putlog(LOG_ERROR, "zlib: memory error");
        break;
    case Z_DATA_ERROR:
        putlog(LOG_ERROR, "zlib: data error");
        break;
    case Z_STREAM_ERROR:
        putlog(LOG_ERROR, "zlib: stream error");
        break;
    default:
        putlog(LOG_ERROR, "zlib: unknown error %d", code);
        break;
    }
}

static uint32_t
filebuf_crc32(const char *data, size_t len)
{
    // crc32() with Z_NULL returns the starting value of the checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (len > 0) {
        // Sliced like filebuf_feed(), since crc32() also takes a 32-bit length.
        size_t chunk = len < FILEBUF_ZFEED ? len : FILEBUF_ZFEED;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data), (uInt)chunk);
        data += chunk;
        len -= chunk;
    }
    return (uint32_t)crc;
}

static void
filebuf_put_le32(unsigned char *out, uint32_t value)
{
    // Little-endian, as the gzip trailer requires. Example: 0x12345678 becomes 78 56 34 12.
    out[0] = (unsigned char)(value & 0xff);
    out[1] = (unsigned char)((value >> 8) & 0xff);
    out[2] = (unsigned char)((value >> 16) & 0xff);
    out[3] = (unsigned char)((value >> 24) & 0xff);
}

static uint32_t
filebuf_get_le32(const unsigned char *in)
{
    // The inverse of filebuf_put_le32(): bytes 78 56 34 12 read back as 0x12345678.
    return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}
