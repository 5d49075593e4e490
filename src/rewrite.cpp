/*
 * rewrite.cpp - the "rewrite" section: the search-and-replace rules on
 * headers and bodies. It holds its configuration only; its rules are not
 * evaluated yet.
 */
#include "rewrite.h"

RewriteSection *rewrite_section = nullptr;

RewriteSection::RewriteSection() : Section("rewrite", SECTION_LOCK_RW) {}

void
RewriteSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
