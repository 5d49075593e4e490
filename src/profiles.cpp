/*
 * profiles.cpp - the "profiles" section: the profiles: the names given to
 * requests that other rules test. It holds its configuration only; its rules
 * are not evaluated yet.
 */
#include "profiles.h"

ProfileSection *profile_section = nullptr;

ProfileSection::ProfileSection() : Section("profiles", SECTION_LOCK_RW) {}

void
ProfileSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
