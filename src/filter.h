/*
 * filter.h - the "url-filtering" section: the URL filter: rules that allow
 * or block requests by URL. For now it holds its configuration only (global
 * options and Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* FilterSection - "url-filtering"; update() compiles nothing yet. */
class FilterSection : public Section
{
  public:
    FilterSection();
    void update() override;
};

extern FilterSection *filter_section;
