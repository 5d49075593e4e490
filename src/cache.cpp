/*
 * cache.cpp - the "cache" section: the cache settings. It holds its
 * configuration only; its rules are not evaluated yet.
 */
#include "cache.h"

CacheSection *cache_section = nullptr;

CacheSection::CacheSection() : Section("cache", SECTION_LOCK_MUTEX) {}

void
CacheSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
