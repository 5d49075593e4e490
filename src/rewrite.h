/*
 * rewrite.h - the "rewrite" section: the search-and-replace rules on
 * headers and bodies. For now it holds its configuration only (global options
 * and Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* RewriteSection - "rewrite"; update() compiles nothing yet. */
class RewriteSection : public Section
{
  public:
    RewriteSection();
    void update() override;
};

extern RewriteSection *rewrite_section;
