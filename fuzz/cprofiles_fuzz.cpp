/*
 * cprofiles_fuzz.cpp - libFuzzer target for the category files: each line of
 * a cache or hints file read by the line reader the cache loader uses.
 *
 * Checks that a site is kept only within its length limit and without the
 * tab or line end that ends it, that the count of values read matches the
 * scores given, and that a line written back from what was read reads the
 * same again.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cprofiles.h"
#include "fuzz_util.h"

static void
fuzz_line(const std::string &line)
{
    std::string site = "untouched";
    CpScores scores;
    memset(&scores, 0x5a, sizeof scores);
    int n = cp_line_parse(line.c_str(), &site, &scores);
    fuzz_check(n >= 0 && n <= 1 + CPROFILES_SCORES, "count of values");
    if (n == 0)
        return;
    fuzz_check(site.size() <= CPROFILES_SITE_MAX, "site past its limit");
    fuzz_check(site.find_first_of("\t\r\n") == std::string::npos, "tab or line end in a site");
    for (int i = n - 1; i < CPROFILES_SCORES; i++)
        fuzz_check(scores.score[i] == 0, "a score not read is not 0");

    /* written back as the cache saver writes a line */
    std::string again = site + "\t";
    for (int i = 0; i < CPROFILES_SCORES; i++)
        again += (i > 0 ? "," : "") + std::to_string(scores.score[i]);
    std::string site2;
    CpScores scores2;
    if (site.empty())
        return;
    fuzz_check(cp_line_parse(again.c_str(), &site2, &scores2) == 1 + CPROFILES_SCORES,
               "a written line does not read back whole");
    fuzz_check(site2 == site && memcmp(&scores, &scores2, sizeof scores) == 0,
               "a written line reads back differently");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* the lines as the loader's fgets() hands them over: up to a line feed
     * or its buffer's size, line end cut off */
    const size_t buffer = CPROFILES_SITE_MAX + CPROFILES_SCORES * 12 + 16;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = std::min(lf == std::string::npos ? text.size() : lf + 1, at + buffer - 1);
        std::string line = text.substr(at, end - at);
        at = end;
        line.resize(strcspn(line.c_str(), "\r\n"));
        fuzz_line(line);
    }
    return 0;
}
