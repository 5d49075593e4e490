/*
 * access.cpp - the "access" section: access control: which clients may use
 * the proxy and how they authenticate. It holds its configuration only; its
 * rules are not evaluated yet.
 */
#include "access.h"

AccessSection *access_section = nullptr;

AccessSection::AccessSection() : Section("access", SECTION_LOCK_RW) {}

void
AccessSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
