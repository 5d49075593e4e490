/*
 * mime.h - the "mime-filtering" section: the MIME filter. For now it holds
 * its configuration only (global options and Items as loaded); its rules are
 * not evaluated yet.
 */
#pragma once

#include "section.h"

/* MimeSection - "mime-filtering"; update() compiles nothing yet. */
class MimeSection : public Section
{
  public:
    MimeSection();
    void update() override;
};

extern MimeSection *mime_section;
