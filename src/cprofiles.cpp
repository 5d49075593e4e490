/*
 * cprofiles.cpp - the "cProfiles" section: the category profiles: site
 * categories from the category service. It holds its configuration only; its
 * rules are not evaluated yet.
 */
#include "cprofiles.h"

CPROFILES_Section *cprofiles_section = nullptr;

CPROFILES_Section::CPROFILES_Section() : Section("cProfiles", SECTION_LOCK_RW) {}

void
CPROFILES_Section::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
