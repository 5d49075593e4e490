/*
 * scanner_fuzz.cpp - libFuzzer target for the virus scanners' replies: the
 * clamd reply line, the F-Prot daemon's XML answer, the Sophie daemon's
 * verdict (Unix and TCP) and the Kaspersky daemon's reply lines, each taken
 * by the function the scanner client calls on the bytes it read.
 *
 * Checks that each verdict follows from the bytes: clean only from what says
 * clean, infected only from what names a virus, and a virus name taken from
 * its own line that never keeps the line end.
 */
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clamav.h"
#include "fprot.h"
#include "fuzz_util.h"
#include "kaspersky.h"
#include "scanner.h"
#include "sophie.h"

static bool
fuzz_ends_line(const std::string &text)
{
    return !text.empty() && (text.back() == '\r' || text.back() == '\n');
}

static void
fuzz_clamav(const std::string &line)
{
    std::string verdict = "untouched";
    int rc = clamav_reply_parse(line, &verdict);
    switch (rc) {
    case CLAMAV_REPLY_CLEAN:
    case CLAMAV_REPLY_VIRUS:
        fuzz_check(!verdict.empty(), "empty verdict");
        fuzz_check((rc == CLAMAV_REPLY_CLEAN) == (strncasecmp(verdict.c_str(), "OK", 2) == 0),
                   "clean without OK");
        /* a verdict that runs to the end of the line leaves its line end */
        if (std::count(line.begin(), line.end(), ':') == 2)
            fuzz_check(!fuzz_ends_line(verdict), "line end in the verdict");
        break;
    case CLAMAV_REPLY_ERROR:
    case CLAMAV_REPLY_NO_VERDICT:
        fuzz_check(verdict == "untouched", "verdict set without one");
        break;
    default:
        fuzz_check(false, "unknown clamd result");
    }
}

static void
fuzz_kaspersky(const std::string &text)
{
    std::string name;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        /* the reader keeps KASPERSKY_LINE_MAX bytes of each line */
        std::string line = text.substr(at, std::min(end - at, KASPERSKY_LINE_MAX));
        at = end;
        int rc = kaspersky_reply_line(line, &name);
        int code = atoi(line.c_str());
        fuzz_check(rc != SCAN_CLEAN || code == 220, "clean without 220");
        fuzz_check(rc != SCAN_INFECTED || code == 230, "infected without 230");
        fuzz_check(name.size() <= KASPERSKY_NAME_MAX, "virus name too long");
        fuzz_check(name.find(' ') == std::string::npos, "blank in the virus name");
        if (rc != KASPERSKY_MORE)
            break;
    }
}

static void
fuzz_sophie(const std::string &reply)
{
    for (bool is_tcp : {false, true}) {
        std::string name = "untouched";
        int rc = sophie_verdict(reply, is_tcp, &name);
        fuzz_check(rc == SCAN_CLEAN || rc == SCAN_INFECTED || rc == SCAN_FAILED,
                   "unknown Sophie result");
        fuzz_check(rc != SCAN_FAILED || reply.empty() || reply[0] == '-',
                   "no verdict from a reply that gives one");
        fuzz_check((rc == SCAN_INFECTED) == (!reply.empty() && reply[0] == '1'),
                   "infected without 1");
        if (rc == SCAN_INFECTED)
            fuzz_check(name.find('\n') == std::string::npos &&
                           (name.empty() || reply.compare(2, name.size(), name) == 0),
                       "the virus name is not the line's text");
        else
            fuzz_check(name == "untouched", "name set without a virus");
    }
}

static void
fuzz_fprot(const std::string &xml)
{
    std::string name = "untouched";
    int rc = fprot_result_parse(xml, &name);
    fuzz_check(rc == FPROT_RESULT_BAD || rc == FPROT_RESULT_CLEAN || rc == FPROT_RESULT_INFECTED,
               "unknown F-Prot result");
    fuzz_check(rc == FPROT_RESULT_INFECTED || name == "untouched", "name set without a virus");
    if (rc != FPROT_RESULT_BAD)
        fuzz_check(xml.find("fprot-results") != std::string::npos, "verdict without its root");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t lf = text.find('\n');
    fuzz_clamav(lf == std::string::npos ? text : text.substr(0, lf + 1));
    fuzz_kaspersky(text);
    fuzz_sophie(text);
    fuzz_fprot(text);
    return 0;
}
