/*
 * redirect.cpp - the "redirect" section: the redirects. It holds its
 * configuration only; its rules are not evaluated yet.
 */
#include "redirect.h"

RedirectSection *redirect_section = nullptr;

RedirectSection::RedirectSection() : Section("redirect", SECTION_LOCK_RW) {}

void
RedirectSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
