/*
 * assertion_test.cpp - the assertion convention and the allocation helpers
 * that rely on it: the source name shown, the log lines, the console notice
 * and a failure exit status.
 */
#include "assertion.h"

#include <stdint.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mem.h"
#include "test_util.h"
#include "timers.h"

/* A failed allocation must reach our check instead of stopping inside the
 * sanitizer's allocator (AddressSanitizer's, or ThreadSanitizer's in the
 * `make tsan` build). */
extern "C" const char *
__asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char *
__tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace
{

using test_util::read_file;

/* The message parts of the log's lines (after the "advice: " label). */
std::vector<std::string>
log_messages(const std::string &text)
{
    std::vector<std::string> messages;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find("advice: ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 8));
    }
    return messages;
}

/*------------------------------------------------------ source name ---*/
struct SourceCase {
    const char *file;
    const char *want;
};

const SourceCase source_cases[] = {
    {"/work/main/src/log.cpp", "src/log"},
    {"src/section.cpp", "src/section"},
    {"/build/modules/icap/icap.cpp", "modules/icap/icap"},
    {"/a/src/b/src/c.h", "src/c"},                    /* the last one counts */
    {"/a/mysrc/x.cpp", "/a/mysrc/x"},                 /* "src/" must be a whole directory */
    {"/a.b/src/x", "src/x"},                          /* a dot in a directory is no extension */
    {"plain", "plain"},
};

TEST(Assertion, SourceNameIsTheModulePathWithoutExtension)
{
    for (const SourceCase &c : source_cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(assertion_source_name(c.file), c.want);
    }
}

/*---------------------------------------------------- the stop path ---*/
/* The death tests re-run this program for each case; the directory is passed
 * on in the environment so parent and child agree on it. */
class AssertionDeathTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.make("PELMORA_ASSERTION_TEST_DIR"));
    }

    test_util::TempDir dir_;
};

struct StopCase {
    const char *what;
    std::function<void()> trigger;
    const char *assertion_line;   /* regex for the "ASSERTION: ..." message */
    const char *alloc_line;       /* "Failed to allocate ..." message, or NULL */
};

TEST_F(AssertionDeathTest, LogsNoticesAndExitsWithFailure)
{
    const StopCase cases[] = {
        {"check inside the library",
         [] { timers_add_at(nullptr, 0, 1, 0, nullptr, nullptr); },
         "ASSERTION: src/timers:\\d+ in function timers_add_at", nullptr},
        {"allocation of size 0",
         [] { xmalloc_at(0, "/build/x/src/widget.cpp", 42, "widget_new"); },
         "ASSERTION: src/widget:42 in function widget_new", "Failed to allocate 0 bytes of memory"},
        {"failed allocation",
         [] { xmalloc_at(SIZE_MAX / 4, "src/pool.cpp", 7, "pool_grow"); },
         "ASSERTION: src/pool:7 in function pool_grow", "Failed to allocate 4611686018427387903 bytes of memory"},
        {"reallocation to size 0",
         [] {
             void *p = xmalloc(8);
             xrealloc_at(p, 0, "src/buf.cpp", 9, "buf_fit");
         },
         "ASSERTION: src/buf:9 in function buf_fit", "Failed to allocate 0 bytes of memory"},
        {"copy of a null string",
         [] { xstrdup_at(nullptr, "src/hdr.cpp", 3, "hdr_copy"); },
         "ASSERTION: src/hdr:3 in function hdr_copy", nullptr},
    };
    int n = 0;
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log_path = dir_.file("case" + std::to_string(n) + ".log");
        std::string out_path = dir_.file("case" + std::to_string(n) + ".out");
        n++;
        std::string log = test_util::exit_log(log_path, 1, [&] {
            if (freopen(out_path.c_str(), "w", stdout) == nullptr)
                _exit(99);
            c.trigger();
        });

        std::vector<std::string> lines = log_messages(log);
        size_t want_lines = c.alloc_line != nullptr ? 4 : 3;
        ASSERT_EQ(lines.size(), want_lines) << log;
        EXPECT_EQ(lines[0], "System Unstable: Please Restart");
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(c.assertion_line))) << lines[1];
        if (c.alloc_line != nullptr) {
            EXPECT_EQ(lines[2], c.alloc_line);
        }
        EXPECT_EQ(lines.back(), "Received Signal for Termination");
        EXPECT_EQ(read_file(out_path), "\nSystem Unstable: Please Restart\n");
    }
}

/*------------------------------------------------ allocation helpers ---*/
TEST(Mem, XmallocIsZeroFilled)
{
    for (size_t size : {1u, 64u, 4096u, 1u << 20}) {
        SCOPED_TRACE(size);
        unsigned char *block = static_cast<unsigned char *>(xmalloc(size));
        size_t n_nonzero = 0;
        for (size_t i = 0; i < size; i++)
            n_nonzero += block[i] != 0;
        EXPECT_EQ(n_nonzero, 0u);
        memset(block, 0xAB, size);             /* dirty it for the next round's reuse */
        xfree(&block);
        EXPECT_EQ(block, nullptr);
    }
}

TEST(Mem, XstrndupCopiesAtMostLenAndTerminates)
{
    struct CopyCase {
        const char *text;
        size_t len;
        const char *want;
    };
    const CopyCase cases[] = {
        {"hello", 3, "hel"},
        {"hello", 5, "hello"},
        {"hello", 100, "hello"},        /* no read past the terminator */
        {"hello", 0, ""},
        {"", 4, ""},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.len));
        char *copy = xstrndup(c.text, c.len);
        EXPECT_STREQ(copy, c.want);
        xfree(&copy);
    }
    char *whole = xstrdup("whole text");
    EXPECT_STREQ(whole, "whole text");
    xfree(&whole);
}

TEST(Mem, XreallocKeepsTheContent)
{
    char *text = static_cast<char *>(xmalloc(4));
    memcpy(text, "abc", 4);
    text = static_cast<char *>(xrealloc(text, 1 << 16));
    EXPECT_STREQ(text, "abc");
    xfree(&text);
}

TEST(Mem, XfreeOfNothingDoesNothing)
{
    char *none = nullptr;
    xfree(&none);
    xfree(nullptr);
    EXPECT_EQ(none, nullptr);
}

} // namespace
