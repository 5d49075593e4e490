/*
 * cookies.h - the "cookies-filtering" section: the cookie filter. For now
 * it holds its configuration only (global options and Items as loaded); its
 * rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* CookieSection - "cookies-filtering"; update() compiles nothing yet. */
class CookieSection : public Section
{
  public:
    CookieSection();
    void update() override;
};

extern CookieSection *cookie_section;
