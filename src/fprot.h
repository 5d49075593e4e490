/*
 * fprot.h - the "fprot" section: the F-Prot virus scanner client. For now
 * it holds its configuration only (global options and Items as loaded); its
 * rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* FProtSection - "fprot"; update() compiles nothing yet. */
class FProtSection : public Section
{
  public:
    FProtSection();
    void update() override;
};

extern FProtSection *fprot_section;
