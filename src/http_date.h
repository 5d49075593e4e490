/*
 * http_date.h - reading the dates of HTTP header lines (Date, Expires,
 * Last-Modified) in each of the three forms servers send.
 */
#pragma once

#include <ctime>

/* http_date_parse() - reads <text> as an HTTP date: the fixed form
 * "Sun, 06 Nov 1994 08:49:37 GMT", the old "Sunday, 06-Nov-94 08:49:37 GMT"
 * (a two-digit year more than 50 years ahead of <now> is taken from the
 * century before) or the C library's "Sun Nov  6 08:49:37 1994". Blanks
 * around the date are allowed; anything else, a day or time out of range, or
 * a date before 1970 is not a date. True with the time in <*when>; false
 * leaves <*when> untouched. NULL is not a date. */
bool http_date_parse(const char *text, time_t now, time_t *when);
