/*
 * template.cpp - the "templates" section: the templates: the pages sent to
 * clients. It holds its configuration only; its rules are not evaluated yet.
 */
#include "template.h"

TemplateSection *template_section = nullptr;

TemplateSection::TemplateSection() : Section("templates", SECTION_LOCK_RW) {}

void
TemplateSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
