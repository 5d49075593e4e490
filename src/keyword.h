/*
 * keyword.h - the "keywords-filtering" section: the keyword filter. For
 * now it holds its configuration only (global options and Items as loaded);
 * its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* KeywordSection - "keywords-filtering"; update() compiles nothing yet. */
class KeywordSection : public Section
{
  public:
    KeywordSection();
    void update() override;
};

extern KeywordSection *keyword_section;
