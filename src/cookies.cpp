/*
 * cookies.cpp - the "cookies-filtering" section: the cookie filter. It
 * holds its configuration only; its rules are not evaluated yet.
 */
#include "cookies.h"

CookieSection *cookie_section = nullptr;

CookieSection::CookieSection() : Section("cookies-filtering", SECTION_LOCK_RW) {}

void
CookieSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
