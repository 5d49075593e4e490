/*
 * cookie_fuzz.cpp - libFuzzer target for Cookie and Set-Cookie values as the
 * cookie filter reads and rewrites them, and for the expiry formats.
 *
 * Checks that the rewritten value reads back to itself (the filter's
 * output goes to the next hop as it is), that it never gains a line break
 * or NUL the value did not have, and that an expiry read in is a real time.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cookies.h"
#include "fuzz_util.h"

static bool
fuzz_has_break(const std::string &text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string value(reinterpret_cast<const char *>(data), size);
    CookieHeader cookie(value);
    std::string built = cookie.Build();
    fuzz_check(cookie.pairs.empty() == built.empty(), "a value without pairs");
    fuzz_check(fuzz_has_break(value) || !fuzz_has_break(built),
               "line break in the rewritten value");
    for (const auto &pair : cookie.pairs)
        fuzz_check(!pair.first.empty() || !pair.second.empty(), "an empty pair kept");

    if (!built.empty()) {
        CookieHeader again(built);
        fuzz_check(again.pairs == cookie.pairs, "pairs change when read back");
        fuzz_check(again.domain == cookie.domain && again.path == cookie.path,
                   "domain or path change when read back");
        fuzz_check(again.has_expires == cookie.has_expires, "expiry changes when read back");
        fuzz_check(again.Build() == built, "the rewritten value reads back differently");
    }

    struct tm when = {};
    if (cookie_expires_parse(value, &when)) {
        fuzz_check(when.tm_mon >= 0 && when.tm_mon <= 11 && when.tm_mday >= 1 &&
                       when.tm_mday <= 31 && when.tm_hour >= 0 && when.tm_hour <= 23 &&
                       when.tm_min >= 0 && when.tm_min <= 59 && when.tm_sec >= 0 &&
                       when.tm_sec <= 60 && when.tm_wday >= 0 && when.tm_wday <= 6,
                   "expiry out of range");
        struct tm copy = when;
        fuzz_check(timegm(&copy) != (time_t)-1 && copy.tm_mday == when.tm_mday &&
                       copy.tm_mon == when.tm_mon,
                   "expiry is not normalised");
    }
    return 0;
}
