/*
 * kaspersky.cpp - the "kaspersky" section: the Kaspersky virus scanner
 * client. It holds its configuration only; its rules are not evaluated yet.
 */
#include "kaspersky.h"

KasperskySection *kaspersky_section = nullptr;

KasperskySection::KasperskySection() : Section("kaspersky", SECTION_LOCK_RW) {}

void
KasperskySection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
