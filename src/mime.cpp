/*
 * mime.cpp - the "mime-filtering" section: the MIME filter. It holds its
 * configuration only; its rules are not evaluated yet.
 */
#include "mime.h"

MimeSection *mime_section = nullptr;

MimeSection::MimeSection() : Section("mime-filtering", SECTION_LOCK_RW) {}

void
MimeSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
