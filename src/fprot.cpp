/*
 * fprot.cpp - the "fprot" section: the F-Prot virus scanner client. It
 * holds its configuration only; its rules are not evaluated yet.
 */
#include "fprot.h"

FProtSection *fprot_section = nullptr;

FProtSection::FProtSection() : Section("fprot", SECTION_LOCK_RW) {}

void
FProtSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
