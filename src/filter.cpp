/*
 * filter.cpp - the "url-filtering" section: the URL filter: rules that
 * allow or block requests by URL. It holds its configuration only; its rules
 * are not evaluated yet.
 */
#include "filter.h"

FilterSection *filter_section = nullptr;

FilterSection::FilterSection() : Section("url-filtering", SECTION_LOCK_RW) {}

void
FilterSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
