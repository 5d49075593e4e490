/*
 * urlbl.cpp - the "urlblacklist" section: the URL blacklist categories. It
 * holds its configuration only; its rules are not evaluated yet.
 */
#include "urlbl.h"

URLBLSection *urlbl_section = nullptr;

URLBLSection::URLBLSection() : Section("urlblacklist", SECTION_LOCK_RW) {}

void
URLBLSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
