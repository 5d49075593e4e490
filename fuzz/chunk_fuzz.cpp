/*
 * chunk_fuzz.cpp - libFuzzer target for the chunk-size line parser.
 *
 * Checks the result against a plain reading of the line, and that the answer
 * never depends on bytes after the line (the relay parses lines as they come
 * in, so a prefix must give the same answer as the whole buffer).
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "header.h"

static void
fuzz_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "chunk_fuzz: broken invariant: %s\n", what);
        abort();
    }
}

/* The hex value of the leading digits, or -1 past 63 bits. */
static int64_t
fuzz_reference_size(const char *buf, size_t len)
{
    unsigned __int128 value = 0;
    for (size_t i = 0; i < len; i++) {
        char c = buf[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            break;
        value = value * 16 + (unsigned)digit;
        if (value > (unsigned __int128)INT64_MAX)
            return -1;
    }
    return (int64_t)value;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *buf = reinterpret_cast<const char *>(data);
    int64_t chunk_size = -1;
    size_t line_len = 0;
    int rc = header_chunk_size_parse(buf, size, &chunk_size, &line_len);
    fuzz_check(rc == HEADER_BLOCK_COMPLETE || rc == HEADER_BLOCK_PARTIAL ||
                   rc == HEADER_ERR_INVALID,
               "unknown result");
    const char *lf = static_cast<const char *>(memchr(buf, '\n', size));
    if (rc == HEADER_BLOCK_COMPLETE) {
        fuzz_check(line_len >= 2 && line_len <= size && line_len <= HEADER_CHUNK_LINE_MAX,
                   "line length bounds");
        fuzz_check(lf == buf + line_len - 1, "line does not end at the first line feed");
        fuzz_check(memchr(buf, '\0', line_len) == nullptr, "NUL in an accepted line");
        for (size_t i = 0; i + 1 < line_len; i++)
            fuzz_check(buf[i] != '\r' || i + 2 == line_len, "CR inside an accepted line");
        fuzz_check(chunk_size >= 0 && chunk_size == fuzz_reference_size(buf, line_len),
                   "size differs from the digits");
        int64_t again_size = -1;
        size_t again_len = 0;
        fuzz_check(header_chunk_size_parse(buf, line_len, &again_size, &again_len) == rc &&
                       again_size == chunk_size && again_len == line_len,
                   "answer depends on bytes after the line");
    } else if (rc == HEADER_BLOCK_PARTIAL) {
        fuzz_check(lf == nullptr && size < HEADER_CHUNK_LINE_MAX, "partial with a whole line");
    }
    /* Every prefix of something partial is partial too. */
    if (rc == HEADER_BLOCK_PARTIAL && size > 0) {
        fuzz_check(header_chunk_size_parse(buf, size - 1, &chunk_size, &line_len) ==
                       HEADER_BLOCK_PARTIAL,
                   "a prefix of a partial line is not partial");
    }
    return 0;
}
