/*
 * urlbl.h - the "urlblacklist" section: the URL blacklist categories. For
 * now it holds its configuration only (global options and Items as loaded);
 * its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* URLBLSection - "urlblacklist"; update() compiles nothing yet. */
class URLBLSection : public Section
{
  public:
    URLBLSection();
    void update() override;
};

extern URLBLSection *urlbl_section;
