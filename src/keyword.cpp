/*
 * keyword.cpp - the "keywords-filtering" section: the keyword filter. It
 * holds its configuration only; its rules are not evaluated yet.
 */
#include "keyword.h"

KeywordSection *keyword_section = nullptr;

KeywordSection::KeywordSection() : Section("keywords-filtering", SECTION_LOCK_RW) {}

void
KeywordSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
