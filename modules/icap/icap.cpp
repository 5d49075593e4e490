/*
 * icap.cpp - the "icap" section: the ICAP client: servers and the messages
 * sent to them. It holds its configuration only; its rules are not evaluated
 * yet.
 */
#include "icap.h"

ICAPSection *icap_section = nullptr;

ICAPSection::ICAPSection() : Section("icap", SECTION_LOCK_RW) {}

void
ICAPSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
