/*
 * clamav.cpp - the "clamav" section: the ClamAV virus scanner client. It
 * holds its configuration only; its rules are not evaluated yet.
 */
#include "clamav.h"

ClamAVSection *clamav_section = nullptr;

ClamAVSection::ClamAVSection() : Section("clamav", SECTION_LOCK_RW) {}

void
ClamAVSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
