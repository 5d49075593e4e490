/*
 * fuzz_util.h - what the fuzz targets share: the stop on a broken
 * invariant, and scratch files for parsers that read their input from a
 * file.
 */
#pragma once
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

/* fuzz_check() - stops the run (a crash to libFuzzer, a failed test to the
 * replay) with <what> when <ok> is false. */
inline void
fuzz_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "%s: broken invariant: %s\n", program_invocation_short_name, what);
        abort();
    }
}

/* fuzz_scratch_dir() - a fresh directory under /tmp named after the target,
 * removed with everything in it when the run ends. */
inline std::string
fuzz_scratch_dir()
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    std::string pattern = std::string("/tmp/") + program_invocation_short_name + ".XXXXXX";
    fuzz_check(mkdtemp(&pattern[0]) != nullptr, "no scratch directory");
    dir = pattern;
    atexit([] {
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "%s: %s left behind\n", program_invocation_short_name, dir.c_str());
    });
    return dir;
}

/* fuzz_write_file() - <path> holding exactly <size> bytes of <data>. */
inline void
fuzz_write_file(const std::string &path, const void *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "w");
    fuzz_check(file != nullptr, "cannot write a scratch file");
    fuzz_check(fwrite(data, 1, size, file) == size && fclose(file) == 0,
               "cannot write a scratch file");
}

/* fuzz_read_file() - every byte of <path>; "" when it cannot be read. */
inline std::string
fuzz_read_file(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    fclose(file);
    return text;
}
