/*
 * limit.h - the "limits" section: the limits on requests and transfer
 * rates. For now it holds its configuration only (global options and Items as
 * loaded); its rules are not evaluated yet.
 *
 * The file is limit.h, not limits.h: with src/ on the include path a
 * limits.h here would shadow the system <limits.h> for every file.
 */
#pragma once

#include "section.h"

/* LimitSection - "limits"; update() compiles nothing yet. */
class LimitSection : public Section
{
  public:
    LimitSection();
    void update() override;
};

extern LimitSection *limit_section;
