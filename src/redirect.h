/*
 * redirect.h - the "redirect" section: the redirects. For now it holds its
 * configuration only (global options and Items as loaded); its rules are not
 * evaluated yet.
 */
#pragma once

#include "section.h"

/* RedirectSection - "redirect"; update() compiles nothing yet. */
class RedirectSection : public Section
{
  public:
    RedirectSection();
    void update() override;
};

extern RedirectSection *redirect_section;
