/*
 * filebuf_test.cpp - Filebuf growth, editing, copies, files, line splitting
 * and the gzip/deflate transforms, including corrupt and oversized input.
 */
#include "filebuf.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "globals.h"
#include "log.h"

namespace {

/* Captures the system log lines written during a test. */
class FilebufTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_buffer_ = log_buffer;
        log_buffer = logbuffer_new(256);
    }
    void TearDown() override
    {
        logbuffer_free(log_buffer);
        log_buffer = saved_buffer_;
    }
    bool logged(const char *text) const
    {
        for (LOGBUFFER_LINE *line = log_buffer->head; line != nullptr; line = line->next) {
            if (strstr(line->line, text) != nullptr)
                return true;
        }
        return false;
    }

private:
    LOGBUFFER *saved_buffer_ = nullptr;
};

std::string
content(const Filebuf &fb)
{
    return fb.size == 0 ? std::string() : std::string(fb.data, fb.size);
}

void
fill(Filebuf *fb, const std::string &bytes)
{
    fb->Resize(0);
    ASSERT_EQ(fb->Add(bytes.data(), bytes.size()), 0);
}

/* Deterministic bytes: a text-like run of <len> bytes when <is_text>, else
 * noise that deflate cannot shrink. */
std::string
sample(size_t len, bool is_text)
{
    std::string out(len, '\0');
    uint32_t state = 12345;
    static const char words[] = "the proxy keeps bodies in growable buffers\n";
    for (size_t i = 0; i < len; i++) {
        state = state * 1103515245u + 12345u;
        out[i] = is_text ? words[(i + (state >> 28)) % (sizeof(words) - 1)]
                         : (char)(state >> 24);
    }
    return out;
}

/* Encodes with zlib's own gzip writer, optionally naming a file in the header. */
std::string
zlib_gzip(const std::string &in, const char *file_name)
{
    z_stream zs = {};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header = {};
    header.os = 3;
    header.name = reinterpret_cast<Bytef *>(const_cast<char *>(file_name));
    if (file_name != nullptr) {
        EXPECT_EQ(deflateSetHeader(&zs, &header), Z_OK);
    }
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = (uInt)in.size();
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/* Decodes with zlib's own decoder: window bits 15 + 16 for gzip, 15 for zlib. */
bool
zlib_inflate(const std::string &in, int window_bits, std::string *out)
{
    z_stream zs = {};
    if (inflateInit2(&zs, window_bits) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = (uInt)in.size();
    out->clear();
    char piece[16384];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(piece);
        zs.avail_out = sizeof(piece);
        rc = inflate(&zs, Z_NO_FLUSH);
        out->append(piece, sizeof(piece) - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

uint32_t
le32_at(const Filebuf &fb, size_t pos)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(fb.data) + pos;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

/*----------------------------------------------------------- growth ---*/
struct ResizeStep {
    size_t n;                           /* Resize(n) */
    size_t want_capacity;
};

struct ResizeCase {
    const char *name;
    std::vector<ResizeStep> steps;
};

TEST_F(FilebufTest, ResizeFollowsTheBlockRule)
{
    const ResizeCase cases[] = {
        {"one byte allocates a small block", {{1, 4096}}},
        {"a small block is filled before it grows", {{4096, 4096}}},
        {"past a small block takes a whole block", {{4096, 4096}, {4097, 65536}}},
        {"an exact multiple is not rounded further", {{65536, 65536}}},
        {"one past a block takes two", {{65537, 131072}}},
        {"zero keeps the block", {{100000, 131072}, {0, 131072}}},
        {"shrinking by at most a block keeps it", {{131072, 131072}, {65536, 131072}}},
        {"shrinking by more than a block reallocates", {{131072, 131072}, {65535, 65536}}},
        {"growth within the block keeps it", {{5000, 65536}, {65536, 65536}}},
        {"zero on a buffer that never held anything allocates nothing", {{0, 0}}},
    };
    for (const ResizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Filebuf fb;
        for (const ResizeStep &step : c.steps) {
            ASSERT_EQ(fb.Resize(step.n), 0);
            EXPECT_EQ(fb.size, step.n);
            EXPECT_EQ(fb.capacity, step.want_capacity);
            if (step.want_capacity > 0) {
                ASSERT_NE(fb.data, nullptr);
            }
        }
    }
}

/* Fresh space is not cleared (callers write what they grow by): what was
 * written must survive every reallocation, growing and shrinking. */
TEST_F(FilebufTest, ReallocationKeepsEveryWrittenByte)
{
    Filebuf fb;
    ASSERT_EQ(fb.Resize(5000), 0);
    for (size_t i = 0; i < fb.size; i++)
        fb.data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(fb.Resize(200000), 0); /* a larger block */
    for (size_t i = 0; i < 5000; i++)
        ASSERT_EQ(fb.data[i], static_cast<char>('a' + i % 26)) << "byte " << i;
    for (size_t i = 5000; i < fb.size; i++)
        fb.data[i] = static_cast<char>('A' + i % 26);
    ASSERT_EQ(fb.Resize(70000), 0); /* shrunk by more than a block: reallocated */
    EXPECT_EQ(fb.capacity, 131072u);
    for (size_t i = 0; i < fb.size; i++)
        ASSERT_EQ(fb.data[i], static_cast<char>((i < 5000 ? 'a' : 'A') + i % 26)) << "byte " << i;
}

TEST_F(FilebufTest, SizesThatDoNotFitAreRefused)
{
    Filebuf fb;
    fill(&fb, "abc");
    char byte = 'x';
    struct {
        const char *name;
        int rc;
    } results[] = {
        {"Add past SIZE_MAX", fb.Add(&byte, SIZE_MAX)},
        {"Add that overflows the rounding", fb.Add(&byte, SIZE_MAX - 2)},
        {"Resize to SIZE_MAX", fb.Resize(SIZE_MAX)},
        {"Resize to PTRDIFF_MAX", fb.Resize((size_t)PTRDIFF_MAX)},
        {"Replace with end beyond the content", fb.Replace(1, 4, "z")},
        {"Replace with start after end", fb.Replace(2, 1, "z")},
    };
    for (const auto &r : results) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.rc, -1);
    }
    EXPECT_EQ(content(fb), "abc");
    EXPECT_EQ(fb.capacity, FILEBUF_SMALL_BLOCK); /* unchanged */
}

/*---------------------------------------------------------- editing ---*/
TEST_F(FilebufTest, AddAppendsBinarySafe)
{
    Filebuf fb;
    ASSERT_EQ(fb.Add("a\0b", 3), 0);
    ASSERT_EQ(fb.Add("", 0), 0);
    ASSERT_EQ(fb.Add("\xff\n", 2), 0);
    EXPECT_EQ(content(fb), std::string("a\0b\xff\n", 5));
}

TEST_F(FilebufTest, AddOfItsOwnContentSurvivesTheBlockMoving)
{
    Filebuf fb;
    std::string text = sample(40000, true);
    fill(&fb, text);
    ASSERT_EQ(fb.capacity, 65536u);
    ASSERT_EQ(fb.Add(fb.data, fb.size), 0);     /* 80000 bytes: the block moves */
    EXPECT_EQ(content(fb), text + text);
}

TEST_F(FilebufTest, AddfFormatsAndCutsLongTexts)
{
    struct {
        size_t arg_len;
        size_t want_len;
    } cases[] = {
        {0, 0}, {10, 10}, {16383, 16383}, {16384, 16383}, {20000, 16383},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg_len);
        Filebuf fb;
        std::string arg(c.arg_len, 'q');
        ASSERT_EQ(fb.Addf("%s", arg.c_str()), 0);
        EXPECT_EQ(content(fb), arg.substr(0, c.want_len));
    }
    Filebuf fb;
    fb.Addf("<%d:%s>", 42, "x");
    fb.Addf("%05u", 7u);
    EXPECT_EQ(content(fb), "<42:x>00007");
}

TEST_F(FilebufTest, ReplaceMovesTheTail)
{
    struct {
        const char *before;
        size_t start, end;
        const char *text;
        const char *after;
    } cases[] = {
        {"hello world", 0, 5, "howdy", "howdy world"},      /* same length */
        {"hello world", 6, 11, "you", "hello you"},         /* shorter, at the end */
        {"hello world", 5, 5, ",", "hello, world"},         /* pure insertion */
        {"hello world", 0, 6, "", "world"},                 /* pure removal */
        {"ab", 1, 1, "0123456789", "a0123456789b"},         /* longer */
        {"", 0, 0, "x", "x"},                               /* into an empty buffer */
        {"abc", 0, 3, "", ""},                              /* everything */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before + std::string(" -> ") + c.after);
        Filebuf fb;
        fill(&fb, c.before);
        ASSERT_EQ(fb.Replace(c.start, c.end, c.text), 0);
        EXPECT_EQ(content(fb), c.after);
    }
}

TEST_F(FilebufTest, ReplaceWithTextFromItsOwnBlock)
{
    Filebuf fb;
    std::string big(70000, 'a');
    fill(&fb, big);
    fb.Add("", 1);                          /* NUL-terminate inside the block */
    /* replacing 1 byte with 69999 bytes of itself forces the block to move */
    ASSERT_EQ(fb.Replace(0, 1, fb.data + 1), 0);
    EXPECT_EQ(fb.size, 70000u - 1 + 69999u + 1);
    EXPECT_EQ(std::string(fb.data, fb.size - 1), std::string(139998, 'a'));
}

TEST_F(FilebufTest, TrimRemovesTheFront)
{
    Filebuf fb;
    fill(&fb, "0123456789");
    fb.Trim(0);
    EXPECT_EQ(content(fb), "0123456789");
    fb.Trim(4);
    EXPECT_EQ(content(fb), "456789");
    fb.Trim(6);
    EXPECT_EQ(fb.size, 0u);
}

TEST_F(FilebufTest, TrimBeyondTheContentIsFatal)
{
    EXPECT_DEATH(
        {
            Filebuf fb;
            fb.Add("abc", 3);
            fb.Trim(4);
        },
        "");
}

TEST_F(FilebufTest, ShortenFitsTheBlockToTheContent)
{
    Filebuf fb;
    EXPECT_EQ(fb.Shorten(), 0u);
    EXPECT_EQ(fb.capacity, 0u);
    fill(&fb, "abcdef");
    EXPECT_EQ(fb.Shorten(), 6u);
    EXPECT_EQ(fb.capacity, 6u);
    EXPECT_EQ(content(fb), "abcdef");
    /* growing again rounds to a (small) block */
    fb.Add("g", 1);
    EXPECT_EQ(fb.capacity, FILEBUF_SMALL_BLOCK);
    EXPECT_EQ(content(fb), "abcdefg");
}

/*---------------------------------------------------- copy and move ---*/
TEST_F(FilebufTest, DupCopiesExactly)
{
    Filebuf fb;
    fill(&fb, std::string("x\0y", 3));
    Filebuf *copy = fb.Dup();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(content(*copy), content(fb));
    EXPECT_EQ(copy->capacity, copy->size);
    EXPECT_NE(copy->data, fb.data);
    delete copy;
}

TEST_F(FilebufTest, DupOfAnEmptyBufferIsLoggedAndEmpty)
{
    Filebuf fb;
    Filebuf *copy = fb.Dup();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, 0u);
    EXPECT_EQ(copy->data, nullptr);
    EXPECT_TRUE(logged("duplicated a 0 size Filebuf"));
    delete copy;
}

TEST_F(FilebufTest, SwapMovesRatherThanExchanges)
{
    Filebuf a, b;
    fill(&a, "old");
    fill(&b, "new");
    char *block = b.data;
    a.Swap(&b);
    EXPECT_EQ(content(a), "new");
    EXPECT_EQ(a.data, block);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.capacity, 0u);

    a.Swap(nullptr);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.capacity, 0u);
}

/*------------------------------------------------------------ files ---*/
TEST_F(FilebufTest, SaveThenReadRoundTrips)
{
    char path[] = "/tmp/filebuf_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    Filebuf out;
    std::string bytes =
        sample(3 * (size_t)settings.sockets.block_size + 17, false); /* several read blocks */
    fill(&out, bytes);
    EXPECT_EQ(out.Save(fd), (ssize_t)bytes.size());
    close(fd);

    Filebuf in;
    fill(&in, "head:");
    EXPECT_EQ(in.Read(path), (ssize_t)bytes.size());
    EXPECT_EQ(content(in), "head:" + bytes);
    unlink(path);
}

TEST_F(FilebufTest, ReadOfAMissingFileFailsAndAddsNothing)
{
    Filebuf fb;
    fill(&fb, "kept");
    EXPECT_EQ(fb.Read("/nonexistent/dir/file"), -1);
    EXPECT_EQ(content(fb), "kept");
}

TEST_F(FilebufTest, ReadOfAnEmptyFileAddsNothing)
{
    char path[] = "/tmp/filebuf_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Filebuf fb;
    EXPECT_EQ(fb.Read(path), 0);
    EXPECT_EQ(fb.size, 0u);
    unlink(path);
}

/*---------------------------------------------------------- to_stack ---*/
TEST_F(FilebufTest, ToStackSplitsAtLineFeeds)
{
    struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},             /* a final line feed adds no line */
        {"a\nb", {"a", "b"}},               /* text after the last line feed */
        {"one", {"one"}},
        {"\n", {""}},
        {"\n\nx", {"", "", "x"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},     /* only the line feed goes */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Filebuf fb;
        fill(&fb, c.text);
        STACK_T *stack = fb.to_stack();
        std::vector<std::string> got;
        STACK_T *prev = nullptr;
        for (STACK_T *node = stack; node != nullptr; node = node->next) {
            EXPECT_EQ(node->prev, prev);
            got.push_back(node->data);
            prev = node;
        }
        EXPECT_EQ(got, c.lines);
        stack_free(stack);
    }
}

/*------------------------------------------------------- transforms ---*/
TEST_F(FilebufTest, CompressThenUncompressRoundTrips)
{
    std::string all_bytes;
    for (int i = 0; i < 256; i++)
        all_bytes += (char)i;
    const std::string inputs[] = {
        "", "a", "hello, world", all_bytes, sample(100000, true), sample(70000, false),
    };
    for (int gzip = 0; gzip <= 1; gzip++) {
        for (const std::string &input : inputs) {
            SCOPED_TRACE("gzip " + std::to_string(gzip) + ", " + std::to_string(input.size()) +
                         " bytes");
            Filebuf fb;
            fill(&fb, input);
            ASSERT_EQ(fb.Compress(gzip), 1);
            EXPECT_EQ(fb.capacity, fb.size);    /* handed over shortened */
            /* zlib's own decoder reads what we wrote */
            std::string decoded;
            EXPECT_TRUE(zlib_inflate(content(fb), gzip ? 15 + 16 : -15, &decoded));
            EXPECT_EQ(decoded, input);
            ASSERT_EQ(fb.Uncompress(gzip), 1);
            EXPECT_EQ(content(fb), input);
        }
    }
}

TEST_F(FilebufTest, GzipHasTheFixedHeaderAndTrailer)
{
    const std::string input = sample(5000, true);
    Filebuf fb;
    fill(&fb, input);
    ASSERT_EQ(fb.Compress(1), 1);
    ASSERT_GT(fb.size, 18u);
    static const unsigned char header[] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    EXPECT_EQ(memcmp(fb.data, header, sizeof(header)), 0);
    uint32_t crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(input.data()),
                                   (uInt)input.size());
    EXPECT_EQ(le32_at(fb, fb.size - 8), crc);
    EXPECT_EQ(le32_at(fb, fb.size - 4), (uint32_t)input.size());
}

TEST_F(FilebufTest, UncompressReadsZlibsGzipOutput)
{
    const std::string input = sample(30000, true);
    Filebuf fb;
    fill(&fb, zlib_gzip(input, nullptr));
    ASSERT_EQ(fb.Uncompress(1), 1);
    EXPECT_EQ(content(fb), input);
}

TEST_F(FilebufTest, BadEncodedInputFailsAndLeavesTheContent)
{
    const std::string input = sample(20000, true);
    Filebuf good;
    fill(&good, input);
    ASSERT_EQ(good.Compress(1), 1);
    const std::string gz = content(good);
    fill(&good, input);
    ASSERT_EQ(good.Compress(0), 1);
    const std::string raw = content(good);

    auto changed = [](std::string s, size_t pos, char x) {
        s[pos] = (char)(s[pos] ^ x);
        return s;
    };
    std::string zlib_wrapped;
    {
        uLongf len = compressBound(input.size());
        zlib_wrapped.resize(len);
        compress2(reinterpret_cast<Bytef *>(&zlib_wrapped[0]), &len,
                  reinterpret_cast<const Bytef *>(input.data()), input.size(), 9);
        zlib_wrapped.resize(len);
    }
    struct {
        const char *name;
        int gzip;
        std::string bytes;
        const char *want_log;           /* nullptr: whichever zlib error fits */
    } cases[] = {
        {"17 bytes of gzip", 1, gz.substr(0, 17), nullptr},
        {"empty gzip", 1, "", nullptr},
        {"bad magic", 1, changed(gz, 1, 0x01), "gzip: unsupported or invalid header"},
        {"header with a file name", 1, zlib_gzip(input, "body.txt"),
         "gzip: unsupported or invalid header"},
        {"crc changed", 1, changed(gz, gz.size() - 8, 0x01), "gzip: checksum or length mismatch"},
        {"length changed", 1, changed(gz, gz.size() - 2, 0x01),
         "gzip: checksum or length mismatch"},
        {"body byte flipped", 1, changed(gz, gz.size() / 2, 0x55), nullptr},
        {"truncated gzip", 1, gz.substr(0, gz.size() / 2), nullptr},
        {"truncated raw deflate", 0, raw.substr(0, raw.size() / 2), "zlib: unknown error 0"},
        {"empty raw deflate", 0, "", "zlib: unknown error 0"},
        {"zlib wrapper is not raw deflate", 0, zlib_wrapped, nullptr},
        {"gzip given as raw deflate", 0, gz, nullptr},
        {"plain text", 0, "not compressed at all", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logbuffer_clear(log_buffer);
        Filebuf fb;
        fill(&fb, c.bytes);
        EXPECT_EQ(fb.Uncompress(c.gzip), 0);
        EXPECT_EQ(content(fb), c.bytes);
        if (c.want_log != nullptr) {
            EXPECT_TRUE(logged(c.want_log));
        }
    }
}

TEST_F(FilebufTest, UncompressStopsAtTheOutputLimit)
{
    const size_t len = 2u << 20;
    const std::string zeros(len, '\0');
    struct {
        size_t max_bytes;
        int want;
    } cases[] = {
        {len - 1, 0}, {len, 1}, {len + 1, 1}, {1, 0}, {0, 1}, /* 0: the built-in ceiling */
    };
    for (int gzip = 0; gzip <= 1; gzip++) {
        Filebuf source;
        fill(&source, zeros);
        ASSERT_EQ(source.Compress(gzip), 1);
        const std::string encoded = content(source);
        for (const auto &c : cases) {
            SCOPED_TRACE("gzip " + std::to_string(gzip) + ", max " + std::to_string(c.max_bytes));
            logbuffer_clear(log_buffer);
            Filebuf fb;
            fill(&fb, encoded);
            EXPECT_EQ(fb.Uncompress(gzip, c.max_bytes), c.want);
            if (c.want == 1) {
                EXPECT_EQ(fb.size, len);
                EXPECT_EQ(content(fb), zeros);
            } else {
                EXPECT_EQ(content(fb), encoded);
                EXPECT_TRUE(logged("zlib: decoded content exceeds"));
            }
        }
    }
}

TEST_F(FilebufTest, TenMegabyteBuffersRoundTrip)
{
    const size_t len = 10u << 20;
    std::string input = sample(len / 2, true) + sample(len / 2, false);
    Filebuf fb;
    for (size_t pos = 0; pos < input.size(); pos += 8192)          /* network-sized appends */
        ASSERT_EQ(fb.Add(input.data() + pos, std::min<size_t>(8192, input.size() - pos)), 0);
    ASSERT_EQ(fb.size, len);
    EXPECT_EQ(fb.capacity, len);            /* 10 MiB is a whole number of blocks */
    for (int gzip = 0; gzip <= 1; gzip++) {
        SCOPED_TRACE(gzip);
        ASSERT_EQ(fb.Compress(gzip), 1);
        EXPECT_LT(fb.size, len);
        ASSERT_EQ(fb.Uncompress(gzip), 1);
        ASSERT_EQ(fb.size, len);
        EXPECT_TRUE(content(fb) == input);
    }
    Filebuf *copy = fb.Dup();
    EXPECT_TRUE(content(*copy) == input);
    delete copy;
}

} // namespace
