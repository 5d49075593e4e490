/*
 * sophie.h - the "sophie" section: the Sophie virus scanner client. For
 * now it holds its configuration only (global options and Items as loaded);
 * its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* SophieSection - "sophie"; update() compiles nothing yet. */
class SophieSection : public Section
{
  public:
    SophieSection();
    void update() override;
};

extern SophieSection *sophie_section;
