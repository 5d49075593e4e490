/*
 * cache.h - the "cache" section: the cache settings. For now it holds its
 * configuration only (global options and Items as loaded); its rules are not
 * evaluated yet.
 */
#pragma once

#include "section.h"

/* CacheSection - "cache"; update() compiles nothing yet. Uses a mutex (lock
 * mode 1), which also allows condition waits. */
class CacheSection : public Section
{
  public:
    CacheSection();
    void update() override;
};

extern CacheSection *cache_section;
