/*
 * headerfilter.cpp - the "header-filtering" section: the header filter:
 * which header lines requests and responses keep. It holds its configuration
 * only; its rules are not evaluated yet.
 */
#include "headerfilter.h"

HeaderSection *header_section = nullptr;

HeaderSection::HeaderSection() : Section("header-filtering", SECTION_LOCK_RW) {}

void
HeaderSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
