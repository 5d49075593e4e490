/*
 * template.h - the "templates" section: the templates: the pages sent to
 * clients. For now it holds its configuration only (global options and Items
 * as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* TemplateSection - "templates"; update() compiles nothing yet. */
class TemplateSection : public Section
{
  public:
    TemplateSection();
    void update() override;
};

extern TemplateSection *template_section;
