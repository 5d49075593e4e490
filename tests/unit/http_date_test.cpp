/*
 * http_date_test.cpp - HTTP dates in each of their three forms, the century
 * of a two-digit year, and texts that are no date.
 */
#include "http_date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace
{

const time_t SUNDAY_1994 = 784111777; /* Sun, 06 Nov 1994 08:49:37 GMT */
const time_t NOW_2026 = 1797292800;   /* Tue, 15 Dec 2026 00:00:00 GMT */

TEST(HttpDate, EachForm)
{
    struct Case {
        const char *text;
        time_t when;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", SUNDAY_1994},
        /* 2094 is more than 50 years ahead: the century before */
        {"Sunday, 06-Nov-94 08:49:37 GMT", SUNDAY_1994},
        {"Sun Nov  6 08:49:37 1994", SUNDAY_1994},
        {"Sun Nov 06 08:49:37 1994", SUNDAY_1994},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", SUNDAY_1994},
        {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000}, /* 44 years ahead: kept */
        {"Monday, 01-Jan-35 00:00:00 GMT", 2051222400},
    };
    for (const Case &c : cases) {
        time_t when = -1;
        EXPECT_TRUE(http_date_parse(c.text, NOW_2026, &when)) << c.text;
        EXPECT_EQ(when, c.when) << c.text;
    }
}

TEST(HttpDate, NoDate)
{
    const char *texts[] = {
        "0",
        "",
        "-1",
        "Sun, 06 Nov 1994 08:49:37",       /* no GMT */
        "Sun, 06 Nov 1994 08:49:37 GMT x", /* more after it */
        "Sun, 6 Nov 1994 08:49:37 GMT",    /* one digit for the day */
        "Sun, 31 Feb 1994 08:49:37 GMT",   /* no such day */
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT",
        "Sun, 06 Nov 1969 08:49:37 GMT", /* before 1970 */
        "Sun Nov  6 08:49:37 94",
    };
    for (const char *text : texts) {
        time_t when = 7;
        EXPECT_FALSE(http_date_parse(text, NOW_2026, &when)) << text;
        EXPECT_EQ(when, 7) << text;
    }
    time_t when = 7;
    EXPECT_FALSE(http_date_parse(nullptr, NOW_2026, &when));
}

} // namespace
