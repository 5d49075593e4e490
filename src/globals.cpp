/*
 * globals.cpp - the process-wide settings and their defaults.
 */
#include "globals.h"

#include <cstring>

/* Every default is a constant (globals.h): the record is in place before any
 * constructor of another file runs. */
ProcessSettings settings;

const char *const PELMORA_BANNER = "Pelmora filtering and caching HTTP proxy";
const char *const PELMORA_EDITION = "Community Edition";
const char *const PELMORA_VERSION = "0.1.0";
const int PELMORA_BUILD = 1;

int
s_strncpy(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return -1;
    size_t len = strlen(src);
    if (len >= size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return -1;
    }
    memcpy(dst, src, len + 1);
    return 0;
}
