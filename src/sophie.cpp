/*
 * sophie.cpp - the "sophie" section: the Sophie virus scanner client. It
 * holds its configuration only; its rules are not evaluated yet.
 */
#include "sophie.h"

SophieSection *sophie_section = nullptr;

SophieSection::SophieSection() : Section("sophie", SECTION_LOCK_RW) {}

void
SophieSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
