/*
 * profiles.h - the "profiles" section: the profiles: the names given to
 * requests that other rules test. For now it holds its configuration only
 * (global options and Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* ProfileSection - "profiles"; update() compiles nothing yet. */
class ProfileSection : public Section
{
  public:
    ProfileSection();
    void update() override;
};

extern ProfileSection *profile_section;
