/*
 * cprofiles.h - the "cProfiles" section: the category profiles: site
 * categories from the category service. For now it holds its configuration
 * only (global options and Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* CPROFILES_Section - "cProfiles"; update() compiles nothing yet. */
class CPROFILES_Section : public Section
{
  public:
    CPROFILES_Section();
    void update() override;
};

extern CPROFILES_Section *cprofiles_section;
