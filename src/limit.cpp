/*
 * limit.cpp - the "limits" section: the limits on requests and transfer
 * rates. It holds its configuration only; its rules are not evaluated yet.
 */
#include "limit.h"

LimitSection *limit_section = nullptr;

LimitSection::LimitSection() : Section("limits", SECTION_LOCK_RW) {}

void
LimitSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
