/*
 * clamav.h - the "clamav" section: the ClamAV virus scanner client. For
 * now it holds its configuration only (global options and Items as loaded);
 * its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* ClamAVSection - "clamav"; update() compiles nothing yet. */
class ClamAVSection : public Section
{
  public:
    ClamAVSection();
    void update() override;
};

extern ClamAVSection *clamav_section;
